// The undo history of a definition: one entry, the last completed change
// (adding an entry drops the one before; an undone entry is gone, there is
// no redo). An entry never points at a record: it names boxes by their
// positions and lines by the positions of their two boxes, and keeps full
// copies of what it must bring back.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gui/tvevconsole/core/copies.h"

namespace evconsole {

class CEveDrivData;

class CUndoBase {
 public:
  virtual ~CUndoBase() = default;
  virtual bool Undo(CEveDrivData& def) = 0;
};

class CListUndo {
 public:
  static constexpr std::size_t kLimit = 1;
  void Add(std::unique_ptr<CUndoBase> entry) {
    if (!entry) return;
    while (entries_.size() >= kLimit) entries_.erase(entries_.begin());
    entries_.push_back(std::move(entry));
  }
  // Undoes and drops the newest entry; true when there was none.
  bool Undo(CEveDrivData& def) {
    if (entries_.empty()) return true;
    std::unique_ptr<CUndoBase> e = std::move(entries_.back());
    entries_.pop_back();
    return e->Undo(def);
  }
  void DiscardLast() {
    if (!entries_.empty()) entries_.pop_back();
  }
  void Clear() { entries_.clear(); }
  bool Empty() const { return entries_.empty(); }
  const CUndoBase* Newest() const { return entries_.empty() ? nullptr : entries_.back().get(); }

 private:
  std::vector<std::unique_ptr<CUndoBase>> entries_;
};

// A new box: removed again.
class CUndoAddBox : public CUndoBase {
 public:
  explicit CUndoAddBox(Point at) : at_(at) {}
  bool Undo(CEveDrivData& def) override;

 private:
  Point at_;
};

// A deleted line: made again between the boxes at its ends.
class CUndoDelLine : public CUndoBase {
 public:
  explicit CUndoDelLine(CCopyLine line) : line_(std::move(line)) {}
  bool Undo(CEveDrivData& def) override;

 private:
  CCopyLine line_;
};

// A new line, and the line the other way that it replaced.
class CUndoAddLine : public CUndoBase {
 public:
  CUndoAddLine(Point from, Point to) : from_(from), to_(to) {}
  void RecordReplaced(CCopyLine replaced) { replaced_.emplace(std::move(replaced)); }
  bool Undo(CEveDrivData& def) override;

 private:
  Point from_, to_;
  std::optional<CUndoDelLine> replaced_;
};

// Lines from several boxes to one, made or removed together.
class CUndoAddLineColl : public CUndoBase {
 public:
  void Set(CUndoAddLine line) { lines_.push_back(std::move(line)); }
  bool Undo(CEveDrivData& def) override;

 private:
  std::vector<CUndoAddLine> lines_;
};

class CUndoDelLineColl : public CUndoBase {
 public:
  void Set(CUndoDelLine line) { lines_.push_back(std::move(line)); }
  bool Undo(CEveDrivData& def) override;

 private:
  std::vector<CUndoDelLine> lines_;
};

// The AND/OR rule of the lines into a box: flipped back.
class CUndoChgLineSt : public CUndoBase {
 public:
  CUndoChgLineSt(Point from, Point to) : from_(from), to_(to) {}
  bool Undo(CEveDrivData& def) override;

 private:
  Point from_, to_;
};

// A box switched valid or invalid: switched back.
class CUndoChgValidSt : public CUndoBase {
 public:
  explicit CUndoChgValidSt(Point at) : at_(at) {}
  bool Undo(CEveDrivData& def) override;

 private:
  Point at_;
};

// Deleted (or cut) boxes with their lines: put back and selected again,
// the box at restore (the focus before) as the focus. The boxes a move or
// a paste overwrote come back without a selection.
class CUndoDelBox : public CUndoBase {
 public:
  explicit CUndoDelBox(CAryCopyBox copies) : copies_(std::move(copies)) {}
  CUndoDelBox(CAryCopyBox copies, std::optional<Point> restore)
      : copies_(std::move(copies)), restore_(restore), reselect_(true) {}
  bool Undo(CEveDrivData& def) override;
  bool Empty() const { return copies_.Empty(); }

 private:
  CAryCopyBox copies_;
  std::optional<Point> restore_;
  bool reselect_ = false;
};

// Moved boxes: back from their end positions to their start positions,
// the boxes the move overwrote put back, and the moved boxes selected
// again with the focus on the box at restore (the focus before the move).
class CUndoMoveBox : public CUndoBase {
 public:
  CUndoMoveBox(std::vector<Point> start, std::vector<Point> end, CAryCopyBox overwritten,
               std::optional<Point> restore = {})
      : start_(std::move(start)), end_(std::move(end)), overwritten_(std::move(overwritten)), restore_(restore) {}
  bool Undo(CEveDrivData& def) override;

 private:
  std::vector<Point> start_, end_;
  CUndoDelBox overwritten_;
  std::optional<Point> restore_;
};

// Pasted boxes (the clipboard, a dragged duplicate, dropped files):
// removed, and the boxes they overwrote put back.
class CUndoPasteBox : public CUndoBase {
 public:
  void AddPos(Point p) { pasted_.push_back(p); }
  void SetOverwritten(CAryCopyBox copies) { overwritten_ = CUndoDelBox(std::move(copies)); }
  bool Undo(CEveDrivData& def) override;

 private:
  std::vector<Point> pasted_;
  CUndoDelBox overwritten_{CAryCopyBox{}};
};

// Box or line properties before their dialog.
class CUndoEditProp : public CUndoBase {
 public:
  explicit CUndoEditProp(CCopyBox box) : box_(std::move(box)) {}
  explicit CUndoEditProp(CCopyLine line) : line_(std::move(line)) {}
  bool Undo(CEveDrivData& def) override;

 private:
  std::optional<CCopyBox> box_;
  std::optional<CCopyLine> line_;
};

}  // namespace evconsole
