// The monitor's window and dialogs under the offscreen platform against
// the real operation service of an instance: a job submitted from the
// submission dialog runs, keeps its standard output and ends; the job list
// shows it at the next poll, the job detail dialog reads its settings
// through the client library, the output viewer shows what it wrote, and
// the CSV export and the print of a search window hold its row.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include "monitor/app/monitor_dialogs.h"
#include "monitor/app/monitor_window.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "tests/support/instance.h"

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
    platform::gui::Effects::SetProcess(&effects_fake);
    settings.server = instance().server_name();
    settings.rights_server = settings.server;
    settings.folder = dir.path().toStdString() + "/";
    settings.watch_file = settings.folder + "tavowatch.ini";
    SessionOptions o;
    o.server = o.rights_server = o.computer = settings.server;
    o.user = "root";
    o.timeout_ms = 30000;
    window = std::make_unique<MonitorWindow>(settings, o, MakeGatewayChannel());
    window->show();
  }
  void TearDown() override {
    window.reset();
    platform::gui::Effects::SetProcess(nullptr);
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
  const JobEntry* Job(DWORD no) {
    for (const JobEntry& j : window->snapshot().jobs)
      if (j.job_no == no) return &j;
    return nullptr;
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
  SubmitDialog d(nullptr, {true, false, "", settings.server}, nullptr);
  QObject::connect(&d, &SubmitDialog::submit, window.get(), &MonitorWindow::Submit);
  QObject::connect(window.get(), &MonitorWindow::submitDone, &d,
                   [&d](ControlResult r) { d.Answered(r.accepted); });
  d.business()->setText("uibiz");
  d.job()->setText("/bin/echo");
  d.parameters()->setText("hello-from-the-monitor");
  d.runDir()->setText("/tmp");
  d.detail().output_mode = 1;
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d.Execute());
  ASSERT_TRUE(done.wait(30000));
  const ControlResult r = done.at(0).at(0).value<ControlResult>();
  ASSERT_TRUE(r.accepted) << std::hex << r.code << " " << r.detail << instance().ServiceLog();
  const DWORD job = r.code;
  EXPECT_EQ(d.result(), QDialog::Accepted);
  // The next polls show it, ended.
  ASSERT_TRUE(Eventually([&] {
    if (!Poll()) return false;
    const JobEntry* j = Job(job);
    return j && j->state == 1;
  }, 90000)) << instance().ServiceLog();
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
  EXPECT_TRUE(detail->text().contains("/bin/echo"));
  EXPECT_TRUE(detail->text().contains("hello-from-the-monitor"));
  // The output viewer, reading the service's output folder. The job
  // log's records carry only the job kind in their flag word (the engine's
  // start notice sets it), so the list cannot tell that the output was
  // kept; the viewer is opened on the job's output file itself.
  const JobEntry* j = Job(job);
  ASSERT_NE(j, nullptr);
  ASSERT_FALSE(j->output_file.empty());
  const std::string path = StdoutFilePath(window->snapshot().stdout_share, j->output_file);
  std::string local;
  ASSERT_EQ(platform::ToLocalPath(path, &local), 0u) << path;
  StdoutDialog out(nullptr, U("uibiz"), local, false);
  ASSERT_EQ(out.openMessage(), 0) << local;
  EXPECT_TRUE(out.text().contains("hello-from-the-monitor")) << out.text().toStdString();
  EXPECT_EQ(out.pageLabel(), "P.1");

  // A search by its business name: the CSV export and the print of the
  // search window hold that job's row, and only it.
  SearchCondition by_business;
  by_business.business = TextCondition::Parse("uibiz");
  SearchWindow* found = window->OpenSearchWindow(ListType::Jobs, by_business);
  ASSERT_NE(found, nullptr);
  found->sub->mdiArea()->setActiveSubWindow(found->sub);
  ASSERT_EQ(window->ActiveJobListWindow(), found->sub);
  const QString csv = dir.filePath("found.csv"), pdf = dir.filePath("found.pdf");
  ASSERT_TRUE(window->ExportListCsv(csv));
  std::ifstream f(csv.toStdString(), std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  const ColumnSet& set = window->columns(ListType::Jobs);
  EXPECT_EQ(text.str(), CsvHeading(set, false) + CsvLine(*Job(job), set, false));
  ASSERT_TRUE(window->PrintListPdf(pdf));
  EXPECT_EQ(window->printedJobs(), std::vector<DWORD>{job});
}

TEST_F(MonitorUiE2eTest, RepetitionControlsReachTheServiceAndItsAnswerShows) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  SubmitDialog d(nullptr, {true, false, "", settings.server}, nullptr);
  QObject::connect(&d, &SubmitDialog::submit, window.get(), &MonitorWindow::Submit);
  d.business()->setText("uirepeat");
  d.job()->setText("/bin/sleep");
  d.parameters()->setText("60");
  d.runDir()->setText("/tmp");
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
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed.at(0).at(0).value<Failure>().message, 202);
  } else {
    EXPECT_EQ(failed.count(), 0) << std::hex << c.code;
  }
  EXPECT_TRUE(Poll());
}


TEST_F(MonitorUiE2eTest, ADroppedScriptIsSubmittedAndTheFramePollsAfterIt) {
  ASSERT_TRUE(Poll()) << (shown.empty() ? 0 : shown.back().number) << instance().ServiceLog();
  // Connected with the rights of the real server: the menus of the job
  // list, submission enabled.
  EXPECT_EQ(window->connectItem(), nullptr);
  ASSERT_TRUE(window->commandAction(500)->isEnabled()) << std::hex << window->snapshot().permission;
  const std::string script = dir.path().toStdString() + "/dropped-job.sh";
  std::ofstream(script) << "#!/bin/sh\necho dropped\n";
  ::chmod(script.c_str(), 0755);
  window->DropFile(QString::fromStdString(script));
  ASSERT_TRUE(Eventually([&] { return window->submitDialog() != nullptr; }));
  auto* d = qobject_cast<SubmitDialog*>(window->submitDialog());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->business()->text(), U("dropped-job"));
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(30000));
  const ControlResult r = done.at(0).at(0).value<ControlResult>();
  ASSERT_TRUE(r.accepted) << std::hex << r.code << " " << r.detail << instance().ServiceLog();
  // The frame's own poll after the submission shows the job.
  EXPECT_TRUE(window->refreshTimer()->isActive());
  ASSERT_TRUE(Eventually([&] { return cycle.count() > 0; }, 30000));
  ASSERT_TRUE(Eventually([&] {
    if (!Job(r.code) && !Poll()) return false;
    return Job(r.code) != nullptr;
  }, 60000)) << instance().ServiceLog();
  EXPECT_EQ(Job(r.code)->business, "dropped-job");
}

}  // namespace
}  // namespace monitor
