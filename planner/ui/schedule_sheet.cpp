#include "planner/ui/schedule_sheet.h"

#include <ctime>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "planner/core/schedule_rows.h"
#include "planner/ui/job_page.h"
#include "planner/ui/month_view.h"

namespace planner {
namespace {

QSpinBox* Spin(int lo, int hi, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setRange(lo, hi);
  return s;
}

const char* const kKinds[] = {"毎日", "毎週", "毎月", "毎年", "特定日", "月末"};
const char* const kWeekdays[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};

}  // namespace

struct ScheduleSheet::Pages {
  SheetForm form;
  std::vector<tvcsv::CalendarFile> calendars;
  // Schedule page.
  QListWidget* rules = nullptr;
  QComboBox* kind = nullptr;
  QSpinBox *year, *month, *day, *hour, *minute, *offset, *every_h, *every_m, *every_s, *count, *end_h, *end_m;
  QComboBox* weekday;
  QCheckBox* weeks[5];
  QCheckBox *backwards, *working_days, *until, *watch_all, *time_priority;
  QDateEdit *begin, *end;
  QCheckBox* no_end;
  QComboBox* shift;
  MonthView* month_view;
  QLabel* month_title;
  int shown_year = 0, shown_month = 0;
  // Calendar page.
  QListWidget* calendar_list;
  QCheckBox *calendars_or, *shift_once;
  // Job, notification, exclusive, options.
  JobFields job, missed;
  JobPickers pickers = LibraryPickers();
  std::string server;
  QCheckBox *notice_start, *notice_end, *notice_error, *notice_missed, *missed_job;
  QListWidget* names;
  QComboBox* name_choice;

  SheetRule RuleFromEditor() const {
    SheetRule r;
    r.kind = kind->currentIndex();
    r.year = year->value();
    r.month = month->value();
    r.day = day->value();
    r.weekday = weekday->currentIndex();
    r.weeks = 0;
    for (int k = 0; k < 5; ++k)
      if (weeks[k]->isChecked()) r.weeks |= 1u << k;
    r.hour = hour->value();
    r.minute = minute->value();
    r.offset = offset->value();
    r.backwards = backwards->isChecked();
    r.working_days = working_days->isChecked();
    r.every_h = every_h->value();
    r.every_m = every_m->value();
    r.every_s = every_s->value();
    r.until = until->isChecked();
    r.count = count->value();
    r.end_h = end_h->value();
    r.end_m = end_m->value();
    r.watch_all = watch_all->isChecked();
    r.time_priority = time_priority->isChecked();
    return r;
  }
  void EditorFromRule(const SheetRule& r) {
    kind->setCurrentIndex(r.kind);
    year->setValue(std::max(1994, r.year));
    month->setValue(std::max(1, r.month));
    day->setValue(std::max(1, std::min(31, r.day)));
    weekday->setCurrentIndex(r.weekday);
    for (int k = 0; k < 5; ++k) weeks[k]->setChecked(r.weeks & (1u << k));
    hour->setValue(r.hour);
    minute->setValue(r.minute);
    offset->setValue(r.offset);
    backwards->setChecked(r.backwards);
    working_days->setChecked(r.working_days);
    every_h->setValue(r.every_h);
    every_m->setValue(r.every_m);
    every_s->setValue(r.every_s);
    until->setChecked(r.until);
    count->setValue(r.count);
    end_h->setValue(r.end_h);
    end_m->setValue(r.end_m);
    watch_all->setChecked(r.watch_all);
    time_priority->setChecked(r.time_priority);
  }
  void ShowRules() {
    rules->clear();
    for (const auto& r : form.rules) {
      ScheduleListRow row;
      row.entry.rules = {PackRule(r)};
      row.kind = r.kind;
      char t[16];
      std::snprintf(t, sizeof t, " %02d:%02d", r.hour, r.minute);
      rules->addItem(QString::fromStdString(ColumnText(row, 0, false)) + t);
    }
  }
  void ShowMonth() {
    if (shown_year == 0) return;
    tvcsv::ScheduleRow row = RowFromSheet(form);
    month_view->SetMatrix(BuildEntryMonth(row, calendars, shown_year, shown_month));
    month_title->setText(QString("%1年%2月").arg(shown_year).arg(shown_month, 2, 10, QChar('0')));
  }
};

ScheduleSheet::ScheduleSheet(SheetForm form, const std::vector<tvcsv::CalendarFile>& calendars,
                             std::vector<std::string> business_names, QWidget* parent)
    : QDialog(parent), p_(std::make_unique<Pages>()) {
  Pages& p = *p_;
  p.calendars = calendars;
  setWindowTitle(form.mode == SheetMode::kRegister ? "スケジュール登録" : form.mode == SheetMode::kChange ? "スケジュール変更" : "スケジュール参照");
  auto* top = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  top->addWidget(tabs_);

  // Schedule page.
  auto* sp = new QWidget(this);
  auto* sl = new QHBoxLayout(sp);
  auto* left = new QVBoxLayout;
  p.rules = new QListWidget(sp);
  left->addWidget(new QLabel("スケジュール(&S):", sp));
  left->addWidget(p.rules);
  auto* rf = new QFormLayout;
  p.kind = new QComboBox(sp);
  for (const char* k : kKinds) p.kind->addItem(k);
  p.year = Spin(1994, 2037, sp);
  p.month = Spin(1, 12, sp);
  p.day = Spin(1, 31, sp);
  auto* dl = new QHBoxLayout;
  dl->addWidget(p.year);
  dl->addWidget(new QLabel("年", sp));
  dl->addWidget(p.month);
  dl->addWidget(new QLabel("月", sp));
  dl->addWidget(p.day);
  dl->addWidget(new QLabel("日", sp));
  p.weekday = new QComboBox(sp);
  for (const char* w : kWeekdays) p.weekday->addItem(w);
  auto* wl = new QHBoxLayout;
  for (int k = 0; k < 5; ++k) {
    p.weeks[k] = new QCheckBox(QString("第%1").arg(k + 1), sp);
    wl->addWidget(p.weeks[k]);
  }
  p.hour = Spin(0, 23, sp);
  p.minute = Spin(0, 59, sp);
  auto* tl = new QHBoxLayout;
  tl->addWidget(p.hour);
  tl->addWidget(new QLabel(":", sp));
  tl->addWidget(p.minute);
  p.offset = Spin(0, 99, sp);
  p.backwards = new QCheckBox("前(-)", sp);
  p.working_days = new QCheckBox("稼働日", sp);
  auto* ol = new QHBoxLayout;
  ol->addWidget(p.offset);
  ol->addWidget(p.backwards);
  ol->addWidget(p.working_days);
  p.every_h = Spin(0, 23, sp);
  p.every_m = Spin(0, 59, sp);
  p.every_s = Spin(0, 59, sp);
  auto* el = new QHBoxLayout;
  el->addWidget(p.every_h);
  el->addWidget(p.every_m);
  el->addWidget(p.every_s);
  p.until = new QCheckBox("終了時刻(&E)", sp);
  p.count = Spin(0, 9999, sp);
  p.end_h = Spin(0, 23, sp);
  p.end_m = Spin(0, 59, sp);
  auto* ul = new QHBoxLayout;
  ul->addWidget(new QLabel("回数", sp));
  ul->addWidget(p.count);
  ul->addWidget(p.until);
  ul->addWidget(p.end_h);
  ul->addWidget(p.end_m);
  p.watch_all = new QCheckBox("周期ｼﾞｮﾌﾞを全て監視する", sp);
  p.time_priority = new QCheckBox("起動時刻を優先", sp);
  rf->addRow("種別(&K):", p.kind);
  rf->addRow("日付:", dl);
  rf->addRow("曜日(&W):", p.weekday);
  rf->addRow("週:", wl);
  rf->addRow("時刻(&T):", tl);
  rf->addRow("±n日:", ol);
  rf->addRow("周期(時分秒):", el);
  rf->addRow("繰り返し終了:", ul);
  rf->addRow(p.watch_all);
  rf->addRow(p.time_priority);
  left->addLayout(rf);
  auto* rb = new QHBoxLayout;
  auto* add = new QPushButton("追加(&A)", sp);
  auto* replace = new QPushButton("変更(&U)", sp);
  auto* remove = new QPushButton("削除(&D)", sp);
  rb->addWidget(add);
  rb->addWidget(replace);
  rb->addWidget(remove);
  left->addLayout(rb);
  sl->addLayout(left);
  auto* right = new QVBoxLayout;
  auto* pf = new QFormLayout;
  p.begin = new QDateEdit(sp);
  p.begin->setDisplayFormat("yyyy/MM/dd");
  p.begin->setDateRange(QDate(1994, 1, 1), QDate(2037, 12, 31));
  p.end = new QDateEdit(sp);
  p.end->setDisplayFormat("yyyy/MM/dd");
  p.end->setDateRange(QDate(1994, 1, 1), QDate(2037, 12, 31));
  p.no_end = new QCheckBox("無期限", sp);
  p.shift = new QComboBox(sp);
  p.shift->addItems({"実行しない", "翌稼働日に振替", "前稼働日に振替", "実行する"});
  pf->addRow("開始日(&B):", p.begin);
  pf->addRow("終了日(&E):", p.end);
  pf->addRow(p.no_end);
  pf->addRow("休止日処理(&H):", p.shift);
  right->addLayout(pf);
  auto* nav = new QHBoxLayout;
  auto* prev = new QPushButton("<<", sp);
  auto* next = new QPushButton(">>", sp);
  p.month_title = new QLabel(sp);
  nav->addWidget(prev);
  nav->addWidget(p.month_title, 1, Qt::AlignCenter);
  nav->addWidget(next);
  right->addLayout(nav);
  p.month_view = new MonthView(sp);
  right->addWidget(p.month_view);
  sl->addLayout(right);
  tabs_->addTab(sp, "スケジュール");

  // Calendar page.
  auto* cp = new QWidget(this);
  auto* cl = new QVBoxLayout(cp);
  p.calendar_list = new QListWidget(cp);
  for (const auto& c : calendars) {
    auto* item = new QListWidgetItem(QString::fromStdString(Utf8(c.name)), p.calendar_list);
    item->setData(Qt::UserRole, c.number);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  p.calendars_or = new QCheckBox("いずれかのカレンダーの休止日を休止日とする(&O)", cp);
  p.shift_once = new QCheckBox("振替実行は１回のみ(&1)", cp);
  cl->addWidget(new QLabel("使用するカレンダー（10個まで）:", cp));
  cl->addWidget(p.calendar_list);
  cl->addWidget(p.calendars_or);
  cl->addWidget(p.shift_once);
  tabs_->addTab(cp, "カレンダー");

  // Job page.
  auto* jp = new QWidget(this);
  auto* jf = new QFormLayout(jp);
  p.job.Build(jf, jp);
  p.job.Wire(this, &p.pickers, &p.server);
  tabs_->addTab(jp, "ジョブ");

  // Notification page.
  auto* np = new QWidget(this);
  auto* nl = new QVBoxLayout(np);
  p.notice_start = new QCheckBox("正常起動時(&S)", np);
  p.notice_end = new QCheckBox("終了時(&E)", np);
  p.notice_error = new QCheckBox("起動エラー時(&R)", np);
  p.notice_missed = new QCheckBox("未起動時(&Y)", np);
  p.missed_job = new QCheckBox("未起動時にジョブを実行する(&J)", np);
  for (auto* c : {p.notice_start, p.notice_end, p.notice_error, p.notice_missed, p.missed_job}) nl->addWidget(c);
  auto* mg = new QGroupBox("未起動時ジョブ", np);
  auto* mf = new QFormLayout(mg);
  p.missed.Build(mf, mg);
  p.missed.Wire(this, &p.pickers, &p.server);
  nl->addWidget(mg);
  tabs_->addTab(np, "通知");

  // Exclusive control page.
  auto* xp = new QWidget(this);
  auto* xl = new QVBoxLayout(xp);
  p.names = new QListWidget(xp);
  p.name_choice = new QComboBox(xp);
  p.name_choice->setEditable(true);
  for (const auto& n : business_names) p.name_choice->addItem(QString::fromStdString(n));
  auto* xb = new QHBoxLayout;
  auto* xadd = new QPushButton("追加(&A)", xp);
  auto* xdel = new QPushButton("削除(&D)", xp);
  xb->addWidget(p.name_choice, 1);
  xb->addWidget(xadd);
  xb->addWidget(xdel);
  xl->addWidget(new QLabel("排他業務名（10個まで）:", xp));
  xl->addWidget(p.names);
  xl->addLayout(xb);
  tabs_->addTab(xp, "排他制御");

  // Option page: the power calendar check is the service's; the page
  // holds the rest-day handling of shifted runs.
  auto* op = new QWidget(this);
  auto* ol2 = new QVBoxLayout(op);
  ol2->addWidget(new QLabel("振替実行と休止日の扱いは「スケジュール」「カレンダー」ページで設定します。", op));
  ol2->addStretch();
  tabs_->addTab(op, "オプション");

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  if (form.mode == SheetMode::kRegister) {
    auto* clear = buttons->addButton("クリア", QDialogButtonBox::ResetRole);
    connect(clear, &QPushButton::clicked, this, [this] { ClearPage(); });
  }
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The rule editor.
  connect(add, &QPushButton::clicked, this, [this] {
    if (p_->form.rules.size() >= 36) return;
    p_->form = this->form();
    p_->form.rules.push_back(p_->RuleFromEditor());
    p_->ShowRules();
    p_->ShowMonth();
  });
  connect(replace, &QPushButton::clicked, this, [this] {
    const int at = p_->rules->currentRow();
    if (at < 0) return;
    p_->form = this->form();
    SheetRule r = p_->RuleFromEditor();
    r.number = p_->form.rules[std::size_t(at)].number;
    p_->form.rules[std::size_t(at)] = r;
    p_->ShowRules();
    p_->ShowMonth();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    const int at = p_->rules->currentRow();
    if (at < 0) return;
    p_->form = this->form();
    p_->form.rules.erase(p_->form.rules.begin() + at);
    p_->ShowRules();
    p_->ShowMonth();
  });
  connect(p.rules, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0 && std::size_t(row) < p_->form.rules.size()) p_->EditorFromRule(p_->form.rules[std::size_t(row)]);
  });
  for (auto [button, delta] : {std::pair{prev, -1}, std::pair{next, 1}})
    connect(button, &QPushButton::clicked, this, [this, delta = delta] {
      int y = p_->shown_year, m = p_->shown_month;
      if (StepMonth(&y, &m, delta)) ShowMonth(y, m);
    });
  connect(xadd, &QPushButton::clicked, this, [this] {
    const QString n = p_->name_choice->currentText().trimmed();
    if (n.isEmpty() || p_->names->count() >= 10 || !p_->names->findItems(n, Qt::MatchExactly).isEmpty()) return;
    p_->names->addItem(n);
  });
  connect(xdel, &QPushButton::clicked, this, [this] { delete p_->names->currentItem(); });

  SetForm(form);
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  ShowMonth(form.begin ? int(form.begin >> 16) : t.tm_year + 1900, form.begin ? int((form.begin >> 8) & 0xFF) : t.tm_mon + 1);
  if (form.mode == SheetMode::kRefer) {
    for (int i = 0; i < tabs_->count(); ++i)
      for (QWidget* w : tabs_->widget(i)->findChildren<QWidget*>())
        if (!qobject_cast<QLabel*>(w) && w != p.month_view) w->setEnabled(false);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
  }
  resize(820, 560);
}

ScheduleSheet::~ScheduleSheet() = default;

int ScheduleSheet::page_count() const { return tabs_->count(); }
void ScheduleSheet::ShowPage(int page) { tabs_->setCurrentIndex(page); }

void ScheduleSheet::SetForm(const SheetForm& f) {
  Pages& p = *p_;
  p.form = f;
  p.ShowRules();
  if (!f.rules.empty()) {
    p.rules->setCurrentRow(0);
    p.EditorFromRule(f.rules[0]);
  }
  auto date = [](std::uint32_t d) { return QDate(int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF)); };
  p.begin->setDate(f.begin ? date(f.begin) : QDate::currentDate());
  p.no_end->setChecked(f.end == 0);
  p.end->setDate(f.end ? date(f.end) : QDate(2037, 12, 31));
  p.shift->setCurrentIndex(f.shift & 3);
  for (int i = 0; i < p.calendar_list->count(); ++i) {
    QListWidgetItem* item = p.calendar_list->item(i);
    const auto no = std::uint16_t(item->data(Qt::UserRole).toUInt());
    item->setCheckState(std::find(f.calendars.begin(), f.calendars.end(), no) != f.calendars.end() ? Qt::Checked : Qt::Unchecked);
  }
  p.calendars_or->setChecked(f.calendars_or);
  p.shift_once->setChecked(f.shift_once);
  p.job.Set(f.job);
  p.notice_start->setChecked(f.notice & tvcsv::kNoticeStart);
  p.notice_end->setChecked(f.notice & tvcsv::kNoticeEnd);
  p.notice_error->setChecked(f.notice & tvcsv::kNoticeStartError);
  p.notice_missed->setChecked(f.notice & tvcsv::kNoticeMissed);
  p.missed_job->setChecked(f.missed_job);
  p.missed.Set(f.missed);
  p.names->clear();
  for (const auto& n : f.names) p.names->addItem(QString::fromStdString(n));
  p.ShowMonth();
}

SheetForm ScheduleSheet::form() const {
  const Pages& p = *p_;
  SheetForm f = p.form;
  auto pack = [](const QDate& d) { return PackDate(d.year(), d.month(), d.day()); };
  f.begin = pack(p.begin->date());
  f.end = p.no_end->isChecked() ? 0 : pack(p.end->date());
  f.shift = p.shift->currentIndex();
  // Calendars checked; those the form named that the server does not hold
  // (number 0: the current calendar) are kept.
  std::vector<std::uint16_t> cals;
  for (std::uint16_t no : p.form.calendars) {
    bool listed = false;
    for (int i = 0; i < p.calendar_list->count(); ++i)
      listed |= p.calendar_list->item(i)->data(Qt::UserRole).toUInt() == no;
    if (!listed) cals.push_back(no);
  }
  for (int i = 0; i < p.calendar_list->count() && cals.size() < 10; ++i)
    if (p.calendar_list->item(i)->checkState() == Qt::Checked)
      cals.push_back(std::uint16_t(p.calendar_list->item(i)->data(Qt::UserRole).toUInt()));
  f.calendars = cals;
  f.calendars_or = p.calendars_or->isChecked();
  f.shift_once = p.shift_once->isChecked();
  f.job = p.job.Get();
  f.notice = (p.notice_start->isChecked() ? tvcsv::kNoticeStart : 0u) | (p.notice_end->isChecked() ? tvcsv::kNoticeEnd : 0u) |
             (p.notice_error->isChecked() ? tvcsv::kNoticeStartError : 0u) |
             (p.notice_missed->isChecked() ? tvcsv::kNoticeMissed : 0u);
  f.missed_job = p.missed_job->isChecked();
  f.missed = p.missed.Get();
  f.names.clear();
  for (int i = 0; i < p.names->count(); ++i) f.names.push_back(p.names->item(i)->text().toStdString());
  return f;
}

void ScheduleSheet::ShowMonth(int year, int month) {
  p_->shown_year = year;
  p_->shown_month = month;
  p_->form = form();
  p_->ShowMonth();
}

MonthMatrix ScheduleSheet::shown_month() const { return p_->month_view->matrix(); }

void ScheduleSheet::ClearPage() {
  SheetForm f = form();
  switch (tabs_->currentIndex()) {
    case 0: f.rules.clear(), f.shift = 0, f.begin = 0, f.end = 0; break;
    case 1: f.calendars.clear(), f.calendars_or = true, f.shift_once = true; break;
    case 2: f.job = SheetJob{}; break;
    case 3: f.notice = 0, f.missed_job = false, f.missed = SheetJob{}; break;
    case 4: f.names.clear(); break;
    default: break;
  }
  SetForm(f);
}

void ScheduleSheet::SetPickers(JobPickers pickers, std::string server) {
  p_->pickers = std::move(pickers);
  p_->server = std::move(server);
}

void ScheduleSheet::PressJobPick(int which) {
  QPushButton* const buttons[] = {p_->job.path_pick, p_->job.directory_pick, p_->job.queue_pick, p_->job.output_pick};
  if (which >= 0 && which < 4 && buttons[which]->isEnabled()) buttons[which]->click();
}

}  // namespace planner
