// Where the monitor's child windows go in the frame's client area: a new
// detail, search or Gantt chart window, and every window on "重ねて表示".
// Sizes follow the area, never the contents (a chart or a list has no size
// of its own a user could work in).
#pragma once

#include <vector>

namespace monitor {

struct ChildRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ChildRect&) const = default;
};

// A new child window, the nth opened while others show: three quarters of
// the area, each one step (a title bar's height) further down and right,
// starting again at the corner when the next would leave the area.
ChildRect NewChildPlace(int area_width, int area_height, int nth, int step);

// count windows cascaded, the first at the back: one step apart, each as
// large as the area leaves after the steps but never below three quarters
// of it; the steps start again at the corner when they run out of room.
std::vector<ChildRect> CascadePlaces(int area_width, int area_height, int count, int step);

}  // namespace monitor
