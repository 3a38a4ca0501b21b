/*
 * Asks which header items to print and how wide the margins are. SetForm writes the options into
 * the fields and form() reads them back; the accept button goes through Confirm, which closes the
 * dialog only if CheckPrintMargins finds nothing wrong.
 */
#include "planner/ui/print_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

namespace planner {

PrintDialog::PrintDialog(const PrintOptions& options, std::function<void(int)> say, QWidget* parent)
    : QDialog(parent), say_(std::move(say)) {
  setWindowTitle("印刷");
  auto* f = new QFormLayout(this);
  page_ = new QCheckBox("ﾍﾟｰｼﾞ番号(&P)", this);
  date_ = new QCheckBox("印刷日付(&D)", this);
  title_ = new QCheckBox("ﾀｲﾄﾙ(&N)", this);
  top_ = new QLineEdit(this);
  bottom_ = new QLineEdit(this);
  left_ = new QLineEdit(this);
  f->addRow(page_);
  f->addRow(date_);
  f->addRow(title_);
  f->addRow("上マージン(mm):", top_);
  f->addRow("下マージン(mm):", bottom_);
  f->addRow("左マージン(mm):", left_);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("実行", QDialogButtonBox::AcceptRole);
  buttons->addButton("ｷｬﾝｾﾙ", QDialogButtonBox::RejectRole);
  f->addRow(buttons);
  // The button box signals accepted for the AcceptRole button despite its own label. Connecting it
  // straight to accept would skip the margin check.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (Confirm()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  SetForm(options);
}

void PrintDialog::SetForm(const PrintOptions& o) {
  page_->setChecked(o.page_number);
  date_->setChecked(o.date);
  title_->setChecked(o.title);
  top_->setText(QString::number(o.top_mm));
  bottom_->setText(QString::number(o.bottom_mm));
  left_->setText(QString::number(o.left_mm));
}

PrintOptions PrintDialog::form() const {
  PrintOptions o;
  o.page_number = page_->isChecked();
  o.date = date_->isChecked();
  o.title = title_->isChecked();
  // A text that is no number counts as out of range.
  auto mm = [](const QLineEdit* e) {
    bool ok = false;
    // Blanks around the number are ignored: " 12 " gives 12, while an empty text or "1.5" gives
    // -1.
    const int v = e->text().trimmed().toInt(&ok);
    return ok ? v : -1;
  };
  o.top_mm = mm(top_);
  o.bottom_mm = mm(bottom_);
  o.left_mm = mm(left_);
  return o;
}

bool PrintDialog::Confirm() {
  // The result is 0 or a message number, which also tells the field: 65 top, 66 bottom, otherwise
  // left. The focus moves there even when no say_ callback is set.
  const int m = CheckPrintMargins(form());
  if (m == 0) return true;
  if (say_) say_(m);
  (m == 65 ? top_ : m == 66 ? bottom_ : left_)->setFocus();
  return false;
}

}  // namespace planner
