/*
 * Shows an output file page by page. The pager holds the file position and the text; Next, Prev
 * and Refresh change the pager and then call Show, which copies the page, its number and the state
 * of the page buttons to the widgets. Discard deletes the file after a question and leaves closing
 * as the one button in use.
 */
#include "gui/tvmonitor/ui/dialogs/stdout_dialog.h"

#include <cstdio>
#include <ctime>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

StdoutDialog::StdoutDialog(gui::Effects& effects, QWidget* parent, const QString& business,
                           const std::string& local_path, bool named)
    : QDialog(parent), effects_(effects), named_(named) {
  setWindowTitle(U("標準出力表示"));
  auto* v = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(U("業務名:"), this));
  auto* biz = new QLineEdit(business, this);
  biz->setReadOnly(true);
  top->addWidget(biz, 1);
  page_ = new QLabel(this);
  top->addWidget(page_);
  v->addLayout(top);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFont(Fixed());
  text_->setStyleSheet("background: white");
  text_->setMinimumSize(600, 360);
  v->addWidget(text_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  prev_ = Button(this, row, "前ﾃﾞｰﾀ(&P)");
  next_ = Button(this, row, "次ﾃﾞｰﾀ(&N)");
  refresh_ = Button(this, row, "再表示");
  discard_ = Button(this, row, "ﾃﾞｰﾀ破棄");
  close_ = Button(this, row, "閉じる");
  connect(prev_, &QPushButton::clicked, this, &StdoutDialog::Prev);
  connect(next_, &QPushButton::clicked, this, &StdoutDialog::Next);
  connect(refresh_, &QPushButton::clicked, this, &StdoutDialog::Refresh);
  connect(discard_, &QPushButton::clicked, this, &StdoutDialog::Discard);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  // A failed opening is kept as a message number for the caller to fetch with openMessage(); no
  // message is shown from here.
  switch (pager_.Open(local_path)) {
    case OpenResult::Ok: break;
    case OpenResult::Locked: open_message_ = 90; break;
    case OpenResult::Missing: open_message_ = 91; break;
    case OpenResult::Unreadable: open_message_ = 92; break;
  }
  discard_->setEnabled(!named_ && open_message_ == 0);
  Show();
  gui::CenterOnScreen(this);
}

QString StdoutDialog::text() const { return text_->toPlainText(); }
bool StdoutDialog::discardable() const { return discard_->isEnabled(); }
QString StdoutDialog::pageLabel() const { return page_->text(); }

void StdoutDialog::Show() {
  text_->setPlainText(Cp(pager_.text()));
  page_->setText(QString("P.%1").arg(pager_.page()));
  next_->setEnabled(pager_.has_next());
  prev_->setEnabled(pager_.has_prev());
}

// A page button that goes dark at its end of the file hands the focus to
// the other one.
void StdoutDialog::Next() {
  pager_.Next();
  Show();
  if (!next_->isEnabled() && prev_->isEnabled()) prev_->setFocus();
}

void StdoutDialog::Prev() {
  pager_.Prev();
  Show();
  if (!prev_->isEnabled() && next_->isEnabled()) next_->setFocus();
}

void StdoutDialog::Refresh() {
  // Show sets the text anew, which scrolls to the top, so the position is saved first. If the text
  // has become shorter, the scroll bar limits the value to its new range.
  const int line = text_->verticalScrollBar()->value();
  if (!pager_.Refresh()) Message(effects_, this, 92);
  Show();
  text_->verticalScrollBar()->setValue(line);
}

bool StdoutDialog::Discard() {
  // The button is disabled for a named file, but Discard is public and can be called without it.
  if (named_) return false;
  const bool yes = confirm_ ? confirm_() : Message(effects_, this, 403);
  if (!yes) return false;
  if (!pager_.Discard()) {
    Message(effects_, this, 93);
    emit discardFailed();
    return false;
  }
  // The widgets are cleared directly, since Show would set the page buttons from the pager again.
  text_->clear();
  for (QPushButton* b : {prev_, next_, refresh_, discard_}) b->setEnabled(false);
  close_->setFocus();
  return true;
}

}  // namespace monitor
