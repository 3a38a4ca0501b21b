// The business menu's session against a service on the real client pipe
// that answers late: a hello slower than TAVO.INI's time-out but within the
// start's own, and a submission answered after TAVO.INI's time-out. The
// window's timer ends the wait with its message, the session stays, the
// late answer is taken when it comes and the next request is answered.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "gui/tvpanelgui/testing/panel_fixtures.h"
#include "gui/tvpanelgui/ui/panel_window.h"
#include "libs/common/records/client_pipe.h"
#include "platform/error/error.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/pipe/pipe.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace panel {
namespace {

namespace gui = platform::gui;
using Bytes = std::vector<unsigned char>;
using gui::testing::Eventually;

Bytes ReplyRecord(DWORD id, std::int32_t count, const Bytes& body = {}) {
  Bytes r(common::kClientReplySize, 0);
  const DWORD h[3] = {id, static_cast<DWORD>(count), static_cast<DWORD>(body.size())};
  std::memcpy(r.data(), h, 12);
  std::memcpy(r.data() + 12, body.data(), body.size());
  return r;
}

// The service's end of "\\.\pipe\tavoCLN": each request id is answered by
// its replies in turn, each after its delay.
class SlowService {
 public:
  struct Answer {
    int delay_ms = 0;
    Bytes reply;
  };
  SlowService() {
    EXPECT_EQ(platform::CreateNamedPipe("\\\\.\\pipe\\tavoCLN", platform::PIPE_ACCESS_DUPLEX,
                                        platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 32012, 32012,
                                        0, &pipe_),
              0u);
  }
  ~SlowService() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Answers(DWORD id, std::vector<Answer> answers) { answers_[id] = std::move(answers); }
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  std::vector<DWORD> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int replies() const { return replies_; }

 private:
  void Serve(std::stop_token stop) {
    const DWORD rc = pipe_.Connect(30000, stop);
    if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) return;
    Bytes in(32012);
    while (!stop.stop_requested()) {
      DWORD n = 0;
      const DWORD got = pipe_.ReadWithin(in.data(), static_cast<DWORD>(in.size()), &n, 100);
      if (got == 121) continue;
      if (got != 0 || n < 12) return;
      DWORD id = 0;
      std::memcpy(&id, in.data(), 4);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(id);
      }
      auto it = answers_.find(id);
      if (it == answers_.end() || it->second.empty()) continue;
      const Answer a = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      for (int waited = 0; waited < a.delay_ms && !stop.stop_requested(); waited += 20) ::usleep(20000);
      DWORD w = 0;
      if (pipe_.Write(a.reply.data(), static_cast<DWORD>(a.reply.size()), &w) != 0) return;
      ++replies_;
    }
  }
  platform::NamedPipe pipe_;
  std::map<DWORD, std::vector<Answer>> answers_;
  std::mutex mu_;
  std::vector<DWORD> requests_;
  std::atomic<int> replies_{0};
  std::jthread thread_;
};

class PanelSlowServiceTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    service = std::make_unique<SlowService>();  // its pipe in this test's machine root
    gui::testing::App();
    dir = install_dir() + "/";
    effects.answer_message = [](const gui::NumberedMessage& m) {
      return m.kind == gui::MessageKind::Question ? gui::Answer::Yes : gui::Answer::Ok;
    };
  }
  void TearDown() override {
    window.reset();
    service.reset();
    MachineRootTest::TearDown();
  }
  // The initial menu: one item submitted to the queue BATCH.
  void InitialMenu() {
    menufile::MenuItem item;
    item.caption = platform::Cp932FromUtf8("キュー");
    item.program = "/bin/job";
    item.queue = "BATCH";
    const std::string path = dir + "initial.tpn";
    testing::WriteFile(path, testing::MenuText("Ver5.00", {item}));
    Bytes tpn(344, 0);
    tpn[0] = 2;  // the path only
    std::memcpy(tpn.data() + 85, path.data(), path.size());
    service->Answers(common::TVLK_RECID_COM_TPNINF, {{0, ReplyRecord(273, 0, tpn)}});
  }
  // TAVO.INI's TimeOut is one second; the start's own is start_timeout.
  PanelWindow& Open(int start_timeout) {
    testing::WriteFile(dir + "TAVOPANEL.INI",
                       "[Option]\r\nTimeOut=" + std::to_string(start_timeout) + "\r\n[ENV]\r\nExeInfo=0\r\n");
    testing::WriteFile(dir + "TAVO.INI", "[Control]\r\nSERVER_NAME=HOST1\r\n[ENV]\r\nRetry=1\r\nTimeOut=1\r\n");
    service->Start();
    PanelStart s;
    s.settings = LoadSettings(dir);
    s.user = "tester";
    s.computer = "HOST1";
    s.channel = [] { return clientpipe::MakeGatewayChannel(); };
    window = std::make_unique<PanelWindow>(std::move(s), effects);
    window->show();
    QSignalSpy started(window.get(), &PanelWindow::started);
    window->Start();
    EXPECT_TRUE(Eventually([&] { return started.count() > 0 || !window->isVisible(); }, 30000));
    return *window;
  }

  std::string dir;
  std::unique_ptr<SlowService> service;
  gui::testing::RecordingEffects effects;
  std::unique_ptr<PanelWindow> window;
};

// A hello answered after TAVO.INI's time-out but within the start's own
// opens the session: the start waits by its own time-out alone.
TEST_F(PanelSlowServiceTest, AHelloSlowerThanTheSuitesTimeOutStillConnects) {
  service->Answers(common::TVLK_RECID_COM_NAME, {{2500, ReplyRecord(256, 0x110)}});
  InitialMenu();
  PanelWindow& w = Open(20);
  ASSERT_TRUE(w.isVisible()) << effects.LastNumber();
  EXPECT_TRUE(w.connected());
  EXPECT_EQ(w.menu().count(), 1);
  EXPECT_TRUE(effects.numbers().empty()) << effects.LastNumber();
}

// A submission answered after TAVO.INI's time-out: the wait ends with 31,
// the session stays, the late answer is taken as the submission's, and the
// next submission is answered on the same session.
TEST_F(PanelSlowServiceTest, ALateSubmissionAnswerEndsTheWaitAndKeepsTheSession) {
  service->Answers(common::TVLK_RECID_COM_NAME, {{0, ReplyRecord(256, 0x110)}});
  service->Answers(common::TVLK_RECID_COM_START, {{3000, ReplyRecord(261, 4711)}, {0, ReplyRecord(261, 4712)}});
  InitialMenu();
  PanelWindow& w = Open(20);
  ASSERT_TRUE(w.connected()) << effects.LastNumber();
  ASSERT_EQ(w.menu().count(), 1);
  effects.Clear();
  QSignalSpy done(&w, &PanelWindow::submitDone);

  w.RunItem(0);
  ASSERT_TRUE(Eventually([&] { return !w.submitting(); }, 10000));
  EXPECT_EQ(effects.numbers(), (std::vector<int>{612, 31})) << "the wait ends with its message";
  EXPECT_TRUE(w.connected());
  EXPECT_FALSE(w.CommandEnabled(kConnect));
  EXPECT_EQ(done.count(), 0);

  ASSERT_TRUE(Eventually([&] { return done.count() > 0; }, 10000)) << "the late answer is taken";
  EXPECT_TRUE(done.at(0).at(0).toBool());
  EXPECT_EQ(w.lastJob(), 4711u);
  EXPECT_TRUE(w.connected());

  w.RunItem(0);
  ASSERT_TRUE(Eventually([&] { return done.count() > 1; }, 10000));
  EXPECT_EQ(w.lastJob(), 4712u);
  EXPECT_EQ(w.messagePane(), QString("ジョブを投入しました。"));
  EXPECT_TRUE(w.connected());
  EXPECT_EQ(effects.numbers(), (std::vector<int>{612, 31, 612})) << "no line error";
  EXPECT_EQ(service->Requests(), (std::vector<DWORD>{common::TVLK_RECID_COM_NAME, common::TVLK_RECID_COM_TPNINF,
                                                     common::TVLK_RECID_COM_START, common::TVLK_RECID_COM_START}));
}

// The user list answered after TAVO.INI's time-out: the wait ends with 13,
// no dialog opens for the late list, and the session goes on.
TEST_F(PanelSlowServiceTest, ALateUserListEndsTheWaitWith13AndKeepsTheSession) {
  service->Answers(common::TVLK_RECID_COM_NAME, {{0, ReplyRecord(256, 0x110)}});
  service->Answers(kComUserInf, {{2500, ReplyRecord(kRspUserInf, -1)}});
  service->Answers(common::TVLK_RECID_COM_START, {{0, ReplyRecord(261, 7)}});
  InitialMenu();
  PanelWindow& w = Open(20);
  ASSERT_TRUE(w.connected()) << effects.LastNumber();
  effects.Clear();
  w.Run(kUserInfo);
  ASSERT_TRUE(Eventually([&] { return effects.Shown(13); }, 10000));
  // The late list comes (hello, initial menu, list) and goes unshown; the
  // next request is answered.
  ASSERT_TRUE(Eventually([&] { return service->replies() == 3; }, 10000));
  QSignalSpy done(&w, &PanelWindow::submitDone);
  w.RunItem(0);
  ASSERT_TRUE(Eventually([&] { return done.count() > 0; }, 10000));
  EXPECT_EQ(w.lastJob(), 7u);
  EXPECT_TRUE(w.connected());
  EXPECT_TRUE(effects.dialogs.empty());
  EXPECT_EQ(effects.numbers(), (std::vector<int>{13, 612}));
}

// A hello never answered: the start's time-out ends the program with 202,
// and the read still waiting gives up with it.
TEST_F(PanelSlowServiceTest, AHelloNeverAnsweredEndsWith202AtTheStartsTimeOut) {
  PanelWindow& w = Open(1);
  ASSERT_TRUE(Eventually([&] { return !w.isVisible(); }, 15000));
  EXPECT_EQ(effects.numbers(), std::vector<int>{202});
  window.reset();
}

// Closing the window while a reply is still awaited ends at once.
TEST_F(PanelSlowServiceTest, ClosingWhileAReplyIsAwaitedEnds) {
  service->Answers(common::TVLK_RECID_COM_NAME, {{0, ReplyRecord(256, 0x110)}});
  service->Answers(common::TVLK_RECID_COM_START, {{60000, ReplyRecord(261, 1)}});
  InitialMenu();
  PanelWindow& w = Open(20);
  ASSERT_TRUE(w.connected());
  w.RunItem(0);
  ASSERT_TRUE(Eventually([&] { return service->Requests().size() == 3; }, 10000));
  window.reset();  // a read left waiting would hold the test until ctest's limit
}

}  // namespace
}  // namespace panel
