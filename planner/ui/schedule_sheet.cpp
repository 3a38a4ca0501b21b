/*
 * Edits one schedule entry on six tab pages and returns it as a SheetForm. SetForm stores the form
 * in Pages and fills the fields; form() copies the stored form and overwrites it with what the
 * fields hold. Rules are different: they live in the stored form, and the add, replace and remove
 * buttons change them there. The month grid is drawn from the stored form too, so that form must
 * be brought up to date with form() before drawing. The constructor builds and wires the fields
 * before it calls SetForm.
 */
#include "planner/ui/schedule_sheet.h"

#include <ctime>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QRadioButton>
#include <QSignalBlocker>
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

// A spin box pulls a value outside its range to the nearest limit, so the range also bounds what a
// form can put in.
QSpinBox* Spin(int lo, int hi, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setRange(lo, hi);
  return s;
}

// The position in this list is the rule's kind, as stored in SheetRule, so the order must not
// change.
const char* const kKinds[] = {"毎日", "毎週", "毎月", "毎年", "特定日", "月末"};
// The index is the rule's weekday, with Sunday as 0.
const char* const kWeekdays[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};

}  // namespace

// The state behind the sheet: the stored form, the loaded calendars and pointers to the fields.
// The widgets belong to their Qt parents and are not deleted here.
struct ScheduleSheet::Pages {
  SheetForm form;
  std::vector<tvcsv::CalendarFile> calendars;
  // Schedule page.
  QListWidget* rules = nullptr;
  QComboBox* kind = nullptr;
  QSpinBox *year, *month, *day, *hour, *minute, *offset, *every_h, *every_m, *every_s, *count, *end_h, *end_m;
  QComboBox* weekday;
  // Box k stands for bit k of the rule's weeks.
  QCheckBox* weeks[5];
  QCheckBox *backwards, *working_days, *until, *watch_all, *time_priority;
  QDateEdit *begin, *end;
  QCheckBox* no_end;
  QComboBox* shift;
  MonthView* month_view;
  QLabel* month_title;
  // Year 0 means that no month has been chosen yet, and ShowMonth then draws nothing.
  int shown_year = 0, shown_month = 0;
  // Calendar page.
  QListWidget* calendar_list;
  QRadioButton *calendars_or, *calendars_and;
  QWidget *or_note, *and_note;
  // Marked with a star in the list, and the fallback when none of a form's calendars is loaded.
  std::uint16_t current_calendar = 0;
  std::vector<int> refer_selection;  // refer mode: the lines selected at opening
  // Option page.
  QRadioButton *shift_once, *shift_all;
  // Job, notification, exclusive.
  JobFields job, missed;
  JobPickers pickers = LibraryPickers();
  std::string server;
  QCheckBox *notice_start, *notice_end, *notice_error, *notice_missed, *missed_job;
  QGroupBox* missed_group;
  QListWidget *exclusive, *registered;
  std::vector<std::string> business;  // registered entries' and event starts' names
  QListWidgetItem* own = nullptr;     // the entry's own business name, offered by the page
  bool own_moved = false;
  Notify notify;
  SheetMode mode = SheetMode::kRegister;

  // Gives the callback's answer, or false when none is set.
  bool Say(const char* text, Kind kind = Kind::Warning) {
    Notice n;
    n.text = text;
    n.kind = kind;
    return notify ? notify(n) : false;
  }
  // The calendar page: the OR and AND choices only with two calendars or
  // more.
  void FollowCalendars() {
    // With a single calendar, OR and AND come to the same rest days, so the choice is locked, as
    // it is in refer mode.
    const bool several = calendar_list->selectedItems().size() > 1 && mode != SheetMode::kRefer;
    for (QWidget* w : {static_cast<QWidget*>(calendars_or), static_cast<QWidget*>(calendars_and), or_note, and_note})
      w->setEnabled(several);
  }
  // Selects the lines whose calendar number is in numbers and ignores numbers that are not loaded.
  // With calendars 1 and 3 loaded and 1 as the default, {3, 7} selects 3, and {7} alone falls back
  // to 1.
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
    // Remembered as line positions, so that a click in refer mode can be undone from them.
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
    // Unticking the box fires its toggled signal, which calls this method again. The inner call
    // finds the box already unticked and changes nothing more, so the recursion ends there.
    if (!notice_missed->isChecked()) missed_job->setChecked(false);
    const bool on = notice_missed->isChecked() && missed_job->isChecked();
    missed_group->setEnabled(on);
    if (on) missed.SetReadOnly(refer);
  }
  // The exclusive-control page's two lists: the entry's names, and the
  // other business names.
  void FillExclusive(const std::vector<std::string>& names) {
    exclusive->clear();
    registered->clear();
    // clear() has deleted the items, so own must be dropped with them or it would point to freed
    // memory.
    own = nullptr;
    own_moved = false;
    for (const auto& n : names) exclusive->addItem(QString::fromStdString(n));
    // A name stands on one side only: names {A} with business {A, B} puts A on the left and B on
    // the right.
    for (const auto& n : business)
      if (std::find(names.begin(), names.end(), n) == names.end()) registered->addItem(QString::fromStdString(n));
  }
  static bool Blank(const QString& s) {
    // Both the ASCII space and the full-width space count as blank, and so does an empty text.
    for (QChar c : s)
      if (c != QChar(' ') && c != QChar(0x3000)) return false;
    return true;
  }
  static bool Holds(QListWidget* l, const QString& s) { return !l->findItems(s, Qt::MatchExactly).isEmpty(); }
  // Turning to the exclusive page: the business name on the job page is
  // offered too (where it stood before, or among the registered ones).
  void OfferOwn() {
    if (mode == SheetMode::kRefer) return;
    // The name offered last time goes first, since the title may have changed since then. Deleting
    // a list item also takes it out of its list.
    if (own != nullptr) {
      delete own;
      own = nullptr;
    }
    const QString name = job.title->text();
    // A blank title is not offered, nor is one that either list already holds; own then stays
    // null.
    if (Blank(name) || Holds(exclusive, name) || Holds(registered, name)) return;
    // own_moved keeps the side the user last put the name on, so a changed title turns up on that
    // same side.
    QListWidget* to = own_moved ? exclusive : registered;
    to->addItem(name);
    // The lists sort themselves, so the new item is looked up by its text and not taken from the
    // end. The check above made sure that the text is unique.
    own = to->findItems(name, Qt::MatchExactly).first();
  }
  // "<<追加" and "削除>>".
  void MoveName(bool to_exclusive) {
    if (mode == SheetMode::kRefer) return;
    QListWidget* from = to_exclusive ? registered : exclusive;
    QListWidget* to = to_exclusive ? exclusive : registered;
    // The limit is tested before the selection, so a full list gives the message even when no name
    // is chosen.
    if (to_exclusive && exclusive->count() >= 10) return void(Say("これ以上排他業務名を指定することはできません。<S023>", Kind::Error));
    QListWidgetItem* item = from->currentItem();
    if (item == nullptr) return;
    const QString name = item->text();
    // Text and ownership are read before the delete, after which item can no longer be used.
    const bool was_own = item == own;
    delete item;
    to->addItem(name);
    if (was_own) {
      // The move made a new item, so own has to follow it and its side is noted for OfferOwn.
      own = to->findItems(name, Qt::MatchExactly).first();
      own_moved = to_exclusive;
    }
  }

  // Collects the editor's fields into a new rule. The rule's number is not among them, so
  // replacing a rule has to carry it over.
  SheetRule RuleFromEditor() const {
    SheetRule r;
    r.kind = kind->currentIndex();
    r.year = year->value();
    r.month = month->value();
    r.day = day->value();
    r.weekday = weekday->currentIndex();
    r.weeks = 0;
    // The ticked weeks become bits: first and third give 1 + 4 = 5.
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
  // Fills the editor from a rule, the reverse of RuleFromEditor. The stored rules do not change
  // until add or replace is pressed.
  void EditorFromRule(const SheetRule& r) {
    kind->setCurrentIndex(r.kind);
    // Date parts of 0 are shown as the lowest value allowed: 1994, month 1, day 1. Replacing the
    // rule then stores these values.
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
  // Rebuilds the list with one line per rule in the order of form.rules, so a line's position is
  // also the rule's index. Replace, remove and the row handler depend on that.
  void ShowRules() {
    rules->clear();
    for (const auto& r : form.rules) {
      ScheduleListRow row;
      // A temporary row with this one rule lets ColumnText word it as the schedule list does. The
      // time is added after it, 9:05 as " 09:05".
      row.entry.rules = {PackRule(r)};
      row.kind = r.kind;
      char t[16];
      std::snprintf(t, sizeof t, " %02d:%02d", r.hour, r.minute);
      rules->addItem(QString::fromStdString(ColumnText(row, 0, false)) + t);
    }
  }
  void ShowMonth() {
    if (shown_year == 0) return;
    // Works from the stored form and not from the fields, so callers update form first.
    tvcsv::ScheduleRow row = RowFromSheet(form);
    month_view->SetMatrix(BuildEntryMonth(row, calendars, shown_year, shown_month));
    // The month is padded with a zero: 2024 and 3 give 2024年03月.
    month_title->setText(QString("%1年%2月").arg(shown_year).arg(shown_month, 2, 10, QChar('0')));
  }
};

// Builds the pages, connects the signals, then loads the form and shows the first month. That
// order matters: SetForm touches fields of every page and relies on the connected handlers.
ScheduleSheet::ScheduleSheet(SheetForm form, const std::vector<tvcsv::CalendarFile>& calendars,
                             std::vector<std::string> business_names, std::uint16_t current_calendar, QWidget* parent)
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
  // The index in this list is the form's shift value from 0 to 3, so the items must keep their
  // order.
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
  // Calendar page.
  auto* cp = new QWidget(this);
  auto* cl = new QVBoxLayout(cp);
  p.current_calendar = current_calendar;
  // Set before SetForm runs, because the Follow methods read the mode to decide what stays
  // enabled.
  p.mode = form.mode;
  p.calendar_list = new QListWidget(cp);
  // In this mode a click toggles one line and leaves the others alone; the itemClicked handler
  // below keeps the count within its limits.
  p.calendar_list->setSelectionMode(QAbstractItemView::MultiSelection);
  for (const auto& c : calendars) {
    auto* item = new QListWidgetItem((c.number == current_calendar ? QString("★") : QString("   ")) +
                                         QString::fromStdString(Utf8(c.name)),
                                     p.calendar_list);
    // The line's text carries a marker and the name, so the number is kept beside it for
    // SelectCalendars and form() to read.
    item->setData(Qt::UserRole, c.number);
  }
  p.calendars_or = new QRadioButton("選択したｶﾚﾝﾀﾞｰの休止日は全て休止日とする", cp);
  p.calendars_and = new QRadioButton("選択したｶﾚﾝﾀﾞｰの共通な休止日のみを休止日とする", cp);
  p.or_note = new QLabel("（OR条件）", cp);
  p.and_note = new QLabel("（AND条件）", cp);
  cl->addWidget(new QLabel("使用するｶﾚﾝﾀﾞｰ：", cp));
  cl->addWidget(p.calendar_list);
  for (QWidget* w : {static_cast<QWidget*>(p.calendars_or), p.or_note, static_cast<QWidget*>(p.calendars_and), p.and_note})
    cl->addWidget(w);

  // Job page.
  auto* jp = new QWidget(this);
  auto* jf = new QFormLayout(jp);
  p.job.Build(jf, jp);
  // The job page gets the addresses of pickers and server. Pages lives on the heap and does not
  // move, so they hold as long as the sheet does.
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

  // Exclusive-control page.
  auto* xp = new QWidget(this);
  auto* xl = new QHBoxLayout(xp);
  p.business = std::move(business_names);
  p.exclusive = new QListWidget(xp);
  p.registered = new QListWidget(xp);
  // Sorting also decides the order in which form() returns the names, and it means a new item can
  // land on any line.
  p.exclusive->setSortingEnabled(true);
  p.registered->setSortingEnabled(true);
  auto* xleft = new QVBoxLayout;
  xleft->addWidget(new QLabel("同時に実行しない業務：", xp));
  xleft->addWidget(p.exclusive);
  auto* xmid = new QVBoxLayout;
  auto* xadd = new QPushButton("<<追加", xp);
  auto* xdel = new QPushButton("削除>>", xp);
  xmid->addStretch();
  xmid->addWidget(xadd);
  xmid->addWidget(xdel);
  xmid->addStretch();
  auto* xright = new QVBoxLayout;
  xright->addWidget(new QLabel("登録済み業務：", xp));
  xright->addWidget(p.registered);
  xl->addLayout(xleft, 1);
  xl->addLayout(xmid);
  xl->addLayout(xright, 1);
  connect(xadd, &QPushButton::clicked, this, [this] { p_->MoveName(true); });
  connect(xdel, &QPushButton::clicked, this, [this] { p_->MoveName(false); });
  connect(p.registered, &QListWidget::itemDoubleClicked, this, [this] { p_->MoveName(true); });
  connect(p.exclusive, &QListWidget::itemDoubleClicked, this, [this] { p_->MoveName(false); });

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

  // The tabs are not added in the order the pages were built. These positions, 0 for the job page
  // to 5 for the options, are what ClearPage switches on and what the page handler below tests.
  tabs_->addTab(jp, "業務");
  tabs_->addTab(sp, "ｽｹｼﾞｭｰﾙ");
  tabs_->addTab(xp, "排他制御");
  tabs_->addTab(cp, "ｶﾚﾝﾀﾞｰ");
  tabs_->addTab(np, "通知");
  tabs_->addTab(op, "ｵﾌﾟｼｮﾝ");
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int page) {
    // The title may have been edited on the job page meanwhile, so the offer is renewed on each
    // turn to the exclusive page.
    if (page == 2) p_->OfferOwn();
  });

  // The buttons as the mode dresses them.
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(form.mode == SheetMode::kChange ? "変更" : "登録", QDialogButtonBox::AcceptRole);
  QPushButton* cancel = buttons->addButton(form.mode == SheetMode::kChange ? "ｷｬﾝｾﾙ" : "終了", QDialogButtonBox::RejectRole);
  // Clearing a page is offered only while registering a new entry.
  if (form.mode == SheetMode::kRegister) {
    auto* clear = buttons->addButton("ｸﾘｱ", QDialogButtonBox::ResetRole);
    connect(clear, &QPushButton::clicked, this, [this] { ClearPage(); });
  }
  if (form.mode == SheetMode::kRefer) ok->hide();
  (void)cancel;
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // At most ten calendars and at least one; in refer mode the choice
  // cannot change.
  connect(p.calendar_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    Pages& q = *p_;
    const QSignalBlocker block(q.calendar_list);
    const int row = q.calendar_list->row(item);
    if (q.mode == SheetMode::kRefer) {
      // The list has already toggled the line when this signal arrives, so refer mode puts back
      // the state recorded at opening.
      item->setSelected(std::find(q.refer_selection.begin(), q.refer_selection.end(), row) != q.refer_selection.end());
    } else if (q.calendar_list->selectedItems().size() > 10) {
      // The click that selected an eleventh calendar is taken back.
      item->setSelected(false);
    } else if (q.calendar_list->selectedItems().isEmpty()) {
      // A click on the sole selected calendar would leave none, so it is selected again.
      item->setSelected(true);
    }
    q.FollowCalendars();
    // The month is redrawn because another choice of calendars can change the rest days.
    if (q.shown_year != 0) ShowMonth(q.shown_year, q.shown_month);
  });

  // The rule editor.
  connect(add, &QPushButton::clicked, this, [this] {
    // With 31 rules present the next one is refused, so the list never grows past 31 here.
    if (p_->form.rules.size() >= 31) return void(p_->Say("１つのジョブに指定できるスケジュール日時は31個までです。<S030>"));
    // Takes in the current period, shift and calendars first, or the month drawn below would still
    // use the old ones. form() keeps the stored rules, so the new one is added to a complete list.
    p_->form = this->form();
    p_->form.rules.push_back(p_->RuleFromEditor());
    p_->ShowRules();
    p_->ShowMonth();
  });
  connect(replace, &QPushButton::clicked, this, [this] {
    const int at = p_->rules->currentRow();
    // No line is current, so there is no rule to replace.
    if (at < 0) return;
    p_->form = this->form();
    SheetRule r = p_->RuleFromEditor();
    // The editor does not know the rule's number; the replaced rule's number is carried over so
    // that it keeps its identity.
    r.number = p_->form.rules[std::size_t(at)].number;
    p_->form.rules[std::size_t(at)] = r;
    p_->ShowRules();
    p_->ShowMonth();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    const int at = p_->rules->currentRow();
    if (at < 0) return;
    p_->form = this->form();
    // The current line is the rule's index, because ShowRules writes one line per rule.
    p_->form.rules.erase(p_->form.rules.begin() + at);
    p_->ShowRules();
    p_->ShowMonth();
  });
  connect(p.rules, &QListWidget::currentRowChanged, this, [this](int row) {
    // Clearing the list reports row -1, which must not reach the rules; the upper bound guards the
    // other end.
    if (row >= 0 && std::size_t(row) < p_->form.rules.size()) p_->EditorFromRule(p_->form.rules[std::size_t(row)]);
  });
  for (auto [button, delta] : {std::pair{prev, -1}, std::pair{next, 1}})
    connect(button, &QPushButton::clicked, this, [this, delta = delta] {
      // StepMonth works on copies, so the shown month stays as it is when the step is refused.
      int y = p_->shown_year, m = p_->shown_month;
      if (StepMonth(&y, &m, delta)) ShowMonth(y, m);
    });

  // shown_year is still 0 here, so SetForm's own ShowMonth draws nothing, and the first drawing
  // comes from the call below.
  SetForm(form);
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  // Opens on the month the entry begins in, or on the current one when begin is 0. A begin of
  // 0x07E80305 gives 2024 and 3; tm counts years from 1900 and months from 0, hence the additions.
  ShowMonth(form.begin ? int(form.begin >> 16) : t.tm_year + 1900, form.begin ? int((form.begin >> 8) & 0xFF) : t.tm_mon + 1);
  if (form.mode == SheetMode::kRefer) {
    for (int i = 0; i < tabs_->count(); ++i)
      for (QWidget* w : tabs_->widget(i)->findChildren<QWidget*>())
        if (!qobject_cast<QLabel*>(w) && w != p.month_view) w->setEnabled(false);
    buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
  }
  resize(820, 560);
}

// Defined here, where Pages is a complete type, since the unique_ptr must be able to delete it.
ScheduleSheet::~ScheduleSheet() = default;

int ScheduleSheet::page_count() const { return tabs_->count(); }
void ScheduleSheet::ShowPage(int page) { tabs_->setCurrentIndex(page); }
QWidget* ScheduleSheet::page(int page) const { return tabs_->widget(page); }

// Replaces the stored form and refills the pages from it. Input not yet read with form() is lost,
// which is why ClearPage reads it first.
void ScheduleSheet::SetForm(const SheetForm& f) {
  Pages& p = *p_;
  p.form = f;
  p.ShowRules();
  // Without rules the editor keeps what it showed.
  if (!f.rules.empty()) {
    p.rules->setCurrentRow(0);
    p.EditorFromRule(f.rules[0]);
  }
  auto date = [](std::uint32_t d) { return QDate(int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF)); };
  p.begin->setDate(f.begin ? date(f.begin) : QDate::currentDate());
  // An end of 0 means no end date. The date field then shows the last selectable day, which form()
  // ignores while the box is ticked.
  p.no_end->setChecked(f.end == 0);
  p.end->setDate(f.end ? date(f.end) : QDate(2037, 12, 31));
  // The mask keeps the index within the four items of the list.
  p.shift->setCurrentIndex(f.shift & 3);
  p.SelectCalendars(f.calendars);
  (f.calendars_or ? p.calendars_or : p.calendars_and)->setChecked(true);
  (f.shift_once ? p.shift_once : p.shift_all)->setChecked(true);
  p.job.Set(f.job);
  p.notice_start->setChecked(f.notice & tvcsv::kNoticeStart);
  p.notice_end->setChecked(f.notice & tvcsv::kNoticeEnd);
  p.notice_error->setChecked(f.notice & tvcsv::kNoticeStartError);
  // Must come before missed_job: ticking that box while this one is off would make FollowNotices
  // untick it at once.
  p.notice_missed->setChecked(f.notice & tvcsv::kNoticeMissed);
  p.missed_job->setChecked(f.missed_job && (f.notice & tvcsv::kNoticeMissed));
  p.missed.Set(f.missed);
  // Called directly as well, because toggled is not sent when a box already had the wanted state.
  p.FollowNotices();
  p.FillExclusive(f.names);
  p.ShowMonth();
}

// Returns the stored form with the fields read over it; the stored form itself does not change.
// Rules come from the stored form, so an edit in the rule editor counts only after add or replace.
SheetForm ScheduleSheet::form() const {
  const Pages& p = *p_;
  SheetForm f = p.form;
  auto pack = [](const QDate& d) { return PackDate(d.year(), d.month(), d.day()); };
  f.begin = pack(p.begin->date());
  // The tick wins over the date field: no end date goes back as 0.
  f.end = p.no_end->isChecked() ? 0 : pack(p.end->date());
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
  f.notice = (p.notice_start->isChecked() ? tvcsv::kNoticeStart : 0u) | (p.notice_end->isChecked() ? tvcsv::kNoticeEnd : 0u) |
             (p.notice_error->isChecked() ? tvcsv::kNoticeStartError : 0u) |
             (p.notice_missed->isChecked() ? tvcsv::kNoticeMissed : 0u);
  f.missed_job = p.notice_missed->isChecked() && p.missed_job->isChecked();
  // Without the substitute job its texts are emptied; its queue stays.
  if (f.missed_job) {
    f.missed = p.missed.Get();
  } else {
    // The queue is read from the page even while the group is disabled, and put into an otherwise
    // empty job.
    const std::string queue = p.missed.Get().queue;
    f.missed = SheetJob{};
    f.missed.queue = queue;
  }
  // The exclusive names in list order (sorted), at most ten.
  f.names.clear();
  for (int i = 0; i < p.exclusive->count() && f.names.size() < 10; ++i)
    f.names.push_back(p.exclusive->item(i)->text().toStdString());
  return f;
}

// Sets the month first, then updates the stored form from the fields, and draws last, since the
// drawing uses both.
void ScheduleSheet::ShowMonth(int year, int month) {
  p_->shown_year = year;
  p_->shown_month = month;
  p_->form = form();
  p_->ShowMonth();
}

MonthMatrix ScheduleSheet::shown_month() const { return p_->month_view->matrix(); }

// Resets the fields of the page in front and keeps the input of the other pages, because it starts
// from form() and loads the result back with SetForm.
void ScheduleSheet::ClearPage() {
  SheetForm f = form();
  switch (tabs_->currentIndex()) {
    case 0: f.job = SheetJob{}; break;
    // A begin of 0 comes back as today in the date field, and an end of 0 as the ticked no-end
    // box.
    case 1: f.rules.clear(), f.shift = 0, f.begin = 0, f.end = 0; break;
    case 2: break;  // the exclusive page shows the record's names again
    case 3: f.calendars = {p_->current_calendar}, f.calendars_or = true; break;
    case 4: f.notice = 0, f.missed_job = false, f.missed = SheetJob{}; break;
    case 5: f.shift_once = true; break;
    default: break;
  }
  // form() returned a copy with the names now in the list; the stored form still has the earlier
  // ones, and these are put back.
  if (tabs_->currentIndex() == 2) f.names = p_->form.names;
  SetForm(f);
}

void ScheduleSheet::SetNotify(Notify notify) { p_->notify = std::move(notify); }

void ScheduleSheet::SetPickers(JobPickers pickers, std::string server) {
  // Assigned in place, because both job pages were given the addresses of these two members.
  p_->pickers = std::move(pickers);
  p_->server = std::move(server);
}

// Presses a reference button of the job page: 0 program, 1 directory, 2 queue, 3 output. Other
// numbers and disabled buttons do nothing.
void ScheduleSheet::PressJobPick(int which) {
  QPushButton* const buttons[] = {p_->job.path_pick, p_->job.directory_pick, p_->job.queue_pick, p_->job.output_pick};
  if (which >= 0 && which < 4 && buttons[which]->isEnabled()) buttons[which]->click();
}

}  // namespace planner
