// A table of schedules against a clock moved with libfaketime: each phase
// runs in a child process whose clock is read from a file the test rewrites
// (FAKETIME_TIMESTAMP_FILE, frozen at each step), while the engine runs its
// own minute loop. After the last step every schedule must have been
// submitted at exactly the runs of its row, once each, as the user who
// registered it, with a trace line for each submission; the runs that were
// not made must be written down, and nothing else.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/tvplansvc/tvplanlib/testing/test_engine.h"

extern char** environ;

namespace tvss {
namespace {

using common::TVSS_SCHRULE;
using testing::MemorySession;
using testing::RegisterBody;

constexpr char kChildFlag[] = "TVPLAN_FAKED_CLOCK_CHILD";
constexpr char kClockFileVar[] = "TVPLAN_FAKED_CLOCK_FILE";
// The threaded build: the engine's minute loop, pitchers and passes read
// the clock at once, and the plain library re-reads the clock file into
// state it shares between threads unguarded, so that under load a thread
// now and then got the real clock (a pass or a minute loop a year off).
constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr char kZone[] = "Europe/Berlin";

// ---- The table ---------------------------------------------------------------------

// Rule words as the wire gives them: date 0 every, 99 last; week mode with
// week bits and weekday.
TVSS_SCHRULE Date(int y, int m, int d, int hour, int minute, std::uint32_t flags = 0, std::uint32_t offset = 0) {
  TVSS_SCHRULE r{};
  r.flags = flags;
  r.date = std::uint32_t(y) << 16 | std::uint32_t(m) << 8 | std::uint32_t(d);
  r.offset = offset;
  r.time = std::uint32_t(hour) << 16 | std::uint32_t(minute) << 8;
  return r;
}
TVSS_SCHRULE Daily(int hour, int minute) { return Date(0, 0, 0, hour, minute); }
TVSS_SCHRULE Week(unsigned bits, int weekday, int hour, int minute) {
  TVSS_SCHRULE r = Date(0, 0, 0, hour, minute, kRuleWeekday);
  r.date = std::uint32_t(bits) << 16 | std::uint32_t(weekday);
  return r;
}
TVSS_SCHRULE Repeating(TVSS_SCHRULE r, std::uint32_t flags, std::uint32_t interval, std::uint32_t word) {
  r.flags |= flags;
  r.interval = interval;
  r.repeat = word;
  return r;
}

struct Row {
  const char* title;  // at most 32 bytes, the record's title field
  TVSS_SCHRULE rule;
  std::uint32_t flags;  // entry flags: rest-day mode, 0x10000 any calendar (OR), 0x100000 power check
  std::vector<std::uint16_t> calendars;
  const char* user;
  std::vector<const char*> runs;  // "YYYY/MM/DD HH:MM", submitted once each
  const char* next;               // the next run after the last step
  std::int32_t refused = 0;       // the registration's error, when it is refused
  std::uint32_t repeat_interval = 0, repeat_limit = 0;
  const char* repeat_end = nullptr;  // local time the repetitions end
};

struct Step {
  const char* wall;  // "YYYY/MM/DD HH:MM" (the clock stands at its second 59)
  int dst = -1;      // 1 summer time, 0 standard time, -1 whichever the zone has
  char action = 0;   // 's' suspend, 'r' resume, before the clock moves
};

struct Holiday {
  std::uint32_t years, flags, date;
};
struct Calendar {
  const char* name;
  std::uint16_t flags;
  std::vector<Holiday> items;
};

struct Phase {
  const char* name;
  Step start;                       // the clock when the engine starts and the rows are registered
  std::vector<Calendar> calendars;  // numbered 2, 3, ... after the default one
  std::string power_file;           // TVSSKLV.DAT, with the check switched on
  std::vector<Row> rows;            // entry numbers 1, 2, ... in this order
  std::vector<Step> steps;
  std::vector<const char*> missed;  // "entry YYYY/MM/DD HH:MM" written down as not made
};

constexpr std::uint32_t kAnyYear = 0;
Holiday Weekly(int weekday) { return {kAnyYear, kHolWeekday, 31u << 16 | std::uint32_t(weekday)}; }
Holiday National(int year, int month, int day) {
  return {std::uint32_t(year) << 16 | std::uint32_t(year), kHolNational,
          std::uint32_t(month) << 8 | std::uint32_t(day)};
}

const char* const kUser = "tavouser";
const char* const kAdmin = "tavoadmin";

std::vector<Phase> Phases() {
  std::vector<Phase> p;
  p.push_back(
      {"LeapDayAndMonthEnds",
       {"2028/02/27 08:00"},
       {},
       "",
       {
           {"daily",
            Daily(9, 0),
            0,
            {},
            kUser,
            {"2028/02/27 09:00", "2028/02/28 09:00", "2028/02/29 09:00", "2028/03/01 09:00"},
            "2028/03/02 09:00"},
           {"monthly on the 29th", Date(0, 0, 29, 10, 0), 0, {}, kAdmin, {"2028/02/29 10:00"}, "2028/03/29 10:00"},
           {"yearly on 29 February", Date(0, 2, 29, 11, 0), 0, {}, kUser, {"2028/02/29 11:00"}, "2032/02/29 11:00"},
           {"month end", Date(0, 0, 99, 12, 0), 0, {}, kUser, {"2028/02/29 12:00"}, "2028/03/31 12:00"},
           {"month end minus one day",
            Date(0, 0, 99, 13, 0, kRuleBackwards, 1),
            0,
            {},
            kAdmin,
            {"2028/02/28 13:00"},
            "2028/03/30 13:00"},
           {"month end minus three days",
            Date(0, 0, 99, 13, 30, kRuleBackwards, 3),
            0,
            {},
            kUser,
            {},
            "2028/03/28 13:30"},
           {"monthly on the 30th", Date(0, 0, 30, 14, 0), 0, {}, kUser, {}, "2028/03/30 14:00"},
       },
       {{"2028/02/27 09:00"},
        {"2028/02/28 09:00"},
        {"2028/02/28 13:00"},
        {"2028/02/29 09:00"},
        {"2028/02/29 10:00"},
        {"2028/02/29 11:00"},
        {"2028/02/29 12:00"},
        {"2028/03/01 09:00"}},
       {}});
  p.push_back(
      {"WeeklyWeekdaysAndRepeats",
       {"2025/03/02 20:00"},
       {},
       "",
       {
           {"every Wednesday", Week(31, 3, 9, 30), 0, {}, kUser, {"2025/03/05 09:30"}, "2025/03/12 09:30"},
           {"first Monday", Week(1, 1, 8, 0), 0, {}, kAdmin, {"2025/03/03 08:00"}, "2025/04/07 08:00"},
           {"first and third Friday", Week(5, 5, 17, 0), 0, {}, kUser, {"2025/03/07 17:00"}, "2025/03/21 17:00"},
           {"4th, each 15 min until 11:00",
            Repeating(Date(0, 0, 4, 10, 0), kRuleRepeatEnd, 900, 11u << 16),
            0,
            {},
            kAdmin,
            {"2025/03/04 10:00"},
            "2025/04/04 10:00",
            0,
            900,
            0,
            "2025/03/04 11:00"},
           {"6th, 3 times 10 min apart",
            Repeating(Date(0, 0, 6, 12, 0), kRuleRepeatCount, 600, 3),
            0,
            {},
            kUser,
            {"2025/03/06 12:00"},
            "2025/04/06 12:00",
            0,
            600,
            3},
       },
       {{"2025/03/03 08:00"}, {"2025/03/04 10:00"}, {"2025/03/05 09:30"}, {"2025/03/06 12:00"}, {"2025/03/07 17:00"}},
       {}});
  // Calendar 2: week-ends, the national holidays 5/3 to 5/5 with their
  // substitute 5/6; calendar 3: Wednesdays.
  p.push_back(
      {"HolidaysShiftsAndCalendarsCombined",
       {"2025/04/30 20:00"},
       {{"休日",
         kCalNationalRest | kCalSubstituteRest,
         {Weekly(0), Weekly(6), National(2025, 5, 3), National(2025, 5, 4), National(2025, 5, 5)}},
        {"水曜", 0, {Weekly(3)}}},
       "",
       {
           {"5th, next working day", Date(0, 0, 5, 9, 0), 1, {2}, kUser, {"2025/05/07 09:00"}, "2025/06/05 09:00"},
           {"5th, previous working day", Date(0, 0, 5, 9, 5), 2, {2}, kAdmin, {"2025/05/02 09:05"}, "2025/06/05 09:05"},
           {"5th, not on rest days", Date(0, 0, 5, 9, 10), 0, {2}, kUser, {}, "2025/06/05 09:10"},
           {"5th, on rest days too", Date(0, 0, 5, 9, 15), 3, {2}, kUser, {"2025/05/05 09:15"}, "2025/06/05 09:15"},
           {"daily, rest if any calendar",
            Daily(10, 0),
            kEntryCalendarOr,
            {2, 3},
            kUser,
            {"2025/05/01 10:00", "2025/05/02 10:00", "2025/05/08 10:00"},
            "2025/05/09 10:00"},
           {"daily, rest if every calendar",
            Daily(10, 0),
            0,
            {2, 3},
            kAdmin,
            {"2025/05/01 10:00", "2025/05/02 10:00", "2025/05/03 10:00", "2025/05/04 10:00", "2025/05/05 10:00",
             "2025/05/06 10:00", "2025/05/07 10:00", "2025/05/08 10:00"},
            "2025/05/09 10:00"},
       },
       {{"2025/05/01 10:00"},
        {"2025/05/02 09:05"},
        {"2025/05/02 10:00"},
        {"2025/05/03 10:00"},
        {"2025/05/04 10:00"},
        {"2025/05/05 09:15"},
        {"2025/05/05 10:00"},
        {"2025/05/06 10:00"},
        {"2025/05/07 09:00"},
        {"2025/05/07 10:00"},
        {"2025/05/08 10:00"}},
       {}});
  // The machine stops from 3/11 11:00 to 13:00: the host suspends the
  // engine meanwhile; an entry checked against the power calendar with a
  // run inside the period is refused.
  p.push_back(
      {"PowerOffPeriod",
       {"2025/03/10 08:00"},
       {},
       "2503111100F     2503111300N     ",
       {
           {"daily at noon", Daily(12, 0), 0, {}, kUser, {"2025/03/10 12:00", "2025/03/12 12:00"}, "2025/03/13 12:00"},
           {"daily at 14:00, checked",
            Daily(14, 0),
            kEntryPowerCheck,
            {},
            kAdmin,
            {"2025/03/10 14:00", "2025/03/11 14:00"},
            "2025/03/12 14:00"},
           {"daily at noon, checked", Daily(12, 0), kEntryPowerCheck, {}, kUser, {}, "", 13},
       },
       {{"2025/03/10 12:00"},
        {"2025/03/10 14:00"},
        {"2025/03/11 11:00", -1, 's'},
        {"2025/03/11 12:00"},
        {"2025/03/11 13:00", -1, 'r'},
        {"2025/03/11 14:00"},
        {"2025/03/12 12:00"}},
       {"1 2025/03/11 12:00"}});
  // 02:00 to 03:00 of 3/30 does not exist in the zone: its minutes are
  // pitched when the clock reaches 03:00.
  p.push_back(
      {"DaylightSavingBegins",
       {"2025/03/29 20:00"},
       {},
       "",
       {
           {"daily at 02:30", Daily(2, 30), 0, {}, kUser, {"2025/03/30 02:30", "2025/03/31 02:30"}, "2025/04/01 02:30"},
           {"daily at 03:00", Daily(3, 0), 0, {}, kAdmin, {"2025/03/30 03:00"}, "2025/03/31 03:00"},
       },
       {{"2025/03/30 01:59"}, {"2025/03/30 03:00"}, {"2025/03/31 02:30"}},
       {}});
  // 02:00 to 03:00 of 10/26 happens twice: a run in it is made once. Then
  // the clock is set back, forward by four minutes and forward by a day.
  p.push_back({"DaylightSavingEndsAndClockSetBackAndForward",
               {"2025/10/26 00:30"},
               {},
               "",
               {
                   {"daily at 02:10", Daily(2, 10), 0, {}, kAdmin, {"2025/10/26 02:10"}, "2025/10/28 02:10"},
                   {"daily at 02:30", Daily(2, 30), 0, {}, kUser, {"2025/10/26 02:30"}, "2025/10/28 02:30"},
                   {"daily at 09:00", Daily(9, 0), 0, {}, kUser, {"2025/10/26 09:00"}, "2025/10/28 09:00"},
                   {"daily at 09:10", Daily(9, 10), 0, {}, kAdmin, {"2025/10/26 09:10"}, "2025/10/28 09:10"},
               },
               {{"2025/10/26 02:10", 1},
                {"2025/10/26 02:30", 1},
                {"2025/10/26 02:59", 1},
                {"2025/10/26 02:05", 0},
                {"2025/10/26 02:10", 0},
                {"2025/10/26 02:30", 0},
                {"2025/10/26 08:58"},
                {"2025/10/26 09:00"},
                {"2025/10/26 08:50"},
                {"2025/10/26 09:00"},
                {"2025/10/26 09:08"},
                {"2025/10/26 09:12"},
                {"2025/10/27 09:30"}},
               {"1 2025/10/27 02:10", "2 2025/10/27 02:30", "3 2025/10/27 09:00", "4 2025/10/27 09:10"}});
  return p;
}

// ---- Helpers -------------------------------------------------------------------------

tvtime Parse(const char* text) {
  int y, mo, d, h, mi;
  if (std::sscanf(text, "%d/%d/%d %d:%d", &y, &mo, &d, &h, &mi) != 5) return tvtime();
  return tvtime(y, mo, d, h, mi, 0);
}

std::string Minute(const tvtime& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d/%02d/%02d %02d:%02d", t.year_, t.month_, t.day_, t.hour_, t.minute_);
  return b;
}

// Seconds count of a step's local time (second 59) in the zone in force.
std::time_t Epoch(const Step& s) {
  tvtime t = Parse(s.wall);
  std::tm tm{};
  tm.tm_year = t.year_ - 1900, tm.tm_mon = t.month_ - 1, tm.tm_mday = t.day_;
  tm.tm_hour = t.hour_, tm.tm_min = t.minute_, tm.tm_sec = 59;
  tm.tm_isdst = s.dst;
  return std::mktime(&tm);
}

// The clock of the child: libfaketime reads it at every clock read.
void SetClock(const std::string& file, std::time_t t) {
  std::string tmp = file + ".new";
  tvtest::WriteFile(tmp, std::to_string(static_cast<long long>(t)) + "\n");
  ASSERT_EQ(::rename(tmp.c_str(), file.c_str()), 0);
}

std::vector<std::uint8_t> CalendarBody(const Calendar& c) {
  std::vector<std::uint8_t> b;
  auto put16 = [&](std::uint16_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
  put16(1);
  put16(std::uint16_t(22 + 12 * c.items.size()));
  put16(0);
  char name[16] = {};
  std::snprintf(name, sizeof name, "%s", c.name);
  b.insert(b.end(), name, name + 16);
  put16(c.flags);
  put16(std::uint16_t(c.items.size()));
  for (const auto& h : c.items) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
    b.insert(b.end(), p, p + sizeof h);
  }
  return b;
}

class FakedClockTest : public testing::EngineTest, public ::testing::WithParamInterface<int> {
 protected:
  void RunPhase(const Phase& ph, const std::string& clock);
};

// In the child, under the faked clock.
void FakedClockTest::RunPhase(const Phase& ph, const std::string& clock) {
  WriteParam("CheckMissing", 5);
  WriteParam("SavePeriod", 10);  // the submitted runs stay in the entries as their record
  auto& en = Start(false);       // the engine's own minute loop
  for (const auto& c : ph.calendars) {
    MemorySession s(4000, CalendarBody(c));
    ASSERT_EQ(Dispatch(en, s), 0);
    ASSERT_EQ(s.replies.at(0).error, 0) << c.name;
  }
  if (!ph.power_file.empty()) {
    std::string klv = tmp() + "/TVSSKLV.DAT";
    tvtest::WriteFile(klv, ph.power_file);
    ASSERT_EQ(en.power().ReadFile(klv), 0u);
    MemorySession on(11000, {1, 0});
    ASSERT_EQ(Dispatch(en, on), 0);
  }
  std::vector<int> entry_of(ph.rows.size(), 0);
  int registered = 0;
  for (std::size_t i = 0; i < ph.rows.size(); ++i) {
    const Row& r = ph.rows[i];
    MemorySession s(2000, RegisterBody(0, {r.rule}, r.title, "/bin/true", r.flags, r.calendars), r.user);
    ASSERT_EQ(Dispatch(en, s), 0);
    ASSERT_EQ(s.replies.at(0).error, r.refused) << r.title;
    if (r.refused == 0) entry_of[i] = ++registered;
  }
  for (const auto& st : ph.steps) {
    if (st.action == 's') en.Suspend();
    if (st.action == 'r') en.Resume();
    std::time_t t = Epoch(st);
    SetClock(clock, t);
    tvtime want;
    want.SetNow(t);
    ASSERT_TRUE(en.WaitForWakeUp(want, unsigned(tvtest::TimeLimitMs(30000))))
        << "the minute loop did not wake at " << st.wall << " (" << st.dst << ")";
    en.WaitWorkers();
  }
  en.Exit();
  auto thrown = testing::TakeThrown();
  std::string log = TraceText();

  tventryfile<CTvssScheduleEntry> file(data_ + "/" + kScheduleFile, kEntryFileMode);
  std::set<std::uint32_t> matched;
  for (std::size_t i = 0; i < ph.rows.size(); ++i) {
    const Row& r = ph.rows[i];
    if (r.refused != 0) continue;
    CTvssScheduleEntry e;
    tvfindex rec;
    file.Read(std::uint16_t(entry_of[i]), e, rec);
    std::vector<std::string> runs;
    for (const auto& run : e.runs) {
      if (!(run.flags & kRunSubmitted)) continue;
      runs.push_back(Minute(run.RunTime()));
      // The job of this run was thrown once, as the registrar.
      int times = 0;
      for (const auto& t : thrown)
        if (t.job_no == run.job_no) {
          ++times;
          matched.insert(t.job_no);
          EXPECT_EQ(t.user, r.user) << r.title;
          EXPECT_EQ(t.title, r.title);
          EXPECT_EQ(t.interval, r.repeat_interval) << r.title;
          EXPECT_EQ(t.repeat_limit, r.repeat_limit) << r.title;
          if (r.repeat_end) {
            EXPECT_EQ(t.repeat_end, std::uint32_t(Parse(r.repeat_end).ToTimeT())) << r.title;
          }
        }
      EXPECT_EQ(times, 1) << r.title << " " << Minute(run.RunTime());
      // ... and written down.
      char line[128];
      std::snprintf(line, sizeof line, "投入[ENTRYNO=%d] JOBNO=%u USER=%s", entry_of[i], run.job_no, r.user);
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    std::vector<std::string> want(r.runs.begin(), r.runs.end());
    EXPECT_EQ(runs, want) << ph.name << ": " << r.title;
    tvtime next;
    next.SetDateWord(rec.next_date);
    next.SetTimeWord(rec.next_time);
    EXPECT_EQ(Minute(next), r.next) << ph.name << ": " << r.title;
  }
  EXPECT_EQ(matched.size(), thrown.size()) << "jobs thrown for no recorded run";

  // The runs written down as not made, and nothing else.
  std::set<std::string> missed;
  const std::string mark = "未投入[ENTRYNO=";
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    int no = std::atoi(log.c_str() + at + mark.size());
    std::size_t open = log.find('[', at + mark.size());
    std::size_t close = log.find(']', open);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string text = log.substr(open + 1, close - open - 1);  // tvtime's text form
    if (text.size() < 19) continue;
    missed.insert(std::to_string(no) + " " + text.substr(0, 10) + " " + text.substr(text.size() - 8, 5));
  }
  std::set<std::string> want_missed(ph.missed.begin(), ph.missed.end());
  EXPECT_EQ(missed, want_missed) << ph.name;
}

TEST_P(FakedClockTest, Table) {
  const auto phases = Phases();
  const Phase& ph = phases.at(std::size_t(GetParam()));
  if (const char* child = std::getenv(kChildFlag)) {
    (void)child;
    RunPhase(ph, std::getenv(kClockFileVar));
    return;
  }
  ASSERT_EQ(::access(kFakeTime, R_OK), 0) << "libfaketime is missing";
  std::string clock = tmp() + "/clock";
  {
    // The first clock is the phase's start in the child's zone.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", kZone, 1);
    ::tzset();
    SetClock(clock, Epoch(ph.start));
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::vector<std::string> env = {
      std::string(kChildFlag) + "=1",
      std::string(kClockFileVar) + "=" + clock,
      tvtest::PreloadVariable(kFakeTime),
      "FAKETIME_TIMESTAMP_FILE=" + clock,
      "FAKETIME_FMT=%s",
      "FAKETIME_NO_CACHE=1",
      "FAKETIME_DONT_FAKE_MONOTONIC=1",
      std::string("TZ=") + kZone,
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* keep : {"TAVO_", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "PATH=", "HOME=", "CI="})
      if (v.rfind(keep, 0) == 0) env.push_back(v);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char* args[] = {const_cast<char*>("tvplan_test"), filter.data(), nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve("/proc/self/exe", args, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the phase's process was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << ph.name << ": see the phase's own output above";
}

INSTANTIATE_TEST_SUITE_P(Phases, FakedClockTest, ::testing::Range(0, int(Phases().size())),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(Phases().at(std::size_t(i.param)).name);
                         });

}  // namespace
}  // namespace tvss
