// The job-net viewers: the command line the monitor writes (through the
// monitor's own builder), the window (title, rows, a server that fails)
// with screenshots, and the real programs started from the program folder
// and closed by SIGTERM, as the monitor does it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStatusBar>
#include <QTreeWidget>

#include "gui/tvmonitor/core/submit_form.h"
#include "gui/tvnetwatch/net_viewer.h"
#include "gui/tvnetwatch/viewer_window.h"
#include "platform/gui/gui.h"
#include "platform/process/process.h"
#include "tests/support/machine_root.h"
#include "tests/support/qt_app.h"

namespace netviewer {
namespace {

void App() { tvtest::TestApp(); }
QString ShotDir() { return tvtest::ScreenshotDir(); }

// Checks the parser twice: against a table of literal command lines, then against what the
// monitor's own builder writes, so that the two sides of the command line cannot drift apart
// unnoticed.
TEST(NetViewerArgs, TheMonitorsCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::int32_t job, period;
    bool tools, status, hidden;
    std::string server;
  };
  // The refused rows each break one rule: job below 1, negative period, a flag other than 0 or 1,
  // trailing text after a number, four or six arguments, a wrong switch name, a job number above
  // INT32_MAX.
  const std::vector<Case> kCases = {
      {{"1234", "30", "1", "0", "1"}, true, 1234, 30, true, false, true, ""},
      {{"7", "0", "0", "1", "0", "-SERVER", "srv01"}, true, 7, 0, false, true, false, "SRV01"},
      {{"7", "0", "0", "1", "0", "-server", "srv01"}, true, 7, 0, false, true, false, "SRV01"},
      {{"0", "0", "0", "0", "0"}, false, 0, 0, false, false, false, ""},
      {{"-5", "0", "0", "0", "0"}, false, 0, 0, false, false, false, ""},
      {{"5", "-1", "0", "0", "0"}, false, 0, 0, false, false, false, ""},
      {{"5", "0", "2", "0", "0"}, false, 0, 0, false, false, false, ""},
      {{"5x", "0", "0", "0", "0"}, false, 0, 0, false, false, false, ""},
      {{"5", "0", "0", "0"}, false, 0, 0, false, false, false, ""},
      {{"5", "0", "0", "0", "0", "-SERVER"}, false, 0, 0, false, false, false, ""},
      {{"5", "0", "0", "0", "0", "-X", "a"}, false, 0, 0, false, false, false, ""},
      {{"99999999999", "0", "0", "0", "0"}, false, 0, 0, false, false, false, ""},
  };
  for (const Case& c : kCases) {
    ViewerOptions o;
    ASSERT_EQ(ParseViewerArgs(c.args, &o), c.ok) << c.args[0];
    // A refused line may have filled some fields before the bad one, so the values are compared
    // for accepted lines only.
    if (!c.ok) continue;
    EXPECT_EQ(o.job, c.job);
    EXPECT_EQ(o.period_sec, c.period);
    EXPECT_EQ(o.tool_bar, c.tools);
    EXPECT_EQ(o.status_bar, c.status);
    EXPECT_EQ(o.hidden_mode, c.hidden);
    EXPECT_EQ(o.server, c.server);
  }
  // What the monitor writes, read back.
  monitor::ViewerSettings v;
  // status_bar is not set here: the check below that it is on rests on the default in
  // ViewerSettings.
  v.auto_update = true;
  v.auto_sec = 45;
  v.tool_bar = false;
  v.hidden_mode = true;
  v.server_switch = "SRV01";
  ViewerOptions o;
  ASSERT_TRUE(ParseViewerArgs(monitor::NetViewerArgs(4321, v), &o));
  EXPECT_EQ(o.job, 4321);
  EXPECT_EQ(o.period_sec, 45);
  EXPECT_FALSE(o.tool_bar);
  EXPECT_TRUE(o.status_bar);
  EXPECT_TRUE(o.hidden_mode);
  EXPECT_EQ(o.server, "SRV01");
  // auto_sec still holds 45, so a period of 0 shows that the builder writes "no automatic update"
  // from auto_update and not from the seconds.
  v.auto_update = false;
  v.server_switch.clear();
  ASSERT_TRUE(ParseViewerArgs(monitor::NetViewerArgs(7, v), &o));
  EXPECT_EQ(o.period_sec, 0);
}

TEST(NetViewerWindow, ShowsTheJobAndTellsAFailure) {
  App();
  ViewerOptions o;
  // period_sec stays 0, so the windows start no timer, and their contents change only in the
  // constructor and in the explicit Refresh calls below.
  o.job = 1234;
  o.status_bar = true;
  o.tool_bar = true;
  o.hidden_mode = true;
  o.server = "SRV01";
  std::uint32_t result = 0;
  TAVO_DWORD state = 0;  // running
  // Captures result and state by reference: both windows hold copies of this function, and a later
  // assignment to either variable is seen by their next Refresh. The variables are declared before
  // the windows and so outlive them.
  auto source = [&result, &state](const ViewerOptions& opt, JOBINFO* info) {
    info->dwJobNo = static_cast<TAVO_DWORD>(opt.job);
    info->dwStatus = state;
    // The record carries its text in code page 932. The UTF-8 name expected below appears only if
    // the window converts it.
    std::strcpy(info->szJobName, "\x96\xe9\x8a\xd4\x83\x6f\x83\x62\x83\x60");  // 夜間バッチ
    std::strcpy(info->szUserName, "OPERATOR");
    std::strcpy(info->szQueueName, "SRV01");
    info->dwStartTime = 1700000000;
    info->dwEndTime = 1690000000;  // left from an earlier run
    return result;
  };
  ViewerWindow watch(Kind::kWatch, o, source);
  watch.show();
  EXPECT_TRUE(watch.windowTitle().startsWith(kTitlePrefix));
  EXPECT_EQ(watch.windowTitle(), "ジョブネット状況表示 - ジョブ番号 1234 [SRV01]");
  // This kind shows one row per field, the label in column 0 and the value in column 1, hence
  // eight rows.
  ASSERT_EQ(watch.table()->topLevelItemCount(), 8);
  EXPECT_EQ(watch.table()->topLevelItem(1)->text(1), "夜間バッチ");
  EXPECT_EQ(watch.table()->topLevelItem(2)->text(1), "実行中");
  EXPECT_EQ(watch.table()->topLevelItem(5)->text(1), "-");  // a running job has no end time
  EXPECT_TRUE(watch.statusBar()->currentMessage().contains("非表示ジョブモード"));
  EXPECT_TRUE(platform::gui::GrabToPng(&watch, ShotDir() + "/tvnetwatch.png"));

  // The same record laid out sideways: one row with eight columns, so column 1 is the job name and
  // column 5 the end time.
  ViewerWindow status(Kind::kStatus, o, source);
  status.show();
  ASSERT_EQ(status.table()->topLevelItemCount(), 1);
  EXPECT_EQ(status.table()->topLevelItem(0)->text(1), "夜間バッチ");
  // Every column shows its title and its text whole, the times included,
  // and the window has room for all of them.
  {
    QTreeWidget* t = status.table();
    const QFontMetrics fm(t->font());
    int total = 0;
    for (int c = 0; c < t->columnCount(); ++c) {
      // A column needs the wider of its cell and its title, each measured in its own font, since
      // the header's may differ from the table's.
      const int need = std::max(fm.horizontalAdvance(t->topLevelItem(0)->text(c)),
                                t->header()->fontMetrics().horizontalAdvance(t->headerItem()->text(c)));
      EXPECT_GE(t->columnWidth(c), need) << t->headerItem()->text(c).toStdString();
      total += t->columnWidth(c);
    }
    // The viewport is the area inside the frame, so the sum of the columns must fit there and not
    // merely in the window's width.
    EXPECT_LE(total, t->viewport()->width()) << "no column cut at the window's edge";
  }
  EXPECT_TRUE(platform::gui::GrabToPng(&status, ShotDir() + "/tvnetstatus.png"));

  // The source has filled in dwEndTime all along; only the changed state makes the window show it.
  state = 1;  // ended
  status.Refresh();
  EXPECT_NE(status.table()->topLevelItem(0)->text(5), "-");  // an ended job shows its end

  // Refresh empties the table before it looks at the result, so a failure leaves no outdated row
  // behind, even though the source still fills the record. The code appears in the status bar as
  // eight hexadecimal digits.
  result = 0x60000002;
  status.Refresh();
  EXPECT_EQ(status.table()->topLevelItemCount(), 0);
  EXPECT_TRUE(status.statusBar()->currentMessage().contains("60000002"));
}

// Tells whether the process exists and has not ended. A child that has ended but was not yet
// waited for keeps its /proc entry with state Z, and counts as not running. With exe given, also
// reports the path of the program it runs, or an empty string if the link cannot be read.
bool Running(pid_t pid, std::string* exe = nullptr) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return false;
  // The program name stands in parentheses and may itself contain blanks or a ')', so the last ')'
  // is the one to find. In "42 (tvnetwatch) S 1" the state letter S is two characters after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return false;
  if (exe) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    // readlink writes no terminating zero; the string is built from the returned length.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    *exe = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
  }
  return true;
}

// Whether the process has a handler of its own for SIGTERM (SigCgt of
// /proc/<pid>/status, a hexadecimal mask with bit n-1 for signal n).
bool CatchesTerm(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 can match only at the line's start, so this is a prefix test.
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // SIGTERM is 15, so its bit is number 14: a mask of 4000 hexadecimal gives 1.
    return (mask >> (SIGTERM - 1)) & 1u;
  }
  return false;
}

class NetViewerProgram : public tvtest::MachineRootTest {};

TEST_F(NetViewerProgram, StartedAndClosedAsTheMonitorDoes) {
  // The final 1 replaces a platform plugin already named in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  for (const bool alternative : {false, true}) {
    monitor::ViewerSettings v;
    v.alternative = alternative;
    const std::string program = BinDir() + "/" + monitor::NetViewerProgram(v);
    SCOPED_TRACE(program);
    platform::StartInfo info;
    info.application = program;
    // The program's own path goes first, as RunViewer starts reading its arguments at argv[1].
    info.argv = {program};
    for (const std::string& a : monitor::NetViewerArgs(42, v)) info.argv.push_back(a);
    info.std_in = platform::StdHandle::Null();
    platform::Process p;
    ASSERT_EQ(platform::StartProcess(info, &p), 0u);
    const pid_t pid = static_cast<pid_t>(p.id());
    std::string exe;
    // One deadline for both waits below: time spent on the first is missing from the second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Until the new program has replaced the child's image, the exe link may still name the
    // program that started it, so the loop waits for the right path and not just for a live
    // process.
    while (std::chrono::steady_clock::now() < end && !(Running(pid, &exe) && exe == program))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(exe, program);
    // Up and waiting until asked to close: its SIGTERM handler is in place
    // (the toolkit's libraries load before main runs, which takes a while
    // on a loaded machine).
    while (std::chrono::steady_clock::now() < end && !CatchesTerm(pid))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without a handler SIGTERM would end the process by its default action, and the exit code
    // checked below would say nothing about the window.
    ASSERT_TRUE(CatchesTerm(pid));
    // The handler is installed before the arguments are parsed, so its presence does not prove
    // that the window came up. A viewer that refused its command line would most likely have ended
    // with 2 after this pause, which the next check notices.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Running(pid));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(p.Wait(20000), 0u) << "the viewer closes when asked";
    platform::DWORD code = 1;
    ASSERT_EQ(p.GetExitCode(&code), 0u);
    EXPECT_EQ(code, 0u) << "closed as its window's close box closes it, not killed";
  }
}

}  // namespace
}  // namespace netviewer
