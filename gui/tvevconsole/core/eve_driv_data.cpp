/*
 * Keeps one event definition in memory as a framed diagram of boxes joined by lines, and carries
 * out the edits, checks and text conversion on it. Text read in becomes two maps keyed by item
 * number, and each box also lists the numbers of its incoming and outgoing lines. An edit normally
 * works from the selection, changes the maps through the register and remove methods, which tell
 * the listener, and pushes an undo entry. Undo entries find boxes by position, not number, because
 * a restored box gets a new number. Building the save text renumbers the items, so the maps are
 * rebuilt from the result and a real change of numbers empties the undo stack.
 */
#include "gui/tvevconsole/core/eve_driv_data.h"

#include <algorithm>
#include <optional>
#include <set>

#include "gui/tvevconsole/core/console_paths.h"
#include "platform/text/text.h"

namespace evconsole {

namespace msg {
const char kTooManyItems[] = "配置アイテムが多すぎます";
const char kNoMemory[] = "メモリ不足のため処理に失敗しました";
const char kUndoLost[] = "この処理のアンドゥは無効になります";
const char kNoBox[] = "ボックスがありません";
const char kDuplicateName[] = "表示名の重複があります";
const char kSaveDataFailed[] = "保存データ作成に失敗しました";
const char kRequired[] = "必須項目が入力されていません";
const char kDamaged[] = "イベント定義に異常があります";
const char kActionPlacement[] = "アクションの配置に誤りがあります";
const char kClosedBoxes[] = "閉じている複数ボックスがあります";
const char kEventPlacement[] = "イベントの配置に誤りがあります";
const char kOverwriteMove[] = "ボックスが上書きされます、移動してもよろしいですか？";
const char kOutsideMove[] = "一部、移動ボックスが枠外にでます、移動してもよろしいですか？";
const char kOverwritePaste[] = "ボックスが上書きされます、貼り付けしてもよろしいですか？";
const char kOutsidePaste[] = "一部、ボックスが枠外にでます、貼り付けしてもよろしいですか？";
const char kDeleteBoxes[] = "選択したボックスを削除します。よろしいですか？";
const char kDeleteLine[] = "選択した論理線を削除します。よろしいですか？";
const char kRenameDuplicate[] = "表示名の重複があります、表示名を一部変更してもよろしいですか？";
const char kNamedBox[] = "\n表示名：";
}  // namespace msg

namespace {
// Handed to UniqueName for pasted and dropped boxes; boxes brought back by undo pass an empty
// prefix instead.
const char kCopyPrefix[] = "ｺﾋﾟｰ";

// A box that is not valid gets the dim colour of its kind whatever its state. The same colour is
// the fallback for a state the table lacks or does not list for that kind: state 2 on an action
// box matches a row, but in_action is false there, so the result is {0, 192, 192}.
Rgb Color(bool event, bool valid, int state) {
  const Rgb invalid = event ? Rgb{192, 192, 0} : Rgb{0, 192, 192};
  if (!valid) return invalid;
  struct Row {
    int state;
    Rgb event, action;
    bool in_event, in_action;
  };
  // The empty colours are placeholders for a kind that does not have the state; the two flags keep
  // them from being returned.
  static const Row kRows[] = {
      {0, {255, 255, 0}, {0, 255, 255}, true, true}, {1, {0, 255, 0}, {37, 0, 249}, true, true},
      {2, {136, 255, 17}, {}, true, false},          {3, {}, {0, 128, 255}, false, true},
      {6, {255, 0, 0}, {255, 0, 128}, true, true},   {8, {255, 0, 255}, {}, true, false},
      {90, {0, 200, 150}, {}, true, false},          {91, {}, {128, 128, 255}, false, true},
      {99, {0, 0, 255}, {0, 0, 255}, true, true},
  };
  for (const Row& r : kRows)
    if (r.state == state) {
      if (event && r.in_event) return r.event;
      if (!event && r.in_action) return r.action;
    }
  return invalid;
}
}  // namespace

// Goes by shown_valid, not def.valid; reading, pasting and the toggles set the two together.
Rgb CBoxItemProp::StateColor() const { return Color(IsEvent(), shown_valid != 0, state); }

CEveDrivData::CEveDrivData(Prompts& prompts, EditHooks hooks) : prompts_(prompts), hooks_(std::move(hooks)) {}

CEveDrivData::~CEveDrivData() = default;

// ---- reading and settings ----

evdef::ReadResult CEveDrivData::InitDefinition(const std::string* text, const std::string& u, const std::string& m) {
  // With a text, the definition starts locked against editing and the user and machine arguments
  // are ignored. Without one it is new, belongs to that user and machine, and can be edited at
  // once.
  if (text) {
    editing_ = false;
    return ReadText(*text);
  }
  state_ = kNew;
  user_ = u;
  machine_ = m;
  editing_ = true;
  return evdef::ReadResult::kOk;
}

// The old items go first, which also resets the numbering and the modified mark. The undo stack
// must go too, since its entries point at cells of the old diagram. Views get a removal for each
// old item and a reset once the new ones are in.
evdef::ReadResult CEveDrivData::ReloadText(const std::string& text) {
  RemoveAllItems();
  undo_.Clear();
  evdef::ReadResult r = ReadText(text);
  Announce(&DefListener::reset);
  NotifyChanged();
  return r;
}

// Equal values return early so that confirming an unchanged setting does not mark the definition
// as modified. The change has no undo entry.
void CEveDrivData::SetRetry(std::uint32_t count, std::uint32_t ms, std::int32_t unit) {
  if (count == retry_count_ && ms == retry_ms_ && unit == retry_unit_) return;
  retry_count_ = count;
  retry_ms_ = ms;
  retry_unit_ = unit;
  modified_ = true;
  NotifyChanged();
}

// Neither marks the definition as modified nor notifies; the values only go into the next save
// text.
void CEveDrivData::SetHeaderSettings(const std::string& version, const std::string& application) {
  version_ = version;
  application_ = application;
}

// ---- adding and removing records ----

bool CEveDrivData::RegisterBox(CBoxItemProp box) {
  // A negative number asks for a fresh one. A given number is kept and counter_ is lifted above
  // it: with counter_ at 3, a box numbered 7 leaves counter_ at 8.
  if (box.def.number < 0) box.def.number = NextItemNumber();
  else counter_ = std::max(counter_, box.def.number + 1);
  // Taken before the box is moved into the map, because the notification below still needs it. If
  // the number is already in use, emplace leaves the existing box alone and the call fails without
  // notifying.
  const int n = box.def.number;
  if (!boxes_.emplace(n, std::move(box)).second) return false;
  Notify(&DefListener::box_added, n);
  return true;
}

bool CEveDrivData::RegisterLine(CLineItemProp line) {
  if (line.def.number < 0) line.def.number = NextItemNumber();
  else counter_ = std::max(counter_, line.def.number + 1);
  const int n = line.def.number;
  if (!lines_.emplace(n, line).second) return false;
  // Both end boxes must already be in the map, as operator[] would otherwise create an empty box
  // under the missing number. AttachLine checks this for edits, and ReadText registers its boxes
  // before its lines.
  boxes_[line.def.from].out_lines.push_back(n);
  boxes_[line.def.to].in_lines.push_back(n);
  Notify(&DefListener::line_added, n);
  return true;
}

void CEveDrivData::RemoveLine(int n) {
  auto it = lines_.find(n);
  if (it == lines_.end()) return;
  // A line's number stands in two lists, the outgoing one of its source and the incoming one of
  // its target; both must lose it before the record goes.
  auto drop = [n](std::vector<int>& v) { v.erase(std::remove(v.begin(), v.end(), n), v.end()); };
  if (auto f = boxes_.find(it->second.def.from); f != boxes_.end()) drop(f->second.out_lines);
  if (auto t = boxes_.find(it->second.def.to); t != boxes_.end()) drop(t->second.in_lines);
  lines_.erase(it);
  if (saved_focus_ == n && saved_mode_ == kSelLine) saved_focus_ = -1;
  Notify(&DefListener::line_removed, n);
  if (sel_line_ == n) {
    // The selected line went with it: nothing is selected any more.
    sel_line_ = -1;
    if (sel_mode_ == kSelLine) {
      sel_mode_ = kSelNone;
      NotifySelection();
    }
  }
}

void CEveDrivData::RemoveBox(int n) {
  auto it = boxes_.find(n);
  if (it == boxes_.end()) return;
  // Loops over copies, because RemoveLine erases from these very lists. The lines go while the box
  // still exists, so no line is ever left with a missing end.
  for (int l : std::vector<int>(it->second.out_lines)) RemoveLine(l);
  for (int l : std::vector<int>(it->second.in_lines)) RemoveLine(l);
  boxes_.erase(n);
  // Asked before the number is taken out of selected_, since the answer decides whether the
  // selection mode must be worked out again.
  const bool was_selected = IsSelected(n);
  selected_.erase(std::remove(selected_.begin(), selected_.end(), n), selected_.end());
  if (current_ == n) current_ = -1;
  if (saved_focus_ == n && saved_mode_ != kSelLine) saved_focus_ = -1;
  Notify(&DefListener::box_removed, n);
  // With boxes 4 and 7 selected and 4 current, removing 7 leaves box 4 with the focus and the mode
  // becomes kSelBox. Removing 4 leaves box 7 without a focus, so the mode becomes kSelBoxes.
  if (was_selected && (sel_mode_ == kSelBox || sel_mode_ == kSelBoxes)) {
    // The selection follows the boxes that are left: none, one with the
    // focus, or several; never "one box" without its box.
    sel_mode_ = selected_.empty() ? kSelNone : selected_.size() == 1 && current_ >= 0 ? kSelBox : kSelBoxes;
    NotifySelection();
  }
}

bool CEveDrivData::AttachLine(CLineItemProp line) {
  if (!Box(line.def.from) || !Box(line.def.to)) return false;
  // All lines into one box share one start rule, so the first line found tells it and overrides
  // the rule the new line came with. The line keeps its own rule only when it is the first into
  // that box.
  for (int other : boxes_[line.def.to].in_lines) {
    line.def.and_rule = lines_[other].def.and_rule;
    break;
  }
  return RegisterLine(std::move(line));
}

void CEveDrivData::RemoveAllItems() {
  // The numbers are collected first because each removal erases from the map being walked. Lines
  // go before boxes.
  for (int l : [&] {
         std::vector<int> v;
         for (auto& [n, x] : lines_) v.push_back(n);
         return v;
       }())
    RemoveLine(l);
  for (int b : [&] {
         std::vector<int> v;
         for (auto& [n, x] : boxes_) v.push_back(n);
         return v;
       }())
    RemoveBox(b);
  // Numbering starts over for whatever is registered next, and an emptied definition does not
  // count as modified.
  counter_ = 0;
  ClearSelection();
  modified_ = false;
}

// The box numbered except does not count as a holder of the name, so a box can keep its own.
// Registered boxes are not numbered -1, so passing -1 compares against all of them.
std::string CEveDrivData::UniqueName(const std::string& n, const std::string& prefix, int except) const {
  return evdef::MakeUniqueBoxName(n, prefix, [&](const std::string& c) {
    for (const auto& [num, b] : boxes_)
      if (num != except && b.def.name == c) return true;
    return false;
  });
}

// ---- editing ----

void CEveDrivData::AddUndo(std::unique_ptr<CUndoBase> entry) {
  // Recording an entry is also what marks the definition as modified. Changes made without an
  // entry, such as SetRetry or a paste done by undo, have to set the flag themselves.
  undo_.Add(std::move(entry));
  modified_ = true;
}

bool CEveDrivData::AddBox(int kind, int type, Point p, const std::string& box_name,
                          std::vector<std::string> properties) {
  if (!CanAddItem() || !CanAddBox()) {
    prompts_.Warn(msg::kTooManyItems);
    return false;
  }
  // The point may lie anywhere within a cell; CellBox turns it into the cell's box position. A
  // point outside the frame or a taken cell is refused without a message.
  if (!InFrame(p) || FindBoxAt(CellBox(p))) return false;
  CBoxItemProp box;
  box.def.kind = kind;
  box.def.type = type;
  const Point at = CellBox(p);
  box.def.x = at.x;
  box.def.y = at.y;
  box.def.name = UniqueName(std::string(platform::CutToBytes(box_name, evdef::kMaxBoxName)), "", -1);
  box.def.properties = std::move(properties);
  // Runs before the box enters the map, so listeners told by RegisterBox see it with its extra
  // data already filled in.
  if (hooks_.learn_extra) hooks_.learn_extra(box);
  if (!RegisterBox(std::move(box))) {
    prompts_.Warn(msg::kNoMemory);
    return false;
  }
  AddUndo(std::make_unique<CUndoAddBox>(at));
  return true;
}

bool CEveDrivData::AddNewBox(int kind, int type, const std::string& default_name) {
  if (sel_mode_ != kSelPoint) return false;
  if (!CanAddItem() || !CanAddBox()) {
    prompts_.Warn(msg::kTooManyItems);
    return false;
  }
  // Copied because ClearSelection runs before the point is needed again for the undo entry.
  const Point at = sel_point_;
  if (FindBoxAt(at)) return false;
  CBoxItemProp box;
  box.def.kind = kind;
  box.def.type = type;
  box.def.x = at.x;
  box.def.y = at.y;
  box.def.name = UniqueName(default_name, "", -1);
  if (hooks_.learn_extra) hooks_.learn_extra(box);
  if (!RegisterBox(std::move(box))) {
    prompts_.Warn(msg::kNoMemory);
    return false;
  }
  // RegisterBox consumed the local box and chose its number, so the new box is looked up by its
  // cell. It must be selected next, since EditBoxProperties works on the selected box.
  const int n = FindBoxAt(at)->def.number;
  ClearSelection();
  SelectBox(n, false);
  // Passing true stops the sheet from adding an undo entry of its own. Creating and filling in the
  // box is thus one undo step, and a cancelled sheet leaves none.
  if (!EditBoxProperties(true)) {
    RemoveBox(n);  // a cancelled sheet takes the new box away again
    return false;
  }
  AddUndo(std::make_unique<CUndoAddBox>(at));
  made_box_ = n;
  return true;
}

bool CEveDrivData::CreateLine(int from, int to) {
  if (!Box(from) || !Box(to) || from == to) return false;
  if (!CanAddItem()) {
    prompts_.Warn(msg::kTooManyItems);
    return false;
  }
  // A line that already runs this way is refused silently. Only one line may join a pair, so one
  // running the other way is replaced below.
  if (LineFromTo(from, to) >= 0) return false;
  auto entry = std::make_unique<CUndoAddLine>(boxes_[from].Position(), boxes_[to].Position());
  if (int reverse = LineFromTo(to, from); reverse >= 0) {
    // The copy must be made before RemoveLine, as it reads the live line and both end boxes. Kept
    // in the same entry, it lets one undo take back both changes.
    entry->RecordReplaced(CopyOfLine(reverse));
    RemoveLine(reverse);
  }
  CLineItemProp line;
  line.def.from = from;
  line.def.to = to;
  if (!AttachLine(std::move(line))) {
    prompts_.Warn(msg::kNoMemory);
    return false;
  }
  AddUndo(std::move(entry));
  ClearSelection();
  return true;
}

void CEveDrivData::ConnectPickedPair() {
  if (sel_mode_ != kSelBox || PreviousBox() < 0 || current_ < 0 || PreviousBox() == current_) return;
  // A box just made is selected for its sheet, not picked: a click on
  // another box then only selects that box.
  if (saved_made_) return;
  const int a = PreviousBox(), b = current_;
  // Picking two boxes works as a toggle: a line in either direction is deleted, otherwise one is
  // made from the first pick to the second. Picking 3 and then 5 while a line runs from 5 to 3
  // deletes that line and makes no new one.
  int existing = LineFromTo(a, b);
  if (existing < 0) existing = LineFromTo(b, a);
  if (existing >= 0) {
    DeleteLine(existing);
    ClearSelection();
    return;
  }
  CreateLine(a, b);
}

bool CEveDrivData::ConnectSelectionTo(Point target) {
  if (sel_mode_ != kSelBox && sel_mode_ != kSelBoxes) return false;
  if (!InFrame(target)) return false;
  const CBoxItemProp* t = FindBoxAt(target);
  // True here also means there was nothing to do: an empty cell, a target that is itself selected,
  // or boxes all connected already. False is left for a missing box selection, a point outside the
  // frame, the item limit or a failure.
  if (!t) return true;
  const int to = t->def.number;
  std::vector<int> from;
  for (int b : selected_) {
    if (b == to) return true;
    if (LineFromTo(b, to) < 0) from.push_back(b);
  }
  // The whole batch is counted before anything changes, so it is refused as a whole rather than
  // connected in part.
  if (ItemCount() + int(from.size()) > evdef::kMaxItems) {
    prompts_.Warn(msg::kTooManyItems);
    return false;
  }
  if (from.empty()) return true;
  // One collection holds an entry for each new line, so a single undo takes back the whole
  // command.
  auto entry = std::make_unique<CUndoAddLineColl>();
  for (int b : from) {
    CUndoAddLine one(boxes_[b].Position(), boxes_[to].Position());
    if (int reverse = LineFromTo(to, b); reverse >= 0) {
      one.RecordReplaced(CopyOfLine(reverse));
      RemoveLine(reverse);
    }
    CLineItemProp line;
    line.def.from = b;
    line.def.to = to;
    if (!AttachLine(std::move(line))) {
      prompts_.Warn(msg::kNoMemory);
      return false;
    }
    entry->Set(std::move(one));
  }
  AddUndo(std::move(entry));
  return true;
}

bool CEveDrivData::DisconnectSelectionFrom(Point target) {
  if (sel_mode_ != kSelBox && sel_mode_ != kSelBoxes) return false;
  if (!InFrame(target)) return false;
  const CBoxItemProp* t = FindBoxAt(target);
  if (!t) return true;
  const int to = t->def.number;
  // Only lines running from a selected box to the target are gathered; a line from the target back
  // to a selected box stays. Gathering them first also means a selected target ends the call
  // before anything is deleted.
  std::vector<int> gone;
  for (int b : selected_) {
    if (b == to) return true;
    if (int l = LineFromTo(b, to); l >= 0) gone.push_back(l);
  }
  if (gone.empty()) return true;
  auto entry = std::make_unique<CUndoDelLineColl>();
  for (int l : gone) {
    entry->Set(CUndoDelLine(CopyOfLine(l)));
    RemoveLine(l);
  }
  AddUndo(std::move(entry));
  return true;
}

bool CEveDrivData::MoveSelection(Point offset) {
  if (selected_.empty()) return false;
  std::vector<int> moved, deleted;
  bool asked = false;
  int outside = 0;
  // This pass only sorts the boxes into moved and deleted. Nothing changes until the questions are
  // answered, so a refusal leaves the diagram as it was.
  for (int b : selected_) {
    const Point to = boxes_[b].Position() + offset;
    // Both the top left and the bottom right corner must be in the frame; a box that would stick
    // out in part counts as outside and is deleted.
    if (!InFrame(to) || !InFrame(to + Point{kBoxSize - 1, kBoxSize - 1})) {
      deleted.push_back(b);
      ++outside;
      continue;
    }
    moved.push_back(b);
    const CBoxItemProp* there = FindBoxAt(to);
    // A selected box standing at the destination moves away itself, so it is not overwritten and
    // raises no question.
    if (there && std::find(selected_.begin(), selected_.end(), there->def.number) == selected_.end()) {
      if (!asked) {
        // A refused question returns true just as a finished move does; false means only that
        // nothing was selected.
        if (!prompts_.Confirm(msg::kOverwriteMove)) return true;
        asked = true;
      }
      if (std::find(deleted.begin(), deleted.end(), there->def.number) == deleted.end())
        deleted.push_back(there->def.number);
    }
  }
  // When every selected box would leave the frame, the move is dropped without a question instead
  // of deleting them all.
  if (outside == int(selected_.size())) return true;
  if (outside > 0 && !prompts_.Confirm(msg::kOutsideMove)) return true;
  // Undo: the moved boxes' positions before and after, and full copies of
  // every box the move deletes (overwritten or pushed out of the frame).
  std::vector<Point> start, end;
  for (int b : moved) {
    start.push_back(boxes_[b].Position());
    end.push_back(boxes_[b].Position() + offset);
  }
  std::optional<Point> restore;
  // The focus is recorded only when the current box is among those that move; one that is deleted
  // by the move leaves restore empty.
  if (current_ >= 0 && std::find(moved.begin(), moved.end(), current_) != moved.end())
    restore = boxes_[current_].Position();
  // Must come before the selection is cleared and boxes are removed or shifted, since the copies
  // and positions are read from the live boxes.
  AddUndo(std::make_unique<CUndoMoveBox>(start, end, CopiesWithLines(deleted), restore));
  // The selection's points go with the boxes: the next arrow starts where
  // the move ended.
  const Point went = sel_point_ + offset;
  ClearSelection();
  sel_point_ = saved_point_ = went;
  for (int b : deleted) RemoveBox(b);
  // Two passes so that boxes that swap places never collide.
  for (int b : moved) {
    boxes_[b].def.x += offset.x;
    boxes_[b].def.y += offset.y;
    Notify(&DefListener::box_changed, b);
  }
  return true;
}

bool CEveDrivData::DuplicateSelection(Point offset) {
  // A local set of copies, so duplicating leaves the document's clipboard untouched.
  CAryCopyBox copies;
  if (!CopySelection(&copies)) return false;
  return PasteCopies(copies, &offset);
}

void CEveDrivData::DeleteSelection(bool silent) {
  if (sel_mode_ == kSelBox || sel_mode_ == kSelBoxes) {
    if (!silent && !prompts_.YesNo(msg::kDeleteBoxes)) return;
    DeleteSelectedBoxes(false);
  } else if (sel_mode_ == kSelLine) {
    if (!silent && !prompts_.YesNo(msg::kDeleteLine)) return;
    // Read before ClearSelection, which drops the selected line's number.
    const int l = sel_line_;
    ClearSelection();
    DeleteLine(l);
  }
}

void CEveDrivData::DeleteSelectedBoxes(bool cut) {
  (void)cut;  // the document copies into its clipboard first
  // RemoveBox erases from selected_, so the loop below needs its own copy.
  std::vector<int> boxes = selected_;
  std::optional<Point> restore;
  if (current_ >= 0) restore = boxes_[current_].Position();
  AddUndo(std::make_unique<CUndoDelBox>(CopiesWithLines(boxes), restore));
  for (int b : boxes) RemoveBox(b);
  ClearSelection();
}

void CEveDrivData::DeleteLine(int line) {
  if (!Line(line)) return;
  AddUndo(std::make_unique<CUndoDelLine>(CopyOfLine(line)));
  RemoveLine(line);
}

CCopyBox CEveDrivData::CopyOf(int box) const {
  CCopyBox c;
  const CBoxItemProp& b = boxes_.at(box);
  c.def = b.def;
  c.keeps_extra = b.keeps_extra;
  c.extra_name = b.extra_name;
  c.extra_text = b.extra_text;
  // The copy belongs to no diagram: -1 makes RegisterBox give it a new number, and its links
  // travel separately as CCopyLine records.
  c.def.number = -1;
  c.def.sources.clear();
  c.def.destinations.clear();
  return c;
}

CCopyLine CEveDrivData::CopyOfLine(int line) const {
  const CLineItemProp& l = lines_.at(line);
  CCopyLine c;
  c.def = l.def;
  c.def.number = -1;
  // Ends are stored as positions because box numbers do not survive deleting and restoring. The
  // line finds its ends again by cell, with an offset added when pasted elsewhere.
  c.from = boxes_.at(l.def.from).Position();
  c.to = boxes_.at(l.def.to).Position();
  return c;
}

CAryCopyBox CEveDrivData::CopiesWithLines(const std::vector<int>& boxes) const {
  CAryCopyBox out;
  // A set, because a line between two of the boxes stands in the outgoing list of one and the
  // incoming list of the other, and must be copied once. Lines to boxes outside the list are
  // included, as deleting a box takes those away too.
  std::set<int> lines;
  for (int b : boxes) {
    out.boxes.push_back(CopyOf(b));
    const CBoxItemProp& box = boxes_.at(b);
    lines.insert(box.in_lines.begin(), box.in_lines.end());
    lines.insert(box.out_lines.begin(), box.out_lines.end());
  }
  for (int l : lines) out.lines.push_back(CopyOfLine(l));
  return out;
}

bool CEveDrivData::CopySelection(CAryCopyBox* into) {
  // Emptied even when there is nothing to copy, so a failed call does not leave older copies
  // behind.
  into->Clear();
  if (sel_mode_ != kSelBox && sel_mode_ != kSelBoxes) return false;
  std::set<int> chosen(selected_.begin(), selected_.end());
  for (int b : selected_) into->boxes.push_back(CopyOf(b));
  // Only the lines that join two copied boxes travel with them.
  for (const auto& [n, l] : lines_)
    if (chosen.count(l.def.from) && chosen.count(l.def.to)) into->lines.push_back(CopyOfLine(n));
  return !into->Empty();
}

bool CEveDrivData::PasteCopies(const CAryCopyBox& copies, const Point* given) {
  if (copies.Empty()) return false;
  Point offset;
  if (given) {
    offset = *given;
    ClearSelection();
  } else {
    if (sel_mode_ != kSelBox && sel_mode_ != kSelPoint) return false;
    // Taken before ClearSelection, because the paste is placed relative to the selected point.
    const Point anchor = sel_point_;
    ClearSelection();
    // The corner of the rectangle around all copies, which need not hold a box itself. Copies at
    // (40, 0) and (0, 40) give (0, 0); with the anchor at (80, 80) they land at (120, 80) and (80,
    // 120).
    Point top_left = copies.boxes[0].Position();
    for (const CCopyBox& b : copies.boxes) {
      top_left.x = std::min(top_left.x, b.def.x);
      top_left.y = std::min(top_left.y, b.def.y);
    }
    offset = anchor - top_left;
  }
  // Only the boxes that land on free cells, with the lines they start,
  // count against the limits: a box laid over another replaces it.
  bool asked_over = false, asked_out = false;
  int boxes = 0, lines = 0;
  for (const CCopyBox& b : copies.boxes) {
    const Point to = b.Position() + offset;
    if (InFrame(to)) {
      if (!FindBoxAt(to)) {
        ++boxes;
        // Counting a line with the box it starts from counts it once, although it touches two
        // copied boxes.
        for (const CCopyLine& l : copies.lines) lines += l.from == b.Position() ? 1 : 0;
      } else if (!asked_over) {
        if (!prompts_.Confirm(msg::kOverwritePaste)) return false;
        asked_over = true;
      }
    } else if (!asked_out) {
      if (!prompts_.Confirm(msg::kOutsidePaste)) return false;
      asked_out = true;
    }
  }
  if (ItemCount() + boxes + lines > evdef::kMaxItems || int(boxes_.size()) + boxes > evdef::kMaxBoxes) {
    prompts_.Warn(msg::kTooManyItems);
    return false;
  }
  return PasteCopiesAt(copies, offset, false);
}

bool CEveDrivData::PasteCopiesAt(const CAryCopyBox& copies, Point offset, bool without_undo) {
  auto entry = std::make_unique<CUndoPasteBox>();
  // Boxes that stand where pasted ones land are deleted, with undo.
  std::vector<int> overwritten;
  // Collected before anything is pasted; otherwise a later copy could not be told from a box that
  // stood there before.
  for (const CCopyBox& b : copies.boxes) {
    const Point to = b.Position() + offset;
    if (!InFrame(to)) continue;
    if (const CBoxItemProp* there = FindBoxAt(to)) overwritten.push_back(there->def.number);
  }
  // The copies must be taken while the boxes and their lines still exist.
  if (!without_undo) entry->SetOverwritten(CopiesWithLines(overwritten));
  for (int b : overwritten) RemoveBox(b);
  std::vector<int> made;
  for (const CCopyBox& c : copies.boxes) {
    const Point to = c.Position() + offset;
    // Copies that fall outside the frame are left out. Their lines then find no box at that end
    // and are skipped further down.
    if (!InFrame(to)) continue;
    CBoxItemProp box;
    box.def = c.def;
    box.def.number = -1;
    box.def.x = to.x;
    box.def.y = to.y;
    box.shown_valid = box.def.valid;
    // Its extra data comes along; a pasted copy gets a file of its own at
    // the next save, a box brought back by undo keeps its file.
    box.keeps_extra = c.keeps_extra;
    box.extra_text = c.extra_text;
    if (without_undo) box.extra_name = c.extra_name;
    box.def.name = UniqueName(box.def.name, without_undo ? "" : kCopyPrefix, -1);
    if (!RegisterBox(std::move(box))) {
      // A failed registration removes the boxes pasted so far and records no undo entry.
      for (int m : made) RemoveBox(m);
      return false;
    }
    made.push_back(FindBoxAt(to)->def.number);
    entry->AddPos(to);
  }
  for (const CCopyLine& l : copies.lines) {
    // Ends are looked up by cell, so when undo restores a deleted box its lines can join again to
    // neighbours that were never deleted. A pair already joined in this direction is skipped.
    const CBoxItemProp* from = FindBoxAt(l.from + offset);
    const CBoxItemProp* to = FindBoxAt(l.to + offset);
    if (!from || !to || LineFromTo(from->def.number, to->def.number) >= 0) continue;
    CLineItemProp line;
    line.def = l.def;
    line.def.number = -1;
    line.def.from = from->def.number;
    line.def.to = to->def.number;
    AttachLine(std::move(line));
  }
  if (without_undo) {
    // Boxes brought back by undo: the entry that brings them back decides
    // what is selected.
    modified_ = true;
    return true;
  }
  AddUndo(std::move(entry));
  ClearSelection();
  // The pasted boxes become the selection, ready to be moved or deleted together.
  for (int m : made) SelectBox(m, true);
  return true;
}

bool CEveDrivData::DropFiles(const std::vector<std::string>& paths, Point at, int choice) {
  ClearSelection();
  if (!InFrame(at) || paths.empty()) return false;
  // The free cells, from the drop point down, then the next column.
  std::vector<Point> cells;
  Point p = CellBox(at);
  bool outside = false;
  // Fills downwards and passes over taken cells; below the frame it goes on one column to the
  // right, at the starting row. With three free cells down to the edge and five files, three boxes
  // fill the first column and two start the next.
  while (cells.size() < paths.size()) {
    if (!InFrame(p)) {
      // The first step outside is the bottom of a column. A second one straight after it means the
      // next column is outside too, so there is no more room; if the operator agrees, only the
      // files that found a cell become boxes.
      if (outside) {  // two in a row: the frame's end
        if (!prompts_.Confirm(msg::kOutsidePaste)) return false;
        break;
      }
      outside = true;
      p = {p.x + kCell, CellBox(at).y};
      continue;
    }
    outside = false;
    if (!FindBoxAt(p)) {
      // Cells already chosen count towards the limits. Reaching one warns and stops, but boxes are
      // still made for the files that have a cell.
      if (ItemCount() + int(cells.size()) + 1 > evdef::kMaxItems ||
          int(boxes_.size() + cells.size()) + 1 > evdef::kMaxBoxes) {
        prompts_.Warn(msg::kTooManyItems);
        break;
      }
      cells.push_back(p);
    }
    p.y += kCell;
  }
  if (cells.empty()) return false;
  CAryCopyBox made;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Boxes name the file as other computers reach it.
    const std::string path = LocalPathToUNC(paths[i]);
    // The folder keeps its separator only when it is the root.
    const std::size_t slash = path.find_last_of("/\\");
    // The path "/jobs/run.sh" gives the folder "/jobs", "/run.sh" gives "/", and a bare file name
    // gives an empty folder.
    const std::string folder = slash == std::string::npos ? "" : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last extension is cut, so "a.tar.gz" becomes "a.tar". A name whose only dot comes
    // first, such as ".profile", stays whole.
    if (const std::size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
    CCopyBox c;
    c.def.kind = evdef::kActionBox;
    c.def.x = cells[i].x;
    c.def.y = cells[i].y;
    // A name never holds ';', which its record element cannot carry.
    std::replace(base.begin(), base.end(), ';', '_');
    // The two choices differ in box type, name length and property list. The first also repeats
    // the shortened name as its first property.
    if (choice == 1) {
      c.def.type = 1;
      c.def.name = std::string(platform::CutToBytes(base, 32));
      c.def.properties = {c.def.name, path, "", folder, "2", "", "0", "", "0", "0", "0", "1"};
    } else {
      c.def.type = 2;
      c.def.name = std::string(platform::CutToBytes(base, evdef::kMaxBoxName));
      c.def.properties = {path, "", folder, "2", "1"};
    }
    made.boxes.push_back(std::move(c));
  }
  // The copies already carry their final cells, hence the zero offset. Going through the paste
  // makes all dropped files one undo step and selects the new boxes.
  return PasteCopiesAt(made, Point{0, 0}, false);
}

bool CEveDrivData::ToggleSelectedBoxValid() {
  if (!editing_ || sel_mode_ != kSelBox || current_ < 0) {
    // The selection is dropped on refusal as well as on success.
    ClearSelection();
    return false;
  }
  CBoxItemProp& b = boxes_[current_];
  // Both marks are set from shown_valid: 1 becomes 0, anything else becomes 1.
  b.shown_valid = b.def.valid = b.shown_valid == 1 ? 0 : 1;
  // The cell is enough for undo, because toggling a second time restores the first state.
  AddUndo(std::make_unique<CUndoChgValidSt>(b.Position()));
  Notify(&DefListener::box_changed, current_);
  ClearSelection();
  return true;
}

void CEveDrivData::FlipStartRule(int line) {
  const int to = lines_[line].def.to;
  // The new rule is worked out once, from the given line, and then written to every line into the
  // same box, so they cannot come to differ.
  const int rule = lines_[line].def.and_rule ? 0 : 1;
  for (auto& [n, l] : lines_)
    if (l.def.to == to) {
      l.def.and_rule = rule;
      Notify(&DefListener::line_changed, n);
    }
}

bool CEveDrivData::SetSelectedLineRule(int rule) {
  if (sel_mode_ != kSelLine || sel_line_ < 0) return false;
  CLineItemProp& l = lines_[sel_line_];
  // Compared as yes or no, so any nonzero rule equals any other. Asking for the rule already set
  // changes nothing and adds no undo entry, which matters because undoing means flipping once
  // more.
  if ((l.def.and_rule != 0) == (rule != 0)) return false;
  FlipStartRule(sel_line_);
  AddUndo(std::make_unique<CUndoChgLineSt>(boxes_[l.def.from].Position(), boxes_[l.def.to].Position()));
  return true;
}

bool CEveDrivData::EditBoxProperties(bool is_new) {
  if (sel_mode_ != kSelBox || current_ < 0 || !hooks_.edit_box) return false;
  const int n = current_;
  // The sheet works on a copy, so a cancel or a refused rename leaves the real box as it was.
  CBoxItemProp work = boxes_[n];
  const CCopyBox before = CopyOf(n);
  // The sheet also opens when the definition is not being edited, for viewing; whatever it returns
  // is then discarded.
  if (!hooks_.edit_box(work, editing_, is_new) || !editing_) return false;
  // The box's own number is excepted, so an unchanged name is no duplicate. Refusing the altered
  // name gives up the whole edit, not just the name.
  if (UniqueName(work.def.name, "", n) != work.def.name) {
    if (!prompts_.YesNo(msg::kRenameDuplicate)) return false;
    work.def.name = UniqueName(work.def.name, "", n);
  }
  CBoxItemProp& b = boxes_[n];
  // Only the fields a sheet may change are taken over. Number, position, kind, type and the line
  // lists stay those of the live box.
  b.def.name = work.def.name;
  b.def.icon = work.def.icon;
  b.def.icon_file = work.def.icon_file;
  b.def.end_on_error = work.def.end_on_error;
  b.def.common = work.def.common;
  b.def.properties = work.def.properties;
  // The data the plug-in keeps beside the definition, as its sheet left it.
  b.keeps_extra = work.keeps_extra;
  b.extra_name = work.extra_name;
  b.extra_text = work.extra_text;
  Notify(&DefListener::box_changed, n);
  if (!is_new) AddUndo(std::make_unique<CUndoEditProp>(before));
  return true;
}

bool CEveDrivData::EditLineProperties() {
  if (sel_mode_ != kSelLine || sel_line_ < 0 || !hooks_.edit_line) return false;
  // Kept in a local because the selection is cleared before the result is stored.
  const int n = sel_line_;
  CLineItemProp work = lines_[n];
  const CCopyLine before = CopyOfLine(n);
  const bool ok = hooks_.edit_line(work, boxes_[work.def.from], editing_);
  // The line is deselected whatever the dialog's end.
  ClearSelection();
  if (!ok || !editing_) return false;
  CLineItemProp& l = lines_[n];
  const int old_rule = l.def.and_rule;
  // The dialog's result replaces the whole record, so number and ends are first put back from the
  // live line; this keeps the boxes' line lists correct.
  work.def.number = n;
  work.def.from = l.def.from;
  work.def.to = l.def.to;
  l.def = work.def;
  // One rule for every line into a box.
  if (l.def.and_rule != old_rule)
    for (auto& [m, other] : lines_)
      if (other.def.to == l.def.to) other.def.and_rule = l.def.and_rule;
  AddUndo(std::make_unique<CUndoEditProp>(before));
  Notify(&DefListener::line_changed, n);
  return true;
}

bool CEveDrivData::UndoLast() {
  if (undo_.Empty()) return true;
  ClearSelection();
  // The entry calls back into the Undo methods below, which change the diagram without recording
  // entries of their own. The definition then counts as modified even if it is back to its saved
  // content.
  undo_.Undo(*this);
  modified_ = true;
  Announce(&DefListener::reset);
  return true;
}

// ---- what undo entries call ----

bool CEveDrivData::UndoRemoveBoxAt(Point p) {
  const CBoxItemProp* b = FindBoxAt(p);
  if (!b) return false;
  RemoveBox(b->def.number);
  return true;
}

bool CEveDrivData::UndoMoveBoxes(const std::vector<Point>& now, const std::vector<Point>& back) {
  // Every box is found before any is moved. With now {0, 40} and back {40, 80} along one axis,
  // moving the first box at once would put two boxes at 40 when the second is looked up.
  std::vector<int> found;
  for (Point p : now) {
    const CBoxItemProp* b = FindBoxAt(p);
    // A missing box is kept as -1 so that found and back stay matched by index.
    found.push_back(b ? b->def.number : -1);
  }
  for (std::size_t i = 0; i < found.size() && i < back.size(); ++i) {
    if (found[i] < 0) continue;
    boxes_[found[i]].def.x = back[i].x;
    boxes_[found[i]].def.y = back[i].y;
    Notify(&DefListener::box_changed, found[i]);
  }
  return true;
}

bool CEveDrivData::UndoRestoreBoxes(const CAryCopyBox& copies) { return PasteCopiesAt(copies, Point{0, 0}, true); }

bool CEveDrivData::UndoToggleValidAt(Point p) {
  const CBoxItemProp* found = FindBoxAt(p);
  if (!found) return false;
  CBoxItemProp& b = boxes_[found->def.number];
  // The same toggle as in ToggleSelectedBoxValid, so running it again reverses it.
  b.shown_valid = b.def.valid = b.shown_valid == 1 ? 0 : 1;
  Notify(&DefListener::box_changed, b.def.number);
  return true;
}

bool CEveDrivData::UndoRestoreLine(const CCopyLine& copy) {
  const CBoxItemProp* from = FindBoxAt(copy.from);
  const CBoxItemProp* to = FindBoxAt(copy.to);
  // Both end boxes must stand at their recorded cells again, so an entry that also restores boxes
  // has to do that first.
  if (!from || !to) return false;
  CLineItemProp line;
  line.def = copy.def;
  line.def.number = -1;
  line.def.from = from->def.number;
  line.def.to = to->def.number;
  return AttachLine(std::move(line));
}

bool CEveDrivData::UndoRemoveLine(Point from, Point to) {
  const CBoxItemProp* a = FindBoxAt(from);
  const CBoxItemProp* b = FindBoxAt(to);
  if (!a || !b) return false;
  const int l = LineFromTo(a->def.number, b->def.number);
  if (l < 0) return false;
  RemoveLine(l);
  return true;
}

bool CEveDrivData::UndoFlipStartRule(Point from, Point to) {
  const int l = FindLineBetween(from, to);
  if (l < 0) return false;
  FlipStartRule(l);
  return true;
}

bool CEveDrivData::UndoRestoreBoxProps(const CCopyBox& copy) {
  const CBoxItemProp* found = FindBoxAt(copy.Position());
  if (!found) return false;
  CBoxItemProp& b = boxes_[found->def.number];
  const int n = b.def.number;
  // The copy carries the number -1, so the live number is put back at once. The line lists lie
  // outside def and are not touched.
  b.def = copy.def;
  b.def.number = n;
  b.shown_valid = b.def.valid;
  b.keeps_extra = copy.keeps_extra;
  b.extra_name = copy.extra_name;
  b.extra_text = copy.extra_text;
  Notify(&DefListener::box_changed, n);
  return true;
}

bool CEveDrivData::UndoRestoreLineProps(const CCopyLine& copy) {
  const int n = FindLineBetween(copy.from, copy.to);
  if (n < 0) return false;
  CLineItemProp& l = lines_[n];
  const int from = l.def.from, to = l.def.to;
  l.def = copy.def;
  l.def.number = n;
  l.def.from = from;
  l.def.to = to;
  // The restored rule is spread to all lines into the same box, as an edit of the line does.
  for (auto& [m, other] : lines_)
    if (other.def.to == to) other.def.and_rule = l.def.and_rule;
  Notify(&DefListener::line_changed, n);
  return true;
}

// ---- checks ----

// A check's message names the box at fault on a line of its own, so that
// the operator knows it while the message is up.
void CEveDrivData::WarnAbout(const char* text, int box) {
  std::string shown = text;
  // A number that matches no box leaves the plain message.
  if (const CBoxItemProp* b = Box(box)) shown += msg::kNamedBox + b->def.name;
  prompts_.Warn(shown);
}

int CEveDrivData::CheckPathsFrom(int box, std::vector<int>& visited, std::vector<int>& path, int* bad) {
  // path holds the boxes on the way down to this one, so meeting one of them again means a loop.
  // From 1 to 2 to 3 and back to 2, the second visit finds 2 in the path {1, 2, 3} and fails.
  if (std::find(path.begin(), path.end(), box) != path.end()) {
    WarnAbout(msg::kClosedBoxes, box);
    *bad = box;
    return 1;
  }
  path.push_back(box);
  const CBoxItemProp& b = boxes_[box];
  // An event has to lead to something, while an action may end a path.
  if (b.out_lines.empty() && b.IsEvent()) {
    WarnAbout(msg::kEventPlacement, box);
    *bad = box;
    return 1;
  }
  const bool listed = std::find(visited.begin(), visited.end(), box) != visited.end();
  // A box already finished is not descended into again, which is what keeps joining branches cheap
  // and legal: if 2 and 3 both lead to 4, the second arrival at 4 returns 2, which callers do not
  // treat as an error.
  if (!listed) {
    for (int l : b.out_lines)
      if (CheckPathsFrom(lines_[l].def.to, visited, path, bad) == 1) return 1;
  }
  path.pop_back();
  if (listed) return 2;
  // Entered only after everything below it has passed. The result is 0 for a first pass, 1 for a
  // fault already reported to the operator and 2 for a box checked earlier.
  visited.push_back(box);
  return 0;
}

bool CEveDrivData::CheckPlacement(int* bad) {
  *bad = -1;
  std::vector<int> visited;
  for (const auto& [n, b] : boxes_) {
    // Walks start only at boxes without incoming lines, and each of those must be an event.
    if (std::find(visited.begin(), visited.end(), n) != visited.end() || !b.in_lines.empty()) continue;
    if (!b.IsEvent()) {
      WarnAbout(msg::kActionPlacement, n);
      *bad = n;
      return false;
    }
    std::vector<int> path;
    if (CheckPathsFrom(n, visited, path, bad) == 1) return false;
  }
  // Boxes still unvisited cannot be reached from any start, so they hang on a closed ring: with 1
  // and 2 leading to each other, no walk starts and 0 of 2 are visited. No single box is at fault,
  // so *bad stays -1. An empty diagram passes.
  if (visited.size() == boxes_.size()) return true;
  prompts_.Warn(msg::kClosedBoxes);
  return false;
}

bool CEveDrivData::CheckRequiredItems(int* bad) {
  *bad = -1;
  for (const auto& [n, b] : boxes_) {
    // Without the hook no box counts as incomplete.
    if (hooks_.has_required && !hooks_.has_required(b)) {
      *bad = n;
      WarnAbout(msg::kRequired, n);
      return false;
    }
  }
  return true;
}

// ---- the definition file ----

bool CEveDrivData::BuildSaveText(std::string* text) {
  // A box whose plug-in keeps data beside the definition and has no file
  // for it yet: "%09u_%03u.tmp" of the definition and the box's number
  // before the save renumbers it.
  for (auto& [n, b] : boxes_) {
    if (!b.keeps_extra || !b.extra_name.empty()) continue;
    const std::string name = evdef::ExtraDataFileName(id_, n);
    // The hook gets the first chance to name the file; the proposed name is used only if the box
    // still has none.
    if (hooks_.name_extra) hooks_.name_extra(b, name);
    if (b.extra_name.empty()) b.extra_name = name;
  }
  evdef::EventDefinition def;
  def.save_count = std::uint32_t(save_count_);
  def.retry_count = retry_count_;
  def.retry_ms = retry_ms_;
  def.retry_unit = retry_unit_;
  def.application = application_;
  def.version = version_;
  // The records go in by map order, and the rebuild below relies on meeting them in that same
  // order.
  for (const auto& [n, b] : boxes_) def.boxes.push_back(b.def);
  for (const auto& [n, l] : lines_) def.lines.push_back(l.def);
  for (const auto& [n, b] : boxes_) {
    if (hooks_.has_required && !hooks_.has_required(b)) {
      prompts_.Warn(msg::kRequired);
      return false;
    }
  }
  std::string out;
  // Gets the definition by pointer because it also writes the new numbers into it. A failure
  // returns here, before the maps are replaced, so the diagram keeps its old numbers.
  switch (evdef::BuildSaveText(def, &out)) {
    case evdef::BuildResult::kOk: break;
    case evdef::BuildResult::kNoBox: prompts_.Warn(msg::kNoBox); return false;
    case evdef::BuildResult::kDuplicateName: prompts_.Warn(msg::kDuplicateName); return false;
    case evdef::BuildResult::kBadItem: prompts_.Warn(msg::kSaveDataFailed); return false;
  }
  // The save renumbers the items in memory as it did in the text.
  std::map<int, CBoxItemProp> boxes;
  std::map<int, CLineItemProp> lines;
  std::size_t i = 0;
  for (auto& [n, b] : boxes_) {
    CBoxItemProp nb = b;
    nb.def = def.boxes[i++];
    // These lists hold the old line numbers; they are filled again from the renumbered lines,
    // which is why all boxes are rebuilt before the first line.
    nb.in_lines.clear();
    nb.out_lines.clear();
    boxes.emplace(nb.def.number, std::move(nb));
  }
  i = 0;
  for (auto& [n, l] : lines_) {
    CLineItemProp nl = l;
    nl.def = def.lines[i++];
    boxes[nl.def.from].out_lines.push_back(nl.def.number);
    boxes[nl.def.to].in_lines.push_back(nl.def.number);
    lines.emplace(nl.def.number, std::move(nl));
  }
  // Boxes keep their numbers while a deleted item leaves a gap among the
  // lines: a line's new number alone also makes the views start over.
  const auto same_numbers = [](const auto& now, const auto& before) {
    // Compares only the keys, since the contents do not tell whether views still hold the right
    // numbers.
    return now.size() == before.size() && std::equal(now.begin(), now.end(), before.begin(),
                                                     [](const auto& a, const auto& b) { return a.first == b.first; });
  };
  const bool renumbered = !same_numbers(boxes, boxes_) || !same_numbers(lines, lines_);
  boxes_ = std::move(boxes);
  lines_ = std::move(lines);
  // Numbering goes on from the item count, so gaps left by deleted items do not add up over
  // repeated saves.
  counter_ = int(boxes_.size() + lines_.size());
  // A save that changes no number keeps the selection and the undo stack; otherwise both are
  // dropped and the views start over.
  if (renumbered) {
    ClearSelection();
    undo_.Clear();
    Announce(&DefListener::reset);
  }
  *text += out;
  return true;
}

evdef::ReadResult CEveDrivData::ReadText(const std::string& text) {
  evdef::EventDefinition def;
  evdef::ReadResult r = evdef::ReadText(text, &def, hooks_.known_type);
  if (r == evdef::ReadResult::kDamaged) prompts_.Warn(msg::kDamaged);
  if (r == evdef::ReadResult::kMemory) prompts_.Warn(msg::kNoMemory);
  // Whatever def holds is taken over even after a warning, so the caller must go by the returned
  // result.
  save_count_ = int(def.save_count);
  retry_count_ = def.retry_count;
  retry_ms_ = def.retry_ms;
  retry_unit_ = def.retry_unit;
  for (evdef::DefBox& b : def.boxes) {
    CBoxItemProp box;
    box.def = std::move(b);
    // Links are kept in the boxes' line lists, which RegisterLine fills, and not in these fields
    // of the record.
    box.def.sources.clear();
    box.def.destinations.clear();
    box.shown_valid = box.def.valid;
    if (hooks_.learn_extra) hooks_.learn_extra(box);
    RegisterBox(std::move(box));
  }
  // Lines come after all boxes because registering one writes into both of its end boxes.
  for (evdef::DefLine& l : def.lines) {
    CLineItemProp line;
    line.def = l;
    RegisterLine(std::move(line));
  }
  return r;
}

// ---- extra-data files ----

std::vector<int> CEveDrivData::ExtraDataBoxes() const {
  // A box that keeps extra data but has no file name yet is left out; BuildSaveText gives it one.
  std::vector<int> out;
  for (const auto& [n, b] : boxes_)
    if (b.keeps_extra && !b.extra_name.empty()) out.push_back(n);
  return out;
}

// With the names cleared, the next BuildSaveText gives each of these boxes a new file name instead
// of keeping the old one. The extra text stays.
void CEveDrivData::ForgetExtraNames() {
  for (auto& [n, b] : boxes_)
    if (b.keeps_extra) b.extra_name.clear();
}

void CEveDrivData::SetExtraText(int box, std::string text) {
  // An unknown box number is ignored, and the definition is not marked as modified.
  if (auto it = boxes_.find(box); it != boxes_.end()) it->second.extra_text = std::move(text);
}

}  // namespace evconsole
