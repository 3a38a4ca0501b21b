/*
 * Checks TAV_bPathToShare against shares written to the registry of a test machine root: which
 * share wins, and that a failing call leaves the buffer unchanged.
 */
#include "services/tvopsvc/outside/share_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

class SharePathTest : public tvtest::MachineRootTest {
 protected:
  void Share(const std::string& name, const std::string& data) {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares"),
              0u);
    ASSERT_EQ(key.SetValue(name, platform::REG_MULTI_SZ, data.data(), static_cast<platform::DWORD>(data.size())), 0u);
  }
  void Share(const std::string& name, const char* path, bool trailing = false) {
    // The explicit lengths 35 and 23 keep the embedded NULs, at which a plain C string would end.
    // They place "Path=" behind a NUL, as the search requires.
    Share(name, std::string("CSCFlags=0\0MaxUses=4294967295\0Path=", 35) + path + (trailing ? "/" : "") +
                    std::string("\0Permissions=0\0Type=0\0\0", 23));
  }
  static std::string Convert(const std::string& in, int* result, std::size_t size = 257) {
    std::vector<char> buf(size, '\0');
    // Copies the terminator too when it fits, and never more than the buffer holds.
    std::memcpy(buf.data(), in.c_str(), std::min(in.size() + 1, size));
    *result = TAV_bPathToShare(buf.data(), buf.size(), "HOST1");
    return buf.data();
  }
};

TEST_F(SharePathTest, LongestCoveringShareWins) {
  Share("ROOT", "/");
  Share("DATA", "/data", true);
  Share("DAT", "/dat");
  // An entry without "Path=" is passed over and does not end the walk.
  Share("NOPATH", std::string("Remark=x\0Type=0\0\0", 17));
  struct Case {
    const char* path;
    int result;
    const char* out;
  };
  const Case kCases[] = {
      {"/data/out/", 1, "\\\\HOST1\\DATA\\out\\"},
      {"/data/out/job.txt", 1, "\\\\HOST1\\DATA\\out\\job.txt"},
      {"/data/x.log", 1, "\\\\HOST1\\DATA\\x.log"},
      {"/DATA/Out/", 1, "\\\\HOST1\\DATA\\Out\\"},         // the folder's own case stays
      {"/database/y", 1, "\\\\HOST1\\ROOT\\database\\y"},  // /dat covers no /database
      {"/data", 1, "\\\\HOST1\\ROOT\\data"},               // a file in the root folder
  };
  for (const Case& c : kCases) {
    // Neither result is -1, so a result that was never set would show.
    int r = -1;
    EXPECT_EQ(Convert(c.path, &r), c.out) << c.path;
    EXPECT_EQ(r, c.result) << c.path;
  }
}

TEST_F(SharePathTest, NoShareLeavesThePathAlone) {
  int r = -1;
  EXPECT_EQ(Convert("/srv/out/", &r), "/srv/out/") << "no share key at all";
  EXPECT_EQ(r, 0);
  Share("DATA", "/data");
  EXPECT_EQ(Convert("/srv/out/", &r), "/srv/out/");
  EXPECT_EQ(r, 0);
  // A result that does not fit the buffer leaves it alone too.
  EXPECT_EQ(Convert("/data/out/", &r, 12), "/data/out/");
  EXPECT_EQ(r, 0);
}

TEST_F(SharePathTest, UnreadableEntryStopsTheWalk) {
  Share("DATA", "/data");
  // 400 bytes exceed the limit of 300 for one entry.
  Share("BIG", std::string(400, 'x'));  // more than an entry may hold
  // Without the oversized entry this share would win. The error ends the whole call, so no match
  // is used, whether found before or after it.
  Share("LONGER", "/data/out");
  std::vector<char> buf(257, '\0');
  std::strcpy(buf.data(), "/data/out/a.txt");
  std::vector<std::pair<long, int>> reported;
  EXPECT_EQ(TAV_bPathToShare(buf.data(), buf.size(), "HOST1", [&](long e, int pos) { reported.emplace_back(e, pos); }),
            0);
  EXPECT_STREQ(buf.data(), "/data/out/a.txt");
  // Exactly one report shows that the walk stopped at the error.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].second, 802);
}

}  // namespace
}  // namespace opsvc
