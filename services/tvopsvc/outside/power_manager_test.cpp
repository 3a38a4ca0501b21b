/*
 * Drives PowerManager through Serve, DoDispatch, its pipe and GetPreviousPowerOn, with everything
 * around it replaced by the recording hooks of World. A test sets World's inputs, sends a record,
 * then checks the reply code, the in-progress flag, the machine states and the recorded calls and
 * event ids. World is declared before the manager because the hooks hold its address and a worker
 * may use them until the manager is destroyed. A power-off asked for by the tool runs on such a
 * worker, so those tests poll the manager before they look at its effects.
 */
#include "services/tvopsvc/outside/power_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

// The coordination's view of a server or running machine, recorded.
struct World {
  // Chooses both role and name: false is the server "SERVER", true the machine "RUN1".
  bool running_machine = false;
  bool jobs_active = false;
  // Both names start in state 1, kPowerMachineRunning. A name missing here is an unknown machine
  // to the manager.
  std::map<std::string, DWORD> machines{{"SERVER", 1}, {"RUN1", 1}};
  std::vector<std::string> busy;
  // Held by the hooks around machines, calls, events and forwarded, which a worker thread may
  // touch. The plain inputs are read without it, so a test sets them before the request that
  // depends on them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<DWORD> events;
  std::vector<PowerRecord> forwarded;
  DWORD forward_result = 0;
  bool tvoff_job_runs = false;
  // Last value given to power_off_changed. That hook does not take mu and may run on a worker,
  // hence the atomic.
  std::atomic<bool> flag{false};

  void Call(const std::string& c) {
    std::lock_guard g(mu);
    calls.push_back(c);
  }
  // True if the call was made at least once; neither order nor count is checked. It takes mu, so
  // the caller must not hold it.
  bool Called(const std::string& c) {
    std::lock_guard g(mu);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  PowerHooks Hooks() {
    PowerHooks h;
    h.is_running_machine = [this] { return running_machine; };
    h.computer_name = [this] { return std::string(running_machine ? "RUN1" : "SERVER"); };
    h.server_name = [] { return std::string("SERVER"); };
    h.any_job_active = [this] { return jobs_active; };
    h.machine_busy = [this](const std::string& m) { return std::find(busy.begin(), busy.end(), m) != busy.end(); };
    h.power_off_all_jobs = [this] { Call("all jobs off"); };
    h.power_off_machine_jobs = [this](const std::string& m) { Call("jobs off " + m); };
    h.job_running = [this](DWORD) { return tvoff_job_runs; };
    // An unknown name gives false and leaves *s as it was.
    h.machine_state = [this](const std::string& m, DWORD* s) {
      std::lock_guard g(mu);
      auto it = machines.find(m);
      if (it == machines.end()) return false;
      *s = it->second;
      return true;
    };
    // The subscript inserts a missing name, so setting a state also makes a machine known.
    h.set_machine_state = [this](const std::string& m, DWORD s) {
      std::lock_guard g(mu);
      machines[m] = s;
    };
    h.tvoff_parent_timeout_s = [] { return 0u; };
    // Keeps a copy of the record as it was at the call, so later changes by the manager do not
    // show. It pushes to calls directly because Call would lock mu a second time on the same
    // thread.
    h.forward = [this](const std::string& m, PowerRecord* r) {
      std::lock_guard g(mu);
      forwarded.push_back(*r);
      calls.push_back("forward " + m);
      return forward_result;
    };
    h.signal_schedule = [this](const char* name) { Call(name); };
    h.report = [this](WORD, DWORD id, const std::vector<std::string>&) {
      std::lock_guard g(mu);
      events.push_back(id);
    };
    h.power_off_changed = [this](bool on) { flag = on; };
    // A path that cannot load makes the final power-off step fail with a reported event, so a test
    // can run the whole sequence without switching off its own host.
    h.library_path = "/nonexistent/KELVOFF.so";
    h.tvoff_wait_ms = 5000;
    return h;
  }
};

// Value initialisation zeroes the fields not set here. strncpy pads a short name with NULs, but a
// name of 16 characters fills the field and leaves no terminator.
PowerRecord Request(DWORD code, const char* machine = "", DWORD job = 0) {
  PowerRecord r{};
  r.code = code;
  std::strncpy(r.machine, machine, sizeof r.machine);
  r.job_no = job;
  return r;
}

const PowerSender kService{true, true, "root"};
const PowerSender kAdmin{false, true, "tavoadmin"};
const PowerSender kPlain{false, false, "tavouser"};

TEST(PowerManager, ServerDecidesByItsJobs) {
  World w;
  PowerManager pm(w.Hooks());
  w.jobs_active = true;
  // The same request is sent twice with only jobs_active changed, so the differing answers come
  // from the queued jobs alone.
  PowerRecord reply = pm.Serve(Request(kPowerAskDisconnect), kService);
  EXPECT_EQ(reply.code, kPowerRefused);
  EXPECT_FALSE(pm.IsPowerOffInProgress());
  // Comparing the whole vector also proves that the refusal reported nothing else.
  EXPECT_EQ(w.events, std::vector<DWORD>{0x600006A4});
  EXPECT_STREQ(reply.reply_name, "SERVER");
  EXPECT_EQ(reply.reply_1000a, 1000u);
  EXPECT_EQ(reply.reply_1000b, 1000u);

  // The manager is kept, which shows that an earlier refusal does not block a later acceptance.
  w.jobs_active = false;
  EXPECT_EQ(pm.Serve(Request(kPowerAskDisconnect), kService).code, kPowerAccepted);
  EXPECT_TRUE(pm.IsPowerOffInProgress());
  EXPECT_TRUE(w.flag) << "the service's refusals follow the flag";
  EXPECT_TRUE(w.Called("TAVO_EVENT_KLV_SCHEDULE_SUSPEND"));
  EXPECT_TRUE(w.Called("all jobs off"));

  EXPECT_EQ(pm.Serve(Request(kPowerCancelDisconnect), kService).code, kPowerAccepted);
  EXPECT_FALSE(pm.IsPowerOffInProgress());
  EXPECT_FALSE(w.flag);
  EXPECT_TRUE(w.Called("TAVO_EVENT_KLV_SCHEDULE_RESUME"));
  EXPECT_EQ(w.events.back(), 0x600006A7u);
}

TEST(PowerManager, RunningMachineAsksTheServer) {
  struct Case {
    DWORD forward_result;
    DWORD reply;
    bool flag;
    DWORD event;
  };
  // Only a forward result of 0 counts as the server's consent. With 0x60000002 the product gets
  // 20002 and the flag stays off.
  const Case kCases[] = {{0, kPowerAccepted, true, 0x600006A5}, {0x60000002, kPowerRefused, false, 0x600006A4}};
  for (const Case& c : kCases) {
    World w;
    w.running_machine = true;
    w.forward_result = c.forward_result;
    PowerManager pm(w.Hooks());
    EXPECT_EQ(pm.Serve(Request(kPowerAskDisconnect), kService).code, c.reply);
    EXPECT_EQ(pm.IsPowerOffInProgress(), c.flag);
    ASSERT_EQ(w.forwarded.size(), 1u);
    // The product's 10001 leaves as 50001 carrying this machine's own name; the request itself had
    // an empty machine field.
    EXPECT_EQ(w.forwarded[0].code, kPowerMachineAsk);
    EXPECT_STREQ(w.forwarded[0].machine, "RUN1");
    EXPECT_TRUE(w.Called("forward SERVER"));
    EXPECT_EQ(w.events.back(), c.event);
  }
}

TEST(PowerManager, MachineRequestsOnTheServer) {
  World w;
  PowerManager pm(w.Hooks());
  // Only RUN1 is busy and jobs_active stays false, so the refusal comes from the check of the
  // named machine.
  w.busy = {"RUN1"};
  PowerRecord ask = Request(kPowerMachineAsk, "RUN1");
  // DoDispatch returns the handler's result (0, 1 or 2), not a reply code, and takes no sender, so
  // the sender rules are not exercised here.
  EXPECT_EQ(pm.DoDispatch(&ask), kPowerResultRefused);
  EXPECT_EQ(w.machines["RUN1"], 1u);
  w.busy.clear();
  // The same record is sent again: after the refusal its code and machine name still serve as a
  // request.
  EXPECT_EQ(pm.DoDispatch(&ask), kPowerResultAccepted);
  EXPECT_EQ(w.machines["RUN1"], kPowerMachineShutDown);
  PowerRecord cancel = Request(kPowerMachineCancel, "RUN1");
  EXPECT_EQ(pm.DoDispatch(&cancel), kPowerResultAccepted);
  EXPECT_EQ(w.machines["RUN1"], kPowerMachineRunning);
  PowerRecord forced = Request(kPowerMachineForced, "RUN1");
  EXPECT_EQ(pm.DoDispatch(&forced), kPowerResultAccepted);
  EXPECT_EQ(w.machines["RUN1"], kPowerMachineShutDown);
  EXPECT_TRUE(w.Called("jobs off RUN1"));
  PowerRecord unknown = Request(kPowerMachineAsk, "NOSUCH");
  // The forwarded request is accepted even for a machine the server does not know, unlike the
  // tool's requests, which are answered 20002 or 40001.
  EXPECT_EQ(pm.DoDispatch(&unknown), kPowerResultAccepted);
}

TEST(PowerManager, AnswersOfTheToolAndOfOddRequests) {
  struct Case {
    const char* what;
    PowerRecord request;
    PowerSender sender;
    DWORD reply;
  };
  // For an unknown machine the tool's power-off is answered 20002 but its cancel 40001. An unknown
  // code is accepted from any of the senders tried, since it changes nothing.
  const Case kCases[] = {
      {"power-off of an unknown machine", Request(kPowerToolOff, "NOSUCH", 7), kService, kPowerRefused},
      {"cancel for an unknown machine", Request(kPowerToolCancel, "NOSUCH"), kService, kPowerUnknownMachine},
      {"unknown code", Request(4711), kService, kPowerAccepted},
      {"unknown code from a plain user", Request(4711), kPlain, kPowerAccepted},
      {"plain user asks", Request(kPowerAskDisconnect), kPlain, kPowerRefused},
      {"plain user forces", Request(kPowerForcedDisconnect), kPlain, kPowerRefused},
      {"plain user's tool", Request(kPowerToolOff, "RUN1", 7), kPlain, kPowerRefused},
      {"plain user forwards", Request(kPowerMachineForced, "RUN1"), kPlain, kPowerRefused},
      {"administrator's cancel", Request(kPowerToolCancel, "RUN1"), kAdmin, kPowerAccepted},
      {"administrator may not force", Request(kPowerForcedDisconnect), kAdmin, kPowerRefused},
  };
  // Each row gets a fresh World and manager, so no flag or machine state carries over to the next.
  for (const Case& c : kCases) {
    World w;
    PowerManager pm(w.Hooks());
    EXPECT_EQ(pm.Serve(c.request, c.sender).code, c.reply) << c.what;
    EXPECT_FALSE(pm.IsPowerOffInProgress()) << c.what;
    EXPECT_FALSE(w.Called("all jobs off")) << c.what;
    // This also holds for the administrator's accepted cancel, because RUN1 was already in state
    // 1.
    EXPECT_EQ(w.machines["RUN1"], 1u) << c.what;
  }
}

// The reply is the request's record with the reply fields filled: the
// words the layout keeps zero are zero whatever the request carried there.
TEST(PowerManager, TheReplyFillsItsFieldsAndZeroesTheRest) {
  World w;
  PowerManager pm(w.Hooks());
  PowerRecord req = Request(4711, "RUN1");
  req.zero0 = 0x11111111;
  req.zero4 = 0x22222222;
  std::memset(req.zero36, 0x33, sizeof req.zero36);
  std::memset(req.zero76, 0x44, sizeof req.zero76);
  // Fills all 16 bytes without a NUL, so the reply must overwrite the bytes behind the shorter
  // "SERVER" as well.
  std::memset(req.reply_name, 'x', sizeof req.reply_name);
  const PowerRecord reply = pm.Serve(req, kService);
  PowerRecord want{};
  want.code = kPowerAccepted;
  std::strcpy(want.reply_name, "SERVER");
  // The manager runs inside the test process, so the service's process id is the test's own.
  want.job_no = static_cast<DWORD>(::getpid());
  want.reply_1000a = 1000;
  std::strcpy(want.reply_name2, "SERVER");
  want.reply_1000b = 1000;
  std::strcpy(want.machine, "RUN1");
  // The fields add up to 80 bytes with no padding between them, so a byte comparison is exact and
  // includes the zeros after each name.
  EXPECT_EQ(std::memcmp(&reply, &want, sizeof want), 0);
  EXPECT_EQ(reply.zero0, 0u);
  EXPECT_EQ(reply.zero4, 0u);
  EXPECT_EQ(reply.zero36[0], 0);
  EXPECT_EQ(reply.zero76[0], 0);
}

TEST(PowerManager, ToolSwitchesARunningMachineOff) {
  World w;
  PowerManager pm(w.Hooks());
  EXPECT_EQ(pm.Serve(Request(kPowerToolOff, "RUN1", 9), kAdmin).code, kPowerAccepted);
  // The accepted answer comes before the worker is done. The loop allows it about 5 seconds, 500
  // steps of 10 ms.
  for (int i = 0; i < 500 && pm.PendingPowerOffs() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(w.machines["RUN1"], kPowerMachineShutDown);
  EXPECT_TRUE(w.Called("jobs off RUN1"));
  // Read without the lock, which is possible because no power-off is pending any more.
  ASSERT_EQ(w.forwarded.size(), 1u);
  EXPECT_EQ(w.forwarded[0].code, kPowerMachineForced);
  EXPECT_FALSE(pm.IsPowerOffInProgress()) << "the server itself stays up";
  // The tool's cancel brings the machine back.
  EXPECT_EQ(pm.Serve(Request(kPowerToolCancel, "RUN1"), kAdmin).code, kPowerAccepted);
  EXPECT_EQ(w.machines["RUN1"], kPowerMachineRunning);
}

TEST(PowerManager, ToolOnTheServerWaitsForItsJobThenPowersOff) {
  World w;
  // With the tool's job still running, the worker has to wait for OnJobFinished before it goes on.
  w.tvoff_job_runs = true;
  PowerManager pm(w.Hooks());
  EXPECT_EQ(pm.Serve(Request(kPowerToolOff, "SERVER", 42), kService).code, kPowerAccepted)
      << "the tool's answer does not wait for the power-off";
  for (int i = 0; i < 500 && !pm.IsPowerOffInProgress(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pm.IsPowerOffInProgress()) << "no job starts while the tool waits";
  // An absence cannot be polled for, so the test gives the worker time in which it could wrongly
  // go ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(w.Called("all jobs off")) << "still waiting for the tool's own job";
  // The wait is tied to job 42 from the request; the end of job 41 must not release it.
  pm.OnJobFinished(41);  // another job
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(w.Called("all jobs off"));
  pm.OnJobFinished(42);
  for (int i = 0; i < 500 && pm.PendingPowerOffs() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This must come before the lock below, since Called locks the same mutex and std::mutex may not
  // be locked twice by one thread.
  EXPECT_TRUE(w.Called("all jobs off"));
  // The library is missing here: the failure is reported, nothing stops.
  std::lock_guard g(w.mu);
  EXPECT_NE(std::find(w.events.begin(), w.events.end(), 0xE00006ABu), w.events.end());
}

TEST(PowerManager, CancelDuringTheWaitKeepsTheMachineOn) {
  World w;
  w.tvoff_job_runs = true;
  PowerManager pm(w.Hooks());
  ASSERT_EQ(pm.Serve(Request(kPowerToolOff, "SERVER", 42), kService).code, kPowerAccepted);
  // Waiting for the flag makes sure the worker has begun, so the cancel meets a power-off in
  // progress and not one yet to start.
  for (int i = 0; i < 500 && !pm.IsPowerOffInProgress(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pm.Serve(Request(kPowerToolCancel, "SERVER"), kService).code, kPowerAccepted);
  // The job's end arrives after the cancel and must not revive the power-off.
  pm.OnJobFinished(42);
  for (int i = 0; i < 500 && pm.PendingPowerOffs() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(w.Called("all jobs off"));
  EXPECT_FALSE(pm.IsPowerOffInProgress());
}

class PowerPipeTest : public tvtest::MachineRootTest {};

// Records of the wrong size on the real pipe: a short one is read with its
// rest as zeros, a long one is not answered; the pipe serves on.
TEST_F(PowerPipeTest, ShortAndLongRecordsOnThePipe) {
  World w;
  PowerManager pm(w.Hooks());
  ASSERT_EQ(pm.Start(), 0u);
  // One exchange on a new connection. It returns the first error of open, write or read, and 0
  // when a reply was read.
  auto exchange = [](const std::string& bytes, PowerRecord* reply) -> DWORD {
    platform::NamedPipe pipe;
    DWORD e = 0;
    // The pipe may not be ready for a client just after Start or between two connections, so
    // opening is tried for about 2 seconds.
    for (int i = 0; i < 200; ++i) {
      e = platform::OpenNamedPipe(kPowerPipeName, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe);
      if (e == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (e != 0) return e;
    (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
    DWORD n = 0;
    if ((e = pipe.Write(bytes.data(), static_cast<DWORD>(bytes.size()), &n)) != 0) return e;
    // Cleared so that a code left from the previous exchange cannot pass for this one's answer.
    std::memset(reply, 0, sizeof *reply);
    return pipe.Read(reply, sizeof *reply, &n);
  };
  PowerRecord reply{};
  // Only the code: the machine name is empty and unknown.
  PowerRecord cancel = Request(kPowerToolCancel);
  // Twelve bytes cover zero0, zero4 and code, which starts at offset 8; the machine name lies
  // beyond them.
  ASSERT_EQ(exchange(std::string(reinterpret_cast<char*>(&cancel), 12), &reply), 0u);
  EXPECT_EQ(reply.code, kPowerUnknownMachine);
  // Shorter than the code: an unknown request.
  ASSERT_EQ(exchange(std::string("\x11\x27", 2), &reply), 0u);
  // The bytes 0x11 0x27 are 10001 in little-endian order, but they land in zero0. The code stays
  // 0, so this is no request to power off, and the flag check at the end would show it if it were
  // taken for one.
  EXPECT_EQ(reply.code, kPowerAccepted);
  // A machine name that fills its field without a NUL.
  PowerRecord full = Request(kPowerToolOff, "", 3);
  // The name has to be taken as at most 16 characters. It matches no machine, hence the refusal.
  std::memset(full.machine, 'M', sizeof full.machine);
  ASSERT_EQ(exchange(std::string(reinterpret_cast<char*>(&full), sizeof full), &reply), 0u);
  EXPECT_EQ(reply.code, kPowerRefused);
  // Longer than a record: no answer.
  EXPECT_NE(exchange(std::string(200, 'x'), &reply), 0u);
  // And the pipe still serves.
  PowerRecord ask = Request(kPowerAskDisconnect);
  // An active job turns the answer into 20002, which differs from the acceptance an unknown
  // request would get and proves that the record was understood.
  w.jobs_active = true;
  ASSERT_EQ(exchange(std::string(reinterpret_cast<char*>(&ask), sizeof ask), &reply), 0u);
  EXPECT_EQ(reply.code, kPowerRefused);
  EXPECT_FALSE(pm.IsPowerOffInProgress());
  pm.Stop();
}

}  // namespace
}  // namespace opsvc

namespace opsvc {
namespace {

// How the machine was last switched on: the power library asked with the
// retries of TVOPSVC.INI, the StartUpType setting when it cannot tell.
class PreviousPowerOnTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    lib_dir_ = tmp() + "/klv";
    ::mkdir(lib_dir_.c_str(), 0755);
    // A private copy of the library, so that each test can put a POWERSCH.TXT beside it.
    tvtest::WriteFile(lib_dir_ + "/KELVOFF.so", tvtest::ReadFile(BinDir() + "/KELVOFF.so"));
    tvtest::WriteFile(install_dir() + "/TVOPSVC.INI", "[PowerControl]\r\nRetry=2\r\nInterval=1\r\n");
  }
  // A schedule whose power-on was `offset` seconds after this boot.
  void Schedule(long offset) {
    // The btime entry of /proc/stat is the boot time in seconds since the epoch. The loop reads
    // word by word and takes the number after that key.
    std::ifstream in("/proc/stat");
    std::string key;
    long long boot = 0;
    while (in >> key)
      if (key == "btime") in >> boot;
    // A positive offset puts the power-on before the boot: 60 means one minute earlier, 24 * 3600
    // a full day.
    time_t on = static_cast<time_t>(boot - offset);
    time_t off = on - 3600;
    char line[128];
    std::tm a{}, b{};
    localtime_r(&off, &a);
    localtime_r(&on, &b);
    // The line holds the power-off time, then the power-on time, in local time. Seconds are
    // dropped, so an offset of 60 is written as 60 to 119 seconds before the boot.
    std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d %04d/%02d/%02d %02d:%02d\n", a.tm_year + 1900,
                  a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour,
                  b.tm_min);
    tvtest::WriteFile(lib_dir_ + "/POWERSCH.TXT", line);
  }
  // Schedule writes here, so it must name the folder of the library under test.
  std::string lib_dir_;
};

TEST_F(PreviousPowerOnTest, FromTheLibraryOrTheSetting) {
  struct Case {
    const char* what;
    bool library;
    long schedule_offset;  // < 0: no schedule
    DWORD startup_type;
    DWORD kind;
    bool event;
  };
  // In the first two rows StartUpType differs from the expected kind, which proves that the
  // library's answer wins. The event is expected just where the setting has to stand in.
  const Case kCases[] = {
      {"switched on by the schedule", true, 60, 0, 1, false},
      {"switched on by hand", true, 24 * 3600, 1, 2, false},
      {"the library cannot tell: StartUpType 2", true, -1, 2, 2, true},
      {"no library: StartUpType 1", false, -1, 1, 1, true},
      {"no library: StartUpType 0", false, -1, 0, 0, true},
  };
  for (const Case& c : kCases) {
    ::unlink((lib_dir_ + "/POWERSCH.TXT").c_str());
    // The previous row's schedule was removed above; a negative offset leaves the library without
    // one.
    if (c.schedule_offset >= 0) Schedule(c.schedule_offset);
    World w;
    PowerHooks h = w.Hooks();
    h.library_path = c.library ? lib_dir_ + "/KELVOFF.so" : tmp() + "/none/KELVOFF.so";
    PowerManager pm(std::move(h));
    bool found = false;
    // No row expects 99, so a kind that was never written would fail the comparison.
    DWORD kind = 99;
    pm.GetPreviousPowerOn(install_dir(), c.startup_type, &found, &kind);
    // Found is true even in the row where StartUpType 0 gives kind 0.
    EXPECT_TRUE(found) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
    bool reported = std::find(w.events.begin(), w.events.end(), 0xE00006ACu) != w.events.end();
    EXPECT_EQ(reported, c.event) << c.what;
  }
}

// The product's folder (PathName) is CP932 in its key: the library is
// loaded from the folder the system names so (here in UTF-8), and a folder
// with no faithful form there loads nothing, neither from it nor in its
// place, and is reported.
TEST_F(PreviousPowerOnTest, TheProductsFolderIsFoundUnderItsSystemName) {
  const std::string job = platform::Utf8FromCp932("\x83\x57\x83\x87\x83\x75");  // ジョブ
  struct Case {
    const char* what;
    std::string folder;  // PathName, CP932
    DWORD kind;
    bool event;
  };
  const Case kCases[] = {
      {"a Japanese folder", tmp() + "/\x83\x57\x83\x87\x83\x75", 1, false},
      // A byte that begins no CP932 character names no folder.
      {"no form", tmp() + "/\x83", 2, true},
  };
  const std::string folder = tmp() + "/" + job;
  ::mkdir(folder.c_str(), 0755);
  tvtest::WriteFile(folder + "/KELVOFF.so", tvtest::ReadFile(BinDir() + "/KELVOFF.so"));
  // Must be set before Schedule, which writes its file into lib_dir_.
  lib_dir_ = folder;
  Schedule(60);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, "SoftWare\\Halvik\\ORVEX/DWSR"), 0u);
    // The key gets the CP932 bytes while the folder on disk was made with the UTF-8 name, so the
    // library loads only if the name is converted.
    ASSERT_EQ(key.SetString("PathName", c.folder), 0u);
    World w;
    PowerHooks h = w.Hooks();
    h.library_path.clear();  // the product's own
    PowerManager pm(std::move(h));
    bool found = false;
    DWORD kind = 99;
    // StartUpType is 2 while the schedule gives 1, so the kind tells whether the library or the
    // setting answered.
    pm.GetPreviousPowerOn(install_dir(), 2, &found, &kind);
    EXPECT_TRUE(found);
    EXPECT_EQ(kind, c.kind);
    bool reported = std::find(w.events.begin(), w.events.end(), 0xE00006ACu) != w.events.end();
    EXPECT_EQ(reported, c.event);
  }
}

}  // namespace
}  // namespace opsvc
