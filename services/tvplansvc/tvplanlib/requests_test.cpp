#include "services/tvplansvc/tvplanlib/requests.h"

#include <sys/stat.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "libs/plancommon/test_rules.h"
#include "libs/plancsv/schedule_csv.h"
#include "libs/plancsv/test_schedule_table.h"
#include "services/tvplansvc/tvplanlib/testing/test_engine.h"

namespace tvss {
namespace {

using testing::DailyAt;
using testing::EngineTest;
using testing::MemorySession;
using testing::RegisterBody;

std::vector<std::uint8_t> U16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }

MemorySession Ask(ScheduleEngine& en, std::int32_t id, std::vector<std::uint8_t> body,
                  const std::string& user = "tavouser") {
  MemorySession s(id, std::move(body), user);
  s.received = tvtime(2025, 3, 3, 8, 0, 0);
  EXPECT_EQ(Dispatch(en, s), 0) << id;
  EXPECT_EQ(s.replies.size(), 1u) << id;
  return s;
}

class RequestsTest : public EngineTest {};

TEST_F(RequestsTest, RegisterGetChangeAndDelete) {
  auto& en = Start();
  auto reg = Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true"));
  ASSERT_EQ(reg.replies[0].id, 2001);
  ASSERT_EQ(reg.replies[0].data, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  auto get = Ask(en, 2004, U16(1));
  ASSERT_EQ(get.replies[0].error, 0);
  const auto& d = get.replies[0].data;
  std::size_t size = d[0] | (d[1] << 8);
  EXPECT_EQ(d.size(), size + 4);  // size word, record, two zero bytes
  CTvssScheduleEntry e;
  tvfindex rec;
  en.schedules().Read(1, e, rec);
  EXPECT_EQ(e.user, "tavouser");  // from the connection, never from the record
  EXPECT_EQ(e.machine, "HOSTA");
  EXPECT_EQ(rec.next_date, (2025u << 16) | (3u << 8) | 3u);

  // Another plain user can neither change nor delete it.
  auto other = Ask(en, 2000, RegisterBody(1, {DailyAt(10, 0)}, "業務A", "/bin/false"), "tavoadmin");
  EXPECT_EQ(other.replies[0].error, 15);
  EXPECT_EQ(Ask(en, 2002, U16(1), "tavoadmin").replies[0].error, 15);
  EXPECT_TRUE(en.schedules().Contains(1));

  // A change is stored under a new number, and the old entry goes in the
  // same commit.
  auto change = Ask(en, 2000, RegisterBody(1, {DailyAt(10, 0)}, "業務A", "/bin/true"));
  ASSERT_EQ(change.replies[0].error, 0);
  EXPECT_EQ(change.replies[0].data[2], 2);
  EXPECT_FALSE(en.schedules().Contains(1));
  bool logged = false;
  for (const auto& a : testing::g_audit)
    logged |= a.find("スケジュールジョブ変更|2 1 削除(毎日 09:00)") != std::string::npos;
  EXPECT_TRUE(logged);

  auto all = Ask(en, 2004, U16(0));
  EXPECT_EQ(all.replies[0].data, U16(1));
  EXPECT_GT(all.replies[0].after.size(), 2u);
  EXPECT_EQ(Ask(en, 2002, U16(2)).replies[0].error, 0);
  EXPECT_EQ(Ask(en, 2002, U16(77)).replies[0].error, 0);  // a missing entry counts as deleted
  EXPECT_EQ(Ask(en, 2004, U16(0)).replies[0].error, 2);
  EXPECT_EQ(Ask(en, 2004, U16(5)).replies[0].error, 15);
}

// Bodies of the wrong size get the errors of their records, never a crash,
// and the rest of the body is drained.
TEST_F(RequestsTest, WrongSizesAndUnknownRecords) {
  auto& en = Start();
  struct Case {
    std::int32_t id;
    std::vector<std::uint8_t> body;
    std::int32_t error;
  };
  std::vector<std::uint8_t> small_entry = {1, 0, 20, 0};
  small_entry.resize(4 + 20);
  std::vector<std::uint8_t> bad_calendar = {1, 0, 30, 0};
  bad_calendar.resize(4 + 30);
  std::vector<std::uint8_t> truncated_entry = {1, 0, 40, 0};
  truncated_entry.resize(4 + 40, 0xFF);  // counts that the bytes do not hold
  const Case kCases[] = {
      {2000, {0, 0}, 2},  {2000, small_entry, 1},  {2000, truncated_entry, 8}, {4000, bad_calendar, 1},
      {1000, U16(11), 1}, {1000, {1, 2, 3, 4}, 1}, {1000, U16(10), 0},         {11000, U16(1), 0},
  };
  for (const auto& c : kCases) {
    auto s = Ask(en, c.id, c.body);
    EXPECT_EQ(s.replies[0].error, c.error) << c.id;
    EXPECT_EQ(s.replies[0].id, c.id + 1);
  }
  MemorySession unknown(2200, {1, 2, 3});
  EXPECT_EQ(Dispatch(en, unknown), 1);
  EXPECT_TRUE(unknown.replies.empty());
  // A body shorter than its record ends the connection (16) without a
  // reply, for every record whose body has a fixed size, and for the
  // counted bodies cut inside an item.
  struct Short {
    std::int32_t id;
    std::size_t size;  // bytes sent, fewer than the record needs
  } const kShort[] = {{1000, 1},  {1100, 7},  {2002, 1},  {2004, 1}, {2100, 3}, {2104, 3},
                      {3000, 42}, {3002, 41}, {3004, 13}, {4002, 1}, {4004, 1}, {11000, 1}};
  auto traced = [&] {
    std::string log = TraceText();
    std::size_t n = 0;
    for (auto at = log.find("要求受信["); at != std::string::npos; at = log.find("要求受信[", at + 1)) ++n;
    return n;
  };
  for (const auto& c : kShort) {
    MemorySession cut(c.id, std::vector<std::uint8_t>(c.size, 0));
    cut.data_size = std::int32_t(c.size + 1);
    std::size_t before = traced();
    EXPECT_EQ(Dispatch(en, cut), 16) << c.id;
    EXPECT_TRUE(cut.replies.empty()) << c.id;
    EXPECT_EQ(traced(), before + 1) << c.id << ": the field that could not be read is traced";
  }
  auto cut_entry = RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true");
  cut_entry.resize(cut_entry.size() - 3);
  MemorySession cut2000(2000, cut_entry);
  EXPECT_EQ(Dispatch(en, cut2000), 16);
  MemorySession cut4000(4000, {1, 0, 34, 0, 0, 0, 'x'});
  EXPECT_EQ(Dispatch(en, cut4000), 16);
  EXPECT_EQ(en.schedules().IndexCount(), 0u);
  EXPECT_EQ(Ask(en, 1002, {}).replies[0].data, U16(10));
  EXPECT_EQ(Ask(en, 11002, {}).replies[0].data, U16(1));
}

TEST_F(RequestsTest, CalendarsDayListsAndRunNow) {
  auto& en = Start();
  // A calendar resting on Sundays.
  std::vector<std::uint8_t> cal = {1, 0, 34, 0, 0, 0};
  const char name[16] = "週末";
  cal.insert(cal.end(), name, name + 16);
  cal.insert(cal.end(), {0, 0, 1, 0});
  common::TVSS_HOLIDAY h{0, 1, (31u << 16) | 0u};
  cal.insert(cal.end(), reinterpret_cast<std::uint8_t*>(&h), reinterpret_cast<std::uint8_t*>(&h) + 12);
  auto reg = Ask(en, 4000, cal);
  ASSERT_EQ(reg.replies[0].error, 0);
  EXPECT_EQ(reg.replies[0].data[2], 2);                // after the default calendar
  EXPECT_EQ(Ask(en, 4000, cal).replies[0].error, 14);  // the same name
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true", 0, {2})).replies[0].error, 0);
  EXPECT_EQ(Ask(en, 4004, U16(2)).replies[0].error, 18);  // its only calendar

  std::vector<std::uint8_t> date = {9, 3, 0xE9, 0x07};  // 2025/03/09, a Sunday
  EXPECT_EQ(Ask(en, 2100, date).replies[0].error, 2);
  date[0] = 10;
  auto day = Ask(en, 2100, date);
  ASSERT_EQ(day.replies[0].error, 0);
  ASSERT_EQ(day.replies[0].data.size(), 2u + 16u);
  auto day2 = Ask(en, 2104, date);
  ASSERT_EQ(day2.replies[0].data.size(), 2u + 28u);
  // Each item is traced as a block of labelled lines.
  EXPECT_NE(TraceText().find("投入済み/積み残しエントリ\nENTRY NO       : 1\nSCH NO         : 1\nTYPE           : 0\n"
                             "STATUS         : 0\nTIME           : 09:00:00\r\n"),
            std::string::npos)
      << TraceText();
  EXPECT_NE(TraceText().find("TIME           : 09:00:00\nFREQ           : [時間周期なし]\nFREQ INTERVAL  : 0 (sec)\n"
                             "FREQ END       : 0 回\r\n"),
            std::string::npos);

  common::TVSS_POINTREQ p{1, 1, (2025u << 16) | (3u << 8) | 4u, 9u << 16};
  std::vector<std::uint8_t> now(reinterpret_cast<std::uint8_t*>(&p), reinterpret_cast<std::uint8_t*>(&p) + 14);
  auto rule = DailyAt(0, 0);
  now.insert(now.end(), reinterpret_cast<std::uint8_t*>(&rule), reinterpret_cast<std::uint8_t*>(&rule) + 28);
  testing::TakeThrown();
  auto run = Ask(en, 3002, now);
  ASSERT_EQ(run.replies[0].error, 0);
  EXPECT_EQ(run.replies[0].data[0], 1);  // submitted
  auto thrown = testing::TakeThrown();
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].user, "tavouser");
  EXPECT_EQ(Ask(en, 3002, now, "tavoadmin").replies[0].error, 15);  // not the registrar
  std::vector<std::uint8_t> cancel(now.begin(), now.begin() + 14);
  cancel[6] = 1;  // 2025/03/01, in the past
  EXPECT_EQ(Ask(en, 3004, cancel).replies[0].error, 6);
}

// A change is stored under a new number and the old entry is removed in the
// same commit: when the new entry cannot be stored, the old one stays, in
// the running engine and on disk.
TEST_F(RequestsTest, ChangeThatCannotBeStoredKeepsTheOldEntry) {
  auto& en = Start();
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true")).replies[0].error, 0);
  tvfstream::SetRetryDelayForTest(1);
  {
    // The stream the new entry would go to is held, so writing it fails.
    tvfstream holder;
    {
      std::lock_guard lock(en.data_mutex());
      holder.Open(en.schedules(), tvfstorage::StreamName(en.schedules().NewEntryNumber()), true);
    }
    auto change = Ask(en, 2000, RegisterBody(1, {DailyAt(10, 0)}, "業務A", "/bin/false"));
    EXPECT_EQ(change.replies[0].error, 14);
  }
  tvfstream::SetRetryDelayForTest(500);
  {
    std::lock_guard lock(en.data_mutex());
    EXPECT_EQ(en.schedules().IndexCount(), 1u);
    CTvssScheduleEntry e;
    tvfindex rec;
    en.schedules().Read(1, e, rec);
    EXPECT_EQ(e.path, "/bin/true");
    EXPECT_EQ(rec.deleted, 0u);
  }
  en.Exit();
  auto& again = Start();
  EXPECT_EQ(again.schedules().IndexCount(), 1u);
  EXPECT_TRUE(again.schedules().Contains(1));
}

// A client that sends its body slowly or reads its reply slowly never holds
// the data-file mutex: passes and pitchers go on meanwhile.
TEST_F(RequestsTest, SlowClientNeverHoldsTheDataFileMutex) {
  struct SlowSession : MemorySession {
    using MemorySession::MemorySession;
    bool ReceiveData(void* buffer, std::size_t n) override {
      if (++reads == stall_read) Stall();
      return MemorySession::ReceiveData(buffer, n);
    }
    bool SendRecord(std::int32_t id, std::int32_t size, std::int32_t error, const void* data) override {
      if (stall_send) Stall();
      return MemorySession::SendRecord(id, size, error, data);
    }
    bool SendData(const void* data, std::size_t n) override {
      if (stall_send) Stall();
      return MemorySession::SendData(data, n);
    }
    void Stall() {
      if (done_stall) return;
      done_stall = true;
      stalled.set_value();
      go.get_future().wait();
    }
    int reads = 0, stall_read = 0;
    bool stall_send = false, done_stall = false;
    std::promise<void> stalled, go;
  };
  auto& en = Start();
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "業務A", "/bin/true")).replies[0].error, 0);
  // Two entries in one request; the client stalls before the second body.
  auto one = RegisterBody(0, {DailyAt(9, 30)}, "業務B", "/bin/true");
  std::vector<std::uint8_t> two = one;
  two[0] = 2;
  two.insert(two.end(), one.begin() + 2, one.end());
  struct Case {
    const char* what;
    std::int32_t id;
    std::vector<std::uint8_t> body;
    int stall_read;
    bool stall_send;
  } const kCases[] = {
      {"2000 body in pieces", 2000, two, 4, false},
      {"2000 reply read slowly", 2000, two, 0, true},
      {"2004 list read slowly", 2004, U16(0), 0, true},
      {"4002 list read slowly", 4002, U16(0), 0, true},
      {"2104 reply read slowly", 2104, {3, 3, 0xE9, 0x07}, 0, true},
  };
  for (const auto& c : kCases) {
    SlowSession s(c.id, c.body);
    s.received = tvtime(2025, 3, 3, 8, 0, 0);
    s.stall_read = c.stall_read;
    s.stall_send = c.stall_send;
    auto stalled = s.stalled.get_future();
    std::thread client([&] { EXPECT_EQ(Dispatch(en, s), 0) << c.what; });
    stalled.wait();
    EXPECT_TRUE(en.data_mutex().try_lock()) << c.what;
    en.data_mutex().unlock();
    en.MinuteStep(true, tvtime(2025, 3, 3, 8, 30, 0));  // a pitcher and a pass
    en.WaitWorkers();
    s.go.set_value();
    client.join();
    ASSERT_FALSE(s.replies.empty()) << c.what;
    EXPECT_EQ(s.replies[0].error, 0) << c.what;
  }
}

// The operation-log texts of rules, holiday items and entry changes.
TEST_F(RequestsTest, OperationLogTexts) {
  using testing::DateRule;
  using testing::WeekRule;
  struct RuleCase {
    CTvssSchedule rule;
    const char* text;
  } const kRules[] = {
      {DateRule(0, 0, 0, 9, 5), "毎日 09:05"},          {DateRule(0, 0, 15, 10, 5), "毎月15日 10:05"},
      {DateRule(0, 2, 29, 11, 0), "毎年2月29日 11:00"}, {DateRule(2025, 3, 4, 10, 0), "2025/03/04 10:00"},
      {DateRule(0, 0, 99, 23, 59), "毎月月末 23:59"},   {WeekRule(31, 1, 9, 0), "毎週 月曜 09:00"},
      {WeekRule(0x5, 1, 9, 0), "第1-3 月曜 09:00"},
  };
  for (const auto& c : kRules) EXPECT_EQ(RuleText(c.rule), c.text);
  struct HolidayCase {
    STvssHoliday h;
    const char* text;
  } const kHolidays[] = {
      {{2025u << 16 | 2025u, 0, 2025u << 16 | 5u << 8 | 3u}, "不定期 2025-2025 05/03"},
      {{0, kHolWeekday, 31u << 16 | 0u}, "週 毎週 日曜"},
      {{2000u << 16 | 2099u, kHolNational, 5u << 8 | 5u}, "祝日 2000-2099 05/05"},
      {{2025u << 16 | 2025u, kHolRelease, 5u << 8 | 6u}, "解除 2025-2025 05/06"},
      {{1, 0x40, 2}, "不明 00000001-00000040-00000002"},
  };
  for (const auto& c : kHolidays) EXPECT_EQ(HolidayText(c.h), c.text);

  auto entry = [](CTvssSchedule r) {
    CTvssScheduleEntry e;
    e.rules.push_back(r);
    return e;
  };
  CTvssSchedule repeat3 = DateRule(0, 0, 0, 9, 0), repeat5 = repeat3;
  repeat3.RepeatByCount(1800, 3, false);
  repeat5.RepeatByCount(1800, 5, false);
  CTvssSchedule plain2 = DateRule(0, 0, 1, 9, 0, 2), working2 = DateRule(0, 0, 1, 9, 0, 2, kRuleWorkingDays);
  CTvssScheduleEntry watched = entry(DateRule(0, 0, 0, 9, 0)), unwatched = watched;
  watched.CTvssJob::flags = kJobWatchOutput | 2;  // the job's: watched, appended, no file name
  CTvssScheduleEntry every = entry(DateRule(0, 0, 0, 9, 0)), any = every;
  any.flags = kEntryCalendarOr;  // the entry's
  struct ChangeCase {
    const char* what;
    CTvssScheduleEntry from, to;
    std::vector<std::string> texts;
  } const kChanges[] = {
      {"only the time of a rule",
       entry(DateRule(0, 0, 0, 9, 0)),
       entry(DateRule(0, 0, 0, 10, 0)),
       {"7 1 削除(毎日 09:00)", "7 1 登録(毎日 10:00)"}},
      {"only the repeat count",
       entry(repeat3),
       entry(repeat5),
       {"7 1 変更(毎日 09:00) 時間周期(00:30:00毎 3回 監視しない⇒00:30:00毎 5回 監視しない)"}},
      {"the offset counts working days",
       entry(plain2),
       entry(working2),
       {"7 1 変更(毎月1日 09:00) ±n日設定(+ 2日 ⇒+ 2日 稼働日のみ)"}},
      {"the output watch turned off", watched, unwatched, {"7 標準出力の監視(する 自動 追加⇒しない)"}},
      {"the calendar condition", any, every, {"7 ｶﾚﾝﾀﾞ条件(OR⇒AND)"}},
  };
  for (const auto& c : kChanges) EXPECT_EQ(EntryChangeTexts(7, c.from, c.to), c.texts) << c.what;

  // With the calendar file open, the calendar lists name the calendars.
  auto& en = Start();
  CTvssScheduleEntry one = entry(DateRule(0, 0, 0, 9, 0)), two = one;
  one.calendars.push_back(1);
  two.calendars.push_back(1);
  two.calendars.push_back(9);  // not in the file: an empty name
  std::lock_guard lock(en.data_mutex());
  EXPECT_EQ(EntryChangeTexts(7, one, two, &en.calendars()), std::vector<std::string>{"7 カレンダ(ｶﾚﾝﾀﾞｰ⇒ｶﾚﾝﾀﾞｰ-)"});
  EXPECT_EQ(EntryChangeTexts(7, one, two), std::vector<std::string>{"7 カレンダ(1⇒1-9)"});
}

// Exclusive business names hold both ways, entries of one business share
// one list, and the last entry of a business takes its name out of the
// others' lists. 2006 keeps a copy ".old" and clears the file.
TEST_F(RequestsTest, ExclusiveListsAndNewStart) {
  auto& en = Start();
  auto names = [&](std::uint16_t no) {
    std::lock_guard lock(en.data_mutex());
    CTvssScheduleEntry e;
    tvfindex rec;
    en.schedules().Read(no, e, rec);
    std::string s;
    for (const auto& n : e.exclusive) s += n + ";";
    return s;
  };
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "A", "/bin/true")).replies[0].error, 0);                // 1
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "B", "/bin/true", 0, {}, {"A"})).replies[0].error, 0);  // 2
  EXPECT_EQ(names(1), "B;");  // A now excludes B too
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "B", "/bin/true", 0, {}, {"A", "C"})).replies[0].error,
            0);                 // 3
  EXPECT_EQ(names(2), "A;C;");  // the other entry of business B follows
  // A name given twice is a malformed entry.
  EXPECT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "D", "/bin/true", 0, {}, {"A", "A"})).replies[0].error, 8);
  EXPECT_EQ(Ask(en, 2002, U16(2)).replies[0].error, 0);
  EXPECT_EQ(names(1), "B;");  // entry 3 still bears B
  EXPECT_EQ(Ask(en, 2002, U16(3)).replies[0].error, 0);
  EXPECT_EQ(names(1), "");  // the last entry of B is gone

  // 2006 clears the file after a copy of it.
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "E", "/bin/true")).replies[0].error, 0);
  auto clear = Ask(en, 2006, {});
  EXPECT_EQ(clear.replies[0].id, 2007);
  EXPECT_EQ(clear.replies[0].error, 0);
  {
    std::lock_guard lock(en.data_mutex());
    EXPECT_EQ(en.schedules().CountEntries(), 0u);
  }
  // The copy holds every user's commands: others may not read it.
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/TVSSSCH.DAT.old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  tventryfile<CTvssScheduleEntry> old(data_ + "/TVSSSCH.DAT.old", kEntryFileMode);
  EXPECT_EQ(old.IndexCount(), 2u);
  bool logged = false;
  for (const auto& a : testing::g_audit) logged |= a.find("スケジュールジョブ全削除") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The bodies of several one-entry registrations as one request body.
std::vector<std::uint8_t> Entries(const std::vector<std::vector<std::uint8_t>>& ones) {
  std::vector<std::uint8_t> body = U16(std::uint16_t(ones.size()));
  for (const auto& one : ones) body.insert(body.end(), one.begin() + 2, one.end());
  return body;
}

// A change that renames the business follows the list the client sent:
// when it names the old business name, that name (borne by nobody else)
// becomes the new one; a list without it is stored as sent.
TEST_F(RequestsTest, RenamedBusinessFollowsTheListSent) {
  auto& en = Start();
  struct Case {
    const char* what;
    std::vector<std::string> old_list, new_list;
    std::string want;
  } const kCases[] = {
      {"self-exclusion kept", {"X"}, {"X"}, "Y;"},
      {"self-exclusion dropped by the client", {"X"}, {}, ""},
      {"self-exclusion added by the client", {}, {"X"}, "Y;"},
  };
  for (const auto& c : kCases) {
    auto reg = Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "X", "/bin/true", 0, {}, c.old_list));
    ASSERT_EQ(reg.replies[0].error, 0) << c.what;
    std::uint16_t no = std::uint16_t(reg.replies[0].data[2] | (reg.replies[0].data[3] << 8));
    auto change = Ask(en, 2000, RegisterBody(no, {DailyAt(9, 0)}, "Y", "/bin/true", 0, {}, c.new_list));
    ASSERT_EQ(change.replies[0].error, 0) << c.what;
    std::uint16_t now_no = std::uint16_t(change.replies[0].data[2] | (change.replies[0].data[3] << 8));
    CTvssScheduleEntry e;
    tvfindex rec;
    {
      std::lock_guard lock(en.data_mutex());
      en.schedules().Read(now_no, e, rec);
    }
    std::string got;
    for (const auto& n : e.exclusive) got += n + ";";
    EXPECT_EQ(got, c.want) << c.what;
    ASSERT_EQ(Ask(en, 2002, U16(now_no)).replies[0].error, 0);
  }
}

// A registration whose second entry has a size below 38 stores the first,
// answers error 1 without a body and drains the rest; an entry that is
// malformed after others were stored leaves those stored too.
TEST_F(RequestsTest, RegistrationKeepsTheEntriesBeforeAnError) {
  auto& en = Start();
  std::vector<std::uint8_t> small = {20, 0};
  small.resize(2 + 20, 0);
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> entries;
    std::int32_t error;
    std::size_t stored;  // entries in the file afterwards
  } const kCases[] = {
      {"a size too small second",
       {RegisterBody(0, {DailyAt(8, 0)}, "前1", "/bin/true"),
        [&] {
          std::vector<std::uint8_t> one = U16(1);
          one.insert(one.end(), small.begin(), small.end());
          return one;
        }()},
       1,
       1},
      {"a malformed third",
       {RegisterBody(0, {DailyAt(8, 0)}, "前2", "/bin/true"), RegisterBody(0, {DailyAt(8, 0)}, "前3", "/bin/true"),
        RegisterBody(0, {DailyAt(8, 0)}, "前4", "/bin/true", 0, {}, {"X", "X"})},
       8,
       3},
  };
  for (const auto& c : kCases) {
    auto r = Ask(en, 2000, Entries(c.entries));
    EXPECT_EQ(r.replies[0].id, 2001) << c.what;
    EXPECT_EQ(r.replies[0].error, c.error) << c.what;
    EXPECT_TRUE(r.replies[0].data.empty()) << c.what;
    EXPECT_EQ(en.schedules().IndexCount(), c.stored) << c.what;
  }
  ScheduleFile f;
  f.Open(data_ + "/TVSSSCH.DAT", platform::STGM_TRANSACTED | platform::STGM_READ | platform::STGM_SHARE_DENY_NONE);
  EXPECT_EQ(f.IndexCount(), 3u);  // committed

  // Calendars likewise: one of size 34, then one of size 30.
  auto calendar = [](const char* name) {
    std::vector<std::uint8_t> c = {34, 0, 0, 0};
    char field[16] = {};
    std::strncpy(field, name, 15);
    c.insert(c.end(), field, field + 16);
    c.insert(c.end(), {0, 0, 1, 0});
    common::TVSS_HOLIDAY h{0, 1, (31u << 16) | 0u};
    c.insert(c.end(), reinterpret_cast<std::uint8_t*>(&h), reinterpret_cast<std::uint8_t*>(&h) + 12);
    return c;
  };
  std::vector<std::uint8_t> cals = U16(2);
  auto first = calendar("前カレンダ");
  cals.insert(cals.end(), first.begin(), first.end());
  cals.insert(cals.end(), {30, 0});
  cals.resize(cals.size() + 30, 0);
  std::size_t before = en.calendars().IndexCount();
  auto cr = Ask(en, 4000, cals);
  EXPECT_EQ(cr.replies[0].error, 1);
  EXPECT_TRUE(cr.replies[0].data.empty());
  EXPECT_EQ(en.calendars().IndexCount(), before + 1);
}

// 2008 replaces the whole set of the session's entries in one commit: an
// error in any entry leaves the old set as it was, on disk and in memory;
// entries of other users stay either way.
TEST_F(RequestsTest, ReplaceAllIsWholeOrNothing) {
  auto& en = Start();
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "旧A", "/bin/true")).replies[0].error, 0);
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "旧B", "/bin/true")).replies[0].error, 0);
  ASSERT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(9, 0)}, "他人", "/bin/true"), "tavoadmin").replies[0].error, 0);
  auto titles = [&] {
    std::lock_guard lock(en.data_mutex());
    std::vector<std::string> t;
    for (const auto& [no, b] : en.schedules().Businesses())
      if (!en.schedules().Reserved(no)) t.push_back(b.title);
    return t;
  };
  auto on_disk = [&] {
    ScheduleFile f;
    f.Open(data_ + "/TVSSSCH.DAT", platform::STGM_TRANSACTED | platform::STGM_READ | platform::STGM_SHARE_DENY_NONE);
    std::vector<std::string> t;
    for (const auto& [no, b] : f.Businesses()) t.push_back(b.title);
    return t;
  };
  const std::vector<std::string> before = {"旧A", "旧B", "他人"};
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> entries;
    std::int32_t error;
  } const kCases[] = {
      {"a malformed second entry",
       {RegisterBody(0, {DailyAt(8, 0)}, "新1", "/bin/true"),
        RegisterBody(0, {DailyAt(8, 0)}, "新2", "/bin/true", 0, {}, {"X", "X"})},
       8},
      {"a size too small", {RegisterBody(0, {DailyAt(8, 0)}, "新1", "/bin/true"), std::vector<std::uint8_t>(22, 0)}, 1},
  };
  for (const auto& c : kCases) {
    auto r = Ask(en, 2008, Entries(c.entries));
    EXPECT_EQ(r.replies[0].id, 2009) << c.what;
    EXPECT_EQ(r.replies[0].error, c.error) << c.what;
    EXPECT_EQ(titles(), before) << c.what;
    EXPECT_EQ(on_disk(), before) << c.what;
  }
  auto r = Ask(en, 2008,
               Entries({RegisterBody(0, {DailyAt(8, 0)}, "新1", "/bin/true"),
                        RegisterBody(0, {DailyAt(8, 0)}, "新2", "/bin/true")}));
  ASSERT_EQ(r.replies[0].error, 0);
  ASSERT_EQ(r.replies[0].data.size(), 6u);  // u16 2 and the two numbers
  EXPECT_EQ(titles(), (std::vector<std::string>{"他人", "新1", "新2"}));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{"他人", "新1", "新2"}));
  tventryfile<CTvssScheduleEntry> old(data_ + "/TVSSSCH.DAT.old", kEntryFileMode);
  EXPECT_EQ(old.IndexCount(), 3u);
}

// The schedules of a varied table through the whole data path twice: CSV
// text, registration records, the service's entries, the list reply and
// CSV text again. An export imported again gives the same entries.
TEST_F(RequestsTest, ExportImportedAgainGivesTheSameEntries) {
  auto& en = Start();
  const tvcsv::CalendarNames cals = {{1, "ｶﾚﾝﾀﾞｰ"}};
  auto import = [&](const std::string& csv, std::int32_t id) {
    tvcsv::ScheduleCsvResult read = tvcsv::ReadScheduleCsv(csv, cals);
    EXPECT_TRUE(read.header_ok && read.errors.empty()) << csv;
    std::vector<std::vector<std::uint8_t>> ones;
    for (const auto& row : read.rows) {
      std::vector<std::uint8_t> e = tvcsv::EncodeScheduleRow(row);
      std::vector<std::uint8_t> one = U16(1);
      one.push_back(std::uint8_t(e.size())), one.push_back(std::uint8_t(e.size() >> 8));
      one.insert(one.end(), e.begin(), e.end());
      ones.push_back(one);
    }
    if (id == 2008) {
      EXPECT_EQ(Ask(en, 2008, Entries(ones)).replies[0].error, 0);
    } else {
      for (const auto& one : ones) EXPECT_EQ(Ask(en, 2000, one).replies[0].error, 0);
    }
  };
  auto exported = [&] {
    auto list = Ask(en, 2004, U16(0));
    EXPECT_EQ(list.replies[0].error, 0);
    const auto& b = list.replies[0].after;
    std::vector<tvcsv::ScheduleRow> rows;
    for (std::size_t at = 0; at + 2 <= b.size();) {
      std::size_t size = b[at] | (b[at + 1] << 8);
      tvcsv::ScheduleRow row;
      EXPECT_TRUE(tvcsv::DecodeScheduleRow(b.data() + at + 2, size, &row));
      at += 2 + size;
      row.number = 0;  // numbers are the service's
      if (!(row.flags & tvcsv::kEntryReserved)) rows.push_back(row);
    }
    return rows;
  };
  const std::vector<tvcsv::ScheduleRow> table = tvcsv::testing::VariedScheduleTable(tmp());
  ASSERT_EQ(table.size(), 23u);
  for (std::int32_t id : {2008, 2000}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Ask(en, 2006, {}).replies[0].error, 0);
    import(tvcsv::WriteScheduleCsv(table, cals), id);
    std::vector<tvcsv::ScheduleRow> first = exported();
    ASSERT_EQ(first.size(), table.size());
    // Everything but the exclusive names as the table said; those follow
    // the exclusive-name rules.
    for (std::size_t k = 0; k < table.size(); ++k) {
      tvcsv::ScheduleRow want = table[k], got = first[k];
      want.user = got.user, want.machine = got.machine, want.names = got.names;
      EXPECT_EQ(got, want) << k << " " << table[k].job.title;
    }
    const std::string csv1 = tvcsv::WriteScheduleCsv(first, cals);
    ASSERT_EQ(Ask(en, 2006, {}).replies[0].error, 0);
    import(csv1, id);
    std::vector<tvcsv::ScheduleRow> second = exported();
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t k = 0; k < first.size(); ++k) EXPECT_EQ(second[k], first[k]) << k << " " << first[k].job.title;
    EXPECT_EQ(tvcsv::WriteScheduleCsv(second, cals), csv1);
  }
}

// Power-off periods are checked when an entry is registered and when a run
// is moved, as far as the check switch and the entry's flag say.
TEST_F(RequestsTest, PowerOffPeriodsRefuseRunsInside) {
  auto& en = Start();
  std::string klv = tmp() + "/TVSSKLV.DAT";
  tvtest::WriteFile(klv, std::string("2503040800F     2503041000N     "));
  ASSERT_EQ(en.power().ReadFile(klv), 0u);
  auto body = RegisterBody(0, {DailyAt(9, 0)}, "業務P", "/bin/true", kEntryPowerCheck);
  EXPECT_EQ(Ask(en, 2000, body).replies[0].error, 0);  // the check is off
  ASSERT_EQ(Ask(en, 11000, U16(1)).replies[0].error, 0);
  EXPECT_EQ(Ask(en, 2000, body).replies[0].error, 13);  // 2025/03/04 09:00 lies in the period
  EXPECT_EQ(Ask(en, 2000, RegisterBody(0, {DailyAt(11, 0)}, "業務Q", "/bin/true", kEntryPowerCheck)).replies[0].error,
            0);
  // Moving entry 1's run of 3/5 into the period, with the check byte set.
  common::TVSS_POINTREQ p{1, 1, (2025u << 16) | (3u << 8) | 5u, 9u << 16};
  std::vector<std::uint8_t> move(reinterpret_cast<std::uint8_t*>(&p), reinterpret_cast<std::uint8_t*>(&p) + 14);
  common::TVSS_SCHRULE dest{};
  dest.date = (2025u << 16) | (3u << 8) | 4u;
  dest.time = 9u << 16;
  move.insert(move.end(), reinterpret_cast<std::uint8_t*>(&dest), reinterpret_cast<std::uint8_t*>(&dest) + 28);
  move.push_back(1);
  EXPECT_EQ(Ask(en, 3000, move).replies[0].error, 13);
  move.back() = 0;
  EXPECT_EQ(Ask(en, 3000, move).replies[0].error, 0);
}

}  // namespace
}  // namespace tvss
