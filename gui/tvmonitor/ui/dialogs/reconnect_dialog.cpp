#include "gui/tvmonitor/ui/dialogs/reconnect_dialog.h"

#include <cstdio>
#include <ctime>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

ReconnectDialog::ReconnectDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(U("再接続中"));
  setModal(false);
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(U("TAVOサーバと再接続しています"), this));
  attempt_ = new QLabel(this);
  v->addWidget(attempt_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* cancel = Button(this, row, "キャンセル");
  connect(cancel, &QPushButton::clicked, this, [this] {
    emit cancelled();
    close();
  });
}

void ReconnectDialog::setAttempt(int n, int of) { attempt_->setText(QString("%1 / %2").arg(n).arg(of)); }

}  // namespace monitor
