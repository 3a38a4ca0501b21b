// tvpaneledit: the replacement rules, and the command run over folders of
// menu files written here from the format's layout.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvpaneledit/replace.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;
using namespace tvpaneledit;

const std::string FF = "\x0C";

using tvcmdtest::CodeMessage;
const std::string kParameterError = CodeMessage(u8"パラメータの指定が誤っています。", 50, 0);

// Builds one item record: a length in decimal digits, then each field behind a form feed, then a
// closing form feed and CRLF. The length counts its own digits as well as the rest.
std::string Record(const std::vector<std::string>& fields) {
  std::string rest;
  for (const auto& f : fields) rest += FF + f;
  rest += FF + "\r\n";
  // 996 bytes plus a three-byte prefix make 999, the largest length three digits can hold; 997
  // bytes need four digits and give 1001.
  std::size_t width = rest.size() > 996 ? 4 : 3;
  std::string len = std::to_string(width + rest.size());
  // A two-digit length is filled up with a NUL: 50 bytes of fields give 53, written as "53" and
  // one zero byte, so the prefix still has the width that was counted.
  if (len.size() < width) len += std::string(1, '\0');
  return len + rest;
}

// A Ver5 menu file text with items of the given captions and programs.
std::string V5Menu(const std::vector<std::pair<std::string, std::string>>& items, const std::string& wall = "W") {
  // The count takes two characters, with a "d" filling the second when there is one digit: 3 items
  // give "3d", 30 items give "30".
  std::string t = "%%p%%" + (std::to_string(items.size()) + "d").substr(0, 2) + "%%1%%" + wall +
                  "%%000%%000%%000%%000%%0%%0%%0%%0%%Ver5.00\r\n";
  for (const auto& [caption, program] : items)
    t += Record({caption, program, "OLD param", "dir", "Q", "d", "", "0", "2", "2", "0", "OLD.txt", "0", "0000000000",
                 "4", "0", "1", "0" + FF});
  return t;
}

// An older layout for the upgrade check: the header has only the count and the version, and the
// record has 17 fields where V5Menu writes 18.
std::string V1Menu() {
  return "%%p%%1d%%Ver1.00\r\n" + Record({"OLD one", "OLD.exe", "", "", "", "", "", "0", "2", "0", "0", "", "0",
                                          "0000000000", "0", "0", "0" + FF});
}

TEST(TvpaneleditRules, ReplaceText) {
  const std::string hyo = platform::Cp932FromUtf8(U8(u8"表"));  // its trail byte is '\'
  struct Case {
    std::string text, search, replacement;
    std::size_t limit;
    int n;
    std::string result;
  };
  // The cases cover a replacement that contains the search string and is not searched again,
  // matches that do not overlap ("aaa" gives "Xa"), the cut at 80 bytes (one x and 79 z), and
  // numbering. "keep $NUM" is numbered although nothing matched, while "x", shorter than its
  // search string, returns early.
  const Case kCases[] = {
      {"ABAB", "AB", "ABC", 80, 1, "ABCABC"},
      {"aaa", "aa", "X", 80, 1, "Xa"},
      {"a", "aa", "X", 80, 1, "a"},
      {"xAy", "A", std::string(100, 'z'), 80, 1, "x" + std::string(79, 'z')},
      {"Name", "Name", "Job$NUM", 80, 3, "Job3"},
      {"Name", "Name", "Job$num", 80, 12, "Job12"},
      {"keep $NUM", "zz", "y", 80, 4, "keep 4"},
      {"x", "zz", "y", 80, 4, "x"},
      {hyo + "\\", "\\", "/", 80, 1, hyo + "/"},
      {"C:\\a", "C:", "D:", 15, 1, "D:\\a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text + " / " + c.search);
    EXPECT_EQ(ReplaceText(c.text, c.search, c.replacement, c.limit, c.n), c.result);
  }
  menufile::Menu m;
  m.items.resize(3);
  m.items[0].start_method = 1;
  m.items[1].start_method = 2;
  m.items[2].start_method = 1;
  ReplaceField(m, Field::kEt, "1", "2");
  EXPECT_EQ(m.items[0].start_method, 2);
  EXPECT_EQ(m.items[2].start_method, 2);
  // 3 lies outside the range 0 to 2, so the call returns before it looks at an item.
  ReplaceField(m, Field::kEt, "3", "0");
  EXPECT_EQ(m.items[0].start_method, 2) << "a search that is no start method changes nothing";
}

class TvpaneleditTest : public tvtest::MachineRootTest {
 protected:
  // Runs the built command and returns its status and output. When keys are given, they become its
  // standard input, which is then a file and not a terminal, so the confirmation loop reads them
  // one byte at a time and sees the end of input after the last.
  tvcmdtest::Result Edit(const std::vector<std::string>& args, const std::string& keys = "") {
    std::string p = BinDir() + "/tvpaneledit";
    if (keys.empty()) return tvcmdtest::Run(p, args);
    tvtest::WriteFile(tmp() + "/keys", keys);
    // The shell takes the command path as $0 and the arguments as "$@"; the quotes keep empty
    // words, spaces and wildcards as they are, so the command itself expands the pattern.
    std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" < \"" + tmp() + "/keys\"", p};
    a.insert(a.end(), args.begin(), args.end());
    return tvcmdtest::Run("/bin/sh", a);
  }
  menufile::Menu Read(const std::string& path) {
    menufile::Menu m;
    EXPECT_TRUE(menufile::ReadMenuFile(path, menufile::ToolReadOptions(), &m).ok()) << path;
    return m;
  }
};

TEST_F(TvpaneleditTest, CommandLineErrors) {
  tvtest::WriteFile(tmp() + "/a.tpn", V5Menu({{"x", "y"}}));
  const std::string f = tmp() + "/a.tpn";
  // Each case fails for its own reason: too few words, a repeated option, an unknown field or
  // option, an empty word, a fourth plain word, or more than five words in all. "/?" asks for help
  // only as the first word; further on it is an option that is not known.
  const std::vector<std::vector<std::string>> kCases = {
      {"a", "b"},
      {"/q", "/i:tl", "a", "b"},
      {"/q", "/q", "a", "b", f},
      {"/i:tl", "/i:jn", "a", "b", f},
      {"/i:zz", "a", "b", f},
      {"/x", "a", "b", f},
      {"a", "", f},
      {"", "b", f},
      {"a", "b", f, "d"},
      {"a", "/?", "b", f},
      {"a", "b", f, "/q", "/i:tl", "x"},
  };
  for (const auto& c : kCases) {
    std::string shown;
    // The brackets keep empty words visible in the trace of a failing case.
    for (const auto& w : c) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    auto r = Edit(c);
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, kParameterError);
  }
  // Help is decided before the words are counted, so the extra word does no harm.
  auto r = Edit({"/?", "anything"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(U8(u8"メニューファイル内の文字列を一括置換します。\n")));
  EXPECT_NE(r.out.find(U8(u8"           tl     業務名\n")), std::string::npos);
  EXPECT_NE(r.out.find(U8(u8"           et     ジョブ起動方式\n           bf     ビットマップファイル名\n")),
            std::string::npos);
  tvtest::WriteFile(tmp() + "/note.txt", "x");
  // note.txt matches the pattern but does not end in .TPN, so the list of files comes out empty
  // and the status is 62, not 50.
  r = Edit({"a", "b", tmp() + "/*.txt"});
  EXPECT_EQ(r.status, 62);
  EXPECT_EQ(r.out, CodeMessage(u8"ファイルまたはフォルダがありません。", 62, 2));
  EXPECT_EQ(tvtest::ReadFile(f), V5Menu({{"x", "y"}})) << "nothing changed";
}

TEST_F(TvpaneleditTest, ReplacesAcrossAFolderOfMenus) {
  const std::string dir = tmp() + "/menus";
  std::filesystem::create_directories(dir);
  const std::string v5 = V5Menu({{"OLD first", "C:\\OLD\\a.exe"}, {"second", "b.exe"}, {"OLD third", "c"}}, "OLD.bmp");
  tvtest::WriteFile(dir + "/a.tpn", v5);
  tvtest::WriteFile(dir + "/B.TPN", V1Menu());
  tvtest::WriteFile(dir + "/c.txt", v5);
  ::chdir(tmp().c_str());
  // The pattern is relative, and the command puts the current folder in front of it; the paths it
  // prints are therefore full ones.
  auto r = Edit({"OLD", "NEW$NUM", "menus/*.tpn"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Names are matched without regard to case but sorted by byte value, so the capital B comes
  // before a.
  EXPECT_EQ(r.out, dir + "/B.TPN\n" + dir + "/a.tpn\n");
  menufile::Menu a = Read(dir + "/a.tpn");
  ASSERT_EQ(a.items.size(), 3u);
  // The number is the item's place in the menu, not a count of matches: the second caption has no
  // match, yet the third becomes NEW3.
  EXPECT_EQ(a.items[0].caption, "NEW1 first");
  EXPECT_EQ(a.items[0].program, "C:\\NEW1\\a.exe");
  EXPECT_EQ(a.items[1].caption, "second");
  EXPECT_EQ(a.items[2].caption, "NEW3 third");
  EXPECT_EQ(a.items[2].parameters, "NEW3 param");
  EXPECT_EQ(a.items[1].output_file, "NEW2.txt");
  // The wallpaper belongs to the whole menu and is numbered 1.
  EXPECT_EQ(a.header.wallpaper, "NEW1.bmp");
  EXPECT_EQ(tvtest::ReadFile(dir + "/a.bak"), v5) << "the old contents stay in the backup";
  menufile::Menu b = Read(dir + "/B.TPN");
  EXPECT_EQ(b.items[0].caption, "NEW1 one");
  EXPECT_EQ(b.items[0].output_flags, 2);
  EXPECT_NE(tvtest::ReadFile(dir + "/B.TPN").find("%%Ver5.00\r\n"), std::string::npos) << "upgraded";
  EXPECT_EQ(tvtest::ReadFile(dir + "/B.bak"), V1Menu());
  EXPECT_EQ(tvtest::ReadFile(dir + "/c.txt"), v5) << "other extensions are left alone";

  r = Edit({"/i:et", "1", "2", dir + "/a.tpn"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Read(dir + "/a.tpn").items[1].start_method, 2);
  r = Edit({"/I:TL", "NEW", "X", dir + "/a.tpn"});
  ASSERT_EQ(r.status, 0);
  // This run works on the result of the first one: "NEW" in "NEW1 first" becomes "X", while the
  // digit put in earlier is now plain text and stays.
  a = Read(dir + "/a.tpn");
  EXPECT_EQ(a.items[0].caption, "X1 first");
  EXPECT_EQ(a.items[0].program, "C:\\NEW1\\a.exe") << "/i: limits the change to its field";
}

// A replacement changes the named field and nothing else: an item's
// embedded image that cannot be taken anew here (its program is another
// machine's) is carried through byte for byte, whether or not the item's
// own job name changed.
TEST_F(TvpaneleditTest, EmbeddedImagesThatCannotBeTakenAnewAreKept) {
  const std::string image(32, '\x5A');
  // The last field holds the image's size, a form feed and then the image bytes; V5Menu writes the
  // same field as a size of 0 with nothing after it.
  auto item = [&](const std::string& caption, const std::string& program) {
    return Record({caption, program, "", "", "Q", "d", "", "0", "2", "2", "0", "", "0", "0000000000", "4", "0", "0",
                   std::to_string(image.size()) + FF + image});
  };
  const std::string text = "%%p%%2d%%1%%W%%000%%000%%000%%000%%0%%0%%0%%0%%Ver5.00\r\n" +
                           item("first", "C:\\apps\\OLD.exe") + item("second", "C:\\apps\\keep.exe");
  const std::string path = tmp() + "/m.tpn";
  tvtest::WriteFile(path, text);
  // OLD occurs only in the first program, so one item reaches the icon refresh with a changed job
  // name and the other with the name it was read with.
  auto r = Edit({"/i:jn", "OLD", "NEW", path});
  ASSERT_EQ(r.status, 0) << r.out;
  menufile::Menu m = Read(path);
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].program, "C:\\apps\\NEW.exe");
  EXPECT_EQ(m.items[0].image, image);
  EXPECT_EQ(m.items[1].image, image);
  // The header names the path it was saved under; otherwise only the
  // replaced text (of the same length) changed.
  EXPECT_EQ(tvtest::ReadFile(path).size(), text.size() - 1 + path.size());
}

TEST_F(TvpaneleditTest, ConfirmationKeysAndDamagedFiles) {
  const std::string dir = tmp() + "/m";
  std::filesystem::create_directories(dir);
  const std::string menu = V5Menu({{"OLD", "p"}});
  for (const char* n : {"1.tpn", "2.tpn", "3.tpn"}) tvtest::WriteFile(dir + "/" + n, menu);
  // Ten bytes off the end break the last record, so reading this file fails. The name 0.tpn sorts
  // it ahead of the whole files.
  tvtest::WriteFile(dir + "/0.tpn", menu.substr(0, menu.size() - 10));  // truncated
  const std::string prompt =
      U8(u8"このﾌｧｲﾙ内の文字列を一括置換しますか？\n(y:置換する s:置換しない a:以降全て置換 c:中断)\n");
  // 0: damaged (64), 1: skipped, 2: x is ignored then y, 3: c stops.
  auto r = Edit({"/q", "OLD", "NEW", dir + "/*.tpn"}, "ysxyc");
  // Each treated file overwrites the status, so the 0 of 2.tpn replaces the 64 of 0.tpn; skipping
  // a file or stopping leaves it as it was. The ignored x does not print the prompt again.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, dir + "/0.tpn\n" + prompt +
                       CodeMessage(u8"ファイルの読込、書込または作成ができませんでした。", 64, 13) + "\n" + dir +
                       "/1.tpn\n" + prompt + dir + "/2.tpn\n" + prompt + dir + "/3.tpn\n" + prompt);
  EXPECT_EQ(tvtest::ReadFile(dir + "/1.tpn"), menu);
  EXPECT_NE(::access((dir + "/1.bak").c_str(), F_OK), 0) << "a skipped file gets no backup";
  EXPECT_NE(::access((dir + "/0.bak").c_str(), F_OK), 0) << "nor does one that cannot be read";
  EXPECT_EQ(Read(dir + "/2.tpn").items[0].caption, "NEW");
  EXPECT_EQ(tvtest::ReadFile(dir + "/3.tpn"), menu);
  // A single "a" answers for the first file and turns the question off for the rest. The damaged
  // file fails again but does not end the run, since only a failed backup does that.
  r = Edit({"/q", "OLD", "NEW", dir + "/*.tpn"}, "a");
  EXPECT_EQ(r.status, 0) << "the last file handled was written";
  EXPECT_EQ(Read(dir + "/3.tpn").items[0].caption, "NEW");
  r = Edit({"OLD", "NEW", dir + "/0.tpn"});
  EXPECT_EQ(r.status, 64);
}

// Lets the disk run full in the middle of a run and checks that each menu can still be read, with
// either its old or its new contents.
TEST_F(TvpaneleditTest, AFullDiskLeavesEveryFileWhole) {
  TV_REQUIRE(::geteuid() == 0) << "mounting a small file system needs root";
  const std::string disk = tmp() + "/disk";
  ::mkdir(disk.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k"), 0);
  std::vector<std::pair<std::string, std::string>> items;
  items.reserve(30);
  for (int i = 0; i < 30; ++i) items.push_back({"OLD", "p"});
  const std::string menu = V5Menu(items);
  for (int i = 0; i < 8; ++i) tvtest::WriteFile(disk + "/m" + std::to_string(i) + ".tpn", menu);
  // What is left fills up while the files grow.
  struct statvfs fs;
  ASSERT_EQ(::statvfs(disk.c_str(), &fs), 0);
  // Leaves three blocks free, whatever the block size of the file system is.
  tvtest::WriteFile(disk + "/filler", std::string(fs.f_bavail * fs.f_bsize - 3 * fs.f_bsize, 'f'));
  // OLD stands in three fields of each item, and each match grows from 3 to 70 bytes: 201 bytes an
  // item, about 6,000 for a file of 30 items, before the backups are counted.
  auto r = Edit({"OLD", std::string(70, 'N'), disk + "/*.tpn"});
  EXPECT_EQ(r.status, 64) << r.out;
  for (int i = 0; i < 8; ++i) {
    std::string path = disk + "/m" + std::to_string(i) + ".tpn";
    std::string text = tvtest::ReadFile(path);
    menufile::Menu m;
    // Parsing the text again finds a file that was cut short; the next check then accepts the old
    // text or a replaced caption, since the files reached before the disk filled up were
    // rewritten.
    ASSERT_TRUE(menufile::ReadMenuText(text, menufile::ToolReadOptions(), &m).ok()) << path << " is whole";
    EXPECT_TRUE(text == menu || m.items[0].caption == std::string(70, 'N')) << path;
  }
  ::umount(disk.c_str());
}

}  // namespace
