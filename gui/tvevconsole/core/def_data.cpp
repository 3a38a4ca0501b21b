/*
 * Finds boxes and lines by number, by position or by the boxes they join. A line stores only the
 * numbers of its boxes, so its course is worked out from where they stand at each call. A miss
 * gives null, -1 or false.
 */
#include "gui/tvevconsole/core/def_data.h"

namespace evconsole {

// Tokens only count up, so an old token cannot take off a later listener.
int CDefData::Listen(DefListener listener) {
  const int token = next_listener_++;
  listeners_[token] = std::move(listener);
  return token;
}

const CBoxItemProp* CDefData::Box(int n) const {
  auto it = boxes_.find(n);
  return it == boxes_.end() ? nullptr : &it->second;
}

const CLineItemProp* CDefData::Line(int n) const {
  auto it = lines_.find(n);
  return it == lines_.end() ? nullptr : &it->second;
}

const CBoxItemProp* CDefData::FindBoxAt(Point p) const {
  for (const auto& [n, b] : boxes_)
    if (b.HitTest(p)) return &b;
  return nullptr;
}

int CDefData::LineFromTo(int from, int to) const {
  for (const auto& [n, l] : lines_)
    if (l.def.from == from && l.def.to == to) return n;
  return -1;
}

bool CDefData::LineEndsOf(int line, LineEnds* ends) const {
  const CLineItemProp* l = Line(line);
  const CBoxItemProp* from = l ? Box(l->def.from) : nullptr;
  const CBoxItemProp* to = l ? Box(l->def.to) : nullptr;
  // Without the line or either of its boxes there is no course, and *ends stays untouched.
  if (!from || !to) return false;
  *ends = RouteLine(from->Position(), to->Position());
  return true;
}

int CDefData::FindLineAt(Point p) const {
  for (const auto& [n, l] : lines_) {
    LineEnds e;
    if (LineEndsOf(n, &e) && HitLine(e, p)) return n;
  }
  return -1;
}

int CDefData::FindLineBetween(Point a, Point b) const {
  const CBoxItemProp* x = FindBoxAt(a);
  const CBoxItemProp* y = FindBoxAt(b);
  if (!x || !y) return -1;
  // The direction from a to b wins when lines run both ways.
  int l = LineFromTo(x->def.number, y->def.number);
  return l >= 0 ? l : LineFromTo(y->def.number, x->def.number);
}
}  // namespace evconsole
