// The launcher bar: one icon and label per GUI of the server, a status
// strip naming the server, pop-up menus, the server choice and version
// dialogs. Its logic is bar_model's and startup's; this only shows it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QPixmap>
#include <QWidget>

#include "gui/tvlauncher/bar_model.h"
#include "gui/tvlauncher/startup.h"
#include "platform/gui/effects.h"

class QDialog;
class QMenu;

namespace launcher {

// A launcher message as the GUI layer's numbered message.
platform::gui::NumberedMessage LauncherMessage(const Message& m);
// Shows a launcher message through the effects.
void ShowLauncherMessage(platform::gui::Effects& effects, QWidget* owner, const Message& m);
// The start of a program of the bar, as the effects take it.
platform::gui::ProgramStart ProgramOf(const Launch& launch);
// The pictures of the bar's icons (index 0 to 5) and of the program (-1).
QPixmap IconPicture(int index);

class BarWindow : public QWidget {
  Q_OBJECT
 public:
  // effects: dialogs, messages, help, the web client and the programs the
  // bar starts (the installation's own only).
  BarWindow(StartupState state, platform::gui::Effects& effects, int start_x, int start_y);
  ~BarWindow() override;

  const BarLayout& layout() const { return layout_; }
  const std::vector<int>& iconSet() const { return set_; }
  int selection() const { return selection_; }
  bool onTop() const { return on_top_; }
  const StartupState& state() const { return state_; }

  // The command of a menu for the icon at position pos of the set (-1: the
  // empty part).
  void RunCommand(int command, int pos);
  // Starts the program of the icon at position pos of the set.
  void StartAt(int pos);
  QDialog* MakeServerChoiceDialog(QString* chosen);
  QDialog* MakeVersionDialog();
  // The desktop's settings changed: the icon pitch is read again and the
  // bar laid out anew (not while minimised).
  void DesktopChanged();
  // The pop-up menu of the icon at position pos (-1: the empty part); the
  // caller owns it.
  QMenu* BuildMenu(int pos);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void changeEvent(QEvent*) override;
  void closeEvent(QCloseEvent*) override;

 private:
  void Relayout();
  void ShowMenu(int pos, const QPoint& global);
  void SetOnTop(bool on);
  void OpenHelp(int icon);

  StartupState state_;
  platform::gui::Effects& effects_;
  std::vector<int> set_;
  std::vector<QPixmap> pictures_;
  BarLayout layout_;
  int caption_height_ = 0;
  int selection_ = 0;
  bool on_top_ = false;
  bool saved_ = false;
};

}  // namespace launcher
