// The monitor's windows under the offscreen platform against a fake
// server of the client pipe: a poll fills the job list, the queue window
// and the Gantt chart; controls reach the server; a server that stops
// answering shows the message and the monitor reconnects; CSV and PDF
// hold the rows; screenshots of the main windows go to the build folder.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <fstream>
#include <mutex>
#include <sstream>

#include <QAction>
#include <QDragEnterEvent>
#include <algorithm>
#include <QMainWindow>
#include <QStatusTipEvent>
#include <QUrl>
#include <QMimeData>
#include <QMenu>
#include <QMenuBar>
#include <QLabel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTreeView>
#include <QElapsedTimer>
#include <QTimer>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <functional>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QProgressBar>

#include "monitor/app/monitor_dialogs.h"
#include "monitor/app/monitor_window.h"
#include "platform/gui/testing/recording_effects.h"
#include "monitor/core/control_rules.h"
#include "platform/path/path.h"

namespace monitor {
namespace {

using Bytes = std::vector<unsigned char>;

// The application lives from the first test that needs it to the end of
// the test run, and is destroyed before the process exits (Qt must not be
// torn down by static destructors).
QApplication* g_app = nullptr;
// Hooks the end of the run: googletest calls TearDown of a registered environment after the last
// test, while main is still running, which is the last moment at which the application can be
// deleted in order.
class AppEnvironment : public ::testing::Environment {
 public:
  // Deleting null is harmless, so a run whose filter picks no test that calls App() ends here
  // without trouble. The pointer is cleared so that a later App() would build a new application
  // instead of returning a dead one.
  void TearDown() override {
    delete g_app;
    g_app = nullptr;
  }
};
// The initialiser runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership of the object and deletes it itself; it must not be deleted here.
const auto* const kAppEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Builds the application on the first call and returns the same one afterwards. argc and argv are
// static because QApplication keeps using them for as long as it lives, so locals would dangle.
QApplication& App() {
  static int argc = 1;
  static const char* argv[] = {"tvm_ui_test", nullptr};
  // The last argument 0 leaves a platform already named in the environment alone, so a run can be
  // sent to a real display. It has to come before the constructor below, which picks the platform
  // plugin.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (!g_app) g_app = new QApplication(argc, const_cast<char**>(argv));
  return *g_app;
}

// Writes a 32-bit word in host byte order at a byte offset, growing the buffer with zeros when it
// is too short. Writing at 8 into 12 bytes fits exactly and leaves the size; writing at 10 makes
// it 14.
void P32(Bytes& b, std::size_t at, DWORD v) {
  if (b.size() < at + 4) b.resize(at + 4);
  std::memcpy(&b[at], &v, 4);
}
// Writes a zero-terminated text at a byte offset. Only the characters are copied: the terminator
// is the zero already in the buffer, so a shorter text written over a longer one would keep the
// old tail. The builders below therefore write each text field once into a zeroed record.
void PT(Bytes& b, std::size_t at, const std::string& s) {
  if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1);
  std::memcpy(&b[at], s.data(), s.size());
}
// Builds one pipe message: a head of three words (id, count, body length) and then the body.
// Msg(257, -1) is 12 bytes with 0xFFFFFFFF as its count and a length of 0, the form that closes a
// list answer.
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
  // The ways the next job answer can go wrong. Short sends fewer bytes than a message head,
  // Garbled sends a full message with an unusable record, and the other three make Read return an
  // error code in place of data.
  enum class Bad { None, Short, Long, Garbled, CloseMid, Silent };
  // The part of the server that the test can see and change. It lives in the fixture, not in the
  // server, so it outlasts the window that owns the server, and a second window opened by the same
  // test goes on with the same counters. The server is called from the monitor's worker thread:
  // take mu for each access while a window is up.
  struct Shared {
    std::mutex mu;
    // Request ids in the order they arrived, including ids the switch in Write does not know. The
    // polling requests are left out, so a test that compares the whole vector also proves that no
    // unexpected control was sent.
    std::vector<DWORD> controls;
    // Not parallel to controls: id 97 and the unknown ids are entered there without a body here.
    // Use matching indexes only in tests that send neither.
    std::vector<Bytes> requests;  // bodies of the control and submission requests
    // While set, Open is refused and Read times out even when replies are waiting. Write still
    // takes requests on a connection that is already open.
    bool silent = false;
    // Counts attempts, not successes: an Open refused because of silent is included, and the retry
    // test depends on that.
    int opens = 0;
    std::vector<std::string> pipes;  // the pipe names opened
    Bad bad = Bad::None;  // the next job answer, once
    // An entry replaces both the state word and the 16-bit kind of that job, so the job net of job
    // 2 or the kept output of job 4 is lost when those jobs are overridden. {0, 0x4000} gives
    // state 0, byte 2 zero and byte 3 0x40.
    std::map<DWORD, std::pair<int, std::uint16_t>> jobs;  // job → state and kind instead of the defaults
    struct Queued {
      DWORD job;
      std::string queue;
      bool running;
    };
    // Sent in vector order behind job 1, which the server adds by itself as a running job of Q1.
    std::vector<Queued> queued;  // more queued jobs after job 1
    // Tests clear one bit to take one right away: 0x557 without 0x400 is 0x157, and without 0x40
    // it is 0x517. It is read when a connection says hello, so set it before the window connects.
    DWORD permission = 0x557;    // of the hello answer: 0x400 submission, 0x40 hidden jobs
  };
  // Keeps a plain pointer: the Shared must outlive the server, and with it the window that owns
  // the server.
  explicit FakeServer(Shared* s) : s_(s) {}
  // Counts and records the attempt before deciding on it, so that refused attempts show up in
  // opens and pipes too. 0 means the pipe is open; while the server is silent the caller gets 2
  // and open_ stays false.
  DWORD Open(const std::string& pipe) override {
    std::lock_guard l(s_->mu);
    ++s_->opens;
    s_->pipes.push_back(pipe);
    if (s_->silent) return 2;
    open_ = true;
    return 0;
  }
  // Answers a request at once by queueing its reply messages in out_, from where Read hands them
  // over one at a time. The request has the same head as a reply: id at 0, body length at 8, body
  // from 12 on.
  DWORD Write(const unsigned char* d, std::size_t, DWORD) override {
    // The same code that Read gives on a connection that is not open.
    if (!open_) return 6;
    DWORD id, job;
    std::memcpy(&id, d, 4);
    std::memcpy(&job, d + 12, 4);
    std::lock_guard l(s_->mu);
    switch (id) {
      // The rights travel in the count word of the hello answer; the body is 28 zero bytes.
      case 1: out_.push_back(Msg(256, static_cast<std::int32_t>(s_->permission), Bytes(28))); break;
      case 8: {
        Bytes b(300, 0);
        P32(b, 12, 1000);
        // SRV1 and TAVSOUT are also the host and the share name for which the resolver in
        // MonitorDialogTest gives its temporary folder, so the two places have to change together.
        PT(b, 277, "\\\\SRV1\\TAVSOUT\\");
        out_.push_back(Msg(264, 0, b));
        break;
      }
      case 4: {
        const DWORD now = static_cast<DWORD>(std::time(nullptr));
        // The flag is taken and cleared first, so exactly one answer is spoiled and the poll after
        // the reconnection gets a good one. The opening message 260 is still sent, which puts the
        // fault inside the answer and not at its start.
        if (s_->bad != Bad::None) {
          const Bad bad = s_->bad;
          s_->bad = Bad::None;
          out_.push_back(Msg(260, static_cast<std::int32_t>(now)));
          Bytes zero(376, 0);  // a record whose length word is 0
          switch (bad) {
            // Three bytes cannot hold the 12-byte head.
            case Bad::Short: out_.push_back(Bytes{1, 1, 0}); break;
            // An entry with a code and no bytes: Read returns the code and reports 0 bytes read.
            case Bad::Long: out_.push_back({Bytes{}, kMoreData}); break;
            case Bad::Garbled: out_.push_back(Msg(257, 1, zero)); break;
            case Bad::CloseMid: out_.push_back({Bytes{}, kBrokenPipe}); break;
            // Returns the time-out code at once, without any waiting. A test that needs the real
            // delay sets shared.silent as well.
            case Bad::Silent: out_.push_back({Bytes{}, kWaitTimeout}); break;
            case Bad::None: break;
          }
          break;
        }
        // The job answer comes in three parts: 260 with the server's time in its count word, 257
        // with the records, and 257 with the count -1 to end the list.
        out_.push_back(Msg(260, static_cast<std::int32_t>(now)));
        Bytes body;
        // Job 7 was started by job 5 (kept out of the list, in its detail window).
        for (DWORD i = 1; i <= 7; ++i) {
          // 356 bytes of fixed fields and 20 for the command at the end. The longest command here,
          // such as /jobs/job1.sh, takes 13 characters and its terminator, so PT never grows the
          // record past the length written below.
          Bytes r(356 + 20, 0);
          // The record length goes into the first two bytes, low byte first: 376 is 0x178, so 0x78
          // and then 0x01.
          r[0] = static_cast<unsigned char>(r.size() & 0xFF);
          r[1] = static_cast<unsigned char>(r.size() >> 8);
          P32(r, 12, i);
          // Job 2 is a job net, job 4 kept its standard output as J4.
          r[2] = i == 2 ? 5 : 0;
          // The name J4 ties this record to the file J4.tmp that the output viewer test writes
          // into the share.
          r[3] = i == 4 ? 0x10 : 0;
          if (i == 4) PT(r, 207, "J4");
          // Job 5 gets byte 8 set, and job 7 carries the number 5 at 16 and 20. The detail window
          // tests need both halves of this pair.
          if (i == 5) r[8] = 1;
          if (i == 7) {
            P32(r, 16, 5);
            P32(r, 20, 5);
          }
          // State 1 is ended and 0 is running, so jobs 2, 4 and 6 have ended and the odd ones run.
          // Many expected row counts rest on this split.
          P32(r, 28, i % 2 == 0 ? 1 : 0);
          // Applied after the defaults so that it wins over them. The end time further down still
          // follows the job number: an overridden job 5 has no end time whatever its state is.
          if (const auto o = s_->jobs.find(i); o != s_->jobs.end()) {
            P32(r, 28, static_cast<DWORD>(o->second.first));
            r[2] = static_cast<unsigned char>(o->second.second & 0xFF);
            r[3] = static_cast<unsigned char>(o->second.second >> 8);
          }
          // Each job started its own number of hours ago and the ended ones ran for half that
          // time: job 2 started 7200 seconds ago and ended 3600 seconds ago. 0 at 76 means no end
          // time yet.
          P32(r, 72, now - 3600 * i);
          P32(r, 76, i % 2 == 0 ? now - 1800 * i : 0);
          PT(r, 101, "Q1");
          // Job 1 alone has this business name, so a filtered list or file can be checked by the
          // presence of one name and the absence of the other.
          PT(r, 133, i == 1 ? kNightly : kAccounts);
          PT(r, 166, "ROOT");
          r[354] = 15;
          PT(r, 356, "/jobs/job" + std::to_string(i) + ".sh");
          body.insert(body.end(), r.begin(), r.end());
        }
        // The count must agree with the number of records in the body: seven records of 376 bytes
        // make 2632 bytes. The monitor shows six of them in its list.
        out_.push_back(Msg(257, 7, body));
        out_.push_back(Msg(257, -1));
        break;
      }
      // The list of queues: names in slots of 56 bytes, so Q2 starts at 56 and the body is 112
      // bytes. The searches over all queues open one window for each of the two.
      case 52: {
        Bytes n(112, 0);
        PT(n, 0, "Q1");
        PT(n, 56, "Q2");
        out_.push_back(Msg(308, 2, n));
        out_.push_back(Msg(308, -1));
        break;
      }
      // The queue answer: 271, then 268 with records of 780 bytes, then 268 with the count -1. Job
      // 1 comes first and is always running in Q1; the queued jobs of the test follow.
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
        Bytes all = r;
        for (const Shared::Queued& q : s_->queued) {
          Bytes e(780, 0);
          P32(e, 0, 780);
          P32(e, 12, q.job);
          PT(e, 40, "ROOT");
          PT(e, 97, q.queue);
          PT(e, 129, kAccounts);
          PT(e, 162, "/jobs/q.sh");
          // Byte 419 tells a running job from a waiting one. The drag tests need both kinds, since
          // a running job is no place to drop on.
          e[419] = q.running ? 1 : 0;
          all.insert(all.end(), e.begin(), e.end());
        }
        // The count includes job 1: three queued jobs give the count 4 and a body of 3120 bytes.
        out_.push_back(Msg(268, static_cast<std::int32_t>(1 + s_->queued.size()), all));
        out_.push_back(Msg(268, -1));
        break;
      }
      case 3:
        s_->controls.push_back(id);
        // The body of this request is copied at a fixed 24 bytes; the job number to be ended
        // stands at its offset 4.
        s_->requests.emplace_back(d + 12, d + 12 + 24);
        out_.push_back(Msg(263, 0));
        break;
      // A hold is only counted, its body is not kept.
      case 97: s_->controls.push_back(id); out_.push_back(Msg(353, 0)); break;
      case 102:
      case 103:
      case 98:
      case 99: {
        DWORD len;
        std::memcpy(&len, d + 8, 4);
        s_->controls.push_back(id);
        // Cuts the kept body at 64 bytes. The bodies that the tests look at, 20 and 40 bytes long,
        // are kept whole.
        s_->requests.emplace_back(d + 12, d + 12 + std::min<DWORD>(len, 64));
        // For these four requests the reply id is the request id plus 256: 102 is answered by 358,
        // and 98 by 354.
        out_.push_back(Msg(id == 102 ? 358 : id == 103 ? 359 : id == 98 ? 354 : 355, 0));
        break;
      }
      case 2:
      case 101: {
        DWORD len;
        std::memcpy(&len, d + 8, 4);
        s_->controls.push_back(id);
        // A larger limit than above, because a submission is at least 1732 bytes long and its test
        // reads fields far behind the first 64.
        s_->requests.emplace_back(d + 12, d + 12 + std::min<DWORD>(len, 5120));
        // A submission is answered with 900 in the count word, a release of resources with 0.
        out_.push_back(id == 2 ? Msg(261, 900) : Msg(357, 0));
        break;
      }
      // Gets no reply and is not entered in controls.
      case 0xFFFFFFFF: break;
      // The refusal: a negative count with a body of 0xFF bytes. The release request 14 has no
      // case of its own and ends here, which is how a test gets a control that is not accepted.
      default: s_->controls.push_back(id); out_.push_back(Msg(259, -1, Bytes(8, 0xFF))); break;
    }
    (void)job;
    return 0;
  }
  // Hands out the oldest queued message, one for each call, and reports its length in got. An
  // entry with a code is returned as that code with got at 0.
  DWORD Read(unsigned char* buf, std::size_t size, std::size_t* got, DWORD timeout_ms) override {
    *got = 0;
    // A unique_lock and not a lock_guard, because the wait below must run without the mutex: a
    // test that wants to set or clear silent would otherwise be blocked for the whole time-out.
    std::unique_lock l(s_->mu);
    if (!open_) return 6;
    // silent is tested before the queue, so replies queued earlier are held back as well. The wait
    // is capped at 5 seconds however long a time-out the caller asks for.
    if (s_->silent || out_.empty()) {
      // Nothing comes: the read waits out its time-out, as a pipe does.
      l.unlock();
      ::usleep(std::min<DWORD>(timeout_ms, 5000) * 1000);
      return kWaitTimeout;
    }
    Out m = out_.front();
    out_.pop_front();
    // An entry with a code has no bytes worth copying, so the function leaves before the copy.
    if (m.rc) return m.rc;
    *got = std::min(size, m.bytes.size());
    std::memcpy(buf, m.bytes.data(), *got);
    return 0;
  }
  // Drops the replies nobody has read. Without that, the next connection would read the tail of
  // the old answer as the reply to its hello.
  void Close() override {
    open_ = false;
    out_.clear();
  }

 private:
  // One result for Read, either bytes with rc 0 or a code with no bytes. The constructor is not
  // explicit, so that push_back can take a bare Bytes as well as a pair such as {Bytes{},
  // kBrokenPipe}.
  struct Out {
    Out(Bytes b, DWORD code = 0) : bytes(std::move(b)), rc(code) {}
    Bytes bytes;
    DWORD rc;
  };
  Shared* s_;
  // State of the one connection, set by Open and cleared by Close, unlike the counters in Shared
  // that add up over all connections.
  bool open_ = false;
  std::deque<Out> out_;
};

// The column of a list whose header reads title (the column set decides
// the order).
int Col(const QAbstractItemModel* m, const char* title) {
  for (int c = 0; c < m->columnCount(); ++c)
    if (m->headerData(c, Qt::Horizontal).toString() == QString::fromUtf8(title)) return c;
  // No heading matches the title. Headings are compared as a whole, so a part of a title does not
  // find its column.
  return -1;
}

// Gives the folder for the pictures and creates it when needed. With TAVO_BIN_DIR set to /b/bin it
// is /b/screenshots; without the variable it lies beside the current folder.
QString ShotDir() {
  const char* bin = std::getenv("TAVO_BIN_DIR");
  QDir d(QString(bin ? bin : ".") + "/../screenshots");
  d.mkpath(".");
  return d.absolutePath();
}

// The plain fixture: the window is made in SetUp with nearly default settings, and each test
// starts its first poll itself through WaitCycle. Tests that have to change settings or server
// data before the window exists use MonitorDialogTest.
class MonitorUiTest : public ::testing::Test {
 protected:
  // The order matters: widgets need the application, and the recorder has to be in place before
  // the window is made, so that a box raised by the window at any time lands in the recorder.
  void SetUp() override {
    App();
    // Boxes are recorded, never shown modally.
    platform::gui::Effects::SetProcess(&effects_fake);
    settings.server = "SRV1";
    // No pause between reconnection attempts, which keeps the reconnection well within the limits
    // of the waits.
    settings.reconnect_sec = 0;
    SessionOptions o;
    o.server = "SRV1";
    o.computer = "WS1";
    // Reads from a silent server give up after a tenth of a second, so the failure tests stay
    // short.
    o.timeout_ms = 100;
    // The window owns the server; the test keeps its hold on it through shared.
    window = std::make_unique<MonitorWindow>(settings, o, std::make_unique<FakeServer>(&shared));
    window->show();
  }
  // Starts a poll for the full list and runs the event loop until the cycle is done; false after
  // 10 seconds. The spy is made before the poll starts, so the signal cannot be missed.
  bool WaitCycle() {
    QSignalSpy spy(window.get(), &MonitorWindow::cycleDone);
    window->StartJobPoll(true);
    return spy.wait(10000);
  }
  // The window goes first, since it uses both the recorder and shared. Then the process-wide
  // pointer to the recorder is cleared, because the recorder dies with the fixture.
  void TearDown() override {
    window.reset();
    platform::gui::Effects::SetProcess(nullptr);
  }
  platform::gui::testing::RecordingEffects effects_fake;
  // Another name for the recorder's list of message boxes, so shown.back() is the last box the
  // monitor raised.
  std::vector<platform::gui::NumberedMessage>& shown = effects_fake.messages;
  FakeServer::Shared shared;
  MonitorSettings settings;
  // Declared last, so it would be destroyed before shared and the recorder even without the reset
  // in TearDown.
  std::unique_ptr<MonitorWindow> window;
};

TEST_F(MonitorUiTest, PollShowsJobsQueueAndGanttAndWritesScreenshots) {
  ASSERT_TRUE(WaitCycle());
  // The answer holds seven jobs. Job 7 was started by job 5 and belongs to that job's detail
  // window, so six rows remain.
  EXPECT_EQ(window->jobView()->model()->rowCount(), 6);
  EXPECT_EQ(window->queueView()->model()->rowCount(), 1);
  // The Japanese texts arrive converted from CP932.
  const QString biz = window->jobView()->model()->index(0, 0).data().toString();
  EXPECT_EQ(biz, QString::fromUtf8("夜間バッチ"));
  const auto* qm = window->queueView()->model();
  const auto* jm = window->jobView()->model();
  EXPECT_EQ(qm->index(0, Col(qm, "状態")).data().toString(), QString::fromUtf8("実行中"));
  // Row 1 is job 2, an even number and therefore ended. The column is looked up by its heading
  // because the column set can be changed.
  EXPECT_EQ(jm->index(1, Col(jm, "状態")).data().toString(), QString::fromUtf8("終了"));
  const QString dir = ShotDir();
  EXPECT_TRUE(platform::gui::GrabToPng(window.get(), dir + "/tvmonitor-main.png"));
  EXPECT_TRUE(platform::gui::GrabToPng(window->jobWindow(), dir + "/tvmonitor-jobs.png"));
  EXPECT_TRUE(platform::gui::GrabToPng(window->queueWindow(), dir + "/tvmonitor-queue.png"));
  EXPECT_TRUE(platform::gui::GrabToPng(window->ganttWindow(), dir + "/tvmonitor-gantt.png"));
  // Reading the file back proves that a usable picture was written, not merely that the call
  // reported success.
  QImage img(dir + "/tvmonitor-jobs.png");
  ASSERT_FALSE(img.isNull());
  EXPECT_GT(img.width(), 100);
}

// Sends one control of each outcome. The answers come back in the order of sending, so entries 0,
// 1 and 2 of the spy belong to the kill, the hold and the release.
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
  // The release goes out as request 14, which the fake server answers with its refusal.
  EXPECT_FALSE(done.at(2).at(0).value<ControlResult>().accepted) << "refused, never shown as done";
  std::lock_guard l(shared.mu);
  // The three ids and nothing else: kill 3, hold 97, release 14.
  EXPECT_EQ(shared.controls, (std::vector<DWORD>{3, 97, 14}));
}

TEST_F(MonitorUiTest, SilentServerShowsTheMessageAndReconnects) {
  ASSERT_TRUE(WaitCycle());
  {
    std::lock_guard l(shared.mu);
    shared.silent = true;
  }
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  // The poll runs on the connection that is already open. Its read waits out the 100 ms and fails,
  // and the failure arrives here as a signal.
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  EXPECT_EQ(failures.at(0).at(0).value<Failure>().message, 201);
  EXPECT_TRUE(MonitorMessages().Text(201).startsWith(QString::fromUtf8("接続できません。")));
  // With automatic reconnection on, the failure is reported through the signal but raises no box.
  EXPECT_TRUE(shown.empty()) << "no box while reconnecting";
  // The server comes back: the reconnection polls again.
  {
    std::lock_guard l(shared.mu);
    shared.silent = false;
  }
  // Made after the server answers again, so the cycle it sees is one that the reconnection started
  // by itself; the test asks for no poll here.
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(cycle.wait(10000));
  EXPECT_EQ(window->jobView()->model()->rowCount(), 6);
}

TEST_F(MonitorUiTest, SearchCsvAndPdfHoldTheRows) {
  ASSERT_TRUE(WaitCycle());
  SearchCondition c;
  c.job_name = TextCondition::Parse("job1");
  const auto found = window->SearchJobs(c);
  // The text is compared with the job name, and of the seven commands only /jobs/job1.sh gives the
  // name job1.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].job_no, 1u);
  // The search window is the active one: the export and the print hold its
  // row, not the six of the job list.
  ASSERT_EQ(window->searchWindows().size(), 1u);
  ASSERT_EQ(window->ActiveJobListWindow(), window->searchWindows()[0]->sub);
  QTemporaryDir dir;
  ASSERT_TRUE(window->ExportListCsv(dir.filePath("jobs.csv")));
  std::ifstream f(dir.filePath("jobs.csv").toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string csv = ss.str();
  EXPECT_NE(csv.find("\"" + kNightly + "\""), std::string::npos) << "CP932 as the system's files";
  EXPECT_EQ(csv.find("\"" + kAccounts + "\""), std::string::npos) << "no row of another job";
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << "the heading and the one found job";
  // rfind with the position 0 can match at the start only, so this is a test for "begins with"
  // that does not search the whole text. The PDF checks use the same form.
  EXPECT_EQ(csv.rfind(platform::gui::ToCp932(QString::fromUtf8("業務名,")), 0), 0u) << "CP932 titles too";
  ASSERT_TRUE(window->PrintListPdf(dir.filePath("jobs.pdf")));
  EXPECT_EQ(window->printedJobs(), std::vector<DWORD>{1});
  std::ifstream p(dir.filePath("jobs.pdf").toStdString(), std::ios::binary);
  std::stringstream ps;
  ps << p.rdbuf();
  EXPECT_EQ(ps.str().rfind("%PDF", 0), 0u);
  EXPECT_TRUE(platform::gui::GrabToPng(window.get(), ShotDir() + "/tvmonitor-search.png"));
}

TEST_F(MonitorUiTest, PrintNumbersEveryPage) {
  ASSERT_TRUE(WaitCycle());
  QTemporaryDir dir;
  // Margins that leave room for one record a page: six jobs, six full pages
  // and the page with the end line.
  window->printOptions() = PrintOptions{7, 90, 90, 10};
  // The first option value is a set of bits: 7 includes bit 1, the page number, and the 6 used
  // further down leaves it out. The two margins of 90 squeeze the room for rows.
  ASSERT_TRUE(window->PrintListPdf(dir.filePath("paged.pdf")));
  const std::vector<std::string> want = {"Page:1", "Page:2", "Page:3", "Page:4", "Page:5", "Page:6", "Page:7"};
  EXPECT_EQ(window->printedPages(), want);
  std::ifstream p(dir.filePath("paged.pdf").toStdString(), std::ios::binary);
  std::stringstream ps;
  ps << p.rdbuf();
  const std::string pdf = ps.str();
  std::size_t pages = 0;
  // Counts the page objects in the raw file. The line end in the pattern matters: without it the
  // page tree, /Type /Pages, would be counted as an eighth page.
  for (std::size_t at = pdf.find("/Type /Page\n"); at != std::string::npos; at = pdf.find("/Type /Page\n", at + 1)) ++pages;
  EXPECT_EQ(pages, 7u);
  // With the page number off no page carries it; default margins keep the
  // six jobs on one page.
  window->printOptions() = PrintOptions{6, 10, 10, 10};
  ASSERT_TRUE(window->PrintListPdf(dir.filePath("plain.pdf")));
  // One page is still recorded, with an empty text in place of its number.
  EXPECT_EQ(window->printedPages(), std::vector<std::string>{""});
}

// Looks at the progress window while PrintListPdf is running. The call does not return before the
// print is over, so the checks are planted in the event loop beforehand and their findings are
// compared afterwards.
TEST_F(MonitorUiTest, PrintShowsItsProgressWindowAndItsCancelStopsThePrint) {
  ASSERT_TRUE(WaitCycle());
  QTemporaryDir dir;
  // Seen from inside the print: the loop handles events between lines.
  struct Seen {
    // Each default is the opposite of what the test expects, so a callback that never ran, or
    // found no window, makes the test fail.
    bool shown = false, main_enabled = true, cancel_enabled = false;
    QString caption, label, text;
  };
  // Queues one callback for the next time events are handled, which happens inside the print. The
  // callback writes through s, so the Seen object must still exist then; the callers keep it as a
  // local across the print.
  const auto watch = [this](Seen* s, bool press_cancel) {
    QTimer::singleShot(0, window.get(), [this, s, press_cancel] {
      AbortDialog* d = window->abortDialog();
      // No progress window means that no print is running; the defaults then stay as they are.
      if (!d) return;
      s->shown = d->isVisible();
      s->main_enabled = window->isEnabled();
      s->cancel_enabled = d->cancel->isEnabled();
      s->caption = d->windowTitle();
      s->label = d->label->text();
      s->text = d->text->text();
      if (!press_cancel) {
        EXPECT_TRUE(platform::gui::GrabToPng(d, ShotDir() + "/tvmonitor-printing.png"));
        return;
      }
      // The click is handled inside the running print, which notices the request when this
      // callback returns to its loop.
      QTest::mouseClick(d->cancel, Qt::LeftButton);
    });
  };
  Seen run;
  watch(&run, false);
  ASSERT_TRUE(window->PrintListPdf(dir.filePath("jobs.pdf")));
  EXPECT_TRUE(run.shown);
  EXPECT_FALSE(run.main_enabled) << "the main window is disabled while printing";
  EXPECT_TRUE(run.cancel_enabled);
  EXPECT_EQ(run.caption, QString::fromUtf8("印刷"));
  EXPECT_EQ(run.label, QString::fromUtf8("印刷中..."));
  // The list window's title stands in the progress window to say what is being printed.
  EXPECT_EQ(run.text, window->jobWindow()->windowTitle()) << "the printed list window's title";
  // Closed at the end, the main window enabled again.
  EXPECT_EQ(window->abortDialog(), nullptr);
  EXPECT_TRUE(window->isEnabled());
  EXPECT_TRUE(QFile::exists(dir.filePath("jobs.pdf")));

  // "ｷｬﾝｾﾙ" stops the print: no document, no message, the window usable again.
  Seen stop;
  watch(&stop, true);
  const std::size_t boxes = shown.size();
  EXPECT_FALSE(window->PrintListPdf(dir.filePath("stopped.pdf")));
  EXPECT_TRUE(stop.shown);
  EXPECT_FALSE(QFile::exists(dir.filePath("stopped.pdf")));
  // The count is compared with the one taken before, since only new boxes matter.
  EXPECT_EQ(shown.size(), boxes);
  EXPECT_EQ(window->abortDialog(), nullptr);
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(MonitorUiTest, PrintWritesOnlyTheMarkedEntriesWhenSeveralAreMarked) {
  ASSERT_TRUE(WaitCycle());
  QTemporaryDir dir;
  QTreeView* v = window->jobView();
  const int n = v->model()->rowCount();
  ASSERT_GE(n, 4);
  // The job number is kept in the user role of the first column, so it is found whatever columns
  // are shown.
  const auto job_at = [v](int row) { return static_cast<DWORD>(v->model()->index(row, 0).data(Qt::UserRole).toULongLong()); };
  std::vector<DWORD> all;
  // The full order is read before anything is marked; it is the expected result whenever the marks
  // do not limit the print.
  for (int r = 0; r < n; ++r) all.push_back(job_at(r));
  const struct {
    std::vector<int> marked;  // rows, in the order they are marked
    bool only_marked;
  } kCases[] = {
      {{}, false},         // nothing marked: every entry
      {{2}, false},        // one marked entry is the current one, not a choice
      {{3, 1}, true},      // two of the list: those two, in list order
  };
  for (const auto& c : kCases) {
    // Clears the marks of the case before; otherwise the single row of the second case would still
    // be marked in the third.
    v->selectionModel()->clearSelection();
    for (int r : c.marked)
      v->selectionModel()->select(v->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_TRUE(window->PrintListPdf(dir.filePath("marked.pdf")));
    std::vector<DWORD> want = all;
    if (c.only_marked) {
      std::vector<int> rows = c.marked;
      // Rows 3 and 1 are marked in that order but printed as 1 and then 3, which gives jobs 2 and
      // 4.
      std::sort(rows.begin(), rows.end());
      want.clear();
      for (int r : rows) want.push_back(job_at(r));
    }
    EXPECT_EQ(window->printedJobs(), want) << c.marked.size() << " marked";
  }
  v->selectionModel()->clearSelection();
}

TEST_F(MonitorUiTest, CsvSaveShowsItsProgressWindowAndItsCancelStopsTheSave) {
  ASSERT_TRUE(WaitCycle());
  QTemporaryDir dir;
  struct Seen {
    bool shown = false, main_enabled = true;
    QString caption, label, text;
  };
  // The same technique as in the print test: the callback runs from the events that the save
  // handles. With press_cancel the request arrives before the first entry is written, which is why
  // the stopped file ends up with its heading alone.
  const auto watch = [this](Seen* s, bool press_cancel) {
    QTimer::singleShot(0, window.get(), [this, s, press_cancel] {
      AbortDialog* d = window->abortDialog();
      if (!d) return;
      s->shown = d->isVisible();
      s->main_enabled = window->isEnabled();
      s->caption = d->windowTitle();
      s->label = d->label->text();
      s->text = d->text->text();
      if (press_cancel) QTest::mouseClick(d->cancel, Qt::LeftButton);
    });
  };
  // Counts line ends, so the heading line is included.
  const auto lines = [](const QString& path) {
    std::ifstream f(path.toStdString(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string t = ss.str();
    return std::count(t.begin(), t.end(), '\n');
  };
  Seen run;
  watch(&run, false);
  ASSERT_TRUE(window->ExportListCsv(dir.filePath("jobs.csv")));
  EXPECT_TRUE(run.shown);
  EXPECT_FALSE(run.main_enabled) << "the main window is disabled while saving";
  EXPECT_EQ(run.caption, QString::fromUtf8("保存"));
  EXPECT_EQ(run.label, QString::fromUtf8("保存中..."));
  EXPECT_EQ(run.text, window->jobWindow()->windowTitle()) << "the saved list window's title";
  EXPECT_EQ(window->abortDialog(), nullptr);
  EXPECT_TRUE(window->isEnabled());
  // Six jobs and the heading give 7 lines.
  EXPECT_EQ(lines(dir.filePath("jobs.csv")), window->jobView()->model()->rowCount() + 1);

  // "ｷｬﾝｾﾙ" before the first entry: the save stops, no message, only the
  // heading line is in the file, the window usable again.
  Seen stop;
  watch(&stop, true);
  const std::size_t boxes = shown.size();
  EXPECT_FALSE(window->ExportListCsv(dir.filePath("stopped.csv")));
  EXPECT_TRUE(stop.shown);
  EXPECT_EQ(shown.size(), boxes);
  EXPECT_EQ(lines(dir.filePath("stopped.csv")), 1);
  EXPECT_EQ(window->abortDialog(), nullptr);
  EXPECT_TRUE(window->isEnabled());
}

// receiveState is one value for the whole program: 2 asks for a cancel, 1 is the normal state. The
// test checks both sides of it, a request from before the run that must be ignored and one during
// the run that must stop it.
TEST_F(MonitorUiTest, ProgramWideCancelRequestStopsAPrintAndASave) {
  ASSERT_TRUE(WaitCycle());
  QTemporaryDir dir;
  const struct {
    const char* name;
    bool print;
  } kCases[] = {{"print", true}, {"csv", false}};
  for (const auto& c : kCases) {
    const QString path = dir.filePath(QString("out-") + c.name);
    // Both kinds of output go through one call, so the two cases are held to the same rules.
    const auto run = [&] { return c.print ? window->PrintListPdf(path) : window->ExportListCsv(path); };
    // A request left over from an earlier cancel does not stop a new run.
    window->setReceiveState(2);
    EXPECT_TRUE(run()) << c.name;
    // The run put the old request back to 1 when it began; otherwise it would have stopped itself
    // at once.
    EXPECT_EQ(window->receiveState(), 1) << c.name;
    // Another window's cancel while the run is going stops it.
    const std::size_t boxes = shown.size();
    // The request is raised only while the progress window exists. A callback that came too early
    // would set 2 before the run, where it is ignored.
    QTimer::singleShot(0, window.get(), [this] {
      if (window->abortDialog()) window->setReceiveState(2);
    });
    EXPECT_FALSE(run()) << c.name;
    EXPECT_EQ(shown.size(), boxes) << c.name;
    EXPECT_EQ(window->abortDialog(), nullptr) << c.name;
    EXPECT_TRUE(window->isEnabled()) << c.name;
    // This is checked for the print alone: a stopped CSV save keeps the lines written so far.
    if (c.print) EXPECT_FALSE(QFile::exists(path)) << "a stopped print leaves no document";
    window->setReceiveState(1);
  }
}

TEST_F(MonitorUiTest, ClockPaneShowsTheLocalTimeEveryTenSeconds) {
  const struct {
    QDateTime at;
    const char* text;
  } kCases[] = {
      {QDateTime(QDate(2026, 1, 5), QTime(7, 3, 59)), " 2026年01月05日 07:03 "},
      {QDateTime(QDate(999, 12, 31), QTime(23, 59)), " 0999年12月31日 23:59 "},
  };
  // The seconds are cut and not rounded, 07:03:59 gives 07:03, and the year is filled up to four
  // digits, 999 gives 0999.
  for (const auto& c : kCases) EXPECT_EQ(MonitorWindow::ClockText(c.at), QString::fromUtf8(c.text));
  ASSERT_NE(window->clockPane(), nullptr);
  EXPECT_EQ(window->clockPane()->text(), MonitorWindow::ClockText(QDateTime::currentDateTime()))
      << "filled once when the window is made";
  ASSERT_TRUE(window->clockTimer()->isActive());
  EXPECT_EQ(window->clockTimer()->interval(), 10000);
  // A text that the clock cannot produce, so that a tick can be told from the first filling.
  window->clockPane()->setText("x");
  // Fires the timer's signal by hand so that the test need not wait ten seconds. It goes through
  // the meta-object because QTimer keeps timeout private to itself.
  QMetaObject::invokeMethod(window->clockTimer(), "timeout", Qt::DirectConnection);
  EXPECT_TRUE(window->clockPane()->text().contains("年")) << "a tick writes the pane";
}

// ---- the dialogs, against the fake server -------------------------------------------

bool Eventually(const std::function<bool()>& pred, int ms = 10000) {
  // Runs the event loop until the condition holds, for at most ms. The condition is tested before
  // the clock, so a condition that has become true is accepted even when the time is up. Use it
  // where no signal marks the moment.
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents alone does not carry out a deleteLater that was asked for at this loop level.
    // Without this line a wait for a dialog to go away would run into its time limit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

QString U(const char* s) { return QString::fromUtf8(s); }

// The monitor with the hidden-job mode, a program folder (viewers, layout
// files, traces) and the server's share in a temporary folder.
class MonitorDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    platform::gui::Effects::SetProcess(&effects_fake);
    folder = dir.path().toStdString() + "/";
    share = folder + "share/";
    ::mkdir(share.c_str(), 0755);
    // Stands for the network: the one share of SRV1 is mapped to the temporary folder and any
    // other name gets the code 53. The function holds this fixture's address, so TearDown has to
    // take it out again.
    platform::SetShareResolver([this](std::string_view host, std::string_view name, std::string* out) -> DWORD {
      if (host != "SRV1" || name != "TAVSOUT") return 53;
      *out = share;
      return 0;
    });
    settings.server = "SRV1";
    // As if read from the suite's settings (a reconnection reads them again).
    std::ofstream(folder + "TAVO.INI", std::ios::binary) << "[Control]\r\nSERVER_NAME=SRV1\r\n";
    // Both switches are needed for the hidden-job commands; tests that want the mode off clear
    // vexo before they open the window.
    settings.ex_use = settings.vexo = true;
    settings.folder = folder;
    settings.watch_file = folder + "tavowatch.ini";
    settings.reconnect_sec = 0;
    settings.auto_reconnect = true;
  }
  // Kept apart from SetUp so that a test can change settings and shared first. It can be called
  // again after window.reset(): each call makes a new server object on the same Shared.
  void Open() {
    SessionOptions o;
    o.server = "SRV1";
    o.computer = "WS1";
    o.timeout_ms = 100;
    window = std::make_unique<MonitorWindow>(settings, o, std::make_unique<FakeServer>(&shared));
    window->show();
  }
  // Like the one in the other fixture, but a test can pass false for the ordinary poll that does
  // not ask for the full list.
  bool WaitCycle(bool full = true) {
    QSignalSpy spy(window.get(), &MonitorWindow::cycleDone);
    window->StartJobPoll(full);
    return spy.wait(10000);
  }
  void Select(QTreeView* v, int row) {
    // As a click does: the list's window becomes the active one.
    for (QWidget* p = v->parentWidget(); p; p = p->parentWidget())
      if (auto* sub = qobject_cast<QMdiSubWindow*>(p)) {
        sub->mdiArea()->setActiveSubWindow(sub);
        break;
      }
    v->setFocus();
    const QModelIndex i = v->model()->index(row, 0);
    // Sets the current entry and then selects exactly this row over all its columns. Commands look
    // at both, so setting one without the other would not be what a click does.
    v->setCurrentIndex(i);
    v->selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  // Finds a job by the number in the user role; -1 when the list does not hold it. Tests use the
  // -1 to prove that a job is absent.
  int RowOf(QTreeView* v, DWORD job) {
    for (int r = 0; r < v->model()->rowCount(); ++r)
      if (v->model()->index(r, 0).data(Qt::UserRole).toULongLong() == job) return r;
    return -1;
  }
  // Shows the widget and handles events before the picture is taken, so that it is laid out. An
  // ASSERT in here ends this helper only; the test goes on with the failure recorded.
  void Shot(QWidget* w, const char* name) {
    w->show();
    QCoreApplication::processEvents();
    const QString path = ShotDir() + "/" + name;
    ASSERT_TRUE(platform::gui::GrabToPng(w, path)) << name;
    QImage img(path);
    EXPECT_FALSE(img.isNull()) << name;
  }
  void TearDown() override {
    window.reset();
    // Cleared after the window has gone and before the fixture is destroyed, since the resolver
    // writes out this fixture's folder name.
    platform::SetShareResolver(nullptr);
    platform::gui::Effects::SetProcess(nullptr);
  }
  // Deleted with everything in it when the fixture ends, so settings, layouts, traces and the
  // share never pass from one test to the next.
  QTemporaryDir dir;
  std::string folder, share;
  platform::gui::testing::RecordingEffects effects_fake;
  std::vector<platform::gui::NumberedMessage>& shown = effects_fake.messages;
  FakeServer::Shared shared;
  MonitorSettings settings;
  std::unique_ptr<MonitorWindow> window;
};

TEST_F(MonitorDialogTest, JobDetailStepsThroughTheListAndReleasesResources) {
  Open();
  ASSERT_TRUE(WaitCycle());
  // Supplies the records directly and not through the pipe. Returning false means the job is
  // unknown, which is the answer given for job 6.
  DetailSource src;
  src.job = [](DWORD job, JOBINFO* r) {
    *r = {};
    if (job == 6) return false;  // no longer known to the server
    r->dwJobNo = job;
    std::strcpy(r->szJobName, kNightly.c_str());
    std::strcpy(r->szCommand, ("/jobs/job" + std::to_string(job) + ".sh").c_str());
    std::strcpy(r->szQueueName, "Q1");
    r->dwPriority = 2;
    // 90 minutes, shown further down as 1 hour 30 minutes.
    r->dwTimeLimit = 90;
    return true;
  };
  src.queue_job = [](DWORD job, const std::string& queue, TV_QUEUE_JOB_RECORD* r) {
    *r = {};
    r->dwJobNo = job;
    std::strcpy(r->szQueueName, queue.c_str());
    r->dwExclusiveCount = 2;
    std::strcpy(r->szExclusive[0], "LOCKA");
    std::strcpy(r->szExclusive[1], "LOCKB");
    return true;
  };
  QTreeView* jobs = window->jobView();
  Select(jobs, 0);
  window->jobWindow()->setFocus();
  // The caller owns the dialog. It is filled later, from the event loop, so a spy made right after
  // the call still sees loaded.
  std::unique_ptr<JobDetailDialog> d(window->OpenJobDetail(src));
  ASSERT_NE(d, nullptr);
  QSignalSpy loaded(d.get(), &JobDetailDialog::loaded);
  ASSERT_TRUE(loaded.wait(5000));
  EXPECT_TRUE(d->text().contains(U("ｼﾞｮﾌﾞ番号  ：0000000001"))) << d->text().toStdString();
  EXPECT_TRUE(d->text().contains(U("業務名     ：夜間バッチ")));
  EXPECT_TRUE(d->text().contains(U("ﾀｲﾑｱｳﾄ時間 ：1 時間 30 分")));
  EXPECT_FALSE(d->releaseButton()->isVisible()) << "job lists have no release button";
  // Nothing is loaded by this call, so there is no signal to wait for.
  d->Prev();  // on the first entry: nothing
  EXPECT_EQ(d->job(), 1u);
  d->Next();
  ASSERT_TRUE(loaded.wait(5000));
  EXPECT_EQ(d->job(), 2u);
  EXPECT_TRUE(d->text().contains("0000000002"));
  Shot(d.get(), "tvmonitor-job-detail.png");
  // A job the server no longer knows: message 196, the text stays.
  Select(jobs, jobs->model()->rowCount() - 1);
  std::unique_ptr<JobDetailDialog> gone(window->OpenJobDetail(src));
  QSignalSpy gl(gone.get(), &JobDetailDialog::loaded);
  ASSERT_TRUE(gl.wait(5000));
  // The signal carries the result of the lookup: false for a job that was not found.
  EXPECT_FALSE(gl.at(0).at(0).toBool());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().number, 196);

  // A queued job: its exclusive resources and the release request 101.
  window->queueWindow()->setFocus();
  QMdiArea* mdi = static_cast<QMdiArea*>(window->centralWidget());
  // OpenJobDetail takes its entry from the active list window, so the queue window has to be
  // active before the call for a queue record to be shown.
  mdi->setActiveSubWindow(static_cast<QMdiSubWindow*>(window->queueWindow()));
  Select(window->queueView(), 0);
  std::unique_ptr<JobDetailDialog> q(window->OpenJobDetail(src));
  QSignalSpy ql(q.get(), &JobDetailDialog::loaded);
  ASSERT_TRUE(ql.wait(5000));
  EXPECT_TRUE(q->text().contains(U("排他資源   ：LOCKA\n           ：LOCKB"))) << q->text().toStdString();
  ASSERT_TRUE(q->releaseButton()->isEnabled());
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  q->releaseButton()->click();
  // The button is disabled while the answer is out, so a second click cannot send the request
  // twice.
  EXPECT_FALSE(q->releaseButton()->isEnabled()) << "until the answer";
  ASSERT_TRUE(done.wait(5000));
  // Waited for separately, because the test does not rely on the button being enabled at the same
  // moment as the signal.
  EXPECT_TRUE(Eventually([&] { return q->releaseButton()->isEnabled(); }));
  std::lock_guard l(shared.mu);
  ASSERT_EQ(shared.controls.back(), 101u);
  const Bytes& body = shared.requests.back();
  DWORD count;
  // The release body has the number of names at 4 and the names from 8 on in steps of 33 bytes, so
  // the second name is read at 41.
  std::memcpy(&count, &body[4], 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&body[8 + 33])), "LOCKB");
}

// Collects the progress signals of one full cycle. Each carries a kind and a count: kind 3 with 0
// opens the job answer, and kind 1 follows once for each job record with a count that goes up by
// one.
TEST_F(MonitorDialogTest, ReceiveWindowCountsEveryRecordOfTheFirstCycle) {
  Open();
  QSignalSpy progress(window.get(), &MonitorWindow::receiveProgress);
  ASSERT_TRUE(WaitCycle());
  std::vector<std::pair<int, long>> got;
  for (const QList<QVariant>& a : progress) got.emplace_back(a[0].toInt(), static_cast<long>(a[1].toLongLong()));
  ASSERT_FALSE(got.empty()) << "counted while receiving, not only at the end";
  EXPECT_EQ(got.front(), std::make_pair(3, 0L)) << "the job answer starts";
  long jobs = 0;
  for (const auto& [what, count] : got)
    if (what == 1) EXPECT_EQ(count, ++jobs) << "one step per record";
  // The last count is 7: the snapshot also keeps job 7, though the job list shows six rows.
  EXPECT_EQ(jobs, static_cast<long>(window->snapshot().jobs.size())) << "every stored job was counted";
  EXPECT_EQ(window->receiveDialog(), nullptr);
  // Later cycles have no receive window and report nothing.
  progress.clear();
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(window->StartJobPoll(true));
  ASSERT_TRUE(cycle.wait(10000));
  // The receive window belongs to the first cycle of a window. The spy was emptied before this
  // one, so any signal now would be a fault of the second cycle.
  EXPECT_EQ(progress.count(), 0);
}

// Switches the mode on, off and on again in a running window. The third step matters because the
// hidden-job window exists by then and has to be taken up again.
TEST_F(MonitorDialogTest, HiddenModeSwitchesWhileRunning) {
  settings.vexo = false;
  Open();
  ASSERT_TRUE(WaitCycle());
  QAction* list = nullptr;
  for (QAction* a : window->findChildren<QAction*>())
    if (a->text().startsWith(U("非表示ジョブ一覧"))) list = a;
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(window->hiddenMode());
  EXPECT_FALSE(list->isVisible()) << "no hidden-job commands without the mode";
  struct Step {
    bool vexo;
  } const kSteps[] = {{true}, {false}, {true}};
  for (const Step& st : kSteps) {
    // Starts from the running settings, so the mode is the only thing that differs and any effect
    // is due to it.
    EnvForm f = EnvFormOf(window->settings());
    f.vexo = st.vexo;
    // ApplyEnvironment starts the poll itself, so the spy has to exist before the call.
    QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
    window->ApplyEnvironment(f);
    EXPECT_EQ(window->hiddenMode(), st.vexo);
    EXPECT_EQ(list->isVisible(), st.vexo) << "the menus switch at once";
    ASSERT_NE(window->hiddenWindow(), nullptr);
    EXPECT_FALSE(window->hiddenWindow()->isVisible()) << "made or kept hidden";
    ASSERT_TRUE(cycle.wait(10000)) << "the change asks for the full list";
    EXPECT_EQ(list->isVisible(), st.vexo);
    if (st.vexo) {
      // Leaves the window visible on purpose: the next step checks that switching the mode hides
      // it again.
      list->trigger();
      EXPECT_TRUE(window->hiddenWindow()->isVisible()) << "command 533 shows the window";
    }
  }
}

TEST_F(MonitorDialogTest, HiddenJobsLeaveTheListAndComeBack) {
  Open();
  ASSERT_TRUE(WaitCycle());
  QTreeView* jobs = window->jobView();
  const int rows = jobs->model()->rowCount();
  // Job 1 runs (not offered), job 2 ended.
  jobs->selectionModel()->clearSelection();
  for (DWORD job : {1u, 2u})
    jobs->selectionModel()->select(jobs->model()->index(RowOf(jobs, job), 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // The argument tells the direction: false collects jobs to hide, true collects hidden jobs to
  // show again. Each candidate has its job number first.
  const auto cands = window->HideCandidates(false);
  ASSERT_EQ(cands.size(), 1u) << "only finished jobs are hidden";
  EXPECT_EQ(cands[0].first, 2u);
  HideJobDialog d(window.get(), false, cands);
  EXPECT_EQ(d.shownBusiness(), U("経理"));
  Shot(&d, "tvmonitor-hide-job.png");
  d.Yes();
  ASSERT_EQ(d.confirmed(), std::vector<DWORD>{2});
  // Another monitor hid job 6 meanwhile: its change is kept.
  std::ofstream(share + "NoDspJob.dat", std::ios::binary) << "0000000006\r\n";
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  // Works on the file as it is now, not as the last poll saw it: job 2 is added to the job 6
  // written a moment ago, and both numbers end up in the file in ascending order, ten digits each.
  ASSERT_TRUE(window->ApplyHide(false, d.confirmed()));
  ASSERT_TRUE(cycle.wait(10000));
  std::ifstream f(share + "NoDspJob.dat", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "0000000002\r\n0000000006\r\n");
  // Six rows less jobs 2 and 6 leave four.
  EXPECT_EQ(jobs->model()->rowCount(), rows - 2);
  EXPECT_EQ(RowOf(jobs, 2), -1);
  ASSERT_NE(window->hiddenView(), nullptr);
  EXPECT_EQ(window->hiddenView()->model()->rowCount(), 2);
  Shot(window->hiddenWindow(), "tvmonitor-hidden-jobs.png");
  // Shown again.
  window->hiddenView()->selectAll();
  const auto back = window->HideCandidates(true);
  ASSERT_EQ(back.size(), 2u);
  // Both hidden jobs were offered, but only job 2 is brought back, so job 6 stays as the one row
  // of the hidden list.
  ASSERT_TRUE(window->ApplyHide(true, {2}));
  ASSERT_TRUE(cycle.wait(10000));
  EXPECT_NE(RowOf(jobs, 2), -1);
  EXPECT_EQ(window->hiddenView()->model()->rowCount(), 1);
}

TEST_F(MonitorDialogTest, SubmissionReachesTheServerAndARefusalKeepsTheDialog) {
  Open();
  ASSERT_TRUE(WaitCycle());
  SubmitDialog d(window.get(), {true, false, "", "WS1"}, nullptr);
  // The dialog and the window know each other only by signals. They are joined by hand here:
  // submit goes to the window, and the answer comes back through Answered, which closes the dialog
  // when the job was accepted.
  QObject::connect(&d, &SubmitDialog::submit, window.get(), &MonitorWindow::Submit);
  QObject::connect(window.get(), &MonitorWindow::submitDone, &d,
                   [&d](ControlResult r) { d.Answered(r.accepted); });
  d.show();
  // Without a job there is nothing to send: message 80, and the dialog stays open for the
  // correction.
  EXPECT_FALSE(d.Execute());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().number, 80);
  d.job()->setText("/jobs/report.sh");
  d.parameters()->setText("-v");
  d.runDir()->setText("/tmp");
  d.queue()->setText("Q1");
  SubmitDetailDialog det(&d, &d.detail());
  det.keepOutput()->setChecked(true);
  det.setAppend(true);
  det.outputFile()->setText("/var/tmp/out.log");
  det.limit()->setChecked(true);
  det.hours()->setText("1001");
  // Confirm returns the number of the message it raised, or 0 when the values were taken over into
  // the dialog's detail record.
  EXPECT_EQ(det.Confirm(), 81);
  det.hours()->setText("2");
  det.minutes()->setText("05");
  Shot(&det, "tvmonitor-submit-detail.png");
  ASSERT_EQ(det.Confirm(), 0);
  Shot(&d, "tvmonitor-submit.png");
  QSignalSpy done(window.get(), &MonitorWindow::submitDone);
  // Only sends the request. The dialog is accepted later, when the server's answer has come in.
  ASSERT_TRUE(d.Execute());
  ASSERT_TRUE(done.wait(5000));
  EXPECT_EQ(d.result(), QDialog::Accepted);
  std::lock_guard l(shared.mu);
  ASSERT_EQ(shared.controls.back(), 2u);
  const Bytes& b = shared.requests.back();
  // The fields below are read at fixed offsets, so the length has to be checked before any of them
  // is touched.
  ASSERT_GE(b.size(), 1732u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[28])), "Q1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[309])), "report") << "business from the file name";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[342])), "/jobs/report.sh");
  DWORD mode, limit;
  std::memcpy(&mode, &b[44], 4);
  std::memcpy(&limit, &b[1116], 4);
  EXPECT_EQ(mode, 4u) << "appended to a named file";
  // The limit is sent in minutes: 2 hours and 05 minutes are 125.
  EXPECT_EQ(limit, 125u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1474])), "/var/tmp/out.log");
}

TEST_F(MonitorDialogTest, OutputViewerPagesAndDiscards) {
  Open();
  ASSERT_TRUE(WaitCycle());
  std::string out;
  // Long enough for more than one page of the viewer even after the conversion, in which each
  // Japanese character shrinks from three bytes to two.
  for (int i = 0; out.size() < 150000; ++i) out += "出力行 " + std::to_string(i) + "\n";
  // The file name is the J4 that the fake server gives for job 4, with .tmp added, in the folder
  // that the share resolver returns.
  std::ofstream(share + "J4.tmp", std::ios::binary) << platform::gui::ToCp932(QString::fromStdString(out));
  Select(window->jobView(), RowOf(window->jobView(), 4));
  std::unique_ptr<StdoutDialog> d(window->OpenStdout());
  ASSERT_NE(d, nullptr) << (shown.empty() ? 0 : shown.back().number);
  EXPECT_EQ(d->pageLabel(), "P.1");
  EXPECT_TRUE(d->text().startsWith(U("出力行 0\n")));
  EXPECT_FALSE(d->prevButton()->isEnabled());
  d->Next();
  EXPECT_EQ(d->pageLabel(), "P.2");
  Shot(d.get(), "tvmonitor-stdout.png");
  // Answers the question before discarding; otherwise the test would have to work a dialog.
  d->set_confirm([] { return true; });
  ASSERT_TRUE(d->Discard());
  EXPECT_TRUE(d->text().isEmpty());
  EXPECT_FALSE(d->discardButton()->isEnabled());
  // The discard has to delete the file in the share, not just empty the text in the window.
  EXPECT_NE(access((share + "J4.tmp").c_str(), F_OK), 0);
  // A job without kept output: message 52.
  shown.clear();
  Select(window->jobView(), RowOf(window->jobView(), 1));
  // The fake server gives job 1 no output name, so no viewer is made and the caller gets null.
  EXPECT_EQ(window->OpenStdout(), nullptr);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().number, 52);
}

// Walks one search dialog through its refusals, then follows its result through search windows, a
// search on top of a search, the next poll and a restart of the monitor.
TEST_F(MonitorDialogTest, SearchDialogConditionsWindowsAndTheirDisplay) {
  Open();
  ASSERT_TRUE(WaitCycle());
  // Made without an owner, so it outlives the window that is destroyed near the end of the test.
  SearchDialog d(nullptr, ListType::Jobs, FormFromJob(nullptr, std::time(nullptr)), settings.watch_file, true);
  Shot(&d, "tvmonitor-search-jobs.png");
  // No condition is switched on, which is refused with 121. A condition that is on but empty gives
  // 123.
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(shown.back().number, 121);
  d.business.on->setChecked(true);
  d.business.text->setEditText("");
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(shown.back().number, 123);
  d.business.text->setEditText(U("経*"));
  d.state_on->setChecked(true);
  d.state->setCurrentIndex(1);  // 終了
  d.end_code_on->setChecked(true);
  d.end_low->setText("10");
  d.end_high->setText("0f");
  // The end codes are read as hexadecimal: from 10 to 0f is from 16 down to 15, a range that runs
  // backwards.
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(shown.back().number, 127);
  d.end_code_on->setChecked(false);
  ASSERT_TRUE(d.Execute());
  SearchWindow* w = window->OpenSearchWindow(ListType::Jobs, d.condition());
  ASSERT_NE(w, nullptr);
  // Jobs 2, 4 and 6 ended and have the business 経理.
  EXPECT_EQ(w->view->model()->rowCount(), 3);
  EXPECT_TRUE(w->sub->windowTitle().startsWith(U("検索結果 - ")));
  EXPECT_TRUE(window->statusText().startsWith(U("3 件見つかりました。(")));
  // A search over the search window, then the display of both conditions.
  SearchCondition narrower;
  narrower.job_name = TextCondition::Parse("job2");
  // The third argument names the window to search in. Its rows are jobs 2, 4 and 6, of which job2
  // leaves one.
  SearchWindow* w2 = window->OpenSearchWindow(ListType::Jobs, narrower, w->sub);
  EXPECT_EQ(w2->view->model()->rowCount(), 1);
  // The chain holds the conditions of the window and those of the window it was made from, so the
  // display explains the rows completely.
  ConditionDialog c(nullptr, w2->sub->windowTitle(), ListType::Jobs, window->ConditionChain(w2));
  const QStringList lines = c.lines();
  EXPECT_TRUE(lines.contains(U("ｼﾞｮﾌﾞ名 ：job2")));
  EXPECT_TRUE(lines.contains(U("業務名　：経*")));
  EXPECT_TRUE(lines.contains(U("状態　　：終了")));
  Shot(&c, "tvmonitor-search-conditions.png");
  // The next cycle rebuilds both windows.
  ASSERT_TRUE(WaitCycle(false));
  EXPECT_EQ(w2->view->model()->rowCount(), 1);
  // History of the typed texts.
  SearchDialog again(nullptr, ListType::Jobs, SearchForm{}, settings.watch_file, false);
  // The accepted search wrote its text to the watch file, and a new dialog on the same file offers
  // it.
  EXPECT_EQ(again.business.text->itemText(0), U("経*"));
  EXPECT_FALSE(again.user.on->isEnabled()) << "other users' names need permission 0x40";
  SearchDialog q(nullptr, ListType::Queue, FormFromQueueJob(nullptr, std::time(nullptr)), "", true);
  EXPECT_EQ(q.runner.on, nullptr) << "queue searches have no run-machine condition";
  Shot(&q, "tvmonitor-search-queue.png");
  q.queue.on->setChecked(true);
  q.queue.text->setEditText("Q1");
  ASSERT_TRUE(q.Execute());
  SearchWindow* qw = window->OpenSearchWindow(ListType::Queue, q.condition());
  EXPECT_EQ(qw->view->model()->rowCount(), 1);
  // The title carries the queue and its counts, here for one running job and none waiting.
  EXPECT_TRUE(qw->sub->windowTitle().contains(U("　Q1（1/0）"))) << qw->sub->windowTitle().toStdString();
  // A field left with a month of 13: message 115 at once.
  shown.clear();
  d.start.month->setText("13");
  // Setting the text from code does not emit editingFinished, so the test emits it the way leaving
  // the field would.
  emit d.start.month->editingFinished();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().number, 115);
  d.start.day->setText("7");
  emit d.start.day->editingFinished();
  EXPECT_EQ(d.start.day->text(), "07");
  // The bulk search of the queues: one window per queue, titled with it.
  const std::size_t before = window->searchWindows().size();
  EXPECT_EQ(window->SearchAllQueues(), 2);
  ASSERT_EQ(window->searchWindows().size(), before + 2);
  EXPECT_TRUE(window->searchWindows().back()->sub->windowTitle().contains(U("　Q2（0/0）")))
      << window->searchWindows().back()->sub->windowTitle().toStdString();
  // The new windows are closed again so that the layout saved below holds the first three only.
  window->searchWindows().back()->sub->close();
  window->searchWindows()[before]->sub->close();
  // A closed window leaves the list from the event loop, not within close(), hence the wait.
  EXPECT_TRUE(Eventually([&] { return window->searchWindows().size() == before; }));
  // The layout file keeps them for the next connection (the dialogs above
  // have no owner, so they outlive the window).
  window->SaveLayouts();
  // Job and queue searches are kept in separate files, two and one here.
  EXPECT_EQ(LoadSearchLayout(folder + "tvlkswnd.env", 2026).size(), 2u);
  EXPECT_EQ(LoadSearchLayout(folder + "tvlkswndq.env", 2026).size(), 1u);
  // The old window has to be gone first: the assignment in Open would otherwise build the new
  // window while the old one is still alive.
  window.reset();
  Open();
  ASSERT_TRUE(WaitCycle());
  ASSERT_EQ(window->searchWindows().size(), 3u) << "rebuilt in the first cycle";
  // The link between the two searches is restored too: the second window again takes its rows from
  // the first.
  EXPECT_EQ(window->searchWindows()[1]->source, window->searchWindows()[0]->sub);
  EXPECT_EQ(window->searchWindows()[1]->view->model()->rowCount(), 1);
}

TEST_F(MonitorDialogTest, ColumnDialogsChangeTheListsAndTheSettingsFile) {
  Open();
  ASSERT_TRUE(WaitCycle());
  ColumnDialog d(window.get(), ListType::Queue, window->columns(ListType::Queue));
  EXPECT_EQ(d.shown()->count(), 7);
  EXPECT_EQ(d.hidden()->count(), 0) << "every offered queue kind is shown";
  // The first row is removed twice in this way over the test; after each removal the next column
  // moves up to row 0.
  d.shown()->setCurrentRow(0);  // ジョブキュー
  d.Remove();
  EXPECT_EQ(d.hidden()->count(), 1);
  d.shown()->setCurrentRow(0);  // 業務名
  EXPECT_TRUE(d.SetWidth(20));
  // The refused width changes nothing, as the 20 in the row's text shows.
  EXPECT_FALSE(d.SetWidth(40)) << "business names hold 32";
  EXPECT_TRUE(d.shown()->item(0)->text().endsWith(U("　20桁")));
  Shot(&d, "tvmonitor-columns.png");
  ColumnWidthDialog wd(&d, 7, 8);
  EXPECT_FALSE(wd.Confirm("5"));
  EXPECT_EQ(shown.back().number, 167);
  EXPECT_TRUE(wd.Confirm("40"));
  Shot(&wd, "tvmonitor-column-width.png");
  ASSERT_TRUE(d.Confirm());
  window->ApplyColumns(ListType::Queue, d.result());
  // Seven columns less the one taken out.
  EXPECT_EQ(window->queueView()->model()->columnCount(), 6);
  EXPECT_EQ(window->queueView()->model()->headerData(0, Qt::Horizontal).toString(), U("業務名"));
  bool bad = false;
  // ApplyColumns also writes the set to the watch file. Reading it back must give the same set, or
  // the choice would be lost at the next start.
  EXPECT_EQ(ReadColumns(settings.watch_file, ListType::Queue, &bad), d.result());
  while (d.shown()->count()) {
    d.shown()->setCurrentRow(0);
    d.Remove();
  }
  EXPECT_FALSE(d.Confirm()) << "an empty set cannot be confirmed";
}

// Uses a small script as the viewer. It proves what the monitor starts, with which arguments, and
// that closing ends the process it started.
TEST_F(MonitorDialogTest, NetViewersStartFromTheProgramFolderAndOnlyTheyClose) {
  const std::string viewer = folder + "tvnetwatch";
  // The script writes its arguments to a file beside itself and then becomes sleep through exec,
  // so the process id known to the monitor stays the one to end. sleep lets go of the inherited
  // output, which could otherwise keep a reader of the test's output waiting.
  std::ofstream(viewer) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\nexec sleep 60 >/dev/null 2>&1 </dev/null\n";
  ::chmod(viewer.c_str(), 0755);
  Open();
  ASSERT_TRUE(WaitCycle());
  JobEntry plain;
  plain.job_no = 1;
  // The kind is 0, so this is no job net: message 51 and no process.
  EXPECT_FALSE(window->StartNetViewer(plain));
  EXPECT_EQ(shown.back().number, 51);
  JobEntry net;
  net.job_no = 2;
  // The kind of a job net, the same value the fake server gives job 2.
  net.kind = 5;
  ASSERT_TRUE(window->StartNetViewer(net));
  ASSERT_EQ(window->viewers().size(), 1u);
  const pid_t pid = static_cast<pid_t>(window->viewers()[0]);
  ASSERT_TRUE(Eventually([&] { return access((viewer + ".args").c_str(), F_OK) == 0; }));
  std::ifstream a(viewer + ".args");
  std::string args;
  std::getline(a, args);
  // The first argument is the job number.
  EXPECT_EQ(args, "2 0 1 1 1");
  window->CloseNetViewers();
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still exists, so this also proves that the monitor collected it.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(window->viewers().empty());
}

TEST_F(MonitorDialogTest, BadRepliesShowTheMessageAndTheMonitorReconnects) {
  struct Case {
    const char* name;
    FakeServer::Bad bad;
    int message;
  } const kCases[] = {
      {"short record", FakeServer::Bad::Short, 208},
      {"over-long record", FakeServer::Bad::Long, 208},
      {"garbled record", FakeServer::Bad::Garbled, 208},
      {"closed mid-reply", FakeServer::Bad::CloseMid, 201},
      {"never answers", FakeServer::Bad::Silent, 201},
  };
  Open();
  ASSERT_TRUE(WaitCycle());
  settings.folder.clear();
  // Each round starts from a working connection, spoils one answer and ends with a complete cycle,
  // so the cases do not depend on each other. Unusable data gives 208, a broken or silent line
  // gives 201.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(shared.mu);
      shared.bad = c.bad;
    }
    QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
    // The failing cycle does not emit cycleDone; the first one counted here is the cycle that the
    // reconnection runs.
    QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
    window->StartJobPoll(false);
    ASSERT_TRUE(failures.wait(5000));
    EXPECT_EQ(failures.at(0).at(0).value<Failure>().message, c.message);
    // The reconnection window stands while the monitor reconnects, and
    // goes when the next cycle completes.
    ASSERT_TRUE(cycle.wait(10000));
    EXPECT_EQ(window->reconnectDialog(), nullptr);
    EXPECT_EQ(window->jobView()->model()->rowCount(), 6);
  }
  // The traces of those connections, in the program folder.
  struct stat st{};
  ASSERT_EQ(stat((folder + "TVMONITOR.LOG").c_str(), &st), 0);
  // The mask 077 covers the rights of group and others: the trace may be readable for its owner
  // only.
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::ifstream log(folder + "TVMONITOR.LOG", std::ios::binary);
  std::stringstream ls;
  ls << log.rdbuf();
  EXPECT_NE(ls.str().find("Type:        ERROR"), std::string::npos);
}

// The first attempt starts at once and fails, and the long pause then holds the reconnection
// window open so that its button can be pressed.
TEST_F(MonitorDialogTest, ReconnectionWindowCancelStopsTheAttempts) {
  settings.reconnect_sec = 3600;  // the second attempt would wait an hour
  Open();
  ASSERT_TRUE(WaitCycle());
  {
    std::lock_guard l(shared.mu);
    shared.silent = true;
  }
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  ASSERT_NE(window->reconnectDialog(), nullptr);
  EXPECT_TRUE(window->reconnectDialog()->isVisible());
  Shot(window->reconnectDialog(), "tvmonitor-reconnect.png");
  QPushButton* cancel = window->reconnectDialog()->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  // The window is taken away from the event loop after the click, so the test waits for it.
  EXPECT_TRUE(Eventually([&] { return window->reconnectDialog() == nullptr; }));
  EXPECT_EQ(window->statusText(), U("自動再接続処理を中止しました..."));
  EXPECT_TRUE(window->isEnabled());
  EXPECT_TRUE(shown.empty()) << "no box: the operator cancelled";
  // The cancel is raised for the whole program as the value 2, the one that also stops a running
  // print or save.
  EXPECT_EQ(window->receiveState(), 2) << "the program-wide cancel request is raised";
}

TEST_F(MonitorDialogTest, WithoutAutomaticReconnectionTheMessageIsShown) {
  settings.auto_reconnect = false;
  Open();
  ASSERT_TRUE(WaitCycle());
  {
    std::lock_guard l(shared.mu);
    shared.bad = FakeServer::Bad::Garbled;
  }
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(false);
  ASSERT_TRUE(failures.wait(5000));
  // With reconnection off the same failure also raises a box, and no reconnection window appears.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().number, 208);
  EXPECT_TRUE(shown.back().text.startsWith(U("通信データが異常です。")));
  EXPECT_EQ(window->reconnectDialog(), nullptr);
}

TEST_F(MonitorDialogTest, DetailWindowListsTheStartedJobsAndComesBackFromItsLayoutFile) {
  Open();
  ASSERT_TRUE(WaitCycle());
  QTreeView* jobs = window->jobView();
  EXPECT_EQ(RowOf(jobs, 7), -1) << "a job started by another job stays out of the list";
  Select(jobs, RowOf(jobs, 1));
  // No detail window can be made for a job that started none: null is returned and message 55
  // raised.
  EXPECT_EQ(window->OpenDetailWindow(), nullptr);
  EXPECT_EQ(shown.back().number, 55) << "job 1 started no job";
  Select(jobs, RowOf(jobs, 5));
  DetailWindow* d = window->OpenDetailWindow();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->view->model()->rowCount(), 1);
  EXPECT_EQ(d->view->model()->index(0, 0).data(Qt::UserRole).toULongLong(), 7u);
  EXPECT_TRUE(d->sub->windowTitle().startsWith(U("詳細 - ［経理 "))) << d->sub->windowTitle().toStdString();
  Select(jobs, RowOf(jobs, 5));
  // The comparison is of pointers: the second call must find the open window and not make another
  // one.
  EXPECT_EQ(window->OpenDetailWindow(), d) << "the same job's window comes to the top";
  Shot(d->sub, "tvmonitor-detail-window.png");
  window->SaveLayouts();
  // One open detail window gives one entry. After the restart the window is rebuilt from it in the
  // first cycle, with its row.
  ASSERT_EQ(LoadDetailLayout(folder + "tvlkdwnd.env").size(), 1u);
  window.reset();
  Open();
  ASSERT_TRUE(WaitCycle());
  ASSERT_EQ(window->detailWindows().size(), 1u);
  EXPECT_EQ(window->detailWindows()[0]->view->model()->rowCount(), 1);
}

// Reads a file byte for byte, so line ends and CP932 text stay as written. A file that cannot be
// opened gives an empty string, so tests that care whether it exists ask for that separately.
std::string ReadAll(const QString& path) {
  std::ifstream f(path.toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Makes a list window the active one without touching its selection. It is shown first because the
// hidden-job window, for one, starts out hidden.
void Activate(QWidget* w) {
  auto* sub = qobject_cast<QMdiSubWindow*>(w);
  ASSERT_NE(sub, nullptr);
  sub->show();
  sub->mdiArea()->setActiveSubWindow(sub);
}

TEST_F(MonitorDialogTest, CsvAndPrintHoldTheRowsOfTheActiveListWindow) {
  // Jobs 2 and 4 are hidden.
  std::ofstream(share + "NoDspJob.dat", std::ios::binary) << "0000000002\r\n0000000004\r\n";
  // The list of hidden jobs was written before this, so the first cycle already splits the jobs
  // between the two windows.
  Open();
  ASSERT_TRUE(WaitCycle());
  QTreeView* jobs = window->jobView();
  Select(jobs, RowOf(jobs, 5));
  DetailWindow* detail = window->OpenDetailWindow();
  ASSERT_NE(detail, nullptr);
  SearchCondition c;
  c.job_name = TextCondition::Parse("job3");
  SearchWindow* search = window->OpenSearchWindow(ListType::Jobs, c);
  ASSERT_NE(search, nullptr);
  ASSERT_NE(window->hiddenWindow(), nullptr);
  // Looks up the stored record, which also exists for jobs that the job list does not show, such
  // as 7 and the hidden 2 and 4.
  const auto job = [this](DWORD no) {
    for (const JobEntry& j : window->snapshot().jobs)
      if (j.job_no == no) return j;
    ADD_FAILURE() << "no job " << no;
    return JobEntry{};
  };
  const struct {
    const char* name;
    QWidget* sub;
    std::vector<DWORD> rows;  // empty: no job list, nothing exported or printed
  } kCases[] = {
      {"monitor window", window->jobWindow(), {1, 3, 5, 6}},
      {"detail window", detail->sub, {7}},
      {"search window", search->sub, {3}},
      {"hidden-job window", window->hiddenWindow(), {2, 4}},
      {"queue window", window->queueWindow(), {}},
      {"gantt chart", window->ganttWindow(), {}},
  };
  QTemporaryDir out;
  for (const auto& k : kCases) {
    Activate(k.sub);
    const QString csv = out.filePath(QString(k.name) + ".csv"), pdf = out.filePath(QString(k.name) + ".pdf");
    const std::size_t boxes = shown.size();
    // An empty list of rows in the table marks the windows that hold no jobs; for them the
    // commands are off and the calls return false without writing a file.
    const bool list = !k.rows.empty();
    EXPECT_EQ(window->commandAction(521)->isEnabled(), list) << k.name;
    EXPECT_EQ(window->commandAction(505)->isEnabled(), list) << k.name;
    EXPECT_EQ(window->ExportListCsv(csv), list) << k.name;
    EXPECT_EQ(window->PrintListPdf(pdf), list) << k.name;
    EXPECT_EQ(shown.size(), boxes) << k.name << ": no message";
    if (!list) {
      EXPECT_FALSE(QFile::exists(csv)) << k.name;
      EXPECT_FALSE(QFile::exists(pdf)) << k.name;
      continue;
    }
    // The whole file: the shown columns' titles, then the window's rows in its order.
    const ColumnSet& set = window->columns(ListType::Jobs);
    std::string want = CsvHeading(set, false);
    // The expected file is put together with the monitor's own line functions, so this checks
    // which rows are written and in what order, not the form of a line.
    for (DWORD no : k.rows) want += CsvLine(job(no), set, false);
    EXPECT_EQ(ReadAll(csv), want) << k.name;
    EXPECT_EQ(window->printedJobs(), k.rows) << k.name;
  }
}

TEST_F(MonitorDialogTest, CommandsFollowTheActiveWindow) {
  Open();
  const std::vector<int> ids = {503, 504, 505, 514, 521, 530, 536};
  // One character for each id in the order of ids: "0100001" means that 504 and 536 are enabled. A
  // command that does not exist gives a question mark and so can never match an expected string.
  const auto enabled = [&] {
    std::string on;
    for (int id : ids) {
      QAction* a = window->commandAction(id);
      on += !a ? '?' : a->isEnabled() ? '1' : '0';
    }
    return on;
  };
  EXPECT_EQ(enabled(), "0000000") << "nothing before the first answer";
  ASSERT_TRUE(WaitCycle());
  SearchCondition c;
  // An empty condition excludes nothing, so job 5 is in this window and can be made current there.
  SearchWindow* jobs_found = window->OpenSearchWindow(ListType::Jobs, c);
  c.queue = TextCondition::Parse("Q1");
  SearchWindow* queue_found = window->OpenSearchWindow(ListType::Queue, c);
  ASSERT_TRUE(jobs_found && queue_found);
  const struct {
    const char* name;
    QWidget* sub;
    DWORD job;       // made current (0: none); detail windows need a job with started jobs
    const char* on;  // 503 504 505 514 521 530 536
  } kCases[] = {
      {"monitor window", window->jobWindow(), 5, "1111110"},
      {"monitor window, a job without started jobs", window->jobWindow(), 3, "0111110"},
      {"job search window", jobs_found->sub, 5, "1111110"},
      {"hidden-job window", window->hiddenWindow(), 0, "0111110"},
      {"queue monitor window", window->queueWindow(), 0, "0100001"},
      {"queue search window", queue_found->sub, 0, "0100000"},  // the search of every queue starts from the queue window
      {"gantt chart", window->ganttWindow(), 0, "0000000"},
  };
  for (const auto& k : kCases) {
    Activate(k.sub);
    if (k.job) {
      // The child of a list sub-window is the tree view itself.
      auto* v = static_cast<QTreeView*>(static_cast<QMdiSubWindow*>(k.sub)->widget());
      Select(v, RowOf(v, k.job));
    }
    EXPECT_EQ(enabled(), k.on) << k.name;
  }
  window->DisconnectByKey();
  EXPECT_EQ(enabled(), "0000000") << "disconnected";
}

TEST_F(MonitorDialogTest, SaveAndPrintCommandsAskTheirDialogsAndRefuseAnEmptyList) {
  // Tracing has to be on because one check further down looks for the record that a cancelled
  // dialog leaves.
  settings.trace = true;
  Open();
  ASSERT_TRUE(WaitCycle());
  Activate(window->jobWindow());
  const int rows = window->jobView()->model()->rowCount();
  QTemporaryDir out;
  // What the dialogs are answered: the file, the columns, accept or not.
  struct Answer {
    QString file;
    bool all = false, accept = true;
  } answer;
  std::vector<QString> asked;  // the dialogs' titles, in order
  bool shown_only_at_start = false;
  QStringList filters;
  QString suffix;
  // Takes the place of showing a dialog. The function notes the title, fills in the dialog the way
  // an operator would and returns whether it was accepted, so the code behind the dialog runs
  // unchanged.
  window->set_dialog_answer([&](QDialog& d) {
    asked.push_back(d.windowTitle());
    // Tested before the plain file dialog, because it offers the same calls and would otherwise be
    // handled as one. The state of its choice is noted before the test changes it.
    if (auto* s = qobject_cast<CsvSaveDialog*>(&d)) {
      shown_only_at_start = s->shown_only->isChecked();
      filters = s->nameFilters();
      suffix = s->defaultSuffix();
      (answer.all ? s->all : s->shown_only)->setChecked(true);
      s->selectFile(answer.file);
    } else if (auto* f = qobject_cast<QFileDialog*>(&d)) {
      f->selectFile(answer.file);
    } else if (auto* p = qobject_cast<QPrintDialog*>(&d); p && answer.accept) {
      // The printer chosen: one that writes its pages into a file.
      p->printer()->setOutputFormat(QPrinter::PdfFormat);
      p->printer()->setOutputFileName(answer.file);
    }
    // true stands for OK, false for Cancel.
    return answer.accept;
  });
  const ColumnSet& set = window->columns(ListType::Jobs);
  const struct {
    const char* name;
    bool all, accept, exists;
    bool saved;
  } kCases[] = {
      {"shown.csv", false, true, false, true},
      {"all.csv", true, true, false, true},
      {"kept.csv", false, true, true, false},  // the overwrite question is answered Cancel
      {"cancelled.csv", false, false, false, false},
  };
  for (const auto& c : kCases) {
    const QString path = out.filePath(c.name);
    // The old content tells afterwards whether the file was overwritten.
    if (c.exists) std::ofstream(path.toStdString()) << "keep";
    answer = {path, c.all, c.accept};
    asked.clear();
    const std::size_t boxes = shown.size();
    EXPECT_EQ(window->SaveListCsv(), c.saved) << c.name;
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0], U("ＣＳＶ形式で保存"));
    EXPECT_TRUE(shown_only_at_start) << "表示のみ is selected at the start";
    EXPECT_EQ(filters, QStringList({U("CSVﾌｧｲﾙ(*.csv)"), U("全てのﾌｧｲﾙ(*.*)")}));
    EXPECT_EQ(suffix, "csv");
    const std::string text = ReadAll(path);
    if (c.saved) {
      // Compares the first line including its line end. The heading differs between the two
      // choices because "all" adds the columns that are not shown.
      EXPECT_EQ(text.substr(0, text.find('\n') + 1), CsvHeading(set, c.all)) << c.name;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), rows + 1) << c.name;
    }
    if (c.exists) {
      EXPECT_EQ(text, "keep");
      ASSERT_EQ(shown.size(), boxes + 1);
      EXPECT_EQ(shown.back().number, 404);
      EXPECT_EQ(shown.back().kind, platform::gui::MessageKind::Question);
    } else {
      EXPECT_EQ(shown.size(), boxes) << c.name << " " << (shown.empty() ? 0 : shown.back().number);
    }
    if (!c.accept) EXPECT_FALSE(QFile::exists(path));
  }
  {
    CsvSaveDialog d(window.get());
    Shot(&d, "tvmonitor-csv-save.png");
  }
  // A cancelled save dialog leaves only its trace record.
  const std::string cancel_trace = platform::gui::ToCp932(U("GetSaveFileNameｴﾗｰ"));
  // The record may reach the file some time after the command returns, so its arrival is waited
  // for.
  EXPECT_TRUE(Eventually([&] { return ReadAll(QString::fromStdString(folder + "TVMONITOR.LOG")).find(cancel_trace) != std::string::npos; }));

  // Printing: the options, then the file; a cancel of the options prints nothing.
  answer = {out.filePath("list.pdf"), false, true};
  asked.clear();
  ASSERT_TRUE(window->PrintActiveList());
  // Two dialogs with the same title: the print options and then the file to print to, since no
  // printer has been set up yet.
  EXPECT_EQ(asked, std::vector<QString>({U("印刷"), U("印刷")}));
  EXPECT_EQ(ReadAll(out.filePath("list.pdf")).rfind("%PDF", 0), 0u);
  EXPECT_EQ(window->printedJobs().size(), static_cast<std::size_t>(rows));
  answer = {out.filePath("none.pdf"), false, false};
  EXPECT_FALSE(window->PrintActiveList());
  EXPECT_FALSE(QFile::exists(out.filePath("none.pdf")));

  // The printer set-up: its printer takes every later print, no file is
  // asked; a cancelled set-up keeps it.
  ASSERT_TRUE(window->commandAction(514)->isEnabled());
  answer = {out.filePath("printer.pdf"), false, true};
  asked.clear();
  ASSERT_TRUE(window->PrinterSetup());
  QPrinter* chosen = window->printer();
  ASSERT_NE(chosen, nullptr);
  answer = {out.filePath("other.pdf"), false, false};
  EXPECT_FALSE(window->PrinterSetup());
  // The cancelled set-up must leave the same printer object with its old output file.
  EXPECT_EQ(window->printer(), chosen);
  EXPECT_EQ(chosen->outputFileName(), out.filePath("printer.pdf"));
  answer.accept = true;
  ASSERT_TRUE(window->PrintActiveList());
  // The list has gathered both set-ups and the print. Only one dialog belongs to the print now,
  // because the printer that was set up replaces the question for a file.
  EXPECT_EQ(asked, std::vector<QString>({U("ﾌﾟﾘﾝﾀ設定"), U("ﾌﾟﾘﾝﾀ設定"), U("印刷")}));
  EXPECT_EQ(ReadAll(out.filePath("printer.pdf")).rfind("%PDF", 0), 0u);
  EXPECT_EQ(window->printedJobs().size(), static_cast<std::size_t>(rows));
  EXPECT_FALSE(QFile::exists(out.filePath("other.pdf")));

  // An empty list window: messages 190 and 183 before any dialog, no file.
  SearchCondition none;
  none.job_name = TextCondition::Parse("nomatch");
  SearchWindow* empty = window->OpenSearchWindow(ListType::Jobs, none);
  ASSERT_NE(empty, nullptr);
  Activate(empty->sub);
  const struct {
    const char* name;
    bool print;
    int message;
  } kEmpty[] = {{"csv", false, 190}, {"print", true, 183}};
  for (const auto& c : kEmpty) {
    asked.clear();
    const std::size_t boxes = shown.size();
    EXPECT_FALSE(c.print ? window->PrintActiveList() : window->SaveListCsv()) << c.name;
    EXPECT_TRUE(asked.empty()) << c.name << ": no dialog for an empty list";
    ASSERT_EQ(shown.size(), boxes + 1) << c.name;
    EXPECT_EQ(shown.back().number, c.message) << c.name;
    const QString direct = out.filePath(QString("empty-") + c.name);
    // The direct calls refuse as well, with the same messages, so the rule does not depend on the
    // commands with their dialogs.
    EXPECT_FALSE(c.print ? window->PrintListPdf(direct) : window->ExportListCsv(direct)) << c.name;
    EXPECT_EQ(shown.back().number, c.message) << c.name;
    EXPECT_FALSE(QFile::exists(direct)) << c.name;
  }

  // Disconnected: both commands are disabled until a cycle is answered again.
  Activate(window->jobWindow());
  const auto enabled = [this] {
    return std::vector<bool>{window->commandAction(521)->isEnabled(), window->commandAction(505)->isEnabled(),
                             window->commandAction(514)->isEnabled()};
  };
  EXPECT_EQ(enabled(), std::vector<bool>(3, true));
  window->DisconnectByKey();
  EXPECT_EQ(enabled(), std::vector<bool>(3, false));
  // A poll asked for while disconnected connects first, which brings the commands back.
  ASSERT_TRUE(WaitCycle());
  EXPECT_EQ(enabled(), std::vector<bool>(3, true));
  Activate(window->queueWindow());
  EXPECT_EQ(enabled(), std::vector<bool>(3, false)) << "a queue list disables them";
}

TEST_F(MonitorDialogTest, ReconnectionGivesUpAfterItsRetriesWithTheLineError) {
  settings.reconnect_retries = 2;
  Open();
  ASSERT_TRUE(WaitCycle());
  {
    std::lock_guard l(shared.mu);
    shared.silent = true;
  }
  window->StartJobPoll(false);
  ASSERT_TRUE(Eventually([&] { return !shown.empty(); }));
  EXPECT_EQ(shown.back().number, 202);
  EXPECT_TRUE(shown.back().text.contains("0004-0000")) << shown.back().text.toStdString();
  EXPECT_EQ(window->reconnectDialog(), nullptr);
  std::lock_guard l(shared.mu);
  // The refused attempts are counted by the server too: 1 + 2 gives 3, and a further attempt after
  // the message would show up here.
  EXPECT_EQ(shared.opens, 1 + 2) << "the first connection and two attempts";
}

// Proves that the waiting takes place away from the window's thread. A timer counts how often the
// event loop gets a turn while the server keeps quiet.
TEST_F(MonitorDialogTest, ASilentServerNeverFreezesTheWindow) {
  settings.auto_reconnect = false;
  SessionOptions o;
  o.server = "SRV1";
  o.computer = "WS1";
  o.timeout_ms = 3000;  // [ENV] TimeOut of this test
  // Does not use Open(), which fixes the time-out at 100 ms. Three seconds are needed here to
  // leave room for counting ticks.
  window = std::make_unique<MonitorWindow>(settings, o, std::make_unique<FakeServer>(&shared));
  window->show();
  ASSERT_TRUE(WaitCycle());
  {
    std::lock_guard l(shared.mu);
    shared.bad = FakeServer::Bad::Silent;
    // With silent set, the read waits out the full time-out; the Silent entry alone would return
    // without a delay.
    shared.silent = true;
  }
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  QElapsedTimer t;
  t.start();
  window->StartJobPoll(false);
  // While the cycle waits for the server, the window's own events run.
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  // Three seconds would give about 60 ticks. The test asks for 20 and for 2.5 seconds, which
  // leaves room on a busy machine.
  tick.start(50);
  ASSERT_TRUE(failures.wait(10000));
  EXPECT_GE(t.elapsed(), 2500) << "the failure came from the time-out";
  EXPECT_GE(ticks, 20) << "the event loop ran while the server was silent";
  EXPECT_EQ(failures.at(0).at(0).value<Failure>().message, 201);
  EXPECT_EQ(shown.back().number, 201);
}

TEST_F(MonitorDialogTest, ControlsAreAskedOnlyForTheJobsTheyApplyTo) {
  Open();
  ASSERT_TRUE(WaitCycle());
  QTreeView* jobs = window->jobView();
  // Jobs 1 and 3 run, job 2 ended: a kill is asked for the running two.
  jobs->selectionModel()->clearSelection();
  for (DWORD job : {1u, 2u, 3u})
    jobs->selectionModel()->select(jobs->model()->index(RowOf(jobs, job), 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QMdiArea* mdi = static_cast<QMdiArea*>(window->centralWidget());
  mdi->setActiveSubWindow(static_cast<QMdiSubWindow*>(window->jobWindow()));
  // Job 2 is marked but has ended, so it is dropped from the candidates. The job number is the
  // first part of each.
  const auto kill = window->ControlCandidates(Control::Kill);
  ASSERT_EQ(kill.size(), 2u);
  EXPECT_EQ(kill[0].first, 1u);
  EXPECT_EQ(kill[1].first, 3u);
  EXPECT_TRUE(window->ControlCandidates(Control::Resume).empty()) << "nothing paused";
  HideJobDialog d(nullptr, U("ジョブ強制終了"), U("強制終了します。"), kill);
  Shot(&d, "tvmonitor-control.png");
  d.No();  // the first is skipped, the second still asked
  d.Yes();
  ASSERT_EQ(d.confirmed(), std::vector<DWORD>{3});
  EXPECT_EQ(d.result(), QDialog::Accepted);
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  // Sends one request for each confirmed job, here job 3 alone.
  window->SendControls(Control::Kill, d.confirmed());
  ASSERT_TRUE(done.wait(5000));
  std::lock_guard l(shared.mu);
  ASSERT_EQ(shared.controls, std::vector<DWORD>{3}) << "one kill";
  DWORD killed = 0;
  std::memcpy(&killed, &shared.requests.back()[4], 4);
  EXPECT_EQ(killed, 3u) << "of the job confirmed";
}

TEST_F(MonitorDialogTest, RepeatingJobsStopAndContinueWithTheirSettings) {
  // Job 3 repeats and runs, job 5 repeats and was killed, job 1 runs once.
  shared.jobs[3] = {0, 0x4000};
  shared.jobs[5] = {2, 0x4000};
  Open();
  std::vector<DWORD> asked;
  // Gives the repeat settings that are not part of the job list. They are fetched when a repeat is
  // continued, because that request has to carry them.
  window->SetJobInfoSource([&asked](DWORD job, JOBINFO* r) {
    asked.push_back(job);  // on the worker thread, read after the answer
    r->dwJobNo = job;
    r->dwRepeatInterval = 600;
    r->dwRepeatLimit = 10;
    r->dwRepeatEndTime = 1800000000;
    r->dwRepeatCount = 4;
    return true;
  });
  ASSERT_TRUE(WaitCycle());
  QTreeView* jobs = window->jobView();
  jobs->selectionModel()->clearSelection();
  for (DWORD job : {1u, 3u, 5u})
    jobs->selectionModel()->select(jobs->model()->index(RowOf(jobs, job), 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QMdiArea* mdi = static_cast<QMdiArea*>(window->centralWidget());
  mdi->setActiveSubWindow(static_cast<QMdiSubWindow*>(window->jobWindow()));
  // Of the three marked jobs, stopping fits a repeating job that is running and continuing fits
  // one that was killed. Job 1 does not repeat and appears in neither list.
  const auto stop = window->ControlCandidates(Control::StopRepeat);
  ASSERT_EQ(stop.size(), 1u) << "only the running repeating job";
  EXPECT_EQ(stop[0].first, 3u);
  const auto cont = window->ControlCandidates(Control::ContinueRepeat);
  ASSERT_EQ(cont.size(), 1u) << "only the killed one";
  EXPECT_EQ(cont[0].first, 5u);

  HideJobDialog d(nullptr, platform::gui::FromCp932(ControlCaption(Control::StopRepeat)),
                  platform::gui::FromCp932(ControlVerb(Control::StopRepeat)), stop);
  EXPECT_EQ(d.windowTitle(), U("繰り返しジョブの停止"));
  Shot(&d, "tvmonitor-stop-repeat.png");
  d.Yes();
  ASSERT_EQ(d.confirmed(), std::vector<DWORD>{3});
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  window->SendControls(Control::StopRepeat, d.confirmed());
  ASSERT_TRUE(done.wait(5000));
  EXPECT_TRUE(done.at(0).at(0).value<ControlResult>().accepted);
  EXPECT_EQ(platform::gui::FromCp932(done.at(0).at(0).value<ControlResult>().status), U("繰り返しジョブを停止中..."));
  window->SendControls(Control::ContinueRepeat, {5});
  ASSERT_TRUE(done.wait(5000));
  EXPECT_EQ(platform::gui::FromCp932(done.at(1).at(0).value<ControlResult>().status), U("繰り返しジョブを継続中..."));
  // The runner is read before the lock is taken; it is compared with the name inside the stop
  // request.
  std::string runner;
  for (const JobEntry& j : window->snapshot().jobs)
    if (j.job_no == 3) runner = j.runner;
  std::lock_guard l(shared.mu);
  ASSERT_EQ(shared.controls, (std::vector<DWORD>{102, 103}));
  const Bytes& s = shared.requests[0];
  // The body of a stop: the job number in 4 bytes and the runner's name in 16.
  ASSERT_EQ(s.size(), 20u);
  DWORD v;
  std::memcpy(&v, &s[0], 4);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(FieldText(&s[4], 16), runner);
  // Job 5 alone was looked up: stopping job 3 needed no settings.
  EXPECT_EQ(asked, std::vector<DWORD>{5});
  const Bytes& c = shared.requests[1];
  ASSERT_EQ(c.size(), 20u);
  DWORD w[5];
  std::memcpy(w, c.data(), 20);
  // Interval, limit, repeats done, end time.
  EXPECT_EQ(std::vector<DWORD>(w, w + 5), (std::vector<DWORD>{5, 600, 10, 4, 1800000000}));
}

TEST_F(MonitorDialogTest, EnvironmentDialogChecksRegistersAndApplies) {
  // Written before the window and the dialog are made. ENV_MAX gives the limit that the 121 below
  // breaks, and ENV_DEF the values that Defaults() puts back.
  std::ofstream(settings.watch_file) << "[ENV_MAX]\r\nMAX_Sec=120\r\n[ENV_DEF]\r\nAutoSec=60\r\nJobNest=0\r\n";
  settings.status_bar = true;
  Open();
  ASSERT_TRUE(WaitCycle());
  EnvDialog d(window.get(), window->settings());
  Shot(&d, "tvmonitor-environment.png");
  d.tabs->setCurrentIndex(1);
  Shot(&d, "tvmonitor-environment-gantt.png");
  EXPECT_FALSE(d.seconds->isEnabled()) << "automatic update is off";
  d.update->setChecked(true);
  EXPECT_TRUE(d.seconds->isEnabled());
  d.seconds->setText("121");
  EXPECT_FALSE(d.Ok());
  EXPECT_EQ(shown.back().number, 160);
  // The message belongs to a field on the first tab while the second is open, so the dialog has to
  // turn back to it.
  EXPECT_EQ(d.tabs->currentIndex(), 0) << "the field's tab comes up";
  d.seconds->setText("5");
  d.update->setChecked(false);
  // Switching the automatic update off corrects a value that is too small: 5 becomes 10.
  EXPECT_EQ(d.seconds->text(), "10") << "unchecked: at least 10 back";
  d.update->setChecked(true);
  d.seconds->setText("90");
  d.hour_on->setChecked(true);
  d.hour->setText("25");
  EXPECT_FALSE(d.Register());
  EXPECT_EQ(shown.back().number, 162);
  EXPECT_EQ(d.tabs->currentIndex(), 1);
  d.hour->setText("6");
  d.stat_bar->setChecked(false);
  // Writes the form to the settings file only. The window keeps its status bar until
  // ApplyEnvironment is called with an accepted form.
  ASSERT_TRUE(d.Register());
  EXPECT_TRUE(window->settings().status_bar) << "registering leaves the running settings";
  EXPECT_EQ(LoadSettings(folder, "").auto_sec, 90);
  // The 90 just registered is replaced in the form by the AutoSec=60 of ENV_DEF. With job nesting
  // off, the nesting of the detail windows cannot be chosen.
  d.Defaults();
  EXPECT_EQ(d.seconds->text(), "60");
  EXPECT_FALSE(d.job_nest->isChecked());
  EXPECT_FALSE(d.detail_nest->isEnabled());
  d.stat_bar->setChecked(false);
  QFont mono("DejaVu Sans Mono");
  mono.setPixelSize(14);
  d.setPickedFont(mono);
  ASSERT_TRUE(d.Ok());
  // A size given in pixels is stored with a minus sign, so 14 pixels become -14.
  EXPECT_EQ(LoadSettings(folder, "").font_height, -14) << "the picked font is written after OK";
  EXPECT_EQ(LoadSettings(folder, "").font_face, "DejaVu Sans Mono");
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(window->clockTimer()->isActive());
  // The dialog does not touch the window. The accepted form is handed over here, and the changed
  // nesting makes the window ask for the full list.
  window->ApplyEnvironment(d.accepted());
  EXPECT_FALSE(window->statusBar()->isVisible());
  EXPECT_FALSE(window->clockTimer()->isActive()) << "no clock while the status bar is hidden";
  EXPECT_FALSE(window->settings().job_nest);
  EXPECT_TRUE(cycle.wait(5000)) << "nesting changed: the full list is asked for";
}

TEST_F(MonitorDialogTest, LegendsPrintOptionsAndReceiveWindow) {
  LegendDialog jobs(nullptr, ListType::Jobs, QPoint(40, 50));
  EXPECT_EQ(jobs.windowTitle(), U("ジョブタイプアイコン"));
  EXPECT_TRUE(jobs.texts().contains(U("繰り返し継続")));
  Shot(&jobs, "tvmonitor-legend-jobs.png");
  EXPECT_EQ(jobs.pos(), QPoint(40, 50));
  LegendDialog queue(nullptr, ListType::Queue, QPoint(0, 0));
  EXPECT_TRUE(queue.texts().contains(U(" * ：ＴａｖｏＰｌａｎから起動されたジョブ ")));
  Shot(&queue, "tvmonitor-legend-queue.png");

  PrintOptions now;
  now.top = 12;
  PrintOptionsDialog p(nullptr, now);
  EXPECT_EQ(p.top->text(), "12");
  Shot(&p, "tvmonitor-print-options.png");
  p.top->setText("51");
  // 50 is the largest margin: 51 gives 180, and an empty field gives 181.
  EXPECT_FALSE(p.Execute());
  EXPECT_EQ(shown.back().number, 180);
  p.top->setText("50");
  p.bottom->clear();
  EXPECT_FALSE(p.Execute());
  EXPECT_EQ(shown.back().number, 181);
  p.bottom->setText("0");
  p.date->setChecked(false);
  ASSERT_TRUE(p.Execute());
  // 5 is 4 + 1: the date's bit 2 is clear and the bit of the page number is still set.
  EXPECT_EQ(p.options().bits, 5);
  EXPECT_EQ(p.options().top, 50);

  // The same dialog in its two forms, as text and with a progress bar; 2000 is the number of
  // records expected.
  ReceiveDialog r(nullptr, false, 2000), bar(nullptr, true, 2000);
  r.Update(3, 0);
  r.Update(1, 500);
  EXPECT_EQ(r.text(), U("500 件/2000 件"));
  EXPECT_EQ(r.bar(), nullptr);
  bar.Update(3, 0);
  bar.Update(1, 500);
  // 500 of 2000 is a quarter, which is the value 4 on this bar.
  EXPECT_EQ(bar.bar()->value(), 4);
  Shot(&bar, "tvmonitor-receive.png");

  // Printing takes the options: without the title the PDF still holds the rows.
  Open();
  ASSERT_TRUE(WaitCycle());
  EXPECT_EQ(window->receiveDialog(), nullptr) << "gone after the first cycle";
  window->printOptions() = p.options();
  ASSERT_TRUE(window->PrintListPdf(dir.filePath("opts.pdf")));
}

// Calls the drop directly with a source window, a job, a target window and a row, so the rules can
// be checked without mouse movement. A drop that is not allowed ends before the confirmation, an
// allowed one ends in request 98 within a queue or 99 between queues.
TEST_F(MonitorDialogTest, DraggingAQueuedJobMovesItThroughTheConfirmation) {
  // Q1 holds job 1 (running), 10 and 11 (waiting); Q2 holds 20 (waiting).
  shared.queued = {{10, "Q1", false}, {11, "Q1", false}, {20, "Q2", false}};
  Open();
  ASSERT_TRUE(WaitCycle());
  ASSERT_EQ(window->SearchAllQueues(), 2);
  SearchWindow* q1 = window->searchWindows()[0].get();
  SearchWindow* q2 = window->searchWindows()[1].get();
  ASSERT_EQ(window->SearchQueueName(q1), "Q1");
  ASSERT_EQ(q1->view->model()->rowCount(), 3);
  ASSERT_EQ(q2->view->model()->rowCount(), 1);
  // Rows are looked up by job number, so the test does not depend on the order of the view.
  const int row10 = RowOf(q1->view, 10), row11 = RowOf(q1->view, 11), row1 = RowOf(q1->view, 1);
  std::vector<QString> asked;
  bool answer = true;
  // Runs in place of the confirmation dialog and notes what it would have shown. asked staying
  // empty proves that a drop was turned down before the question.
  window->set_move_confirm([&](QDialog& d) {
    auto& m = static_cast<MoveJobDialog&>(d);
    asked.push_back(m.business() + "→" + m.queue());
    if (asked.size() == 1) Shot(&d, "tvmonitor-move.png");
    return answer;
  });
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  EXPECT_FALSE(window->DropQueueJob(q1, 10, q1, row10));
  EXPECT_EQ(shown.back().number, 195) << "dropped on itself";
  EXPECT_FALSE(window->DropQueueJob(q1, 10, q1, row1)) << "on a running job: no move";
  EXPECT_TRUE(asked.empty());
  // Dropping 11 on 10 means "place 11 before 10".
  ASSERT_TRUE(window->DropQueueJob(q1, 11, q1, row10)) << "within its queue";
  ASSERT_TRUE(done.wait(5000));
  // The row -1 means below the last row: the request then has 0 in place of the job to go before.
  ASSERT_TRUE(window->DropQueueJob(q1, 10, q2, -1)) << "below the last row of another queue";
  ASSERT_TRUE(done.wait(5000));
  answer = false;
  EXPECT_FALSE(window->DropQueueJob(q1, 10, q2, 0)) << "いいえ sends nothing";
  // Three questions, but only two requests: the third was answered with no.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1], U("経理→Q2"));
  std::lock_guard l(shared.mu);
  ASSERT_EQ(shared.controls, (std::vector<DWORD>{98, 99}));
  struct Want {
    DWORD job, before;
    const char *from, *to;
  } const kWant[] = {{11, 10, "Q1", ""}, {10, 0, "Q1", "Q2"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Bytes& b = shared.requests[i];
    // Two numbers of 4 bytes and two queue names of 16. The target name stays empty for a move
    // within the queue.
    ASSERT_EQ(b.size(), 40u);
    DWORD job, before;
    std::memcpy(&job, &b[0], 4);
    std::memcpy(&before, &b[4], 4);
    EXPECT_EQ(job, kWant[i].job);
    EXPECT_EQ(before, kWant[i].before);
    EXPECT_EQ(FieldText(&b[8], 16), kWant[i].from);
    EXPECT_EQ(FieldText(&b[24], 16), kWant[i].to);
  }
}

TEST_F(MonitorDialogTest, DraggingWithTheMouseReachesTheMove) {
  shared.queued = {{10, "Q1", false}, {20, "Q2", false}};
  Open();
  ASSERT_TRUE(WaitCycle());
  ASSERT_EQ(window->SearchAllQueues(), 2);
  SearchWindow* q1 = window->searchWindows()[0].get();
  SearchWindow* q2 = window->searchWindows()[1].get();
  auto* mdi = static_cast<QMdiArea*>(window->centralWidget());
  // Tiling puts the two queue windows beside each other, so that each row can be reached by the
  // mouse.
  mdi->tileSubWindows();
  QCoreApplication::processEvents();
  int asked = 0;
  // Counts the question and says yes.
  window->set_move_confirm([&](QDialog&) { return ++asked, true; });
  QWidget* from = q1->view->viewport();
  const QPoint start = q1->view->visualRect(q1->view->model()->index(RowOf(q1->view, 10), 0)).center();
  // Under 8 pixels: no drag.
  QTest::mousePress(from, Qt::LeftButton, Qt::NoModifier, start);
  QTest::mouseMove(from, start + QPoint(5, 5));
  QTest::mouseRelease(from, Qt::LeftButton, Qt::NoModifier, start + QPoint(5, 5));
  EXPECT_EQ(asked, 0);
  // Onto the job of the other queue window.
  QWidget* to = q2->view->viewport();
  const QPoint at = to->mapTo(window.get(), q2->view->visualRect(q2->view->model()->index(0, 0)).center());
  // The mouse events go to the view in which the button was pressed, also when the pointer is over
  // another window, so the target point is converted into that view's coordinates.
  const QPoint end = from->mapFrom(window.get(), at);
  QTest::mousePress(from, Qt::LeftButton, Qt::NoModifier, start);
  // Made by hand so that the event says the left button is still held, which marks the movement as
  // a drag.
  QMouseEvent move(QEvent::MouseMove, QPointF(end), QPointF(from->mapToGlobal(end)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(from, &move);
  QTest::mouseRelease(from, Qt::LeftButton, Qt::NoModifier, end);
  EXPECT_EQ(asked, 1);
}

TEST_F(MonitorDialogTest, KeyChordsReleaseEveryResourceOrDisconnect) {
  Open();
  ASSERT_TRUE(WaitCycle());
  int asked = 0;
  // Takes the place of the question before all resources are released.
  window->set_chord_confirm([&] { return ++asked, true; });
  QWidget* target = window->jobView();
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  // Delete alone and Shift+Delete without Escape are no chord.
  QTest::keyClick(target, Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_EQ(asked, 0);
  // A press without a release: Escape counts as held down for the keys that follow, until the
  // keyRelease further down.
  QTest::keyPress(target, Qt::Key_Escape);
  QTest::keyClick(target, Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(done.wait(5000));
  QSignalSpy gone(window.get(), &MonitorWindow::disconnectedByKey);
  QTest::keyClick(target, Qt::Key_Home, Qt::ShiftModifier);
  // The chord with Home disconnects without a question.
  EXPECT_EQ(gone.count(), 1);
  QTest::keyRelease(target, Qt::Key_Escape);
  QTest::keyClick(target, Qt::Key_Home, Qt::ShiftModifier);
  EXPECT_EQ(gone.count(), 1) << "Escape let go: no chord";
  {
    std::lock_guard l(shared.mu);
    ASSERT_EQ(shared.controls, std::vector<DWORD>{101});
    DWORD all;
    // The first word 1 asks for all resources; a release from the detail window lists names
    // instead.
    std::memcpy(&all, &shared.requests.back()[0], 4);
    EXPECT_EQ(all, 1u) << "every exclusive resource";
  }
  const int opens = [&] { std::lock_guard l(shared.mu); return shared.opens; }();
  ASSERT_TRUE(WaitCycle()) << "the next request connects again";
  std::lock_guard l(shared.mu);
  // One more connection: the disconnection was real and the poll had to open the pipe again.
  EXPECT_EQ(shared.opens, opens + 1);
}

TEST_F(MonitorDialogTest, ReceiveWindowGoesWhenTheFirstCycleFails) {
  settings.auto_reconnect = false;
  shared.silent = true;
  Open();
  QSignalSpy failures(window.get(), &MonitorWindow::failureShown);
  window->StartJobPoll(true);
  // The window appears within StartJobPoll, before anything has been received, so no event loop is
  // needed to see it.
  ASSERT_NE(window->receiveDialog(), nullptr) << "shown while the first cycle arrives";
  EXPECT_EQ(window->receiveDialog()->text(), U("初期化"));
  ASSERT_TRUE(failures.wait(10000));
  // A failed first cycle has to remove the window as well, or it would stay open for a cycle that
  // never ends.
  EXPECT_EQ(window->receiveDialog(), nullptr);
}


// The menu bar as the user sees it: each top-level item's text, "-" before
// a grayed one.
std::vector<std::string> BarTitles(QMainWindow* w) {
  std::vector<std::string> out;
  for (QAction* a : w->menuBar()->actions())
    out.push_back((a->isEnabled() ? "" : "-") + a->text().toStdString());
  return out;
}

// The command numbers of a popup's items, 0 for a separator.
std::vector<int> ItemsOf(QMenu* m) {
  std::vector<int> out;
  // An item without a command number also gives 0, the same as a separator.
  for (QAction* a : m->actions()) out.push_back(a->isSeparator() ? 0 : a->data().toInt());
  return out;
}

// Compares the whole bar, the items of two popups and the state of five commands for each
// combination of connection, rights, mode and active list. Then it changes these in one running
// window, where popups are swapped and not built anew.
TEST_F(MonitorDialogTest, MenuBarFollowsTheActiveListTheConnectionAndTheRights) {
  const std::vector<std::string> kDisconnected = {"ﾌｧｲﾙ(&F)", "-ｼﾞｮﾌﾞ制御(&B)", "-ｼﾞｮﾌﾞ表示(&D)", "-環境設定(&S)",
                                                  "接続(&C)!", "-ｳｨﾝﾄﾞｳ(&W)", "ﾍﾙﾌﾟ(&H)"};
  const std::vector<std::string> kJobs = {"ﾌｧｲﾙ(&F)", "ｼﾞｮﾌﾞ制御(&B)", "ｼﾞｮﾌﾞ表示(&D)", "環境設定(&S)",
                                          "ｳｨﾝﾄﾞｳ(&W)", "ﾍﾙﾌﾟ(&H)"};
  const std::vector<std::string> kQueue = {"ﾌｧｲﾙ(&F)", "ｼﾞｮﾌﾞｷｭｰ制御(&Q)", "ｼﾞｮﾌﾞ表示(&D)", "環境設定(&S)",
                                           "ｳｨﾝﾄﾞｳ(&W)", "ﾍﾙﾌﾟ(&H)"};
  // With the hidden-job mode and the right for it, the display popup has a group of three more
  // commands, 533 to 535, with its separator.
  const std::vector<int> kWithHidden = {502, 0, 503, 512, 513, 530, 531, 536, 0, 533, 534, 535, 0, 504};
  const std::vector<int> kPlain = {502, 0, 503, 512, 513, 530, 531, 536, 0, 504};
  const struct {
    const char* name;
    DWORD permission;
    bool vexo, connect, queue_active;
    std::vector<std::string> bar;
    std::vector<int> second;   // items of the popup in the second place
    std::vector<int> display;  // items of the display popup in the bar
    const char* on;            // 500 533 536 505 521
  } kCases[] = {
      {"disconnected", 0x557, true, false, false, kDisconnected, {500, 0, 501, 522, 523, 524, 525}, kPlain, "00000"},
      {"job list", 0x557, true, true, false, kJobs, {500, 0, 501, 522, 523, 524, 525}, kWithHidden, "11011"},
      {"queue list", 0x557, true, true, true, kQueue, {500, 0, 501, 526, 527, 528, 529}, kWithHidden, "10100"},
      {"no submission right", 0x157, true, true, false, kJobs, {500, 0, 501, 522, 523, 524, 525}, kWithHidden, "01011"},
      {"hidden-job mode off", 0x557, false, true, false, kJobs, {500, 0, 501, 522, 523, 524, 525}, kPlain, "10011"},
      {"server without hidden jobs", 0x517, true, true, false, kJobs, {500, 0, 501, 522, 523, 524, 525}, kPlain, "10011"},
  };
  for (const auto& c : kCases) {
    // Set before the window is opened, because the rights come with the hello answer.
    shared.permission = c.permission;
    settings.vexo = c.vexo;
    Open();
    if (c.connect) ASSERT_TRUE(WaitCycle()) << c.name;
    Activate(c.queue_active ? window->queueWindow() : window->jobWindow());
    EXPECT_EQ(BarTitles(window.get()), c.bar) << c.name;
    const QList<QAction*> top = window->menuBar()->actions();
    // The size is checked before the second and third items are used.
    ASSERT_GE(top.size(), 3) << c.name;
    ASSERT_NE(top[1]->menu(), nullptr) << c.name;
    EXPECT_EQ(ItemsOf(top[1]->menu()), c.second) << c.name;
    EXPECT_EQ(ItemsOf(top[2]->menu()), c.display) << c.name;
    std::string on;
    // The order of the characters in on: 500 needs the right to submit, 533 the hidden-job mode,
    // 536 the queue window, and 505 and 521 a job list.
    for (int id : {500, 533, 536, 505, 521}) on += window->commandAction(id)->isEnabled() ? '1' : '0';
    EXPECT_EQ(on, c.on) << c.name;
    // The item to connect exists only while there is no connection.
    EXPECT_EQ(window->connectItem() != nullptr, !c.connect) << c.name;
    window.reset();
  }

  // A disconnection puts the connect item back; it connects again.
  shared.permission = 0x557;
  settings.vexo = true;
  Open();
  ASSERT_TRUE(WaitCycle());
  window->DisconnectByKey();
  // The same bar as in a window that was never connected, including the grayed items.
  EXPECT_EQ(BarTitles(window.get()), kDisconnected);
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_NE(window->connectItem(), nullptr);
  window->connectItem()->trigger();
  ASSERT_TRUE(cycle.wait(10000));
  EXPECT_EQ(BarTitles(window.get()), kJobs);
  // Switching between the lists swaps the control popup again and again.
  for (bool queue : {true, false, true}) {
    Activate(queue ? window->queueWindow() : window->jobWindow());
    // The control popup in the second place changes with the list. The loop returns to the queue
    // to show that a popup taken out can be put back.
    EXPECT_EQ(BarTitles(window.get()), queue ? kQueue : kJobs);
  }
  // A maximised child leaves the file popup where it is.
  static_cast<QMdiSubWindow*>(window->jobWindow())->showMaximized();
  Activate(window->queueWindow());
  EXPECT_EQ(BarTitles(window.get()), kQueue);
  Activate(window->jobWindow());
  EXPECT_EQ(BarTitles(window.get()), kJobs);
  // Prompts and tool tips come from the command's string.
  EXPECT_EQ(window->commandAction(505)->statusTip(), U("現在アクティブなウィンドウの内容を印刷します。"));
  EXPECT_EQ(window->commandAction(505)->toolTip(), U("印刷"));
}

TEST_F(MonitorDialogTest, ScreenshotsOfTheMainFrameAndEachPopup) {
  Open();
  Shot(window.get(), "tvmonitor-frame-disconnected.png");
  ASSERT_TRUE(WaitCycle());
  Shot(window.get(), "tvmonitor-frame.png");
  int n = 0;
  for (QAction* a : window->menuBar()->actions()) {
    QMenu* m = a->menu();
    // Items without a popup have nothing to open.
    if (!m) continue;
    m->popup(window->mapToGlobal(window->menuBar()->actionGeometry(a).bottomLeft()));
    Shot(m, (std::string("tvmonitor-menu-") + std::to_string(++n) + ".png").c_str());
    m->hide();
  }
  // All six items of the connected bar have a popup.
  EXPECT_EQ(n, 6);
}

TEST_F(MonitorDialogTest, AcceleratorsRunTheirCommands) {
  Open();
  ASSERT_TRUE(WaitCycle());
  // Each dialog that a key opens through this hook is answered with Cancel, so the test does not
  // stop in it.
  window->set_dialog_answer([](QDialog&) { return false; });
  // The first cycle's progress window is gone before the keys are typed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int id;
  } kKeys[] = {
      {Qt::Key_F, Qt::ControlModifier, 504}, {Qt::Key_G, Qt::ControlModifier, 500},
      {Qt::Key_R, Qt::ControlModifier, 502}, {Qt::Key_F5, Qt::NoModifier, 502},
      {Qt::Key_W, Qt::ControlModifier, 533},
  };
  for (const auto& k : kKeys) {
    QSignalSpy run(window.get(), &MonitorWindow::commandRun);
    QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
    Activate(window->jobWindow());
    window->jobView()->setFocus();
    window->activateWindow();
    // Key shortcuts work in the active window only, so the activation is waited for before the key
    // is sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window->jobView(), k.key, k.mods);
    ASSERT_EQ(run.count(), 1) << k.id;
    EXPECT_EQ(run.at(0).at(0).toInt(), k.id);
    // The cycle has to end before the next key: a refresh during a pending cycle starts no poll,
    // and F5 would then wait in vain.
    if (k.id == 502) ASSERT_TRUE(cycle.wait(10000)) << "the refresh polls";
    if (k.id == 500) {
      ASSERT_NE(window->submitDialog(), nullptr);
      // The submission dialog does not block its caller, so it has to be closed by hand, and its
      // removal comes from the event loop.
      window->submitDialog()->reject();
      EXPECT_TRUE(Eventually([&] { return window->submitDialog() == nullptr; }));
    }
    if (k.id == 533) EXPECT_TRUE(window->hiddenWindow()->isVisible());
  }
  // In a list, Delete asks to end the selected job and Space opens the
  // detail window of the current one.
  int asked = 0;
  // The comma expression counts the dialog and then answers Cancel.
  window->set_dialog_answer([&](QDialog&) { return ++asked, false; });
  const struct {
    Qt::Key key;
    DWORD job;
    int id;
  } kListKeys[] = {{Qt::Key_Delete, 1, 501}, {Qt::Key_Space, 5, 503}};
  for (const auto& k : kListKeys) {
    Activate(window->jobWindow());
    Select(window->jobView(), RowOf(window->jobView(), k.job));
    QSignalSpy run(window.get(), &MonitorWindow::commandRun);
    QTest::keyClick(window->jobView(), k.key);
    ASSERT_EQ(run.count(), 1) << k.id;
    EXPECT_EQ(run.at(0).at(0).toInt(), k.id);
  }
  // Delete asked once and Space did not ask; the detail window of job 5 opened directly.
  EXPECT_EQ(asked, 1) << "the confirmation of the forced end";
  EXPECT_EQ(window->detailWindows().size(), 1u);
  // A disabled command's key does nothing.
  window->DisconnectByKey();
  QSignalSpy run(window.get(), &MonitorWindow::commandRun);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::keyClick(window->jobView(), Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(run.count(), 0);
  EXPECT_EQ(window->submitDialog(), nullptr);
}

TEST_F(MonitorDialogTest, EnablingFollowsTheSelectionTheCycleAndTheControls) {
  settings.auto_update = true;
  settings.auto_sec = 30;
  Open();
  ASSERT_TRUE(WaitCycle());
  QTreeView* jobs = window->jobView();
  Activate(window->jobWindow());
  // One character each for 503, 512, 513 and 531. By the table they need a job with started jobs,
  // a job net, a job with kept output and a single selected job.
  const auto bits = [&] {
    std::string on;
    for (int id : {503, 512, 513, 531}) on += window->commandAction(id)->isEnabled() ? '1' : '0';
    return on;
  };
  const struct {
    const char* name;
    std::vector<DWORD> selected;  // the first is the current entry; empty: none current
    const char* on;               // 503 512 513 531
  } kCases[] = {
      {"a job with started jobs", {5}, "1001"},
      {"a job net", {2}, "0101"},
      {"a job that kept its output", {4}, "0011"},
      {"a plain job", {3}, "0001"},
      {"several jobs", {5, 2}, "0000"},
      {"no current entry", {}, "0000"},
  };
  for (const auto& c : kCases) {
    // clear() also drops the current entry, which clearSelection() would leave; the last case
    // needs a list with no current entry.
    jobs->selectionModel()->clear();
    for (std::size_t i = 0; i < c.selected.size(); ++i) {
      const QModelIndex idx = jobs->model()->index(RowOf(jobs, c.selected[i]), 0);
      // NoUpdate sets the current entry and leaves the selection alone; the rows are then added
      // one by one.
      if (i == 0) jobs->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::NoUpdate);
      jobs->selectionModel()->select(idx, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    EXPECT_EQ(bits(), c.on) << c.name;
  }

  // The refresh starts no second cycle while one is pending, nor while a
  // control waits for its answer.
  QSignalSpy polls(window.get(), &MonitorWindow::requestPoll);
  QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
  ASSERT_TRUE(window->StartJobPoll(false));
  window->RunCommand(502);
  // The one request counted is that of StartJobPoll; the refresh command added none.
  EXPECT_EQ(polls.count(), 1) << "a cycle is pending";
  ASSERT_TRUE(cycle.wait(10000));
  QSignalSpy done(window.get(), &MonitorWindow::controlDone);
  window->SendControl({Control::Hold, 1, "Q1"});
  // False from the sending of the control until its answer has been handled. The refresh is held
  // back for that time.
  EXPECT_FALSE(window->replyHandled());
  window->RunCommand(502);
  EXPECT_EQ(polls.count(), 1) << "a control answer is outstanding";
  ASSERT_TRUE(done.wait(5000));
  EXPECT_TRUE(window->replyHandled());
  EXPECT_TRUE(window->refreshTimer()->isActive()) << "the poll two seconds after the control";
  EXPECT_EQ(window->refreshTimer()->interval(), 2000);
  window->RunCommand(502);
  // Control answered and no cycle pending: now the refresh goes through, as the second request
  // counted.
  EXPECT_EQ(polls.count(), 2);
  ASSERT_TRUE(cycle.wait(10000));

  // Commands whose dialogs may send requests hold the automatic poll off
  // while they run.
  ASSERT_TRUE(window->pollTimerOn());
  for (int id : {504, 515}) {
    int asked = 0;
    // Starts as true, so the check fails when the dialog was never asked.
    bool timer_during = true;
    window->set_dialog_answer([&](QDialog&) {
      ++asked;
      timer_during = window->pollTimerOn();
      return false;
    });
    EXPECT_TRUE(window->RunCommand(id)) << id;
    EXPECT_EQ(asked, 1) << id;
    EXPECT_FALSE(timer_during) << id;
    // The timer has to come back also after a cancelled dialog, or the automatic update would end
    // unnoticed.
    EXPECT_TRUE(window->pollTimerOn()) << id << ": on again afterwards";
  }
}

TEST_F(MonitorDialogTest, DroppedFileOpensTheSubmissionWithIt) {
  Open();
  ASSERT_TRUE(WaitCycle());
  const QString path = QString::fromStdString(folder) + U("夜間/nightly.sh");
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(path)});
  // As the desktop delivers a drop: the frame accepts the files first.
  QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // Sent straight to the window. Qt delivers a drop only to a widget that accepted the drag
  // before, so the first event is checked as well.
  QApplication::sendEvent(window.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &drop);
  EXPECT_TRUE(window->fileDropped());
  EXPECT_EQ(window->droppedFile(), path);
  // The dialog opens later from the event loop, not inside the drop, so that the program the file
  // came from is not kept waiting.
  ASSERT_TRUE(Eventually([&] { return window->submitDialog() != nullptr; }));
  auto* d = qobject_cast<SubmitDialog*>(window->submitDialog());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->job()->text(), path);
  // The fields are worked out from the path alone: the file name without its ending is the
  // business, its folder the folder to run in. The file does not exist in this test.
  EXPECT_EQ(d->business()->text(), U("nightly"));
  EXPECT_EQ(d->runDir()->text(), QString::fromStdString(folder) + U("夜間"));
  EXPECT_FALSE(window->fileDropped()) << "the dialog took it";
  d->reject();
  ASSERT_TRUE(Eventually([&] { return window->submitDialog() == nullptr; }));
  // A path longer than 256 characters is kept to 256.
  window->DropFile("/" + QString(300, 'a'));
  // The path of 301 characters loses its end.
  EXPECT_EQ(window->droppedFile().size(), 256);
  ASSERT_TRUE(Eventually([&] { return window->submitDialog() != nullptr; }));
  window.reset();  // with the dialog still open

  // Without the submission right the dropped file opens nothing.
  shared.permission = 0x157;
  Open();
  ASSERT_TRUE(WaitCycle());
  QSignalSpy run(window.get(), &MonitorWindow::commandRun);
  window->DropFile(path);
  // Gives a dialog that was wrongly queued the time to appear.
  QTest::qWait(50);
  EXPECT_EQ(window->submitDialog(), nullptr);
  EXPECT_EQ(run.count(), 0);
}

// Checks each arrangement by sorting the rectangles of the visible windows and comparing
// neighbours, so it does not matter which window goes where.
TEST_F(MonitorDialogTest, WindowCommandsArrangeTheChildren) {
  Open();
  ASSERT_TRUE(WaitCycle());
  window->resize(1000, 700);
  window->ganttWindow()->show();
  QCoreApplication::processEvents();
  auto* mdi = static_cast<QMdiArea*>(window->centralWidget());
  // Hidden windows are left out: the arrangements have to share the area among the visible ones
  // only.
  const auto shown = [&] {
    std::vector<QRect> r;
    for (QMdiSubWindow* s : mdi->subWindowList())
      if (s->isVisible()) r.push_back(s->geometry());
    return r;
  };
  const QRect area = mdi->viewport()->rect();
  const std::size_t visible = shown().size();
  ASSERT_GE(visible, 3u);
  ASSERT_TRUE(window->RunCommand(507));
  std::vector<QRect> r = shown();
  ASSERT_EQ(r.size(), visible);
  std::sort(r.begin(), r.end(), [](const QRect& a, const QRect& b) { return a.y() < b.y(); });
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].x(), 0) << "one above the other";
    EXPECT_EQ(r[i].width(), area.width());
    // Each window starts exactly where the one before ends, so there is neither a gap nor an
    // overlap.
    if (i) EXPECT_EQ(r[i].y(), r[i - 1].y() + r[i - 1].height());
  }
  // bottom() of a QRect is its last row, y + height - 1, hence the - 1. The remainder of the
  // division must go into one of the windows, or the last one would end short.
  EXPECT_EQ(r.back().bottom(), area.height() - 1);
  ASSERT_TRUE(window->RunCommand(508));
  r = shown();
  std::sort(r.begin(), r.end(), [](const QRect& a, const QRect& b) { return a.x() < b.x(); });
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].y(), 0) << "side by side";
    EXPECT_EQ(r[i].height(), area.height());
    if (i) EXPECT_EQ(r[i].x(), r[i - 1].x() + r[i - 1].width());
  }
  ASSERT_TRUE(window->RunCommand(506));
  r = shown();
  std::sort(r.begin(), r.end(), [](const QRect& a, const QRect& b) { return a.y() < b.y(); });
  for (std::size_t i = 1; i < r.size(); ++i) {
    EXPECT_GT(r[i].y(), r[i - 1].y()) << "cascaded";
    EXPECT_GT(r[i].x(), r[i - 1].x()) << "cascaded";
  }
  // The window popup lists the shown children after its commands.
  QMenu* m = window->popup(Popup::Window);
  // The list of windows is filled in when the popup is about to show, so the test sends that
  // signal in place of opening it.
  emit m->aboutToShow();
  QStringList titles;
  for (QAction* a : m->actions())
    if (!a->isSeparator() && a->data().toInt() == 0) titles << a->text();
  // Entries for windows carry no command number, which tells them from the commands and the
  // separators.
  ASSERT_EQ(static_cast<std::size_t>(titles.size()), visible);
  EXPECT_TRUE(titles.join("|").contains(U("ジョブ情報 - TOP"))) << titles.join("|").toStdString();
  for (QAction* a : m->actions())
    if (a->text().contains(U("ガントチャート"))) a->trigger();
  EXPECT_EQ(mdi->activeSubWindow(), window->ganttWindow());
}

TEST_F(MonitorDialogTest, HelpVersionPanesPromptsAndClose) {
  Open();
  ASSERT_TRUE(WaitCycle());
  std::vector<QString> opened;
  // Records what would be opened, so no help viewer starts.
  window->set_help_opener([&](const QString& url) { opened.push_back(url); });
  // No help file: nothing opens.
  EXPECT_TRUE(window->RunCommand(509));
  EXPECT_TRUE(opened.empty());
  std::ofstream(folder + "TAVO.CHM") << "help";
  const QString file = QUrl::fromLocalFile(QString::fromStdString(folder) + "TAVO.CHM").toString();
  window->RunCommand(509);
  window->RunCommand(518);
  QTest::keyClick(window->jobView(), Qt::Key_F1);
  QTest::keyClick(window->jobView(), Qt::Key_F1, Qt::ShiftModifier);  // not help
  // Command 509 and F1 open the file at the topic 11000, 518 opens it without a topic, and
  // Shift+F1 adds nothing.
  EXPECT_EQ(opened, (std::vector<QString>{file + "#11000", file, file + "#11000"}));

  QString product, version;
  window->set_dialog_answer([&](QDialog& d) {
    if (auto* l = d.findChild<QLabel*>("product")) product = l->text();
    if (auto* l = d.findChild<QLabel*>("version")) version = l->text();
    Shot(&d, "tvmonitor-version.png");
    return true;
  });
  window->RunCommand(57664);
  EXPECT_EQ(product, U("TAVO/TavoWatch"));
  EXPECT_EQ(version, U("Version 7.1"));

  // The count panes after the cycle; a prompt in the message pane while an
  // item is highlighted.
  EXPECT_EQ(window->countPaneText(0), U(" ｼﾞｮﾌﾞ     6件"));
  EXPECT_EQ(window->countPaneText(1), U(" ｷｭｰ     1件"));
  // Numbers are filled up to five places, 6 gives four blanks before it, and a longer number is
  // not cut.
  EXPECT_EQ(MonitorWindow::CountPaneText(0, 123456), U(" ｼﾞｮﾌﾞ 123456件"));
  const QString before = window->statusText();
  // Highlighting a menu item sends its prompt to the frame as this event, and an empty one when
  // the highlight ends.
  QStatusTipEvent tip(window->commandAction(521)->statusTip());
  QApplication::sendEvent(window.get(), &tip);
  EXPECT_EQ(window->statusText(), U("現在アクティブなウィンドウの内容をファイルに保存します。"));
  QStatusTipEvent none{QString()};
  QApplication::sendEvent(window.get(), &none);
  // The earlier message comes back, so a look through the menus does not lose the last result.
  EXPECT_EQ(window->statusText(), before);

  // Closing disconnects and keeps the placement and the columns.
  const int opens = [&] { std::lock_guard l(shared.mu); return shared.opens; }();
  window->RunCommand(57665);
  EXPECT_FALSE(window->isVisible());
  const std::string ini = ReadAll(QString::fromStdString(settings.watch_file));
  EXPECT_NE(ini.find("MainWindow="), std::string::npos) << ini;
  EXPECT_NE(ini.find("Col_Cnt="), std::string::npos) << ini;
  EXPECT_FALSE(window->commandAction(502)->isEnabled()) << "disconnected";
  std::lock_guard l(shared.mu);
  // Closing ends the connection and must not open a new one for it.
  EXPECT_EQ(shared.opens, opens);
}

// Takes the activation away from the list windows, as an open dialog can, and checks that commands
// still work on the list used last. They cannot ask the MDI area for it, which reports no active
// window at that time.
TEST_F(MonitorDialogTest, TheActiveWindowIsReadWhileADialogHoldsTheFocus) {
  settings.throw_def = true;
  Open();
  ASSERT_TRUE(WaitCycle());
  SearchCondition c;
  c.job_name = TextCondition::Parse("job3");
  SearchWindow* search = window->OpenSearchWindow(ListType::Jobs, c);
  ASSERT_NE(search, nullptr);
  QDialog other(window.get());
  other.setWindowTitle("other");
  const auto focus_elsewhere = [&] {
    other.show();
    other.activateWindow();
    QTest::qWaitForWindowActive(&other);
    // As the list windows are told when the activation goes elsewhere.
    QEvent off(QEvent::ApplicationDeactivate);
    QApplication::sendEvent(qApp, &off);
    auto* mdi = static_cast<QMdiArea*>(window->centralWidget());
    EXPECT_EQ(mdi->activeSubWindow(), nullptr) << "the frame has lost the activation";
  };
  // The condition display of the search window.
  Activate(search->sub);
  focus_elsewhere();
  QString shown_for;
  window->set_dialog_answer([&](QDialog& d) {
    // The title is noted only for the display of conditions; another dialog would leave it empty
    // and fail the check.
    if (dynamic_cast<ConditionDialog*>(&d)) shown_for = d.windowTitle();
    return false;
  });
  EXPECT_TRUE(window->ShowConditions());
  EXPECT_FALSE(shown_for.isEmpty());
  other.hide();
  // The submission is filled from the current job of the job list.
  Activate(window->jobWindow());
  Select(window->jobView(), RowOf(window->jobView(), 3));
  focus_elsewhere();
  ASSERT_TRUE(window->RunCommand(500));
  auto* d = qobject_cast<SubmitDialog*>(window->submitDialog());
  ASSERT_NE(d, nullptr);
  // The current row was job 3, and its command fills the new submission because throw_def is on.
  EXPECT_EQ(d->job()->text(), U("/jobs/job3.sh"));
  d->reject();
  QEvent on(QEvent::ApplicationActivate);
  // Takes the deactivation back, since the application object is shared with the tests that
  // follow.
  QApplication::sendEvent(qApp, &on);
}


TEST_F(MonitorDialogTest, AutomaticPollPeriodsAndTheRestartTest) {
  settings.auto_update = true;
  const struct {
    int seconds;
    int interval;  // of the timer
    bool polls;    // a tick right after the start polls
  } kCases[] = {{30, 30000, true}, {60, 60000, true}, {90, 5000, false}};
  // Each period gets a new window. Up to 60 seconds the timer runs for the whole period; 90
  // seconds are counted out in ticks of 5, so a single tick does not poll.
  for (const auto& c : kCases) {
    settings.auto_sec = c.seconds;
    Open();
    ASSERT_TRUE(WaitCycle());
    ASSERT_TRUE(window->pollTimerOn()) << c.seconds;
    EXPECT_EQ(window->pollTimer()->interval(), c.interval) << c.seconds;
    QSignalSpy polls(window.get(), &MonitorWindow::requestPoll);
    ASSERT_TRUE(QMetaObject::invokeMethod(window->pollTimer(), "timeout"));
    EXPECT_EQ(polls.count(), c.polls ? 1 : 0) << c.seconds << ": longer periods count out the seconds";
    if (c.polls) {
      QSignalSpy cycle(window.get(), &MonitorWindow::cycleDone);
      // Lets the poll finish before the window is destroyed.
      ASSERT_TRUE(cycle.wait(10000));
    }
    window.reset();
  }
  // With the restart test on, a tick starts a new monitor and this one closes.
  settings.auto_sec = 30;
  settings.restart_test = true;
  Open();
  ASSERT_TRUE(WaitCycle());
  std::vector<QString> started;
  // Notes the program and reports that it started. The monitor closes because of that answer.
  window->set_program_starter([&](const QString& p) { return started.push_back(p), true; });
  ASSERT_TRUE(QMetaObject::invokeMethod(window->pollTimer(), "timeout"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].endsWith("/tvmonitor"));
  // The closing follows from the event loop after the new program has been started.
  EXPECT_TRUE(Eventually([&] { return !window->isVisible(); }));
}


// Started with no server named: the frame stays disconnected; a
// reconnection takes the server the suite's settings name by then.
TEST_F(MonitorDialogTest, AReconnectionTakesTheServerTheSettingsNameNow) {
  settings.server.clear();
  settings.rights_server.clear();
  // Replaces the file written in SetUp, which names a server, so that neither the settings nor the
  // file give one.
  std::ofstream(folder + "TAVO.INI", std::ios::binary) << "[Control]\r\n";
  SessionOptions o;
  o.computer = "WS1";
  o.timeout_ms = 100;
  window = std::make_unique<MonitorWindow>(settings, o, std::make_unique<FakeServer>(&shared));
  window->show();
  window->RunCommand(cmd::kReconnect);
  ASSERT_FALSE(shown.empty());
  // Without a server the command ends with message 206 before the pipe is touched, as opens at 0
  // shows.
  EXPECT_EQ(shown.back().number, 206);
  {
    std::lock_guard l(shared.mu);
    EXPECT_EQ(shared.opens, 0) << "nothing is opened without a server";
  }
  // Changed while the monitor is running: the second attempt has to read the file again and not
  // use what was read at the start.
  std::ofstream(folder + "TAVO.INI", std::ios::binary) << "[Control]\r\nSERVER_NAME=srv2\r\n";
  QSignalSpy spy(window.get(), &MonitorWindow::cycleDone);
  window->RunCommand(cmd::kReconnect);
  ASSERT_TRUE(spy.wait(10000));
  std::lock_guard l(shared.mu);
  ASSERT_FALSE(shared.pipes.empty());
  // The name is written in small letters in the file and appears in capitals in the pipe name and
  // the window title.
  EXPECT_NE(shared.pipes.back().find("SRV2"), std::string::npos) << shared.pipes.back();
  EXPECT_TRUE(window->windowTitle().endsWith("SRV2"));
}

}  // namespace
}  // namespace monitor
