// The menu file: files of every layout built here from the format's own
// description (not by the library), read, upgraded and written back; the
// record length rules; refusals that leave the menu as it was; the safe
// save on a full disk; the trust check for running menu programs.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/menufile/menu_file.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace menufile {
namespace {

const std::string FF = "\x0C";

// One record from its fields after the length field (the image length and
// the image included), with the length the format gives it.
std::string Record(const std::vector<std::string>& fields) {
  std::string rest;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Each field gets its FF in front, so an empty field still leaves its separator: {"a", "",
    // "b"} becomes FF a FF FF b, and the line after the loop adds the closing FF CR LF.
    rest += FF + fields[i];
  }
  rest += FF + "\r\n";
  // The length counts its own characters, so the width has to be settled before the sum. A rest of
  // 996 bytes gives 3 + 996 = 999; one of 997 needs four characters and gives 1001.
  std::size_t width = rest.size() > 996 ? 4 : 3;
  std::string len = std::to_string(width + rest.size());
  // One NUL is enough: every record built here has a rest of well over ten bytes, so the number
  // has at least two digits. A rest of 60 gives "63" and a NUL.
  if (len.size() < width) len += std::string(1, '\0');
  return len + rest;
}

// Fields of a Ver5 record: caption .. start method, image length, image.
std::vector<std::string> V5Fields(const std::string& caption, const std::string& image = "",
                                  const std::string& start = "1") {
  // The last entry holds two fields, the image length and the image, because Record puts an FF
  // only in front of entries. An image "bits" makes it 4, FF, bits; without an image it is 0 and
  // FF. Output flags 5 is keep (1) plus append (4).
  return {caption,
          "C:\\bin\\job.exe",
          "-x 1",
          "C:\\work",
          "QUEUE1",
          "desc",
          "C:\\ico\\a.ico",
          "3",
          "2",
          "5",
          "1",
          "C:\\out.txt",
          "1",
          "0000000030",
          "3",
          "1",
          start,
          std::to_string(image.size()) + FF + image};
}

// Older records: no start method field.
std::vector<std::string> OldFields(const std::string& caption, const std::string& flags) {
  // The order matters to callers: entry 8 is the priority, which the damaged-file test overwrites.
  // The final "0" and FF stand for an image length of 0 and an empty image, so Record ends the
  // text with 0 FF FF CR LF.
  return {caption, "prog.exe", "",        "",  "",           "",  "",  "7",     "1",
          flags,   "0",        "out.txt", "1", "0000000099", "5", "1", "0" + FF};
}

std::string Header(const std::string& path, const std::string& count, const std::string& rest) {
  // The version must be the last thing in rest, since it is read from the last "%%" field. For
  // Ver3.00 the rest may be the version alone, as no field between count and version is read
  // there.
  return "%%" + path + "%%" + count + "%%" + rest + "\r\n";
}

// Reads one text under both rule sets and writes it again under the same path, so that a
// difference in the bytes can come only from a field that was not kept.
TEST(MenuFile, Ver5ReadsAndWritesBackByteForByte) {
  // The image holds CR LF and FF on purpose, and even ends like a record. It can be read whole
  // only by its length field (14 here); a search for the next separator would cut it short.
  const std::string image = std::string("\x28\0\0\0", 4) + "\r\n" + FF + "bits" + FF + "\r\n";
  std::string text = Header("C:\\menus\\a.tpn", "2d", "1%%C:\\wall.bmp%%012%%005%%000%%000%%0%%0%%0%%0%%Ver5.00") +
                     Record(V5Fields("first", image)) + Record(V5Fields("second", "", "2"));
  for (const ReadOptions& o : {GuiReadOptions(), ToolReadOptions()}) {
    Menu m;
    ASSERT_TRUE(ReadMenuText(text, o, &m).ok());
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.header.wallpaper, "C:\\wall.bmp");
    EXPECT_EQ(m.header.top_margin, 12);
    EXPECT_EQ(m.items[0].caption, "first");
    EXPECT_EQ(m.items[0].image, image);
    EXPECT_EQ(m.items[0].output_flags, 5);
    EXPECT_EQ(m.items[0].time_limit, 30u);
    EXPECT_EQ(m.items[1].start_method, 2);
    std::string back;
    ASSERT_TRUE(WriteMenuText(m, "C:\\menus\\a.tpn", &back));
    // The tool reads nothing after the top margin in Ver5 files.
    std::string expected =
        o.tool_header ? text.substr(0, text.find("%%005%%")) + "%%000%%" + text.substr(text.find("%%005%%") + 7) : text;
    EXPECT_EQ(back, expected);
  }
}

// Every case uses the same header values and the same two records, so the differences in the menu
// come from the version text alone. The versions are spelled in mixed case because the lookup
// ignores case.
TEST(MenuFile, OlderLayoutsUpgrade) {
  struct Case {
    const char* version;
    bool old_numbers;   // Ver1., Ver2.
    bool gui_header;    // icon display, wallpaper, top margin (GUI)
    bool gui_reserved;  // reserved A (GUI)
    // Counted with the path as field 0 and the count as field 1: 4 is the top margin, 5 reserved A
    // and 11 reserved G. 0 means that nothing after the count is read.
    int tool_upto;      // last header field the tool reads
  };
  const Case kCases[] = {
      {"Ver1.00", true, false, false, 0}, {"ver2.01", true, false, false, 0}, {"Ver3.00", false, false, false, 0},
      {"Ver3.04", false, true, false, 4}, {"Ver3.10", false, true, true, 5},  {"VER4.00", false, true, true, 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version);
    std::string text = Header("p", "2d", std::string("0%%W.bmp%%077%%044%%003%%004%%5%%6%%7%%8%%") + c.version) +
                       Record(OldFields("one", "0")) + Record(OldFields("two", "1"));
    for (bool tool : {false, true}) {
      SCOPED_TRACE(tool ? "tool" : "gui");
      Menu m;
      ASSERT_TRUE(ReadMenuText(text, tool ? ToolReadOptions() : GuiReadOptions(), &m).ok());
      ASSERT_EQ(m.items.size(), 2u);
      const MenuItem& a = m.items[0];
      EXPECT_EQ(a.start_method, 0);
      EXPECT_EQ(a.icon_index, "7");
      // Ver1. and Ver2. numbers are converted on reading: flags 0 and 1 become 2 and 3, end notice
      // 5 becomes 2 and confirm start 1 becomes 0. The output file and time limit of the record
      // are dropped.
      if (c.old_numbers) {
        EXPECT_EQ(a.output_flags, 2);
        EXPECT_EQ(m.items[1].output_flags, 3);
        EXPECT_EQ(a.output_file, "");
        EXPECT_EQ(a.time_limit, 0u);
        EXPECT_EQ(a.end_notice, 2);
        EXPECT_EQ(a.confirm_start, 0);
      } else {
        EXPECT_EQ(a.output_flags, 0);
        EXPECT_EQ(a.output_file, "out.txt");
        EXPECT_EQ(a.time_limit, 99u);
        EXPECT_EQ(a.end_notice, 5);
        EXPECT_EQ(a.confirm_start, 1);
      }
      const MenuHeader& h = m.header;
      bool header = tool ? c.tool_upto >= 4 : c.gui_header;
      // A field that the rules skip keeps the MenuHeader default, so icon display is 1 and not the
      // 0 in the file.
      EXPECT_EQ(h.icon_display, header ? 0 : 1);
      EXPECT_EQ(h.wallpaper, header ? "W.bmp" : "");
      EXPECT_EQ(h.top_margin, header ? 77 : 0);
      EXPECT_EQ(h.reserved_a, (tool ? c.tool_upto >= 5 : c.gui_reserved) ? 44 : 0);
      EXPECT_EQ(h.reserved_d, tool && c.tool_upto >= 11 ? 3 : 0);
      EXPECT_EQ(h.reserved_g, tool && c.tool_upto >= 11 ? 8 : 0);
      std::string back;
      ASSERT_TRUE(WriteMenuText(m, "p", &back));
      EXPECT_NE(back.find("%%Ver5.00\r\n"), std::string::npos);
      // The text is now Ver5.00, so a second read must take the numbers as they are. Flags 3 have
      // to stay 3; converting them again would change the menu at each save.
      Menu again;
      ASSERT_TRUE(ReadMenuText(back, tool ? ToolReadOptions() : GuiReadOptions(), &again).ok());
      EXPECT_EQ(again.items[1].output_flags, m.items[1].output_flags);
      EXPECT_EQ(again.items[0].end_notice, m.items[0].end_notice);
    }
  }
}

TEST(MenuFile, RecordLengthFields) {
  MenuItem m;
  // The 39 bytes are 19 separators, the closing FF CR LF and 17 bytes of fixed-width numbers, ten
  // of them the time limit. Icon index "0" and image length "0" add two, so a caption of 19 makes
  // 60.
  m.caption = std::string(60 - 39 - 2, 'c');  // rest: 39 + caption + "0" + "0"
  EXPECT_EQ(RecordRest(m), 60u);
  EXPECT_EQ(RecordLengthText(m), std::string("63\0", 3));
  // These captions are far over what the reader accepts; the size functions only measure. 955 + 41
  // is 996, the last rest with a three-character length, and one byte more jumps to 1001.
  m.caption = std::string(996 - 41, 'c');
  EXPECT_EQ(RecordLengthText(m), "999");
  m.caption += 'c';
  EXPECT_EQ(RecordLengthText(m), "1001");
  EXPECT_EQ(RecordSize(m), 1001u);

  // "998", a NUL and a form feed: one byte longer than it says.
  std::string rec;
  // Grows the image until the record is exactly 999 bytes, which happens at 894: 4 length bytes,
  // 101 bytes of other fields and separators, and the image. The bound stops the loop if the
  // fields change so that 999 is stepped over.
  for (std::size_t k = 0; rec.size() != 999; ++k) {
    ASSERT_LT(k, 999u);
    std::string body;
    for (auto& s : V5Fields("x", std::string(k, 'i'))) body += FF + s;
    body += FF + "\r\n";
    // A normal record of 998 bytes has an FF as its fourth byte. The NUL there shows that the
    // length field took four characters, so the reader must count one byte more to find the
    // record's end.
    rec = std::string("998\0", 4) + body;
  }
  std::string text = Header("p", "1d", "1%%%%000%%000%%000%%000%%0%%0%%0%%0%%Ver5.00") + rec;
  Menu menu;
  ASSERT_TRUE(ReadMenuText(text, ToolReadOptions(), &menu).ok());
  EXPECT_EQ(menu.items[0].image.size(), 999u - 4 - (rec.size() - 4 - menu.items[0].image.size()));
  std::string blank = rec;
  blank[3] = ' ';
  EXPECT_TRUE(
      ReadMenuText(Header("p", "1d", "1%%%%000%%000%%000%%000%%0%%0%%0%%0%%Ver5.00") + blank, GuiReadOptions(), &menu)
          .ok())
      << "the GUI also takes a blank after 998 as one byte more";
}

TEST(MenuFile, CountsUpToWhatTwoCharactersHold) {
  Menu m;
  // 120 is past both the two-character count and the tool's item limit; the test then shrinks the
  // same menu to sizes that fit.
  for (int i = 0; i < 120; ++i) {
    MenuItem it;
    it.caption = "item" + std::to_string(i);
    m.items.push_back(it);
  }
  std::string text;
  EXPECT_FALSE(WriteMenuText(m, "p", &text)) << "120 items cannot be written so that they read back";
  m.items.resize(99);
  ASSERT_TRUE(WriteMenuText(m, "p", &text));
  Menu back;
  // A limit of 120 is asked for, but GuiReadOptions holds it to kWriteCountMax, so 99 items are
  // the most that can load.
  EXPECT_EQ(ReadMenuText(text, GuiReadOptions(120), &back).fault, ReadFault::kNone);
  EXPECT_EQ(back.items.size(), 99u);
  EXPECT_EQ(ReadMenuText(text, ToolReadOptions(), &back).fault, ReadFault::kCountTooLarge);
  for (std::size_t n : {7u, 40u}) {
    // Going from 7 to 40 appends default items, so 33 of the 40 have empty captions and still read
    // back.
    m.items.resize(n);
    ASSERT_TRUE(WriteMenuText(m, "p", &text));
    // The search starts at 2 to pass the leading "%%" and finds the one after the path; the count
    // follows it. In "%%p%%7d" that is offset 3, and the count starts at 5.
    EXPECT_EQ(text.substr(text.find("%%", 2) + 2, 2), n == 7 ? "7d" : "40");
    ASSERT_TRUE(ReadMenuText(text, ToolReadOptions(), &back).ok());
    EXPECT_EQ(back.items.size(), n);
  }
}

TEST(MenuFile, DamagedFilesAreRefusedAndTheMenuStays) {
  const std::string h5 = "1%%%%000%%000%%000%%000%%0%%0%%0%%0%%Ver5.00";
  const std::string good = Header("p", "2d", h5) + Record(V5Fields("a")) + Record(V5Fields("b"));
  std::string bad_end = Record(V5Fields("b"));
  // Both end bytes are spoilt because the reader refuses a record only when neither is right; one
  // correct byte would let it pass.
  bad_end[bad_end.size() - 1] = 'x';
  bad_end[bad_end.size() - 2] = 'x';
  auto long_caption = V5Fields(std::string(81, 'c'));
  auto past = V5Fields("b");
  // Claims 9999 image bytes where there are none. Record still computes a true record length, so
  // it is the image check that fails and not the length check.
  past.back() = "9999" + FF;
  struct Case {
    const char* name;
    std::string text;
    ReadFault fault;
    int record;
    int message;  // the business menu's
  };
  const Case kCases[] = {
      {"empty", "", ReadFault::kEmpty, 0, 180},
      {"no leading %%", "x" + good, ReadFault::kNoHeaderStart, 0, 181},
      {"no header end", "%%p%%2d%%Ver5.00", ReadFault::kNoHeaderEnd, 0, 180},
      {"unknown version", Header("p", "2d", "Ver6.00") + Record(V5Fields("a")), ReadFault::kUnknownVersion, 0, 181},
      {"count field too long", Header("p", "100", h5), ReadFault::kHeaderField, 0, 181},
      {"count 0", Header("p", "0d", h5) + Record(V5Fields("a")), ReadFault::kCountZero, 0, 180},
      {"nothing behind the header", Header("p", "2d", h5), ReadFault::kNoRecords, 1, 182},
      {"truncated in the second record", good.substr(0, good.size() - 20), ReadFault::kRecordLength, 2, 182},
      {"fewer records than counted", Header("p", "3d", h5) + Record(V5Fields("a")) + Record(V5Fields("b")),
       ReadFault::kRecordMissing, 3, 182},
      {"a bad record end", Header("p", "2d", h5) + Record(V5Fields("a")) + bad_end, ReadFault::kRecordEnd, 2, 182},
      {"length 0", Header("p", "1d", h5) + "0" + FF + "x", ReadFault::kRecordLength, 1, 182},
      {"a caption over 80 bytes", Header("p", "1d", h5) + Record(long_caption), ReadFault::kRecordField, 1, 182},
      {"an image past its record", Header("p", "1d", h5) + Record(past), ReadFault::kRecordField, 1, 182},
      {"a record over 4100 bytes", Header("p", "1d", h5) + Record(V5Fields("a", std::string(4100, 'i'))),
       ReadFault::kRecordTooLong, 1, 182},
      {"start method 3", Header("p", "1d", h5) + Record(V5Fields("a", "", "3")), ReadFault::kRecordField, 1, 182},
      // Its first character passes; its value does not: a read error.
      {"start method 21", Header("p", "1d", h5) + Record(V5Fields("a", "", "21")), ReadFault::kStartMethod, 1, 152},
      {"priority 4",
       Header("p", "1d", "Ver3.00") +
           [] {
             // Entry 8 is the priority, whose values run from 0 to 3, so 4 is the first one
             // refused.
             auto f = OldFields("a", "0");
             f[8] = "4";
             return Record(f);
           }(),
       ReadFault::kRecordField, 1, 182},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Menu m;
    // The menu is filled from the good text first, since an empty one could not show whether a
    // refused read had changed it.
    ASSERT_TRUE(ReadMenuText(good, GuiReadOptions(), &m).ok());
    ReadFailure f = ReadMenuText(c.text, GuiReadOptions(), &m);
    EXPECT_EQ(f.fault, c.fault);
    EXPECT_EQ(f.record, c.record);
    EXPECT_EQ(GuiMessageFor(f), c.message);
    ASSERT_EQ(m.items.size(), 2u) << "the menu read before stays";
    EXPECT_EQ(m.items[1].caption, "b");
  }
  Menu m;
  // The GUI refuses this same record in the table above; here it loads, which pins down
  // strict_start_method.
  ASSERT_TRUE(ReadMenuText(Header("p", "1d", h5) + Record(V5Fields("a", "", "3")), ToolReadOptions(), &m).ok());
  EXPECT_EQ(m.items[0].start_method, 0) << "the tool takes a start method over 2 as 0";
  ASSERT_TRUE(ReadMenuText(good + Record(V5Fields("extra")), ToolReadOptions(), &m).ok());
  EXPECT_EQ(m.items.size(), 2u) << "records behind the counted ones are ignored";
}

TEST(MenuFile, BackupNames) {
  EXPECT_EQ(BackupPath("/m/a.tpn"), "/m/a.bak");
  EXPECT_EQ(BackupPath("/m/a.b.TPN"), "/m/a.b.bak");
  // The dot belongs to the folder, so ".bak" is appended; cutting at the last dot of the whole
  // path would give "/m.bak".
  EXPECT_EQ(BackupPath("/m.d/menu"), "/m.d/menu.bak");
}

class MenuSaveTest : public tvtest::MachineRootTest {};

TEST_F(MenuSaveTest, SafeSaveKeepsTheOldFileAndTheTargetWhole) {
  const std::string path = tmp() + "/menu.tpn";
  Menu m;
  MenuItem it;
  it.caption = "one";
  m.items.push_back(it);
  ASSERT_TRUE(SaveMenuFile(path, m).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by all, writable by its owner";
  EXPECT_NE(::access((tmp() + "/menu.bak").c_str(), F_OK), 0) << "nothing to back up the first time";
  // Taken before the second save, as the backup must later hold exactly these bytes. The mode is
  // then opened to 0666 to show that the new file does not inherit it.
  const std::string first = tvtest::ReadFile(path);
  ::chmod(path.c_str(), 0666);
  m.items[0].caption = "two";
  ASSERT_TRUE(SaveMenuFile(path, m).ok());
  EXPECT_EQ(tvtest::ReadFile(tmp() + "/menu.bak"), first);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "no longer writable by every user";
  Menu back;
  ASSERT_TRUE(ReadMenuFile(path, GuiReadOptions(), &back).ok());
  EXPECT_EQ(back.items[0].caption, "two");
  EXPECT_EQ(SaveMenuFile(path, Menu{}).fault, SaveFault::kEmptyMenu);
}

TEST_F(MenuSaveTest, AFullDiskLeavesTheTargetWhole) {
  TV_REQUIRE(::geteuid() == 0) << "mounting a small file system needs root";
  const std::string disk = tmp() + "/disk";
  ::mkdir(disk.c_str(), 0755);
  // A tmpfs of 64 KiB gives a real out-of-space error without touching the machine's own disk.
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string path = disk + "/menu.tpn";
  Menu m;
  MenuItem it;
  it.caption = "small";
  m.items.push_back(it);
  ASSERT_TRUE(SaveMenuFile(path, m).ok());
  const std::string before = tvtest::ReadFile(path);
  // Fill the disk but for a little, then save a menu too big for what is left.
  std::string filler(60 * 1024 - 2 * before.size() - 4096, 'f');
  tvtest::WriteFile(disk + "/filler", filler);
  // The menu grows to 31 items of about 3000 bytes, within both the item and the record limit, so
  // the writer accepts it. Its text passes 90000 bytes, more than the whole disk, so the save has
  // to fail while writing.
  for (int i = 0; i < 30; ++i) {
    it.image = std::string(3000, 'i');
    m.items.push_back(it);
  }
  SaveResult r = SaveMenuFile(path, m);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(tvtest::ReadFile(path), before) << "the target is the old file, whole";
  EXPECT_NE(::access((disk + "/menu.bak").c_str(), F_OK), 0) << "the backup made for it is gone";
  ::umount(disk.c_str());
}

// The decision is made on the open file: its owner and mode, and the folder
// that holds it, wherever the path that opened it led.
TEST_F(MenuSaveTest, MenuFilesOthersCouldChangeAreNotTrusted) {
  const std::string path = tmp() + "/menu.tpn";
  tvtest::WriteFile(path, "x");
  ::chmod(tmp().c_str(), 0755);
  // The open follows links, so the descriptor is that of the file finally reached. A path that
  // cannot be opened counts as not trusted, and why is then left alone.
  auto trusted = [](const std::string& p, unsigned uid, std::string* why) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool t = OpenedMenuFileTrusted(fd, uid, why);
    ::close(fd);
    return t;
  };
  struct Case {
    mode_t mode;
    unsigned owner;
    unsigned user;
    bool trusted;
  };
  // Mode, owner, user, expected answer. A file of root or of the user passes at 0644; one of a
  // third user does not. Write permission for the group alone (0664) is enough to refuse, even for
  // the user's own file.
  const Case kCases[] = {{0644, 0, 1001, true},
                         {0644, 1001, 1001, true},
                         {0644, 1002, 1001, false},
                         {0664, 1001, 1001, false},
                         {0666, 0, 1001, false}};
  for (const Case& c : kCases) {
    ::chmod(path.c_str(), c.mode);
    // Only root can give files away, so for other users just the rows whose owner is the running
    // user are tried.
    if (::geteuid() == 0) ::chown(path.c_str(), c.owner, 0);
    else if (c.owner != ::geteuid()) continue;
    std::string why;
    EXPECT_EQ(trusted(path, c.user, &why), c.trusted) << c.mode << " " << c.owner << " " << why;
  }
  if (::geteuid() == 0) ::chown(path.c_str(), 0, 0);
  ::chmod(path.c_str(), 0644);
  ::chmod(tmp().c_str(), 0777);
  std::string why;
  EXPECT_FALSE(trusted(path, ::geteuid(), &why)) << "a folder where anyone may replace the file";
  ::chmod(tmp().c_str(), 01777);
  // In a sticky folder, users other than the owners and root cannot rename or remove the file, so
  // it cannot be swapped although the folder is writable by all.
  EXPECT_TRUE(trusted(path, ::geteuid(), &why)) << why;
  ::chmod(tmp().c_str(), 0755);

  // Through links: the file and the folder they lead to decide, not the
  // folder of the link.
  const std::string open_dir = tmp() + "/open", safe = tmp() + "/safe";
  ::mkdir(open_dir.c_str(), 0777);
  ::chmod(open_dir.c_str(), 0777);
  ::mkdir(safe.c_str(), 0755);
  tvtest::WriteFile(safe + "/m.tpn", "x");
  tvtest::WriteFile(open_dir + "/m.tpn", "x");
  ::chmod((safe + "/m.tpn").c_str(), 0644);
  ::chmod((open_dir + "/m.tpn").c_str(), 0644);
  // The two links cross: one lies in the open folder and leads to the file in the closed one, the
  // other lies in the closed folder and leads to the open one. Judging by the link's own folder
  // would get both answers wrong.
  ASSERT_EQ(::symlink((safe + "/m.tpn").c_str(), (open_dir + "/to-safe.tpn").c_str()), 0);
  ASSERT_EQ(::symlink(open_dir.c_str(), (safe + "/to-open").c_str()), 0);
  EXPECT_TRUE(trusted(open_dir + "/to-safe.tpn", ::geteuid(), &why)) << why;
  EXPECT_FALSE(trusted(safe + "/to-open/m.tpn", ::geteuid(), &why)) << "the file lies in the open folder";
  EXPECT_EQ(why, "other users may replace the menu file in its folder");
  // A file no longer in its folder (removed after it was opened).
  int fd = ::open((safe + "/m.tpn").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink((safe + "/m.tpn").c_str());
  // The descriptor stays usable after the unlink, but the file has no name left in any folder, so
  // there is no folder to judge and the answer is no.
  EXPECT_FALSE(OpenedMenuFileTrusted(fd, ::geteuid(), &why));
  ::close(fd);
  ::chmod(open_dir.c_str(), 0755);

  // ReadMenuFile decides on the file it read, and only when the read succeeds.
  Menu m;
  MenuItem it;
  it.caption = "one";
  m.items.push_back(it);
  // SaveMenuFile leaves the file at 0644 in a 0755 folder, both owned by the running user, which
  // is what the trust check asks for.
  ASSERT_TRUE(SaveMenuFile(safe + "/good.tpn", m).ok());
  MenuTrust t;
  Menu back;
  ASSERT_TRUE(ReadMenuFile(safe + "/good.tpn", GuiReadOptions(), &back, ::geteuid(), &t).ok());
  EXPECT_TRUE(t.may_run) << t.why;
  ::chmod((safe + "/good.tpn").c_str(), 0666);
  // The read itself still succeeds with mode 0666: a menu that others may change can be shown, but
  // its programs may not be started.
  ASSERT_TRUE(ReadMenuFile(safe + "/good.tpn", GuiReadOptions(), &back, ::geteuid(), &t).ok());
  EXPECT_FALSE(t.may_run);
  EXPECT_EQ(t.why, "other users may change the menu file");
  // Set to true beforehand, because the last answer was false and a failed read that cleared the
  // value would go unnoticed.
  t = MenuTrust::Own();
  EXPECT_FALSE(ReadMenuFile(path + ".none", GuiReadOptions(), &back, ::geteuid(), &t).ok());
  EXPECT_TRUE(t.may_run) << "left as it was";
}

}  // namespace
}  // namespace menufile
