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
#include "platform/gui/call_worker.h"
#include "platform/gui/effects.h"
#include "platform/gui/pickers.h"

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

// The host's calls carried by a call worker: each runs off the window's
// thread (a slow server, another machine's share) while the window goes
// on painting, and the rules go on with its result. A call the worker
// dropped (its window closed meanwhile) reports a failure, never a
// success.
class WorkerHost : public Host {
 public:
  WorkerHost(Host& host, platform::gui::CallWorker& calls) : host_(host), calls_(calls) {}
  std::string ComputerName() override;
  std::string UserName() override;
  DWORD CheckUser(const std::string& user, DWORD mask, bool* allowed) override;
  bool ImagePath(const std::string& server, std::string* image) override;
  bool Shares(const std::string& server, std::vector<std::pair<std::string, std::string>>* shares) override;
  DWORD Status(const std::string& path, bool* folder) override;
  bool HeldOpen(const std::string& path) override;
  DWORD ReadFile(const std::string& path, std::string* text) override;
  DWORD WriteFile(const std::string& path, const std::string& text) override;
  bool Discover(std::vector<std::string>* names, std::string* error) override;

 private:
  Host& host_;
  platform::gui::CallWorker& calls_;
};

QDialog* MakeHelpDialog(QWidget* parent);
QDialog* MakeVersionDialog(QWidget* parent);

class ServerSelectDialog : public QDialog {
 public:
  ServerSelectDialog(Host& host, platform::gui::Effects& effects, const std::string& offered);
  const Selection& selection() const { return selection_; }

 private:
  void Search();
  void TakeSelection();

  platform::gui::CallWorker calls_{this};
  WorkerHost host_;
  platform::gui::Effects& effects_;
  QtUi ui_;
  QComboBox* servers_;
  QLabel* prompt_;
  Selection selection_;
};

class SettingsDialog : public QDialog {
 public:
  // pickers: where the folders are chosen (null: the desktop's).
  SettingsDialog(Host& host, platform::gui::Effects& effects, SettingsForm form,
                 platform::gui::Pickers* pickers = nullptr);
  SettingsForm& form() { return form_; }

 private:
  void Pull();
  void Push();
  void Browse(bool log);
  void Ok();

  platform::gui::CallWorker calls_{this};
  WorkerHost host_;
  platform::gui::Effects& effects_;
  platform::gui::Pickers* pickers_;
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
// pickers: where the settings file and the folders are chosen (null: the
// desktop's).
void RunUtility(Host& host, platform::gui::Effects& effects, const std::string& offered,
                platform::gui::Pickers* pickers = nullptr);

}  // namespace evsvcenv
