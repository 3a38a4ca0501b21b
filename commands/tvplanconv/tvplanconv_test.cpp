// tvplanconv on registry trees of old schedule data written by the test:
// both layouts converted into the engine's data files, the keys that are
// skipped, a job key without a value, the removal of the old data, and
// the invalid lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "commands/tvplanconv/planconv.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/schedule_model.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace tvplanconv {
namespace {

using platform::RegKey;
using platform::RegRoot;
using tvss::CTvssCalendar;
using tvss::CTvssHoliday;
using tvss::CTvssScheduleEntry;

// Gives each test a machine root with product information and an empty data folder, and has
// helpers that write old registry data and check the calendar converted from it.
class PlanConvTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Run needs the product key; without one, both conversions and the second removal return 1.
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    folder_ = tmp() + "/data";
    ::mkdir(folder_.c_str(), 0755);
  }
  static RegKey Key(const std::string& path) {
    // Create also makes the keys above, so a path ending in Job\JOB00002 needs no separate step
    // for Job. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    RegKey k;
    EXPECT_EQ(k.Create(RegRoot::LocalMachine, path), 0u) << path;
    return k;
  }
  static void Str(RegKey& k, const char* name, const std::string& v) { ASSERT_EQ(k.SetString(name, v), 0u); }
  static void Dw(RegKey& k, const char* name, std::uint32_t v) { ASSERT_EQ(k.SetDword(name, v), 0u); }
  // The values every job key of both layouts has.
  static void Common(RegKey& k, std::uint32_t period, std::uint32_t schedule, const char* time) {
    // All of these are required by the converter. The values that differ between the layouts, such
    // as CompName or QueueName, are left to the test.
    Dw(k, "Period", period);
    Dw(k, "Schedule", schedule);
    Str(k, "Time", time);
    Dw(k, "Holiday", 1);
    Dw(k, "Begin", 0);
    Dw(k, "End", 0);
    Str(k, "WsName", "WS1");
    Str(k, "UserName", "olduser");
    Dw(k, "Output", 1);
    Dw(k, "Priority", 1);
    Str(k, "Directory", "/tmp");
  }
  static std::string Blob() {
    // The fixed part: one byte for the national holidays and seven for the weekdays. The three
    // lists follow directly.
    std::string b(8, '\0');
    b[0] = 1;      // national holidays apply
    b[1 + 6] = 5;  // first and third Saturday
    auto count = [&](std::uint32_t n) { b.append(reinterpret_cast<const char*>(&n), 4); };
    // Only the first six bytes carry data; the rest pads the record to the size its list uses.
    auto rec = [&](std::uint16_t first, std::uint16_t last, std::uint8_t m, std::uint8_t d, std::size_t size) {
      std::string r(size, '\0');
      std::memcpy(&r[0], &first, 2);
      std::memcpy(&r[2], &last, 2);
      r[4] = char(m), r[5] = char(d);
      b += r;
    };
    // The count includes the record that will be dropped, so the later lists come out right only
    // if the converter steps over it.
    count(2);
    rec(0, 0, 1, 1, 12);
    rec(0, 0, 5, 0, 12);  // day 0: dropped
    count(1);
    rec(2026, 2026, 12, 30, 12);
    count(1);
    rec(2027, 2027, 1, 4, 8);
    return b;
  }
  static void CheckCalendar(const std::string& folder) {
    tvss::tventryfile<CTvssCalendar> f;
    f.Open(folder + "/TVSSCAL.DAT", tvss::kEntryFileMode);
    CTvssCalendar c;
    tvss::tvfindex rec;
    f.Read(1, c, rec);
    EXPECT_EQ(c.name, "ｶﾚﾝﾀﾞｰ");
    EXPECT_EQ(c.flags, tvss::kCalNationalRest);
    // One weekday rule and one from each of the three lists, as the second national holiday has
    // day 0.
    ASSERT_EQ(c.rules.size(), 4u);
    EXPECT_EQ(c.rules[0], CTvssHoliday::Weekday(5, 6, tvss::kHolWeekday));
    EXPECT_EQ(c.rules[1], CTvssHoliday::Date(0, 1, 1, tvss::kHolNational));
    // Only the irregular rest day carries its year in the date itself; the release below has 0
    // there and its years only as a range.
    EXPECT_EQ(c.rules[2], CTvssHoliday::Date(2026, 12, 30, 0, 2026, 2026));
    EXPECT_EQ(c.rules[3], CTvssHoliday::Date(0, 1, 4, tvss::kHolRelease, 2027, 2027));
  }
  std::string folder_;
};

TEST_F(PlanConvTest, FirstLayoutConvertedAndRemoved) {
  EXPECT_EQ(tvplanconv::Run("-R1 " + folder_), 0) << "no old key: nothing to convert";
  EXPECT_NE(::access((folder_ + "/TVSSSCH.DAT").c_str(), F_OK), 0) << "and no files";

  const std::string old = kOldServiceKey;
  RegKey svc = Key(old);
  Dw(svc, "SavePeriod", 9);
  Dw(svc, "JobCount", 3);
  Dw(svc, "JobKeyUse", 3);
  ASSERT_EQ(svc.SetValue("Holiday", platform::REG_BINARY, Blob().data(), platform::DWORD(Blob().size())), 0u);
  Key(old + "\\Security");
  // Becomes entry 1. The empty CompName and the job line with parameters exercise the parts that
  // only the first layout has.
  RegKey j0 = Key(old + "\\JOB00000");
  Common(j0, 0, 0, "09:30");
  Str(j0, "CompName", "");
  Str(j0, "JobName", "/opt/jobs/nightly.sh -a b");
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_isdst = -1;
  // The converter turns the seconds into local time, so they are made from local midnight here;
  // tm_isdst -1 lets mktime work out summer time.
  Dw(j0, "Begin", std::uint32_t(std::mktime(&tm)));
  RegKey j7 = Key(old + "\\JOB00007");
  // Weeks 5 and weekday 1, which the checks on entry 8 below find again as week_ and weekday_.
  Common(j7, 1, 5u << 16 | 1, "23:05");
  Str(j7, "CompName", "QUEUE7");
  Str(j7, "JobName", "/bin/true");
  // The lowest value that marks a job as deleted.
  Dw(j7, "RefCount", 0x10000);
  RegKey j3 = Key(old + "\\JOB00003");
  Common(j3, 0, 0, "01:00");
  Str(j3, "CompName", "Q");
  Str(j3, "JobName", "/bin/true");
  Dw(j3, "Status", 4);  // >> 2 is 1: skipped

  // Leading blanks and a lower-case letter must be accepted as well.
  ASSERT_EQ(tvplanconv::Run("  -r1 " + folder_), 0);
  RegKey params;
  ASSERT_EQ(params.Open(RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\TavoPlan\\Parameters"), 0u);
  platform::DWORD days = 0;
  EXPECT_EQ(params.GetDword("SavePeriod", &days), 0u);
  EXPECT_EQ(days, 9u);
  CheckCalendar(folder_);
  tvss::tventryfile<CTvssScheduleEntry> f;
  f.Open(folder_ + "/TVSSSCH.DAT", tvss::kEntryFileMode);
  EXPECT_EQ(f.IndexCount(), 2u) << "JOB00003 skipped";
  CTvssScheduleEntry e;
  tvss::tvfindex rec;
  // Entry 1 is JOB00000, since entry numbers are one above the key numbers.
  f.Read(1, e, rec);
  EXPECT_EQ(e.path, "/opt/jobs/nightly.sh");
  EXPECT_EQ(e.parameters, "-a b");
  EXPECT_EQ(e.title, "nightly");
  EXPECT_EQ(e.queue, platform::ComputerName().substr(0, 15)) << "an empty CompName";
  EXPECT_EQ(e.user, "olduser");
  EXPECT_EQ(e.machine, "WS1");
  EXPECT_EQ(e.CTvssJob::flags, 1u | tvss::kJobWatchOutput);
  EXPECT_EQ(e.flags & 3u, 1u);
  EXPECT_EQ(e.begin_time.year_, 2026);
  EXPECT_EQ(e.begin_time.day_, 2);
  EXPECT_TRUE(e.end_time.IsZero());
  ASSERT_EQ(e.rules.size(), 1u);
  EXPECT_EQ(e.rules[0].exec_time.hour_, 9);
  EXPECT_EQ(e.rules[0].exec_time.minute_, 30);
  EXPECT_EQ(std::vector<std::uint16_t>(e.calendars.begin(), e.calendars.end()), std::vector<std::uint16_t>{1});
  EXPECT_FALSE(e.deletion_reserved);
  // JOB00007, one higher. Its title "true" comes from a file name without an extension.
  f.Read(8, e, rec);
  EXPECT_EQ(e.queue, "QUEUE7");
  EXPECT_EQ(e.title, "true");
  ASSERT_EQ(e.rules.size(), 1u);
  EXPECT_EQ(e.rules[0].flags & tvss::kRuleWeekday, tvss::kRuleWeekday);
  EXPECT_EQ(e.rules[0].exec_time.week_, 5);
  EXPECT_EQ(e.rules[0].exec_time.weekday_, 1);
  EXPECT_TRUE(e.deletion_reserved) << "RefCount above 0xFFFF";
  f.Close();

  // A job key without one of its values ends the run with 1.
  RegKey j9 = Key(old + "\\JOB00009");
  Common(j9, 0, 0, "01:00");
  Str(j9, "CompName", "Q");
  Str(j9, "JobName", "/bin/true");
  // Every other required value is present, so the result of 1 comes from Output alone, though the
  // converter does not use what it holds.
  ASSERT_EQ(j9.DeleteValue("Output"), 0u);
  EXPECT_EQ(tvplanconv::Run("-R1 " + folder_), 1);

  // The removal does not depend on a conversion: it follows a failed one here.
  ASSERT_EQ(tvplanconv::Run("-D1"), 0);
  RegKey after;
  ASSERT_EQ(after.Open(RegRoot::LocalMachine, old), 0u);
  std::string name;
  // Security is the only subkey kept, so it is now the first and the next index ends the list.
  ASSERT_EQ(after.EnumKey(0, &name), 0u);
  EXPECT_EQ(name, "Security");
  EXPECT_EQ(after.EnumKey(1, &name), platform::ERROR_NO_MORE_ITEMS);
  for (const char* v : {"Holiday", "JobCount", "JobKeyUse", "SavePeriod"})
    EXPECT_NE(after.QueryValue(v, nullptr, nullptr, nullptr), 0u) << v;
}

TEST_F(PlanConvTest, SecondLayoutConvertedAndRemoved) {
  // There is no TavoPlan key yet, which counts as nothing to convert.
  EXPECT_EQ(tvplanconv::Run("/R2 " + folder_), 0) << "no old data";
  const std::string plan = std::string(platform::kProductKey) + "\\TavoPlan";
  RegKey params = Key(plan + "\\Parameters");
  ASSERT_EQ(params.SetValue("Holiday", platform::REG_BINARY, Blob().data(), platform::DWORD(Blob().size())), 0u);
  // Not part of the old data in this layout: it must survive the removal at the end.
  Dw(params, "SavePeriod", 5);
  RegKey dlls = Key(plan + "\\DLLs");
  Str(dlls, "1", "tvplanlib.so");
  RegKey j2 = Key(plan + "\\Job\\JOB00002");
  // The date word is year, month and day: 15 March 2027.
  Common(j2, 3, 2027u << 16 | 3u << 8 | 15, "07:45");
  Str(j2, "QueueName", "QNEW");
  Str(j2, "JobName", "/opt/run.sh");
  Str(j2, "JobParam", "x y");
  Str(j2, "Title", "新業務");
  Dw(j2, "Repeat", 1);
  Dw(j2, "RepeatInterval", 600);
  // Not 0, so the repeat ends at a time; RepeatCount is then never read and is left out here.
  Dw(j2, "RepeatEnd", 1);
  Str(j2, "RepeatEndTime", "18:30:00");
  Dw(j2, "RepeatWatch", 1);
  Dw(j2, "Deleted", 0);
  RegKey j4 = Key(plan + "\\Job\\JOB00004");
  Common(j4, 0, 0, "01:00");
  // This key has no QueueName, JobName or Title, so the run succeeds only if the type is checked
  // before those are read.
  Dw(j4, "Type", 1);  // skipped

  ASSERT_EQ(tvplanconv::Run("-R2 " + folder_), 0);
  CheckCalendar(folder_);
  tvss::tventryfile<CTvssScheduleEntry> f;
  f.Open(folder_ + "/TVSSSCH.DAT", tvss::kEntryFileMode);
  EXPECT_EQ(f.IndexCount(), 1u);
  CTvssScheduleEntry e;
  tvss::tvfindex rec;
  // JOB00002 is entry 3.
  f.Read(3, e, rec);
  EXPECT_EQ(e.title, "新業務");
  EXPECT_EQ(e.path, "/opt/run.sh");
  EXPECT_EQ(e.parameters, "x y");
  EXPECT_EQ(e.queue, "QNEW");
  ASSERT_EQ(e.rules.size(), 1u);
  const tvss::CTvssSchedule& r = e.rules[0];
  EXPECT_EQ(r.exec_time.year_, 2027);
  EXPECT_EQ(r.exec_time.month_, 3);
  EXPECT_EQ(r.exec_time.day_, 15);
  EXPECT_EQ(r.repeat_interval, 600u);
  EXPECT_EQ(r.flags, tvss::kRuleRepeatEnd | tvss::kRuleWatchAll);
  // "18:30:00" packed with the hour in bits 16 to 23 and the minute in bits 8 to 15; the seconds
  // are 0.
  EXPECT_EQ(r.repeat_word, 18u << 16 | 30u << 8);
  f.Close();

  ASSERT_EQ(tvplanconv::Run("-D2"), 0);
  RegKey after;
  ASSERT_EQ(after.Open(RegRoot::LocalMachine, plan), 0u);
  std::string a, b;
  ASSERT_EQ(after.EnumKey(0, &a), 0u);
  ASSERT_EQ(after.EnumKey(1, &b), 0u);
  // The expected order is the one in which the test made the two keys.
  EXPECT_EQ(a + "," + b, "Parameters,DLLs");
  EXPECT_EQ(after.EnumKey(2, &a), platform::ERROR_NO_MORE_ITEMS) << "Job removed";
  RegKey p2;
  ASSERT_EQ(p2.Open(RegRoot::LocalMachine, plan + "\\Parameters"), 0u);
  EXPECT_NE(p2.QueryValue("Holiday", nullptr, nullptr, nullptr), 0u);
  platform::DWORD days = 0;
  EXPECT_EQ(p2.GetDword("SavePeriod", &days), 0u) << "the engine's own parameters stay";
}

TEST_F(PlanConvTest, AFolderNamedInJapaneseReceivesTheFiles) {
  // The command line is CP932; the folder is named on disk in the
  // system's characters (UTF-8 here).
  const std::string disk = tmp() + "/" + reinterpret_cast<const char*>(u8"変換先");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  // No Job key is made, so this run also covers the empty schedule file that the converter writes
  // in that case.
  RegKey params = Key(std::string(platform::kProductKey) + "\\TavoPlan\\Parameters");
  ASSERT_EQ(params.SetValue("Holiday", platform::REG_BINARY, Blob().data(), platform::DWORD(Blob().size())), 0u);
  ASSERT_EQ(tvplanconv::Run("-R2 " + tmp() + "/変換先"), 0);
  EXPECT_EQ(::access((disk + "/TVSSCAL.DAT").c_str(), F_OK), 0);
  EXPECT_EQ(::access((disk + "/TVSSSCH.DAT").c_str(), F_OK), 0);
  // Read through the name on disk, which shows that the calendar went into the folder made above.
  CheckCalendar(disk);
}

TEST_F(PlanConvTest, InvalidLines) {
  // In turn: too short, no sign, unknown letter, unknown digit, twice no folder, and twice fewer
  // than three characters.
  for (const char* line : {"", "R1 x", "-X1 x", "-R3 x", "-R1", "-R1   ", "-D", "-1"})
    EXPECT_EQ(tvplanconv::Run(line), 1) << line;
  // Unlike -R1, which returns 0 when the old key is absent, the removal reports it as a failure.
  EXPECT_EQ(tvplanconv::Run("-D1"), 1) << "no old key to remove";
}

}  // namespace
}  // namespace tvplanconv
