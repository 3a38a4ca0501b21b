// One event definition as the console holds it: its identity and state on
// the server, its retry settings, the records of its boxes and lines, its
// selection and its undo history. Every edit of the diagram goes through
// the operations here; the diagram scene listens to the change notices and
// never changes a record itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/copies.h"
#include "gui/tvevconsole/core/items.h"
#include "gui/tvevconsole/core/line_geometry.h"
#include "gui/tvevconsole/core/prompts.h"
#include "gui/tvevconsole/core/undo.h"

namespace evconsole {

enum DefState : int { kStopped = 0, kActive = 1, kEditedElsewhere = 3, kNew = 999 };

// Selection modes.
enum SelectMode : int { kSelNone = 0, kSelBox = 1, kSelLine = 2, kSelPoint = 3, kSelBoxes = 4 };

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

class CEveDrivData {
 public:
  CEveDrivData(Prompts& prompts, EditHooks hooks);
  ~CEveDrivData();
  CEveDrivData(const CEveDrivData&) = delete;
  CEveDrivData& operator=(const CEveDrivData&) = delete;

  // ---- identity, state and flags ----
  // Without text: a new definition (state 999, in edit) of user at machine.
  // With text: read it (ReadText's result).
  evdef::ReadResult InitDefinition(const std::string* text, const std::string& user, const std::string& machine);
  evdef::ReadResult ReloadText(const std::string& text);
  // The server's list entry of a definition read from it.
  void Listed(const std::string& name, std::uint32_t id, int state, std::uint32_t file_time, const std::string& user,
              const std::string& machine);
  // A definition read from another server, to be registered here as new
  // (state 999, in edit, unsaved) by user at machine.
  void Imported(const std::string& name, const std::string& user, const std::string& machine);
  // False for a definition in edit (a refresh never overwrites an edit);
  // changed tells whether the file time moved.
  bool UpdateServerInfo(std::uint32_t id, int state, std::uint32_t file_time, const std::string& user,
                        const std::string& machine, bool* changed);

  // Read here; changed only by the operations below, each announced
  // (changed) to the listeners.
  std::uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  std::uint32_t file_time() const { return file_time_; }
  const std::string& machine() const { return machine_; }
  const std::string& user() const { return user_; }
  std::uint32_t retry_count() const { return retry_count_; }
  std::uint32_t retry_ms() const { return retry_ms_; }
  std::int32_t retry_unit() const { return retry_unit_; }
  int save_count() const { return save_count_; }
  // The diagram's scroll position, kept while the definition is not shown;
  // back to the top-left corner when its state or edit changes.
  Point kept_scroll() const { return kept_scroll_; }

  // The map's: the id under which it holds the definition (a temporary
  // one until the server gives one).
  void AssignId(std::uint32_t id);
  // The name the map gives (a unique one for a definition added).
  void SetName(const std::string& name);
  // The name the server holds, with no rename left to send.
  void NameFromServer(const std::string& name);
  // The user's new name: a rename to send and a change to save.
  void Rename(const std::string& name);
  // The rename was sent to the server.
  void RenameSent();
  // Stored on the server: the file's time there; nothing left to save.
  void Stored(std::uint32_t file_time);
  // A new definition registered and stored: stopped, nothing to save.
  void Registered(std::uint32_t file_time);
  // A save begins: the revision counts up; the count it had, for
  // SaveFailed to put back.
  int BeginSave();
  void SaveFailed(int count_before);
  // Who ran or edits it last.
  void SetUser(const std::string& user);
  // The retry settings of the property dialog (a change to save).
  void SetRetry(std::uint32_t count, std::uint32_t ms, std::int32_t unit);
  void KeepScroll(Point at) { kept_scroll_ = at; }
  void SetHeaderSettings(const std::string& version, const std::string& application);

  // The listeners: each hears every notice until it is taken off by its
  // token.
  int Listen(DefListener listener);
  void Unlisten(int token) { listeners_.erase(token); }

  int State() const { return state_; }
  bool IsEditing() const { return editing_; }
  bool IsModified() const { return modified_; }
  bool IsNameChanged() const { return name_changed_; }
  bool IsIdle() const { return state_ == kStopped || state_ == kNew; }
  bool IsRunning() const { return state_ == kActive; }
  // The server's answers: the definition runs, is stopped; this console
  // holds its edit lock, has given it back (the undo history goes).
  void RunStarted() { SetDefStatus(kActive); }
  void RunStopped() { SetDefStatus(kStopped); }
  void EditTaken() { SetEditing(true); }
  void EditReleased() { SetEditing(false); }
  // A change to save that no edit of the diagram records (the
  // definition's properties).
  void MarkChanged() { SetModified(true); }

  // ---- boxes and lines ----
  const std::map<int, CBoxItemProp>& Boxes() const { return boxes_; }
  const std::map<int, CLineItemProp>& Lines() const { return lines_; }
  const CBoxItemProp* Box(int n) const;
  const CLineItemProp* Line(int n) const;
  int ItemCount() const { return int(boxes_.size() + lines_.size()); }
  const CBoxItemProp* FindBoxAt(Point p) const;
  // Where a line runs between its boxes (RouteLine); false without it.
  bool LineEndsOf(int line, LineEnds* ends) const;

  // ---- selection ----
  // One of: nothing, one box (the focus), one line, an empty cell (the
  // caret, where a new box goes), several boxes. The point is where the
  // gestures are (the focus box's or the cell's top-left, the clicked
  // point on a line; it stays when the selection is cleared); the anchor
  // is where a range starts. Every gesture that replaces the selection
  // first saves the state it had (the previous selection).
  int SelMode() const { return sel_mode_; }
  const std::vector<int>& SelectedBoxes() const { return selected_; }
  int SelectedLine() const { return sel_mode_ == kSelLine ? sel_line_ : -1; }
  int CurrentBox() const { return sel_mode_ == kSelBox || sel_mode_ == kSelBoxes ? current_ : -1; }
  Point SavedPoint() const { return saved_point_; }
  // The previous selection was this same single box (a press on the box
  // that was selected already).
  bool FocusUnchanged() const { return saved_mode_ == kSelBox && sel_mode_ == kSelBox && saved_focus_ == current_; }
  Point SelPoint() const { return sel_point_; }
  Point Anchor() const { return anchor_; }
  // The rectangle around the selected boxes (top-left, bottom-right
  // exclusive); false without boxes.
  bool SelectionRect(Point* top_left, Point* bottom_right) const;
  // Saves the state, then nothing is selected (the point stays).
  void ClearSelection();
  // Flags of SelectAt: boxes only (lines are not hit); the point snapped
  // to its cell (a box anywhere in the cell is hit, a point off the
  // diagram hits nothing) and a box of several selected selected alone.
  static constexpr int kBoxesOnly = 1;
  static constexpr int kSnapped = 2;
  // A click at p: the box there, else (unless boxes only) the line, else
  // the empty cell; nothing off the diagram. A plain click on one of
  // several selected boxes keeps them all (to drag them). The new state.
  int SelectAt(Point p, int flags);
  // Ctrl and click: a box is added to or taken out of a box selection
  // (taking out the focus leaves no focus: what stays counts as several,
  // even one); beside every box nothing changes; without a box selection
  // as a click on boxes only.
  int ToggleAt(Point p);
  // Shift and click: the range from the anchor to p; from nothing or a
  // line as a click on boxes only (kSnapped too: as a click in the cell).
  int ExtendAt(Point p, int fallback_flags = kBoxesOnly);
  // A box alone (as a click on it), or added to / taken out of the box
  // selection (add).
  void SelectBox(int box, bool add);
  // A line (where it was clicked).
  void SelectLine(int line, Point at);
  void SelectAll();
  // The rubber band and Shift: every box in the cells between the anchor
  // and p; the focus is the last box that reaches p from the anchor, and
  // the point its top-left (the anchor without one).
  void SelectRange(Point p);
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

  // ---- the run shown ----
  struct StateRecord {
    std::uint32_t item = 0, kind = 0, status = 0, count = 0;
    std::uint8_t flag = 0;
  };
  void ApplyRunStates(const std::vector<StateRecord>& records);
  void ClearRunStates();
  void SetBoxState(int box, int state);
  void SetShownValid(int box, int valid);

  // ---- for tests: states and items set up directly, and what they read
  void SetServerInfo(std::uint32_t id, int state, std::uint32_t file_time, const std::string& user,
                     const std::string& machine);
  void SetDefStatus(int state);
  void SetEditing(bool on);
  void SetModified(bool on);
  void CountSave(bool up);
  // A box placed directly, without its sheet.
  bool AddBox(int kind, int type, Point p, const std::string& box_name, std::vector<std::string> properties);
  // A line (the point at its middle); the empty cell at p (nothing off the
  // diagram or on a box).
  void SelectLine(int line);
  void SelectPoint(Point p);
  bool IsSelected(int box) const { return std::find(selected_.begin(), selected_.end(), box) != selected_.end(); }
  int LineFromTo(int from, int to) const;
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
  // The boxes at the positions added one by one without a focus, then
  // the box at focus (when given) as with Ctrl and click.
  void SelectBoxesAt(const std::vector<Point>& at, std::optional<Point> focus);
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
  void SetNameChanged(bool on);
  bool CanAddItem() const { return ItemCount() < evdef::kMaxItems; }
  bool CanAddBox() const { return boxes_.size() < std::size_t(evdef::kMaxBoxes); }
  // The line between the boxes at two positions, either way; -1 if none.
  int FindLineBetween(Point a, Point b) const;
  // The line a click at p hits (the first in number order), or -1.
  int FindLineAt(Point p) const;
  void DeleteLine(int line);
  // The box of the previous selection when it was one box, else -1.
  int PreviousBox() const { return saved_mode_ == kSelBox ? saved_focus_ : -1; }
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
  Prompts& prompts_;
  EditHooks hooks_;
  std::map<int, DefListener> listeners_;
  int next_listener_ = 1;

  // What the server knows of the definition (Listed, the steps above).
  std::uint32_t id_ = 0;
  std::string name_ = "新規作成";
  std::uint32_t file_time_ = 0;
  std::string machine_, user_;
  int state_ = kStopped;
  bool editing_ = false;
  // What this console has not saved yet.
  bool modified_ = false;
  bool name_changed_ = false;
  int save_count_ = 0;
  // The definition's own settings, saved in its header records.
  std::uint32_t retry_count_ = 5;
  std::uint32_t retry_ms_ = 10000;
  std::int32_t retry_unit_ = 1;
  std::string version_ = "1.0";
  std::string application_ = "イベントドリブン";
  Point kept_scroll_;

  // The diagram: boxes and lines by number, and the next number.
  int counter_ = 0;
  std::map<int, CBoxItemProp> boxes_;
  std::map<int, CLineItemProp> lines_;

  // The selection and the one before it.
  void SaveSelection();
  // Nothing selected or selected before, the points on the first cell.
  void ResetSelection();
  int sel_mode_ = kSelNone;
  std::vector<int> selected_;
  int current_ = -1;
  int sel_line_ = -1;
  // The top-left of the first cell until a gesture moves them.
  Point sel_point_{kBoxSize / 2, kBoxSize / 2};
  Point anchor_{kBoxSize / 2, kBoxSize / 2};
  int saved_mode_ = kSelNone;
  int saved_focus_ = -1;
  int made_box_ = -1;        // the box AddNewBox made, while it stays selected
  bool saved_made_ = false;  // the previous selection was that box
  Point saved_point_{kBoxSize / 2, kBoxSize / 2};

  // The last change, to undo.
  CListUndo undo_;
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
