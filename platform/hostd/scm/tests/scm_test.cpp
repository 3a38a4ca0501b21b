// The service control manager run in the test process, its clients and a
// real service program (tvscm_test_service) started by it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/hostd/scm/database.h"
#include "platform/hostd/scm/manager.h"
#include "platform/hostlink/protocol.h"
#include "platform/service/scm_wire.h"
#include "platform/service/service.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using namespace platform;

// Runs a service manager inside the test process on a temporary machine root and works it through
// the client API. SetUp starts the manager, waits for its automatic pass and opens scm_; tests
// then create services that run tvscm_test_service, which writes its starts, controls and stops to
// log_. WaitFor polls for a reported state, and LogLines gives the order of events as the program
// saw them. Where timing matters, a named event given with --gate holds the program at a known
// point until the test sets it. The last test goes past the client API and hands request frames
// straight to the manager.
class ScmTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    log_ = tmp() + "/service.log";
    StartManager();
    // The manager's automatic pass runs on a thread of its own; a test that
    // creates an automatic service before that pass has read the empty
    // database would see it started by the pass.
    ASSERT_TRUE(manager_->WaitAutomaticStart(60000));
    ASSERT_EQ(OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &scm_), 0u);
  }
  void TearDown() override {
    // The order matters: the client handle goes first, then the manager with its services, and
    // last the machine root they have been working in.
    scm_.Close();
    // Some tests have already stopped the manager themselves, so Stop has to bear a second call
    // here. The check covers a set-up that ended before a manager was made.
    if (manager_) manager_->Stop();
    manager_.reset();
    MachineRootTest::TearDown();
  }

  // Puts a new manager in manager_. A manager that is still there is destroyed only once the new
  // one has been constructed, so a test that restarts calls Stop on the old one first to free the
  // control socket. The assertion leaves only this helper; the caller goes on after a failure.
  void StartManager(bool automatic = true) {
    manager_ = std::make_unique<hostd::scm::ServiceManager>();
    hostd::scm::ManagerOptions options;
    options.start_timeout_ms = 20000;
    // The test of a service still starting at the manager's stop measures against these 20
    // seconds: its limit of 15 has to stay below them.
    options.stop_timeout_ms = 20000;
    options.start_automatic = automatic;
    ASSERT_EQ(manager_->Start(options), 0u);
  }

  // Both paths are quoted so that a space in them does not split the command line; the options are
  // added as they are. Without options the result ends in a space, and the configuration test
  // compares the stored path with exactly this string.
  std::string Program(const std::string& options = {}) const {
    return "\"" + BinDir() + "/tvscm_test_service\" --log \"" + log_ + "\" " + options;
  }

  // Creates a service that runs the test program and hands back the error rather than checking it.
  // The display name is "Test " and the name, which the name lookup test relies on. Without out,
  // the new handle lives in a local and ends with the call, so it is not left to hold up a later
  // delete.
  DWORD Create(const std::string& name, const std::string& options = {}, std::vector<std::string> deps = {},
               DWORD start = SERVICE_DEMAND_START, ScHandle* out = nullptr) {
    ServiceConfig c;
    c.service_name = name;
    c.display_name = "Test " + name;
    c.start_type = start;
    c.binary_path = Program(options);
    c.dependencies = std::move(deps);
    ScHandle h;
    DWORD e = CreateService(scm_, c, SERVICE_ALL_ACCESS, out != nullptr ? out : &h);
    return e;
  }

  // A failed open is recorded but does not end the test; the caller then gets a handle that was
  // never opened.
  ScHandle Open(const std::string& name, DWORD access = SERVICE_ALL_ACCESS) {
    ScHandle h;
    EXPECT_EQ(OpenService(scm_, name, access, &h), 0u) << name;
    return h;
  }

  // Waits until the service reports the state (and check point, when given).
  SERVICE_STATUS_PROCESS WaitFor(const ScHandle& h, DWORD state, DWORD check_point = ~0u) {
    SERVICE_STATUS_PROCESS s;
    // The steady clock keeps the limit of 30 seconds unaffected by changes of the system time.
    // Because the state is only sampled every 5 ms, one that passes quickly can be missed, so
    // tests that look for a pending state hold the program there with a gate.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(QueryServiceStatusEx(h, &s), 0u);
      // ~0u stands for any check point, which leaves 0 free as a value to wait for.
      if (s.dwCurrentState == state && (check_point == ~0u || s.dwCheckPoint == check_point)) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The failure does not end the test. The last status seen is returned, so the caller's own
    // checks still run on it.
    ADD_FAILURE() << "state " << state << " check point " << check_point << " not reached; last " << s.dwCurrentState
                  << "/" << s.dwCheckPoint;
    return s;
  }

  // Reads the log anew on each call, so it can be polled while services are writing. A last line
  // that has no newline yet counts as a line too.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(tvtest::ReadFile(log_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string log_;
  std::unique_ptr<hostd::scm::ServiceManager> manager_;
  ScHandle scm_;
};

TEST_F(ScmTest, ServiceWalksThroughItsStatesWithCheckPointsAndControls) {
  const std::string gate = "tvscm-gate";
  // The event starts unset, and each Set lets the service past one gate: two while it starts and
  // one while it stops.
  Event gate_event = CreateEvent(false, false, gate);
  ASSERT_TRUE(gate_event);
  ScHandle svc;
  ASSERT_EQ(Create("walker", "--gate " + gate, {}, SERVICE_DEMAND_START, &svc), 0u);

  ASSERT_EQ(StartService(svc, {"first", "Quorin"}), 0u);
  // Check point 1 is reported while the service waits at its first gate. The start stays pending
  // until the test sets the event, so the refusals checked next do not depend on timing.
  auto s = WaitFor(svc, SERVICE_START_PENDING, 1);
  EXPECT_EQ(s.dwWaitHint, 5000u);
  EXPECT_NE(s.dwProcessId, 0u);
  EXPECT_EQ(s.dwControlsAccepted, 0u);
  SERVICE_STATUS st;
  EXPECT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
      << "no control while the start is pending";
  // A pending start already counts as running for a second start request.
  EXPECT_EQ(StartService(svc), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(gate_event.Set());
  WaitFor(svc, SERVICE_START_PENDING, 2);
  ASSERT_TRUE(gate_event.Set());
  s = WaitFor(svc, SERVICE_RUNNING);
  // 7 is 1 + 2 + 4: stop, pause and continue, and shutdown. During the pending start the value was
  // 0, which is why the stop was refused then.
  EXPECT_EQ(s.dwControlsAccepted, 7u);

  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_PAUSE, &st), 0u);
  // The status that comes back with a control is the one the service has after its handler ran, so
  // no waiting is needed here.
  EXPECT_EQ(st.dwCurrentState, SERVICE_PAUSED);
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << "interrogate reports running again";
  // Interrogate left the service running, so it is paused again to give the continue a paused
  // service to work on.
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_PAUSE, &st), 0u);
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_CONTINUE, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // Codes from 128 to 255 are left to the service's own use. The manager passes both 128 and 202
  // on, as the log shows, and whether they succeed is up to the handler.
  ASSERT_EQ(ControlService(svc, 128, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(ControlService(svc, 202, &st), ERROR_CALL_NOT_IMPLEMENTED)
      << "the extended handler's answer reaches the caller";

  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
  // The handler has returned but the service waits at its stop gate, so the control succeeds with
  // the stop still pending. The third Set lets it finish.
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(st.dwCheckPoint, 1u);
  ASSERT_TRUE(gate_event.Set());
  s = WaitFor(svc, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwProcessId, 0u);
  EXPECT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), ERROR_SERVICE_NOT_ACTIVE);

  // The numbers are control codes in the order sent: pause 2, interrogate 4, pause 2, continue 3,
  // the two user codes and stop 1. Stop appears once although it was requested three times: the
  // manager refused the one during the start and the one after the end without asking the program.
  const std::vector<std::string> expected = {"start walker first Quorin", "walker control 2", "walker control 4",
                                             "walker control 2",          "walker control 3", "walker control 128",
                                             "walker control 202",        "walker control 1", "walker stop"};
  EXPECT_EQ(LogLines(), expected);

  // And it starts again.
  ASSERT_EQ(StartService(svc), 0u);
  WaitFor(svc, SERVICE_START_PENDING, 1);
  gate_event.Set();
  WaitFor(svc, SERVICE_START_PENDING, 2);
  gate_event.Set();
  WaitFor(svc, SERVICE_RUNNING);
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
  ASSERT_TRUE(gate_event.Set());
  WaitFor(svc, SERVICE_STOPPED);
}

TEST_F(ScmTest, ServiceSpecificExitCodeComesBackWithTheStop) {
  ScHandle svc;
  ASSERT_EQ(Create("specific", "--specific 110000", {}, SERVICE_DEMAND_START, &svc), 0u);
  ASSERT_EQ(StartService(svc), 0u);
  WaitFor(svc, SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
  auto s = WaitFor(svc, SERVICE_STOPPED);
  // This Win32 code only says that the service has a code of its own; the value, 110000 here, is
  // in the second field.
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 110000u);
}

TEST_F(ScmTest, DependencyStartsFirstAndGuardsItsDependents) {
  ASSERT_EQ(Create("base"), 0u);
  // The dependency is written in capitals while the service is called base: names are matched
  // without regard to case.
  ASSERT_EQ(Create("middle", "", {"BASE"}), 0u);
  ASSERT_EQ(Create("top", "", {"middle"}), 0u);
  ScHandle base = Open("base"), middle = Open("middle"), top = Open("top");

  // Only top is started by hand. It needs middle, and middle needs base, so the manager has to
  // follow the chain to its end and start from there.
  ASSERT_EQ(StartService(top), 0u);
  WaitFor(top, SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_EQ(QueryServiceStatus(base, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << "dependencies run before the dependent starts";
  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "start base");
  EXPECT_EQ(lines[1], "start middle");
  EXPECT_EQ(lines[2], "start top");

  std::vector<ENUM_SERVICE_STATUS> deps;
  // top names only middle as its dependency, yet it is listed for base: dependents are gathered
  // through the whole chain.
  ASSERT_EQ(EnumDependentServices(base, SERVICE_STATE_ALL, &deps), 0u);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].service_name, "top") << "the order in which they can be stopped";
  EXPECT_EQ(deps[1].service_name, "middle");

  EXPECT_EQ(ControlService(base, SERVICE_CONTROL_STOP, &st), ERROR_DEPENDENT_SERVICES_RUNNING);
  // The refused control still fills in the status, which shows base untouched.
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // Following the list stops top before middle. Each stop is waited for, since a service that
  // still has an active dependent refuses the stop, as base just did.
  for (const auto& d : deps) {
    ScHandle h = Open(d.service_name);
    ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, &st), 0u);
    WaitFor(h, SERVICE_STOPPED);
  }
  ASSERT_EQ(ControlService(base, SERVICE_CONTROL_STOP, &st), 0u);
  WaitFor(base, SERVICE_STOPPED);

  // A dependency that cannot start keeps the dependent stopped.
  ServiceConfigChange disable;
  // Only the start type is set, so the rest of base's configuration stays as it was.
  disable.start_type = SERVICE_DISABLED;
  ASSERT_EQ(ChangeServiceConfig(base, disable), 0u);
  EXPECT_EQ(StartService(base), ERROR_SERVICE_DISABLED);
  // Asked directly, base says that it is disabled. For top the same cause lies two steps down the
  // chain and comes back as a failed dependency, and top itself is not launched.
  EXPECT_EQ(StartService(top), ERROR_SERVICE_DEPENDENCY_FAIL);
  ASSERT_EQ(QueryServiceStatus(top, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

  // Creating a service does not require its dependencies to exist; the missing one is found when
  // the service is started.
  ASSERT_EQ(Create("orphan", "", {"not-installed"}), 0u);
  EXPECT_EQ(StartService(Open("orphan")), ERROR_SERVICE_DEPENDENCY_DELETED);
}

TEST_F(ScmTest, ProcessThatDiesIsReportedStoppedWithItsExitCode) {
  struct Case {
    DWORD control;
    DWORD exit_code;
  };
  // Both cases use the same command line. Control 200 makes the program end with the code from
  // --crash-code, 42, while 201 ends it in a way that is reported with the second code.
  const Case kCases[] = {{200, 42}, {201, 0xC0000009u}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.control);
    // Both services live in the same manager, so each case needs a name of its own.
    const std::string name = "crash" + std::to_string(c.control);
    ScHandle svc;
    ASSERT_EQ(Create(name, "--crash-code 42", {}, SERVICE_DEMAND_START, &svc), 0u);
    ASSERT_EQ(StartService(svc), 0u);
    WaitFor(svc, SERVICE_RUNNING);
    SERVICE_STATUS st;
    // The process ends while it handles the control, so the request cannot succeed. Which error it
    // brings is left open; the exact values are checked on the stopped status.
    EXPECT_NE(ControlService(svc, c.control, &st), 0u);
    auto s = WaitFor(svc, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.exit_code);
    // After the crash the service has to be startable without any repair, and its next stop is an
    // ordinary one.
    EXPECT_EQ(StartService(svc), 0u) << "a crashed service starts again";
    WaitFor(svc, SERVICE_RUNNING);
    ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
    WaitFor(svc, SERVICE_STOPPED);
  }
}

TEST_F(ScmTest, BadRequestsGetTheirErrorsAndTheManagerGoesOn) {
  ScHandle svc;
  ServiceConfig missing;
  missing.service_name = "missing";
  missing.binary_path = tmp() + "/no-such-program --x";
  // This record stays in the database although its program does not exist. The cases for a taken
  // name and a taken display name further down need it.
  ASSERT_EQ(CreateService(scm_, missing, SERVICE_ALL_ACCESS, &svc), 0u) << "the program is looked at by the start";
  EXPECT_EQ(StartService(svc), ERROR_FILE_NOT_FOUND);
  SERVICE_STATUS st;
  ASSERT_EQ(QueryServiceStatus(svc, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

  ServiceConfig plain;
  plain.service_name = "plain";
  plain.binary_path = Program("--plain");
  ScHandle plain_svc;
  ASSERT_EQ(CreateService(scm_, plain, SERVICE_ALL_ACCESS, &plain_svc), 0u);
  EXPECT_EQ(StartService(plain_svc), ERROR_PROCESS_ABORTED)
      << "a program that is no service ends before it takes the start";

  ScHandle stop_only;
  // Accepts stop alone (bit 1). Pause would need bit 2 and shutdown bit 4.
  ASSERT_EQ(Create("stoponly", "--accept 1", {}, SERVICE_DEMAND_START, &stop_only), 0u);
  ASSERT_EQ(StartService(stop_only), 0u);
  WaitFor(stop_only, SERVICE_RUNNING);

  struct Case {
    const char* what;
    DWORD control;
    DWORD error;
  };
  // Two kinds of refusal: pause and shutdown are real controls that this service does not take,
  // while 300 lies above the largest code, 255, and 64 lies below the user range that starts at
  // 128.
  const Case kCases[] = {
      {"pause not accepted", SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
      {"shutdown not accepted", SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
      {"no such control", 300, ERROR_INVALID_PARAMETER},
      {"reserved control", 64, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ControlService(stop_only, c.control, &st), c.error) << c.what;
  }
  ASSERT_EQ(ControlService(stop_only, SERVICE_CONTROL_STOP, &st), 0u);
  WaitFor(stop_only, SERVICE_STOPPED);

  ServiceConfig bad;
  // The program is a good one, so that each case below fails only for the field it changes.
  bad.binary_path = Program();
  struct CreateCase {
    const char* what;
    std::string name;
    DWORD type, start;
    std::string account;
    std::vector<std::string> deps;
    DWORD error;
  };
  // Start type 3 is demand start and 0 is boot start, which belongs to drivers. "Missing" and
  // "SELF" differ from the names they clash with only in case, so they also test that names are
  // folded before they are compared.
  const CreateCase kCreates[] = {
      {"exists", "Missing", SERVICE_WIN32_OWN_PROCESS, 3, "", {}, ERROR_SERVICE_EXISTS},
      {"bad name", "a\\b", SERVICE_WIN32_OWN_PROCESS, 3, "", {}, ERROR_INVALID_NAME},
      {"driver", "drv", SERVICE_KERNEL_DRIVER, 3, "", {}, ERROR_INVALID_PARAMETER},
      {"boot start", "boot", SERVICE_WIN32_OWN_PROCESS, 0, "", {}, ERROR_INVALID_PARAMETER},
      {"no account", "acct", SERVICE_WIN32_OWN_PROCESS, 3, ".\\tavo-no-such-user", {}, ERROR_INVALID_SERVICE_ACCOUNT},
      {"depends on itself", "self", SERVICE_WIN32_OWN_PROCESS, 3, "", {"SELF"}, ERROR_CIRCULAR_DEPENDENCY},
  };
  for (const auto& c : kCreates) {
    ServiceConfig cfg = bad;
    cfg.service_name = c.name;
    cfg.service_type = c.type;
    cfg.start_type = c.start;
    cfg.service_start_name = c.account;
    cfg.dependencies = c.deps;
    ScHandle h;
    EXPECT_EQ(CreateService(scm_, cfg, SERVICE_ALL_ACCESS, &h), c.error) << c.what;
  }
  ServiceConfig dup = bad;
  dup.service_name = "other";
  // The service missing was created without a display name, and still this display name collides
  // with it, again whatever the case.
  dup.display_name = "MISSING";
  ScHandle h;
  EXPECT_EQ(CreateService(scm_, dup, SERVICE_ALL_ACCESS, &h), ERROR_DUPLICATE_SERVICE_NAME);
  EXPECT_EQ(OpenService(scm_, "nothing-here", SERVICE_QUERY_STATUS, &h), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenService(scm_, "LanmanServer", SERVICE_QUERY_STATUS, &h), ERROR_SERVICE_DOES_NOT_EXIST);
  ScHandle other_db;
  EXPECT_EQ(OpenSCManager("", "ServicesFailed", SC_MANAGER_CONNECT, &other_db), ERROR_DATABASE_DOES_NOT_EXIST);

  // Still there.
  std::vector<ENUM_SERVICE_STATUS> all;
  ASSERT_EQ(EnumServicesStatus(scm_, SERVICE_WIN32, SERVICE_STATE_ALL, &all), 0u);
  // The three are missing, plain and stoponly. None of the refused requests left a record behind.
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(ScmTest, ConfigurationEnumerationAndNames) {
  ASSERT_EQ(Create("Zeta"), 0u);
  // The automatic pass was over before this service was made, so it stays stopped in spite of its
  // start type. The empty list of active services below depends on that.
  ASSERT_EQ(Create("alpha", "", {"Zeta"}, SERVICE_AUTO_START), 0u);
  ASSERT_EQ(Create("Mid"), 0u);

  ServiceConfig c;
  ASSERT_EQ(QueryServiceConfig(Open("ALPHA", SERVICE_QUERY_CONFIG), &c), 0u);
  EXPECT_EQ(c.service_name, "alpha");
  EXPECT_EQ(c.display_name, "Test alpha");
  // From here on the type, the error control and the account are defaults, since Create does not
  // set them.
  EXPECT_EQ(c.service_type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(c.error_control, SERVICE_ERROR_NORMAL);
  EXPECT_EQ(c.binary_path, Program());
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"Zeta"});
  EXPECT_EQ(c.service_start_name, "LocalSystem");

  std::vector<ENUM_SERVICE_STATUS> list;
  ASSERT_EQ(EnumServicesStatus(scm_, SERVICE_WIN32, SERVICE_STATE_ALL, &list), 0u);
  ASSERT_EQ(list.size(), 3u);
  // The order ignores case: compared byte by byte, Mid and Zeta would come before alpha.
  EXPECT_EQ(list[0].service_name, "alpha");
  EXPECT_EQ(list[1].service_name, "Mid");
  EXPECT_EQ(list[2].service_name, "Zeta");
  EXPECT_EQ(list[2].status.dwCurrentState, SERVICE_STOPPED);
  ASSERT_EQ(EnumServicesStatus(scm_, SERVICE_WIN32, SERVICE_ACTIVE, &list), 0u);
  EXPECT_TRUE(list.empty());
  // The valid states are 1 (active), 2 (inactive) and 3 (both); 9 has a bit outside them.
  EXPECT_EQ(EnumServicesStatus(scm_, SERVICE_WIN32, 9, &list), ERROR_INVALID_PARAMETER);

  std::string name;
  // Goes from display name to service name, and the call after it goes the other way. Both find
  // their service in any case and return the spelling that was stored.
  ASSERT_EQ(GetServiceKeyName(scm_, "TEST MID", &name), 0u);
  EXPECT_EQ(name, "Mid");
  ASSERT_EQ(GetServiceDisplayName(scm_, "zeta", &name), 0u);
  EXPECT_EQ(name, "Test Zeta");
  EXPECT_EQ(GetServiceKeyName(scm_, "nobody's", &name), ERROR_SERVICE_DOES_NOT_EXIST);

  ServiceConfigChange change;
  change.display_name = "Renamed";
  // An empty list that has been set removes the dependencies, whereas a field that is not set
  // keeps the old value, as the start type shows below.
  change.dependencies = std::vector<std::string>{};
  change.error_control = SERVICE_ERROR_IGNORE;
  ASSERT_EQ(ChangeServiceConfig(Open("alpha"), change), 0u);
  ASSERT_EQ(QueryServiceConfig(Open("alpha"), &c), 0u);
  EXPECT_EQ(c.display_name, "Renamed");
  EXPECT_TRUE(c.dependencies.empty());
  EXPECT_EQ(c.error_control, SERVICE_ERROR_IGNORE);
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START) << "what is not given stays";
  ServiceConfigChange loop;
  loop.dependencies = std::vector<std::string>{"alpha"};
  // A change with no field set is accepted and alters nothing, so Zeta still has no dependencies.
  ASSERT_EQ(ChangeServiceConfig(Open("zeta"), ServiceConfigChange{}), 0u);
  ServiceConfigChange back;
  // With alpha depending on Zeta again, a dependency of Zeta on alpha would close a circle of two.
  // While alpha had none, the same change would have been no circle.
  back.dependencies = std::vector<std::string>{"Zeta"};
  ASSERT_EQ(ChangeServiceConfig(Open("alpha"), back), 0u);
  EXPECT_EQ(ChangeServiceConfig(Open("zeta"), loop), ERROR_CIRCULAR_DEPENDENCY);
}

TEST_F(ScmTest, DatabaseLockKeepsOthersOutButNotItsHolder) {
  ASSERT_EQ(Create("locked"), 0u);
  ScHandle lock;
  ASSERT_EQ(LockServiceDatabase(scm_, &lock), 0u);
  ServiceConfigChange manual;
  // The start type asked for plays no part here; the same change is sent three times only to see
  // whether the lock lets it through.
  manual.start_type = SERVICE_AUTO_START;
  // Open goes through scm_, the connection that took the lock, so this request comes from the
  // lock's holder.
  EXPECT_EQ(ChangeServiceConfig(Open("locked"), manual), 0u) << "the holder changes on";

  ScHandle other;
  // A second open makes a session of its own, and the lock belongs to a session. Being the same
  // process and user does not help.
  ASSERT_EQ(OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &other), 0u);
  ScHandle theirs;
  // Opening a service changes nothing in the database, so the lock does not stand in its way.
  ASSERT_EQ(OpenService(other, "locked", SERVICE_ALL_ACCESS, &theirs), 0u);
  ScHandle second;
  EXPECT_EQ(LockServiceDatabase(other, &second), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_EQ(ChangeServiceConfig(theirs, manual), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_EQ(StartService(theirs), ERROR_SERVICE_DATABASE_LOCKED);

  ASSERT_EQ(UnlockServiceDatabase(&lock), 0u);
  // Unlocking uses up the handle, so it takes a pointer and leaves the handle invalid.
  EXPECT_FALSE(lock.valid());
  EXPECT_EQ(ChangeServiceConfig(theirs, manual), 0u);
  ASSERT_EQ(LockServiceDatabase(other, &second), 0u);
  // No unlock call is made this time. Once its handles are closed, the other session must no
  // longer count as the owner, or the lock below would be refused.
  other.Close();
  second.Close();
  ASSERT_EQ(LockServiceDatabase(scm_, &lock), 0u) << "closing the lock released it";
}

TEST_F(ScmTest, DeleteWaitsForTheStopAndTheLastHandle) {
  ScHandle svc;
  ASSERT_EQ(Create("doomed", "", {}, SERVICE_DEMAND_START, &svc), 0u);
  ASSERT_EQ(StartService(svc), 0u);
  WaitFor(svc, SERVICE_RUNNING);
  // The service is running and has an open handle, so the delete only marks it. The record goes
  // when both have ended.
  ASSERT_EQ(DeleteService(svc), 0u);
  EXPECT_EQ(DeleteService(svc), ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceConfig again;
  again.service_name = "doomed";
  again.binary_path = Program();
  ScHandle h;
  // Until the record is gone its name stays taken, and the error tells this apart from a service
  // that simply exists.
  EXPECT_EQ(CreateService(scm_, again, SERVICE_ALL_ACCESS, &h), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS st;
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
  WaitFor(svc, SERVICE_STOPPED);
  // The process has ended, but svc still keeps the record alive. The mark alone is enough to
  // refuse a new start.
  EXPECT_EQ(StartService(svc), ERROR_SERVICE_MARKED_FOR_DELETE);
  // With the service stopped, this was the last thing that held the record, so the close removes
  // it and the name is free again.
  svc.Close();
  EXPECT_EQ(OpenService(scm_, "doomed", SERVICE_QUERY_STATUS, &h), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(CreateService(scm_, again, SERVICE_ALL_ACCESS, &h), 0u);
}

TEST_F(ScmTest, AutomaticServicesStartInDependencyOrderAndStopInReverse) {
  // web is created before the service it depends on, so the start order checked below cannot come
  // from the order of creation.
  ASSERT_EQ(Create("web", "", {"Store"}, SERVICE_AUTO_START), 0u);
  ASSERT_EQ(Create("Store", "", {}, SERVICE_AUTO_START), 0u);
  ASSERT_EQ(Create("idle"), 0u);
  scm_.Close();
  manager_->Stop();
  // The services are kept in the database under the machine root, so a new manager finds those
  // made under the old one.
  StartManager(true);
  ASSERT_TRUE(manager_->WaitAutomaticStart(60000));
  ASSERT_EQ(OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &scm_), 0u);
  WaitFor(Open("web"), SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_EQ(QueryServiceStatus(Open("idle"), &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  scm_.Close();
  manager_->Stop();
  // 5 is the shutdown control, sent in place of stop (1) because the services accept it. web has
  // stopped before Store gets its control, so a service does not lose its dependency while it is
  // still shutting down. idle was never started and leaves no line.
  const std::vector<std::string> expected = {"start Store", "start web",       "web control 5",
                                             "web stop",    "Store control 5", "Store stop"};
  EXPECT_EQ(LogLines(), expected);
}

// A service still starting when the manager stops accepts no control yet;
// once it reports running it is sent its shutdown at once and stops on its
// own, long before the stop time would have it ended.
TEST_F(ScmTest, ServiceStartingAtTheManagersStopIsShutOnceRunning) {
  const std::string gate = "tvscm-late-gate";
  Event gate_event = CreateEvent(false, false, gate);
  ASSERT_TRUE(gate_event);
  ScHandle svc;
  ASSERT_EQ(Create("late", "--gate " + gate, {}, SERVICE_DEMAND_START, &svc), 0u);
  ASSERT_EQ(StartService(svc), 0u);
  WaitFor(svc, SERVICE_START_PENDING, 1);
  const auto begun = std::chrono::steady_clock::now();
  // Stop returns only once the services have ended, and this one cannot end before the test sets
  // the event, so Stop needs a thread of its own.
  std::jthread stopper([this] { manager_->Stop(); });
  // The manager meets the service start-pending; then its start goes on
  // to running, and its stop past the gate once the control came.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(gate_event.Set());
  // The query is answered while the manager is stopping: it closes its socket only after the
  // services have ended.
  WaitFor(svc, SERVICE_START_PENDING, 2);
  ASSERT_TRUE(gate_event.Set());
  // The second log line is the control arriving, after "start late". Only then is the last gate
  // opened, so that this Set serves the stop and not the start. The loop gives up after 3000
  // rounds of 5 ms, 15 seconds, so if the control never comes the time check below fails too.
  for (int i = 0; i < 3000 && LogLines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(gate_event.Set());
  stopper.join();
  svc.Close();
  scm_.Close();
  const auto took = std::chrono::steady_clock::now() - begun;
  const std::vector<std::string> expected = {"start late", "late control 5", "late stop"};
  EXPECT_EQ(LogLines(), expected);
  // 15 seconds lie between the fraction of a second that a prompt shutdown takes, after the 500 ms
  // sleep, and the 20 seconds after which the manager would end the process itself.
  EXPECT_LT(took, std::chrono::seconds(15)) << "the service was left to its stop time (20 s)";
}

// An image path is CP932: a program under a Japanese folder, named with
// ".exe" in the path and without it on disk, is found under the name the
// system gives that folder, as the process layer then starts it.
TEST_F(ScmTest, ProgramUnderAJapaneseFolderIsFoundWithoutItsSuffix) {
  // The bytes are written as escapes so that the name does not depend on the encoding of this
  // source file.
  const std::string folder = tmp() + "/\x83\x57\x83\x87\x83\x75";  // ジョブ
  std::string system;
  // system is the folder's name on disk. The folder is made under that name, while the
  // configuration below keeps the CP932 form.
  ASSERT_TRUE(Cp932ToSystem(folder, &system));
  // If both forms were equal, the service would be found even without a conversion and the test
  // would show nothing.
  ASSERT_NE(system, folder) << "the test needs a system set other than CP932";
  ASSERT_EQ(::mkdir(system.c_str(), 0755), 0);
  // The link carries the bare name svc. The image path asks for svc.exe, so the start has to drop
  // the suffix as well as convert the folder.
  ASSERT_EQ(::symlink((BinDir() + "/tvscm_test_service").c_str(), (system + "/svc").c_str()), 0);
  ServiceConfig c;
  c.service_name = "japanese";
  c.binary_path = "\"" + folder + "/svc.exe\" --log \"" + log_ + "\"";
  ScHandle svc;
  ASSERT_EQ(CreateService(scm_, c, SERVICE_ALL_ACCESS, &svc), 0u);
  ASSERT_EQ(StartService(svc), 0u);
  WaitFor(svc, SERVICE_RUNNING);
  SERVICE_STATUS ss;
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &ss), 0u);
  WaitFor(svc, SERVICE_STOPPED);
}

TEST_F(ScmTest, OnlyAdministratorsChangeWhileEveryoneMayLook) {
  struct passwd* pw = ::getpwnam("tavouser");
  // Only root can take on another user's identity, as the child does below.
  TV_REQUIRE(pw != nullptr && ::geteuid() == 0) << "needs root and the user tavouser";
  ASSERT_EQ(Create("guarded"), 0u);
  ::chmod(tmp().c_str(), 0755);
  ::chmod(root().c_str(), 0755);
  ::chmod((root() + "/run").c_str(), 0755);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // The child holds only a copy of the calling thread, not the manager's threads, so it reaches
  // the manager in the parent as a client from outside. It leaves with _exit so that the fixture's
  // TearDown and the test framework do not run a second time in the copy.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The groups and the group id go first, since after setuid the process may no longer change
    // them. 100 cannot be mistaken for a number of failed checks, of which there are 12.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    int failures = 0;
    // A failure recorded by the test framework in the child would not reach the parent, so
    // failures are counted and handed over as the exit status.
    auto check = [&](DWORD got, DWORD want) {
      if (got != want) ++failures;
    };
    ScHandle m;
    check(OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &m), ERROR_ACCESS_DENIED);
    check(OpenSCManager("", "", SC_MANAGER_CREATE_SERVICE, &m), ERROR_ACCESS_DENIED);
    // Connecting and listing are open to everybody, and this is the handle that the service opens
    // below go through.
    check(OpenSCManager("", "", SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, &m), 0);
    ScHandle s;
    check(OpenService(m, "guarded", SERVICE_START, &s), ERROR_ACCESS_DENIED);
    check(OpenService(m, "guarded", SERVICE_ALL_ACCESS, &s), ERROR_ACCESS_DENIED);
    check(OpenService(m, "guarded", DELETE, &s), ERROR_ACCESS_DENIED);
    // Generic read covers querying both status and configuration, which are used below. It does
    // not cover starting, stopping or changing.
    check(OpenService(m, "guarded", GENERIC_READ, &s), 0);
    SERVICE_STATUS st;
    check(QueryServiceStatus(s, &st), 0);
    // The handle itself is valid. The refusal comes from the rights it was opened with, and even a
    // change that sets no field needs the right to change.
    check(StartService(s), ERROR_ACCESS_DENIED);
    check(ControlService(s, SERVICE_CONTROL_STOP, &st), ERROR_ACCESS_DENIED);
    check(ChangeServiceConfig(s, ServiceConfigChange{}), ERROR_ACCESS_DENIED);
    ServiceConfig c;
    check(QueryServiceConfig(s, &c), 0);
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed in the non-administrator";
  SERVICE_STATUS st;
  EXPECT_EQ(QueryServiceStatus(Open("guarded"), &st), 0u) << "the manager goes on";
}

TEST_F(ScmTest, ServiceRunsAsItsAccount) {
  struct passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr && ::geteuid() == 0) << "needs root and the user tavouser";
  ::chmod(tmp().c_str(), 0777);
  ServiceConfig c;
  c.service_name = "asuser";
  c.binary_path = Program();
  // The prefix ".\" names an account of this machine.
  c.service_start_name = ".\\tavouser";
  ScHandle svc;
  ASSERT_EQ(CreateService(scm_, c, SERVICE_ALL_ACCESS, &svc), 0u);
  ASSERT_EQ(StartService(svc), 0u);
  auto s = WaitFor(svc, SERVICE_RUNNING);
  struct stat st {};
  // The owner of a process's directory under /proc is the user it runs as. It has to be read
  // before the stop, after which the directory is gone and the reported process id is 0.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(s.dwProcessId)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  SERVICE_STATUS ss;
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &ss), 0u);
  WaitFor(svc, SERVICE_STOPPED);
}

}  // namespace

// Requests sent to the manager as they come off the socket, each refused by
// the first check it fails: the body, then the handle and its right, then
// the service's record, then its delete mark, then the database lock.
TEST_F(ScmTest, RefusalsComeFromTheFirstCheckThatFails) {
  using namespace platform::scm_wire;
  using hostd::BodyWriter;
  ASSERT_EQ(Create("target"), 0u);
  ASSERT_EQ(Create("vanished"), 0u);
  // The session is made directly, without a connection. Its rights come from the uid of the test,
  // which has to count as an administrator for the full access asked for below. Being a local, it
  // is gone before TearDown destroys the manager it points to.
  hostd::scm::ClientSession session(manager_.get(),
                                    hostd::scm::MakeCaller(::geteuid(), ::getegid(), "tester", {}, false, ::getpid()));
  // Returns the status of one request; the body of the answer is kept only when asked for.
  auto ask = [&](WORD op, const std::string& body, std::string* reply = nullptr) {
    std::string out;
    DWORD e = manager_->Handle(session, hostd::Frame{op, 0, body}, &out);
    if (reply != nullptr) *reply = out;
    return e;
  };
  // The answer to an open starts with the id of the new handle.
  auto handle_of = [](const std::string& reply) {
    hostd::BodyReader r(reply);
    return r.U64();
  };
  auto id = [](std::uint64_t h) { return BodyWriter().U64(h).Take(); };
  std::string reply;
  ASSERT_EQ(ask(kOpScmOpenManager, BodyWriter().U32(SC_MANAGER_ALL_ACCESS).Take(), &reply), 0u);
  const std::uint64_t manager = handle_of(reply);
  auto open = [&](const std::string& name, DWORD access) {
    std::string r;
    EXPECT_EQ(ask(kOpScmOpenService, BodyWriter().U64(manager).Bytes(name).U32(access).Take(), &r), 0u) << name;
    return handle_of(r);
  };
  const std::uint64_t full = open("target", SERVICE_ALL_ACCESS);
  // Handles with a single right make it possible to fail the check of the right while the handle
  // and the record are in order.
  const std::uint64_t status_only = open("target", SERVICE_QUERY_STATUS);
  const std::uint64_t config_only = open("target", SERVICE_QUERY_CONFIG);
  const std::uint64_t gone = open("vanished", SERVICE_ALL_ACCESS);
  // With the record gone, this handle fails two checks and the full one only one. A delete gives
  // ERROR_ACCESS_DENIED here and ERROR_SERVICE_DOES_NOT_EXIST there, which shows that the right is
  // checked before the record.
  const std::uint64_t gone_status_only = open("vanished", SERVICE_QUERY_STATUS);
  // The record goes behind the manager's back; the handles stay.
  ASSERT_EQ(hostd::scm::RemoveService("vanished"), 0u);
  // Ids are counted from 1 in each session and only six handles have been opened, so 999 is not in
  // use.
  constexpr std::uint64_t kNoSuchHandle = 999;
  // A whole change request that asks for no change. It has to be complete, because a short body
  // would be refused before the handle is looked at.
  auto change = [](std::uint64_t h) {
    BodyWriter w;
    w.U64(h).U32(SERVICE_NO_CHANGE).U32(SERVICE_NO_CHANGE).U32(SERVICE_NO_CHANGE).U32(0);
    for (int i = 0; i < 5; ++i) w.Bytes("");
    return w.Take();
  };
  auto start = [](std::uint64_t h) { return BodyWriter().U64(h).U32(0).Take(); };
  auto control = [](std::uint64_t h, DWORD c) { return BodyWriter().U64(h).U32(c).Take(); };
  auto dependents = [](std::uint64_t h, DWORD state) { return BodyWriter().U64(h).U32(state).Take(); };
  auto services = [](std::uint64_t h, DWORD state) { return BodyWriter().U64(h).U32(SERVICE_WIN32).U32(state).Take(); };

  struct Case {
    const char* what;
    WORD op;
    std::string body;
    DWORD want;
  };
  // The cases share one session and run in order. Each is refused without altering anything, so
  // the handles stay good down to the last row. Two kinds of argument are checked at different
  // points: a bad control code is refused before the handle is looked up, but a bad state for the
  // dependents only after the right.
  const Case cases[] = {
      {"delete, short body", kOpScmDelete, "abc", ERROR_INVALID_DATA},
      {"delete, body too long", kOpScmDelete, id(full) + "x", ERROR_INVALID_DATA},
      {"delete, no such handle", kOpScmDelete, id(kNoSuchHandle), ERROR_INVALID_HANDLE},
      {"delete, manager handle", kOpScmDelete, id(manager), ERROR_INVALID_HANDLE},
      {"delete, no right", kOpScmDelete, id(status_only), ERROR_ACCESS_DENIED},
      {"delete, no right and no record", kOpScmDelete, id(gone_status_only), ERROR_ACCESS_DENIED},
      {"status, manager handle", kOpScmQueryStatus, id(manager), ERROR_INVALID_HANDLE},
      {"status, no right", kOpScmQueryStatus, id(config_only), ERROR_ACCESS_DENIED},
      {"status, no record", kOpScmQueryStatus, id(gone), ERROR_SERVICE_DOES_NOT_EXIST},
      {"config, no right", kOpScmQueryConfig, id(status_only), ERROR_ACCESS_DENIED},
      {"config, no right and no record", kOpScmQueryConfig, id(gone_status_only), ERROR_ACCESS_DENIED},
      {"config, no record", kOpScmQueryConfig, id(gone), ERROR_SERVICE_DOES_NOT_EXIST},
      {"change, short body", kOpScmChangeConfig, id(full), ERROR_INVALID_DATA},
      {"change, manager handle", kOpScmChangeConfig, change(manager), ERROR_INVALID_HANDLE},
      {"change, no right", kOpScmChangeConfig, change(status_only), ERROR_ACCESS_DENIED},
      {"start, no right", kOpScmStart, start(status_only), ERROR_ACCESS_DENIED},
      {"start, manager handle", kOpScmStart, start(manager), ERROR_INVALID_HANDLE},
      {"control, no right", kOpScmControl, control(status_only, SERVICE_CONTROL_STOP), ERROR_ACCESS_DENIED},
      {"control, bad code before the handle", kOpScmControl, control(kNoSuchHandle, 300), ERROR_INVALID_PARAMETER},
      {"control, no record", kOpScmControl, control(gone, SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_DOES_NOT_EXIST},
      {"delete, no record", kOpScmDelete, id(gone), ERROR_SERVICE_DOES_NOT_EXIST},
      {"change, no record", kOpScmChangeConfig, change(gone), ERROR_SERVICE_DOES_NOT_EXIST},
      {"start, no record", kOpScmStart, start(gone), ERROR_SERVICE_DOES_NOT_EXIST},
      {"dependents, manager handle", kOpScmEnumDependents, dependents(manager, SERVICE_STATE_ALL),
       ERROR_INVALID_HANDLE},
      {"dependents, no right before the state", kOpScmEnumDependents, dependents(status_only, 9), ERROR_ACCESS_DENIED},
      {"dependents, bad state", kOpScmEnumDependents, dependents(full, 9), ERROR_INVALID_PARAMETER},
      {"services, service handle", kOpScmEnumServices, services(full, SERVICE_STATE_ALL), ERROR_INVALID_HANDLE},
      {"lock, service handle", kOpScmLock, id(full), ERROR_INVALID_HANDLE},
      {"close, no such handle", kOpScmClose, id(kNoSuchHandle), ERROR_INVALID_HANDLE},
      {"no such request", kOpScmAttach, "", ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.op, c.body), c.want) << c.what;

  // Marked for delete comes before the database lock another session holds.
  ASSERT_EQ(ask(kOpScmDelete, id(full)), 0u);
  ScHandle lock;
  // The lock is taken through scm_, a different session from the one that sends the requests, so
  // target now has two reasons for a refusal and the answer shows which is checked first.
  ASSERT_EQ(LockServiceDatabase(scm_, &lock), 0u);
  EXPECT_EQ(ask(kOpScmDelete, id(full)), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ask(kOpScmChangeConfig, change(full)), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ask(kOpScmStart, start(full)), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(ask(kOpScmQueryStatus, id(full)), 0u) << "a marked service still answers";
  // Create works here because it goes through scm_, which holds the lock.
  ASSERT_EQ(Create("unmarked"), 0u);
  const std::uint64_t unmarked = open("unmarked", SERVICE_ALL_ACCESS);
  // The refused delete must not leave a mark, or the two requests after it would report the mark
  // and not the lock.
  EXPECT_EQ(ask(kOpScmDelete, id(unmarked)), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_EQ(ask(kOpScmChangeConfig, change(unmarked)), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_EQ(ask(kOpScmStart, start(unmarked)), ERROR_SERVICE_DATABASE_LOCKED);
}
