// The monitor's frame under the offscreen platform against the fake
// operation service of libs/common/clientpipe, its side effects recorded by the
// layer's fake: a poll fills the lists and a later poll keeps the
// selection; controls, submissions and their refusals; search, detail,
// hidden-job windows and the Gantt chart; the mark cell's double-click;
// printing and CSV; a silent or garbled server and the reconnection; the
// menus and the enabling of the active window; placements and column
// widths kept across sessions; screenshots of the main windows.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "gui/tvmonitor/app/monitor_probe.h"
#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/ui/dialogs/abort_dialog.h"
#include "gui/tvmonitor/ui/dialogs/column_dialog.h"
#include "gui/tvmonitor/ui/dialogs/csv_save_dialog.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/dialogs/env_dialog.h"
#include "gui/tvmonitor/ui/dialogs/hide_job_dialog.h"
#include "gui/tvmonitor/ui/dialogs/move_job_dialog.h"
#include "gui/tvmonitor/ui/dialogs/print_options_dialog.h"
#include "gui/tvmonitor/ui/dialogs/receive_dialog.h"
#include "gui/tvmonitor/ui/dialogs/reconnect_dialog.h"
#include "gui/tvmonitor/ui/dialogs/search_dialog.h"
#include "gui/tvmonitor/ui/dialogs/stdout_dialog.h"
#include "gui/tvmonitor/ui/dialogs/submit_detail_dialog.h"
#include "gui/tvmonitor/ui/dialogs/submit_dialog.h"
#include "libs/common/clientpipe/fake_server.h"
#include "platform/gui/access_keys.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"

namespace monitor {
namespace {

namespace fake = clientpipe::testing;
namespace gt = platform::gui::testing;
using platform::gui::RowKey;

// CP932 of 夜間バッチ and 経理.
const std::string kNightly = "\x96\xe9\x8a\xd4\x83\x6f\x83\x62\x83\x60";
const std::string kAccounts = "\x8c\x6f\x97\x9d";

QString U(const char* s) { return QString::fromUtf8(s); }

// The fake server's clock: today at 20:00 local time, so that the seven
// jobs below (started one to seven hours before it) all start on one date
// whatever the hour the test runs at - a Gantt chart shows one day.
DWORD ServerNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 20, tm.tm_min = 0, tm.tm_sec = 0, tm.tm_isdst = -1;
  return static_cast<DWORD>(std::mktime(&tm));
}

// Seven jobs: odd ones running, even ones ended; job 2 a job net, job 4
// kept its output as J4, job 5 started job 7 (kept out of the list).
void SevenJobs(fake::FakeService* s) {
  const DWORD now = ServerNow();
  s->server_time = now;
  s->jobs.clear();
  for (DWORD i = 1; i <= 7; ++i) {
    common::ClientJobRecord j = fake::Job(i, i % 2 == 0 ? 1 : 0, "/jobs/job" + std::to_string(i) + ".sh");
    j.fixed.JobFlags = i == 2 ? 5 : i == 4 ? 0x1000 : 0;
    if (i == 4) common::SetFieldText(j.fixed.OutputName, "J4");
    if (i == 5) j.fixed.HasChildren = 1;
    if (i == 7) j.fixed.ParentJobNo = j.fixed.RootJobNo = 5;
    j.fixed.StartTime = now - 3600 * i;
    j.fixed.EndTime = i % 2 == 0 ? now - 1800 * i : 0;
    common::SetFieldText(j.fixed.BusinessName, i == 1 ? kNightly : kAccounts);
    s->jobs.push_back(j);
  }
  s->queues = {fake::Queue("Q1"), fake::Queue("Q2")};
  common::TAV_QUEUEJOB_INFO q = fake::Queued(1, 0, "Q1", "/jobs/job1.sh");
  q.StartPending = 1;
  common::SetFieldText(q.BusinessName, kNightly);
  s->queued = {q};
}

// The records of a TVMONITOR.LOG: each record's comment (CP932) and the
// data bytes its hex dump holds, in file order.
struct TraceEntry {
  std::string type, comment, data;
};
std::vector<TraceEntry> ReadTraceEntries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<TraceEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line == std::string(78, '-')) {
      out.emplace_back();
    } else if (out.empty()) {
      continue;
    } else if (line.rfind("Type:        ", 0) == 0) {
      out.back().type = line.substr(13, 11);
    } else if (line.rfind("Comment:     ", 0) == 0) {
      out.back().comment = line.substr(13);
    } else if (line.size() == 78 && std::isxdigit(static_cast<unsigned char>(line[0])) && line.rfind("Data", 0) != 0) {
      for (int k = 0; k < 16 && line[5 + 3 * k] != ' '; ++k)
        out.back().data.push_back(static_cast<char>(std::stoi(line.substr(5 + 3 * k, 2), nullptr, 16)));
    }
  }
  return out;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::App();
    SevenJobs(&service);
    folder = dir.path().toStdString() + "/";
    settings.server = "SRV1";
    settings.folder = folder;
    settings.watch_file = folder + "tavowatch.ini";
    settings.reconnect_sec = 0;
    options.server = "SRV1";
    options.computer = "WS1";
    options.timeout_ms = 100;
  }
  void Open() {
    window = std::make_unique<MonitorWindow>(settings, options, fake::MakeFakeChannel(&service), effects);
    window->show();
  }
  void TearDown() override {
    window.reset();
    platform::SetShareResolver(nullptr);
  }
  // The server's share TAVSOUT as a folder of the test's own.
  std::string ServerShare(const std::string& local) {
    ::mkdir(local.c_str(), 0755);
    platform::SetShareResolver([local](std::string_view host, std::string_view name, std::string* out) -> DWORD {
      if (host != "SRV1" || name != "TAVSOUT") return 53;
      *out = local;
      return 0;
    });
    return local;
  }
  bool Cycle(bool full = true) {
    QSignalSpy spy(window.get(), &MonitorWindow::cycleDone);
    window->StartJobPoll(full);
    return spy.wait(10000);
  }
  // As a click does: the list's window becomes the active one, the row
  // current and selected.
  void Select(ListWindow* w, DWORD job) {
    w->mdiArea()->setActiveSubWindow(w);
    ASSERT_TRUE(platform::gui::SelectKeys(w->view(), {job})) << job;
  }
  std::vector<RowKey> Rows(ListWindow* w) { return w->Keys(); }
  int ColumnOf(ListWindow* w, const char* title) {
    const QAbstractItemModel* m = w->view()->model();
    for (int c = 0; c < m->columnCount(); ++c)
      if (m->headerData(c, Qt::Horizontal).toString() == U(title)) return c;
    return -1;
  }
  QTemporaryDir dir;
  std::string folder;
  fake::FakeService service;
  gt::RecordingEffects effects;
  MonitorSettings settings;
  SessionOptions options;
  std::unique_ptr<MonitorWindow> window;
};

TEST_F(FrameTest, APollFillsTheListsAndWritesScreenshots) {
  Open();
  ASSERT_TRUE(Cycle());
  ListWindow* jobs = window->jobWindow();
  EXPECT_EQ(Rows(jobs), (std::vector<RowKey>{1, 2, 3, 4, 5, 6})) << "job 7 was started by job 5";
  EXPECT_EQ(Rows(MonitorProbe(*window).queueWindow()), std::vector<RowKey>{1});
  const QAbstractItemModel* m = jobs->view()->model();
  EXPECT_EQ(m->index(0, ColumnOf(jobs, "業務名")).data().toString(), U("夜間バッチ"));
  EXPECT_EQ(m->index(1, ColumnOf(jobs, "状態")).data().toString(), U("終了"));
  EXPECT_EQ(MonitorProbe(*window).queueWindow()->windowTitle(), U("ジョブキュー情報 - 全体（1/-）"))
      << "one job running";
  EXPECT_EQ(MonitorProbe(*window).countPaneText(0), MonitorWindow::CountPaneText(0, 7));
  // A running job's elapsed time runs to the server's time.
  const JobEntry* running = MonitorProbe(*window).FindJob(3);
  ASSERT_NE(running, nullptr);
  EXPECT_GE(running->elapsed, 3u * 3600 - 5);
  ASSERT_TRUE(window->RunCommand(cmd::kGantt)) << "the Gantt chart of the job list";
  ASSERT_NE(MonitorProbe(*window).ganttWindow(), nullptr);
  EXPECT_EQ(MonitorProbe(*window).ganttWindow()->chart()->rowKeys().size(), 6u);
  MonitorProbe(*window).ganttWindow()->resize(900, 300);
  gt::SaveScreenshot(window.get(), "tvmonitor-main");
  gt::SaveScreenshot(jobs, "tvmonitor-jobs");
  gt::SaveScreenshot(MonitorProbe(*window).queueWindow(), "tvmonitor-queue");
  gt::SaveScreenshot(MonitorProbe(*window).ganttWindow(), "tvmonitor-gantt");
  EXPECT_TRUE(QFile::exists(gt::ScreenshotFolder() + "/tvmonitor-jobs.png"));
}

// A running job's 経過時間 moves on each second between two answers without
// a request to the server; an ended job's stays.
TEST_F(FrameTest, TheElapsedTimeOfARunningJobMovesOnBetweenAnswers) {
  Open();
  ASSERT_TRUE(Cycle());
  MonitorProbe(*window).pollTimer()->stop();
  ListWindow* jobs = window->jobWindow();
  const QAbstractItemModel* m = jobs->view()->model();
  const int column = ColumnOf(jobs, "経過時間");
  ASSERT_GE(column, 0);
  auto text = [&](DWORD job) {
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r, 0).data(platform::gui::KeyRole).toULongLong() == job)
        return m->index(r, column).data().toString();
    return QString();
  };
  const QString running = text(3), ended = text(2);
  ASSERT_EQ(running.trimmed(), U("03:00:00"));
  const std::size_t requests = service.requests.size();
  EXPECT_TRUE(gt::Eventually([&] { return text(3) != running; }, 3000)) << running.toStdString();
  const DWORD now = MonitorProbe(*window).FindJob(3)->elapsed;
  EXPECT_GT(now, 3u * 3600);
  EXPECT_LT(now, 3u * 3600 + 10);
  EXPECT_EQ(text(3).trimmed(), QString::asprintf("03:00:%02u", now - 3u * 3600));
  EXPECT_EQ(text(2), ended);
  EXPECT_EQ(service.requests.size(), requests) << "no request for it";
  gt::SaveScreenshot(jobs, "tvmonitor-elapsed");
}

// The lists follow a poll row by row: the operator's selection and current
// row stay, the models never start over.
TEST_F(FrameTest, APollKeepsTheSelectionAndNeverResetsTheLists) {
  Open();
  ASSERT_TRUE(Cycle());
  ListWindow* jobs = window->jobWindow();
  Select(jobs, 3);
  platform::gui::SelectKeys(jobs->view(), {3, 5});
  QSignalSpy resets(jobs->view()->model(), &QAbstractItemModel::modelReset);
  // Job 1 ends, job 8 arrives, job 3 runs on.
  service.jobs[0].fixed.Status = 1;
  service.jobs[0].fixed.EndTime = service.server_time;
  service.jobs.push_back(fake::Job(8, 0, "/jobs/job8.sh"));
  ASSERT_TRUE(Cycle(false));
  EXPECT_EQ(Rows(jobs), (std::vector<RowKey>{1, 2, 3, 4, 5, 6, 8}));
  EXPECT_EQ(platform::gui::SelectedKeys(jobs->view()), (std::vector<RowKey>{3, 5}));
  RowKey current = 0;
  ASSERT_TRUE(platform::gui::CurrentKey(jobs->view(), &current));
  EXPECT_EQ(current, 3u);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(MonitorProbe(*window).FindJob(1)->marks, 0x8001) << "became final in this answer";
  // A full answer with the same jobs keeps it all as well.
  ASSERT_TRUE(Cycle(true));
  EXPECT_EQ(platform::gui::SelectedKeys(jobs->view()), (std::vector<RowKey>{3, 5}));
  EXPECT_EQ(resets.count(), 0);
  // A full answer marks only the active jobs updated.
  for (DWORD job : {1u, 2u, 3u, 4u, 5u, 6u, 8u})
    EXPECT_EQ(MonitorProbe(*window).FindJob(job)->marks, job == 3 || job == 5 || job == 8 ? 0x8000 : 0) << job;
}

TEST_F(FrameTest, ControlsReachTheServerAndARefusalShowsItsMessage) {
  Open();
  ASSERT_TRUE(Cycle());
  service.refusals[common::TVLK_RECID_COM_QJOBCANCEL] = {0xFFFF0201u, 0};
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  window->SendControl({Control::Kill, 1, "", "", 0});
  window->SendControl({Control::Hold, 1, "Q1"});
  window->SendControl({Control::Release, 1, "Q1"});
  while (done.count() < 3) ASSERT_TRUE(done.wait(5000));
  EXPECT_TRUE(done.at(0).at(0).value<ControlResult>().accepted);
  EXPECT_TRUE(done.at(1).at(0).value<ControlResult>().accepted);
  const ControlResult refused = done.at(2).at(0).value<ControlResult>();
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.message, 57) << "a missing queue";
  ASSERT_TRUE(effects.Shown(57));
  EXPECT_EQ(QString::fromStdString(effects.messages.back().text), U("指定したジョブキューは存在しません。<L057>"));
  const std::vector<unsigned char> kill = service.LastBody(common::TVLK_RECID_COM_ABORT);
  ASSERT_EQ(kill.size(), sizeof(common::TVLK_ABORT_BODY));
  common::TVLK_ABORT_BODY b;
  std::memcpy(&b, kill.data(), sizeof b);
  EXPECT_EQ(b.JobNo, 1u);
  EXPECT_TRUE(MonitorProbe(*window).refreshTimer()->isActive()) << "the new state shows at the next poll";
}

// Each result code the monitor tells apart has a text of its own.
TEST_F(FrameTest, EveryResultMessageHasItsText) {
  for (DWORD code :
       {0xFFFF0001u, 0xFFFF0005u, 0xFFFF0006u, 0xFFFF0008u, 0xFFFF0009u, 0xFFFF0011u, 0xFFFF0012u, 0xFFFF0013u,
        0xFFFF0014u, 0xFFFF0015u, 0xFFFF00FFu, 0xFFFF0201u, 0xFFFF0202u, 0xFFFF0203u, 0xFFFF020Du}) {
    const int m = MessageOfResult(code, 0);
    ASSERT_NE(m, 0) << std::hex << code;
    EXPECT_TRUE(MonitorMessages().Text(m).endsWith(QString::asprintf("<L%03d>", m))) << m;
  }
  for (int m : {9, 53}) EXPECT_FALSE(MonitorMessages().Text(m).isEmpty()) << m;
}

// The icon and buttons of a message follow its number; a line error's two
// detail codes come after the number tag.
TEST_F(FrameTest, AMessagesIconAndButtonsFollowItsNumber) {
  namespace gui = platform::gui;
  struct Case {
    int number;
    gui::MessageKind kind;
    gui::Buttons buttons;
  };
  for (const Case& c :
       {Case{201, gui::MessageKind::Error, gui::Buttons::Ok}, Case{206, gui::MessageKind::Error, gui::Buttons::Ok},
        Case{209, gui::MessageKind::Error, gui::Buttons::Ok}, Case{352, gui::MessageKind::Error, gui::Buttons::Ok},
        Case{3, gui::MessageKind::Warning, gui::Buttons::Ok}, Case{12, gui::MessageKind::Warning, gui::Buttons::Ok},
        Case{403, gui::MessageKind::Warning, gui::Buttons::OkCancel},
        Case{404, gui::MessageKind::Warning, gui::Buttons::OkCancel},
        Case{190, gui::MessageKind::Warning, gui::Buttons::Ok}}) {
    const gui::NumberedMessage m = MonitorMessage(c.number);
    EXPECT_EQ(m.kind, c.kind) << c.number;
    EXPECT_EQ(m.buttons, c.buttons) << c.number;
    EXPECT_EQ(m.caption, "TAVO メッセージ");
  }
  const std::string line = MonitorMessage(202, 0x10004, 0x2A).text;
  EXPECT_TRUE(QString::fromStdString(line).endsWith("<L202>\n    0004-002A")) << line;
  EXPECT_EQ(MonitorMessage(203, 4, 0).text.find("0004"), std::string::npos) << "only 201 and 202 carry codes";
  // A failure of the frame shows the same box.
  settings.auto_reconnect = false;
  Open();
  ASSERT_TRUE(Cycle());
  service.silent = true;
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(effects.messages.back().kind, gui::MessageKind::Error);
  // A server that stops answering is a line error: 202 with 0001-0000.
  EXPECT_TRUE(QString::fromStdString(effects.messages.back().text).endsWith("<L202>\n    0001-0000"))
      << effects.messages.back().text;
  service.silent = false;
}

// Before the first counts the panes hold their first texts; a poll while
// disconnected says it connects, then that it receives.
TEST_F(FrameTest, ThePanesBeforeAndDuringTheFirstConnection) {
  Open();
  EXPECT_EQ(MonitorProbe(*window).countPaneText(0), U(" ｼﾞｮﾌﾞ       0件 "));
  EXPECT_EQ(MonitorProbe(*window).countPaneText(1), U(" ｷｭｰ     0件 "));
  QStringList statuses;
  QObject::connect(window.get(), &MonitorWindow::statusShown, [&](const QString& t) { statuses << t; });
  ASSERT_TRUE(Cycle());
  ASSERT_GE(statuses.size(), 3);
  EXPECT_EQ(statuses[0], U("サーバと接続中です..."));
  EXPECT_EQ(statuses[1], U("ジョブ情報を受信中..."));
  EXPECT_EQ(MonitorProbe(*window).countPaneText(0), MonitorWindow::CountPaneText(0, 7));
  EXPECT_EQ(MonitorProbe(*window).statusText(), U("ジョブキュー情報を受信しました。"))
      << "the queue set ends the cycle";
  statuses.clear();
  ASSERT_TRUE(Cycle(false));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0], U("ジョブ情報を受信中...")) << "connected: no connecting text";
}

// While the queue records arrive the message pane says so, in the first
// cycle and in every later one; the end of the queue set has the last word.
TEST_F(FrameTest, TheMessagePaneSaysWhileTheQueueRecordsArrive) {
  Open();
  QStringList statuses;
  QObject::connect(window.get(), &MonitorWindow::statusShown, [&](const QString& t) { statuses << t; });
  for (bool full : {true, false}) {
    statuses.clear();
    ASSERT_TRUE(Cycle(full)) << full;
    const qsizetype during = statuses.indexOf(U("ジョブキュー情報を受信中...")),
                    after = statuses.lastIndexOf(U("ジョブキュー情報を受信しました。"));
    EXPECT_GE(during, 0) << full << " " << statuses.join('|').toStdString();
    EXPECT_GT(after, during) << full;
  }
}

// The start's messages come over the shown main window, in order, each
// also in the message pane: the settings' own, then a missing server name.
TEST_F(FrameTest, TheStartsMessagesComeOverTheWindowAndInTheMessagePane) {
  struct Case {
    std::vector<int> settings;
    const char* server;
    std::vector<int> shown;
  } const kCases[] = {{{12}, "SRV1", {12}}, {{11, 13}, "", {11, 13, 206}}, {{}, "", {206}}, {{}, "SRV1", {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown.size());
    effects.Clear();
    settings.messages = c.settings;
    settings.server = c.server;
    std::vector<bool> over_window;
    QStringList panes;
    effects.answer_message = [&](const platform::gui::NumberedMessage&) {
      over_window.push_back(window && window->isVisible());
      panes << MonitorProbe(*window).statusText();
      return platform::gui::Answer::Ok;
    };
    window = std::make_unique<MonitorWindow>(settings, options, fake::MakeFakeChannel(&service), effects);
    EXPECT_TRUE(effects.messages.empty()) << "nothing before the window shows";
    window->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(effects.numbers(), c.shown);
    EXPECT_EQ(over_window, std::vector<bool>(c.shown.size(), true));
    for (std::size_t i = 0; i < c.shown.size() && i < static_cast<std::size_t>(panes.size()); ++i)
      EXPECT_EQ(panes[i], platform::gui::TextOf(MonitorMessage(c.shown[i])).replace('\n', ' ')) << c.shown[i];
    effects.answer_message = nullptr;
    window.reset();
  }
}

// The service refuses a poll's job request: the window shows the
// refusal's own message, keeps its lists and stays connected; the next
// poll fills them again.
TEST_F(FrameTest, ARefusedJobRequestShowsItsMessageAndTheConnectionStays) {
  Open();
  ASSERT_TRUE(Cycle());
  const std::size_t jobs = window->jobView()->model()->rowCount();
  ASSERT_GT(jobs, 0u);
  service.refusals[common::TVLK_RECID_COM_JINFO] = {0xFFFF0011u, 0};
  QSignalSpy failed(window.get(), &MonitorWindow::failureShown);
  ASSERT_TRUE(Cycle(false));
  EXPECT_TRUE(effects.Shown(5));
  EXPECT_FALSE(effects.Shown(208));
  EXPECT_EQ(failed.count(), 0);
  EXPECT_EQ(static_cast<std::size_t>(window->jobView()->model()->rowCount()), jobs);
  service.refusals.clear();
  ASSERT_TRUE(Cycle(false));
  EXPECT_EQ(failed.count(), 0);
  EXPECT_EQ(static_cast<std::size_t>(window->jobView()->model()->rowCount()), jobs);
}

TEST_F(FrameTest, ARefusedSubmissionClosesTheDialogAndShowsWhy) {
  Open();
  ASSERT_TRUE(Cycle());
  service.refusals[common::TVLK_RECID_COM_START] = {0xFFFF0203u, 0};
  ASSERT_TRUE(window->RunCommand(cmd::kSubmit));
  auto* d = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(d, nullptr);
  SubmitFields typed = d->fields();
  typed.job = "/jobs/new.sh";
  d->setFields(typed);
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(5000));
  EXPECT_FALSE(done.at(0).at(0).value<ControlResult>().accepted);
  ASSERT_TRUE(gt::Eventually([&] { return MonitorProbe(*window).submitDialog() == nullptr; }))
      << "closed on the answer";
  EXPECT_TRUE(effects.Shown(59)) << "the queue is closed";
  const std::vector<unsigned char> body = service.LastBody(common::TVLK_RECID_COM_START);
  ASSERT_EQ(body.size(), common::kStartBodySize);
  common::TVLK_START_BODY b;
  std::memcpy(&b, body.data(), sizeof b);
  EXPECT_EQ(common::FieldText(b.Command), "/jobs/new.sh");
  EXPECT_EQ(common::FieldText(b.BusinessName), "new") << "the job's file name without extension";
  EXPECT_EQ(common::FieldText(b.QueueName), "WS1") << "no queue: this computer's";
}

// A dropped file whose path is longer than the request's job name keeps
// is refused on 実行, naming the field; no submission goes out with the
// path cut to another file.
TEST_F(FrameTest, ADroppedPathTooLongForTheRequestIsRefused) {
  Open();
  ASSERT_TRUE(Cycle());
  SubmitDialog d(effects, nullptr, {true, false, "", "WS1", "SRV", "SRV"}, nullptr);
  d.FillFromFile(QString("/jobs/") + QString(260, 'a') + ".sh");
  QSignalSpy submitted(&d, &SubmitDialog::submit);
  effects.messages.clear();
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(submitted.count(), 0);
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(QString::fromStdString(effects.messages.back().text), QString("ｼﾞｮﾌﾞ名が長すぎます。"));
  // Within the limit it goes whole.
  d.FillFromFile(QString("/jobs/") + QString(240, 'a') + ".sh");
  EXPECT_TRUE(d.Execute());
  ASSERT_EQ(submitted.count(), 1);
  EXPECT_EQ(submitted.at(0).at(0).value<Submission>().command, "/jobs/" + std::string(240, 'a') + ".sh");
}

// Without the run-directory setting the submission dialog has no such row
// (its label and button go with the field); the detail dialog switches
// each row with its labels and sends message 81 to the field at fault.
TEST_F(FrameTest, TheSubmissionDialogsRowsFollowTheirSettingsAndBoxes) {
  for (bool run_dir : {true, false}) {
    SubmitDialog d(effects, nullptr, {run_dir, false, "", "WS1", "SRV", "SRV"}, nullptr);
    int browse = 0, label = 0;
    for (QPushButton* b : d.findChildren<QPushButton*>())
      if (b->text() == QString("参照") && !b->isHidden()) ++browse;
    for (QLabel* l : d.findChildren<QLabel*>())
      if (l->text().startsWith(QString("実行ﾃﾞｨﾚｸﾄﾘ")) && !l->isHidden()) ++label;
    EXPECT_EQ(browse, run_dir ? 3 : 2) << run_dir;
    EXPECT_EQ(label, run_dir ? 1 : 0) << run_dir;
  }
  SubmitDetail block;
  SubmitDetailDialog detail(effects, nullptr, &block);
  auto label = [&](const char* text) {
    for (QLabel* l : detail.findChildren<QLabel*>())
      if (l->text() == QString(text)) return l;
    return static_cast<QLabel*>(nullptr);
  };
  QCheckBox* keep = nullptr;
  QCheckBox* limit = nullptr;
  for (QCheckBox* c : detail.findChildren<QCheckBox*>()) (c->text().startsWith(QString("標準出力")) ? keep : limit) = c;
  QLineEdit *hours = nullptr, *minutes = nullptr;
  for (QLineEdit* e : detail.findChildren<QLineEdit*>()) {
    if (e->maxLength() == 4) hours = e;
    if (e->maxLength() == 2) minutes = e;
  }
  ASSERT_TRUE(keep && limit && hours && minutes && label("ﾌｧｲﾙ名:") && label("時間") && label("分"));
  for (bool on : {false, true}) {
    keep->setChecked(on);
    limit->setChecked(on);
    EXPECT_EQ(label("ﾌｧｲﾙ名:")->isEnabled(), on);
    EXPECT_EQ(label("時間")->isEnabled(), on);
    EXPECT_EQ(label("分")->isEnabled(), on);
  }
  // The up-down control steps the field last entered, the minutes first.
  auto* arrows = detail.findChild<QWidget*>("555");
  ASSERT_NE(arrows, nullptr);
  EXPECT_TRUE(arrows->isEnabled()) << "the limit is on";
  hours->setText("0");
  minutes->setText("00");
  arrows->findChild<QToolButton*>("down")->click();
  EXPECT_EQ(hours->text() + ":" + minutes->text(), QString("1000:59"));
  QFocusEvent into_hours(QEvent::FocusIn);
  QApplication::sendEvent(hours, &into_hours);
  arrows->findChild<QToolButton*>("up")->click();
  EXPECT_EQ(hours->text() + ":" + minutes->text(), QString("0:59")) << "on the hours 1001 wraps to 0";
  limit->setChecked(false);
  EXPECT_FALSE(arrows->isEnabled());
  limit->setChecked(true);
  struct Typed {
    QLineEdit* field;
    const char *typed, *left;
  } const kTyped[] = {
      {hours, "007", "7"}, {hours, "12", "12"}, {minutes, "5", "05"}, {minutes, "30", "30"}, {minutes, "x", "x"}};
  for (const Typed& c : kTyped) {
    c.field->setText(c.typed);
    emit c.field->editingFinished();
    EXPECT_EQ(c.field->text(), QString(c.left)) << c.typed;
  }
  hours->setText("1001");
  minutes->setText("0");
  EXPECT_EQ(detail.Confirm(), 81);
  EXPECT_EQ(detail.focusWidget(), hours) << "1001 hours: the hours field";
  hours->setText("10");
  minutes->setText("75");
  EXPECT_EQ(detail.Confirm(), 81);
  EXPECT_EQ(detail.focusWidget(), minutes);
}

// The submission dialogs' fields hold what the request stores, counted
// in CP932 bytes: full-width characters stop at half the limit, and what
// the fields hold is sent as it stands.
TEST_F(FrameTest, TheSubmissionFieldsLimitTheirTextInBytesAndSendItWhole) {
  Open();
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(window->RunCommand(cmd::kSubmit));
  auto* d = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(d, nullptr);
  SubmitDetailDialog detail(effects, nullptr, &d->detail());
  struct Case {
    QWidget* dialog;
    const char* field;
    int bytes;
  } const kCases[] = {{d, "business", 32}, {d, "job", 255},  {d, "parameters", 255},
                      {d, "folder", 255},  {d, "queue", 15}, {&detail, "output", 255}};
  for (QCheckBox* c : detail.findChildren<QCheckBox*>())
    if (c->text().startsWith(U("標準出力"))) c->setChecked(true);
  const QString wide = U("業");  // two bytes in CP932
  // Typed a key at a time, as the keyboard gives them.
  auto type = [](QLineEdit* e, const QString& text) {
    for (QChar ch : text) QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  };
  for (const Case& c : kCases) {
    auto* e = c.dialog->findChild<QLineEdit*>(c.field);
    ASSERT_NE(e, nullptr) << c.field;
    e->clear();
    e->setFocus();
    type(e, QString(c.bytes / 2 + 4, wide.at(0)));
    EXPECT_EQ(e->text().size(), c.bytes / 2) << c.field;
    type(e, "a");
    EXPECT_EQ(platform::gui::ToCp932(e->text()).size(), static_cast<std::size_t>(c.bytes / 2 * 2 + c.bytes % 2))
        << c.field << ": a one-byte character fills an odd limit";
  }
  // Twenty full-width characters of a business name: sixteen are held and
  // all sixteen are sent.
  auto* business = d->findChild<QLineEdit*>("business");
  business->clear();
  type(business, QString(20, wide.at(0)));
  d->findChild<QLineEdit*>("queue")->clear();
  d->findChild<QLineEdit*>("job")->setText("/jobs/new.sh");
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(5000));
  const std::vector<unsigned char> body = service.LastBody(common::TVLK_RECID_COM_START);
  ASSERT_EQ(body.size(), common::kStartBodySize);
  common::TVLK_START_BODY b;
  std::memcpy(&b, body.data(), sizeof b);
  EXPECT_EQ(common::FieldText(b.BusinessName), platform::gui::ToCp932(QString(16, wide.at(0))));
}

// The submission dialogs and the output viewer open centred on the
// screen by its formula, wherever the main window stands; with RunMac the
// fixed queue shows as a label and its name, without the queue field and
// its button, and is the queue sent.
TEST_F(FrameTest, TheSubmissionDialogIsCentredOnTheScreenAndShowsAFixedQueueAsText) {
  const auto centred = [](QWidget* w) {
    const QRect r = w->screen()->availableGeometry();
    const int x = (((r.width() - w->width()) / 2 + 4) / 8) * 8;
    return QPoint(r.x() + std::max(0, x), r.y() + std::max(0, (r.height() - w->height()) / 2));
  };
  settings.run_mac = true;
  settings.mac_name = "FIXQ";
  Open();
  window->setGeometry(0, 0, 500, 400);
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(window->RunCommand(cmd::kSubmit));
  auto* d = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(d, nullptr);
  QCoreApplication::processEvents();
  EXPECT_EQ(d->pos(), centred(d));
  SubmitDetailDialog detail(effects, nullptr, &d->detail());
  EXPECT_EQ(detail.pos(), centred(&detail));
  // The output viewer is centred the same way.
  const std::string out = folder + "J9.tmp";
  std::ofstream(out, std::ios::binary) << "kept output\n";
  StdoutDialog viewer(effects, window.get(), "biz", out, false);
  ASSERT_EQ(viewer.openMessage(), 0);
  EXPECT_EQ(viewer.pos(), centred(&viewer));
  auto* fixed = d->findChild<QLabel*>("fixed_queue");
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->text(), "FIXQ");
  EXPECT_FALSE(fixed->isHidden());
  for (QLineEdit* e : d->findChildren<QLineEdit*>())
    EXPECT_TRUE(e->isHidden() || e->text() != "FIXQ") << "no field holds the fixed queue";
  EXPECT_TRUE(d->findChild<QLineEdit*>("queue")->isHidden());
  int browse = 0;
  for (QPushButton* b : d->findChildren<QPushButton*>())
    if (b->text() == U("参照") && !b->isHidden()) ++browse;
  EXPECT_EQ(browse, 2) << "the job's and the folder's";
  d->findChild<QLineEdit*>("job")->setText("/jobs/new.sh");
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(5000));
  common::TVLK_START_BODY b;
  const std::vector<unsigned char> body = service.LastBody(common::TVLK_RECID_COM_START);
  ASSERT_EQ(body.size(), sizeof b);
  std::memcpy(&b, body.data(), sizeof b);
  EXPECT_EQ(common::FieldText(b.QueueName), "FIXQ");
}

// Each field of the submission dialog has its access key on its label.
TEST_F(FrameTest, TheSubmissionDialogsLabelsTakeTheirKeysToTheirFields) {
  SubmitDialog d(effects, nullptr, {true, false, "", "WS1", "SRV", "SRV"}, nullptr);
  d.setFields({"biz", "/job", "-p", "/run", "Q1"});
  platform::gui::GiveLabelsTheirFields(&d);
  const std::pair<const char*, const char*> kKeys[] = {
      {"(&T)", "biz"}, {"(&J)", "/job"}, {"(&P)", "-p"}, {"(&D)", "/run"}, {"(&A)", "Q1"}};
  for (const auto& [key, field] : kKeys) {
    QLabel* found = nullptr;
    for (QLabel* l : d.findChildren<QLabel*>())
      if (l->text().contains(QString(key))) found = l;
    ASSERT_NE(found, nullptr) << key;
    auto* buddy = qobject_cast<QLineEdit*>(found->buddy());
    ASSERT_NE(buddy, nullptr) << key;
    EXPECT_EQ(buddy->text(), QString(field)) << key;
  }
}

// The right button in the focused parameters field puts a file chosen
// from a list in place of the selection (or at the caret); a cancel
// leaves the parameters.
TEST_F(FrameTest, TheSubmissionParametersTakeAFileFromAList) {
  platform::gui::testing::FakePickers pickers;
  SetMonitorPickers(&pickers);
  SubmitDialog d(effects, nullptr, {true, false, "", "WS1", "SRV", "SRV"}, nullptr);
  QLineEdit* parameters = nullptr;
  struct Case {
    const char* what;
    int caret, selected;
    std::optional<std::string> answer;
    const char* left;
  } const kCases[] = {
      {"at the caret", 2, 0, "/data/x.txt", "a /data/x.txtb"},
      {"over the selection", 0, 1, "/d/y", "/d/y b"},
      {"cancelled", 2, 0, std::nullopt, "a b"},
  };
  for (const Case& c : kCases) {
    SubmitFields f = d.fields();
    f.parameters = "a b";
    d.setFields(f);
    ASSERT_EQ(d.fields().parameters, "a b");
    for (QLineEdit* e : d.findChildren<QLineEdit*>())
      if (e->text() == QString("a b")) parameters = e;
    ASSERT_NE(parameters, nullptr);
    if (c.selected) parameters->setSelection(c.caret, c.selected);
    else parameters->setCursorPosition(c.caret);
    pickers.open_answers.push_back(c.answer ? platform::gui::testing::FakePickers::Scripted(*c.answer)
                                            : platform::gui::testing::FakePickers::Scripted(std::nullopt));
    d.InsertParameterFile();
    EXPECT_EQ(d.fields().parameters, c.left) << c.what;
    EXPECT_EQ(pickers.opened.back().caption, "ファイル名") << c.what;
  }
  SetMonitorPickers(nullptr);
}

// The job, its parameters, its folder and the kept output's file reach
// the system as typed: WAVE DASH in one is refused naming the field and
// nothing is sent; the full-width tilde, a character of its own, is sent
// as it is.
TEST_F(FrameTest, TheSubmitDialogRefusesAFieldWithoutAFaithfulForm) {
  Open();
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(window->RunCommand(cmd::kSubmit));
  auto* d = qobject_cast<SubmitDialog*>(MonitorProbe(*window).submitDialog());
  ASSERT_NE(d, nullptr);
  const QString wave = QString::fromUtf8("/tmp/wave\u301Cdash.txt");
  const QString tilde = QString::fromUtf8("/tmp/wave\uFF5Edash.txt");
  const std::string tilde_cp932 =
      "/tmp/wave\x81\x60"
      "dash.txt";
  struct Case {
    const char* field;
    const char* label;
  };
  for (const Case& c : {Case{"job", "ｼﾞｮﾌﾞ名"}, Case{"parameters", "ﾊﾟﾗﾒｰﾀ"}, Case{"folder", "実行ﾃﾞｨﾚｸﾄﾘ"}}) {
    SCOPED_TRACE(c.field);
    for (const char* f : {"job", "parameters", "folder"}) d->findChild<QLineEdit*>(f)->setText(tilde);
    d->findChild<QLineEdit*>(c.field)->setText(wave);
    effects.Clear();
    EXPECT_FALSE(d->Execute());
    ASSERT_EQ(effects.messages.size(), 1u);
    EXPECT_EQ(effects.messages[0].text,
              std::string(c.label) + "に使用できない文字が含まれています。\n" + wave.toStdString());
  }
  EXPECT_TRUE(service.LastBody(common::TVLK_RECID_COM_START).empty()) << "nothing sent";

  SubmitDetail detail;
  SubmitDetailDialog dd(effects, d, &detail);
  for (QCheckBox* c : dd.findChildren<QCheckBox*>())
    if (c->text().startsWith(QString::fromUtf8("標準出力"))) c->setChecked(true);
  dd.findChild<QLineEdit*>("output")->setText(wave);
  effects.Clear();
  EXPECT_EQ(dd.Confirm(), -1);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "ﾌｧｲﾙ名に使用できない文字が含まれています。\n" + wave.toStdString());
  dd.findChild<QLineEdit*>("output")->setText(tilde);
  EXPECT_EQ(dd.Confirm(), 0);
  EXPECT_EQ(detail.output_file, tilde_cp932);

  for (const char* f : {"job", "parameters", "folder"}) d->findChild<QLineEdit*>(f)->setText(tilde);
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  ASSERT_TRUE(d->Execute());
  ASSERT_TRUE(done.wait(5000));
  const std::vector<unsigned char> body = service.LastBody(common::TVLK_RECID_COM_START);
  ASSERT_EQ(body.size(), common::kStartBodySize);
  common::TVLK_START_BODY b;
  std::memcpy(&b, body.data(), sizeof b);
  EXPECT_EQ(common::FieldText(b.Command), tilde_cp932);
  EXPECT_EQ(common::FieldText(b.Parameters), tilde_cp932);
}

TEST_F(FrameTest, ASilentServerShowsTheMessageAndTheMonitorReconnects) {
  settings.auto_reconnect = true;
  Open();
  ASSERT_TRUE(Cycle());
  service.silent = true;
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  EXPECT_EQ(failures.at(0).at(0).value<Failure>().message, 202) << "a read that times out is a line error";
  EXPECT_EQ(failures.at(0).at(0).value<Failure>().detail1, 1u);
  EXPECT_NE(MonitorProbe(*window).reconnectDialog(), nullptr);
  EXPECT_TRUE(effects.messages.empty()) << "no box while reconnecting";
  service.silent = false;
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(cycle.wait(10000));
  EXPECT_EQ(MonitorProbe(*window).reconnectDialog(), nullptr);
  EXPECT_EQ(Rows(window->jobWindow()).size(), 6u);
}

// The reconnection window says only that it reconnects, with its
// キャンセル, and stands centred over the main window.
TEST_F(FrameTest, TheReconnectionWindowStandsCentredOverTheMainWindow) {
  settings.auto_reconnect = true;
  Open();
  window->setGeometry(100, 80, 900, 600);
  ASSERT_TRUE(Cycle());
  service.silent = true;
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  QDialog* d = reinterpret_cast<QDialog*>(MonitorProbe(*window).reconnectDialog());
  ASSERT_NE(d, nullptr);
  QStringList texts;
  for (const QLabel* l : d->findChildren<QLabel*>())
    if (!l->text().isEmpty()) texts << l->text();
  EXPECT_EQ(texts, QStringList{QString("TAVOサーバと再接続しています")});
  QStringList buttons;
  for (const QPushButton* b : d->findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_EQ(buttons, QStringList{QString("キャンセル")});
  const QRect main = window->frameGeometry(), own = d->frameGeometry();
  EXPECT_LE(std::abs(own.center().x() - main.center().x()), 1) << own.x() << " in " << main.x() << "+" << main.width();
  EXPECT_LE(std::abs(own.center().y() - main.center().y()), 1) << own.y() << " in " << main.y() << "+" << main.height();
  service.silent = false;
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(cycle.wait(10000));
}

TEST_F(FrameTest, GarbledRepliesEndInTheirMessageWithoutAutomaticReconnection) {
  settings.auto_reconnect = false;
  Open();
  ASSERT_TRUE(Cycle());
  struct Case {
    fake::FakeService::Fault fault;
    int message;
  };
  for (const Case& c : {Case{fake::FakeService::Fault::kGarbled, 208}, Case{fake::FakeService::Fault::kLong, 208},
                        Case{fake::FakeService::Fault::kCloseMid, 201}}) {
    effects.Clear();
    service.fault = c.fault;
    QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
    window->StartJobPoll(false);
    ASSERT_TRUE(failures.wait(5000));
    EXPECT_EQ(effects.LastNumber(), c.message);
    // The next poll connects again.
    ASSERT_TRUE(Cycle());
  }
}

TEST_F(FrameTest, TheLowDiskFlagShowsMessage9) {
  service.low_disk = true;
  Open();
  ASSERT_TRUE(Cycle());
  EXPECT_TRUE(effects.Shown(9));
}

// A Gantt chart and a search result open large enough to work in (three
// quarters of the frame's area, not their contents' few pixels), and
// 重ねて表示 lays every window out one title bar apart over the area
// instead of shrinking them into its corner.
TEST_F(FrameTest, NewWindowsAndTheCascadeTakeTheirSizeFromTheArea) {
  Open();
  ASSERT_TRUE(Cycle());
  QMdiArea* area = window->findChild<QMdiArea*>();
  ASSERT_NE(area, nullptr);
  const QSize room = area->viewport()->size();
  auto large = [&](QWidget* w) {
    return w->width() >= room.width() / 2 && w->height() >= room.height() / 2 &&
           QRect(QPoint(0, 0), room).contains(w->geometry());
  };
  ASSERT_TRUE(window->RunCommand(cmd::kGantt));
  GanttWindow* chart = MonitorProbe(*window).ganttWindow();
  ASSERT_NE(chart, nullptr);
  EXPECT_TRUE(large(chart)) << chart->width() << "x" << chart->height() << " in " << room.width() << "x"
                            << room.height();
  SearchCondition ended;
  ended.state = 1;
  ListWindow* found = window->OpenSearchWindow(ListType::Jobs, ended);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(large(found)) << found->width() << "x" << found->height();
  EXPECT_NE(found->pos(), chart->pos()) << "a new window one step on";
  gt::SaveScreenshot(window.get(), "tvmonitor-new-windows");

  ASSERT_TRUE(window->RunCommand(cmd::kCascade));
  std::vector<QPoint> corners;
  for (QMdiSubWindow* s : area->subWindowList()) {
    if (!s->isVisible() || s->isMinimized()) continue;
    EXPECT_TRUE(large(s)) << s->windowTitle().toStdString() << " " << s->width() << "x" << s->height();
    corners.push_back(s->pos());
  }
  EXPECT_GE(corners.size(), 3u);
  std::sort(corners.begin(), corners.end(), [](QPoint a, QPoint b) { return a.y() < b.y(); });
  EXPECT_EQ(std::unique(corners.begin(), corners.end()), corners.end()) << "one step apart";
  EXPECT_EQ(area->activeSubWindow(), found) << "the active window stays on top";
  gt::SaveScreenshot(window.get(), "tvmonitor-cascade");
}

// The CSV save dialog's row of output columns sits below the file
// dialog's own controls: its label and its two choices overlap nothing.
TEST_F(FrameTest, TheCsvSaveDialogsColumnChoiceOverlapsNothing) {
  Open();
  CsvSaveDialog d(window.get());
  d.show();
  QTest::qWait(20);
  gt::SaveScreenshot(&d, "tvmonitor-csv-save");
  QLabel* label = nullptr;
  for (QLabel* l : d.findChildren<QLabel*>())
    if (l->text().startsWith(U("出力項目"))) label = l;
  ASSERT_NE(label, nullptr);
  std::vector<QWidget*> row{label};
  for (QRadioButton* r : d.findChildren<QRadioButton*>()) row.push_back(r);
  ASSERT_EQ(row.size(), 3u);
  auto at = [&](QWidget* w) { return QRect(w->mapTo(&d, QPoint(0, 0)), w->size()); };
  for (QWidget* mine : row) {
    EXPECT_TRUE(mine->isVisible());
    for (QWidget* other : d.findChildren<QWidget*>()) {
      if (other == mine || !other->isVisible() || other->isAncestorOf(mine) || mine->isAncestorOf(other) ||
          other->parentWidget() != &d)
        continue;
      EXPECT_FALSE(at(mine).intersects(at(other)))
          << mine->metaObject()->className() << " " << mine->property("text").toString().toStdString() << " over "
          << other->metaObject()->className() << " " << other->objectName().toStdString();
    }
  }
}

// A queue search's title counts the jobs it found that the schedule
// started (kinds 1 to 3), not every job of the queue; a later poll titles
// it again with the count of that moment.
TEST_F(FrameTest, AQueueSearchTitleCountsTheScheduledJobsItFound) {
  struct Q {
    DWORD no;
    const char* queue;
    int start_kind;
  } const kQueued[] = {{11, "Q1", 0}, {12, "Q1", 2}, {13, "Q1", 3}, {14, "Q2", 1}, {15, "Q2", 0}};
  for (const Q& q : kQueued) {
    common::TAV_QUEUEJOB_INFO r = fake::Queued(q.no, 0, q.queue, "/jobs/q.sh");
    r.StartKind = q.start_kind;
    service.queued.push_back(r);
  }
  Open();
  ASSERT_TRUE(Cycle());
  SearchCondition in_q1;
  in_q1.queue = TextCondition::Parse("Q1");
  ListWindow* q1 = window->OpenSearchWindow(ListType::Queue, in_q1);
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(Rows(q1), (std::vector<RowKey>{1, 11, 12, 13}));
  EXPECT_EQ(q1->windowTitle(), U("検索結果 - 1　Q1（2/-）"));
  SearchCondition in_q2;
  in_q2.queue = TextCondition::Parse("q2");
  EXPECT_EQ(window->OpenSearchWindow(ListType::Queue, in_q2)->windowTitle(), U("検索結果 - 2　q2（1/-）"));
  // A further condition: only what the window found counts.
  in_q1.job_name = TextCondition::Parse("job1");
  EXPECT_EQ(window->OpenSearchWindow(ListType::Queue, in_q1)->windowTitle(), U("検索結果 - 3　Q1（0/-）"));
  // One scheduled job leaves the queue.
  service.queued.erase(std::remove_if(service.queued.begin(), service.queued.end(),
                                      [](const common::TAV_QUEUEJOB_INFO& r) { return r.JobNo == 12; }),
                       service.queued.end());
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(q1->windowTitle(), U("検索結果 - 1　Q1（1/-）"));
}

TEST_F(FrameTest, SearchWindowsChainFollowThePollAndHandTheirConditionsOn) {
  Open();
  ASSERT_TRUE(Cycle());
  SearchCondition accounts;
  accounts.business = TextCondition::Parse(kAccounts);
  QStringList statuses;
  QObject::connect(window.get(), &MonitorWindow::statusShown, [&](const QString& t) { statuses << t; });
  ListWindow* first = window->OpenSearchWindow(ListType::Jobs, accounts);
  // "検索中..." while the matching runs, then the count found.
  EXPECT_EQ(statuses, (QStringList{U("検索中..."), QString(), U("5 件見つかりました。(検索結果 - 1)")}));
  EXPECT_EQ(Rows(first), (std::vector<RowKey>{2, 3, 4, 5, 6}));
  EXPECT_EQ(first->windowTitle(), U("検索結果 - 1"));
  SearchCondition ended;
  ended.state = 1;
  ListWindow* second = window->OpenSearchWindow(ListType::Jobs, ended, first);
  EXPECT_EQ(Rows(second), (std::vector<RowKey>{2, 4, 6}));
  EXPECT_EQ(second->filter()->sourceModel(), first->filter());
  EXPECT_EQ(window->ConditionChain(second).size(), 2u);
  // Job 3 ends: both follow at the next poll.
  service.jobs[2].fixed.Status = 1;
  service.jobs[2].fixed.EndTime = service.server_time;
  ASSERT_TRUE(Cycle(false));
  EXPECT_EQ(second->filter()->sourceModel(), first->filter());
  EXPECT_EQ(Rows(first), (std::vector<RowKey>{2, 3, 4, 5, 6}));
  EXPECT_EQ(Rows(second), (std::vector<RowKey>{2, 3, 4, 6}));
  // The first closes: the second takes its condition and its source.
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(window->searchWindows().size(), 1u);
  EXPECT_EQ(second->conditions.size(), 2u);
  EXPECT_EQ(second->source, nullptr);
  EXPECT_EQ(Rows(second), (std::vector<RowKey>{2, 3, 4, 6}));
  // The queue searches: one window per queue, titled with its count.
  EXPECT_EQ(window->SearchAllQueues(), 2);
  const std::vector<ListWindow*> all = window->searchWindows();
  EXPECT_EQ(all[1]->windowTitle(), U("検索結果 - 3　Q1（0/-）")) << "its one job was not started by the schedule";
  EXPECT_EQ(Rows(all[2]), std::vector<RowKey>{});
}

// The detail window of job 5 lists job 7, the message pane saying
// "詳細を検索中..." while the jobs are collected and then how many were
// found; the trace records the window with its title. A job without
// started jobs gets message 55; a job that says it has some but none is
// in the store also leaves "詳細ﾚｺｰﾄﾞなし" in the trace.
// Two detail windows and a search made over one of them: the detail
// windows are kept topmost first, each window made in the same second
// keeps an identity of its own, and the next connection rebuilds the
// search over its rebuilt detail window.
TEST_F(FrameTest, ASearchOverADetailWindowComesBackWithIt) {
  service.jobs[2].fixed.HasChildren = 1;  // job 3 started job 6
  service.jobs[5].fixed.ParentJobNo = service.jobs[5].fixed.RootJobNo = 3;
  settings.auto_reconnect = false;
  Open();
  ASSERT_TRUE(Cycle());
  Select(window->jobWindow(), 5);
  ListWindow* of5 = window->OpenDetailWindow();
  ASSERT_NE(of5, nullptr);
  Select(window->jobWindow(), 3);
  ListWindow* of3 = window->OpenDetailWindow();
  ASSERT_NE(of3, nullptr);
  EXPECT_NE(of5->created(), of3->created());
  SearchCondition ended;
  ended.state = 0;
  ListWindow* found = window->OpenSearchWindow(ListType::Jobs, ended, of5);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Rows(found), std::vector<RowKey>{7});
  EXPECT_NE(found->created(), of5->created());
  const DWORD created5 = of5->created();
  // Job 5's window is brought to the top before the connection ends.
  window->findChild<QMdiArea*>()->setActiveSubWindow(of5);
  window->DisconnectByKey();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<DWORD> kept;
  for (const DetailLayout& l : LoadDetailLayout(folder + "tvlkdwnd.env")) kept.push_back(l.parent.job_no);
  EXPECT_EQ(kept, (std::vector<DWORD>{5, 3})) << "topmost first";
  ASSERT_TRUE(Cycle());
  ListWindow* back5 = nullptr;
  for (ListWindow* d : window->detailWindows())
    if (d->created() == created5) back5 = d;
  ASSERT_NE(back5, nullptr);
  EXPECT_EQ(window->detailWindows().size(), 2u);
  ASSERT_EQ(window->searchWindows().size(), 1u);
  ListWindow* again = window->searchWindows()[0];
  EXPECT_EQ(again->source, back5);
  EXPECT_EQ(Rows(again), std::vector<RowKey>{7});
}

TEST_F(FrameTest, DetailWindowsListTheStartedJobsAndComeBackFromTheirLayoutFile) {
  service.jobs[2].fixed.HasChildren = 1;  // job 3: none in the store
  settings.trace = true;
  Open();
  ASSERT_TRUE(Cycle());
  QStringList statuses;
  QObject::connect(window.get(), &MonitorWindow::statusShown, [&](const QString& t) { statuses << t; });
  Select(window->jobWindow(), 5);
  ListWindow* detail = window->OpenDetailWindow();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(Rows(detail), std::vector<RowKey>{7});
  const QString title = detail->windowTitle();
  EXPECT_TRUE(title.startsWith(U("詳細 - ［経理 "))) << title.toStdString();
  EXPECT_EQ(statuses, (QStringList{U("詳細を検索中..."), QString(), U("1 件見つかりました。(") + title + ")"}));
  EXPECT_EQ(MonitorProbe(*window).statusText(), U("1 件見つかりました。(") + title + ")");
  detail->setGeometry(20, 30, 400, 200);
  // A job without started jobs: message 55.
  Select(window->jobWindow(), 1);
  EXPECT_EQ(window->OpenDetailWindow(), nullptr);
  EXPECT_TRUE(effects.Shown(55));
  effects.messages.clear();
  Select(window->jobWindow(), 3);
  EXPECT_EQ(window->OpenDetailWindow(), nullptr);
  EXPECT_TRUE(effects.Shown(55));
  ASSERT_TRUE(Cycle(false));  // the worker has written the records before the cycle's answer
  std::vector<std::pair<std::string, std::string>> records;
  for (const TraceEntry& e : ReadTraceEntries(folder + "TVMONITOR.LOG"))
    if (e.comment.rfind(platform::gui::ToCp932(U("詳細")), 0) == 0)
      records.emplace_back(e.type, e.comment + "|" + e.data);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"INFORMATION", platform::gui::ToCp932(U("詳細ｳｨﾝﾄﾞｳ作成|") + title)},
      {"ERROR      ", platform::gui::ToCp932(U("詳細ﾚｺｰﾄﾞなし|"))},
  };
  EXPECT_EQ(records, want);
  window.reset();  // the layout files are written at the end
  Open();
  ASSERT_TRUE(Cycle());
  ASSERT_EQ(window->detailWindows().size(), 1u);
  ListWindow* back = window->detailWindows()[0];
  EXPECT_EQ(back->parent.job_no, 5u);
  EXPECT_EQ(back->geometry().topLeft(), QPoint(20, 30));
  // Its parent leaves the store: the window closes.
  service.jobs.erase(service.jobs.begin() + 4);
  ASSERT_TRUE(Cycle(true));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window->detailWindows().empty());
}

// The end of a connection closes the windows the next connection's first
// cycle rebuilds from the layout files, so none comes back twice: after a
// disconnect by key and after a line error alike.
TEST_F(FrameTest, AnEndedConnectionClosesTheWindowsItsNextFirstCycleRebuilds) {
  settings.auto_reconnect = false;
  Open();
  ASSERT_TRUE(Cycle());
  Select(window->jobWindow(), 5);
  ASSERT_NE(window->OpenDetailWindow(), nullptr);
  for (const bool by_key : {true, false}) {
    SCOPED_TRACE(by_key ? "disconnected by key" : "line error");
    if (by_key) {
      window->DisconnectByKey();
    } else {
      service.silent = true;
      QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
      window->StartJobPoll(false);
      ASSERT_TRUE(failures.wait(5000));
      service.silent = false;
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window->detailWindows().empty());
    EXPECT_EQ(window->windowTitle(), "TAVO/TavoWatch");
    ASSERT_TRUE(Cycle());
    EXPECT_EQ(window->detailWindows().size(), 1u);
    EXPECT_EQ(window->windowTitle(), "TAVO/TavoWatch - SRV1");
  }
  // An exit after a disconnect keeps the layout the disconnect wrote.
  window->DisconnectByKey();
  window.reset();
  Open();
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(window->detailWindows().size(), 1u);
}

// With tracing on, the end of a poll cycle records the monitor windows'
// refresh and the two counts it shows.
TEST_F(FrameTest, ACyclesEndLeavesTheWindowsRecords) {
  settings.trace = true;
  Open();
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(Cycle(false));  // the worker has written the first cycle's records
  std::vector<std::string> got;
  for (const TraceEntry& e : ReadTraceEntries(folder + "TVMONITOR.LOG"))
    if (e.comment == platform::gui::ToCp932(U("監視ｳｨﾝﾄﾞｳ再表示")) ||
        e.comment == platform::gui::ToCp932(U("ｼﾞｮﾌﾞ情報件数")))
      got.push_back(e.comment);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], platform::gui::ToCp932(U("監視ｳｨﾝﾄﾞｳ再表示")));
  EXPECT_EQ(got[1], platform::gui::ToCp932(U("ｼﾞｮﾌﾞ情報件数")));
  EXPECT_EQ(got[2], platform::gui::ToCp932(U("ｼﾞｮﾌﾞ情報件数")));
}

// The windows rebuilt from the layout files leave their records in the
// new connection's trace; a detail window whose parent has no started job
// left is dropped with its own record.
TEST_F(FrameTest, RebuiltWindowsLeaveTheirRecords) {
  settings.trace = true;
  Open();
  ASSERT_TRUE(Cycle());
  Select(window->jobWindow(), 5);
  ASSERT_NE(window->OpenDetailWindow(), nullptr);
  ASSERT_NE(window->OpenSearchWindow(ListType::Jobs, SearchCondition{}, nullptr), nullptr);
  const auto records = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const TraceEntry& e : ReadTraceEntries(folder + "TVMONITOR.LOG"))
      if (e.comment.find(platform::gui::ToCp932(U("ｳｨﾝﾄﾞｳ作成"))) != std::string::npos ||
          e.comment == platform::gui::ToCp932(U("詳細ﾚｺｰﾄﾞなし")))
        out.emplace_back(e.type, e.comment);
    return out;
  };
  window->DisconnectByKey();
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(Cycle(false));  // the worker has written the records before the cycle's answer
  EXPECT_EQ(records(), (std::vector<std::pair<std::string, std::string>>{
                           {"INFORMATION", platform::gui::ToCp932(U("詳細ｳｨﾝﾄﾞｳ作成"))},
                           {"INFORMATION", platform::gui::ToCp932(U("検索ｳｨﾝﾄﾞｳ作成"))}}));
  window->DisconnectByKey();
  service.jobs.erase(service.jobs.begin() + 6);  // job 7, the one job 5 started
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(Cycle(false));
  EXPECT_TRUE(window->detailWindows().empty());
  EXPECT_EQ(records(), (std::vector<std::pair<std::string, std::string>>{
                           {"NORMAL     ", platform::gui::ToCp932(U("詳細ﾚｺｰﾄﾞなし"))},
                           {"INFORMATION", platform::gui::ToCp932(U("検索ｳｨﾝﾄﾞｳ作成"))}}));
}

// A right click in the mark cells explains the marks; past them a job
// search-result window shows its conditions, a queue list nothing.
TEST_F(FrameTest, ARightClickExplainsTheMarksOrShowsAJobSearchsConditions) {
  Open();
  ASSERT_TRUE(Cycle());
  ListWindow* jobs = window->OpenSearchWindow(ListType::Jobs, SearchCondition{}, nullptr);
  ListWindow* queue = window->OpenSearchWindow(ListType::Queue, SearchCondition{}, nullptr);
  ASSERT_NE(jobs, nullptr);
  ASSERT_NE(queue, nullptr);
  struct Case {
    ListWindow* w;
    bool in_marks;
    std::size_t dialogs;
  };
  for (const Case& c : {Case{jobs, true, 1}, Case{jobs, false, 1}, Case{queue, true, 1}, Case{queue, false, 0}}) {
    effects.dialogs.clear();
    window->findChild<QMdiArea*>()->setActiveSubWindow(c.w);
    auto* v = c.w->view();
    const int x = c.in_marks ? 1 : 12 * v->CharWidth();
    emit v->customContextMenuRequested(QPoint(x, v->fontMetrics().height() * 2));
    EXPECT_EQ(effects.dialogs.size(), c.dialogs) << (c.w == jobs ? "jobs " : "queue ") << c.in_marks;
  }
}

// The column dialogs open centred; a queue list is offered its seven kinds
// only; the width's arrows step within the kind's range and OK refuses a
// typed width outside it with 167.
TEST_F(FrameTest, TheColumnDialogsOfferTheirKindsAndCheckTheWidth) {
  const auto centred = [](QDialog& d) {
    const QRect screen = d.screen()->availableGeometry();
    return std::abs(d.x() - screen.x() - (screen.width() - d.width()) / 2) <= 8 &&
           std::abs(d.y() - screen.y() - (screen.height() - d.height()) / 2) <= 1;
  };
  for (const ListType type : {ListType::Jobs, ListType::Queue}) {
    ColumnDialog d(effects, nullptr, type, DefaultColumns(type));
    EXPECT_TRUE(centred(d));
    QStringList offered;
    for (QListWidget* l : d.findChildren<QListWidget*>())
      for (int i = 0; i < l->count(); ++i) offered << l->item(i)->text();
    EXPECT_EQ(offered.size(), type == ListType::Jobs ? 19 : 7);
    EXPECT_EQ(offered.join("|").contains(U("日付")), type == ListType::Jobs) << "a queue list has no date column";
  }
  struct Case {
    const char* typed;
    bool accepted;
  };
  Open();                                       // a dialog's message also stands in the frame's message pane
  ColumnWidthDialog w(effects, nullptr, 7, 8);  // ユーザ名: 6 to 40
  EXPECT_TRUE(centred(w));
  for (const Case& c : {Case{"5", false}, Case{"6", true}, Case{"40", true}, Case{"41", false}, Case{"x", false}}) {
    effects.Clear();
    EXPECT_EQ(w.Confirm(U(c.typed)), c.accepted) << c.typed;
    EXPECT_EQ(effects.Shown(167), !c.accepted) << c.typed;
  }
  EXPECT_EQ(MonitorProbe(*window).statusText(), MonitorMessages().Text(167));
  auto* edit = w.findChild<QLineEdit*>("width");
  ASSERT_NE(edit, nullptr);
  auto* up = w.findChild<QWidget*>("spin")->findChild<QToolButton*>("up");
  auto* down = w.findChild<QWidget*>("spin")->findChild<QToolButton*>("down");
  edit->setText("40");
  up->click();
  EXPECT_EQ(edit->text(), "40") << "the arrows stop at the kind's maximum";
  edit->setText("6");
  down->click();
  EXPECT_EQ(edit->text(), "6") << "and at its minimum";
  up->click();
  EXPECT_EQ(edit->text(), "7");
}

// Command 530 over a search result and a detail window: the chart is
// titled with the list's window and starts on the day of the list's first
// job; one chart at a time (another list's command does nothing, the same
// list's brings its chart back to the top).
TEST_F(FrameTest, TheGanttChartOfASearchOrDetailWindowStartsOnItsFirstJobsDay) {
  const std::time_t three_days_ago = std::time_t(service.server_time) - 3 * 86400;
  service.jobs[1].fixed.StartTime = static_cast<DWORD>(three_days_ago);          // job 2, ended
  service.jobs[6].fixed.StartTime = static_cast<DWORD>(three_days_ago - 86400);  // job 7, job 5's
  Open();
  ASSERT_TRUE(Cycle());
  const auto same_date = [](const std::tm& a, std::time_t t) {
    std::tm b{};
    localtime_r(&t, &b);
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  };
  SearchCondition ended;
  ended.state = 1;
  ListWindow* search = window->OpenSearchWindow(ListType::Jobs, ended);
  ASSERT_EQ(Rows(search), (std::vector<RowKey>{2, 4, 6}));
  search->mdiArea()->setActiveSubWindow(search);
  ASSERT_TRUE(window->RunCommand(cmd::kGantt));
  GanttWindow* chart = MonitorProbe(*window).ganttWindow();
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->windowTitle(), U("ガントチャート - ［検索結果 - 1］"));
  EXPECT_TRUE(same_date(chart->chart()->day().start, three_days_ago)) << "the day of job 2, the list's first";
  // The job list's command: the search result keeps the one chart.
  search->mdiArea()->setActiveSubWindow(window->jobWindow());
  EXPECT_EQ(window->OpenGanttWindow(), nullptr);
  EXPECT_EQ(MonitorProbe(*window).ganttWindow(), chart);
  // The search result's command again: its chart on top.
  search->mdiArea()->setActiveSubWindow(search);
  EXPECT_EQ(window->OpenGanttWindow(), chart);
  EXPECT_EQ(search->mdiArea()->activeSubWindow(), chart);
  chart->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(MonitorProbe(*window).ganttWindow(), nullptr);
  // A detail window's chart: job 5's started job 7, a day earlier still.
  Select(window->jobWindow(), 5);
  ListWindow* detail = window->OpenDetailWindow();
  ASSERT_NE(detail, nullptr);
  search->mdiArea()->setActiveSubWindow(detail);
  chart = window->OpenGanttWindow();
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->windowTitle(), U("ガントチャート - ［%1］").arg(detail->windowTitle()));
  EXPECT_TRUE(same_date(chart->chart()->day().start, three_days_ago - 86400));
}

// New jobs bring the job monitor window to the end of its list, where the
// newest stand; a cycle without new jobs leaves it where the user scrolled.
TEST_F(FrameTest, NewJobsShowAtTheEndOfTheMonitorWindow) {
  const DWORD now = service.server_time;
  for (DWORD i = 8; i <= 120; ++i) {
    common::ClientJobRecord j = fake::Job(i, 1);
    j.fixed.StartTime = now - 60;
    j.fixed.EndTime = now - 30;
    service.jobs.push_back(j);
  }
  Open();
  window->jobWindow()->resize(600, 200);
  ASSERT_TRUE(Cycle());
  QCoreApplication::processEvents();
  ListView* v = window->jobView();
  const auto shown = [&](RowKey job) {
    const QAbstractItemModel* m = v->model();
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->index(r, 0).data(platform::gui::KeyRole).toULongLong() == job)
        return v->viewport()->rect().intersects(v->visualRect(m->index(r, 0)));
    return false;
  };
  EXPECT_TRUE(shown(120)) << "the newest job";
  EXPECT_FALSE(shown(1));
  v->scrollToTop();
  ASSERT_TRUE(Cycle(false));
  QCoreApplication::processEvents();
  EXPECT_TRUE(shown(1)) << "nothing new: the list stays where it was";
  service.jobs.push_back(fake::Job(121, 0));
  ASSERT_TRUE(Cycle(false));
  QCoreApplication::processEvents();
  EXPECT_TRUE(shown(121));
}

// A busy server in the first cycle: asked again at once, the status pane
// counting the retries, until the lists come; later busy answers keep them.
TEST_F(FrameTest, ABusyServerIsAskedAgainInTheFirstCycleOnly) {
  service.busy_answers = 2;
  Open();
  QStringList statuses;
  QObject::connect(window.get(), &MonitorWindow::receiveProgress, [&](int what, long) {
    if (what == 4) statuses << MonitorProbe(*window).statusText();
  });
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(statuses, (QStringList{U("リトライ中(1)..."), U("リトライ中(2)...")}));
  EXPECT_EQ(window->jobs()->rowCount(), 7);
  service.busy_answers = 1;
  ASSERT_TRUE(Cycle(false));
  EXPECT_EQ(MonitorProbe(*window).statusText(),
            U("他のプロセスがアクセス中のため、ジョブ情報を取得できませんでした。"));
  EXPECT_EQ(window->jobs()->rowCount(), 7) << "the lists stay";
  EXPECT_EQ(statuses.size(), 2) << "no retry outside the first cycle";
  EXPECT_TRUE(effects.messages.empty());
}

TEST_F(FrameTest, TheMarkCellsDoubleClickOpensTheViewerTheOutputOrSaysWhyNot) {
  Open();
  ASSERT_TRUE(Cycle());
  ListWindow* jobs = window->jobWindow();
  const auto double_click = [&](DWORD job, bool mark_cell) {
    Select(jobs, job);
    emit jobs->view()->doubleClicked(jobs->view()->currentIndex().siblingAtColumn(mark_cell ? 0 : 2));
  };
  double_click(2, true);  // a job net: its viewer, from the program folder
  ASSERT_EQ(effects.starts.size(), 1u);
  EXPECT_EQ(effects.starts[0].program, folder + "tvnetwatch");
  EXPECT_FALSE(effects.starts[0].user_chosen);
  double_click(1, true);  // neither: message 53
  EXPECT_TRUE(effects.Shown(53));
  double_click(5, false);  // elsewhere: the detail window
  ASSERT_EQ(window->detailWindows().size(), 1u);
  EXPECT_EQ(Rows(window->detailWindows()[0]), std::vector<RowKey>{7});
  // The viewers this monitor started close with it, only they.
  window->CloseNetViewers();
  EXPECT_EQ(effects.stopped.size(), 1u);
}

TEST_F(FrameTest, PrintsAndExportsHoldTheRowsOfTheActiveList) {
  Open();
  ASSERT_TRUE(Cycle());
  SearchCondition c;
  c.job_name = TextCondition::Parse("job1");
  ListWindow* found = window->OpenSearchWindow(ListType::Jobs, c);
  ASSERT_EQ(window->ActiveJobListWindow(), found);
  const QString csv = dir.filePath("jobs.csv"), pdf = dir.filePath("jobs.pdf");
  // The export shows its progress window while it writes, then the main
  // window is usable again.
  QSignalSpy progress(window.get(), &MonitorWindow::progressShown);
  ASSERT_TRUE(MonitorProbe(*window).ExportListCsv(csv));
  ASSERT_EQ(progress.count(), 1);
  EXPECT_EQ(progress.at(0).at(0).toString(), U("保存"));
  EXPECT_EQ(progress.at(0).at(1).toString(), U("保存中..."));
  EXPECT_EQ(progress.at(0).at(2).toString(), found->windowTitle());
  EXPECT_TRUE(window->isEnabled());
  EXPECT_EQ(window->findChildren<AbortDialog*>().size(), 0);
  std::ifstream f(csv.toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(),
            CsvHeading(settings.job_set, false) + CsvLine(*MonitorProbe(*window).FindJob(1), settings.job_set, false));
  // A name with no faithful CP932 form is refused, and nothing written
  // under the full-width tilde's name.
  effects.Clear();
  EXPECT_FALSE(MonitorProbe(*window).ExportListCsv(dir.filePath(QString::fromUtf8("wave\u301Cdash.csv"))));
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_TRUE(QString::fromStdString(effects.messages[0].text).endsWith(QString::fromUtf8("wave\u301Cdash.csv")));
  EXPECT_FALSE(QFile::exists(dir.filePath(QString::fromUtf8("wave\uFF5Edash.csv"))));
  ASSERT_TRUE(MonitorProbe(*window).PrintListPdf(pdf));
  EXPECT_EQ(MonitorProbe(*window).printedJobs(), std::vector<DWORD>{1});
  // Every page numbered; margins that leave room for one record a page.
  window->jobWindow()->mdiArea()->setActiveSubWindow(window->jobWindow());
  MonitorProbe(*window).printOptions() = PrintOptions{7, 90, 90, 10};
  ASSERT_TRUE(MonitorProbe(*window).PrintListPdf(dir.filePath("paged.pdf")));
  EXPECT_EQ(MonitorProbe(*window).printedPages(),
            (std::vector<std::string>{"Page:1", "Page:2", "Page:3", "Page:4", "Page:5", "Page:6", "Page:7"}));
  // Several marked entries: only those, in list order.
  MonitorProbe(*window).printOptions() = PrintOptions{};
  platform::gui::SelectKeys(window->jobView(), {4, 2});
  ASSERT_TRUE(MonitorProbe(*window).PrintListPdf(dir.filePath("marked.pdf")));
  EXPECT_EQ(MonitorProbe(*window).printedJobs(), (std::vector<DWORD>{2, 4}));
}

// The editor chosen for the output (EditSel 1) but none named: message 94,
// and the viewer does not open in its place.
TEST_F(FrameTest, AnEditorChosenButNotNamedSaysItCannotStart) {
  const std::string share = ServerShare(folder + "out/");
  std::ofstream(share + "J4.tmp", std::ios::binary) << "kept output\n";  // job 4 keeps its output as J4
  for (const char* edit : {"", "   "}) {
    SCOPED_TRACE(std::string("editor '") + edit + "'");
    settings.edit_sel = true;
    settings.edit = edit;
    Open();
    ASSERT_TRUE(Cycle());
    effects.messages.clear();
    Select(window->jobWindow(), 4);
    std::unique_ptr<StdoutDialog> d(window->OpenStdout());
    EXPECT_EQ(d, nullptr) << "the viewer opened in the editor's place";
    ASSERT_EQ(effects.messages.size(), 1u);
    EXPECT_EQ(effects.messages[0].number, 94);
    window.reset();
  }
}

// A discard that cannot delete the output file: message 93 and an error
// record with the file's path.
TEST_F(FrameTest, AFailedDiscardOfTheOutputLeavesItsRecord) {
  const std::string share = ServerShare(folder + "out/");
  const std::string kept = share + "J4.tmp";
  std::ofstream(kept, std::ios::binary) << "kept output\n";  // job 4 keeps its output as J4
  settings.trace = true;
  Open();
  ASSERT_TRUE(Cycle());
  Select(window->jobWindow(), 4);
  std::unique_ptr<StdoutDialog> d(window->OpenStdout());
  ASSERT_NE(d, nullptr);
  // The file gives way to a folder with something in it, which no unlink
  // takes away.
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  std::ofstream(kept + "/inside") << "x";
  d->set_confirm([] { return true; });
  EXPECT_FALSE(d->Discard());
  EXPECT_TRUE(effects.Shown(93));
  d.reset();
  ASSERT_TRUE(Cycle(false));  // the worker has written the record before the cycle's answer
  std::vector<std::pair<std::string, std::string>> records;
  for (const TraceEntry& e : ReadTraceEntries(folder + "TVMONITOR.LOG"))
    if (e.comment == platform::gui::ToCp932(U("標準出力破棄ｴﾗｰ"))) records.emplace_back(e.type, e.data);
  EXPECT_EQ(records, (std::vector<std::pair<std::string, std::string>>{{"ERROR      ", "\\\\SRV1\\TAVSOUT\\J4.tmp"}}))
      << "the file as the share names it";
}

// The print command draws a page per turn of the event loop under its
// progress window; the window's cancel, or the program-wide cancel, stops
// it and leaves no document.
// Command 513 on the jobs of the output cases: the viewer shows the kept
// output (or the file a named output's holder names); a job without an
// output name, a holder without a name and a missing file give their
// messages and open no window.
TEST_F(FrameTest, TheOutputViewerShowsTheKeptOutputOrSaysWhyNot) {
  const std::string share = ServerShare(folder + "out/");
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(share + "J4.tmp", "kept output\n");
  write(share + "J9.tmp", "\r\nsecond line\r\n");
  write(share + "user.log", "the user's own file\n");
  write(share + "J10.tmp", share + "user.log\r\n");
  struct Case {
    DWORD job;
    std::uint16_t flags;
    const char* name;  // the record's output name
    int message;       // 0: the viewer opens
    const char* text;  // what it shows
    bool discard;      // "ﾃﾞｰﾀ破棄" usable
  };
  const Case kCases[] = {
      {4, 0x1000, "J4", 0, "kept output", true}, {8, 0x1000, "", 52, "", false},
      {9, 0x1000 | 0x800, "J9", 91, "", false},  {10, 0x1000 | 0x800, "J10", 0, "the user's own file", false},
      {11, 0x1000, "J11", 91, "", false},
  };
  // A name without the kept-output bit: for the mark cell's double-click.
  common::ClientJobRecord plain = fake::Job(12, 1, "/jobs/out.sh");
  common::SetFieldText(plain.fixed.OutputName, "J12");
  service.jobs.push_back(plain);
  for (const Case& c : kCases) {
    if (c.job <= 7) continue;
    common::ClientJobRecord j = fake::Job(c.job, 1, "/jobs/out.sh");
    j.fixed.JobFlags = c.flags;
    common::SetFieldText(j.fixed.OutputName, c.name);
    common::SetFieldText(j.fixed.BusinessName, kAccounts);
    service.jobs.push_back(j);
  }
  settings.trace = true;
  Open();
  ASSERT_TRUE(Cycle());
  ListWindow* jobs = window->jobWindow();
  for (const Case& c : kCases) {
    effects.messages.clear();
    Select(jobs, c.job);
    std::unique_ptr<StdoutDialog> d(window->OpenStdout());
    if (c.message != 0) {
      EXPECT_EQ(d, nullptr) << c.job;
      ASSERT_EQ(effects.messages.size(), 1u) << c.job;
      EXPECT_EQ(effects.messages[0].number, c.message) << c.job;
      EXPECT_FALSE(effects.messages[0].text.empty()) << c.job;
      continue;
    }
    ASSERT_NE(d, nullptr) << c.job;
    EXPECT_TRUE(effects.messages.empty()) << c.job << " " << effects.messages[0].number;
    EXPECT_EQ(d->text().trimmed(), U(c.text)) << c.job;
    EXPECT_EQ(d->pageLabel(), "P.1");
    EXPECT_EQ(d->discardable(), c.discard) << c.job;
  }
  // The mark cell: the kept output opens the viewer; a job without an
  // output name, or with a name but no kept output, says why not.
  const auto mark_click = [&](DWORD job) {
    effects.messages.clear();
    Select(jobs, job);
    emit jobs->view()->doubleClicked(jobs->view()->currentIndex().siblingAtColumn(0));
    return window->findChild<StdoutDialog*>();
  };
  StdoutDialog* shown = mark_click(4);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text().trimmed(), U("kept output"));
  delete shown;
  for (const DWORD job : {8u, 12u}) {
    EXPECT_EQ(mark_click(job), nullptr) << job;
    EXPECT_TRUE(effects.Shown(53)) << job;
  }
  // The trace: every viewer start names the output file of the service's
  // folder; a file that cannot be opened is named again as an error. The
  // worker writes the trace in order, so after a cycle it holds them all.
  ASSERT_TRUE(Cycle());
  const std::string folder_text = MonitorProbe(*window).snapshot().stdout_share;
  const std::string shown_word = platform::gui::ToCp932(U("標準出力表示"));
  const std::string file_word = platform::gui::ToCp932(U("標準出力ﾌｧｲﾙ"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const TraceEntry& e : ReadTraceEntries(folder + "TVMONITOR.LOG"))
    if (e.comment == shown_word || e.comment == file_word)
      got.emplace_back(e.type + (e.comment == shown_word ? " shown" : " file"), e.data);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"INFORMATION shown", folder_text + "J4.tmp"},  {"INFORMATION shown", folder_text + "J9.tmp"},
      {"INFORMATION shown", folder_text + "J10.tmp"}, {"INFORMATION shown", folder_text + "J11.tmp"},
      {"ERROR       file", folder_text + "J11.tmp"},  {"INFORMATION shown", folder_text + "J4.tmp"},
  };
  EXPECT_EQ(got, want);
  platform::SetShareResolver(nullptr);
}

// The operating-environment dialog shows the form it is given and gives it
// back field by field; OK refuses a form that fails its checks with the
// message and keeps it, and accepts a sound one.
// A picked font is written to the settings file only when 登録 was pressed
// after the pick; OK alone makes it current without writing it, and a pick
// after 登録 asks for 登録 again.
TEST_F(FrameTest, APickedFontIsWrittenOnlyAfterRegister) {
  QFont mono(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  mono.setPixelSize(15);
  const auto written = [&] {
    char face[64] = {};
    platform::GetPrivateProfileString("FONT", "Height", "", face, sizeof face, settings.watch_file.c_str());
    return std::string(face);
  };
  struct Case {
    const char* name;
    bool register_before_pick, register_after_pick;
    bool written;
  } const kCases[] = {
      {"OK alone", false, false, false},
      {"登録 before the pick", true, false, false},
      {"登録 after the pick", false, true, true},
  };
  for (const Case& c : kCases) {
    std::remove(settings.watch_file.c_str());
    EnvDialog d(effects, nullptr, settings);
    if (c.register_before_pick) {
      ASSERT_TRUE(d.Register()) << c.name;
    }
    d.setPickedFont(mono);
    if (c.register_after_pick) {
      ASSERT_TRUE(d.Register()) << c.name;
    }
    ASSERT_TRUE(d.Ok()) << c.name;
    EXPECT_TRUE(d.fontPicked()) << c.name << ": current after OK";
    EXPECT_EQ(written(), c.written ? "-15" : "") << c.name;
  }
}

TEST_F(FrameTest, TheEnvironmentDialogShowsItsFormAndChecksItOnOk) {
  settings.ex_use = true;
  EnvDialog d(effects, nullptr, settings);
  EnvForm f;
  f.update_mode = true;
  f.auto_sec = "45";
  f.start_day_mode = true;
  f.start_day = "3";
  f.run_dir = true;
  f.run_mac = true;
  f.mac_name = "Q2";
  f.tool_bar = false;
  f.stat_bar = false;
  f.update_color = 4;
  f.update_type = 2;
  f.edit_sel = true;
  f.edit = "/usr/bin/less";
  f.job_nest = true;
  f.detail_nest = true;
  f.vexo = true;
  f.org_time_mode = true;
  f.org_time = "6";
  f.ruler_type = 1;
  d.setForm(f);
  EXPECT_EQ(d.form(), f);
  EnvForm bad = f;
  bad.auto_sec = "x";
  d.setForm(bad);
  EXPECT_FALSE(d.Ok());
  EXPECT_EQ(effects.LastNumber(), 160);
  // The editor is started as typed: WAVE DASH is refused naming it.
  d.setForm(f);
  d.findChild<QLineEdit*>("editor")->setText(QString::fromUtf8("/opt/wave\u301Cdash"));
  effects.Clear();
  EXPECT_FALSE(d.Ok());
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "ｴﾃﾞｨﾀに使用できない文字が含まれています。\n/opt/wave\u301Cdash");
  d.setForm(f);
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(d.accepted(), f);
}

// DetailNest turned on alone (JobNest stays on): the detail windows list
// the jobs of their parent's tree instead of its own started jobs, and a
// Gantt chart drawn from one whose list is then empty closes.
TEST_F(FrameTest, DetailNestAloneRebuildsTheDetailListsAndTheirChart) {
  service.jobs[6].fixed.RootJobNo = 1;  // job 7: started by job 5 in job 1's tree
  settings.job_nest = true;
  settings.detail_nest = false;
  Open();
  ASSERT_TRUE(Cycle());
  Select(window->jobWindow(), 5);
  ListWindow* detail = window->OpenDetailWindow();
  ASSERT_NE(detail, nullptr);
  ASSERT_EQ(Rows(detail), std::vector<RowKey>{7});
  detail->mdiArea()->setActiveSubWindow(detail);
  ASSERT_NE(window->OpenGanttWindow(), nullptr);
  effects.answer_dialog = [](QDialog& d) {
    auto* env = dynamic_cast<EnvDialog*>(&d);
    if (env == nullptr) return int(QDialog::Rejected);
    EnvForm f = env->form();
    f.detail_nest = true;
    env->setForm(f);
    return env->Ok() ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  ASSERT_TRUE(window->RunCommand(cmd::kEnvironment));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(window->detailWindows().size(), 1u) << "the detail window stays";
  EXPECT_TRUE(Rows(window->detailWindows()[0]).empty());
  EXPECT_EQ(MonitorProbe(*window).ganttWindow(), nullptr) << "its chart has no job left to draw";
}

// The search dialog's date and time fields as they are typed: a key that
// puts a number out of the field's range is undone at once, and leaving
// an elapsed-time field with a bad value says so (message 4) and keeps the
// focus there; a good one is written back in two digits.
TEST_F(FrameTest, TheSearchDialogsTimeFieldsRefuseNumbersOutOfRange) {
  SearchDialog d(effects, nullptr, ListType::Jobs, SearchForm{}, settings.watch_file, true, QString(), 200);
  std::vector<int> limits;  // of the text conditions: business, job, queue, user, run and submit machines
  for (QComboBox* c : d.findChildren<QComboBox*>())
    if (c->isEditable()) limits.push_back(c->lineEdit()->maxLength());
  EXPECT_EQ(limits, (std::vector<int>{32, 200, 15, 40, 15, 15})) << "the job name as long as MaxJobName";
  std::vector<QLineEdit*> two;  // start m d h m, end m d h m, elapsed h m s
  for (QLineEdit* e : d.findChildren<QLineEdit*>())
    if (e->maxLength() == 2) two.push_back(e);
  ASSERT_EQ(two.size(), 11u);
  struct Typed {
    int field;
    const char* keys;
    const char* left;
  } const kTyped[] = {{0, "13", "1"}, {0, "12", "12"}, {1, "32", "3"}, {2, "24", "2"},
                      {3, "60", "6"}, {8, "99", "99"}, {9, "75", "7"}, {10, "59", "59"}};
  for (const Typed& c : kTyped) {
    two[static_cast<std::size_t>(c.field)]->clear();
    QTest::keyClicks(two[static_cast<std::size_t>(c.field)], c.keys);
    EXPECT_EQ(two[static_cast<std::size_t>(c.field)]->text(), QString(c.left)) << c.field << " " << c.keys;
  }
  // The up-down controls step the field last entered within its range and
  // stop at either end; the day's range follows the month.
  auto step = [&](const char* name, QLineEdit* into, const char* arrow, int times) {
    emit qApp->focusChanged(nullptr, into);
    auto* box = d.findChild<QWidget*>(name);
    ASSERT_NE(box, nullptr) << name;
    for (int i = 0; i < times; ++i) box->findChild<QToolButton*>(arrow)->click();
  };
  two[0]->setText("02");
  two[1]->setText("27");
  step("400", two[1], "up", 5);
  EXPECT_EQ(two[1]->text(), QString("29")) << "February's last day";
  step("400", two[0], "up", 20);
  EXPECT_EQ(two[0]->text(), QString("12"));
  two[6]->setText("01");
  step("402", two[6], "down", 3);
  EXPECT_EQ(two[6]->text(), QString("00"));
  two[10]->setText("58");
  step("403", two[10], "up", 4);
  EXPECT_EQ(two[10]->text(), QString("59"));
  QLineEdit* minutes = two[9];
  minutes->setText("x");
  effects.messages.clear();
  emit minutes->editingFinished();
  EXPECT_EQ(effects.LastNumber(), 4);
  EXPECT_EQ(d.focusWidget(), minutes);
  minutes->setText("5");
  emit minutes->editingFinished();
  EXPECT_EQ(minutes->text(), QString("05"));
}

// The editor's "参照" asks the pickers every "参照" uses, with its title
// and the field's path to start at; a choice fills the field, a cancel
// leaves it.
TEST_F(FrameTest, TheEnvironmentDialogsEditorIsChosenThroughThePickers) {
  platform::gui::testing::FakePickers pickers;
  SetMonitorPickers(&pickers);
  EnvDialog d(effects, nullptr, settings);
  EnvForm f = d.form();
  f.edit_sel = true;
  f.edit = "/usr/bin/less";
  d.setForm(f);
  auto* browse = d.findChild<QPushButton*>("editor_browse");
  ASSERT_NE(browse, nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> answer;
    std::string edit;
  } const kCases[] = {
      {"a file chosen", platform::gui::ToCp932(QString::fromUtf8("/opt/表示/view")),
       platform::gui::ToCp932(QString::fromUtf8("/opt/表示/view"))},
      {"cancelled", std::nullopt, platform::gui::ToCp932(QString::fromUtf8("/opt/表示/view"))},
  };
  for (const Case& c : kCases) {
    const std::string before = d.form().edit;
    pickers.open_answers.push_back(c.answer ? platform::gui::testing::FakePickers::Scripted(*c.answer)
                                            : platform::gui::testing::FakePickers::Scripted(std::nullopt));
    browse->click();
    ASSERT_FALSE(pickers.opened.empty()) << c.what;
    EXPECT_EQ(pickers.opened.back().caption, "ファイル名") << c.what;
    EXPECT_EQ(pickers.opened.back().start, before) << c.what;
    EXPECT_EQ(d.form().edit, c.edit) << c.what;
  }
  SetMonitorPickers(nullptr);
}

// The operating-environment dialog's spins step the seconds within
// [ENV_MINI] MIN_Sec to [ENV_MAX] MAX_Sec, the days up to MAX_Day and the
// base hour from 0 to 23, each disabled with its option; a field holding
// no number starts at the range's low end. "ﾍﾙﾌﾟ" opens topic 11351 of
// the suite's help file. Screenshots of both tabs.
TEST_F(FrameTest, TheEnvironmentDialogsSpinsStayInTheirRangesAndItsHelpOpensItsTopic) {
  std::ofstream(settings.watch_file) << "[ENV_MINI]\r\nMIN_Sec=20\r\n[ENV_MAX]\r\nMAX_Sec=60\r\nMAX_Day=5\r\n";
  settings.ex_use = true;
  EnvDialog d(effects, nullptr, settings);
  EnvForm f = d.form();
  f.update_mode = true;
  f.auto_sec = "59";
  f.start_day_mode = true;
  f.start_day = "4";
  f.org_time_mode = false;
  f.org_time = "0";
  d.setForm(f);
  d.show();
  const auto spin = [&](const char* name) { return d.findChild<QWidget*>(name); };
  const auto step = [&](const char* name, const char* arrow, int times = 1) {
    QWidget* s = spin(name);
    ASSERT_NE(s, nullptr) << name;
    QToolButton* b = s->findChild<QToolButton*>(arrow);
    ASSERT_NE(b, nullptr) << name << arrow;
    for (int i = 0; i < times; ++i) QTest::mouseClick(b, Qt::LeftButton);
  };
  step("203", "up", 3);
  EXPECT_EQ(d.form().auto_sec, "60") << "not above MAX_Sec";
  f = d.form();
  f.auto_sec = "x";
  d.setForm(f);
  step("203", "down");
  EXPECT_EQ(d.form().auto_sec, "20") << "no number: MIN_Sec";
  step("203", "down");
  EXPECT_EQ(d.form().auto_sec, "20");
  step("208", "up", 3);
  EXPECT_EQ(d.form().start_day, "5") << "not above MAX_Day";
  EXPECT_FALSE(spin("243")->isEnabled()) << "the base hour is off";
  f = d.form();
  f.org_time_mode = true;
  f.org_time = "21";
  d.setForm(f);
  EXPECT_TRUE(spin("243")->isEnabled());
  step("243", "up", 4);
  EXPECT_EQ(d.form().org_time, "23");
  QTabWidget* tabs = d.findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0), U("表示"));
  EXPECT_EQ(tabs->tabText(1), U("ｶﾞﾝﾄﾁｬｰﾄ"));
  EXPECT_EQ(d.windowTitle(), U("動作環境設定"));
  gt::SaveScreenshot(&d, "tvmonitor-env-dialog");
  tabs->setCurrentIndex(1);
  gt::SaveScreenshot(&d, "tvmonitor-env-dialog-gantt");
  auto* help = d.findChild<QPushButton*>("252");
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->text(), U("ﾍﾙﾌﾟ"));
  help->click();
  ASSERT_EQ(effects.help_pages.size(), 1u);
  EXPECT_EQ(effects.help_pages[0].file, QString::fromStdString(folder + "TAVO.CHM"));
  EXPECT_EQ(effects.help_pages[0].topic, 11351);
  EXPECT_TRUE(d.isVisible()) << "help leaves the dialog open";
}

// The search condition dialog the same way: every field of its form shown
// and read back; "実行" refuses a month out of range with its message and
// builds the condition of a sound form.
TEST_F(FrameTest, TheSearchDialogShowsItsFormAndBuildsTheCondition) {
  SearchDialog d(effects, nullptr, ListType::Jobs, SearchForm{}, settings.watch_file, true, "/opt/tavo/TAVO.CHM");
  // Its ﾍﾙﾌﾟ opens the search conditions' topic and leaves the dialog.
  auto* help = d.findChild<QPushButton*>("500");
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->text(), U("ﾍﾙﾌﾟ"));
  help->click();
  ASSERT_EQ(effects.help_pages.size(), 1u);
  EXPECT_EQ(effects.help_pages[0].file, QString("/opt/tavo/TAVO.CHM"));
  EXPECT_EQ(effects.help_pages[0].topic, 11348);
  SearchForm f;
  f.business = {true, "batch*"};
  f.job_name = {true, "job1"};
  f.queue = {true, "Q1"};
  f.user = {true, "tavouser"};
  f.runner = {true, "WS2"};
  f.submitter = {true, "WS1"};
  f.start = {true, false, false, "12", "31", "23", "00", 1};
  f.end = {true, true, false, "01", "02", "", "", 2};
  f.elapsed_on = true;
  f.hours = "1";
  f.minutes = "30";
  f.seconds = "15";
  f.elapsed_compare = 1;
  f.state_on = true;
  f.state = 3;
  f.priority_on = true;
  f.priority = 1;
  f.scheduled_only = true;
  f.method_on = true;
  f.method = 2;
  f.end_code_on = true;
  f.end_low = "1";
  f.end_high = "ff";
  d.setForm(f);
  EXPECT_EQ(d.form(), f);
  SearchForm bad = f;
  bad.start.month = "13";
  d.setForm(bad);
  EXPECT_FALSE(d.Execute());
  EXPECT_NE(effects.LastNumber(), 0);
  SearchForm sound;
  sound.business = {true, "batch*"};
  d.setForm(sound);
  ASSERT_TRUE(d.Execute()) << effects.LastNumber();
  EXPECT_EQ(d.condition().business.mode, TextMode::Prefix);
  EXPECT_EQ(d.condition().business.text, "batch");
  EXPECT_EQ(d.condition().state, -1);
}

// Each margin of the print options has its up-down arrows, which step the
// millimetres within 0 to 50 and stop at either end; a typed value
// outside stays the dialog's to refuse on 実行.
TEST_F(FrameTest, ThePrintMarginsStepWithinTheirRange) {
  PrintOptions current;
  current.top = 49;
  current.bottom = 1;
  current.left = 10;
  PrintOptionsDialog d(effects, nullptr, current);
  struct Case {
    const char* spin;
    const char* arrow;
    int presses;
    const char* left;
  } const kCases[] = {{"580", "up", 3, "50"}, {"582", "down", 3, "0"}, {"584", "up", 1, "11"}, {"584", "down", 2, "9"}};
  for (const Case& c : kCases) {
    auto* spin = d.findChild<QWidget*>(c.spin);
    ASSERT_NE(spin, nullptr) << c.spin;
    auto* arrow = spin->findChild<QToolButton*>(c.arrow);
    ASSERT_NE(arrow, nullptr) << c.spin;
    for (int i = 0; i < c.presses; ++i) arrow->click();
    auto* field = spin->parentWidget()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QString(c.left)) << c.spin << " " << c.arrow;
  }
  d.findChild<QWidget*>("580")->parentWidget()->findChild<QLineEdit*>()->setText("51");
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(effects.LastNumber(), 180);
}

// The page buttons hand the focus over at either end of the output, and a
// discard leaves it on 閉じる, the one button still usable.
TEST_F(FrameTest, TheOutputViewersFocusFollowsTheUsableButton) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("J7.tmp").toStdString();
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 9000; ++i) out << "line " << i << " of the kept output\n";  // three pages and more
  }
  StdoutDialog d(effects, nullptr, "biz", path, false);
  ASSERT_EQ(d.openMessage(), 0);
  auto button = [&](const char* text) {
    for (QPushButton* b : d.findChildren<QPushButton*>())
      if (b->text() == QString(text)) return b;
    return static_cast<QPushButton*>(nullptr);
  };
  QPushButton *prev = button("前ﾃﾞｰﾀ(&P)"), *next = button("次ﾃﾞｰﾀ(&N)"), *close = button("閉じる");
  ASSERT_TRUE(prev && next && close);
  while (next->isEnabled()) d.Next();
  EXPECT_EQ(d.focusWidget(), prev) << "the last page: 前ﾃﾞｰﾀ";
  while (prev->isEnabled()) d.Prev();
  EXPECT_EQ(d.focusWidget(), next) << "the first page: 次ﾃﾞｰﾀ";
  d.set_confirm([] { return true; });
  ASSERT_TRUE(d.Discard());
  EXPECT_EQ(d.focusWidget(), close);
}

TEST_F(FrameTest, ThePrintCommandRunsUnderItsProgressWindowAndStopsAtACancel) {
  Open();
  ASSERT_TRUE(Cycle());
  const QString pdf = dir.filePath("printed.pdf");
  effects.answer_dialog = [&](QDialog& d) {
    if (auto* o = dynamic_cast<PrintOptionsDialog*>(&d)) return o->Execute() ? 1 : 0;
    return static_cast<int>(QDialog::Accepted);  // the printer set-up
  };
  // The printer of the set-up stays for every print: here one that writes
  // a PDF file.
  ASSERT_TRUE(window->RunCommand(cmd::kPrinterSetup));
  ASSERT_NE(window->printer(), nullptr);
  window->printer()->setOutputFormat(QPrinter::PdfFormat);
  window->printer()->setOutputFileName(pdf);
  for (const bool cancel : {false, true}) {
    QFile::remove(pdf);
    QSignalSpy done(window.get(), &MonitorWindow::printDone);
    ASSERT_TRUE(window->RunCommand(cmd::kPrint));
    AbortDialog* d = MonitorProbe(*window).abortDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(window->isEnabled()) << "the main window waits for the print";
    const AbortForm shown = d->form();
    EXPECT_EQ(shown.caption, U("印刷"));
    EXPECT_EQ(shown.label, U("印刷中..."));
    EXPECT_EQ(shown.text, window->jobWindow()->windowTitle());
    if (cancel) {
      // The operator's click on the dialog's one button.
      auto* button = d->findChild<QPushButton*>();
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text(), U("ｷｬﾝｾﾙ"));
      QTest::mouseClick(button, Qt::LeftButton);
      EXPECT_EQ(d->state(), 2);
    }
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.at(0).at(0).toBool(), !cancel);
    if (!cancel) {
      EXPECT_TRUE(QFile::exists(pdf));
    }
    EXPECT_EQ(MonitorProbe(*window).abortDialog(), nullptr);
    EXPECT_TRUE(window->isEnabled());
  }
}

TEST_F(FrameTest, HiddenJobsLeaveTheListAndComeBack) {
  const std::string share = ServerShare(folder + "share/");
  settings.ex_use = settings.vexo = true;
  Open();
  ASSERT_TRUE(Cycle());
  ASSERT_TRUE(window->hiddenMode());
  ASSERT_TRUE(window->ApplyHide(false, {2, 4}));
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(Rows(window->jobWindow()), (std::vector<RowKey>{1, 3, 5, 6}));
  EXPECT_EQ(Rows(MonitorProbe(*window).hiddenWindow()), (std::vector<RowKey>{2, 4}));
  EXPECT_EQ(MonitorProbe(*window).countPaneText(0), MonitorWindow::CountPaneText(0, 4)) << "the shown jobs";
  ASSERT_TRUE(window->ApplyHide(true, {2}));
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(Rows(MonitorProbe(*window).hiddenWindow()), std::vector<RowKey>{4});
  platform::SetShareResolver(nullptr);
}

// What the hidden-job file and the viewers did reaches the trace: a file
// that cannot be read hides nothing and says so only there, a failed
// write names its cause, a started viewer its command line.
TEST_F(FrameTest, TheHiddenFileAndTheViewersLeaveTheirRecords) {
  const std::string share = ServerShare(folder + "share/");
  settings.ex_use = settings.vexo = true;
  settings.trace = true;
  std::ofstream(share + "NoDspJob.dat", std::ios::binary) << "0000000004\r\n";
  Open();
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(Rows(MonitorProbe(*window).hiddenWindow()), std::vector<RowKey>{4});
  std::remove((share + "NoDspJob.dat").c_str());
  ASSERT_TRUE(Cycle(false));
  // A folder where the file should be: its backup cannot be made.
  ASSERT_EQ(::mkdir((share + "NoDspJob.dat").c_str(), 0755), 0);
  effects.Clear();
  EXPECT_FALSE(window->ApplyHide(false, {2}));
  EXPECT_TRUE(effects.Shown(901));
  ::rmdir((share + "NoDspJob.dat").c_str());
  Select(window->jobWindow(), 2);
  window->RunCommand(cmd::kNetView);
  ASSERT_TRUE(Cycle(false));  // the worker has written the records before the cycle's answer
  std::vector<std::string> records;
  std::string viewer;
  for (const TraceEntry& e : ReadTraceEntries(folder + "TVMONITOR.LOG")) {
    if (e.type == "VEXO       ") records.push_back(e.comment);
    if (e.comment == platform::gui::ToCp932(U("ﾈｯﾄ表示"))) viewer = e.data;
  }
  const auto cp = [](const char* t) { return platform::gui::ToCp932(U(t)); };
  ASSERT_GE(records.size(), 4u);
  // The first cycle makes the list, reads the file and rebuilds the
  // window; the next one, whose file went away, shows the list again.
  EXPECT_EQ(records[0], cp("非表示一覧作成（起動）"));
  EXPECT_EQ(records[1], cp("非表示ﾌｧｲﾙ読込"));
  const auto at = [&](const char* t) { return std::find(records.begin(), records.end(), cp(t)) - records.begin(); };
  EXPECT_LT(at("非表示ﾌｧｲﾙ読込"), at("非表示ｳｨﾝﾄﾞｳ再作成"));
  EXPECT_LT(at("非表示ｳｨﾝﾄﾞｳ再作成"), at("非表示ｳｨﾝﾄﾞｳ再表示"));
  EXPECT_LT(at("非表示ｳｨﾝﾄﾞｳ再表示"), static_cast<std::ptrdiff_t>(records.size()));
  EXPECT_NE(std::find(records.begin(), records.end(), cp("非表示ﾌｧｲﾙ ｽﾃｲﾀｽｴﾗｰ(Time)")), records.end());
  EXPECT_NE(std::find_if(records.begin(), records.end(),
                         [&](const std::string& r) { return r.rfind("NoDspJob.bak" + cp("作成失敗"), 0) == 0; }),
            records.end());
  EXPECT_EQ(viewer, folder + "tvnetwatch 2 0 1 1 1");
  platform::SetShareResolver(nullptr);
}

// With the hidden-job mode set, hiding the hidden-job list or closing a
// derived window hands the focus to the monitor window of its list type,
// whichever window was active before.
TEST_F(FrameTest, AWindowClosedInHiddenModeHandsTheFocusToItsMonitorWindow) {
  settings.ex_use = settings.vexo = true;
  Open();
  ASSERT_TRUE(Cycle());
  QMdiArea* area = window->findChild<QMdiArea*>();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(window->RunCommand(cmd::kHiddenList));
  ListWindow* hidden = MonitorProbe(*window).hiddenWindow();
  ASSERT_NE(hidden, nullptr);
  area->setActiveSubWindow(MonitorProbe(*window).queueWindow());
  area->setActiveSubWindow(hidden);
  hidden->close();
  EXPECT_TRUE(hidden->isHidden());
  EXPECT_EQ(area->activeSubWindow(), window->jobWindow()) << "the hidden-job list";
  SearchCondition any;
  any.state = 1;
  ListWindow* queue_search = window->OpenSearchWindow(ListType::Queue, any);
  ASSERT_NE(queue_search, nullptr);
  area->setActiveSubWindow(window->jobWindow());
  area->setActiveSubWindow(queue_search);
  queue_search->close();
  EXPECT_EQ(area->activeSubWindow(), MonitorProbe(*window).queueWindow()) << "a queue search window";
}

TEST_F(FrameTest, MenusFollowTheActiveListTheConnectionAndTheSelection) {
  Open();
  EXPECT_NE(MonitorProbe(*window).connectItem(), nullptr) << "disconnected: the connect item stands in the menu bar";
  ASSERT_TRUE(Cycle());
  EXPECT_EQ(MonitorProbe(*window).connectItem(), nullptr);
  const auto in_bar = [&](Popup p) { return window->menuBar()->actions().contains(window->popup(p)->menuAction()); };
  EXPECT_TRUE(in_bar(Popup::JobControl));
  Select(window->jobWindow(), 3);
  EXPECT_TRUE(MonitorProbe(*window).commandAction(cmd::kAbort)->isEnabled()) << "a running job";
  Select(window->jobWindow(), 2);
  EXPECT_FALSE(MonitorProbe(*window).commandAction(cmd::kAbort)->isEnabled()) << "an ended one";
  EXPECT_TRUE(MonitorProbe(*window).commandAction(cmd::kNetView)->isEnabled()) << "a job net";
  Select(MonitorProbe(*window).queueWindow(), 1);
  EXPECT_TRUE(in_bar(Popup::QueueControl));
  EXPECT_TRUE(MonitorProbe(*window).commandAction(cmd::kSearchAllQueues)->isEnabled());
  EXPECT_FALSE(MonitorProbe(*window).commandAction(cmd::kPrint)->isEnabled());
  window->jobWindow()->mdiArea()->setActiveSubWindow(window->jobWindow());
  ASSERT_TRUE(window->RunCommand(cmd::kGantt));
  EXPECT_FALSE(MonitorProbe(*window).commandAction(cmd::kSearch)->isEnabled()) << "the Gantt chart acts on no entry";
  // Help and the version dialog through the seam.
  window->jobWindow()->mdiArea()->setActiveSubWindow(window->jobWindow());
  window->RunCommand(cmd::kHelpContents);
  ASSERT_EQ(effects.help_pages.size(), 1u);
  EXPECT_EQ(effects.help_pages[0].topic, 11000);
  window->RunCommand(cmd::kAbout);
  EXPECT_EQ(effects.dialogs.back(), U("ﾊﾞｰｼﾞｮﾝ情報"));
}

TEST_F(FrameTest, PlacesAndColumnWidthsAreKeptAcrossSessions) {
  std::ofstream(settings.watch_file) << "[WinSize]\r\nTopWindow=10,20,500,300,16777216\r\nMainWindow=5,6,900,600,0\r\n";
  settings = LoadSettings(folder, "SRV1");
  settings.reconnect_sec = 0;
  Open();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->jobWindow()->isMaximized()) << "state 0x01000000";
  EXPECT_EQ(window->geometry().size(), QSize(900, 600));
  ASSERT_TRUE(Cycle());
  // A resizable column dragged in one job list holds for every job list.
  SearchCondition any;
  any.job_name = TextCondition::Parse("*");
  ListWindow* search = window->OpenSearchWindow(ListType::Jobs, any);
  QHeaderView* h = window->jobView()->header();
  const int cw = window->jobView()->CharWidth();
  h->resizeSection(1, 21 * cw);  // 業務名 (the first column after the mark cell)
  EXPECT_EQ(window->columns(ListType::Jobs)[0].width, 20);
  EXPECT_EQ(search->view()->header()->sectionSize(1), 21 * cw);
  window->close();
  bool bad = false;
  EXPECT_EQ(ReadColumns(settings.watch_file, ListType::Jobs, &bad)[0].width, 20) << "written to [Dsplay]";
  // The places written back: the frame's size and the maximised job
  // window, each as "%d,%d,%d,%d,%ld"; the next start takes them again.
  const auto place = [&](const char* section, const char* key) {
    char text[128] = {};
    platform::GetPrivateProfileString(section, key, "", text, sizeof text, settings.watch_file.c_str());
    int x = 0, y = 0, w = 0, h = 0;
    long state = -1;
    const int got = std::sscanf(text, "%d,%d,%d,%d,%ld", &x, &y, &w, &h, &state);
    return got == 5 ? std::vector<long>{w, h, state} : std::vector<long>{};
  };
  EXPECT_EQ(place("WinSize", "MainWindow"), (std::vector<long>{900, 600, 0}));
  const std::vector<long> top = place("WinSize", "TopWindow");
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2], 0x01000000) << "maximised";
  EXPECT_EQ(place("WinSizeQ", "TopWindow").size(), 3u);
  window.reset();
  settings = LoadSettings(folder, "SRV1");
  settings.reconnect_sec = 0;
  Open();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->jobWindow()->isMaximized());
  EXPECT_EQ(window->geometry().size(), QSize(900, 600));
}

TEST_F(FrameTest, KeysChordsAndAccelerators) {
  Open();
  ASSERT_TRUE(Cycle());
  effects.answer_message = [](const platform::gui::NumberedMessage&) { return platform::gui::Answer::Yes; };
  // Shift+Esc+Del: every exclusive resource released, after the question.
  QWidget* focus = window->jobView();
  focus->setFocus();
  QTest::keyPress(focus, Qt::Key_Escape);
  QTest::keyClick(focus, Qt::Key_Delete, Qt::ShiftModifier);
  QTest::keyRelease(focus, Qt::Key_Escape);
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  ASSERT_TRUE(done.wait(5000));
  const std::vector<unsigned char> body = service.LastBody(common::TVLK_RECID_COM_EXCLUSIVEOPEN);
  ASSERT_EQ(body.size(), sizeof(common::TVLK_EXCLUSIVE_OPEN_BODY));
  common::TVLK_EXCLUSIVE_OPEN_BODY b;
  std::memcpy(&b, body.data(), sizeof b);
  EXPECT_EQ(b.All, 1u);
  // F5 redisplays.
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  QTest::keyClick(window.get(), Qt::Key_F5);
  EXPECT_TRUE(cycle.wait(5000));
}

// Delete in a list with a current entry asks to end the selected jobs,
// with Shift or Esc held alike; only Shift and Esc together make it the
// frame's own chord (every exclusive resource released).
TEST_F(FrameTest, DeleteAsksToEndTheJobUnlessShiftAndEscAreBothHeld) {
  Open();
  ASSERT_TRUE(Cycle());
  struct Case {
    const char* name;
    bool escape;
    Qt::KeyboardModifiers modifiers;
    bool asks;
  } const kCases[] = {
      {"Delete", false, Qt::NoModifier, true},
      {"Shift+Delete", false, Qt::ShiftModifier, true},
      {"Esc+Delete", true, Qt::NoModifier, true},
      {"Shift+Esc+Delete", true, Qt::ShiftModifier, false},
  };
  for (const Case& c : kCases) {
    Select(window->jobWindow(), 3);  // a running job
    effects.dialogs.clear();
    QWidget* focus = window->jobView();
    focus->setFocus();
    if (c.escape) QTest::keyPress(focus, Qt::Key_Escape);
    QTest::keyClick(focus, Qt::Key_Delete, c.modifiers);
    if (c.escape) QTest::keyRelease(focus, Qt::Key_Escape);
    const bool asked =
        std::find(effects.dialogs.begin(), effects.dialogs.end(), U("ジョブ強制終了")) != effects.dialogs.end();
    EXPECT_EQ(asked, c.asks) << c.name;
  }
}

TEST_F(FrameTest, TheReceiveWindowCountsTheFirstCycle) {
  // The bar and its text, and the text alone with the maximum beside the
  // count; the maximum is the service's, the position received * 19 /
  // maximum (7 of 14: 9), the queue list's count fills the bar.
  struct Case {
    int draw_progress;
    DWORD max_jobs;
    QStringList texts;
    std::vector<int> positions;
  } const kCases[] = {
      {1, 190, {U("初期化"), U("7 件"), U("ジョブキュー 2個"), U("1 件")}, {0, 0, 20, 0}},
      {0, 190, {U("初期化"), U("7 件/190 件"), U("ジョブキュー 2個"), U("1 件/190 件")}, {0, 0, 20, 0}},
      {1, 14, {U("初期化"), U("7 件"), U("ジョブキュー 2個"), U("1 件")}, {0, 9, 20, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.draw_progress * 1000 + c.max_jobs);
    settings.draw_progress = c.draw_progress;
    service.max_jobs = c.max_jobs;
    Open();
    QStringList texts;
    std::vector<int> positions;
    QObject::connect(window.get(), &MonitorWindow::receiveProgress, [&](int, long) {
      auto* d = qobject_cast<ReceiveDialog*>(MonitorProbe(*window).receiveDialog());
      if (!d) return;
      texts << d->text();
      positions.push_back(d->position());
    });
    ASSERT_TRUE(Cycle());
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(MonitorProbe(*window).receiveDialog(), nullptr) << "closed at the end of the cycle";
    window.reset();
  }
}

}  // namespace
}  // namespace monitor
