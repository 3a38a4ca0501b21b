// The operation service's pipes against a plain user who only connects:
// connections opened and closed as fast as a few threads can on every
// pipe name leave the service running; connections held silent by one user
// (enough to exhaust the service's descriptors) keep neither root nor
// another user out, are bounded per user and closed after the idle limit;
// a silent client of the legacy API pipe holds nobody else up.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "services/tvopsvc/client/test_client_pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/legacy_api_pipe.h"
#include "tests/support/require.h"

namespace {

using opsvc::client::testing::Body;
using opsvc::client::testing::HelloBody;
using platform::DWORD;

const char* const kNames[] = {"tavoCLN", "mnu", "tavlk", "tvlk", "tavoenv", "tavoAPI"};

// What the service is told in TVOPSVC.INI: four connections per user, and
// the idle limit in seconds.
std::string PipeIni(int idle_s) {
  return "[Pipe]\r\nMaxConnections=64\r\nMaxConnectionsPerUser=4\r\nIdleTimeOut=" + std::to_string(idle_s) + "\r\n";
}

// A message-mode client end of \\.\pipe\name, or an invalid one; tries
// while the pipe is busy for about budget_ms (a service that answers no
// open at all takes its verdict time more).
platform::NamedPipe Open(const std::string& name, long long budget_ms = 10000) {
  const std::string path = "\\\\.\\pipe\\" + name;
  const long long end = tvtest::MonotonicMs() + budget_ms;
  platform::NamedPipe p;
  DWORD rc = platform::ERROR_PIPE_BUSY;
  for (;;) {
    rc = platform::OpenNamedPipe(path, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &p);
    if (rc != platform::ERROR_PIPE_BUSY || tvtest::MonotonicMs() >= end) break;
    platform::WaitNamedPipe(path, 200);
  }
  if (rc != 0 || p.SetReadMode(platform::PIPE_READMODE_MESSAGE) != 0) return {};
  return p;
}

// True when the service ends the connection within ms without a word.
bool ClosedByService(platform::NamedPipe& p, DWORD ms) {
  std::vector<unsigned char> b(32100);
  DWORD n = 0;
  DWORD rc = p.ReadWithin(b.data(), static_cast<DWORD>(b.size()), &n, ms);
  return rc != 0 && rc != platform::ERROR_SEM_TIMEOUT && rc != platform::ERROR_MORE_DATA;
}

// A hello on tavoCLN answered 256 within a bounded time.
bool HelloAnswered(const std::string& user) {
  platform::NamedPipe p = Open("tavoCLN");
  if (!p.valid()) return false;
  std::vector<unsigned char> r(12 + 85, 0);
  DWORD id = 1, len = 85;
  std::memcpy(r.data(), &id, 4);
  std::memcpy(r.data() + 8, &len, 4);
  const Body hello = HelloBody(user, "TWTCH");
  const auto& body = hello.bytes();
  std::memcpy(r.data() + 12, body.data(), body.size());
  DWORD w = 0;
  if (p.Write(r.data(), static_cast<DWORD>(r.size()), &w) != 0) return false;
  std::vector<unsigned char> reply(32100);
  DWORD n = 0;
  if (p.ReadWithin(reply.data(), static_cast<DWORD>(reply.size()), &n, 15000) != 0 || n < 12) return false;
  DWORD got = 0;
  std::memcpy(&got, reply.data(), 4);
  return got == 256;
}

// The rights check of the legacy API pipe for root, answered within a
// bounded time (0x15B).
bool LegacyAnswered() {
  platform::NamedPipe p = Open("tavoAPI");
  if (!p.valid()) return false;
  tvtest::OldRecord r = tvtest::OldRequest(0x5B);
  tvtest::OldPut(r, 4, 1);
  tvtest::OldText(r, 24, "root");
  DWORD w = 0;
  if (p.Write(r.data(), static_cast<DWORD>(r.size()), &w) != 0) return false;
  tvtest::OldRecord rep(4096, 0);
  DWORD n = 0;
  if (p.ReadWithin(rep.data(), 4096, &n, 15000) != 0) return false;
  return tvtest::OldAt(rep, 0) == 0x15B;
}

// A child run as a test user while this process goes on: it tells ready
// once it has done its part (or ended early), and ends once released.
class UserChild {
 public:
  UserChild() {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) ready_[0] = -1;
  }
  ~UserChild() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0]})
      if (fd >= 0) ::close(fd);
  }
  // fn gets this child's two descriptors through Ends.
  struct Ends {
    int ready, release;
    void* arg;
  };
  void Start(const std::string& user, int (*fn)(void*), void* arg) {
    fn_ = fn;
    ends_ = Ends{ready_[1], release_[0], arg};
    runner_ = std::thread([this, user] { rc_ = tvtest::RunAsUser(user, &Trampoline, this); });
  }
  static void TellReady(const Ends& e) {
    char c = 1;
    (void)!::write(e.ready, &c, 1);
  }
  static void AwaitRelease(const Ends& e) {
    char c;
    (void)!::read(e.release, &c, 1);
  }
  bool WaitReady() {
    char c;
    return ready_[0] >= 0 && ::read(ready_[0], &c, 1) == 1;
  }
  int Release() {
    if (release_[1] >= 0) {
      ::close(release_[1]);
      release_[1] = -1;
    }
    if (runner_.joinable()) runner_.join();
    return rc_;
  }

 private:
  static int Trampoline(void* self) {
    auto* c = static_cast<UserChild*>(self);
    // The parent's ends: the release is the end of this one's copy.
    ::close(c->release_[1]);
    ::close(c->ready_[0]);
    int rc = c->fn_(&c->ends_);
    TellReady(c->ends_);  // an early end must not leave the parent waiting
    return rc;
  }
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  int (*fn_)(void*) = nullptr;
  Ends ends_{};
  std::thread runner_;
  int rc_ = -1;
};

class PipeLimitsTest : public tvtest::InstanceTest {
 protected:
  virtual int IdleSeconds() { return 3; }
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc"};
    o.service_ini = PipeIni(IdleSeconds());
    return o;
  }
  void SetUp() override {
    TV_REQUIRE(tvtest::LookupUser("tavouser", nullptr, nullptr) && tvtest::LookupUser("tavoadmin", nullptr, nullptr))
        << "the test users are missing (scripts/daemons creates them)";
    // The daemons start with few descriptors, so that a flood of a few
    // hundred connections reaches their limit.
    tvtest::WithDescriptorLimit(256, [this] { tvtest::InstanceTest::SetUp(); });
  }
};

// ---- churn ------------------------------------------------------------------

struct Churn {
  int threads = 8;
  int per_thread = 250;
  long long budget_ms = 4000;
};

// Each thread opens a random name and closes it at once, after a few
// random bytes, after a hello, or after waiting a moment for an answer.
int ChurnChild(void* arg) {
  const Churn& c = *static_cast<Churn*>(arg);
  const long long end = tvtest::MonotonicMs() + c.budget_ms;
  std::vector<std::thread> ts;
  ts.reserve(c.threads);
  for (int t = 0; t < c.threads; ++t) {
    ts.emplace_back([&c, end, t] {
      std::mt19937 rng(1000 + t);
      for (int i = 0; i < c.per_thread && tvtest::MonotonicMs() < end; ++i) {
        const std::string name = kNames[rng() % std::size(kNames)];
        platform::NamedPipe p = Open(name, 50);
        if (!p.valid()) continue;
        DWORD w = 0;
        switch (rng() % 4) {
          case 0: break;
          case 1: {
            std::vector<unsigned char> junk(1 + rng() % 64);
            for (auto& b : junk) b = static_cast<unsigned char>(rng());
            (void)p.Write(junk.data(), static_cast<DWORD>(junk.size()), &w);
            break;
          }
          case 2: {
            std::vector<unsigned char> r(12 + 85, 0);
            DWORD id = 1, len = 85;
            std::memcpy(r.data(), &id, 4);
            std::memcpy(r.data() + 8, &len, 4);
            const Body hello = HelloBody("", "TWTCH");
            const auto& body = hello.bytes();
            std::memcpy(r.data() + 12, body.data(), body.size());
            (void)p.Write(r.data(), static_cast<DWORD>(r.size()), &w);
            break;
          }
          default: {
            unsigned char b[16];
            DWORD n = 0;
            (void)p.ReadWithin(b, sizeof b, &n, 5);
          }
        }
        p.Close();
      }
    });
  }
  for (auto& t : ts) t.join();
  return 0;
}

TEST_F(PipeLimitsTest, ConnectionChurnOnEveryPipeNameLeavesTheServiceRunning) {
  Churn churn;
  ASSERT_EQ(tvtest::RunAsUser("tavouser", &ChurnChild, &churn), 0);
  EXPECT_TRUE(instance().Running("tvopsvc")) << instance().DaemonOutput("tvopsvc");
  // Nor did it report a fault (a build with the sanitizers says so here).
  const std::string out = instance().DaemonOutput("tvopsvc");
  for (const char* fault : {"terminate called", "Sanitizer", "runtime error:"})
    EXPECT_EQ(out.find(fault), std::string::npos) << out;
  EXPECT_TRUE(HelloAnswered("")) << instance().ServiceLog();
  EXPECT_TRUE(LegacyAnswered()) << instance().ServiceLog();
}

// ---- held connections -------------------------------------------------------

// Opens 300 connections spread over the client pipe names and holds them
// without a word; tells ready, waits to be released, then checks that the
// service has ended every one of them (the per-user limit ended the most
// at once, the idle limit the rest).
int FloodChild(void* arg) {
  auto* e = static_cast<UserChild::Ends*>(arg);
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
  std::vector<platform::NamedPipe> held;
  // Bounded in time too: a service out of descriptors answers no open.
  const long long stop_opening = tvtest::MonotonicMs() + 8000;
  for (int i = 0; i < 300 && tvtest::MonotonicMs() < stop_opening; ++i) {
    platform::NamedPipe p = Open(kNames[i % 5], 0);
    if (p.valid()) held.push_back(std::move(p));
  }
  UserChild::TellReady(*e);
  UserChild::AwaitRelease(*e);
  if (held.size() < 5) return 1;
  // All of them within one bound (the idle limit is a few seconds).
  const long long end = tvtest::MonotonicMs() + 20000;
  for (auto& p : held) {
    const long long left = end - tvtest::MonotonicMs();
    if (left <= 0 || !ClosedByService(p, static_cast<DWORD>(left))) return 2;
  }
  return 0;
}

int OtherUserHello(void*) { return HelloAnswered("") ? 0 : 1; }

TEST_F(PipeLimitsTest, SilentConnectionsOfOneUserKeepNeitherRootNorAnotherUserOut) {
  UserChild child;
  child.Start("tavouser", &FloodChild, nullptr);
  ASSERT_TRUE(child.WaitReady());
  EXPECT_TRUE(HelloAnswered("")) << instance().ServiceLog();
  EXPECT_EQ(tvtest::RunAsUser("tavoadmin", &OtherUserHello, nullptr), 0) << instance().ServiceLog();
  EXPECT_EQ(child.Release(), 0) << "a connection of the flood was not ended by the service\n"
                                << instance().ServiceLog();
  EXPECT_TRUE(instance().Running("tvopsvc"));
}

// The power-off pipe: clients of one user that send a record and never
// read its answer leave the service running and serving others. (Each
// answer fits the pipe's buffer, so such a client keeps no worker for
// long; how many the service answers depends on how fast its workers end,
// and is not what the test counts.)
int PowerFloodChild(void* arg) {
  auto* e = static_cast<UserChild::Ends*>(arg);
  std::vector<platform::NamedPipe> held;
  for (int i = 0; i < 12; ++i) {
    platform::NamedPipe p = Open("TAVO_PIPE_KLV", 3000);
    if (!p.valid()) continue;
    unsigned char record[16] = {};
    DWORD w = 0;
    if (p.Write(record, sizeof record, &w) == 0) held.push_back(std::move(p));
  }
  // Held unread while the parent asks.
  UserChild::TellReady(*e);
  UserChild::AwaitRelease(*e);
  return held.size() == 12 ? 0 : 1;
}

TEST_F(PipeLimitsTest, ClientsOfThePowerPipeThatNeverReadKeepNobodyElseOut) {
  UserChild child;
  child.Start("tavouser", &PowerFloodChild, nullptr);
  ASSERT_TRUE(child.WaitReady());
  EXPECT_TRUE(HelloAnswered("")) << instance().ServiceLog();
  EXPECT_EQ(tvtest::RunAsUser("tavoadmin", &OtherUserHello, nullptr), 0) << instance().ServiceLog();
  EXPECT_EQ(child.Release(), 0) << instance().ServiceLog();
  EXPECT_TRUE(instance().Running("tvopsvc"));
}

// Silent clients of the legacy API pipe (TvapiMulti 0, the default): the
// same user's fifth is ended at once, and root's record is answered while
// the four others are held.
int SilentLegacyChild(void* arg) {
  auto* e = static_cast<UserChild::Ends*>(arg);
  std::vector<platform::NamedPipe> held;
  for (int i = 0; i < 4; ++i) {
    platform::NamedPipe p = Open("tavoAPI", 3000);
    if (p.valid()) held.push_back(std::move(p));
  }
  int rc = held.size() == 4 ? 0 : 1;
  if (rc == 0) {
    platform::NamedPipe extra = Open("tavoAPI");
    rc = !extra.valid() ? 2 : !ClosedByService(extra, 20000) ? 3 : 0;
  }
  // Those it holds stay silent while the parent asks.
  UserChild::TellReady(*e);
  UserChild::AwaitRelease(*e);
  return rc;
}

class LegacyPipeLimitsTest : public PipeLimitsTest {
 protected:
  // Long enough that only the mend, not the idle limit, frees the pipe.
  int IdleSeconds() override { return 300; }
};

TEST_F(LegacyPipeLimitsTest, SilentClientsHoldNobodyElseUp) {
  UserChild child;
  child.Start("tavouser", &SilentLegacyChild, nullptr);
  ASSERT_TRUE(child.WaitReady());
  EXPECT_TRUE(LegacyAnswered()) << instance().ServiceLog();
  EXPECT_EQ(child.Release(), 0) << "the fifth silent client was not ended\n" << instance().ServiceLog();
}

}  // namespace
