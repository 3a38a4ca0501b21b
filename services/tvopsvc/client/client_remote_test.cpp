// A client on another machine (network namespaces, each with its hostd)
// opens \\MACHB\pipe\tavoCLN: the server takes the user hostd vouched for,
// so a plain user sees only his own queued jobs and cannot name another
// user, and a remote root is no service account.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/queue_job_record.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/hostlink/transport.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/client/client_manager.h"
#include "services/tvopsvc/client/test_client_pipe.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace opsvc::client {
namespace {

using testing::Body;
using testing::HelloBody;
using testing::Rec;

// Grants root every right and any other user 0x3, in which bit 0x40 is clear. That difference is
// what the permission check in the client code below relies on. Check never fails, so a refusal
// seen by the client cannot come from here.
class Rights : public api::RightsSource {
 public:
  bool Check(const std::string&, const std::string& user, DWORD* rights) override {
    *rights = user == "root" ? common::kRightsAll : 0x3;
    return true;
  }
};

// Builds the job list that the fake API handler returns. Each job is a head of two DWORDs, a
// running number and the entry's length, followed by that many bytes. Since n is raised only when
// the head is written, root's job gets number 100 with head 1 and tavouser's gets 101 with head 2.
std::vector<unsigned char> QueuedStream() {
  std::vector<unsigned char> out;
  DWORD n = 0;
  for (const char* user : {"root", "tavouser"}) {
    common::TAV_QUEUEJOB_INFO info{};
    info.Size = 780;
    info.JobNo = static_cast<platform::LONG>(100 + n);
    common::SetFieldText(info.UserName, user);
    common::SetFieldText(info.Command, "/bin/true");
    std::vector<unsigned char> e(common::kQueueInfoEntryMax);
    DWORD len = static_cast<DWORD>(common::ConvertQueueJobToQInfo(std::span<platform::BYTE>(e.data(), e.size()), info));
    DWORD head[2] = {++n, len};
    out.insert(out.end(), reinterpret_cast<unsigned char*>(head), reinterpret_cast<unsigned char*>(head) + 8);
    out.insert(out.end(), e.begin(), e.begin() + len);
  }
  // A lone zero DWORD where the next running number would stand ends the list; no length follows
  // it.
  DWORD zero = 0;
  out.insert(out.end(), reinterpret_cast<unsigned char*>(&zero), reinterpret_cast<unsigned char*>(&zero) + 4);
  return out;
}

class ClientRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    std::string cred;
    TV_REQUIRE(platform::MakeCredential("probe", &cred).ok()) << "munged is not running";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
    hostd::InstallRemoteTransports();
  }
  void TearDown() override {
    // The pipe goes first because its sessions log on to api_. Both pointers are still null when
    // SetUp or the test stopped early at an assertion.
    if (pipe_) pipe_->Stop();
    if (api_) api_->Stop();
  }
  // Members are destroyed in reverse order, so keep rights_ above api_, which holds a plain
  // pointer to it, and dir_ above machines_, which works in its path.
  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
  Rights rights_;
  std::unique_ptr<api::TvapiManagerEx> api_;
  std::unique_ptr<ClientManager> pipe_;
};

TEST_F(ClientRemoteTest, ARemoteClientActsAsTheUserHostdVouchedFor) {
  passwd* plain = ::getpwnam("tavouser");
  TV_REQUIRE(plain != nullptr) << "user tavouser is missing (scripts/daemons start-test-deps)";
  std::string error;
  // The server side on machine B.
  ASSERT_TRUE(machines_.Enter(1, &error)) << error;
  ASSERT_TRUE(platform::MakeDirs(platform::MachineRunDir()));
  const std::vector<unsigned char> stream = QueuedStream();
  api::ManagerOptions o;
  o.any_port = true;
  o.address_be = 0x0100007f;
  o.rights = &rights_;
  api_ = std::make_unique<api::TvapiManagerEx>(o);
  // Answers with both jobs whoever asks, so the shorter list expected for tavouser has to come
  // from filtering done after this reply.
  api_->SetHandler(0x60026, [&stream](api::TvapiManagerEx&, api::TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    s.SetResponse(0, 0);
    if (s.ReturnResponseHeader() != 0) return;
    std::memcpy(s.data, stream.data(), stream.size());
    s.ReturnResponseData(static_cast<DWORD>(stream.size()));
  });
  ASSERT_EQ(api_->Start(), 0u);
  ClientPipeOptions c;
  c.api_target = "127.0.0.1";
  c.api.port = api_->port();
  c.configured_server = "MACHB";
  pipe_ = std::make_unique<ClientManager>(c);
  ASSERT_EQ(pipe_->Start(), 0u);

  // users_seen lists the names in stream order, each followed by a comma, exactly as the client
  // loop joins them.
  struct Case {
    const char* user;  // who runs the client on machine A
    const char* users_seen;
    DWORD permission_bit;
  } const kCases[] = {
      {"tavouser", "tavouser,", 0},
      {"root", "root,tavouser,", 0x40},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.user);
    const std::string self = k.user;
    const std::string want = k.users_seen;
    const DWORD bit = k.permission_bit;
    // The client reports through its return value: 0 is success, and each code from 10 to 19 names
    // the step that failed.
    int code = machines_.RunAs(0, k.user, [self, want, bit] {
      platform::NamedPipe pipe;
      const std::string path = "\\\\MACHB\\pipe\\tavoCLN";
      if (platform::OpenNamedPipe(path, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe) != 0)
        return 10;
      if (pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE) != 0) return 11;
      // Sends one message and reads one reply. The 12-byte head has the id at offset 0 and the
      // body length at 8, with offset 4 left zero. False means only that the pipe failed; the
      // caller must still check the reply's id.
      auto ask = [&pipe](DWORD id, const Body& body, Rec* r) {
        std::vector<unsigned char> m(12 + body.bytes().size(), 0);
        DWORD len = static_cast<DWORD>(body.bytes().size());
        std::memcpy(m.data(), &id, 4);
        std::memcpy(m.data() + 8, &len, 4);
        if (len) std::memcpy(m.data() + 12, body.bytes().data(), len);
        DWORD n = 0;
        if (pipe.Write(m.data(), static_cast<DWORD>(m.size()), &n) != 0) return false;
        r->b.assign(32012, 0);
        if (pipe.Read(r->b.data(), 32012, &n) != 0) return false;
        r->b.resize(n);
        return true;
      };
      Rec r;
      // Naming another user: refused, whoever asks from another machine.
      if (!ask(1, HelloBody(self == "root" ? "tavouser" : "root", "TCMD"), &r)) return 12;
      // The refusal keeps 256 (0x0100) in the low half of the id and sets the high half to 0xFFFF;
      // the count field then carries the error code.
      if (r.id() != 0xFFFF0100u || static_cast<DWORD>(r.count()) != 0x60000013u) return 13;
      // Sent on the same pipe, so this also shows that a refused hello leaves the connection
      // usable.
      if (!ask(1, HelloBody(self, "TCMD"), &r) || r.id() != 256) return 14;
      if ((static_cast<DWORD>(r.count()) & 0x40) != bit) return 15;
      if (!ask(12, Body(), &r) || r.id() != 271) return 16;
      std::string users;
      for (;;) {
        DWORD n = 0;
        r.b.assign(32012, 0);
        if (pipe.Read(r.b.data(), 32012, &n) != 0) return 17;
        r.b.resize(n);
        if (r.id() != 268) return 18;
        if (r.count() == -1) break;
        // Entries are 780 bytes apart with the user name at offset 40, so the second name starts
        // at 820.
        for (int i = 0; i < r.count(); ++i) users += r.T(780 * i + 40, 41) + ",";
      }
      return users == want ? 0 : 19;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace opsvc::client
