/*
 * Checks the caches on two levels: byte images handed straight to the format checks, and caches
 * that the real threads build from the fixture's accounts and that are read back through the
 * exported access calls. Most of the threaded tests follow one path: set accounts_, note the
 * generation, start or refresh the caches, wait for the generation to rise, then look at the
 * result. The generation has to be read before the action that raises it, or the wait could miss
 * the rise. One test runs no cache threads and sets up the named objects itself, to exercise a
 * process that owns nothing. The last test starts this same program again as a reader and steers
 * it with named events while the parent rebuilds.
 */
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "libs/tvusers/cache_format.h"
#include "libs/tvusers/testing/test_support.h"
#include "libs/tvusers/tvusers.h"
#include "platform/base/unique_fd.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

extern char** environ;

namespace tvusers_test {
namespace {

using namespace tvusers;

// Lays out a list file as a 4-byte count followed by zero-filled records. The count is stored as
// given and need not match the records, which is how the damaged images are made.
std::string Image(std::uint32_t count, std::size_t records, std::size_t record_size) {
  std::string s(4 + records * record_size, '\0');
  PutU32(reinterpret_cast<unsigned char*>(s.data()), count);
  return s;
}

TEST(CacheFormat, ImagesWhoseCountPassesTheirSizeAreRefused) {
  struct Case {
    std::uint32_t count;
    std::size_t records;  // records the image really holds
    std::size_t record_size;
    bool usable;
  };
  const Case kCases[] = {
      {0, 0, kUserRecordSize, true},
      {3, 3, kUserRecordSize, true},
      {2, 3, kGroupRecordSize, true},  // spare bytes at the end are harmless
      {4, 3, kUserRecordSize, false},
      {0xFFFFFFFFu, 1, kGroupRecordSize, false},
      {0x01000000u, 2, kUserRecordSize, false},
  };
  for (const Case& c : kCases) {
    std::string img = Image(c.count, c.records, c.record_size);
    // Starts at a value no case uses, so the later check proves that a refused image sets the
    // count to 0 and does not merely leave it alone.
    std::uint32_t n = 99;
    EXPECT_EQ(CheckListImage(reinterpret_cast<const unsigned char*>(img.data()), img.size(), c.record_size, &n),
              c.usable)
        << c.count << "/" << c.records;
    EXPECT_EQ(n, c.usable ? c.count : 0u);
  }
  std::uint32_t n = 0;
  // Two bytes cannot even hold the 4-byte count, so this must fail before any count is read.
  EXPECT_FALSE(CheckListImage(reinterpret_cast<const unsigned char*>("ab"), 2, kGroupRecordSize, &n));
}

// Rebuild intervals: minutes as milliseconds, never wrapped round to a
// short wait that would rebuild the caches over and over.
TEST(CacheSettings, IntervalsNeverWrapToAShortWait) {
  // The limit lies between 71582 and 71583 minutes: 71582 * 60000 = 4294920000 still fits 32 bits,
  // while 71583 * 60000 = 4294980000 does not and would wrap to 12704 ms. From there on the
  // longest finite wait is expected, and only 0xFFFFFFFF minutes means an endless one.
  const struct {
    DWORD minutes, ms;
  } cases[] = {{15, 900000},
               {0, 0},
               {71582, 4294920000u},
               {71583, 0xFFFFFFFEu},
               {100000, 0xFFFFFFFEu},
               {0xFFFFFFFEu, 0xFFFFFFFEu},
               {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(tvusers::IntervalMs(c.minutes), c.ms) << c.minutes;
}

TEST(CacheFormat, MembershipEntriesOutsideTheGroupTableAreRefused) {
  // One user, two group entries in the table.
  std::string img(4 + kU2GUserRecordSize + 2 * kU2GGroupEntrySize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(img.data());
  PutU32(p, 1);
  PutWideField(p + 4, u"alice");
  struct Case {
    std::uint32_t first, count;
    bool ok;
  };
  // The table holds two entries, so first + count may reach 2 at most: 1 + 2 = 3 is refused. The
  // last two cases would wrap to 1 in a 32-bit sum and look valid, so they catch a check that adds
  // without widening.
  const Case kCases[] = {{0, 2, true},           {1, 1, true}, {0, 0, true}, {1, 2, false}, {0xFFFFFFFFu, 2, false},
                         {2, 0xFFFFFFFFu, false}};
  for (const Case& c : kCases) {
    PutU32(p + 4 + kU2GFirstOffset, c.first);
    PutU32(p + 4 + kU2GCountOffset, c.count);
    U2GImage image;
    // Attach accepts the image in each round, even with a bad range in the user record. The range
    // is judged per user, in Entries.
    ASSERT_TRUE(image.Attach(p, img.size()));
    std::uint32_t first = 0, count = 0;
    EXPECT_EQ(image.Entries(0, &first, &count), c.ok) << c.first << "+" << c.count;
  }
  PutU32(p, 3);  // three users do not fit
  U2GImage image;
  EXPECT_FALSE(image.Attach(p, img.size()));
}

class CacheBuildTest : public UsersTest {
 protected:
  void SetUp() override {
    // The accounts are deliberately out of order and sit at the field limits: a full name of 120
    // bytes, group names of 40 and of 39 bytes, and a user who belongs to no group.
    UsersTest::SetUp();
    accounts_.users = {User("zed", "Zed Full"), User("alice", std::string(120, 'A')), User("Bob")};
    accounts_.groups = {{"staff"}, {std::string(40, 'h')}, {std::string(39, 'g')}, {"Admins"}};
    accounts_.memberships = {{"alice", {"staff", "Admins"}}, {"Bob", {}}};
  }
  // Starts the caches and waits for their first pass.
  void StartAndWait() {
    // WaitGeneration waits for a number strictly above its argument. Starting from 0, the load
    // gives 1 and the first pass gives 2, so waiting above u + 1 returns only after the pass.
    std::uint64_t u = Generation(CacheKind::kUser), g = Generation(CacheKind::kGroup);
    ASSERT_EQ(TvusrCreateUserInfoThread(), 1);
    // One generation for loading the old file, one for the first pass.
    ASSERT_TRUE(WaitGeneration(CacheKind::kUser, u + 1, 30000));
    ASSERT_TRUE(WaitGeneration(CacheKind::kGroup, g + 1, 30000));
  }
};

TEST_F(CacheBuildTest, CachesAreSortedAndCutAsTheirRecordsRequire) {
  StartAndWait();
  std::string users = tvtest::ReadFile(cache_dir_ + "/TVUSRU.DAT");
  // The owner sorts the records inside its mapping of this file, so reading the file shows the
  // sorted order: alice, Bob, zed, although zed was enumerated first.
  ASSERT_EQ(users.size(), 4 + 3 * kUserRecordSize);
  auto* u = reinterpret_cast<const unsigned char*>(users.data());
  EXPECT_EQ(GetU32(u), 3u);
  const char* rec = users.data() + 4;
  EXPECT_EQ(FieldText(rec, kUserNameSize), "alice");
  EXPECT_EQ(FieldText(rec + kUserFullNameOffset, kUserFullNameSize), std::string(100, 'A'));
  EXPECT_EQ(FieldText(rec + kUserRecordSize, kUserNameSize), "Bob");
  EXPECT_EQ(FieldText(rec + 2 * kUserRecordSize + kUserFullNameOffset, kUserFullNameSize), "Zed Full");

  TVUSR_CACHE_ACCESS* groups = TvusrStartAccessGroupInfo();
  ASSERT_EQ(groups->count, 3);  // the 40-byte name does not fit
  struct Case {
    const char* name;
    int index;
  };
  // Lookups ignore case. The three names that fit sort as Admins 0, the 39-byte name 1 and staff
  // 2, and a name that is not there gives -1.
  const Case kGroups[] = {{"admins", 0}, {"STAFF", 2}, {"nobody", -1}};
  for (const Case& c : kGroups) EXPECT_EQ(TvusrFindGroupIndex(groups, c.name), c.index) << c.name;
  EXPECT_EQ(TvusrFindGroupIndex(groups, std::string(39, 'G').c_str()), 1);
  TvusrEndAccessGroupInfo();

  TVUSR_CACHE_ACCESS* a = TvusrStartAccessUserInfo();
  EXPECT_EQ(TvusrFindUserIndex(a, "BOB"), 1);
  // The walk starts after the record in index, so -1 begins at record 0. The first call moves
  // index to 2 and the failed second call leaves it there.
  int index = -1;
  EXPECT_EQ(TvusrFindUserIndexNext(a, "zed", &index), 2);
  EXPECT_EQ(TvusrFindUserIndexNext(a, "zed", &index), -1);  // no later record: the walk ends
  EXPECT_EQ(index, 2);
  TvusrEndAccessUserInfo();
}

TEST_F(CacheBuildTest, ADamagedCacheFileIsRefusedReportedAndRebuilt) {
  // The previous run's file claims far more records than it holds.
  tvtest::WriteFile(cache_dir_ + "/TVUSRU.DAT", Image(1000, 1, kUserRecordSize));
  StartAndWait();
  auto warnings = Events(0xA0000FA2u);
  bool damaged = false;
  for (const auto& w : warnings) {
    if (w.strings.size() == 3 && w.strings[2] == "U001" &&
        w.strings[1].find("キャッシュファイルが壊れている") != std::string::npos) {
      damaged = true;
      ASSERT_EQ(w.data.size(), 4u);
      // 13 is the Win32 code ERROR_INVALID_DATA, which the report carries as four bytes of binary
      // data.
      EXPECT_EQ(GetU32(reinterpret_cast<const unsigned char*>(w.data.data())), 13u);
    }
  }
  EXPECT_TRUE(damaged);
  // Three users prove that the refused file did not stop the first pass from putting a new one in
  // its place.
  TVUSR_CACHE_ACCESS* a = TvusrStartAccessUserInfo();
  EXPECT_EQ(a->count, 3);
  TvusrEndAccessUserInfo();
}

// The installation's TEMP folder is open to every user. Names a plain user
// takes there first (folders, links) neither stop a rebuild nor freeze the
// caches: the work files lie where only the service account writes.
TEST_F(CacheBuildTest, NamesAPlainUserTookInTheSharedTempFolderStopNoRebuild) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  const std::string temp = install_dir() + "/TEMP";
  ASSERT_EQ(::mkdir(temp.c_str(), 01777), 0);
  // The umask may have removed bits from the mode given to mkdir, so the mode is set again to let
  // the plain user create names here.
  ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
  for (const std::string& d : {tmp(), install_dir()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // The lambda's result is the number of folders that could not be made, so 0 means both names are
  // taken before the caches start.
  const int taken = tvtest::RunAs("tavouser", [&] {
    int bad = 0;
    for (const char* name : {"~TVUSRU.TMP", "~TVUSRG.TMP"})
      if (::mkdir((temp + "/" + name).c_str(), 0700) != 0) ++bad;
    return bad;
  });
  ASSERT_EQ(taken, 0) << "the plain user could not take the names";

  StartAndWait();
  std::string users = tvtest::ReadFile(cache_dir_ + "/TVUSRU.DAT");
  ASSERT_EQ(users.size(), 4 + 3 * kUserRecordSize);
  TVUSR_CACHE_ACCESS* groups = TvusrStartAccessGroupInfo();
  EXPECT_EQ(groups->count, 3);
  TvusrEndAccessGroupInfo();

  // Later changes of the accounts still reach the caches.
  {
    // The cache threads are running by now, so the account lists are changed only under their
    // mutex.
    std::lock_guard<std::mutex> hold(accounts_.mu);
    // Bob is the last user and staff the first group. What remains is alice and zed, and on the
    // group side the 39-byte name and Admins, since the 40-byte name never enters the cache: two
    // records each.
    accounts_.users.pop_back();
    accounts_.groups.erase(accounts_.groups.begin());
  }
  // Here one step is enough, because the old file was loaded at the start and a refresh brings
  // just one pass.
  std::uint64_t u = Generation(CacheKind::kUser), g = Generation(CacheKind::kGroup);
  TvusrRefreshUserCache();
  TvusrRefreshGroupCache();
  ASSERT_TRUE(WaitGeneration(CacheKind::kUser, u, 30000));
  ASSERT_TRUE(WaitGeneration(CacheKind::kGroup, g, 30000));
  TVUSR_CACHE_ACCESS* a = TvusrStartAccessUserInfo();
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(TvusrFindUserIndex(a, "Bob"), -1);
  TvusrEndAccessUserInfo();
  groups = TvusrStartAccessGroupInfo();
  EXPECT_EQ(groups->count, 2);
  EXPECT_EQ(TvusrFindGroupIndex(groups, "staff"), -1);
  TvusrEndAccessGroupInfo();
}

TEST_F(UsersTest, AReaderRefusesAMappingWhoseCountPassesItsSize) {
  // Another process's view: this process owns nothing and opens the names.
  std::string path = cache_dir_ + "/TVUSRU.DAT";
  tvtest::WriteFile(path, Image(50, 2, kUserRecordSize));
  platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  const int fd = file.get();
  ASSERT_GE(fd, 0);
  // Both objects stay alive to the end of the test, so the access below finds their names although
  // this process never became the owner.
  platform::Mutex m = platform::CreateMutex(false, kMutexUser);
  platform::FileMapping map = platform::CreateFileMapping(fd, platform::PAGE_READWRITE, 0, kMapUser);
  ASSERT_TRUE(map);
  TVUSR_CACHE_ACCESS* a = TvusrStartAccessUserInfo();
  EXPECT_EQ(a->count, 0);
  EXPECT_EQ(a->records, nullptr);
  // -2 tells that there are no usable records to search, unlike the -1 for a name that is not in
  // the cache.
  EXPECT_EQ(TvusrFindUserIndex(a, "alice"), -2);
  // A refused mapping still has to be closed with the end call, which reports success.
  EXPECT_EQ(TvusrEndAccessUserInfo(), 1);
  EXPECT_FALSE(Events(0xA0000FA2u).empty());
}

// ---- a rebuild while another process reads

constexpr char kChildEnv[] = "TVUSERS_TEST_READER";

// Run in a child process: reads the user cache over and over until told to
// stop, checking every snapshot; signals each record count it sees. It is
// registered only in that child (below), so a test run never lists it.
void ReadCacheUntilStopped() {
  // The parent creates the events before it spawns this process, so a failed open means the child
  // was started in some other way.
  platform::Event stop = platform::OpenEvent("TVUSERS_TEST_STOP");
  platform::Event seen3 = platform::OpenEvent("TVUSERS_TEST_SEEN3");
  platform::Event seen5 = platform::OpenEvent("TVUSERS_TEST_SEEN5");
  ASSERT_TRUE(stop && seen3 && seen5);
  long bad = 0;
  while (!stop.IsSet()) {
    TVUSR_CACHE_ACCESS* a = TvusrStartAccessUserInfo();
    int n = a->count;
    // The parent switches between three and five users, and 0 stands for no usable cache at that
    // moment. Another count would be a mix of two caches.
    if (n != 0 && n != 3 && n != 5) ++bad;
    // Names must rise strictly from record to record. An empty name, a doubled one or one out of
    // order would betray a cache seen before it was filled or sorted.
    for (int i = 1; i < n; ++i) {
      std::string_view prev = FieldText(a->records + (i - 1) * kUserRecordSize, kUserNameSize);
      std::string_view cur = FieldText(a->records + i * kUserRecordSize, kUserNameSize);
      if (cur.empty() || platform::CompareNoCase(prev, cur) >= 0) ++bad;
    }
    if (n > 0 && TvusrFindUserIndex(a, "user0") != 0) ++bad;
    TvusrEndAccessUserInfo();
    if (n == 3) seen3.Set();
    if (n == 5) seen5.Set();
  }
  EXPECT_EQ(bad, 0);
}

class CacheReaderChild : public ::testing::Test {
 public:
  void TestBody() override { ReadCacheUntilStopped(); }
};

// Runs during static initialisation, before the tests are started, so the added test can be picked
// by the filter on the command line.
[[maybe_unused]] const bool kReaderChildRegistered = [] {
  if (std::getenv(kChildEnv) == nullptr) return false;
  ::testing::RegisterTest("CacheReaderChild", "Reads", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new CacheReaderChild; });
  return true;
}();

TEST_F(UsersTest, ARebuildNeverShowsAReaderInAnotherProcessAPartialCache) {
  auto set_users = [&](int n) {
    std::lock_guard<std::mutex> hold(accounts_.mu);
    accounts_.users.clear();
    // Pushes the names in falling order, for n = 3 user2, user1, user0, so that a cache shown
    // before its sort would fail the reader's order check.
    for (int i = n - 1; i >= 0; --i) accounts_.users.push_back(User("user" + std::to_string(i), "Full"));
  };
  set_users(3);
  std::uint64_t gen = Generation(CacheKind::kUser);
  ASSERT_EQ(TvusrCreateUserInfoThread(), 1);
  ASSERT_TRUE(WaitGeneration(CacheKind::kUser, gen + 1, 30000));  // loaded and built
  // Manual-reset events stay set until Reset, so the reader's signal is not lost if it comes
  // before the parent waits.
  platform::Event stop = platform::CreateEvent(true, false, "TVUSERS_TEST_STOP");
  platform::Event seen[2] = {platform::CreateEvent(true, false, "TVUSERS_TEST_SEEN3"),
                             platform::CreateEvent(true, false, "TVUSERS_TEST_SEEN5")};
  ::setenv(kChildEnv, "1", 1);
  std::string self = "/proc/self/exe";
  // Limits the child to the reader test, which exists there because the environment variable is
  // set before the spawn.
  char* argv[] = {self.data(), const_cast<char*>("--gtest_filter=CacheReaderChild.Reads"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  ::unsetenv(kChildEnv);
  for (int round = 0; round < 12; ++round) {
    int n = round % 2 == 0 ? 5 : 3;
    platform::Event& want = seen[n == 5 ? 1 : 0];
    // No late signal can set this event again before the rebuild: the previous round ended with
    // the reader seeing the other count, and in round 0 it has not seen 5 yet.
    want.Reset();
    set_users(n);
    gen = Generation(CacheKind::kUser);
    TvusrRefreshUserCache();
    ASSERT_TRUE(WaitGeneration(CacheKind::kUser, gen, 30000));
    // Waiting for the reader to see the new count keeps both processes in step, so each swap
    // happens while the child is really reading.
    EXPECT_EQ(platform::WaitForSingleObject(want, 30000), platform::WAIT_OBJECT_0) << "round " << round;
  }
  stop.Set();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only if its events opened and not one snapshot was bad.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tvusers_test
