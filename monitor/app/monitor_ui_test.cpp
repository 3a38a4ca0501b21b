// The monitor's windows under the offscreen platform against a fake
// server of the client pipe: a poll fills the job list, the queue window
// and the Gantt chart; controls reach the server; a server that stops
// answering shows the message and the monitor reconnects; CSV and PDF
// hold the rows; screenshots of the main windows go to the build folder.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <gtest/gtest.h>

#include "monitor/app/monitor_window.h"

namespace monitor {
namespace {

using Bytes = std::vector<unsigned char>;

// The application lives from the first test that needs it to the end of
// the test run, and is destroyed before the process exits (Qt must not be
// torn down by static destructors).
QApplication* g_app = nullptr;
class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};
const auto* const kAppEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

QApplication& App() {
  static int argc = 1;
  static const char* argv[] = {"tvm_ui_test", nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!g_app) g_app = new QApplication(argc, const_cast<char**>(argv));
  return *g_app;
}

void P32(Bytes& b, std::size_t at, DWORD v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(&b[at], &v, 4);
}
void PT(Bytes& b, std::size_t at, const std::string& s) {
  if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1);
  std::memcpy(&b[at], s.data(), s.size());
}
Bytes Msg(DWORD id, std::int32_t count, const Bytes& body = {}) {
  Bytes m(12, 0);
  P32(m, 0, id);
  P32(m, 4, static_cast<DWORD>(count));
  P32(m, 8, static_cast<DWORD>(body.size()));
  if (!body.empty()) m.insert(m.end(), body.begin(), body.end());
  return m;
}

// CP932 of 夜間バッチ and 経理.
const std::string kNightly = "\x96\xe9\x8a\xd4\x83\x6f\x83\x62\x83\x60";
const std::string kAccounts = "\x8c\x6f\x97\x9d";

// A fake operation service: answers each request as the client pipe does,
// with a fixed set of jobs; records the control requests; can fall silent.
class FakeServer : public ReplyChannel {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<DWORD> controls;
    bool silent = false;
    int opens = 0;
  };
  explicit FakeServer(Shared* s) : s_(s) {}
  DWORD Open(const std::string&) override {
    std::lock_guard l(s_->mu);
    ++s_->opens;
    if (s_->silent) return 2;
    open_ = true;
    return 0;
  }
  DWORD Write(const unsigned char* d, std::size_t, DWORD) override {
    if (!open_) return 6;
    DWORD id, job;
    std::memcpy(&id, d, 4);
    std::memcpy(&job, d + 12, 4);
    std::lock_guard l(s_->mu);
    switch (id) {
      case 1: out_.push_back(Msg(256, 0x557, Bytes(28))); break;
      case 8: {
        Bytes b(300, 0);
        P32(b, 12, 1000);
        out_.push_back(Msg(264, 0, b));
        break;
      }
      case 4: {
        const DWORD now = static_cast<DWORD>(std::time(nullptr));
        out_.push_back(Msg(260, static_cast<std::int32_t>(now)));
        Bytes body;
        for (DWORD i = 1; i <= 6; ++i) {
          Bytes r(356 + 20, 0);
          r[0] = static_cast<unsigned char>(r.size() & 0xFF);
          r[1] = static_cast<unsigned char>(r.size() >> 8);
          P32(r, 12, i);
          P32(r, 28, i % 2 == 0 ? 1 : 0);
          P32(r, 72, now - 3600 * i);
          P32(r, 76, i % 2 == 0 ? now - 1800 * i : 0);
          PT(r, 101, "Q1");
          PT(r, 133, i == 1 ? kNightly : kAccounts);
          PT(r, 166, "ROOT");
          r[354] = 15;
          PT(r, 356, "/jobs/job" + std::to_string(i) + ".sh");
          body.insert(body.end(), r.begin(), r.end());
        }
        out_.push_back(Msg(257, 6, body));
        out_.push_back(Msg(257, -1));
        break;
      }
      case 52: {
        Bytes n(112, 0);
        PT(n, 0, "Q1");
        PT(n, 56, "Q2");
        out_.push_back(Msg(308, 2, n));
        out_.push_back(Msg(308, -1));
        break;
      }
      case 12: {
        out_.push_back(Msg(271, 0));
        Bytes r(780, 0);
        P32(r, 0, 780);
        P32(r, 12, 1);
        PT(r, 40, "ROOT");
        PT(r, 97, "Q1");
        PT(r, 129, kNightly);
        PT(r, 162, "/jobs/job1.sh");
        r[419] = 1;
        out_.push_back(Msg(268, 1, r));
        out_.push_back(Msg(268, -1));
        break;
      }
      case 3: s_->controls.push_back(id); out_.push_back(Msg(263, 0)); break;
      case 97: s_->controls.push_back(id); out_.push_back(Msg(353, 0)); break;
      case 0xFFFFFFFF: break;
      default: s_->controls.push_back(id); out_.push_back(Msg(259, -1, Bytes(8, 0xFF))); break;
    }
    (void)job;
    return 0;
  }
  DWORD Read(unsigned char* buf, std::size_t size, std::size_t* got, DWORD) override {
    *got = 0;
    std::lock_guard l(s_->mu);
    if (!open_) return 6;
    if (s_->silent || out_.empty()) return kWaitTimeout;
    Bytes m = out_.front();
    out_.pop_front();
    *got = std::min(size, m.size());
    std::memcpy(buf, m.data(), *got);
    return 0;
  }
  void Close() override {
    open_ = false;
    out_.clear();
  }

 private:
  Shared* s_;
  bool open_ = false;
  std::deque<Bytes> out_;
};

// The column of a list whose header reads title (the column set decides
// the order).
int Col(const QAbstractItemModel* m, const char* title) {
  for (int c = 0; c < m->columnCount(); ++c)
    if (m->headerData(c, Qt::Horizontal).toString() == QString::fromUtf8(title)) return c;
  return -1;
}

QString ShotDir() {
  const char* bin = std::getenv("TAVO_BIN_DIR");
  QDir d(QString(bin ? bin : ".") + "/../screenshots");
  d.mkpath(".");
  return d.absolutePath();
}

class MonitorUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // Boxes are recorded, never shown modally.
    platform::gui::SetMessageSink(&shown);
    settings.server = "SRV1";
    settings.reconnect_sec = 0;
    SessionOptions o;
    o.server = "SRV1";
    o.computer = "WS1";
    o.timeout_ms = 100;
    window = std::make_unique<MonitorWindow>(settings, o, std::make_unique<FakeServer>(&shared));
    window->show();
  }
  bool WaitCycle() {
    QSignalSpy spy(window.get(), &MonitorWindow::cycleDone);
    window->StartJobPoll(true);
    return spy.wait(10000);
  }
  void TearDown() override {
    window.reset();
    platform::gui::SetMessageSink(nullptr);
  }
  std::vector<platform::gui::NumberedMessage> shown;
  FakeServer::Shared shared;
  MonitorSettings settings;
  std::unique_ptr<MonitorWindow> window;
};

TEST_F(MonitorUiTest, PollShowsJobsQueueAndGanttAndWritesScreenshots) {
  ASSERT_TRUE(WaitCycle());
  EXPECT_EQ(window->jobView()->model()->rowCount(), 6);
  EXPECT_EQ(window->queueView()->model()->rowCount(), 1);
  // The Japanese texts arrive converted from CP932.
  const QString biz = window->jobView()->model()->index(0, 0).data().toString();
  EXPECT_EQ(biz, QString::fromUtf8("夜間バッチ"));
  const auto* qm = window->queueView()->model();
  const auto* jm = window->jobView()->model();
  EXPECT_EQ(qm->index(0, Col(qm, "状態")).data().toString(), QString::fromUtf8("実行中"));
  EXPECT_EQ(jm->index(1, Col(jm, "状態")).data().toString(), QString::fromUtf8("終了"));
  const QString dir = ShotDir();
  EXPECT_TRUE(platform::gui::GrabToPng(window.get(), dir + "/tvmonitor-main.png"));
  EXPECT_TRUE(platform::gui::GrabToPng(window->jobWindow(), dir + "/tvmonitor-jobs.png"));
  EXPECT_TRUE(platform::gui::GrabToPng(window->queueWindow(), dir + "/tvmonitor-queue.png"));
  EXPECT_TRUE(platform::gui::GrabToPng(window->ganttWindow(), dir + "/tvmonitor-gantt.png"));
  QImage img(dir + "/tvmonitor-jobs.png");
  ASSERT_FALSE(img.isNull());
  EXPECT_GT(img.width(), 100);
}

TEST_F(MonitorUiTest, ControlsReachTheServerAndThePollFollows) {
  ASSERT_TRUE(WaitCycle());
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  window->SendControl({Control::Kill, 1});
  window->SendControl({Control::Hold, 1, "Q1"});
  window->SendControl({Control::Release, 1, "Q1"});
  while (done.count() < 3) ASSERT_TRUE(done.wait(5000));
  EXPECT_TRUE(done.at(0).at(0).value<ControlResult>().accepted);
  EXPECT_TRUE(done.at(1).at(0).value<ControlResult>().accepted);
  EXPECT_FALSE(done.at(2).at(0).value<ControlResult>().accepted) << "refused, never shown as done";
  std::lock_guard l(shared.mu);
  EXPECT_EQ(shared.controls, (std::vector<DWORD>{3, 97, 14}));
}

TEST_F(MonitorUiTest, SilentServerShowsTheMessageAndReconnects) {
  ASSERT_TRUE(WaitCycle());
  {
    std::lock_guard l(shared.mu);
    shared.silent = true;
  }
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  EXPECT_EQ(failures.at(0).at(0).value<Failure>().message, 201);
  EXPECT_TRUE(MonitorMessages().Text(201).startsWith(QString::fromUtf8("接続できません。")));
  EXPECT_TRUE(shown.empty()) << "no box while reconnecting";
  // The server comes back: the reconnection polls again.
  {
    std::lock_guard l(shared.mu);
    shared.silent = false;
  }
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(cycle.wait(10000));
  EXPECT_EQ(window->jobView()->model()->rowCount(), 6);
}

TEST_F(MonitorUiTest, SearchCsvAndPdfHoldTheRows) {
  ASSERT_TRUE(WaitCycle());
  SearchCondition c;
  c.job_name = TextCondition::Parse("job1");
  const auto found = window->SearchJobs(c);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].job_no, 1u);
  QTemporaryDir dir;
  ASSERT_TRUE(window->ExportJobsCsv(dir.filePath("jobs.csv")));
  std::ifstream f(dir.filePath("jobs.csv").toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string csv = ss.str();
  EXPECT_NE(csv.find("\"" + kNightly + "\""), std::string::npos) << "CP932 as the system's files";
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
  ASSERT_TRUE(window->PrintJobsPdf(dir.filePath("jobs.pdf")));
  std::ifstream p(dir.filePath("jobs.pdf").toStdString(), std::ios::binary);
  std::stringstream ps;
  ps << p.rdbuf();
  EXPECT_EQ(ps.str().rfind("%PDF", 0), 0u);
  EXPECT_TRUE(platform::gui::GrabToPng(window.get(), ShotDir() + "/tvmonitor-search.png"));
}

}  // namespace
}  // namespace monitor
