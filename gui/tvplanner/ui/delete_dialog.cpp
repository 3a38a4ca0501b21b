/*
 * Asks about entries one by one and deletes the confirmed ones through a callback that takes the
 * entry's index. at_ is the entry in question and moves on with each yes or no. The dialog closes
 * when the names run out, when a deletion returns anything but 1, or after one answer if no more
 * than one row was selected.
 */
#include "gui/tvplanner/ui/delete_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace planner {

std::string OthersEntryWarning(const std::string& name) {
  return name.empty() ? "現在のユーザではこのスケジュールは削除できません。"
                      : "現在のユーザでは「" + name + "」は削除できません。";
}

DeleteDialog::DeleteDialog(std::vector<std::string> names, std::size_t selected,
                           std::function<int(std::size_t)> delete_one, QWidget* parent)
    : QDialog(parent), names_(std::move(names)), selected_(selected), delete_one_(std::move(delete_one)) {
  setWindowTitle("スケジュール削除");
  auto* top = new QVBoxLayout(this);
  auto* nl = new QHBoxLayout;
  nl->addWidget(new QLabel("ｼﾞｮﾌﾞ名 ： ", this));
  name_ = new QLabel(this);
  nl->addWidget(name_, 1);
  top->addLayout(nl);
  top->addWidget(new QLabel("上記のｼﾞｮﾌﾞを削除します。 よろしいですか。", this));
  auto* bl = new QHBoxLayout;
  yes_ = new QPushButton("はい(&Y)", this);
  all_ = new QPushButton("すべて(&A)", this);
  auto* no = new QPushButton("いいえ(&N)", this);
  auto* stop = new QPushButton("中止", this);
  yes_->setDefault(true);
  for (auto* b : {yes_, all_, no, stop}) bl->addWidget(b);
  top->addLayout(bl);
  all_->setEnabled(selected_ > 1);
  connect(yes_, &QPushButton::clicked, this, [this] { Yes(); });
  connect(all_, &QPushButton::clicked, this, [this] { All(); });
  connect(no, &QPushButton::clicked, this, [this] { No(); });
  connect(stop, &QPushButton::clicked, this, [this] { Stop(); });
  Show();
}

void DeleteDialog::Show() {
  if (at_ < names_.size()) name_->setText(QString::fromStdString(names_[at_]));
}

void DeleteDialog::Yes() {
  if (at_ >= names_.size()) return accept();
  // at_ has already moved on when the callback runs, so current() then gives the next index.
  result_ = delete_one_(at_++);
  if (selected_ <= 1 || result_ != 1 || at_ >= names_.size()) return accept();
  Show();
}

void DeleteDialog::All() {
  while (at_ < names_.size()) {
    // The name is updated first, so the label matches the entry being deleted.
    Show();
    result_ = delete_one_(at_++);
    if (result_ != 1) break;
  }
  accept();
}

void DeleteDialog::No() {
  ++at_;
  // Ends in reject even if earlier entries were deleted; result_ keeps the code of the last
  // deletion.
  if (selected_ <= 1 || at_ >= names_.size()) return reject();
  Show();
}

}  // namespace planner
