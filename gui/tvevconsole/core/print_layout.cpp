#include "gui/tvevconsole/core/print_layout.h"

#include <algorithm>

#include "gui/tvevconsole/core/def_data.h"

namespace evconsole {

double PrinterScale(int printer_dpi, int screen_dpi) {
  if (printer_dpi <= 0 || screen_dpi <= 0) return 1;
  return static_cast<double>(std::max(printer_dpi, screen_dpi)) / std::min(printer_dpi, screen_dpi);
}

Point GetDiagramExtent(const CDefData& def) {
  Point e{1, 1};
  for (const auto& [n, b] : def.Boxes()) {
    e.x = std::max(e.x, b.def.x + kBoxSize);
    e.y = std::max(e.y, b.def.y + kBoxSize);
  }
  return e;
}

namespace {

// Pages past the first on one axis. A page shows only whole cells, so the
// count goes by what a page shows, not by the paper: a box beyond the last
// whole cell of a page starts the next page instead of being cut off.
int ExtraPages(int extent, double scale, int cells) {
  const double shown = kCell * scale * cells;
  const double needed = extent * scale;
  if (needed <= shown) return 0;
  return static_cast<int>((needed + shown - 1) / shown) - 1;
}

}  // namespace

PrintPages LayOutPrintPages(Point extent, double sx, double sy, int width, int height) {
  PrintPages p;
  p.sx = sx;
  p.sy = sy;
  p.cells_across = std::max(1, static_cast<int>(width / (kCell * sx)));
  p.cells_down = std::max(1, static_cast<int>(height / (kCell * sy)));
  p.extra_across = ExtraPages(extent.x, sx, p.cells_across);
  p.extra_down = ExtraPages(extent.y, sy, p.cells_down);
  p.count = (p.extra_across || p.extra_down) ? (p.extra_across + 1) * (p.extra_down + 1) : 1;
  for (int i = 0; i <= p.extra_down; ++i)
    for (int k = 0; k <= p.extra_across; ++k)
      p.origins.push_back(
          {static_cast<int>(k * p.cells_across * kCell * sx), static_cast<int>(i * p.cells_down * kCell * sy)});
  return p;
}

}  // namespace evconsole
