/*
 * Tests the handling of notices without a pipe or a real server, by calling DoDispatch,
 * ParseServerRecord and the Notify methods directly. In the dispatch tests a Recorder supplies the
 * hooks, keeps what they were called with and plays the registered machines and the running jobs.
 * Records come mostly from MakeServerRecord, so building and parsing are checked against each
 * other, while older or damaged records are put together by hand.
 */
#include "services/tvopsvc/service/server_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

namespace opsvc {
namespace {

// The hooks capture `this`, so a Recorder must outlive its ServerManager and must not be moved;
// the tests declare it first for that reason.
struct Recorder {
  std::map<std::string, DWORD> state;
  std::map<std::string, DWORD> failover;
  int restores = 0;
  // RUN1 is known from the start, so a notice from it raises no event, while one from another name
  // takes the unregistered path.
  std::vector<std::string> registered{"RUN1"};
  std::vector<std::string> terminated;
  std::vector<DWORD> events;
  bool auto_register = false;
  DWORD register_result = 0;
  std::atomic<int> jobs_left{0};

  ServerManagerHooks Hooks() {
    ServerManagerHooks h;
    h.set_machine_state = [this](const std::string& m, DWORD s, DWORD f) {
      state[m] = s;
      failover[m] = f;
    };
    h.restore_failover_jobs = [this] { ++restores; };
    h.is_registered = [this](const std::string& m) {
      for (auto& r : registered)
        if (r == m) return true;
      return false;
    };
    h.auto_register = [this] { return auto_register; };
    // A failing result leaves the list as it was, so its size shows whether the registration took
    // place.
    h.register_machine = [this](const std::string& m) {
      if (register_result == 0) registered.push_back(m);
      return register_result;
    };
    h.terminate_jobs = [this](const std::string& m) { terminated.push_back(m); };
    // Each call reports the current count and then takes one job away: 3 gives 3, 2, 1 and then 0.
    h.running_jobs = [this](const std::string&) -> std::size_t {
      return jobs_left > 0 ? static_cast<std::size_t>(jobs_left--) : 0;
    };
    h.report = [this](platform::WORD, DWORD id, const std::vector<std::string>&) { events.push_back(id); };
    // Short values, so that a test of the wait takes milliseconds, and one that never sees 0 jobs
    // gives up after about a second.
    h.stop_poll_ms = 1;
    h.stop_wait_seconds = 1;
    return h;
  }
};

// Reads bytes 8 to 11, the word that DoDispatch clears in a record it has acted on.
DWORD LengthWord(const std::string& r) {
  DWORD v;
  std::memcpy(&v, r.data() + 8, 4);
  return v;
}

TEST(ServerManager, StartedNoticeInBothLayouts) {
  Recorder rec;
  ServerManager sm(rec.Hooks());
  std::string now = MakeServerRecord(kServerStarted, 1, "RUN1");
  ASSERT_EQ(now.size(), 36u);
  EXPECT_EQ(sm.DoDispatch(reinterpret_cast<BYTE*>(now.data()), 36), 0u);
  EXPECT_EQ(rec.state["RUN1"], 1u);
  EXPECT_EQ(rec.failover["RUN1"], 1u);
  EXPECT_EQ(rec.restores, 1);
  EXPECT_TRUE(rec.events.empty());  // registered: no event
  EXPECT_EQ(LengthWord(now), 0u);

  // The older layout: the name at byte 12, always normal mode.
  std::string old(36, '\0');
  DWORD code = kServerStarted, len = 36;
  std::memcpy(old.data(), &code, 4);
  std::memcpy(old.data() + 8, &len, 4);
  // Only the four letters are copied; the zeros already in the string end the name.
  std::memcpy(old.data() + 12, "RUN1", 4);
  rec.failover.clear();
  sm.DoDispatch(reinterpret_cast<BYTE*>(old.data()), 36);
  EXPECT_EQ(rec.failover["RUN1"], 0u);
  // Still 1 from the first notice: a record without a failover word must not submit the jobs
  // again.
  EXPECT_EQ(rec.restores, 1);
}

TEST(ServerManager, UnregisteredMachineFollowsAutoMachineRegist) {
  struct Case {
    bool auto_register;
    DWORD register_result;
    DWORD event;
    // Whether NEWONE should be in the list afterwards. The three cases are registration switched
    // off (warning), registration that works (information) and registration that fails with
    // 0x60000011 (error).
    bool registered;
  } kCases[] = {
      {false, 0, 0xA00004BA, false},
      {true, 0, 0x600004B8, true},
      {true, 0x60000011, 0xE00004B9, false},
  };
  for (const Case& c : kCases) {
    Recorder rec;
    rec.auto_register = c.auto_register;
    rec.register_result = c.register_result;
    ServerManager sm(rec.Hooks());
    std::string r = MakeServerRecord(kServerStarted, 0, "NEWONE");
    sm.DoDispatch(reinterpret_cast<BYTE*>(r.data()), 36);
    // Exactly one event per notice, whichever branch was taken.
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], c.event);
    // Two entries mean that NEWONE has joined RUN1.
    EXPECT_EQ(rec.registered.size() == 2, c.registered);
  }
}

TEST(ServerManager, StoppedNoticeEndsJobsAndWaits) {
  Recorder rec;
  // The manager polls four times, getting 3, 2, 1 and 0, with a 1 ms sleep after each of the first
  // three.
  rec.jobs_left = 3;
  ServerManager sm(rec.Hooks());
  std::string r = MakeServerRecord(kServerStopped, 0, "RUN1");
  sm.DoDispatch(reinterpret_cast<BYTE*>(r.data()), 36);
  EXPECT_EQ(rec.state["RUN1"], 0u);
  ASSERT_EQ(rec.terminated.size(), 1u);
  EXPECT_EQ(rec.terminated[0], "RUN1");
  // A stop that did not wait for the jobs would leave 3 here.
  EXPECT_EQ(rec.jobs_left, 0);
}

TEST(ServerManager, MalformedRecordsAreAnsweredUnchanged) {
  struct Case {
    const char* what;
    // The hand-made record contains zero bytes, so its length of 16 is given explicitly; without
    // it the string would end at the first zero. It has the start code and the '*' mark but falls
    // short of the 21 bytes that layout needs.
    std::string record;
    bool acts;
  } kCases[] = {
      {"empty", std::string(), false},
      {"short header", std::string(8, '\x01'), false},
      {"current layout cut before the name", std::string("\x01\x00\xff\x00\0\0\0\0\x24\0\0\0*\0\0\0", 16), false},
      {"unknown code", MakeServerRecord(0xFF0009, 0, "RUN1"), false},
      {"wrong length word",
       [] {
         std::string r = MakeServerRecord(kServerStarted, 0, "RUN1");
         // Changes only the length word. The parser does not read it, so the notice is still
         // carried out.
         r[8] = 99;
         return r;
       }(),
       true},
  };
  for (const Case& c : kCases) {
    Recorder rec;
    ServerManager sm(rec.Hooks());
    std::string r = c.record;
    std::string before = r;
    EXPECT_EQ(sm.DoDispatch(reinterpret_cast<BYTE*>(r.data()), static_cast<DWORD>(r.size())), 0u) << c.what;
    // Both notices set a machine state first, so an empty map means that neither Started nor
    // Stopped ran.
    EXPECT_EQ(!rec.state.empty(), c.acts) << c.what;
    if (!c.acts) {
      // The whole record is compared, so a cleared length word would show up as well as any other
      // change.
      EXPECT_EQ(r, before) << c.what;
    }
  }
}

TEST(ServerManager, NameWithoutTerminatorStaysInItsField) {
  std::string r = MakeServerRecord(kServerStarted, 0, "");
  // Fills all 16 bytes of the name field, up to the end of the record, leaving no NUL. The parser
  // must stop there and keep 15 letters.
  std::memset(r.data() + 20, 'A', 16);
  ServerNotice n;
  ASSERT_TRUE(ParseServerRecord(reinterpret_cast<const BYTE*>(r.data()), 36, &n));
  EXPECT_EQ(n.machine, std::string(15, 'A'));
}

TEST(ServerManager, NoticesGoToTheServer) {
  std::vector<std::string> sent;
  // Only the three hooks that the sending side uses are set; the others stay empty.
  ServerManagerHooks h;
  h.send_to_server = [&](std::string* r) {
    // Kept as a copy, because the record belongs to the Notify call and is gone when that returns.
    sent.push_back(*r);
    return 0u;
  };
  std::vector<std::string> traced;
  h.trace = [&](const std::string& line) { traced.push_back(line); };
  h.server_name = [] { return std::string("SRV1"); };
  ServerManager sm(std::move(h));
  EXPECT_EQ(sm.NotifyStarted(1, "RUN2"), 0u);
  EXPECT_EQ(sm.NotifyStopped(0, "RUN2"), 0u);
  EXPECT_EQ(sm.NotifyStopped(1, "RUN2"), 0u);
  // The stop notice's trace names the machine, the server and the mode.
  EXPECT_NE(std::find(traced.begin(), traced.end(),
                      "[ServerManager] マシン\"RUN2\"のサービス停止通知 -> TAVOサーバ\"SRV1\" : code=通常"),
            traced.end());
  EXPECT_NE(std::find(traced.begin(), traced.end(),
                      "[ServerManager] マシン\"RUN2\"のサービス停止通知 -> TAVOサーバ\"SRV1\" : code=Quorin連携"),
            traced.end());
  // Drops the failover stop, which was sent only for its trace line; the start and the normal stop
  // remain, in the order they were sent.
  sent.pop_back();
  ASSERT_EQ(sent.size(), 2u);
  ServerNotice a, b;
  ASSERT_TRUE(ParseServerRecord(reinterpret_cast<const BYTE*>(sent[0].data()), 36, &a));
  ASSERT_TRUE(ParseServerRecord(reinterpret_cast<const BYTE*>(sent[1].data()), 36, &b));
  EXPECT_EQ(a.code, kServerStarted);
  // The mode and the name passed to NotifyStarted come back unchanged from the parser, so both
  // sides agree on the layout.
  EXPECT_EQ(a.failover, 1u);
  EXPECT_EQ(a.machine, "RUN2");
  EXPECT_EQ(b.code, kServerStopped);
  EXPECT_EQ(b.failover, 0u);
}

}  // namespace
}  // namespace opsvc
