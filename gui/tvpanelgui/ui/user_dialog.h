// "ユーザ情報登録": which menu file a user of the server starts with, and
// registering another one, through the frame's client-pipe session.
#pragma once

#include <string>
#include <vector>

#include <QDialog>

#include "gui/tvpanelgui/ui/file_kinds.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace panel {

class UserDialog : public QDialog {
  Q_OBJECT

 public:
  UserDialog(platform::gui::Pickers& pickers, const std::vector<std::string>& users, const std::string& me,
             const std::string& my_menu, QWidget* parent = nullptr);
  struct Form {
    QComboBox* user;
    QLineEdit* menu_file;
    QPushButton *browse, *enter, *close;
  };
  const Form& form() const { return form_; }
  const std::string& myMenu() const { return my_menu_; }
  bool idle() const { return idle_; }
  bool listFilled() const { return filled_; }

  // The frame's answers.
  void MenuArrived(const std::string& path);
  void Registered();
  // A user chosen in the list (what selecting a name does).
  void Choose(int index);
  void Enter();
  // What the user list's getting or losing the focus does: the first time
  // while idle it takes every name; while an answer is awaited a name
  // typed or chosen meanwhile is remembered to be asked for next.
  void ListFocus();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void askMenu(const std::string& user);
  void registerMenu(const std::string& user, const std::string& path);

 private:
  platform::gui::Pickers* pickers_;
  std::vector<std::string> users_;  // the names of the list, upper case
  std::vector<std::string> shown_;  // the names the control holds
  std::string me_, my_menu_, asked_, pending_;
  bool idle_ = true;
  bool filled_ = false;
  Form form_{};
};

}  // namespace panel
