// The delete dialog: one question per selected entry not yet run ("はい",
// "すべて", "いいえ", "中止"); each confirmed entry is deleted through
// delete_one, whose result (1 deleted or skipped, 0 refused, 3 connection
// lost) ends a sequence when it is not 1.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

class QLabel;
class QPushButton;

namespace planner {

// The warning for an entry of another user that the list hides: with its
// business name, or without one when the entry has none.
std::string OthersEntryWarning(const std::string& name);

class DeleteDialog : public QDialog {
 public:
  // names: the offered entries' business names; selected: how many rows
  // the list has selected (with one, "すべて(&A)" is greyed and the first
  // answer ends the dialog), offered or not.
  DeleteDialog(std::vector<std::string> names, std::size_t selected, std::function<int(std::size_t)> delete_one,
               QWidget* parent = nullptr);
  int result_code() const { return result_; }
  // The buttons, for the tests and the keyboard.
  void Yes();
  void All();
  void No();
  void Stop() { reject(); }
  std::size_t current() const { return at_; }

 private:
  void Show();
  std::vector<std::string> names_;
  std::size_t selected_;
  std::function<int(std::size_t)> delete_one_;
  std::size_t at_ = 0;
  int result_ = 0;
  QLabel* name_;
  QPushButton *yes_, *all_;
};

}  // namespace planner
