// The monitor's window and dialogs under the offscreen platform against
// the real operation service of an instance: a job submitted from the
// submission dialog runs, keeps its standard output and ends; the job list
// shows it at the next poll, the job detail dialog reads its settings
// through the client library, the output viewer shows what it wrote, and
// the CSV export and the print of a search window hold its row.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include "gui/tvmonitor/app/monitor_probe.h"
#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/ui/dialogs/job_detail_dialog.h"
#include "gui/tvmonitor/ui/dialogs/stdout_dialog.h"
#include "gui/tvmonitor/ui/dialogs/submit_dialog.h"
#include "gui/tvmonitor/ui/windows/gantt_window.h"
#include "libs/TAVO/tavo.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/queue_info.h"

namespace monitor {
namespace {

QApplication* g_app = nullptr;
class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};
const auto* const kAppEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

void App() {
  static int argc = 1;
  static const char* argv[] = {"tvm_ui_e2e_test", nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!g_app) g_app = new QApplication(argc, const_cast<char**>(argv));
}

bool Eventually(const std::function<bool()>& pred, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QString U(const char* s) { return QString::fromUtf8(s); }

class MonitorUiE2eTest : public tvtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    instance().Activate();
    platform::InstallShareResolver();
    App();
    settings.server = instance().server_name();
    settings.rights_server = settings.server;
    settings.folder = dir.path().toStdString() + "/";
    settings.watch_file = settings.folder + "tavowatch.ini";
    OpenWindow();
  }
  void OpenWindow() {
    window.reset();
    SessionOptions o;
    o.server = o.rights_server = o.computer = settings.server;
    o.user = "root";
    o.timeout_ms = 30000;
    window = std::make_unique<MonitorWindow>(settings, o, MakeGatewayChannel(), effects_fake);
    window->show();
  }
  void TearDown() override {
    window.reset();
    InstanceTest::TearDown();
  }
  bool Poll() {
    QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
    QSignalSpy failed(window.get(), &MonitorWindow::failureShown);
    if (!window->StartJobPoll(false)) return false;
    return Eventually([&] { return cycle.count() > 0 || failed.count() > 0; }) && cycle.count() > 0;
  }
  int RowOf(QTreeView* v, DWORD job) {
    for (int r = 0; r < v->model()->rowCount(); ++r)
      if (v->model()->index(r, 0).data(Qt::UserRole).toULongLong() == job) return r;
    return -1;
  }
  const JobEntry* Job(DWORD no) { return MonitorProbe(*window).FindJob(no); }
  // The submission's fields as an operator types them, run in /tmp.
  static void Type(SubmitDialog& d, const char* business, const char* job, const char* parameters) {
    SubmitFields typed = d.fields();
    typed.business = business;
    typed.job = job;
    typed.parameters = parameters;
    typed.run_dir = "/tmp";
    d.setFields(typed);
  }
  QTemporaryDir dir;
  platform::gui::testing::RecordingEffects effects_fake;
  std::vector<platform::gui::NumberedMessage>& shown = effects_fake.messages;
  MonitorSettings settings;
  std::unique_ptr<MonitorWindow> window;
};

TEST_F(MonitorUiE2eTest, SubmittedJobShowsWithItsDetailAndItsOutput) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  // The submission dialog: the job keeps its standard output.
  SubmitDialog d(effects_fake, nullptr, {true, false, "", settings.server, settings.server, settings.server}, nullptr);
  QObject::connect(&d, &SubmitDialog::submit, window.get(), &MonitorWindow::Submit);
  QObject::connect(window.get(), &MonitorWindow::submitDone, &d, [&d](ControlResult r) { d.Answered(r.accepted); });
  Type(d, "uibiz", "/bin/echo", "hello-from-the-monitor");
  d.detail().output_mode = 1;
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d.Execute());
  ASSERT_TRUE(done.wait(30000));
  const ControlResult r = done.at(0).at(0).value<ControlResult>();
  ASSERT_TRUE(r.accepted) << std::hex << r.code << " " << r.detail << instance().ServiceLog();
  const DWORD job = r.code;
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // The next polls show it, ended.
  ASSERT_TRUE(Eventually(
      [&] {
        if (!Poll()) return false;
        const JobEntry* j = Job(job);
        return j && j->state == 1;
      },
      90000))
      << instance().ServiceLog();
  EXPECT_TRUE(platform::gui::testing::SaveFirstHourShot(window.get(), "tvmonitor"));
  QTreeView* v = window->jobView();
  const int row = RowOf(v, job);
  ASSERT_GE(row, 0);
  v->setCurrentIndex(v->model()->index(row, 0));
  v->selectionModel()->select(v->model()->index(row, 0),
                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The job detail dialog, through the client library.
  std::unique_ptr<JobDetailDialog> detail(window->OpenJobDetail(LibraryDetailSource(settings.server)));
  ASSERT_NE(detail, nullptr);
  QSignalSpy loaded(detail.get(), &JobDetailDialog::loaded);
  ASSERT_TRUE(loaded.wait(30000));
  ASSERT_TRUE(loaded.at(0).at(0).toBool()) << (shown.empty() ? 0 : shown.back().number);
  EXPECT_TRUE(detail->text().contains(U("業務名     ：uibiz"))) << detail->text().toStdString();
  // The saved output's name as the service forms it (its folder and the
  // name joined by a backslash) shows with this machine's separator.
  const QString out_line = detail->text().section('\n', 8, 8);
  EXPECT_TRUE(out_line.startsWith(U("出力ﾌｧｲﾙ名 ：/"))) << out_line.toStdString();
  EXPECT_FALSE(detail->text().contains('\\')) << detail->text().toStdString();
  EXPECT_TRUE(detail->text().contains("/bin/echo"));
  EXPECT_TRUE(detail->text().contains("hello-from-the-monitor"));
  // The job log's record carries the kept-output bit as the engine's
  // start notice set it: the detail names the mode, command 513 is open
  // and the viewer reads the service's output folder.
  EXPECT_EQ(detail->text().section('\n', 7, 7).trimmed(), U("標準出力   ：上書きモード"))
      << detail->text().toStdString();
  const JobEntry* j = Job(job);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->kind & 0x1C00, 0x1000) << std::hex << j->kind;
  ASSERT_FALSE(j->output_file.empty());
  ASSERT_TRUE(MonitorProbe(*window).commandAction(513)->isEnabled());
  std::unique_ptr<StdoutDialog> out(window->OpenStdout());
  ASSERT_NE(out, nullptr) << (shown.empty() ? 0 : shown.back().number);
  EXPECT_TRUE(out->text().contains("hello-from-the-monitor")) << out->text().toStdString();
  EXPECT_EQ(out->pageLabel(), "P.1");

  // A search by its business name: the CSV export and the print of the
  // search window hold that job's row, and only it.
  SearchCondition by_business;
  by_business.business = TextCondition::Parse("uibiz");
  ListWindow* found = window->OpenSearchWindow(ListType::Jobs, by_business);
  ASSERT_NE(found, nullptr);
  found->mdiArea()->setActiveSubWindow(found);
  ASSERT_EQ(window->ActiveJobListWindow(), found);
  const QString csv = dir.filePath("found.csv"), pdf = dir.filePath("found.pdf");
  ASSERT_TRUE(MonitorProbe(*window).ExportListCsv(csv));
  std::ifstream f(csv.toStdString(), std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  const ColumnSet& set = window->columns(ListType::Jobs);
  EXPECT_EQ(text.str(), CsvHeading(set, false) + CsvLine(*Job(job), set, false));
  ASSERT_TRUE(MonitorProbe(*window).PrintListPdf(pdf));
  EXPECT_EQ(MonitorProbe(*window).printedJobs(), std::vector<DWORD>{job});
}

TEST_F(MonitorUiE2eTest, RepetitionControlsReachTheServiceAndItsAnswerShows) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  SubmitDialog d(effects_fake, nullptr, {true, false, "", settings.server, settings.server, settings.server}, nullptr);
  QObject::connect(&d, &SubmitDialog::submit, window.get(), &MonitorWindow::Submit);
  Type(d, "uirepeat", "/bin/sleep", "60");
  QSignalSpy submitted(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d.Execute());
  ASSERT_TRUE(submitted.wait(30000));
  const ControlResult r = submitted.at(0).at(0).value<ControlResult>();
  ASSERT_TRUE(r.accepted) << std::hex << r.code << instance().ServiceLog();
  const DWORD job = r.code;
  ASSERT_TRUE(Eventually([&] { return Poll() && Job(job) && Job(job)->state == 0; }, 90000));
  QTreeView* v = window->jobView();
  auto select = [&] {
    const int row = RowOf(v, job);
    ASSERT_GE(row, 0);
    v->setCurrentIndex(v->model()->index(row, 0));
    v->selectionModel()->select(v->model()->index(row, 0),
                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  };
  select();
  EXPECT_TRUE(window->ControlCandidates(Control::StopRepeat).empty()) << "a job run once does not repeat";
  ASSERT_EQ(window->ControlCandidates(Control::Kill).size(), 1u);
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  window->SendControls(Control::Kill, {job});
  ASSERT_TRUE(done.wait(30000));
  ASSERT_TRUE(done.at(0).at(0).value<ControlResult>().accepted) << instance().ServiceLog();
  ASSERT_TRUE(Eventually([&] { return Poll() && Job(job) && Job(job)->state == 2; }, 90000));
  select();
  // A force-ended job may be continued: the repeat settings come from the
  // client library, the service answers (an acknowledgement or its refusal),
  // and the connection stays.
  ASSERT_EQ(window->ControlCandidates(Control::ContinueRepeat).size(), 1u);
  QSignalSpy failed(window.get(), &MonitorWindow::failureShown);
  window->SendControls(Control::ContinueRepeat, {job});
  ASSERT_TRUE(done.wait(30000));
  const ControlResult c = done.at(1).at(0).value<ControlResult>();
  EXPECT_TRUE(c.reply == 359 || c.reply == kRspResult) << c.reply << instance().ServiceLog();
  EXPECT_NE(c.message, 208);
  if (c.reply == kRspResult && c.code == kResultLineError) {
    // The service's "any other refusal" is a line error to the monitor:
    // the connection is reset and the next poll connects again.
    EXPECT_TRUE(c.connection_lost);
    // The failure is shown after the answer is handed on.
    if (failed.count() == 0) failed.wait(10000);
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).value<Failure>().message, 202);
  } else {
    EXPECT_EQ(failed.count(), 0) << std::hex << c.code;
  }
  EXPECT_TRUE(Poll());
}

// With ThrowDef the submission dialog opens filled from the current job
// of the job list, read through the client library: its parameters,
// folder, output mode and time limit come back, not only its command.
TEST_F(MonitorUiE2eTest, AListedJobIsSubmittedAgainWithWhatItRanWith) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  SubmitDialog d(effects_fake, nullptr, {true, false, "", settings.server, settings.server, settings.server}, nullptr);
  QObject::connect(&d, &SubmitDialog::submit, window.get(), &MonitorWindow::Submit);
  Type(d, "uiagain", "/bin/echo", "hello1");
  d.detail().output_mode = 1;
  d.detail().priority = 1;
  d.detail().limit_on = true;
  d.detail().limit_minutes = 90;
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d.Execute());
  ASSERT_TRUE(done.wait(30000));
  const ControlResult r = done.at(0).at(0).value<ControlResult>();
  ASSERT_TRUE(r.accepted) << std::hex << r.code << instance().ServiceLog();
  settings.throw_def = true;
  OpenWindow();
  ASSERT_TRUE(Eventually([&] { return Poll() && Job(r.code) && Job(r.code)->state == 1; }, 90000))
      << instance().ServiceLog();
  QTreeView* v = window->jobView();
  const int row = RowOf(v, r.code);
  ASSERT_GE(row, 0);
  v->setCurrentIndex(v->model()->index(row, 0));
  v->selectionModel()->select(v->model()->index(row, 0),
                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ASSERT_TRUE(window->RunCommand(cmd::kSubmit));
  auto* again = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(again, nullptr);
  const SubmitFields f = again->fields();
  EXPECT_EQ(f.business, "uiagain");
  EXPECT_EQ(f.job, "/bin/echo");
  EXPECT_EQ(f.parameters, "hello1");
  EXPECT_EQ(f.run_dir, "/tmp");
  EXPECT_EQ(f.queue, settings.server);
  EXPECT_EQ(again->detail().output_mode, 1);
  EXPECT_EQ(again->detail().priority, 1);
  EXPECT_TRUE(again->detail().limit_on);
  EXPECT_EQ(again->detail().limit_minutes, 90u);
  again->reject();
}

// A submission the real service refuses: a queue it does not have. The
// frame's dialog closes on the answer and shows the refusal's message.
TEST_F(MonitorUiE2eTest, ASubmissionToAMissingQueueIsRefusedAndTheDialogCloses) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  ASSERT_TRUE(window->RunCommand(cmd::kSubmit));
  auto* d = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(d, nullptr);
  Type(*d, "uinoqueue", "/bin/true", "");
  SubmitFields typed = d->fields();
  typed.queue = "NOSUCHQ";
  d->setFields(typed);
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(30000));
  const ControlResult r = done.at(0).at(0).value<ControlResult>();
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.code, 0xFFFF0201u) << std::hex << r.code << instance().ServiceLog();
  ASSERT_TRUE(Eventually([&] { return MonitorProbe(*window).submitDialog() == nullptr; }, 10000))
      << "closed on the answer";
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().number, 57) << "the queue does not exist";
  EXPECT_TRUE(Poll()) << "the connection stays";
}

TEST_F(MonitorUiE2eTest, ADroppedScriptIsSubmittedAndTheFramePollsAfterIt) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  // Connected with the rights of the real server: the menus of the job
  // list, submission enabled.
  EXPECT_EQ(MonitorProbe(*window).connectItem(), nullptr);
  ASSERT_TRUE(MonitorProbe(*window).commandAction(500)->isEnabled())
      << std::hex << MonitorProbe(*window).snapshot().permission;
  const std::string script = dir.path().toStdString() + "/dropped-job.sh";
  std::ofstream(script) << "#!/bin/sh\necho dropped\n";
  ::chmod(script.c_str(), 0755);
  window->DropFile(QString::fromStdString(script));
  ASSERT_TRUE(Eventually([&] { return MonitorProbe(*window).submitDialog() != nullptr; }));
  auto* d = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->fields().business, "dropped-job");
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(30000));
  const ControlResult r = done.at(0).at(0).value<ControlResult>();
  ASSERT_TRUE(r.accepted) << std::hex << r.code << " " << r.detail << instance().ServiceLog();
  // The frame's own poll after the submission shows the job.
  EXPECT_TRUE(MonitorProbe(*window).refreshTimer()->isActive());
  ASSERT_TRUE(Eventually([&] { return cycle.count() > 0; }, 30000));
  ASSERT_TRUE(Eventually(
      [&] {
        if (!Job(r.code) && !Poll()) return false;
        return Job(r.code) != nullptr;
      },
      60000))
      << instance().ServiceLog();
  EXPECT_EQ(Job(r.code)->business, "dropped-job");
}

// A day of 200 jobs on the real service, in the states a running system
// reaches by itself and by the operator's controls: ended with and without
// an error code, short runs, start errors, running, paused and force-ended
// jobs, jobs waiting for an exclusive resource, waiting and held queued
// jobs. The lists, the Gantt chart and the elapsed times are written as
// screenshots (under Xvfb as well) for a person to look at.
class MonitorDayE2eTest : public MonitorUiE2eTest {
 protected:
  void AddQueue(const char* name, TAVO_LONG max_running) {
    tagTAV_JOBQUEUEINFO q = tvtest::LocalQueueInfo(instance().server_name(), name, max_running);
    ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  }
  DWORD Throw(const char* queue, const char* business, const char* command, const char* params,
              const char* exclusive = "") {
    THROWINFOEX t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    std::strncpy(t.szQueueName, queue, sizeof t.szQueueName - 1);
    std::strncpy(t.szJobName, platform::Cp932FromUtf8(business).c_str(), sizeof t.szJobName - 1);
    std::strncpy(t.szCommand, command, sizeof t.szCommand - 1);
    std::strncpy(t.szParameters, params, sizeof t.szParameters - 1);
    std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
    if (*exclusive) {
      t.dwExclusive = 1;
      t.dwExclusiveCount = 1;
      std::strncpy(t.szExclusive[0], exclusive, 32);
    }
    TAVO_DWORD job = 0;
    // A queue holds 100 jobs: a full one takes more once its jobs end.
    TAVO_DWORD rc = 0;
    for (int i = 0; i < 300 && (rc = TavoThrowJobEx(".", &t, &job)) == TAVO_E_QUEUEFULL; ++i) ::usleep(200000);
    EXPECT_EQ(rc, 0u) << business << instance().ServiceLog();
    return job;
  }
  std::string StateCounts() const {
    std::map<int, int> n;
    std::map<std::string, int> by;
    std::string detail;
    for (const JobEntry& j : window->jobs()->rows()) {
      ++n[j.state];
      ++by[j.command + " " + j.queue + " " + std::to_string(j.state)];
      if (j.state == 3 && n[3] < 6) {
        char b[160];
        std::snprintf(b, sizeof b, "\n  job %u parent %u root %u end %x kind %u wire %u", j.job_no, j.parent, j.root,
                      j.end_code, j.kind, j.wire_state);
        detail += b;
      }
    }
    std::string out = "states:";
    for (auto [s, c] : n) out += " " + std::to_string(s) + "=" + std::to_string(c);
    for (auto [s, c] : by) out += "\n  " + s + ": " + std::to_string(c);
    return out + detail + "\n";
  }
  int CountState(int state) const {
    return static_cast<int>(std::count_if(window->jobs()->rows().begin(), window->jobs()->rows().end(),
                                          [state](const JobEntry& j) { return j.state == state; }));
  }
};

TEST_F(MonitorDayE2eTest, TwoHundredJobsOfADayInTheListsAndTheGanttChart) {
  AddQueue("BATCHA", 40);
  AddQueue("BATCHB", 40);
  AddQueue("ONLINE", 40);
  AddQueue("HOLDQ", 0);  // its jobs wait
  const char* const kBusiness[] = {"経理日次", "受注集計", "夜間バッチ", "在庫更新", "給与計算"};
  auto business = [&](int i) { return kBusiness[i % 5]; };
  std::vector<DWORD> running, killed, exclusive, holdq;
  int n = 0;
  for (int i = 0; i < 70; ++i, ++n) Throw("BATCHA", business(n), "/bin/true", "");
  for (int i = 0; i < 30; ++i, ++n) Throw("BATCHB", business(n), "/bin/false", "");
  for (int i = 0; i < 20; ++i, ++n) Throw("BATCHB", business(n), "/bin/sleep", "2");
  for (int i = 0; i < 20; ++i, ++n) Throw("BATCHB", business(n), "/nonexistent/day-job", "");
  for (int i = 0; i < 25; ++i, ++n) running.push_back(Throw("ONLINE", business(n), "/bin/sleep", "600"));
  // A job with the exclusive flag holds its business name; the others that
  // name it wait for it in the queue.
  const std::string lock = platform::Cp932FromUtf8("在庫締め");
  for (int i = 0; i < 10; ++i, ++n) exclusive.push_back(Throw("ONLINE", "在庫締め", "/bin/sleep", "600", lock.c_str()));
  for (int i = 0; i < 25; ++i, ++n) holdq.push_back(Throw("HOLDQ", business(n), "/bin/sleep", "1"));
  ASSERT_EQ(n, 200);

  SessionOptions o;
  o.server = o.rights_server = o.computer = settings.server;
  o.user = "root";
  o.timeout_ms = 30000;
  MonitorSession control(o, MakeGatewayChannel());
  ASSERT_TRUE(control.Connect()) << control.failure().what;
  // Wait until the long jobs run, then end some by force and hold some of
  // the waiting ones.
  ASSERT_TRUE(Eventually(
      [&] {
        if (!Poll()) return false;
        for (DWORD j : running)
          if (!Job(j) || Job(j)->state != 0) return false;
        return true;
      },
      120000))
      << StateCounts() << instance().ServiceLog();
  for (int i = 0; i < 5; ++i) {
    killed.push_back(running[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(control.Send({Control::Kill, running[static_cast<std::size_t>(i)]}).accepted);
    EXPECT_TRUE(control.Send({Control::Hold, holdq[static_cast<std::size_t>(i)], "HOLDQ"}).accepted);
  }
  ::sleep(3);  // the running jobs' elapsed times pass a few seconds
  ASSERT_TRUE(Eventually(
      [&] {
        if (!Poll()) return false;
        for (DWORD j : killed)
          if (!Job(j) || Job(j)->state != 2) return false;
        return CountState(1) >= 120 && CountState(3) >= 20;
      },
      120000))
      << StateCounts() << instance().ServiceLog();

  // What the lists show.
  EXPECT_EQ(CountState(0), 20 + 1) << "running, the exclusive holder among them" << StateCounts();
  EXPECT_EQ(CountState(2), 5);
  EXPECT_EQ(CountState(3), 20) << "start errors";
  const JobEntry* r = Job(running[20]);
  ASSERT_NE(r, nullptr);
  EXPECT_GE(r->elapsed, 3u) << "a running job's elapsed time runs to the server's time";
  std::map<int, int> queued;
  for (const QueueEntry& q : window->queued()->rows()) ++queued[q.state];
  EXPECT_EQ(queued[2], 5) << "held";
  EXPECT_EQ(queued[0], 20) << "waiting";
  EXPECT_EQ(queued[7], 9) << "waiting for the exclusive resource";
  EXPECT_EQ(MonitorProbe(*window).queueWindow()->windowTitle(), U("ジョブキュー情報 - 全体（21/-）"))
      << "the running count";

  // The Gantt chart of the job list; the screenshots.
  window->resize(1500, 950);
  window->jobWindow()->resize(1100, 600);
  window->jobWindow()->setFocus();
  ASSERT_TRUE(window->RunCommand(cmd::kGantt)) << "the Gantt chart of the job list";
  ASSERT_NE(MonitorProbe(*window).ganttWindow(), nullptr);
  EXPECT_GE(MonitorProbe(*window).ganttWindow()->chart()->rowKeys().size(), 100u);
  MonitorProbe(*window).ganttWindow()->resize(1300, 700);
  QCoreApplication::processEvents();
  namespace gt = platform::gui::testing;
  EXPECT_TRUE(gt::SaveScreenshot(window.get(), "tvmonitor-day-main"));
  EXPECT_TRUE(gt::SaveScreenshot(window->jobWindow(), "tvmonitor-day-jobs"));
  // The latest jobs: start errors in red, the running ones with their elapsed times.
  window->jobView()->FollowEnd();
  QCoreApplication::processEvents();
  EXPECT_TRUE(gt::SaveScreenshot(window->jobWindow(), "tvmonitor-day-jobs-latest"));
  EXPECT_TRUE(gt::SaveScreenshot(MonitorProbe(*window).queueWindow(), "tvmonitor-day-queue"));
  EXPECT_TRUE(gt::SaveScreenshot(MonitorProbe(*window).ganttWindow(), "tvmonitor-day-gantt"));
  // The finer ruler (a double-click on it), scrolled to the hour the jobs ran.
  GanttChart* chart = MonitorProbe(*window).ganttWindow()->chart();
  chart->SwitchRuler();
  EXPECT_EQ(chart->ruler_type(), 1);
  const QTime now = QTime::currentTime();
  for (int i = 0; i < (now.hour() > 0 ? now.hour() - 1 : 0) * 4 + now.minute() / 15; ++i)
    chart->KeyPressed(Qt::Key_Right, false);
  QCoreApplication::processEvents();
  EXPECT_TRUE(gt::SaveScreenshot(MonitorProbe(*window).ganttWindow(), "tvmonitor-day-gantt-fine"));

  // A clean end of what still runs.
  for (DWORD j : running) (void)control.Send({Control::Kill, j});
  for (DWORD j : exclusive) (void)control.Send({Control::Kill, j});
}

}  // namespace
}  // namespace monitor
