// tvevcollect on MACHA collects MACHB (network namespaces, MACHB's hostd):
// MACHB's registry key, its event log, the files and the listing of its
// event manager folder and the folder its settings file names, each in
// MACHB's own content; a machine that does not answer ends the run; a
// machine nearly out of memory collects nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace {

// Without TAVO_BIN_DIR the binary is looked up relative to the current directory, as
// "./tvevcollect".
std::string Bin() {
  const char* d = std::getenv("TAVO_BIN_DIR");
  return d != nullptr ? d : ".";
}

// Index 0 is MACHA, where the collector runs, and index 1 is MACHB, the target. Both get the same
// layout, differing only in the machine name inside each item, so data taken from the wrong
// machine fails the comparisons.
class TvevcollectMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    std::string error;
    ASSERT_TRUE(m_.Create(dir_.path(), &error)) << error;
    for (int i = 0; i < 2; ++i) {
      const std::string ev = Ev(i);
      std::filesystem::create_directories(ev + "log");
      std::filesystem::create_directories(ev + "trace");
      const std::string name = m_.machine(i).name;
      tvtest::WriteFile(ev + "log/a.log", "log of " + name + "\n");
      tvtest::WriteFile(ev + "trace/t1.trc", "trace of " + name + "\n");
      // The list's [DATA] section covers only the log folder. The trace folder is reachable just
      // through this Folder value, so finding t1.trc in the result shows the settings file was
      // followed.
      tvtest::WriteFile(ev + "tvevsvc.ini", "[TRACE]\r\nFolder=" + ev + "trace\r\n");
      tvtest::WriteFile(ev + "tvevcollect.lst",
                        "[REGISTRY]\r\nKEY0=HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVTEST\r\n"
                        "[EVENTLOG]\r\nSOURCE0=Application\r\n"
                        "[DATA]\r\nFILE0=%TAVOEVDIR%log/*.log\r\nDIR0=%TAVOEVDIR%log\r\n"
                        "[INIFILE0]\r\nINI=%TAVOEVDIR%tvevsvc.ini\r\nINISECTION0=TRACE\r\n");
      // Registry and event log writes have to run as machine i to land in its own stores. Each
      // failing step returns its own number, 1 to 6, so the assertion message tells which one
      // broke.
      ASSERT_EQ(m_.RunAs(i, "",
                         [ev, name] {
                           platform::RegKey svc, k;
                           if (svc.Create(platform::RegRoot::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Services\\TVEVSVC") != 0)
                             return 1;
                           if (svc.SetString("ImagePath", "\"" + ev + "tvevsvc\"") != 0) return 2;
                           if (k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\EVTEST") != 0) return 3;
                           if (k.SetString("Owner", name) != 0) return 4;
                           platform::EventSource src;
                           if (src.Register("", "TVTEST") != 0) return 5;
                           return src.Report(4, 0, 0x60000001, {"reported on " + name}) == 0 ? 0 : 6;
                         }),
                0)
          << "machine " << i;
    }
    // Only MACHB gets a hostd, and only after both machines are filled. A failed assertion in
    // SetUp keeps the test body from running.
    ASSERT_TRUE(m_.StartHostd(1, &error)) << error;
  }
  // The trailing slash matters: names such as "log" and "tvevsvc.ini" are appended directly.
  std::string Ev(int i) const { return dir_.path() + "/" + m_.machine(i).name + "-ev/"; }
  // tvevcollect on MACHA; its exit status and output.
  int Collect(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env = {}) {
    // RunAs gives back just an int, so the program's output travels through this file. Each call
    // overwrites it, and the temporary stream is closed before the status is returned, so the
    // later read sees the full text.
    const std::string file = dir_.path() + "/collect.out";
    int rc = m_.RunAs(
        0, "",
        [&] {
          tvcmdtest::Result r = tvcmdtest::Run(Bin() + "/tvevcollect", args, env);
          std::ofstream(file) << r.out;
          return r.status;
        },
        120000);
    *out = tvtest::ReadFile(file);
    return rc;
  }
  // Declared before m_ so that it is destroyed after it: the machines live under this directory.
  tvtest::TempDir dir_;
  tvtest::TwoMachines m_;
};

TEST_F(TvevcollectMachines, AnotherMachineIsCollectedThroughItsHostd) {
  const std::string out = dir_.path() + "/diag";
  std::string text;
  // The list file is MACHA's, yet its %TAVOEVDIR% entries must yield MACHB's files.
  ASSERT_EQ(Collect({"/V", "/S", "MACHB", "/L", Ev(0) + "tvevcollect.lst", out}, &text), 0) << text;
  const std::string b = out + "/MACHB/";
  EXPECT_NE(tvtest::ReadFile(b + "EVTEST.REG").find("\"Owner\"=\"MACHB\""), std::string::npos) << text;
  // The output name is the list entry's path flattened: in %TAVOEVDIR%log/a.log each % becomes $
  // and the slash becomes !, giving $TAVOEVDIR$log!a.log.
  EXPECT_EQ(tvtest::ReadFile(b + "$TAVOEVDIR$log!a.log"), "log of MACHB\n") << text;
  EXPECT_NE(tvtest::ReadFile(b + "$TAVOEVDIR$log.TXT").find("a.log"), std::string::npos) << text;
  // The copy's full name is not fixed here; any entry containing t1.trc is compared by content.
  bool trace_copied = false;
  for (const auto& e : std::filesystem::directory_iterator(b))
    if (e.path().filename().string().find("t1.trc") != std::string::npos)
      trace_copied = tvtest::ReadFile(e.path().string()) == "trace of MACHB\n";
  EXPECT_TRUE(trace_copied) << "the folder MACHB's settings file names\n" << text;
  // The event log is MACHB's, as a backup this machine opens.
  platform::EventLogReader backup;
  ASSERT_EQ(backup.OpenBackup("", b + "Application.EVT"), 0u) << text;
  platform::EventRecord rec;
  bool found = false;
  // The loop stops at the first nonzero result, whether end of log or error, so a read failure
  // surfaces only as a missing event.
  while (backup.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
    for (const std::string& s : rec.strings) found = found || s == "reported on MACHB";
  EXPECT_TRUE(found) << "MACHB's event is not in the backup";
}

TEST_F(TvevcollectMachines, AMachineThatDoesNotAnswerEndsTheRunAndLowMemoryCollectsNothing) {
  std::string text;
  // An exit status keeps eight bits, so -3 arrives as 253; likewise -10 below arrives as 246.
  EXPECT_EQ(Collect({"/S", "NOSUCHHOST", "/L", Ev(0) + "tvevcollect.lst", dir_.path() + "/x"}, &text), 256 - 3);
  EXPECT_NE(text.find("Can't connect server. (NOSUCHHOST))"), std::string::npos) << text;
  const std::string meminfo = dir_.path() + "/meminfo";
  // Under one percent of the total is available. MACHB's hostd is running, so the refusal that
  // follows comes from memory and not from the connection.
  tvtest::WriteFile(meminfo, "MemTotal:       1000000 kB\nMemFree:           5000 kB\nMemAvailable:      9000 kB\n");
  EXPECT_EQ(
      Collect({"/S", "MACHB", "/L", Ev(0) + "tvevcollect.lst", dir_.path() + "/y"}, &text, {"TAVO_MEMINFO=" + meminfo}),
      256 - 10);
  EXPECT_NE(text.find("Memory Error. Not enough free memory."), std::string::npos) << text;
  // Even the output folder must not be created.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/y")) << "collected although memory was short";
}

}  // namespace
