/*
 * Shows a job's business name and a target queue and asks a yes-or-no question; the dialog moves
 * nothing itself, and the caller learns the answer from the accepted or rejected result.
 */
#include "gui/tvmonitor/ui/dialogs/move_job_dialog.h"

#include <cstdio>
#include <ctime>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

MoveJobDialog::MoveJobDialog(QWidget* parent, const QString& business, const QString& target_queue) : QDialog(parent) {
  setWindowTitle(Ux("ジョブの移動"));
  auto* v = new QVBoxLayout(this);
  // These two labels are kept as members because business() and queue() read the values back from
  // them.
  business_ = new QLabel(business, this);
  queue_ = new QLabel(target_queue, this);
  auto* g = new QGridLayout;
  v->addLayout(g);
  g->addWidget(new QLabel(Ux("業務名:"), this), 0, 0);
  g->addWidget(business_, 0, 1);
  g->addWidget(new QLabel(Ux("移動先ジョブキュー:"), this), 1, 0);
  g->addWidget(queue_, 1, 1);
  v->addWidget(new QLabel(Ux("上記のジョブを移動しますか？"), this));
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* yes = Button(this, row, "はい(&Y)");
  // Enter therefore confirms the move, while Escape rejects as the No button does.
  yes->setDefault(true);
  QPushButton* no = Button(this, row, "いいえ(&N)");
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  gui::CenterOnScreen(this);
}

QString MoveJobDialog::business() const { return business_->text(); }
QString MoveJobDialog::queue() const { return queue_->text(); }

}  // namespace monitor
