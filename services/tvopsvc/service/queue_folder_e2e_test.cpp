// The queue folder setting (JobQueDir) naming a folder with a Japanese
// name, CP932 like every setting, made under the system's name: the
// service keeps its queues' files there and leaves the setting as it was
// over a restart, instead of taking the installation's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace {

namespace fs = std::filesystem;

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class QueueFolderTest : public tvtest::InstanceTest {
 protected:
  std::string Folder() const { return tmp() + "/" + U8(u8"ジョブキュー置場") + "/"; }
  std::string Setting() const { return platform::Cp932FromUtf8(Folder()); }
  std::string Stored() const {
    platform::RegKey jq;
    std::string value;
    EXPECT_EQ(
        jq.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegJobQueue),
        0u);
    EXPECT_EQ(jq.GetString("JobQueDir", &value), 0u);
    return value;
  }
  void BeforeStart() override {
    ASSERT_EQ(::mkdir(Folder().c_str(), 0750), 0);
    platform::RegKey jq;
    ASSERT_EQ(
        jq.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegJobQueue),
        0u);
    ASSERT_EQ(jq.SetString("JobQueDir", Setting()), 0u);
  }
};

TEST_F(QueueFolderTest, AJapaneseQueueFolderIsUsedAndKeptOverARestart) {
  // Each queue has its folder in the queue folder.
  auto queues = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec)) n += e.is_directory() ? 1 : 0;
    return n;
  };
  EXPECT_GT(queues(), 0u) << instance().ServiceLog();
  EXPECT_EQ(Stored(), Setting());
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  ASSERT_EQ(instance().StartDaemon("tvopsvc"), "");
  EXPECT_EQ(Stored(), Setting()) << "the queue folder was put back at the start";
  EXPECT_GT(queues(), 0u);
  EXPECT_FALSE(fs::exists(instance().install() + "/QUE/" + platform::ComputerName()));
}

}  // namespace
