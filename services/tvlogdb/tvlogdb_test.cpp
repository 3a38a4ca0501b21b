// The service's log-database binding over the real libtvlogdb.so.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "services/tvopsvc/jobs/log_db.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace opsvc::testing {
namespace {

class LogDbTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    db.SetLibraryPath(BinDir() + "/libtvlogdb.so");
  }
  FakeLinks links;
  CTvmLogDB db{links};
};

TEST_F(LogDbTest, EnabledOutputWritesEachRecordAndBadSettingsAreRefused) {
  std::string dsn = tmp() + "/jobs.db", table = "joblog", uid = "u", auth = "secret";
  DWORD enabled = 1;
  std::string bad_table = "x; DROP TABLE y";
  EXPECT_EQ(db.SerializeConfig(false, kRegProductKey, &dsn, &bad_table, &uid, &auth, &enabled), 0x6000003Bu);
  std::string bad_dsn = "relative.db";
  EXPECT_EQ(db.SerializeConfig(false, kRegProductKey, &bad_dsn, &table, &uid, &auth, &enabled), 0x60000039u);
  ASSERT_EQ(db.SerializeConfig(false, kRegProductKey, &dsn, &table, &uid, &auth, &enabled), 0u);
  ASSERT_TRUE(db.IsOpened());
  tagTAV_LOGINFO rec{};
  rec.JobNo = 42;
  rec.ExitCode = static_cast<DWORD>(-1);
  SetFieldText(rec.BusinessName, "ジョブ");
  ASSERT_EQ(db.Write(rec), 0u);
  ASSERT_EQ(db.Close(), 0u);
  EXPECT_EQ(db.Write(rec), static_cast<DWORD>(-1));

  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(dsn.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT job_no, exit_code, business_name FROM joblog", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 42);
  EXPECT_EQ(sqlite3_column_int(s, 1), -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 2))), platform::Utf8FromCp932("ジョブ"));
  sqlite3_finalize(s);
  sqlite3_close(h);

  // The settings come back on load; the password is in a key that only
  // administrators may read.
  std::string d2, t2, u2, a2;
  DWORD e2 = 0;
  CTvmLogDB other{links};
  other.SetLibraryPath(BinDir() + "/libtvlogdb.so");
  ASSERT_EQ(other.SerializeConfig(true, kRegProductKey, &d2, &t2, &u2, &a2, &e2), 0u);
  EXPECT_EQ(d2, dsn);
  EXPECT_EQ(e2, 1u);
  platform::RegKey key;
  ASSERT_EQ(key.Open(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\LogDB"), 0u);
  platform::RegKeyInfo info;
  ASSERT_EQ(key.QueryInfo(&info), 0u);
  EXPECT_TRUE(info.restricted);
}

// A database in a folder with a Japanese name: the setting holds it in
// CP932, the folder has the system's name, and the records land there.
TEST_F(LogDbTest, ADatabaseInAJapaneseFolderIsWrittenUnderTheSystemsName) {
  const std::string folder = tmp() + "/" + platform::SystemPath("ジョブ記録");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string dsn = platform::Cp932FromSystem(folder + "/jobs.db"), table = "joblog", uid = "u", auth = "secret";
  DWORD enabled = 1;
  ASSERT_EQ(db.SerializeConfig(false, kRegProductKey, &dsn, &table, &uid, &auth, &enabled), 0u);
  ASSERT_TRUE(db.IsOpened());
  tagTAV_LOGINFO rec{};
  rec.JobNo = 43;
  ASSERT_EQ(db.Write(rec), 0u);
  ASSERT_EQ(db.Close(), 0u);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder + "/jobs.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT job_no FROM joblog", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 43);
  sqlite3_finalize(s);
  sqlite3_close(h);
}

// A user of the machine opens what they can of the log database the
// service made, read-only, and takes the lock its writes take first (the
// write lock byte of the shared-memory file): the database and the files
// beside it are the service's alone, and its records are still written.
TEST_F(LogDbTest, AUserCannotOpenOrLockTheDatabaseTheServiceMade) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser") != nullptr)
      << "runs as root with the test user tavouser (scripts/daemons makes it)";
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);  // the user reaches the folder
  std::string dsn = tmp() + "/jobs.db", table = "joblog", uid = "u", auth = "secret";
  DWORD enabled = 1;
  ASSERT_EQ(db.SerializeConfig(false, kRegProductKey, &dsn, &table, &uid, &auth, &enabled), 0u);
  ASSERT_TRUE(db.IsOpened());
  tagTAV_LOGINFO rec{};
  rec.JobNo = 1;
  ASSERT_EQ(db.Write(rec), 0u);  // the WAL files are there now
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("jobs.db") + suffix);
    struct stat st {};
    ASSERT_EQ(::stat((dsn + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
  }
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  platform::UniqueFd report(ends[0]), writer(ends[1]);
  const std::string shm = dsn + "-shm";
  const int out = writer.get();
  pid_t user = tvtest::StartAs("tavouser", [shm, out] {
    int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 120;
    fl.l_len = 1;
    char r = fd < 0 ? 'd' : ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'l' : 'o';
    if (::write(out, &r, 1) != 1) return 1;
    for (;;) ::pause();
  });
  ASSERT_GT(user, 0);
  writer = platform::UniqueFd();
  char r = 0;
  EXPECT_EQ(::read(report.get(), &r, 1), 1);
  EXPECT_EQ(r, 'd') << "the user opened the shared-memory file";
  rec.JobNo = 2;
  EXPECT_EQ(db.Write(rec), 0u);
  ::kill(user, SIGKILL);
  tvtest::WaitChild(user);
  ASSERT_EQ(db.Close(), 0u);
}

int OpenDescriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Turning the output on loads the library and reads its settings from the
// registry; turning it off unloads it. Doing so again and again leaves no
// registry connection (nor its descriptors and memory) behind.
TEST_F(LogDbTest, OutputTurnedOnAndOffAgainLeavesNoConnectionBehind) {
  std::string dsn = tmp() + "/jobs.db", table = "joblog", uid = "", auth = "";
  auto cycle = [&] {
    DWORD on = 1, off = 0;
    ASSERT_EQ(db.SerializeConfig(false, kRegProductKey, &dsn, &table, &uid, &auth, &on), 0u);
    ASSERT_TRUE(db.IsOpened());
    ASSERT_EQ(db.SerializeConfig(false, kRegProductKey, &dsn, &table, &uid, &auth, &off), 0u);
    ASSERT_FALSE(db.IsOpened());
  };
  cycle();  // this process's own registry connections are made here
  const int before = OpenDescriptors();
  for (int i = 0; i < 5; ++i) cycle();
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace opsvc::testing
