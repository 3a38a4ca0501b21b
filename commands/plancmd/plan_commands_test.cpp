// The planned-run and event-start commands against scripted answers of
// the libraries: command lines, the search by business name, the actions
// sent, and the exit codes of every failure.
#include "commands/plancmd/plan_commands.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tvcmd {
namespace {

// Scripted answers for every call in the table. A test fills the fields, runs a command on
// System() and then reads calls (the actions sent, in order), printed (the codes) and out (the
// text).
struct Fake {
  std::vector<std::pair<std::uint32_t, std::string>> events;
  std::map<std::uint32_t, std::string> titles;
  std::map<std::uint32_t, std::uint32_t> title_results;  // entry: failing lookup
  std::vector<TAV_DAY_RUN> runs;
  // By default each step succeeds and the right is held; a test sets just the answer that should
  // differ. enum_result serves both day_runs and event_entries, action_result all five actions.
  std::uint32_t enum_result = 0, action_result = 0, right_result = 0, permitted = 4;
  std::vector<std::string> calls;
  std::vector<std::uint32_t> printed;
  std::string out;

  // The returned functions keep a pointer to this object, so the Fake must outlive the table; the
  // tests call System() on a local that lasts through the run.
  PlanCommandSystem System() {
    PlanCommandSystem s;
    s.print = [this](const char* t) { out += t; };
    s.print_code = [this](std::uint32_t c, std::uint32_t) { printed.push_back(c); };
    s.default_server = [](std::string* server, std::uint32_t*) {
      *server = "SRV";
      return true;
    };
    s.check_right = [this](const std::string&, const std::string&, std::uint32_t* p) {
      *p = permitted;
      return right_result;
    };
    s.user = [] { return std::string("alice"); };
    s.plansvc_info = [](const std::string&, TAV_PLANSVC_CONFIG* c) {
      c->wPowerCheck = 1;
      return 0u;
    };
    s.day_runs = [this](const std::string&, std::uint32_t, std::vector<TAV_DAY_RUN>* r) {
      *r = runs;
      return enum_result;
    };
    // The title is filled in even when the lookup is scripted to fail, so a command that ignored
    // the result would match the run and show up in calls. An entry without a title gets an empty
    // one.
    s.schedule_title = [this](const std::string&, std::uint32_t no, std::string* t) {
      *t = titles[no];
      return title_results.count(no) != 0 ? title_results[no] : 0u;
    };
    s.change = [this](const std::string&, std::uint32_t no, std::uint32_t rule, std::uint32_t, std::uint32_t,
                      TAV_SCHEDULE_POINT p, std::uint32_t check) {
      // Dates and times are recorded as the packed words in decimal, with the check value that
      // came from plansvc_info (1 here).
      calls.push_back("change " + std::to_string(no) + "/" + std::to_string(rule) + " to " + std::to_string(p.dwDate) +
                      " " + std::to_string(p.dwTime) + " check " + std::to_string(check));
      return action_result;
    };
    s.trigger = [this](const std::string&, std::uint32_t no, std::uint32_t rule, std::uint32_t, std::uint32_t,
                       TAV_SCHEDULE_POINT) {
      calls.push_back("trigger " + std::to_string(no) + "/" + std::to_string(rule));
      return action_result;
    };
    s.cancel = [this](const std::string&, std::uint32_t no, std::uint32_t rule, std::uint32_t, std::uint32_t) {
      calls.push_back("cancel " + std::to_string(no) + "/" + std::to_string(rule));
      return action_result;
    };
    s.event_entries = [this](const std::string&, std::vector<std::pair<std::uint32_t, std::string>>* e) {
      *e = events;
      return enum_result;
    };
    s.switch_event = [this](const std::string&, std::uint32_t no, std::uint32_t on) {
      calls.push_back("switch " + std::to_string(no) + " " + std::to_string(on));
      return action_result;
    };
    s.fire_event = [this](const std::string&, std::uint32_t no) {
      calls.push_back("fire " + std::to_string(no));
      return action_result;
    };
    return s;
  }
};

TEST(EventCommandsTest, SearchByBusinessNameAndExitCodes) {
  // Longer than 32 characters on purpose: this name plus "xyz" and entry 5, which is 32 times L
  // plus "tail", differ in full but are equal after the cut.
  const std::string long_name(40, 'L');
  struct Case {
    const char* name;
    bool fire;
    std::vector<std::string> args;
    std::uint32_t enum_result, action_result, permitted;
    std::uint32_t exit;
    std::vector<std::string> calls;
  };
  const std::vector<Case> kCases = {
      {"switch off", false, {"/t:X", "off"}, 0, 0, 4, 0, {"switch 1 0"}},
      {"switch written ON", false, {"ON", "-T:Y"}, 0, 0, 4, 0, {"switch 2 1"}},
      {"switch without on or off", false, {"/t:X"}, 0, 0, 4, 50, {}},
      {"two entries named Z without /a", false, {"/t:Z", "on"}, 0, 0, 4, 80, {}},
      {"two entries named Z with /a", false, {"/a", "/t:Z", "on"}, 0, 0, 4, 0, {"switch 3 1", "switch 4 1"}},
      {"no such entry", true, {"/t:NONE"}, 0, 0, 4, 59, {}},
      {"a long name matches its first 32 characters", true, {"/t:" + long_name + "xyz"}, 0, 0, 4, 0, {"fire 5"}},
      {"fire with /m: fires all the same", true, {"/t:X", "/m:hello"}, 0, 0, 4, 0, {"fire 1"}},
      {"/m: is no option of the switch", false, {"/t:X", "/m:x", "on"}, 0, 0, 4, 50, {}},
      {"unknown option", true, {"/t:X", "/q"}, 0, 0, 4, 50, {}},
      {"no right", true, {"/t:X"}, 0, 0, 0, 66, {}},
      {"list refused by the service", true, {"/t:X"}, 0x6200000c, 0, 4, 72, {}},
      {"action refused: in the past", true, {"/t:X"}, 0, 0x62000006, 4, 74, {"fire 1"}},
      {"action failed otherwise", true, {"/t:X"}, 0, 0x60000002, 4, 100, {"fire 1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fake f;
    // Entries 3 and 4 share the name Z, which makes the refusal without /a and the order of the
    // two actions with /a visible.
    f.events = {{1, "X"}, {2, "Y"}, {3, "Z"}, {4, "Z"}, {5, std::string(32, 'L') + "tail"}};
    f.enum_result = c.enum_result;
    f.action_result = c.action_result;
    f.permitted = c.permitted;
    std::uint32_t code = c.fire ? RunEventFire(c.args, f.System()) : RunEventSwitch(c.args, f.System());
    EXPECT_EQ(code, c.exit);
    EXPECT_EQ(f.calls, c.calls);
    if (c.exit != 0) {
      EXPECT_EQ(f.printed, std::vector<std::uint32_t>{c.exit});
    }
  }
  // No title or switch word is given here, so this also shows that the usage is printed before
  // missing arguments are refused.
  Fake f;
  EXPECT_EQ(RunEventSwitch({"/?"}, f.System()), 0u);
  EXPECT_EQ(f.out.find("使い方：tveventswitch [オプション] on|off\r\n"), 0u);
}

// An event start another user registered: the service refuses the action
// (15), and the command says what the caller lacks beside its code.
TEST(EventCommandsTest, AnotherUsersEventStartIsRefusedWithTheReason) {
  struct Case {
    bool fire;
    std::vector<std::string> args;
    std::string said;
  } const kCases[] = {
      {true, {"/t:X"}, "イベント起動[X]は別のユーザが登録したものです。即時実行は"},
      {false, {"/t:X", "on"}, "イベント起動[X]は別のユーザが登録したものです。有効・無効の切り替えは"},
      {true, {"/t:\x1b]0;X"}, "イベント起動[^[]0;X]は"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.said);
    Fake f;
    // Entry 2 carries an escape byte in its name. It must be matched as it stands, yet appear in
    // the message in the visible form ^[.
    f.events = {{1, "X"}, {2, "\x1b]0;X"}};
    f.permitted = 4;
    // This is kPlanBase + 15. ActionCode has no case for it, so the exit code is 100, and the
    // sentence printed ahead of the code is what tells the reason.
    f.action_result = 0x6200000F;
    std::uint32_t code = c.fire ? RunEventFire(c.args, f.System()) : RunEventSwitch(c.args, f.System());
    EXPECT_EQ(code, 100u);
    EXPECT_EQ(f.printed, std::vector<std::uint32_t>{100});
    EXPECT_EQ(f.out.find(c.said), 0u) << f.out;
    EXPECT_NE(f.out.find("登録したユーザかTAVOサービスのアカウント(root)だけができます。\r\n"), std::string::npos);
  }
}

TEST(PlanShiftTest, RunTimesOnTheCommandLine) {
  std::uint32_t d = 0, t = 0;
  EXPECT_TRUE(ParseRunTime("2024/02/29", &d, &t));
  // 2024 is 0x7E8, February 02 and day 29 0x1D; the day is accepted because 2024 is a leap year.
  EXPECT_EQ(d, 0x07E8021Du);
  EXPECT_EQ(t, 0u);
  EXPECT_TRUE(ParseRunTime("2026/12/15 23:59", &d, &t));
  // 23 is 0x17 and 59 is 0x3B, with the low byte zero.
  EXPECT_EQ(t, 0x173B00u);
  // Each text breaks one rule: the days of the month, the leap year, the years 1994 to 2037, the
  // hour, the minute, an hour without minutes, or no date at all.
  for (const char* bad : {"2026/02/30 10:00", "2025/02/29", "1993/01/01", "2038/01/01", "2026/01/01 24:00",
                          "2026/01/01 10:60", "2026/01/01 10", "tomorrow"})
    EXPECT_FALSE(ParseRunTime(bad, &d, &t)) << bad;
}

TEST(PlanShiftTest, OneRunFoundByNameAndTimeIsActedOn) {
  // Builds a run whose time is packed as ParseRunTime packs it, since the command compares the
  // two. A state of 1 marks a run that has been submitted.
  auto run = [](std::uint32_t no, std::uint32_t rule, int hour, int minute, std::uint32_t state = 0) {
    TAV_DAY_RUN r{};
    r.dwEntryNo = no;
    r.dwScheduleNo = rule;
    r.dwTime = std::uint32_t(hour) << 16 | std::uint32_t(minute) << 8;
    r.dwKindState = state;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t action_result;
    std::uint32_t exit;
    std::vector<std::string> calls;
    std::map<std::uint32_t, std::uint32_t> title_results = {};
  };
  // The start time of every case but one, which asks for 10:01 so that no run matches.
  const std::string from = "/o:2026/12/20 10:00";
  const std::vector<Case> kCases = {
      {"change",
       {"/e", from, "/n:2026/12/21 11:30", "/t:A"},
       0,
       0,
       {"change 1/2 to " + std::to_string(0x07EA0C15) + " " + std::to_string(0x0B1E00) + " check 1"}},
      {"/n: before /e is ignored", {"/n:2026/12/21 11:30", "/e", from, "/t:A"}, 0, 50, {}},
      {"two operations", {"/e", "/f", from, "/t:A"}, 0, 50, {}},
      {"no /t:", {"/f", from}, 0, 50, {}},
      {"the business name as the usage shows it", {"/f", from, "A"}, 0, 0, {"trigger 1/2"}},
      {"a word beside /t: is ignored", {"/f", from, "/t:A", "B"}, 0, 0, {"trigger 1/2"}},
      {"run now", {"/f", from, "/t:A"}, 0, 0, {"trigger 1/2"}},
      {"run now answered 9 counts as done", {"/f", from, "/t:A"}, 0x62000009, 0, {"trigger 1/2"}},
      {"cancel", {"/c", from, "/t:A"}, 0, 0, {"cancel 1/2"}},
      {"cancel of a submitted run sends nothing", {"/c", from, "/t:S"}, 0, 75, {}},
      {"two runs named B without /a", {"/f", from, "/t:B"}, 0, 80, {}},
      {"two runs named B with /a", {"/f", "/a", from, "/t:B"}, 0, 0, {"trigger 3/1", "trigger 4/1"}},
      {"target on a rest day",
       {"/e", from, "/n:2026/12/21 11:30", "/t:A"},
       0x6200000a,
       76,
       {"change 1/2 to " + std::to_string(0x07EA0C15) + " " + std::to_string(0x0B1E00) + " check 1"}},
      {"no run at that time", {"/f", "/o:2026/12/20 10:01", "/t:A"}, 0, 59, {}},
      {"only looking", {from, "/t:A"}, 0, 0, {}},
      {"two runs named B and a later lookup failing, without /a", {"/f", from, "/t:B"}, 0, 80, {}, {{5, 0x60000002}}},
      {"a lookup failing before the match", {"/f", from, "/t:B"}, 0, 100, {}, {{1, 0x60000002}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.titles = {{1, "A"}, {3, "B"}, {4, "B"}, {5, "S"}};
    // The order matters. Entry 1 comes before both runs named B and entry 5 after them, so a
    // failing lookup of entry 1 ends the pass with no match (100), while one of entry 5 comes
    // after count has reached 2 (80). Entry 1 also runs at 11:00, which must not count as a match
    // for 10:00.
    f.runs = {run(1, 2, 10, 0), run(3, 1, 10, 0), run(4, 1, 10, 0), run(5, 1, 10, 0, 1), run(1, 1, 11, 0)};
    f.action_result = c.action_result;
    f.title_results = c.title_results;
    EXPECT_EQ(RunPlanShift(c.args, f.System()), c.exit);
    EXPECT_EQ(f.calls, c.calls);
  }
}

}  // namespace
}  // namespace tvcmd
