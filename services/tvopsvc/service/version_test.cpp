/*
 * Checks the version comparison against a table of pairs, then the whole installed-version check
 * against a product key and the event log. The second test writes several versions, lets the check
 * report its failures and counts the resulting O600 events.
 */
#include "services/tvopsvc/service/version.h"

#include <gtest/gtest.h>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/service/service_log.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

TEST(CompareVersionString, Table) {
  struct Case {
    const char* installed;
    const char* required;
    bool major_only;
    bool expect;
  };
  // The pairs cover both sides of "07.10", where the rule changes, and malformed text on either
  // side. "06.00" against "06.50" passes only because major_only is on.
  const Case kCases[] = {
      {"07.20", "07.20", false, true},  {"07.10", "07.20", false, true},  {"08.00", "07.20", false, true},
      {"07.00", "07.20", false, false}, {"06.90", "07.20", false, false}, {"07.05", "07.00", false, true},
      {"06.05", "05.50", false, true},  {"06.05", "06.10", false, false}, {"06.05", "06.05", false, true},
      {"0705", "07.20", false, false},  {".20", "07.20", false, false},   {"07.20", "0720", false, false},
      {"07-20", "07.20", false, false}, {"07.x0", "07.00", false, false}, {"06.05", "06.x", false, false},
      {"07.20", "07.00", false, false}, {"06.00", "06.50", true, true},   {"05.90", "06.00", true, false},
      {"", "07.20", false, false},
  };
  for (const Case& c : kCases) {
    SetMajorOnlyVersionCompare(c.major_only);
    EXPECT_EQ(CompareVersionString(c.installed, c.required), c.expect) << c.installed << " vs " << c.required;
  }
  // The switch is global to the process, so it is put back for whatever test runs next.
  SetMajorOnlyVersionCompare(false);
}

class InstalledVersionTest : public tvtest::MachineRootTest {};

TEST_F(InstalledVersionTest, ChecksTheProductKeyAndReportsO600) {
  struct Case {
    const char* version;
    bool expect;
  };
  // "07.10" is expected to pass although "07.20" is required, because both lie in the range from
  // "07.10" up.
  const Case kCases[] = {{"07.10", true}, {"07.20", true}, {"07.00", false}};
  for (const Case& c : kCases) {
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), c.version), 0u);
    EXPECT_EQ(CheckInstalledVersion(1, platform::kProductKey, "07.20", "TAVO", "TAVO"), c.expect) << c.version;
  }
  // Without the product key the check fails too.
  EXPECT_FALSE(CheckInstalledVersion(0, "SOFTWARE\\Nothing", "07.20", "TAVO", "TAVO"));

  platform::EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), 0u);
  platform::EventRecord rec;
  int o600 = 0;
  // Reads forward until the log gives no more records. The exact count below needs a log without
  // O600 events from elsewhere.
  while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
    if (rec.event_id == 0xE0000640) {
      ++o600;
      // Guards the two index accesses below; the strings are the display name, the code and the
      // product name.
      ASSERT_GE(rec.strings.size(), 3u);
      EXPECT_EQ(rec.strings[1], "O600");
      EXPECT_EQ(rec.strings[2], "TAVO");
    }
  }
  EXPECT_EQ(o600, 1);  // only the reporting failure of "07.00"
}

}  // namespace
}  // namespace opsvc
