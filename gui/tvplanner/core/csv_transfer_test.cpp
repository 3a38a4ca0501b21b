// Loading event starts line by line against a small stand-in for the
// schedule service's event-start records: good lines before a "No" stay,
// a refused registration stops the load, the service's limit of 200 is
// taken from its own count before every line, and the summaries 409 and
// 410. Against a real schedule service: planner_e2e_test.
#include "gui/tvplanner/core/csv_transfer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "gui/tvplanner/core/schedule_rows.h"
#include "libs/common/records/schedule_records.h"
#include "libs/common/records/schedule_session.h"
#include "libs/plancsv/csv_fields.h"

namespace planner {
namespace {

// Answers the handshake, the event-start list, a registration and the
// clearing of all event starts as the service does.
struct EventService {
  int held = 0;
  int refuse_at = -1;  // the registration (counted from 0) refused with error 9
  int registrations = 0;
  int lists = 0;
  int calendars_registered = 0;
  int schedule_registrations = 0;
  int power_at = -1;  // the schedule registration (from 0) that meets a power-off period
  Bytes in;
};

void Put(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

void Answer(Bytes& in, std::int32_t id, std::int32_t error, const Bytes& body = {}) {
  Put(in, std::uint32_t(id), 4);
  Put(in, std::uint32_t(body.size()), 4);
  Put(in, std::uint32_t(error), 4);
  in.insert(in.end(), body.begin(), body.end());
}

// One entry of the list reply: no IDs, no names, empty texts.
Bytes ListItem(int number) {
  Bytes b;
  Put(b, std::uint32_t(number), 2);
  Put(b, 0, 2), Put(b, 0, 2);
  Put(b, 1, 4), Put(b, 0, 4), Put(b, 0, 4);  // state, dates
  Put(b, 0, 4), Put(b, 0, 4);                // the last start
  b.insert(b.end(), 5, 0);                   // its event
  b.push_back(0);                            // its message
  Put(b, 2, 4), Put(b, 0, 2), Put(b, 0, 2);  // flags, time-out, start mode
  b.insert(b.end(), 6, 0);                   // six strings
  return b;
}

class ServicePipe : public PlanPipe {
 public:
  explicit ServicePipe(EventService* s) : s_(s) {}
  std::uint32_t Open(const std::string&) override { return 0; }
  bool Write(const void* d, std::size_t n) override {
    std::int32_t id = 0;
    if (n < 8) return false;
    std::memcpy(&id, d, 4);
    if (id == common::TVSS_RECID_CONNECT) {
      Bytes body;
      Put(body, 0x7, 4);
      for (char c : std::string("07.20")) body.push_back(std::uint8_t(c));
      body.push_back(0);
      Answer(s_->in, common::TVSS_RECID_CONNECT_REPLY, 1, body);
    } else if (id == common::TVSS_RECID_EVENT_GET) {
      ++s_->lists;
      Bytes count;
      Put(count, std::uint32_t(s_->held), 2);
      Answer(s_->in, id + 1, s_->held == 0 ? 2 : 0, s_->held == 0 ? Bytes{} : count);
      for (int k = 0; k < s_->held; ++k) {
        const Bytes item = ListItem(k + 1);
        Put(s_->in, std::uint32_t(item.size()), 2);
        s_->in.insert(s_->in.end(), item.begin(), item.end());
      }
    } else if (id == common::TVSS_RECID_EVENT_REGISTER) {
      const int at = s_->registrations++;
      const std::int32_t error = at == s_->refuse_at ? 9 : s_->held >= 200 ? 5 : 0;
      if (error == 0) ++s_->held;
      Answer(s_->in, id + 1, error);
    } else if (id == common::TVSS_RECID_ENTRY_REGISTER) {
      // Error 13: a run falls into a power-off period (a resend without
      // the check is registered).
      const int at = s_->schedule_registrations++;
      Bytes body;
      Put(body, 1, 2), Put(body, std::uint32_t(at + 1), 2);
      Answer(s_->in, id + 1, at == s_->power_at ? 13 : 0, body);
    } else if (id == common::TVSS_RECID_CALENDAR_REGISTER) {
      ++s_->calendars_registered;
      Bytes body;
      Put(body, 1, 2), Put(body, 77, 2);  // one calendar, its number
      Answer(s_->in, id + 1, 0, body);
    } else if (id == common::TVSS_RECID_EVENT_NEWSTART) {
      s_->held = 0;
      Answer(s_->in, id + 1, 0);
    } else {
      Answer(s_->in, id + 1, 1);
    }
    return true;
  }
  bool Read(void* d, std::size_t n) override {
    if (s_->in.size() - at_ < n) return false;
    std::memcpy(d, s_->in.data() + at_, n);
    at_ += n;
    return true;
  }
  void Close() override {}

 private:
  EventService* s_;
  std::size_t at_ = 0;
};

struct LoadFixture : ::testing::Test {
  EventService service;
  std::vector<Notice> shown;
  std::vector<bool> answers;
  std::unique_ptr<PlanClient> client;
  CsvContext c;

  void SetUp() override {
    client = std::make_unique<PlanClient>(
        [this](const Notice& n) {
          shown.push_back(n);
          if (n.kind != Kind::Question || answers.empty()) return false;
          const bool a = answers.front();
          answers.erase(answers.begin());
          return a;
        },
        std::make_unique<ServicePipe>(&service));
    ASSERT_EQ(client->Connect(ConnectInfo{"SRV", "WS", "TAVOUSER", "SRV", 3}), 1);
    c.client = client.get();
    c.notify = [this](const Notice& n) {
      shown.push_back(n);
      if ((n.kind != Kind::Question && !n.ok_cancel) || answers.empty()) return false;
      const bool a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    c.server = "SRV";
  }
  std::vector<int> Numbers() const {
    std::vector<int> v;
    for (const auto& n : shown) v.push_back(n.number);
    return v;
  }
};

// A file of `good` event starts, with the line `bad_at` (0-based among
// the records) made faulty by its priority word.
std::string File(int records, int bad_at = -1) {
  std::vector<tvcsv::EventStartRow> rows;
  for (int k = 0; k < records; ++k) {
    tvcsv::EventStartRow r;
    r.ids = {"E" + std::to_string(k % 1000)};
    r.title = "B" + std::to_string(k);
    r.path = "/bin/true";
    r.queue = "SRV";
    rows.push_back(r);
  }
  std::string text = tvcsv::WriteEventStartCsv(rows);
  if (bad_at >= 0) {
    const std::string mark = "\"B" + std::to_string(bad_at) + "\"";
    const std::size_t line = text.find(mark);
    const std::size_t word = text.find("\"NORMAL\"", line);
    text.replace(word, 8, "\"SLOW\"");
  }
  return text;
}

TEST_F(LoadFixture, ANoAtAFaultyLineKeepsTheGoodLinesBeforeIt) {
  answers = {false};
  int registered = -1;
  EXPECT_EQ(LoadEvents(c, File(4, 2), false, &registered), 1) << "a stopped load still ends with its summary";
  EXPECT_EQ(registered, 2);
  EXPECT_EQ(service.held, 2) << "the two lines before the faulty one are registered";
  EXPECT_EQ(service.registrations, 2) << "nothing after the No";
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].number, 607);
  EXPECT_NE(shown[0].text.find("3番目のデータに誤りがあります。[優先順位]"), std::string::npos) << shown[0].text;
  EXPECT_EQ(shown[1].number, 409);
  EXPECT_EQ(shown[1].code, 2);
}

TEST_F(LoadFixture, AYesGoesOnWithTheLineAfter) {
  answers = {true};
  int registered = -1;
  EXPECT_EQ(LoadEvents(c, File(4, 1), false, &registered), 1);
  EXPECT_EQ(registered, 3);
  EXPECT_EQ(Numbers(), (std::vector<int>{607, 409}));
}

TEST_F(LoadFixture, ARefusedRegistrationStopsWithItsMessage) {
  service.refuse_at = 1;
  int registered = -1;
  EXPECT_EQ(LoadEvents(c, File(3), false, &registered), 1);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(service.registrations, 2) << "the third line is not tried";
  EXPECT_EQ(Numbers(), (std::vector<int>{712, 409}));
  EXPECT_EQ(shown[0].code, 9);
}

// A file whose head is wrong is refused with S071 before anything is asked
// or cleared: a new registration from it keeps the event starts held, and
// a full service is not what the operator hears about.
TEST_F(LoadFixture, AWrongHeadIsToldBeforeTheEventStartsAreClearedOrCounted) {
  std::string text = File(2);
  text.replace(text.find("[Version=5.0]"), 13, "[Version=9.0]");
  struct Case {
    const char* what;
    bool new_registration;
    int held;
  } const kCases[] = {
      {"new registration", true, 5},
      {"added to a full service", false, 200},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    shown.clear();
    service.held = k.held;
    answers = {true};
    EXPECT_EQ(LoadEvents(c, text, k.new_registration), 0);
    EXPECT_EQ(Numbers(), (std::vector<int>{71}));
    EXPECT_EQ(service.held, k.held);
    EXPECT_EQ(service.registrations, 0);
  }
}

TEST_F(LoadFixture, NothingRegisteredSays410) {
  answers = {false};
  EXPECT_EQ(LoadEvents(c, File(2, 0), false), 1);
  EXPECT_EQ(Numbers(), (std::vector<int>{607, 410}));
  shown.clear();
  const std::string empty = tvcsv::WriteEventStartCsv({});
  EXPECT_EQ(LoadEvents(c, empty, false), 1);
  EXPECT_EQ(Numbers(), (std::vector<int>{410}));
}

TEST_F(LoadFixture, TheLimitIsTheServicesCountBeforeEveryLine) {
  // 199 held: one of three registered, then 721 once, then the summary.
  service.held = 199;
  int registered = -1;
  EXPECT_EQ(LoadEvents(c, File(3), false, &registered), 1);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(service.registrations, 1);
  EXPECT_EQ(Numbers(), (std::vector<int>{721, 409}));
  EXPECT_EQ(shown[0].kind, Kind::Information);
  // The 200th by the last line of the file: 721 still shown before the
  // summary.
  service.held = 198;
  service.registrations = 0;
  shown.clear();
  EXPECT_EQ(LoadEvents(c, File(2), false, &registered), 1);
  EXPECT_EQ(registered, 2);
  EXPECT_EQ(Numbers(), (std::vector<int>{721, 409}));
  // Full when the load begins: nothing read, result 0.
  shown.clear();
  EXPECT_EQ(LoadEvents(c, File(1), false, &registered), 0);
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(Numbers(), (std::vector<int>{721}));
}

TEST_F(LoadFixture, ANewRegistrationClearsFirstAndABadHeadReadsNothing) {
  service.held = 5;
  answers = {true};
  int registered = -1;
  EXPECT_EQ(LoadEvents(c, File(2), true, &registered), 1);
  EXPECT_EQ(service.held, 2);
  EXPECT_EQ(Numbers(), (std::vector<int>{609, 409}));
  shown.clear();
  EXPECT_EQ(LoadEvents(c, "[Version=6.0]\r\n\r\n", true), 0);
  EXPECT_EQ(Numbers(), (std::vector<int>{71}));
  EXPECT_EQ(service.held, 2) << "a file that is not taken up deletes nothing";
}

// A date list saved: one line per run with the run's rule at its time;
// a run changed once or made at once as 一時変更 or 即時実行 without its
// dates, "*" before the time of a run that is over. Loading the file
// refuses each of the three: the run that is over with its own words.
TEST_F(LoadFixture, ADateListIsSavedRunByRun) {
  std::vector<tvcsv::CalendarFile> calendars(1);
  calendars[0].number = 1;
  calendars[0].name = "CAL";
  c.calendars = &calendars;
  c.default_calendar = 1;
  c.now = std::time(nullptr);
  tvcsv::ScheduleRow e;
  e.number = 7;
  common::TVSS_SCHRULE daily{}, monthly{};
  daily.number = 1, daily.time = 9u << 16;
  monthly.number = 2, monthly.date = 15, monthly.time = 10u << 16;
  e.rules = {daily, monthly};
  e.begin = 2036u << 16 | 1u << 8 | 1u;
  e.end = 2036u << 16 | 12u << 8 | 31u;
  e.calendars = {1};
  e.job.path = "/bin/true";
  e.job.queue = "SRV";
  const std::uint32_t day = 2036u << 16 | 1u << 8 | 15u;
  std::vector<DayRun> runs(3);
  runs[0].entry = 7, runs[0].rule = 1, runs[0].status = 1, runs[0].time = 9u << 16;            // over
  runs[1].entry = 7, runs[1].rule = 2, runs[1].type = 1, runs[1].time = 10u << 16 | 30u << 8;  // changed
  runs[2].entry = 7, runs[2].rule = 1, runs[2].type = 2, runs[2].time = 11u << 16;             // at once
  const RowSet rows = DateRows(runs, {e}, day, UserFilter{});
  ASSERT_EQ(rows.rows.size(), 3u);
  const std::string text = tvcsv::WriteScheduleCsvForMode(0, DateListEntries(rows.rows), {{1, "CAL"}});
  const std::vector<std::string> lines = tvcsv::SplitLines(text);
  ASSERT_EQ(lines.size(), 6u);
  const struct Line {
    const char* kind;
    const char* time;
    const char* begin;
  } kLines[] = {{"毎日", "*09:00", "2036/01/01"}, {"一時変更", "10:30", ""}, {"即時実行", "11:00", ""}};
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<std::string> f;
    ASSERT_TRUE(tvcsv::SplitFields(lines[3 + k], &f));
    ASSERT_EQ(f.size(), 38u);
    EXPECT_EQ(Utf8(f[1]), kLines[k].kind) << k;
    EXPECT_EQ(f[2], "") << k;
    EXPECT_EQ(f[3], kLines[k].time) << k;
    EXPECT_EQ(f[9], kLines[k].begin) << k;
  }
  // The English form: the same runs, each marked in its Date and Time.
  const std::vector<std::string> english =
      tvcsv::SplitLines(tvcsv::WriteScheduleCsvForMode(1, DateListEntries(rows.rows), {{1, "CAL"}}));
  ASSERT_EQ(english.size(), 6u);
  EXPECT_EQ(english[3].rfind("7,Daily,*09:00,NO,2036/01/01,", 0), 0u) << english[3];
  EXPECT_EQ(english[4].rfind("7,Temporary,10:30,NO,,,", 0), 0u) << english[4];
  EXPECT_EQ(english[5].rfind("7,Immediate,11:00,NO,,,", 0), 0u) << english[5];
  answers = {true, true};
  int registered = -1;
  EXPECT_EQ(LoadSchedules(c, text, false, &registered), 1);
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(service.schedule_registrations, 0);
  EXPECT_EQ(Numbers(), (std::vector<int>{0, 607, 607, 405}));
  EXPECT_EQ(shown.at(0).text, "1番目のデータは実行済みのため登録できません。");
}

// A schedule file whose second entry meets a power-off period: No to the
// question registers nothing and ends the load, which neither counts that
// entry nor goes on to the next; Yes registers it and goes on.
TEST_F(LoadFixture, ThePowerOffQuestionDecidesTheEntryAndTheLoad) {
  std::vector<tvcsv::CalendarFile> calendars(1);
  calendars[0].number = 1;
  calendars[0].name = "CAL";
  c.calendars = &calendars;
  c.default_calendar = 1;
  c.now = std::time(nullptr);
  std::vector<tvcsv::ScheduleRow> rows(3);
  for (auto& r : rows) {
    common::TVSS_SCHRULE rule{};
    rule.number = 1;
    rule.time = 12u << 16;
    r.rules = {rule};
    r.begin = 2036u << 16 | 1u << 8 | 1u;
    r.calendars = {1};
    r.job.path = "/bin/true";
    r.job.queue = "SRV";
  }
  const std::string text = tvcsv::WriteScheduleCsv(rows, {{1, "CAL"}});
  const struct Case {
    bool yes;
    int result, registered, sent;
    std::vector<int> shown;
  } kCases[] = {
      {false, 0, 1, 2, {608}},
      {true, 1, 3, 4, {608, 404}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.yes ? "Yes" : "No");
    service.schedule_registrations = 0;
    service.power_at = 1;
    shown.clear();
    answers = {k.yes};
    int registered = -1;
    EXPECT_EQ(LoadSchedules(c, text, false, &registered), k.result);
    EXPECT_EQ(registered, k.registered);
    EXPECT_EQ(service.schedule_registrations, k.sent);
    EXPECT_EQ(Numbers(), k.shown);
  }
}

}  // namespace
}  // namespace planner

namespace planner {
namespace {

// A calendar file's name decides before its records: too long, already
// held (overwritten only after the question), or new beyond the limit of
// calendars.
TEST_F(LoadFixture, ACalendarFilesNameIsCheckedBeforeItIsRegistered) {
  const std::string kAsk = "カレンダー： 本社 は既に存在します。\n上書きしてもよろしいですか？";
  struct Case {
    const char* what;
    std::string name;
    std::size_t held;  // calendars loaded, the first named 本社 (number 5)
    std::vector<bool> answers;
    std::vector<std::string> texts;  // what was shown, the summary included
    int registered;
    std::size_t held_after;
  } const kCases[] = {
      {"a name of 16 bytes", "0123456789ABCDEF", 1, {}, {"ｶﾚﾝﾀﾞｰ名が長すぎます。"}, 0, 1},
      {"an existing name, No", "本社", 1, {false}, {kAsk}, 0, 1},
      {"an existing name, Yes", "本社", 2, {true}, {kAsk, ""}, 1, 2},
      {"a new name with 50 held", "支社", 50, {}, {"これ以上カレンダーを登録することはできません。"}, 0, 50},
      {"an existing name with 50 held", "本社", 50, {true}, {kAsk, ""}, 1, 50},
      {"a new name", "支社", 1, {}, {""}, 1, 2},
  };
  for (const Case& k : kCases) {
    std::vector<tvcsv::CalendarFile> held(k.held);
    for (std::size_t i = 0; i < held.size(); ++i) {
      held[i].number = std::uint16_t(5 + i);
      held[i].name = i == 0 ? Cp932("本社") : "C" + std::to_string(i);
    }
    c.calendars = &held;
    c.default_calendar = 5;
    shown.clear();
    answers = k.answers;
    service.calendars_registered = 0;
    tvcsv::CalendarFile file;
    file.name = Cp932(k.name);
    EXPECT_EQ(LoadCalendar(c, tvcsv::WriteCalendarCsv(file)), k.registered) << k.what;
    std::vector<std::string> texts;
    for (const auto& n : shown) texts.push_back(n.text);
    EXPECT_EQ(texts, k.texts) << k.what;
    EXPECT_EQ(service.calendars_registered, k.registered) << k.what;
    EXPECT_EQ(held.size(), k.held_after) << k.what;
    if (k.registered && k.name == "本社") {
      EXPECT_EQ(held[0].number, 77u) << k.what << ": replaced in place";
    }
  }
}

}  // namespace
}  // namespace planner

namespace planner {
namespace {

// A calendar file's head: the Japanese form names a wrong line with 71;
// the English form ends a wrong name or make-up line, or a text without
// its column line, without a word, and a wrong column line with 71.
TEST_F(LoadFixture, AWrongHeadEndsTheLoadWithItsOwnWord) {
  tvcsv::CalendarFile file;
  file.name = "HEAD";
  const std::string ja = tvcsv::WriteCalendarCsv(file), en = tvcsv::WriteCalendarCsvEnglish(file);
  auto line = [](const std::string& text, int n) {  // the n-th line (0-based) replaced
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find("\r\n", at) + 2;
    return std::pair<std::size_t, std::size_t>(at, text.find("\r\n", at) - at);
  };
  auto replace = [&](std::string text, int n, const std::string& with) {
    const auto [at, len] = line(text, n);
    return text.replace(at, len, with);
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<int> numbers;
  } const kCases[] = {
      {"Japanese, a wrong make-up line", replace(ja, 2, "振替:あり"), {71}},
      {"Japanese, a wrong column line", replace(ja, 3, "種別,年"), {71}},
      {"English, a wrong name line", replace(en, 1, "Name:HEAD"), {}},
      {"English, a wrong make-up line", replace(en, 2, "holiday:ON"), {}},
      {"English, no column line", en.substr(0, line(en, 3).first), {}},
      {"English, a wrong column line", replace(en, 3, "Type,Year"), {71}},
  };
  std::vector<tvcsv::CalendarFile> held(1);
  held[0].number = 5;
  held[0].name = "OTHER";
  for (const Case& k : kCases) {
    c.calendars = &held;
    c.default_calendar = 5;
    shown.clear();
    service.calendars_registered = 0;
    EXPECT_EQ(LoadCalendar(c, k.text), 0) << k.what;
    EXPECT_EQ(Numbers(), k.numbers) << k.what;
    EXPECT_EQ(service.calendars_registered, 0) << k.what;
  }
}

// A Japanese calendar file's old fixed-date holiday (the rule the Monday
// holidays replaced) asks once, with OK and Cancel, whether to go on with
// the holidays updated; the question stands in the order of its record
// among those about faulty records.
TEST_F(LoadFixture, AnOldFixedHolidayAsksOnceWhetherToUpdate) {
  const std::string kUpdate =
      "国民の祝日設定を以下の設定に更新します。\n\n更新内容:\n成人の日 (西暦2000年以降  1月15日 -> 1月 第2月曜日)\n"
      "体育の日 (西暦2000年以降 10月10日 ->10月 第2月曜日)\n海の日    (西暦2003年以降  7月20日 -> 7月 第3月曜日)\n"
      "敬老の日 (西暦2003年以降  9月15日 -> 9月 第3月曜日)\n\n休止日の解除設定は引き継がれます。\n"
      "この処理が終了した後、カレンダの設定内容をご確認下さい。";
  const std::string kStopped = "カレンダCSVデータの読み込みを中止します。";
  const std::string kFaulty1 = "1番目のデータに誤りがあります。\n登録を続けますか？";
  const std::string kFaulty2 = "2番目のデータに誤りがあります。\n登録を続けますか？";
  const std::string kOld = Cp932("\"祝日\",,\"1/15\",,\r\n\"祝日\",,\"10/10\",,\r\n");
  const std::string kBad = Cp932("\"X\",,\"1/1\",,\r\n");
  struct Case {
    const char* what;
    std::string records;
    std::vector<bool> answers;
    std::vector<std::string> texts;  // what was shown, the summary included
    int registered;
  } const kCases[] = {
      {"OK: asked once for two old rules", kOld, {true}, {kUpdate, ""}, 1},
      {"Cancel ends the load", kOld, {false}, {kUpdate, kStopped}, 0},
      {"a faulty record before it", kBad + kOld, {true, true}, {kFaulty1, kUpdate, ""}, 1},
      {"a faulty record after it", kOld.substr(0, kOld.find("\r\n") + 2) + kBad, {true, false}, {kUpdate, kFaulty2}, 0},
  };
  tvcsv::CalendarFile file;
  file.name = "C";
  const std::string head = tvcsv::WriteCalendarCsv(file);
  std::vector<tvcsv::CalendarFile> held(1);
  held[0].number = 5;
  held[0].name = "OTHER";
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    c.calendars = &held;
    c.default_calendar = 5;
    shown.clear();
    answers = k.answers;
    service.calendars_registered = 0;
    EXPECT_EQ(LoadCalendar(c, head + k.records), k.registered);
    std::vector<std::string> texts;
    for (const auto& n : shown) texts.push_back(n.text);
    EXPECT_EQ(texts, k.texts);
    if (!shown.empty() && shown[0].text == kUpdate) {
      EXPECT_TRUE(shown[0].ok_cancel);
      EXPECT_EQ(shown[0].kind, Kind::Information);
    }
    EXPECT_EQ(service.calendars_registered, k.registered);
    held.resize(1);
  }
}

// A save says 403 once written; with a CSV form setting that names no form
// the schedule and calendar files are made empty and nothing is said.
TEST(CsvSave, TheSavedMessageByFormSetting) {
  struct Case {
    int mode;
    CsvKind kind;
    int message;
  } const kCases[] = {
      {0, CsvKind::kSaveSchedules, 403}, {1, CsvKind::kSaveSchedules, 403}, {2, CsvKind::kSaveSchedules, 0},
      {0, CsvKind::kSaveCalendar, 403},  {2, CsvKind::kSaveCalendar, 0},    {-1, CsvKind::kSaveCalendar, 0},
      {2, CsvKind::kSaveEvents, 403},
  };
  for (const Case& k : kCases) {
    CsvContext c;
    c.csv_mode = k.mode;
    EXPECT_EQ(SavedMessage(c, k.kind), k.message) << k.mode << " " << int(k.kind);
  }
}

}  // namespace
}  // namespace planner
