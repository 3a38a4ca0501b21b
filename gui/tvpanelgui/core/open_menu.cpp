/*
 * Keeps the items, the stack of menu paths, the selection and a one-step undo record in agreement
 * through every change. An operation first brings all its fields up to date and then announces,
 * because listeners read the menu from inside the notice. Undo goes by last_, op_index_,
 * other_index_ and undo_, and leaves a record that lets the next Undo reverse it. Operations that
 * cannot be undone, and menus newly loaded, set last_ to kNone, which makes Undo refuse.
 */
#include "gui/tvpanelgui/core/open_menu.h"

#include <utility>

namespace panel {

// The stack starts with one empty path and Pop never takes the last one, so path() always has an
// entry to return. A nesting limit below 1 is raised to 1.
OpenMenu::OpenMenu(int button_num_max, int file_nest_max)
    : stack_(1), button_num_max_(button_num_max), file_nest_max_(file_nest_max < 1 ? 1 : file_nest_max) {}

// The tokens are copied first because a callback may add or take off listeners while the notices
// go round. Each token is looked up again, so a listener taken off meanwhile is skipped, and one
// added meanwhile first hears the next notice.
void OpenMenu::Announce(std::function<void()> MenuListener::*notice) {
  std::vector<int> tokens;
  for (const auto& [t, l] : listeners_) tokens.push_back(t);
  for (int t : tokens)
    if (auto it = listeners_.find(t); it != listeners_.end() && it->second.*notice) (it->second.*notice)();
}

int OpenMenu::Listen(MenuListener listener) {
  const int token = next_listener_++;
  listeners_[token] = std::move(listener);
  return token;
}

// The common end of Push, Pop, Replace and Reset, which set the path stack before calling it so
// that listeners already see the new level and path. The edit mode is kept.
void OpenMenu::Loaded(menufile::Menu menu, menufile::MenuTrust trust) {
  menu_ = std::move(menu);
  trust_ = std::move(trust);
  selection_ = -1;
  last_ = LastOp::kNone;
  modified_ = false;
  op_index_ = other_index_ = -1;
  Announce(&MenuListener::menu_replaced);
}

void OpenMenu::SetHeader(const menufile::MenuHeader& header) {
  menu_.header = header;
  MarkModified();
  Announce(&MenuListener::header_changed);
}

BulkOutcome OpenMenu::BulkChange(BulkField field, BulkMode mode, const std::string& before, const std::string& after,
                                 std::vector<BulkField>* fields_done) {
  const BulkOutcome o = RunBulkChange(menu_, field, mode, before, after, fields_done);
  if (o == BulkOutcome::kDone) {
    // MarkModified also drops the last operation: its undo record holds an item as it was before
    // the bulk change, and putting it back would mix old and new texts.
    MarkModified();
    Announce(&MenuListener::items_changed);
  }
  return o;
}

bool OpenMenu::Push(menufile::Menu menu, const std::string& path, menufile::MenuTrust trust) {
  if (!CanPush()) return false;
  stack_.push_back(path);
  Loaded(std::move(menu), std::move(trust));
  return true;
}

void OpenMenu::Pop(menufile::Menu menu, menufile::MenuTrust trust) {
  if (level() == 0) return;
  stack_.pop_back();
  Loaded(std::move(menu), std::move(trust));
}

void OpenMenu::Replace(menufile::Menu menu, const std::string& path, menufile::MenuTrust trust) {
  stack_.back() = path;
  Loaded(std::move(menu), std::move(trust));
}

void OpenMenu::Reset(menufile::Menu menu, const std::string& path, menufile::MenuTrust trust) {
  stack_.assign(1, path);
  Loaded(std::move(menu), std::move(trust));
}

// The last operation is kept, so it can still be undone after a save, which marks the menu
// modified again.
void OpenMenu::Saved(const std::string& path) {
  stack_.back() = path;
  modified_ = false;
}

void OpenMenu::SetEditMode(bool on) {
  if (edit_mode_ && !on) last_ = LastOp::kNone;
  edit_mode_ = on;
}

void OpenMenu::Insert(int index, const menufile::MenuItem& item) {
  menu_.items.insert(menu_.items.begin() + index, item);
}

bool OpenMenu::Delete(int index) {
  if (!valid(index)) return false;
  // Copied before the erase, as the reference item() gives would no longer name this item
  // afterwards.
  undo_ = item(index);
  menu_.items.erase(menu_.items.begin() + index);
  last_ = LastOp::kDelete;
  // Set directly, since MarkModified would clear the operation just recorded.
  modified_ = true;
  op_index_ = index;
  if (count() == 0) selection_ = -1;
  else if (index >= count()) selection_ = count() - 1;
  else selection_ = index;
  Announce(&MenuListener::items_changed);
  return true;
}

bool OpenMenu::Cut(int index, menufile::MenuItem* removed) {
  if (!Delete(index)) return false;
  last_ = LastOp::kCut;
  if (removed) *removed = undo_;
  return true;
}

// Does not check for room: callers test full() first, and at must lie in 0..count(), where count()
// appends.
int OpenMenu::InsertAs(int at, const menufile::MenuItem& item, LastOp op) {
  Insert(at, item);
  selection_ = at;
  last_ = op;
  modified_ = true;
  op_index_ = at;
  undo_ = item;
  Announce(&MenuListener::items_changed);
  return at;
}

int OpenMenu::Paste(const menufile::MenuItem& item) {
  if (full()) return -1;
  return InsertAs(valid(selection_) ? selection_ : count(), item, LastOp::kPaste);
}

int OpenMenu::Add(const menufile::MenuItem& item) {
  if (full()) return -1;
  return InsertAs(count(), item, LastOp::kAdd);
}

void OpenMenu::Modify(int index, const menufile::MenuItem& edited) {
  if (!valid(index)) return;
  undo_ = item(index);
  menu_.items[static_cast<std::size_t>(index)] = edited;
  selection_ = index;
  last_ = LastOp::kModify;
  modified_ = true;
  op_index_ = index;
  Announce(&MenuListener::items_changed);
}

bool OpenMenu::Move(int from, int to) {
  if (!valid(from) || !valid(to) || from == to) return false;
  menufile::MenuItem moved = std::move(menu_.items[static_cast<std::size_t>(from)]);
  menu_.items.erase(menu_.items.begin() + from);
  // Here to counts places after the erase, so the item ends exactly at to in both directions. Of
  // five items, Move(1, 4) leaves four and inserts at 4, the end.
  Insert(to, moved);
  selection_ = to;
  last_ = LastOp::kMove;
  modified_ = true;
  op_index_ = from;
  other_index_ = to;
  undo_ = std::move(moved);
  Announce(&MenuListener::items_changed);
  return true;
}

int OpenMenu::AppendDropped(const std::vector<menufile::MenuItem>& items) {
  // Undo takes back the last one appended only.
  int added = 0;
  for (const menufile::MenuItem& m : items) {
    if (full()) break;
    InsertAs(count(), m, LastOp::kPaste);
    ++added;
  }
  return added;
}

// Undo works as a switch between two states: a deleted item comes back as a paste, whose undo
// deletes it again, while a move and a modification swap their records.
bool OpenMenu::Undo() {
  switch (last_) {
    case LastOp::kNone: return false;
    case LastOp::kDelete:
    case LastOp::kCut: {
      // An index equal to count() is allowed, as an item deleted from the end goes back there.
      if (full() || op_index_ < 0 || op_index_ > count()) return false;
      Insert(op_index_, undo_);
      selection_ = op_index_;
      last_ = LastOp::kPaste;
      break;
    }
    case LastOp::kPaste:
    case LastOp::kAdd: {
      // Delete marks the menu modified and announces it.
      return Delete(op_index_);
    }
    case LastOp::kMove: {
      // The item now lies at other_index_ and came from op_index_. After Move(1, 4) it is taken
      // from 4 back to 1, and the swap below makes the next Undo go from 1 to 4.
      const int from = other_index_, to = op_index_;
      menufile::MenuItem moved = std::move(menu_.items[static_cast<std::size_t>(from)]);
      menu_.items.erase(menu_.items.begin() + from);
      Insert(to, moved);
      selection_ = to;
      std::swap(op_index_, other_index_);
      undo_ = std::move(moved);
      break;
    }
    case LastOp::kModify: {
      if (!valid(op_index_)) return false;
      // The swap leaves the edited item in undo_, so the next Undo brings the edit back.
      std::swap(menu_.items[static_cast<std::size_t>(op_index_)], undo_);
      selection_ = op_index_;
      break;
    }
  }
  modified_ = true;
  Announce(&MenuListener::items_changed);
  return true;
}

}  // namespace panel
