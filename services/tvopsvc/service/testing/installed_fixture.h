// A test fixture for the service's own code: a machine root with the product
// installed (version 07.20, TAVO.INI naming this computer as the server),
// the service's program folder and trace set to that install.
#pragma once

#include <string>

#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace.h"
#include "tests/support/machine_root.h"

namespace opsvc::testing {

class InstalledServiceTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    SetProgramDir(install_dir());
    TraceInit();
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    tvtest::WriteFile(install_dir() + "/TAVO.INI", "[Control]\r\nSERVER_NAME=" + platform::ComputerName() + "\r\n");
  }
  void TearDown() override {
    SetProgramDir("");
    MachineRootTest::TearDown();
  }
};

}  // namespace opsvc::testing
