/*
 * Splits a job net's grid into pages of whole cells and draws them through PaintNet. PrintNet
 * opens the painter and draws page 1, whose result tells it how many pages follow. DrawPrintPage
 * works in layout pixels at zoom 100, so the print zoom enters only through the painter's scale,
 * and it calls LayOutPages anew for each page.
 */
#include "gui/tvdesigner/ui/view/diagram_print.h"

#include <QFontMetrics>
#include <QPagedPaintDevice>
#include <QPainter>

namespace designer {

PrintPages LayOutPages(const jobnet::JobNetModel& model, const DiagramLayout& layout, QSizeF usable) {
  DiagramLayout l = layout;
  l.zoom = 100;
  const int pitchX = l.boxWidth + l.gapX, pitchY = l.boxHeight + l.gapY;
  PrintPages p;
  // The cells whose far corner (with half a gap) stays on the page.
  auto fit = [](int first, int pitch, int size, int halfGap, int count, double room) {
    // With first 10, pitch 100, size 80, half gap 10 and room 400, cell 3 ends exactly at 400 and
    // still fits, cell 4 would need 500, so the result is 4.
    for (int i = 0; i <= count; ++i) {
      if (first + i * pitch + size + halfGap > room) return i;
    }
    return count;
  };
  p.cellsAcross = fit(l.left, pitchX, l.boxWidth, l.gapX / 2, l.cols, usable.width());
  p.cellsDown = fit(l.top, pitchY, l.boxHeight, l.gapY / 2, l.rows, usable.height());
  // Returning here also keeps the divisions below from a zero grid size.
  if (p.cellsAcross == 0 || p.cellsDown == 0) {
    p.tooSmall = true;
    return p;
  }
  int lastRow = 0, lastColumn = 0;
  for (int i = 0; i < model.boxCount(); ++i) {
    lastRow = std::max(lastRow, model.at(i).layout.row);
    lastColumn = std::max(lastColumn, model.at(i).layout.column);
  }
  const int farX = l.left + lastColumn * pitchX + l.boxWidth, farY = l.top + lastRow * pitchY + l.boxHeight;
  const int gridW = pitchX * p.cellsAcross, gridH = pitchY * p.cellsDown;
  // Rounds up: a far edge at 490 on pages 400 wide gives (490 + 399) / 400 = 2. An empty net
  // counts as cell 0,0 and gets one page.
  p.pagesAcross = std::max(1, (farX + gridW - 1) / gridW);
  p.pagesDown = std::max(1, (farY + gridH - 1) / gridH);
  return p;
}

int DrawPrintPage(QPainter& p, const QPaintDevice& device, const jobnet::JobNetModel& model, DiagramLayout layout,
                  DrawOptions options, int zoom, const QString& path, int page, PrintPages* laidOut) {
  layout.zoom = 100;
  options.printing = true;
  // Layout pixels to device pixels.
  const double scale = std::max(1, zoom) / 100.0 * device.logicalDpiX() / 60.0;
  QFont font = options.font != QFont() ? options.font : p.font();
  // The font's size as on the screen, in layout pixels: the painter's
  // scale makes it the printed size.
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 96.0 / device.logicalDpiY());
  options.font = font;
  p.setFont(font);
  const QFontMetrics metrics(font, const_cast<QPaintDevice*>(&device));
  const int header = metrics.height();
  const QSizeF usable(device.width() / scale, device.height() / scale - header);
  PrintPages pages = LayOutPages(model, layout, usable);
  // Filled before the early return, so that the caller can see tooSmall.
  if (laidOut) *laidOut = pages;
  const int pitchX = layout.boxWidth + layout.gapX, pitchY = layout.boxHeight + layout.gapY;
  const int total = pages.tooSmall ? 1 : pages.count();
  // A page too small for one cell stays empty: the caller warns.
  if (pages.tooSmall) return total;
  p.save();
  p.scale(scale, scale);
  const QString text = QStringLiteral("  [ﾌｧｲﾙ名 : %1] (%2/%3)").arg(path).arg(page).arg(total);
  const QRectF line(0, 0, usable.width(), header);
  p.setPen(Qt::black);
  p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             metrics.elidedText(text, Qt::ElideMiddle, static_cast<int>(usable.width())));
  // Row by row: with 3 pages across, page 5 is row 1, column 1, both from 0.
  const int row = (page - 1) / pages.pagesAcross, column = (page - 1) % pages.pagesAcross;
  p.translate(0, header);
  const QRectF clip(0, 0, std::min<double>(usable.width(), pitchX * pages.cellsAcross + layout.gapX),
                    std::min<double>(usable.height(), pitchY * pages.cellsDown + layout.gapY));
  // Set before the shift below, so the clip stays fixed to the page while the net moves under it.
  p.setClipRect(clip);
  // Shifting by whole pitches leaves the same margin on every page, so the cell count found for
  // the first page holds for the others.
  p.translate(-column * pages.cellsAcross * pitchX, -row * pages.cellsDown * pitchY);
  PaintNet(p, model, layout, options);
  p.restore();
  return total;
}

int PrintNet(QPagedPaintDevice& device, const jobnet::JobNetModel& model, DiagramLayout layout, DrawOptions options,
             int zoom, const QString& path, PrintPages* laidOut) {
  QPainter p;
  if (!p.begin(&device)) return 0;
  PrintPages pages;
  // The first page needs no newPage, since begin already opened it.
  const int total = DrawPrintPage(p, device, model, layout, options, zoom, path, 1, &pages);
  if (laidOut) *laidOut = pages;
  for (int n = 2; n <= total; ++n) {
    device.newPage();
    DrawPrintPage(p, device, model, layout, options, zoom, path, n);
  }
  p.end();
  return total;
}

}  // namespace designer
