/*
 * Gives a test a private installation whose settings lead the library to a fake server in the same
 * process. Set-up runs in order: base root, server, product key, LOG directory, then TAVO.INI with
 * the server's port. The record builder fills in fixed values that tests compare against.
 */
#include "libs/TAVO/tests/api_fixture.h"

#include <cstring>

#include "libs/common/records/job_record.h"
#include "platform/base/machine.h"
#include "platform/registry/product.h"

namespace tvtest {

void ApiTest::SetUp() {
  MachineRootTest::SetUp();
  // Must come before TAVO.INI is written, because the settings carry the port the server got.
  server_ = std::make_unique<FakeServer>([](const FakeRequest&) { return FakeReply{}; });
  ASSERT_NE(server_->port(), 0);
  ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
  ASSERT_TRUE(platform::MakeDirs(install_dir() + "/LOG"));
  WriteFile(install_dir() + "/TAVO.INI", IniText(server_->port()));
  ::unsetenv("_TAVO_SERVER");
  ::unsetenv("_TAVO_USERNAME");
}

void ApiTest::TearDown() {
  server_.reset();
  MachineRootTest::TearDown();
}

std::string ApiTest::IniText(common::WORD port) {
  // ExtraIni() lands in [Socket] unless it opens another section.
  return "[Control]\nSERVER_NAME=.\n[TAVOSocket]\nPort=" + std::to_string(port) +
         "\n[Socket]\nErrorRetry=0\nErrorRetryInterval=0\nUseRetry=0\n" + ExtraIni();
}

std::string ApiTest::LogText() { return ReadFile(install_dir() + "/LOG/TAVODLL.log"); }

std::string JobRecordBytes(common::DWORD job_no, common::DWORD status, common::WORD flags,
                           const std::string& output_file) {
  common::tagTAV_LOGINFO r{};
  r.JobNo = job_no;
  r.Status = status;
  r.JobFlags = flags;
  r.RootJobNo = 7;
  r.ExitCode = 3;
  r.TimeLimit = 90;
  r.StartMethod = 2;
  r.EarlierJobNo = 11;
  r.ConditionResult = 0x55;
  common::SetFieldText(r.UserName, "ALICE");
  common::SetFieldText(r.Command, "/bin/true");
  common::SetFieldText(r.OutputFile, output_file);
  return Bytes(r);
}

}  // namespace tvtest
