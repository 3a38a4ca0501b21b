/*
 * Checks where group membership answers come from and what happens when a source fails. The
 * fixture lets the service build a membership cache from one set of accounts and then swaps in a
 * contradicting set, so the names returned and a call counter reveal the source. Further tests
 * cover the cache-only look-up, a damaged cache file, and the report about the controller that was
 * found. Buffers returned by the look-ups are freed by the tests.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "libs/tvusers/cache_format.h"
#include "libs/tvusers/testing/test_support.h"
#include "libs/tvusers/tvusers.h"
#include "platform/base/machine.h"

namespace tvusers_test {
namespace {

using namespace tvusers;

// With n = 0 the buffer is not touched, so a null buffer gives an empty list.
std::vector<std::u16string> Names(void* buffer, std::uint32_t n) {
  std::vector<std::u16string> out;
  auto* e = static_cast<TVUSR_GROUP_INFO_0*>(buffer);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(e[i].name);
  return out;
}

class MembershipTest : public UsersTest {
 protected:
  void SetUp() override {
    UsersTest::SetUp();
    accounts_.users = {User("alice"), User("bob"), User("dave")};
    accounts_.memberships = {{"alice", {"staff", "Admins", "ops"}}, {"bob", {}}, {"dave", {"staff"}}};
    // Read before the thread starts, so that even a very quick build counts as a change in the
    // wait below.
    std::uint64_t g = Generation(CacheKind::kU2G);
    ASSERT_EQ(TvusrCreateUserInfoThread(), 1);
    ASSERT_TRUE(WaitGeneration(CacheKind::kU2G, g, 30000));
    // From here the machine's accounts say otherwise, so answers show
    // where they came from.
    std::lock_guard<std::mutex> hold(accounts_.mu);
    // Every user differs from the cache: alice and bob have other groups, dave is gone, and carol
    // exists only here.
    accounts_.memberships = {{"alice", {"net"}}, {"bob", {"net"}}, {"carol", {"net", "x"}}};
    // Building the cache asked the accounts too; those calls must not count against the tests.
    accounts_.membership_calls = 0;
  }
};

TEST_F(MembershipTest, AnswersComeFromTheCacheUnlessItCannotAnswer) {
  struct Case {
    const char16_t* user;
    int cache_flag;
    std::uint32_t preferred;
    std::uint32_t status;
    std::vector<std::u16string> names;
    std::uint32_t total;
    bool asks_accounts;
  };
  // The lower-case and upper-case rows show that names match regardless of case. The two rows with
  // a limit differ in status: a cut cache answer gives 0, while 4 bytes leave one of carol's two
  // names and give 234, ERROR_MORE_DATA.
  const Case kCases[] = {
      {u"alice", 0, 0xFFFFFFFFu, 0, {u"staff", u"Admins", u"ops"}, 3, false},
      {u"ALICE", 0, 8, 0, {u"staff", u"Admins"}, 3, false},    // 8 bytes: two names
      {u"bob", 0, 0xFFFFFFFFu, 0, {}, 0, false},               // cached with no groups
      {u"alice", 1, 0xFFFFFFFFu, 0, {u"net"}, 1, true},        // cache skipped
      {u"carol", 0, 0xFFFFFFFFu, 0, {u"net", u"x"}, 2, true},  // not cached
      {u"carol", 0, 4, 234, {u"net"}, 2, true},
      {u"nobody", 0, 0xFFFFFFFFu, 2221, {}, 0, true},
  };
  for (const Case& c : kCases) {
    accounts_.membership_calls = 0;
    void* buffer = nullptr;
    // 99 is a value no row expects, so a count that was not written shows up.
    std::uint32_t read = 99, total = 99;
    std::uint32_t status = TvusrUserGetGroups(nullptr, c.user, c.cache_flag, 0, &buffer, c.preferred, &read, &total);
    EXPECT_EQ(status, c.status);
    // Other statuses deliver no buffer, so there are no names to compare.
    if (status == 0 || status == 234) {
      EXPECT_EQ(Names(buffer, read), c.names);
      EXPECT_EQ(total, c.total);
    }
    EXPECT_EQ(accounts_.membership_calls > 0, c.asks_accounts);
    // Also right for the failing row: the look-up sets buffer to null, and free accepts null.
    std::free(buffer);
  }
}

TEST_F(MembershipTest, TheLaunchCheckReadsOnlyTheCache) {
  struct Case {
    const char16_t* user;
    int result;
    std::vector<std::u16string> names;
  };
  // carol is missing from the cache, yet the result is 1 with no groups, just as for bob, who is
  // cached without any. Only the empty name is refused, and then the outputs are left alone.
  const Case kCases[] = {{u"Dave", 1, {u"staff"}}, {u"bob", 1, {}}, {u"carol", 1, {}}, {u"", 0, {}}};
  for (const Case& c : kCases) {
    void* buffer = nullptr;
    std::uint32_t count = 99;
    EXPECT_EQ(TvusrDMGetUserGroup(c.user, &buffer, &count), c.result);
    if (c.result == 1) {
      EXPECT_EQ(Names(buffer, count), c.names);
    }
    std::free(buffer);
  }
  // carol has groups in the accounts, so a fallback to them would show here.
  EXPECT_EQ(accounts_.membership_calls, 0);
}

TEST_F(MembershipTest, ADamagedMembershipCacheIsRefusedAndReported) {
  // Done before the file is overwritten, so the running service does not interfere with the
  // planted image.
  StopAll();
  // Claims 1000 users in a file of one.
  std::string img(4 + kU2GUserRecordSize, '\0');
  PutU32(reinterpret_cast<unsigned char*>(img.data()), 1000);
  tvtest::WriteFile(cache_dir_ + "/TVUSRU2G.DAT", img);
  void* buffer = nullptr;
  std::uint32_t read = 0, total = 0;
  // The damage does not fail this look-up: it moves on to the accounts and succeeds.
  EXPECT_EQ(TvusrUserGetGroups(nullptr, u"alice", 0, 0, &buffer, 0xFFFFFFFFu, &read, &total), 0u);
  EXPECT_EQ(Names(buffer, read), std::vector<std::u16string>{u"net"});  // from the accounts
  std::free(buffer);
  std::uint32_t count = 0;
  buffer = nullptr;
  // This look-up has no second source, so the same damage makes it return 0.
  EXPECT_EQ(TvusrDMGetUserGroup(u"alice", &buffer, &count), 0);
  EXPECT_EQ(buffer, nullptr);
  bool reported = false;
  for (const auto& e : Events(0xA0000FA2u)) {
    reported |= e.strings.size() == 3 && e.strings[1].find("U2G: The cache file is damaged.") == 0;
  }
  EXPECT_TRUE(reported);
}

// In domain mode a look-up that asks the network finds a controller first;
// a controller other than the one last reported is reported once, naming
// the service by its display name.
TEST_F(UsersTest, ALookUpReportsTheControllerItFoundWhenItChanges) {
  // No cache is built in this test, and the look-ups below pass cache_flag 1, so each goes through
  // the controller search.
  accounts_.memberships = {{"carol", {"net"}}};
  auto reports = [] {
    std::vector<std::string> found;
    for (const auto& e : Events(0x60000FA3u)) {
      if (e.strings.size() == 3 && e.strings[1].find("[TvusrUserGetLocalGroups::") != std::string::npos) {
        found.push_back(e.strings[1]);
        EXPECT_EQ(e.strings[0], "TAVO/TavoWatch Service");
      }
    }
    return found;
  };
  // Both calls find the same controller, so the second must add no report.
  for (int call = 0; call < 2; ++call) {
    void* buffer = nullptr;
    std::uint32_t read = 0, total = 0;
    ASSERT_EQ(TvusrUserGetGroups(nullptr, u"carol", 1, 0, &buffer, 0xFFFFFFFFu, &read, &total), 0u);
    EXPECT_EQ(Names(buffer, read), std::vector<std::u16string>{u"net"});
    std::free(buffer);
  }
  const std::string text =
      "グループリスト取得処理[TvusrUserGetLocalGroups::NetGetAnyDCName]が正常に終了しました。 DC = \\\\" +
      platform::ComputerName();
  // Comparing the whole list checks the number of reports as well as the text, which names the
  // first service tried and this computer as the controller.
  EXPECT_EQ(reports(), std::vector<std::string>{text});
}

}  // namespace
}  // namespace tvusers_test
