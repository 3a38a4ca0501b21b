/*
 * Carries out the edits of a job net as commands for the undo stack, where redo() does the edit
 * the first time as well as again later. Commands keep cells rather than slots, because removing
 * boxes renumbers the slots, and look the slots up on each run. Where boxes disappear, a snapshot
 * is taken first; undo places its boxes back and then restores their links to the rest of the net.
 * Redo takes these snapshots anew each time, so undo must follow the redo it reverses.
 */
#include "gui/tvdesigner/core/edit_commands.h"

#include <limits>

#include "gui/tvdesigner/core/box_forms.h"
#include "gui/tvdesigner/core/jobnet_files.h"
#include "platform/text/text.h"

namespace designer {
namespace {

// A snapshot is read back without the bounds on box count and size that apply to clipboard text,
// so neither can make an undo lose boxes.
constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::uint32_t>::max();

Block Parsed(const Snapshot& s) {
  Block b;
  ParseBoxBlock(s.block, std::numeric_limits<int>::max(), &b, kNoSizeLimit);
  return b;
}

}  // namespace

CreateBoxCommand::CreateBoxCommand(JobNetDocument& doc, Cell cell, jobnet::BoxRecord record)
    : EditCommand(doc, EditKind::CreateBox, QStringLiteral("create")), cell_(cell), record_(std::move(record)) {}

void CreateBoxCommand::redo() {
  int s = model().AddBox(cell_.row, cell_.column, 0);
  // Stored as a copy, so record_ is still complete for a later redo.
  model().at(s).record = jobnet::CopyRecord(record_);
}

void CreateBoxCommand::undo() { doc_.RemoveCells({cell_}); }

RemoveBoxesCommand::RemoveBoxesCommand(JobNetDocument& doc, EditKind kind, const std::vector<int>& slotList)
    : EditCommand(doc, kind, kind == EditKind::Cut ? QStringLiteral("cut") : QStringLiteral("delete")),
      cells_(CellsOf(doc.model(), slotList)) {}

void RemoveBoxesCommand::redo() {
  std::vector<int> slotList;
  for (const Cell& c : cells_) slotList.push_back(doc_.SlotAt(c));
  // Must come before RemoveSlots, which takes the links of these boxes out of the net.
  removed_ = doc_.TakeSnapshot(slotList, BaseOf(model(), slotList));
  doc_.RemoveSlots(slotList);
}

void RemoveBoxesCommand::undo() {
  std::vector<Cell> placed = doc_.PlaceBlock(Parsed(removed_), removed_.base, false, true);
  doc_.RestoreOutsideLinks(removed_, removed_.base, placed);
}

PasteCommand::PasteCommand(JobNetDocument& doc, Block block, Cell at)
    : EditCommand(doc, EditKind::Paste, QStringLiteral("paste")), block_(std::move(block)), at_(at) {}

// The order matters: find the boxes underneath, save them, remove them, and only then place the
// block on free cells. Block positions are relative to at_, and over keeps each slot once.
void PasteCommand::redo() {
  std::vector<int> over;
  for (const BlockBox& b : block_.boxes) {
    int s = doc_.SlotAt({at_.row + b.layout.row, at_.column + b.layout.column});
    if (s >= 0 && std::find(over.begin(), over.end(), s) == over.end()) over.push_back(s);
  }
  overwritten_ = doc_.TakeSnapshot(over, BaseOf(model(), over));
  doc_.RemoveSlots(over);
  // Old marks go before the block is placed, so that those seen afterwards belong to this paste.
  model().ClearDropMarks();
  placed_ = doc_.PlaceBlock(block_, at_, true, false);
}

void PasteCommand::undo() {
  // The pasted boxes go first, since they stand on the cells the overwritten ones need back.
  doc_.RemoveCells(placed_);
  if (!overwritten_.empty()) {
    std::vector<Cell> back = doc_.PlaceBlock(Parsed(overwritten_), overwritten_.base, false, true);
    doc_.RestoreOutsideLinks(overwritten_, overwritten_.base, back);
  }
}

LinkCommand::LinkCommand(JobNetDocument& doc, EditKind kind, Cell predecessor, Cell successor, int linkBits)
    : EditCommand(doc, kind, kind == EditKind::AddLinks ? QStringLiteral("link") : QStringLiteral("unlink")),
      from_(predecessor),
      to_(successor),
      bits_(linkBits) {}

// Serves both directions: undoing an unlink is an add with the same bits_, which gives the link
// its former kind back. If either cell has no box, nothing happens.
void LinkCommand::Apply(bool add) {
  int a = doc_.SlotAt(from_), b = doc_.SlotAt(to_);
  if (a < 0 || b < 0) return;
  model().ChangeLink(
      a, b, add ? (jobnet::kLinkOpAdd | jobnet::kLinkOpSort) : (jobnet::kLinkOpRemove | jobnet::kLinkOpSort), bits_);
}

void LinkCommand::redo() { Apply(kind() == EditKind::AddLinks); }

void LinkCommand::undo() { Apply(kind() != EditKind::AddLinks); }

ChangeBoxCommand::ChangeBoxCommand(JobNetDocument& doc, Cell cell, jobnet::BoxRecord before, jobnet::BoxRecord after)
    : EditCommand(doc, EditKind::ChangeBox, QStringLiteral("change")),
      cell_(cell),
      before_(std::move(before)),
      after_(std::move(after)) {}

void ChangeBoxCommand::Put(const jobnet::BoxRecord& r) {
  int s = doc_.SlotAt(cell_);
  if (s < 0) return;
  jobnet::BoxRecord& target = model().at(s).record;
  // The links are the net's, not the dialog's.
  std::vector<jobnet::LinkEntry> cond = std::move(target.cond), ref = std::move(target.ref);
  // Replaces the whole record, links included, which is why cond and ref are moved out before it
  // and put back after it.
  target = jobnet::CopyRecord(r);
  target.cond = std::move(cond);
  target.ref = std::move(ref);
  ApplyBoxIcon(model().at(s));
}

void ChangeBoxCommand::redo() { Put(after_); }

void ChangeBoxCommand::undo() { Put(before_); }

MoveCommand::MoveCommand(JobNetDocument& doc, const std::vector<int>& slotList, int rows, int columns)
    : EditCommand(doc, EditKind::Move, QStringLiteral("move")),
      from_(CellsOf(doc.model(), slotList)),
      rows_(rows),
      columns_(columns) {}

void MoveCommand::redo() {
  std::vector<int> slotList;
  for (const Cell& c : from_) slotList.push_back(doc_.SlotAt(c));
  moved_ = doc_.TakeSnapshot(slotList, BaseOf(model(), slotList));
  // The moved boxes leave before the target cells are searched, so they don't count as overwritten
  // by themselves. Moving {0, 1} and {0, 2} one column right finds {0, 2} already empty.
  doc_.RemoveSlots(slotList);
  Block block = Parsed(moved_);
  Cell to{moved_.base.row + rows_, moved_.base.column + columns_};
  std::vector<int> over;
  for (const BlockBox& b : block.boxes) {
    int s = doc_.SlotAt({to.row + b.layout.row, to.column + b.layout.column});
    if (s >= 0 && std::find(over.begin(), over.end(), s) == over.end()) over.push_back(s);
  }
  overwritten_ = doc_.TakeSnapshot(over, BaseOf(model(), over));
  doc_.RemoveSlots(over);
  placed_ = doc_.PlaceBlock(block, to, false, true);
  for (const Cell& c : placed_) model().at(doc_.SlotAt(c)).layout.state |= jobnet::kStateDropMark;
  doc_.RestoreOutsideLinks(moved_, to, placed_);
}

// Works backwards through redo(). The overwritten boxes were saved after the moved ones had left,
// so a link between the two groups is held only in moved_. They must therefore be back before the
// moved boxes get their outside links.
void MoveCommand::undo() {
  doc_.RemoveCells(placed_);
  if (!overwritten_.empty()) {
    std::vector<Cell> back = doc_.PlaceBlock(Parsed(overwritten_), overwritten_.base, false, true);
    doc_.RestoreOutsideLinks(overwritten_, overwritten_.base, back);
  }
  std::vector<Cell> back = doc_.PlaceBlock(Parsed(moved_), moved_.base, false, true);
  doc_.RestoreOutsideLinks(moved_, moved_.base, back);
}

DropFilesCommand::DropFilesCommand(JobNetDocument& doc, std::vector<Cell> cells, std::vector<std::string> files)
    : EditCommand(doc, EditKind::DropFiles, QStringLiteral("drop")),
      cells_(std::move(cells)),
      files_(std::move(files)) {}

void DropFilesCommand::redo() {
  model().ClearDropMarks();
  // The dropped boxes become the selection, the last one current: what was
  // selected before is left, so the box commands act on the new boxes.
  auto deselect = [](jobnet::Box& b, std::uint32_t to) {
    b.layout.state = (b.layout.state & ~jobnet::kStatePlacedAny) | to;
  };
  for (auto& b : model().boxes) deselect(*b, jobnet::kStatePlaced);
  // Reads files_ by the index of the cell, so there must be at least as many files as cells.
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    // The box made in the previous round steps down from current to marked. After three files the
    // first two are marked and the third is current.
    for (auto& b : model().boxes) {
      if (b->layout.state & jobnet::kStateCurrent) deselect(*b, jobnet::kStateMarked);
    }
    int s = model().AddBox(cells_[i].row, cells_[i].column, 0);
    jobnet::Box& b = model().at(s);
    b.layout.state = jobnet::kStateCurrent | jobnet::kStateDropMark;
    b.record.reserved = 26;
    // Only the stored command is cut to the field width; name and directory are worked out from
    // the full path.
    b.record.exec = std::string(platform::CutToBytes(files_[i], jobnet::kWidthText - 1));
    b.record.name = JobNameFromCommand(files_[i]);
    b.record.dir = DirectoryOfCommand(files_[i]);
    b.record.outFlags = jobnet::kOutOverwrite;
  }
}

// Takes away just the boxes; the selection that redo() cleared isn't brought back here.
void DropFilesCommand::undo() {
  for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) doc_.RemoveCells({*it});
}

}  // namespace designer
