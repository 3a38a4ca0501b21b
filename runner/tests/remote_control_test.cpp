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

#include "common/records/control_pipe.h"
#include "common/records/names.h"
#include "common/records/status_message.h"
#include "hostd/transport.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "runner/exports.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"

namespace runnertest {
namespace {

using platform::DWORD;

constexpr DWORD kJob = 77;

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
    if (std::string why = tvtest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    std::string credential;
    if (!platform::MakeCredential("probe", &credential).ok()) GTEST_SKIP() << "munged is not running";
    if (::getpwnam("tavouser") == nullptr) GTEST_SKIP() << "user tavouser is missing";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
  }

  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
};

TEST_F(RemoteControlTest, KillFromAnotherMachineEndsTheJobWithTheRequestedCode) {
  std::string error;
  const char* bin = std::getenv("TAVO_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ASSERT_TRUE(machines_.StartReady(1,
                                   {std::string(bin) + "/tvrunner_testhost", "--ready-fd", "3",
                                    "--install", dir_.path() + "/install_b", "--job",
                                    std::to_string(kJob)},
                                   &error))
      << error;
  const std::string control = std::string("\\\\MACHB\\pipe\\") + common::kPipeControl;

  // A plain user of machine A asks for the kill with code 9: machine B's
  // engine knows the caller as that user and does not act on the record
  // (whether it refuses the connection or drops the record it has read).
  // The kill that follows must therefore end the job with its own code.
  int plain = machines_.RunAs(0, "tavouser", [&] {
    hostd::InstallRemoteTransports();
    common::TvCtlControlRecord rec{};
    rec.JobNo = kJob;
    rec.Type = common::kCtlTerminateWithCode;
    rec.Value = 9;
    std::strcpy(rec.Machine, "MACHA");
    // The server answers nothing: it reads the record and disconnects, so
    // the read ends once the record has been taken.
    std::string none;
    DWORD rc = Exchange(control, &rec, sizeof rec, &none);
    return rc == platform::ERROR_BROKEN_PIPE ? 0 : rc == platform::ERROR_ACCESS_DENIED ? 1 : 2;
  });
  EXPECT_TRUE(plain == 0 || plain == 1) << plain;

  // Root on machine A, through its own engine: the record goes to
  // \\MACHB\pipe\TVCTL_CONTROL_PIPE and ends the job with code 3.
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  ASSERT_TRUE(platform::MakeDirs(dir_.path() + "/install_a"));
  ASSERT_EQ(platform::WriteProductInfo(dir_.path() + "/install_a", "07.20"), 0u);
  DWORD nqs = 0;
  ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
  EXPECT_EQ(TvJobControl2("MACHB", kJob, 64, 3), 0u);

  std::string answer;
  ASSERT_EQ(Exchange("\\\\MACHB\\pipe\\tvrunner_testhost", "result?", 7, &answer), 0u);
  // TAVO_MAILID_TERM with the requested code, not the plain user's 9.
  EXPECT_EQ(answer, std::to_string(common::TAVO_MAILID_TERM) + " 3");
}

}  // namespace
}  // namespace runnertest
