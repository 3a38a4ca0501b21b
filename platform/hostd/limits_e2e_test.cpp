// hostd of a real instance against a plain user who holds authenticated
// connections idle: root's and another user's calls are served meanwhile
// (hostd starts with few descriptors, so the flood would exhaust them),
// the user's connections past the limit and the idle ones are ended by
// hostd, and a connection hostd ended has given its descriptors back by
// the time its client sees the end. With every place held by known users,
// a user at his share who connects once more ends no one else's session.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

using platform::DWORD;

int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// WhoAmI answered for this process's user.
bool Served() {
  hostd::HostConnection c;
  if (c.Open(".") != 0) return false;
  hostd::Frame reply;
  if (c.Call(hostd::kOpWhoAmI, {}, &reply) != 0 || reply.status != 0) return false;
  hostd::BodyReader r(reply.body);
  r.Bytes();
  return r.Bytes() == platform::UserNameOf(::getuid());
}

struct Flood {
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
};

// As tavouser: up to 200 authenticated connections held idle (bounded in
// time), ready told, and once released every one of them must have been
// ended by hostd within one bound.
int FloodChild(void* arg) {
  auto* f = static_cast<Flood*>(arg);
  ::close(f->ready[0]);
  ::close(f->release[1]);
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
  std::vector<hostd::HostConnection> held;
  hostd::ClientOptions o;
  o.connect_timeout_ms = 2000;
  o.auth_timeout_ms = 2000;
  const long long stop_opening = tvtest::MonotonicMs() + 8000;
  for (int i = 0; i < 200 && tvtest::MonotonicMs() < stop_opening; ++i) {
    hostd::HostConnection c;
    if (c.Open(".", o) == 0) held.push_back(std::move(c));
  }
  char c = 1;
  (void)!::write(f->ready[1], &c, 1);
  (void)!::read(f->release[0], &c, 1);
  if (held.empty()) return 1;
  const long long end = tvtest::MonotonicMs() + 20000;
  for (auto& h : held) {
    const long long left = end - tvtest::MonotonicMs();
    hostd::Frame frame;
    // hostd sends nothing unasked: only the end of the connection comes.
    if (left <= 0) return 2;
    const DWORD e = hostd::RecvFrame(h.fd(), &frame, static_cast<DWORD>(left), 1000);
    if (e == 0 || e == platform::WSAETIMEDOUT) return 3;
  }
  return 0;
}

int OtherUserServed(void*) { return Served() ? 0 : 1; }

// A user's connections to hostd, each of them answered (kOpWhoAmI) at
// first; false as soon as one cannot be made or is not answered.
bool OpenAnswered(std::vector<hostd::HostConnection>* held, int count) {
  for (int i = 0; i < count; ++i) {
    hostd::HostConnection c;
    hostd::Frame reply;
    if (c.Open(".") != 0 || c.Call(hostd::kOpWhoAmI, {}, &reply) != 0 || reply.status != 0) return false;
    held->push_back(std::move(c));
  }
  return true;
}

struct Sessions {
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
};

// As tavoadmin: four sessions, ready told, and once released each of them
// still answered (10 + its number when one is not).
int HoldSessions(void* arg) {
  auto* s = static_cast<Sessions*>(arg);
  ::close(s->ready[0]);
  ::close(s->release[1]);
  std::vector<hostd::HostConnection> held;
  if (!OpenAnswered(&held, 4)) return 1;
  char c = 1;
  (void)!::write(s->ready[1], &c, 1);
  (void)!::read(s->release[0], &c, 1);
  for (std::size_t i = 0; i < held.size(); ++i) {
    hostd::Frame reply;
    if (held[i].Call(hostd::kOpWhoAmI, {}, &reply) != 0 || reply.status != 0) return 10 + static_cast<int>(i);
  }
  return 0;
}

// As tavouser, who then fills the last places: his four sessions (his
// share), a bare connection that never says who it is, and a fifth
// session, which hostd must end unanswered.
int ConnectBeyondTheShare(void*) {
  std::vector<hostd::HostConnection> held;
  if (!OpenAnswered(&held, 4)) return 1;
  platform::ConnectOptions co;
  co.timeout_ms = 5000;
  platform::Socket bare;
  const char* port = std::getenv("TAVO_HOSTD_PORT");
  if (port == nullptr ||
      platform::ConnectTcp(std::string("127.0.0.1"), static_cast<platform::WORD>(std::atoi(port)), co, &bare) != 0)
    return 2;
  hostd::HostConnection fifth;
  hostd::Frame reply;
  if (fifth.Open(".") == 0 && fifth.Call(hostd::kOpWhoAmI, {}, &reply) == 0) return 3;
  return 0;
}

class HostdLimitsTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd"};
    return o;
  }
  // MaxConnections, MaxConnectionsPerUser, IdleTimeOut.
  virtual std::vector<std::pair<const char*, DWORD>> Limits() {
    return {{"MaxConnections", 32}, {"MaxConnectionsPerUser", 4}, {"IdleTimeOut", 3}};
  }
  void BeforeStart() override {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\hostd\\Parameters"), 0u);
    for (auto [name, v] : Limits()) ASSERT_EQ(k.SetValue(name, platform::REG_DWORD, &v, 4), 0u);
  }
  void SetUp() override {
    TV_REQUIRE(tvtest::LookupUser("tavouser", nullptr, nullptr) && tvtest::LookupUser("tavoadmin", nullptr, nullptr))
        << "the test users are missing (scripts/daemons creates them)";
    // hostd starts with few descriptors, so that the flood reaches them.
    tvtest::WithDescriptorLimit(256, [this] { tvtest::InstanceTest::SetUp(); });
    ::setenv("TAVO_HOSTD_PORT", std::to_string(instance().hostd_port()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVO_HOSTD_PORT");
    tvtest::InstanceTest::TearDown();
  }
};

TEST_F(HostdLimitsTest, IdleConnectionsOfOneUserKeepNeitherRootNorAnotherUserOut) {
  ASSERT_TRUE(Served());
  const pid_t hostd = instance().Pid("hostd");
  const int before = OpenDescriptors(hostd);
  Flood f;
  ASSERT_EQ(::pipe2(f.ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(f.release, O_CLOEXEC), 0);
  int rc = -1;
  std::thread child([&] { rc = tvtest::RunAsUser("tavouser", &FloodChild, &f); });
  char c;
  EXPECT_EQ(::read(f.ready[0], &c, 1), 1);
  EXPECT_TRUE(Served()) << instance().DaemonOutput("hostd");
  EXPECT_EQ(tvtest::RunAsUser("tavoadmin", &OtherUserServed, nullptr), 0) << instance().DaemonOutput("hostd");
  ::close(f.release[1]);
  child.join();
  EXPECT_EQ(rc, 0) << "a held connection was not ended by hostd\n" << instance().DaemonOutput("hostd");
  // Every connection of the flood is gone, its descriptors with it (a
  // little room for what hostd opens on its own, such as its log).
  EXPECT_LE(OpenDescriptors(hostd), before + 4);
  EXPECT_TRUE(instance().Running("hostd"));
  for (int fd : {f.ready[0], f.ready[1], f.release[0]}) ::close(fd);
}

// Eight places, four of a user, idle sessions kept for a minute.
class HostdFullGateTest : public HostdLimitsTest {
 protected:
  std::vector<std::pair<const char*, DWORD>> Limits() override {
    return {{"MaxConnections", 8}, {"MaxConnectionsPerUser", 4}, {"IdleTimeOut", 60}};
  }
};

TEST_F(HostdFullGateTest, AUserAtHisShareEndsNoOneElsesSessionWhenEveryPlaceIsHeld) {
  Sessions s;
  ASSERT_EQ(::pipe2(s.ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(s.release, O_CLOEXEC), 0);
  int admin = -1;
  std::thread holder([&] { admin = tvtest::RunAsUser("tavoadmin", &HoldSessions, &s); });
  // Told, or the holder ended before it could hold its sessions.
  pollfd ready{s.ready[0], POLLIN, 0};
  char c = 0;
  if (::poll(&ready, 1, 60000) != 1 || ::read(s.ready[0], &c, 1) != 1) {
    ::close(s.release[1]);
    holder.join();
    FAIL() << "tavoadmin's sessions were not made (" << admin << ")\n" << instance().DaemonOutput("hostd");
  }
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &ConnectBeyondTheShare, nullptr), 0) << instance().DaemonOutput("hostd");
  ::close(s.release[1]);
  holder.join();
  EXPECT_EQ(admin, 0) << "a session of tavoadmin was ended\n" << instance().DaemonOutput("hostd");
  EXPECT_TRUE(instance().Running("hostd"));
  for (int fd : {s.ready[0], s.ready[1], s.release[0]}) ::close(fd);
}

}  // namespace
