// The dialogs of tvevsvcenv: the server selection (resource 133), the
// settings dialog (102), the command help (145) and the version dialog
// (100). Their rules are evsvcenv.h's; widgets carry the control ids as
// their names, which is how tests find them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "gui/tvevsvcenv/evsvcenv.h"
#include "platform/gui/effects.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace evsvcenv {

// The numbered message of an id (the program's name as its caption).
platform::gui::NumberedMessage MessageOf(int id, const std::string& insertion = {});

// The rules' message boxes, through the effects seam.
class QtUi : public Ui {
 public:
  QtUi(platform::gui::Effects& effects, QWidget* owner) : effects_(effects), owner_(owner) {}
  void Show(int id, const std::string& insertion = {}) override;
  Answer Ask(int id) override;

 private:
  platform::gui::Effects& effects_;
  QWidget* owner_;
};

QDialog* MakeHelpDialog(QWidget* parent);
QDialog* MakeVersionDialog(QWidget* parent);

class ServerSelectDialog : public QDialog {
 public:
  ServerSelectDialog(Host& host, platform::gui::Effects& effects, const std::string& offered);
  const Selection& selection() const { return selection_; }

 private:
  void Search();
  void Accept();

  Host& host_;
  platform::gui::Effects& effects_;
  QtUi ui_;
  QComboBox* servers_;
  QLabel* prompt_;
  Selection selection_;
};

class SettingsDialog : public QDialog {
 public:
  SettingsDialog(Host& host, platform::gui::Effects& effects, SettingsForm form);
  SettingsForm& form() { return form_; }

 private:
  void Pull();
  void Push();
  void Browse(bool log);
  void Ok();

  Host& host_;
  platform::gui::Effects& effects_;
  QtUi ui_;
  SettingsForm form_;
  QLineEdit* log_;
  QLineEdit* def_;
  QLineEdit* lines_;
  QPushButton* ok_;
  bool pushing_ = false;
};

// The utility from the server selection to the end of the settings
// dialog: select a server (offered first), take its lock, locate and read
// the settings file (a file picker when it is missing) and run the
// settings dialog. Every dialog runs through effects.
void RunUtility(Host& host, platform::gui::Effects& effects, const std::string& offered);

}  // namespace evsvcenv
