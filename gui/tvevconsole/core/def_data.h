// The records of one event definition: its boxes and lines by number, the
// listeners that hear of every change, and the undo history. The view's
// selection, the server link and the edits build on these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/items.h"
#include "gui/tvevconsole/core/line_geometry.h"
#include "gui/tvevconsole/core/undo.h"

namespace evconsole {

enum DefState : int { kStopped = 0, kActive = 1, kEditedElsewhere = 3, kNew = 999 };

// What a listener hears about: one notice per changed record, the
// selection, everything at once, and the definition's own identity, state,
// flags and settings (changed).
struct DefListener {
  std::function<void(int box)> box_added, box_removed, box_changed;
  std::function<void(int line)> line_added, line_removed, line_changed;
  std::function<void()> selection_changed;
  std::function<void()> reset;  // everything changed (reload, undo)
  std::function<void()> changed;
};

class CDefData {
 public:
  CDefData(const CDefData&) = delete;
  CDefData& operator=(const CDefData&) = delete;

  // The listeners: each hears every notice until it is taken off by its
  // token.
  int Listen(DefListener listener);
  void Unlisten(int token) { listeners_.erase(token); }

  // ---- boxes and lines ----
  const std::map<int, CBoxItemProp>& Boxes() const { return boxes_; }
  const std::map<int, CLineItemProp>& Lines() const { return lines_; }
  const CBoxItemProp* Box(int n) const;
  const CLineItemProp* Line(int n) const;
  int ItemCount() const { return int(boxes_.size() + lines_.size()); }
  const CBoxItemProp* FindBoxAt(Point p) const;
  // Where a line runs between its boxes (RouteLine); false without it.
  bool LineEndsOf(int line, LineEnds* ends) const;

  // ---- for tests: what they read
  int LineFromTo(int from, int to) const;

 protected:
  CDefData() = default;
  ~CDefData() = default;

  // The line between the boxes at two positions, either way; -1 if none.
  int FindLineBetween(Point a, Point b) const;
  // The line a click at p hits (the first in number order), or -1.
  int FindLineAt(Point p) const;

  // Each listener hears it (one that goes while others hear is skipped).
  template <typename... A>
  void Announce(std::function<void(A...)> DefListener::*notice, A... args) {
    std::vector<int> tokens;
    for (const auto& [t, l] : listeners_) tokens.push_back(t);
    for (int t : tokens)
      if (auto it = listeners_.find(t); it != listeners_.end() && it->second.*notice) (it->second.*notice)(args...);
  }
  void Notify(std::function<void(int)> DefListener::*notice, int n) { Announce(notice, n); }
  void NotifySelection() { Announce(&DefListener::selection_changed); }
  void NotifyChanged() { Announce(&DefListener::changed); }

  // Everything below belongs to the console's window thread: the document
  // and the views change a definition only there, and the link's worker
  // hands its answers back there before they reach it.
  std::map<int, DefListener> listeners_;
  int next_listener_ = 1;

  // The diagram: boxes and lines by number, and the next number.
  int counter_ = 0;
  std::map<int, CBoxItemProp> boxes_;
  std::map<int, CLineItemProp> lines_;

  // The last change, to undo.
  CListUndo undo_;
};

}  // namespace evconsole
