// The schedule pipe of a real tvplansvc against a user with the schedule
// right who opens sessions and leaves them idle: root and another user
// still open theirs (the service starts with few descriptors, so the flood
// would exhaust them), and every session of the flood is ended by the
// service (past the per-user limit at once, the others after the idle
// limit).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/schedule_session.h"
#include "libs/plancommon/channel.h"
#include "libs/plancommon/service_log.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

using platform::DWORD;

// Reads exactly n bytes within ms.
bool ReadAll(platform::NamedPipe& p, void* buf, std::size_t n, DWORD ms) {
  auto* b = static_cast<char*>(buf);
  for (std::size_t got = 0; got < n;) {
    DWORD k = 0;
    DWORD rc = p.ReadWithin(b + got, static_cast<DWORD>(n - got), &k, ms);
    if ((rc != 0 && rc != platform::ERROR_MORE_DATA) || k == 0) return false;
    got += k;
  }
  return true;
}

// A session opened with record 5002 for user; the connect reply's error
// (1 when open), -1 when the pipe could not be opened or broke.
int Connect(platform::NamedPipe* p, const std::string& user) {
  if (platform::OpenNamedPipe(tvss::kSchedulePipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, p) != 0)
    return -1;
  const std::string body = user + '\0' + "SRV" + '\0' + "WS" + '\0' + "TVAPI" + '\0' + "07.20" + '\0';
  std::string rec(8, '\0');
  std::int32_t h[2] = {common::TVSS_RECID_CONNECT, std::int32_t(body.size())};
  std::memcpy(rec.data(), h, 8);
  rec += body;
  DWORD w = 0;
  if (p->Write(rec.data(), static_cast<DWORD>(rec.size()), &w) != 0) return -1;
  std::int32_t reply[3];
  if (!ReadAll(*p, reply, 12, 15000)) return -1;
  std::vector<char> data(reply[1] > 0 ? std::size_t(reply[1]) : 0);
  if (!data.empty() && !ReadAll(*p, data.data(), data.size(), 15000)) return -1;
  return reply[2];
}

bool SessionOpens(const std::string& user) {
  platform::NamedPipe p;
  return Connect(&p, user) == common::kTvssConnectAccepted;
}

struct Flood {
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
};

// As tavouser: up to 200 sessions held idle (bounded in time), ready told,
// and once released every one of them must have been ended by the service
// within one bound.
int FloodChild(void* arg) {
  auto* f = static_cast<Flood*>(arg);
  ::close(f->ready[0]);
  ::close(f->release[1]);
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
  std::vector<platform::NamedPipe> held;
  int open = 0;
  const long long stop_opening = tvtest::MonotonicMs() + 8000;
  for (int i = 0; i < 200 && tvtest::MonotonicMs() < stop_opening; ++i) {
    platform::NamedPipe p;
    open += Connect(&p, "tavouser") == common::kTvssConnectAccepted;
    if (p.valid()) held.push_back(std::move(p));
  }
  char c = 1;
  (void)!::write(f->ready[1], &c, 1);
  (void)!::read(f->release[0], &c, 1);
  if (open == 0) return 1;
  const long long end = tvtest::MonotonicMs() + 20000;
  for (auto& p : held) {
    const long long left = end - tvtest::MonotonicMs();
    char b[64];
    DWORD n = 0;
    if (left <= 0) return 2;
    const DWORD rc = p.ReadWithin(b, sizeof b, &n, static_cast<DWORD>(left));
    if (rc == 0 || rc == platform::ERROR_SEM_TIMEOUT || rc == platform::ERROR_MORE_DATA) return 3;
  }
  return 0;
}

int OtherUserOpens(void*) { return SessionOpens("tavoadmin") ? 0 : 1; }

class SchedulePipeLimitsTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvplansvc"};
    return o;
  }
  void BeforeStart() override {
    tvss::TvssParams params;
    ASSERT_EQ(params.WriteDword("PipeMaxConnections", 32), 0u);
    ASSERT_EQ(params.WriteDword("PipeMaxConnectionsPerUser", 4), 0u);
    ASSERT_EQ(params.WriteDword("PipeIdleTimeOut", 3), 0u);
    // Use and the schedule right.
    ASSERT_TRUE(instance().GrantRights("tavouser", 0x007));
    ASSERT_TRUE(instance().GrantRights("tavoadmin", 0x007));
  }
  void SetUp() override {
    TV_REQUIRE(tvtest::LookupUser("tavouser", nullptr, nullptr) && tvtest::LookupUser("tavoadmin", nullptr, nullptr))
        << "the test users are missing (scripts/daemons creates them)";
    // The service starts with few descriptors, so that the flood reaches
    // them.
    tvtest::WithDescriptorLimit(256, [this] { tvtest::InstanceTest::SetUp(); });
  }
};

TEST_F(SchedulePipeLimitsTest, IdleSessionsOfOneUserKeepNeitherRootNorAnotherUserOut) {
  ASSERT_TRUE(SessionOpens("root")) << instance().DaemonOutput("tvplansvc");
  Flood f;
  ASSERT_EQ(::pipe2(f.ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(f.release, O_CLOEXEC), 0);
  int rc = -1;
  std::thread child([&] { rc = tvtest::RunAsUser("tavouser", &FloodChild, &f); });
  char c;
  EXPECT_EQ(::read(f.ready[0], &c, 1), 1);
  EXPECT_TRUE(SessionOpens("root")) << instance().DaemonOutput("tvplansvc");
  EXPECT_EQ(tvtest::RunAsUser("tavoadmin", &OtherUserOpens, nullptr), 0);
  ::close(f.release[1]);
  child.join();
  EXPECT_EQ(rc, 0) << "a session of the flood was not ended by the service";
  EXPECT_TRUE(instance().Running("tvplansvc"));
  for (int fd : {f.ready[0], f.ready[1], f.release[0]}) ::close(fd);
}

}  // namespace
