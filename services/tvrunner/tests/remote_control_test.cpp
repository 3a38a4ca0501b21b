// Control requests between the engines of two machines (network
// namespaces, each with its own root and hostd): a job running on machine B
// is killed from machine A through B's control pipe, and B's engine acts
// only for peers whose authenticated identity may control jobs.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libs/common/records/control_pipe.h"
#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/transport.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "services/tvrunner/exports.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace runnertest {
namespace {

using platform::DWORD;

// Opens a message pipe (waiting while every instance is busy), writes one
// message and, when `answer` is given, reads one. 0, or the failing step's
// system error.
DWORD Exchange(const std::string& path, const void* data, DWORD size, std::string* answer) {
  platform::NamedPipe pipe;
  const DWORD access = platform::kPipeAccessRead | platform::kPipeAccessWrite;
  DWORD rc = platform::OpenNamedPipe(path, access, 0, &pipe);
  for (int tries = 0; rc == platform::ERROR_PIPE_BUSY && tries < 20; ++tries) {
    rc = platform::WaitNamedPipe(path, 10000);
    if (rc == 0 || rc == platform::ERROR_SEM_TIMEOUT) rc = platform::OpenNamedPipe(path, access, 0, &pipe);
  }
  if (rc != 0) return rc;
  if ((rc = pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE)) != 0) return rc;
  DWORD n = 0;
  if ((rc = pipe.Write(data, size, &n)) != 0) return rc;
  if (answer) {
    std::string buf(256, '\0');
    if ((rc = pipe.Read(buf.data(), static_cast<DWORD>(buf.size()), &n)) != 0) return rc;
    *answer = buf.substr(0, n);
  }
  return 0;
}

class RemoteControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    std::string credential;
    TV_REQUIRE(platform::MakeCredential("probe", &credential).ok()) << "munged is not running";
    TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "user tavouser is missing";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
  }

  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
};

// Kills of jobs on machine B from users of machine A, in this order. B's
// engine knows each sender as hostd vouches for it: a plain user's kill is
// not acted on (whether B refuses the connection or drops the record it has
// read), an administrator's and root's are, with their codes. A plain
// user's record that were acted on would leave its code on the job.
TEST_F(RemoteControlTest, KillFromAnotherMachineEndsTheJobWithTheRequestedCode) {
  TV_REQUIRE(::getpwnam("tavoadmin") != nullptr) << "user tavoadmin is missing";
  struct Case {
    const char* what;
    const char* user;  // "" for root through its own engine's TvJobControl2
    DWORD job, code;
    bool acted_on;
  };
  const Case kCases[] = {
      {"plain user", "tavouser", 77, 9, false},
      {"plain user, other job", "tavouser", 78, 8, false},
      {"root through its engine", "", 77, 3, true},
      {"administrator", "tavoadmin", 78, 5, true},
  };
  std::string error;
  const char* bin = std::getenv("TAVO_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ASSERT_TRUE(machines_.StartReady(1,
                                   {std::string(bin) + "/tvrunner_testhost", "--ready-fd", "3", "--install",
                                    dir_.path() + "/install_b", "--job", "77", "--job", "78"},
                                   &error))
      << error;
  const std::string control = std::string("\\\\MACHB\\pipe\\") + common::kPipeControl;

  // Senders other than root run in children of their own on machine A;
  // root's kill follows them.
  for (const Case& c : kCases) {
    if (*c.user == '\0') continue;
    SCOPED_TRACE(c.what);
    int rc = machines_.RunAs(0, c.user, [&] {
      hostd::InstallRemoteTransports();
      common::TvCtlControlRecord rec{};
      rec.JobNo = c.job;
      rec.Type = common::kCtlTerminateWithCode;
      rec.Value = c.code;
      std::strcpy(rec.Machine, "MACHA");
      // The server answers nothing: it reads the record and disconnects, so
      // the read ends once the record has been taken.
      std::string none;
      DWORD e = Exchange(control, &rec, sizeof rec, &none);
      return e == platform::ERROR_BROKEN_PIPE ? 0 : e == platform::ERROR_ACCESS_DENIED ? 1 : 2;
    });
    EXPECT_TRUE(rc == 0 || (rc == 1 && !c.acted_on)) << rc;
  }

  // Root on machine A, through its own engine: the record goes to
  // \\MACHB\pipe\TVCTL_CONTROL_PIPE.
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  ASSERT_TRUE(platform::MakeDirs(dir_.path() + "/install_a"));
  ASSERT_EQ(platform::WriteProductInfo(dir_.path() + "/install_a", "07.20"), 0u);
  DWORD nqs = 0;
  ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
  for (const Case& c : kCases) {
    if (*c.user == '\0') {
      EXPECT_EQ(TvJobControl2("MACHB", c.job, 64, c.code), 0u) << c.what;
    }
  }

  // Each job ends forcibly with the code of the first kill acted on.
  for (DWORD job : {77u, 78u}) {
    DWORD code = 0;
    for (const Case& c : kCases) {
      if (c.job == job && c.acted_on) {
        code = c.code;
        break;
      }
    }
    std::string answer;
    std::string ask = std::to_string(job);
    ASSERT_EQ(Exchange("\\\\MACHB\\pipe\\tvrunner_testhost", ask.data(), static_cast<DWORD>(ask.size()), &answer), 0u);
    EXPECT_EQ(answer, std::to_string(common::TAVO_MAILID_TERM) + " " + std::to_string(code)) << "job " << job;
  }
}

}  // namespace
}  // namespace runnertest
