/*
 * Collects the print choices in a form and closes only when they pass a check. The constructor
 * fills the fields from the current options, and Execute hands the raw field contents to
 * CheckPrintForm together with options_. A nonzero result is a message number that keeps the
 * dialog open. Callers should read options() after Execute has returned true.
 */
#include "gui/tvmonitor/ui/dialogs/print_options_dialog.h"

#include <cstdio>
#include <ctime>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

PrintOptionsDialog::PrintOptionsDialog(gui::Effects& effects, QWidget* parent, const PrintOptions& current)
    : QDialog(parent), effects_(effects), options_(current) {
  setWindowTitle(Ux("印刷"));
  auto* v = new QVBoxLayout(this);
  page_ = new QCheckBox(Ux("ﾍﾟｰｼﾞ番号(&P)"), this);
  date_ = new QCheckBox(Ux("印刷日付(&D)"), this);
  title_ = new QCheckBox(Ux("ﾀｲﾄﾙ(&N)"), this);
  for (QCheckBox* c : {page_, date_, title_}) {
    // All three boxes start ticked whatever the current options say; just the margins are carried
    // over.
    c->setChecked(true);
    v->addWidget(c);
  }
  options_.bits = 0;
  auto* g = new QGridLayout;
  v->addLayout(g);
  // Each margin with its up-down arrows over 0 to 50 mm.
  auto margin = [&](int row, const char* text, const char* spin_name, int value) {
    auto* e = new QLineEdit(QString::number(value), this);
    // The arrows step within 0 to 50, but typed text is limited here by length alone, so its value
    // is left to CheckPrintForm.
    e->setMaxLength(4);
    g->addWidget(new QLabel(Ux(text), this), row, 0);
    QWidget* spin = nullptr;
    g->addWidget(WithSpin(e, spin_name, 0, 50, &spin), row, 1);
    g->addWidget(new QLabel("mm", this), row, 2);
    return e;
  };
  top_ = margin(0, "上マージン", "580", current.top);
  bottom_ = margin(1, "下マージン", "582", current.bottom);
  left_ = margin(2, "左マージン", "584", current.left);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* ok = Button(this, row, "実行");
  ok->setDefault(true);
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  connect(ok, &QPushButton::clicked, this, [this] { Execute(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  gui::CenterOnScreen(this);
}

bool PrintOptionsDialog::Execute() {
  const int m = CheckPrintForm(page_->isChecked(), date_->isChecked(), title_->isChecked(), Text(top_), Text(bottom_),
                               Text(left_), &options_);
  if (m) {
    Message(effects_, this, m);
    // The message number picks the field: 180 the top margin, 181 the bottom, anything else the
    // left. Selecting its text lets the next keystroke replace the rejected value.
    QLineEdit* field = m == 180 ? top_ : m == 181 ? bottom_ : left_;
    field->setFocus();
    field->selectAll();
    return false;
  }
  accept();
  return true;
}

}  // namespace monitor
