// Commands of a GUI registered once by id (text, prompt, tool tip,
// shortcuts, icon), menus and tool bars as lists of ids, and one builder
// that makes one QAction per command for a window, places it wherever a
// list names it and enables it by a rule that knows no widgets: the rule
// is a function of the id, so a program keeps its enabling in core code
// (for instance one function per kind of child window) and tests it with
// a table, and the window only applies what the rule says.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QMenuBar;
class QToolBar;
class QWidget;

namespace platform::gui {

struct CommandSpec {
  int id = 0;
  QString text;    // the menu text ("\t" and the shortcut's name may follow)
  QString prompt;  // the status bar's text while the item is highlighted
  QString tip{};   // the tool tip; empty: the prompt
  QList<QKeySequence> keys{};
  QIcon icon{};
  bool checkable = false;
};

// A program's commands by id; built once (a function-local static).
class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(std::initializer_list<CommandSpec> specs);
  void Add(CommandSpec spec);
  const CommandSpec* Find(int id) const;
  std::vector<int> ids() const;

 private:
  std::map<int, CommandSpec> specs_;
};

// A menu as its title and its items (0: a separator).
struct MenuSpec {
  QString title;
  std::vector<int> items;
};

// The actions of one window for a table. Triggering an action runs
// run(id); the window decides there what the command does.
class CommandActions : public QObject {
 public:
  CommandActions(const CommandTable& table, QWidget* host, std::function<void(int)> run);
  // The action of a command, made on first use (null for an id the table
  // does not know). Its shortcuts work wherever the host has the focus.
  QAction* Action(int id);
  QMenu* BuildMenu(const MenuSpec& spec, QWidget* parent);
  void Fill(QMenu* menu, const std::vector<int>& items);
  void Fill(QToolBar* bar, const std::vector<int>& items);
  // Every action made so far enabled as the rule says.
  void Apply(const std::function<bool(int id)>& enabled);
  void SetVisible(int id, bool visible);
  void SetChecked(int id, bool checked);
  const std::map<int, QAction*>& actions() const { return actions_; }

 private:
  CommandTable table_;
  QWidget* host_;
  std::function<void(int)> run_;
  std::map<int, QAction*> actions_;
};

}  // namespace platform::gui
