// The client library against this server in the same process.
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "services/tvopsvc/api/files.h"
#include "services/tvopsvc/api/jobs.h"
#include "services/tvopsvc/api/manager.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

// Runs the server on a free port with a throwaway machine root and writes that port into the
// root's TAVO.INI, so that library calls naming server "." reach it.
class ClientLibraryTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::string c;
    // Tried before anything is started, since connections to the server need such credentials.
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    InstallJobHandlers(*manager_, &jobs_, &waiters_);
    stdout_dir_ = tmp() + "/stdout";
    ASSERT_TRUE(platform::MakeDirs(stdout_dir_));
    InstallFileHandlers(*manager_, &jobs_, FileOptions{stdout_dir_, {}, {}});
    ASSERT_EQ(manager_->Start(), 0u);
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    ASSERT_TRUE(platform::MakeDirs(install_dir() + "/LOG"));
    // Written only after Start, because the port is not known earlier. With the retries at 0 a
    // failed call reports at once.
    tvtest::WriteFile(install_dir() + "/TAVO.INI",
                      "[Control]\nSERVER_NAME=.\n[TAVOSocket]\nPort=" + std::to_string(manager_->port()) +
                          "\n[Socket]\nErrorRetry=0\nErrorRetryInterval=0\nUseRetry=0\n");
    ::unsetenv("_TAVO_SERVER");
    ::unsetenv("_TAVO_USERNAME");
  }
  void TearDown() override {
    // manager_ is still null when SetUp stopped early.
    if (manager_) manager_->Stop();
    manager_.reset();
    MachineRootTest::TearDown();
  }
  // One logged job, number 21, owned by root.
  class OneJob : public JobSource {
   public:
    // Answers as for a finished job: the record is filled and active is false.
    DWORD FindJob(DWORD job_no, common::tagTAV_LOGINFO* r, bool* active) override {
      if (job_no != 21) return kJobNotLogged;
      *r = {};
      r->JobNo = 21;
      r->Status = 1;
      r->ExitCode = 5;
      common::SetFieldText(r->UserName, "root");
      *active = false;
      return 0;
    }
  };
  // The handlers hold pointers to jobs_ and waiters_, so both are declared before manager_ and
  // outlive it.
  OneJob jobs_;
  JobWaiters waiters_;
  std::string stdout_dir_;
  std::unique_ptr<TvapiManagerEx> manager_;
};

TEST_F(ClientLibraryTest, JobInformationThroughTheLibrary) {
  common::tagTAV_LOGINFO r{};
  ASSERT_EQ(TavoGetJobInfo(".", 21, &r), 0u);
  EXPECT_EQ(r.JobNo, 21u);
  EXPECT_EQ(r.ExitCode, 5u);
  EXPECT_EQ(TavoGetJobInfo(".", 22, &r), kJobNotLogged);
}

TEST_F(ClientLibraryTest, LogonAndLogoffThroughTheLibrary) {
  // Starts at a value other than the expected 0, so the check proves that the call stored the id.
  TAVO_DWORD id = 0xFFFF;
  ASSERT_EQ(TavoLogon(".", "", "TvApi", "07.10", "", 0, &id), 0u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(TavoLogoff(".", "", "TvApi", "07.10", "", id), 0u);
  // A second round shows that the logoff left the library able to log on again.
  ASSERT_EQ(TavoLogon(".", "", "TvApi", "07.10", "", 0, &id), 0u);
  EXPECT_EQ(TavoLogoff(".", "", "TvApi", "07.10", "", id), 0u);
}

TEST_F(ClientLibraryTest, StandardOutputThroughTheLibrary) {
  // The file name is the job number in eight hexadecimal digits: 21 is 00000015.
  tvtest::WriteFile(stdout_dir_ + "/00000015.tmp", "hello from job 21\n");
  char buf[64] = {};
  TAVO_DWORD length = sizeof buf;
  ASSERT_EQ(TavoGetStdout(".", 21, buf, &length), 0u);
  // 17 characters and the newline; the terminator that EXPECT_STREQ needs comes from the zeroed
  // buf.
  EXPECT_EQ(length, 18u);
  EXPECT_STREQ(buf, "hello from job 21\n");
  // A short buffer takes the first bytes and the session stays usable.
  char small[5] = {};
  // length is both input and output and still holds 18 from the call before.
  length = sizeof small;
  ASSERT_EQ(TavoGetStdout(".", 21, small, &length), 0u);
  // The five bytes fill small without a terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(small, 5), "hello");
  EXPECT_EQ(TavoDeleteStdout(".", 21), 0u);
  length = sizeof buf;
  EXPECT_EQ(TavoGetStdout(".", 21, buf, &length), common::tverr::kStdoutNotFound);
  EXPECT_EQ(TavoDeleteStdout(".", 21), 0u) << "a missing file counts as deleted";
}

}  // namespace
}  // namespace opsvc::api
