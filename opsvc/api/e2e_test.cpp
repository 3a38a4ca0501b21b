// The client library against this server in the same process.
#include <string>

#include <gtest/gtest.h>

#include "api/tavo.h"
#include "opsvc/api/manager.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "tests/support/machine_root.h"

namespace opsvc::api {
namespace {

class ClientLibraryTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::string c;
    // GTEST_SKIP returns from SetUp() at once, so manager_ stays null; TearDown() still runs and
    // has to test for that.
    if (!platform::MakeCredential("probe", &c).ok()) GTEST_SKIP() << "munged is not running";
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    ASSERT_EQ(manager_->Start(), 0u);
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    ASSERT_TRUE(platform::MakeDirs(install_dir() + "/LOG"));
    // Written after Start(), because the port is known only once the manager is listening.
    tvtest::WriteFile(install_dir() + "/TAVO.INI",
                      "[Control]\nSERVER_NAME=.\n[TAVOSocket]\nPort=" +
                          std::to_string(manager_->port()) +
                          "\n[Socket]\nErrorRetry=0\nErrorRetryInterval=0\nUseRetry=0\n");
    ::unsetenv("_TAVO_SERVER");
    ::unsetenv("_TAVO_USERNAME");
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();
    MachineRootTest::TearDown();
  }
  std::unique_ptr<TvapiManagerEx> manager_;
};

TEST_F(ClientLibraryTest, LogonAndLogoffThroughTheLibrary) {
  // The odd starting value shows that the library really stores the 0 expected below.
  TAVO_DWORD id = 0xFFFF;
  ASSERT_EQ(TavoLogon(".", "", "TvApi", "07.10", "", 0, &id), 0u);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(TavoLogoff(".", "", "TvApi", "07.10", "", id), 0u);
  // A second logon with the same arguments shows that the logoff left nothing behind that would
  // block it.
  ASSERT_EQ(TavoLogon(".", "", "TvApi", "07.10", "", 0, &id), 0u);
  EXPECT_EQ(TavoLogoff(".", "", "TvApi", "07.10", "", id), 0u);
}

}  // namespace
}  // namespace opsvc::api
