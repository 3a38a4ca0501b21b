/*
 * Turns command descriptions into a window's actions on demand. Menus, tool bars and the
 * visibility and check setters all go through Action, which keeps one QAction per id, so a change
 * of state shows in each place the command stands. Triggering one hands its id to the window's
 * callback.
 */
#include "platform/gui/commands.h"

#include <QAction>
#include <QMenu>
#include <QToolBar>
#include <QWidget>

namespace platform::gui {

CommandTable::CommandTable(std::initializer_list<CommandSpec> specs) {
  for (const CommandSpec& s : specs) Add(s);
}

// A spec whose id is already in the table replaces the earlier one.
void CommandTable::Add(CommandSpec spec) { specs_[spec.id] = std::move(spec); }

const CommandSpec* CommandTable::Find(int id) const {
  const auto it = specs_.find(id);
  return it == specs_.end() ? nullptr : &it->second;
}

std::vector<int> CommandTable::ids() const {
  std::vector<int> out;
  for (const auto& [id, s] : specs_) out.push_back(id);
  return out;
}

CommandActions::CommandActions(const CommandTable& table, QWidget* host, std::function<void(int)> run)
    : QObject(host), table_(table), host_(host), run_(std::move(run)) {}

QAction* CommandActions::Action(int id) {
  if (const auto it = actions_.find(id); it != actions_.end()) return it->second;
  const CommandSpec* c = table_.Find(id);
  if (!c) return nullptr;
  // The host is the Qt parent and so owns the action; actions_ only points to it.
  auto* a = new QAction(c->icon, c->text, host_);
  a->setData(id);
  a->setStatusTip(c->prompt);
  a->setToolTip(c->tip.isEmpty() ? c->prompt : c->tip);
  a->setCheckable(c->checkable);
  if (!c->keys.isEmpty()) {
    a->setShortcuts(c->keys);
    a->setShortcutContext(Qt::WindowShortcut);
  }
  connect(a, &QAction::triggered, this, [this, id] {
    if (run_) run_(id);
  });
  // The shortcuts work whichever menu stands in the menu bar.
  host_->addAction(a);
  actions_[id] = a;
  return a;
}

QMenu* CommandActions::BuildMenu(const MenuSpec& spec, QWidget* parent) {
  auto* m = new QMenu(spec.title, parent);
  Fill(m, spec.items);
  return m;
}

void CommandActions::Fill(QMenu* menu, const std::vector<int>& items) {
  for (int id : items) {
    // 0 is taken as the separator before any lookup, so a command with id 0 could not be placed.
    if (id == 0) menu->addSeparator();
    else if (QAction* a = Action(id)) menu->addAction(a);
  }
}

void CommandActions::Fill(QToolBar* bar, const std::vector<int>& items) {
  for (int id : items) {
    if (id == 0) bar->addSeparator();
    else if (QAction* a = Action(id)) bar->addAction(a);
  }
}

void CommandActions::Apply(const std::function<bool(int)>& enabled) {
  // Reaches only actions that exist by now; one made later starts enabled until the next Apply, so
  // fill the menus and bars first.
  for (const auto& [id, a] : actions_) a->setEnabled(enabled(id));
}

void CommandActions::SetVisible(int id, bool visible) {
  // Going through Action makes a missing action, so the state set here holds when a menu is filled
  // later.
  if (QAction* a = Action(id)) a->setVisible(visible);
}

void CommandActions::SetChecked(int id, bool checked) {
  if (QAction* a = Action(id)) a->setChecked(checked);
}

}  // namespace platform::gui
