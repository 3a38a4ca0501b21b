// tvinstall: the installation folder and the words of the command line
// cross from the system's characters into what the registry and the
// settings files hold (CP932), and are refused, named under the terminal
// rule, when they have no faithful form there.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;

class TvinstallTest : public tvtest::MachineRootTest {
 protected:
  std::string PathName() {
    platform::RegKey product;
    std::string value;
    if (product.Open(platform::RegRoot::LocalMachine, platform::kProductKey) != 0 ||
        product.GetString("PathName", &value) != 0)
      return "(none)";
    return value;
  }
};

TEST_F(TvinstallTest, FoldersAndWordsCrossAtTheSystemsCharacters) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const std::string program = BinDir() + "/tvinstall";
  const std::string cp932_job = "\x83\x57\x83\x87\x83\x75";  // ジョブ
  tvtest::WriteFile(tmp() + "/file", "");
  struct Case {
    const char* what;
    const char* locale;
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard error
  };
  // The refusals come first: they must record nothing, so that the
  // folder recorded afterwards is the one installed.
  const Case kCases[] = {
      // WAVE DASH would be recorded as the code of ～: another folder.
      {"look-alike folder",
       "LC_ALL=C.UTF-8",
       {tmp() + U8(u8"/wave\u301C")},
       1,
       U8(u8"tvinstall: ") + tmp() + U8(u8"/wave\uFF5E: the folder's name has no faithful CP932 form\n")},
      {"look-alike word",
       "LC_ALL=C.UTF-8",
       {tmp() + "/words", U8(u8"COMPUTER=a\u2016")},
       1,
       "tvinstall: COMPUTER: the value has no faithful CP932 form\n"},
      {"control characters",
       "LC_ALL=C.UTF-8",
       {tmp() + "/file/a\x1b[2Jb"},
       1,
       "tvinstall: " + tmp() + "/file/a^[[2Jb: Not a directory\n"},
      {"UTF-8", "LC_ALL=C.UTF-8", {tmp() + U8(u8"/ジョブ")}, 0, ""},
      {"EUC-JP", "LC_ALL=ja_JP.EUC-JP", {tmp() + "/euc\xA5\xB8\xA5\xE7\xA5\xD6"}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = tvcmdtest::Run(program, c.args, {c.locale});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.said);
    if (c.status != 0) {
      EXPECT_EQ(PathName(), "(none)");
    }
  }
  // The registry and the settings files hold the folders' CP932 names.
  EXPECT_EQ(PathName(), tmp() + "/" + cp932_job);
  EXPECT_EQ(tvtest::ReadFile(tmp() + U8(u8"/ジョブ/TVENV.INI")),
            "[ENV_DEF]\r\nOutPath=" + tmp() + "/" + cp932_job + "/OUT/\r\n");
  EXPECT_EQ(tvtest::ReadFile(tmp() + "/euc\xA5\xB8\xA5\xE7\xA5\xD6/TVENV.INI"),
            "[ENV_DEF]\r\nOutPath=" + tmp() + "/euc" + cp932_job + "/OUT/\r\n");
}

}  // namespace
