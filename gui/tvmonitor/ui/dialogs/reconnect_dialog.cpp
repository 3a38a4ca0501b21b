/*
 * Tells the user that a reconnection is running and reports a cancel by signal, then closes; the
 * attempt itself is run elsewhere.
 */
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
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* cancel = Button(this, row, "キャンセル");
  connect(cancel, &QPushButton::clicked, this, [this] {
    emit cancelled();
    close();
  });
}

void ReconnectDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Centred over the main window.
  if (QWidget* p = parentWidget()) {
    // Both sizes include the window frame. With the main window at left 100 and 800 wide, a dialog
    // 300 wide goes to 100 + 500 / 2 = 350.
    const QRect main = p->frameGeometry();
    const QSize own = frameGeometry().size();
    move(main.left() + (main.width() - own.width()) / 2, main.top() + (main.height() - own.height()) / 2);
  }
}

}  // namespace monitor
