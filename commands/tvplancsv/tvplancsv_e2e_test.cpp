// tvplancsv against a real instance: calendars, schedules and event starts
// exported and imported again are equal, entries are registered as the
// user who runs the command whatever the file's user column says, a file
// with a faulty line changes nothing, a user without the schedule right is
// refused, and an imported schedule runs at its time on a schedule service
// whose clock libfaketime has moved.
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/plancommon/schedule_model.h"
#include "libs/plancsv/calendar_csv.h"
#include "libs/plancsv/csv_fields.h"
#include "libs/plancsv/event_csv.h"
#include "libs/plancsv/schedule_csv.h"
#include "libs/plancsv/test_schedule_table.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

using common::TVSS_SCHRULE;

constexpr char kUser[] = "tavouser";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0666);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class PlanCsvE2e : public InstanceTest {
 protected:
  void SetUp() override {
    TV_REQUIRE(::getpwnam(kUser) != nullptr) << "no user " << kUser << " (scripts/daemons start-test-deps makes it)";
    InstanceTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = tmp() + "/csv";
    ::mkdir(dir_.c_str(), 0777);
    ::chmod(dir_.c_str(), 0777);
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // tvplancsv as the test user; its exit code.
  int Csv(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> line = {"tvplancsv"};
    line.insert(line.end(), args.begin(), args.end());
    std::string o;
    int rc = instance().RunProgram(line, &o, kUser);
    if (out != nullptr) *out = o;
    return rc;
  }
  std::string dir_;
};

tvcsv::ScheduleRow Entry(const std::string& title, std::vector<TVSS_SCHRULE> rules) {
  tvcsv::ScheduleRow r;
  r.rules = std::move(rules);
  r.job.title = title;
  r.job.path = "/bin/true";
  r.job.queue = "Q1";
  r.user = "tavoadmin";  // never believed
  return r;
}

TVSS_SCHRULE Rule(std::uint32_t no, std::uint32_t flags, std::uint32_t date, std::uint32_t hour, std::uint32_t minute) {
  return TVSS_SCHRULE{no, flags, date, 0, hour << 16 | minute << 8, 0, 0};
}

TEST_F(PlanCsvE2e, ExportedAndImportedAgainAreEqual) {
  ASSERT_TRUE(instance().GrantRights(kUser, 0x7));
  // A calendar of the users' own rules.
  tvcsv::CalendarFile cal;
  cal.name = "工場";
  cal.flags = tvcsv::kCalNationalApply | tvcsv::kCalMakeUp;
  cal.rules = {{0, tvcsv::kCalWeekly, 5u << 16 | 6},
               {2026u << 16 | 2026u, tvcsv::kCalRest, 12u << 8 | 30},
               {0, tvcsv::kCalRest, 12u << 8 | 31},
               {2027u << 16 | 2027u, tvcsv::kCalRelease, 1u << 8 | 4},
               {2026u << 16, tvcsv::kCalNational, 6u << 8 | 1}};
  Spit(File("cal.csv"), tvcsv::WriteCalendarCsv(cal));
  std::string out;
  ASSERT_EQ(Csv({"/hn", File("cal.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/ho:工場", File("cal1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/hn", File("cal1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/ho:工場", File("cal2.csv")}, &out), 0) << out;
  EXPECT_FALSE(Exists(File("cal2.cs~"))) << "the temporary file took the target's place";
  // A file name in Japanese is the one the system shows (UTF-8 here).
  ASSERT_EQ(Csv({"/ho:工場", File("暦.csv")}, &out), 0) << out;
  EXPECT_EQ(Slurp(dir_ + "/" + tvcmdtest::U8(u8"暦.csv")), Slurp(File("cal1.csv")));
  EXPECT_FALSE(Exists(dir_ + "/" + tvcmdtest::U8(u8"暦.cs~")));
  EXPECT_EQ(Csv({"/hn", File("暦.csv")}, &out), 0) << out;
  const std::string cal1 = Slurp(File("cal1.csv"));
  EXPECT_EQ(Slurp(File("cal2.csv")), cal1);
  tvcsv::CalendarCsvResult cal_read = tvcsv::ReadCalendarCsv(cal1);
  ASSERT_TRUE(cal_read.header_ok) << cal1;
  tvcsv::CalendarFile want = cal;
  for (const auto& r : tvcsv::NationalHolidays()) want.rules.push_back(r);
  EXPECT_EQ(cal_read.calendar, want) << cal1;

  // Schedules that use the calendar.
  tvcsv::ScheduleRow a = Entry("CSV業務A", {Rule(1, tvcsv::kRuleWeekly, 5u << 16 | 1, 9, 0), Rule(2, 0, 0, 6, 30),
                                            Rule(3, tvcsv::kRuleWorkingDays | tvcsv::kRuleBackwards, 99, 23, 59)});
  a.rules[2].offset = 2;
  a.rules[1].interval = 1800, a.rules[1].repeat = 4, a.rules[1].flags |= tvcsv::kRuleCount | tvcsv::kRuleWatchAll;
  a.flags = 1 | tvcsv::kEntryShiftOnce | tvcsv::kEntryCalendarOr;
  a.begin = 2026u << 16 | 12u << 8 | 1;
  a.end = 2030u << 16 | 1u << 8 | 31;
  a.job.flags = 1 | 0x100 | 0x1000;
  a.job.output = dir_ + "/out.txt";
  a.job.timeout = 90;
  a.job.parameters = "-a \"x,y\"";
  a.names = {"CSV業務B"};
  a.notice = tvcsv::kNoticeEnd | tvcsv::kNoticeMissed | tvcsv::kNoticeMissedJob;
  a.missed.title = "未起動";
  a.missed.path = "/bin/echo";
  a.missed.queue = "Q2";
  tvcsv::ScheduleRow b = Entry("CSV業務B", {Rule(1, 0, 2036u << 16 | 2u << 8 | 29, 8, 0)});
  // The file names the calendar; its number is the service's.
  a.calendars = {1};
  Spit(File("plan.csv"), tvcsv::WriteScheduleCsv({a, b}, {{1, "工場"}}));
  ASSERT_EQ(Csv({"/sa", File("plan.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/so", File("out1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/sn", File("out1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/so", File("out2.csv")}, &out), 0) << out;
  const std::string out1 = Slurp(File("out1.csv")), out2 = Slurp(File("out2.csv"));
  tvcsv::ScheduleCsvResult r1 = tvcsv::ReadScheduleCsv(out1, {{1, "工場"}});
  tvcsv::ScheduleCsvResult r2 = tvcsv::ReadScheduleCsv(out2, {{1, "工場"}});
  ASSERT_TRUE(r1.header_ok && r1.errors.empty()) << out1;
  ASSERT_EQ(r1.rows.size(), 2u) << out1;
  EXPECT_EQ(r2.rows, r1.rows) << out1 << "\n" << out2;
  for (const auto& row : r1.rows) EXPECT_EQ(row.user, kUser) << "registered as the caller";
  // Everything else as the file said (the calendar found by its name).
  for (tvcsv::ScheduleRow* want_row : {&a, &b}) {
    const tvcsv::ScheduleRow& got = want_row == &a ? r1.rows[0] : r1.rows[1];
    want_row->user = got.user;
    want_row->machine = got.machine;
    EXPECT_EQ(got, *want_row) << out1;
  }
  std::vector<std::string> lines = tvcsv::SplitLines(out1);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[3].find("\"工場\""), std::string::npos) << lines[3];

  // Event starts.
  std::vector<tvcsv::EventStartRow> ev(2);
  ev[0].ids = {"A1", "B2"};
  ev[0].title = "CSV起動";
  ev[0].path = "/bin/true";
  ev[0].parameters = "-x \"$MSG$\"";
  ev[0].flags = 1 | 0x100 | 0x1000;
  ev[0].output = dir_ + "/ev.txt";
  ev[0].timeout = 61;
  ev[0].start_mode = 1;
  ev[0].names = {"CSV業務A"};
  ev[1].ids = {"C3"};
  ev[1].title = "CSV起動2";
  ev[1].path = "/bin/false";
  ev[1].enabled = false;
  Spit(File("ev.csv"), tvcsv::WriteEventStartCsv(ev));
  ASSERT_EQ(Csv({"/ea", File("ev.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/eo", File("ev1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/en", File("ev1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/eo", File("ev2.csv")}, &out), 0) << out;
  tvcsv::EventCsvResult e1 = tvcsv::ReadEventStartCsv(Slurp(File("ev1.csv")));
  tvcsv::EventCsvResult e2 = tvcsv::ReadEventStartCsv(Slurp(File("ev2.csv")));
  ASSERT_TRUE(e1.header_ok && e1.errors.empty());
  EXPECT_EQ(e1.rows, ev);
  EXPECT_EQ(e2.rows, e1.rows);
}

// Twenty-three varied schedules imported with /sn and exported with /so;
// the export imported again with /sn gives the same export. Apart from the
// exclusive business names, which follow the service's exclusive-name
// rules, every column is as the table said.
TEST_F(PlanCsvE2e, VariedTableExportedAndImportedAgainIsTheSame) {
  ASSERT_TRUE(instance().GrantRights(kUser, 0x7));
  const std::vector<tvcsv::ScheduleRow> table = tvcsv::testing::VariedScheduleTable(dir_);
  std::string out;
  Spit(File("cal.csv"), tvcsv::WriteCalendarCsv([] {
         tvcsv::CalendarFile c;
         c.name = "工場";
         c.rules = {{0, tvcsv::kCalWeekly, 31u << 16 | 0}};
         return c;
       }()));
  ASSERT_EQ(Csv({"/hn", File("cal.csv")}, &out), 0) << out;
  // The table's calendar 1 is the calendar of that name on the service.
  const tvcsv::CalendarNames by_name = {{1, "工場"}};
  Spit(File("table.csv"), tvcsv::WriteScheduleCsv(table, by_name));
  ASSERT_EQ(Csv({"/sn", File("table.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/so", File("out1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/sn", File("out1.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/so", File("out2.csv")}, &out), 0) << out;
  const std::string out1 = Slurp(File("out1.csv")), out2 = Slurp(File("out2.csv"));
  auto rows = [&](const std::string& text) {
    tvcsv::ScheduleCsvResult r = tvcsv::ReadScheduleCsv(text, {{2, "工場"}});
    EXPECT_TRUE(r.header_ok && r.errors.empty()) << text;
    return r.rows;
  };
  std::vector<tvcsv::ScheduleRow> first = rows(out1), second = rows(out2);
  ASSERT_EQ(first.size(), table.size()) << out1;
  ASSERT_EQ(second.size(), table.size()) << out2;
  for (std::size_t k = 0; k < table.size(); ++k) {
    EXPECT_EQ(second[k], first[k]) << first[k].job.title << "\n" << out1 << "\n" << out2;
    tvcsv::ScheduleRow want = table[k];
    want.user = first[k].user, want.machine = first[k].machine, want.names = first[k].names;
    if (!want.calendars.empty()) want.calendars = {2};
    EXPECT_EQ(first[k], want) << table[k].job.title << "\n" << out1;
  }
}

// The example files the README's first hour loads register as they are,
// and the schedule finds the example calendar by its name.
TEST_F(PlanCsvE2e, TheShippedExamplesRegister) {
  ASSERT_TRUE(instance().GrantRights(kUser, 0x7));
  const std::string examples = TAVO_EXAMPLES_DIR "/";
  for (const char* f : {"calendar.csv", "schedule.csv", "eventstart.csv"}) Spit(File(f), Slurp(examples + f));
  std::string out;
  ASSERT_EQ(Csv({"/hn", File("calendar.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/sa", File("schedule.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/ea", File("eventstart.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/so", File("so.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/eo", File("eo.csv")}, &out), 0) << out;
  tvcsv::ScheduleCsvResult plans = tvcsv::ReadScheduleCsv(Slurp(File("so.csv")), {{1, "営業日"}});
  ASSERT_EQ(plans.rows.size(), 1u);
  EXPECT_EQ(plans.rows[0].job.title, "夜間集計");
  EXPECT_EQ(plans.rows[0].calendars, std::vector<std::uint16_t>{1});
  tvcsv::EventCsvResult starts = tvcsv::ReadEventStartCsv(Slurp(File("eo.csv")));
  ASSERT_EQ(starts.rows.size(), 1u);
  EXPECT_EQ(starts.rows[0].ids, std::vector<std::string>{"ARRV"});

  // The calendar as the service holds it rests on the weekends, on
  // 12/31-1/3 and on the national holidays, as the README says.
  ASSERT_EQ(Csv({"/ho:営業日", File("ho.csv")}, &out), 0) << out;
  tvcsv::CalendarCsvResult cal = tvcsv::ReadCalendarCsv(Slurp(File("ho.csv")));
  ASSERT_TRUE(cal.header_ok);
  tvss::CTvssCalendar held;
  held.flags = cal.calendar.flags;
  for (const tvcsv::CalendarRule& r : cal.calendar.rules) {
    tvss::CTvssHoliday h;
    h.years = r.years, h.flags = r.kind, h.date = r.date;
    held.rules.push_back(h);
  }
  struct Day {
    int y, m, d;
    bool rest;
  };
  const Day kDays[] = {{2026, 12, 31, true}, {2027, 1, 1, true},  {2027, 1, 4, false},
                       {2027, 1, 11, true},  {2027, 2, 23, true}, {2027, 2, 24, false},
                       {2027, 3, 21, true},  {2027, 3, 22, true}, {2027, 1, 9, true}};
  for (const Day& d : kDays)
    EXPECT_EQ(held.IsRestDay(tvss::tvtime(d.y, d.m, d.d)), d.rest) << d.y << "/" << d.m << "/" << d.d;
}

// The text tvplancsv says before its failure when a change went out whole
// and its answer was lost.
const std::string kMaybeApplied = tvcmdtest::U8(u8"入力内容は登録されている可能性があります");

// /sn of 200 rows while the schedule service is killed: at the moment its
// data file takes the new set (even rounds) or at a random moment (odd
// ones). After each restart the set is the old one or the new one whole;
// a run that ended with 0 replaced it, and a failure that did not say the
// change may have been made left the old set.
TEST_F(PlanCsvE2e, AReplacementKilledInFlightIsWholeOrNoneAndReportedAsItWent) {
  ASSERT_TRUE(instance().GrantRights(kUser, 0x7));
  auto set_of = [](const std::string& tag) {
    std::vector<tvcsv::ScheduleRow> rows;
    std::set<std::string> titles;
    for (int i = 0; i < 200; ++i) {
      std::string title = tag + "-" + std::to_string(i);
      rows.push_back(Entry(title, {Rule(1, 0, 0, 3, i % 60)}));
      titles.insert(title);
    }
    return std::make_pair(rows, titles);
  };
  auto first = set_of("OLD");
  Spit(File("old.csv"), tvcsv::WriteScheduleCsv(first.first, {}));
  std::string out;
  ASSERT_EQ(Csv({"/sn", File("old.csv")}, &out), 0) << out;
  std::set<std::string> current = first.second;
  // The business names of the stored schedules, as /so gives them.
  auto stored_titles = [&](const std::string& file, bool* ok) {
    *ok = false;
    std::string o;
    std::set<std::string> titles;
    if (Csv({"/so", file}, &o) != 0) return titles;
    tvcsv::ScheduleCsvResult r = tvcsv::ReadScheduleCsv(Slurp(file), {});
    for (const auto& row : r.rows) titles.insert(row.job.title);
    *ok = r.header_ok;
    return titles;
  };

  const std::string data = instance().install() + "/SCHEDULE";
  std::mt19937 random(51);
  int accepted = 0, lost = 0, refused_yet_done = 0, partial = 0, maybe = 0, maybe_done = 0, killed_at_commit = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto next = set_of("R" + std::to_string(round));
    const std::string file = File("r" + std::to_string(round) + ".csv");
    Spit(file, tvcsv::WriteScheduleCsv(next.first, {}));
    const bool at_commit = round % 2 == 0;
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_MOVED_TO), 0);
    int rc = -1;
    std::string said;
    std::thread command([&] { rc = Csv({"/sn", file}, &said); });
    bool killed = false;
    if (at_commit) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeLimitMs(30000));
      while (!killed && std::chrono::steady_clock::now() < until) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if (e->len > 0 && std::string(e->name) == "TVSSSCH.DAT" && !killed) {
            instance().KillDaemon("tvplansvc");
            killed = true;
            ++killed_at_commit;
          }
          at += ssize_t(sizeof(inotify_event) + e->len);
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    }
    if (!killed) instance().KillDaemon("tvplansvc");
    command.join();
    ::close(watch);
    ASSERT_EQ(instance().StartDaemon("tvplansvc"), "") << instance().DaemonOutput("tvplansvc");
    bool ok = false;
    std::set<std::string> stored = stored_titles(File("so" + std::to_string(round) + ".csv"), &ok);
    ASSERT_TRUE(ok) << "the set could not be read after the restart";
    const bool replaced = stored == next.second;
    const bool told_maybe = rc != 0 && said.find(kMaybeApplied) != std::string::npos;
    if (!replaced && stored != current) ++partial;
    if (rc == 0) {
      ++accepted;
      if (!replaced) ++lost;
    } else if (told_maybe) {
      ++maybe;
      if (replaced) ++maybe_done;
    } else if (replaced) {
      ++refused_yet_done;
    }
    EXPECT_TRUE(replaced || stored == current)
        << "neither the old set nor the new one: " << stored.size() << " entries";
    EXPECT_TRUE(rc != 0 || replaced) << "reported done, yet the old set stayed";
    EXPECT_TRUE(rc == 0 || told_maybe || !replaced) << "reported as failed, yet the set was replaced:\n" << said;
    if (replaced) current = next.second;
  }
  std::printf(
      "/sn killed %d rounds (%d at the commit): accepted %d, lost %d, partial %d, refused yet done %d, "
      "told it may have been made %d (made %d)\n",
      kRounds, killed_at_commit, accepted, lost, partial, refused_yet_done, maybe, maybe_done);
}

TEST_F(PlanCsvE2e, FaultyFilesChangeNothing) {
  ASSERT_TRUE(instance().GrantRights(kUser, 0x7));
  tvcsv::ScheduleRow a = Entry("残る業務", {Rule(1, 0, 0, 7, 0)});
  Spit(File("good.csv"), tvcsv::WriteScheduleCsv({a}, {}));
  std::string out;
  ASSERT_EQ(Csv({"/sa", File("good.csv")}, &out), 0) << out;
  ASSERT_EQ(Csv({"/so", File("before.csv")}, &out), 0) << out;
  const std::string before = Slurp(File("before.csv"));

  // Good lines around a bad one: with /sn nothing is deleted either.
  std::string bad =
      tvcsv::WriteScheduleCsv({Entry("新1", {Rule(1, 0, 0, 8, 0)}), Entry("新2", {Rule(1, 0, 0, 9, 0)})}, {});
  std::vector<std::string> lines = tvcsv::SplitLines(bad);
  std::string text;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    text += lines[k] + "\r\n";
    if (k == 3) {
      std::string broken = lines[k];
      broken.replace(broken.find("08:00"), 5, "25:00");
      text += broken + "\r\n";
    }
  }
  Spit(File("bad.csv"), text);
  for (const char* op : {"/sn", "/sa"}) {
    ASSERT_EQ(Csv({op, File("bad.csv")}, &out), 64) << out;
    EXPECT_NE(out.find(tvcmdtest::U8(u8"2番目のデータに誤りがあります。( [0]:時間項目 )")), std::string::npos) << out;
    ASSERT_EQ(Csv({"/so", File("after.csv")}, &out), 0) << out;
    EXPECT_EQ(Slurp(File("after.csv")), before) << op;
  }
  // Files not in the form: a calendar file of another version, an empty
  // file, a schedule file given as a calendar.
  Spit(File("v5cal.csv"), "[Version=5.0]\r\nｶﾚﾝﾀﾞｰ名:X\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n");
  Spit(File("empty.csv"), "");
  EXPECT_EQ(Csv({"/hn", File("v5cal.csv")}, &out), 64) << out;
  EXPECT_NE(out.find(tvcmdtest::U8(u8"v5cal.csv 1行目: この版のファイルは読めません。")), std::string::npos) << out;
  // The oldest schedule form has no version line: not one for the command.
  Spit(File("oldest.csv"),
       "ｽｹｼﾞｭｰﾙ,日付,時間,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,ﾕｰｻﾞ名,標準出力,優先順位,ﾏｼﾝ名,振替,"
       "周期\r\n"
       "\"毎日\",,\"22:10\",\"B\",\"/bin/true\",,,\"Q\",,,\"u\",\"NO\",\"NORMAL\",\"m\",\"NO\",\"NO\"\r\n");
  EXPECT_EQ(Csv({"/sa", File("oldest.csv")}, &out), 64) << out;
  EXPECT_EQ(Csv({"/sa", File("empty.csv")}, &out), 64) << out;
  // Each refusal names the file, the line and what is wrong, before the
  // message of its code.
  Spit(File("utf8.csv"), platform::Utf8FromCp932(tvcsv::WriteScheduleCsv({a}, {})));
  Spit(File("garbage.csv"), "\x01\xff\xfe garbage\r\n");
  Spit(File("header.csv"), "[Version=5.0]\r\n\r\nno,header\r\n");
  struct Refusal {
    const char* file;
    int status;
    const char8_t* says;
  };
  const Refusal kRefusals[] = {
      {"utf8.csv", 64, u8"utf8.csv: UTF-8 で書かれています。"},
      {"garbage.csv", 64, u8"garbage.csv 1行目: 版の行"},
      {"header.csv", 64, u8"header.csv 3行目: 見出しの行"},
      {"empty.csv", 64, u8"empty.csv: ファイルが空です。"},
      {"missing.csv", 100, u8"missing.csv: "},
  };
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(Csv({"/sa", File(r.file)}, &out), r.status) << out;
    EXPECT_NE(out.find(tvcmdtest::U8(r.says)), std::string::npos) << out;
    EXPECT_NE(out.find(tvcmdtest::U8(u8"(終了コード:") + std::to_string(r.status)), std::string::npos) << out;
  }
  EXPECT_EQ(Csv({"/hn", File("good.csv")}, &out), 64) << out;
  EXPECT_EQ(Csv({"/ea", File("good.csv")}, &out), 64) << out;
  // More rules than a service keeps of an entry (50) or of a calendar
  // (400, the 201 national holidays among them): refused, not cut.
  std::vector<TVSS_SCHRULE> rules;
  for (std::uint32_t k = 0; k < 51; ++k) rules.push_back(Rule(k + 1, 0, 0, k % 24, 0));
  Spit(File("rules.csv"), tvcsv::WriteScheduleCsv({Entry("多規則", rules)}, {}));
  EXPECT_EQ(Csv({"/sa", File("rules.csv")}, &out), 64) << out;
  tvcsv::CalendarFile big;
  big.name = "大";
  for (std::uint32_t k = 0; k < 200; ++k)
    big.rules.push_back({(2000 + k) << 16 | (2000 + k), tvcsv::kCalRest, 1u << 8 | 2});
  Spit(File("big.csv"), tvcsv::WriteCalendarCsv(big));
  EXPECT_EQ(Csv({"/hn", File("big.csv")}, &out), 64) << out;
  EXPECT_EQ(Csv({"/ho:大", File("none.csv")}, &out), 60) << out;
  EXPECT_EQ(Csv({"/ho:nothing", File("none.csv")}, &out), 60) << out;
  EXPECT_FALSE(Exists(File("none.csv")) || Exists(File("none.cs~"))) << "no partial target";
  // A target the user may not write is not replaced, although its folder
  // would let the user rename over it.
  Spit(File("locked.csv"), "old");
  ASSERT_EQ(::chmod(File("locked.csv").c_str(), 0444), 0);
  EXPECT_EQ(Csv({"/so", File("locked.csv")}, &out), 100) << out;
  EXPECT_NE(out.find(tvcmdtest::U8(u8"詳細コード:5)")), std::string::npos) << out;
  EXPECT_EQ(Slurp(File("locked.csv")), "old");
  EXPECT_FALSE(Exists(File("locked.cs~")));
  ASSERT_EQ(Csv({"/so", File("after.csv")}, &out), 0) << out;
  EXPECT_EQ(Slurp(File("after.csv")), before);
}

TEST_F(PlanCsvE2e, UserWithoutTheScheduleRightIsRefused) {
  ASSERT_TRUE(instance().GrantRights(kUser, 0x3));
  Spit(File("plan.csv"), tvcsv::WriteScheduleCsv({Entry("X", {Rule(1, 0, 0, 7, 0)})}, {}));
  Spit(File("old.csv"), "kept");
  std::string out;
  EXPECT_EQ(Csv({"/sa", File("plan.csv")}, &out), 66) << out;
  EXPECT_EQ(Csv({"/so", File("old.csv")}, &out), 66) << out;
  EXPECT_EQ(Slurp(File("old.csv")), "kept") << "the old target stays as it was";
  EXPECT_FALSE(Exists(File("old.cs~")));
  ASSERT_TRUE(instance().GrantRights(kUser, 0x7));
  ASSERT_EQ(Csv({"/so", File("old.csv")}, &out), 0) << out;
  tvcsv::ScheduleCsvResult r = tvcsv::ReadScheduleCsv(Slurp(File("old.csv")), {});
  EXPECT_TRUE(r.header_ok);
  EXPECT_TRUE(r.rows.empty()) << "the refused import registered nothing";
}

// The schedule service alone runs with a clock moved by libfaketime to a
// quarter of a minute (times the build's time scale) before 09:00
// tomorrow; an entry imported for 09:00 daily then runs at 09:00, as the
// user who imported it.
TEST_F(PlanCsvE2e, ImportedScheduleRunsAtItsTimeOnAMovedClock) {
  constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  TV_REQUIRE(::access(kFakeTime, R_OK) == 0) << "libfaketime is missing";
  ASSERT_TRUE(instance().GrantRights(kUser, 0x557));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday += 1;
  // The service's clock starts shortly before 09:00 tomorrow: the restart
  // and the registration happen in that lead, which the build's time scale
  // lengthens.
  tm.tm_hour = 9;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const long long lead = TimeLimitMs(15000) / 1000;
  const long long offset = static_cast<long long>(std::mktime(&tm)) - lead - static_cast<long long>(now);
  // The listener's line, written once per start to the appended output.
  const std::string listening = reinterpret_cast<const char*>(u8"接続できます...");
  auto starts = [&] {
    std::string log = instance().DaemonOutput("tvplansvc");
    std::size_t n = 0;
    for (std::size_t at = log.find(listening); at != std::string::npos; at = log.find(listening, at + 1)) ++n;
    return n;
  };
  const std::size_t before = starts();
  ASSERT_TRUE(instance().StopDaemon("tvplansvc"));
  ::setenv("LD_PRELOAD", PreloadVariable(kFakeTime).substr(std::string("LD_PRELOAD=").size()).c_str(), 1);
  ::setenv("FAKETIME", ("+" + std::to_string(offset)).c_str(), 1);
  ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  std::string started = instance().StartDaemon("tvplansvc");
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("FAKETIME");
  ::unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
  ASSERT_EQ(started, "");
  for (int i = 0; i < TimeLimitMs(60000) / 100 && starts() == before; ++i) ::usleep(100000);
  ASSERT_GT(starts(), before) << instance().DaemonOutput("tvplansvc");

  const std::string marker = File("ran.txt");
  const std::string job = File("who.sh");
  Spit(job, "#!/bin/sh\nid -un > " + marker + "\n");
  ::chmod(job.c_str(), 0755);
  tvcsv::ScheduleRow e = Entry("時刻業務", {Rule(1, 0, 0, 9, 0)});
  e.job.path = job;
  e.job.queue = "";
  Spit(File("timed.csv"), tvcsv::WriteScheduleCsv({e}, {}));
  std::string out;
  ASSERT_EQ(Csv({"/sa", File("timed.csv")}, &out), 0) << out << instance().DaemonOutput("tvplansvc");
  std::string who;
  for (int i = 0; i < TimeLimitMs(120000) / 100 && who.empty(); ++i) {
    ::usleep(100000);
    who = Slurp(marker);
  }
  EXPECT_EQ(who, std::string(kUser) + "\n") << instance().DaemonOutput("tvplansvc");
}

}  // namespace
}  // namespace tvtest
