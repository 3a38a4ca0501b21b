// The job net being edited. The document owns the model; every edit goes
// through one of its verbs, which checks the edit, records its undo
// command (one class per kind of edit, edit_commands.h) and signals the
// change. The diagram and the dialogs only read the model and listen.
// Selection and the transient marks of pasted or dropped boxes are state
// bits of the model's layouts, and only the document sets them.
//
// Boxes are addressed by slot; undo commands remember cells instead, since
// slots move whenever a box before them goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "gui/tvdesigner/core/box_block.h"
#include "libs/common/jobnet/jobnet_model.h"

class QUndoStack;

namespace designer {

// Result bits of a checked placement (0: done). The same bits decide the
// shell's messages and questions.
inline constexpr int kPlaceTooLarge = 0x01;  // the block would pass 65536 bytes
inline constexpr int kPlaceNothing = 0x02;   // nothing to place, or a bad block
inline constexpr int kPlaceTooManyBoxes = 0x04;
inline constexpr int kPlaceTooManyBranches = 0x08;
inline constexpr int kPlaceCellTaken = 0x20;       // creating on a cell that holds a box
inline constexpr int kPlaceOverwrites = 0x40;      // existing boxes would be overwritten
inline constexpr int kPlaceOutside = 0x80;         // some boxes would fall off the grid
inline constexpr int kPlaceReleasesLinks = 0x100;  // a move would release outside links
inline constexpr int kPlaceTooManyConnectors = 0x200;
inline constexpr int kPlaceQuestions = kPlaceOverwrites | kPlaceOutside | kPlaceReleasesLinks;

// The kind of the last edit (low five bits of the frame's edit state).
enum class EditKind {
  None = 0,
  CreateBox = 1,
  Cut = 2,
  Delete = 3,
  Paste = 4,
  AddLinks = 5,
  RemoveLinks = 6,
  ChangeBox = 7,
  Move = 8,
  DropFiles = 16,
};

struct Cell {
  int row = 0;
  int column = 0;
  bool operator==(const Cell&) const = default;
};

// A link that leaves a snapshot: its entry bits, the box inside (block
// index) and the cell of the box outside, and which end is outside.
struct OutsideLink {
  jobnet::LinkEntry bits = 0;  // bits 28-31 of the entry
  int inside = 0;
  Cell outside;
  bool outsideIsPredecessor = false;
};

// Boxes taken out of the net for undo: their block and outside links.
struct Snapshot {
  std::string block;
  Cell base;
  std::vector<OutsideLink> outside;
  bool empty() const { return block.empty(); }
};

class JobNetDocument : public QObject {
  Q_OBJECT

 public:
  explicit JobNetDocument(const jobnet::JobNetLimits& limits, QObject* parent = nullptr);
  ~JobNetDocument() override;

  const jobnet::JobNetModel& model() const { return model_; }
  const jobnet::JobNetLimits& limits() const { return model_.limits; }
  QUndoStack& undoStack() { return *undo_; }
  EditKind lastEdit() const;
  // Undoes the last edit and selects as the undo leaves it: the boxes of
  // the links given back or taken away (the last one current), the box
  // whose properties came back, nothing after dropped files; a cut,
  // delete, paste or move keeps the states its boxes came back with.
  // false when there was nothing to undo.
  bool Undo();
  bool isModified() const;
  void setModified(bool modified);

  // New: an empty net. Load: the read net takes the place of this one.
  // Both forget the undo.
  void Reset();
  void Replace(jobnet::JobNetModel&& model);
  // The save driver's changes: the column-by-column order, the revision
  // and status written, the current name. Not undoable; signals a reset
  // when the order changed.
  void SortForSave();
  void SetWritten(std::uint32_t revision, int status, const std::string& fileName);
  // The writer updates revision and status on a copy it is given.
  jobnet::JobNetModel& modelForWriting() { return model_; }

  // ---- edits (0 done, else kPlace* bits; nothing changes then) ----
  // What creating a box of that kind at cell would meet (0: nothing).
  int CheckCreate(Cell cell, std::uint32_t kind) const;
  int CreateBox(Cell cell, jobnet::BoxRecord record);
  int ChangeBox(int slot, jobnet::BoxRecord record);
  // Refused (kPlaceNothing) when LinkRefusal names a rule.
  int AddLink(int a, int b, int linkBits = 0);
  // The message of the rule a new link between a and b breaks (the box
  // further left is the predecessor), else 0: 22 a second link into a
  // branch, 27 a second link into a connector FROM, 24 two connectors,
  // 25 a link out of a connector FROM, 26 a link into a connector TO.
  int LinkRefusal(int a, int b) const;
  int RemoveLink(int a, int b);
  // kPlaceTooLarge: the selection would pass 65536 bytes as a block.
  int DeleteSelection();
  // The selection as a block (empty when nothing is selected or it is too
  // large: *fault says which).
  std::string CopySelection(BlockFault* fault = nullptr) const;
  std::string CutSelection(BlockFault* fault = nullptr);
  // What placing the block at cell would do; `accepted` names the question
  // bits the user said yes to.
  int CheckPaste(const std::string& block, Cell cell) const;
  int Paste(const std::string& block, Cell cell, int accepted);
  int CheckMove(int rows, int columns) const;
  int MoveSelection(int rows, int columns, int accepted);
  // One job box per file at the first free cell at or below `at`, column
  // by column; their records' reserved word is 26 and exec the file.
  int DropFiles(Cell at, const std::vector<std::string>& files);
  void SetEnvironment(std::vector<std::string> entries);

  // ---- selection and marks ----
  void Select(int slot, bool addToSelection = false);
  void SelectSlots(const std::vector<int>& slotList);
  void ClearSelection();
  std::vector<int> SelectedSlots() const;
  int CurrentSlot() const;
  int SlotAt(Cell cell) const { return model_.FindBoxAtCell(cell.row, cell.column); }
  bool InGrid(Cell c) const {
    return c.row >= 0 && c.column >= 0 && c.row < model_.limits.rows && c.column < model_.limits.cols;
  }

 signals:
  // The net started over (new, load, sort); views rebuild.
  void netReset();
  // Boxes or links changed; views redraw.
  void boxesChanged();
  void selectionChanged();
  void modifiedChanged(bool modified);
  void environmentChanged();

 private:
  friend class EditCommand;
  friend class CreateBoxCommand;
  friend class RemoveBoxesCommand;
  friend class PasteCommand;
  friend class LinkCommand;
  friend class ChangeBoxCommand;
  friend class MoveCommand;
  friend class DropFilesCommand;

  // Helpers of the commands, all by cell.
  Snapshot TakeSnapshot(const std::vector<int>& slotList, Cell base) const;
  void RemoveSlots(std::vector<int> slotList);
  void RemoveCells(const std::vector<Cell>& cells);
  // Appends the block's boxes at cell; boxes off the grid are dropped
  // again. renumberConnectors: a connector whose number is taken gets the
  // next free one. keepStates: the block's states as they were, else a
  // selected box becomes placed and marked. Returns the cells placed.
  std::vector<Cell> PlaceBlock(const Block& block, Cell at, bool renumberConnectors, bool keepStates);
  // Makes the snapshot's outside links again where both boxes exist, the
  // link still runs rightwards and the two are not linked yet.
  void RestoreOutsideLinks(const Snapshot& s, Cell at, const std::vector<Cell>& placed);
  // Counts of the check: boxes, branches, FROM and TO connectors.
  int CheckLimits(const Block& block, Cell at, const std::vector<int>& leaving, bool countBoxes) const;
  void Push(class EditCommand* command);

  jobnet::JobNetModel model_;
  std::unique_ptr<QUndoStack> undo_;
};

// The cells of the given slotList, and their smallest row and column.
std::vector<Cell> CellsOf(const jobnet::JobNetModel& model, const std::vector<int>& slotList);
Cell BaseOf(const jobnet::JobNetModel& model, const std::vector<int>& slotList);

}  // namespace designer
