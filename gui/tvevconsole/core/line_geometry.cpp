/*
 * Computes a line's ends from its two boxes, and from those ends the hit test, the arrow head and
 * the repaint band. RouteLine comes first, as the other functions take its result; nothing is
 * stored between calls.
 */
#include "gui/tvevconsole/core/line_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace evconsole {
namespace {

// This is 180 / 3.141592, the reciprocal of kToRadians, so turning an angle to degrees and back
// adds no error of its own before coordinates are truncated.
constexpr double kToDegrees = 57.29579143313326;
constexpr double kToRadians = 3.141592 / 180;

double Degrees(const LineEnds& l) {
  return std::atan2(double(l.end.y - l.start.y), double(l.end.x - l.start.x)) * kToDegrees;
}

// Coordinates are truncated toward zero, as the integer conversion does.
int Trunc(double v) { return int(v); }

}  // namespace

LineEnds RouteLine(Point from, Point to) {
  const int fcx = from.x + kBoxSize / 2, fcy = from.y + kBoxSize / 2;
  const int tcy = to.y + kBoxSize / 2;
  if (from.x == to.x) {
    if (fcy < to.y + kBoxSize) return {{fcx, from.y + kBoxSize}, {fcx, to.y}};
    return {{fcx, from.y}, {fcx, to.y + kBoxSize}};
  }
  // Boxes at (20, 20) and (180, 100) give 40 < 220, so the line runs from (60, 40) to (180, 120).
  if (fcx < to.x + kBoxSize) return {{from.x + kBoxSize, fcy}, {to.x, tcy}};
  return {{from.x, fcy}, {to.x + kBoxSize, tcy}};
}

bool HitLine(const LineEnds& l, Point p) {
  const int x1 = l.start.x, y1 = l.start.y, x2 = l.end.x, y2 = l.end.y;
  const int minx = std::min(x1, x2), maxx = std::max(x1, x2);
  const int miny = std::min(y1, y2), maxy = std::max(y1, y2);
  if (std::abs(x1 - x2) < 10) {
    if (p.y < miny || p.y > maxy) return false;
    if (p.x > minx - 5 && p.x < maxx + 5) return true;
  }
  if (std::abs(y1 - y2) < 10) {
    if (p.x < minx || p.x > maxx) return false;
    if (p.y > miny - 5 && p.y < maxy + 5) return true;
  }
  if (std::abs(x1 - x2) < 20 && (std::abs(p.x - x1) < 5 || std::abs(p.x - x2) < 5))
    return p.y >= miny - 5 && p.y <= maxy + 5;
  if (p.x < minx || p.x > maxx || p.y < miny || p.y > maxy) return false;
  const int dx = x2 - x1, dy = y2 - y1;
  // Past this line dx is at least 10 in size, so the divisions by it are defined.
  if (std::abs(dx) < 10 || std::abs(dy) < 10) return true;
  const int yl = (y1 - dy * x1 / dx) + dy * p.x / dx;
  // Boxes one column and eight rows apart give 640 / 40 = 16: one unit sideways shifts the height
  // by 16, more than the normal margin allows.
  if (std::abs(dy / dx) > 15 && yl > p.y - 50 && yl < p.y + 50) return true;
  return yl > p.y - 10 && yl < p.y + 10;
}

std::array<Point, 2> ArrowWings(const LineEnds& l) {
  const double a = Degrees(l);
  std::array<Point, 2> out;
  // Adding 180 points the wings back from the tip. A level line ending at (180, 40) gets (169, 45)
  // and (169, 34).
  const double wings[] = {a - 25 + 180, a + 25 + 180};
  for (int i = 0; i < 2; ++i) {
    const double w = wings[i] * kToRadians;
    out[std::size_t(i)] = {Trunc(l.end.x + 12 * std::cos(w)), Trunc(l.end.y + 12 * std::sin(w))};
  }
  return out;
}

std::array<Point, 4> LineBand(const LineEnds& l) {
  const double a = Degrees(l);
  double dxa = 12 * std::cos((a - 90) * kToRadians), dya = 12 * std::sin((a - 90) * kToRadians);
  double dxb = 12 * std::cos((a + 90) * kToRadians), dyb = 12 * std::sin((a + 90) * kToRadians);
  // One unit wider on each side.
  if (dyb < dya) ++dya, --dyb;
  else if (dyb > dya) --dya, ++dyb;
  if (dxb < dxa) ++dxa, --dxb;
  else if (dxb > dxa) --dxa, ++dxb;
  // The corners go round the band, down one side and back up the other, so the outline does not
  // cross itself.
  return {{{Trunc(l.end.x + dxa), Trunc(l.end.y + dya)},
           {Trunc(l.start.x + dxa), Trunc(l.start.y + dya)},
           {Trunc(l.start.x + dxb), Trunc(l.start.y + dyb)},
           {Trunc(l.end.x + dxb), Trunc(l.end.y + dyb)}}};
}

}  // namespace evconsole
