/*
 * Builds two dialogs in code: one edits a PrintOptions through check boxes and text fields, the
 * other shows a running print and takes its cancellation. In the first, SetForm writes the options
 * into the widgets and form() reads them back, so the widgets alone hold the edited state. The
 * accept button passes through Confirm, which can refuse and keep the dialog open. In the second,
 * the button and reject() both end in Cancel, which changes the state once and tells the owner
 * through on_cancel.
 */
#include "gui/tvplanner/ui/print_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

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
  // Each margin with its spin button (0 to 50 mm, wrapping).
  const char* labels[3] = {"上マージン(mm):", "下マージン(mm):", "左マージン(mm):"};
  QLineEdit* fields[3] = {top_, bottom_, left_};
  for (int i = 0; i < 3; ++i) {
    auto* row = new QHBoxLayout;
    row->addWidget(fields[i]);
    auto* spin = new QVBoxLayout;
    spin->setSpacing(0);
    for (int delta : {+1, -1}) {
      auto* b = new QToolButton(this);
      b->setArrowType(delta > 0 ? Qt::UpArrow : Qt::DownArrow);
      // The button never takes the focus on a click; StepMargin puts it on the field being stepped
      // instead.
      b->setFocusPolicy(Qt::NoFocus);
      b->setFixedSize(16, 11);
      // i and delta are captured by value because both loop variables are gone when the click
      // arrives.
      connect(b, &QToolButton::clicked, this, [this, i, delta] { StepMargin(i, delta); });
      spin->addWidget(b);
    }
    row->addLayout(spin);
    f->addRow(labels[i], row);
  }
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("実行", QDialogButtonBox::AcceptRole);
  buttons->addButton("ｷｬﾝｾﾙ", QDialogButtonBox::RejectRole);
  f->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (Confirm()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Comes last, since SetForm writes into widgets that must all exist by then.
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
    const int v = e->text().trimmed().toInt(&ok);
    return ok ? v : -1;
  };
  o.top_mm = mm(top_);
  o.bottom_mm = mm(bottom_);
  o.left_mm = mm(left_);
  return o;
}

void PrintDialog::StepMargin(int field, int delta) {
  QLineEdit* e = field == 0 ? top_ : field == 1 ? bottom_ : left_;
  e->setFocus();
  bool ok = false;
  int v = e->text().trimmed().toInt(&ok);
  // Text that does not parse or is negative starts from 0, so "abc" gives 1 on up and 50 on down.
  // A value far above the range is not clamped but wraps: 120 gives 0 either way.
  if (!ok || v < 0) v = 0;
  v += delta;
  if (v > 50) v = 0;
  if (v < 0) v = 50;
  e->setText(QString::number(v));
}

bool PrintDialog::Confirm() {
  // The returned code serves twice: as the message number handed to say_, and to pick the field
  // that gets the focus. Any code other than 65 or 66 goes to the left margin.
  const int m = CheckPrintMargins(form());
  if (m == 0) return true;
  if (say_) say_(m);
  (m == 65 ? top_ : m == 66 ? bottom_ : left_)->setFocus();
  return false;
}

AbortDialog::AbortDialog(const QString& title, QWidget* parent) : QDialog(parent) {
  setWindowTitle("印刷");
  setModal(false);
  auto* v = new QVBoxLayout(this);
  label_ = new QLabel("印刷中...", this);
  title_ = new QLabel(title, this);
  title_->setObjectName("title");  // control 580
  title_->setMinimumWidth(240);
  v->addWidget(label_, 0, Qt::AlignHCenter);
  v->addWidget(title_, 0, Qt::AlignHCenter);
  cancel_ = new QPushButton("ｷｬﾝｾﾙ", this);
  v->addWidget(cancel_, 0, Qt::AlignHCenter);
  connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });
  // The size must be settled before the move below, which subtracts half of it from the owner's
  // centre.
  adjustSize();
  if (parent != nullptr) move(parent->geometry().center() - rect().center());
  cancel_->setFocus();
}

QString AbortDialog::label() const { return label_->text(); }
QString AbortDialog::title() const { return title_->text(); }

void AbortDialog::Cancel() {
  if (state_ != 1) return;
  // The state changes before the callback runs, so a second Cancel from inside on_cancel returns
  // at the test above. Nothing here closes the dialog; that is left to its owner.
  state_ = 2;
  if (on_cancel) on_cancel();
}

}  // namespace planner
