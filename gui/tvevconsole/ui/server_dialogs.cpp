#include "gui/tvevconsole/ui/server_dialogs.h"

#include <algorithm>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>

#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace evconsole {
namespace {
using platform::gui::FromCp932;
using platform::gui::ToCp932;

// The names into the list, sorted, leaving out one name (any case) and
// names already there.
void Offer(QComboBox* combo, const std::vector<std::string>& names, const std::string& except) {
  for (const std::string& s : names) {
    const QString q = FromCp932(s);
    if (q.compare(FromCp932(except), Qt::CaseInsensitive) == 0 || combo->findText(q) >= 0) continue;
    combo->addItem(q);
  }
  combo->model()->sort(0);
}
}  // namespace

CConnectDialog::CConnectDialog(const QString& title, const std::vector<std::string>& servers, const std::string& except,
                               std::function<std::vector<std::string>()> discover, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(title);
  auto* top = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("接続ｻｰﾊﾞ(&M)"));
  top->addWidget(label);
  combo_ = new QComboBox;
  label->setBuddy(combo_);
  combo_->setEditable(true);
  combo_->setInsertPolicy(QComboBox::NoInsert);
  // A server's name holds at most 15 bytes: a longer one cannot be typed.
  // One given longer (a settings file edited by hand) is shown whole and
  // refused on OK, never cut into another server's name.
  limit_ = new platform::gui::Cp932ByteLimit(kMaxServer, combo_);
  combo_->lineEdit()->setValidator(limit_);
  discover_ = std::move(discover);
  except_ = except;
  Offer(combo_, servers, except);
  // The first name in sorted order, unless the caller gives a name.
  if (combo_->count() > 0) combo_->setCurrentIndex(0);
  top->addWidget(combo_);
  if (discover_) {
    auto* find = new QPushButton(QStringLiteral("検索"));
    connect(find, &QPushButton::clicked, this, [this] { Search(); });
    top->addWidget(find);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
}

std::string CConnectDialog::server() const { return ToCp932(combo_->currentText().trimmed().toUpper()); }

void CConnectDialog::SetServer(const QString& name) {
  // The limit first, so that the edit holds the whole name and it can be
  // shortened; what is typed never makes it longer.
  limit_->limit = std::max(kMaxServer, int(ToCp932(name).size()));
  combo_->setEditText(name);
}

void CConnectDialog::accept() {
  if (server().size() > std::size_t(kMaxServer)) {
    if (warn) warn(QStringLiteral("15 文字以内で入力してください。"));
    combo_->setFocus();
    return;
  }
  QDialog::accept();
}

void CConnectDialog::Search() {
  combo_->clear();
  const std::vector<std::string> found = discover_ ? discover_() : std::vector<std::string>{};
  if (found.empty()) {
    if (warn) warn(QStringLiteral("接続サーバリストが取得できませんでした"));
    return;
  }
  Offer(combo_, found, except_);
  if (combo_->count() > 0) combo_->setCurrentIndex(0);
}

CEDrivImportDialog::CEDrivImportDialog(const QString& server, const std::vector<std::string>& names, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("ｲﾝﾎﾟｰﾄ"));
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QStringLiteral("ｲﾝﾎﾟｰﾄ対象を選択してください")));
  top->addWidget(new QLabel(server));
  list_ = new QListWidget;
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  for (const std::string& n : names) list_->addItem(FromCp932(n));
  auto* label = new QLabel(QStringLiteral("ｲﾝﾎﾟｰﾄ対象(&O)"));
  label->setBuddy(list_);
  top->addWidget(label);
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
  // At most 256 definitions are imported at once, the first in the list.
  for (int i = 0; i < list_->count() && rows.size() < kMaxImport; ++i)
    if (list_->item(i)->isSelected()) rows.push_back(i);
  return rows;
}

void CEDrivImportDialog::Select(const std::vector<int>& rows) {
  for (int r : rows)
    if (QListWidgetItem* i = list_->item(r)) i->setSelected(true);
}

}  // namespace evconsole
