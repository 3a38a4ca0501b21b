/*
 * Checks the power calendar from both ends: record parsing and lookup on hand-written files, then
 * a whole Refresh through a real shared library and a registry key. Both tests work in a temporary
 * folder and judge the table through its public methods.
 */
#include "services/tvplansvc/tvplanlib/power_calendar.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "services/tvplansvc/tvplanlib/testing/test_engine.h"

namespace tvss {
namespace {

class PowerCalendarTest : public tvtest::MachineRootTest {};

// A ten-digit stamp, the kind and five blanks make the 16 bytes that ReadFile takes per record.
std::string Rec(const char* stamp, char kind) { return std::string(stamp) + kind + "     "; }

// Two-digit years are read as 2000 to 2099 (the file's 25 is 2025).
TEST_F(PowerCalendarTest, RecordsAndPeriods) {
  std::string path = tmp() + "/TVSSKLV.DAT";
  // Five whole records give three periods, since the second N reuses the first F; the trailing
  // eight bytes are too short to count.
  tvtest::WriteFile(path, Rec("2501011800", 'F') + Rec("2501020800", 'N') + Rec("2501021200", 'N') +
                              Rec("9912312300", 'F') + Rec("9912312359", 'N') + "12345678");
  CTvssKlvCalendar cal;
  ASSERT_EQ(cal.ReadFile(path), 0u);
  ASSERT_EQ(cal.size(), 3u);
  EXPECT_EQ(cal.at(0).off, tvtime(2025, 1, 1, 18, 0, 0));
  EXPECT_EQ(cal.at(0).on, tvtime(2025, 1, 2, 8, 0, 0));
  EXPECT_EQ(cal.at(1).off, tvtime(2025, 1, 1, 18, 0, 0));  // consecutive N records share the F
  EXPECT_EQ(cal.at(1).on, tvtime(2025, 1, 2, 12, 0, 0));
  EXPECT_EQ(cal.at(2).off, tvtime(2099, 12, 31, 23, 0, 0));
  // Both ends of a period are exclusive, so the off minute itself is not stopped.
  EXPECT_FALSE(cal.IsInStopPeriod(tvtime(2025, 1, 1, 18, 0, 0)));
  EXPECT_TRUE(cal.IsInStopPeriod(tvtime(2025, 1, 1, 18, 1, 0)));
  std::size_t k = 0;
  EXPECT_TRUE(cal.IsInStopPeriod(tvtime(2099, 12, 31, 23, 30, 0), &k));
  EXPECT_EQ(k, 2u);
  // The hint 2 lies past this time, so the search restarts from 0 and settles on period 1, which
  // ended in 2025.
  EXPECT_FALSE(cal.IsInStopPeriod(tvtime(2030, 6, 1, 0, 0, 0), &k));
  EXPECT_EQ(cal.LastOnTime(), tvtime(2099, 12, 31, 23, 59, 0));

  // An empty file is a valid calendar: the read succeeds and replaces the three earlier periods
  // with none.
  tvtest::WriteFile(path, "");
  ASSERT_EQ(cal.ReadFile(path), 0u);
  EXPECT_EQ(cal.size(), 0u);
  EXPECT_TRUE(cal.LastOnTime().IsZero());
  EXPECT_FALSE(cal.IsInStopPeriod(tvtime(2025, 1, 1, 19, 0, 0)));
}

TEST_F(PowerCalendarTest, RefreshAsksTheOutsideLibrary) {
  // The library is copied into a folder of the test's own, as the
  // power-control product's installation folder.
  std::string folder = tmp() + "/klv";
  ::mkdir(folder.c_str(), 0755);
  tvtest::WriteFile(folder + "/KELVOFF.so", tvtest::ReadFile(BinDir() + "/KELVOFF.so"));
  platform::RegKey key;
  // Creating just this key sends Refresh through its second registry lookup.
  ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORV/KLV"), 0u);
  // The stored size counts the ending nul, which Refresh must strip before joining the file name.
  ASSERT_EQ(key.SetValue("PathName", platform::REG_SZ, folder.c_str(), platform::DWORD(folder.size() + 1)), 0u);
  std::string sched = folder + "/POWERSCH.TXT";
  tvtest::WriteFile(sched, "2026/12/24 22:00 2026/12/26 06:00\nnot a period\n");
  CTvssKlvCalendar cal;
  std::uint32_t rc = cal.Refresh(TvssParams(), tmp());
  // The loader's own message is added before the assertion below ends the test.
  if (rc != 0) ADD_FAILURE() << ::dlerror();
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(cal.size(), 1u);
  EXPECT_TRUE(cal.IsInStopPeriod(tvtime(2026, 12, 25, 12, 0, 0)));
  // Without the product's key the table stays as it was.
  ASSERT_EQ(key.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(key.DeleteTree("ORV/KLV"), 0u);
  // Refresh returns at the failed key lookup, before it deletes the file or touches the table.
  EXPECT_NE(cal.Refresh(TvssParams(), tmp()), 0u);
  EXPECT_EQ(cal.size(), 1u);
}

}  // namespace
}  // namespace tvss
