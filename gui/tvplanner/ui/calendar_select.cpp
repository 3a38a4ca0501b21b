/*
 * Lets the operator pick, create or delete a calendar by the name in one edit field. Selecting a
 * list line only copies its name into that field, and Choose and DeleteNamed both look the field's
 * text up again through Find. The calendar list belongs to the caller and is changed in place, so
 * it must outlive the dialog. A successful Choose leaves an index into it, which the caller reads
 * after the dialog has ended.
 */
#include "gui/tvplanner/ui/calendar_select.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/schedule_rows.h"

namespace planner {

CalendarSelectDialog::CalendarSelectDialog(std::vector<tvcsv::CalendarFile>* calendars, std::uint16_t current,
                                           Notify notify, std::function<int(std::uint16_t)> delete_calendar,
                                           QWidget* parent)
    : QDialog(parent),
      calendars_(calendars),
      current_(current),
      notify_(std::move(notify)),
      delete_(std::move(delete_calendar)) {
  setWindowTitle("カレンダー名選択");
  auto* top = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  name_ = new QLineEdit(this);
  name_->setMaxLength(15);
  // A calendar's name is at most 15 bytes as the service stores it: what
  // is typed or chosen beyond that is cut at a whole character.
  connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Eight two-byte characters pass the 15-character limit but take 16 bytes, so one is chopped,
    // leaving 14. Setting the cut text fires this handler again; that second pass finds nothing to
    // cut and ends.
    QString cut = text;
    while (!cut.isEmpty() && Cp932(cut.toStdString()).size() > 15) cut.chop(1);
    if (cut != text) name_->setText(cut);
  });
  auto* label = new QLabel("ｶﾚﾝﾀﾞｰ名(&N)：", this);
  label->setBuddy(name_);
  top->addWidget(label);
  top->addWidget(name_);
  top->addWidget(list_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* set = buttons->addButton("設定", QDialogButtonBox::AcceptRole);
  QPushButton* del = buttons->addButton("削除", QDialogButtonBox::ActionRole);
  buttons->addButton("ｷｬﾝｾﾙ", QDialogButtonBox::RejectRole);
  set->setDefault(true);
  top->addWidget(buttons);
  connect(set, &QPushButton::clicked, this, [this] { Choose(); });
  connect(del, &QPushButton::clicked, this, [this] { DeleteNamed(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // A line the operator chose names the calendar. The list taking the
  // focus makes a line current without choosing it: the name in the edit
  // (the current calendar's at the opening) stays.
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    const QList<QListWidgetItem*> chosen = list_->selectedItems();
    if (chosen.isEmpty()) return;
    const QString text = chosen.front()->text();
    // Removes the marker Fill put in front: one character for the current calendar, three spaces
    // for the others. Both must change together with Fill, or Find will miss the name.
    name_->setText(text.mid(text.startsWith("★") ? 1 : 3));
  });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this] { Choose(); });
  for (const auto& c : *calendars_)
    if (c.number == current_) name_->setText(QString::fromStdString(Utf8(c.name)));
  Fill();
}

void CalendarSelectDialog::Fill() {
  list_->clear();
  for (const auto& c : *calendars_)
    list_->addItem((c.number == current_ ? QString("★") : QString("   ")) + QString::fromStdString(Utf8(c.name)));
}

// Compares the stored CP932 bytes exactly, so callers convert the edit's text first. Returns -1
// when no name matches.
int CalendarSelectDialog::Find(const std::string& cp932) const {
  for (std::size_t i = 0; i < calendars_->size(); ++i)
    if ((*calendars_)[i].name == cp932) return int(i);
  return -1;
}

// Without a notify function the answer is false, so a question counts as refused and Choose
// creates nothing.
bool CalendarSelectDialog::Say(const std::string& text, Kind kind) {
  Notice n;
  n.kind = kind;
  n.text = text;
  return notify_ ? notify_(n) : false;
}

void CalendarSelectDialog::SetName(const std::string& name) { name_->setText(QString::fromStdString(name)); }

bool CalendarSelectDialog::Choose() {
  const std::string name = Cp932(name_->text().toStdString());
  if (name.empty()) return false;
  int at = Find(name);
  if (at < 0) {
    if (calendars_->size() >= kMaxCalendars) return Say("これ以上カレンダーを登録することはできません。"), false;
    if (!Say("カレンダー：" + Utf8(name) + " を新規に作成します。よろしいですか？<S610>", Kind::Question)) return false;
    // The new entry is added to the caller's list only; created() tells the caller that it was
    // made here.
    calendars_->push_back(NewCalendar(name));
    at = int(calendars_->size()) - 1;
    created_ = true;
  }
  chosen_ = at;
  accept();
  return true;
}

void CalendarSelectDialog::DeleteNamed() {
  const std::string name = Cp932(name_->text().toStdString());
  if (name.empty()) return;
  const int at = Find(name);
  if (at < 0) return void(Say("指定されたカレンダーはありません。<S022>"));
  // Tested before the count, so a sole calendar that is also the current one gets this message.
  if ((*calendars_)[std::size_t(at)].number == current_)
    return void(Say("カレントカレンダーを削除することはできません。<S020>"));
  if (calendars_->size() == 1) return void(Say("これ以上カレンダーを削除することはできません。<S021>"));
  // With no delete function the result is kFailed and the list stays as it is.
  const int rc = delete_ ? delete_((*calendars_)[std::size_t(at)].number) : kFailed;
  if (rc == kLost) {
    lost_ = true;
    reject();
    return;
  }
  if (rc != kDone) return;  // the request showed why
  // Erased only after kDone, so a failed deletion keeps its line and its name in the edit.
  calendars_->erase(calendars_->begin() + at);
  name_->clear();
  Fill();
}

}  // namespace planner
