/*
 * Lets one pick a user, see that user's initial menu file and register another. Requests leave as
 * the signals askMenu and registerMenu, and the answers come back through MenuArrived and
 * Registered. Between the two idle_ is false, which blocks browsing, registering and further
 * requests; a different name found in the list meanwhile waits in pending_ and is asked for when
 * the menu arrives. asked_ holds the user the latest request was about, and a registration goes
 * out for that user.
 */
#include "gui/tvpanelgui/ui/user_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "gui/tvpanelgui/ui/panel_messages.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace panel {

namespace gui = platform::gui;

// asked_ starts as the current user, whose menu file is already given, so registering works before
// any name has been chosen. It is initialised from me_, which must therefore stay declared before
// it.
UserDialog::UserDialog(platform::gui::Pickers& pickers, const std::vector<std::string>& users, const std::string& me,
                       const std::string& my_menu, QWidget* parent)
    : QDialog(parent), pickers_(&pickers), me_(platform::UpperAscii(me)), my_menu_(my_menu), asked_(me_) {
  setWindowTitle("ユーザ情報登録");
  for (const std::string& u : users) users_.push_back(platform::UpperAscii(u));
  auto* g = new QGridLayout(this);
  // Until the list first takes the focus it holds the current user only.
  form_.user = new QComboBox;
  form_.user->setEditable(true);
  form_.user->lineEdit()->setValidator(new gui::Cp932ByteLimit(40, form_.user->lineEdit()));
  form_.user->addItem(gui::FromCp932(me_));
  form_.user->setCurrentIndex(0);
  shown_ = {me_};
  // An editable combo box has a line edit of its own, and focus events can reach either widget, so
  // both are watched.
  form_.user->installEventFilter(this);
  form_.user->lineEdit()->installEventFilter(this);
  g->addWidget(new QLabel("ﾕｰｻﾞ名(&U)："), 0, 0);
  g->addWidget(form_.user, 0, 1, 1, 2);
  form_.menu_file = new QLineEdit(gui::FromCp932(my_menu));
  // Limits in what the requests carry: CP932 bytes.
  form_.menu_file->setValidator(new gui::Cp932ByteLimit(256, form_.menu_file));
  form_.browse = new QPushButton("参照");
  g->addWidget(new QLabel("初期ﾒﾆｭｰﾌｧｲﾙ(&M)："), 1, 0);
  g->addWidget(form_.menu_file, 1, 1);
  g->addWidget(form_.browse, 1, 2);
  form_.enter = new QPushButton("登録");
  form_.close = new QPushButton("終了");
  g->addWidget(form_.enter, 2, 1);
  g->addWidget(form_.close, 2, 2);
  // activated comes from the user's choice only, so the setCurrentIndex calls in the code do not
  // start a request.
  connect(form_.user, &QComboBox::activated, this, [this](int i) { Choose(i); });
  connect(form_.enter, &QPushButton::clicked, this, [this] { Enter(); });
  connect(form_.close, &QPushButton::clicked, this, &QDialog::accept);
  connect(form_.browse, &QPushButton::clicked, this, [this] {
    // While an answer is awaited, MenuArrived may still overwrite the field, so no file is picked
    // then.
    if (!idle_) return;
    const std::string f = PickFile(*pickers_, this, 'M', gui::ToCp932(form_.menu_file->text()));
    if (!f.empty()) form_.menu_file->setText(gui::FromCp932(f));
  });
  // Opened at the screen's centre (its left edge on a multiple of 8).
  platform::gui::CenterOnScreen(this);
}

bool UserDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) ListFocus();
  return QDialog::eventFilter(watched, event);
}

void UserDialog::ListFocus() {
  if (idle_) {
    if (filled_) return;
    filled_ = true;
    if (users_.size() > 1) QApplication::setOverrideCursor(Qt::WaitCursor);
    // Clearing and refilling move the current index; the blocker keeps these passing changes from
    // being signalled.
    QSignalBlocker quiet(form_.user);
    form_.user->clear();
    for (const std::string& u : users_) form_.user->addItem(gui::FromCp932(u));
    shown_ = users_;
    int mine = -1;
    for (std::size_t i = 0; i < users_.size() && mine < 0; ++i)
      if (users_[i] == me_) mine = static_cast<int>(i);
    if (mine < 0) {
      // Not in the list the service gave: it stays first, so the current
      // user remains the one chosen.
      form_.user->insertItem(0, gui::FromCp932(me_));
      // shown_ must match the control's items position by position, since Choose looks names up by
      // index. With users A and B and current user C, both become C, A, B.
      shown_.insert(shown_.begin(), me_);
      mine = 0;
    }
    form_.user->setCurrentIndex(mine);
    if (users_.size() > 1) QApplication::restoreOverrideCursor();
    return;
  }
  // An answer is awaited: a name other than the one asked is asked next.
  const std::string text = gui::ToCp932(form_.user->currentText()).substr(0, 40);
  // Empty means nothing waits. Going back to the name already asked thus cancels a name remembered
  // earlier.
  pending_ = text != asked_ ? text : std::string();
}

void UserDialog::Choose(int index) {
  if (index >= 0 && index < form_.user->count() && index != form_.user->currentIndex()) {
    QSignalBlocker quiet(form_.user);
    form_.user->setCurrentIndex(index);
  }
  // While an answer is awaited, this call stores the name just set as the pending one, and the
  // next line then leaves without a second request.
  ListFocus();
  if (!idle_) return;
  if (index < 0 || index >= static_cast<int>(shown_.size())) return;
  asked_ = shown_[static_cast<std::size_t>(index)];
  // Cleared before the signal, because a directly connected slot may answer at once through
  // MenuArrived, which sets it back to true.
  idle_ = false;
  emit askMenu(asked_);
}

void UserDialog::MenuArrived(const std::string& path) {
  if (platform::EqualsNoCase(asked_, me_)) my_menu_ = path;
  form_.menu_file->setText(gui::FromCp932(path));
  // idle_ is still false here, so this reads the name now in the control. If A was asked and B is
  // there now, B becomes pending and is asked below, and the dialog stays busy until that answer.
  ListFocus();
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
  // The menu file is a path the user's panel opens as typed.
  if (gui::RefuseUnfaithfulField(gui::Effects::Process(), this, PanelMessages().Caption(),
                                 {{"初期ﾒﾆｭｰﾌｧｲﾙ", form_.menu_file->text()}}))
    return;
  const std::string file = gui::ToCp932(form_.menu_file->text()).substr(0, 256);
  // Kept for the current user as soon as the request is sent; the answer to the later askMenu
  // replaces it.
  if (platform::EqualsNoCase(asked_, me_)) my_menu_ = file;
  idle_ = false;
  emit registerMenu(asked_, file);
}

void UserDialog::Registered() {
  // Ask afresh what the server now holds for the user.
  idle_ = true;
  const int i = form_.user->currentIndex();
  asked_.clear();
  idle_ = true;
  // Choose sends a request only when idle, hence the flag set above. With no current item the
  // index is -1, nothing is asked and the dialog stays idle.
  if (i >= 0) Choose(i);
}

}  // namespace panel
