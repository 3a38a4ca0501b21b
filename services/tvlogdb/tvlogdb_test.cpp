// The service's log-database binding over the real libtvlogdb.so.
#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "libs/common/records/names.h"
#include "services/tvopsvc/jobs/log_db.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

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
