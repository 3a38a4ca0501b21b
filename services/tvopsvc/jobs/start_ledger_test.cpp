// The running machine's record of the starts its server sent: what it
// answers a server that asks after a start, and that the answer holds.
#include "services/tvopsvc/jobs/start_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"

namespace {

using opsvc::StartLedger;

TEST(StartLedgerTest, AnswersOnceAndForGood) {
  tvtest::TempDir tmp;
  StartLedger ledger;
  ledger.SetFolder(tmp.path() + "/starts");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/starts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Taken, then asked: it came.
  EXPECT_TRUE(ledger.Take(10, 1000));
  EXPECT_EQ(ledger.Ask(10, 1000), StartLedger::kTaken);
  // Asked before it came: never came, and a late start is refused.
  EXPECT_EQ(ledger.Ask(11, 1000), StartLedger::kNeverCame);
  EXPECT_FALSE(ledger.Take(11, 1000));
  EXPECT_EQ(ledger.Ask(11, 1000), StartLedger::kNeverCame);
  // A start that did not go to the engine counts as never come.
  EXPECT_TRUE(ledger.Take(12, 1000));
  ledger.Failed(12, 1000);
  EXPECT_EQ(ledger.Ask(12, 1000), StartLedger::kNeverCame);
  // A later job of a number that came round again is a job of its own.
  EXPECT_TRUE(ledger.Take(11, 2000));
  EXPECT_EQ(ledger.Ask(11, 2000), StartLedger::kTaken);

  // The answers outlive the service.
  StartLedger again;
  again.SetFolder(tmp.path() + "/starts");
  EXPECT_EQ(again.Ask(10, 1000), StartLedger::kTaken);
  EXPECT_FALSE(again.Take(12, 1000));
}

TEST(StartLedgerTest, EntriesPastEightDaysGoAtTheNextStart) {
  tvtest::TempDir tmp;
  const std::string folder = tmp.path() + "/starts";
  {
    StartLedger ledger;
    ledger.SetFolder(folder);
    EXPECT_TRUE(ledger.Take(20, 1000));
    EXPECT_TRUE(ledger.Take(21, 1000));
  }
  // Job 20's entry is nine days old, job 21's seven.
  const struct {
    const char* name;
    long days;
  } kAges[] = {{"/J20", 9}, {"/J21", 7}};
  for (const auto& a : kAges) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= a.days * 24 * 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + a.name).c_str(), times, 0), 0);
  }
  StartLedger again;
  again.SetFolder(folder);
  EXPECT_NE(::access((folder + "/J20").c_str(), F_OK), 0) << "kept past eight days";
  EXPECT_EQ(again.Ask(21, 1000), StartLedger::kTaken);
}

TEST(StartLedgerTest, AFolderOthersMayWriteDecidesNothing) {
  tvtest::TempDir tmp;
  const std::string folder = tmp.path() + "/open";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  StartLedger ledger;
  ledger.SetFolder(folder);
  EXPECT_TRUE(ledger.Take(10, 1000)) << "starts still go";
  EXPECT_EQ(ledger.Ask(11, 1000), StartLedger::kCannotTell);
}

}  // namespace
