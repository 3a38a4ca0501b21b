// The property records of a definition's diagram: a box (its saved data,
// its shown validity and run state, the lines that enter and leave it) and
// a logical line (its saved data and the occurrence count shown while the
// definition runs), with the geometry of the diagram grid they sit on.
// Texts are CP932, as the definition file and the server hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/common/evdef/event_definition.h"

namespace evconsole {

// The diagram: 15 columns and 10 rows of 80-pixel cells; a box is 40 by 40
// with its top-left corner 20 pixels into its cell.
inline constexpr int kCell = 80;
inline constexpr int kColumns = 15;
inline constexpr int kRows = 10;
inline constexpr int kBoxSize = 40;
inline constexpr int kCanvasWidth = kCell * kColumns;
inline constexpr int kCanvasHeight = kCell * kRows;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
  Point operator+(Point o) const { return {x + o.x, y + o.y}; }
  Point operator-(Point o) const { return {x - o.x, y - o.y}; }
};

inline bool InFrame(Point p) { return p.x >= 0 && p.y >= 0 && p.x < kCanvasWidth && p.y < kCanvasHeight; }
// The box position of the cell that holds p.
inline Point CellBox(Point p) { return {p.x / kCell * kCell + 20, p.y / kCell * kCell + 20}; }

// Run states of a box as the server reports them, and the two the console
// sets itself after a forced transition or an immediate run.
enum BoxState : std::int32_t {
  kNoRun = 0,
  kFinished = 1,
  kEventWait = 2,
  kRunning = 3,
  kErrorEnd = 6,
  kForcedTransition = 90,
  kRunNow = 91,
};

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct CBoxItemProp {
  evdef::DefBox def;             // saved data; def.x/def.y is the item's top-left corner
  std::int32_t shown_valid = 1;  // validity shown (a running definition's server value)
  std::int32_t state = kNoRun;
  // A plug-in that keeps data of the box beside the definition: that
  // file's name and text (the plug-in's own data between its objects).
  bool keeps_extra = false;
  std::string extra_name, extra_text;
  std::vector<int> in_lines;   // numbers of the lines into this box, in order
  std::vector<int> out_lines;  // numbers of the lines out of this box, in order

  Point Position() const { return {def.x, def.y}; }
  bool HitTest(Point p) const {
    return p.x >= def.x && p.x < def.x + kBoxSize && p.y >= def.y && p.y < def.y + kBoxSize;
  }
  Point Center() const { return {def.x + kBoxSize / 2, def.y + kBoxSize / 2}; }
  bool IsEvent() const { return def.kind == evdef::kEventBox; }
  // The fill colour of the box's state and validity.
  Rgb StateColor() const;
};

struct CLineItemProp {
  evdef::DefLine def;       // def.from / def.to are box numbers
  std::uint32_t count = 0;  // occurrences, while the text shows them
};

}  // namespace evconsole
