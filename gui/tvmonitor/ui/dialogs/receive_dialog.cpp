/*
 * Shows a modeless window with a line of text and, if asked for, a bar, both redrawn from one
 * progress object that Update feeds first and then reads. Cancelling emits cancelled() before
 * closing and stops nothing by itself.
 */
#include "gui/tvmonitor/ui/dialogs/receive_dialog.h"

#include <cstdio>
#include <ctime>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

ReceiveDialog::ReceiveDialog(QWidget* parent, bool bar, unsigned long max_jobs)
    : QDialog(parent), progress_(bar, max_jobs) {
  setWindowTitle(Ux("ジョブ情報受信"));
  setModal(false);
  auto* v = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setMinimumWidth(240);
  v->addWidget(text_);
  // Without a bar bar_ stays null, which Update tests.
  if (bar) {
    bar_ = new QProgressBar(this);
    // QProgressBar ignores a value outside its range, so position() has to count from 0 to 20.
    bar_->setRange(0, 20);
    bar_->setTextVisible(false);
    v->addWidget(bar_);
  }
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  cancel->setFocus();
  connect(cancel, &QPushButton::clicked, this, [this] {
    emit cancelled();
    close();
  });
  gui::CenterOnScreen(this);
}

void ReceiveDialog::Update(int what, long count) {
  progress_.Update(what, count);
  text_->setText(Cp(progress_.text()));
  if (bar_) bar_->setValue(progress_.position());
}

QString ReceiveDialog::text() const { return text_->text(); }

}  // namespace monitor
