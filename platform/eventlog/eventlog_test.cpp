/*
 * Checks the event log end to end against a machine root made for the test: records are written
 * through EventSource, read back through EventLogReader, and compared field by field with the
 * table they came from. Because the log starts empty, table row i is expected as record i + 1, and
 * several tests build on that numbering. Steps that need another process, user or group run in a
 * child that reports through its exit status, usually the number of the step that failed, and the
 * parent does the gtest checks. The tests that switch users need root and the test accounts, and
 * some of them run a set-group-id copy of the helper placed in the temporary folder.
 */
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

// One report to write, and at the same time the expected content of the record read back.
struct Report {
  WORD type;
  WORD category;
  DWORD id;
  std::vector<std::string> strings;
  std::string data;
};

// The order matters: row 0 must come back as record 1 and row 4 as record 5. The rows cover ten
// strings, no strings at all, empty strings in the middle and at the end, and multi-byte text. The
// binary data begins with a zero byte, so its length is given; without it the string would end up
// empty.
const Report kReports[] = {
    {EVENTLOG_ERROR_TYPE,
     0,
     0xE0000514,
     {"TAVO/TavoWatch サービス", "O300", "2", "3", "4", "5", "6", "7", "8", "10 個目"},
     ""},
    {EVENTLOG_WARNING_TYPE, 3, 0xA000070F, {"TAVO/TavoWatch サービス", "Q1", "90"}, ""},
    {EVENTLOG_INFORMATION_TYPE, 0, 0x600013EC, {}, std::string("\x00\x01\xFF\x5C", 4)},
    {EVENTLOG_AUDIT_SUCCESS, 0, 0x20031069, {"セキュリティ", "\\\\SERVER", "ユーザ\"u1\"", ""}, ""},
    {EVENTLOG_AUDIT_FAILURE, 0, 0xE0031069, {"セキュリティ", "", "", "QUEUE"}, ""},
};

// A pipe (read end, write end), closed on exec; each end closes with its
// holder. (Unused where the set-group-id helper's test is not built.)
[[maybe_unused]] bool MakePipe(UniqueFd (&ends)[2]) {
  // On failure the two ends are left as they were. Close-on-exec keeps both ends out of the helper
  // program, so a pipe can reach end of file while the helper still runs.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends[0] = UniqueFd(fds[0]);
  ends[1] = UniqueFd(fds[1]);
  return true;
}

class EventLogTest : public tvtest::MachineRootTest {
 protected:
  // Writes the whole table in order through one source; the source's registration picks the log. A
  // failed ASSERT here leaves only this function, and the calling test goes on.
  void WriteAll(const char* source) {
    EventSource src;
    ASSERT_EQ(src.Register("", source), ERROR_SUCCESS);
    for (const Report& r : kReports) {
      // The size goes with the pointer, so data holding zero bytes is written whole, and an empty
      // string gives size 0.
      ASSERT_EQ(src.Report(r.type, r.category, r.id, r.strings, r.data.data(), static_cast<DWORD>(r.data.size())),
                ERROR_SUCCESS);
    }
  }
  // Holds only for a log that was empty before WriteAll, since the record number is derived from
  // the row: index 2 must be record 3.
  static void ExpectMatches(const EventRecord& rec, size_t index) {
    SCOPED_TRACE(index);
    const Report& r = kReports[index];
    EXPECT_EQ(rec.record_number, index + 1);
    EXPECT_EQ(rec.event_type, r.type);
    EXPECT_EQ(rec.category, r.category);
    EXPECT_EQ(rec.event_id, r.id);
    EXPECT_EQ(rec.strings, r.strings);
    EXPECT_EQ(rec.data, r.data);
  }
};

TEST_F(EventLogTest, WriteThenReadForwardsBackwardsAndBySeek) {
  // Registration has to come before the first report, or the source would count as unregistered
  // and its records would go to "Application".
  ASSERT_EQ(AddEventSource("System", "tvopsvc"), ERROR_SUCCESS);
  // The lookup ignores case: the source was registered in lower case.
  EXPECT_EQ(EventSourceLog("TVOPSVC"), "System");
  EXPECT_EQ(EventSourceLog("unregistered"), "Application");
  WriteAll("tvopsvc");

  EventLogReader reader;
  // Opened in lower case on purpose; the records must still carry the log's proper name, "System".
  ASSERT_EQ(reader.Open("", "system"), ERROR_SUCCESS);
  DWORD count = 0, oldest = 0;
  ASSERT_EQ(reader.GetNumberOfRecords(&count), ERROR_SUCCESS);
  ASSERT_EQ(reader.GetOldestRecord(&oldest), ERROR_SUCCESS);
  EXPECT_EQ(count, std::size(kReports));
  EXPECT_EQ(oldest, 1u);

  EventRecord rec;
  // Taken after the writes, so the difference below is the age of the records, with 60 seconds
  // allowed for a slow machine.
  const time_t now = std::time(nullptr);
  for (size_t i = 0; i < std::size(kReports); ++i) {
    ASSERT_EQ(reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_SUCCESS);
    ExpectMatches(rec, i);
    EXPECT_EQ(rec.source, "tvopsvc");
    EXPECT_EQ(rec.log, "System");
    EXPECT_EQ(rec.computer, ComputerName());
    EXPECT_EQ(rec.uid, ::getuid());
    EXPECT_EQ(rec.user, ::getpwuid(::getuid())->pw_name);
    EXPECT_LE(std::labs(static_cast<long>(rec.time_written) - now), 60);
    // A report made directly by this process has one time for both fields.
    EXPECT_EQ(rec.time_generated, rec.time_written);
  }
  // Reading past the newest record is a result of its own, not a repeat of the last record.
  EXPECT_EQ(reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_HANDLE_EOF);

  EventLogReader back;
  ASSERT_EQ(back.Open("", "System"), ERROR_SUCCESS);
  // The unsigned index is tested before it is lowered, so the body sees 4, 3, 2, 1, 0 and the loop
  // ends without wrapping. The first backwards read must therefore give record 5.
  for (size_t i = std::size(kReports); i-- > 0;) {
    ASSERT_EQ(back.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, &rec), ERROR_SUCCESS);
    ExpectMatches(rec, i);
  }
  EXPECT_EQ(back.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, &rec), ERROR_HANDLE_EOF);

  // One read and its expected outcome; the last field is the record number to get and is looked at
  // only when the read succeeds.
  struct Case {
    DWORD flags;
    DWORD record;
    DWORD result;
    DWORD got;
  };
  // The rows share one reader and depend on their order, because a seek moves the position that
  // the next sequential read goes on from: seek to 3, then forwards gives 4; seek to 2, then
  // backwards gives 1. The last three must be refused: a record that is not there, seek and
  // sequential together, and no direction.
  const Case kCases[] = {
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 3, ERROR_SUCCESS, 3},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, ERROR_SUCCESS, 4},
      {EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 2, ERROR_SUCCESS, 2},
      {EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, ERROR_SUCCESS, 1},
      {EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 99, ERROR_INVALID_PARAMETER, 0},
      {EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 1, ERROR_INVALID_PARAMETER, 0},
      {EVENTLOG_SEQUENTIAL_READ, 0, ERROR_INVALID_PARAMETER, 0},
  };
  EventLogReader seek;
  ASSERT_EQ(seek.Open("", "System"), ERROR_SUCCESS);
  for (const Case& c : kCases) {
    // Packs both inputs into one number for the failure text: flags 6 with record 3 show as 6003.
    SCOPED_TRACE(c.flags * 1000 + c.record);
    EventRecord r;
    EXPECT_EQ(seek.Read(c.flags, c.record, &r), c.result);
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(r.record_number, c.got);
    }
  }

  // The Application log is a log of its own.
  EventLogReader app;
  // Empty although "System" holds five records, so the first read is already at the end.
  ASSERT_EQ(app.Open("", "Application"), ERROR_SUCCESS);
  EXPECT_EQ(app.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_HANDLE_EOF);
  EXPECT_EQ(app.Open("\\\\OTHERHOST", "Application"), ERROR_BAD_NETPATH);
}

TEST_F(EventLogTest, BackupAndClear) {
  // This source is not registered, so its records land in "Application".
  WriteAll("TAVO");
  EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), ERROR_SUCCESS);
  const std::string file = tmp() + "/app.evb";
  ASSERT_EQ(reader.Backup(file), ERROR_SUCCESS);
  // The second call must refuse the existing file and not overwrite it; the file is read again
  // below and must still hold all five records.
  EXPECT_EQ(reader.Backup(file), ERROR_ALREADY_EXISTS);

  const std::string cleared = tmp() + "/cleared.evb";
  // The clear goes through the reader that is asked for the count next: the handle that cleared
  // the log stays usable and sees it empty.
  ASSERT_EQ(reader.Clear(cleared), ERROR_SUCCESS);
  // Starts at a value that cannot be right, so that the 0 below must come from the call.
  DWORD count = 99;
  ASSERT_EQ(reader.GetNumberOfRecords(&count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);

  // Opened after the first clear, so this handle is up to date until the second clear further
  // down. It reads one record first, to show that it worked before it went stale.
  EventLogReader stale;
  ASSERT_EQ(stale.Open("", "Application"), ERROR_SUCCESS);
  EventSource src;
  ASSERT_EQ(src.Register("", "TAVO"), ERROR_SUCCESS);
  ASSERT_EQ(src.Report(EVENTLOG_INFORMATION_TYPE, 0, 1, {"after"}), ERROR_SUCCESS);
  EventRecord rec;
  ASSERT_EQ(stale.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_SUCCESS);
  EXPECT_EQ(rec.record_number, 1u) << "numbers start again after a clear";
  EventLogReader other;
  ASSERT_EQ(other.Open("", "Application"), ERROR_SUCCESS);
  // Cleared through a different handle, which is what makes the first one stale.
  ASSERT_EQ(other.Clear(), ERROR_SUCCESS);
  // The log is empty now, but the reader must be told that it changed under it; a plain end of
  // file would hide the clear.
  EXPECT_EQ(stale.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_EVENTLOG_FILE_CHANGED);

  // Both files must hold the same five records: one was written by Backup, the other by Clear just
  // before it emptied the log.
  for (const std::string& f : {file, cleared}) {
    SCOPED_TRACE(f);
    EventLogReader b;
    ASSERT_EQ(b.OpenBackup("", f), ERROR_SUCCESS);
    EXPECT_EQ(b.log(), "Application");
    for (size_t i = 0; i < std::size(kReports); ++i) {
      ASSERT_EQ(b.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_SUCCESS);
      ExpectMatches(rec, i);
    }
    EXPECT_EQ(b.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_HANDLE_EOF);
    // A backup is read-only, so clearing it is refused as a wrong handle even for an
    // administrator.
    EXPECT_EQ(b.Clear(), ERROR_INVALID_HANDLE);
  }
  EventLogReader none;
  EXPECT_NE(none.OpenBackup("", tmp() + "/missing.evb"), ERROR_SUCCESS);
}

// Five processes write 40 records each to one log at the same time. The result must be 200 records
// numbered 1 to 200 without a gap, with each pair of child and counter present.
TEST_F(EventLogTest, ConcurrentWritersLoseNothing) {
  constexpr int kChildren = 5;
  constexpr int kEach = 40;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      EventSource src;
      // The count of failures becomes the exit status, which keeps only 8 bits. At worst it is 50
      // + 40 = 90, so it cannot wrap round to 0 and pass for success.
      int failures = src.Register("", "TAVO") == ERROR_SUCCESS ? 0 : 50;
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::string> s = {std::to_string(c), std::to_string(i)};
        if (src.Report(EVENTLOG_INFORMATION_TYPE, 0, 7, s) != ERROR_SUCCESS) ++failures;
      }
      // Leaves without running destructors or the fixture's teardown, which belong to the parent.
      _exit(failures);
    }
    pids.push_back(pid);
  }
  // All writers must have ended before the log is read, or the reader could meet the end too
  // early.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), ERROR_SUCCESS);
  // Indexed by child, then by that child's counter, the two strings of each record.
  std::vector<std::vector<bool>> seen(kChildren, std::vector<bool>(kEach, false));
  EventRecord rec;
  DWORD expect = 1;
  while (reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec) == ERROR_SUCCESS) {
    // Numbers must follow each other without gaps, whichever child wrote the record.
    EXPECT_EQ(rec.record_number, expect++);
    ASSERT_EQ(rec.strings.size(), 2u);
    seen[std::stoul(rec.strings[0])][std::stoul(rec.strings[1])] = true;
  }
  // The counter stands one past the last record, so 200 records leave it at 201. Together with the
  // table of pairs this also rules out duplicates: 200 records have to fill 200 places.
  EXPECT_EQ(expect - 1, DWORD{kChildren * kEach});
  for (const auto& row : seen) {
    for (bool b : row) EXPECT_TRUE(b);
  }
}

TEST_F(EventLogTest, DamagedFileIsReportedWithItsName) {
  const std::string file = root() + "/eventlog.db";
  // The empty file matters by itself: SQLite takes a file of zero length for a new, empty
  // database, yet here it has to be reported as damaged.
  const char* kContents[] = {"", "this is not a database at all, only text that looks wrong"};
  for (const char* content : kContents) {
    SCOPED_TRACE(content);
    // The empty content stays at zero bytes; the other one is padded with 5000 more characters.
    tvtest::WriteFile(file, std::string(content) + std::string(content[0] ? 5000 : 0, 'x'));
    int rc = tvtest::RunInChild([&]() -> int {
      EventSource src;
      // Registering must succeed even now; the damage shows at the first report and at the open.
      if (src.Register("", "TAVO") != ERROR_SUCCESS) return 1;
      if (src.Report(EVENTLOG_ERROR_TYPE, 0, 1, {"x"}) != ERROR_EVENTLOG_FILE_CORRUPT) return 2;
      if (EventLogLastMessage().find(file) == std::string::npos) return 3;
      EventLogReader reader;
      if (reader.Open("", "Application") != ERROR_EVENTLOG_FILE_CORRUPT) return 4;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(EventLogTest, MessageCatalogueFormatsRecords) {
  // The text has %10 before %3 to test that two digits are read as one number: taken as %1 and a
  // 0, it would give the first string again and not "ten".
  ASSERT_EQ(SetEventMessage("Application", "TAVO", 0xE0000514,
                            "%1: 標準出力ディレクトリにアクセスできない (%2) 100%% %10 %3"),
            ERROR_SUCCESS);
  EventRecord rec;
  rec.log = "Application";
  // Written in another case than the registered source; the text must be found all the same.
  rec.source = "tavo";
  rec.event_id = 0xE0000514;
  rec.strings = {"TAVO/TavoWatch サービス", "O400", "c", "4", "5", "6", "7", "8", "9", "ten"};
  std::string text;
  ASSERT_EQ(FormatEventMessage(rec, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "TAVO/TavoWatch サービス: 標準出力ディレクトリにアクセスできない (O400) 100% ten c");
  // With one string left, %2, %10 and %3 have nothing to stand for and stay in the text as
  // written, while %% still becomes a single percent sign.
  rec.strings.resize(1);
  ASSERT_EQ(FormatEventMessage(rec, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "TAVO/TavoWatch サービス: 標準出力ディレクトリにアクセスできない (%2) 100% %10 %3");
  // No text is stored for this id, so the fallback must name the id and list the string that is
  // left.
  rec.event_id = 0xE0000515;
  EXPECT_EQ(FormatEventMessage(rec, &text), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(text.find("0xE0000515"), std::string::npos);
  EXPECT_NE(text.find("TAVO/TavoWatch"), std::string::npos);
}

// A plain user writes Application records through the set-group-id helper,
// which records the real user; no log is open to that user for reading,
// an administrator reads them.
TEST_F(EventLogTest, PlainUserWritesThroughTheHelperAndReadsNoLog) {
  TV_REQUIRE(::geteuid() == 0) << "needs root to switch users";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime aborts in a set-group-id process and ignores its
  // options there, so the helper cannot run in this build.
  GTEST_SKIP() << "set-group-id helper cannot run under the address sanitizer";
#endif
  struct group* adm = ::getgrnam("tavoadm");
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && adm != nullptr) << "test users are missing";
  // Other users must be able to pass through the folder to start the helper in it.
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  const std::string helper = tmp() + "/tvp-eventlog";
  tvtest::WriteFile(helper, tvtest::ReadFile(BinDir() + "/tvp-eventlog"));
  // The owner is set before the mode, because a change of owner can clear the set-group-id bit of
  // a program.
  ASSERT_EQ(::chown(helper.c_str(), 0, adm->gr_gid), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 02755), 0);
  ::setenv("TAVO_EVENTLOG_HELPER", helper.c_str(), 1);
  {
    // The log files exist before users write (hostd or setup creates them).
    EventSource src;
    ASSERT_EQ(src.Register("", "TAVO"), ERROR_SUCCESS);
    // Root's report becomes record 1 and the plain user's below becomes record 2; the seeks at the
    // end rely on this.
    ASSERT_EQ(src.Report(EVENTLOG_INFORMATION_TYPE, 0, 1, {"root"}), ERROR_SUCCESS);
    EventLogReader sec;
    ASSERT_EQ(sec.Open("", "Security"), ERROR_SUCCESS);
  }
  ASSERT_EQ(AddEventSource("Security", "TavSecurity"), ERROR_SUCCESS);
  // Each return value names the step that failed, and 0 means that every step went as expected.
  int rc = tvtest::RunAs("tavouser", []() -> int {
    EventSource src;
    if (src.Register("", "TAVO") != ERROR_SUCCESS) return 1;
    if (src.Report(EVENTLOG_AUDIT_SUCCESS, 0, 0x20031069, {"セキュリティ", "", "", ""}) != ERROR_SUCCESS) {
      return 2;
    }
    EventSource sec;
    // Registering only looks up the log, so a plain user may do it even for "Security"; the
    // refusal comes with the report.
    if (sec.Register("", "TavSecurity") != ERROR_SUCCESS || sec.log() != "Security") return 3;
    if (sec.Report(EVENTLOG_AUDIT_SUCCESS, 0, 1, {}) != ERROR_ACCESS_DENIED) return 4;
    EventLogReader reader;
    if (reader.Open("", "Security") != ERROR_ACCESS_DENIED) return 5;
    // The records name users and commands: administrators only read them.
    DWORD opened = reader.Open("", "Application");
    // 6 means that the log opened, 7 that it was refused with some other error.
    if (opened != ERROR_ACCESS_DENIED) return opened == ERROR_SUCCESS ? 6 : 7;
    if (reader.Clear() == ERROR_SUCCESS) return 8;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step that failed";
  struct stat st {};
  for (const std::string& file : {root() + "/eventlog.db", root() + "/eventlog-security.db"}) {
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly read and write
    // for owner and group, with nothing for others.
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
    EXPECT_EQ(st.st_gid, adm->gr_gid) << file;
  }
  // This account is optional; without it the administrator's reading is checked only as root.
  if (::getpwnam("tavoadmin") != nullptr) {
    rc = tvtest::RunAs("tavoadmin", []() -> int {
      EventLogReader reader;
      if (reader.Open("", "Application") != ERROR_SUCCESS) return 1;
      DWORD count = 0;
      // One record from root and one from the plain user; the refused "Security" report must not
      // have been stored here either.
      if (reader.GetNumberOfRecords(&count) != ERROR_SUCCESS || count != 2) return 2;
      return 0;
    });
    EXPECT_EQ(rc, 0) << "an administrator cannot read the log";
  }
  EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), ERROR_SUCCESS);
  EventRecord rec;
  ASSERT_EQ(reader.Read(EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 2, &rec), ERROR_SUCCESS);
  EXPECT_EQ(rec.user, "tavouser");
  EXPECT_EQ(rec.uid, ::getpwnam("tavouser")->pw_uid);
  EXPECT_EQ(rec.event_type, EVENTLOG_AUDIT_SUCCESS);
  EXPECT_EQ(rec.strings.size(), 4u);
  EXPECT_TRUE(rec.plain_user);
  ASSERT_EQ(reader.Read(EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, &rec), ERROR_SUCCESS);
  EXPECT_FALSE(rec.plain_user) << "root's own record is marked";
  ::unsetenv("TAVO_EVENTLOG_HELPER");
}

// The set-group-id helper cannot run under the address sanitizer (its
// runtime aborts in such a process): built without it only.
#if !defined(__SANITIZE_ADDRESS__)
// Whether process pid holds a lock through one of its descriptors (its
// fdinfo lists it) or has a file of the event log's spool folder open.
bool HoldsLockOrSpool(pid_t pid) {
  // Gives a snapshot only: the process may take or drop a lock, or end, while its descriptors are
  // being listed.
  const std::string proc = "/proc/" + std::to_string(pid);
  // Skips the three standard descriptors and looks at 3 to 31.
  for (int fd = 3; fd < 32; ++fd) {
    char target[4096];
    // readlink adds no terminating zero, so the length it returns is used below. A descriptor that
    // is not open, or a process that has gone, gives an error and is passed over.
    const ssize_t n = ::readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)).find("eventlog-spool") != std::string::npos) return true;
    // The locks taken through a descriptor are listed with it.
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("lock:", 0) == 0) return true;
    }
  }
  return false;
}

// A plain user stops the set-group-id helper he started (SIGSTOP) while it
// holds what it holds on the log: root's own writes of the log go on, and
// his record still arrives once he lets it run.
TEST_F(EventLogTest, AStoppedHelperDelaysNoWriteOfTheLog) {
  TV_REQUIRE(::geteuid() == 0) << "needs root to switch users";
  struct group* adm = ::getgrnam("tavoadm");
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && adm != nullptr) << "test users are missing";
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  const std::string helper = tmp() + "/tvp-eventlog";
  tvtest::WriteFile(helper, tvtest::ReadFile(BinDir() + "/tvp-eventlog"));
  ASSERT_EQ(::chown(helper.c_str(), 0, adm->gr_gid), 0);
  ASSERT_EQ(::chmod(helper.c_str(), 02755), 0);
  {
    // A log of some size: the helper's open reads every page of it.
    EventSource src;
    ASSERT_EQ(src.Register("", "TAVO"), ERROR_SUCCESS);
    // 150 records of 65,536 bytes make about 9.8 million bytes, which stretches the helper's run
    // so that stops can fall inside it.
    const std::string big(kMaxEventData, '\x5A');
    for (int i = 0; i < 150; ++i) {
      ASSERT_EQ(src.Report(EVENTLOG_INFORMATION_TYPE, 0, 1, {"root"}, big.data(), kMaxEventData), ERROR_SUCCESS);
    }
  }
  EventRecord req;
  req.event_type = EVENTLOG_WARNING_TYPE;
  req.event_id = 0x600004B3;
  req.log = "Application";
  req.source = "TAVO";
  req.strings = {"his record"};
  const std::string request = tmp() + "/request";
  tvtest::WriteFile(request, EncodeHelperRequest(req));
  // The plain user opens the request himself to make it the helper's standard input, so others
  // need read access.
  ASSERT_EQ(::chmod(request.c_str(), 0644), 0);

  // He starts the helper, tells its pid, stops it when told to and lets
  // it go on when told again.
  auto run = [&](const std::function<bool(pid_t)>& stop_now) {
    // Two pipes keep the processes in step. Through "told" the user's process sends the helper's
    // pid and then a byte once it has dealt with the stop; through "go" the test sends one byte
    // for the stop and one for going on.
    UniqueFd told[2], go[2];
    if (!MakePipe(told) || !MakePipe(go)) return false;
    const pid_t user = tvtest::StartAs("tavouser", [&]() -> int {
      // Closes this process's copies of the ends it does not use. With its own writing end of "go"
      // still open, its reads would not see end of file when the test closes the other.
      told[0] = UniqueFd();
      go[1] = UniqueFd();
      // The helper is a child of the user's process and not of the test, so the pid goes through
      // the pipe and the wait for it happens here.
      const pid_t h = ::fork();
      if (h == 0) {
        const int in = ::open(request.c_str(), O_RDONLY | O_CLOEXEC);
        // dup2 gives a standard input that stays open across exec. The codes 90 and 91 tell a
        // failure to set up or start from the helper's own result.
        if (in < 0 || ::dup2(in, 0) != 0) ::_exit(90);
        ::setenv("TAVO_MACHINE_ROOT", root().c_str(), 1);
        ::execl(helper.c_str(), "tvp-eventlog", "write", static_cast<char*>(nullptr));
        ::_exit(91);
      }
      if (::write(told[1].get(), &h, sizeof h) != static_cast<ssize_t>(sizeof h)) return 1;
      char c;
      if (::read(go[0].get(), &c, 1) == 1) (void)::kill(h, SIGSTOP);
      (void)!::write(told[1].get(), &c, 1);
      if (::read(go[0].get(), &c, 1) == 1) (void)::kill(h, SIGCONT);
      int status = 0;
      if (::waitpid(h, &status, 0) != h || !WIFEXITED(status)) return 2;
      return WEXITSTATUS(status);
    });
    // With the test's copy of the writing end closed, the read below ends if the user's process
    // dies early, where it would otherwise block.
    told[1] = UniqueFd();
    go[0] = UniqueFd();
    pid_t h = 0;
    bool ok = user > 0 && ::read(told[0].get(), &h, sizeof h) == static_cast<ssize_t>(sizeof h);
    // In /proc/<pid>/stat the state follows the program name in brackets. The search is for the
    // last bracket, as a name may contain one itself; after it come a space and the state letter,
    // hence the 2. 'Z' is a process that has ended but has not been waited for.
    auto running = [h] {
      const std::string stat = tvtest::ReadFile("/proc/" + std::to_string(h) + "/stat");
      const size_t end = stat.rfind(')');
      return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    };
    // Polls without a pause, since a lock may be held only briefly. If the condition is not met
    // before the helper ends, the loop ends with it.
    while (ok && running() && !stop_now(h)) {
    }
    char c = 's';
    // The byte that comes back is sent after SIGSTOP, so root's write below starts only once the
    // stop has been requested.
    ok = ok && ::write(go[1].get(), &c, 1) == 1 && ::read(told[0].get(), &c, 1) == 1;
    // Root's write of the log, by a process of its own, while he holds it.
    EXPECT_EQ(tvtest::RunInChild([] {
                ::alarm(60);
                // The alarm ends this process after 60 seconds, so a write that blocks shows as a
                // failed child and does not hang the test.
                EventSource src;
                return src.Register("", "TAVO") == ERROR_SUCCESS &&
                               src.Report(EVENTLOG_INFORMATION_TYPE, 0, 2, {"root while stopped"}) == ERROR_SUCCESS
                           ? 0
                           : 1;
              }),
              0)
        << "root's write waited for the stopped helper";
    // The write stands before "ok" so that it is made even after an earlier failure; otherwise a
    // stopped helper would get no SIGCONT and the wait below would not end.
    ok = ::write(go[1].get(), &c, 1) == 1 && ok;
    go[1] = UniqueFd();
    EXPECT_EQ(tvtest::WaitChild(user), 0) << "the helper failed";
    told[0] = UniqueFd();
    return ok;
  };
  // How long an undisturbed run takes; then stops spread over such a run,
  // each at once when the helper holds a lock (or its record's file).
  const long long began = tvtest::MonotonicMs();
  // The condition is not met in this run, so it lasts until the helper ends by itself, which gives
  // the length to spread the stops over.
  ASSERT_TRUE(run([](pid_t) { return false; }));
  // At least 1 ms, so that the spread is not computed from zero.
  const long long took = std::max(1LL, tvtest::MonotonicMs() - began);
  constexpr int kStops = 6;
  for (int i = 0; i < kStops; ++i) {
    SCOPED_TRACE(i);
    // For a run of 120 ms the stops fall due at 0, 20, 40, 60, 80 and 100 ms.
    const long long at = tvtest::MonotonicMs() + took * i / kStops;
    ASSERT_TRUE(run([at](pid_t h) { return tvtest::MonotonicMs() >= at || HoldsLockOrSpool(h); }));
  }
  EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), ERROR_SUCCESS);
  EventRecord rec;
  int his = 0, roots = 0;
  while (reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec) == ERROR_SUCCESS) {
    if (rec.strings == req.strings) {
      ++his;
      EXPECT_EQ(rec.user, "tavouser");
      EXPECT_TRUE(rec.plain_user);
    }
    // Counts only the writes made during the runs; the 150 records that filled the log carry
    // another string.
    roots += rec.strings == std::vector<std::string>{"root while stopped"};
  }
  // Seven of each: one from the undisturbed run and six from the runs with a stop.
  EXPECT_EQ(his, 1 + kStops);
  EXPECT_EQ(roots, 1 + kStops);
}

#endif

// A set-group-id program holds the administrators' group as its effective
// group for whoever runs it: what its user may read, back up or clear is
// decided on the real ids, and a plain user may do none of it.
TEST_F(EventLogTest, TheAdministratorsGroupBorrowedAsEffectiveGroupGivesNoReading) {
  TV_REQUIRE(::geteuid() == 0) << "needs root to switch users";
  struct group* adm = ::getgrnam("tavoadm");
  struct passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr && adm != nullptr) << "test users are missing";
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  // Five records to be refused now and counted at the end.
  WriteAll("TAVO");
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid, adm_gid = adm->gr_gid;
  const std::string copy = tmp() + "/copy.evb";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the switch below the groups come before the user id, because once the uid is given up the
  // process may no longer change its groups.
  if (pid == 0) {
    // As the kernel starts a set-group-id tavoadm program for tavouser.
    if (::initgroups("tavouser", gid) != 0 || ::setresgid(gid, adm_gid, adm_gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::getegid() != adm_gid) {
      // A status of its own, so that a failed switch is not taken for a log that opened.
      _exit(tvtest::kChildSwitchFailed);
    }
    for (const char* log : {"Application", "System", "Security"}) {
      EventLogReader reader;
      if (reader.Open("", log) != ERROR_ACCESS_DENIED) _exit(1);
      // The reader holds no log after the refused open; backing up and clearing through it must
      // fail too.
      if (reader.Backup(copy) == ERROR_SUCCESS || reader.Clear() == ERROR_SUCCESS) _exit(2);
    }
    _exit(0);
  }
  EXPECT_EQ(tvtest::WaitChild(pid), 0) << "1: a log opened; 2: backed up or cleared";
  // The refused backup must not leave a file behind.
  EXPECT_NE(::access(copy.c_str(), F_OK), 0);
  EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(reader.GetNumberOfRecords(&count), ERROR_SUCCESS);
  // Still all five records, so nothing was cleared.
  EXPECT_EQ(count, std::size(kReports));
}

// Logs and backups written before records carried the plain user's mark:
// they read as unmarked, and a writer adds the mark's column and goes on
// numbering.
TEST_F(EventLogTest, FilesWithoutTheMarkReadAsUnmarkedAndTakeNewRecords) {
  // The INSERT names no columns, so its 14 values must match the table's 14 columns in order. The
  // "logs" table is left empty: the file has a record but no row with a generation for its log.
  const char kOldRecords[] =
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE logs(name TEXT PRIMARY KEY, generation INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE records(log TEXT NOT NULL, recno INTEGER NOT NULL, generated INTEGER,"
      " written INTEGER, type INTEGER, category INTEGER, event_id INTEGER, uid INTEGER,"
      " user BLOB, computer BLOB, source BLOB, nstrings INTEGER, strings BLOB, data BLOB,"
      " PRIMARY KEY(log, recno));"
      "INSERT INTO records VALUES('Application', 1, 100, 100, 4, 0, 7, 0, x'726f6f74',"
      " x'48', x'5441564f', 1, x'6f6c6400', x'');";
  // Builds such a file directly with SQLite; the kind stored in "meta" is what differs between a
  // live log and a backup.
  auto make = [&](const std::string& path, const char* kind) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = std::string(kOldRecords) + "INSERT INTO meta VALUES('kind','" + kind +
                            "'),('format','1'),('log','Application');";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  // Must be in place before the library first opens the log in this test, so that it finds this
  // file and does not create its own.
  make(root() + "/eventlog.db", "eventlog");
  make(tmp() + "/old.evb", "eventlog-backup");

  // A backup is opened read-only, so the missing column cannot be added to it; the mark has to
  // come out as false without it.
  EventLogReader backup;
  ASSERT_EQ(backup.OpenBackup("", tmp() + "/old.evb"), ERROR_SUCCESS);
  EventRecord rec;
  ASSERT_EQ(backup.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_SUCCESS);
  EXPECT_EQ(rec.strings, std::vector<std::string>{"old"});
  EXPECT_FALSE(rec.plain_user);

  EventSource src;
  ASSERT_EQ(src.Register("", "TAVO"), ERROR_SUCCESS);
  // The first write to the old file: the new record must follow the old one as number 2.
  ASSERT_EQ(src.Report(EVENTLOG_INFORMATION_TYPE, 0, 8, {"new"}), ERROR_SUCCESS);
  EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), ERROR_SUCCESS);
  ASSERT_EQ(reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_SUCCESS);
  EXPECT_EQ(rec.strings, std::vector<std::string>{"old"});
  EXPECT_FALSE(rec.plain_user);
  ASSERT_EQ(reader.Read(EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, &rec), ERROR_SUCCESS);
  EXPECT_EQ(rec.record_number, 2u);
  EXPECT_EQ(rec.strings, std::vector<std::string>{"new"});
  // A backup taken after the column was added must carry both the old record and the new one.
  const std::string copy = tmp() + "/new.evb";
  ASSERT_EQ(reader.Backup(copy), ERROR_SUCCESS);
  EventLogReader again;
  ASSERT_EQ(again.OpenBackup("", copy), ERROR_SUCCESS);
  DWORD count = 0;
  ASSERT_EQ(again.GetNumberOfRecords(&count), ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace platform
