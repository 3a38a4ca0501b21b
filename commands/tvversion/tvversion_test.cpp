// tvversion: the installation folder the registry names (CP932) is listed
// under the name the system gives it, in each locale's characters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;

class TvversionTest : public tvtest::MachineRootTest {};

TEST_F(TvversionTest, TheFileListingFindsTheFolderUnderItsSystemName) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const std::string program = BinDir() + "/tvversion";
  const std::string cp932_job = "\x83\x57\x83\x87\x83\x75";  // ジョブ
  struct Case {
    const char* locale;
    std::string system;  // the folder ジョブ and the file ジョブ.txt in it, as the locale spells them
    std::string file;
    std::string shown;  // the file's name on standard output
  };
  const std::string euc_job = "\xA5\xB8\xA5\xE7\xA5\xD6";
  const Case kCases[] = {
      {"LC_ALL=C.UTF-8", U8(u8"ジョブ"), U8(u8"ジョブ.txt"), U8(u8"ジョブ.txt")},
      {"LC_ALL=ja_JP.EUC-JP", euc_job, euc_job + ".txt", euc_job + ".txt"},
  };
  ASSERT_EQ(platform::WriteProductInfo(tmp() + "/" + cp932_job, "07.20"), 0u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.locale);
    // Each locale finds its own spelling of the folder.
    platform::MakeDirs(tmp() + "/" + c.system);
    tvtest::WriteFile(tmp() + "/" + c.system + "/" + c.file, "1234");
    auto r = tvcmdtest::Run(program, {"/f"}, {c.locale});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.shown + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
