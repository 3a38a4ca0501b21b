/*
 * Asks the server for the machines of one queue through TavoEnumRelMachine2 and shows their names.
 * The constructor only stores the two names and lays out an empty window. The server is not
 * contacted until Fill runs, and its code tells the caller whether the list can be used.
 */
#include "libs/tvdialogs/related_machines_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "libs/TAVO/tavo.h"
#include "platform/gui/gui.h"

namespace tvdialogs {

namespace gui = platform::gui;

RelatedMachinesDialog::RelatedMachinesDialog(QWidget* owner, std::string server, std::string queue)
    : QDialog(owner), server_(std::move(server)), queue_(std::move(queue)) {
  setWindowTitle("関連ﾏｼﾝ一覧");
  auto* caption = new QLabel("ｼﾞｮﾌﾞｷｭｰ:");
  queue_label_ = new QLabel;
  queue_label_->setObjectName("queue");
  queue_label_->setAlignment(Qt::AlignCenter);
  list_ = new QListWidget;
  list_->setObjectName("machines");
  auto* ok = new QPushButton("OK");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { done(0); });
  // Adding the widgets to this layout makes the dialog their parent, so Qt deletes them together
  // with it.
  auto* v = new QVBoxLayout(this);
  v->addWidget(caption);
  v->addWidget(queue_label_);
  v->addWidget(list_);
  v->addWidget(ok, 0, Qt::AlignHCenter);
}

std::uint32_t RelatedMachinesDialog::Fill() {
  list_->clear();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const TAVO_DWORD rc = TavoEnumRelMachine2(
      server_.c_str(), queue_.c_str(),
      [](const char* name, void* user) -> TAVO_LONG {
        static_cast<QListWidget*>(user)->addItem(gui::FromCp932(name));
        return 0;  // go on: every machine is listed
      },
      list_);
  QApplication::restoreOverrideCursor();
  if (rc != 0) {
    // The error may come after some names were added, so a partial list is dropped.
    list_->clear();
    return rc;
  }
  queue_label_->setText(gui::FromCp932(queue_));
  return 0;
}

}  // namespace tvdialogs
