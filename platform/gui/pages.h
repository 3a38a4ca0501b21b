// Printed pages as a program's core lays them out, without any Qt type:
// texts on a grid of lines and character columns of one fixed-pitch font,
// and rules under headings. The core builds every page from a copy of the
// rows it prints; the layer's painter (page_printer.h) only draws them, a
// page at a time, so the window stays responsive and nothing is pumped per
// row. CSV files are lines the core writes itself.
#pragma once

#include <string>
#include <vector>

namespace platform::gui {

struct PageText {
  int line = 0;      // from 0 at the top margin
  int column = 0;    // from 0 at the left margin; negative: from the right edge
  int width = 0;     // characters the text may take (cut there); 0: as long as it is
  std::string text;  // UTF-8
};

// A heavy line under the text of a line, over width characters.
struct PageRule {
  int line = 0;
  int column = 0;
  int width = 0;
};

struct Page {
  std::vector<PageText> texts;
  std::vector<PageRule> rules;
};

// What a page offers in the printer's font between the margins.
struct PageGrid {
  int lines = 0;
  int columns = 0;
};

}  // namespace platform::gui
