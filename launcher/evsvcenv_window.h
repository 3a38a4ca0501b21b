// The dialogs of tvevsvcenv: the server selection (resource 133), the
// settings dialog (102), the command help (145) and the version dialog
// (100). Their rules are evsvcenv.h's; widgets carry the control ids as
// their names, which is how tests find them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "launcher/evsvcenv.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace evsvcenv {

// Message boxes with the program's name as caption.
class QtUi : public Ui {
 public:
  explicit QtUi(QWidget* owner) : owner_(owner) {}
  void Show(int id, const std::string& insertion = {}) override;
  Answer Ask(int id) override;

 private:
  QWidget* owner_;
};

QDialog* MakeHelpDialog(QWidget* parent);
QDialog* MakeVersionDialog(QWidget* parent);

class ServerSelectDialog : public QDialog {
 public:
  ServerSelectDialog(Host& host, const std::string& offered);
  const Selection& selection() const { return selection_; }

 private:
  void Search();
  void Accept();

  Host& host_;
  QtUi ui_;
  QComboBox* servers_;
  QLabel* prompt_;
  Selection selection_;
};

class SettingsDialog : public QDialog {
 public:
  SettingsDialog(Host& host, SettingsForm form);
  SettingsForm& form() { return form_; }
  // Folder browser: the chosen path, empty when cancelled (tests answer).
  std::function<std::string(const QString& title, const QString& start)> browse;

 private:
  void Pull();
  void Push();
  void Browse(bool log);
  void Ok();

  Host& host_;
  QtUi ui_;
  SettingsForm form_;
  QLineEdit* log_;
  QLineEdit* def_;
  QLineEdit* lines_;
  QPushButton* ok_;
  bool pushing_ = false;
};

}  // namespace evsvcenv
