/*
 * Shows a caption and two lines of text beside running work, without blocking the other windows,
 * and reports the user's wish to stop through the cancelled signal. The work itself is not touched
 * here; whoever runs it has to listen to the signal or look at state().
 */
#include "gui/tvmonitor/ui/dialogs/abort_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

AbortDialog::AbortDialog(QWidget* parent, const AbortForm& form) : QDialog(parent) {
  setWindowTitle(form.caption);
  setModal(false);
  auto* v = new QVBoxLayout(this);
  label_ = new QLabel(form.label, this);
  text_ = new QLabel(form.text, this);
  text_->setMinimumWidth(240);
  v->addWidget(label_);
  v->addWidget(text_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  row->addStretch();
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  row->addStretch();
  connect(cancel, &QPushButton::clicked, this, &AbortDialog::Cancel);
  gui::CenterOnScreen(this);
}

AbortForm AbortDialog::form() const { return {windowTitle(), label_->text(), text_->text()}; }

void AbortDialog::Cancel() {
  // Makes the cancellation happen once: a second click or call finds state 2 and emits nothing
  // more.
  if (state_ != 1) return;
  state_ = 2;
  emit cancelled();
  close();
}

}  // namespace monitor
