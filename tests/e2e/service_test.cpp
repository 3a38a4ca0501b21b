// tvopsvc installed as a service of hostd's manager: start, pause and
// continue, the user controls, stop; and a start without the product key.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "platform/service/service.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using platform::DWORD;

// Reads the monotonic clock, so a change of the wall clock cannot shorten or stretch a deadline
// built on it. For example, 12 s and 345678901 ns give 12345; the rest of the millisecond is
// dropped.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Gives each test a hostd of its own. A test registers and starts the service through
// CreateAndStart, then watches it from outside by polling its reported status and its log file,
// since controls take effect some time after the call returns.
class ServiceEndToEndTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    TV_REQUIRE(::geteuid() == 0) << "hostd's manager starts services as root only";
    MachineRootTest::SetUp();
    namespace fs = std::filesystem;
    // The service reads TAVO.INI and writes LOG/ beside its program: run a
    // copy in the installation folder.
    for (const char* f : {"tvopsvc", "libtvauditlog.so", "libtvgateway.so", "libTAVO.so"}) {
      fs::copy_file(BinDir() + "/" + f, install_dir() + "/" + f);
    }
    // Has to exist before a test starts the service, which reads it. The port is picked as a free
    // one for each test.
    tvtest::WriteFile(install_dir() + "/TAVO.INI",
                      "[Control]\r\nSERVER_NAME=" + platform::ComputerName() +
                          "\r\n[TAVOSocket]\r\nPort=" + std::to_string(tvtest::FreeTcpPort()) + "\r\n");
    StartHostd();
  }

  void TearDown() override {
    // hostd_ is still -1 when SetUp ended before the fork or the fork failed, and kill(-1, ...)
    // would signal every process root may signal.
    if (hostd_ > 0) {
      ::kill(hostd_, SIGTERM);
      int st = 0;
      ::waitpid(hostd_, &st, 0);
    }
    MachineRootTest::TearDown();
  }

  // hostd reports through a pipe, whose write end it gets as descriptor 3. The ASSERTs here leave
  // only this function, so it is the last step of SetUp.
  void StartHostd() {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    std::string port = std::to_string(tvtest::FreeTcpPort());
    std::string prog = BinDir() + "/hostd";
    hostd_ = ::fork();
    ASSERT_GE(hostd_, 0);
    if (hostd_ == 0) {
      ::setenv("TAVO_HOSTD_PORT", port.c_str(), 1);
      ::dup2(ready[1], 3);
      ::execl(prog.c_str(), prog.c_str(), "--foreground", "--ready-fd", "3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so a hostd that dies, or an exec that fails and
    // exits with 127, ends the read with 0 bytes instead of leaving the full wait to run out. The
    // 30 seconds bound each wait for data, not the whole loop.
    std::string line;
    pollfd p{ready[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
      char buf[64];
      ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    ASSERT_EQ(line.rfind("ready", 0), 0u) << "hostd did not come up";
  }

  // Returning without a failure means only that the start was accepted; callers still wait for the
  // state they expect. A failed ASSERT returns from here alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void CreateAndStart(platform::ScHandle* service) {
    platform::ScHandle manager;
    ASSERT_EQ(platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &manager), 0u);
    platform::ServiceConfig c;
    c.service_name = "tvopsvc";
    c.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
    c.start_type = platform::SERVICE_DEMAND_START;
    c.binary_path = "\"" + install_dir() + "/tvopsvc\"";
    ASSERT_EQ(platform::CreateService(manager, c, platform::SERVICE_ALL_ACCESS, service), 0u);
    ASSERT_EQ(platform::StartService(*service), 0u);
  }

  // Polls the status until it shows state; false after a generous deadline.
  static bool WaitState(const platform::ScHandle& service, DWORD state, platform::SERVICE_STATUS* last) {
    const long long deadline = NowMs() + tvtest::TimeLimitMs(60000);
    for (;;) {
      // A failed query counts as "not yet" and is tried again. The deadline is checked after the
      // query, so at least one is made.
      if (platform::QueryServiceStatus(service, last) == 0 && last->dwCurrentState == state) {
        return true;
      }
      if (NowMs() > deadline) return false;
      // poll ignores a negative descriptor, so this is a plain 50 ms sleep.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
  }

  // Waits until the service's log holds text.
  bool WaitLog(const std::string& text) {
    const std::string path = install_dir() + "/LOG/TVOPSVC.LOG";
    const long long deadline = NowMs() + tvtest::TimeLimitMs(60000);
    for (;;) {
      std::error_code ec;
      // The file may not be there yet. The whole log is searched on each round, so text written
      // before the call counts too.
      if (std::filesystem::exists(path, ec) && tvtest::ReadFile(path).find(text) != std::string::npos) {
        return true;
      }
      if (NowMs() > deadline) return false;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
  }

  pid_t hostd_ = -1;
};

TEST_F(ServiceEndToEndTest, RunsPausesTakesUserControlsAndStops) {
  // Must come before the start: without it the service ends stopped, as the next test shows. The
  // version given here is the one expected in the log's heading below.
  ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
  platform::ScHandle service;
  ASSERT_NO_FATAL_FAILURE(CreateAndStart(&service));
  platform::SERVICE_STATUS s;
  ASSERT_TRUE(WaitState(service, platform::SERVICE_RUNNING, &s)) << "state " << s.dwCurrentState;
  EXPECT_TRUE(WaitLog("SERVICE RUNNING"));
  EXPECT_NE(tvtest::ReadFile(install_dir() + "/LOG/TVOPSVC.LOG").find("----- TAVO Ver 07.20 -----"), std::string::npos);

  struct Step {
    DWORD control;
    DWORD state;      // 0: the state stays running
    const char* log;  // text the log must then hold, or null
    const char* sw;   // sent by the program's own switch instead, or null
  };
  const Step kSteps[] = {
      {platform::SERVICE_CONTROL_PAUSE, platform::SERVICE_PAUSED, nullptr, nullptr},
      {platform::SERVICE_CONTROL_CONTINUE, platform::SERVICE_RUNNING, nullptr, nullptr},
      {128, 0, "NORMAL MODE", "-normal"},
      {129, 0, "FAILOVER", nullptr},
  };
  // Each step waits for its state before the next control goes out, so continue is not sent to a
  // service that has yet to pause.
  for (const Step& st : kSteps) {
    SCOPED_TRACE(st.control);
    if (st.sw != nullptr) {
      // The program prints a line only when the control could not be sent.
      std::string out = tmp() + "/switch.out";
      std::string cmd = "\"" + install_dir() + "/tvopsvc\" " + st.sw + " >\"" + out + "\" 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(tvtest::ReadFile(out), "");
    } else {
      EXPECT_EQ(platform::ControlService(service, st.control, &s), 0u);
    }
    DWORD want = st.state != 0 ? st.state : platform::SERVICE_RUNNING;
    EXPECT_TRUE(WaitState(service, want, &s)) << "state " << s.dwCurrentState;
    // The user controls leave the state at running, so the wait above can succeed at once; only
    // the log text shows that the control arrived.
    if (st.log != nullptr) {
      EXPECT_TRUE(WaitLog(st.log)) << st.log;
    }
  }

  EXPECT_EQ(platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &s), 0u);
  ASSERT_TRUE(WaitState(service, platform::SERVICE_STOPPED, &s));
  // s still holds the status from the query that first showed the service stopped.
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_TRUE(WaitLog("SERVICE STOPPED"));
}

TEST_F(ServiceEndToEndTest, WithoutTheProductKeyEndsStoppedWithTheGateCode) {
  platform::ScHandle service;
  ASSERT_NO_FATAL_FAILURE(CreateAndStart(&service));
  platform::SERVICE_STATUS s;
  ASSERT_TRUE(WaitState(service, platform::SERVICE_STOPPED, &s));
  // 1066 is Win32's ERROR_SERVICE_SPECIFIC_ERROR: the service's own code is in
  // dwServiceSpecificExitCode.
  EXPECT_EQ(s.dwWin32ExitCode, 1066u);
  // A fresh machine has no product key at all: "not installed".
  EXPECT_EQ(s.dwServiceSpecificExitCode, 110000u);
  // The gate stops the service before the controller starts.
  std::error_code ec;
  if (std::filesystem::exists(install_dir() + "/LOG/TVOPSVC.LOG", ec)) {
    EXPECT_EQ(tvtest::ReadFile(install_dir() + "/LOG/TVOPSVC.LOG").find("SERVICE RUNNING"), std::string::npos);
  }
}

}  // namespace
