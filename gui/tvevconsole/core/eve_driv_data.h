// One event definition as the console holds it: its records and their
// listeners (CDefData), the view's selection (CDefSelection), what the
// server knows of it and the run shown (CDefLink), and here its retry
// settings, the edits of its diagram with their undo entries, its checks
// and its file. Every edit of the diagram goes through the operations
// here; the diagram scene listens to the change notices and never changes
// a record itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/copies.h"
#include "gui/tvevconsole/core/def_link.h"
#include "gui/tvevconsole/core/items.h"
#include "gui/tvevconsole/core/prompts.h"
#include "gui/tvevconsole/core/undo.h"

namespace evconsole {

// What the definition asks of the box plug-ins and the dialogs.
struct EditHooks {
  // The property sheet of a box (the plug-in's); true when confirmed. The
  // record holds the box's values before and takes the sheet's after.
  std::function<bool(CBoxItemProp& box, bool editable, bool is_new)> edit_box;
  // The line property dialog; true when confirmed.
  std::function<bool(CLineItemProp& line, const CBoxItemProp& source, bool editable)> edit_line;
  // Whether a box has its required properties (the plug-in's check).
  std::function<bool(const CBoxItemProp& box)> has_required;
  // Whether a box kind and type number has a plug-in (reading a text).
  std::function<bool(int kind, int type)> known_type;
  // Whether a box's plug-in keeps data beside the definition, and the
  // file name it knows (sets keeps_extra and extra_name of a box read).
  std::function<void(CBoxItemProp& box)> learn_extra;
  // Gives such a plug-in the name of its file (it may keep the name in
  // its own properties); the record takes the plug-in's values.
  std::function<void(CBoxItemProp& box, const std::string& name)> name_extra;
};

class CEveDrivData : public CDefLink {
 public:
  CEveDrivData(Prompts& prompts, EditHooks hooks);
  ~CEveDrivData();
  CEveDrivData(const CEveDrivData&) = delete;
  CEveDrivData& operator=(const CEveDrivData&) = delete;

  // Without text: a new definition (state 999, in edit) of user at machine.
  // With text: read it (ReadText's result).
  evdef::ReadResult InitDefinition(const std::string* text, const std::string& user, const std::string& machine);
  evdef::ReadResult ReloadText(const std::string& text);

  // ---- the definition's own settings, saved in its header records ----
  std::uint32_t retry_count() const { return retry_count_; }
  std::uint32_t retry_ms() const { return retry_ms_; }
  std::int32_t retry_unit() const { return retry_unit_; }
  // The retry settings of the property dialog (a change to save).
  void SetRetry(std::uint32_t count, std::uint32_t ms, std::int32_t unit);
  void SetHeaderSettings(const std::string& version, const std::string& application);

  // ---- editing (each records its undo entry) ----
  // A new box of a plug-in's kind and type at the selected empty point,
  // named name, its sheet opened; false when not made or cancelled.
  bool AddNewBox(int kind, int type, const std::string& default_name);
  bool CreateLine(int from, int to);
  void ConnectPickedPair();
  bool ConnectSelectionTo(Point target);
  bool DisconnectSelectionFrom(Point target);
  bool MoveSelection(Point offset);
  bool DuplicateSelection(Point offset);
  void DeleteSelection(bool silent);
  void DeleteSelectedBoxes(bool cut);
  bool CopySelection(CAryCopyBox* into);
  // Boxes for files dropped at a point, one a cell downward and then in
  // the next column: choice 1 job-submission boxes (action type number
  // 1), 2 command boxes (type 2). One undo entry; false when nothing was
  // placed.
  bool DropFiles(const std::vector<std::string>& paths, Point at, int choice);
  bool PasteCopies(const CAryCopyBox& copies, const Point* offset);
  bool ToggleSelectedBoxValid();
  bool SetSelectedLineRule(int rule);
  bool EditBoxProperties(bool is_new);
  bool EditLineProperties();
  bool UndoLast();
  bool CanUndo() const { return !undo_.Empty(); }

  // ---- checks before running ----
  // False after the message; *box names the box at fault or -1.
  bool CheckPlacement(int* box);
  bool CheckRequiredItems(int* box);

  // ---- the definition file ----
  // The save text, renumbering the items; false after the message.
  bool BuildSaveText(std::string* text);

  // ---- extra-data files ----
  // The boxes whose plug-in keeps data beside the definition and has a
  // file name for it.
  std::vector<int> ExtraDataBoxes() const;
  void SetExtraText(int box, std::string text);
  // Every such box named anew at the next save (an imported definition).
  void ForgetExtraNames();

  // ---- for tests: items set up directly
  // A box placed directly, without its sheet.
  bool AddBox(int kind, int type, Point p, const std::string& box_name, std::vector<std::string> properties);
  void RemoveAllItems();

 private:
  friend class CUndoAddBox;
  friend class CUndoDelLine;
  friend class CUndoAddLine;
  friend class CUndoAddLineColl;
  friend class CUndoDelLineColl;
  friend class CUndoChgLineSt;
  friend class CUndoChgValidSt;
  friend class CUndoDelBox;
  friend class CUndoMoveBox;
  friend class CUndoPasteBox;
  friend class CUndoEditProp;

  // ---- what undo entries call ----
  bool UndoRemoveBoxAt(Point p);
  bool UndoMoveBoxes(const std::vector<Point>& now, const std::vector<Point>& back);
  bool UndoRestoreBoxes(const CAryCopyBox& copies);
  bool UndoToggleValidAt(Point p);
  bool UndoRestoreLine(const CCopyLine& copy);
  bool UndoRemoveLine(Point from, Point to);
  bool UndoFlipStartRule(Point from, Point to);
  bool UndoRestoreBoxProps(const CCopyBox& copy);
  bool UndoRestoreLineProps(const CCopyLine& copy);
  CCopyBox CopyOf(int box) const;
  CCopyLine CopyOfLine(int line) const;
  // Copies of boxes and of every line that touches one of them.
  CAryCopyBox CopiesWithLines(const std::vector<int>& boxes) const;

  evdef::ReadResult ReadText(const std::string& text);
  bool CanAddItem() const { return ItemCount() < evdef::kMaxItems; }
  bool CanAddBox() const { return boxes_.size() < std::size_t(evdef::kMaxBoxes); }
  void DeleteLine(int line);
  int NextItemNumber() { return counter_++; }
  bool RegisterBox(CBoxItemProp box);
  bool RegisterLine(CLineItemProp line);
  void RemoveBox(int box);
  void RemoveLine(int line);
  bool AttachLine(CLineItemProp line);
  void FlipStartRule(int line);
  std::string UniqueName(const std::string& n, const std::string& prefix, int except) const;
  bool PasteCopiesAt(const CAryCopyBox& copies, Point offset, bool without_undo);
  int CheckPathsFrom(int box, std::vector<int>& visited, std::vector<int>& path, int* bad);
  void WarnAbout(const char* text, int box);
  void AddUndo(std::unique_ptr<CUndoBase> entry);

  // Like the records, these belong to the console's window thread.
  Prompts& prompts_;
  EditHooks hooks_;

  // The definition's own settings, saved in its header records.
  std::uint32_t retry_count_ = 5;
  std::uint32_t retry_ms_ = 10000;
  std::int32_t retry_unit_ = 1;
  std::string version_ = "1.0";
  std::string application_ = "イベントドリブン";
};

// Messages of the definition (CP932).
namespace msg {
extern const char kTooManyItems[];
extern const char kNoMemory[];
extern const char kUndoLost[];
extern const char kNoBox[];
extern const char kDuplicateName[];
extern const char kSaveDataFailed[];
extern const char kRequired[];
extern const char kDamaged[];
extern const char kActionPlacement[];
extern const char kClosedBoxes[];
extern const char kEventPlacement[];
extern const char kOverwriteMove[];
extern const char kOutsideMove[];
extern const char kOverwritePaste[];
extern const char kOutsidePaste[];
extern const char kDeleteBoxes[];
extern const char kDeleteLine[];
extern const char kNamedBox[];  // the line that names a check's box
extern const char kRenameDuplicate[];
}  // namespace msg

}  // namespace evconsole
