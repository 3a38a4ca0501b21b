/*
 * Computes window rectangles whose x and y are equal, so they step diagonally from the corner;
 * both placers use StepsThatFit to decide when to start over.
 */
#include "gui/tvmonitor/core/child_places.h"

#include <algorithm>

namespace monitor {
namespace {

// How many steps fit before a window of size w x h leaves the area.
int StepsThatFit(int area_width, int area_height, int w, int h, int step) {
  if (step <= 0) return 1;
  // The tighter direction decides: 800 x 600 with 600 x 450 windows and step 20 gives min(10, 7) +
  // 1 = 8 places, so nth 8 is back at the corner.
  return std::max(1, std::min((area_width - w) / step, (area_height - h) / step) + 1);
}

}  // namespace

ChildRect NewChildPlace(int area_width, int area_height, int nth, int step) {
  const int w = std::max(1, area_width * 3 / 4), h = std::max(1, area_height * 3 / 4);
  const int at = std::max(nth, 0) % StepsThatFit(area_width, area_height, w, h, step) * std::max(step, 0);
  return {at, at, w, h};
}

std::vector<ChildRect> CascadePlaces(int area_width, int area_height, int count, int step) {
  std::vector<ChildRect> out;
  if (count <= 0) return out;
  step = std::max(step, 0);
  // Five windows at step 20 in 800 x 600 become 720 x 520, which leaves room for exactly four
  // steps.
  const int w = std::max({1, area_width * 3 / 4, area_width - (count - 1) * step});
  const int h = std::max({1, area_height * 3 / 4, area_height - (count - 1) * step});
  const int fit = StepsThatFit(area_width, area_height, w, h, step);
  for (int i = 0; i < count; ++i) {
    const int at = i % fit * step;
    out.push_back({at, at, w, h});
  }
  return out;
}

}  // namespace monitor
