// Fixture of the library's tests: its own machine root with the product
// key and the installation's TAVO.INI pointing at a fake server.
#pragma once

#include <memory>
#include <string>

#include "libs/TAVO/tests/fake_server.h"
#include "tests/support/machine_root.h"

namespace tvtest {

class ApiTest : public MachineRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Extra lines for TAVO.INI, written before the first call of a test.
  virtual std::string ExtraIni() { return ""; }
  std::string IniText(common::WORD port);
  std::string LogText();

  std::unique_ptr<FakeServer> server_;
};

// A job record with the given number, state and output file.
std::string JobRecordBytes(common::DWORD job_no, common::DWORD status, common::WORD flags,
                           const std::string& output_file);

}  // namespace tvtest
