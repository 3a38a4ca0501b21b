// The monitor's widget-free parts behind its dialogs and files: the job
// detail text, the hidden-job file, the layout files, the search form and
// its condition record, the output paging, the traces, the column sets,
// the submission form and the settings keys. (This file's literals are
// CP932, as the monitor core's are.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/control_rules.h"
#include "gui/tvmonitor/core/dialog_forms.h"
#include "gui/tvmonitor/core/hidden_jobs.h"
#include "gui/tvmonitor/core/job_detail.h"
#include "gui/tvmonitor/core/layout_files.h"
#include "gui/tvmonitor/core/monitor_records.h"
#include "gui/tvmonitor/core/search_form.h"
#include "gui/tvmonitor/core/settings.h"
#include "gui/tvmonitor/core/stdout_pager.h"
#include "gui/tvmonitor/core/submit_form.h"
#include "gui/tvmonitor/core/trace_log.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/queue_job_record.h"
#include "platform/text/text.h"

namespace monitor {
namespace {

// A day in the middle of a year: the typed dates of the forms below all
// lie in this year or the one before.
constexpr CalendarDay kMidYear{2026, 6, 15};

// A fresh directory under /tmp for one test, removed with all its content when the object goes out
// of scope, so tests can leave files behind. An object must not be copied: both copies would hold
// the same path and the first to end would remove the folder under the other.
class TempFolder {
 public:
  TempFolder() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the six X in place with the
    // name it made.
    char t[] = "/tmp/tvmformsXXXXXX";
    path_ = mkdtemp(t);
    // The path keeps a trailing slash. The tests rely on it: they append file names directly and
    // hand the path as it is to functions that take a folder, such as LoadSettings and
    // StdoutSourcePath.
    path_ += "/";
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Gives back the exact bytes, as the files under test have CRLF ends, NUL bytes and binary
  // records. A file that cannot be opened reads as an empty string, so an empty result does not
  // tell a missing file from an empty one.
  std::string Read(const std::string& name) const {
    std::ifstream f(path_ + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Replaces the whole file. The stream is a temporary that ends with the statement, so the bytes
  // are written out before the code under test opens the file.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + name, std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

// Fills a fixed character field of a record. The size N comes from the array itself; the field is
// cleared first and at most N - 1 bytes are copied, so it ends in a NUL. A longer text is cut
// without notice, even inside a double-byte character.
template <std::size_t N>
void Set(char (&f)[N], const std::string& s) {
  std::memset(f, 0, N);
  std::memcpy(f, s.data(), std::min(s.size(), N - 1));
}

// ---- job detail -----------------------------------------------------------------

TEST(JobDetail, LinesOfAJobWithWrappingTimeoutAndRepeat) {
  // Zeroed, so a field not set below reads as 0 or as an empty text, and the expected lines depend
  // on the values given here alone.
  JOBINFO r{};
  r.dwJobNo = 42;
  Set(r.szJobName, "nightly");
  // 30 double-byte characters: with a wrap of 25 bytes no piece splits one.
  std::string cmd;
  for (int i = 0; i < 30; ++i) cmd += "\x82\xa0";
  Set(r.szCommand, cmd);
  Set(r.szQueueName, "Q1");
  r.dwPriority = 1;
  // 0x4000 makes the job a repeating one, which brings in the interval, limit and count below;
  // 0x1000 is the flag behind the overwrite mode expected for the standard output.
  r.dwJobType = 0x4000 | 0x1000;
  // Held in minutes: 90 becomes 1 hour 30 minutes in the text.
  r.dwTimeLimit = 90;
  // Held in seconds: 3725 = 1 * 3600 + 2 * 60 + 5, shown as 1時間02分05秒. The hours stand unpadded,
  // the minutes and seconds with two digits.
  r.dwRepeatInterval = 3725;
  r.dwRepeatLimit = 5;
  r.dwRepeatCount = 2;
  r.wStartMethod = 1;
  const std::string t = JobDetailText(r, 25, nullptr);
  EXPECT_NE(t.find("ｼﾞｮﾌﾞ番号  ：0000000042\r\n"), std::string::npos);
  EXPECT_NE(t.find("業務名     ：nightly\r\n"), std::string::npos);
  EXPECT_NE(t.find("優先順位   ：HIGH\r\n"), std::string::npos);
  EXPECT_NE(t.find("標準出力   ：上書きモード\r\n"), std::string::npos);
  EXPECT_NE(t.find("ﾀｲﾑｱｳﾄ時間 ：1 時間 30 分\r\n"), std::string::npos);
  EXPECT_NE(t.find("起動方式   ：ｻｰﾋﾞｽ\r\n"), std::string::npos);
  EXPECT_NE(t.find("繰り返し   ：1時間02分05秒 毎\r\n             2/5 回\r\n"), std::string::npos);
  // The command: 24 bytes (12 characters), then indented pieces.
  const std::string first = "ｼﾞｮﾌﾞ名    ：" + cmd.substr(0, 24) + "\r\n             " + cmd.substr(24, 24);
  // The command is 60 bytes. A cut at exactly 25 would fall on the first byte of the 13th
  // character, so the wrap steps back to 24 and the next piece starts at byte 24. The following
  // pieces are indented to stand under the text, behind the label and its colon.
  EXPECT_NE(t.find(first), std::string::npos) << t;
  r.dwJobNo = 0;
  EXPECT_TRUE(JobDetailText(r, 25, nullptr).empty()) << "an unknown job (message 196)";
}

// Each path of the detail shows one kind of separator, the kind its start
// says; the saved-output name as the service writes it comes out whole.
TEST(JobDetail, PathsShowOneKindOfSeparator) {
  struct Case {
    const char* path;
    const char* shown;
  };
  // The start decides in this order: a leading separator gives its own kind, a drive letter gives
  // backslashes even when a slash follows it (C:/jobs\daily.bat), and any other path takes the
  // kind of its first separator, as in jobs/sub\x.sh against jobs\sub/x.bat. A name without a
  // separator and an empty path come out unchanged.
  const Case kCases[] = {
      {"/tmp/install/OUT\\00000001.tmp", "/tmp/install/OUT/00000001.tmp"},
      {"/jobs/daily.sh", "/jobs/daily.sh"},
      {"C:/jobs\\daily.bat", "C:\\jobs\\daily.bat"},
      {"\\\\SRV1\\TAVSOUT/00000001.tmp", "\\\\SRV1\\TAVSOUT\\00000001.tmp"},
      {"\\jobs/x", "\\jobs\\x"},
      {"jobs/sub\\x.sh", "jobs/sub/x.sh"},
      {"jobs\\sub/x.bat", "jobs\\sub\\x.bat"},
      {"daily.sh", "daily.sh"},
      {"", ""},
      // "表" is 0x95 0x5C: its second byte is no separator, and a relative
      // path's first separator is found behind it.
      {"\x95\x5C/x\\y", "\x95\x5C/x/y"},
      {"/data/\x95\x5C\\y", "/data/\x95\x5C/y"},
  };
  for (const Case& c : kCases) EXPECT_EQ(DisplayPath(c.path), c.shown) << c.path;

  JOBINFO r{};
  r.dwJobNo = 1;
  Set(r.szCommand, "/bin/echo");
  Set(r.szWorkFolder, "C:/work\\day");
  Set(r.szStdoutFile, "/tmp/install/OUT\\00000001.tmp");
  // No reader is passed here. The job type is 0, so the output line comes straight from the
  // record's own file name and nothing has to be looked up.
  const std::string t = JobDetailText(r, 60, nullptr);
  EXPECT_NE(t.find("出力ﾌｧｲﾙ名 ：/tmp/install/OUT/00000001.tmp\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("実行ﾃﾞｨﾚｸﾄﾘ：C:\\work\\day\r\n"), std::string::npos) << t;
  // A kept output whose file holds the name: that name, the same way.
  r.dwJobType = 0x800;
  // With 0x800 set, the record's output path is not the one to show: the reader is asked and its
  // answer takes that place. The answer starts with two backslashes, so the slash before a.log
  // turns into a backslash.
  const std::string named = JobDetailText(r, 60, [](const std::string&) { return std::string("\\\\SRV1\\OUT/a.log"); });
  EXPECT_NE(named.find("出力ﾌｧｲﾙ名 ：\\\\SRV1\\OUT\\a.log\r\n"), std::string::npos) << named;
  TV_QUEUE_JOB_RECORD q{};
  q.dwJobNo = 2;
  // In this mode the output line of a queued job shows the folder of the record; the output file
  // field is left empty here. The folder keeps its closing separator, turned to the kind of its
  // start.
  q.dwStdoutMode = 1;
  Set(q.szStdoutFolder, "/var/tavo/OUT\\");
  Set(q.szWorkFolder, "/home/u\\work");
  const std::string qt = QueueJobDetailText(q, 60);
  EXPECT_NE(qt.find("出力ﾌｧｲﾙ名 ：/var/tavo/OUT/\r\n"), std::string::npos) << qt;
  EXPECT_NE(qt.find("実行ﾃﾞｨﾚｸﾄﾘ：/home/u/work\r\n"), std::string::npos) << qt;
}

TEST(JobDetail, QueuedJobResourcesAreBoundedByTheRecord) {
  TV_QUEUE_JOB_RECORD r{};
  r.dwJobNo = 7;
  // Mode 4 is the append mode, the same number a submission uses for appending to a named file.
  r.dwStdoutMode = 4;
  Set(r.szStdoutFile, "/var/out/x.log");
  EXPECT_NE(QueueJobDetailText(r, 60).find("排他資源   ：なし\r\n"), std::string::npos);
  EXPECT_NE(QueueJobDetailText(r, 60).find("標準出力   ：追加モード"), std::string::npos);
  EXPECT_TRUE(ExclusiveResources(r).empty()) << "the release button stays disabled";
  // All ten slots of the table are filled, so a bounded read gives exactly RES0 to RES9 and a read
  // that trusts the count below would run far past the record.
  for (int i = 0; i < 10; ++i) Set(r.szExclusive[i], "RES" + std::to_string(i));
  r.dwExclusiveCount = 0xFFFFFFF0u;  // a count the table cannot hold
  const auto res = ExclusiveResources(r);
  ASSERT_EQ(res.size(), 10u);
  EXPECT_EQ(res[9], "RES9");
  // The second resource gets a line of its own with the colon under the first one's, and the label
  // is not repeated.
  const std::string t = QueueJobDetailText(r, 60);
  EXPECT_NE(t.find("排他資源   ：RES0\r\n           ：RES1\r\n"), std::string::npos);
}

// ---- hidden-job file --------------------------------------------------------------

TEST(HiddenJobs, FileRecordsAsTheFileHoldsThem) {
  // A record is ten digits with CR LF, and a maximum of 0 means no limit. The result comes in
  // ascending order whatever the order in the file: 5 then 3 gives {3, 5}. In the 0x1A case the
  // literal is split in two because a hex escape takes in all hex digits that follow it.
  struct Case {
    const char* name;
    std::string bytes;
    DWORD max;
    std::vector<DWORD> want;
  } const kCases[] = {
      {"last record without its line end", "0000000005\r\n0000000003", 0, {3, 5}},
      {"a record of zeros is skipped", "0000000005\r\n0000000000\r\n0000000009\r\n", 0, {5, 9}},
      {"0x1A ends the list",
       "0000000005\r\n\x1a"
       "000000009\r\n",
       0,
       {5}},
      {"repeats count once", "0000000005\r\n0000000005\r\n", 0, {5}},
      {"garbage reads as 0", "abcdefghij\r\n0000000004\r\n", 0, {4}},
      {"empty", "", 0, {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseHiddenJobs(c.bytes, c.max), c.want) << c.name;
  // 1200 numbers against a limit of 1000: the 200 smallest, 1 to 200, fall away and the list
  // starts at 201. With job numbers that grow, these are the oldest jobs.
  std::vector<DWORD> many;
  for (DWORD i = 1; i <= 1200; ++i) many.push_back(i);
  const auto kept = ParseHiddenJobs(FormatHiddenJobs(many), 1000);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front(), 201u) << "the 1000 largest";
}

TEST(HiddenJobs, AddAndRemoveNeverOverflowOrRepeat) {
  // The list keeps itself sorted, 9 and then 3 giving {3, 9}. Add and Remove answer whether the
  // list changed, so a caller can tell a repeat or an absent number from a real change.
  HiddenJobList l;
  EXPECT_TRUE(l.Add(9));
  EXPECT_TRUE(l.Add(3));
  EXPECT_FALSE(l.Add(9)) << "once only";
  EXPECT_FALSE(l.Remove(5)) << "an absent number changes nothing";
  EXPECT_EQ(l.jobs(), (std::vector<DWORD>{3, 9}));
  EXPECT_TRUE(l.Remove(9));
  EXPECT_TRUE(l.Contains(3));
  EXPECT_FALSE(l.Contains(9));
}

TEST(HiddenJobs, WriteKeepsTheBackupAndAFailedWriteKeepsTheOldFile) {
  TempFolder d;
  const std::string path = d.path() + "NoDspJob.dat";
  std::int64_t t = 0;
  // The first write finds no older file, so there is nothing to back up and that is no failure.
  // The time handed back is the one HiddenFileTime reads from the finished file.
  ASSERT_TRUE(WriteHiddenJobFile(path, {4, 8}, &t, nullptr));
  EXPECT_EQ(d.Read("NoDspJob.dat"), "0000000004\r\n0000000008\r\n");
  EXPECT_EQ(t, HiddenFileTime(path));
  ASSERT_TRUE(WriteHiddenJobFile(path, {4}, &t, nullptr));
  // The backup holds the list as it was before this write, two jobs, while the file itself now has
  // one.
  EXPECT_EQ(d.Read("NoDspJob.bak"), "0000000004\r\n0000000008\r\n");
  // The new file cannot be made beside it: the write fails, reported, and
  // the old list stays whole.
  ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);
  // A directory at the name of the new file stops the write. This works for root too, which a
  // folder without write permission would not, so the test gives the same result whoever runs it.
  std::string why;
  EXPECT_FALSE(WriteHiddenJobFile(path, {1, 2, 3}, &t, &why));
  EXPECT_FALSE(why.empty());
  // The list is first written beside the old file, so a failure at that step leaves the contents
  // of the last good write, the single job 4, readable as before.
  EXPECT_EQ(d.Read("NoDspJob.dat"), "0000000004\r\n");
  std::vector<DWORD> jobs;
  EXPECT_EQ(ReadHiddenJobFile(path, 0, &jobs, nullptr), HiddenIo::Ok);
  EXPECT_EQ(jobs, std::vector<DWORD>{4});
  EXPECT_EQ(ReadHiddenJobFile(d.path() + "none.dat", 0, &jobs, nullptr), HiddenIo::Missing);
  // With the second argument empty, the path is built from the server's name and its TAVSOUT
  // share.
  EXPECT_EQ(HiddenJobFilePath("SRV", ""), "\\\\SRV\\TAVSOUT\\NoDspJob.dat");
}

TEST(HiddenJobs, NoBackupNoWriteAndAMissingFolderIsMissing) {
  TempFolder d;
  const std::string path = d.path() + "NoDspJob.dat";
  d.Write("NoDspJob.dat", "0000000004\r\n");
  // The backup cannot be made: nothing is written and the reason is told.
  ASSERT_EQ(mkdir((d.path() + "NoDspJob.bak").c_str(), 0700), 0);
  // The directory standing at the backup's name blocks the backup, again for any user. The write
  // has to stop there: going on would replace the one good copy of the list with no backup of it.
  std::string why;
  std::int64_t t = 0;
  EXPECT_FALSE(WriteHiddenJobFile(path, {7}, &t, &why));
  // rfind with position 0 tests for a beginning, so the reason may go on behind these words, with
  // the system's error for example.
  EXPECT_EQ(why.rfind("NoDspJob.bak作成失敗", 0), 0u) << why;
  EXPECT_EQ(d.Read("NoDspJob.dat"), "0000000004\r\n");
  // A share folder that is not there hides nothing; the cause is given.
  std::vector<DWORD> jobs{1};
  DWORD error = 0;
  EXPECT_EQ(ReadHiddenJobFile(d.path() + "none/NoDspJob.dat", 0, &jobs, nullptr, &error), HiddenIo::Missing);
  // The vector held job 1 before the call, so this shows that a failed read clears the result and
  // a caller cannot go on with an old list.
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(error, 3u);
  // -1 stands for a file that cannot be found and is distinct from the time of a real file.
  EXPECT_EQ(HiddenFileTime(d.path() + "none/NoDspJob.dat"), -1);
}

// ---- layout files ------------------------------------------------------------------

JobEntry Parent() {
  // A parent job with its number, state, times and texts set, for the detail layouts saved below.
  // The business name is double-byte, so a cut or a conversion of the text on the way through the
  // file would show.
  JobEntry j;
  j.job_no = 77;
  j.state = 1;
  j.priority = 2;
  j.start = 1700000000;
  j.business = "\x96\xe9\x8a\xd4";  // 夜間
  j.job_name = "parent";
  j.queue = "Q1";
  return j;
}

TEST(LayoutFiles, WindowsComeBackAsTheyWereSaved) {
  TempFolder d;
  // A placement is given as the state first, then the four numbers of position and size. 1234 is
  // the creation time and the last part the job whose children the window shows.
  DetailLayout dl{{0, 10, 20, 300, 200}, 1234, Parent()};
  ASSERT_TRUE(SaveDetailLayout(d.path() + "tvlkdwnd.env", {dl, dl}));
  const auto details = LoadDetailLayout(d.path() + "tvlkdwnd.env");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[1].place, dl.place);
  EXPECT_EQ(details[1].parent.business, dl.parent.business);
  // The file is a 4-byte count and then fixed records of 280 bytes: 4 + 2 * 280 = 564. The damage
  // tests further down cut the file by the same numbers.
  EXPECT_EQ(d.Read("tvlkdwnd.env").size(), 4u + 2 * 280);

  // One condition with a text, a state, an end code range and a date, so several kinds of field
  // make the way through the file and back.
  SearchCondition c;
  c.business = TextCondition::Parse("AB*");
  c.state = 2;
  c.end_code_range = true;
  c.end_low = 1;
  c.end_high = 0x1f;
  c.start.cmp = Compare::From;
  c.start.part = TimePart::Date;
  // The tm fields count years from 1900 and months from 0: this is 31 December 2026, which lies
  // after kMidYear. The year does not survive the file; loading works it out again from the month,
  // the day and the given today.
  c.start.when.tm_year = 126;
  c.start.when.tm_mon = 11;
  c.start.when.tm_mday = 31;
  // Saved in the wrong order on purpose: the window created at 200 stands before the one created
  // at 100, and loading has to turn them round. That is why the condition checked below is found
  // in the second entry.
  SearchLayout later{{kStateMaximised, 0, 0, 100, 100}, 200, 100, {c}};
  SearchLayout first{{0, 1, 2, 3, 4}, 100, 0, {c, c}};
  ASSERT_TRUE(SaveSearchLayout(d.path() + "tvlkswnd.env", {later, first}));
  const auto searches = LoadSearchLayout(d.path() + "tvlkswnd.env", kMidYear);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].created, 100u) << "oldest first";
  EXPECT_EQ(searches[0].conditions.size(), 2u);
  const SearchCondition& back = searches[1].conditions[0];
  EXPECT_EQ(back.business.mode, TextMode::Prefix);
  EXPECT_EQ(back.business.text, "AB");
  EXPECT_EQ(back.state, 2);
  EXPECT_EQ(back.end_high, 0x1fu);
  EXPECT_EQ(back.start.cmp, Compare::From);
  EXPECT_EQ(back.start.when.tm_mday, 31);
  EXPECT_EQ(back.start.when.tm_year, 2025 - 1900) << "12/31 restored in June: the last one before";

  GanttLayout g{{0, 5, 6, 7, 8}, 300, 0};
  ASSERT_TRUE(SaveGanttLayout(d.path() + "tvlkgwnd.env", nullptr));
  EXPECT_EQ(d.Read("tvlkgwnd.env"), std::string(4, '\0')) << "no chart: a count of 0";
  ASSERT_TRUE(SaveGanttLayout(d.path() + "tvlkgwnd.env", &g));
  // Starts with default values, so equal placements below can come from the file alone.
  GanttLayout gb;
  ASSERT_TRUE(LoadGanttLayout(d.path() + "tvlkgwnd.env", &gb));
  EXPECT_EQ(gb.place, g.place);
  HiddenLayout h{{kStateHidden, 0, 0, 50, 50}, 9}, hb;
  ASSERT_TRUE(SaveHiddenLayout(d.path() + "tvlkndwnd.env", h));
  ASSERT_TRUE(LoadHiddenLayout(d.path() + "tvlkndwnd.env", &hb));
  EXPECT_EQ(hb.place.state, kStateHidden) << "a hidden window stays hidden";
}

TEST(LayoutFiles, DamagedFilesGiveTheWholeRecordsBeforeTheDamage) {
  TempFolder d;
  // Three equal records, so it does not matter which of them survive a cut: the number loaded
  // tells how far the reader got.
  DetailLayout dl{{0, 1, 2, 3, 4}, 5, Parent()};
  ASSERT_TRUE(SaveDetailLayout(d.path() + "a.env", {dl, dl, dl}));
  std::string bytes = d.Read("a.env");
  d.Write("a.env", bytes.substr(0, 4 + 280 + 100));  // torn inside the second record
  // The file ends 100 bytes into the second record. The first record is whole and is given; the
  // torn one is dropped rather than filled up with zeros.
  EXPECT_EQ(LoadDetailLayout(d.path() + "a.env").size(), 1u);
  std::string big = bytes;
  // The count at the start of the file claims over two thousand million records while three
  // follow. The reader must stop at the end of the data and must not reserve memory by the count.
  const DWORD huge = 0x7FFFFFFF;
  std::memcpy(&big[0], &huge, 4);
  d.Write("a.env", big);
  EXPECT_EQ(LoadDetailLayout(d.path() + "a.env").size(), 3u) << "the count is bounded by the file";

  SearchCondition c;
  c.job_name = TextCondition::Parse("*x");
  ASSERT_TRUE(SaveSearchLayout(d.path() + "s.env", {{{}, 1, 0, {c}}}));
  std::string s = d.Read("s.env");
  // The offsets follow the file's layout: 4 bytes of window count, a window head of 32 bytes whose
  // last four are the number of conditions (4 + 28), then the condition record. In that record
  // byte 9 is the mode of the job name and bytes 32 to 35 are the length of its text.
  struct Damage {
    const char* name;
    std::size_t at;
    DWORD value;
  } const kDamage[] = {
      {"condition count past the file", 4 + 28, 1000},
      {"condition count 0", 4 + 28, 0},
      {"mode out of range", 4 + 32 + 9, 7},
      {"text length past its text", 4 + 32 + 32, 30},
  };
  for (const Damage& dmg : kDamage) {
    // A fresh copy of the good bytes for every case, so one damage does not hide behind another.
    std::string bad = s;
    // The mode is a single byte with the modes of other texts beside it; a 4-byte write here would
    // damage those too and the case would no longer test one field.
    if (dmg.at == 4 + 32 + 9) bad[dmg.at] = static_cast<char>(dmg.value);
    else std::memcpy(&bad[dmg.at], &dmg.value, 4);
    d.Write("s.env", bad);
    EXPECT_TRUE(LoadSearchLayout(d.path() + "s.env", kMidYear).empty()) << dmg.name;
  }
  // The same bytes without damage load again, which shows that the refusals above come from the
  // changed fields and not from the layout as a whole.
  d.Write("s.env", s);
  EXPECT_EQ(LoadSearchLayout(d.path() + "s.env", kMidYear).size(), 1u);
  Placement p;
  EXPECT_TRUE(ParsePlacement("10,20,300,400,16777216", &p));
  // In the text form the state comes last, while the structure holds it first: 16777216 is the
  // maximised state. Formatting gives the same text back, and a text with a number missing is
  // refused.
  EXPECT_EQ(p.state, kStateMaximised);
  EXPECT_EQ(FormatPlacement(p), "10,20,300,400,16777216");
  EXPECT_FALSE(ParsePlacement("10,20,300", &p));
}

// ---- search form ---------------------------------------------------------------------

TEST(SearchForm, ConditionsAndMessagesInTheDialogsOrder) {
  // Message 0 means the form is accepted. The month and the day have messages of their own, 115
  // and 116, while an hour and an elapsed minute out of range share 4. The day is checked against
  // 1 to 31 alone, so 31 April passes. End codes are compared as hexadecimal values: 10 to 0f is
  // 16 to 15 and reversed, while 1f and 0000001F are equal. A 0x in front is refused.
  struct Case {
    const char* name;
    void (*fill)(SearchForm&);
    ListType type;
    int message;
  } const kCases[] = {
      {"nothing set", [](SearchForm&) {}, ListType::Jobs, 121},
      {"empty business", [](SearchForm& f) { f.business.on = true; }, ListType::Jobs, 123},
      {"empty job name", [](SearchForm& f) { f.job_name.on = true; }, ListType::Jobs, 117},
      {"empty queue", [](SearchForm& f) { f.queue.on = true; }, ListType::Queue, 124},
      {"empty user", [](SearchForm& f) { f.user.on = true; }, ListType::Jobs, 118},
      {"empty runner", [](SearchForm& f) { f.runner.on = true; }, ListType::Jobs, 119},
      {"empty submitter", [](SearchForm& f) { f.submitter.on = true; }, ListType::Jobs, 120},
      {"month 13", [](SearchForm& f) { f.start = {true, false, false, "13", "01", "00", "00", 0}; }, ListType::Jobs,
       115},
      {"day 32", [](SearchForm& f) { f.end = {true, false, false, "04", "32", "00", "00", 0}; }, ListType::Jobs, 116},
      {"day 31 of a 30-day month", [](SearchForm& f) { f.start = {true, false, false, "04", "31", "10", "00", 1}; },
       ListType::Jobs, 0},
      {"hour 24", [](SearchForm& f) { f.start = {true, false, false, "01", "01", "24", "00", 0}; }, ListType::Jobs, 4},
      {"time only ignores a bad date", [](SearchForm& f) { f.start = {true, false, true, "99", "99", "23", "59", 2}; },
       ListType::Jobs, 0},
      {"elapsed minutes 60",
       [](SearchForm& f) {
         f.elapsed_on = true;
         f.hours = "1";
         f.minutes = "60";
         f.seconds = "0";
       },
       ListType::Jobs, 4},
      {"end code low empty",
       [](SearchForm& f) {
         f.end_code_on = true;
         f.end_high = "1";
       },
       ListType::Jobs, 125},
      {"end code 0x10",
       [](SearchForm& f) {
         f.end_code_on = true;
         f.end_low = "0x10";
         f.end_high = "1";
       },
       ListType::Jobs, 126},
      {"end code range reversed",
       [](SearchForm& f) {
         f.end_code_on = true;
         f.end_low = "10";
         f.end_high = "0f";
       },
       ListType::Jobs, 127},
      {"end codes in two spellings",
       [](SearchForm& f) {
         f.end_code_on = true;
         f.end_low = "1f";
         f.end_high = "0000001F";
       },
       ListType::Jobs, 0},
      {"state alone",
       [](SearchForm& f) {
         f.state_on = true;
         f.state = 2;
       },
       ListType::Queue, 0},
  };
  // A new form for each case, so the one thing its function sets is the sole cause of the message.
  for (const Case& c : kCases) {
    SearchForm f;
    c.fill(f);
    EXPECT_EQ(BuildCondition(f, c.type, kMidYear).message, c.message) << c.name;
  }
  SearchForm f;
  f.business = {true, "ABC*"};
  f.job_name = {true, "*ABC"};
  f.user = {true, "A*C"};
  // An asterisk at the end asks for a beginning and one at the front for an ending; it is taken
  // off the text that is compared. Anywhere else it stays part of the text and the match is exact.
  const SearchCondition c = BuildCondition(f, ListType::Jobs, kMidYear).condition;
  EXPECT_EQ(c.business.mode, TextMode::Prefix);
  EXPECT_EQ(c.business.text, "ABC");
  EXPECT_EQ(c.job_name.mode, TextMode::Suffix);
  EXPECT_EQ(c.user.mode, TextMode::Exact);
  EXPECT_EQ(c.user.text, "A*C") << "an asterisk inside is an ordinary character";
  const auto rec = EncodeCondition(c);
  // The record keeps the length without the asterisk, 3 for ABC, next to the text as typed, ABC*.
  // A reader of the record has to take the mode and the length together; the text alone would be
  // one byte too long.
  DWORD len = 0;
  std::memcpy(&len, &rec[28], 4);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(rec[8], 2) << "prefix";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[52])), "ABC*") << "the text as typed";
  // The result is a message number, 0 for a good field. Elapsed hours end at 99, so 100 is the
  // first value refused.
  EXPECT_EQ(CheckDateField(DateField::Day, "31"), 0);
  EXPECT_EQ(CheckDateField(DateField::Month, ""), 0) << "empty counts as 1";
  EXPECT_EQ(CheckDateField(DateField::ElapsedHours, "100"), 4);
}

// A history entry keeps at most 32 bytes: a longer condition text (a user
// name of up to 40) is not remembered rather than offered back cut to
// another name; 32 bytes, double-byte characters counted as two, are kept.
TEST(SearchForm, HistoryNeverOffersACutText) {
  TempFolder d;
  const std::string ini = d.path() + "tavowatch.ini";
  // Sixteen characters of two bytes: exactly the 32 bytes an entry may have. A limit counted in
  // characters would let twice as much in.
  std::string wide32;
  for (int i = 0; i < 16; ++i) wide32 += "\x82\xa0";
  struct Case {
    std::string text;
    bool kept;
  } const kCases[] = {
      {std::string(32, 'u'), true},
      {wide32, true},
      {std::string(33, 'v'), false},
      {std::string(40, 'w'), false},
  };
  for (const Case& c : kCases) {
    // The history grows from call to call in this file. Without the removal, a text kept by an
    // earlier case would still be in the list and the exact comparison below would fail.
    std::remove(ini.c_str());
    SearchForm f;
    f.user.on = true;
    f.user.text = c.text;
    RememberForm(ini, f);
    const std::vector<std::string> kept = ReadHistory(ini, HistoryKind::User);
    // A text that is too long leaves the list empty: neither the whole text nor its first 32 bytes
    // may appear.
    EXPECT_EQ(kept, c.kept ? std::vector<std::string>{c.text} : std::vector<std::string>{}) << c.text.size();
  }
}

TEST(SearchForm, HistoryKeepsFiveAndSkipsTextsAKeptOneBeginsWith) {
  TempFolder d;
  const std::string ini = d.path() + "tavowatch.ini";
  // ABCDEF begins with abc when case is ignored, so the shorter text adds nothing and is skipped.
  // The five texts after it are not beginnings of one another; they fill the list, newest first,
  // and push ABCDEF out.
  AddHistory(ini, HistoryKind::Business, "ABCDEF");
  AddHistory(ini, HistoryKind::Business, "abc");
  EXPECT_EQ(ReadHistory(ini, HistoryKind::Business), std::vector<std::string>{"ABCDEF"});
  for (const char* t : {"B1", "B2", "B3", "B4", "B5"}) AddHistory(ini, HistoryKind::Business, t);
  EXPECT_EQ(ReadHistory(ini, HistoryKind::Business), (std::vector<std::string>{"B5", "B4", "B3", "B2", "B1"}));
  SearchCondition c;
  c.queue = TextCondition::Parse("Q1");
  // State 0 is a real choice, waiting in the queue, and so gets a line. Code that takes 0 for "not
  // set" would lose it.
  c.state = 0;
  const auto lines = ConditionLines(c, ListType::Queue);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ｼﾞｮﾌﾞｷｭｰ：Q1");
  EXPECT_EQ(lines[1], "状態　　：実行待ち");
  EXPECT_EQ(lines[2], std::string(70, '-'));
}

// ---- standard output -------------------------------------------------------------------

TEST(StdoutPager, PagesEndAfterALineFeedAndGoBackExactly) {
  TempFolder d;
  std::string out;
  // The lines are built past 200000 bytes and then cut to exactly that size, so the file may end
  // inside a line. The last page is therefore left out of the check for a closing line feed.
  for (int i = 0; out.size() < 200000; ++i) out += "line " + std::to_string(i) + " of the output\n";
  out.resize(200000);
  // A NUL inside the first page: taken as the end of a C string it would hide the rest of the
  // page. The pager replaces it one for one, so the sizes still add up.
  out[100] = '\0';
  d.Write("job.tmp", out);
  StdoutPager p;
  ASSERT_EQ(p.Open(d.path() + "job.tmp"), OpenResult::Ok);
  std::vector<std::string> pages{p.text()};
  while (p.Next()) pages.push_back(p.text());
  EXPECT_EQ(pages.size(), 4u);
  // The sizes of the pages have to add up to the size of the file. Together with the line feed at
  // each page's end this shows that no byte is lost or shown twice where two pages meet.
  std::size_t total = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    total += pages[i].size();
    if (i + 1 < pages.size()) {
      EXPECT_EQ(pages[i].back(), '\n') << i;
    }
  }
  EXPECT_EQ(total, out.size()) << "every byte once";
  EXPECT_EQ(pages[0][100], ' ') << "NUL shown as a blank";
  // Prev returns false on the first page, which ends the loop. Going forward again must give the
  // same second page, so the page starts come out the same in both directions.
  while (p.Prev()) {
  }
  EXPECT_EQ(p.page(), 1);
  EXPECT_EQ(p.text(), pages[0]);
  ASSERT_TRUE(p.Next());
  EXPECT_EQ(p.text(), pages[1]);

  // Ten bytes more than a page and no line feed to cut at. The pager then cuts at the page size;
  // waiting for a line feed would give one page of unlimited length.
  d.Write("flat.tmp", std::string(kStdoutPage + 10, 'x'));
  ASSERT_EQ(p.Open(d.path() + "flat.tmp"), OpenResult::Ok);
  EXPECT_EQ(p.text().size(), kStdoutPage) << "no line feed: cut at the page size";
  // Discard removes the file from the disk, not just from the view: opening it again reports it as
  // missing.
  ASSERT_TRUE(p.Discard());
  EXPECT_NE(access((d.path() + "flat.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(p.Open(d.path() + "flat.tmp"), OpenResult::Missing);
  // The folder brings its closing separator along; the function adds the base name and .tmp.
  EXPECT_EQ(StdoutFilePath("\\\\SRV\\TAVSOUT\\", "J0001"), "\\\\SRV\\TAVSOUT\\J0001.tmp");
}

TEST(StdoutPager, ANamedOutputFileIsFoundThroughItsFirstLine) {
  TempFolder d;
  // The saved file of a job with a named output holds the name of that output in its first line.
  // The text behind the line end is there to show that it is not taken into the path.
  d.Write("J0000001.tmp", d.path() + "mine.out\r\nignored");
  d.Write("mine.out", "the submitter's file\n");
  d.Write("J0000002.tmp", "");
  // Starts at a value that is no message, so the 0 below shows that the function sets it on
  // success as well.
  int message = -1;
  EXPECT_EQ(StdoutSourcePath(d.path(), "J0000001", false, &message), d.path() + "J0000001.tmp");
  EXPECT_EQ(message, 0);
  // The third argument says that the job has a named output. Without it the saved file itself is
  // the one to show; with it the file is opened and its first line becomes the path.
  const std::string named = StdoutSourcePath(d.path(), "J0000001", true, &message);
  EXPECT_EQ(named, d.path() + "mine.out");
  StdoutPager p;
  ASSERT_EQ(p.Open(named), OpenResult::Ok);
  EXPECT_EQ(p.text(), "the submitter's file\n");
  // The file of the first base is empty, that of the second does not exist. Both leave no name to
  // follow, so both give an empty path and message 91.
  for (const char* base : {"J0000002", "J0000003"}) {
    EXPECT_EQ(StdoutSourcePath(d.path(), base, true, &message), "") << base;
    EXPECT_EQ(message, 91) << base;
  }
}

// A job writes in the system's character set (UTF-8 here); the viewer
// shows the suite's CP932, page by page, and each page starts where the
// last one ended in the file.
TEST(StdoutPager, AJobsOutputInTheSystemsCharsetReadsRight) {
  // The pager converts from the system's character set, so the expected text below holds under
  // UTF-8 alone. This stops the test with the cause named, instead of a long difference in the
  // text.
  ASSERT_EQ(platform::SystemCodeset(), "UTF-8") << "the test runs under a UTF-8 or plain locale";
  TempFolder d;
  // u8 makes the bytes UTF-8 although the literals of this source are CP932. The cast is needed
  // where u8 literals have a character type of their own, as in C++20.
  const std::string line = reinterpret_cast<const char*>(u8"こんにちは、世界\n");
  std::string out;
  for (int i = 0; i < 20; ++i) out += line;
  d.Write("j.tmp", out);
  // A line takes 8 * 3 + 1 = 25 bytes in the file and 8 * 2 + 1 = 17 as shown. A pager that moved
  // on by the length it shows would fall behind in the file and repeat text, and small pages bring
  // that out within twenty lines.
  StdoutPager p(64);
  ASSERT_EQ(p.Open(d.path() + "j.tmp"), OpenResult::Ok);
  std::string shown = p.text();
  while (p.Next()) shown += p.text();
  std::string want;
  for (int i = 0; i < 20; ++i) want += "こんにちは、世界\n";
  EXPECT_EQ(shown, want);
  while (p.Prev()) {
  }
  EXPECT_EQ(p.text().rfind("こんにちは", 0), 0u);
}

TEST(StdoutPager, PageTableIsBounded) {
  TempFolder d;
  // Line feeds alone, enough for 400 pages of 16 bytes. A page can end after any byte here, so the
  // size of the page table is what ends the paging.
  d.Write("many.tmp", std::string(400 * 16, '\n'));
  StdoutPager p(16);
  ASSERT_EQ(p.Open(d.path() + "many.tmp"), OpenResult::Ok);
  int pages = 1;
  while (p.Next()) ++pages;
  // At the full table Next returns false, as it does at the end of a file, and the loop ends; it
  // does not write past the last entry.
  EXPECT_EQ(pages, static_cast<int>(kStdoutMaxPages));
}

// ---- traces ------------------------------------------------------------------------------

TEST(Traces, NeverThroughAPlantedLinkAndNeverOpenToOthers) {
  TempFolder d;
  // The file that must stay untouched. Both links lead to it, and its content is read again after
  // each attempt to open one.
  const std::string victim = d.path() + "victim";
  d.Write("victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), (d.path() + "TVMONITOR.LOG").c_str()), 0);
  std::string why;
  EXPECT_LT(OpenTraceFile(d.path() + "TVMONITOR.LOG", false, &why), 0);
  EXPECT_EQ(d.Read("victim"), "keep");
  // A hard link is an ordinary file to the system, so a check for symbolic links does not find it.
  // It has to be refused for its further name.
  ASSERT_EQ(link(victim.c_str(), (d.path() + "TVLKRDTH.LOG").c_str()), 0);
  EXPECT_LT(OpenTraceFile(d.path() + "TVLKRDTH.LOG", false, &why), 0) << "nor through a hard link";
  EXPECT_EQ(d.Read("victim"), "keep");
  d.Write("open.log", "x");
  chmod((d.path() + "open.log").c_str(), 0666);
  const int fd = OpenTraceFile(d.path() + "open.log", true, &why);
  ASSERT_GE(fd, 0) << why;
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat((d.path() + "open.log").c_str(), &st), 0);
  // The file existed with mode 0666 before it was opened, so a mode given at creation would have
  // had no effect: opening has to narrow it. The mask 077 covers the rights of the group and of
  // others.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Traces, RecordFormatsAndTheRing) {
  // With years from 1900 and months from 0 this is 15 December 2026, 09:00:00, the date and time
  // expected in the record.
  std::tm at{};
  at.tm_year = 126;
  at.tm_mon = 11;
  at.tm_mday = 15;
  at.tm_hour = 9;
  // The letters A to T, the first replaced by an unprintable byte that the text column shows as a
  // dot. 20 bytes are 0014h and fill one dump line of 16 and a second of 4, which starts at 0010
  // with 51, the letter Q.
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>('A' + i);
  data[0] = 0x01;
  const std::string r = FormatTraceRecord(TraceType::Error, 0x102, data, 20, "x", at);
  EXPECT_NE(r.find("Type:        ERROR       (ERROR CODE:00000102h)\n"), std::string::npos);
  EXPECT_NE(r.find("Date:        2026-12-15                 Time:        09:00:00\n"), std::string::npos);
  EXPECT_NE(r.find("Data Length: 0014h\n"), std::string::npos);
  EXPECT_NE(r.find("0000 01 42 43"), std::string::npos);
  EXPECT_NE(r.find(".BCDEFGHIJKLMNOP    \n0010 51"), std::string::npos) << "lines of 78 characters";
  // Without data the heading of the dump is left out as well.
  EXPECT_EQ(FormatTraceRecord(TraceType::Normal, 0, nullptr, 0, "", at).find("      0  1"), std::string::npos);
  const std::string ring = FormatReaderRecord(TraceType::Information, 1, 2, "c", true, at);
  // The length of a reader record is fixed. The ring depends on it: a record is overwritten in
  // place, and one of another length would run into its neighbour.
  EXPECT_EQ(ring.size(), 395u);

  TempFolder d;
  ReaderTrace t;
  // A ring of three records. Four are written, so the last goes back to the start of the file and
  // takes the place of the first.
  ASSERT_TRUE(t.Open(d.path() + "TVLKRDTH.LOG", 3));
  for (const char* c : {"one", "two", "three", "four"}) t.Write(TraceType::Information, 0, 0, c);
  t.Close();
  const std::string f = d.Read("TVLKRDTH.LOG");
  // The file does not grow beyond three records, 3 * 395 = 1185 bytes. Its order is now four, two,
  // three; the marker behind the record tells the first pass from later ones and so shows where
  // the newest records end.
  ASSERT_EQ(f.size(), 3u * 395);
  EXPECT_NE(f.find("Comment:     four"), std::string::npos);
  EXPECT_EQ(f.find("Comment:     one"), std::string::npos) << "the fourth overwrote the first";
  EXPECT_EQ(f.substr(0, 395).find('*'), std::string::npos) << "no marker in the second pass";
  EXPECT_NE(f.substr(395).find("h)*"), std::string::npos) << "first-pass records keep it";
}

// ---- columns, submission, settings --------------------------------------------------------

TEST(Columns, SetsAndWidthsAsTheSettingsFileHoldsThem) {
  TempFolder d;
  const std::string ini = d.path() + "tavowatch.ini";
  d.Write("tavowatch.ini",
          "[Dsplay]\r\nCol_Cnt=2\r\nColumn_1=3,99\r\nColumn_2=7,99\r\n"
          "[DsplayQ]\r\nCol_Cnt=20\r\n");
  bool bad = false;
  const ColumnSet jobs = ReadColumns(ini, ListType::Jobs, &bad);
  EXPECT_FALSE(bad);
  // Kind 3 has a fixed width of 6, so the 99 of the file is dropped. Kind 7 may be widened and the
  // number of the file is taken as it stands, even beyond the range WidthRange gives for it.
  EXPECT_EQ(jobs, (ColumnSet{{3, 6}, {7, 99}})) << "fixed kinds keep their width";
  // One bad set falls back to the default columns as a whole and is reported through the flag; the
  // set of the other list in the same file is not touched by it.
  EXPECT_EQ(ReadColumns(ini, ListType::Queue, &bad), DefaultColumns(ListType::Queue));
  EXPECT_TRUE(bad) << "a set of more than 19 columns";
  ColumnSet five = DefaultColumns(ListType::Jobs);
  five.resize(5);
  ASSERT_TRUE(WriteColumns(ini, ListType::Jobs, five));
  const std::string text = d.Read("tavowatch.ini");
  EXPECT_NE(text.find("Col_Cnt=5"), std::string::npos);
  EXPECT_NE(text.find("Column_5=4,10"), std::string::npos);
  // Slots behind the last column are written empty, so a longer set saved earlier leaves no
  // columns behind.
  EXPECT_NE(text.find("Column_6=\r\n"), std::string::npos) << text;
  EXPECT_EQ(ReadColumns(ini, ListType::Jobs, &bad), five);
  EXPECT_EQ(WidthRange(7), (std::pair<int, int>{6, 40})) << "ﾕｰｻﾞ名 is six bytes";
  EXPECT_FALSE(Offered(ListType::Queue, 1));
  EXPECT_FALSE(Offered(ListType::Queue, 13));
  EXPECT_TRUE(Offered(ListType::Queue, 17));
  EXPECT_EQ(LineWidth(ListType::Queue, DefaultColumns(ListType::Queue)), 2 + 8 + 16 + 9 + 8 + 8 + 16 + 10 + 7);
  JobEntry j;
  j.state = 2;
  j.end_code = 0x1f;
  j.start_method = 2;
  // The end code is shown as eight hexadecimal digits: 0x1f becomes 0000001f. In state 5 the same
  // cell gives the event the job waits for, in brackets.
  EXPECT_EQ(JobCell(6, j), "0000001f");
  EXPECT_EQ(JobCell(18, j), "ﾛｸﾞｵﾝ");
  j.state = 5;
  j.event_id = "E1";
  EXPECT_EQ(JobCell(6, j), "(E1)");
}

// The up-down control's range: the day's follows the month beside it.
TEST(SearchForm, TheUpDownRangeOfADayFollowsItsMonth) {
  // February goes up to 29 because the form has no year to decide by. A month that is no month, 13
  // or x, gives no bound and leaves the day at 31.
  struct Case {
    DateField field;
    const char* month;
    std::pair<int, int> range;
  } const kCases[] = {
      {DateField::Day, "02", {1, 29}}, {DateField::Day, "04", {1, 30}},        {DateField::Day, "12", {1, 31}},
      {DateField::Day, "13", {1, 31}}, {DateField::Day, "x", {1, 31}},         {DateField::Month, "", {1, 12}},
      {DateField::Hour, "", {0, 23}},  {DateField::ElapsedHours, "", {0, 99}}, {DateField::Minute, "", {0, 59}},
  };
  for (const Case& c : kCases) EXPECT_EQ(UpDownRange(c.field, c.month), c.range) << c.month;
}

// While a date or time field is typed, a number out of its range is not
// kept; anything else waits for the check on leaving.
TEST(SearchForm, TypingKeepsOnlyNumbersInTheFieldsRange) {
  // A number outside the range can be refused at once: 13 for a month, or 0, as months start at 1.
  // An empty field and a letter are let through here, since the field may just be on its way to a
  // good value.
  struct Case {
    DateField field;
    const char* text;
    bool kept;
  } const kCases[] = {
      {DateField::Month, "12", true},   {DateField::Month, "13", false}, {DateField::Month, "0", false},
      {DateField::Month, "", true},     {DateField::Day, "31", true},    {DateField::Day, "32", false},
      {DateField::Hour, "23", true},    {DateField::Hour, "24", false},  {DateField::ElapsedHours, "99", true},
      {DateField::Minute, "60", false}, {DateField::Minute, "x", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(DateFieldKeeps(c.field, c.text), c.kept) << c.text;
}

// A listed job submitted again takes what it ran with from its job
// information record: every field, the output mode from the flags, the
// named output file from the first line of the file the record names.
TEST(SubmitForm, AJobSubmittedAgainKeepsWhatItRanWith) {
  JOBINFO r{};
  r.dwJobNo = 12;
  std::snprintf(r.szJobName, sizeof r.szJobName, "nightly");
  std::snprintf(r.szCommand, sizeof r.szCommand, "/bin/echo");
  std::snprintf(r.szParameters, sizeof r.szParameters, "hello1");
  std::snprintf(r.szWorkFolder, sizeof r.szWorkFolder, "/srv/work");
  std::snprintf(r.szQueueName, sizeof r.szQueueName, "Q1");
  std::snprintf(r.szStdoutFile, sizeof r.szStdoutFile, "/srv/out/00000012.nam");
  r.dwPriority = 1;
  r.dwTimeLimit = 90;
  r.wStartMethod = 2;
  // The reader notes the paths it is asked for, so the test can check which file is read and also
  // that no file is read when none is needed.
  std::vector<std::string> read;
  const FirstLineReader reader = [&](const std::string& path) {
    read.push_back(path);
    return std::string("/data/out.log");
  };
  // The second argument is the setting that lets a run directory be sent. Without it the folder of
  // the record is left out of the form, as shown further down.
  SubmitPrefill p = PrefillOfJob(r, true, reader);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.fields.business, "nightly");
  EXPECT_EQ(p.fields.job, "/bin/echo");
  EXPECT_EQ(p.fields.parameters, "hello1");
  EXPECT_EQ(p.fields.run_dir, "/srv/work");
  EXPECT_EQ(p.fields.queue, "Q1");
  EXPECT_EQ(p.detail.priority, 1);
  EXPECT_TRUE(p.detail.limit_on);
  EXPECT_EQ(p.detail.limit_minutes, 90u);
  EXPECT_EQ(p.detail.start_method, 2);
  EXPECT_EQ(PrefillOfJob(r, false, reader).fields.run_dir, "") << "no folder without RunDir";
  // The record's flags give the output mode; only a named file is read.
  struct Case {
    // 0x1000 says that the output is kept; without it the mode is 0 whatever else is set. On top
    // of it 0x400 means append and 0x800 a named file: 0x1000 gives 1, 0x1400 gives 2, 0x1800
    // gives 3 and 0x1C00 gives 4.
    DWORD flags;
    int mode;
    const char* file;
  } const kModes[] = {
      {0x0000, 0, ""}, {0x1000, 1, ""}, {0x1400, 2, ""}, {0x1800, 3, "/data/out.log"}, {0x1C00, 4, "/data/out.log"},
      {0x0005, 0, ""}, {0x4000, 0, ""}};
  for (const Case& c : kModes) {
    r.dwJobType = c.flags;
    read.clear();
    p = PrefillOfJob(r, true, reader);
    EXPECT_EQ(p.detail.output_mode, c.mode) << std::hex << c.flags;
    EXPECT_EQ(p.detail.output_file, c.file) << std::hex << c.flags;
    // Modes 3 and 4 need the name from the file and read it exactly once. For the others a read
    // would be wasted and could bring a name into a form that has none.
    EXPECT_EQ(read.size(), c.mode >= 3 ? 1u : 0u) << std::hex << c.flags;
    if (!read.empty()) {
      EXPECT_EQ(read[0], "/srv/out/00000012.nam");
    }
  }
  // The request sends it all again.
  r.dwJobType = 0x1C00;
  p = PrefillOfJob(r, true, reader);
  // The settings are, in order, whether the run directory is sent, whether a fixed queue replaces
  // the chosen one, the name of that queue, and this computer's name.
  const SubmitBuild b = BuildSubmission(p.fields, p.detail, {true, false, "", "WS1"});
  EXPECT_EQ(b.job.command, "/bin/echo");
  EXPECT_EQ(b.job.parameters, "hello1");
  EXPECT_EQ(b.job.run_dir, "/srv/work");
  EXPECT_EQ(b.job.output_mode, 4);
  EXPECT_EQ(b.job.output_file, "/data/out.log");
  EXPECT_EQ(b.job.time_limit, 90u);
  // No limit, no flag; a record without a job number fills nothing.
  r.dwTimeLimit = 0;
  EXPECT_FALSE(PrefillOfJob(r, true, reader).detail.limit_on);
  r.dwJobNo = 0;
  // A record with job number 0 means the job was not found; the caller has to look at this flag
  // before it uses the fields.
  EXPECT_FALSE(PrefillOfJob(r, true, reader).found);
}

// A job name, parameters or run directory longer than the 255 bytes the
// request keeps (a dropped or chosen path, an inserted file name) is
// refused, naming the field; nothing goes out cut to another program or
// folder. 255 bytes, double-byte characters counted as two, still go.
// The settings files are read from a program folder whose path (without
// its last separator) is shorter than 243 bytes; a longer one leaves every
// key at its default, and nothing is written there.
TEST(MonitorSettingsFolder, FilesAreUsedBelow243BytesOfFolder) {
  char tmpl[] = "/tmp/tvmlenXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  // Two lengths below the limit and the first one at it, so a limit moved by one in either
  // direction fails here.
  for (const std::size_t length : {241u, 242u, 243u}) {
    // One folder name fills up the length. The base has 17 characters and the slash one, so the
    // longest name is 243 - 18 = 225 characters, below the 255 a file name may have.
    const std::string dir = base + "/" + std::string(length - base.size() - 1, 'd');
    ASSERT_EQ(dir.size(), length);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << length;
    std::ofstream(dir + "/tavowatch.ini") << "[ENV]\r\nAutoSec=17\r\n";
    // The slash is added for the call and does not count towards the length: the 242-character
    // folder is passed as 243 characters and still works.
    const MonitorSettings s = LoadSettings(dir + "/", "SRV1");
    // 17 comes from the file and 30 is the default. The file is there in all three cases, so 30
    // shows that it was not read and not that it was missing.
    EXPECT_EQ(s.auto_sec, length < 243 ? 17 : 30) << length;
    EXPECT_EQ(SaveSettings(dir + "/", s), length < 243) << length;
    // The file goes before its folder, since rmdir removes empty folders alone.
    std::remove((dir + "/tavowatch.ini").c_str());
    rmdir(dir.c_str());
  }
  rmdir(tmpl);
}

TEST(SubmitForm, AFieldLongerThanTheRequestKeepsIsRefusedNotCut) {
  // A slash and 254 letters are 255 bytes; the double-byte name below reaches the same size with a
  // slash and 127 characters of two bytes. One byte more is the shortest text that must be
  // refused.
  const std::string at_limit = "/" + std::string(254, 'a');
  std::string wide_at_limit = "/";
  for (int i = 0; i < 127; ++i) wide_at_limit += "\x82\xa0";
  const std::string over = at_limit + "b";
  struct Case {
    const char* name;
    SubmitFields f;
    bool run_dir;
    int too_long;
  } const kCases[] = {
      {"all at the limit", {"b", at_limit, std::string(255, 'p'), at_limit, "Q"}, true, 0},
      {"double-byte job name at the limit", {"b", wide_at_limit, "", "/tmp", "Q"}, true, 0},
      {"job name over", {"b", over, "", "/tmp", "Q"}, true, 1},
      {"double-byte job name over", {"b", wide_at_limit + "c", "", "/tmp", "Q"}, true, 1},
      {"parameters over", {"b", "/x", std::string(256, 'p'), "/tmp", "Q"}, true, 2},
      {"run directory over", {"b", "/x", "", over, "Q"}, true, 3},
      {"run directory over, not sent", {"b", "/x", "", over, "Q"}, false, 0},
      {"job name first", {"b", over, std::string(256, 'p'), over, "Q"}, true, 1},
  };
  // The number names the field: 1 the job name, 2 the parameters, 3 the run directory, and the
  // first in this order counts when several are too long. A run directory that the settings do not
  // send is not measured either.
  for (const Case& c : kCases) {
    const SubmitBuild b = BuildSubmission(c.f, SubmitDetail{}, {c.run_dir, false, "", "WS1"});
    EXPECT_EQ(b.too_long, c.too_long) << c.name;
    if (c.too_long) {
      // An empty command shows that no part of the request was filled in, so a caller that misses
      // the result has no shortened command to send.
      EXPECT_TRUE(b.job.command.empty()) << c.name << ": nothing built";
      continue;
    }
    EXPECT_EQ(b.message, 0) << c.name;
    EXPECT_EQ(b.job.command, c.f.job) << c.name;
    EXPECT_EQ(b.job.parameters, c.f.parameters) << c.name;
    EXPECT_EQ(b.job.run_dir, c.run_dir ? c.f.run_dir : std::string()) << c.name;
  }
}

TEST(SubmitForm, RequestFieldsFollowTheDialogsRules) {
  SubmitSettings s{true, false, "", "WS1"};
  SubmitDetail d;
  // An empty form is refused with message 80: there is no job to start.
  SubmitBuild b = BuildSubmission({"", "", "", "", ""}, d, s);
  EXPECT_EQ(b.message, 80);
  // The business name is made from the file name without its folder. That is 43 bytes with .sh,
  // and the cut at 32 falls between two characters, after the 16th.
  std::string long_name = "/jobs/";
  for (int i = 0; i < 20; ++i) long_name += "\x82\xa0";  // 40 bytes of double-byte name
  b = BuildSubmission({"", long_name + ".sh", "-x", "/tmp", ""}, d, s);
  EXPECT_EQ(b.message, 0);
  EXPECT_EQ(b.job.business.size(), 32u) << "the file name, cut at 32 bytes";
  EXPECT_EQ(b.job.queue, "WS1") << "an empty queue is this computer's";
  EXPECT_EQ(b.follow_up, 2);
  // A fixed queue in the settings wins over the Q9 typed in the form.
  EXPECT_EQ(BuildSubmission({"b", "/x", "", "/tmp", "Q9"}, d, {false, true, "FIXQ", "WS1"}).job.queue, "FIXQ");
  EXPECT_EQ(BuildSubmission({"b", "/x", "", "/tmp", "Q9"}, d, {false, false, "", "WS1"}).job.run_dir, "");
  // A name and the append mark together give the output mode: 4 for both, 3 for a name alone, and
  // 2 when the append mark is set but the name is empty. The limit is turned into minutes, 1000
  // hours being 60000, the largest hours value allowed; the minutes go up to 59.
  struct Case {
    const char* name;
    DetailFields f;
    int message;
    int mode;
    DWORD limit;
  } const kCases[] = {
      {"named file appended", {2, true, true, "/o.log", false, "0", "00", 0}, 0, 4, 0},
      {"append without a name", {2, true, true, "", false, "0", "00", 0}, 0, 2, 0},
      {"overwrite to a name", {2, true, false, "/o", false, "0", "00", 0}, 0, 3, 0},
      {"1000 hours", {2, false, false, "", true, "1000", "00", 0}, 0, 0, 60000},
      {"60 minutes", {2, false, false, "", true, "1000", "60", 0}, 81, 0, 0},
      {"1001 hours", {2, false, false, "", true, "1001", "0", 0}, 81, 0, 0},
      {"limit off ignores the fields", {2, false, false, "", false, "x", "y", 0}, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SubmitDetail det;
    EXPECT_EQ(ApplyDetailFields(c.f, &det), c.message) << c.name;
    // After a message there is no result to look at: the detail is not defined by the rejected
    // fields.
    if (c.message) continue;
    EXPECT_EQ(det.output_mode, c.mode) << c.name;
    const Submission job = BuildSubmission({"b", "/x", "", "", "Q"}, det, s).job;
    EXPECT_EQ(job.time_limit, c.limit) << c.name;
  }
  // Message 81 sends the focus to the field at fault, the hours first.
  struct Bad {
    // 1 is the hours field, 2 the minutes and 0 neither. With 1x and 70 both are wrong and the
    // hours are named. An empty field counts as wrong here.
    const char *hours, *minutes;
    int field;
  } const kBad[] = {{"1001", "0", 1}, {"", "5", 1},   {"1x", "70", 1}, {"1000", "60", 2},
                    {"12", "", 2},    {"12", "x", 2}, {"0", "59", 0}};
  for (const Bad& c : kBad) {
    DetailFields f;
    f.limit_on = true;
    f.hours = c.hours;
    f.minutes = c.minutes;
    EXPECT_EQ(BadTimeField(f), c.field) << c.hours << " h " << c.minutes << " min";
    f.limit_on = false;
    EXPECT_EQ(BadTimeField(f), 0) << "the limit off checks nothing";
  }
  // The up-down control carries the minutes into the hours and wraps both.
  struct Step {
    // Hours run from 0 to 1000 and minutes from 0 to 59. One minute down from 0:00 goes to 1000:59
    // and one up from there back to 0:00. A step on the hours leaves the minutes alone. Unreadable
    // fields count as 0, so x and an empty field become 0:01.
    const char *hours, *minutes;
    bool on_minutes;
    int delta;
    const char *hours_after, *minutes_after;
  } const kSteps[] = {
      {"0", "00", true, -1, "1000", "59"}, {"2", "59", true, 1, "3", "00"},     {"1000", "59", true, 1, "0", "00"},
      {"5", "30", true, 1, "5", "31"},     {"1000", "10", false, 1, "0", "10"}, {"0", "10", false, -1, "1000", "10"},
      {"x", "", true, 1, "0", "01"},
  };
  for (const Step& c : kSteps) {
    std::string h = c.hours, m = c.minutes;
    StepTimeFields(&h, &m, c.on_minutes, c.delta);
    EXPECT_EQ(h + ":" + m, std::string(c.hours_after) + ":" + c.minutes_after)
        << c.hours << ":" << c.minutes << (c.on_minutes ? " minutes " : " hours ") << c.delta;
  }
  ViewerSettings v;
  v.auto_update = true;
  v.auto_sec = 45;
  v.server_switch = "SRV2";
  // The arguments start with the job number and the update interval in seconds; the server to use
  // goes last, as a switch with its value.
  EXPECT_EQ(NetViewerArgs(12, v), (std::vector<std::string>{"12", "45", "1", "1", "0", "-SERVER", "SRV2"}));
  EXPECT_STREQ(NetViewerProgram(v), "tvnetwatch");
}

TEST(MonitorSettingsKeys, ReconnectionHiddenModeAndColumnMessages) {
  TempFolder d;
  // No file has been written yet, so this is the load in an empty folder: every setting has its
  // default and the missing file is reported through the message list, not as a failure.
  MonitorSettings none = LoadSettings(d.path(), "");
  EXPECT_EQ(none.messages, std::vector<int>{12}) << "a missing file: defaults and message 12";
  EXPECT_EQ(none.job_set, DefaultColumns(ListType::Jobs));
  EXPECT_FALSE(none.auto_reconnect);
  d.Write("tavowatch.ini",
          "[CONNECT]\r\nAuto=on\r\nRetryCount=0\r\nRetryInterval=0\r\n"
          "[VEXO]\r\nvexo=1\r\nExUse=0\r\n[Debug]\r\nTrace=ON\r\nTrace2=3\r\n"
          "[Dsplay]\r\nCol_Cnt=1\r\nColumn_1=x\r\n"
          "[Env]\r\nTvjexeName=tvnetstatus.exe\r\n");
  // The file is there now, so message 12 is gone. The column entry x cannot be read and brings
  // message 13 with the default columns, while the other sections are still taken over.
  MonitorSettings s = LoadSettings(d.path(), "");
  EXPECT_TRUE(s.auto_reconnect);
  EXPECT_EQ(s.reconnect_retries, 0) << "0 stays 0: one attempt";
  EXPECT_EQ(s.reconnect_sec, 10) << "0 becomes 10";
  EXPECT_FALSE(s.vexo) << "ExUse 0 forbids the hidden-job mode";
  EXPECT_TRUE(s.trace);
  EXPECT_EQ(s.trace2, 3u);
  EXPECT_TRUE(s.alternative_viewer);
  EXPECT_EQ(s.messages, std::vector<int>{13});
  EXPECT_EQ(s.job_set, DefaultColumns(ListType::Jobs));
  EXPECT_EQ(s.folder, d.path());
}

TEST(ControlRules, OfferedOnlyWhereTheyApply) {
  // Bit 0x4000 of the kind marks a repeating job and kind 5 a job net. A net with a parent is not
  // at the top and cannot be stopped by itself, unless it repeats: kind 0x4005 with parent 9 is
  // still offered. The parent has a default of 0, so most rows leave it out.
  struct JobCase {
    int state;
    std::uint16_t kind;
    Control what;
    bool offered;
    DWORD parent = 0;
  } const kJobs[] = {
      {0, 0, Control::Kill, true},
      {1, 0, Control::Kill, false},
      {2, 0, Control::Kill, false},
      {12, 0, Control::Kill, false},
      {10, 0, Control::Kill, true},
      {0, 0, Control::Pause, false},
      {0, 5, Control::Pause, true},
      {0, 0x4000, Control::Pause, true},
      {4, 0, Control::Resume, true},
      {0, 0, Control::Resume, false},
      {0, 0, Control::Hold, false},
      // Stopping a repetition: a running or paused repeating job, or a
      // top-level job net; continuing: a job that ended badly or stopped.
      {0, 0x4000, Control::StopRepeat, true},
      {4, 0x4000, Control::StopRepeat, true},
      {5, 0x4000, Control::StopRepeat, false},
      {0, 0, Control::StopRepeat, false},
      {0, 5, Control::StopRepeat, true},
      {0, 5, Control::StopRepeat, false, 9},
      {0, 0x4005, Control::StopRepeat, true, 9},
      {2, 0, Control::ContinueRepeat, true},
      {3, 0, Control::ContinueRepeat, true},
      {9, 0, Control::ContinueRepeat, true},
      {12, 0, Control::ContinueRepeat, true},
      {1, 0x4000, Control::ContinueRepeat, false},
      {0, 0x4000, Control::ContinueRepeat, false},
  };
  for (const JobCase& c : kJobs) {
    JobEntry j;
    j.state = c.state;
    j.kind = c.kind;
    j.parent = c.parent;
    EXPECT_EQ(IsControlApplicable(j, c.what), c.offered) << c.state << " " << static_cast<int>(c.what);
  }
  // A queue counts its states differently from the job list: 0 is waiting, 1 running and 2 held,
  // while 0 in the job list is a running job. Kill is therefore offered for state 1 here and for
  // state 0 above; the two tables must not be mixed.
  struct QueueCase {
    int state;
    Control what;
    bool offered;
  } const kQueue[] = {
      {0, Control::Delete, true},  {0, Control::Hold, true},   {0, Control::Release, false},
      {0, Control::ToHead, true},  {0, Control::Kill, false},  {1, Control::Kill, true},
      {2, Control::Release, true}, {2, Control::Hold, false},  {7, Control::ToHead, true},
      {8, Control::ToHead, false}, {10, Control::Kill, false}, {13, Control::Delete, false},
  };
  for (const QueueCase& c : kQueue) {
    QueueEntry q;
    q.state = c.state;
    EXPECT_EQ(IsControlApplicable(q, c.what), c.offered) << c.state << " " << static_cast<int>(c.what);
  }
  EXPECT_STREQ(ControlVerb(Control::ToHead), "ジョブキューの先頭に移動します。\n");
  EXPECT_STREQ(ControlCaption(Control::ContinueRepeat), "繰り返しジョブの継続");
  EXPECT_STREQ(ControlVerb(Control::StopRepeat), "停止します。");
}

TEST(EnvironmentForm, ChecksTakeTheRangesOfTheSettingsFile) {
  TempFolder d;
  d.Write("tavowatch.ini", "[ENV_MAX]\r\nMAX_Sec=120\r\nMAX_Day=7\r\n[ENV_MINI]\r\nMIN_Sec=20\r\n");
  // The limits come from the file where it has them, 20 to 120 seconds and at most 7 days here,
  // and from defaults elsewhere.
  const EnvRanges r = ReadEnvRanges(d.path() + "tavowatch.ini");
  EXPECT_EQ(r.max_sec, 120);
  EXPECT_EQ(r.min_sec, 20);
  EXPECT_EQ(r.max_day, 7);
  EXPECT_EQ(r.min_day, 0) << "default";
  // The tab is the page of the dialog to bring to the front, and -1 leaves the page as it is. A
  // field is checked while its mode is on, so 9999 seconds pass with the automatic update off. An
  // empty seconds field passes too, even though the 10 it stands for is below the minimum of 20 in
  // this file.
  struct Case {
    const char* name;
    void (*change)(EnvForm*);
    int message, tab;
  } const kCases[] = {
      {"valid", [](EnvForm*) {}, 0, -1},
      {"seconds over the maximum",
       [](EnvForm* f) {
         f->update_mode = true;
         f->auto_sec = "121";
       },
       160, 0},
      {"seconds under the minimum",
       [](EnvForm* f) {
         f->update_mode = true;
         f->auto_sec = "19";
       },
       160, 0},
      {"seconds not a number",
       [](EnvForm* f) {
         f->update_mode = true;
         f->auto_sec = "3x";
       },
       160, 0},
      {"empty seconds mean 10",
       [](EnvForm* f) {
         f->update_mode = true;
         f->auto_sec = "";
       },
       0, -1},
      {"seconds unchecked",
       [](EnvForm* f) {
         f->update_mode = false;
         f->auto_sec = "9999";
       },
       0, -1},
      {"days over the maximum",
       [](EnvForm* f) {
         f->start_day_mode = true;
         f->start_day = "8";
       },
       161, 0},
      {"base hour 24",
       [](EnvForm* f) {
         f->org_time_mode = true;
         f->org_time = "24";
       },
       162, 1},
      {"base hour empty",
       [](EnvForm* f) {
         f->org_time_mode = true;
         f->org_time = "";
       },
       162, 1},
      {"base hour 23",
       [](EnvForm* f) {
         f->org_time_mode = true;
         f->org_time = "23";
       },
       0, -1},
      {"no colour", [](EnvForm* f) { f->update_color = -1; }, 1, -1},
  };
  for (const Case& c : kCases) {
    EnvForm f = EnvFormOf(MonitorSettings{});
    // 30 lies inside the range 20 to 120, so a case that leaves the seconds alone cannot fail on
    // them.
    f.auto_sec = "30";
    c.change(&f);
    // Set before the call because a check that has no page to name may leave it unchanged.
    int tab = -1;
    EXPECT_EQ(CheckEnvForm(f, r, &tab), c.message) << c.name;
    EXPECT_EQ(tab, c.tab) << c.name;
  }
  EnvForm f;
  f.update_mode = true;
  f.auto_sec = "5";
  // Switching the automatic update off puts the seconds back to 10, so no value outside the range
  // is left in a field that is no longer checked.
  UncheckAutoUpdate(&f);
  EXPECT_EQ(f.auto_sec, "10");
  f.detail_nest = true;
  // The nesting of the detail window depends on the nesting of jobs; turning the second off turns
  // the first off with it.
  SetJobNest(&f, false);
  EXPECT_FALSE(f.detail_nest);
}

TEST(EnvironmentForm, ApplyingSaysWhatChangedAndRegisterWritesOnlyTheFile) {
  struct Case {
    const char* name;
    void (*change)(EnvForm*);
    bool full, repaint, gantt, detail;
  } const kCases[] = {
      {"nothing", [](EnvForm*) {}, false, false, false, false},
      {"colour only", [](EnvForm* f) { f->update_color = 3; }, false, true, false, false},
      {"detail nesting", [](EnvForm* f) { f->detail_nest = true; }, false, false, false, true},
      {"job nesting", [](EnvForm* f) { SetJobNest(f, false); }, true, false, false, false},
      {"start date",
       [](EnvForm* f) {
         f->start_day_mode = true;
         f->start_day = "3";
       },
       true, false, false, false},
      {"ruler", [](EnvForm* f) { f->ruler_type = 1; }, false, false, true, false},
      {"hidden jobs", [](EnvForm* f) { f->vexo = true; }, true, false, false, false},
  };
  for (const Case& c : kCases) {
    MonitorSettings s;
    // With ex_use off the hidden-job mode is not allowed, and the last case could not change
    // anything.
    s.ex_use = true;
    EnvForm f = EnvFormOf(s);
    c.change(&f);
    // The form is compared with the settings and then stored in them. The result tells the caller
    // what has to be done again: a colour needs a repaint, a changed start date or nesting needs
    // the whole list from the service and closes the windows that depend on it.
    const EnvChanges ch = ApplyEnvForm(f, &s);
    EXPECT_EQ(ch.full_request, c.full) << c.name;
    EXPECT_EQ(ch.close_dependents, c.full) << c.name;
    EXPECT_EQ(ch.repaint, c.repaint) << c.name;
    EXPECT_EQ(ch.gantt_scale, c.gantt) << c.name;
    EXPECT_EQ(ch.detail_rebuild, c.detail) << c.name;
    // The same form a second time finds no difference, which shows that the first call stored the
    // values.
    EXPECT_FALSE(ApplyEnvForm(f, &s).full_request) << c.name << ": applied once";
  }
  MonitorSettings s;
  EnvForm f = EnvFormOf(s);
  f.update_mode = true;
  f.auto_sec = "";
  ApplyEnvForm(f, &s);
  EXPECT_EQ(s.auto_sec, 10) << "an empty field stores 10 seconds";

  TempFolder d;
  const std::string ini = d.path() + "tavowatch.ini";
  f = EnvFormOf(MonitorSettings{});
  f.update_mode = true;
  f.auto_sec = "45";
  f.run_mac = true;
  f.mac_name = "Q9";
  f.org_time_mode = false;
  // A base hour is filled in while its mode is off. The key must then stay out of the file, so the
  // value of a switched-off field is not kept.
  f.org_time = "7";
  f.vexo = true;
  // Takes no settings, just the form, the ExUse value and the file. With ExUse false the vexo mark
  // of the form is left out of the file.
  ASSERT_TRUE(RegisterEnvForm(f, false, ini));
  const std::string text = d.Read("tavowatch.ini");
  EXPECT_NE(text.find("AutoSec=45"), std::string::npos) << text;
  EXPECT_NE(text.find("MacName=Q9"), std::string::npos) << text;
  EXPECT_NE(text.find("UpdateMode=1"), std::string::npos) << text;
  EXPECT_EQ(text.find("OrgTime="), std::string::npos) << "only with the base hour on";
  EXPECT_EQ(text.find("vexo"), std::string::npos) << "ExUse 0: never written";
  // Reading the file back shows that writing and loading agree on the sections and key names.
  const MonitorSettings back = LoadSettings(d.path(), "");
  EXPECT_EQ(back.auto_sec, 45);
  EXPECT_TRUE(back.auto_update);
}

TEST(EnvironmentForm, DefaultsComeFromTheirSection) {
  TempFolder d;
  d.Write("tavowatch.ini",
          "[ENV_DEF]\r\nUpdateMode=1xyz\r\nAutoSec=456\r\nJobNest=0\r\n"
          "UpdateColor=4\r\nEdit=/usr/bin/less\r\n");
  // The values of the section are cut to what the form can hold: 456 becomes 45 and 1xyz counts as
  // 1. JobNest=0 takes the detail nesting down with it.
  const EnvForm f = EnvDefaults(d.path() + "tavowatch.ini");
  EXPECT_TRUE(f.update_mode) << "only the first character counts";
  EXPECT_EQ(f.auto_sec, "45") << "room for two characters";
  EXPECT_FALSE(f.job_nest);
  EXPECT_FALSE(f.detail_nest);
  EXPECT_FALSE(f.vexo);
  EXPECT_EQ(f.update_color, 4);
  EXPECT_EQ(f.edit, "/usr/bin/less");
  // A missing file gives the built-in defaults and no error.
  const EnvForm none = EnvDefaults(d.path() + "missing.ini");
  EXPECT_EQ(none.auto_sec, "30");
  EXPECT_TRUE(none.job_nest);
  EXPECT_EQ(none.edit, "0");
}

TEST(PrintOptionsForm, MarginsFromZeroToFifty) {
  // Each margin has its own message, 180 for the top, 181 for the bottom and 182 for the left.
  // Both ends of 0 to 50 are allowed. An empty field, a sign and a blank behind the number are
  // refused, not read as far as they go.
  struct Case {
    const char *top, *bottom, *left;
    int message;
  } const kCases[] = {
      {"50", "0", "10", 0},  {"51", "0", "0", 180}, {"5", "", "0", 181},
      {"5", "5", "-1", 182}, {"x", "5", "5", 180},  {"5", "5 ", "5", 181},
  };
  for (const Case& c : kCases) {
    PrintOptions o;
    EXPECT_EQ(CheckPrintForm(true, false, true, c.top, c.bottom, c.left, &o), c.message)
        << c.top << "/" << c.bottom << "/" << c.left;
    // The three marks are stored as bits 1, 2 and 4: the first and the third give 1 + 4 = 5. They
    // are stored even when a margin is refused.
    EXPECT_EQ(o.bits, 5);
  }
  PrintOptions o;
  ASSERT_EQ(CheckPrintForm(true, true, true, "50", "0", "7", &o), 0);
  EXPECT_EQ(o.top, 50);
  EXPECT_EQ(o.bottom, 0);
  EXPECT_EQ(o.left, 7);
}

TEST(PrintCells, EachKindInItsPrintFormat) {
  JobEntry done;  // a finished job with statistics
  done.state = 1;
  done.start = 0;  // converts to the epoch in local time
  done.end = 0;
  // 100 * 3600 seconds, the first value with three digits of hours. The column has room for two,
  // so the time stays at 99:59:59.
  done.elapsed = 360000;  // 100 hours
  done.end_code = 0xABCDEF;
  done.priority = 1;
  // In milliseconds: 3600000 + 2 * 60000 + 3 * 1000 + 4.
  done.cpu = 3723004;  // 1:02:03.004
  done.user_cpu = 7;
  // Divided by 1000 without rounding: 5999 gives 5 and 123456 gives 123.
  done.min_mem = 5999;
  done.max_mem = 123456;
  done.job_no = 42;
  done.start_method = 2;
  done.business = "業務ABCDEFGHIJ";
  done.user = "tavouser";
  // The other jobs are copies that change a few fields, so a different cell comes from those
  // fields: priority 9 has no word and start method 0 shows dashes.
  JobEntry running = done;  // active, without statistics
  running.state = 0;
  running.has_children = 1;
  running.priority = 9;
  running.start_method = 0;
  JobEntry waiting = done;
  waiting.state = 5;
  waiting.event_id = "EV1";
  JobEntry unknown = done;
  unknown.state = kJobStateUnknown;
  unknown.start_method = 1;
  struct Case {
    // A width of 0 stands with the kinds that have a fixed print width and do not use it. Their
    // empty forms keep that width, blanks or dashes, so the columns of a printed page stay in
    // line. The event name is filled up to six characters, as wide with its brackets as an end
    // code.
    const JobEntry* job;
    int kind, width;
    const char* text;
  } const kCases[] = {
      {&done, 0, 8, "業務ABCD"},  // cut to 8 bytes: two wide characters count two each
      {&done, 0, 5, "業務A"},
      {&done, 0, 3, "業"},  // a wide character is never split
      {&done, 7, 4, "tavo"},
      {&done, 3, 0, "     "},     // no end time
      {&done, 4, 0, "99:59:59"},  // 100 hours or more
      {&unknown, 4, 0, "        "},
      {&done, 5, 0, "終了     "},  // padded to 9 bytes
      {&unknown, 5, 0, "*********"},
      {&done, 6, 0, "00abcdef"},
      {&running, 6, 0, "        "},
      {&unknown, 6, 0, "        "},
      {&waiting, 6, 0, "(EV1   )"},
      {&done, 11, 0, "HIGH    "},
      {&running, 11, 0, "不明    "},
      {&done, 13, 0, "01:02:03.004"},
      {&running, 13, 0, "------------"},
      {&done, 14, 0, "007 %"},
      {&running, 14, 0, "--- %"},
      {&done, 15, 0, "00005 KB"},
      {&done, 16, 0, "00123 KB"},
      {&running, 16, 0, "----- KB"},
      {&done, 17, 0, "0000000042"},
      {&done, 18, 0, "ﾛｸﾞｵﾝ"},
      {&unknown, 18, 0, "ｻｰﾋﾞｽ"},
      {&running, 18, 0, "-----"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PrintCell(c.kind, *c.job, c.width), c.text) << "kind " << c.kind << " state " << c.job->state;
  // Dates and times in local time, five characters; an end time shows as a start does.
  JobEntry t = done;
  // Forty days after the epoch, far enough from 0, which counts as no end time. The date and hour
  // depend on the time zone, so the checks look at the length and the separator and not at the
  // digits.
  t.start = t.end = 86400 * 40;
  EXPECT_EQ(PrintCell(1, t, 0).size(), 5u);
  EXPECT_EQ(PrintCell(1, t, 0)[2], '/');
  EXPECT_EQ(PrintCell(2, t, 0)[2], ':');
  EXPECT_EQ(PrintCell(3, t, 0), PrintCell(2, t, 0));
}

TEST(CsvLines, EachKindInItsExportFormat) {
  JobEntry done;  // a finished job with statistics
  done.state = 1;
  done.elapsed = 360000;  // 100 hours
  done.end_code = 0xABCDEF;
  done.priority = 1;
  done.cpu = 3723004;
  done.user_cpu = 7;
  done.min_mem = 5999;
  done.max_mem = 123456;
  done.job_no = 42;
  done.start_method = 2;
  // Two quotes inside the text, which would end the CSV field early if they were written as they
  // are.
  done.business = "業務\"A\"";
  // A text that a spreadsheet would take for a formula; the export puts an apostrophe in front of
  // it.
  done.user = "=cmd";
  done.queue = "Q1";
  JobEntry running = done;  // active, without statistics, no end time
  running.state = 0;
  running.has_children = 1;
  running.priority = 9;
  running.start_method = 0;
  JobEntry waiting = done;
  waiting.state = 5;
  waiting.event_id = "EV1";
  JobEntry unknown = done;
  unknown.state = kJobStateUnknown;
  unknown.start_method = 1;
  JobEntry stopped = done;  // state 9: no exit code
  stopped.state = 9;
  struct Case {
    // Unlike the print cells, nothing is padded and a missing value gives an empty field, not
    // blanks or dashes. Numbers such as the CPU time and the job number go without quotes, words
    // and times with them.
    const JobEntry* job;
    int kind;
    const char* line;
  } const kCases[] = {
      {&done, 0, "\"業務\"\"A\"\"\"\r\n"},  // quotes inside a text doubled
      {&done, 7, "\"'=cmd\"\r\n"},          // a formula is never a formula
      {&done, 8, "\"Q1\"\r\n"},
      {&done, 3, "\r\n"},              // no end time: the field is empty
      {&done, 4, "\"99:59:59\"\r\n"},  // 100 hours or more
      {&unknown, 4, "\r\n"},
      {&done, 5, "\"終了\"\r\n"},  // the state word unpadded
      {&done, 6, "\"00abcdef\"\r\n"},
      {&running, 6, "\r\n"},
      {&stopped, 6, "\r\n"},
      {&unknown, 6, "\r\n"},
      {&waiting, 6, "\"(EV1)\"\r\n"},
      {&done, 11, "\"HIGH\"\r\n"},
      {&running, 11, "\"不明\"\r\n"},
      {&done, 13, "3723004\r\n"},  // milliseconds, unquoted
      {&running, 13, "\r\n"},
      {&done, 14, "7\r\n"},
      {&running, 14, "\r\n"},
      {&done, 15, "5\r\n"},  // divided by 1000
      {&done, 16, "123\r\n"},
      {&running, 15, "\r\n"},
      {&done, 17, "42\r\n"},
      {&done, 18, "\"ﾛｸﾞｵﾝ\"\r\n"},
      {&unknown, 18, "\"ｻｰﾋﾞｽ\"\r\n"},
      {&running, 18, "\"-----\"\r\n"},  // a fixed word keeps its dashes
  };
  for (const Case& c : kCases)
    EXPECT_EQ(CsvLine(*c.job, {{c.kind, 8}}, false), c.line) << "kind " << c.kind << " state " << c.job->state;
  // Dates and times of the start in local time; the end time as the start.
  JobEntry t = done;
  // The expected text is built with localtime_r from the same moment, so the test holds in any
  // time zone.
  t.start = t.end = 86400 * 40 + 3600 * 5;
  std::tm tm{};
  const std::time_t tt = t.start;
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  char want[64];
  std::snprintf(want, sizeof want, "\"%02d/%02d\",\"%02d:%02d\",\"%02d:%02d\"\r\n", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_hour, tm.tm_min);
  EXPECT_EQ(CsvLine(t, {{1, 6}, {2, 6}, {3, 6}}, false), want);
}

TEST(CsvLines, ShownColumnsInTheirOrderOrEveryKind) {
  JobEntry j;
  j.state = 1;
  j.job_no = 7;
  j.business = "B";
  j.job_name = "N";
  // Pairs of kind and width, in the order shown on the screen. The line follows this order, not
  // the order of the kinds, and the widths do not cut the exported texts.
  const ColumnSet shown = {{17, 10}, {0, 16}, {12, 16}};
  // Only the shown columns, in the shown order: three fields, no trailing comma.
  EXPECT_EQ(CsvHeading(shown, false), "ｼﾞｮﾌﾞNO,業務名,ｼﾞｮﾌﾞ名\r\n");
  EXPECT_EQ(CsvLine(j, shown, false), "7,\"B\",\"N\"\r\n");
  // Every kind 0..18 in kind order, whatever is shown.
  EXPECT_EQ(CsvHeading(shown, true),
            "業務名,日付,開始,終了,経過時間,状態,終了ｺｰﾄﾞ,ﾕｰｻﾞ名,ｼﾞｮﾌﾞｷｭｰ,稼働ﾏｼﾝ,投入ﾏｼﾝ,優先順位,"
            "ｼﾞｮﾌﾞ名,CPU時間,user CPU,min MEM,max MEM,ｼﾞｮﾌﾞNO,ｼﾞｮﾌﾞ起動方式\r\n");
  const std::string all = CsvLine(j, {}, true);
  // One comma less than there are kinds. Counting commas works because no text of this job has one
  // inside.
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), kColumnKinds - 1);
  EXPECT_EQ(all.substr(0, 4), "\"B\",");
  EXPECT_EQ(all.substr(all.size() - 12), ",7,\"-----\"\r\n");
  // A kind outside the catalogue writes nothing.
  EXPECT_EQ(CsvLine(j, {{0, 16}, {99, 4}}, false), "\"B\"\r\n");
}

TEST(PrintCells, TitleCutByCp932Bytes) {
  // The limit counts bytes. ｼﾞｮﾌﾞ is five bytes and 一 two more: 7 takes both, and at 6 just the
  // first byte of 一 would fit, so the cut steps back to 5.
  struct Case {
    std::string in;
    int bytes;
    std::string out;
  } const kCases[] = {
      {std::string(40, 'a'), 31, std::string(31, 'a')},
      {"ｼﾞｮﾌﾞ一覧", 7, "ｼﾞｮﾌﾞ一"},  // half-width katakana one byte each
      {"ｼﾞｮﾌﾞ一覧", 6, "ｼﾞｮﾌﾞ"},
      {std::string(30, 'a') + "覧", 31, std::string(30, 'a')},  // the wide character would end on byte 32
      {"", 31, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(TruncateMbcs(c.in, c.bytes), c.out) << c.in;
  // 20 wide characters are 40 bytes: 15 of them stay.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "印";
  EXPECT_EQ(TruncateMbcs(wide, 31), wide.substr(0, 15 * 2));
}

TEST(PrintPages, RecordsInFoursBelowTheHeader) {
  // A page left full by the last record is followed by one with 0 records, as the end line needs
  // room: 32 records on pages of 32 give {32, 0}. On 6 lines the sum 6 - 5 - 3 is below zero; the
  // least of one record a page keeps the paging from standing still. No records still give one
  // page.
  struct Case {
    int records, lines, bits;
    std::vector<int> pages;
  } const kCases[] = {
      // 40 lines with a header: first record line 5, (40 - 5 - 3) / 4 * 4 = 32.
      {10, 40, 7, {10}},
      {32, 40, 7, {32, 0}},  // a full page: the end line goes on a new page
      {70, 40, 7, {32, 32, 6}},
      // Without header items the records start on line 2: (40 - 2 - 3) / 4 * 4 = 32.
      {33, 40, 0, {32, 1}},
      {0, 40, 1, {0}},
      // A page too small for four lines still prints one record each.
      {2, 6, 7, {1, 1, 0}},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(PaginatePrint(c.records, c.lines, c.bits), c.pages) << c.records << "/" << c.lines << "/" << c.bits;
  EXPECT_EQ(PrintFirstRecordLine(4), 5);
  EXPECT_EQ(PrintFirstRecordLine(0), 2);
  EXPECT_EQ(PrintPageText(1), "Page:1");
  EXPECT_EQ(PrintPageText(12), "Page:12");
  // Kinds with a fixed print form ignore the width on the screen in both directions: 20 shrinks to
  // 5 for a date and 3 grows to 10 for a job number. Text kinds such as 0 and 12 print as wide as
  // they are shown.
  struct Width {
    int kind, display, print;
  } const kWidths[] = {{1, 20, 5}, {4, 20, 8}, {5, 20, 9}, {13, 20, 12}, {17, 3, 10}, {0, 17, 17}, {12, 30, 30}};
  for (const Width& w : kWidths) EXPECT_EQ(PrintWidth(w.kind, w.display), w.print) << w.kind;
}

TEST(ReceiveCounting, TextAndPositionWithAndWithoutTheBar) {
  // With the bar the text leaves out the maximum, since the bar shows the share; without it the
  // text names both numbers. The third object has a maximum of 0, which must not be divided by.
  ReceiveProgress bar(true, 2000), plain(false, 2000), none(true, 0);
  for (ReceiveProgress* p : {&bar, &plain, &none}) {
    // Phase 3 starts the counting, 1 reports received jobs and 2 job queues. A new phase 3 sets
    // the position back to 0, so one object can serve several requests.
    p->Update(3, 0);
    p->Update(1, 500);
  }
  EXPECT_EQ(bar.text(), "500 件");
  EXPECT_EQ(bar.position(), 4);
  EXPECT_EQ(plain.text(), "500 件/2000 件");
  EXPECT_EQ(none.position(), 0) << "no maximum, no position";
  bar.Update(2, 3);
  EXPECT_EQ(bar.text(), "ジョブキュー 3個");
  EXPECT_EQ(bar.position(), 20);
  bar.Update(3, 0);
  EXPECT_EQ(bar.text(), "初期化");
  EXPECT_EQ(bar.position(), 0) << "counting starts again";
}

TEST(QueueMovePlan, RequestByTargetQueueAndRow) {
  // The queue is written in small letters and the first case aims at Q1: the names are compared
  // without case, so this is a move within one queue and not a change of queue.
  QueueEntry dragged;
  dragged.job_no = 4;
  dragged.queue = "q1";
  QueueEntry waiting;
  waiting.job_no = 6;
  QueueEntry running = waiting;
  running.running = true;
  QueueEntry itself = dragged;
  // A row gives the job to stand before; without a row the number is 0. A drop onto the job itself
  // is answered with message 195, one onto a running job is refused without a message. In refused
  // cases the control and the fields behind it are fillers that the loop does not look at.
  struct Case {
    const char* name;
    const char* target;
    const QueueEntry* row;
    bool send;
    int message;
    Control what;
    DWORD before;
    const char* to;
  } const kCases[] = {
      {"same queue, other case", "Q1", &waiting, true, 0, Control::Move, 6, ""},
      {"another queue, below the rows", "Q2", nullptr, true, 0, Control::MoveQueue, 0, "Q2"},
      {"onto itself", "Q1", &itself, false, 195, Control::Kill, 0, ""},
      {"onto a running job", "Q2", &running, false, 0, Control::Kill, 0, ""},
  };
  for (const Case& c : kCases) {
    const QueueMove m = PlanQueueMove(dragged, c.target, c.row);
    EXPECT_EQ(m.send, c.send) << c.name;
    EXPECT_EQ(m.message, c.message) << c.name;
    if (!m.send) continue;
    EXPECT_EQ(m.request.what, c.what) << c.name;
    EXPECT_EQ(m.request.before, c.before) << c.name;
    // The request names the queue the job is in now, spelled as the list holds it; the target goes
    // into a field of its own and stays empty within one queue.
    EXPECT_EQ(m.request.queue, "q1") << c.name;
    EXPECT_EQ(m.request.target_queue, c.to) << c.name;
  }
  QueueEntry busy = dragged;
  busy.running = true;
  EXPECT_FALSE(PlanQueueMove(busy, "Q2", nullptr).send) << "a running job is not moved";
}

// A control names the job's run machine from the record of the list it
// was chosen in: a queued job that the job list does not hold (beyond its
// job cap, say) still names the machine its queue record gives.
TEST(ControlRequests, QueueAndMachineComeFromTheChosenList) {
  common::TAV_QUEUEJOB_INFO rec{};
  // The record states its own size, as a record from the service does; the decoder is given the
  // bytes, their length and the number of records.
  rec.Size = static_cast<common::LONG>(common::kQueueJobInfoSize);
  rec.JobNo = 12;
  rec.State = 1;
  common::SetFieldText(rec.QueueName, "Q1");
  common::SetFieldText(rec.ExecMachine, "RUNNER2");
  std::vector<QueueEntry> decoded;
  ASSERT_EQ(DecodeQueueRecords(reinterpret_cast<const unsigned char*>(&rec), sizeof rec, 1, &decoded), Decode::Ok);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].machine, "RUNNER2");
  // Refers into the vector, so the vector must not be changed while the cases below use the
  // pointer to it.
  const QueueEntry& queued = decoded[0];
  JobEntry listed;
  listed.job_no = 12;
  listed.runner = "RUNNER1";
  // For a job in both lists the machine follows the list it was chosen in: RUNNER2 from the queue
  // list, RUNNER1 from the job list. The queue name comes from the queue entry in both cases and
  // is empty without one. Missing entries give empty names and no failure, as a job may leave the
  // lists between the choice and the request.
  struct Case {
    const char* name;
    Control what;
    bool queue_list;
    const QueueEntry* q;
    const JobEntry* j;
    const char* queue;
    const char* machine;
  } const kCases[] = {
      {"force end in a queue list, job not listed", Control::Kill, true, &queued, nullptr, "Q1", "RUNNER2"},
      {"force end in a queue list, job listed too", Control::Kill, true, &queued, &listed, "Q1", "RUNNER2"},
      {"hold in a queue list", Control::Hold, true, &queued, nullptr, "Q1", "RUNNER2"},
      {"force end in a job list", Control::Kill, false, &queued, &listed, "Q1", "RUNNER1"},
      {"pause in a job list, not queued", Control::Pause, false, nullptr, &listed, "", "RUNNER1"},
      {"gone from both lists", Control::Kill, true, nullptr, nullptr, "", ""},
  };
  for (const Case& c : kCases) {
    const ControlRequest r = ControlRequestOf(c.what, 12, c.queue_list, c.q, c.j);
    EXPECT_EQ(r.what, c.what) << c.name;
    EXPECT_EQ(r.job_no, 12u) << c.name;
    EXPECT_EQ(r.queue, c.queue) << c.name;
    EXPECT_EQ(r.machine, c.machine) << c.name;
  }
}

TEST(KeyChordsOfTheFrame, DeleteAndHomeOnlyWithShiftAndEscape) {
  // The object remembers whether Escape is down. D and H act while it is held and Shift is pressed
  // with them, so one key hit by mistake neither releases all jobs nor disconnects.
  KeyChords k;
  EXPECT_EQ(k.Key('D', true), KeyChords::None);
  k.Escape(true);
  EXPECT_EQ(k.Key('D', false), KeyChords::None);
  EXPECT_EQ(k.Key('D', true), KeyChords::ReleaseAll);
  EXPECT_EQ(k.Key('H', true), KeyChords::Disconnect);
  k.Escape(false);
  EXPECT_EQ(k.Key('H', true), KeyChords::None);
}

}  // namespace
}  // namespace monitor

namespace monitor {
namespace {

// A typed month and day is stored as the latest such date not after today;
// the search compares month, day, hour and minute alone, so "from 12/31
// 22:00" finds the last hours of any year's 31 December, not the first of
// the new year.
TEST(MonitorSearchDates, ATypedDateIsTheLatestSuchDateNotAfterToday) {
  // Today itself counts, so 12/31 on 31 December stays in that year. A leap day goes back to the
  // last year that has one and has passed: 2024 seen from June 2026 and also from 28 February
  // 2028, but 2028 from 1 March of that year.
  struct Case {
    const char* what;
    int month, day;
    CalendarDay today;
    int year;
  };
  const Case kCases[] = {
      {"12/31 on 1 January: the year before", 12, 31, {2026, 1, 1}, 2025},
      {"12/31 on 12/31: today", 12, 31, {2026, 12, 31}, 2026},
      {"an earlier day of the year", 1, 2, {2026, 6, 15}, 2026},
      {"a later day of the year: last year's", 6, 16, {2026, 6, 15}, 2025},
      {"a leap day: the latest leap year's", 2, 29, {2026, 6, 15}, 2024},
      {"a leap day of this leap year", 2, 29, {2028, 3, 1}, 2028},
      {"a leap day not yet come in a leap year", 2, 29, {2028, 2, 28}, 2024},
  };
  for (const Case& c : kCases) EXPECT_EQ(ConditionYear(c.month, c.day, c.today), c.year) << c.what;

  // Makes a job's start time from local time, since the typed condition is local time too. An
  // isdst of -1 lets mktime find out about summer time itself; a fixed 0 could move the result by
  // an hour.
  const auto at = [](int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return static_cast<DWORD>(std::mktime(&tm));
  };
  struct Job {
    DWORD start;
    bool found;
  };
  // The comparison takes month, day, hour and minute, never the year.
  const Job kJobs[] = {
      {at(2026, 1, 1, 0, 30), false},    // 01/01 sorts before 12/31
      {at(2025, 12, 31, 22, 30), true},  // New Year's Eve, after 22:00
      {at(2025, 12, 31, 21, 0), false},  // before 22:00
      {at(2024, 12, 31, 23, 0), true},   // a year earlier: the same day and a later time
  };
  SearchForm f;
  f.start = {true, false, false, "12", "31", "22", "00", 1};  // から
  const FormResult r = BuildCondition(f, ListType::Jobs, CalendarDay{2026, 1, 1});
  ASSERT_EQ(r.message, 0);
  // The condition is "from 12/31 22:00". A start on 12/31 at 22:30 passes and one at 21:00 does
  // not; 01/01 00:30 is later in time but smaller as month and day, so it does not match.
  for (const Job& j : kJobs) {
    JobEntry e;
    e.state = 1;
    e.start = j.start;
    EXPECT_EQ(Matches(r.condition, e), j.found) << j.start;
  }
  // Until 01/01 01:00 on 1 January: New Year's Eve's 12/31 sorts after it.
  f.start = {true, false, false, "01", "01", "01", "00", 2};  // まで
  const FormResult until = BuildCondition(f, ListType::Jobs, CalendarDay{2026, 1, 1});
  // The border is 01/01 01:00. 00:59 lies before it and 01:30 behind it, while 12/31 22:30 is the
  // larger month and day and is left out, although that moment came first.
  JobEntry e;
  e.state = 1;
  e.start = at(2025, 12, 31, 22, 30);
  EXPECT_FALSE(Matches(until.condition, e));
  e.start = at(2026, 1, 1, 0, 59);
  EXPECT_TRUE(Matches(until.condition, e));
  e.start = at(2026, 1, 1, 1, 30);
  EXPECT_FALSE(Matches(until.condition, e));
}

}  // namespace
}  // namespace monitor
