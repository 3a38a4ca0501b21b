/*
 * Asks for a zoom percentage, for the layout screen or for printing, with the form's print flag
 * choosing the captions. The up-down control keeps its own steps in range, but typed text is
 * judged only in accept(), through the form's Store(). A refusal shows its message and keeps the
 * dialog open.
 */
#include "gui/tvdesigner/ui/dialogs/zoom_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

ZoomDialog::ZoomDialog(const ZoomForm& form, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), form_(form) {
  setWindowTitle(form_.print ? QStringLiteral("印刷倍率設定") : QStringLiteral("レイアウト画面倍率設定"));
  auto* f = new QFormLayout(this);
  percent_ = new QLineEdit(QString::number(form_.percent), this);
  percent_->setMaxLength(3);
  // The field with its up-down control, which steps within 20 to 200.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(percent_, 1);
  row->addWidget(UpDownControl(this, [this](int delta) {
    bool ok = false;
    const int now = percent_->text().trimmed().toInt(&ok);
    // Text that is no number becomes 20 whatever the step. Otherwise the step is added first and
    // then limited: 200 plus 1 stays 200, and a typed 5 plus 1 becomes 20.
    percent_->setText(QString::number(std::clamp(ok ? now + delta : 20, 20, 200)));
  }));
  f->addRow(form_.print ? QStringLiteral("印刷倍率設定(&S)") : QStringLiteral("ﾚｲｱｳﾄ倍率設定(&S)"), row);
  // A row made of a layout gets no buddy from QFormLayout, so without this the label's &S shortcut
  // would not reach the field.
  if (auto* label = qobject_cast<QLabel*>(f->labelForField(row))) label->setBuddy(percent_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  f->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  PlaceSmallDialog(*this);
}

void ZoomDialog::SetText(const QString& text) { percent_->setText(text); }

void ZoomDialog::accept() {
  form_.text = percent_->text().trimmed().toStdString();
  // An emptied field is no percentage either.
  if (int m = form_.text.empty() ? 72 : form_.Store()) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  QDialog::accept();
}

// The caller's form is replaced only after OK, so text refused before a Cancel does not reach it.
bool RunZoomDialogFor(QWidget* owner, platform::gui::Effects& effects, ZoomForm* form) {
  ZoomDialog dialog(*form, effects, owner);
  if (effects.RunDialog(dialog) != QDialog::Accepted) return false;
  *form = dialog.form();
  return true;
}

}  // namespace designer
