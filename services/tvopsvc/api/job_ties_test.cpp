// The ties of renumbered jobs: the file's codec, the checks that keep a
// file the service did not write from being read, and the ties' rules
// across restarts (chains follow to the newest number, a number handed
// out again drops its ties, a failed renumbering gives the old one back).
#include "services/tvopsvc/api/job_ties.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "services/tvopsvc/api/jobs.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(JobTieCodecTest, TiesComeBackAsWritten) {
  for (const std::vector<JobTie>& ties : {std::vector<JobTie>{}, std::vector<JobTie>{{5, 12}},
                                          std::vector<JobTie>{{7, 0x7FFFFFFF}, {0x7FFFFFFF - 1, 1}, {3, 9}}}) {
    std::string bytes = EncodeJobTies(ties);
    EXPECT_EQ(bytes.size(), 16 + 8 * ties.size());
    EXPECT_EQ(bytes.substr(0, 4), "TVJT");
    std::vector<JobTie> back{{1, 2}};
    ASSERT_TRUE(DecodeJobTies(bytes, &back));
    EXPECT_EQ(back, ties);
  }
}

TEST(JobTieCodecTest, BytesThatAreNoSoundFileAreRefused) {
  const std::string good = EncodeJobTies({{5, 12}, {6, 12}});
  auto with = [&](std::size_t at, std::uint8_t byte) {
    std::string b = good;
    b[at] = static_cast<char>(byte);
    return b;
  };
  std::vector<JobTie> zero{{0, 4}}, self{{4, 4}}, high{{0x80000000u, 4}};
  std::vector<JobTie> too_many(kMaxJobTies + 1, JobTie{1, 2});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header cut", good.substr(0, 12)},
      {"pair cut", good.substr(0, good.size() - 1)},
      {"byte more", good + '\0'},
      {"magic", with(0, 'X')},
      {"version", with(4, 2)},
      {"count", with(8, 3)},
      {"check", with(12, static_cast<std::uint8_t>(good[12] ^ 1))},
      {"pair changed", with(16, 6)},
      {"number 0", EncodeJobTies(zero)},
      {"tied to itself", EncodeJobTies(self)},
      {"number above the range", EncodeJobTies(high)},
      {"more than kept", EncodeJobTies(too_many)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<JobTie> out{{1, 2}};
    EXPECT_FALSE(DecodeJobTies(c.bytes, &out));
    EXPECT_EQ(out, (std::vector<JobTie>{{1, 2}})) << "left as it was";
  }
}

class JobTieFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/" + kJobTieFileName; }
  tvtest::TempDir dir_;
};

TEST_F(JobTieFileTest, SavedTiesAreReadBackFromAFileOfTheServiceAlone) {
  std::vector<JobTie> ties{{5, 12}, {8, 12}, {9, 30}};
  ASSERT_EQ(SaveJobTies(Path(), ties), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::vector<JobTie> back;
  std::string why;
  ASSERT_EQ(LoadJobTies(Path(), &back, &why), 0u) << why;
  EXPECT_EQ(back, ties);
  // Written again whole, and nothing left beside it.
  ASSERT_EQ(SaveJobTies(Path(), {{1, 2}}), 0u);
  ASSERT_EQ(LoadJobTies(Path(), &back, &why), 0u) << why;
  EXPECT_EQ(back, (std::vector<JobTie>{{1, 2}}));
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir_.path().c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{kJobTieFileName}) << "nothing left beside it";
  std::vector<JobTie> none;
  EXPECT_EQ(LoadJobTies(dir_.path() + "/absent", &none, &why), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(JobTieFileTest, AFileAnotherAccountCouldHaveMadeIsNotRead) {
  const passwd* plain = ::getpwnam("tavouser");
  TV_REQUIRE(plain != nullptr) << "no user tavouser";
  TV_REQUIRE(::geteuid() == 0) << "needs root to give a file to tavouser";
  const std::string good = EncodeJobTies({{5, 12}});
  const std::string real = dir_.path() + "/real";
  WriteAll(real, good);
  ::chmod(real.c_str(), 0600);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink(real.c_str(), Path().c_str()), 0); }, "link"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0); }, "plain file"},
      {"another owner",
       [&] {
         WriteAll(Path(), good);
         ::chmod(Path().c_str(), 0600);
         ASSERT_EQ(::chown(Path().c_str(), plain->pw_uid, plain->pw_gid), 0);
       },
       "owned"},
      {"group writable",
       [&] {
         WriteAll(Path(), good);
         ::chmod(Path().c_str(), 0620);
       },
       "writable"},
      {"others writable",
       [&] {
         WriteAll(Path(), good);
         ::chmod(Path().c_str(), 0602);
       },
       "writable"},
      {"damaged",
       [&] {
         WriteAll(Path(), good.substr(0, good.size() - 2));
         ::chmod(Path().c_str(), 0600);
       },
       "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(Path().c_str());
    ::rmdir(Path().c_str());
    c.make();
    std::vector<JobTie> out;
    std::string why;
    EXPECT_NE(LoadJobTies(Path(), &out, &why), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(why.find(c.why), std::string::npos) << why;

    // The waiters start without its ties, say so, and the next tie
    // replaces it with a file of their own.
    if (std::string(c.what) == "a folder") continue;
    JobWaiters waiters;
    std::string traced;
    waiters.KeepTiesIn(Path(), [&](const std::string& line) { traced += line + "\n"; });
    EXPECT_EQ(waiters.Current(5), 5u);
    EXPECT_NE(traced.find("ignored"), std::string::npos) << traced;
    waiters.Follow(7, 8);
    struct stat st {};
    ASSERT_EQ(::lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(LoadJobTies(Path(), &out, &why), 0u) << why;
    EXPECT_EQ(out, (std::vector<JobTie>{{7, 8}}));
  }
  EXPECT_EQ(ReadAll(real), good) << "the file a link named is left alone";
}

// Waiters made anew stand for the service started again: what they know
// comes from the file alone.
class JobTieRestartTest : public JobTieFileTest {
 protected:
  std::unique_ptr<JobWaiters> Restart() {
    auto w = std::make_unique<JobWaiters>();
    w->KeepTiesIn(Path(), [](const std::string&) {});
    return w;
  }
};

TEST_F(JobTieRestartTest, AChainOfRenumberingsFollowsToTheNewestNumberAcrossRestarts) {
  auto w = Restart();
  w->Follow(5, 12);
  w = Restart();  // the tie is on disk as Follow returns
  EXPECT_EQ(w->Current(5), 12u);
  w->Follow(12, 20);
  w = Restart();
  EXPECT_EQ(w->Current(5), 20u);
  EXPECT_EQ(w->Current(12), 20u);
  EXPECT_EQ(w->Current(20), 20u);

  // The end of the newest number wakes a wait on the first.
  auto h = w->Register(5);
  std::thread end([&] {
    while (w->count() < 1) std::this_thread::yield();
    common::tagTAV_LOGINFO r{};
    r.JobNo = 20;
    r.Status = 1;
    r.ExitCode = 41;
    w->Notify(r);
  });
  common::tagTAV_LOGINFO got{};
  EXPECT_EQ(w->Wait(h, 30000, &got), 0u);
  end.join();
  w->Remove(h);
  EXPECT_EQ(got.ExitCode, 41u);
}

TEST_F(JobTieRestartTest, ANumberHandedOutAgainDropsItsTies) {
  auto w = Restart();
  w->Follow(5, 12);
  w->Follow(6, 12);
  w->Follow(7, 30);
  // 12 goes to another job: waits on 5 and 6 must not reach it.
  w->NumberHandedOut(12);
  // 7 goes to another job: a wait on 7 is that job's.
  w->NumberHandedOut(7);
  w->NumberHandedOut(99);  // tied to nothing
  auto again = Restart();
  for (auto* waiters : {w.get(), again.get()}) {
    EXPECT_EQ(waiters->Current(5), 5u);
    EXPECT_EQ(waiters->Current(6), 6u);
    EXPECT_EQ(waiters->Current(7), 7u);
    EXPECT_TRUE(waiters->Ties().empty());
  }
  // A renumbering onto a number tied before starts its own ties.
  w->Follow(1, 2);
  w->Follow(3, 4);
  w->Follow(2, 3);  // 3 is handed out again and 2's job takes it
  w = Restart();
  EXPECT_EQ(w->Current(1), 3u);
  EXPECT_EQ(w->Current(2), 3u);
  EXPECT_EQ(w->Current(3), 3u) << "3's own tie went with its old job";
  EXPECT_EQ(w->Current(4), 4u);
}

TEST_F(JobTieRestartTest, AFailedRenumberingGivesTheOldNumberBack) {
  auto w = Restart();
  w->Follow(5, 12);
  w->Follow(12, 20);
  w->Unfollow(12, 20);
  w->Unfollow(8, 9);  // never tied
  w = Restart();
  EXPECT_EQ(w->Current(5), 12u);
  EXPECT_EQ(w->Current(12), 12u);
  EXPECT_EQ(w->Ties(), (std::vector<JobTie>{{5, 12}}));
}

TEST_F(JobTieRestartTest, TheOldestTiesGoFirstOnceTheFileIsFull) {
  auto w = Restart();
  for (DWORD i = 0; i < kMaxJobTies + 2; ++i) w->Follow(1 + i, 0x10000 + i);
  w = Restart();
  EXPECT_EQ(w->Ties().size(), kMaxJobTies);
  EXPECT_EQ(w->Current(1), 1u);
  EXPECT_EQ(w->Current(2), 2u);
  EXPECT_EQ(w->Current(3), 0x10002u);
  EXPECT_EQ(w->Current(kMaxJobTies + 2), 0x10000u + kMaxJobTies + 1);
}

}  // namespace
}  // namespace opsvc::api
