// The thin painter of the pages a program's core laid out (pages.h): it
// measures the grid a device offers for a fixed-pitch font and margins,
// then draws the pages one per turn of the event loop, so that a long
// print never freezes the window and a cancel is heard between pages.
#pragma once

#include <functional>
#include <vector>

#include <QFont>
#include <QObject>

#include "platform/gui/pages.h"

class QPagedPaintDevice;
class QPainter;
class QPrinter;

namespace platform::gui {

struct PrintSetup {
  int left_mm = 0, top_mm = 0, bottom_mm = 0;
  QFont font;  // fixed pitch
};

// The grid of a device; zero lines when the device cannot be painted on.
PageGrid MeasurePages(QPagedPaintDevice& device, const PrintSetup& setup);

class PagePrinter : public QObject {
 public:
  enum class Outcome { kPrinted, kCancelled, kFailed };
  // printer: the device when it is a printer (a cancel then aborts the job).
  PagePrinter(QPagedPaintDevice* device, QPrinter* printer, PrintSetup setup, QObject* parent = nullptr);
  ~PagePrinter() override;
  // Starts drawing; done runs once on the GUI thread.
  void Start(std::vector<Page> pages, std::function<void(Outcome)> done);
  // Draws every page now (tests, small prints).
  Outcome PrintAll(std::vector<Page> pages);
  void Cancel() { cancelled_ = true; }
  bool running() const { return painter_ != nullptr; }
  int printed() const { return static_cast<int>(next_); }

 private:
  bool Begin();
  bool DrawNext();
  void Step();
  void Finish(Outcome o);
  QPagedPaintDevice* device_;
  QPrinter* printer_;
  PrintSetup setup_;
  std::vector<Page> pages_;
  std::size_t next_ = 0;
  QPainter* painter_ = nullptr;
  bool cancelled_ = false;
  std::function<void(Outcome)> done_;
  int line_height_ = 1, char_width_ = 1, left_ = 0, top_ = 0, ascent_ = 0, right_ = 0;
};

}  // namespace platform::gui
