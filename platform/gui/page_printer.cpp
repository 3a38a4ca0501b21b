/*
 * Converts a grid of lines and character columns into device pixels and paints pages on it. Start
 * opens the painter and queues Step, which draws one page and queues itself again until the pages
 * run out, a cancel is seen or a page fails; Finish then closes the painter and reports. PrintAll
 * runs the same drawing in a plain loop. A non-null painter_ marks a job in progress, and next_ is
 * the page to draw next.
 */
#include "platform/gui/page_printer.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPrinter>
#include <QTimer>

namespace platform::gui {

namespace {

// Integer arithmetic rounds down: 600 dpi gives 6000 / 254 = 23 pixels per mm. The floor of 1
// keeps margins from vanishing on very coarse devices.
int PixelsPerMm(QPagedPaintDevice& d) { return std::max(1, d.logicalDpiX() * 10 / 254); }

}  // namespace

PageGrid MeasurePages(QPagedPaintDevice& device, const PrintSetup& setup) {
  const QFontMetrics fm(setup.font, &device);
  const int ppm = PixelsPerMm(device);
  const int lh = std::max(1, fm.height() + fm.leading());
  const int cw = std::max(1, fm.averageCharWidth());
  PageGrid g;
  // Margins larger than the page give 0 lines, not a negative count. The columns below subtract
  // the left margin only, since the setup has no right one.
  g.lines = std::max(0, (device.height() - ppm * (setup.top_mm + setup.bottom_mm)) / lh);
  g.columns = std::max(0, (device.width() - ppm * setup.left_mm) / cw);
  return g;
}

PagePrinter::PagePrinter(QPagedPaintDevice* device, QPrinter* printer, PrintSetup setup, QObject* parent)
    : QObject(parent), device_(device), printer_(printer), setup_(std::move(setup)) {}

// Closes an unfinished job without calling done_. Queued steps are dropped by Qt because this
// object is their timer context.
PagePrinter::~PagePrinter() {
  if (painter_) {
    painter_->end();
    delete painter_;
  }
}

bool PagePrinter::Begin() {
  painter_ = new QPainter;
  if (!painter_->begin(device_)) {
    delete painter_;
    painter_ = nullptr;
    return false;
  }
  painter_->setFont(setup_.font);
  const QFontMetrics fm(setup_.font, device_);
  const int ppm = PixelsPerMm(*device_);
  // These must match the formulas in MeasurePages, or pages laid out on its grid would not fit
  // when drawn.
  line_height_ = std::max(1, fm.height() + fm.leading());
  char_width_ = std::max(1, fm.averageCharWidth());
  ascent_ = fm.ascent();
  left_ = ppm * setup_.left_mm;
  top_ = ppm * setup_.top_mm;
  right_ = painter_->viewport().width();
  return true;
}

bool PagePrinter::DrawNext() {
  // The first page exists once the painter has begun, so only later ones ask for a new page. On
  // failure next_ stays put, and printed() counts only pages that were reached.
  if (next_ > 0 && !device_->newPage()) return false;
  const Page& page = pages_[next_++];
  QPainter& p = *painter_;
  for (const PageRule& r : page.rules) {
    const int y = top_ + r.line * line_height_ + line_height_ - ascent_ - 2;
    const int x = r.column < 0 ? right_ + r.column * char_width_ : left_ + r.column * char_width_;
    p.setPen(QPen(Qt::black, 3));
    p.drawLine(x, y, x + r.width * char_width_, y);
  }
  p.setPen(QPen(Qt::black, 1));
  for (const PageText& t : page.texts) {
    const int x = t.column < 0 ? right_ + t.column * char_width_ : left_ + t.column * char_width_;
    const int y = top_ + t.line * line_height_ - ascent_;
    const QString text = QString::fromStdString(t.text);
    // The rectangle cuts the text at its width. The other form of drawText takes a baseline, so
    // the ascent is added back and both land on the same line.
    if (t.width > 0)
      p.drawText(QRect(x, y, t.width * char_width_, line_height_), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                 text);
    else p.drawText(x, y + ascent_, text);
  }
  return true;
}

void PagePrinter::Start(std::vector<Page> pages, std::function<void(Outcome)> done) {
  pages_ = std::move(pages);
  next_ = 0;
  cancelled_ = false;
  done_ = std::move(done);
  // On this path done runs before Start returns; otherwise it runs later from the event loop.
  if (!Begin()) return Finish(Outcome::kFailed);
  QTimer::singleShot(0, this, [this] { Step(); });
}

void PagePrinter::Step() {
  if (!painter_) return;
  // Checked before the end of the pages, so a cancel after the last page was drawn still reports
  // kCancelled.
  if (cancelled_) return Finish(Outcome::kCancelled);
  if (next_ >= pages_.size()) return Finish(Outcome::kPrinted);
  if (!DrawNext()) return Finish(Outcome::kFailed);
  QTimer::singleShot(0, this, [this] { Step(); });
}

PagePrinter::Outcome PagePrinter::PrintAll(std::vector<Page> pages) {
  pages_ = std::move(pages);
  next_ = 0;
  if (!Begin()) return Outcome::kFailed;
  Outcome o = Outcome::kPrinted;
  while (next_ < pages_.size() && o == Outcome::kPrinted)
    if (!DrawNext()) o = Outcome::kFailed;
  painter_->end();
  delete painter_;
  painter_ = nullptr;
  return o;
}

void PagePrinter::Finish(Outcome o) {
  if (painter_) {
    // The printer drops what it has of a cancelled job.
    if (o == Outcome::kCancelled && printer_) printer_->abort();
    painter_->end();
    delete painter_;
    painter_ = nullptr;
  }
  // The callback is moved to a local and the painter is already gone, so done sees running() false
  // and can call Start again without overwriting the function being run.
  if (auto done = std::move(done_)) done(o);
}

}  // namespace platform::gui
