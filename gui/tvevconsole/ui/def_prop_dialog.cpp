#include "gui/tvevconsole/ui/def_prop_dialog.h"

#include <algorithm>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "gui/tvevconsole/core/def_props.h"
#include "gui/tvevconsole/core/document.h"
#include "gui/tvevconsole/ui/def_tree_view.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"
#include "platform/gui/up_down_edit.h"

namespace evconsole {
namespace {
using platform::gui::FromCp932;
using platform::gui::ToCp932;
}  // namespace

CEDrivPropDialog::CEDrivPropDialog(const CEveDrivData& def, const CMapEveDriv& map, bool editable,
                                   const std::string& me, const std::string& machine,
                                   const tvbox::BoxCommonExports& common, QWidget* parent)
    : QDialog(parent), def_(def), map_(map) {
  if (auto* chk = common.ChkNumStr)
    check_ = [chk](const std::string& text, std::uint32_t max) { return chk(&text, max); };
  setWindowTitle(QStringLiteral("ｲﾍﾞﾝﾄ定義ﾌﾟﾛﾊﾟﾃｨ"));
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  name_ = new QLineEdit;
  // 128 bytes of the name as it is stored, not 128 characters: a
  // full-width name takes half as many. The limit holds what is typed; a
  // longer name the definition already has is shown whole and kept.
  name_->setValidator(new platform::gui::Cp932ByteLimit(128, name_));
  form->addRow(QStringLiteral("名称(&E)"), name_);
  top->addLayout(form);
  auto* retry = new QGroupBox(QStringLiteral("ﾘﾄﾗｲ設定"));
  auto* rf = new QFormLayout(retry);
  // The count is typed (digits, at most four) and checked on OK; its
  // arrows step it within 0 to 1000.
  count_ = new platform::gui::UpDownEdit(0, 1000, 4);
  count_->edit()->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), count_));
  interval_ = new QLineEdit;
  unit_ = new QComboBox;
  unit_->addItems({QStringLiteral("分"), QStringLiteral("秒"), QStringLiteral("ミリ秒")});
  auto* count_row = new QHBoxLayout;
  count_row->addWidget(count_);
  count_row->addWidget(new QLabel(QStringLiteral("回")));
  count_row->addStretch();
  rf->addRow(QStringLiteral("回数(&N)"), count_row);
  auto* row = new QHBoxLayout;
  row->addWidget(interval_);
  row->addWidget(unit_);
  rf->addRow(QStringLiteral("間隔(&S)"), row);
  top->addWidget(retry);
  auto* status = new QGroupBox(QStringLiteral("ｽﾃｰﾀｽ"));
  auto* sf = new QFormLayout(status);
  const DefStatusLines lines = StatusLinesOf(def, me, machine);
  sf->addRow(QStringLiteral("状態:"), new QLabel(FromCp932(lines.state)));
  sf->addRow(FromCp932(lines.user_label), new QLabel(FromCp932(lines.user)));
  sf->addRow(FromCp932(lines.machine_label), new QLabel(FromCp932(lines.machine)));
  sf->addRow(QStringLiteral("ﾎﾞｯｸｽ数:"), new QLabel(QString::number(def.Boxes().size())));
  sf->addRow(QStringLiteral("論理線数:"), new QLabel(QString::number(def.Lines().size())));
  top->addWidget(status);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
  SetForm(FormOf(def));
  // A unit chosen from the list: the interval is checked in the unit it
  // was typed in, then converted (remainders dropped).
  connect(unit_, &QComboBox::activated, this, [this](int unit) { OnUnitSelected(unit); });
  if (!editable) {
    // Read-only: the name with its label and the whole retry group (its
    // labels, fields and unit list); the status and the buttons stay.
    name_->setEnabled(false);
    if (QWidget* label = form->labelForField(name_)) label->setEnabled(false);
    retry->setEnabled(false);
  }
}

DefPropsForm CEDrivPropDialog::form() const {
  DefPropsForm f;
  f.name = ToCp932(name_->text());
  f.retry_count = count_->edit()->text().toStdString();
  f.interval = interval_->text().toStdString();
  f.unit = unit_->currentIndex();
  return f;
}

void CEDrivPropDialog::SetForm(const DefPropsForm& f) {
  name_->setText(FromCp932(f.name));
  // A count the definition holds is shown whole, even past four digits.
  count_->edit()->setMaxLength(std::max(4, int(f.retry_count.size())));
  count_->edit()->setText(QString::fromStdString(f.retry_count));
  unit_shown_ = f.unit;
  const QSignalBlocker block(unit_);
  unit_->setCurrentIndex(f.unit);
  SetUnitLimits(f.unit);
  interval_->setText(QString::fromStdString(f.interval));
}

void CEDrivPropDialog::SetUnitLimits(int unit) { interval_->setMaxLength(unit == 2 ? 9 : 6); }

bool CEDrivPropDialog::CheckInterval(int unit) {
  const std::string why = evconsole::CheckInterval(interval_->text().toStdString(), unit, check_);
  if (why.empty()) return true;
  if (warn) warn(FromCp932(why));
  interval_->setFocus();
  return false;
}

void CEDrivPropDialog::ChangeUnit(int from) {
  const int to = unit_->currentIndex();
  const std::uint32_t v = interval_->text().toUInt();
  SetUnitLimits(to);
  interval_->setText(QString::number(ToUnit(v, from, to)));
}

void CEDrivPropDialog::OnUnitSelected(int unit) {
  if (unit == unit_shown_) return;
  if (!CheckInterval(unit_shown_)) {
    const QSignalBlocker block(unit_);
    unit_->setCurrentIndex(unit_shown_);
    return;
  }
  ChangeUnit(unit_shown_);
  unit_shown_ = unit;
}

void CEDrivPropDialog::accept() {
  const std::string why = CheckForm(form(), def_, map_, check_);
  if (!why.empty()) {
    if (warn) warn(FromCp932(why));
    if (why.find("リトライ間隔") != std::string::npos) interval_->setFocus();
    else if (!CheckRetryCount(form().retry_count).empty()) count_->setFocus();
    else name_->setFocus();
    return;
  }
  QDialog::accept();
}

}  // namespace evconsole
