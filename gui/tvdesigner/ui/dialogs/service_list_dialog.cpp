/*
 * Fetches the services of a machine while the dialog is being built and lets the user choose one.
 * Callers check filled() before running it and read chosen() after it was accepted. OK, a double
 * click and a direct call all end in accept(), which takes the name from the current row.
 */
#include "gui/tvdesigner/ui/dialogs/service_list_dialog.h"

#include <unistd.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/core/service_control.h"
#include "platform/base/machine.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace designer {

ServiceListDialog::ServiceListDialog(const std::string& machine, bool byServiceName, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("サービス一覧"));
  auto* top = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("取得ﾏｼﾝ："), this));
  machine_ = new QLabel(this);
  row->addWidget(machine_, 1);
  top->addLayout(row);
  top->addWidget(new QLabel(QStringLiteral("ｻｰﾋﾞｽ名を選択してください。"), this));
  list_ = new QListWidget(this);
  list_->setSortingEnabled(true);
  top->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  ok_ = buttons->button(QDialogButtonBox::Ok);
  ok_->setEnabled(false);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The row is -1 when nothing is current, which disables OK again.
  connect(list_, &QListWidget::currentRowChanged, this, [this](int r) { ok_->setEnabled(r >= 0); });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { accept(); });

  // A machine that names this one (its computer or host name, "." or an
  // address of its own) lists this machine's services under 自ﾏｼﾝ.
  std::vector<std::string> names;
  // ListServices returns 0 on success. An own name skips the first query, and a query that fails
  // for another machine falls through to the local one, so the caption shows whose services are
  // listed.
  if (!platform::IsOwnMachineName(machine) && ListServices(machine, byServiceName, &names) == 0) {
    machine_->setText(platform::gui::FromCp932(machine));
    filled_ = true;
  } else if (ListServices("", byServiceName, &names) == 0) {
    machine_->setText(QStringLiteral("自ﾏｼﾝ"));
    filled_ = true;
  }
  for (const std::string& n : names) list_->addItem(platform::gui::FromCp932(n));
}

// The row counts in the sorted order shown, not in the order the names were fetched.
void ServiceListDialog::Choose(int row) { list_->setCurrentRow(row); }

void ServiceListDialog::accept() {
  // With no current row the dialog stays open and chosen_ stays unset.
  if (!list_->currentItem()) return;
  chosen_ = platform::gui::ToCp932(list_->currentItem()->text());
  QDialog::accept();
}

}  // namespace designer
