/*
 * Collects a server name in one dialog and a choice of import names in the other. Neither acts on
 * the answer: the caller reads server() or selection() once the dialog is accepted.
 */
#include "evconsole/app/server_dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace evconsole {
namespace {
using platform::gui::FromCp932;
using platform::gui::ToCp932;
}  // namespace

CConnectDialog::CConnectDialog(const QString& title, const std::vector<std::string>& servers, const std::string& except,
                               std::function<std::vector<std::string>()> discover, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QStringLiteral("サーバ名(&S)")));
  combo_ = new QComboBox;
  combo_->setEditable(true);
  // Without this, pressing Enter in the edit field would add the typed text to the list.
  combo_->setInsertPolicy(QComboBox::NoInsert);
  combo_->lineEdit()->setMaxLength(15);
  // Captures except by value, because the search button calls offer long after the constructor's
  // arguments are gone.
  auto offer = [this, except](const std::vector<std::string>& names) {
    for (const std::string& s : names) {
      const QString q = FromCp932(s);
      // The excepted server is matched without regard to case, but findText compares exactly, so
      // names that differ only in case are both listed. A repeated search adds no name twice.
      if (q.compare(FromCp932(except), Qt::CaseInsensitive) == 0 || combo_->findText(q) >= 0) continue;
      combo_->addItem(q);
    }
    combo_->model()->sort(0);
  };
  offer(servers);
  top->addWidget(combo_);
  if (discover) {
    auto* find = new QPushButton(QStringLiteral("検索(&F)"));
    // discover runs inside the click, so the dialog does not respond until it returns.
    connect(find, &QPushButton::clicked, this, [discover, offer] { offer(discover()); });
    top->addWidget(find);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
}

std::string CConnectDialog::server() const {
  // The edit field limits characters, while the limit here is 15 bytes of CP932: eight two-byte
  // characters fit the field but make 16 bytes. The result is empty when nothing was entered.
  std::string s = ToCp932(combo_->currentText().trimmed().toUpper());
  return std::string(platform::CutToBytes(s, 15));
}

void CConnectDialog::SetServer(const QString& name) { combo_->setEditText(name); }

CEDrivImportDialog::CEDrivImportDialog(const QString& server, const std::vector<std::string>& names, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("ｲﾝﾎﾟｰﾄ"));
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QStringLiteral("ｲﾝﾎﾟｰﾄ対象を選択してください")));
  top->addWidget(new QLabel(server));
  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // The names keep their given order, unsorted, so that row i is names[i] for the caller of
  // selection().
  for (const std::string& n : names) list_->addItem(FromCp932(n));
  top->addWidget(list_);
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QStringLiteral("ｲﾝﾎﾟｰﾄ(&I)"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("閉じる(&C)"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
}

std::vector<int> CEDrivImportDialog::selection() const {
  std::vector<int> rows;
  for (int i = 0; i < list_->count(); ++i)
    if (list_->item(i)->isSelected()) rows.push_back(i);
  return rows;
}

// Adds to the present selection without clearing it; item() gives null for a row outside the list,
// which is skipped.
void CEDrivImportDialog::Select(const std::vector<int>& rows) {
  for (int r : rows)
    if (QListWidgetItem* i = list_->item(r)) i->setSelected(true);
}

}  // namespace evconsole
