#include "gui/tvevconsole/ui/env_dialog.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace evconsole {

CEnvDialog::CEnvDialog(const ConsoleSettings& s, const tvbox::BoxCommonExports& common, QWidget* parent)
    : QDialog(parent), base_(s), common_(common) {
  setWindowTitle(QStringLiteral("環境設定"));
  auto* top = new QVBoxLayout(this);
  auto* log = new QGroupBox(QStringLiteral("ﾛｸﾞ設定"));
  auto* lf = new QFormLayout(log);
  rows_ = new QSpinBox;
  rows_->setRange(100, 500);
  rows_->setValue(int(std::clamp<std::uint32_t>(s.log_row_max, 100, 500)));
  auto_ = new QCheckBox(QStringLiteral("ﾛｸﾞの自動更新を行う(&U)"));
  auto_->setChecked(s.update_log != 0);
  interval_ = new QSpinBox;
  interval_->setRange(10, 9999);
  interval_->setSuffix(QStringLiteral(" 秒"));
  interval_->setValue(int(std::clamp<std::uint32_t>(s.log_interval_ms / 1000, 10, 9999)));
  lf->addRow(QStringLiteral("表示ﾛｸﾞ行数(&R)"), rows_);
  lf->addRow(auto_);
  lf->addRow(QStringLiteral("ﾛｸﾞ更新間隔(&I)"), interval_);
  top->addWidget(log);
  auto* filter = new QGroupBox(QStringLiteral("ﾛｸﾞ表示ﾌｨﾙﾀ設定"));
  auto* ff = new QFormLayout(filter);
  value_on_ = new QCheckBox(QStringLiteral("終了値設定(&E)"));
  value_on_->setChecked(s.log_filter & 1);
  low_ = new QLineEdit;
  high_ = new QLineEdit;
  low_->setMaxLength(10);
  high_->setMaxLength(10);
  hex_ = new QRadioButton(QStringLiteral("16進入力(&X)"));
  dec_ = new QRadioButton(QStringLiteral("10進入力(&C)"));
  auto* dec = dec_;
  (s.log_hex == 0 ? hex_ : dec)->setChecked(true);
  const bool hex = s.log_hex == 0;
  hex_base_ = hex;
  connect(hex_, &QRadioButton::clicked, this, [this] { SwitchBase(true); });
  connect(dec_, &QRadioButton::clicked, this, [this] { SwitchBase(false); });
  low_->setText(QString::number(s.log_low, hex ? 16 : 10).toUpper());
  high_->setText(QString::number(s.log_high, hex ? 16 : 10).toUpper());
  show_ = new QRadioButton(QStringLiteral("表示する(&D)"));
  auto* hide = new QRadioButton(QStringLiteral("表示しない(&N)"));
  ((s.log_filter & 2) ? show_ : hide)->setChecked(true);
  auto* range = new QHBoxLayout;
  range->addWidget(low_);
  range->addWidget(new QLabel(QStringLiteral("～")));
  range->addWidget(high_);
  auto* bases = new QHBoxLayout;
  bases->addWidget(hex_);
  bases->addWidget(dec);
  auto* shows = new QHBoxLayout;
  shows->addWidget(show_);
  shows->addWidget(hide);
  auto* base_box = new QWidget;
  base_box->setLayout(bases);
  auto* show_box = new QWidget;
  show_box->setLayout(shows);
  date_on_ = new QCheckBox(QStringLiteral("日付設定(&T)"));
  date_on_->setChecked(s.log_filter & 8);
  date_ = new QDateEdit(QDateTime::fromSecsSinceEpoch(s.log_filter_date).date());
  date_->setDisplayFormat(QStringLiteral("yyyy年MM月dd日"));
  date_->setDateRange(QDate(2001, 1, 1), QDate(2037, 12, 31));
  others_ = new QCheckBox(QStringLiteral("他ﾕｰｻﾞﾛｸﾞ出力(&O)"));
  others_->setChecked(s.log_filter & 16);
  ff->addRow(value_on_);
  ff->addRow(QStringLiteral("終了値範囲(&L)"), range);
  ff->addRow(base_box);
  ff->addRow(show_box);
  ff->addRow(date_on_);
  auto* from = new QHBoxLayout;
  from->addWidget(date_);
  date_label_ = new QLabel(QStringLiteral("以降を表示"));
  from->addWidget(date_label_);
  from->addStretch(1);
  ff->addRow(QStringLiteral("発生日付(&H)"), from);
  ff->addRow(others_);
  top->addWidget(filter);
  // Each check box enables its own controls.
  auto enable = [=, this] {
    interval_->setEnabled(auto_->isChecked());
    for (QWidget* w : {static_cast<QWidget*>(low_), static_cast<QWidget*>(high_), base_box, show_box})
      w->setEnabled(value_on_->isChecked());
    date_->setEnabled(date_on_->isChecked());
    date_label_->setEnabled(date_on_->isChecked());
  };
  enable();
  for (QCheckBox* c : {auto_, value_on_, date_on_}) connect(c, &QCheckBox::toggled, this, enable);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  QPushButton* save_button = buttons->addButton(QStringLiteral("保存(&P)"), QDialogButtonBox::ActionRole);
  connect(save_button, &QPushButton::clicked, this, [this] {
    ConsoleSettings s = base_;
    QString why;
    if (!Take(&s, &why)) {
      if (warn) warn(why);
    } else if (save) {
      save(s);
    }
  });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addWidget(buttons);
}

QString CEnvDialog::CheckExitValues(std::uint32_t* low, std::uint32_t* high, QLineEdit** focus) const {
  // The library's kind: 0 decimal, 1 hexadecimal.
  const std::int32_t kind = hex_base_ ? 1 : 0;
  std::uint32_t values[2] = {0, 0};
  QLineEdit* edits[2] = {low_, high_};
  for (int i = 0; i < 2; ++i) {
    const std::string text = edits[i]->text().toStdString();
    const std::int32_t rc =
        common_.ChkValDeciHex ? common_.ChkValDeciHex(&text, 0xFFFFFFFFu, kind, &values[i]) : std::int32_t(2);
    if (rc != 0) {
      *focus = edits[i];
      return rc == 1   ? QStringLiteral("終了値が未入力です")
             : rc == 3 ? QStringLiteral("終了値が範囲外です")
                       : QStringLiteral("終了値が不正です");
    }
  }
  if (values[1] < values[0]) {
    *focus = low_;
    return QStringLiteral("終了値が不正です");
  }
  *low = values[0];
  *high = values[1];
  return {};
}

void CEnvDialog::SwitchBase(bool to_hex) {
  if (to_hex == hex_base_) return;
  QString why;
  QLineEdit* focus = nullptr;
  std::string texts[2];
  QLineEdit* edits[2] = {low_, high_};
  const std::int32_t kind = hex_base_ ? 1 : 0;
  for (int i = 0; i < 2 && why.isEmpty(); ++i) {
    const std::string text = edits[i]->text().toStdString();
    std::uint32_t v = 0;
    const std::int32_t rc = common_.ChkValDeciHex ? common_.ChkValDeciHex(&text, 0xFFFFFFFFu, kind, &v) : 2;
    if (rc != 0) {
      why = rc == 1   ? QStringLiteral("終了値が未入力です")
            : rc == 3 ? QStringLiteral("終了値が範囲外です")
                      : QStringLiteral("終了値が不正です");
      focus = edits[i];
    } else if (!common_.ConvStrDeciHex || !common_.ConvStrDeciHex(&texts[i], &text, kind)) {
      why = QStringLiteral("終了値が不正です");
      focus = edits[i];
    }
  }
  if (!why.isEmpty()) {
    // The radio goes back to the base the values are in.
    (hex_base_ ? hex_ : dec_)->setChecked(true);
    if (warn) warn(why);
    if (focus) focus->setFocus();
    return;
  }
  low_->setText(QString::fromStdString(texts[0]));
  high_->setText(QString::fromStdString(texts[1]));
  hex_base_ = to_hex;
}

bool CEnvDialog::Take(ConsoleSettings* s, QString* why) {
  s->log_row_max = std::uint32_t(rows_->value());
  s->update_log = auto_->isChecked() ? 1 : 0;
  if (auto_->isChecked()) s->log_interval_ms = std::uint32_t(interval_->value()) * 1000;
  std::uint32_t bits = 0;
  if (value_on_->isChecked()) {
    std::uint32_t low = 0, high = 0;
    QLineEdit* focus = nullptr;
    *why = CheckExitValues(&low, &high, &focus);
    if (!why->isEmpty()) {
      if (focus) focus->setFocus();
      return false;
    }
    s->log_low = low;
    s->log_high = high;
    s->log_hex = hex_base_ ? 0 : 1;
    bits |= 1;
    if (show_->isChecked()) bits |= 2;
  }
  if (date_on_->isChecked()) {
    bits |= 8;
    s->log_filter_date = QDateTime(date_->date(), QTime(0, 0)).toSecsSinceEpoch();
  }
  if (others_->isChecked()) bits |= 16;
  s->log_filter = bits;
  return true;
}

void CEnvDialog::accept() {
  ConsoleSettings s = base_;
  QString why;
  if (!Take(&s, &why)) {
    if (warn) warn(why);
    return;
  }
  QDialog::accept();
}

}  // namespace evconsole
