/*
 * Edits one event-start record on three tabs. SetForm spreads a form over the widgets and form()
 * gathers it again on top of the form given last, so values without a widget pass through
 * unchanged. Record text is CP932 and is converted on the way in and out. The job page and the
 * exclusive page do their own editing; the sheet wires them together, checks the job before
 * accepting, and clears one page at a time.
 */
#include "gui/tvplanner/ui/event_sheet.h"

#include <ctime>

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/exclusive_page.h"
#include "gui/tvplanner/ui/job_page.h"
#include "platform/gui/byte_limit.h"

namespace planner {
namespace {
QString Q(const std::string& cp932) { return QString::fromStdString(Utf8(cp932)); }
std::string C(const QString& s) { return Cp932(s.toStdString()); }

// Splits the packed fields for the job page: the low two bits of flags are the priority, and
// 0x1000 is inverted, set meaning no append. A timeout of 135 minutes becomes 2 hours 15.
SheetJob JobOf(const tvcsv::EventStartRow& r) {
  SheetJob j;
  j.title = Utf8(r.title);
  j.path = Utf8(r.path);
  j.parameters = Utf8(r.parameters);
  j.directory = Utf8(r.directory);
  j.queue = Utf8(r.queue);
  j.output = Utf8(r.output);
  j.priority = int(r.flags & 3);
  j.watch_output = (r.flags & 0x100) != 0;
  j.append = (r.flags & 0x1000) == 0;
  j.timeout_h = int(r.timeout / 60);
  j.timeout_m = int(r.timeout % 60);
  j.start_mode = r.start_mode;
  return j;
}

// The reverse of JobOf, and the two must change together. flags is built anew from three values:
// priority 2 with output watched and no append gives 0x1102.
void PutJob(const SheetJob& j, tvcsv::EventStartRow* r) {
  r->title = Cp932(j.title);
  r->path = Cp932(j.path);
  r->parameters = Cp932(j.parameters);
  r->directory = Cp932(j.directory);
  r->queue = Cp932(j.queue);
  r->output = Cp932(j.output);
  r->flags = std::uint32_t(j.priority & 3) | (j.watch_output ? 0x100u : 0u) | (j.append ? 0u : 0x1000u);
  r->timeout = std::uint32_t(j.timeout_h) * 60 + std::uint32_t(j.timeout_m);
  r->start_mode = std::uint16_t(j.start_mode);
}
}  // namespace

EventSheet::EventSheet(EventForm form, bool refer, const std::string& server, QWidget* parent)
    : QDialog(parent), form_(std::move(form)), server_(server), job_(std::make_unique<JobFields>()) {
  const bool registering = form_.number == 0 && !refer;
  setWindowTitle(registering ? "イベント起動登録" : refer ? "イベント起動参照" : "イベント起動変更");
  auto* top = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  // The job page first.
  auto* jp = new QWidget(this);
  auto* jf = new QFormLayout(jp);
  job_->Build(jf, jp);
  // The page receives the addresses of pickers_ and server_, members that must stay in place while
  // the page uses them.
  job_->Wire(this, &pickers_, &server_);
  tabs_->addTab(jp, "業務");
  // The event-start page.
  auto* ep = new QWidget(this);
  auto* ef = new QFormLayout(ep);
  const char* marks = "ABCDE";
  for (int i = 0; i < 5; ++i) {
    ids_[i] = new QLineEdit(ep);
    // The limit counts CP932 bytes, not characters, so four single-byte or two double-byte
    // characters fit.
    ids_[i]->setValidator(new platform::gui::Cp932ByteLimit(4, ids_[i]));
    ids_[i]->setObjectName(QString("id%1").arg(i + 1));
    // 0xFF11 is the full-width digit 1, so the third row is labelled with a full-width 3 and the
    // shortcut Alt+C.
    ef->addRow(QString("ｲﾍﾞﾝﾄ起動ID%1(&%2)：").arg(QChar(0xFF11 + i)).arg(QChar(marks[i])), ids_[i]);
  }
  enabled_ = new QCheckBox("ｲﾍﾞﾝﾄ起動を有効にする(&Y)", ep);
  period_ = new QCheckBox("期間設定(&L)", ep);
  begin_ = new DateFields(ep);
  end_ = new DateFields(ep);
  const std::uint32_t today = TodayPacked();
  for (DateFields* d : {begin_, end_}) {
    d->SetLowest(today);         // the down arrow stops at today
    d->SetLowestOnLeave(false);  // a typed date is held only to 1994..2037
  }
  ef->addRow(enabled_);
  ef->addRow(period_);
  auto* pl = new QHBoxLayout;
  from_ = new QLabel("から", ep);
  to_ = new QLabel("まで", ep);
  pl->addWidget(begin_);
  pl->addWidget(from_);
  pl->addWidget(end_);
  pl->addWidget(to_);
  pl->addStretch();
  ef->addRow(pl);
  tabs_->addTab(ep, "ｲﾍﾞﾝﾄ起動");
  connect(period_, &QCheckBox::toggled, this, [this] { FollowPeriod(); });
  // The exclusive business names: the page of the registration sheet.
  names_ = new ExclusivePage(refer, this);
  // Both are taken once, from the form given at opening; a later SetForm does not renew them.
  former_title_ = Q(form_.row.title);
  record_names_ = form_.row.names;
  tabs_->addTab(names_, "排他制御");
  connect(tabs_, &QTabWidget::currentChanged, this, [this, changing = !registering && !refer](int page) {
    // Page 2 is the exclusive page by the order of the addTab calls. The offer is made again at
    // each switch to it, because the title may have been edited on the job page meanwhile.
    if (page == 2) names_->Offer(job_->title->text(), former_title_, changing);
  });
  top->addWidget(tabs_);

  // The buttons in the order 登録, 終了, ｸﾘｱ, ﾍﾙﾌﾟ, whatever the style's
  // own order of roles.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  QPushButton* ok = new QPushButton(registering ? "登録" : "変更", this);
  QPushButton* cancel = new QPushButton(registering || refer ? "終了" : "キャンセル", this);
  ok->setDefault(true);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  if (registering) {
    QPushButton* clear = new QPushButton("ｸﾘｱ", this);
    // Without this, the button would become the default while focused and Enter would clear the
    // page.
    clear->setAutoDefault(false);
    buttons->addWidget(clear);
    connect(clear, &QPushButton::clicked, this, [this] { ClearPage(); });
  }
  // Alt+B goes to the job page.
  connect(new QShortcut(QKeySequence("Alt+B"), this), &QShortcut::activated, this,
          [this] { tabs_->setCurrentIndex(0); });
  QPushButton* help = new QPushButton(" ﾍﾙﾌﾟ ", this);
  help->setAutoDefault(false);
  buttons->addWidget(help);
  connect(help, &QPushButton::clicked, this, [this, registering, refer] {
    if (on_help) on_help(registering ? 12321 : refer ? 12325 : 12322);
  });
  top->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, [this] {
    // The job reaches the system as typed.
    if (const std::string refusal = job_->Unfaithful(); !refusal.empty()) {
      Notice n;
      n.text = refusal;
      if (notify_) notify_(n);
      return;
    }
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  // Must come after the widgets are built, since it writes to the three pages, and before the
  // read-only block, since FollowPeriod enables the date fields again.
  SetForm(form_);
  if (refer) {
    ok->hide();
    job_->SetReadOnly(true);
    for (QLineEdit* e : ids_) e->setReadOnly(true);
    begin_->SetReadOnly(true);
    end_->SetReadOnly(true);
    enabled_->setEnabled(false);
    period_->setEnabled(false);
  }
}

// Defined here because the unique_ptr needs the complete JobFields type to delete it, and the
// header just declares it.
EventSheet::~EventSheet() = default;

void EventSheet::FollowPeriod() {
  const bool on = period_->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(begin_), static_cast<QWidget*>(end_), static_cast<QWidget*>(from_),
                     static_cast<QWidget*>(to_)})
    w->setEnabled(on);
}

void EventSheet::SetForm(const EventForm& f) {
  // The constructor passes form_ itself, so this may be a self-assignment, which leaves the form
  // as it is.
  form_ = f;
  for (int i = 0; i < 5; ++i) ids_[i]->setText(QString::fromStdString(f.ids[i]));
  enabled_->setChecked(f.enabled);
  const std::uint32_t today = TodayPacked();
  // Without a period the fields show today and the default end.
  period_->setChecked(f.begin != 0 || f.end != 0);
  begin_->SetDate(f.begin ? f.begin : today);
  end_->SetDate(f.end ? f.end : DefaultPeriodEnd(today));
  // toggled is sent just when the box changes state, so the fields are matched to it explicitly.
  FollowPeriod();
  job_->Set(JobOf(f.row));
  QStringList names;
  for (const auto& n : f.row.names) names << Q(n);
  names_->SetNames(names);
}

void EventSheet::SetBusinessNames(const std::vector<std::string>& names) {
  QStringList list;
  for (const auto& n : names) list << QString::fromStdString(n);
  names_->SetBusinessNames(list);
}

void EventSheet::SetNotify(Notify notify) {
  // Copied here first, then moved into the page; the other order would leave the sheet with an
  // empty notifier.
  notify_ = notify;
  names_->SetNotify(std::move(notify));
}

EventForm EventSheet::form() const {
  EventForm f = form_;
  for (int i = 0; i < 5; ++i) f.ids[i] = ids_[i]->text().trimmed().toStdString();
  f.enabled = enabled_->isChecked();
  // A period switched off is returned as 0 and 0, whatever the disabled fields show.
  f.begin = period_->isChecked() ? begin_->date() : 0;
  f.end = period_->isChecked() ? end_->date() : 0;
  PutJob(job_->Get(), &f.row);
  // The names are replaced as a whole by the page's list, not added to the record's.
  f.row.names.clear();
  for (const QString& n : names_->Names()) f.row.names.push_back(C(n));
  return f;
}

void EventSheet::ClearPage() {
  // Starts from what is on the sheet now, so the pages not cleared keep their unsaved entries
  // through SetForm.
  EventForm f = form();
  switch (tabs_->currentIndex()) {
    case 0:
      f.row.title.clear(), f.row.path.clear(), f.row.parameters.clear(), f.row.directory.clear();
      f.row.output.clear(), f.row.queue.clear();
      // Sets priority 2, keeps the append bit and drops the watch bit: 0x1101 becomes 0x1002.
      f.row.flags = 2 | (f.row.flags & 0x1000), f.row.timeout = 0, f.row.start_mode = 0;
      break;
    case 1:
      for (auto& id : f.ids) id.clear();
      // Zero dates make SetForm untick the period and show today and the default end.
      f.enabled = true, f.begin = 0, f.end = 0;
      break;
    default: {
      // The exclusive-control page shows the record's names again and
      // offers the entry's own business name as at opening; the other
      // pages stay as they are.
      QStringList names;
      for (const auto& n : record_names_) names << Q(n);
      names_->SetNames(names);
      names_->Offer(job_->title->text(), former_title_, false);
      return;
    }
  }
  SetForm(f);
}

void EventSheet::ShowPage(int page) { tabs_->setCurrentIndex(page); }

}  // namespace planner
