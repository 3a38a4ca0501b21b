// The registration sheets' rules an operator meets: Clear on the
// exclusive-control page, time fields left without a value, the fields'
// limits in CP932 bytes, the weekday dialog's OK and the job queue a new
// sheet shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/event_form.h"
#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/sheet_form.h"
#include "gui/tvplanner/ui/calendar_dialog.h"
#include "gui/tvplanner/ui/change_dialog.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/delete_dialog.h"
#include "gui/tvplanner/ui/env_dialog.h"
#include "gui/tvplanner/ui/event_sheet.h"
#include "gui/tvplanner/ui/event_window.h"
#include "gui/tvplanner/ui/exclusive_page.h"
#include "gui/tvplanner/ui/job_pickers.h"
#include "gui/tvplanner/ui/month_view.h"
#include "gui/tvplanner/ui/rule_dialogs.h"
#include "gui/tvplanner/ui/schedule_sheet.h"
#include "libs/plancsv/schedule_csv.h"
#include "platform/gui/testing/gui_testing.h"

namespace planner {
namespace {

QStringList Items(const QListWidget* l) {
  QStringList out;
  for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
  return out;
}

void Choose(QListWidget* l, const QString& name) {
  const auto found = l->findItems(name, Qt::MatchExactly);
  ASSERT_FALSE(found.isEmpty()) << name.toStdString();
  l->setCurrentItem(found.first());
}

// ｸﾘｱ on the exclusive-control page shows the names the record had and
// offers the entry's own business name again, whatever was moved, and
// however often the working form was read since (a month stepped, a rule
// deleted, another page cleared).
TEST(PlanSheetClear, TheExclusivePageShowsTheRecordsNamesAndItsOwnNameAgain) {
  platform::gui::testing::App();
  enum Step { kNothing, kMonthStepped, kRuleDeleted, kJobPageCleared };
  struct Case {
    const char* what;
    Step step;
  };
  const Case kCases[] = {
      {"moved and cleared", kNothing},
      {"moved, month stepped, cleared", kMonthStepped},
      {"moved, rule deleted, cleared", kRuleDeleted},
      {"moved, job page cleared, cleared", kJobPageCleared},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SheetForm form = NewSheet(0);
    form.names = {"B"};
    SheetRule daily;
    daily.hour = 10;
    form.rules = {daily, daily};
    ScheduleSheet sheet(form, {}, {"A", "B", "C"});
    sheet.show();
    auto* title = sheet.page(0)->findChild<QLineEdit*>("title");
    ASSERT_NE(title, nullptr);
    title->setText("OWN");
    sheet.ShowPage(2);
    auto* page = dynamic_cast<ExclusivePage*>(sheet.page(2));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Items(page->registered_list()), QStringList({"A", "C", "OWN"}));
    Choose(page->registered_list(), "A");
    page->Add();
    Choose(page->registered_list(), "OWN");
    page->Add();
    Choose(page->exclusive_list(), "B");
    page->Remove();
    ASSERT_EQ(Items(page->exclusive_list()), QStringList({"A", "OWN"}));
    if (c.step == kMonthStepped) sheet.ShowMonth(2030, 1);
    if (c.step == kRuleDeleted) sheet.DeleteRule(0);
    if (c.step == kJobPageCleared) {
      sheet.ShowPage(0);
      sheet.ClearPage();
      title->setText("OWN");
      sheet.ShowPage(2);
    }
    sheet.ClearPage();
    EXPECT_EQ(Items(page->exclusive_list()), QStringList({"B"}));
    EXPECT_EQ(Items(page->registered_list()), QStringList({"A", "C", "OWN"}));
    EXPECT_EQ(sheet.form().names, std::vector<std::string>({"B"}));
  }
}

// ｸﾘｱ on the schedule page empties its rules and shows today's month
// again, whatever month was stepped to.
TEST(PlanSheetClear, TheSchedulePageShowsTodaysMonthAgain) {
  platform::gui::testing::App();
  SheetForm form = NewSheet(0);
  SheetRule daily;
  daily.hour = 10;
  form.rules = {daily};
  ScheduleSheet sheet(form, {}, {});
  sheet.show();
  sheet.ShowPage(1);
  const std::uint32_t today = TodayPacked();
  const int year = int(today >> 16) == 2037 ? 2036 : int(today >> 16) + 1;
  sheet.ShowMonth(year, 3);
  ASSERT_EQ(sheet.shown_month().year, year);
  sheet.ClearPage();
  EXPECT_TRUE(sheet.form().rules.empty());
  EXPECT_EQ(sheet.shown_month().year, int(today >> 16));
  EXPECT_EQ(sheet.shown_month().month, int((today >> 8) & 0xFF));
}

// The event-start sheet hosts the same page: its Clear, after another
// page's, shows the record's names and the own name as well.
TEST(PlanSheetClear, TheEventSheetsExclusivePageAfterAnotherPagesClear) {
  platform::gui::testing::App();
  EventForm form = NewEventForm();
  form.row.names = {"B"};
  EventSheet sheet(form, false, "HOSTA");
  sheet.SetBusinessNames({"A", "B", "C"});
  sheet.show();
  auto* title = sheet.findChild<QLineEdit*>("title");
  ASSERT_NE(title, nullptr);
  sheet.ShowPage(2);
  ExclusivePage* page = sheet.exclusive_page();
  Choose(page->registered_list(), "A");
  page->Add();
  sheet.ShowPage(0);
  sheet.ClearPage();  // the job page: the names stay as moved
  EXPECT_EQ(sheet.form().row.names, std::vector<std::string>({"A", "B"}));
  title->setText("OWN");
  sheet.ShowPage(2);
  sheet.ClearPage();
  EXPECT_EQ(Items(page->exclusive_list()), QStringList({"B"}));
  EXPECT_EQ(Items(page->registered_list()), QStringList({"A", "C", "OWN"}));
}

void Leave(QLineEdit* e) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(e, &out);
}

// The time-out's spin steps the field that has the focus, and the
// minutes while neither has it; the other time fields keep stepping the
// part last in use.
TEST(PlanTimeFields, TheTimeOutSpinStepsTheMinutesWithoutAFocusedField) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    TimeFields::Kind kind;
    bool left;  // the hour field left again before the spin
    int hour, minute;
  };
  const Case kCases[] = {
      {"time-out, in the hours", TimeFields::kTimeOut, false, 11, 30},
      {"time-out, hours left", TimeFields::kTimeOut, true, 10, 31},
      {"time of day, hours left", TimeFields::kTimeOfDay, true, 11, 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TimeFields t(c.kind);
    t.SetTime(10, 30);
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(t.field(TimeField::kHour), &in);
    if (c.left) Leave(t.field(TimeField::kHour));
    t.StepUp();
    EXPECT_EQ(t.time().hour, c.hour);
    EXPECT_EQ(t.time().minute, c.minute);
  }
}

// A time field left empty or out of range gets its stored value back; a
// value in range is shown with the field's format and stored.
TEST(PlanTimeFields, AFieldLeftWithoutAValueGetsItsStoredValueBack) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    TimeFields::Kind kind;
    bool empty_reads_zero;  // the temporary change's time
    TimeField part;
    const char* typed;
    const char* shown;
    int hour, minute;
  };
  const Case kCases[] = {
      {"time of day, hour emptied", TimeFields::kTimeOfDay, false, TimeField::kHour, "", "10", 10, 30},
      {"time of day, minute emptied", TimeFields::kTimeOfDay, false, TimeField::kMinute, "", "30", 10, 30},
      {"time of day, hour 7", TimeFields::kTimeOfDay, false, TimeField::kHour, "7", "07", 7, 30},
      {"time of day, minute 0", TimeFields::kTimeOfDay, false, TimeField::kMinute, "0", "00", 10, 0},
      {"interval, hour emptied", TimeFields::kWithSeconds, false, TimeField::kHour, "", "10", 10, 30},
      {"time-out, hours emptied", TimeFields::kTimeOut, false, TimeField::kHour, "", "10", 10, 30},
      {"time-out, minutes emptied", TimeFields::kTimeOut, false, TimeField::kMinute, "", "30", 10, 30},
      {"temporary change, hour emptied", TimeFields::kTimeOfDay, true, TimeField::kHour, "", "00", 0, 30},
      {"temporary change, minute emptied", TimeFields::kTimeOfDay, true, TimeField::kMinute, "", "00", 10, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TimeFields t(c.kind);
    t.SetEmptyReadsZero(c.empty_reads_zero);
    t.SetTime(10, 30);
    t.field(c.part)->setText(c.typed);
    Leave(t.field(c.part));
    EXPECT_EQ(t.field(c.part)->text().toStdString(), c.shown);
    EXPECT_EQ(t.time().hour, c.hour);
    EXPECT_EQ(t.time().minute, c.minute);
  }
}

// Typed one character after another, as a keyboard gives them.
void Type(QLineEdit* e, const QString& text) {
  for (QChar ch : text) e->insert(QString(ch));
}

// What is typed into a field stops at what its record stores, counted in
// CP932 bytes: full-width characters count two.
TEST(PlanSheets, EveryFieldTakesWhatItsRecordStoresInCp932Bytes) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    const char* field;
    int bytes;
  };
  const Case kCases[] = {
      {"business name", "title", 32}, {"job", "job", 255},    {"parameters", "parameters", 255},
      {"folder", "folder", 255},      {"queue", "queue", 15}, {"output file", "output", 255},
  };
  ScheduleSheet sheet(NewSheet(0), {}, {});
  EventSheet event(NewEventForm(), false, "HOSTA");
  sheet.show();
  event.show();
  const QChar wide(0x696D);  // 業, two bytes
  for (QWidget* in : {static_cast<QWidget*>(sheet.page(0)), static_cast<QWidget*>(&event)}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(in == &event ? "event-start sheet: " : "schedule sheet: ") + c.what);
      auto* e = in->findChild<QLineEdit*>(c.field);
      ASSERT_NE(e, nullptr);
      e->setEnabled(true);
      e->clear();
      e->setFocus();
      Type(e, QString(c.bytes / 2 + 1, wide));
      EXPECT_EQ(e->text().size(), c.bytes / 2);
      // A half-width character fills an odd limit's last byte.
      Type(e, "ab");
      EXPECT_EQ(e->text().size(), c.bytes / 2 + c.bytes % 2);
    }
  }
  // The event starts' identifiers: four bytes each.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto* e = event.findChild<QLineEdit*>(QString("id%1").arg(i));
    ASSERT_NE(e, nullptr);
    e->clear();
    Type(e, QString(3, wide));
    EXPECT_EQ(e->text().size(), 2);
  }
}

// The job page's labels: "ﾌｧｲﾙ名" follows the output watch; "優先順位" and
// "ジョブ起動方式" grey where the entry is only looked at.
TEST(PlanSheets, TheJobPagesLabelsFollowTheirFields) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    SheetMode mode;
    bool watch;
    bool file_label, other_labels;
  };
  const Case kCases[] = {
      {"register, no watch", SheetMode::kRegister, false, false, true},
      {"register, watch", SheetMode::kRegister, true, true, true},
      {"refer, no watch", SheetMode::kRefer, false, false, false},
      {"refer, watch", SheetMode::kRefer, true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SheetForm form = NewSheet(0);
    form.mode = c.mode;
    form.job.watch_output = c.watch;
    ScheduleSheet sheet(form, {}, {});
    sheet.show();
    std::map<std::string, bool> enabled;
    for (QLabel* l : sheet.page(0)->findChildren<QLabel*>()) enabled[l->text().toStdString()] = l->isEnabled();
    EXPECT_EQ(enabled.at("ﾌｧｲﾙ名"), c.file_label);
    EXPECT_EQ(enabled.at("優先順位(&R)："), c.other_labels);
    EXPECT_EQ(enabled.at("ジョブ起動方式(&X)："), c.other_labels);
  }
}

// An entry looked at: its texts stay readable (enabled, read-only), the
// job's and, with a substitute job, that job's; the period's dates too.
// Every button, list and check box is greyed; an output file or time-out
// that is not used stays greyed.
TEST(PlanSheets, LookedAtTheTextsAreReadOnlyNotGreyed) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    bool substitute, watch, timeout, period;
  };
  const Case kCases[] = {
      {"plain entry", false, false, false, false},
      {"watched output and time-out", false, true, true, true},
      {"substitute job", true, true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SheetForm form = NewSheet(1);
    form.mode = SheetMode::kRefer;
    form.rules = {SheetRule{}};
    form.begin = PackDate(2020, 1, 15);
    form.end = c.period ? PackDate(2031, 2, 3) : 0;
    form.job.title = "BIZ";
    form.job.path = "/bin/true";
    form.job.watch_output = c.watch;
    form.job.output = "/tmp/out";
    form.job.timeout_h = c.timeout ? 2 : 0;
    form.notice = tvcsv::kNoticeStart | (c.substitute ? tvcsv::kNoticeMissed | tvcsv::kNoticeMissedJob : 0);
    form.missed_job = c.substitute;
    form.missed.title = "SUB";
    form.missed.path = "/bin/false";
    form.missed.watch_output = c.watch;
    ScheduleSheet sheet(form, {}, {}, 1);
    sheet.show();
    auto readable = [](QLineEdit* e) { return e->isEnabled() && e->isReadOnly(); };
    // The job page.
    for (const char* name : {"title", "job", "parameters", "folder", "queue"}) {
      auto* e = sheet.page(0)->findChild<QLineEdit*>(name);
      ASSERT_NE(e, nullptr) << name;
      EXPECT_TRUE(readable(e)) << name;
    }
    auto* output = sheet.page(0)->findChild<QLineEdit*>("output");
    EXPECT_EQ(output->isEnabled(), c.watch);
    EXPECT_TRUE(output->isReadOnly());
    // The notification page: the substitute job's texts, only when asked
    // for; no check box toggles.
    QWidget* notices = sheet.page(4);
    for (const char* name : {"title", "job", "parameters", "folder", "queue"}) {
      auto* e = notices->findChild<QLineEdit*>(name);
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ(readable(e), c.substitute) << name;
      EXPECT_TRUE(e->isReadOnly() || !e->isEnabled()) << name;
    }
    auto* missed_output = notices->findChild<QLineEdit*>("output");
    ASSERT_NE(missed_output, nullptr);
    EXPECT_EQ(readable(missed_output), c.substitute && c.watch);
    for (QAbstractButton* b : sheet.findChildren<QAbstractButton*>())
      if (sheet.page(0)->isAncestorOf(b) || notices->isAncestorOf(b)) {
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
      }
    // The schedule page: both dates readable, not greyed; their spin
    // buttons and the period check box greyed.
    int dates = 0;
    for (QLineEdit* e : sheet.page(1)->findChildren<QLineEdit*>()) {
      auto* fields = dynamic_cast<DateFields*>(e->parentWidget());
      if (fields == nullptr) continue;
      ++dates;
      EXPECT_TRUE(e->isReadOnly());
      EXPECT_TRUE(e->isEnabled()) << e->text().toStdString();
    }
    EXPECT_EQ(dates, 6);
    for (QCheckBox* b : sheet.page(1)->findChildren<QCheckBox*>()) EXPECT_FALSE(b->isEnabled());
    if (c.substitute) {
      sheet.ShowPage(0);
      platform::gui::testing::SaveScreenshot(&sheet, "schedule_sheet_refer_job");
      sheet.ShowPage(4);
      platform::gui::testing::SaveScreenshot(&sheet, "schedule_sheet_refer_notice");
    }
  }
}

// The schedule page's rule list: its columns stand at a half, a fifth and
// seven tenths of the header's width, and a divider dragged past the
// list's client area stops at it.
TEST(PlanSheets, TheRuleListsColumnsByTheHeadersWidth) {
  platform::gui::testing::App();
  ScheduleSheet sheet(NewSheet(0), {}, {});
  sheet.show();
  sheet.ShowPage(1);
  QApplication::processEvents();
  auto* rules = sheet.page(1)->findChild<QTreeWidget*>();
  ASSERT_NE(rules, nullptr);
  const int w = rules->header()->width();
  ASSERT_GT(w, 100);
  EXPECT_EQ(rules->columnWidth(0), w / 2);
  EXPECT_EQ(rules->columnWidth(1), w / 5);
  EXPECT_EQ(rules->columnWidth(2), w * 7 / 10);
  for (int column = 0; column < 3; ++column) {
    SCOPED_TRACE(column);
    rules->header()->resizeSection(column, rules->viewport()->width() * 3);
    EXPECT_EQ(rules->columnWidth(column), rules->viewport()->width());
  }
}

// The sheet's buttons by mode: 変更 with the standard キャンセル for a
// change, 終了 alone for a look.
TEST(PlanSheets, TheButtonsReadByMode) {
  platform::gui::testing::App();
  struct Case {
    SheetMode mode;
    QStringList shown;
  };
  const Case kCases[] = {
      {SheetMode::kRegister, {"登録", "終了", "ｸﾘｱ", " ﾍﾙﾌﾟ "}},
      {SheetMode::kChange, {"変更", "キャンセル", " ﾍﾙﾌﾟ "}},
      {SheetMode::kRefer, {"終了", " ﾍﾙﾌﾟ "}},
  };
  for (const Case& c : kCases) {
    SheetForm form = NewSheet(0);
    form.mode = c.mode;
    if (c.mode != SheetMode::kRegister) form.rules = {SheetRule{}};
    ScheduleSheet sheet(form, {}, {});
    sheet.show();
    QApplication::processEvents();
    std::vector<std::pair<int, QString>> at;
    for (QPushButton* b : sheet.findChildren<QPushButton*>())
      if (b->isVisible() && b->parentWidget() == &sheet) at.emplace_back(b->mapTo(&sheet, QPoint(0, 0)).x(), b->text());
    std::sort(at.begin(), at.end());
    QStringList shown;
    for (const auto& [x, text] : at) shown << text;
    EXPECT_EQ(shown, c.shown) << int(c.mode) << ": " << shown.join("|").toStdString();
  }
}

// A business name typed to its limit is stored in 32 bytes, and the CSV
// file the manager writes of it reads back as the command reads it.
TEST(PlanSheets, ABusinessNameAtItsLimitReadsBackFromTheCsv) {
  platform::gui::testing::App();
  SheetForm form = NewSheet(0);
  SheetRule daily;
  daily.hour = 10;
  form.rules = {daily};
  form.job.path = "/bin/true";
  ScheduleSheet sheet(form, {}, {});
  auto* title = sheet.page(0)->findChild<QLineEdit*>("title");
  ASSERT_NE(title, nullptr);
  title->clear();
  Type(title, QString(17, QChar(0x696D)));
  const tvcsv::ScheduleRow row = RowFromSheet(sheet.form());
  EXPECT_EQ(row.job.title.size(), 32u);
  const tvcsv::ScheduleCsvResult back = tvcsv::ReadScheduleCsv(tvcsv::WriteScheduleCsv({row}, {}), {});
  ASSERT_TRUE(back.errors.empty()) << back.errors[0].message;
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0].job.title, row.job.title);
}

// The job queue of a sheet that opens before it knows its server shows the
// server's name (its first 15 bytes) once it does, in the job and the
// substitute job; a queue of the record stays.
TEST(PlanSheets, AnEmptyQueueShowsTheServersNameAsItOpens) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    std::string queue, shown;
  };
  const Case kCases[] = {
      {"an empty queue", "", "SERVERNAME12345"},
      {"a queue of its own", "NIGHT", "NIGHT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SheetForm form = NewSheet(0);
    form.job.queue = c.queue;
    ScheduleSheet sheet(form, {}, {});
    sheet.SetPickers(LibraryPickers(), "SERVERNAME123456789");
    auto* queue = sheet.page(0)->findChild<QLineEdit*>("queue");
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->text().toStdString(), c.shown);
    auto* missed = sheet.page(4)->findChild<QLineEdit*>("queue");
    ASSERT_NE(missed, nullptr);
    EXPECT_EQ(missed->text().toStdString(), "SERVERNAME12345");
    EXPECT_EQ(sheet.form().job.queue, c.shown);
  }
}

// OK of the weekday dialog: in the calendar settings no week ticked is an
// empty pattern that ends the dialog; in a schedule it is refused, after
// the day-crossing check.
TEST(PlanWeekDialog, NoWeekTickedEndsTheCalendarsChoiceAndIsCheckedAfterTheCrossing) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    bool calendar, one_day, crossing;
    const char* told;  // empty: the dialog ends
  };
  const Case kCases[] = {
      {"calendar settings, no week", true, false, false, ""},
      {"schedule, no week", false, false, false, "実行する週の指定がありません。\n"},
      {"schedule, no week and a crossing", false, true, true, "日をまたぐ時間周期は設定できません。"},
      {"schedule, no week, ONEDAY without a crossing", false, true, false, "実行する週の指定がありません。\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> told;
    RuleDialogContext context;
    context.one_day = c.one_day;
    context.notify = [&](const Notice& n) {
      told.push_back(n.text);
      return false;
    };
    SheetRule rule;
    rule.kind = 1;
    rule.hour = c.crossing ? 23 : 9;
    if (c.crossing) rule.every_h = 1, rule.count = 3;
    WeekDialog d(3, 0x2, rule, c.calendar, context);
    d.show();
    const auto radios = d.findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 2);
    radios[1]->setChecked(true);  // 週指定
    for (QCheckBox* box : d.findChildren<QCheckBox*>()) box->setChecked(false);
    d.accept();
    if (*c.told == '\0') {
      EXPECT_TRUE(told.empty());
      EXPECT_TRUE(d.confirmed());
      EXPECT_EQ(d.result(), 0);
      EXPECT_FALSE(d.isVisible());
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], c.told);
      EXPECT_FALSE(d.confirmed());
      EXPECT_TRUE(d.isVisible());
    }
  }
}

// The interval dialog's six time fields: a field left shows two digits
// or its stored value again; the spin button steps the seconds (no field
// with the focus) with a carry into the minutes.
TEST(PlanIntervalDialog, TheTimeFieldsShowTwoDigitsAndStepWithACarry) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    bool end;  // the end time, else the interval
    int part;  // the field typed into, -1 none
    const char* typed;
    int spin;  // +1 up, -1 down, 0 none
    const char* shown[3];
  };
  const Case kCases[] = {
      {"interval minute 5", false, 1, "5", 0, {"01", "05", "59"}},
      {"interval hour emptied", false, 0, "", 0, {"01", "30", "59"}},
      {"interval seconds up, carried", false, -1, "", +1, {"01", "31", "00"}},
      {"end time second 7", true, 2, "7", 0, {"22", "15", "07"}},
      {"end time seconds down", true, -1, "", -1, {"22", "15", "29"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SheetRule rule;
    rule.every_h = 1, rule.every_m = 30, rule.every_s = 59;
    rule.until = true, rule.end_h = 22, rule.end_m = 15, rule.end_s = 30;
    RuleDialogContext context;
    IntervalDialog d(rule, context);
    d.show();
    TimeFields* t = c.end ? d.end_time() : d.interval_time();
    ASSERT_NE(t, nullptr);
    if (c.part >= 0) {
      QLineEdit* e = t->field(TimeField(c.part));
      e->setText(c.typed);
      Leave(e);
    }
    if (c.spin > 0) t->StepUp();
    if (c.spin < 0) t->StepDown();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t->field(TimeField(i))->text().toStdString(), c.shown[i]) << i;
  }
}

// The temporary change's choices and what they enable: 取り消し takes no
// repeats, so 時間周期 is greyed; the date and time only for 日時変更. The
// temporary change's hour left empty reads 00 there, as a new time.
TEST(PlanChangeDialog, EachChoiceEnablesItsControls) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    int default_tab;
    const char* click;  // the choice clicked after opening, or nothing
    bool interval, fields;
  };
  const Case kCases[] = {
      {"run now at opening", 1, nullptr, true, false},
      {"cancel at opening", 2, nullptr, false, false},
      {"change at opening", 3, nullptr, true, true},
      {"change, then cancel", 3, "取り消し(&D)", false, false},
      {"cancel, then run now", 2, "即時実行(&R)", true, false},
      {"cancel, then change", 2, "日時変更(&C)", true, true},
  };
  ScheduleListRow row;
  row.date_list = true;
  row.date = 2030u << 16 | 5u << 8 | 1;
  row.time = "10:30";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ChangeDialog d(row, c.default_tab, false);
    d.show();
    if (c.click != nullptr)
      for (QRadioButton* r : d.findChildren<QRadioButton*>())
        if (r->text() == QString::fromUtf8(c.click)) r->click();
    auto* interval = d.findChild<QPushButton*>("interval");
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->isEnabled(), c.interval);
    EXPECT_EQ(d.time_fields()->isEnabled(), c.fields);
    EXPECT_EQ(d.date_fields()->isEnabled(), c.fields);
  }
}

// The rule dialogs, the temporary change, the calendar settings, the
// environment dialog and the event message are centred on the screen with the left edge on a multiple
// of 8, not on the window that opened them.
TEST(PlanDialogPlace, CentredOnTheScreenByTheFormula) {
  platform::gui::testing::App();
  QWidget owner;
  owner.setGeometry(20, 20, 300, 200);
  owner.show();
  RuleDialogContext context;
  SheetRule rule;
  ScheduleListRow row;
  row.date = 2030u << 16 | 5u << 8 | 1;
  row.time = "10:30";
  IntervalDialog interval(rule, context, &owner);
  DayDialog day(2030, 5, 1, rule, false, context, &owner);
  WeekDialog week(2, 0, rule, false, context, &owner);
  WeekDialog calendar_week(2, 0, rule, true, context, &owner);
  ChangeDialog change(row, 1, false, &owner);
  tvcsv::CalendarFile calendar;
  calendar.name = "CAL";
  CalendarDialog settings(calendar, &owner);
  EnvDialog environment(true, true, &owner);
  ScheduleSheet sheet(NewSheet(0), {}, {}, 1, &owner);
  const std::pair<const char*, QDialog*> kDialogs[] = {
      {"interval", &interval},
      {"day", &day},
      {"weekday", &week},
      {"calendar weekday", &calendar_week},
      {"temporary change", &change},
      {"calendar settings", &settings},
      {"environment", &environment},
      {"schedule sheet", &sheet},
  };
  for (const auto& [what, d] : kDialogs) {
    SCOPED_TRACE(what);
    d->show();
    QApplication::processEvents();
    const QRect screen = d->screen()->availableGeometry();
    // The window's own rectangle, its frame included.
    const QRect at = d->frameGeometry();
    EXPECT_EQ((at.x() - screen.x()) % 8, 0);
    // A window wider or taller than the screen stands at its left or top.
    EXPECT_NEAR(at.x() - screen.x(), std::max(0, (screen.width() - at.width()) / 2), 8);
    EXPECT_NEAR(at.y() - screen.y(), std::max(0, (screen.height() - at.height()) / 2), 2);
    if (d == &environment) {
      EXPECT_EQ(d->focusWidget(), d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
    }
    d->hide();
  }
}

// The delete dialog follows the rows the list has selected, offered or not
// (a run already made is not offered): with one selected row "すべて(&A)"
// is greyed and the first answer ends it; with more, the next offered
// entry follows.
TEST(PlanDeleteDialog, TheSelectedRowsDecideAllAndTheEnd) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    std::vector<std::string> offered;
    std::size_t selected;
    bool yes;  // はい, else いいえ, on the first entry
    bool all_enabled;
    bool open_after;  // the dialog still asks about the next entry
  };
  const Case kCases[] = {
      {"one row selected and offered, yes", {"A"}, 1, true, false, false},
      {"two rows selected, one run already made, yes", {"A"}, 2, true, true, false},
      {"two rows selected, one run already made, no", {"A"}, 2, false, true, false},
      {"two rows selected and offered, yes", {"A", "B"}, 2, true, true, true},
      {"two rows selected and offered, no", {"A", "B"}, 2, false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> deleted;
    DeleteDialog d(c.offered, c.selected, [&](std::size_t i) {
      deleted.push_back(i);
      return 1;
    });
    d.show();
    QPushButton* all = nullptr;
    for (QPushButton* b : d.findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8("すべて(&A)")) all = b;
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->isEnabled(), c.all_enabled);
    c.yes ? d.Yes() : d.No();
    EXPECT_EQ(deleted, c.yes ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    EXPECT_EQ(d.isVisible(), c.open_after);
  }
}

TEST(PlanDeleteDialog, AnotherUsersEntryIsNamedOrSaidWithoutAName) {
  EXPECT_EQ(OthersEntryWarning("夜間"), "現在のユーザでは「夜間」は削除できません。");
  EXPECT_EQ(OthersEntryWarning(""), "現在のユーザではこのスケジュールは削除できません。");
}

// The month grid draws every cell and weekday heading raised (white at
// its top left, grey at its bottom right) and the chosen day sunken.
TEST(PlanMonthLook, CellsAreRaisedAndTheChosenDaySunken) {
  platform::gui::testing::App();
  MonthView view;
  view.resize(7 * 44, 7 * 30);
  view.SetMatrix(BuildMonthMatrix(nullptr, 2030, 5));
  view.SetSelectedDay(15);
  const QImage shot = view.grab().toImage();
  const int w = view.width() / 7, h = view.height() / 7;
  auto at = [&](int row, int column, bool bottom_right) {
    // One pixel inside the black outer line of the cell's frame.
    const int x = bottom_right ? (column + 1) * w - 5 : column * w + 3;
    const int y = bottom_right ? (row + 1) * h - 5 : row * h + 3;
    return shot.pixelColor(x, y);
  };
  int chosen_row = -1, chosen_column = -1;
  const MonthMatrix m = view.matrix();
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 7; ++c)
      if (m.cells[r][c].day == 15) chosen_row = r + 1, chosen_column = c;
  ASSERT_GE(chosen_row, 0);
  const QColor white(255, 255, 255), grey(128, 128, 128);
  EXPECT_EQ(at(0, 3, false), white) << "a weekday heading, raised";
  EXPECT_EQ(at(0, 3, true), grey);
  const int other_column = (chosen_column + 1) % 7;
  EXPECT_EQ(at(chosen_row, other_column, false), white) << "a day, raised";
  EXPECT_EQ(at(chosen_row, other_column, true), grey);
  EXPECT_EQ(at(chosen_row, chosen_column, false), grey) << "the chosen day, sunken";
  EXPECT_EQ(at(chosen_row, chosen_column, true), white);
  EXPECT_EQ(shot.pixelColor(3 * w + 2, 2), QColor(0, 0, 0)) << "the black outer line";
}

// A reload of the event-start window that keeps the chosen identifier
// shows the first and second panes scrolled as they were, also when the
// chosen line was scrolled out of sight.
TEST(PlanEventWindowLook, AReloadKeepsThePanesScrolledWhereTheyWere) {
  platform::gui::testing::App();
  std::vector<tvcsv::EventStartRow> rows;
  for (int k = 0; k < 40; ++k) {
    tvcsv::EventStartRow r;
    r.number = std::uint32_t(k + 1);
    r.ids = {"A", QString::asprintf("E%02d", k).toStdString()};
    r.title = "B" + std::to_string(k);
    rows.push_back(r);
  }
  auto top = [](QTreeWidget* t) {
    const QModelIndex at = t->indexAt(QPoint(1, 1));
    return at.isValid() ? at.row() : -1;
  };
  struct Case {
    const char* what;
    const char* id;
    std::uint32_t number;  // chosen in the second pane, or 0
    bool first_pane;       // the pane scrolled
    int top;               // the row it is scrolled to
  } const kCases[] = {
      {"identifiers", "E30", 0, true, 25},
      {"identifiers, the chosen one out of sight", "E30", 0, true, 0},
      {"event starts", "A", 31, false, 25},
      {"event starts, the chosen one out of sight", "A", 31, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EventWindow w;
    w.resize(640, 240);
    w.show();
    w.SetRows(rows);
    w.SelectId(c.id);
    if (c.number != 0) w.Select(c.number);
    QTreeWidget* pane = c.first_pane ? w.ids_pane() : w.jobs_pane();
    QApplication::processEvents();
    pane->scrollToItem(pane->topLevelItem(c.top), QAbstractItemView::PositionAtTop);
    QApplication::processEvents();
    ASSERT_EQ(top(pane), c.top);
    w.SetRows(rows);
    QApplication::processEvents();
    EXPECT_EQ(w.selected_id(), c.id);
    EXPECT_EQ(top(pane), c.top);
  }
}

// The event-start window's title and its second pane's columns.
TEST(PlanEventWindowLook, TheTitleAndTheStartColumnsWidths) {
  platform::gui::testing::App();
  EventWindow w;
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8(reinterpret_cast<const char*>(u8"ｲﾍﾞﾝﾄ起動一覧")));
  const int widths[] = {110, 60, 65, 85};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.jobs_pane()->columnWidth(i), widths[i]) << i;
}

}  // namespace
}  // namespace planner
