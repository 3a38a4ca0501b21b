// The open menu of the business menu: the items of the current level, the
// nesting stack of menu files, the selection, the last editing operation
// with its undo record, and the edit mode. One per program, and the only
// writer of the menu it holds: the view, the frame, the dialog bar and the
// dialogs read it and change it through its operations, and hear what
// changed from its notices. Questions and messages are the caller's; this
// class only keeps the menu consistent.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/tvpanelgui/core/bulk_replace.h"
#include "libs/common/menufile/menu_file.h"

namespace panel {

enum class LastOp { kNone, kDelete, kCut, kPaste, kMove, kAdd, kModify };

// What a listener hears: the items changed (their number, order or
// content), the header changed (the wallpaper, the layout's margins and
// the icon display), another menu took the level's place.
struct MenuListener {
  std::function<void()> items_changed;
  std::function<void()> header_changed;
  std::function<void()> menu_replaced;
};

class OpenMenu {
 public:
  OpenMenu(int button_num_max, int file_nest_max);

  const menufile::Menu& menu() const { return menu_; }
  const menufile::MenuItem& item(int i) const { return menu_.items[static_cast<std::size_t>(i)]; }
  const menufile::MenuHeader& header() const { return menu_.header; }
  // A new header (the extended information, a dropped wallpaper); the
  // menu is modified then.
  void SetHeader(const menufile::MenuHeader& header);
  int count() const { return static_cast<int>(menu_.items.size()); }
  int capacity() const { return button_num_max_; }
  bool full() const { return count() >= button_num_max_; }
  bool valid(int i) const { return i >= 0 && i < count(); }

  int selection() const { return selection_; }
  void Select(int i) { selection_ = valid(i) ? i : -1; }

  // Nesting: level 0 is the initial menu; an empty path a menu never saved.
  int level() const { return static_cast<int>(stack_.size()) - 1; }
  int nest_max() const { return file_nest_max_; }
  const std::string& path() const { return stack_.back(); }
  const std::string& path_at(int level) const { return stack_[static_cast<std::size_t>(level)]; }
  bool CanPush() const { return level() < file_nest_max_ - 1; }
  // Each menu comes with the decision made when it was read: whether its
  // items may start programs. It stays with the menu until another one
  // replaces it (a save does not change what was read).
  const menufile::MenuTrust& trust() const { return trust_; }
  // A menu read for the next level (false: the nesting limit).
  bool Push(menufile::Menu menu, const std::string& path, menufile::MenuTrust trust);
  // Back one level with the menu read for it (or an empty one when the
  // level below was never saved).
  void Pop(menufile::Menu menu, menufile::MenuTrust trust);
  // A menu read into the current level (a dropped or named file).
  void Replace(menufile::Menu menu, const std::string& path, menufile::MenuTrust trust);
  // All levels dropped; level 0 holds this menu (Open, the initial menu).
  void Reset(menufile::Menu menu, const std::string& path, menufile::MenuTrust trust);
  // New: level 0, no items, the header's defaults, no path.
  void New() { Reset({}, std::string(), menufile::MenuTrust::Own()); }
  // A successful save under path.
  void Saved(const std::string& path);

  // Edit mode; leaving it clears the last operation (the modified flag stays).
  bool edit_mode() const { return edit_mode_; }
  void SetEditMode(bool on);

  LastOp last() const { return last_; }
  bool modified() const { return modified_; }
  void MarkModified() {
    modified_ = true;
    last_ = LastOp::kNone;
  }
  int op_index() const { return op_index_; }
  int other_index() const { return other_index_; }
  const menufile::MenuItem& undo_item() const { return undo_; }

  // Editing; each one leaves its undo record. Indices are zero-based.
  // Delete: the item leaves the menu; the selection stays on its place (one
  // back when it was the last item, -1 when none is left).
  bool Delete(int index);
  // Cut: as Delete; the removed item is what goes to the clipboard.
  bool Cut(int index, menufile::MenuItem* removed);
  // Paste before the selection (or at the end); false when full.
  int Paste(const menufile::MenuItem& item);
  // A new item at the end; -1 when full.
  int Add(const menufile::MenuItem& item);
  // The item after its dialog; the undo record keeps it as it was before.
  void Modify(int index, const menufile::MenuItem& item);
  // Drop of item from onto item to.
  bool Move(int from, int to);
  // Items made from dropped files, appended at the end; the undo record
  // and the operation name the last one appended. Returns how many went in.
  int AppendDropped(const std::vector<menufile::MenuItem>& items);
  // Undoes the last operation (itself undoable); false when there is none.
  bool Undo();
  // One field, or all text fields, of every item changed at once (the bulk
  // change; not undoable). On kDone the menu is modified.
  BulkOutcome BulkChange(BulkField field, BulkMode mode, const std::string& before, const std::string& after,
                         std::vector<BulkField>* fields_done = nullptr);

  // The listeners; each hears every notice until it is taken off.
  int Listen(MenuListener listener);
  void Unlisten(int token) { listeners_.erase(token); }

 private:
  void Loaded(menufile::Menu menu, menufile::MenuTrust trust);
  void Insert(int index, const menufile::MenuItem& item);
  // Inserts item at at as the operation op, selected, in the undo record.
  int InsertAs(int at, const menufile::MenuItem& item, LastOp op);
  void Announce(std::function<void()> MenuListener::*notice);
  std::map<int, MenuListener> listeners_;
  int next_listener_ = 1;
  menufile::Menu menu_;
  menufile::MenuTrust trust_ = menufile::MenuTrust::Own();
  std::vector<std::string> stack_;
  int button_num_max_, file_nest_max_;
  int selection_ = -1;
  bool edit_mode_ = false;
  LastOp last_ = LastOp::kNone;
  bool modified_ = false;
  int op_index_ = -1, other_index_ = -1;
  menufile::MenuItem undo_;
};

}  // namespace panel
