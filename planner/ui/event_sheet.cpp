/*
 * Shows one event start on three tab pages and reads it back. SetForm spreads an EventForm over
 * the fields; form() starts from the copy in form_ and overwrites what the fields cover, so values
 * without a field, such as the number, survive the round trip. The job row's texts are CP932 in
 * the form and Unicode in the fields. The constructor creates the fields before SetForm fills them
 * and, for reference use, disables the inputs last.
 */
#include "planner/ui/event_sheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "planner/core/schedule_rows.h"

namespace planner {
namespace {
QString Q(const std::string& cp932) { return QString::fromStdString(Utf8(cp932)); }
std::string C(const QString& s) { return Cp932(s.toStdString()); }
// Dates are packed as year, month and day in the bits from 16, 8 and 0 up: 0x07E80305 is
// 2024/03/05. Pack is the inverse.
QDate Date(std::uint32_t d) { return QDate(int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF)); }
std::uint32_t Pack(const QDate& d) { return std::uint32_t(d.year()) << 16 | std::uint32_t(d.month()) << 8 | std::uint32_t(d.day()); }
}  // namespace

EventSheet::EventSheet(EventForm form, bool refer, QWidget* parent) : QDialog(parent), form_(std::move(form)) {
  // Number 0 marks a new event start and decides the title before refer is looked at.
  setWindowTitle(form_.number == 0 ? "イベント起動登録" : refer ? "イベント起動参照" : "イベント起動変更");
  auto* top = new QVBoxLayout(this);
  auto* tabs = new QTabWidget(this);
  auto* ep = new QWidget(this);
  auto* ef = new QFormLayout(ep);
  for (int i = 0; i < 5; ++i) {
    ids_[i] = new QLineEdit(ep);
    ids_[i]->setMaxLength(4);
    ef->addRow(QString("イベント起動ID%1:").arg(i + 1), ids_[i]);
  }
  enabled_ = new QCheckBox("有効(&E)", ep);
  period_ = new QCheckBox("有効期間を指定する(&P)", ep);
  begin_ = new QDateEdit(ep);
  end_ = new QDateEdit(ep);
  for (auto* d : {begin_, end_}) {
    d->setDisplayFormat("yyyy/MM/dd");
    d->setDateRange(QDate(1994, 1, 1), QDate(2037, 12, 31));
  }
  ef->addRow(enabled_);
  ef->addRow(period_);
  ef->addRow("開始日:", begin_);
  ef->addRow("終了日:", end_);
  tabs->addTab(ep, "イベント起動");
  auto* jp = new QWidget(this);
  auto* jf = new QFormLayout(jp);
  title_ = new QLineEdit(jp);
  path_ = new QLineEdit(jp);
  parameters_ = new QLineEdit(jp);
  directory_ = new QLineEdit(jp);
  queue_ = new QLineEdit(jp);
  queue_->setMaxLength(15);
  priority_ = new QComboBox(jp);
  priority_->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
  jf->addRow("業務名(&N):", title_);
  jf->addRow("ジョブ名(&J):", path_);
  jf->addRow("パラメータ(&P):", parameters_);
  jf->addRow("ディレクトリ(&D):", directory_);
  jf->addRow("ジョブキュー(&Q):", queue_);
  jf->addRow("優先順位(&R):", priority_);
  tabs->addTab(jp, "ジョブ");
  auto* xp = new QWidget(this);
  auto* xf = new QFormLayout(xp);
  names_ = new QLineEdit(xp);
  xf->addRow("排他業務名（空白区切り）:", names_);
  tabs->addTab(xp, "排他制御");
  top->addWidget(tabs);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  SetForm(form_);
  if (refer) {
    // The pages became descendants of tabs through addTab, so this search must come after it.
    // Disabling just the input fields leaves the tab bar usable, and the pages can still be
    // turned.
    for (QWidget* w : tabs->findChildren<QWidget*>())
      if (qobject_cast<QLineEdit*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QDateEdit*>(w))
        w->setEnabled(false);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
  }
}

void EventSheet::SetForm(const EventForm& f) {
  // The constructor passes form_ itself, which makes this a harmless self-assignment.
  form_ = f;
  // The identifiers are taken as UTF-8 and skip the CP932 conversion that the job row's texts go
  // through.
  for (int i = 0; i < 5; ++i) ids_[i]->setText(QString::fromStdString(f.ids[i]));
  enabled_->setChecked(f.enabled);
  period_->setChecked(f.begin != 0);
  // A begin of 0 means no validity period. The date fields still need a value, so they start from
  // today and the last selectable day.
  begin_->setDate(f.begin ? Date(f.begin) : QDate::currentDate());
  end_->setDate(f.end ? Date(f.end) : QDate(2037, 12, 31));
  title_->setText(Q(f.row.title));
  path_->setText(Q(f.row.path));
  parameters_->setText(Q(f.row.parameters));
  directory_->setText(Q(f.row.directory));
  queue_->setText(Q(f.row.queue));
  priority_->setCurrentIndex(int(f.row.flags & 3));
  QStringList names;
  for (const auto& n : f.row.names) names << Q(n);
  names_->setText(names.join(' '));
}

EventForm EventSheet::form() const {
  EventForm f = form_;
  for (int i = 0; i < 5; ++i) f.ids[i] = ids_[i]->text().trimmed().toStdString();
  f.enabled = enabled_->isChecked();
  // Without the period tick both dates go back as 0, whatever the date fields show.
  f.begin = period_->isChecked() ? Pack(begin_->date()) : 0;
  f.end = period_->isChecked() ? Pack(end_->date()) : 0;
  f.row.title = C(title_->text());
  f.row.path = C(path_->text());
  f.row.parameters = C(parameters_->text());
  f.row.directory = C(directory_->text());
  f.row.queue = C(queue_->text());
  // The priority is the combo index in the low two bits and the other flags stay: flags 0x16 with
  // index 1 become 0x15.
  f.row.flags = (f.row.flags & ~3u) | std::uint32_t(priority_->currentIndex());
  f.row.names.clear();
  // Repeated spaces give no empty names, and names after the tenth are dropped.
  for (const QString& n : names_->text().split(' ', Qt::SkipEmptyParts))
    if (f.row.names.size() < 10) f.row.names.push_back(C(n));
  return f;
}

}  // namespace planner
