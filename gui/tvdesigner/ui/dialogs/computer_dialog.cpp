/*
 * Lets the user pick one computer name from a list. The dialog converts the CP932 names to Unicode
 * for display and chosen converts the current row back. ChooseComputerName runs it and hands the
 * result to the caller, with the same string serving as the first choice and as the result.
 */
#include "gui/tvdesigner/ui/dialogs/computer_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

namespace designer {

ComputerNameDialog::ComputerNameDialog(const std::vector<std::string>& names, const std::string& current,
                                       const QString& prompt, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("コンピュータの参照"));
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(prompt, this));
  list_ = new QListWidget(this);
  for (const std::string& n : names) list_->addItem(platform::gui::FromCp932(n));
  top->addWidget(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  // OK is enabled only while a row is current, so accepting by the button always has a name to
  // return.
  auto ok = [this, buttons] { buttons->button(QDialogButtonBox::Ok)->setEnabled(list_->currentItem() != nullptr); };
  connect(list_, &QListWidget::currentItemChanged, this, ok);
  if (!Choose(current)) list_->setCurrentRow(-1);
  // Called once directly, since the current row may not have changed and then no signal has set
  // the button.
  ok();
  PlaceSmallDialog(*this);
}

std::string ComputerNameDialog::chosen() const {
  QListWidgetItem* item = list_->currentItem();
  return item ? platform::gui::ToCp932(item->text()) : std::string();
}

// The first match wins, and the case is ignored: "server1" finds "SERVER1". An empty name matches
// nothing, and on false the current row stays as it was.
bool ComputerNameDialog::Choose(const std::string& name) {
  const QString wanted = platform::gui::FromCp932(name);
  for (int i = 0; i < list_->count(); ++i) {
    if (!wanted.isEmpty() && list_->item(i)->text().compare(wanted, Qt::CaseInsensitive) == 0) {
      list_->setCurrentRow(i);
      return true;
    }
  }
  return false;
}

bool ChooseComputerName(platform::gui::Effects& effects, QWidget* owner, const QString& prompt,
                        const std::vector<std::string>& names, std::string* name) {
  ComputerNameDialog d(names, *name, prompt, owner);
  // An accepted dialog without a name counts as cancelled, and *name keeps its old value.
  if (effects.RunDialog(d) != QDialog::Accepted || d.chosen().empty()) return false;
  *name = d.chosen();
  return true;
}

}  // namespace designer
