/*
 * Asks for the width of one column kind and keeps it only when it is a whole number within that
 * kind's range. The OK button passes the typed text to Confirm and closes the dialog on true; the
 * caller then reads width(), which stays at the initial value until a Confirm succeeds.
 */
#include "gui/tvmonitor/ui/dialogs/column_width_dialog.h"

#include <cstdio>
#include <ctime>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

ColumnWidthDialog::ColumnWidthDialog(gui::Effects& effects, QWidget* parent, int kind, int width)
    : QDialog(parent), effects_(effects), kind_(kind), width_(width) {
  setWindowTitle(U("桁数"));
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel(Cp(ColumnDialogTitle(kind)), this), 0, 0, 1, 2);
  auto* label = new QLabel(U("桁数(&L)"), this);
  g->addWidget(label, 1, 0);
  edit_ = new QLineEdit(QString::number(width), this);
  edit_->setObjectName("width");
  label->setBuddy(edit_);
  // The arrows step within the kind's range; typing stays free, for OK to
  // check.
  const auto [lo, hi] = WidthRange(kind);
  QWidget* spin = nullptr;
  g->addWidget(WithSpin(edit_, "spin", lo, hi, &spin), 1, 1);
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(QDialogButtonBox::Ok);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, 2, 0, 1, 2);
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Confirm(edit_->text())) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  gui::CenterOnScreen(this);
}

bool ColumnWidthDialog::Confirm(const QString& typed) {
  bool ok = false;
  // Blanks around the number are allowed; an empty field or a text such as "12a" leaves ok false
  // and is refused like a number out of range.
  const int v = typed.trimmed().toInt(&ok);
  const auto [lo, hi] = WidthRange(kind_);
  if (!ok || v < lo || v > hi) {
    Message(effects_, this, 167);
    return false;
  }
  width_ = v;
  return true;
}

}  // namespace monitor
