// tvplanner's frame, sheet and dialogs against the schedule service of a
// real instance, offscreen (and under Xvfb for the screenshots): register,
// change, move a run and delete; calendars; the month shown agrees with the
// runs the service plans; CSV out and in, a damaged file; the server going
// away mid-session; a user without the schedule right; event starts.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "gui/tvplanner/core/plan_settings.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/calendar_dialog.h"
#include "gui/tvplanner/ui/calendar_select.h"
#include "gui/tvplanner/ui/calendar_window.h"
#include "gui/tvplanner/ui/change_dialog.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/delete_dialog.h"
#include "gui/tvplanner/ui/event_sheet.h"
#include "gui/tvplanner/ui/event_window.h"
#include "gui/tvplanner/ui/exclusive_page.h"
#include "gui/tvplanner/ui/job_pickers.h"
#include "gui/tvplanner/ui/list_window.h"
#include "gui/tvplanner/ui/month_view.h"
#include "gui/tvplanner/ui/plan_window.h"
#include "gui/tvplanner/ui/print_dialog.h"
#include "gui/tvplanner/ui/rule_dialogs.h"
#include "gui/tvplanner/ui/schedule_sheet.h"
#include "platform/gui/page_printer.h"
#include "platform/gui/pickers.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/ini/ini.h"
#include "platform/registry/registry.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace planner {
namespace {

using platform::gui::Answer;
using platform::gui::NumberedMessage;
using platform::gui::testing::RecordingEffects;
using platform::gui::testing::SaveScreenshot;

// The library's program and file pickers as the schedule's job page opens
// them: the title as it should read, and every file offered first (a
// program here seldom ends in .com, .exe, .bat, .cmd or .jnt), the
// executable files one choice away.
TEST(PlannerPickers, TheirTitlesReadAndEveryFileIsOfferedFirst) {
  platform::gui::testing::App();
  struct Seen {
    QString title;
    QStringList filters;
    QString selected;
  };
  auto open = [](const std::function<bool(std::string*)>& pick) {
    Seen seen;
    QTimer::singleShot(0, [&] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!d) return;
      seen = {d->windowTitle(), d->nameFilters(), d->selectedNameFilter()};
      d->reject();
    });
    std::string path = "/tmp";
    EXPECT_FALSE(pick(&path)) << "cancelled";
    return seen;
  };
  const Seen program = open([&](std::string* path) { return PickProgram(LibraryPickers(), nullptr, path); });
  EXPECT_EQ(program.title, QStringLiteral("ジョブ参照"));
  ASSERT_EQ(program.filters.size(), 2);
  EXPECT_TRUE(program.filters[0].endsWith("(*)")) << program.filters[0].toStdString();
  EXPECT_TRUE(program.filters[1].contains("*.exe")) << program.filters[1].toStdString();
  EXPECT_EQ(program.selected, program.filters[0]);
  const Seen file = open([&](std::string* path) { return PickAnyFile(LibraryPickers(), nullptr, path); });
  EXPECT_EQ(file.title, QStringLiteral("ファイル名"));
  ASSERT_EQ(file.filters.size(), 1);
  EXPECT_EQ(file.selected, file.filters[0]);
}

// The sheets' buttons left to right, as the operator sees them.
QStringList ButtonRow(QDialog& d) {
  static const QStringList kRow = {"登録", "変更", "終了", "キャンセル", "ｷｬﾝｾﾙ", "ｸﾘｱ", " ﾍﾙﾌﾟ "};
  d.show();
  QApplication::processEvents();
  std::vector<std::pair<int, QString>> at;
  for (QPushButton* b : d.findChildren<QPushButton*>())
    if (b->isVisible() && kRow.contains(b->text())) at.emplace_back(b->mapTo(&d, QPoint(0, 0)).x(), b->text());
  std::sort(at.begin(), at.end());
  QStringList out;
  for (const auto& [x, text] : at) out << text;
  return out;
}

// A fresh registration sheet, of a schedule and of an event start: its
// buttons read 登録, 終了, ｸﾘｱ, ﾍﾙﾌﾟ from the left, and the job page has
// the standard output overwritten.
TEST(PlannerSheets, AFreshSheetsButtonsAndOutputMode) {
  platform::gui::testing::App();
  const QStringList kRegister = {"登録", "終了", "ｸﾘｱ", " ﾍﾙﾌﾟ "};
  auto overwrite = [](QDialog& d) {
    for (QRadioButton* r : d.findChildren<QRadioButton*>())
      if (r->text() == "上書き") return r->isChecked();
    return false;
  };
  EventSheet event(NewEventForm(), false, "SRV");
  EXPECT_EQ(ButtonRow(event), kRegister);
  EXPECT_TRUE(overwrite(event)) << "a fresh event start overwrites its output";
  SaveScreenshot(&event, "event_sheet_fresh");
  std::vector<tvcsv::CalendarFile> calendars(1);
  calendars[0].number = 1;
  calendars[0].name = Cp932("ｶﾚﾝﾀﾞｰ");
  ScheduleSheet schedule(NewSheet(1), calendars, {}, 1);
  EXPECT_EQ(ButtonRow(schedule), kRegister);
  EXPECT_TRUE(overwrite(schedule));
  SaveScreenshot(&schedule, "schedule_sheet_fresh");
}

// Every visible push button of a dialog, left to right.
QStringList AllButtons(QDialog& d) {
  d.show();
  QApplication::processEvents();
  std::vector<std::pair<int, QString>> at;
  for (QPushButton* b : d.findChildren<QPushButton*>())
    if (b->isVisible()) at.emplace_back(b->mapTo(&d, QPoint(0, 0)).x(), b->text().trimmed());
  std::sort(at.begin(), at.end());
  QStringList out;
  for (const auto& [x, text] : at) out << text;
  return out;
}

// The calendar settings dialog opens on this month, whatever month the
// calendar window shows, with OK, ｷｬﾝｾﾙ and ﾍﾙﾌﾟ from the left.
TEST(PlannerDialogs, TheCalendarSettingsOpenOnThisMonthWithTheirButtons) {
  platform::gui::testing::App();
  tvcsv::CalendarFile c = NewCalendar(Cp932("ｶﾚﾝﾀﾞｰ"));
  CalendarDialog d(c);
  EXPECT_EQ(AllButtons(d), (QStringList{"OK", "ｷｬﾝｾﾙ", "ﾍﾙﾌﾟ"}));
  const std::uint32_t today = TodayPacked();
  QStringList fields;
  for (QLineEdit* e : d.findChildren<QLineEdit*>()) fields << e->text();
  EXPECT_TRUE(fields.contains(QString::number(today >> 16))) << fields.join(",").toStdString();
  EXPECT_TRUE(fields.contains(QString::asprintf("%02u", (today >> 8) & 0xFF))) << fields.join(",").toStdString();
  SaveScreenshot(&d, "calendar_settings");
}

// The schedule page opens on this month, whatever period the entry has;
// looking at an entry without a last date shows "--" there, the period
// box off, and the clock leaves the dates alone.
TEST(PlannerDialogs, TheSchedulePageOpensOnThisMonthAndShowsNoLastDate) {
  platform::gui::testing::App();
  std::vector<tvcsv::CalendarFile> calendars(1);
  calendars[0].number = 1;
  calendars[0].name = Cp932("ｶﾚﾝﾀﾞｰ");
  const std::uint32_t today = TodayPacked();
  struct Case {
    const char* what;
    SheetMode mode;
    std::uint32_t begin, end;
    bool period;
    QString last_year;
  } const kCases[] = {
      {"change, begun long ago", SheetMode::kChange, PackDate(2020, 1, 15), PackDate(2030, 1, 1), true, "2030"},
      {"refer, no last date", SheetMode::kRefer, PackDate(2020, 1, 15), 0, false, "--"},
      {"refer, a last date", SheetMode::kRefer, PackDate(2020, 1, 15), PackDate(2031, 2, 3), true, "2031"},
  };
  for (const Case& c : kCases) {
    SheetForm f = NewSheet(1);
    f.mode = c.mode;
    f.job.path = "/bin/true";
    f.rules = {SheetRule{}};
    f.begin = c.begin, f.end = c.end;
    ScheduleSheet sheet(f, calendars, {}, 1);
    const MonthMatrix m = sheet.shown_month();
    EXPECT_EQ(PackDate(m.year, m.month, 1), (today & ~0xFFu) | 1u) << c.what;
    QCheckBox* period = nullptr;
    for (QCheckBox* b : sheet.findChildren<QCheckBox*>())
      if (b->text() == "期間設定(&K)：") period = b;
    ASSERT_NE(period, nullptr);
    EXPECT_EQ(period->isChecked(), c.period) << c.what;
    QStringList years;
    for (QLineEdit* e : sheet.findChildren<QLineEdit*>()) years << e->text();
    EXPECT_TRUE(years.contains(c.last_year)) << c.what << ": " << years.join(",").toStdString();
    if (c.mode == SheetMode::kRefer && c.end == 0) {
      sheet.ClockTick(std::time(nullptr) + 86400);
      years.clear();
      for (QLineEdit* e : sheet.findChildren<QLineEdit*>()) years << e->text();
      EXPECT_TRUE(years.contains("--")) << "a new day leaves the last date: " << years.join(",").toStdString();
    }
  }
}

// The arrows of the spin button beside a field of a dialog.
std::pair<QToolButton*, QToolButton*> ArrowsBeside(QWidget* field) {
  QToolButton *up = nullptr, *down = nullptr;
  int best = 1 << 30;
  for (QToolButton* b : field->window()->findChildren<QToolButton*>()) {
    const QPoint at = b->mapTo(field->window(), QPoint(0, 0)), f = field->mapTo(field->window(), QPoint(0, 0));
    const int d = std::abs(at.y() - f.y()) * 4 + std::abs(at.x() - f.x() - field->width());
    if (b->arrowType() == Qt::UpArrow && d < best) best = d, up = b;
  }
  if (up)
    for (QToolButton* b : up->parentWidget()->findChildren<QToolButton*>())
      if (b->arrowType() == Qt::DownArrow) down = b;
  return {up, down};
}

// The day dialog's offset has a spin button stepping 0 to 365 with a wrap
// at both ends; the interval dialog's repeat count one within 1 to 1000.
TEST(PlannerDialogs, TheOffsetAndTheRepeatCountHaveTheirSpinButtons) {
  platform::gui::testing::App();
  RuleDialogContext context;
  SheetRule rule;
  rule.kind = 2, rule.day = 10;
  struct Case {
    const char* from;
    int delta;
    const char* to;
  } const kOffsets[] = {{"0", +1, "01"}, {"364", +1, "365"}, {"365", +1, "00"}, {"0", -1, "365"}, {"12", -1, "11"}};
  for (const Case& c : kOffsets) {
    DayDialog d(2026, 3, 10, rule, true, context);
    d.show();
    QLineEdit* offset = nullptr;
    for (QLineEdit* e : d.findChildren<QLineEdit*>())
      if (e->maxLength() == 3) offset = e;
    ASSERT_NE(offset, nullptr);
    auto [up, down] = ArrowsBeside(offset);
    ASSERT_TRUE(up && down) << "the offset has no spin button";
    offset->setText(c.from);
    (c.delta > 0 ? up : down)->click();
    EXPECT_EQ(offset->text(), c.to) << c.from << (c.delta > 0 ? " up" : " down");
  }
  const Case kCounts[] = {{"1", -1, "1"}, {"1", +1, "2"}, {"1000", +1, "1000"}, {"999", +1, "1000"}};
  for (const Case& c : kCounts) {
    IntervalDialog d(rule, context);
    d.show();
    QLineEdit* count = d.count_field();
    auto [up, down] = ArrowsBeside(count);
    ASSERT_TRUE(up && down) << "the count has no spin button";
    count->setText(c.from);
    (c.delta > 0 ? up : down)->click();
    EXPECT_EQ(count->text(), c.to) << c.from << (c.delta > 0 ? " up" : " down");
  }
}

// ｸﾘｱ on the job page empties it to a fresh job's values but keeps the
// output mode, in both sheets.
TEST(PlannerDialogs, ClearingTheJobPageKeepsTheOutputMode) {
  platform::gui::testing::App();
  std::vector<tvcsv::CalendarFile> calendars(1);
  calendars[0].number = 1;
  SheetForm f = NewSheet(1);
  f.job.path = "/bin/true", f.job.title = "t", f.job.priority = 0, f.job.append = true, f.job.watch_output = true;
  ScheduleSheet schedule(f, calendars, {}, 1);
  schedule.ShowPage(0);
  schedule.ClearPage();
  const SheetForm cleared = schedule.form();
  EXPECT_TRUE(cleared.job.path.empty());
  EXPECT_EQ(cleared.job.priority, 2);
  EXPECT_FALSE(cleared.job.watch_output);
  EXPECT_TRUE(cleared.job.append) << "the output mode is kept";
  // The notification page's substitute job likewise.
  f.notice = tvcsv::kNoticeMissed | tvcsv::kNoticeStart, f.missed_job = true;
  f.missed.path = "/bin/false", f.missed.append = true;
  ScheduleSheet notices(f, calendars, {}, 1);
  notices.ShowPage(4);
  notices.ClearPage();
  const SheetForm none = notices.form();
  EXPECT_EQ(none.notice, 0u);
  EXPECT_FALSE(none.missed_job);
  EXPECT_TRUE(none.missed.path.empty());
  EXPECT_EQ(none.job.path, "/bin/true") << "only the active page is cleared";
  // The page shows the kept mode.
  bool shown_append = false;
  for (QRadioButton* r : notices.page(4)->findChildren<QRadioButton*>())
    if (r->text() == "追加") shown_append = r->isChecked();
  EXPECT_TRUE(shown_append) << "the substitute job's output mode is kept";
}

// The calendar page keeps one to ten calendars chosen, and in refer mode
// none changes, whether a line is clicked or toggled with the space bar;
// the OR and AND choices stand only with two calendars or more.
TEST(PlannerSheets, TheCalendarPageKeepsOneToTenCalendarsByClickAndKey) {
  platform::gui::testing::App();
  std::vector<tvcsv::CalendarFile> calendars(12);
  for (std::size_t i = 0; i < calendars.size(); ++i) {
    calendars[i].number = std::uint16_t(i + 1);
    calendars[i].name = "CAL" + std::to_string(i + 1);
  }
  const std::vector<std::uint16_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* what;
    SheetMode mode;
    std::vector<std::uint16_t> chosen;
    int row;
    std::vector<std::uint16_t> after;
    bool choices;
  } const kCases[] = {
      {"an eleventh is undone", SheetMode::kRegister, ten, 10, ten, true},
      {"the last one stays", SheetMode::kRegister, {3}, 2, {3}, false},
      {"a second one", SheetMode::kRegister, {3}, 4, {3, 5}, true},
      {"one of two taken off", SheetMode::kChange, {3, 5}, 4, {3}, false},
      {"refer: none added", SheetMode::kRefer, {3}, 4, {3}, false},
      {"refer: none taken off", SheetMode::kRefer, {3, 5}, 2, {3, 5}, false},
  };
  for (const Case& c : kCases) {
    for (const bool by_key : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (by_key ? ", space bar" : ", click"));
      SheetForm f = NewSheet(1);
      f.mode = c.mode;
      f.calendars = c.chosen;
      ScheduleSheet sheet(f, calendars, {}, 1);
      sheet.ShowPage(3);
      sheet.show();
      QApplication::processEvents();
      QListWidget* list = sheet.page(3)->findChild<QListWidget*>();
      ASSERT_NE(list, nullptr);
      list->scrollToItem(list->item(c.row));
      if (by_key) {
        list->setFocus();
        list->setCurrentRow(c.row, QItemSelectionModel::NoUpdate);
        QTest::keyClick(list, Qt::Key_Space);
      } else {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(c.row)).center());
      }
      EXPECT_EQ(sheet.form().calendars, c.after);
      for (QRadioButton* r : sheet.page(3)->findChildren<QRadioButton*>()) EXPECT_EQ(r->isEnabled(), c.choices);
    }
  }
}

// Days outside the valid range are drawn with their own digit colours.
TEST(PlannerDialogs, DaysOutsideTheValidRangeTakeTheirOwnColours) {
  platform::gui::testing::App();
  MonthView view;
  view.resize(7 * 44, 7 * 30);
  view.SetMatrix(BuildMonthMatrix(nullptr, 2026, 6));
  MonthColours colours;
  colours.char_weekday = 0;
  colours.char_invalid_weekday = 0x00FF00;  // green
  view.SetColours(colours);
  auto greens = [&] {
    const QImage image = view.grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.green() > 180 && c.red() < 80 && c.blue() < 80) ++n;
      }
    return n;
  };
  view.SetValidRange(PackDate(2026, 6, 1), PackDate(2026, 6, 30));
  EXPECT_EQ(greens(), 0) << "valid days take the weekday colour";
  view.SetValidRange(PackDate(2027, 1, 1), PackDate(2037, 12, 31));
  EXPECT_GT(greens(), 0) << "days before the range take CharInvalidWeekday";
}

std::uint32_t DatePlus(int days) {
  std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
  tm x{};
  localtime_r(&t, &x);
  return PackDate(x.tm_year + 1900, x.tm_mon + 1, x.tm_mday);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Yes to the question whether to make a new calendar; the recorder's
// answers otherwise.
Answer YesToNewCalendars(const NumberedMessage& m) {
  if (QString::fromStdString(m.text).contains("<S610>")) return Answer::Yes;
  return m.kind == platform::gui::MessageKind::Question ? Answer::No : Answer::Ok;
}

// The calendar selection answered with a name, as the user types and
// presses "設定".
int ChooseCalendar(CalendarSelectDialog& s, const std::string& name) {
  s.SetName(name);
  s.Choose();
  return s.result();
}

class PlannerE2e : public tvtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    instance().Activate();
    platform::gui::testing::App();
    settings = LoadPlanSettings(instance().install() + "/", "", "root");
    settings.server = settings.rights_server = instance().server_name();
    info.server = info.rights_server = info.computer = instance().server_name();
    info.user = "root";
    info.retries = 10;
    window = std::make_unique<PlanWindow>(settings, info, effects);
    window->show();
  }
  void TearDown() override {
    window.reset();
    InstanceTest::TearDown();
  }
  // Connected, with the service's default calendar as the current one.
  void ConnectWithCalendar() {
    ASSERT_TRUE(window->Connect()) << Shown();
    ASSERT_FALSE(window->calendars().empty()) << Shown();
    ASSERT_NE(window->current_calendar(), 0);
  }
  SheetForm Daily(const std::string& title, int hour, int minute) {
    SheetForm f = NewSheet(window->current_calendar());
    f.rules = {SheetRule{}};
    f.rules[0].kind = 0;
    f.rules[0].hour = hour;
    f.rules[0].minute = minute;
    f.job.title = title;
    f.job.path = "/bin/true";
    f.job.queue = instance().server_name();
    f.begin = DatePlus(1);
    return f;
  }
  // Registers through the sheet as a user would.
  void RegisterBySheet(const SheetForm& form, const char* shots = nullptr) {
    effects.answer_dialog = [&](QDialog& d) {
      auto* s = dynamic_cast<ScheduleSheet*>(&d);
      if (s == nullptr) return int(QDialog::Rejected);
      s->SetForm(form);
      if (shots != nullptr) {
        s->show();
        for (int i = 0; i < s->page_count(); ++i) {
          s->ShowPage(i);
          SaveScreenshot(s, QString("%1_page%2").arg(shots).arg(i));
        }
      }
      return int(QDialog::Accepted);
    };
    window->Run(kCmdRegister);
    effects.answer_dialog = nullptr;
  }
  const tvcsv::ScheduleRow* Entry(const std::string& title) {
    for (const auto& e : window->entries())
      if (Utf8(e.job.title) == title) return &e;
    return nullptr;
  }
  std::string Shown() const {
    std::string s;
    for (const auto& m : effects.messages) s += std::to_string(m.number) + ":" + m.text + "\n";
    return s;
  }
  ListWindow* Activate(ListWindow* w) {
    window->Activate(w);
    return w;
  }
  QMdiSubWindow* SubOf(QWidget* w) const {
    for (QMdiSubWindow* s : window->mdi()->subWindowList())
      if (s->widget() == w) return s;
    return nullptr;
  }
  // The event starts, which open minimised at the connection, brought back
  // to their normal size as a user would before working in them.
  EventWindow* RestoredEvents() {
    EventWindow* w = window->OpenEventList();
    if (QMdiSubWindow* s = SubOf(w)) s->showNormal();
    QApplication::processEvents();
    return w;
  }
  RecordingEffects effects;
  PlanSettings settings;
  ConnectInfo info;
  std::unique_ptr<PlanWindow> window;
};

// The list's selection rules through the table's own mouse and key
// events, a reload in between; a double click still refers to the row.
// The calendar selection's checks, in their order, with its messages:
// an unknown name, the current (★) calendar and the last one cannot be
// deleted; a new name asks S610 first and stops at 50 calendars; a name
// is held to 15 bytes at a whole character.
TEST(PlannerCalendarSelect, TheChecksOfSetAndDelete) {
  platform::gui::testing::App();
  auto calendars = [](int n) {
    std::vector<tvcsv::CalendarFile> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      v[std::size_t(i)].number = std::uint16_t(i + 1);
      v[std::size_t(i)].name = i == 0 ? Cp932("本社") : Cp932("C" + std::to_string(i));
    }
    return v;
  };
  struct Case {
    const char* what;
    int held;
    std::string name;
    bool del;
    bool yes;
    std::vector<std::string> said;
    std::size_t held_after;
    int deletions;
  } const kCases[] = {
      {"delete an unknown name", 2, "無い", true, false, {"指定されたカレンダーはありません。<S022>"}, 2, 0},
      {"delete the current one",
       2,
       "本社",
       true,
       false,
       {"カレントカレンダーを削除することはできません。<S020>"},
       2,
       0},
      {"delete the last one", 1, "本社", true, false, {"カレントカレンダーを削除することはできません。<S020>"}, 1, 0},
      {"delete another one", 2, "C1", true, false, {}, 1, 1},
      {"a new name, No",
       2,
       "支社",
       false,
       false,
       {"カレンダー：支社 を新規に作成します。よろしいですか？<S610>"},
       2,
       0},
      {"a new name, Yes",
       2,
       "支社",
       false,
       true,
       {"カレンダー：支社 を新規に作成します。よろしいですか？<S610>"},
       3,
       0},
      {"a new name with 50", 50, "支社", false, true, {"これ以上カレンダーを登録することはできません。"}, 50, 0},
      {"an existing name", 2, "C1", false, true, {}, 2, 0},
  };
  for (const Case& c : kCases) {
    std::vector<tvcsv::CalendarFile> held = calendars(c.held);
    std::vector<std::string> said;
    int deletions = 0;
    CalendarSelectDialog d(
        &held, 1,
        [&](const Notice& n) {
          said.push_back(n.text);
          return c.yes;
        },
        [&](std::uint16_t) { return ++deletions, int(kDone); });
    d.SetName(c.name);
    if (c.del) d.DeleteNamed();
    else d.Choose();
    EXPECT_EQ(said, c.said) << c.what;
    EXPECT_EQ(held.size(), c.held_after) << c.what;
    EXPECT_EQ(deletions, c.deletions) << c.what;
  }
  // The only calendar left, not the current one: S021.
  {
    std::vector<tvcsv::CalendarFile> one = calendars(1);
    std::vector<std::string> said;
    CalendarSelectDialog d(
        &one, 99,
        [&](const Notice& n) {
          said.push_back(n.text);
          return true;
        },
        [](std::uint16_t) { return int(kDone); });
    d.SetName("本社");
    d.DeleteNamed();
    EXPECT_EQ(said, std::vector<std::string>{"これ以上カレンダーを削除することはできません。<S021>"});
    EXPECT_EQ(one.size(), 1u);
  }
  // Eight kanji are 16 bytes: the name keeps seven.
  std::vector<tvcsv::CalendarFile> held = calendars(1);
  CalendarSelectDialog d(
      &held, 1, [](const Notice&) { return true; }, [](std::uint16_t) { return int(kDone); });
  d.SetName("一二三四五六七八");
  ASSERT_TRUE(d.Choose());
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(Utf8(held.back().name), "一二三四五六七");
}

TEST(PlannerList, ClicksAndKeysSelectByTheListsRules) {
  platform::gui::testing::App();
  RowSet set;
  for (std::uint32_t n = 1; n <= 6; ++n) {
    ScheduleListRow r;
    r.entry.number = n;
    r.entry.job.title = Cp932("業務" + std::to_string(n));
    r.time = "09:00";
    set.rows.push_back(r);
  }
  set.registered = 6;
  ListWindow list(false, 0);
  int refers = 0;
  list.on_command = [&](ListWindow::ListCommand c) { refers += c == ListWindow::kListRefer; };
  list.resize(900, 400);
  list.show();
  list.SetRows(set, false);
  QApplication::processEvents();
  QTableView* view = list.view();
  auto mouse = [&](QEvent::Type type, int row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    const QPoint at = view->visualRect(view->model()->index(row - 1, 1)).center();
    QMouseEvent e(type, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, m);
    QApplication::sendEvent(view->viewport(), &e);
  };
  auto click = [&](int row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    mouse(QEvent::MouseButtonPress, row, m);
    mouse(QEvent::MouseButtonRelease, row, m);
  };
  auto key = [&](QEvent::Type type, int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QKeyEvent e(type, k, m);
    QApplication::sendEvent(view, &e);
  };
  auto chosen = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& r : list.Selected()) out.push_back(r.entry.number);
    return out;
  };
  using Rows = std::vector<std::uint32_t>;
  click(2);
  click(4, Qt::ControlModifier);
  EXPECT_EQ(chosen(), (Rows{2, 4}));
  EXPECT_EQ(view->currentIndex().row(), 3);
  click(4, Qt::ControlModifier);
  EXPECT_EQ(chosen(), (Rows{2})) << "Ctrl+click takes a row off";
  EXPECT_EQ(view->currentIndex().row(), 1);
  // Shift pressed on row 2 anchors it; Shift+click and Shift+Down.
  key(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  click(5, Qt::ShiftModifier);
  EXPECT_EQ(chosen(), (Rows{2, 3, 4, 5}));
  key(QEvent::KeyPress, Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(chosen(), (Rows{2, 3, 4, 5, 6}));
  key(QEvent::KeyPress, Qt::Key_Up, Qt::ShiftModifier);
  key(QEvent::KeyPress, Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(chosen(), (Rows{2, 3, 4})) << "back toward the anchor";
  SaveScreenshot(&list, "list_shift_selection");
  key(QEvent::KeyRelease, Qt::Key_Shift);
  // A reload keeps the selection, and the anchor with it.
  list.SetRows(set, false);
  EXPECT_EQ(chosen(), (Rows{2, 3, 4}));
  click(1, Qt::ShiftModifier);
  EXPECT_EQ(chosen(), (Rows{1, 2}));
  // A plain Down: one row; a plain click: one row, and a double click refers.
  key(QEvent::KeyPress, Qt::Key_Down);
  EXPECT_EQ(chosen(), (Rows{2}));
  click(6);
  EXPECT_EQ(chosen(), (Rows{6}));
  mouse(QEvent::MouseButtonPress, 6);
  mouse(QEvent::MouseButtonRelease, 6);
  mouse(QEvent::MouseButtonDblClick, 6);
  mouse(QEvent::MouseButtonRelease, 6);
  EXPECT_EQ(refers, 1);
  EXPECT_EQ(chosen(), (Rows{6}));
}

TEST_F(PlannerE2e, RegisterChangeMoveARunAndDelete) {
  ConnectWithCalendar();
  // The connection opens the event starts and today's date list; the list
  // of all registrations opens on its command.
  EXPECT_EQ(window->all_list(), nullptr);
  int dates = 0, events = 0;
  for (QMdiSubWindow* s : window->mdi()->subWindowList()) {
    auto* l = dynamic_cast<ListWindow*>(s->widget());
    dates += l && l->date_list() && l->date() == DatePlus(0);
    events += dynamic_cast<EventWindow*>(s->widget()) != nullptr;
  }
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(events, 1);
  // The window as it first looks on a fresh instance, for the README: the
  // main window with the calendar window where it stands.
  QTest::qWait(50);
  {
    CalendarWindow* cal = window->calendar_window();
    const QRect main(window->mapToGlobal(QPoint(0, 0)), window->size());
    const QRect both = main.united(cal->geometry());
    QImage canvas(both.size(), QImage::Format_ARGB32);
    canvas.fill(Qt::darkGray);
    QPainter p(&canvas);
    p.drawPixmap(main.topLeft() - both.topLeft(), window->grab());
    p.drawPixmap(cal->geometry().topLeft() - both.topLeft(), cal->grab());
    p.end();
    EXPECT_TRUE(canvas.save(platform::gui::testing::FirstHourFolder() + "/tvplanner.png"));
  }
  window->Run(kCmdAllList);
  ASSERT_NE(window->all_list(), nullptr);
  // 603 asks once the lists hold the new entry.
  bool listed_at_question = false;
  effects.answer_message = [&](const NumberedMessage& m) {
    if (m.number == 603)
      for (const auto& r : window->all_list()->rows().rows)
        listed_at_question |= Utf8(r.entry.job.title) == "夜間バッチ";
    return m.kind == platform::gui::MessageKind::Question ? Answer::No : Answer::Ok;
  };
  RegisterBySheet(Daily("夜間バッチ", 9, 0), "sheet");
  effects.answer_message = nullptr;
  const tvcsv::ScheduleRow* e = Entry("夜間バッチ");
  ASSERT_NE(e, nullptr) << Shown();
  EXPECT_TRUE(effects.Shown(603)) << "a new registration asks whether to go on";
  EXPECT_TRUE(listed_at_question) << "the list was reloaded before the question";
  ASSERT_EQ(window->all_list()->rows().rows.size(), 1u);
  EXPECT_EQ(ColumnText(window->all_list()->rows().rows[0], 0, false), "毎日");
  const std::uint32_t number = e->number;

  // The month the calendar window shows agrees with the service's runs.
  window->ShowCalendarWindow();
  window->all_list()->SelectEntry(number);
  const std::uint32_t first = DatePlus(1);
  int y = int(first >> 16), m = int((first >> 8) & 0xFF);
  window->calendar_window()->ShowMonth(y, m);
  const MonthMatrix shown = window->calendar_window()->month_view()->matrix();
  for (int d = int(first & 0xFF); d <= shown.Length(); ++d) {
    std::vector<DayRun> runs;
    ASSERT_EQ(window->client().GetDateList(PackDate(y, m, d), &runs), kDone);
    bool planned = false;
    for (const auto& r : runs) planned |= r.entry == number;
    EXPECT_EQ(planned, (shown.At(d).flags & CELL_RUN) != 0) << y << "/" << m << "/" << d;
  }
  SaveScreenshot(window->calendar_window(), "calendar_window");

  // Change: the business name and the time.
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<ScheduleSheet*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);
    SheetForm f = s->form();
    EXPECT_EQ(f.job.title, "夜間バッチ");
    f.job.title = "夜間バッチ2";
    f.rules[0].hour = 10;
    s->SetForm(f);
    return int(QDialog::Accepted);
  };
  Activate(window->all_list());
  window->all_list()->SelectEntry(number);
  window->Run(kCmdChange);
  effects.answer_dialog = nullptr;
  ASSERT_NE(Entry("夜間バッチ2"), nullptr) << Shown();
  EXPECT_EQ(window->entries().size(), 1u) << "a change registers no second entry";
  const std::uint32_t changed = Entry("夜間バッチ2")->number;  // the service may number it anew
  SaveScreenshot(window.get(), "all_list");

  // Move the run of the first working day to 11:30.
  std::uint32_t day = 0;
  for (int k = 1; k < 10 && day == 0; ++k) {
    std::vector<DayRun> runs;
    window->client().GetDateList(DatePlus(k), &runs);
    if (!runs.empty()) day = DatePlus(k);
  }
  ASSERT_NE(day, 0u);
  ListWindow* list = window->OpenDateList(day);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rows().rows.size(), 1u) << Shown();
  // The commands follow the selection: nothing chosen, register only; a
  // run of a date list, its temporary change and reference.
  Activate(list);
  list->view()->clearSelection();
  EXPECT_TRUE(window->IsEnabled(kCmdRegister));
  for (int id : {kCmdChange, kCmdSpotChange, kCmdDelete, kCmdRefer}) EXPECT_FALSE(window->IsEnabled(id)) << id;
  list->SelectEntry(changed);
  EXPECT_TRUE(window->IsEnabled(kCmdSpotChange));
  EXPECT_TRUE(window->IsEnabled(kCmdRefer));
  EXPECT_FALSE(window->IsEnabled(kCmdChange));
  EXPECT_FALSE(window->IsEnabled(kCmdDelete));
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* x = dynamic_cast<IntervalDialog*>(&d)) {  // the moved run repeats every 30 minutes, twice
      x->interval_field(1)->setText("30");
      x->count_field()->setText("2");
      x->accept();
      return x->result();
    }
    auto* c = dynamic_cast<ChangeDialog*>(&d);
    if (c == nullptr) return int(QDialog::Rejected);
    c->EditInterval();
    // A move into the past is refused and the dialog stays open.
    c->SetForm(ChangeForm{ChangeForm::kMove, DatePlus(-1), 11, 30});
    c->accept();
    EXPECT_NE(c->result(), int(QDialog::Accepted));
    EXPECT_EQ(effects.messages.back().text, "現在より以前に一時変更することはできません。<S048>");
    // 11:29 stepped up by the spin button of the focused minute.
    c->SetForm(ChangeForm{ChangeForm::kMove, day, 11, 29});
    c->time_fields()->field(TimeField::kMinute)->setFocus();
    EXPECT_TRUE(c->time_fields()->StepUp());
    c->show();
    SaveScreenshot(c, "spot_change");
    c->accept();
    return c->result();
  };
  window->Run(kCmdSpotChange);
  effects.answer_dialog = nullptr;
  ASSERT_EQ(list->rows().rows.size(), 1u) << Shown();
  EXPECT_EQ(ColumnText(list->rows().rows[0], 1, false), " 11:30") << Shown();
  EXPECT_EQ(ColumnText(list->rows().rows[0], 0, false), "一時変更") << Shown();
  EXPECT_EQ(ColumnText(list->rows().rows[0], 12, false), "あり") << "the repeats set in the dialog";
  SaveScreenshot(window.get(), "date_list");

  // Printed: a margin out of range is refused in the dialog, then the list
  // goes to a PDF file.
  Activate(window->all_list());
  effects.answer_dialog = [&](QDialog& d) {
    auto* p = dynamic_cast<PrintDialog*>(&d);
    if (p == nullptr) return int(QDialog::Rejected);
    PrintOptions o = p->form();
    // The spin buttons wrap: up at 50 gives 0, down at 0 gives 50.
    o.top_mm = 50;
    p->SetForm(o);
    p->StepMargin(0, +1);
    EXPECT_EQ(p->form().top_mm, 0);
    p->StepMargin(0, -1);
    EXPECT_EQ(p->form().top_mm, 50);
    o.top_mm = 10;
    o.left_mm = 51;
    p->SetForm(o);
    EXPECT_FALSE(p->Confirm());
    o.left_mm = 15;
    p->SetForm(o);
    return int(QDialog::Accepted);
  };
  const std::string pdf = tmp() + "/list.pdf";
  EXPECT_TRUE(window->PrintActiveList(pdf)) << Shown();
  effects.answer_dialog = nullptr;
  EXPECT_TRUE(effects.Shown(67));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->printing(); }, 20000));
  EXPECT_EQ(Slurp(pdf).rfind("%PDF", 0), 0u) << "a PDF file without a set-up printer";

  // Delete from the list of all registrations.
  Activate(window->all_list());
  window->all_list()->SelectEntry(changed);
  effects.answer_dialog = [&](QDialog& d) {
    auto* del = dynamic_cast<DeleteDialog*>(&d);
    if (del == nullptr) return int(QDialog::Rejected);
    del->Yes();
    return del->result();
  };
  // Delete pressed in the list.
  QTableView* view = window->all_list()->view();
  view->setCurrentIndex(view->model()->index(0, 0));
  window->all_list()->SelectEntry(changed);
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(view, &del);
  effects.answer_dialog = nullptr;
  EXPECT_EQ(Entry("夜間バッチ2"), nullptr) << Shown();
  EXPECT_TRUE(window->all_list()->rows().rows.empty());
  EXPECT_EQ(window->all_list()->empty_text().toStdString(), "スケジュールが登録されていません。");
  // Print with nothing to print: message 60.
  window->Run(kCmdPrint);
  EXPECT_EQ(effects.LastNumber(), 60) << Shown();
}

// A button of a sheet's page by its text.
QPushButton* Button(QWidget* page, const QString& text) {
  for (QPushButton* b : page->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST_F(PlannerE2e, TheSheetsPagesStoreWhatTheyShow) {
  ConnectWithCalendar();
  RegisterBySheet(Daily("既存業務", 6, 0));
  ASSERT_NE(Entry("既存業務"), nullptr) << Shown();
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<ScheduleSheet*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);
    s->SetForm(Daily("排他業務", 6, 30));
    s->show();
    // The exclusive-control page offers the other business names and the
    // entry's own; both go to the names not run at the same time.
    s->ShowPage(2);
    QList<QListWidget*> lists = s->page(2)->findChildren<QListWidget*>();
    EXPECT_EQ(lists.size(), 2);
    if (lists.size() != 2) return int(QDialog::Rejected);
    QListWidget *exclusive = lists[0], *registered = lists[1];
    EXPECT_EQ(registered->count(), 2) << "the other entry's name and the entry's own";
    for (const char* name : {"既存業務", "排他業務"}) {
      const auto found = registered->findItems(name, Qt::MatchExactly);
      EXPECT_EQ(found.size(), 1) << name;
      if (found.isEmpty()) continue;
      registered->setCurrentItem(found.first());
      Button(s->page(2), "<<追加")->click();
    }
    EXPECT_EQ(exclusive->count(), 2);
    SaveScreenshot(s, "sheet_exclusive");
    // The option page: every shifted run.
    s->ShowPage(5);
    for (QRadioButton* r : s->page(5)->findChildren<QRadioButton*>())
      if (r->text() == "全て実行") r->setChecked(true);
    // The substitute job only for a run that did not start.
    s->ShowPage(4);
    QCheckBox* job = nullptr;
    for (QCheckBox* c : s->page(4)->findChildren<QCheckBox*>())
      if (c->text() == "未起動時に実行するｼﾞｮﾌﾞを指定") job = c;
    EXPECT_TRUE(job != nullptr && !job->isEnabled());
    SaveScreenshot(s, "sheet_notification");
    s->ShowPage(3);
    SaveScreenshot(s, "sheet_calendar");
    return int(QDialog::Accepted);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  const tvcsv::ScheduleRow* e = Entry("排他業務");
  ASSERT_NE(e, nullptr) << Shown();
  std::vector<std::string> names;
  for (const auto& n : e->names) names.push_back(Utf8(n));
  EXPECT_EQ(names, (std::vector<std::string>{"既存業務", "排他業務"}));
  EXPECT_EQ(e->flags & tvcsv::kEntryShiftOnce, 0u) << "全て実行";
}

TEST_F(PlannerE2e, TheSchedulePageMakesRulesThroughItsDialogs) {
  ConnectWithCalendar();
  // Repeats may not run past midnight.
  ASSERT_TRUE(platform::WritePrivateProfileString("TIMEINTERVAL", "ONEDAY", "1", settings.plan_ini.c_str()));
  const std::uint32_t next = DatePlus(3);
  const int day = int(next & 0xFF);
  std::vector<std::string> crossing;
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* s = dynamic_cast<ScheduleSheet*>(&d)) {
      SheetForm f = Daily("ダイアログ業務", 8, 0);
      f.rules.clear();
      s->SetForm(f);
      // The help button opens the register topic.
      for (QPushButton* b : s->findChildren<QPushButton*>())
        if (b->text() == " ﾍﾙﾌﾟ ") b->click();
      EXPECT_EQ(effects.help_pages.empty() ? 0 : effects.help_pages.back().topic, 12321);
      s->ShowPage(1);
      s->ShowMonth(int(next >> 16), int((next >> 8) & 0xFF));
      s->ClickDay(day);    // the day dialog: every month on this day
      s->ClickWeekday(1);  // the weekday dialog: the 1st and 3rd Monday
      s->EditRule(0);      // the day dialog again, with its interval dialog
      s->show();
      SaveScreenshot(s, "sheet_schedule");
      return int(QDialog::Accepted);
    }
    if (auto* x = dynamic_cast<IntervalDialog*>(&d)) {
      x->interval_field(0)->setText("01");
      x->count_field()->setText("0");
      x->accept();  // a count of 0 is refused
      EXPECT_NE(x->result(), IntervalDialog::kOk);
      x->count_field()->setText("3");
      x->show();
      SaveScreenshot(x, "interval_dialog");
      x->accept();
      return x->result();
    }
    if (auto* w = dynamic_cast<WeekDialog*>(&d)) {
      w->SetWeeks(0x5);
      w->time_fields()->SetTime(10, 15);
      w->show();
      SaveScreenshot(w, "week_dialog");
      w->accept();
      return w->result();
    }
    if (auto* y = dynamic_cast<DayDialog*>(&d)) {
      if (y->rule().kind == 0) {  // the new rule
        y->Choose(kDayMonthly);
        y->time_fields()->SetTime(7, 30);
        y->show();
        SaveScreenshot(y, "day_dialog");
      } else {  // editing it: three hourly runs
        y->EditInterval();
        y->time_fields()->SetTime(23, 0);
        y->accept();  // the third run would start after midnight
        for (const auto& m : effects.messages) crossing.push_back(m.text);
        y->time_fields()->SetTime(7, 30);
      }
      y->accept();
      return y->result();
    }
    return int(QDialog::Rejected);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  EXPECT_NE(std::find(crossing.begin(), crossing.end(), "日をまたぐ時間周期は設定できません。"), crossing.end())
      << Shown();
  const tvcsv::ScheduleRow* e = Entry("ダイアログ業務");
  ASSERT_NE(e, nullptr) << Shown();
  ASSERT_EQ(e->rules.size(), 2u);
  EXPECT_EQ(e->rules[0].date, std::uint32_t(day)) << "every month on the day clicked";
  EXPECT_EQ(e->rules[0].time, (7u << 16) | (30u << 8));
  EXPECT_EQ(e->rules[0].interval, 3600u);
  EXPECT_EQ(e->rules[0].repeat, 3u);
  EXPECT_TRUE(e->rules[0].flags & tvcsv::kRuleCount);
  EXPECT_TRUE(e->rules[1].flags & tvcsv::kRuleWeekly);
  EXPECT_EQ(e->rules[1].date, (0x5u << 16) | 1u) << "the 1st and 3rd Monday";
  EXPECT_EQ(e->rules[1].time, (10u << 16) | (15u << 8));

  // A 32nd rule is refused with its message.
  effects.messages.clear();
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* s = dynamic_cast<ScheduleSheet*>(&d)) {
      // A blank sheet left over midnight: its default period moves on.
      SheetForm blank = NewSheet(window->current_calendar());
      blank.rules.clear();
      s->SetForm(blank);
      s->ClockTick(std::time(nullptr) + 86400);
      const std::uint32_t tomorrow = DatePlus(1);
      EXPECT_EQ(s->form().begin, tomorrow) << "without a period: from the new today";
      SheetForm f = Daily("上限業務", 8, 0);
      f.rules.assign(31, f.rules[0]);
      s->SetForm(f);
      s->ClickWeekday(2);
      return int(QDialog::Rejected);
    }
    if (auto* w = dynamic_cast<WeekDialog*>(&d)) {
      w->accept();
      return w->result();
    }
    return int(QDialog::Rejected);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(effects.messages.back().text, "１つのジョブに指定できるスケジュール日時は31個までです。<S030>");
}

// The calendar window opens inside the window area, below the menu bar
// and the tool bar, where it covers none of their items.
TEST_F(PlannerE2e, TheCalendarWindowOpensBelowTheMenuBar) {
  window->resize(900, 600);
  ConnectWithCalendar();
  CalendarWindow* cal = window->calendar_window();
  ASSERT_TRUE(cal->isVisible());
  const QRect shown = cal->frameGeometry();
  auto global = [](QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); };
  EXPECT_FALSE(shown.intersects(global(window->menuBar()))) << "over the menu bar";
  for (QToolBar* bar : window->findChildren<QToolBar*>())
    EXPECT_FALSE(shown.intersects(global(bar))) << "over the tool bar";
  EXPECT_TRUE(global(window->mdi()).contains(cal->geometry())) << "outside the window area";
  // The main window with the calendar window where it stands.
  const QRect both = global(window.get()).united(shown);
  QImage canvas(both.size(), QImage::Format_ARGB32);
  canvas.fill(Qt::darkGray);
  QPainter p(&canvas);
  p.drawPixmap(global(window.get()).topLeft() - both.topLeft(), window->grab());
  p.drawPixmap(cal->geometry().topLeft() - both.topLeft(), cal->grab());
  p.end();
  EXPECT_TRUE(canvas.save(platform::gui::testing::ScreenshotFolder() + "/planner_calendar_window_placed.png"));
}

// At the connection the calendar window and today's date list both stand
// in the window area, the calendar beside the list rather than over it,
// for the window's first size and a smaller one.
TEST_F(PlannerE2e, TheCalendarWindowOpensBesideTheDayList) {
  window->resize(1100, 700);
  ConnectWithCalendar();
  CalendarWindow* cal = window->calendar_window();
  ASSERT_TRUE(cal->isVisible());
  QMdiSubWindow* sub = nullptr;
  for (QMdiSubWindow* s : window->mdi()->subWindowList())
    if (auto* l = dynamic_cast<ListWindow*>(s->widget()); l && l->date_list()) sub = s;
  ASSERT_NE(sub, nullptr);
  QWidget* port = window->mdi()->viewport();
  const QRect shown(port->mapToGlobal(sub->geometry().topLeft()), sub->size());
  EXPECT_FALSE(shown.intersects(cal->frameGeometry())) << "the calendar window stands over the day list";
  EXPECT_TRUE(QRect(port->mapToGlobal(QPoint(0, 0)), port->size()).contains(cal->geometry()))
      << "outside the window area";
  EXPECT_GE(sub->width(), 320);
  const QRect both = QRect(window->mapToGlobal(QPoint(0, 0)), window->size()).united(cal->frameGeometry());
  QImage canvas(both.size(), QImage::Format_ARGB32);
  canvas.fill(Qt::darkGray);
  QPainter p(&canvas);
  p.drawPixmap(window->mapToGlobal(QPoint(0, 0)) - both.topLeft(), window->grab());
  p.drawPixmap(cal->geometry().topLeft() - both.topLeft(), cal->grab());
  p.end();
  EXPECT_TRUE(canvas.save(platform::gui::testing::ScreenshotFolder() + "/planner_calendar_beside_day_list.png"));
}

// The commands that open a sheet or dialog hide the calendar window while
// it is open and show it again afterwards; a list command leaves it.
TEST_F(PlannerE2e, DialogCommandsHideTheCalendarWindowWhileTheyRun) {
  ConnectWithCalendar();
  window->Run(kCmdAllList);
  ASSERT_NE(window->all_list(), nullptr);
  CalendarWindow* cal = window->calendar_window();
  for (int command : {kCmdRegister, kCmdEventRegister, kCmdEnv, kCmdPrinterSetup, kCmdSaveCsv, kCmdCalendar}) {
    window->ShowCalendarWindow();
    ASSERT_TRUE(cal->isVisible());
    int dialogs = 0;
    effects.answer_dialog = [&](QDialog& d) {
      ++dialogs;
      EXPECT_FALSE(cal->isVisible()) << command << ": over " << d.windowTitle().toStdString();
      return int(QDialog::Rejected);
    };
    window->Run(command);
    effects.answer_dialog = nullptr;
    EXPECT_GE(dialogs, 1) << command << Shown();
    EXPECT_TRUE(cal->isVisible()) << command;
  }
  window->Run(kCmdDateList);
  EXPECT_TRUE(cal->isVisible());
}

TEST_F(PlannerE2e, TheCalendarWindowOpensTheDateLists) {
  ConnectWithCalendar();
  auto date_lists = [&] {
    std::vector<ListWindow*> out;
    for (QMdiSubWindow* s : window->mdi()->subWindowList())
      if (auto* l = dynamic_cast<ListWindow*>(s->widget()); l && l->date_list()) out.push_back(l);
    return out;
  };
  CalendarWindow* cal = window->calendar_window();
  // Before the retention period: message 1 and nothing opens.
  cal->ShowMonth(1994, 1);
  effects.messages.clear();
  const std::size_t before = date_lists().size();
  cal->ChooseDay(3, false);
  EXPECT_TRUE(effects.Shown(1)) << Shown();
  EXPECT_EQ(date_lists().size(), before);
  // Clicked, single or double: message 1 at the click, nothing waits.
  for (const bool twice : {false, true}) {
    effects.messages.clear();
    auto& click = twice ? cal->month_view()->on_day_double : cal->month_view()->on_day;
    click(5);
    EXPECT_EQ(effects.numbers(), std::vector<int>{1}) << "told at the click itself, twice=" << twice;
    EXPECT_FALSE(cal->choice_pending()) << "no choice pending";
    QTest::qWait(700);
    EXPECT_EQ(effects.numbers(), std::vector<int>{1}) << "and only once";
    EXPECT_EQ(date_lists().size(), before);
  }
  // A single click moves the active date list to the day.
  ListWindow* list = window->OpenDateList(DatePlus(0));
  ASSERT_NE(list, nullptr) << Shown();
  const std::size_t open = date_lists().size();
  const std::uint32_t d1 = DatePlus(1), d2 = DatePlus(2);
  cal->ShowMonth(int(d1 >> 16), int((d1 >> 8) & 0xFF));
  cal->ChooseDay(int(d1 & 0xFF), false);
  EXPECT_EQ(list->date(), d1);
  EXPECT_EQ(date_lists().size(), open);
  // A double click opens another one.
  cal->ShowMonth(int(d2 >> 16), int((d2 >> 8) & 0xFF));
  cal->ChooseDay(int(d2 & 0xFF), true);
  EXPECT_EQ(date_lists().size(), open + 1);
  // With auto-hide the window hides when the main window takes the
  // activation from it.
  cal->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(cal));
  cal->auto_hide()->setChecked(true);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_TRUE(platform::gui::testing::Eventually([&] { return !cal->isVisible(); }, 2000));
  cal->auto_hide()->setChecked(false);
  // F9 in a list shows the hidden calendar window.
  cal->hide();
  QKeyEvent f9(QEvent::KeyPress, Qt::Key_F9, Qt::NoModifier);
  QApplication::sendEvent(list->view(), &f9);
  EXPECT_TRUE(cal->isVisible());
  // Tab goes to its 指定日一覧 box, Shift+Tab to its day grid.
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier),
      back(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(list->view(), &tab);
  EXPECT_EQ(cal->focused_part(), cal->findChild<QCheckBox*>());
  QApplication::sendEvent(list->view(), &back);
  EXPECT_EQ(cal->focused_part(), cal->month_view());
}

TEST_F(PlannerE2e, CalendarRestDaysReachTheServiceAndItsRuns) {
  ConnectWithCalendar();
  RegisterBySheet(Daily("カレンダー業務", 8, 0));
  const tvcsv::ScheduleRow* e = Entry("カレンダー業務");
  ASSERT_NE(e, nullptr) << Shown();
  const std::uint32_t number = e->number;
  // A working day of next week becomes a rest day in the settings dialog.
  std::uint32_t day = 0;
  for (int k = 2; k < 12 && day == 0; ++k) {
    std::vector<DayRun> runs;
    window->client().GetDateList(DatePlus(k), &runs);
    for (const auto& r : runs) day = r.entry == number ? DatePlus(k) : day;
  }
  ASSERT_NE(day, 0u);
  std::string current_name;
  for (const auto& c : window->calendars())
    if (c.number == window->current_calendar()) current_name = Utf8(c.name);
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* s = dynamic_cast<CalendarSelectDialog*>(&d)) return ChooseCalendar(*s, current_name);
    if (auto* w = dynamic_cast<WeekDialog*>(&d)) {  // the 2nd and 4th Saturday rest
      w->SetWeeks(0xA);
      w->accept();
      return w->result();
    }
    auto* c = dynamic_cast<CalendarDialog*>(&d);
    if (c == nullptr) return int(QDialog::Rejected);
    c->ShowMonth(int(day >> 16), int((day >> 8) & 0xFF));
    EXPECT_TRUE(c->ToggleDay(int(day & 0xFF)));
    c->ChooseWeekday(6);
    c->show();
    SaveScreenshot(c, "calendar_dialog");
    return int(QDialog::Accepted);
  };
  window->Run(kCmdCalendar);
  effects.answer_dialog = nullptr;
  std::vector<tvcsv::CalendarFile> stored;
  ASSERT_EQ(window->client().GetCalendars(&stored), kDone);
  const tvcsv::CalendarFile* cal = nullptr;
  for (const auto& c : stored)
    if (c.number == window->current_calendar()) cal = &c;
  ASSERT_NE(cal, nullptr);
  EXPECT_TRUE(BuildMonthMatrix(cal, int(day >> 16), int((day >> 8) & 0xFF)).At(int(day & 0xFF)).flags & CELL_REST);
  EXPECT_EQ(WeeklyRest(*cal, 6), 0xAu) << "the weekday heading's weeks";
  std::vector<DayRun> runs;
  ASSERT_EQ(window->client().GetDateList(day, &runs), kDone);
  for (const auto& r : runs) EXPECT_NE(r.entry, number) << "no run on the new rest day";

  // A second calendar made by name: its settings cancelled, it is
  // registered empty.
  const std::uint16_t current = window->current_calendar();
  effects.answer_message = YesToNewCalendars;
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* s = dynamic_cast<CalendarSelectDialog*>(&d)) {
      s->show();
      SaveScreenshot(s, "calendar_select");
      return ChooseCalendar(*s, "予備");
    }
    return int(QDialog::Rejected);
  };
  window->Run(kCmdCalendar);
  ASSERT_EQ(window->calendars().size(), 2u) << Shown();
  const tvcsv::CalendarFile& spare = window->calendars()[1];
  EXPECT_EQ(Utf8(spare.name), "予備");
  EXPECT_NE(spare.number, 0u);
  EXPECT_TRUE(spare.rules.empty()) << "a calendar cancelled at its settings is registered empty";
  EXPECT_EQ(window->current_calendar(), current) << "the current calendar stays";
  // The current calendar cannot be deleted; the other one can.
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<CalendarSelectDialog*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);
    s->SetName(current_name);
    s->DeleteNamed();
    EXPECT_EQ(effects.messages.back().text, "カレントカレンダーを削除することはできません。<S020>");
    s->SetName("予備");
    s->DeleteNamed();
    return int(QDialog::Rejected);
  };
  window->Run(kCmdCalendar);
  effects.answer_dialog = nullptr;
  effects.answer_message = nullptr;
  ASSERT_EQ(window->calendars().size(), 1u) << Shown();
  ASSERT_EQ(window->client().GetCalendars(&stored), kDone);
  EXPECT_EQ(stored.size(), 1u) << "deleted on the service";
}

// An entry registered in the window is its user's as the system spells the
// name, as one the schedule CSV command registers is: the window's capitals
// in the handshake do not become the entry's user.
TEST_F(PlannerE2e, AnEntryMadeInTheWindowNamesItsUserAsTheSystemDoes) {
  ConnectWithCalendar();
  RegisterBySheet(Daily("利用者", 8, 0));
  const tvcsv::ScheduleRow* e = Entry("利用者");
  ASSERT_NE(e, nullptr) << Shown();
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(e->user, pw->pw_name);
}

TEST_F(PlannerE2e, CsvOutAndInAndADamagedFile) {
  ConnectWithCalendar();
  RegisterBySheet(Daily("CSV一", 7, 0));
  RegisterBySheet(Daily("CSV二", 7, 30));
  ASSERT_EQ(window->entries().size(), 2u) << Shown();
  const std::string path = tmp() + "/schedules.csv";
  // Saved from the list of all registrations (a date list saves its runs).
  window->Run(kCmdAllList);
  Activate(window->all_list());
  ASSERT_EQ(window->RunCsv(CsvKind::kSaveSchedules, path, false), 1) << Shown();
  EXPECT_EQ(effects.LastNumber(), 403);
  const std::string saved = Slurp(path);
  ASSERT_NE(saved.find("[Version=5.0]"), std::string::npos);
  // Loaded again as a new registration: the same two entries.
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 604 ? Answer::Yes : Answer::Ok; };
  ASSERT_EQ(window->RunCsv(CsvKind::kLoadSchedules, path, true), 1) << Shown();
  EXPECT_EQ(effects.LastNumber(), 404);
  ASSERT_EQ(window->entries().size(), 2u);
  EXPECT_NE(Entry("CSV一"), nullptr);
  EXPECT_NE(Entry("CSV二"), nullptr);

  // A damaged line between two good ones; the user stops at it: the first
  // stays registered, the third never is.
  std::vector<std::string> lines;
  {
    std::istringstream in(saved);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 5u);
  std::string first = lines[3], second = lines[4];
  auto rename = [](std::string l, const std::string& from, const std::string& to) {
    const std::string a = Cp932(from), b = Cp932(to);
    l.replace(l.find(a), a.size(), b);
    return l;
  };
  const std::string damaged = lines[0] + "\n" + lines[1] + "\n\n" + rename(first, "CSV一", "CSV三") + "\n" +
                              "\"1\",\"毎日\",壊れた行\n" + rename(second, "CSV二", "CSV四") + "\n";
  std::ofstream(tmp() + "/damaged.csv", std::ios::binary) << damaged;
  effects.messages.clear();
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 607 ? Answer::No : Answer::Ok; };
  EXPECT_EQ(window->RunCsv(CsvKind::kLoadSchedules, tmp() + "/damaged.csv", false), 0);
  EXPECT_TRUE(effects.Shown(607)) << Shown();
  EXPECT_NE(Entry("CSV三"), nullptr) << "registered before the stop, it stays";
  EXPECT_EQ(Entry("CSV四"), nullptr) << "nothing after the stop";
  EXPECT_EQ(window->entries().size(), 3u);
  // Not a schedule file at all: message 71, nothing changes.
  std::ofstream(tmp() + "/other.csv", std::ios::binary) << "hello,world\r\n";
  EXPECT_EQ(window->RunCsv(CsvKind::kLoadSchedules, tmp() + "/other.csv", false), 0);
  EXPECT_EQ(effects.LastNumber(), 71);
  EXPECT_EQ(window->entries().size(), 3u);
  // The calendar out and in again.
  ASSERT_EQ(window->RunCsv(CsvKind::kSaveCalendar, tmp() + "/cal.csv", false), 1) << Shown();
  const std::size_t calendars = window->calendars().size();
  ASSERT_EQ(window->RunCsv(CsvKind::kLoadCalendar, tmp() + "/cal.csv", false), 1) << Shown();
  EXPECT_EQ(effects.LastNumber(), 406);
  EXPECT_EQ(window->calendars().size(), calendars) << "the same name replaces the calendar";

  // A file that starts at its column line replaces the current calendar,
  // once the user agrees; refused, nothing changes.
  auto current_has_rule = [&] {
    const tvcsv::CalendarRule want{2031u << 16 | 2031u, tvcsv::kCalRest, 2u << 8 | 3u};
    for (const auto& cal : window->calendars())
      if (cal.number == window->current_calendar())
        return std::find(cal.rules.begin(), cal.rules.end(), want) != cal.rules.end();
    return false;
  };
  std::ofstream(tmp() + "/bare.csv", std::ios::binary)
      << Cp932("種別,開始年,月日,終了年,曜日\r\n\"不定期\",\"2031\",\"2/3\",,\r\n");
  auto asks_615 = [](const NumberedMessage& m) {
    return QString::fromStdString(m.text).contains(QString::fromUtf8("に上書きします"));
  };
  effects.messages.clear();
  effects.answer_message = [&](const NumberedMessage& m) { return asks_615(m) ? Answer::No : Answer::Ok; };
  EXPECT_EQ(window->RunCsv(CsvKind::kLoadCalendar, tmp() + "/bare.csv", false), 0);
  EXPECT_FALSE(effects.Shown(406)) << Shown();
  EXPECT_FALSE(current_has_rule());
  effects.messages.clear();
  effects.answer_message = [&](const NumberedMessage& m) { return asks_615(m) ? Answer::Yes : Answer::Ok; };
  ASSERT_EQ(window->RunCsv(CsvKind::kLoadCalendar, tmp() + "/bare.csv", false), 1) << Shown();
  EXPECT_EQ(effects.LastNumber(), 406);
  EXPECT_EQ(window->calendars().size(), calendars);
  EXPECT_TRUE(current_has_rule()) << "the current calendar holds the file's rule";
}

TEST_F(PlannerE2e, SavedWindowsReopenAtTheNextConnect) {
  settings.save_child_windows = true;
  window = std::make_unique<PlanWindow>(settings, info, effects);
  window->show();
  ASSERT_TRUE(window->Connect()) << Shown();
  auto kinds = [&] {
    // Kind and day of each child, bottom first, with the place of each.
    std::vector<std::string> out;
    for (QMdiSubWindow* sub : window->mdi()->subWindowList(QMdiArea::StackingOrder)) {
      std::string k = dynamic_cast<EventWindow*>(sub->widget()) ? "events" : "?";
      if (auto* l = dynamic_cast<ListWindow*>(sub->widget()))
        k = l->date_list() ? "day " + std::to_string(l->date()) : "all";
      const QRect g = sub->isMinimized() ? sub->normalGeometry() : sub->geometry();
      out.push_back(k + QString::asprintf(" %d,%d %dx%d", g.x(), g.y(), g.width(), g.height()).toStdString() +
                    (sub->isMinimized() ? " minimised" : ""));
    }
    return out;
  };
  // Nothing saved yet: the event starts and today's date list.
  std::vector<std::string> first = kinds();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].rfind("events", 0), 0u) << first[0];
  EXPECT_NE(first[0].find(" minimised"), std::string::npos) << "a new event-start window opens minimised";
  EXPECT_EQ(first[1].rfind("day " + std::to_string(DatePlus(0)), 0), 0u) << first[1];
  EXPECT_EQ(first[1].find(" minimised"), std::string::npos) << first[1];
  // The user restores the event starts: saved that way, they come back
  // restored, not minimised as a new one would.
  RestoredEvents();
  // Two more lists, one of them moved; the all-schedules list on top.
  window->Run(kCmdAllList);
  ListWindow* later = window->OpenDateList(DatePlus(3));
  ASSERT_NE(later, nullptr);
  for (QMdiSubWindow* sub : window->mdi()->subWindowList())
    if (sub->widget() == later) sub->setGeometry(37, 41, 500, 260);
  window->Activate(window->all_list());
  const std::vector<std::string> saved = kinds();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved.back().rfind("all", 0), 0u);
  // The business name column dragged wider: its width goes to the settings
  // file at exit with the other fourteen.
  QTableView* view = window->all_list()->view();
  const int cw = view->fontMetrics().horizontalAdvance('0');
  // A drag beyond the business name's 32 characters stops at 32.
  view->setColumnWidth(2, 41 * cw);
  EXPECT_EQ(view->columnWidth(2), 33 * cw);
  window->close();
  const std::string ini = Slurp(settings.plan_ini);
  EXPECT_NE(ini.find("Column_3=32"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Column_15=10"), std::string::npos) << ini;

  window = std::make_unique<PlanWindow>(settings, info, effects);
  window->show();
  ASSERT_TRUE(window->Connect()) << Shown();
  EXPECT_EQ(kinds(), saved) << "the same windows, in the same places and order";
  EXPECT_EQ(window->all_list()->view()->columnWidth(2), 33 * cw) << "the width read back";
  SetColumnWidth(2, 16);
}

TEST_F(PlannerE2e, TheJobPagePickersFillTheJobFolderAndQueue) {
  ConnectWithCalendar();
  platform::gui::testing::FakePickers pickers;
  // The program, then the output file and the parameters' file.
  pickers.open_answers = {"/opt/jobs/nightly.sh", "/tmp/nightly.out", "/tmp/nightly.out"};
  // The folder picker is cancelled: the field stays; the queue is taken as
  // it started.
  pickers.item_answers = {platform::gui::testing::FakePickers::Scripted(
      [](const std::string& start) -> std::optional<std::string> { return start; })};
  window->set_pickers(pickers);
  SheetForm form = Daily("", 2, 30);
  form.job.path.clear();
  form.job.queue.clear();
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<ScheduleSheet*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);
    s->SetForm(form);
    s->ShowPage(0);
    for (int which : {0, 1, 2, 3}) s->PressJobPick(which);
    // A right click in the parameters puts a chosen file in place of the
    // selection.
    QLineEdit* parameters = s->page(0)->findChildren<QLineEdit*>().value(2);
    EXPECT_NE(parameters, nullptr);
    if (parameters == nullptr) return int(QDialog::Rejected);
    parameters->setText("-a X -b");
    parameters->setSelection(3, 1);
    emit parameters->customContextMenuRequested(QPoint(2, 2));
    EXPECT_EQ(parameters->text().toStdString(), "-a /tmp/nightly.out -b");
    SaveScreenshot(s, "planner_job_pickers");
    return int(QDialog::Accepted);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  const tvcsv::ScheduleRow* e = Entry("nightly");
  ASSERT_NE(e, nullptr) << "the business name comes from the chosen program\n" << Shown();
  EXPECT_EQ(e->job.path, "/opt/jobs/nightly.sh");
  EXPECT_EQ(e->job.directory, "/opt/jobs");
  EXPECT_EQ(e->job.parameters, "-a /tmp/nightly.out -b");
  ASSERT_EQ(pickers.folders.size(), 1u);
  EXPECT_EQ(pickers.folders[0].start, "/opt/jobs") << "the folder picker starts at the working folder";
  ASSERT_EQ(pickers.items.size(), 1u);
  EXPECT_EQ(pickers.items[0].current, instance().server_name().substr(0, 15))
      << "an empty queue field starts at the server's name";
  EXPECT_EQ(pickers.items[0].server, instance().server_name());
  EXPECT_EQ(Utf8(e->job.queue), instance().server_name().substr(0, 15));
}

// The first dialog of CSV saving and reading: no control lies over
// another (saving has no registration mode; reading shows it in its rows).
TEST_F(PlannerE2e, TheCsvDialogsControlsOverlapNothing) {
  ConnectWithCalendar();
  for (int command : {kCmdSaveCsv, kCmdLoadCsv}) {
    std::vector<std::string> overlaps;
    int shown = 0;
    effects.answer_dialog = [&](QDialog& d) {
      if (shown++ > 0) return int(QDialog::Rejected);  // the file dialog
      d.show();
      QTest::qWait(20);
      SaveScreenshot(&d, command == kCmdSaveCsv ? "planner_csv_save" : "planner_csv_read");
      std::vector<QWidget*> parts;
      for (QWidget* w : d.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisible()) parts.push_back(w);
      for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j = i + 1; j < parts.size(); ++j)
          if (parts[i]->geometry().intersects(parts[j]->geometry()))
            overlaps.push_back(parts[i]->property("text").toString().toStdString() + " / " +
                               parts[j]->property("text").toString().toStdString());
      return int(QDialog::Rejected);
    };
    window->Run(command);
    EXPECT_EQ(shown, 1) << command;
    EXPECT_TRUE(overlaps.empty()) << command << ": " << overlaps.front();
  }
  effects.answer_dialog = nullptr;
}

TEST_F(PlannerE2e, TheLastListWindowAndTheEventStartsStayOpen) {
  ConnectWithCalendar();
  auto close_item = [](QMdiSubWindow* s) { return s->systemMenu()->actions().last(); };
  // Today's date list, opened at the connection, is the only list.
  ListWindow* today = window->OpenDateList(DatePlus(0));
  QMdiSubWindow* first = SubOf(today);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(close_item(first)->isEnabled()) << "the only list";
  EXPECT_FALSE(first->close());
  // A second list: both may close.
  window->Run(kCmdAllList);
  QMdiSubWindow* all = SubOf(window->all_list());
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(close_item(first)->isEnabled());
  EXPECT_TRUE(close_item(all)->isEnabled());
  EXPECT_TRUE(all->close());
  // The closed window is deleted by the event loop, and the count taken after.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
  EXPECT_FALSE(close_item(first)->isEnabled()) << "the only list again";
  QMdiSubWindow* events = SubOf(window->OpenEventList());
  ASSERT_NE(events, nullptr);
  EXPECT_FALSE(close_item(events)->isEnabled());
  EXPECT_FALSE(events->close());
  // A lost connection still closes them all.
  instance().KillDaemon("tvplansvc");
  window->Run(kCmdAllList);
  EXPECT_TRUE(window->mdi()->subWindowList().isEmpty());
}

TEST_F(PlannerE2e, TheServerGoesAwayMidSession) {
  ConnectWithCalendar();
  ASSERT_TRUE(window->connected());
  instance().KillDaemon("tvplansvc");
  effects.messages.clear();
  window->Run(kCmdAllList);
  EXPECT_FALSE(window->connected());
  const std::vector<int> numbers = effects.numbers();
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 183) << Shown();
  EXPECT_EQ(numbers.back(), 282) << Shown();
  EXPECT_TRUE(window->mdi()->subWindowList().isEmpty()) << "the list windows are closed";
  EXPECT_TRUE(window->IsEnabled(kCmdConnect));
  EXPECT_FALSE(window->IsEnabled(kCmdRegister));
  // The edit, settings and window menus greyed while disconnected; file
  // and help stay.
  auto menu = [&](const char* title) -> QAction* {
    for (QAction* a : window->menuBar()->actions())
      if (a->text() == title) return a;
    return nullptr;
  };
  for (const char* title : {"設定(&S)", "ｳｨﾝﾄﾞｳ(&W)"}) {
    ASSERT_NE(menu(title), nullptr) << title;
    EXPECT_FALSE(menu(title)->isEnabled()) << title;
  }
  for (const char* title : {"ﾌｧｲﾙ(&F)", "ﾍﾙﾌﾟ(&H)"}) {
    ASSERT_NE(menu(title), nullptr) << title;
    EXPECT_TRUE(menu(title)->isEnabled()) << title;
  }
  // The service back: connect again.
  ASSERT_EQ(instance().StartDaemon("tvplansvc"), "");
  EXPECT_TRUE(window->Connect()) << Shown();
  EXPECT_FALSE(window->mdi()->subWindowList().isEmpty()) << "the lists open again";
  EXPECT_TRUE(menu("設定(&S)")->isEnabled());
  EXPECT_TRUE(menu("ｳｨﾝﾄﾞｳ(&W)")->isEnabled());
}

int ConnectAs(void* arg) {
  const auto* info = static_cast<const ConnectInfo*>(arg);
  int shown = 0;
  PlanClient c([&](const Notice& n) {
    shown = n.number;
    return false;
  });
  const int rc = c.Connect(*info);
  return rc == 1 ? 1 : shown % 100 + 2;  // 189 → 91, 280 → 82
}

TEST_F(PlannerE2e, AUserWithoutTheScheduleRightIsRefused) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x3));
  ConnectInfo plain = info;
  plain.user = "tavouser";
  EXPECT_EQ(tvtest::RunAsUser("tavouser", ConnectAs, &plain), 189 % 100 + 2);
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x7));
  EXPECT_EQ(tvtest::RunAsUser("tavouser", ConnectAs, &plain), 1);
}

TEST_F(PlannerE2e, EventStartsRegisterSwitchAndDelete) {
  ConnectWithCalendar();
  EventWindow* w = RestoredEvents();
  ASSERT_NE(w, nullptr);
  EventForm f;
  f.ids[1] = "EV01";
  f.row.title = Cp932("イベント業務");
  f.row.path = "/bin/true";
  f.row.queue = instance().server_name();
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<EventSheet*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);
    s->SetForm(f);
    // A validity period from today (the down arrow stops there) to the
    // day after the default end.
    s->period_box()->setChecked(true);
    EXPECT_FALSE(s->period_start()->StepDown()) << "no day before today";
    EXPECT_TRUE(s->period_end()->StepUp());
    s->show();
    SaveScreenshot(s, "event_sheet");
    return int(QDialog::Accepted);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  ASSERT_EQ(w->rows().size(), 1u) << Shown();
  EXPECT_EQ(w->rows()[0].ids, std::vector<std::string>{"EV01"}) << "identifiers compacted";
  const std::uint32_t today = TodayPacked(), end = DefaultPeriodEnd(today);
  EXPECT_EQ(w->rows()[0].begin, today);
  EXPECT_EQ(w->rows()[0].end, GetNextDay(int(end >> 16), int((end >> 8) & 0xFF), int(end & 0xFF)));
  SaveScreenshot(window.get(), "event_list");
  // An identifier with a hyphen is refused and all five are cleared.
  EventForm bad = f;
  bad.ids[0] = "E-1";
  EXPECT_EQ(CheckEventForm(bad, nullptr), kRejected);
  for (const auto& id : bad.ids) EXPECT_TRUE(id.empty());
  // Run now (the one-time change of an event start): started, no message.
  window->Activate(w);
  w->Select(w->rows()[0].number);
  effects.messages.clear();
  bool asked = false;
  effects.answer_dialog = [&](QDialog& d) {
    if (d.windowTitle() != "イベント起動一時変更") return int(QDialog::Rejected);
    asked = true;
    // A job without "$MSG$" takes no message: its field and label grey.
    // The dialog stands centred on the screen, its left edge on a
    // multiple of 8.
    auto* message = d.findChild<QLineEdit*>("message");
    EXPECT_NE(message, nullptr);
    if (message != nullptr) {
      EXPECT_FALSE(message->isEnabled());
    }
    for (QLabel* l : d.findChildren<QLabel*>()) {
      if (l->text() == "メッセージ:") {
        EXPECT_FALSE(l->isEnabled());
      }
    }
    const QRect screen = d.screen()->availableGeometry();
    EXPECT_EQ((d.x() - screen.x()) % 8, 0);
    const int centred = (screen.width() - d.width()) / 2;  // the formula's whole pixels
    EXPECT_NEAR(d.x() - screen.x(), centred, 8);
    return int(QDialog::Accepted);
  };
  window->Run(kCmdSpotChange);
  EXPECT_TRUE(asked);
  effects.answer_dialog = nullptr;
  EXPECT_TRUE(effects.messages.empty()) << Shown();
  ASSERT_EQ(w->rows().size(), 1u);
  // Switch off, then delete.
  window->Activate(w);
  w->Select(w->rows()[0].number);
  effects.answer_message = [](const NumberedMessage& m) {
    return m.number == 707 || m.number == 709 ? Answer::Yes : Answer::Ok;
  };
  window->Run(kCmdEventSwitch);
  ASSERT_EQ(w->rows().size(), 1u);
  EXPECT_FALSE(w->rows()[0].enabled) << Shown() << window->mdi()->activeSubWindow();
  w->Select(w->rows()[0].number);
  window->Run(kCmdDelete);
  EXPECT_TRUE(w->rows().empty()) << Shown();
}

TEST_F(PlannerE2e, TheEventStartWindowsPanesAndAnEventSentFromThem) {
  ConnectWithCalendar();
  auto add = [&](const char* title, std::vector<std::string> ids) {
    tvcsv::EventStartRow r;
    r.ids = std::move(ids);
    r.title = Cp932(title);
    r.path = "/bin/true";
    r.queue = instance().server_name();
    ASSERT_EQ(window->client().RegisterEventStart(r, 0), kDone) << Shown();
  };
  add("送信業務", {"EV01", "EV02"});
  add("共有業務", {"EV02"});
  EventWindow* w = RestoredEvents();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->rows().size(), 2u) << Shown();
  // An identifier shared by two event starts is listed once; choosing it
  // lists both.
  ASSERT_EQ(w->ids_pane()->topLevelItemCount(), 2);
  w->SelectId("EV02");
  EXPECT_EQ(w->jobs_pane()->topLevelItemCount(), 2);
  w->SelectId("EV01");
  ASSERT_EQ(w->jobs_pane()->topLevelItemCount(), 1);
  EXPECT_EQ(w->jobs_pane()->topLevelItem(0)->text(0).toStdString(), "送信業務");
  EXPECT_TRUE(w->jobs_pane()->topLevelItem(0)->text(1).isEmpty()) << "not started yet";
  ASSERT_EQ(w->detail_pane()->topLevelItemCount(), 2);
  // A registration with an event start chosen there starts as its copy.
  w->Select(w->rows()[0].number);
  window->Activate(w);
  std::string copied;
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* s = dynamic_cast<EventSheet*>(&d)) copied = Utf8(s->form().row.title) + "/" + s->form().ids[0];
    return int(QDialog::Rejected);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  EXPECT_EQ(copied, Utf8(w->rows()[0].title) + "/" + w->rows()[0].ids[0]);

  // The event EV01 sent from the third pane with a message: it starts
  // the event start, whose last start then shows that message.
  window->Activate(w);
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 704 ? Answer::Yes : Answer::Ok; };
  effects.answer_dialog = [](QDialog& d) {
    auto* e = d.findChild<QLineEdit*>("message");
    if (e == nullptr) return int(QDialog::Rejected);
    // The message holds 64 bytes: a 33rd double-byte character is not
    // taken, so none is ever cut in two.
    for (int i = 0; i < 33; ++i) e->insert(QString(QChar(0x696D)));
    EXPECT_EQ(e->text().size(), 32);
    // Centred on the screen, its left edge on a multiple of 8.
    const QRect screen = d.screen()->availableGeometry();
    EXPECT_EQ((d.x() - screen.x()) % 8, 0);
    const int centred = (screen.width() - d.width()) / 2;  // the formula's whole pixels
    EXPECT_NEAR(d.x() - screen.x(), centred, 8);
    e->setText("hello");
    return int(QDialog::Accepted);
  };
  ASSERT_TRUE(w->on_send);
  w->on_send("EV01");
  effects.answer_dialog = nullptr;
  effects.answer_message = nullptr;
  EXPECT_TRUE(effects.Shown(704)) << Shown();
  EXPECT_FALSE(effects.Shown(705)) << Shown();
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    window->OpenEventList();  // loaded again
    w->SelectId("EV01");
    QTreeWidget* detail = w->detail_pane();
    for (int k = 0; k < detail->topLevelItemCount(); ++k)
      shown |= detail->topLevelItem(k)->text(0) == "EV01" && detail->topLevelItem(k)->text(1) == "hello";
    if (!shown) ::usleep(100000);
  }
  EXPECT_TRUE(shown) << "the last start's message on the identifier that started it";
  EXPECT_FALSE(w->jobs_pane()->topLevelItem(0)->text(1).isEmpty()) << "the date of the last start";
  w->resize(700, 240);
  SaveScreenshot(w, "event_window");
  // A double click on the switch icon of the row switches it off (707).
  QApplication::processEvents();
  QTreeWidgetItem* row = w->jobs_pane()->topLevelItem(0);
  ASSERT_FALSE(w->jobs_pane()->visualItemRect(row).isEmpty()) << "the row is laid out";
  const QPoint icon = w->jobs_pane()->visualItemRect(row).topLeft() + QPoint(6, 6);
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 707 ? Answer::Yes : Answer::Ok; };
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(icon), QPointF(w->jobs_pane()->viewport()->mapToGlobal(icon)),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w->jobs_pane()->viewport(), &dbl);
  effects.answer_message = nullptr;
  EXPECT_TRUE(effects.Shown(707)) << Shown();
  bool off = false;
  for (const auto& r : w->rows()) off |= Utf8(r.title) == "送信業務" && !r.enabled;
  EXPECT_TRUE(off) << "switched off by its icon";
}

// The texts of one printed line by their column on the paper.
std::map<int, std::string> PrintedLine(const platform::gui::Page& page, int line) {
  std::map<int, std::string> out;
  for (const auto& t : page.texts)
    if (t.line == line) out[t.column] = t.text;
  return out;
}

// The list windows' column titles, on screen as the print has them (the
// print pads two of them).
TEST_F(PlannerE2e, TheListsColumnTitlesAreThoseOfThePrint) {
  ConnectWithCalendar();
  window->Run(kCmdAllList);
  ListWindow* day = window->OpenDateList(DatePlus(0));
  ASSERT_NE(day, nullptr);
  const std::vector<std::string> kTitles = {"日付",     "時間",   "業務名", "ｼﾞｮﾌﾞ名 ",  "ｼﾞｮﾌﾞｷｭｰ",
                                            "開始日",   "終了日", "ﾕｰｻﾞ名", "標準出力",  "優先順位",
                                            "投入ﾏｼﾝ ", "振替",   "周期",   "ｽｹｼﾞｭｰﾙNO", "ｻﾌﾞNO"};
  for (ListWindow* list : {window->all_list(), day}) {
    const QAbstractItemModel* m = list->view()->model();
    std::vector<std::string> heads;
    for (int i = 0; i < m->columnCount(); ++i)
      heads.push_back(m->headerData(i, Qt::Horizontal).toString().toStdString());
    ASSERT_GE(heads.size(), 14u);
    EXPECT_EQ(heads, std::vector<std::string>(kTitles.begin(), kTitles.begin() + long(heads.size())));
  }
  Activate(day);
  SaveScreenshot(window.get(), "date_list_titles");
}

// Printing: "印刷中..." with the list's title and ｷｬﾝｾﾙ over the disabled main
// window while the pages are drawn; the rows as printed (names cut to 18
// bytes, the schedule number followed by a blank); a preview of the same
// pages; and ｷｬﾝｾﾙ pressed during the first page stopping before the second.
TEST_F(PlannerE2e, TheListPrintsBehindItsAbortDialogAndACancelStopsBetweenPages) {
  ConnectWithCalendar();
  window->Run(kCmdAllList);
  const std::string name = "長い業務名の夜間バッチ処理";
  RegisterBySheet(Daily(name, 3, 0));
  ASSERT_NE(Entry(name), nullptr) << Shown();
  // Fifty more from a file: pages enough for a cancel between them.
  Activate(window->all_list());
  ASSERT_EQ(window->RunCsv(CsvKind::kSaveSchedules, tmp() + "/one.csv", false), 1) << Shown();
  const std::string one = Slurp(tmp() + "/one.csv"), cp = Cp932(name);
  const std::size_t data = one.rfind('\n', one.find(cp)) + 1;
  const std::string head = one.substr(0, data), line = one.substr(data, one.find('\n', data) + 1 - data);
  std::string many = head;
  for (int k = 10; k < 60; ++k) {
    std::string l = line;
    l.replace(l.find(cp), cp.size(), cp + std::to_string(k));
    many += l;
  }
  std::ofstream(tmp() + "/many.csv", std::ios::binary) << many;
  ASSERT_EQ(window->RunCsv(CsvKind::kLoadSchedules, tmp() + "/many.csv", false), 1) << Shown();
  ASSERT_EQ(window->entries().size(), 51u) << Shown();

  // Narrow columns so that the schedule number is on the paper too.
  struct Widths {
    ~Widths() { ResetColumnWidths(); }
  } restore;
  SetColumnWidth(0, 4);
  SetColumnWidth(2, 9);
  SetColumnWidth(3, 9);
  for (int k = 4; k <= 12; ++k) SetColumnWidth(k, 1);
  PrintOptions options;
  options.top_mm = options.bottom_mm = 50;
  auto settings_dialog = [&](QDialog& d) {
    auto* p = dynamic_cast<PrintDialog*>(&d);
    if (p == nullptr) return int(QDialog::Rejected);
    p->SetForm(options);
    return int(QDialog::Accepted);
  };
  std::vector<bool> done;
  window->on_print_done = [&](bool printed) { done.push_back(printed); };
  effects.answer_dialog = settings_dialog;
  const std::string pdf = tmp() + "/all.pdf";
  Activate(window->all_list());
  ASSERT_TRUE(window->PrintActiveList(pdf)) << Shown();
  EXPECT_TRUE(window->printing());
  EXPECT_FALSE(window->isEnabled()) << "the main window waits behind the dialog";
  AbortDialog* abort = window->abort_dialog();
  ASSERT_NE(abort, nullptr);
  EXPECT_TRUE(abort->isVisible());
  EXPECT_TRUE(abort->isEnabled());
  EXPECT_EQ(abort->windowTitle().toStdString(), "印刷");
  EXPECT_EQ(abort->label().toStdString(), "印刷中...");
  EXPECT_EQ(abort->title().toStdString(), "ｽｹｼﾞｭｰﾙ 全登録一覧");
  EXPECT_EQ(abort->cancel_button()->text().toStdString(), "ｷｬﾝｾﾙ");
  SaveScreenshot(abort, "print_abort");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->printing(); }, 30000));
  EXPECT_EQ(done, std::vector<bool>{true});
  EXPECT_TRUE(window->isEnabled());
  EXPECT_EQ(window->mdi()->activeSubWindow(), SubOf(window->all_list())) << "the printed list is active again";
  EXPECT_EQ(Slurp(pdf).rfind("%PDF", 0), 0u);

  // The printed rows.
  const std::vector<platform::gui::Page> pages = window->printed_pages();
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(window->pages_drawn(), int(pages.size()));
  std::map<int, std::string> top = PrintedLine(pages[0], 1);
  EXPECT_EQ(top[0], "ｽｹｼﾞｭｰﾙ 全登録一覧");
  EXPECT_EQ(top[-10], "Page:1");
  std::vector<std::string> titles;
  for (const auto& [x, text] : PrintedLine(pages[0], 4)) titles.push_back(text);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"日付", "時間", "業務名", "ｼﾞｮﾌﾞ名 ", "ｼﾞｮﾌﾞｷｭｰ", "開始日", "終了日", "ﾕｰｻﾞ名  ",
                                      "標準出力", "優先順位", "投入ﾏｼﾝ ", "振替", "周期", "ｽｹｼﾞｭｰﾙNO"}));
  std::set<std::uint32_t> printed, registered;
  for (const auto& e : window->entries()) registered.insert(e.number);
  bool closed = false;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    EXPECT_EQ(PrintedLine(pages[p], 1)[-10], "Page:" + std::to_string(p + 1));
    for (int l = 5; l < 200; ++l) {
      const std::map<int, std::string> cells = PrintedLine(pages[p], l);
      if (cells.empty()) continue;
      if (cells.size() == 1 && cells.begin()->second == "*** End of List ***") {
        closed = p + 1 == pages.size();
        continue;
      }
      std::vector<std::string> row;
      row.reserve(cells.size());
      for (const auto& [x, text] : cells) row.push_back(text);
      ASSERT_EQ(row.size(), 14u) << p << ":" << l;
      EXPECT_EQ(row[2], "長い業務名の夜間バ") << "cut to 18 bytes";
      EXPECT_EQ(row[13].size(), 11u) << row[13];
      EXPECT_EQ(row[13].back(), ' ') << "the number and a blank";
      printed.insert(std::uint32_t(std::stoul(row[13])));
    }
  }
  EXPECT_TRUE(closed) << "the closing line on the last page";
  EXPECT_EQ(printed, registered) << "every registration printed once";

  // A preview of a print at the list's own widths, as the printer draws
  // its pages.
  ResetColumnWidths();
  effects.answer_dialog = settings_dialog;
  ASSERT_TRUE(window->PrintActiveList(tmp() + "/default.pdf")) << Shown();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->printing(); }, 30000));
  {
    const std::vector<platform::gui::Page> pages = window->printed_pages();
    QPrinter printer(QPrinter::HighResolution);
    platform::gui::PrintSetup setup;
    setup.left_mm = options.left_mm;
    setup.top_mm = options.top_mm;
    setup.bottom_mm = options.bottom_mm;
    setup.font = QFont("Monospace", 9);
    setup.font.setStyleHint(QFont::TypeWriter);
    QPrintPreviewWidget preview(&printer);
    int drawn = 0;
    QObject::connect(&preview, &QPrintPreviewWidget::paintRequested, [&](QPrinter* device) {
      platform::gui::PagePrinter painter(device, nullptr, setup);
      drawn += painter.PrintAll(pages) == platform::gui::PagePrinter::Outcome::kPrinted;
    });
    preview.resize(900, 760);
    preview.show();
    preview.updatePreview();
    preview.fitInView();
    QApplication::processEvents();
    EXPECT_GE(drawn, 1);
    EXPECT_EQ(preview.pageCount(), int(pages.size()));
    SaveScreenshot(&preview, "print_preview");
  }

  // ｷｬﾝｾﾙ pressed while the first page is drawn: heard before the second;
  // the half file is removed.
  done.clear();
  const std::string cancelled = tmp() + "/cancelled.pdf";
  ASSERT_TRUE(window->PrintActiveList(cancelled)) << Shown();
  effects.answer_dialog = nullptr;
  QPushButton* cancel = window->abort_dialog()->cancel_button();
  QTimer::singleShot(0, cancel, [cancel] { cancel->click(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->printing(); }, 30000));
  EXPECT_EQ(done, std::vector<bool>{false});
  EXPECT_EQ(window->pages_drawn(), 1);
  EXPECT_TRUE(window->isEnabled());
  EXPECT_FALSE(std::ifstream(cancelled).good()) << "a cancelled print leaves no file";
  EXPECT_FALSE(effects.Shown(61)) << Shown();
  window->on_print_done = nullptr;
}

// A refused handshake closes the main window; a server that is not there
// leaves it open for another try.
TEST_F(PlannerE2e, ARefusedConnectionClosesTheMainWindow) {
  // Another manager of an administrator holds the service: 187.
  PlanClient other([](const Notice&) { return false; });
  ASSERT_EQ(other.Connect(info), 1);
  EXPECT_FALSE(window->Connect());
  EXPECT_TRUE(effects.Shown(187)) << Shown();
  EXPECT_FALSE(window->isVisible()) << "closed";
  other.Close();
  // No service at all: 188, and the window stays.
  ConnectInfo once = info;
  once.retries = 1;
  window = std::make_unique<PlanWindow>(settings, once, effects);
  window->show();
  instance().KillDaemon("tvplansvc");
  effects.messages.clear();
  EXPECT_FALSE(window->Connect());
  EXPECT_FALSE(effects.Shown(187)) << Shown();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->IsEnabled(kCmdConnect));
}

// 上下に並べて表示 puts the windows one above the other, as wide as the
// area; 左右に並べて表示 side by side, as high as it.
TEST_F(PlannerE2e, TheTwoTileCommandsTileDifferently) {
  ConnectWithCalendar();
  window->resize(1000, 700);
  window->Run(kCmdAllList);
  window->OpenDateList(DatePlus(1));
  QApplication::processEvents();
  auto shown = [&] {
    std::vector<QRect> out;
    for (QMdiSubWindow* s : window->mdi()->subWindowList())
      if (!s->isMinimized()) out.push_back(s->geometry());
    return out;
  };
  const QRect area = window->mdi()->viewport()->rect();
  window->Run(kCmdTileH);
  const std::vector<QRect> stacked = shown();
  ASSERT_GE(stacked.size(), 3u);
  for (const QRect& r : stacked) EXPECT_EQ(r.width(), area.width());
  std::set<int> tops;
  for (const QRect& r : stacked) tops.insert(r.top());
  EXPECT_EQ(tops.size(), stacked.size()) << "one above the other";
  SaveScreenshot(window.get(), "tile_horizontal");
  window->Run(kCmdTileV);
  const std::vector<QRect> side = shown();
  ASSERT_EQ(side.size(), stacked.size());
  std::set<int> lefts;
  for (const QRect& r : side) lefts.insert(r.left());
  EXPECT_EQ(lefts.size(), side.size()) << "side by side";
  for (const QRect& r : side) EXPECT_GT(r.height(), area.height() / 2);
  EXPECT_NE(side, stacked);
  SaveScreenshot(window.get(), "tile_vertical");
}

// The calendar window: shown at the connection, hidden while the event
// starts are active and back with a list; its 指定日一覧 box follows the
// active list and the active date list's day is marked.
TEST_F(PlannerE2e, TheCalendarWindowFollowsTheActiveWindow) {
  ConnectWithCalendar();
  CalendarWindow* cal = window->calendar_window();
  EXPECT_TRUE(cal->isVisible()) << "shown at the connection";
  EXPECT_FALSE(window->IsEnabled(kCmdShowCalendar));
  QCheckBox* box = cal->findChild<QCheckBox*>();
  ASSERT_NE(box, nullptr);
  EventWindow* events = RestoredEvents();
  window->mdi()->setActiveSubWindow(SubOf(events));
  QApplication::processEvents();
  EXPECT_FALSE(cal->isVisible()) << "hidden while the event starts are active";
  window->Run(kCmdAllList);
  QApplication::processEvents();
  EXPECT_TRUE(cal->isVisible()) << "back with a list";
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(cal->marked_date(), 0u);
  const std::uint32_t d = DatePlus(2);
  ListWindow* day = window->OpenDateList(d);
  ASSERT_NE(day, nullptr);
  Activate(day);
  QApplication::processEvents();
  EXPECT_TRUE(box->isChecked()) << "指定日一覧 with a date list";
  EXPECT_EQ(cal->marked_date(), d);
  cal->ShowMonth(int(d >> 16), int((d >> 8) & 0xFF));
  EXPECT_TRUE(cal->month_view()->matrix().At(int(d & 0xFF)).flags & CELL_RUN) << "the list's day marked";
  SaveScreenshot(cal, "calendar_marked_day");
  // Hidden by the user (its own アイコン化, or its close button): the
  // command and its tool-bar button show it again.
  QAction* show = nullptr;
  for (QToolBar* bar : window->findChildren<QToolBar*>())
    for (QAction* a : bar->actions())
      if (a->text() == "ｶﾚﾝﾀﾞｰ表示") show = a;
  ASSERT_NE(show, nullptr);
  EXPECT_FALSE(show->isEnabled()) << "while the calendar window is shown";
  for (const char* how : {"アイコン化(&N)", "close"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "close") {
      cal->close();
    } else {
      for (QAction* a : cal->actions())
        if (a->text() == how) a->trigger();
    }
    QApplication::processEvents();
    EXPECT_FALSE(cal->isVisible());
    EXPECT_TRUE(window->IsEnabled(kCmdShowCalendar));
    EXPECT_TRUE(show->isEnabled()) << "the tool bar's button follows";
    show->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(cal->isVisible());
    EXPECT_FALSE(show->isEnabled());
  }
}

// The event-start sheet's exclusive-control page is the registration
// sheet's: the registered business names offered, <<追加 and 削除>>, ten
// names at most (S023 for the eleventh); the names chosen are stored.
TEST_F(PlannerE2e, TheEventSheetsExclusivePageTakesTenNames) {
  ConnectWithCalendar();
  for (int k = 1; k <= 11; ++k) {
    tvcsv::EventStartRow r;
    r.ids = {"X" + std::to_string(k)};
    r.title = Cp932("排他業務" + std::to_string(k + 10));
    r.path = "/bin/true";
    r.queue = instance().server_name();
    ASSERT_EQ(window->client().RegisterEventStart(r, 0), kDone) << Shown();
  }
  EventWindow* w = RestoredEvents();
  ASSERT_EQ(w->rows().size(), 11u) << Shown();
  window->Activate(w);
  EventForm f;
  f.ids[0] = "EV09";
  f.row.title = Cp932("排他する業務");
  f.row.path = "/bin/true";
  f.row.queue = instance().server_name();
  std::vector<std::string> chosen;
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<EventSheet*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);
    s->SetForm(f);
    s->show();
    s->ShowPage(2);
    ExclusivePage* page = s->exclusive_page();
    EXPECT_EQ(page->registered_list()->count(), 12) << "eleven registered names and the sheet's own";
    QPushButton* add = Button(page, "<<追加");
    QPushButton* remove = Button(page, "削除>>");
    EXPECT_NE(add, nullptr);
    EXPECT_NE(remove, nullptr);
    if (add == nullptr || remove == nullptr) return int(QDialog::Rejected);
    for (int k = 0; k < 10; ++k) {
      page->registered_list()->setCurrentRow(0);
      add->click();
    }
    EXPECT_EQ(page->exclusive_list()->count(), 10);
    effects.messages.clear();
    page->registered_list()->setCurrentRow(0);
    add->click();
    EXPECT_EQ(page->exclusive_list()->count(), 10) << "no eleventh";
    EXPECT_FALSE(effects.messages.empty());
    if (!effects.messages.empty()) {
      EXPECT_TRUE(QString::fromStdString(effects.messages.back().text).contains("<S023>")) << Shown();
    }
    SaveScreenshot(s, "event_sheet_exclusive");
    // One back, then the page's names are the record's.
    page->exclusive_list()->setCurrentRow(0);
    remove->click();
    EXPECT_EQ(page->exclusive_list()->count(), 9);
    for (const QString& n : page->Names()) chosen.push_back(n.toStdString());
    return int(QDialog::Accepted);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  ASSERT_EQ(chosen.size(), 9u);
  const tvcsv::EventStartRow* stored = nullptr;
  for (const auto& r : w->rows())
    if (Utf8(r.title) == "排他する業務") stored = &r;
  ASSERT_NE(stored, nullptr) << Shown();
  std::vector<std::string> names;
  for (const auto& n : stored->names) names.push_back(Utf8(n));
  std::sort(names.begin(), names.end());
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(names, chosen);
}

// The folder and the name typed into the real file dialog, and the
// dialog's title as it read.
std::string typed_folder, typed_name, typed_caption;

void TypeIntoFileDialog(QWidget* dialog) {
  auto* d = qobject_cast<QFileDialog*>(dialog);
  if (d == nullptr) return;
  typed_caption = d->windowTitle().toStdString();
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setDirectory(QString::fromStdString(typed_folder));
  QTimer::singleShot(0, d, [d] {
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    if (name == nullptr) return d->reject();
    name->clear();
    name->setFocus();
    // Japanese arrives from the input method as a committed string.
    QInputMethodEvent typed;
    typed.setCommitString(QString::fromStdString(typed_name));
    QApplication::sendEvent(name, &typed);
    // A question of the dialog's own fails the test rather than waiting.
    QTimer::singleShot(200, [] {
      if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ADD_FAILURE() << "the file dialog asked: " << m->text().toStdString();
        m->reject();
      }
    });
    QTest::keyClick(name, Qt::Key_Return);
  });
}

// Event starts saved and loaded through the menu commands and their file
// dialog: nothing to save (408, the file left empty), a save (403), a new
// registration from it (409 with the count), a faulty line answered No
// (the lines before it stay), and a file with nothing to register (410).
TEST_F(PlannerE2e, EventStartsSavedAndLoadedThroughTheGui) {
  ConnectWithCalendar();
  EventWindow* w = RestoredEvents();
  window->Activate(w);
  // The kind dialog (event data, the mode), then the file dialog, where
  // the file's name is typed.
  platform::gui::DesktopPickers desktop;
  desktop.on_open = TypeIntoFileDialog;
  window->set_pickers(desktop);
  auto through = [&](int command, const std::string& path, bool fresh) {
    int step = 0;
    effects.answer_dialog = [&, fresh](QDialog& d) {
      ++step;
      auto* kind = d.findChild<QComboBox*>();
      EXPECT_NE(kind, nullptr);
      if (kind == nullptr) return int(QDialog::Rejected);
      EXPECT_EQ(kind->itemText(0).toStdString(), "ｲﾍﾞﾝﾄﾃﾞｰﾀ");
      kind->setCurrentIndex(0);
      for (QRadioButton* r : d.findChildren<QRadioButton*>())
        if (r->text() == (fresh ? "新規登録" : "追加登録")) r->setChecked(true);
      return int(QDialog::Accepted);
    };
    typed_folder = path.substr(0, path.rfind('/'));
    typed_name = path.substr(path.rfind('/') + 1);
    typed_caption.clear();
    window->Activate(w);
    effects.messages.clear();
    window->Run(command);
    effects.answer_dialog = nullptr;
    EXPECT_EQ(step, 1) << command;
    EXPECT_EQ(typed_caption, command == kCmdSaveCsv ? "ＣＳＶ形式で保存" : "ＣＳＶ形式の読込み") << command;
  };
  // A Japanese name, as the shell shows it (UTF-8 on disk).
  const std::string path = tmp() + "/夜間イベント.csv";
  through(kCmdSaveCsv, path, false);
  EXPECT_EQ(effects.LastNumber(), 408) << Shown();
  EXPECT_TRUE(std::ifstream(path).good()) << "the chosen file is made";
  EXPECT_TRUE(Slurp(path).empty());

  auto add = [&](const char* title, std::vector<std::string> ids, std::vector<std::string> names,
                 const char* parameters) {
    tvcsv::EventStartRow r;
    r.ids = std::move(ids);
    r.title = Cp932(title);
    r.path = "/bin/true";
    r.parameters = parameters;
    r.queue = instance().server_name();
    for (const auto& n : names) r.names.push_back(Cp932(n));
    ASSERT_EQ(window->client().RegisterEventStart(r, 0), kDone) << Shown();
  };
  add("CSVイベント一", {"EA01", "EA02"}, {"相手業務"}, "\"/opt/x y\" -v");
  add("CSVイベント二", {"EA03"}, {}, "");
  add("CSVイベント三", {"EA04"}, {}, "a,b");
  window->OpenEventList();
  ASSERT_EQ(w->rows().size(), 3u) << Shown();
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 606 ? Answer::Yes : Answer::Ok; };
  std::vector<std::string> statuses;
  {
    // The status bar says what is saved while it is written, then empties.
    QObject scope;
    QObject::connect(window->statusBar(), &QStatusBar::messageChanged, &scope,
                     [&](const QString& m) { statuses.push_back(m.toStdString()); });
    through(kCmdSaveCsv, path, false);
  }
  EXPECT_EQ(effects.LastNumber(), 403) << Shown();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "ｲﾍﾞﾝﾄCSV保存中..."), statuses.end());
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "");
  const std::string saved = Slurp(path);
  ASSERT_EQ(saved.rfind("[Version=5.0]\r\n", 0), 0u) << saved;

  // A new registration from the file: all three again, under new numbers.
  const std::vector<tvcsv::EventStartRow> before = w->rows();
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 609 ? Answer::Yes : Answer::Ok; };
  through(kCmdLoadCsv, path, true);
  EXPECT_TRUE(effects.Shown(609)) << Shown();
  ASSERT_EQ(effects.LastNumber(), 409) << Shown();
  EXPECT_EQ(effects.messages.back().text, "イベントを 3件登録しました。<S409>");
  ASSERT_EQ(w->rows().size(), 3u);
  auto same = [](tvcsv::EventStartRow r) {
    r.number = 0;
    return r;
  };
  std::vector<tvcsv::EventStartRow> a, b;
  for (const auto& r : before) a.push_back(same(r));
  for (const auto& r : w->rows()) b.push_back(same(r));
  auto by_title = [](const tvcsv::EventStartRow& x, const tvcsv::EventStartRow& y) { return x.title < y.title; };
  std::sort(a.begin(), a.end(), by_title);
  std::sort(b.begin(), b.end(), by_title);
  EXPECT_EQ(a, b) << "every field read back, the quoted parameters too";
  SaveScreenshot(window.get(), "event_list_loaded");

  // A faulty line between two good ones, answered No: the first stays.
  std::vector<std::string> lines;
  {
    std::istringstream in(saved);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  }
  ASSERT_EQ(lines.size(), 6u);
  // The line of an event start, renamed.
  auto renamed = [&](const std::string& from, const std::string& to) {
    const std::string x = Cp932(from), y = Cp932(to);
    for (std::size_t k = 3; k < lines.size(); ++k)
      if (std::size_t at = lines[k].find(x); at != std::string::npos)
        return std::string(lines[k]).replace(at, x.size(), y);
    ADD_FAILURE() << from;
    return std::string();
  };
  std::string bad = renamed("CSVイベント二", "壊れたイベント");
  ASSERT_NE(bad.find("\"NORMAL\""), std::string::npos) << bad;
  bad.replace(bad.find("\"NORMAL\""), 8, "\"SLOW\"");
  const std::string faulty = lines[0] + lines[1] + lines[2] + renamed("CSVイベント一", "追加イベント一") + bad +
                             renamed("CSVイベント三", "追加イベント三");
  std::ofstream(tmp() + "/faulty.csv", std::ios::binary) << faulty;
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 607 ? Answer::No : Answer::Ok; };
  through(kCmdLoadCsv, tmp() + "/faulty.csv", false);
  EXPECT_TRUE(effects.Shown(607)) << Shown();
  EXPECT_EQ(effects.LastNumber(), 409) << Shown();
  EXPECT_EQ(effects.messages.back().text, "イベントを 1件登録しました。<S409>");
  std::set<std::string> titles;
  for (const auto& r : w->rows()) titles.insert(Utf8(r.title));
  EXPECT_TRUE(titles.count("追加イベント一")) << "registered before the stop, it stays";
  EXPECT_FALSE(titles.count("追加イベント三")) << "nothing after the stop";
  EXPECT_FALSE(titles.count("壊れたイベント"));
  EXPECT_EQ(w->rows().size(), 4u);

  // Only the faulty line: nothing registered.
  std::ofstream(tmp() + "/nothing.csv", std::ios::binary) << lines[0] + lines[1] + lines[2] + bad;
  through(kCmdLoadCsv, tmp() + "/nothing.csv", false);
  EXPECT_EQ(effects.LastNumber(), 410) << Shown();
  EXPECT_EQ(w->rows().size(), 4u);
  effects.answer_message = nullptr;
}

// The power-control product's schedule switches the machine off for the
// whole of the day after tomorrow, and the service checks registrations
// against it.
class PlannerPowerE2e : public PlannerE2e {
 protected:
  void BeforeStart() override {
    const std::string folder = tmp() + "/klv";
    ::mkdir(folder.c_str(), 0755);
    tvtest::WriteFile(
        folder + "/KELVOFF.so",
        tvtest::ReadFile(std::string(std::getenv("TAVO_BIN_DIR") ? std::getenv("TAVO_BIN_DIR") : ".") + "/KELVOFF.so"));
    const std::uint32_t d = DatePlus(2);
    char period[64];
    std::snprintf(period, sizeof period, "%04u/%02u/%02u 00:00 %04u/%02u/%02u 23:59\n", d >> 16, (d >> 8) & 0xFF,
                  d & 0xFF, d >> 16, (d >> 8) & 0xFF, d & 0xFF);
    tvtest::WriteFile(folder + "/POWERSCH.TXT", period);
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORV/KLV"), 0u);
    ASSERT_EQ(key.SetValue("PathName", platform::REG_SZ, folder.c_str(), platform::DWORD(folder.size() + 1)), 0u);
    platform::RegKey params;
    ASSERT_EQ(params.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\TavoPlan\\Parameters"), 0u);
    const platform::DWORD on = 1;
    ASSERT_EQ(params.SetValue("CheckKLV", platform::REG_DWORD, &on, sizeof on), 0u);
  }
};

TEST_F(PlannerPowerE2e, ARunInAPowerOffPeriodIsAskedAboutAndNothingIsStoredOnNo) {
  ConnectWithCalendar();
  SheetForm f = Daily("電源業務", 9, 0);
  f.shift = 3;  // runs on rest days too, so the day in the period has a run
  int shown = 0;
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<ScheduleSheet*>(&d);
    if (s == nullptr || shown++ > 0) return int(QDialog::Rejected);  // the sheet again after No: closed
    s->SetForm(f);
    return int(QDialog::Accepted);
  };
  effects.answer_message = [](const NumberedMessage&) { return Answer::No; };
  window->Run(kCmdRegister);
  EXPECT_TRUE(effects.Shown(608)) << Shown() << instance().DaemonOutput("tvplansvc");
  EXPECT_EQ(shown, 2) << "No keeps the sheet open as it was";
  EXPECT_EQ(Entry("電源業務"), nullptr) << "nothing half-stored";
  std::vector<tvcsv::ScheduleRow> stored;
  ASSERT_EQ(window->client().GetScheduleList(&stored), kDone);
  EXPECT_TRUE(stored.empty());
  // Yes: sent again without the check, and registered.
  effects.messages.clear();
  effects.answer_message = [](const NumberedMessage& m) { return m.number == 608 ? Answer::Yes : Answer::No; };
  RegisterBySheet(f);
  EXPECT_TRUE(effects.Shown(608)) << Shown();
  EXPECT_NE(Entry("電源業務"), nullptr) << Shown();
}

}  // namespace
}  // namespace planner
