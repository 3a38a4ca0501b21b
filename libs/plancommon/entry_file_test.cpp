/*
 * Tests the entry files with real files in a temporary directory: numbering, reopening, busy and
 * damaged streams, and the stored form of schedule entries. Sound files are written through
 * tventryfile, while the damaged ones are built with platform::Storage directly, past the checks
 * under test. A final test covers the dump of runs and when an entry may be deleted, without a
 * file.
 */
#include "libs/plancommon/entry_file.h"

#include <sys/time.h>

#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/plancommon/schedule_model.h"
#include "tests/support/machine_root.h"

namespace tvss {
namespace {

// gtest makes a new fixture for each test, so no test sees another's files.
class EntryFileTest : public ::testing::Test {
 protected:
  tvtest::TempDir dir_;
  std::string path_ = dir_.path() + "/TVSSCAL.DAT";
};

// The number of rules marks a calendar: tests give entry n its own count and recognise it by that
// after reading.
CTvssCalendar Cal(const char* name, int rules) {
  CTvssCalendar c;
  c.name = name;
  c.flags = kCalNationalRest;
  for (int i = 0; i < rules; ++i) c.rules.push_back(CTvssHoliday::Date(0, 1, i + 1, 0));
  return c;
}

TEST_F(EntryFileTest, NewFileNumbersCountsAndReopen) {
  {
    // The inner block matters: its end destroys f, which commits and closes the file before it is
    // opened again below.
    tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
    EXPECT_TRUE(f.IndexEmpty());
    EXPECT_EQ(f.NewEntryNumber(), 1);
    for (std::uint16_t n : {1, 2, 5}) f.Write(n, Cal("c", n), tvfindex{});
    // One above the highest number; the free 3 and 4 are not used.
    EXPECT_EQ(f.NewEntryNumber(), 6);
    tvfindex reserved{};
    reserved.deleted = 1;
    f.Write(7, Cal("r", 0), reserved);
    // Entry 7 is in the index but reserved for deletion, so it is not counted with 1, 2 and 5.
    EXPECT_EQ(f.CountEntries(), 3u);
    f.Commit();
    f.Write(9, Cal("uncommitted", 1), tvfindex{});
    // Takes the stream of entry 9 out of the file but leaves its record in the index. The close
    // then commits that index, hence five records after reopening: 1, 2, 5, 7 and 9.
    f.Revert();
  }
  tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
  EXPECT_EQ(f.IndexCount(), 5u);  // the index went with the close's commit
  CTvssCalendar c;
  tvfindex rec;
  f.Read(5, c, rec);
  EXPECT_EQ(c.rules.size(), 5u);
  EXPECT_EQ(c.number_, 5);
  try {
    // Number 3 was never written, so Find has no position for it and no stream is opened.
    f.Read(3, c, rec);
    FAIL();
  } catch (const tvexception& e) {
    EXPECT_EQ(e.code, platform::STG_E_FILENOTFOUND);
  }
  f.DeleteEntry(2);
  EXPECT_FALSE(f.Contains(2));
}

TEST_F(EntryFileTest, HighestNumberInUseTakesTheLowestFree) {
  tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
  // With 65535 present there is no higher number to give, which forces the search for a gap.
  for (std::uint16_t n : {1, 2, 4, 65535}) f.Write(n, Cal("c", 0), tvfindex{});
  EXPECT_EQ(f.NewEntryNumber(), 3);
}

TEST_F(EntryFileTest, BusyStreamIsTriedTenTimes) {
  // Short enough for a quick test, long enough to measure.
  tvfstream::SetRetryDelayForTest(20);
  tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
  f.Write(12, Cal("c", 1), tvfindex{});
  // Declared after f and therefore destroyed before it, so its stream is closed while the storage
  // is still open.
  tvfstream holder;
  holder.Open(f, "00012", true);
  timeval a{}, b{};
  ::gettimeofday(&a, nullptr);
  CTvssCalendar c;
  tvfindex rec;
  try {
    f.Read(12, c, rec);
    FAIL();
  } catch (const tvexception& e) {
    EXPECT_EQ(e.code, platform::STG_E_ACCESSDENIED);
  }
  ::gettimeofday(&b, nullptr);
  // Ten tries with nine sleeps between them take at least 9 * 20 = 180 ms; giving up earlier would
  // show as a shorter time.
  EXPECT_GE((b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000, 9 * 20);
  // The delay is a static of the process, so the default is put back for the tests that follow.
  tvfstream::SetRetryDelayForTest(500);
}

// Counts and lengths a stream cannot hold are refused, never trusted.
TEST_F(EntryFileTest, DamagedStreamsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Lowest byte first, as ReadLong expects: 1000000 is 0x000F4240 and becomes 40 42 0F 00.
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The lengths 4 and 6 are passed because the bytes hold zeros, at which a plain literal would
  // end. The second case announces 255 bytes of name with none behind it, the third a million
  // rules with none, the last one rule with three bytes.
  const Case kCases[] = {
      {"empty stream", ""},
      {"name longer than the stream", std::string("\x01\x00\xff\x00", 4)},
      {"rule count beyond the stream", std::string("\x01\x00\x00\x00\x00\x00", 6) + le32(1000000)},
      {"half a rule", std::string("\x01\x00\x00\x00\x00\x00", 6) + le32(1) + "abc"},
  };
  for (const auto& c : kCases) {
    {
      std::unique_ptr<platform::Storage> st;
      // STGM_CREATE replaces the file left by the previous case.
      ASSERT_EQ(platform::Storage::Create(path_, kEntryFileMode | platform::STGM_CREATE, &st), 0u);
      std::unique_ptr<platform::Stream> s;
      (void)st->CreateStream("map", platform::STGM_READWRITE, &s);
      // A sound index: count 1, then one 40-byte record made of entry number 1 and 38 zero bytes.
      std::string map = std::string("\x01\x00", 2) + std::string("\x01\x00", 2) + std::string(38, '\0');
      (void)s->Write(map.data(), map.size(), nullptr);
      s.reset();
      (void)st->CreateStream("00001", platform::STGM_READWRITE, &s);
      (void)s->Write(c.bytes.data(), c.bytes.size(), nullptr);
      s.reset();
      // The storage is transacted, so without this commit the streams would not be in the file
      // when it is opened again.
      ASSERT_EQ(st->Commit(), 0u);
    }
    // Opening succeeds as the index is sound; the damage shows when the entry itself is read.
    tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
    CTvssCalendar cal;
    tvfindex rec;
    try {
      f.Read(1, cal, rec);
      ADD_FAILURE() << c.what;
    } catch (const tvexception& e) {
      EXPECT_EQ(e.code, kDamagedStream) << c.what;
    }
  }
  // A "map" whose count exceeds its records fails the open.
  {
    std::unique_ptr<platform::Storage> st;
    ASSERT_EQ(platform::Storage::Create(path_, kEntryFileMode | platform::STGM_CREATE, &st), 0u);
    std::unique_ptr<platform::Stream> s;
    (void)st->CreateStream("map", platform::STGM_READWRITE, &s);
    (void)s->Write("\x05\x00", 2, nullptr);
    s.reset();
    (void)st->Commit();
  }
  try {
    // ReadIndex wants 5 * 40 = 200 bytes after the count and finds 0, so the constructor throws.
    tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
    FAIL();
  } catch (const tvexception& e) {
    EXPECT_EQ(e.code, kDamagedStream);
  }
}

// The dumps of the data files walk them with ReadEvery: an entry that
// does not read is handed over with its number and storage code, and the
// entries after it are still read.
TEST_F(EntryFileTest, ReadEveryGoesOnPastADamagedEntryWithItsCode) {
  {
    tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
    for (std::uint16_t n : {1, 2, 3}) f.Write(n, Cal("c", n), tvfindex{});
    f.Commit();
  }
  {
    std::unique_ptr<platform::Storage> st;
    ASSERT_EQ(platform::Storage::Open(path_, kEntryFileMode, &st), 0u);
    std::unique_ptr<platform::Stream> s;
    // Goes past tvfstorage, so the index still lists entry 2 while its stream is replaced.
    ASSERT_EQ(st->DestroyElement("00002"), 0u);
    ASSERT_EQ(st->CreateStream("00002", platform::STGM_READWRITE, &s), 0u);  // empty: no calendar
    s.reset();
    ASSERT_EQ(st->Commit(), 0u);
  }
  tventryfile<CTvssCalendar> f(path_, kEntryFileMode);
  std::vector<std::uint16_t> read;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> damaged;
  f.ReadEvery(
      [&](const CTvssCalendar& c, const tvfindex& rec) {
        // Entry n was written with n rules, so this shows that the calendar and the record handed
        // over belong together.
        EXPECT_EQ(c.rules.size(), rec.entry_no);
        read.push_back(rec.entry_no);
      },
      [&](std::uint16_t no, std::uint32_t code) { damaged.emplace_back(no, code); });
  EXPECT_EQ(read, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(damaged, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{2, kDamagedStream}}));
  // A second walk over the same file. It gives the same answer because the failed read closed its
  // stream on the way out; a stream still held would be reported as busy instead.
  EXPECT_EQ(f.DamagedEntries(), std::vector<std::uint16_t>{2});
}

TEST_F(EntryFileTest, ScheduleEntryRoundTrip) {
  tventryfile<CTvssScheduleEntry> f(dir_.path() + "/TVSSSCH.DAT", kEntryFileMode);
  CTvssScheduleEntry e;
  e.title = "業務";
  e.path = "/bin/true";
  e.user = "tavouser";
  CTvssSchedule r(tvtime(0, 0, 1, 10, 0, 0));
  r.number = 1;
  r.time_type = tvtime(1, 1, 0, 0, 0, 0);
  e.rules.push_back(r);
  e.calendars.push_back(3);
  e.exclusive.Append("他業務");
  CTvssSchedulePoint p(tvtime(2025, 1, 1, 10, 0, 0), 1, r, kRunSubmitted);
  p.rule.exec_time = tvtime(2025, 1, 1, 10, 0, 0);
  p.job_no = 42;
  e.runs.Append(p);
  f.Write(1, e, tvfindex{});
  CTvssScheduleEntry back;
  tvfindex rec;
  // Read from the same open file with no commit in between: an entry can be read back as soon as
  // Write returns.
  f.Read(1, back, rec);
  EXPECT_EQ(back.title, e.title);
  EXPECT_EQ(back.user, "tavouser");
  ASSERT_EQ(back.runs.size(), 1u);
  EXPECT_TRUE(*back.runs.begin() == p);
  EXPECT_EQ(back.runs.begin()->job_no, 42u);
  EXPECT_TRUE(back.exclusive.Contains("他業務"));
  EXPECT_EQ(back.calendars[0], 3);
}

// An entry without rules, calendars, names or runs is stored as its number
// and zero counts, with the times, flags, both jobs, the alert flags and the
// deletion byte in their places.
TEST_F(EntryFileTest, EmptyScheduleEntryStreamLayout) {
  const std::string path = dir_.path() + "/TVSSSCH.DAT";
  CTvssScheduleEntry e;
  // Write takes the entry as const and does not set number_, so the test sets it to match the
  // stream's name.
  e.number_ = 7;
  e.flags = 0x10101;
  e.timeout = 5;
  e.exec_type = 3;
  e.alert_flags = 0x24;
  e.deletion_reserved = true;
  {
    tventryfile<CTvssScheduleEntry> f(path, kEntryFileMode);
    f.Write(7, e, tvfindex{});
    f.Commit();
  }
  // The n lowest bytes of v, lowest first: le(0x24, 4) is 24 00 00 00.
  auto le = [](std::uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += char((v >> (8 * i)) & 0xFF);
    return b;
  };
  auto job = [&](std::uint32_t flags, std::uint32_t timeout, std::uint16_t exec) {
    // title, path, parameters, directory, queue; flags; output file;
    // time-out; execution type; machine, user
    return std::string(10, '\0') + le(flags, 4) + le(0, 2) + le(timeout, 4) + le(exec, 2) + std::string(4, '\0');
  };
  // 119 bytes in all. An empty string or list is just its zero count, and the 32 zero bytes are
  // two times of eight shorts each. The first job carries the time-out 5 and type 3 set above; the
  // second keeps its defaults.
  const std::string want = le(7, 2) + le(0, 4) + std::string(32, '\0') + le(0x10101, 4) + le(0, 4) + job(2, 5, 3) +
                           le(0, 4) + le(0, 4) + le(0x24, 4) + job(2, 0, 0) + std::string(1, '\1') + le(0, 4) +
                           le(0, 4);
  // Compared as raw bytes, because a mistake made alike in writing and reading would pass a round
  // trip.
  std::unique_ptr<platform::Storage> st;
  ASSERT_EQ(platform::Storage::Open(path, kEntryFileMode, &st), 0u);
  std::unique_ptr<platform::Stream> s;
  ASSERT_EQ(st->OpenStream("00007", platform::STGM_READ | platform::STGM_SHARE_EXCLUSIVE, &s), 0u);
  // 16 bytes more than expected, so that surplus data at the end of the stream is read too and
  // fails the comparison.
  std::string got(want.size() + 16, '\0');
  std::size_t n = 0;
  ASSERT_EQ(s->Read(got.data(), got.size(), &n), 0u);
  got.resize(n);
  EXPECT_EQ(got, want);
}

// The dump of a moved run names its source; that of a planned run does not.
// An entry reserved for deletion is deletable only once its runs are gone.
TEST(ScheduleEntry, RunDumpSourceAndDeletable) {
  CTvssSchedule r(tvtime(2025, 3, 5, 9, 0, 0));
  r.number = 1;
  CTvssSchedulePoint planned(tvtime(2025, 3, 5, 9, 0, 0), 1, r, 0);
  CTvssSchedulePoint moved(tvtime(2025, 3, 5, 9, 0, 0), 1, r, kRunMoved);
  // Moved from 5 to 6 March; the source time in the dump must remain the 5th.
  moved.rule.exec_time = tvtime(2025, 3, 6, 9, 0, 0);
  EXPECT_EQ(planned.Dump().find("SRC TIME"), std::string::npos);
  EXPECT_NE(moved.Dump().find("SRC TIME      : 2025/03/05 (第0 wed) 09:00:00\nSRC SCH NO    : 1\n"), std::string::npos);
  EXPECT_NE(moved.Dump().find("TYPE          : (日時変更)\n"), std::string::npos);
  CTvssScheduleEntry e;
  e.deletion_reserved = true;
  e.runs.Append(planned);
  // The reservation alone is not enough while a run is left; clearing the runs below turns the
  // answer.
  EXPECT_FALSE(e.IsDeletable());
  e.runs.clear();
  EXPECT_TRUE(e.IsDeletable());
}

}  // namespace
}  // namespace tvss
