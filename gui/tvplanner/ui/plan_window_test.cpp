// The frame's requests to the schedule service run off the window's
// thread: a service that does not answer leaves the window painting, and
// closing it then breaks the line and closes.
#include "gui/tvplanner/ui/plan_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "gui/tvplanner/core/csv_transfer.h"
#include "gui/tvplanner/core/event_form.h"
#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/plan_settings.h"
#include "gui/tvplanner/ui/calendar_dialog.h"
#include "gui/tvplanner/ui/calendar_select.h"
#include "gui/tvplanner/ui/calendar_window.h"
#include "gui/tvplanner/ui/event_sheet.h"
#include "gui/tvplanner/ui/event_window.h"
#include "gui/tvplanner/ui/exclusive_page.h"
#include "gui/tvplanner/ui/job_page.h"
#include "gui/tvplanner/ui/list_window.h"
#include "gui/tvplanner/ui/month_view.h"
#include "gui/tvplanner/ui/schedule_sheet.h"
#include "libs/plancsv/csv_fields.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace planner {
namespace {

using platform::gui::testing::Eventually;

// A service that takes the request and never answers: a read waits until
// the test lets it go or the line is broken (or a few seconds pass, so a
// frame that waits on its own thread fails the test instead of hanging it).
struct Line {
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, released = false, aborted = false;
};

class SilentPipe : public PlanPipe {
 public:
  explicit SilentPipe(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  std::uint32_t Open(const std::string&) override { return 0; }
  bool Write(const void*, std::size_t) override { return true; }
  bool Read(void*, std::size_t) override {
    std::unique_lock<std::mutex> lock(line_->m);
    line_->reading = true;
    line_->cv.wait_for(lock, std::chrono::seconds(5), [this] { return line_->released || line_->aborted; });
    line_->reading = false;
    return false;
  }
  void Close() override {}
  void Abort() override {
    std::lock_guard<std::mutex> lock(line_->m);
    line_->aborted = true;
    line_->cv.notify_all();
  }
  std::uint32_t LastError() const override { return 109; }

 private:
  std::shared_ptr<Line> line_;
};

// A connection's settings in a folder of their own, for a window that talks
// to a scripted service; the folder goes with it.
struct ScriptedConnection {
  explicit ScriptedConnection(const char* server = "SCRIPTED") {
    char tmpl[] = "/tmp/tvpl_connect_XXXXXX";
    folder = mkdtemp(tmpl);
    settings = LoadPlanSettings(folder + "/", "", "root");
    settings.trace = false;
    info.server = info.rights_server = info.computer = server;
    info.user = "root";
    info.retries = 1;
  }
  ~ScriptedConnection() { std::system(("rm -rf '" + folder + "'").c_str()); }
  ScriptedConnection(const ScriptedConnection&) = delete;
  ScriptedConnection& operator=(const ScriptedConnection&) = delete;
  std::string folder;
  PlanSettings settings;
  ConnectInfo info;
};

class PlanWindowCalls : public ::testing::Test {
 protected:
  PlanWindowCalls() {
    platform::gui::testing::App();
    window = std::make_unique<PlanWindow>(connection_.settings, connection_.info, effects,
                                          std::make_unique<SilentPipe>(line));
    window->show();
  }
  ~PlanWindowCalls() override { window.reset(); }
  bool Reading() {
    std::lock_guard<std::mutex> lock(line->m);
    return line->reading;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(line->m);
    line->released = true;
    line->cv.notify_all();
  }
  bool Shown(int number) const {
    for (const auto& m : effects.messages)
      if (m.number == number) return true;
    return false;
  }

  ScriptedConnection connection_{"SILENT"};
  std::shared_ptr<Line> line = std::make_shared<Line>();
  platform::gui::testing::RecordingEffects effects;
  std::unique_ptr<PlanWindow> window;
};

TEST_F(PlanWindowCalls, TheFrameKeepsItsEventLoopWhileTheServiceDoesNotAnswer) {
  // A timer of the window's thread ticks on while the handshake waits; the
  // line is let go after a few ticks.
  int ticks_while_reading = 0;
  bool waitCursor = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (!Reading()) return;
    waitCursor = QApplication::overrideCursor() != nullptr && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    if (++ticks_while_reading == 5) Release();
  });
  timer.start(10);
  Qt::CursorShape at_message = Qt::WaitCursor;
  effects.answer_message = [&](const platform::gui::NumberedMessage&) {
    at_message = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor;
    return platform::gui::Answer::Ok;
  };
  bool done = false, connected = true;
  QTimer::singleShot(0, window.get(), [&] {
    connected = window->Connect();
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done; }, 15000));
  timer.stop();
  EXPECT_GE(ticks_while_reading, 5) << "the window's thread waited for the service";
  // The wait cursor while the service was asked, the arrow for the
  // message, and no cursor of the wait left after it.
  EXPECT_TRUE(waitCursor) << "the wait cursor while the request waited";
  EXPECT_EQ(at_message, Qt::ArrowCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_FALSE(connected);
  // The failed handshake's message came through on the window's thread.
  EXPECT_TRUE(Shown(188));
  EXPECT_FALSE(window->connected());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(PlanWindowCalls, ClosingTheFrameWhileARequestWaitsBreaksTheLineAndCloses) {
  // The user closes the frame while the handshake waits (a timer: the wait
  // runs the window's loop inside the connect command).
  bool closed_while_reading = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (closed_while_reading || !Reading()) return;
    closed_while_reading = true;
    window->close();
  });
  timer.start(10);
  bool done = false;
  QTimer::singleShot(0, window.get(), [&] {
    window->Connect();
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done && !window->isVisible(); }, 15000));
  timer.stop();
  EXPECT_TRUE(closed_while_reading) << "the window's thread waited for the service";
  std::lock_guard<std::mutex> lock(line->m);
  EXPECT_TRUE(line->aborted);
  EXPECT_FALSE(line->released);
  // Nothing about the broken line is shown to a window that is closing.
  EXPECT_FALSE(Shown(188));
}

// The help menu: contents, the keyword search (the help file at no topic,
// which opens its index) and the version, in that order.
TEST_F(PlanWindowCalls, TheHelpMenuOffersContentsKeywordsAndVersion) {
  QMenu* help = nullptr;
  for (QAction* a : window->menuBar()->actions())
    if (a->text() == "ﾍﾙﾌﾟ(&H)") help = a->menu();
  ASSERT_NE(help, nullptr);
  QStringList items;
  QAction* keyword = nullptr;
  for (QAction* a : help->actions()) {
    if (a->isSeparator()) continue;
    items << a->text();
    if (a->text() == "ｷｰﾜｰﾄﾞで検索(&S)...") keyword = a;
  }
  EXPECT_EQ(items, (QStringList{"目次(&C)...", "ｷｰﾜｰﾄﾞで検索(&S)...", "ﾊﾞｰｼﾞｮﾝ情報(&A)..."}));
  ASSERT_NE(keyword, nullptr);
  EXPECT_TRUE(keyword->isEnabled()) << "disconnected too";
  keyword->trigger();
  ASSERT_EQ(effects.help_pages.size(), 1u);
  EXPECT_TRUE(effects.help_pages[0].file.endsWith("/tavo.chm"));
  EXPECT_EQ(effects.help_pages[0].topic, 0);
}

// A service that answers from a script: each read takes the next bytes
// of it, and a read past its end fails as a broken line.
class AnsweringPipe : public PlanPipe {
 public:
  explicit AnsweringPipe(Bytes answers) : in_(std::move(answers)) {}
  std::uint32_t Open(const std::string&) override { return 0; }
  bool Write(const void*, std::size_t) override { return true; }
  bool Read(void* d, std::size_t n) override {
    if (in_.size() - at_ < n) return false;
    std::memcpy(d, in_.data() + at_, n);
    at_ += n;
    return true;
  }
  void Close() override {}
  std::uint32_t LastError() const override { return 109; }

 private:
  Bytes in_;
  std::size_t at_ = 0;
};

Bytes Answer(std::int32_t id, std::int32_t error, const Bytes& body = {}) {
  Bytes b(12);
  const std::int32_t h[3] = {id, std::int32_t(body.size()), error};
  std::memcpy(b.data(), h, 12);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The connect command after an accepted handshake: a refused retention
// period stops it with the request's message and the session closed
// again; refused calendars close it as a lost line does (282). Neither
// leaves the frame connected without calendars.
TEST(PlanConnect, ARefusedRetentionOrCalendarListEndsTheSession) {
  platform::gui::testing::App();
  Bytes handshake = Answer(5003, 1, Bytes{0x7, 0, 0, 0, '0', '7', '.', '2', '0', 0});
  const struct Case {
    const char* what;
    Bytes after;
    std::vector<int> shown;
  } kCases[] = {
      {"retention refused", Answer(1003, 7), {92}},
      {"calendars refused",
       [] {
         Bytes b = Answer(1003, 0, Bytes{3, 0});
         const Bytes c = Answer(4003, 7);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       {88, 282}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScriptedConnection connection;
    Bytes answers = handshake;
    answers.insert(answers.end(), c.after.begin(), c.after.end());
    platform::gui::testing::RecordingEffects effects;
    {
      PlanWindow window(connection.settings, connection.info, effects, std::make_unique<AnsweringPipe>(answers));
      window.show();
      EXPECT_FALSE(window.Connect());
      EXPECT_FALSE(window.connected());
      EXPECT_EQ(effects.numbers(), c.shown);
      EXPECT_TRUE(window.IsEnabled(kCmdConnect));
      EXPECT_FALSE(window.IsEnabled(kCmdRegister));
      EXPECT_TRUE(window.mdi()->subWindowList().isEmpty());
      EXPECT_TRUE(window.isVisible());
    }
  }
}

// What a print of a list takes: every row, until a Ctrl or Shift
// selection makes it the selected rows only (one, or none, as well as
// several); a plain click gives every row back.
TEST(PlanList, APrintTakesTheRowsOfAMultiSelectionOnly) {
  platform::gui::testing::App();
  RowSet set;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    ScheduleListRow r;
    r.entry.number = n;
    r.time = "09:00";
    set.rows.push_back(r);
  }
  set.registered = 4;
  ListWindow list(false, 0);
  list.resize(900, 300);
  list.show();
  list.SetRows(set, false);
  QApplication::processEvents();
  QTableView* view = list.view();
  auto click = [&](int row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    const QPoint at = view->visualRect(view->model()->index(row - 1, 1)).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, m);
      QApplication::sendEvent(view->viewport(), &e);
    }
  };
  auto printed = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& r : list.PrintRows()) out.push_back(r.entry.number);
    return out;
  };
  using Rows = std::vector<std::uint32_t>;
  const struct Step {
    int row;
    Qt::KeyboardModifiers with;
    Rows rows;
  } kSteps[] = {
      {2, Qt::NoModifier, {1, 2, 3, 4}},  // one row by a plain click
      {3, Qt::ControlModifier, {2, 3}},   // Ctrl adds a row
      {2, Qt::ControlModifier, {3}},      // and takes one off: one left
      {3, Qt::ControlModifier, {}},       // none left
      {1, Qt::NoModifier, {1, 2, 3, 4}},  // a plain click ends it
      {3, Qt::ShiftModifier, {1, 2, 3}},  // Shift from the current row
  };
  for (const Step& s : kSteps) {
    click(s.row, s.with);
    EXPECT_EQ(printed(), s.rows) << "after a click on row " << s.row;
  }
}

// The connect command with an event-start list the service refuses: its
// message, no event-start window, and today's date list all the same.
TEST(PlanConnect, ARefusedEventStartListOpensNoWindow) {
  platform::gui::testing::App();
  Bytes answers = Answer(5003, 1, Bytes{0x7, 0, 0, 0, '0', '7', '.', '2', '0', 0});
  auto add = [&](const Bytes& b) { answers.insert(answers.end(), b.begin(), b.end()); };
  add(Answer(1003, 0, Bytes{3, 0}));
  tvcsv::CalendarFile calendar = NewCalendar(Cp932("ｶﾚﾝﾀﾞｰ"));
  calendar.number = 1;
  const Bytes packed = tvcsv::EncodeCalendar(calendar);
  add(Answer(4003, 0, Bytes{1, 0}));
  add(Bytes{std::uint8_t(packed.size()), std::uint8_t(packed.size() >> 8)});
  add(packed);
  add(Answer(2005, 2));  // no schedules
  add(Answer(2205, 7));  // the event starts refused
  add(Answer(2105, 2));  // no runs today
  ScriptedConnection connection;
  platform::gui::testing::RecordingEffects effects;
  {
    PlanWindow window(connection.settings, connection.info, effects, std::make_unique<AnsweringPipe>(answers));
    window.show();
    EXPECT_TRUE(window.Connect());
    EXPECT_TRUE(window.connected());
    EXPECT_EQ(effects.numbers(), std::vector<int>{710});
    EXPECT_EQ(window.event_window(), nullptr);
    ASSERT_EQ(window.mdi()->subWindowList().size(), 1);
    auto* list = dynamic_cast<ListWindow*>(window.mdi()->subWindowList()[0]->widget());
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->date_list());
  }
}

// The calendar shown after connecting is the first one named as the
// settings' default calendar, else the first one received.
TEST(PlanConnect, TheFirstCalendarOfTheDefaultNameIsShown) {
  platform::gui::testing::App();
  const struct Case {
    const char* what;
    std::vector<const char*> names;
    std::uint16_t shown;
  } kCases[] = {
      {"two of the default name", {"ほか", "ｶﾚﾝﾀﾞｰ", "ｶﾚﾝﾀﾞｰ"}, 2},
      {"one of the default name", {"ほか", "ｶﾚﾝﾀﾞｰ"}, 2},
      {"none of the default name", {"ほか", "別"}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes answers = Answer(5003, 1, Bytes{0x7, 0, 0, 0, '0', '7', '.', '2', '0', 0});
    auto add = [&](const Bytes& b) { answers.insert(answers.end(), b.begin(), b.end()); };
    add(Answer(1003, 0, Bytes{3, 0}));
    add(Answer(4003, 0, Bytes{std::uint8_t(c.names.size()), 0}));
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      tvcsv::CalendarFile calendar = NewCalendar(Cp932(c.names[i]));
      calendar.number = std::uint16_t(i + 1);
      const Bytes packed = tvcsv::EncodeCalendar(calendar);
      add(Bytes{std::uint8_t(packed.size()), std::uint8_t(packed.size() >> 8)});
      add(packed);
    }
    add(Answer(2005, 2));  // no schedules
    add(Answer(2205, 2));  // no event starts
    add(Answer(2105, 2));  // no runs today
    ScriptedConnection connection;
    platform::gui::testing::RecordingEffects effects;
    {
      PlanWindow window(connection.settings, connection.info, effects, std::make_unique<AnsweringPipe>(answers));
      window.show();
      ASSERT_TRUE(window.Connect());
      EXPECT_EQ(window.current_calendar(), c.shown);
    }
  }
}

// An entry as the schedule list carries it: the registration form with
// the user and the machine after the job's six texts.
Bytes ListedEntry(std::uint32_t number, const char* title, const char* user) {
  tvcsv::ScheduleRow row;
  row.number = number;
  row.job.title = title;
  row.job.path = "/bin/true";
  common::TVSS_SCHRULE daily{};
  daily.number = 1, daily.time = 9u << 16;
  row.rules = {daily};
  Bytes entry = tvcsv::EncodeScheduleRow(row);
  // The head, the rule, then the job's 8 bytes before its texts.
  std::size_t at = 20 + sizeof(common::TVSS_SCHRULE) + 8;
  for (int t = 0; t < 6; ++t) at = std::size_t(std::find(entry.begin() + long(at), entry.end(), 0) - entry.begin()) + 1;
  Bytes user_machine(user, user + std::strlen(user) + 1);
  user_machine.push_back('M'), user_machine.push_back(0);
  entry.insert(entry.begin() + long(at), user_machine.begin(), user_machine.end());
  return entry;
}

// A schedule save writes the front list as its user sees it. With the
// per-user filter on, a plain user's save of the list of all registrations
// holds his own entries only, as the list does, while an observer's and an
// administrator's hold everybody's; the save dialog names what it takes,
// and for a date list says that its runs are not the registrations.
TEST(PlanCsv, ASaveHoldsWhatTheFrontListShowsItsUser) {
  platform::gui::testing::App();
  const struct Case {
    const char* who;
    const char* observers;
    const char* admins;
    std::vector<std::string> saved;
  } kCases[] = {
      {"plain user", "", "", {"OWN"}},
      {"observer", "ROOT", "", {"OWN", "THEIRS"}},
      {"administrator", "", "ROOT", {"OWN", "THEIRS"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.who);
    Bytes schedules = Answer(2005, 0, Bytes{2, 0});
    for (const Bytes& e : {ListedEntry(1, "OWN", "root"), ListedEntry(2, "THEIRS", "alice")}) {
      schedules.push_back(std::uint8_t(e.size())), schedules.push_back(std::uint8_t(e.size() >> 8));
      schedules.insert(schedules.end(), e.begin(), e.end());
    }
    Bytes answers = Answer(5003, 1, Bytes{0x7, 0, 0, 0, '0', '7', '.', '2', '0', 0});
    auto add = [&](const Bytes& b) { answers.insert(answers.end(), b.begin(), b.end()); };
    add(Answer(1003, 0, Bytes{3, 0}));
    tvcsv::CalendarFile calendar = NewCalendar(Cp932("ｶﾚﾝﾀﾞｰ"));
    calendar.number = 1;
    const Bytes packed = tvcsv::EncodeCalendar(calendar);
    add(Answer(4003, 0, Bytes{1, 0}));
    add(Bytes{std::uint8_t(packed.size()), std::uint8_t(packed.size() >> 8)});
    add(packed);
    add(schedules);
    add(Answer(2205, 2));  // no event starts
    add(Answer(2105, 2));  // no runs today
    add(schedules);        // the list of all registrations opens
    ScriptedConnection connection;
    connection.settings.schedule_filter = 1;
    connection.settings.user = "ROOT";
    connection.settings.observers = c.observers;
    connection.settings.admins = c.admins;
    platform::gui::testing::RecordingEffects effects;
    std::string scope;
    effects.answer_dialog = [&](QDialog& d) {
      if (auto* label = d.findChild<QLabel*>("saveScope"); label != nullptr && label->isVisibleTo(&d))
        scope = label->text().toStdString();
      if (scope.find("実行予定") != std::string::npos)
        platform::gui::testing::SaveScreenshot(&d, "planner-csv-save-date-list");
      return QDialog::Rejected;
    };
    PlanWindow window(connection.settings, connection.info, effects, std::make_unique<AnsweringPipe>(answers));
    window.show();
    ASSERT_TRUE(window.Connect());
    // Today's date list is in front: its runs, none here, and the word.
    window.Run(5000);
    EXPECT_NE(scope.find("の実行予定 0件"), std::string::npos) << scope;
    EXPECT_NE(scope.find("登録済みスケジュールではありません。"), std::string::npos) << scope;
    ASSERT_NE(window.OpenAllList(), nullptr);
    window.Run(5000);
    EXPECT_EQ(scope, "保存範囲: 登録済みスケジュール " + std::to_string(c.saved.size()) + "件");
    const std::string path = connection.folder + "/saved.csv";
    EXPECT_EQ(window.RunCsv(CsvKind::kSaveSchedules, path, false), 1);
    std::vector<std::string> titles;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> lines = tvcsv::SplitLines(text);
    for (std::size_t k = 3; k < lines.size(); ++k) {
      std::vector<std::string> f;
      ASSERT_TRUE(tvcsv::SplitFields(lines[k], &f)) << lines[k];
      titles.push_back(f.at(4));
    }
    EXPECT_EQ(titles, c.saved);
  }
}

// The event-start window's panes: a click on the identifier already
// chosen lists its event starts again from the first; Tab goes from the
// identifiers to the event starts, on to their identifiers only with an
// event start chosen, and back to the identifiers.
TEST(PlanEvents, TheChosenIdentifierClickedAgainAndTabBetweenThePanes) {
  platform::gui::testing::App();
  auto row = [](std::uint32_t number, const char* title, std::vector<std::string> ids) {
    tvcsv::EventStartRow r;
    r.number = number;
    r.title = title;
    r.ids = std::move(ids);
    return r;
  };
  EventWindow w;
  w.resize(700, 300);
  w.show();
  w.activateWindow();
  w.SetRows({row(1, "A", {"E001"}), row(2, "B", {"E001", "E002"}), row(3, "C", {"E002"})});
  QApplication::processEvents();
  auto* ids = w.findChild<QTreeWidget*>("ids");
  auto* jobs = w.findChild<QTreeWidget*>("jobs");
  auto* detail = w.findChild<QTreeWidget*>("detail");
  ASSERT_TRUE(ids && jobs && detail);
  auto press = [](QTreeWidget* t, int row) {
    const QPoint at = t->visualItemRect(t->topLevelItem(row)).center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent e(type, at, t->viewport()->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(t->viewport(), &e);
    }
  };
  auto chosen = [&] { return w.Selected().empty() ? 0u : w.Selected()[0].number; };
  ASSERT_EQ(ids->topLevelItemCount(), 2);
  ASSERT_EQ(jobs->topLevelItemCount(), 2);
  EXPECT_EQ(chosen(), 1u);
  press(jobs, 1);
  EXPECT_EQ(chosen(), 2u);
  press(ids, 0);  // E001 again
  EXPECT_EQ(chosen(), 1u) << "the first event start of the identifier";
  EXPECT_EQ(jobs->indexOfTopLevelItem(jobs->currentItem()), 0);

  auto tab = [](QWidget* from) {
    QKeyEvent e(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(from, &e);
  };
  ids->setFocus();
  tab(ids);
  EXPECT_TRUE(jobs->hasFocus());
  tab(jobs);
  EXPECT_TRUE(detail->hasFocus());
  tab(detail);
  EXPECT_TRUE(ids->hasFocus());
  // Without an event start the second pane keeps the focus.
  w.SetRows({});
  jobs->setFocus();
  tab(jobs);
  EXPECT_TRUE(jobs->hasFocus());
}

// The job page's job, parameters, folder and watched file reach the
// system as typed: the sheet's OK with WAVE DASH in one is refused naming
// the field and the sheet stays; the full-width tilde is taken as it is.
template <typename Sheet>
void ExpectTheJobPageRefusesWaveDash(Sheet& sheet, QWidget* job_page, const std::vector<Notice>& told) {
  struct Case {
    const char* field;
    const char* label;
  };
  const Case cases[] = {{"job", "ｼﾞｮﾌﾞ名"}, {"parameters", "ﾊﾟﾗﾒｰﾀ"}, {"folder", "実行ﾃﾞｨﾚｸﾄﾘ"}, {"output", "ﾌｧｲﾙ名"}};
  QPushButton* ok = nullptr;
  for (QPushButton* b : sheet.template findChildren<QPushButton*>())
    if (b->text() == "登録") ok = b;
  ASSERT_NE(ok, nullptr);
  for (QCheckBox* c : job_page->findChildren<QCheckBox*>())
    if (c->text().startsWith("標準出力の監視")) c->setChecked(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    for (const char* f : {"job", "parameters", "folder", "output"})
      job_page->findChild<QLineEdit*>(f)->setText(f == std::string("job") ? "/bin/cat" : "");
    auto* edit = job_page->findChild<QLineEdit*>(c.field);
    ASSERT_NE(edit, nullptr);
    const std::size_t before = told.size();
    sheet.setResult(QDialog::Rejected);
    edit->setText(QString::fromUtf8("/tmp/wave\u301Cdash.txt"));
    ok->click();
    EXPECT_NE(sheet.result(), QDialog::Accepted);
    ASSERT_EQ(told.size(), before + 1);
    EXPECT_EQ(told.back().text, std::string(c.label) + "に使用できない文字が含まれています。\n/tmp/wave\u301Cdash.txt");
    edit->setText(QString::fromUtf8("/tmp/wave\uFF5Edash.txt"));
    ok->click();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(told.size(), before + 1);
  }
}

// A file put into the parameters leaves the rest of them as typed.
TEST(PlanSheets, AnInsertedParameterKeepsTheTypedText) {
  platform::gui::testing::App();
  QWidget w;
  auto* form = new QFormLayout(&w);
  JobFields fields;
  fields.Build(form, &w);
  fields.parameters->setText(QString::fromUtf8("-a \u301C "));
  fields.parameters->setCursorPosition(fields.parameters->text().size());
  fields.InsertParameter("/srv/in.csv");
  EXPECT_EQ(fields.parameters->text(), QString::fromUtf8("-a \u301C /srv/in.csv"));
  fields.parameters->setText("-a ");
  fields.parameters->setCursorPosition(3);
  fields.InsertParameter("/srv/in.csv");
  EXPECT_EQ(fields.parameters->text(), "-a /srv/in.csv");
}

TEST(PlanSheets, TheJobPageRefusesAFieldWithoutAFaithfulForm) {
  platform::gui::testing::App();
  std::vector<Notice> told;
  auto notify = [&](const Notice& n) {
    told.push_back(n);
    return false;
  };
  {
    SCOPED_TRACE("schedule sheet");
    ScheduleSheet sheet(NewSheet(0), {}, {});
    sheet.SetNotify(notify);
    sheet.show();
    ExpectTheJobPageRefusesWaveDash(sheet, sheet.page(0), told);
    EXPECT_EQ(sheet.form().job.path, "/bin/cat");
  }
  {
    SCOPED_TRACE("event-start sheet");
    EventSheet sheet(NewEventForm(), false, "HOSTA");
    sheet.SetNotify(notify);
    sheet.show();
    ExpectTheJobPageRefusesWaveDash(sheet, &sheet, told);
    EXPECT_EQ(sheet.form().row.output,
              "/tmp/wave\x81\x60"
              "dash.txt");
  }
}

// A key pressed on a day of a month's grid, and the day it leads to.
struct DayKeyCase {
  int year, month, day;
  Qt::Key key;
  int toYear, toMonth, toDay;
};

// The calendar window's day grid takes the keyboard: the arrows move the
// focus day and step the month past its edge (not past 1994 and 2037,
// where the focus wraps inside the month), Home and End go to its first
// and last day, Enter and Space choose the day at once.
TEST(CalendarWindowKeys, TheArrowsMoveTheDayAndStepTheMonth) {
  platform::gui::testing::App();
  const DayKeyCase kCases[] = {
      {2026, 3, 15, Qt::Key_Left, 2026, 3, 14},   {2026, 3, 1, Qt::Key_Left, 2026, 2, 28},
      {2026, 3, 31, Qt::Key_Right, 2026, 4, 1},   {2026, 3, 10, Qt::Key_Up, 2026, 3, 3},
      {2026, 3, 3, Qt::Key_Up, 2026, 2, 24},      {2026, 3, 20, Qt::Key_Down, 2026, 3, 27},
      {2026, 3, 30, Qt::Key_Down, 2026, 4, 6},    {2026, 3, 15, Qt::Key_Home, 2026, 3, 1},
      {2026, 3, 15, Qt::Key_End, 2026, 3, 31},    {1994, 1, 1, Qt::Key_Left, 1994, 1, 31},
      {2037, 12, 31, Qt::Key_Right, 2037, 12, 1}, {2037, 12, 28, Qt::Key_Down, 2037, 12, 7},
      {1994, 1, 4, Qt::Key_Up, 1994, 1, 25},
  };
  for (const DayKeyCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " key " << c.key);
    CalendarWindow w;
    std::vector<std::uint32_t> chosen;
    w.on_date_list = [&](std::uint32_t date, bool) { chosen.push_back(date); };
    w.ShowMonth(c.year, c.month);
    w.month_view()->SetSelectedDay(c.day);
    QTest::keyClick(w.month_view(), c.key);
    EXPECT_EQ(w.year(), c.toYear);
    EXPECT_EQ(w.month(), c.toMonth);
    EXPECT_EQ(w.month_view()->matrix().month, c.toMonth);
    EXPECT_EQ(w.month_view()->selected_day(), c.toDay);
    EXPECT_TRUE(chosen.empty()) << "a move chooses nothing";
  }
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    CalendarWindow w;
    std::vector<std::uint32_t> chosen;
    w.on_date_list = [&](std::uint32_t date, bool) { chosen.push_back(date); };
    w.ShowMonth(2026, 3);
    w.month_view()->SetSelectedDay(15);
    QTest::keyClick(w.month_view(), key);
    EXPECT_EQ(chosen, std::vector<std::uint32_t>{PackDate(2026, 3, 15)}) << key;
    EXPECT_FALSE(w.choice_pending()) << "shown at once, not after the click's wait";
  }
}

}  // namespace

// The day grids of カレンダー設定 and of the schedule page step the month as
// the calendar window's does when the arrows leave it, and keep it at
// January 1994 and December 2037 (the focus then wraps inside it).
TEST(CalendarGridKeys, TheSettingsAndTheSchedulePageStepTheMonthToo) {
  platform::gui::testing::App();
  const DayKeyCase kCases[] = {
      {2026, 3, 1, Qt::Key_Left, 2026, 2, 28},  {2026, 3, 31, Qt::Key_Right, 2026, 4, 1},
      {2026, 3, 3, Qt::Key_Up, 2026, 2, 24},    {2026, 3, 30, Qt::Key_Down, 2026, 4, 6},
      {2026, 1, 1, Qt::Key_Left, 2025, 12, 31}, {2026, 3, 15, Qt::Key_Left, 2026, 3, 14},
      {1994, 1, 1, Qt::Key_Left, 1994, 1, 31},  {2037, 12, 31, Qt::Key_Right, 2037, 12, 1},
  };
  std::vector<tvcsv::CalendarFile> calendars(1);
  calendars[0].number = 1;
  calendars[0].name = Cp932("本社");
  for (const DayKeyCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " key " << c.key);
    CalendarDialog settings(calendars[0]);
    settings.ShowMonth(c.year, c.month);
    settings.month_view()->SetSelectedDay(c.day);
    QTest::keyClick(settings.month_view(), c.key);
    EXPECT_EQ(settings.month_view()->matrix().year, c.toYear) << "カレンダー設定";
    EXPECT_EQ(settings.month_view()->matrix().month, c.toMonth) << "カレンダー設定";
    EXPECT_EQ(settings.month_view()->selected_day(), c.toDay) << "カレンダー設定";
    ScheduleSheet sheet(NewSheet(1), calendars, {}, 1);
    sheet.ShowMonth(c.year, c.month);
    // MonthView has no meta-object of its own: found by its C++ type.
    MonthView* grid = nullptr;
    for (QWidget* w : sheet.page(1)->findChildren<QWidget*>())
      if (auto* v = dynamic_cast<MonthView*>(w)) grid = v;
    ASSERT_NE(grid, nullptr);
    grid->SetSelectedDay(c.day);
    QTest::keyClick(grid, c.key);
    EXPECT_EQ(sheet.shown_month().year, c.toYear) << "schedule page";
    EXPECT_EQ(sheet.shown_month().month, c.toMonth) << "schedule page";
    EXPECT_EQ(grid->selected_day(), c.toDay) << "schedule page";
  }
}

// A day chosen in the calendar window is marked at once, the only one
// marked, before its date list is shown half a second later.
TEST(CalendarWindowChoice, TheChosenDayIsMarkedAtOnce) {
  platform::gui::testing::App();
  CalendarWindow w;
  w.resize(320, 320);
  w.show();
  w.ShowMonth(2026, 3);
  w.SetMarkedDate(PackDate(2026, 3, 5));
  ASSERT_TRUE(w.month_view()->matrix().At(5).flags & CELL_RUN);
  QPoint at;
  for (int y = 0; y < w.month_view()->height() && at.isNull(); y += 4)
    for (int x = 0; x < w.month_view()->width() && at.isNull(); x += 4)
      if (w.month_view()->DayAt(QPoint(x, y)) == 20) at = QPoint(x + 2, y + 2);
  ASSERT_FALSE(at.isNull());
  std::vector<std::uint32_t> shown;
  w.on_date_list = [&](std::uint32_t date, bool) { shown.push_back(date); };
  QTest::mouseClick(w.month_view(), Qt::LeftButton, {}, at);
  EXPECT_TRUE(w.choice_pending());
  EXPECT_TRUE(shown.empty()) << "the list waits for the double click's time";
  EXPECT_TRUE(w.month_view()->matrix().At(20).flags & CELL_RUN) << "marked at the click";
  EXPECT_FALSE(w.month_view()->matrix().At(5).flags & CELL_RUN) << "the former mark cleared";
  EXPECT_EQ(w.month_view()->selected_day(), 20);
}

// The calendar font of the settings: a face takes the system font scaled
// by the height and width percent, with the weight and italic; without a
// face the widget's own font stands, whatever the other keys say.
TEST(CalendarFontSettings, AFaceScalesTheSystemFontAndNoFaceLeavesIt) {
  platform::gui::testing::App();
  QFont base("DejaVu Sans");
  base.setPointSizeF(10);
  struct Case {
    const char* face;
    int height, width, weight;
    bool italic;
    double points;
    int stretch;
    QFont::Weight bold;
  } const kCases[] = {
      {"", 200, 50, 700, true, 10, base.stretch(), base.weight()},
      {"Noto Sans", 0, 0, 0, false, 10, base.stretch(), base.weight()},
      {"Noto Sans", 150, 0, 0, false, 15, base.stretch(), base.weight()},
      {"Noto Sans", 100, 80, 700, true, 10, 80, QFont::Bold},
  };
  for (const Case& c : kCases) {
    MonthColours m;
    m.font_face = c.face;
    m.font_height = c.height, m.font_width = c.width, m.font_weight = c.weight, m.font_italic = c.italic;
    const QFont f = CalendarFont(base, m);
    SCOPED_TRACE(testing::Message() << "face '" << c.face << "' height " << c.height);
    EXPECT_EQ(f.family().toStdString(), *c.face ? std::string(c.face) : base.family().toStdString());
    EXPECT_DOUBLE_EQ(f.pointSizeF(), c.points);
    EXPECT_EQ(f.stretch(), c.stretch);
    EXPECT_EQ(f.weight(), c.bold);
    EXPECT_EQ(f.italic(), *c.face && c.italic);
  }
}

// The weekday names are a stop of Tab before the days: in カレンダー設定
// Tab comes from the month to them, then to the days, Shift+Tab back;
// there Home, End and the arrows move among the weekdays (wrapping) and
// Enter opens the weekday's dialog, as a click on the name does.
TEST(CalendarWeekdayKeys, TheWeekdayNamesTakeTheFocusAndTheirKeys) {
  platform::gui::testing::App();
  struct Case {
    int from;
    Qt::Key key;
    int to;
  } const kCases[] = {
      {3, Qt::Key_Home, 0}, {3, Qt::Key_End, 6},  {0, Qt::Key_Left, 6},  {6, Qt::Key_Right, 0},
      {2, Qt::Key_Up, 1},   {2, Qt::Key_Down, 3}, {5, Qt::Key_Right, 6},
  };
  for (const Case& c : kCases) {
    MonthView v;
    v.show();
    v.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&v));
    v.clearFocus();  // entered afresh, as Tab comes to it
    v.setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(v.weekdays_focused());
    QTest::keyClick(&v, Qt::Key_Home);
    for (int i = 0; i < c.from; ++i) QTest::keyClick(&v, Qt::Key_Right);
    std::vector<int> chosen;
    v.on_weekday = [&](int w) { chosen.push_back(w); };
    QTest::keyClick(&v, c.key);
    EXPECT_EQ(v.weekday_focus(), c.to) << c.from << " key " << c.key;
    QTest::keyClick(&v, Qt::Key_Return);
    EXPECT_EQ(chosen, std::vector<int>{c.to});
  }
  tvcsv::CalendarFile calendar;
  calendar.number = 1;
  calendar.name = Cp932("本社");
  CalendarDialog d(calendar);
  int weekday_dialogs = 0;
  d.run_dialog = [&](QDialog&) { return ++weekday_dialogs, int(QDialog::Rejected); };
  d.show();
  d.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
  QLineEdit* month = nullptr;
  for (QLineEdit* e : d.findChildren<QLineEdit*>()) month = e;  // the year, then the month
  ASSERT_NE(month, nullptr);
  month->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(month, Qt::Key_Tab);
  EXPECT_TRUE(d.month_view()->weekdays_focused()) << "Tab from the month";
  QTest::keyClick(d.month_view(), Qt::Key_Tab);
  EXPECT_TRUE(d.month_view()->hasFocus());
  EXPECT_FALSE(d.month_view()->weekdays_focused()) << "then the days";
  QTest::keyClick(d.month_view(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(d.month_view()->weekdays_focused()) << "Shift+Tab back to the weekdays";
  QTest::keyClick(d.month_view(), Qt::Key_Return);
  EXPECT_EQ(weekday_dialogs, 1) << "Enter opens the weekday's dialog";
}

// The calendar window's controls in their order, which Tab follows: the
// 指定日一覧 box, the calendar's name with its label, the year and month,
// the day grid; a month without the chosen day shows its last day.
TEST(CalendarWindowLook, TheControlsInTheirOrderAndTheDayOfAShorterMonth) {
  platform::gui::testing::App();
  CalendarWindow w;
  auto* box = w.findChild<QCheckBox*>();
  ASSERT_NE(box, nullptr);
  std::vector<std::string> order;
  for (QWidget* at = w.nextInFocusChain(); at != &w && order.size() < 10; at = at->nextInFocusChain())
    if (at->focusPolicy() & Qt::TabFocus) order.push_back(at->metaObject()->className());
  EXPECT_EQ(order, (std::vector<std::string>{"QCheckBox", "QComboBox", "QLineEdit", "QLineEdit", "QWidget"}));
  std::vector<std::string> labels;
  for (QLabel* l : w.findChildren<QLabel*>()) labels.push_back(l->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"ｶﾚﾝﾀﾞｰ名", "年(&Y):", "月(&M):"}));
  // カレンダー設定 writes its labels with the full-width colon.
  tvcsv::CalendarFile c;
  CalendarDialog d(c);
  int full = 0;
  for (QLabel* l : d.findChildren<QLabel*>()) full += l->text() == "年(&Y)：" || l->text() == "月(&M)：";
  EXPECT_EQ(full, 2);
  w.show();
  auto* combo = w.findChild<QComboBox*>();
  EXPECT_LT(box->geometry().top(), combo->geometry().top()) << "指定日一覧 stands first";
  EXPECT_LT(combo->geometry().top(), w.month_view()->geometry().top());
  struct Case {
    int month, day, toMonth, toDay;
  } const kCases[] = {{3, 31, 4, 30}, {1, 31, 2, 28}, {3, 15, 4, 15}, {4, 30, 5, 30}};
  for (const Case& c : kCases) {
    w.ShowMonth(2026, c.month);
    w.month_view()->SetSelectedDay(c.day);
    w.ShowMonth(2026, c.toMonth);
    EXPECT_EQ(w.month_view()->selected_day(), c.toDay) << c.month << "/" << c.day;
  }
}

// The calendar window first opens centred on the screen, its left edge on
// a multiple of 8, sized by its layout; Tab in its day grid goes back to
// the main window.
TEST_F(PlanWindowCalls, TheCalendarWindowOpensCentredAndTabLeavesItsGrid) {
  window->ShowCalendarWindow();
  CalendarWindow* cal = window->calendar_window();
  ASSERT_TRUE(cal->isVisible());
  const QRect area = cal->screen()->geometry();
  int x = 0, y = 0;
  CentredPlacement(area.width(), area.height(), cal->width(), cal->height(), &x, &y);
  EXPECT_EQ(cal->pos(), QPoint(area.left() + x, area.top() + y));
  EXPECT_EQ(cal->pos().x() % 8, 0);
  cal->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(cal));
  // Shift+Tab from the days to the weekday names, Tab back to the days.
  cal->month_view()->setFocus(Qt::OtherFocusReason);
  ASSERT_FALSE(cal->month_view()->weekdays_focused());
  QTest::keyClick(cal->month_view(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(cal->month_view()->weekdays_focused());
  QTest::keyClick(cal->month_view(), Qt::Key_Tab);
  EXPECT_TRUE(cal->month_view()->hasFocus());
  EXPECT_FALSE(cal->month_view()->weekdays_focused());
  QTest::keyClick(cal->month_view(), Qt::Key_Tab);
  QApplication::processEvents();
  QWidget* focus = QApplication::focusWidget();
  EXPECT_FALSE(focus != nullptr && (focus == cal || cal->isAncestorOf(focus)))
      << "Tab stayed in the calendar window: " << (focus ? focus->metaObject()->className() : "none");
}

// The calendar window's today and its first valid day move on with the
// frame's clock, at midnight, while the window stays open.
TEST_F(PlanWindowCalls, TheCalendarWindowsTodayMovesOnAtMidnight) {
  window->ShowCalendarWindow();
  MonthView* view = window->calendar_window()->month_view();
  tm noon{};
  noon.tm_year = 2026 - 1900, noon.tm_mon = 2, noon.tm_mday = 10, noon.tm_hour = 12, noon.tm_isdst = -1;
  const std::time_t day1 = std::mktime(&noon);
  window->ClockTick(day1);
  EXPECT_EQ(view->today(), PackDate(2026, 3, 10));
  const std::uint32_t first = view->valid_first();
  EXPECT_LE(first, PackDate(2026, 3, 10));
  window->ClockTick(day1 + 86400);
  EXPECT_EQ(view->today(), PackDate(2026, 3, 11));
  EXPECT_GT(view->valid_first(), first) << "the first valid day moved on too";
}

// 自動アイコン化 hides the calendar window when the main window takes the
// activation from it, not when another window does.
TEST_F(PlanWindowCalls, AutoHideGivesWayToTheMainWindowOnly) {
  window->ShowCalendarWindow();
  CalendarWindow* cal = window->calendar_window();
  cal->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(cal));
  cal->auto_hide()->setChecked(true);
  QWidget other;
  other.setWindowTitle("another program");
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  QTest::qWait(50);
  EXPECT_TRUE(cal->isVisible()) << "another window took the activation";
  cal->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(cal));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_TRUE(Eventually([&] { return !cal->isVisible(); }, 2000)) << "the main window took it";
}

// カレンダー名選択 opens with the current calendar's name in its edit and no
// line chosen; the list taking the focus chooses none either, so 設定 at
// once opens the current calendar.
TEST(PlannerCalendarSelectOpening, TheCurrentNameStandsAndNoLineIsChosen) {
  platform::gui::testing::App();
  std::vector<tvcsv::CalendarFile> held(3);
  const char* const kNames[] = {"本社", "C1", "C2"};
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i].number = std::uint16_t(i + 1);
    held[i].name = Cp932(kNames[i]);
  }
  for (bool focus_list : {false, true}) {
    SCOPED_TRACE(focus_list ? "the list takes the focus" : "as opened");
    CalendarSelectDialog d(
        &held, 2, [](const Notice&) { return true; }, [](std::uint16_t) { return int(kDone); });
    d.show();
    d.activateWindow();
    QApplication::processEvents();
    auto* list = d.findChild<QListWidget*>();
    auto* name = d.findChild<QLineEdit*>();
    ASSERT_NE(list, nullptr);
    if (focus_list) list->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(name->text().toStdString(), "C1");
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(list->item(1)->text().toStdString(), "★C1");
    ASSERT_TRUE(d.Choose());
    EXPECT_EQ(d.chosen(), 1);
    EXPECT_FALSE(d.created());
  }
  // A line chosen by a click names its calendar, without its mark.
  CalendarSelectDialog d(
      &held, 2, [](const Notice&) { return true; }, [](std::uint16_t) { return int(kDone); });
  d.show();
  auto* list = d.findChild<QListWidget*>();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
  EXPECT_EQ(d.findChild<QLineEdit*>()->text().toStdString(), "C2");
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
  EXPECT_EQ(d.findChild<QLineEdit*>()->text().toStdString(), "C1");
}

// Turning back to the exclusive-control page after a rename in a change:
// the new name stands where the former one does and what the operator
// moved before stays moved; a blank or a listed name is not offered.
TEST(PlanSheets, TheExclusivePageKeepsMovesWhenOfferingARenamedEntry) {
  platform::gui::testing::App();
  struct Case {
    const char* what;
    QString current;
    QStringList exclusive, registered;
  };
  const Case kCases[] = {
      {"renamed, former registered", "NEW", {"B"}, {"C", "NEW", "OLD"}},
      {"only full-width blanks", QString::fromUtf8("\u3000\u3000"), {"B"}, {"C", "OLD"}},
      {"already listed", "C", {"B"}, {"C", "OLD"}},
  };
  for (const Case& c : kCases) {
    ExclusivePage page(false);
    page.SetBusinessNames({"B", "C", "OLD"});
    page.SetNames({});
    page.registered_list()->setCurrentRow(0);  // B
    page.Add();
    page.Offer(c.current, "OLD", true);
    QStringList ex, reg;
    for (int i = 0; i < page.exclusive_list()->count(); ++i) ex << page.exclusive_list()->item(i)->text();
    for (int i = 0; i < page.registered_list()->count(); ++i) reg << page.registered_list()->item(i)->text();
    EXPECT_EQ(ex, c.exclusive) << c.what;
    EXPECT_EQ(reg, c.registered) << c.what;
  }
}

}  // namespace planner
