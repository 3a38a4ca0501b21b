/*
 * Carries out edits on a net of boxes and links as undoable steps. A verb first checks the edit,
 * then pushes a command onto the undo stack; pushing runs it at once, and the stack's signals are
 * passed on as boxesChanged and modifiedChanged. The private helpers work as a sequence:
 * TakeSnapshot before boxes go, then the removal, PlaceBlock to put boxes back, and
 * RestoreOutsideLinks last, since it needs both ends of a link in the net. Selection lives in the
 * state bits of the box layouts, outside the stack, so selecting neither creates an undo step nor
 * marks the net modified.
 */
#include "gui/tvdesigner/core/jobnet_document.h"

#include <algorithm>
#include <limits>

#include <QUndoStack>

#include "gui/tvdesigner/core/edit_commands.h"
#include "platform/text/text.h"

namespace designer {

using jobnet::Box;
using jobnet::BoxRecord;
using jobnet::LinkEntry;

namespace {

// Given to both the building and the parsing of blocks that stay inside the document, so that the
// size limit meant for copied blocks does not refuse a snapshot or a move.
constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::uint32_t>::max();

// Tests bits instead of comparing, so it also works on a raw kind word that still carries other
// bits, as PlaceBlock passes it.
bool IsConnector(std::uint32_t kind) { return (kind & (jobnet::kKindFrom | jobnet::kKindTo)) != 0; }

}  // namespace

// The cells come in the order of slotList, and each slot must be valid.
std::vector<Cell> CellsOf(const jobnet::JobNetModel& model, const std::vector<int>& slotList) {
  std::vector<Cell> cells;
  cells.reserve(slotList.size());
  for (int s : slotList) cells.push_back({model.at(s).layout.row, model.at(s).layout.column});
  return cells;
}

// Row and column are minimised separately, so the base need not be the cell of a box: boxes at
// (2,5) and (4,1) give (2,1). An empty list gives (0,0) instead of the huge starting values.
Cell BaseOf(const jobnet::JobNetModel& model, const std::vector<int>& slotList) {
  Cell base{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
  for (int s : slotList) {
    base.row = std::min(base.row, model.at(s).layout.row);
    base.column = std::min(base.column, model.at(s).layout.column);
  }
  return slotList.empty() ? Cell{} : base;
}

JobNetDocument::JobNetDocument(const jobnet::JobNetLimits& limits, QObject* parent)
    : QObject(parent), undo_(std::make_unique<QUndoStack>()) {
  // Qt accepts an undo limit only while the stack is empty, so it is set here, before the first
  // push.
  model_.limits = limits;
  // One step of undo, as the designer has always kept.
  undo_->setUndoLimit(1);
  connect(undo_.get(), &QUndoStack::cleanChanged, this, [this](bool clean) { emit modifiedChanged(!clean); });
  // Every edit, undo and redo moves the stack's index.
  connect(undo_.get(), &QUndoStack::indexChanged, this, [this] { emit boxesChanged(); });
}

JobNetDocument::~JobNetDocument() {
  // The stack's own clean-up must not reach listeners that are gone.
  undo_->disconnect(this);
}

// The command at index() - 1 is the one the next undo would take back; canUndo keeps the index
// from falling below zero.
EditKind JobNetDocument::lastEdit() const {
  if (!undo_->canUndo()) return EditKind::None;
  return static_cast<const EditCommand*>(undo_->command(undo_->index() - 1))->kind();
}

bool JobNetDocument::Undo() {
  if (!undo_->canUndo()) return false;
  // The cells to select once undone, taken before the step is undone (a
  // multiple link operation is one step of several links).
  const QUndoCommand* top = undo_->command(undo_->index() - 1);
  // A step without children stands for itself; otherwise its children are the real edits and are
  // looked at one by one.
  std::vector<const QUndoCommand*> steps;
  if (top->childCount() == 0) steps.push_back(top);
  for (int i = 0; i < top->childCount(); ++i) steps.push_back(top->child(i));
  std::vector<Cell> select;
  bool reselect = false, clear = false;
  for (const QUndoCommand* step : steps) {
    if (const auto* link = dynamic_cast<const LinkCommand*>(step)) {
      select.push_back(link->predecessor());
      select.push_back(link->successor());
      reselect = true;
    } else if (const auto* change = dynamic_cast<const ChangeBoxCommand*>(step)) {
      select.push_back(change->cell());
      reselect = true;
    } else if (const auto* edit = dynamic_cast<const EditCommand*>(step)) {
      clear = clear || edit->kind() == EditKind::DropFiles;
    }
  }
  // This already emits boxesChanged through indexChanged, while the state bits are still as the
  // command left them. Listeners learn of the selection set below only from the selectionChanged
  // at the end.
  undo_->undo();
  if (reselect) {
    // The last box handled is the current one, the others further members.
    for (auto& b : model_.boxes) b->layout.state = (b->layout.state & ~jobnet::kStatePlacedAny) | jobnet::kStatePlaced;
    // Each box found becomes current and demotes the one before it to marked, so just one stays
    // current. For a single link from A to B, A is current first, then B takes over and A is left
    // marked. A cell that holds no box after the undo is skipped.
    for (std::size_t i = 0; i < select.size(); ++i) {
      const int s = SlotAt(select[i]);
      if (s < 0) continue;
      if (int current = CurrentSlot(); current >= 0 && current != s) {
        jobnet::BoxLayout& l = model_.at(current).layout;
        l.state = (l.state & ~jobnet::kStatePlacedAny) | jobnet::kStateMarked;
      }
      jobnet::BoxLayout& l = model_.at(s).layout;
      l.state = (l.state & ~jobnet::kStatePlacedAny) | jobnet::kStateCurrent;
    }
  } else if (clear) {
    for (auto& b : model_.boxes) b->layout.state = (b->layout.state & ~jobnet::kStatePlacedAny) | jobnet::kStatePlaced;
  }
  emit selectionChanged();
  return true;
}

bool JobNetDocument::isModified() const { return !undo_->isClean(); }

// setClean and resetClean may themselves emit cleanChanged, which is passed on as modifiedChanged,
// so listeners can hear the same value twice in one call and must bear it.
void JobNetDocument::setModified(bool modified) {
  if (!modified) {
    undo_->setClean();
  } else if (undo_->isClean()) {
    // A change without an undo step (an import, the environment): the
    // clean state is forgotten, so only a save makes the net clean again.
    undo_->resetClean();
  }
  emit modifiedChanged(isModified());
}

void JobNetDocument::Reset() {
  jobnet::JobNetModel empty;
  Replace(std::move(empty));
}

void JobNetDocument::Replace(jobnet::JobNetModel&& model) {
  // The limits belong to the document, not to the net that comes in. They are put back after the
  // move, which is why Reset can pass a default model.
  jobnet::JobNetLimits limits = model_.limits;
  model_ = std::move(model);
  model_.limits = limits;
  // The old commands refer to cells of the net just replaced, so they have to go. The new model
  // must be in place before this, because clearing the stack signals boxesChanged and views then
  // read the model.
  undo_->clear();
  undo_->setClean();
  emit netReset();
  emit modifiedChanged(false);
}

// Sorting can move boxes to other slots, so any slot number a caller kept is stale afterwards. The
// reset is signalled on every call.
void JobNetDocument::SortForSave() {
  model_.SortBoxes(3, true);
  emit netReset();
}

// Emits nothing and leaves the modified state alone; clearing that is a separate call to
// setModified(false).
void JobNetDocument::SetWritten(std::uint32_t revision, int status, const std::string& fileName) {
  model_.revision = revision;
  model_.status = status;
  model_.fileName = fileName;
}

// The stack takes ownership of the command and runs its redo before push returns, so the model has
// already changed when the caller goes on. With a limit of one step, the previous command is
// dropped here.
void JobNetDocument::Push(EditCommand* command) { undo_->push(command); }

// ---- helpers of the commands ----

Snapshot JobNetDocument::TakeSnapshot(const std::vector<int>& slotList, Cell base) const {
  Snapshot s;
  if (slotList.empty()) return s;
  s.base = base;
  s.block =
      BuildBoxBlock(model_, slotList, base.row, base.column, static_cast<int>(slotList.size()), nullptr, kNoSizeLimit);
  // Maps a slot to its position in the block, or -1 for a box that stays. For slotList {4, 7},
  // index[4] is 0 and index[7] is 1.
  std::vector<int> index(static_cast<std::size_t>(model_.boxCount()), -1);
  for (std::size_t i = 0; i < slotList.size(); ++i) index[static_cast<std::size_t>(slotList[i])] = static_cast<int>(i);
  for (std::size_t i = 0; i < slotList.size(); ++i) {
    const BoxRecord& r = model_.at(slotList[i]).record;
    for (bool pred : {true, false}) {
      for (LinkEntry e : pred ? r.cond : r.ref) {
        int other = static_cast<int>(e & jobnet::kLinkIndexMask);
        // Links between two boxes of the list travel inside the block itself; only those with one
        // end staying behind are recorded here.
        if (index[static_cast<std::size_t>(other)] >= 0) continue;
        const jobnet::BoxLayout& l = model_.at(other).layout;
        // The outer box is kept by cell, because its slot may change as soon as the listed boxes
        // are removed.
        s.outside.push_back({e & ~jobnet::kLinkIndexMask, static_cast<int>(i), {l.row, l.column}, pred});
      }
    }
  }
  return s;
}

// Deletes from the highest slot down, so that a deletion does not shift the slots still to come.
// Duplicates are dropped first, as a second deletion of the same number would hit a different box:
// {2, 5, 2} becomes 5, then 2.
void JobNetDocument::RemoveSlots(std::vector<int> slotList) {
  std::sort(slotList.begin(), slotList.end(), std::greater<int>());
  slotList.erase(std::unique(slotList.begin(), slotList.end()), slotList.end());
  for (int s : slotList) model_.DeleteBox(s);
}

// All cells are turned into slots before the first deletion; cells without a box are passed over.
void JobNetDocument::RemoveCells(const std::vector<Cell>& cells) {
  std::vector<int> slotList;
  for (const Cell& c : cells) {
    int s = SlotAt(c);
    if (s >= 0) slotList.push_back(s);
  }
  RemoveSlots(std::move(slotList));
}

// Does not look whether a target cell is already taken, so boxes to be overwritten must be removed
// beforehand.
std::vector<Cell> JobNetDocument::PlaceBlock(const Block& block, Cell at, bool renumberConnectors, bool keepStates) {
  const int first = model_.boxCount();
  for (const BlockBox& b : block.boxes) {
    auto box = std::make_unique<Box>();
    box->layout = b.layout;
    box->layout.row = at.row + b.layout.row;
    box->layout.column = at.column + b.layout.column;
    box->record = jobnet::CopyRecord(b.record);
    box->icon = b.icon;
    for (auto* list : {&box->record.cond, &box->record.ref}) {
      // Links in a block count from its own first box. Adding the slot of the first appended box
      // makes them slots of the net: with 10 boxes present, entry 2 becomes 12.
      for (LinkEntry& e : *list) e += static_cast<LinkEntry>(first);
    }
    if (!keepStates) {
      box->layout.state = jobnet::kStatePlaced | jobnet::kStateDropMark;
    }
    BoxRecord& r = box->record;
    if (renumberConnectors && IsConnector(r.kind)) {
      std::uint32_t kind = r.Kind();
      int n = std::atoi(r.name.c_str());
      // A name that is no number gives 0 and is renumbered too. Boxes of this block appended
      // earlier are already in the model, so of two connectors with the same free number the first
      // keeps it and the second gets another.
      if (n < 1 || n > model_.limits.maxJoinBox || model_.FindConnectorBox(kind, n) >= 0) {
        n = model_.NextFreeConnectorNumber(kind);
      }
      r.name = r.exec = std::to_string(n);
    }
    model_.boxes.push_back(std::move(box));
  }
  // Boxes off the grid are removed only after the whole block is appended. Leaving them out of the
  // loop above would break the link offset, which relies on box i of the block standing at slot
  // first + i.
  std::vector<int> off;
  std::vector<Cell> placed;
  for (int s = first; s < model_.boxCount(); ++s) {
    Cell c{model_.at(s).layout.row, model_.at(s).layout.column};
    if (InGrid(c)) placed.push_back(c);
    else off.push_back(s);
  }
  RemoveSlots(off);
  return placed;
}

void JobNetDocument::RestoreOutsideLinks(const Snapshot& s, Cell at, const std::vector<Cell>& placed) {
  Block block;
  // The block is parsed again only to learn where each inner box lies relative to the base.
  if (s.outside.empty() || !ParseBoxBlock(s.block, std::numeric_limits<int>::max(), &block, kNoSizeLimit)) return;
  for (const OutsideLink& o : s.outside) {
    const BlockBox& b = block.boxes[static_cast<std::size_t>(o.inside)];
    Cell inside{at.row + b.layout.row, at.column + b.layout.column};
    // The inner box must really have been placed, and the outer cell must not be covered by a
    // placed box, since the box the link belonged to is then no longer there.
    if (std::find(placed.begin(), placed.end(), inside) == placed.end()) continue;
    if (std::find(placed.begin(), placed.end(), o.outside) != placed.end()) continue;
    int in = SlotAt(inside), out = SlotAt(o.outside);
    if (in < 0 || out < 0) continue;
    int pred = o.outsideIsPredecessor ? out : in;
    int succ = o.outsideIsPredecessor ? in : out;
    bool keep = (o.bits & jobnet::kLinkKeepOrder) != 0;
    // Without the keep-order bit a link must run to a higher column. If a box moves from column 3
    // to 6 and its successor stays in column 5, the link is not made again.
    if (!keep && model_.at(pred).layout.column >= model_.at(succ).layout.column) continue;
    if (model_.GetLinkKind(pred, succ) != 0) continue;
    // The flag bits of a stored entry differ from the bits ChangeLink takes, so they are
    // translated one by one.
    int bits = (keep ? jobnet::kLinkBitKeepOrder : 0) | ((o.bits & jobnet::kLinkTrue) ? jobnet::kLinkBitTrue : 0) |
               ((o.bits & jobnet::kLinkFalse) ? jobnet::kLinkBitFalse : 0);
    model_.ChangeLink(pred, succ, jobnet::kLinkOpAdd | jobnet::kLinkOpSort, bits);
  }
}

// Collects every problem found as bits instead of stopping at the first. leaving names the slots
// whose boxes go away in the same edit, so their cells do not count as overwritten.
int JobNetDocument::CheckLimits(const Block& block, Cell at, const std::vector<int>& leaving, bool countBoxes) const {
  int result = 0;
  int overwritten = 0, overBranch = 0, overFrom = 0, overTo = 0;
  int inBranch = 0, inFrom = 0, inTo = 0;
  std::vector<int> seen;
  for (const BlockBox& b : block.boxes) {
    Cell c{at.row + b.layout.row, at.column + b.layout.column};
    if (!InGrid(c)) {
      result |= kPlaceOutside;
      continue;
    }
    int s = SlotAt(c);
    // An existing box is counted once even if several boxes of the block land on its cell.
    if (s >= 0 && std::find(leaving.begin(), leaving.end(), s) == leaving.end() &&
        std::find(seen.begin(), seen.end(), s) == seen.end()) {
      seen.push_back(s);
      ++overwritten;
      std::uint32_t k = model_.at(s).record.Kind();
      overBranch += k == jobnet::kKindBranch;
      overFrom += k == jobnet::kKindFrom;
      overTo += k == jobnet::kKindTo;
    }
    if (countBoxes) {
      std::uint32_t k = b.record.Kind();
      inBranch += k == jobnet::kKindBranch;
      inFrom += k == jobnet::kKindFrom;
      inTo += k == jobnet::kKindTo;
    }
  }
  if (overwritten) result |= kPlaceOverwrites;
  const jobnet::JobNetLimits& lim = model_.limits;
  // Overwritten boxes make room for new ones: 98 boxes, 2 of them overwritten, and a block of 5
  // give 101, which is too many for a limit of 100.
  if (countBoxes && model_.boxCount() - overwritten + static_cast<int>(block.boxes.size()) > lim.maxBox) {
    result |= kPlaceTooManyBoxes;
  }
  if (model_.CountDivergeBoxes() + inBranch - overBranch > lim.maxDivBox) result |= kPlaceTooManyBranches;
  if (model_.CountBoxesOfKind(jobnet::kKindFrom) + inFrom - overFrom > lim.maxJoinBox ||
      model_.CountBoxesOfKind(jobnet::kKindTo) + inTo - overTo > lim.maxJoinBox) {
    result |= kPlaceTooManyConnectors;
  }
  return result;
}

// ---- edits ----

int JobNetDocument::CheckCreate(Cell cell, std::uint32_t kind) const {
  // Returns the first obstacle alone, unlike CheckLimits, so the order of these tests decides
  // which one the user hears about.
  if (!InGrid(cell)) return kPlaceOutside;
  if (SlotAt(cell) >= 0) return kPlaceCellTaken;
  if (model_.boxCount() >= model_.limits.maxBox) return kPlaceTooManyBoxes;
  kind &= jobnet::kKindMask;
  if (kind == jobnet::kKindBranch && model_.CountDivergeBoxes() >= model_.limits.maxDivBox) {
    return kPlaceTooManyBranches;
  }
  if (IsConnector(kind) && model_.CountBoxesOfKind(kind) >= model_.limits.maxJoinBox) return kPlaceTooManyConnectors;
  return 0;
}

int JobNetDocument::CreateBox(Cell cell, BoxRecord record) {
  std::uint32_t kind = record.Kind();
  if (int refused = CheckCreate(cell, kind)) return refused;
  if (IsConnector(kind)) {
    int n = std::atoi(record.exec.c_str());
    // The number asked for in exec is kept only if it is in range and free for this kind;
    // otherwise the next free one is taken, and 0 means there is none.
    if (n < 1 || n > model_.limits.maxJoinBox || model_.FindConnectorBox(kind, n) >= 0) {
      n = model_.NextFreeConnectorNumber(kind);
    }
    if (n == 0) return kPlaceTooManyConnectors;
    record.name = record.exec = std::to_string(n);
  }
  record.reserved = 26;
  // Link entries are slot numbers, so any that came with the record would tie the new box to
  // unrelated ones. A new box starts unlinked.
  record.cond.clear();
  record.ref.clear();
  Push(new CreateBoxCommand(*this, cell, std::move(record)));
  return 0;
}

int JobNetDocument::ChangeBox(int slot, BoxRecord record) {
  if (slot < 0 || slot >= model_.boxCount()) return kPlaceNothing;
  const Box& b = model_.at(slot);
  Cell cell{b.layout.row, b.layout.column};
  // Both records go into the command with the cell of the box. There is no comparison, so an
  // unchanged record is pushed as an edit too.
  Push(new ChangeBoxCommand(*this, cell, jobnet::CopyRecord(b.record), std::move(record)));
  return 0;
}

// The slots may come in either order; in the same column a counts as the source. Slots that are
// invalid or equal give 0 as well, so 0 alone does not mean that a link is possible, and AddLink
// tests those cases itself.
int JobNetDocument::LinkRefusal(int a, int b) const {
  if (a < 0 || b < 0 || a >= model_.boxCount() || b >= model_.boxCount() || a == b) return 0;
  const Box* source = &model_.at(a);
  const Box* target = &model_.at(b);
  if (target->layout.column < source->layout.column) std::swap(source, target);
  const std::uint32_t from = source->record.Kind(), to = target->record.Kind();
  auto connector = [](std::uint32_t k) { return k == jobnet::kKindFrom || k == jobnet::kKindTo; };
  if (to == jobnet::kKindBranch && !target->record.cond.empty()) return 22;
  if (to == jobnet::kKindFrom && !target->record.cond.empty()) return 27;
  // Tested before the single-connector rules, so FROM linked to TO reports 24 and not 25.
  if (connector(from) && connector(to)) return 24;
  if (from == jobnet::kKindFrom) return 25;
  if (to == jobnet::kKindTo) return 26;
  return 0;
}

int JobNetDocument::AddLink(int a, int b, int linkBits) {
  if (a < 0 || b < 0 || a >= model_.boxCount() || b >= model_.boxCount() || a == b) return kPlaceNothing;
  // A keep-order link skips these rules and the column test below, and runs from a to b exactly as
  // given.
  if (!(linkBits & jobnet::kLinkBitKeepOrder) && LinkRefusal(a, b) != 0) return kPlaceNothing;
  bool keep = (linkBits & jobnet::kLinkBitKeepOrder) != 0;
  const Box* pa = &model_.at(a);
  const Box* pb = &model_.at(b);
  if (!keep) {
    if (pa->layout.column == pb->layout.column) return kPlaceNothing;
    if (pb->layout.column < pa->layout.column) std::swap(pa, pb);
  }
  if (model_.GetLinkKind(a, b) != 0) return kPlaceNothing;
  // A link takes an entry at both ends, in ref of the predecessor and cond of the successor, so
  // both lists need room.
  if (pa->record.ref.size() >= jobnet::kMaxLinks || pb->record.cond.size() >= jobnet::kMaxLinks) return kPlaceNothing;
  // Branch marks belong only on links that leave a branch.
  if (pa->record.Kind() != jobnet::kKindBranch) linkBits &= ~(jobnet::kLinkBitTrue | jobnet::kLinkBitFalse);
  Push(new LinkCommand(*this, EditKind::AddLinks, {pa->layout.row, pa->layout.column},
                       {pb->layout.row, pb->layout.column}, linkBits));
  return 0;
}

int JobNetDocument::RemoveLink(int a, int b) {
  if (a < 0 || b < 0 || a >= model_.boxCount() || b >= model_.boxCount()) return kPlaceNothing;
  int kind = model_.GetLinkKind(a, b);
  if (kind == 0) return kPlaceNothing;
  // Bit 0x20 says the link runs from b to a; after the swap a is the predecessor. A kind of 0x23
  // thus swaps the ends and passes on the keep-order and true bits.
  if (kind & 0x20) std::swap(a, b);
  int bits = (kind & 0x01 ? jobnet::kLinkBitKeepOrder : 0) | (kind & 0x02 ? jobnet::kLinkBitTrue : 0) |
             (kind & 0x04 ? jobnet::kLinkBitFalse : 0);
  const Box& pa = model_.at(a);
  const Box& pb = model_.at(b);
  Push(new LinkCommand(*this, EditKind::RemoveLinks, {pa.layout.row, pa.layout.column},
                       {pb.layout.row, pb.layout.column}, bits));
  return 0;
}

int JobNetDocument::DeleteSelection() {
  std::vector<int> slotList = SelectedSlots();
  if (slotList.empty()) return kPlaceNothing;
  // The undo keeps the boxes as a block: a selection too large for one is
  // not deleted, since its undo could not bring it back.
  BlockFault fault = BlockFault::None;
  // The copy is only a trial run of building the block; its text is thrown away.
  if (CopySelection(&fault).empty()) return fault == BlockFault::TooLarge ? kPlaceTooLarge : kPlaceNothing;
  Push(new RemoveBoxesCommand(*this, EditKind::Delete, slotList));
  emit selectionChanged();
  return 0;
}

std::string JobNetDocument::CopySelection(BlockFault* fault) const {
  std::vector<int> slotList = SelectedSlots();
  // Cleared first, so that an empty result with no fault means nothing was selected.
  if (fault) *fault = BlockFault::None;
  if (slotList.empty()) return {};
  Cell base = BaseOf(model_, slotList);
  return BuildBoxBlock(model_, slotList, base.row, base.column, model_.limits.maxBox, fault);
}

// The block is built before the push, which takes the boxes out of the net. If it cannot be built,
// nothing is removed and fault tells why.
std::string JobNetDocument::CutSelection(BlockFault* fault) {
  std::string block = CopySelection(fault);
  if (block.empty()) return block;
  Push(new RemoveBoxesCommand(*this, EditKind::Cut, SelectedSlots()));
  emit selectionChanged();
  return block;
}

int JobNetDocument::CheckPaste(const std::string& bytes, Cell cell) const {
  Block block;
  if (bytes.empty() || !ParseBoxBlock(bytes, model_.limits.maxBox, &block) || block.boxes.empty()) {
    return kPlaceNothing;
  }
  return CheckLimits(block, cell, {}, true);
}

int JobNetDocument::Paste(const std::string& bytes, Cell cell, int accepted) {
  int check = CheckPaste(bytes, cell);
  // Bits that are not questions refuse the paste outright. Questions not yet accepted also return
  // the full check, so the caller can ask and call again: 0xC0 with 0x40 accepted leaves 0x80 open
  // and returns 0xC0.
  if (check & ~kPlaceQuestions) return check;
  if (check & ~accepted) return check;
  Block block;
  // The result needs no test, because CheckPaste has just parsed the same bytes with the same
  // limits.
  ParseBoxBlock(bytes, model_.limits.maxBox, &block);
  Push(new PasteCommand(*this, std::move(block), cell));
  emit selectionChanged();
  return 0;
}

int JobNetDocument::CheckMove(int rows, int columns) const {
  std::vector<int> slotList = SelectedSlots();
  if (slotList.empty() || (rows == 0 && columns == 0)) return kPlaceNothing;
  Cell base = BaseOf(model_, slotList);
  Block block;
  if (!ParseBoxBlock(
          BuildBoxBlock(model_, slotList, base.row, base.column, model_.limits.maxBox, nullptr, kNoSizeLimit),
          model_.limits.maxBox, &block, kNoSizeLimit)) {
    return kPlaceNothing;
  }
  // A move adds no boxes, so the block is not counted, and the moving boxes' own cells are free to
  // land on.
  int result = CheckLimits(block, {base.row + rows, base.column + columns}, slotList, false);
  // Links to boxes that stay must still run from left to right.
  Snapshot s = TakeSnapshot(slotList, base);
  for (const OutsideLink& o : s.outside) {
    if (o.bits & jobnet::kLinkKeepOrder) continue;
    // The column after the move: base 3, offset 2 and a shift of 4 give 9. An outside successor in
    // column 9 or less, or an outside predecessor in column 9 or more, would lose its link.
    int column = base.column + block.boxes[static_cast<std::size_t>(o.inside)].layout.column + columns;
    if (o.outsideIsPredecessor ? o.outside.column >= column : o.outside.column <= column) {
      result |= kPlaceReleasesLinks;
    }
  }
  return result;
}

int JobNetDocument::MoveSelection(int rows, int columns, int accepted) {
  int check = CheckMove(rows, columns);
  if (check & ~kPlaceQuestions) return check;
  if (check & ~accepted) return check;
  Push(new MoveCommand(*this, SelectedSlots(), rows, columns));
  emit selectionChanged();
  return 0;
}

int JobNetDocument::DropFiles(Cell at, const std::vector<std::string>& files) {
  std::vector<Cell> cells;
  std::vector<std::string> made;
  int result = 0;
  Cell c = at;
  // The boxes are made only by the command at the end, so cells already given to earlier files
  // must be checked along with those in the model.
  auto taken = [&](Cell x) { return SlotAt(x) >= 0 || std::find(cells.begin(), cells.end(), x) != cells.end(); };
  for (const std::string& f : files) {
    if (model_.boxCount() + static_cast<int>(cells.size()) >= model_.limits.maxBox) {
      result = kPlaceTooManyBoxes;
      break;
    }
    while (InGrid(c) && taken(c)) {
      // Down the column, then on in the next one at the drop row.
      if (++c.row >= model_.limits.rows) c = {at.row, c.column + 1};
    }
    if (!InGrid(c)) {
      result = kPlaceOutside;
      break;
    }
    cells.push_back(c);
    made.push_back(f);
  }
  // Files that found a cell before the loop stopped are still dropped, so a nonzero result can
  // come with boxes added.
  if (!cells.empty()) {
    Push(new DropFilesCommand(*this, std::move(cells), std::move(made)));
    emit selectionChanged();
  }
  return result;
}

void JobNetDocument::SetEnvironment(std::vector<std::string> entries) {
  // Equal entries in the same order leave the net unmodified. A real change has no undo step, so
  // it is marked through setModified.
  if (entries == model_.environment) return;
  model_.environment = std::move(entries);
  setModified(true);
  emit environmentChanged();
}

// ---- selection ----

namespace {
// Replaces the whole kStatePlacedAny group by one value and keeps the bits outside it.
void SetSelectionBits(jobnet::BoxLayout& l, std::uint32_t bit) { l.state = (l.state & ~jobnet::kStatePlacedAny) | bit; }
}  // namespace

void JobNetDocument::Select(int slot, bool addToSelection) {
  if (slot < 0 || slot >= model_.boxCount()) return;
  if (!addToSelection) {
    for (auto& b : model_.boxes) SetSelectionBits(b->layout, jobnet::kStatePlaced);
    SetSelectionBits(model_.at(slot).layout, jobnet::kStateCurrent);
  } else {
    jobnet::BoxLayout& l = model_.at(slot).layout;
    // Adding a box that is already selected takes it out again. If it was the current one, the
    // first marked box in slot order takes its place, so a remaining selection keeps a current
    // box.
    if (l.state & (jobnet::kStateCurrent | jobnet::kStateMarked)) {
      bool wasCurrent = (l.state & jobnet::kStateCurrent) != 0;
      SetSelectionBits(l, jobnet::kStatePlaced);
      if (wasCurrent) {
        for (auto& b : model_.boxes) {
          if (b->layout.state & jobnet::kStateMarked) {
            SetSelectionBits(b->layout, jobnet::kStateCurrent);
            break;
          }
        }
      }
    } else {
      SetSelectionBits(l, CurrentSlot() >= 0 ? jobnet::kStateMarked : jobnet::kStateCurrent);
    }
  }
  emit selectionChanged();
}

// The first valid slot in the list becomes current and the later ones marked; invalid slots are
// skipped.
void JobNetDocument::SelectSlots(const std::vector<int>& slotList) {
  for (auto& b : model_.boxes) SetSelectionBits(b->layout, jobnet::kStatePlaced);
  bool first = true;
  for (int s : slotList) {
    if (s < 0 || s >= model_.boxCount()) continue;
    SetSelectionBits(model_.at(s).layout, first ? jobnet::kStateCurrent : jobnet::kStateMarked);
    first = false;
  }
  emit selectionChanged();
}

void JobNetDocument::ClearSelection() {
  for (auto& b : model_.boxes) SetSelectionBits(b->layout, jobnet::kStatePlaced);
  emit selectionChanged();
}

// Slots come in ascending order, whatever order they were selected in, with the current box among
// them.
std::vector<int> JobNetDocument::SelectedSlots() const {
  std::vector<int> out;
  for (int i = 0; i < model_.boxCount(); ++i) {
    if (model_.at(i).layout.state & (jobnet::kStateCurrent | jobnet::kStateMarked)) out.push_back(i);
  }
  return out;
}

int JobNetDocument::CurrentSlot() const {
  for (int i = 0; i < model_.boxCount(); ++i) {
    if (model_.at(i).layout.state & jobnet::kStateCurrent) return i;
  }
  return -1;
}

}  // namespace designer
