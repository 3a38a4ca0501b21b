// The pages a printed diagram takes: the printer's scale over the screen,
// how many cells a page holds, and where each page starts (device units),
// row by row from the top and from the left within a row.
#pragma once

#include <vector>

#include "gui/tvevconsole/core/items.h"

namespace evconsole {

class CDefData;

// The larger of the two resolutions over the smaller, so never below 1.
double PrinterScale(int printer_dpi, int screen_dpi);

// The largest right and bottom edge over the boxes, at least (1, 1).
Point GetDiagramExtent(const CDefData& def);

struct PrintPages {
  double sx = 1, sy = 1;
  int cells_across = 1, cells_down = 1;  // whole cells on one page
  int extra_across = 0, extra_down = 0;  // pages past the first, across and down
  int count = 1;
  std::vector<Point> origins;  // device units, page 1 first
  int page_width() const { return static_cast<int>(kCell * sx * cells_across); }
  int page_height() const { return static_cast<int>(kCell * sy * cells_down); }
};

// extent: the diagram's size on screen; width, height: the printable area
// of the page in device units.
PrintPages LayOutPrintPages(Point extent, double sx, double sy, int width, int height);

}  // namespace evconsole
