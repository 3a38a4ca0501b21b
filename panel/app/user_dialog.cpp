/*
 * Shows and registers each user's initial menu file, with at most one request under way. The
 * dialog only emits askMenu and registerMenu; its owner must answer with MenuArrived and
 * Registered, or idle_ stays false and further requests are held back. asked_ names the user whose
 * menu is meant, and pending_ holds a choice made during the wait.
 */
#include "panel/app/user_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace panel {

namespace gui = platform::gui;

UserDialog::UserDialog(const PanelHooks& hooks, const std::vector<std::string>& users, const std::string& me,
                       const std::string& my_menu, QWidget* parent)
    : QDialog(parent), hooks_(hooks), me_(platform::UpperAscii(me)), my_menu_(my_menu), asked_(me_) {
  setWindowTitle("ユーザ情報登録");
  for (const std::string& u : users) users_.push_back(platform::UpperAscii(u));
  auto* g = new QGridLayout(this);
  form_.user = new QComboBox;
  form_.user->setEditable(true);
  for (const std::string& u : users_) form_.user->addItem(gui::FromCp932(u));
  int mine = form_.user->findText(gui::FromCp932(me_));
  if (mine < 0) {
    // The box and users_ must keep the same order, since Choose uses the box's index in users_.
    form_.user->insertItem(0, gui::FromCp932(me_));
    users_.insert(users_.begin(), me_);
    mine = 0;
  }
  form_.user->setCurrentIndex(mine);
  g->addWidget(new QLabel("ﾕｰｻﾞ名(&U)："), 0, 0);
  g->addWidget(form_.user, 0, 1, 1, 2);
  form_.menu_file = new QLineEdit(gui::FromCp932(my_menu));
  form_.menu_file->setMaxLength(256);
  form_.browse = new QPushButton("参照");
  g->addWidget(new QLabel("初期ﾒﾆｭｰﾌｧｲﾙ(&M)："), 1, 0);
  g->addWidget(form_.menu_file, 1, 1);
  g->addWidget(form_.browse, 1, 2);
  form_.enter = new QPushButton("登録");
  form_.close = new QPushButton("終了");
  g->addWidget(form_.enter, 2, 1);
  g->addWidget(form_.close, 2, 2);
  connect(form_.user, &QComboBox::activated, this, [this](int i) { Choose(i); });
  connect(form_.enter, &QPushButton::clicked, this, [this] { Enter(); });
  connect(form_.close, &QPushButton::clicked, this, &QDialog::accept);
  connect(form_.browse, &QPushButton::clicked, this, [this] {
    if (!idle_ || !hooks_.pick_file) return;
    const std::string f = hooks_.pick_file(this, 'M', gui::ToCp932(form_.menu_file->text()));
    if (!f.empty()) form_.menu_file->setText(gui::FromCp932(f));
  });
}

void UserDialog::Choose(int index) {
  // The box is editable, so a typed name can become an item with no entry in users_; it is
  // ignored.
  if (index < 0 || index >= static_cast<int>(users_.size())) return;
  const std::string user = users_[static_cast<std::size_t>(index)];
  if (!idle_) {
    // A reply is awaited: this name is asked for once it has come.
    pending_ = user;
    return;
  }
  asked_ = user;
  idle_ = false;
  emit askMenu(asked_);
}

void UserDialog::MenuArrived(const std::string& path) {
  if (platform::EqualsNoCase(asked_, me_)) my_menu_ = path;
  form_.menu_file->setText(gui::FromCp932(path));
  // Only the latest choice made meanwhile is asked for: with A awaited, choosing B and then C asks
  // for C next and skips B. idle_ stays false across the two requests.
  if (!pending_.empty() && pending_ != asked_) {
    asked_ = pending_;
    pending_.clear();
    emit askMenu(asked_);
    return;
  }
  pending_.clear();
  idle_ = true;
}

void UserDialog::Enter() {
  if (!idle_) return;
  // The field's limit counts characters, this one CP932 bytes.
  const std::string file = gui::ToCp932(form_.menu_file->text()).substr(0, 256);
  if (platform::EqualsNoCase(asked_, me_)) my_menu_ = file;
  idle_ = false;
  emit registerMenu(asked_, file);
}

void UserDialog::Registered() {
  // Ask afresh what the server now holds for the user.
  idle_ = true;
  // The box's index decides, so a name chosen during the registration is the one asked for. idle_
  // has to be true first, or Choose would merely note the name as pending.
  const int i = form_.user->currentIndex();
  asked_.clear();
  idle_ = true;
  if (i >= 0) Choose(i);
}

}  // namespace panel
