#include "gui/tvplanner/ui/schedule_sheet.h"

#include <algorithm>
#include <ctime>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/exclusive_page.h"
#include "gui/tvplanner/ui/job_page.h"
#include "gui/tvplanner/ui/month_view.h"
#include "gui/tvplanner/ui/rule_dialogs.h"
#include "platform/gui/gui.h"

namespace planner {
namespace {

// The calendars' lines start with "★" or three blanks: the space bar only
// toggles the line at the caret, it does not also jump to (and choose) the
// next line as a search for a blank would.
class CalendarList : public QListWidget {
 public:
  using QListWidget::QListWidget;
  void keyboardSearch(const QString& search) override {
    if (!search.trimmed().isEmpty()) QListWidget::keyboardSearch(search);
  }
};

// The rules of the schedule page: the date, time and interval columns
// take a half, a fifth and seven tenths of the header's width when the
// page first shows, and a divider dragged never makes a column wider than
// the list's client area.
class RuleList : public QTreeWidget {
 public:
  explicit RuleList(QWidget* parent) : QTreeWidget(parent) {
    connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
      const int most = viewport()->width();
      if (most > 0 && size > most) header()->resizeSection(column, most);
      viewport()->update();
    });
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QTreeWidget::showEvent(e);
    if (sized_) return;
    sized_ = true;
    const int w = header()->width();
    header()->setStretchLastSection(false);
    setColumnWidth(0, w / 2);
    setColumnWidth(1, w / 5);
    setColumnWidth(2, w * 7 / 10);
  }

 private:
  bool sized_ = false;
};

}  // namespace

struct ScheduleSheet::Pages {
  SheetForm form;
  std::vector<tvcsv::CalendarFile> calendars;
  // Schedule page.
  QTreeWidget* rules = nullptr;
  QPushButton* delete_rule = nullptr;
  QCheckBox* period = nullptr;
  DateFields *begin, *end;
  QComboBox* shift;
  MonthView* month_view;
  MonthFields* month_fields;
  QLabel *today_text, *clock_text;
  int shown_year = 0, shown_month = 0;
  std::uint32_t today = 0;
  bool first_edited = false, last_given = false;
  RuleDialogContext context;
  // Calendar page.
  QListWidget* calendar_list;
  QRadioButton *calendars_or, *calendars_and;
  QWidget *or_note, *and_note;
  std::uint16_t current_calendar = 0;
  std::vector<int> refer_selection;  // refer mode: the lines selected at opening
  // Option page.
  QRadioButton *shift_once, *shift_all;
  // Job, notification, exclusive.
  JobFields job, missed;
  Pickers* pickers = &LibraryPickers();
  std::string server;
  QCheckBox *notice_start, *notice_end, *notice_error, *notice_missed, *missed_job;
  QGroupBox* missed_group;
  ExclusivePage* exclusive = nullptr;
  // The exclusive names the record had when the sheet was given it: what
  // the exclusive page's Clear shows again, whatever the working form
  // holds since.
  std::vector<std::string> record_names;
  std::string former_title;  // a change: the business name the entry had
  Notify notify;
  SheetMode mode = SheetMode::kRegister;

  bool Say(const char* text, Kind kind = Kind::Warning) {
    Notice n;
    n.text = text;
    n.kind = kind;
    return notify ? notify(n) : false;
  }
  // The calendar page: the OR and AND choices only with two calendars or
  // more.
  void FollowCalendars() {
    const bool several = calendar_list->selectedItems().size() > 1 && mode != SheetMode::kRefer;
    for (QWidget* w : {static_cast<QWidget*>(calendars_or), static_cast<QWidget*>(calendars_and), or_note, and_note})
      w->setEnabled(several);
  }
  void SelectCalendars(const std::vector<std::uint16_t>& numbers) {
    const QSignalBlocker block(calendar_list);
    calendar_list->clearSelection();
    int def = -1;
    bool any = false;
    for (int i = 0; i < calendar_list->count(); ++i) {
      QListWidgetItem* item = calendar_list->item(i);
      const auto no = std::uint16_t(item->data(Qt::UserRole).toUInt());
      if (no == current_calendar) def = i;
      const bool on = std::find(numbers.begin(), numbers.end(), no) != numbers.end();
      item->setSelected(on);
      any |= on;
    }
    // A calendar no longer loaded: the default one.
    if (!any && def >= 0) calendar_list->item(def)->setSelected(true);
    refer_selection.clear();
    for (int i = 0; i < calendar_list->count(); ++i)
      if (calendar_list->item(i)->isSelected()) refer_selection.push_back(i);
    FollowCalendars();
  }
  // The notification page: the substitute job only for a run that did
  // not start, and only when asked for.
  void FollowNotices() {
    const bool refer = mode == SheetMode::kRefer;
    missed_job->setEnabled(notice_missed->isChecked() && !refer);
    if (!notice_missed->isChecked()) missed_job->setChecked(false);
    const bool on = notice_missed->isChecked() && missed_job->isChecked();
    missed_group->setEnabled(on);
    if (on) missed.SetReadOnly(refer);
  }
  void ShowRules() {
    const int at = rules->currentIndex().isValid() ? rules->indexOfTopLevelItem(rules->currentItem()) : -1;
    rules->clear();
    for (std::size_t i = 0; i < form.rules.size(); ++i) {
      const RuleTexts t = RuleListTexts(form.rules[i]);
      auto* item = new QTreeWidgetItem(
          rules, {QString::fromStdString(t.date), QString::fromStdString(t.time), QString::fromStdString(t.repeat)});
      item->setData(0, Qt::UserRole, int(i));
    }
    if (at >= 0 && at < rules->topLevelItemCount()) rules->setCurrentItem(rules->topLevelItem(at));
    delete_rule->setEnabled(rules->currentItem() != nullptr && mode != SheetMode::kRefer);
  }
  // The record's period from the fields: with the check box off, from
  // today on without an end.
  void TakePeriod() {
    if (period->isChecked()) {
      form.begin = begin->date();
      form.end = end->date();
    } else {
      form.begin = today;
      form.end = 0;
    }
  }
  // A date the period leaves out.
  bool OutsidePeriod(std::uint32_t date) const {
    const std::uint32_t first = period->isChecked() ? begin->date() : today;
    const std::uint32_t last = period->isChecked() ? end->date() : 0;
    return date < first || (last != 0 && date > last);
  }
  void ShowMonth() {
    if (shown_year == 0) return;
    // Valid: the days of the entry's period.
    month_view->SetValidRange(form.begin ? form.begin : today, form.end ? form.end : PackDate(2037, 12, 31));
    const tvcsv::CalendarFile* first = nullptr;
    for (const auto& c : calendars)
      if (!form.calendars.empty() && c.number == form.calendars[0]) first = &c;
    month_view->SetRedWeekdays(FullRestWeekdays(first));
    tvcsv::ScheduleRow row = RowFromSheet(form);
    month_view->SetMatrix(BuildEntryMonth(row, calendars, shown_year, shown_month));
    month_fields->SetMonth(shown_year, shown_month);
  }
};

ScheduleSheet::ScheduleSheet(SheetForm form, const std::vector<tvcsv::CalendarFile>& calendars,
                             std::vector<std::string> business_names, std::uint16_t current_calendar, QWidget* parent)
    : QDialog(parent), p_(std::make_unique<Pages>()) {
  Pages& p = *p_;
  p.calendars = calendars;
  setWindowTitle(form.mode == SheetMode::kRegister ? "スケジュール登録"
                 : form.mode == SheetMode::kChange ? "スケジュール変更"
                                                   : "スケジュール参照");
  auto* top = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  top->addWidget(tabs_);

  // Schedule page.
  auto* sp = new QWidget(this);
  auto* sl = new QHBoxLayout(sp);
  auto* left = new QVBoxLayout;
  p.mode = form.mode;
  p.today = TodayPacked();
  p.rules = new RuleList(sp);
  p.rules->setColumnCount(3);
  p.rules->setHeaderLabels({"日付", "時刻", "周期"});
  p.rules->setRootIsDecorated(false);
  p.delete_rule = new QPushButton("日時削除", sp);
  left->addWidget(p.rules, 1);
  left->addWidget(p.delete_rule, 0, Qt::AlignRight);
  auto* pf = new QFormLayout;
  p.period = new QCheckBox("期間設定(&K)：", sp);
  p.begin = new DateFields(sp);
  p.end = new DateFields(sp);
  for (DateFields* d : {p.begin, p.end}) d->SetLowest(p.today);  // neither date goes before today
  auto* bl = new QHBoxLayout;
  bl->addWidget(p.begin);
  bl->addWidget(new QLabel("から", sp));
  auto* el = new QHBoxLayout;
  el->addWidget(p.end);
  el->addWidget(new QLabel("まで", sp));
  p.shift = new QComboBox(sp);
  p.shift->addItems({"実行しない", "翌稼働日にｼﾌﾄ", "前稼働日にｼﾌﾄ", "実行する"});
  auto* shift_label = new QLabel("休止日振替(&H)：", sp);
  shift_label->setBuddy(p.shift);
  pf->addRow(p.period);
  pf->addRow(bl);
  pf->addRow(el);
  pf->addRow(shift_label, p.shift);
  left->addLayout(pf);
  sl->addLayout(left, 1);
  auto* right = new QVBoxLayout;
  p.today_text = new QLabel(sp);
  p.clock_text = new QLabel(sp);
  auto* tl = new QHBoxLayout;
  tl->addWidget(p.today_text);
  tl->addWidget(p.clock_text);
  tl->addStretch();
  right->addLayout(tl);
  p.month_fields = new MonthFields(sp);
  right->addWidget(p.month_fields);
  p.month_view = new MonthView(sp);
  p.month_view->setMinimumSize(7 * 44, 7 * 30);
  right->addWidget(p.month_view, 1);
  sl->addLayout(right, 1);

  // Calendar page.
  auto* cp = new QWidget(this);
  auto* cl = new QVBoxLayout(cp);
  p.current_calendar = current_calendar;
  p.mode = form.mode;
  p.calendar_list = new CalendarList(cp);
  p.calendar_list->setSelectionMode(QAbstractItemView::MultiSelection);
  for (const auto& c : calendars) {
    auto* item = new QListWidgetItem(
        (c.number == current_calendar ? QString("★") : QString("   ")) + QString::fromStdString(Utf8(c.name)),
        p.calendar_list);
    item->setData(Qt::UserRole, c.number);
  }
  p.calendars_or = new QRadioButton("選択したｶﾚﾝﾀﾞｰの休止日は全て休止日とする", cp);
  p.calendars_and = new QRadioButton("選択したｶﾚﾝﾀﾞｰの共通な休止日のみを休止日とする", cp);
  p.or_note = new QLabel("（OR条件）", cp);
  p.and_note = new QLabel("（AND条件）", cp);
  cl->addWidget(new QLabel("使用するｶﾚﾝﾀﾞｰ：", cp));
  cl->addWidget(p.calendar_list);
  for (QWidget* w :
       {static_cast<QWidget*>(p.calendars_or), p.or_note, static_cast<QWidget*>(p.calendars_and), p.and_note})
    cl->addWidget(w);

  // Job page.
  auto* jp = new QWidget(this);
  auto* jf = new QFormLayout(jp);
  p.job.Build(jf, jp);
  p.job.Wire(this, &p.pickers, &p.server);

  // Notification page.
  auto* np = new QWidget(this);
  auto* nl = new QVBoxLayout(np);
  p.notice_start = new QCheckBox("正常起動時", np);
  p.notice_end = new QCheckBox("終了時", np);
  p.notice_error = new QCheckBox("起動ｴﾗｰ時", np);
  p.notice_missed = new QCheckBox("未起動時 （積み残しｼﾞｮﾌﾞとなった場合）", np);
  p.missed_job = new QCheckBox("未起動時に実行するｼﾞｮﾌﾞを指定", np);
  for (auto* c : {p.notice_start, p.notice_end, p.notice_error, p.notice_missed, p.missed_job}) nl->addWidget(c);
  p.missed_group = new QGroupBox(np);
  auto* mf = new QFormLayout(p.missed_group);
  p.missed.Build(mf, p.missed_group);
  p.missed.Wire(this, &p.pickers, &p.server);
  nl->addWidget(p.missed_group);
  connect(p.notice_missed, &QCheckBox::toggled, this, [this] { p_->FollowNotices(); });
  connect(p.missed_job, &QCheckBox::toggled, this, [this] { p_->FollowNotices(); });

  // Exclusive-control page (shared with the event-start sheet).
  p.exclusive = new ExclusivePage(form.mode == SheetMode::kRefer, this);
  auto* xp = p.exclusive;
  {
    QStringList names;
    for (const auto& n : business_names) names << QString::fromStdString(n);
    p.exclusive->SetBusinessNames(names);
  }
  p.former_title = form.job.title;

  // Option page.
  auto* op = new QWidget(this);
  auto* ol2 = new QVBoxLayout(op);
  ol2->addWidget(new QLabel("振替重複実行指定", op));
  ol2->addWidget(new QLabel("(休止日振替により実行日が重なった場合の指定)", op));
  p.shift_once = new QRadioButton("１回のみ実行", op);
  p.shift_all = new QRadioButton("全て実行", op);
  ol2->addWidget(p.shift_once);
  ol2->addWidget(p.shift_all);
  ol2->addStretch();

  tabs_->addTab(jp, "業務");
  tabs_->addTab(sp, "ｽｹｼﾞｭｰﾙ");
  tabs_->addTab(xp, "排他制御");
  tabs_->addTab(cp, "ｶﾚﾝﾀﾞｰ");
  tabs_->addTab(np, "通知");
  tabs_->addTab(op, "ｵﾌﾟｼｮﾝ");
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int page) {
    if (page == 2)
      p_->exclusive->Offer(p_->job.title->text(), QString::fromStdString(p_->former_title),
                           p_->mode == SheetMode::kChange);
  });

  // The buttons as the mode dresses them.
  // In the order 登録, 終了, ｸﾘｱ, ﾍﾙﾌﾟ, whatever the style's own order of
  // roles.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  QPushButton* ok = new QPushButton(form.mode == SheetMode::kChange ? "変更" : "登録", this);
  // A change keeps the sheet's standard キャンセル; register and refer
  // read 終了.
  QPushButton* cancel = new QPushButton(form.mode == SheetMode::kChange ? "キャンセル" : "終了", this);
  ok->setDefault(true);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  if (form.mode == SheetMode::kRegister) {
    auto* clear = new QPushButton("ｸﾘｱ", this);
    clear->setAutoDefault(false);
    buttons->addWidget(clear);
    connect(clear, &QPushButton::clicked, this, [this] { ClearPage(); });
  }
  if (form.mode == SheetMode::kRefer) ok->hide();
  // Alt+B goes to the job page, Alt+S to the schedule page.
  connect(new QShortcut(QKeySequence("Alt+B"), this), &QShortcut::activated, this,
          [this] { tabs_->setCurrentIndex(0); });
  connect(new QShortcut(QKeySequence("Alt+S"), this), &QShortcut::activated, this,
          [this] { tabs_->setCurrentIndex(1); });
  // Help at the mode's topic.
  QPushButton* help = new QPushButton(" ﾍﾙﾌﾟ ", this);
  help->setAutoDefault(false);
  buttons->addWidget(help);
  connect(help, &QPushButton::clicked, this, [this, mode = form.mode] {
    if (on_help) on_help(mode == SheetMode::kRegister ? 12321 : mode == SheetMode::kChange ? 12322 : 12325);
  });
  top->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, [this] {
    // The job and the missed-run job reach the system as typed.
    std::string refusal = p_->job.Unfaithful();
    if (refusal.empty() && p_->notice_missed->isChecked() && p_->missed_job->isChecked())
      refusal = p_->missed.Unfaithful();
    if (!refusal.empty()) return void(p_->Say(refusal.c_str()));
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  // At most ten calendars and at least one; in refer mode the choice
  // cannot change. A click and the space bar alike change the line at the
  // caret.
  connect(p.calendar_list, &QListWidget::itemSelectionChanged, this, [this] {
    Pages& q = *p_;
    QListWidgetItem* item = q.calendar_list->currentItem();
    if (item == nullptr) return;
    const QSignalBlocker block(q.calendar_list);
    const int row = q.calendar_list->row(item);
    if (q.mode == SheetMode::kRefer) {
      item->setSelected(std::find(q.refer_selection.begin(), q.refer_selection.end(), row) != q.refer_selection.end());
    } else if (q.calendar_list->selectedItems().size() > 10) {
      item->setSelected(false);
    } else if (q.calendar_list->selectedItems().isEmpty()) {
      item->setSelected(true);
    }
    q.FollowCalendars();
    if (q.shown_year != 0) ShowMonth(q.shown_year, q.shown_month);
  });

  // The rules: a day of the grid gives a date rule, a weekday heading a
  // weekday rule, a double click edits one.
  p.month_view->on_day = [this](int day) { ClickDay(day); };
  p.month_view->on_weekday = [this](int weekday) { ClickWeekday(weekday); };
  connect(p.rules, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item) { EditRule(item->data(0, Qt::UserRole).toInt()); });
  connect(p.rules, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    p_->delete_rule->setEnabled(item != nullptr && p_->mode != SheetMode::kRefer);
  });
  connect(p.delete_rule, &QPushButton::clicked, this, [this] {
    if (QTreeWidgetItem* item = p_->rules->currentItem()) DeleteRule(item->data(0, Qt::UserRole).toInt());
  });
  p.month_fields->on_changed = [this](int y, int m) { ShowMonth(y, m); };
  // The arrows leaving the month step it as in the calendar window.
  p.month_view->on_step_month = [this](bool previous) { p_->month_fields->StepByKey(previous); };
  connect(p.period, &QCheckBox::toggled, this, [this](bool on) {
    p_->begin->setEnabled(on);
    p_->end->setEnabled(on);
    p_->TakePeriod();
    p_->ShowMonth();
  });
  p.begin->on_changed = [this] { p_->first_edited = true, p_->TakePeriod(), p_->ShowMonth(); };
  p.end->on_changed = [this] { p_->last_given = true, p_->TakePeriod(), p_->ShowMonth(); };
  connect(p.shift, &QComboBox::activated, this, [this](int i) {
    p_->form.shift = i;
    p_->ShowMonth();
  });
  // The clock: today's date and the time, every five seconds.
  ClockTick(std::time(nullptr));
  auto* clock = new QTimer(this);
  connect(clock, &QTimer::timeout, this, [this] { ClockTick(std::time(nullptr)); });
  clock->start(5000);

  SetForm(form);
  // The page opens on this month, whatever period the entry has.
  ShowMonth(int(p.today >> 16), int((p.today >> 8) & 0xFF));
  if (form.mode == SheetMode::kRefer) {
    // Nothing changes the record; the rules still open their dialogs,
    // read-only. The texts stay readable: the job's (and the substitute
    // job's, when the entry has one) and the period's edits are read-only,
    // not greyed; every button, list and check box is greyed.
    std::vector<QWidget*> readable;
    auto keep = [&readable](QWidget* w) {
      readable.push_back(w);
      for (QWidget* c : w->findChildren<QWidget*>()) readable.push_back(c);
    };
    auto keep_job = [&keep](const JobFields& j) {
      for (QLineEdit* e : {j.title, j.path, j.parameters, j.directory, j.queue}) keep(e);
      if (j.watch->isChecked()) keep(j.output);
      if (j.use_timeout->isChecked()) keep(j.timeout);
    };
    keep_job(p.job);
    if (p.missed_group->isEnabled()) {
      readable.push_back(p.missed_group);
      keep_job(p.missed);
    }
    keep(p.begin);
    keep(p.end);
    auto kept = [&readable](QWidget* w) { return std::find(readable.begin(), readable.end(), w) != readable.end(); };
    for (int i = 0; i < tabs_->count(); ++i)
      for (QWidget* w : tabs_->widget(i)->findChildren<QWidget*>())
        if (!qobject_cast<QLabel*>(w) && w != p.month_view && w != p.rules && !p.rules->isAncestorOf(w) &&
            !p.month_fields->isAncestorOf(w) && w != p.month_fields && !(kept(w) && !qobject_cast<QAbstractButton*>(w)))
          w->setEnabled(false);
    // What the record's own settings had greyed (an unwatched output, say)
    // was left out above; the rest is readable, whatever greyed it before.
    for (QWidget* w : readable)
      if (!qobject_cast<QAbstractButton*>(w)) w->setEnabled(true);
    p.job.SetReadOnly(true);
    if (p.missed_group->isEnabled()) p.missed.SetReadOnly(true);
    p.begin->SetReadOnly(true);
    p.end->SetReadOnly(true);
  }
  resize(820, 560);
  // Centred on the screen, whatever window opened it.
  platform::gui::CenterOnScreen(this);
}

ScheduleSheet::~ScheduleSheet() = default;

int ScheduleSheet::page_count() const { return tabs_->count(); }
void ScheduleSheet::ShowPage(int page) { tabs_->setCurrentIndex(page); }
QWidget* ScheduleSheet::page(int page) const { return tabs_->widget(page); }

void ScheduleSheet::SetForm(const SheetForm& f) {
  p_->record_names = f.names;
  Fill(f);
}

void ScheduleSheet::Fill(const SheetForm& f) {
  Pages& p = *p_;
  p.form = f;
  p.ShowRules();
  if (!f.rules.empty()) p.rules->setCurrentItem(p.rules->topLevelItem(0));
  // The period as the page opens it: a blank registration from today to
  // the day before the same date a year later, unchecked; an entry's own
  // first date (today without one) and last date (checked), or without a
  // last date 2037/12/31 (checked) when it starts after today, else the
  // default end (unchecked).
  const bool blank = f.mode == SheetMode::kRegister && f.rules.empty() && f.begin == 0;
  const std::uint32_t first = blank || f.begin == 0 ? p.today : f.begin;
  std::uint32_t last = f.end;
  bool on = f.end != 0;
  if (f.end == 0 && f.mode != SheetMode::kRefer) {
    on = !blank && first > p.today;
    last = on ? PackDate(2037, 12, 31) : DefaultPeriodEnd(first);
  }
  {
    const QSignalBlocker block(p.period);
    p.period->setChecked(on);
  }
  p.begin->SetDate(first);
  p.end->SetDate(last);
  // Looking at an entry without a last date: the last date reads "--".
  if (f.mode == SheetMode::kRefer && f.end == 0)
    for (DateField part : {DateField::kYear, DateField::kMonth, DateField::kDay}) p.end->field(part)->setText("--");
  // Looking at an entry, the clock moves neither date.
  p.first_edited = f.mode == SheetMode::kRefer;
  p.last_given = f.mode == SheetMode::kRefer || f.end != 0 || last == PackDate(2037, 12, 31);
  // Looked at, both dates stay readable (read-only, see the constructor).
  p.begin->setEnabled(on || f.mode == SheetMode::kRefer);
  p.end->setEnabled(on || f.mode == SheetMode::kRefer);
  p.TakePeriod();
  p.shift->setCurrentIndex(f.shift & 3);
  p.SelectCalendars(f.calendars);
  (f.calendars_or ? p.calendars_or : p.calendars_and)->setChecked(true);
  (f.shift_once ? p.shift_once : p.shift_all)->setChecked(true);
  p.job.Set(f.job);
  p.notice_start->setChecked(f.notice & tvcsv::kNoticeStart);
  p.notice_end->setChecked(f.notice & tvcsv::kNoticeEnd);
  p.notice_error->setChecked(f.notice & tvcsv::kNoticeStartError);
  p.notice_missed->setChecked(f.notice & tvcsv::kNoticeMissed);
  p.missed_job->setChecked(f.missed_job && (f.notice & tvcsv::kNoticeMissed));
  p.missed.Set(f.missed);
  p.FollowNotices();
  {
    QStringList names;
    for (const auto& n : f.names) names << QString::fromStdString(n);
    p.exclusive->SetNames(names);
  }
  p.ShowMonth();
}

SheetForm ScheduleSheet::form() const {
  const Pages& p = *p_;
  SheetForm f = p.form;
  if (p.period->isChecked()) {
    f.begin = p.begin->date();
    f.end = p.end->date();
  } else {
    f.begin = p.today;
    f.end = 0;
  }
  f.shift = p.shift->currentIndex();
  // The calendars selected, in list order (none: as the form had them).
  std::vector<std::uint16_t> cals;
  for (int i = 0; i < p.calendar_list->count(); ++i)
    if (p.calendar_list->item(i)->isSelected() && cals.size() < 10)
      cals.push_back(std::uint16_t(p.calendar_list->item(i)->data(Qt::UserRole).toUInt()));
  if (!cals.empty()) f.calendars = cals;
  f.calendars_or = p.calendars_or->isChecked();
  f.shift_once = p.shift_once->isChecked();
  f.job = p.job.Get();
  f.notice = (p.notice_start->isChecked() ? tvcsv::kNoticeStart : 0u) |
             (p.notice_end->isChecked() ? tvcsv::kNoticeEnd : 0u) |
             (p.notice_error->isChecked() ? tvcsv::kNoticeStartError : 0u) |
             (p.notice_missed->isChecked() ? tvcsv::kNoticeMissed : 0u);
  f.missed_job = p.notice_missed->isChecked() && p.missed_job->isChecked();
  // Without the substitute job its texts are emptied; its queue stays.
  if (f.missed_job) {
    f.missed = p.missed.Get();
  } else {
    const std::string queue = p.missed.Get().queue;
    f.missed = SheetJob{};
    f.missed.queue = queue;
  }
  // The exclusive names in list order (sorted), at most ten.
  f.names.clear();
  for (const QString& n : p.exclusive->Names()) f.names.push_back(n.toStdString());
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
    case 0: {
      // Clearing the job page keeps the output mode (上書き or 追加).
      const bool append = f.job.append;
      f.job = SheetJob{};
      f.job.append = append;
      break;
    }
    case 1: f.rules.clear(), f.shift = 0, f.begin = 0, f.end = 0, f.mode = SheetMode::kRegister; break;
    case 2: {
      // The exclusive page shows the record's names again and offers the
      // entry's own business name as at opening; the other pages stay.
      QStringList names;
      for (const auto& n : p_->record_names) names << QString::fromStdString(n);
      p_->exclusive->SetNames(names);
      p_->exclusive->Offer(p_->job.title->text(), QString::fromStdString(p_->former_title), false);
      return;
    }
    case 3: f.calendars = {p_->current_calendar}, f.calendars_or = true; break;
    case 4: {
      // The substitute job's output mode is kept too.
      const bool append = f.missed.append;
      f.notice = 0, f.missed_job = false, f.missed = SheetJob{};
      f.missed.append = append;
      break;
    }
    case 5: f.shift_once = true; break;
    default: break;
  }
  Fill(f);
  // The schedule page, cleared, shows today's month again.
  if (tabs_->currentIndex() == 1) ShowMonth(int(p_->today >> 16), int((p_->today >> 8) & 0xFF));
}

void ScheduleSheet::ClockTick(std::time_t now) {
  Pages& p = *p_;
  tm t{};
  localtime_r(&now, &t);
  static const char* const kDay[] = {"日", "月", "火", "水", "木", "金", "土"};
  p.today_text->setText(
      QString::asprintf("%4d年%02d月%02d日 %s曜日", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, kDay[t.tm_wday]));
  p.clock_text->setText(QString::asprintf(" %02d:%02d", t.tm_hour, t.tm_min));
  const std::uint32_t today = PackDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  if (today == p.today || p.today == 0) return;
  // A new day: a first date the operator left (or that was today) moves
  // to the new today, the default last date with it; a last date of the
  // old today moves too.
  const std::uint32_t old = p.today;
  p.today = today;
  p.begin->SetLowest(today);
  p.end->SetLowest(today);
  if (!p.first_edited || p.begin->date() == old) {
    p.begin->SetDate(today);
    if (!p.last_given) p.end->SetDate(DefaultPeriodEnd(today));
  }
  if (p.end->date() == old) p.end->SetDate(today);
  p.TakePeriod();
  p.month_view->SetToday(today);
  p.ShowMonth();
}

void ScheduleSheet::SetColours(const MonthColours& colours) { p_->month_view->SetColours(colours); }

void ScheduleSheet::SetNotify(Notify notify) {
  p_->notify = notify;
  p_->exclusive->SetNotify(notify);
  p_->context.notify = std::move(notify);
}

void ScheduleSheet::SetRuleContext(bool one_day, bool time_priority, DialogRunner run) {
  p_->context.one_day = one_day;
  p_->context.time_priority = time_priority;
  p_->context.run = std::move(run);
}

int ScheduleSheet::RunNested(QDialog& d) { return p_->context.run ? p_->context.run(d) : d.exec(); }

void ScheduleSheet::ClickDay(int day) {
  Pages& p = *p_;
  p.context.mode = p.mode;
  if (p.mode == SheetMode::kRefer || day <= 0 || day > DaysInMonth(p.shown_year, p.shown_month)) return;
  p.form = form();
  if (p.OutsidePeriod(PackDate(p.shown_year, p.shown_month, day))) return;
  p.month_view->SetSelectedDay(day);
  SheetRule blank;
  blank.kind = 0, blank.weeks = 0;
  DayDialog d(p.shown_year, p.shown_month, day, blank, false, p.context, this);
  const int kind = RunNested(d);
  if (kind == kDayNone) return;
  if (p.form.rules.size() >= 31) return void(p.Say("１つのジョブに指定できるスケジュール日時は31個までです。<S030>"));
  p.form.rules.push_back(d.rule());
  p.ShowRules();
  p.ShowMonth();
}

void ScheduleSheet::ClickWeekday(int weekday) {
  Pages& p = *p_;
  p.context.mode = p.mode;
  if (p.mode == SheetMode::kRefer || weekday < 0 || weekday > 6) return;
  p.form = form();
  SheetRule blank;
  WeekDialog d(weekday, 0, blank, false, p.context, this);
  RunNested(d);
  if (!d.confirmed()) return;
  if (p.form.rules.size() >= 31) return void(p.Say("１つのジョブに指定できるスケジュール日時は31個までです。<S030>"));
  p.form.rules.push_back(d.rule());
  p.ShowRules();
  p.ShowMonth();
}

void ScheduleSheet::EditRule(int index) {
  Pages& p = *p_;
  p.context.mode = p.mode;
  p.form = form();
  if (index < 0 || std::size_t(index) >= p.form.rules.size()) return;
  SheetRule& r = p.form.rules[std::size_t(index)];
  if (r.kind == 1) {
    WeekDialog d(r.weekday, r.weeks, r, false, p.context, this);
    RunNested(d);
    if (p.mode == SheetMode::kRefer) return;
    if (d.released()) return DeleteRule(index);
    if (!d.confirmed()) return;
    const std::uint32_t number = r.number;
    r = d.rule();
    r.number = number;
  } else {
    // The date the dialog stands on: the rule's own date, or this year's
    // (and month's) day of it, or today.
    const std::uint32_t t = p.today;
    int y = int(t >> 16), m = int((t >> 8) & 0xFF), day = int(t & 0xFF);
    if (r.kind == 4) y = r.year, m = r.month, day = r.day;
    else if (r.kind == 3) m = r.month, day = std::min(r.day, DaysInMonth(y, r.month));
    else if (r.kind == 2) day = std::min(r.day, DaysInMonth(y, m));
    else if (r.kind == 5) day = DaysInMonth(y, m);
    DayDialog d(y, m, day, r, true, p.context, this);
    const int kind = RunNested(d);
    if (p.mode == SheetMode::kRefer || kind == kDayNone) return;
    const std::uint32_t number = r.number;
    r = d.rule();
    r.number = number;
  }
  p.ShowRules();
  p.ShowMonth();
}

void ScheduleSheet::DeleteRule(int index) {
  Pages& p = *p_;
  if (p.mode == SheetMode::kRefer) return;
  p.form = form();
  if (index < 0 || std::size_t(index) >= p.form.rules.size()) return;
  p.form.rules.erase(p.form.rules.begin() + index);
  p.ShowRules();
  p.ShowMonth();
}

void ScheduleSheet::SetPickers(Pickers& pickers, std::string server) {
  p_->pickers = &pickers;
  p_->server = std::move(server);
  // The pages were filled before the sheet knew its server: an empty queue
  // shows the server's name now, as it is stored.
  for (JobFields* j : {&p_->job, &p_->missed})
    if (j->queue->text().isEmpty()) j->queue->setText(QString::fromStdString(p_->server.substr(0, 15)));
}

void ScheduleSheet::PressJobPick(int which) {
  QPushButton* const buttons[] = {p_->job.path_pick, p_->job.directory_pick, p_->job.queue_pick, p_->job.output_pick};
  if (which >= 0 && which < 4 && buttons[which]->isEnabled()) buttons[which]->click();
}

}  // namespace planner
