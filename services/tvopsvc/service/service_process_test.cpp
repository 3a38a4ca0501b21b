/*
 * Tests the service's outer shell in two ways. In the first, a fake service control manager takes
 * the place of the real one: ServiceMain and RunCommandLine run inside the test process, the test
 * sends controls through the handler that ServiceMain registered, and checks the statuses
 * reported, the service log and the event log. In the second, the built program is copied into the
 * test's install folder, started as a child process and judged by its log and exit code. The
 * controller, the port and the program folder are shared by the whole process, so a test that
 * starts ServiceMain on a thread joins it before the fixture takes them away.
 */
#include "services/tvopsvc/service/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/main_manager.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace opsvc {
namespace {

// A service control manager that records the statuses and lets the test
// play the manager's part.
class FakeScm : public ScmPort {
 public:
  DWORD RunDispatcher(const std::function<void(int, char**)>&) override { return 1063; }
  bool RegisterHandler(const std::function<void(DWORD)>& h) override {
    // The handler is kept after ServiceMain has returned, which lets a test send controls to a
    // service that has already stopped.
    handler = h;
    return true;
  }
  // Called on the thread of ServiceMain and, through the handler, on the test's own thread, hence
  // the lock around the list.
  DWORD SetStatus(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> lock(mu);
    statuses.push_back(s);
    cv.notify_all();
    return 0;
  }
  // ServiceMain keeps only bit 0x100 of this and adds 0x10, so 0x110 comes back as 0x110 in the
  // reported type.
  DWORD QueryServiceType(DWORD* type) override {
    *type = 0x110;
    return 0;
  }
  // The code is recorded even when the call is made to fail. A non-empty fail_at names the failing
  // call, and the error is 1060, printed as 0x424.
  DWORD SendControl(DWORD code, std::string* failed_call) override {
    sent.push_back(code);
    if (fail_at.empty()) return 0;
    *failed_call = fail_at;
    return platform::ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // Waits until the last status has the state.
  bool WaitState(DWORD state) {
    // Looks at the newest status only: a state already replaced by a later one is not seen. Gives
    // up after 30 s and returns false.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return !statuses.empty() && statuses.back().state == state; });
  }
  // At least one status must have been reported, since back() of an empty vector is undefined.
  ServiceStatus Last() {
    std::lock_guard<std::mutex> lock(mu);
    return statuses.back();
  }
  std::vector<ServiceStatus> All() {
    std::lock_guard<std::mutex> lock(mu);
    return statuses;
  }
  std::function<void(DWORD)> handler;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceStatus> statuses;
  std::vector<DWORD> sent;
  std::string fail_at;
};

class ServiceProcessTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    SetProgramDir(install_dir());
    TraceInit();
    SetScm(&scm_);
  }
  // The port is a plain pointer to scm_, which dies with the fixture, so it is cleared first; an
  // empty folder makes ProgramDir use the program's own again.
  void TearDown() override {
    SetScm(nullptr);
    SetProgramDir("");
    MachineRootTest::TearDown();
  }
  // Writes the product information and a configuration with a free TCP port. A test that leaves
  // this out is stopped by the installation gate with code 110000.
  void Install(const char* version) {
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), version), 0u);
    tvtest::WriteFile(install_dir() + "/TAVO.INI",
                      "[Control]\r\nSERVER_NAME=" + platform::ComputerName() +
                          "\r\n[TAVOSocket]\r\nPort=" + std::to_string(tvtest::FreeTcpPort()) + "\r\n");
  }
  std::string Log() { return tvtest::ReadFile(install_dir() + "/LOG/TVOPSVC.LOG"); }
  static bool HasEvent(DWORD id) {
    platform::EventLogReader r;
    if (r.Open("", "Application") != 0) return false;
    platform::EventRecord rec;
    while (r.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
      if (rec.event_id == id) return true;
    }
    return false;
  }
  FakeScm scm_;
};

TEST(InstallationGate, CodesOfTheProductInformation) {
  struct Case {
    DWORD error;
    platform::LONG kind;
    DWORD code;
  };
  // A read error wins over the kind: {2, 0} gives 100000 + 2 = 100002, not the 110000 of a missing
  // product. Without an error only the kinds 0 and -1 are refused, so 0x21 passes like 1.
  const Case kCases[] = {{5, 1, 100005}, {2, 0, 100002}, {0, 0, 110000}, {0, -1, 120000}, {0, 1, 0}, {0, 0x21, 0}};
  for (const Case& c : kCases) {
    ServiceProperty p;
    ServiceValues& v = p.mutable_values_for_test();
    v.install_error = c.error;
    v.install_kind = c.kind;
    EXPECT_EQ(InstallationGateCode(p), c.code) << c.error << "/" << c.kind;
  }
}

// The product key is missing: stopped with 1066 and 110000, nothing started.
TEST_F(ServiceProcessTest, MissingProductKeyStopsAtTheGate) {
  char name[] = "tvopsvc";
  char* argv[] = {name};
  ServiceMain(1, argv);
  auto all = scm_.All();
  // Exactly two statuses: start pending with check point 1, then stopped. Check point 2 is
  // reported only after the gate is passed. ServiceMain returns by itself here, so no thread is
  // needed.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, kStateStartPending);
  EXPECT_EQ(all[0].controls, 0u);
  EXPECT_EQ(all[0].check_point, 1u);
  EXPECT_EQ(all[0].wait_hint, 10000u);
  EXPECT_EQ(all[0].type, 0x110u);
  EXPECT_EQ(all[1].state, kStateStopped);
  EXPECT_EQ(all[1].win32_exit, 1066u);
  EXPECT_EQ(all[1].specific_exit, 110000u);
  std::string log = Log();
  EXPECT_NE(log.find("SERVICE START PENDING"), std::string::npos);
  EXPECT_EQ(log.find("INITIALIZE"), std::string::npos);
  EXPECT_EQ(log.find("SERVICE RUNNING"), std::string::npos);
}

// The start parameters come in the system's spelling; the service log
// shows them in CP932 like the rest of its lines.
TEST_F(ServiceProcessTest, StartParametersAreLoggedInCp932) {
  char name[] = "tvopsvc";
  char param[] = "\xE5\xA4\x9C\xE9\x96\x93";  // 夜間 in UTF-8
  char* argv[] = {name, param};
  // Nothing is installed, so the service stops at the gate, but the parameters are logged before
  // that.
  ServiceMain(2, argv);
  const std::string log = Log();
  EXPECT_NE(log.find("START PARAM[1] = " + platform::Cp932FromUtf8(param) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(param), std::string::npos) << log;
}

TEST_F(ServiceProcessTest, TooOldVersionStopsWithO600) {
  Install("07.00");
  char name[] = "tvopsvc";
  char* argv[] = {name};
  ServiceMain(1, argv);
  ServiceStatus last = scm_.Last();
  // The gate lets this version pass, but the version check refuses it. ServiceMain then skips the
  // controller and reports stopped with the saved error, which is 0, so only the event log tells
  // the reason.
  EXPECT_EQ(last.state, kStateStopped);
  EXPECT_EQ(last.win32_exit, 0u);
  EXPECT_EQ(last.specific_exit, 0u);
  EXPECT_TRUE(HasEvent(0xE0000640));
  EXPECT_EQ(Log().find("START OF CONTROLER"), std::string::npos);
}

TEST_F(ServiceProcessTest, RunsHonoursControlsAndStops) {
  Install("07.10");
  // ServiceMain blocks until the service stops, so it gets a thread of its own while the test
  // plays the manager.
  std::thread main([] {
    char name[] = "tvopsvc";
    char param[] = "quorin";
    char* argv[] = {name, param};
    ServiceMain(2, argv);
  });
  ASSERT_TRUE(scm_.WaitState(kStateRunning));
  EXPECT_EQ(scm_.Last().controls, 7u);
  EXPECT_EQ(Controller().mode(), kModeFailover);  // "Quorin" as second parameter
  struct Step {
    DWORD control;
    DWORD state_after;
  };
  // The handler reports paused only for a pause that arrives while running; any other control in
  // this table reports running. So an interrogate or a second pause while paused moves the state
  // to running, and so does the unknown code 200. The order of the steps matters, as each one
  // starts from the state the last one left.
  const Step kSteps[] = {
      {kControlPause, kStatePaused},   {kControlInterrogate, kStateRunning}, {kControlPause, kStatePaused},
      {kControlPause, kStateRunning},  {kControlPause, kStatePaused},        {kControlContinue, kStateRunning},
      {kControlNormal, kStateRunning}, {kControlFailover, kStateRunning},    {200, kStateRunning},
  };
  for (const Step& s : kSteps) {
    scm_.handler(s.control);
    EXPECT_EQ(scm_.Last().state, s.state_after) << s.control;
    EXPECT_EQ(CurrentServiceState.load(), s.state_after);
  }
  EXPECT_EQ(Controller().mode(), kModeFailover);
  scm_.handler(kControlNormal);
  EXPECT_EQ(Controller().mode(), kModeNormal);
  scm_.handler(kControlStop);
  // The handler only reports stop pending and signals the stop; the final stopped status comes
  // from ServiceMain, so the thread is joined before the last status is read.
  main.join();
  ServiceStatus last = scm_.Last();
  EXPECT_EQ(last.state, kStateStopped);
  EXPECT_EQ(last.win32_exit, 0u);
  std::string log = Log();
  for (const char* line :
       {"----- TAVO Ver 07.10 -----", "START PARAM[1] = quorin", "Quorin MODE", "SERVICE RUNNING", "SERVICE PAUSED",
        "FAILOVER", "NORMAL MODE", "SERVICE STOP PENDING", "END OF CONTROLER", "SERVICE STOPPED"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(HasEvent(0x600004B3));
  EXPECT_TRUE(HasEvent(0x600004B4));
}

// A control that comes once the stop is under way is traced and logged as
// ever, but the state reported stays stopped: the service never claims to
// run again.
TEST_F(ServiceProcessTest, ControlsAfterTheStopKeepTheStateAndAreLogged) {
  Install("07.10");
  std::thread main([] {
    char name[] = "tvopsvc";
    char* argv[] = {name};
    ServiceMain(1, argv);
  });
  ASSERT_TRUE(scm_.WaitState(kStateRunning));
  scm_.handler(kControlStop);
  main.join();
  ASSERT_EQ(scm_.Last().state, kStateStopped);
  struct Case {
    DWORD control;
    const char* logged;  // nullptr: nothing logged
    DWORD mode_after;
  };
  // The mode still changes after the stop, and each row starts from the mode the row before left:
  // failover, then normal, which the last three rows keep. Pause is logged only while running and
  // continue only while paused, so neither writes a line here.
  const Case kCases[] = {
      {kControlFailover, "FAILOVER", kModeFailover}, {kControlNormal, "NORMAL MODE", kModeNormal},
      {kControlPause, nullptr, kModeNormal},         {kControlContinue, nullptr, kModeNormal},
      {kControlInterrogate, nullptr, kModeNormal},
  };
  for (const Case& c : kCases) {
    // Emptied before each control, so that the log holds just what this one wrote.
    tvtest::WriteFile(install_dir() + "/LOG/TVOPSVC.LOG", "");
    scm_.handler(c.control);
    EXPECT_EQ(scm_.Last().state, kStateStopped) << c.control;
    EXPECT_EQ(CurrentServiceState.load(), kStateStopped) << c.control;
    EXPECT_EQ(Controller().mode(), c.mode_after) << c.control;
    std::string log = Log();
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(std::string(c.logged) + "\n"), std::string::npos) << c.control;
    } else {
      EXPECT_EQ(log, "") << c.control;
    }
  }
}

// One line of the service log holds the whole text, however long.
TEST_F(ServiceProcessTest, AServiceLogLineIsNeverCut) {
  const std::string command(5000, 'x');
  ServiceLog("JOB %s END", command.c_str());
  std::string log = Log();
  EXPECT_NE(log.find(" JOB " + command + " END\n"), std::string::npos);
  // The first line feed is also the last character, so the whole text went out as one line.
  EXPECT_EQ(log.find('\n'), log.size() - 1);
}

TEST(ControlFailureText, MessageCodeAndTheBufferLimit) {
  struct Case {
    std::string message;
    DWORD code;
    std::string text;
  };
  // The limit is length + 14 <= 256, where 14 is the longest tail, " (0xffffffff)" with 13
  // characters, plus the terminator. 242 + 14 = 256 still fits; 243 + 14 = 257 gives an empty
  // text. Final line breaks are removed before counting, so the "\r\n" of the last row plays no
  // part.
  const Case kCases[] = {
      {"The specified service does not exist as an installed service.\r\n", 0x424,
       "The specified service does not exist as an installed service. (0x424)"},
      {"Access is denied.\n", 5, "Access is denied. (0x5)"},
      {"", 2, " (0x2)"},
      {std::string(242, 'm'), 0xFFFFFFFF, std::string(242, 'm') + " (0xffffffff)"},
      {std::string(243, 'm') + "\r\n", 5, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(ControlFailureText(c.message, c.code), c.text) << c.message.size();
}

// The service reports running only once its parts are up: while the
// controller still starts them (a listener not yet accepting) the status
// stays start pending with a rising check point.
TEST_F(ServiceProcessTest, RunningIsReportedOnlyOnceThePartsAreUp) {
  Install("07.10");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the controller in its start until the test lets go. Meanwhile each WaitStarted(5000) in
  // ServiceMain runs out and a start pending status follows, with check points from 3 upwards;
  // after 6 s at least the first has been sent.
  Controller().parts().start_tcp_api = [&]() -> DWORD {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return 0;
  };
  std::thread main([] {
    char name[] = "tvopsvc";
    char* argv[] = {name};
    ServiceMain(1, argv);
  });
  // Longer than one pending report's wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  for (const ServiceStatus& st : scm_.All()) EXPECT_NE(st.state, kStateRunning) << "running before its parts";
  EXPECT_EQ(scm_.Last().state, kStateStartPending);
  EXPECT_GE(scm_.Last().check_point, 3u);
  {
    // Set under the mutex, so that the change cannot fall between the waiter's test of the flag
    // and its sleep and the wake-up be lost.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(scm_.WaitState(kStateRunning));
  scm_.handler(kControlStop);
  main.join();
  // The controller outlives this test, while the function refers to locals of it; it is removed
  // once the thread that ran the service has ended.
  Controller().parts().start_tcp_api = nullptr;
  EXPECT_EQ(scm_.Last().state, kStateStopped);
}

TEST_F(ServiceProcessTest, CommandLineSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::vector<DWORD> sent;
  };
  // One leading '-' or '/' is dropped, the arguments are joined with blanks, and the whole is
  // compared without regard to case. "-console x" thus becomes "console x", matches no switch and
  // starts nothing.
  const Case kCases[] = {
      {{"-normal"}, {128}}, {{"/FAILOVER"}, {129}},  {{"-Normal"}, {128}},
      {{"-bogus"}, {}},     {{"-console", "x"}, {}}, {{"-normalx"}, {}},
  };
  for (const Case& c : kCases) {
    scm_.sent.clear();
    std::vector<std::string> store = {"tvopsvc"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    argv.reserve(store.size());
    // The pointers lead into the strings of store, which must not grow or change from here on.
    for (auto& s : store) argv.push_back(s.data());
    EXPECT_EQ(RunCommandLine(static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_EQ(scm_.sent, c.sent) << c.args[0];
  }
  EXPECT_EQ(Log(), "");  // nothing ran
  scm_.fail_at = "OpenService";
  testing::internal::CaptureStdout();
  char name[] = "tvopsvc";
  char sw[] = "-failover";
  char* argv[] = {name, sw};
  // A control that could not be sent shows only in the printed line; the exit code is still 0.
  EXPECT_EQ(RunCommandLine(2, argv), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("OpenService failed - ", 0), 0u) << out;
  EXPECT_NE(out.find(" (0x424)\n"), std::string::npos) << out;
}

// ---- the program itself, in the foreground --------------------------------

// Waits (inotify, no polling) until the file holds the text.
bool WaitForText(const std::string& dir, const std::string& file, const std::string& text) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  // The watch is set before the file is first read, so a write between that read and the poll is
  // not missed. When the folder does not exist yet the watch fails, and the 100 ms timeout of the
  // poll makes the loop read the file again anyway. 600 rounds bound the wait to about a minute.
  inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool found = false;
  for (int rounds = 0; rounds < 600 && !found; ++rounds) {
    found = tvtest::ReadFile(dir + "/" + file).find(text) != std::string::npos;
    if (found) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      // Takes the waiting events off the queue; left there, they would make every later poll
      // return at once and use up the rounds.
      ssize_t n = read(fd, buf, sizeof buf);
      (void)n;
    }
  }
  close(fd);
  return found;
}

class ConsoleProgramTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    namespace fs = std::filesystem;
    // The child does not see this process's SetProgramDir and works from the folder of its own
    // program file, so the program and its libraries are copied to where the test writes the
    // configuration and reads the log.
    for (const char* f : {"tvopsvc", "libtvauditlog.so", "libtvgateway.so", "libTAVO.so"}) {
      fs::copy_file(BinDir() + "/" + f, install_dir() + "/" + f);
    }
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    tvtest::WriteFile(install_dir() + "/TAVO.INI",
                      "[Control]\r\nSERVER_NAME=" + platform::ComputerName() +
                          "\r\n[TAVOSocket]\r\nPort=" + std::to_string(tvtest::FreeTcpPort()) + "\r\n");
  }
  pid_t Spawn(const std::vector<std::string>& args) {
    std::string prog = install_dir() + "/tvopsvc";
    std::vector<char*> argv;
    std::vector<std::string> store = {prog};
    store.insert(store.end(), args.begin(), args.end());
    argv.reserve(store.size() + 1);
    for (auto& s : store) argv.push_back(s.data());
    // The argument list must end with a null pointer; the reserve above counts it.
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  static int ExitCode(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    // A death by signal gives 1000 plus its number, 1015 for SIGTERM, which no real exit code (0
    // to 255) can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  }
};

TEST_F(ConsoleProgramTest, StartsWritesTheLogAndStopsOnSigterm) {
  pid_t pid = Spawn({"-console"});
  ASSERT_GT(pid, 0);
  // The signal is sent only once the log shows the program waiting for its stop event. The exit
  // code 0 then proves that it shut down by itself and was not killed by the signal.
  ASSERT_TRUE(WaitForText(install_dir() + "/LOG", "TVOPSVC.LOG", "WAIT STOP EVENT"));
  kill(pid, SIGTERM);
  EXPECT_EQ(ExitCode(pid), 0);
  std::string log = tvtest::ReadFile(install_dir() + "/LOG/TVOPSVC.LOG");
  for (const char* line : {"----- TAVO Ver 07.20 -----", "SERVICE RUNNING", "REPORT STARTED", "CATCH THE STOP EVENT",
                           "REPORT STOPPED", "SERVICE STOPPED"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ConsoleProgramTest, UnknownSwitchDoesNothingAndExitsZero) {
  pid_t pid = Spawn({"-nonsense"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitCode(pid), 0);
  // ServiceLog creates the file with its first line, so a missing file means that not one line was
  // logged.
  EXPECT_FALSE(std::filesystem::exists(install_dir() + "/LOG/TVOPSVC.LOG"));
}

}  // namespace
}  // namespace opsvc
