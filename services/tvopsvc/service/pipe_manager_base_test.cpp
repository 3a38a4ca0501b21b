#include "services/tvopsvc/service/pipe_manager_base.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc {
namespace {

// Echoes one request after waiting for the gate (so that a test can hold
// handlers and see how many run at once), then optionally keeps the pipe.
class EchoServer : public PipeManagerBase {
 public:
  EchoServer() : gate_(platform::CreateEvent(true, false)) {}
  ~EchoServer() override { WaitWorkers(platform::kInfinite); }

  DWORD OnRequest(TVG_HANDLE pipe, TVG_OVERLAPPED* io) override {
    char buf[64] = {};
    DWORD n = 0;
    if (ReadRequest(pipe, buf, sizeof buf, io, &n) != 0) return 1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++active_;
      if (active_ > peak_) peak_ = active_;
      cv_.notify_all();
    }
    platform::WaitForSingleObject(gate_, 30000);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
    }
    if (std::strcmp(buf, "keep") == 0) {
      SetCloseAfterHandling(false);
      std::lock_guard<std::mutex> lock(mu_);
      kept_.push_back(pipe);
    }
    uint32_t w = 0;
    TvgWriteFile(pipe, buf, n, &w, nullptr);
    return 0;
  }
  void Open() { gate_.Set(); }
  // Waits until n handlers are held at the gate at once.
  bool WaitActive(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return active_ >= n; });
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }
  std::vector<TVG_HANDLE> kept() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
  }

 private:
  platform::Event gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0, peak_ = 0;
  std::vector<TVG_HANDLE> kept_;
};

constexpr char kName[] = "\\\\.\\pipe\\opsvc_base_test";

// One client exchange: connect (waiting while the pipe is busy), send, read.
std::string Exchange(const std::string& msg) {
  platform::NamedPipe c;
  // The listener makes its first instance on its own thread: try until it
  // is there (generous deadline), waiting in the pipe while it is busy.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD rc = platform::OpenNamedPipe(kName, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &c);
    if (rc == 0) break;
    if (rc == platform::ERROR_PIPE_BUSY) {
      platform::WaitNamedPipe(kName, 100);
    } else {
      std::this_thread::yield();
      platform::WaitNamedPipe(kName, 10);
    }
  }
  if (!c.valid()) return "(no connection)";
  (void)c.SetReadMode(platform::PIPE_READMODE_MESSAGE);
  DWORD n = 0;
  if (c.Write(msg.data(), static_cast<DWORD>(msg.size() + 1), &n) != 0) return "(write failed)";
  char buf[64] = {};
  if (c.Read(buf, sizeof buf, &n) != 0) return "(read failed)";
  return buf;
}

class PipeManagerBaseTest : public tvtest::MachineRootTest {};

TEST_F(PipeManagerBaseTest, SerialAndParallelServing) {
  struct Case {
    bool parallel;
    int expected_peak;
  };
  const Case kCases[] = {{false, 1}, {true, 3}};
  for (const Case& c : kCases) {
    EchoServer server;
    ASSERT_EQ(server.Start(kName, false, c.parallel), 0u);
    EXPECT_TRUE(server.running());
    std::vector<std::thread> clients;
    std::vector<std::string> answers(3);
    clients.reserve(3);
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&, i] { answers[i] = Exchange("m" + std::to_string(i)); });
    }
    if (c.parallel) {
      // All three handlers run at once before any is let go.
      EXPECT_TRUE(server.WaitActive(3));
    }
    server.Open();
    for (auto& t : clients) t.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i], "m" + std::to_string(i));
    EXPECT_EQ(server.peak(), c.expected_peak) << c.parallel;
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_FALSE(server.running());
  }
}

TEST_F(PipeManagerBaseTest, KeptInstanceStaysOpenAndStopEndsTheListener) {
  EchoServer server;
  server.Open();
  ASSERT_EQ(server.Start(kName, true, true), 0u);
  EXPECT_EQ(Exchange("keep"), "keep");
  server.WaitWorkers(30000);
  auto kept = server.kept();
  ASSERT_EQ(kept.size(), 1u);
  // The handler kept it: it is still a valid handle of ours.
  EXPECT_NE(TvgFlushFileBuffers(kept[0]), 0);
  PipeManagerBase::Disconnect(kept[0], nullptr);
  EXPECT_EQ(TvgFlushFileBuffers(kept[0]), 0);
  EXPECT_EQ(server.Stop(), 0u);
  // Nobody listens any more.
  platform::NamedPipe c;
  EXPECT_NE(platform::OpenNamedPipe(kName, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &c), 0u);
}

// A server of StartServing: answers "ping" with "pong"; a "hold" connection
// stays with its worker until the client or Stop closes it.
class GatedServer : public PipeManagerBase {
 public:
  ~GatedServer() override { Stop(); }
  DWORD Serve(bool service_only, platform::ConnectionGate::Limits places) {
    PipeServingRules rules;
    if (service_only) {
      rules.pipe.may_connect = [](const platform::PipeClientInfo& c) { return platform::IsPipeServiceAccount(c.uid); };
    }
    rules.pipe.first_message_ms = 10000;
    rules.buffer_size = 512;
    rules.places = places;
    return StartServing(kName, rules);
  }
  void OnConnection(platform::NamedPipe* pipe) override {
    char buf[64] = {};
    DWORD n = 0;
    if (pipe->Read(buf, sizeof buf - 1, &n) != 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++handled_;
    }
    if (std::strcmp(buf, "hold") == 0) {
      while (pipe->Read(buf, sizeof buf, &n) == 0) {
      }
      return;
    }
    (void)pipe->Write("pong", 5, &n);  // the caller may be gone; the test reads what came
    (void)pipe->Flush();
  }
  void OnRefused(const std::string& who) override {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.push_back(who);
  }
  int handled() {
    std::lock_guard<std::mutex> lock(mu_);
    return handled_;
  }
  std::vector<std::string> refused() {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }
  bool WaitServing(std::size_t n) {
    for (int i = 0; i < 1000 && ServingCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ServingCount() == n;
  }

 private:
  std::mutex mu_;
  int handled_ = 0;
  std::vector<std::string> refused_;
};

// Opens the test pipe, waiting until the listener made it; 0 or the error.
DWORD OpenTestPipe(platform::NamedPipe* c) {
  DWORD rc = 0;
  for (int i = 0; i < 1000; ++i) {
    rc = platform::OpenNamedPipe(kName, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, c);
    if (rc != platform::ERROR_FILE_NOT_FOUND && rc != platform::ERROR_PIPE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc == 0) rc = c->SetReadMode(platform::PIPE_READMODE_MESSAGE);
  return rc;
}

class PipeServingTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    tvtest::MachineRootTest::SetUp();
    ::chmod(tmp().c_str(), 0755);
  }
};

// A service-only name: another user is refused at the open and reaches no
// handler; the service account is served on the same listener.
TEST_F(PipeServingTest, OtherUsersAreRefusedAndChangeNothing) {
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  GatedServer server;
  ASSERT_EQ(server.Serve(true, {0, 0}), 0u);
  int rc = tvtest::RunAs("tavouser", [] {
    auto* c = new platform::NamedPipe();  // left to the child's exit
    DWORD r = OpenTestPipe(c);
    if (r == 0) {
      DWORD n = 0;
      (void)c->Write("ping", 5, &n);  // admitted at all is the failure
      return 1;
    }
    return r == platform::ERROR_ACCESS_DENIED ? 0 : 2;
  });
  TV_REQUIRE(rc != tvtest::kChildUserUnknown) << "user tavouser missing";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(server.handled(), 0);
  EXPECT_EQ(server.ServingCount(), 0u);
  platform::NamedPipe c;
  ASSERT_EQ(OpenTestPipe(&c), 0u);
  DWORD n = 0;
  ASSERT_EQ(c.Write("ping", 5, &n), 0u);
  char buf[16] = {};
  ASSERT_EQ(c.Read(buf, sizeof buf, &n), 0u);
  EXPECT_STREQ(buf, "pong");
  EXPECT_EQ(server.handled(), 1);
}

// Places: a user holds per_user connections and the ones beyond are dropped
// before any handler sees them; the service account is not limited; Stop
// ends the connections still held.
TEST_F(PipeServingTest, PlacesCapAUserAndSpareTheServiceAccount) {
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  GatedServer server;
  ASSERT_EQ(server.Serve(false, {64, 2}), 0u);
  int ready_fds[2];
  ASSERT_EQ(::pipe2(ready_fds, O_CLOEXEC), 0);
  platform::UniqueFd ready_read(ready_fds[0]);
  platform::UniqueFd ready_write(ready_fds[1]);
  pid_t child = tvtest::StartAs("tavouser", [&] {
    ready_read = platform::UniqueFd();
    char held = 0, dropped = 0;
    for (int i = 0; i < 4; ++i) {
      auto* c = new platform::NamedPipe();  // kept open until the child is ended
      if (OpenTestPipe(c) != 0) continue;
      DWORD n = 0;
      (void)c->Write("hold", 5, &n);  // a dropped connection shows in the read below
      char buf[8];
      // A dropped connection breaks at once; a held one stays silent.
      DWORD r = c->ReadWithin(buf, sizeof buf, &n, 1000);
      if (r == platform::ERROR_SEM_TIMEOUT) ++held;
      else ++dropped;
    }
    char counts[2] = {held, dropped};
    if (::write(ready_write.get(), counts, 2) != 2) return 2;
    ::pause();
    return 0;
  });
  ready_write = platform::UniqueFd();
  TV_REQUIRE(child > 0) << "user tavouser missing";
  char counts[2] = {};
  ASSERT_EQ(::read(ready_read.get(), counts, 2), 2);
  EXPECT_EQ(counts[0], 2);  // held
  EXPECT_EQ(counts[1], 2);  // dropped
  EXPECT_TRUE(server.WaitServing(2));
  EXPECT_EQ(server.handled(), 2);
  EXPECT_EQ(server.refused(), (std::vector<std::string>{"tavouser", "tavouser"}));
  // The service account beyond the per-user share of anyone.
  std::vector<platform::NamedPipe> mine(3);
  for (auto& c : mine) {
    ASSERT_EQ(OpenTestPipe(&c), 0u);
    DWORD n = 0;
    ASSERT_EQ(c.Write("hold", 5, &n), 0u);
  }
  EXPECT_TRUE(server.WaitServing(5));
  EXPECT_EQ(server.refused().size(), 2u);
  // Stop closes what is still served and waits for its workers.
  EXPECT_EQ(server.Stop(), 0u);
  EXPECT_EQ(server.ServingCount(), 0u);
  char buf[8];
  DWORD n = 0;
  EXPECT_NE(mine[0].ReadWithin(buf, sizeof buf, &n, 5000), platform::ERROR_SEM_TIMEOUT);
  ::kill(child, SIGKILL);
  tvtest::WaitChild(child);
}

// A server of several names: answers "ping" with the caller's user name,
// read with the idle limit; a "hold" connection stays until its read gives
// up (the idle limit) or the client goes.
class NamesServer : public PipeManagerBase {
 public:
  ~NamesServer() override { Stop(); }
  using PipeManagerBase::StartServing;
  void ServeConnection(PipeConnection& c) override {
    char buf[64] = {};
    DWORD n = 0;
    while (c.ReadNext(buf, sizeof buf - 1, &n) == 0) {
      if (std::strcmp(buf, "ping") == 0) {
        (void)c.pipe.Write(c.caller.user.c_str(), static_cast<DWORD>(c.caller.user.size() + 1), &n);
      }
    }
  }
};

const std::string kNameA = "\\\\.\\pipe\\opsvc_base_a";
const std::string kNameB = "\\\\.\\pipe\\opsvc_base_b";

DWORD OpenPipe(const std::string& name, platform::NamedPipe* c) {
  DWORD rc = 0;
  for (int i = 0; i < 1000; ++i) {
    rc = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, c);
    if (rc != platform::ERROR_FILE_NOT_FOUND && rc != platform::ERROR_PIPE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc == 0) rc = c->SetReadMode(platform::PIPE_READMODE_MESSAGE);
  return rc;
}

// "ping" on the pipe: the answer, or a note of what failed.
std::string Ping(platform::NamedPipe& c) {
  DWORD n = 0;
  if (c.Write("ping", 5, &n) != 0) return "(write failed)";
  char buf[64] = {};
  if (c.ReadWithin(buf, sizeof buf, &n, 10000) != 0) return "(read failed)";
  return buf;
}

std::string Me() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

class PipeServingNamesTest : public PipeServingTest {};

// One base serves every name it was given, under one set of rules: each
// name answers with the caller the pipe proved, and a connection that says
// nothing for the idle limit is closed, on any of the names.
TEST_F(PipeServingNamesTest, SeveralNamesAnswerAndSilentConnectionsEndAtTheIdleLimit) {
  NamesServer server;
  PipeServingRules rules;
  rules.places = {64, 8};
  rules.idle_ms = 300;
  ASSERT_EQ(server.StartServing({kNameA, kNameB}, rules), 0u);
  for (const std::string& name : {kNameA, kNameB}) {
    platform::NamedPipe c;
    ASSERT_EQ(OpenPipe(name, &c), 0u) << name;
    EXPECT_EQ(Ping(c), Me()) << name;
    // Silent from now on: the server closes it after its idle limit, well
    // before the client's own 10 s.
    char buf[8];
    DWORD n = 0;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_NE(c.ReadWithin(buf, sizeof buf, &n, 10000), platform::ERROR_SEM_TIMEOUT) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << name;
  }
  for (int i = 0; i < 500 && server.ServingCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.ServingCount(), 0u);
}

// The names share one gate: a user at his share on one name is refused on
// the other.
TEST_F(PipeServingNamesTest, TheNamesShareTheirPlaces) {
#if defined(__SANITIZE_THREAD__)
  // The child's pipes start the pipes' watcher thread again in a child
  // of a process with threads, which the thread sanitizer cannot follow (it
  // ends the child, taking the new thread's id for one of the parent's).
  GTEST_SKIP() << "threads in a forked child cannot run under the thread sanitizer";
#endif
  TV_REQUIRE(::geteuid() == 0) << "needs root to become another user";
  NamesServer server;
  PipeServingRules rules;
  rules.places = {64, 1};
  ASSERT_EQ(server.StartServing({kNameA, kNameB}, rules), 0u);
  int rc = tvtest::RunAs("tavouser", [] {
    platform::NamedPipe a, b;
    if (OpenPipe(kNameA, &a) != 0 || Ping(a) != "tavouser") return 1;
    if (OpenPipe(kNameB, &b) != 0) return 2;
    // Refused: the connection is closed without an answer.
    const std::string answer = Ping(b);
    return answer == "(read failed)" || answer == "(write failed)" ? 0 : 3;
  });
  TV_REQUIRE(rc != tvtest::kChildUserUnknown) << "user tavouser missing";
  EXPECT_EQ(rc, 0);
}

// With first_instance_at_start a name that cannot be made fails the start
// at once, names it, and leaves none of the names served; without it the
// listener goes on trying and the start succeeds.
TEST_F(PipeServingNamesTest, AFirstInstanceThatCannotBeMadeFailsTheStart) {
  const std::string bad = "\\\\.\\pipe\\..";
  {
    NamesServer server;
    PipeServingRules rules;
    rules.first_instance_at_start = true;
    std::string failed;
    EXPECT_EQ(server.StartServing({kNameA, bad}, rules, &failed), platform::ERROR_INVALID_NAME);
    EXPECT_EQ(failed, bad);
    EXPECT_FALSE(server.running());
    platform::NamedPipe c;
    EXPECT_EQ(platform::OpenNamedPipe(kNameA, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &c),
              platform::ERROR_FILE_NOT_FOUND);
  }
  NamesServer server;
  EXPECT_EQ(server.StartServing({kNameA, bad}, PipeServingRules{}), 0u);
  platform::NamedPipe c;
  ASSERT_EQ(OpenPipe(kNameA, &c), 0u);
  EXPECT_EQ(Ping(c), "");  // no places: the caller is not read
}

}  // namespace
}  // namespace opsvc
