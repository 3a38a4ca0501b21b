// tvpanelconv: S-model sources written here in the host code (from the
// single-byte table of the format), their checks, the items they give, and
// the batch run over a folder with its answers to existing targets.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvpanelconv/smodel.h"
#include "commands/tvpanelconv/smodel_test_records.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/netapi/netapi.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using namespace tvpanelconv;
using tvcmdtest::U8;

// An empty double-byte table is enough here, since Host writes only single-byte codes.
TEST(TvpanelconvSource, ChecksAndItems) {
  const DoubleByteTable none;
  struct Case {
    const char* name;
    std::string source;
    ReadOptions options;
    int message, item;
    // With message 0, an empty list does not mean no items: the loop below then expects exactly
    // 40.
    std::vector<std::string> captions;
  };
  ReadOptions units_only;
  units_only.other_items = false;
  std::string sixty = HeaderRecord();
  // With the header this makes 61 records, or 4880 bytes. The read limit leaves 50 whole items,
  // more than the limit of 40, so the case shows the item limit at work.
  for (int i = 0; i < 60; ++i) sixty += Item("P" + std::to_string(i), 'J', "JOB " + std::to_string(i));
  const Case kCases[] = {
      {"empty", "", {}, 206, 0, {}},
      {"a header alone", HeaderRecord(), {}, 206, 0, {}},
      {"number 21", HeaderRecord(' ', "21"), {}, 207, 0, {}},
      {"layout X", HeaderRecord('X'), {}, 207, 0, {}},
      {"code 3 in column 10", HeaderRecord(' ', "01", '3'), {}, 207, 0, {}},
      {"kind Q", HeaderRecord() + Item("A", 'J') + Item("B", 'Q'), {}, 208, 2, {}},
      {"units and titles",
       HeaderRecord() + Item("A", 'J', "FIRST") + Item("T1", 'T', "TITLE") + Item("B", 'P'),
       {},
       0,
       0,
       {"FIRST", "TITLE", "B"}},
      {"titles left out do not count",
       HeaderRecord() + Item("A", 'J') + Item("T", 'T') + Item("T", 'T') + Item("T", 'T') + Item("B", 'J') +
           Item("C", 'J') + Item("D", 'Q'),
       units_only,
       208,
       4,
       {}},
      {"sixty units give 40 of what 4096 bytes hold", sixty, {}, 0, 0, {}},
      {"layout D", HeaderRecord('D') + ItemD("X", 'J', 'R', "COLOURED"), {}, 0, 0, {"COLOURED"}},
      {"layout D with a bad colour", HeaderRecord('D') + ItemD("X", 'J', 'Q', "COLOURED"), {}, 208, 1, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<menufile::MenuItem> items;
    ReadResult r = ReadSource(c.source, c.options, none, &items);
    EXPECT_EQ(r.message, c.message);
    // The item number is 0 except with message 208, where it starts at 1.
    EXPECT_EQ(r.item, c.item);
    if (c.message != 0) continue;
    if (c.captions.empty()) {
      EXPECT_EQ(items.size(), 40u);
      continue;
    }
    ASSERT_EQ(items.size(), c.captions.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].caption, c.captions[i]);
  }
  ReadOptions with_folder;
  with_folder.folder = "D:\\MENU";
  std::vector<menufile::MenuItem> items;
  // PAYROLL has no text and is of kind M, so one record covers both the caption taken from the
  // name and the added ".tpn". RUN, of kind J, keeps its bare name.
  ASSERT_EQ(ReadSource(HeaderRecord() + Item("PAYROLL", 'M') + Item("RUN", 'J', "DAILY RUN"), with_folder, none, &items)
                .message,
            0);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].program, "D:\\MENU\\PAYROLL.tpn");
  EXPECT_EQ(items[0].caption, "PAYROLL") << "a blank text gives the name";
  EXPECT_EQ(items[0].folder, "D:\\MENU");
  EXPECT_EQ(items[1].program, "D:\\MENU\\RUN");
  EXPECT_EQ(items[1].watch, 1);
  EXPECT_EQ(items[1].end_notice, 2);
}

// Covers the two conversion steps apart from each other: first the host block to Shift-JIS, then
// the item text rules on text already in Shift-JIS.
TEST(TvpanelconvSource, CharacterConversion) {
  DoubleByteTable table;
  table[0x4A4B] = 0x889F;  // not a host lead byte: never used
  table[0x6241] = 0x82A0;  // a host double-byte character given by the data file
  EXPECT_EQ(ConvertBlock(std::string("\x40\xC1\xF0\x81\x57", 5), {}), std::string("\x20\x41\x30\xB1\x61", 5))
      << "the single-byte table (0x57 with nothing behind it is a single byte)";
  EXPECT_EQ(ConvertBlock(std::string("\x62\x41\xC1", 3), table), std::string("\x82\xA0\x41", 3));
  EXPECT_EQ(ConvertBlock(std::string("\x62\x42", 2), table), std::string("\x81\xAC", 2)) << "no entry: the geta mark";
  struct Case {
    std::string in, out;
  };
  // Each expected text is as long as its input. 85 60 gives the single byte 41, so a blank fills
  // the second place; 85 01 has no form at all and leaves two blanks. The explicit lengths keep
  // the NUL inside the last input.
  const Case kCases[] = {
      {std::string("\x84\xC6", 2), std::string("\x81\x40", 2)},
      {std::string("\x86\x40", 2), std::string("\x81\x40", 2)},
      {std::string("\x86\x41", 2), std::string("\x41 ", 2)},
      {std::string("\x85\x60", 2), std::string("\x41 ", 2)},
      {std::string("\x85\x81", 2), std::string("\x61 ", 2)},
      {std::string("\x85\xA0", 2), std::string("\xA2 ", 2)},
      {std::string("\x85\xE3", 2), std::string("\xB3\xDE", 2)},
      {std::string("\x85\xE4", 2), std::string("\xB6\xDE", 2)},
      {std::string("\x85\xF4", 2), std::string("\xCA\xDF", 2)},
      {std::string("\x85\x01", 2), std::string("  ", 2)},
      {std::string("a\0b", 3), "a b"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ConvertItemText(c.in), c.out);
}

// Runs the built program under a fixed computer name, so that network paths in the written menus
// can be compared as text.
class TvpanelconvTest : public tvtest::MachineRootTest {
 protected:
  tvcmdtest::Result Conv(const std::vector<std::string>& args) {
    return tvcmdtest::Run(BinDir() + "/tvpanelconv", args, {"TAVO_COMPUTER_NAME=HOSTA"});
  }
};

// The steps build on each other: the target made by the first run is what the later runs keep,
// back up or overwrite.
TEST_F(TvpanelconvTest, BatchOverAFolder) {
  const std::string src = tmp() + "/src", dst = tmp() + "/dst";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dst);
  tvtest::WriteFile(src + "/a.mnu", HeaderRecord() + Item("A", 'J', "FIRST"));
  // Header number 99 is above the limit of 20, so this source fails with 207 while its neighbour
  // converts.
  tvtest::WriteFile(src + "/b.mnu", HeaderRecord(' ', "99"));
  tvtest::WriteFile(src + "/old.tpn", "not a source");
  tvtest::WriteFile(src + "/c.bak", "not a source");
  // The pattern matches all four files, and the two with the extensions of menus and backups are
  // passed over without a message. The lower-case option shows that case does not matter.
  auto r = Conv({src + "/*", dst, "/d:D:\\RUN"});
  // Files are taken in sorted order, and each success or failure sets the status anew. The failure
  // of b.mnu comes after the success of a.mnu, so 207 remains.
  EXPECT_EQ(r.status, 207) << r.out;
  EXPECT_EQ(r.out, U8(u8"変換元ﾌｧｲﾙ名：b.mnu \n\n見出しテキストの情報が誤っています。<SM207>\n処理件数  00001件\n"
                      u8"変換を終了しました。<SM300>\n"));
  menufile::Menu m;
  ASSERT_TRUE(menufile::ReadMenuFile(dst + "/a.tpn", menufile::ToolReadOptions(), &m).ok());
  EXPECT_EQ(m.items[0].program, "D:\\RUN\\A");
  EXPECT_NE(tvtest::ReadFile(dst + "/a.tpn").find("%%Ver4.00\r\n"), std::string::npos);
  // The same file must also be readable with the options of the GUI reader.
  ASSERT_TRUE(menufile::ReadMenuFile(dst + "/a.tpn", menufile::GuiReadOptions(), &m).ok());
  EXPECT_FALSE(std::filesystem::exists(dst + "/b.tpn"));
  EXPECT_FALSE(std::filesystem::exists(dst + "/old.tpn"));
  EXPECT_FALSE(std::filesystem::exists(dst + "/c.tpn"));

  const std::string first = tvtest::ReadFile(dst + "/a.tpn");
  // The new caption makes an overwrite visible in the runs that follow.
  tvtest::WriteFile(src + "/a.mnu", HeaderRecord() + Item("A", 'J', "CHANGED"));
  r = Conv({src + "/a.mnu", dst, "/UN"});
  // A target that is kept is not a failure, so the status stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tvtest::ReadFile(dst + "/a.tpn"), first) << "/UN keeps the existing target";
  r = Conv({src + "/a.mnu", dst, "/uy"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tvtest::ReadFile(dst + "/a.bak"), first) << "/UY backs the target up and overwrites it";
  ASSERT_TRUE(menufile::ReadMenuFile(dst + "/a.tpn", menufile::ToolReadOptions(), &m).ok());
  EXPECT_EQ(m.items[0].caption, "CHANGED");
  // The target exists again here, and /A also answers the overwrite question with yes, so the run
  // does not wait for a key.
  r = Conv({src + "/a.mnu", dst, "/A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "/A shows nothing";

  r = Conv({src + "/*.none", dst});
  EXPECT_EQ(r.status, 204);
  // When no file matches, the run ends before the loop, so neither a file name nor a count is
  // printed.
  EXPECT_EQ(r.out, U8(u8"変換元ファイル名が誤っています。<SM204>\n"));
  r = Conv({src + "/a.mnu", tmp() + "/missing"});
  EXPECT_EQ(r.status, 214);
  EXPECT_EQ(Conv({src + "/a.mnu", "/X"}).status, 2) << "an unknown option shows the usage";
  EXPECT_EQ(Conv({"/?"}).status, 0);
}

// The execution folder goes through the computer's shares before it is written into the menu.
TEST_F(TvpanelconvTest, ALocalExecutionFolderIsWrittenThroughItsShare) {
  const std::string src = tmp() + "/src";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(tmp() + "/apps/daily");
  auto store = platform::RegistryShareStore();
  platform::ShareInfo share;
  share.name = "APPS";
  share.path = tmp() + "/apps";
  ASSERT_EQ(platform::NetShareAdd(*store, "", share), 0u);
  tvtest::WriteFile(src + "/a.mnu", HeaderRecord() + Item("RUN", 'J', "DAILY"));
  // The first folder lies under the share and becomes a network path, its closing slash dropped;
  // the second has no share and stays local. The job's separator follows the form of the folder, a
  // backslash in one case and '/' in the other.
  for (const auto& [folder, job] : std::vector<std::pair<std::string, std::string>>{
           {tmp() + "/apps/daily/", "\\\\HOSTA\\APPS\\daily\\RUN"}, {tmp() + "/other", tmp() + "/other/RUN"}}) {
    SCOPED_TRACE(folder);
    // No target folder is given, so the menu lands beside its source, and the second round meets
    // the file of the first.
    auto r = Conv({src + "/a.mnu", "/A", "/UY", "/D:" + folder});
    ASSERT_EQ(r.status, 0) << r.out;
    menufile::Menu m;
    ASSERT_TRUE(menufile::ReadMenuFile(src + "/a.tpn", menufile::ToolReadOptions(), &m).ok());
    EXPECT_EQ(m.items[0].program, job);
  }
}

// Names cross into the system's characters and back: a Japanese folder and
// source are found under the names the locale gives them (UTF-8 or EUC-JP
// on disk) and the menu is written beside them; a name found there is shown
// under the terminal rule; one without a faithful CP932 form is refused,
// naming it, and nothing is written for it.
TEST_F(TvpanelconvTest, NamesCrossAtTheSystemsCharacters) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const std::string utf8_job = U8(u8"ジョブ");
  // The same three characters as utf8_job, in the bytes an EUC-JP system has on disk.
  const std::string euc_job = "\xA5\xB8\xA5\xE7\xA5\xD6";
  struct Case {
    const char* what;
    const char* locale;
    std::string folder, stem;  // as the system names them; stem + ".mnu" is the source
    std::string source;        // its content
    int status;
    std::string shown;  // in the output, "" for nothing to look for
    bool written;       // stem + ".tpn" is made
  };
  // The last two cases must print the file's name, so both are made to fail: one by the name
  // itself, the other by a bad header number. The escape byte in that name has to appear as "^[".
  const Case kCases[] = {
      {"UTF-8", "LC_ALL=C.UTF-8", utf8_job, utf8_job, HeaderRecord() + Item("A", 'J', "FIRST"), 0, "", true},
      {"EUC-JP", "LC_ALL=ja_JP.EUC-JP", euc_job, euc_job, HeaderRecord() + Item("A", 'J', "FIRST"), 0, "", true},
      // WAVE DASH would come back as the code of ～: another name.
      {"look-alike", "LC_ALL=C.UTF-8", "wave", U8(u8"a\u301Cb"), HeaderRecord() + Item("A", 'J', "FIRST"), 204,
       U8(u8"変換元ﾌｧｲﾙ名：a\uFF5Eb.mnu \n\n変換元ファイル名が誤っています。<SM204>"), false},
      {"control characters", "LC_ALL=C.UTF-8", "ctl", "a\x1b[2Jb", HeaderRecord(' ', "99"), 207,
       U8(u8"変換元ﾌｧｲﾙ名：a^[[2Jb.mnu \n"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp() + "/" + c.folder;
    std::filesystem::create_directories(dir);
    tvtest::WriteFile(dir + "/" + c.stem + ".mnu", c.source);
    // The locale is set for the started program only, and the names reach it as raw bytes.
    auto r = tvcmdtest::Run(BinDir() + "/tvpanelconv", {dir + "/*.mnu"}, {"TAVO_COMPUTER_NAME=HOSTA", c.locale});
    EXPECT_EQ(r.status, c.status) << r.out;
    // An empty expected text is found at position 0, so this passes for cases with nothing to look
    // for.
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    // Holds for each case: no raw escape byte may reach the output.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::exists(dir + "/" + c.stem + ".tpn"), c.written);
    if (c.written) {
      menufile::Menu m;
      EXPECT_TRUE(menufile::ReadMenuFile(dir + "/" + c.stem + ".tpn", menufile::ToolReadOptions(), &m).ok());
    }
  }
}

}  // namespace
