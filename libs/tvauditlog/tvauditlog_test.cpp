/*
 * Checks the line and file-name helpers directly, then drives the exports the way a service would.
 * AuditLogTest puts Sox values into the registry before each test; the library picks them up at
 * the next call, writes below the test's folder, and the tests read back the file that
 * TvAuditGetFileState names. The component and the stop handler are state of the whole process,
 * not of a test, so SetUp names the component again and the test that installs a handler takes it
 * out.
 */
#include "libs/tvauditlog/tvauditlog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/tvauditlog/audit_format.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace {

using platform::DWORD;

TEST(AuditFormat, MasksPasswordValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Both sides of an arrow are masked, since the old value is as secret as the new one. The name
  // is matched in either case, a name without a value ("PWD") stays as it is, and a missing
  // closing bracket masks the rest of the text rather than letting it through.
  const Case kCases[] = {
      {"AuthStr(secret⇒other)", "AuthStr(****⇒****)"},
      {"authstr(secret)", "authstr(****)"},
      {"DSN(a⇒b) AuthStr(x⇒y)", "DSN(a⇒b) AuthStr(****⇒****)"},
      {"UserPassword=abc,Name=x", "UserPassword=****,Name=x"},
      {"パスワード(abc⇒def)", "パスワード(****⇒****)"},
      {"SoxTrace(する⇒しない)", "SoxTrace(する⇒しない)"},
      {"PWD", "PWD"},
      {"AuthStr(unterminated", "AuthStr(****"},
  };
  for (const Case& c : kCases) EXPECT_EQ(tvaudit::MaskSecrets(c.in), c.out) << c.in;
}

TEST(AuditFormat, EntryIsOneCsvLineOfFiveFields) {
  // The CR and the LF become one blank each, hence two blanks in "act  ion". A quote inside a
  // field is doubled, and the field is then put in quotes.
  std::string line = tvaudit::FormatEntry(0, 7, "user,1", "12", "act\r\nion", "say \"hi\"");
  // The search begins at the milliseconds (7 is padded to ".007"), so the date and time before
  // them are not compared.
  EXPECT_NE(line.find(".007,\"user,1\",12,act  ion,\"say \"\"hi\"\"\"\r\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find("HOST"), std::string::npos);
}

// A field's controls other than its line ends (which are blanks) are
// shown as ^X: no escape sequence of a user's text reaches the terminal of
// an administrator who reads the log.
TEST(AuditFormat, AFieldsControlsAreShown) {
  // The shown letter is the control's code with bit 0x40 flipped: 0x1b gives 0x5b "[", 0x07 gives
  // 0x47 "G" and 0x7f gives 0x3f "?". A tab is kept, and the line feed at the end of the option is
  // a blank.
  std::string line = tvaudit::FormatEntry(0, 7, "u\x1b]0;t\x07", "q\tr", "a\x1b[2J", "o\x7f\n");
  EXPECT_NE(line.find(".007,u^[]0;t^G,q\tr,a^[[2J,o^? \r\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

// What the writer formats, the reader gives back (line breaks as blanks,
// secrets masked); the reader also takes lines of other hands and of the
// earlier seven-field form.
TEST(AuditFormat, EntriesReadBackAsTheyWereWritten) {
  struct Written {
    const char *user, *target, *action, *option;
    tvaudit::Entry want;  // stamp left out
  };
  const Written kWritten[] = {
      {"root", "Q1", "ジョブキュー設定", "状態(開⇒閉)", {"", "root", "Q1", "ジョブキュー設定", "状態(開⇒閉)"}},
      {"", "", "TavoWatchサービス開始", "", {"", "", "", "TavoWatchサービス開始", ""}},
      {"a,b", "\"q\"", "x\ny", "p, \"q\"", {"", "a,b", "\"q\"", "x y", "p, \"q\""}},
      {"u", "L", "E", "S", {"", "u", "L", "E", "S"}},
      {"u", "t", "設定", "AuthStr(a⇒b)", {"", "u", "t", "設定", "AuthStr(****⇒****)"}},
  };
  for (const Written& w : kWritten) {
    std::string line = tvaudit::FormatEntry(86400, 123, w.user, w.target, w.action, w.option);
    ASSERT_GE(line.size(), 2u);
    // ParseEntry takes a line without its end, so the CR LF is cut off first.
    tvaudit::Entry e = tvaudit::ParseEntry(std::string_view(line).substr(0, line.size() - 2));
    // Date (10), blank (1), time (8) and ".mmm" (4) make 23 characters; the milliseconds start at
    // 19. The stamp is then cleared to match the empty one in `want`.
    EXPECT_EQ(e.stamp.size(), 23u) << e.stamp;
    EXPECT_EQ(e.stamp.substr(19), ".123");
    e.stamp.clear();
    EXPECT_EQ(e, w.want) << line;
  }
  struct Read {
    const char* line;
    tvaudit::Entry want;
  };
  // Missing fields read as empty and surplus ones are dropped. Seven fields alone do not make the
  // earlier form: the third must also be a component letter, so "d,u,X,a,o,6,7" is read as five
  // fields with two too many. Text after a closing quote is joined to its field.
  const Read kRead[] = {
      {"2026/12/15 10:00:02,root,,stop", {"2026/12/15 10:00:02", "root", "", "stop", ""}},
      {"d,u,t,a,o,extra,more", {"d", "u", "t", "a", "o"}},
      {"d,\"a,b\"x,t", {"d", "a,bx", "t", "", ""}},
      {"", {"", "", "", "", ""}},
      // The earlier form: date, computer, component, then the five.
      {"2026/12/19 15:37:51.908,VM,L,root,VM,ジョブキュー設定,状態(開⇒閉)",
       {"2026/12/19 15:37:51.908", "root", "VM", "ジョブキュー設定", "状態(開⇒閉)"}},
      {"d,HOST,S,u,\"t,1\",a,", {"d", "u", "t,1", "a", ""}},
      {"d,u,X,a,o,6,7", {"d", "u", "X", "a", "o"}},
  };
  for (const Read& r : kRead) EXPECT_EQ(tvaudit::ParseEntry(r.line), r.want) << r.line;
}

TEST(AuditFormat, RotateTimeAndFileNames) {
  struct Case {
    const char* text;
    bool ok;
    int h, m;
  };
  // Single digits are accepted ("7:5"); an hour of 24, a lone number and letters are refused.
  const Case kCases[] = {{"00:00", true, 0, 0},  {"23:59", true, 23, 59}, {"7:5", true, 7, 5},
                         {"24:00", false, 0, 0}, {"12", false, 0, 0},     {"aa:bb", false, 0, 0}};
  for (const Case& c : kCases) {
    tvaudit::Settings st;
    EXPECT_EQ(tvaudit::ParseRotateTime(c.text, &st), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(st.rotate_hour, c.h);
      EXPECT_EQ(st.rotate_minute, c.m);
    }
  }
  std::time_t now = std::time(nullptr);
  std::string name = tvaudit::FileNameFor("S", now, 3);
  EXPECT_TRUE(tvaudit::IsComponentFileName(name, "S"));
  EXPECT_FALSE(tvaudit::IsComponentFileName(name, "L"));
  std::time_t back = 0;
  // The number 3 in the name does not disturb the parse: the start time comes back to the second.
  ASSERT_TRUE(tvaudit::ParseFileName(name, &back));
  EXPECT_EQ(back, now);
  // Names sort in start order, the numbered ones after their first.
  EXPECT_LT(tvaudit::FileNameFor("L", now, 0), tvaudit::FileNameFor("L", now, 1));
  // CurrentFile takes the last name in sorted order as the current file, so even 999, the highest
  // number NewFile tries, has to sort before the first name of the next second.
  EXPECT_LT(tvaudit::FileNameFor("L", now, 999), tvaudit::FileNameFor("L", now + 1, 0));
}

TEST(AuditFormat, SwitchByDateAndSize) {
  std::time_t now = std::time(nullptr);
  std::time_t point = tvaudit::LastRotationPoint(now, 0, 0);
  ASSERT_LE(point, now);
  // Two days is a wide bound: a local day of 25 hours at a clock change passes too.
  ASSERT_GT(point, now - 2 * 86400);
  const std::uint64_t mb = 1048576;
  struct Case {
    DWORD mode;
    std::time_t started;
    std::uint64_t size;
    bool expect;
  };
  // The entry is 100 bytes, and the rows lie around the 10 MB limit that the default settings have
  // to give. In mode 2, 10 MB - 200 + 100 stays below it; in mode 3, 10 MB - 50 + 100 goes past
  // it. Mode 1 ignores even 20 MB, mode 2 ignores the date, and a file started exactly at the
  // rotation point is not switched.
  const Case kCases[] = {
      {1, point - 1, 0, true},  {1, point, 0, false},           {1, point, 20 * mb, false},
      {2, point - 1, 0, false}, {2, point, 10 * mb, true},      {2, point, 10 * mb - 200, false},
      {3, point - 1, 0, true},  {3, point, 10 * mb - 50, true}, {3, point, 0, false},
  };
  for (const Case& c : kCases) {
    tvaudit::Settings st;
    st.rotate_mode = c.mode;
    EXPECT_EQ(tvaudit::NeedsSwitch(st, c.started, now, c.size, 100), c.expect) << c.mode << " " << c.size;
  }
}

class AuditLogTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    // The folder is not made here; TvAuditStart or the first entry makes it.
    folder_ = tmp() + "/sox/";
    Set("SoxTrace", 1);
    // One retry after 1 ms: a write that cannot succeed is tried twice and fails quickly.
    Set("SoxRetryCount", 1);
    Set("SoxRetryInterval", 1);
    SetText("SoxLogPath", folder_);
    // Needed for each test, because a test that writes as "S" leaves that name behind in the
    // process.
    TvAuditSetComponent("L");
  }
  // LoadSettings keeps its copy while the registry's stamp is unchanged, so a value set here
  // reaches the library's next call. A failed ASSERT leaves this helper, not the test that called
  // it.
  void Set(const char* name, DWORD v) {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVOPSVC\\INITINFO"), 0u);
    ASSERT_EQ(key.SetDword(name, v), 0u);
  }
  void SetText(const char* name, const std::string& v) {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVOPSVC\\INITINFO"), 0u);
    ASSERT_EQ(key.SetString(name, v), 0u);
  }
  DWORD Get(const char* name) {
    platform::RegKey key;
    // Differs from the 2 and 0 the tests expect, so a value that was never stored in `v` cannot
    // pass for either.
    DWORD v = 0xDEAD;
    (void)key.Open(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVOPSVC\\INITINFO");
    (void)key.GetDword(name, &v);
    return v;
  }
  std::string CurrentPath(const char* c = "L") {
    // TvAuditGetFileState copies up to 260 bytes and adds a NUL, so 261 is the least size that
    // holds every result.
    char path[261] = {};
    if (TvAuditGetFileState(c, path, nullptr, nullptr) == 0) return {};
    return path;
  }
  std::string folder_;
};

TEST_F(AuditLogTest, WritesEntriesAndReportsTheCurrentFile) {
  ASSERT_EQ(TvAuditStart(), 1);
  EXPECT_EQ(TvAuditWrite("", "", "TavoWatchサービス開始", ""), 1);
  EXPECT_EQ(TvAuditWrite("admin", "QUEUE1", "変更", "AuthStr(a⇒b)"), 1);
  std::string path = CurrentPath();
  ASSERT_FALSE(path.empty());
  std::string text = tvtest::ReadFile(path);
  // The three commas close the stamp, the empty user and the empty target.
  EXPECT_NE(text.find(",,,TavoWatchサービス開始,\r\n"), std::string::npos);
  EXPECT_NE(text.find(",admin,QUEUE1,変更,AuthStr(****⇒****)\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a⇒b"), std::string::npos);
  char p[261];
  std::uint64_t created = 0, size = 0;
  ASSERT_EQ(TvAuditGetFileState("L", p, &created, &size), 1);
  EXPECT_EQ(size, text.size());
  // The creation time comes from the file's name in whole seconds, so it may lie a little before
  // now. File times count 100 ns steps: 600 s times 10,000,000 allows ten minutes.
  std::uint64_t now_ft = tvaudit::FileTimeFromUnix(std::time(nullptr));
  EXPECT_LE(created, now_ft);
  EXPECT_GT(created + 600ull * 10000000ull, now_ft);
  // "S" is a component without a file yet, while "X" is refused before the folder is looked at;
  // both give 0.
  EXPECT_EQ(TvAuditGetFileState("S", p, &created, &size), 0);
  EXPECT_EQ(TvAuditGetFileState("X", p, &created, &size), 0);
}

// The folder's lock decides when each writer may append: its file is the
// writer's alone (0600), also where an earlier version left it readable,
// so that no reader's descriptor can hold the lock against the writers.
TEST_F(AuditLogTest, TheFoldersLockFileIsTheWritersAlone) {
  ASSERT_EQ(TvAuditWrite("u", "t", "first", "o"), 1);
  const std::string path = CurrentPath();
  ASSERT_FALSE(path.empty());
  const std::string lock = path.substr(0, path.rfind('/')) + "/.SOXL.lock";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0) << lock;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The mode passed to open counts only when the file is created, so the next entry has to narrow
  // the mode of a lock file that already exists.
  ASSERT_EQ(::chmod(lock.c_str(), 0640), 0);
  ASSERT_EQ(TvAuditWrite("u", "t", "second", "o"), 1);
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AuditLogTest, SwitchedOffWritesNothing) {
  Set("SoxTrace", 0);
  // With the log off the call reports success before it takes a lock or makes the folder.
  EXPECT_EQ(TvAuditWrite("u", "t", "a", "o"), 1);
  EXPECT_TRUE(CurrentPath().empty());
}

TEST_F(AuditLogTest, RenewSwitchesOwnFileAndLeavesOthersPending) {
  ASSERT_EQ(TvAuditWrite("u", "", "one", ""), 1);
  std::string first = CurrentPath();
  // Bits 3 split into own = 1, switched at once, and others = 2, which is stored: (0 & ~1) | 2 =
  // 2. If both files start within one second, the second one gets a number and sorts after the
  // first.
  ASSERT_NE(TvAuditRenew(1 | 2), 0);
  std::string second = CurrentPath();
  EXPECT_NE(first, second);
  EXPECT_EQ(Get("SoxTraceRenew"), 2u);  // the schedule service's switch waits for it
  ASSERT_EQ(TvAuditWrite("u", "", "two", ""), 1);
  EXPECT_EQ(tvtest::ReadFile(second).find("two") != std::string::npos, true);
  EXPECT_EQ(tvtest::ReadFile(first).find("two"), std::string::npos);

  // The schedule service takes its pending switch at its next entry.
  TvAuditSetComponent("S");
  // The pending 2 matches the bit of "S", so this entry starts a new file. The bit is cleared
  // after the line is written, so a failed write would leave the request pending.
  ASSERT_EQ(TvAuditWrite("u", "", "s1", ""), 1);
  EXPECT_EQ(Get("SoxTraceRenew"), 0u);
  EXPECT_FALSE(CurrentPath("S").empty());
}

// Each child has its own copy of the library's mutex after the fork, so the flock on the folder's
// lock file is what keeps the lines apart here.
TEST_F(AuditLogTest, ConcurrentProcessesNeverMixLines) {
  constexpr int kProcs = 4, kEach = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child repeats a letter of its own 300 times, so a torn or mixed line shows as a wrong
      // length or a second letter.
      std::string opt(300, static_cast<char>('a' + p));
      int bad = 0;
      for (int i = 0; i < kEach; ++i) bad += TvAuditWrite("u", "", "act", opt.c_str()) != 1;
      ::_exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // All children share one file: 160 entries of about 333 bytes are some 53 KB, far from a limit
  // counted in megabytes.
  std::string text = tvtest::ReadFile(CurrentPath());
  int lines = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    // The option holds no comma, so the last comma of the line is the one before it.
    std::size_t comma = line.rfind(',');
    std::string opt = line.substr(comma + 1);
    ASSERT_EQ(opt.size(), 300u);
    EXPECT_EQ(opt, std::string(300, opt[0]));
    ++lines;
    at = end + 2;
  }
  EXPECT_EQ(lines, kProcs * kEach);
}

std::atomic<int> g_stops{0};
// StopHost calls the handler while TvAuditWrite holds the library's mutex, so a handler must not
// call an export that takes it.
void CountStop(void*) { ++g_stops; }

TEST_F(AuditLogTest, UnwritableLogStopsTheServiceOnlyWhenAsked) {
  // A file where the folder should be: nothing can be written there.
  tvtest::WriteFile(tmp() + "/blocked", "x");
  SetText("SoxLogPath", tmp() + "/blocked/");
  // Set before SoxServiceOption becomes 1: without a handler, StopHost would send SIGTERM to the
  // test program itself.
  TvAuditSetStopHandler(&CountStop, nullptr);
  g_stops = 0;
  Set("SoxServiceOption", 0);
  EXPECT_EQ(TvAuditWrite("u", "", "a", ""), 0);
  EXPECT_EQ(g_stops.load(), 0);
  Set("SoxServiceOption", 1);
  EXPECT_EQ(TvAuditWrite("u", "", "a", ""), 0);
  // One stop, although the line was tried twice: StopHost runs after the last retry. It also marks
  // the stop as sent, and no further one follows until TvAuditEnd.
  EXPECT_EQ(g_stops.load(), 1);
  TvAuditSetStopHandler(nullptr, nullptr);
}

TEST(AuditOrdinals, NamesOfTheFiveOrdinals) {
  EXPECT_STREQ(TvAuditOrdinalName(1), "TvAuditStart");
  EXPECT_STREQ(TvAuditOrdinalName(2), "TvAuditWrite");
  EXPECT_STREQ(TvAuditOrdinalName(3), "TvAuditGetFileState");
  EXPECT_STREQ(TvAuditOrdinalName(4), "TvAuditRenew");
  EXPECT_STREQ(TvAuditOrdinalName(6), "TvAuditEnd");
  // The numbering has a gap at 5, which falls to the default case.
  EXPECT_EQ(TvAuditOrdinalName(5), nullptr);
}

}  // namespace
