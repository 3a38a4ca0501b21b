// The disks a submission needs room on: the installation's TEMP folder,
// whose name PathName holds in CP932, is watched under the name the system
// gives it, and one without a faithful form there is left out.
#include "services/tvopsvc/service/disk_watch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

class SubmissionFoldersTest : public tvtest::MachineRootTest {};

TEST_F(SubmissionFoldersTest, TheInstallationsTempIsWatchedUnderItsSystemName) {
  ASSERT_EQ(platform::SystemCodeset(), "UTF-8") << "the test names folders in UTF-8";
  const std::string job = platform::Utf8FromCp932("\x83\x57\x83\x87\x83\x75");  // ジョブ
  const std::string queues = tmp() + "/QUE";
  struct Case {
    const char* what;
    std::string install;  // CP932
    std::vector<std::string> folders;
  };
  const Case kCases[] = {
      {"a Japanese folder", tmp() + "/\x83\x57\x83\x87\x83\x75", {tmp() + "/" + job + "/TEMP", queues}},
      // A byte that begins no CP932 character names no folder.
      {"no form", tmp() + "/\x83", {queues}},
      {"no installation folder", "", {queues}},
  };
  for (const Case& c : kCases) EXPECT_EQ(SubmissionFolders(c.install, queues), c.folders) << c.what;
}

}  // namespace
}  // namespace opsvc
