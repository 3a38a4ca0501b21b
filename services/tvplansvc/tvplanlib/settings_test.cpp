/*
 * Runs the real settings loader against parameters and an optional INI file under the fixture's
 * machine root, then compares the loaded fields. One test covers a start with nothing stored,
 * including which parameters exist afterwards. The other covers the entry limit's two sources, the
 * caps and a check time that is matched.
 */
#include "services/tvplansvc/tvplanlib/settings.h"

#include <memory>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace tvss {
namespace {

class SettingsTest : public tvtest::MachineRootTest {
 protected:
  void Set(const char* name, std::uint32_t v) { ASSERT_EQ(TvssParams().WriteDword(name, v), 0u); }
  bool Present(const char* name) {
    std::uint32_t v;
    return TvssParams().ReadDword(name, &v) == 0;
  }
  // Loads the settings into s_ (they hold atomics and do not copy).
  const TvssSettings& Load(const std::string& ini = "") {
    std::string path = tmp() + "/TVPLANNER.INI";
    // An empty text leaves a file from an earlier call in place, so a case without one has to
    // delete it first.
    if (!ini.empty()) tvtest::WriteFile(path, ini);
    // A new object per call keeps values of an earlier load out, but ends the reference that load
    // returned.
    s_ = std::make_unique<TvssSettings>();
    TvssLoadParameters(TvssParams(), path, s_.get());
    return *s_;
  }
  std::unique_ptr<TvssSettings> s_;
};

TEST_F(SettingsTest, FirstStartWritesBackThreeValues) {
  const TvssSettings& s = Load();
  EXPECT_EQ(s.save_period, 0);
  EXPECT_EQ(s.max_sch_entries, 200);
  EXPECT_EQ(s.max_same_time, 200);
  EXPECT_EQ(s.check_missing, 5u);
  EXPECT_FALSE(s.IsCheckMinute(tvtime(2025, 1, 1, 23, 48, 0)));  // no check time
  for (const char* written : {"CheckMissing", "SchCommitMode", "DataRecover"}) EXPECT_TRUE(Present(written)) << written;
  for (const char* absent : {"SavePeriod", "AlertType", "CheckTime", "CheckKLV", "MaxNumSchEntry"})
    EXPECT_FALSE(Present(absent)) << absent;
}

TEST_F(SettingsTest, CapsAndTheIniLimit) {
  struct Case {
    std::uint32_t sch;  // MaxNumSchEntry, 0 absent
    const char* ini;    // TVPLANNER.INI, empty none
    std::uint16_t limit;
  } const kCases[] = {
      {300, "[CONTROL]\nSJOBMAX=500\n", 500}, {0, "", 200}, {0, "[CONTROL]\nSJOBMAX=5000\n", 1000}, {700, "", 700}};
  // Parameter and file outlast a loop pass, so both are removed first; a leftover SJOBMAX=500
  // would turn the second case's 200 into 500.
  for (const auto& c : kCases) {
    platform::RegKey k;
    if (k.Open(platform::RegRoot::LocalMachine, TvssParams().key(), platform::KEY_ALL_ACCESS) == 0)
      k.DeleteValue("MaxNumSchEntry");
    ::unlink((tmp() + "/TVPLANNER.INI").c_str());
    if (c.sch) Set("MaxNumSchEntry", c.sch);
    EXPECT_EQ(Load(c.ini).max_sch_entries, c.limit) << c.sch << " " << c.ini;
  }
  Set("SavePeriod", 30);
  Set("MaxNumSchEntryAtSameTime", 1500);
  Set("MaxNumSchPerEntry", 80);
  // Hour 23 and minute 48 go into the second and third bytes, 0x173000.
  Set("CheckTime", 23u << 16 | 48u << 8);
  const TvssSettings& s = Load();
  EXPECT_EQ(s.save_period, 10);
  EXPECT_EQ(s.max_same_time, 1000);
  EXPECT_EQ(s.max_rules, 50);
  EXPECT_TRUE(s.IsCheckMinute(tvtime(2025, 1, 1, 23, 48, 0)));
}

}  // namespace
}  // namespace tvss
