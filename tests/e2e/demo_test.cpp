// scripts/demo as a new user runs it, with the package installation, the
// build and the instance stood in for by small scripts of the test: the
// installation's output goes to its log file and not to the terminal, the
// build's output to its own, and the terminal shows the build's progress
// as a step count; a failure of either shows the end of its log.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

std::size_t CountLines(const std::string& text, const std::string& containing = "") {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(containing) != std::string::npos) ++n;
  return n;
}

void WriteScript(const std::string& path, const std::string& body) {
  tvtest::WriteFile(path, "#!/bin/bash\n" + body);
  ::chmod(path.c_str(), 0755);
}

class DemoTest : public ::testing::Test {
 protected:
  // A checkout holding the real scripts/demo and stand-ins for what it
  // runs: setup prints 950 lines of installation and ends with setup_rc;
  // cmake configures, then builds in 300 ninja steps and ends with
  // build_rc; the instance script ends the demo after the build.
  tvcmdtest::Result Demo(int setup_rc, int build_rc) {
    const std::string top = tmp_.path();
    ::mkdir((top + "/scripts").c_str(), 0755);
    ::mkdir((top + "/fake").c_str(), 0755);
    tvtest::WriteFile(top + "/scripts/demo", tvtest::ReadFile(std::string(TAVO_E2E_SOURCE_DIR) + "/scripts/demo"));
    WriteScript(top + "/scripts/setup",
                "for i in $(seq 1 950); do echo \"Setting up package$i (1.0-1) ...\"; done\n"
                "exit " +
                    std::to_string(setup_rc) + "\n");
    WriteScript(top + "/scripts/instance", "echo \"instance $1 reached\"; exit 1\n");
    WriteScript(top + "/fake/cmake",
                "if [ \"$1\" = --preset ]; then echo '-- Configuring done'; exit 0; fi\n"
                "for i in $(seq 1 300); do echo \"[$i/300] Building CXX object obj$i.o\"; done\n"
                "echo 'last line of the build'\n"
                "exit " +
                    std::to_string(build_rc) + "\n");
    // The installation runs for root only: the demo is told it is root.
    WriteScript(top + "/fake/id", "echo 0\n");
    const char* path = std::getenv("PATH");
    return tvcmdtest::Run("/bin/bash", {top + "/scripts/demo"},
                          {"PATH=" + top + "/fake:" + (path != nullptr ? path : "/usr/bin:/bin")});
  }
  std::string SetupLog() { return tvtest::ReadFile(tmp_.path() + "/build/demo-setup.log"); }
  std::string BuildLog() { return tvtest::ReadFile(tmp_.path() + "/build/demo-build.log"); }

  tvtest::TempDir tmp_;
};

TEST_F(DemoTest, InstallationIsQuietAndTheBuildShowsItsSteps) {
  tvcmdtest::Result r = Demo(0, 0);
  ASSERT_FALSE(r.timed_out);
  // The demo went on to the instance after the build.
  EXPECT_NE(r.out.find("instance create reached"), std::string::npos) << r.out << r.err;
  // Nothing of the installation on the terminal; all of it in its log.
  EXPECT_EQ(CountLines(r.out + r.err, "Setting up"), 0u) << r.out;
  EXPECT_EQ(CountLines(SetupLog(), "Setting up"), 950u);
  // The build's lines in its log; on the terminal a step count at every
  // tenth of the way, no compiler lines.
  EXPECT_EQ(CountLines(BuildLog(), "Building CXX object"), 300u);
  EXPECT_EQ(CountLines(r.out, "Building CXX"), 0u) << r.out;
  for (const char* step : {"   30/300 steps (10%)\n", "   150/300 steps (50%)\n", "   300/300 steps (100%)\n"})
    EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
  EXPECT_EQ(CountLines(r.out, "/300 steps"), 11u) << r.out;
  EXPECT_LT(CountLines(r.out + r.err), 30u) << r.out << r.err;
}

TEST_F(DemoTest, AFailedInstallationOrBuildShowsTheEndOfItsLog) {
  struct Case {
    int setup_rc, build_rc;
    const char* says;
    const char* last;  // the last line of the log, shown
  };
  const Case kCases[] = {
      {100, 0, "scripts/demo: the package installation failed", "Setting up package950 (1.0-1) ..."},
      {0, 2, "scripts/demo: the build failed", "last line of the build"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    tvcmdtest::Result r = Demo(c.setup_rc, c.build_rc);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.last), std::string::npos) << r.err;
    EXPECT_LT(CountLines(r.out + r.err), 60u) << r.out << r.err;
    EXPECT_EQ(r.out.find("instance create reached"), std::string::npos) << r.out;
  }
}

}  // namespace
