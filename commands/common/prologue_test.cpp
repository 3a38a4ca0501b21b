/*
 * Tests the version rule directly, and runs ServicePrologue against an in-memory machine instead
 * of the real libraries. Each scenario fills a FakeMachine, hands its System() to a new
 * ServicePrologue and compares the returned codes. The ordering test also compares the log of
 * control calls, which is how both the sequence and the absence of calls are proved.
 */
#include "commands/common/prologue.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tvcmd::ServicePrologue;

TEST(PrologueTest, RightsInterfaceByVersion) {
  struct Case {
    const char* version;
    bool seven;
  };
  // Neighbouring pairs sit on either side of a threshold: "06.1a" ends in 0x61 and stays false,
  // "06.1b" ends in 0x62 and turns true. "05.9z" shows that a high minor does not help an older
  // major, and "7.2" is too short to be read.
  const Case kCases[] = {
      {"06.0j", false}, {"06.0k", true}, {"06.1a", false}, {"06.1b", true}, {"06.2 ", true},
      {"07.01", false}, {"07.02", true}, {"07.10", true},  {"07.20", true}, {"05.9z", false},
      {"01.00", false}, {"00.00", true}, {"08.00", true},  {"12.34", true}, {"7.2", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(tvcmd::UsesSevenArgumentRightsCheck(c.version), c.seven) << c.version;
  }
}

// A fake machine: the service states, which controls fail, and a log of
// what the prologue printed and did.
struct FakeMachine {
  std::map<std::string, std::uint32_t> states;  // missing: not installed
  // Left empty it matches no service, so every control call succeeds.
  std::string failing;                          // service whose control fails
  // The defaults pass Check: 0x11 contains the server bit 0x10, and 0x557 below contains the
  // control bit 0x100.
  std::uint32_t flags = 0x11;
  std::string version = "07.20";
  std::uint32_t rights = 0x557;
  int check_result = 1;
  std::vector<std::string> log;
  bool seven_seen = false;

  // The lambdas capture this, so the machine must outlive the prologue that uses them; the tests
  // declare it first for that reason.
  tvcmd::PrologueSystem System() {
    tvcmd::PrologueSystem s;
    s.install_flags = [this](std::uint32_t* f, std::uint32_t*) {
      *f = flags;
      // Zero flags double as a failed call, which Check turns into 53.
      return flags != 0;
    };
    s.product_version = [this](std::string* v) -> std::uint32_t {
      *v = version;
      return 0;
    };
    s.default_server = [](std::string* server, std::uint32_t*) {
      *server = "SRV";
      return true;
    };
    s.unlock_security = [](const std::string&) { return 1; };
    s.security_check = [this](const std::string&, const std::string&, bool seven, std::uint32_t* r) {
      seven_seen = seven;
      *r = rights;
      return check_result;
    };
    s.user_name = [](std::string* u) {
      *u = "admin";
      return true;
    };
    s.computer_name = [](std::string* c) {
      *c = "HOST";
      return true;
    };
    s.query_service = [this](const std::string&, const char* svc, std::uint32_t* st, std::uint32_t*) {
      auto it = states.find(svc);
      // A missing entry fails the query. For tvpulsesvc and tvevsvc that means not running, but
      // for tvopsvc it makes StopServices return 70.
      if (it == states.end()) return false;
      *st = it->second;
      return true;
    };
    s.control_service = [this](const std::string&, const char* svc, std::uint32_t mode, std::uint32_t*) {
      // Logged before the failure test, so a refused control still appears in the log.
      log.push_back(std::string(mode == 1 ? "stop " : "start ") + svc);
      if (failing == svc) return false;
      // The state follows the control call: 1 after a stop, 4 after a start.
      states[svc] = mode == 1 ? 1 : 4;
      return true;
    };
    // Texts are dropped, so the log holds control calls alone.
    s.print = [](const char*) {};
    return s;
  }
};

TEST(PrologueTest, ChecksGiveTheirCodes) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint32_t rights;
    int check_result;
    std::uint32_t code;
  };
  // Each failing row breaks one condition. 0x21 lacks bit 0x10 and gives 54; 0x3 lacks bit 0x100
  // and gives 66. The row with check result 0 still carries right 0x100, showing that the result
  // is judged before the rights.
  const Case kCases[] = {
      {"allowed", 0x11, 0x100, 1, 0},
      {"no installation", 0, 0x100, 1, 53},
      {"client installation", 0x21, 0x100, 1, 54},
      {"check failed", 0x11, 0x100, 0, 65},
      {"no control right", 0x11, 0x3, 1, 66},
  };
  for (const Case& c : kCases) {
    FakeMachine m;
    m.flags = c.flags;
    m.rights = c.rights;
    m.check_result = c.check_result;
    ServicePrologue p(m.System());
    std::uint32_t detail = 0;
    EXPECT_EQ(p.Check(&detail), c.code) << c.name;
  }
  FakeMachine old;
  old.version = "06.0j";
  ServicePrologue p(old.System());
  std::uint32_t detail = 0;
  EXPECT_EQ(p.Check(&detail), 0u);
  // seven_seen also starts out false, but the 0 from Check shows that security_check ran, so this
  // is the value it was passed.
  EXPECT_FALSE(old.seven_seen);
}

TEST(PrologueTest, StopsAndStartsInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint32_t> states;
    std::string failing;
    std::uint32_t stop_code;
    std::vector<std::string> log;  // after stop and start
  };
  // With tvopsvc at 1 or 3 the log stays empty although tvplansvc runs, since nothing is touched
  // unless the operation service is up. In the last row the refused stop of tvplansvc ends the
  // sequence, so no stop of tvopsvc follows.
  const Case kCases[] = {
      {"all running",
       {{"tvopsvc", 4}, {"tvplansvc", 4}, {"tvevsvc", 4}, {"tvpulsesvc", 4}},
       "",
       0,
       {"stop tvpulsesvc", "stop tvevsvc", "stop tvplansvc", "stop tvopsvc", "start tvopsvc", "start tvplansvc",
        "start tvpulsesvc", "start tvevsvc"}},
      {"optional services missing",
       {{"tvopsvc", 4}, {"tvplansvc", 4}},
       "",
       0,
       {"stop tvplansvc", "stop tvopsvc", "start tvopsvc", "start tvplansvc"}},
      {"paused event manager counts as running",
       {{"tvopsvc", 4}, {"tvplansvc", 4}, {"tvevsvc", 7}},
       "",
       0,
       {"stop tvevsvc", "stop tvplansvc", "stop tvopsvc", "start tvopsvc", "start tvplansvc", "start tvevsvc"}},
      {"operation service stopped", {{"tvopsvc", 1}, {"tvplansvc", 4}}, "", 0, {}},
      {"operation service stop pending", {{"tvopsvc", 3}, {"tvplansvc", 4}}, "", 0, {}},
      {"operation service unknown", {{"tvplansvc", 4}}, "", 70, {}},
      {"a stop fails", {{"tvopsvc", 4}, {"tvplansvc", 4}}, "tvplansvc", 70, {"stop tvplansvc"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    m.states = c.states;
    m.failing = c.failing;
    ServicePrologue p(m.System());
    std::uint32_t detail = 0;
    ASSERT_EQ(p.StopServices(&detail), c.stop_code);
    // Starting is tried only after a successful stop step. For the rows where nothing was stopped,
    // it shows that StartServices returns 0 without a control call.
    if (c.stop_code == 0) {
      EXPECT_EQ(p.StartServices(&detail), 0u);
    }
    // One log spans both calls, so this comparison fixes the order of stops and starts together.
    EXPECT_EQ(m.log, c.log);
  }
}

}  // namespace
