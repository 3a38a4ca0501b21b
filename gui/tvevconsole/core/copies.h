// Copies of boxes and lines that outlive the diagram items they came from:
// the console's clipboard, a dragged duplicate and the snapshots of undo
// entries. A copied line names its ends by the positions of its boxes.
#pragma once

#include <vector>

#include "gui/tvevconsole/core/items.h"

namespace evconsole {

struct CCopyLine {
  evdef::DefLine def;
  Point from;
  Point to;
};

struct CCopyBox {
  evdef::DefBox def;  // number -1 once copied; position in def.x/def.y
  // The data its plug-in keeps beside the definition (CBoxItemProp).
  bool keeps_extra = false;
  std::string extra_name, extra_text;
  Point Position() const { return {def.x, def.y}; }
};

struct CAryCopyBox {
  std::vector<CCopyBox> boxes;
  std::vector<CCopyLine> lines;
  bool Empty() const { return boxes.empty(); }
  void Clear() {
    boxes.clear();
    lines.clear();
  }
};

}  // namespace evconsole
