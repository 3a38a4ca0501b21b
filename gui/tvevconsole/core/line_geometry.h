// Where a logical line runs in the diagram, in diagram coordinates: its
// two ends on the edges of its boxes, whether a point hits it, its arrow
// head and the band around it that is repainted with it.
#pragma once

#include <array>

#include "gui/tvevconsole/core/items.h"

namespace evconsole {

struct LineEnds {
  Point start;  // on the from box's edge
  Point end;    // on the to box's edge, the arrow head's tip
  bool operator==(const LineEnds&) const = default;
};

// Boxes in one column (the same left edge): a vertical arrow at their
// centre, from the bottom edge to the top edge when the to box is lower,
// else from the top edge to the bottom edge. Otherwise between the side
// edges, each end at its own box's centre height: from the right edge to
// the left edge when the to box lies to the right, else the other two.
// The positions are the boxes' top-left corners.
LineEnds RouteLine(Point from_box, Point to_box);

// Whether a click at p hits the line: within 4 units beside a nearly
// upright or level line, within its bounding box near its computed height
// otherwise (49 units for a steep one, 9 for the rest).
bool HitLine(const LineEnds& line, Point p);

// The two wing points of the arrow head: 12 units back from the tip at 25
// degrees to each side of the line.
std::array<Point, 2> ArrowWings(const LineEnds& line);

// The band about 13 units to each side of the line, as a polygon.
std::array<Point, 4> LineBand(const LineEnds& line);

}  // namespace evconsole
