#include "platform/base/machine.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Machine, ComputerNameIsConfiguredOrUpperCasedHostName) {
  ::setenv("TAVO_COMPUTER_NAME", "jobsrv01", 1);
  EXPECT_EQ(ComputerName(), "JOBSRV01");
  ::unsetenv("TAVO_COMPUTER_NAME");
  std::string name = ComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

TEST(Machine, OwnNames) {
  ::setenv("TAVO_COMPUTER_NAME", "JOBSRV01", 1);
  struct Case {
    const char* name;
    bool own;
  };
  const Case kCases[] = {
      {".", true},         {"", true},          {"localhost", true},
      {"jobsrv01", true},  {"\\\\JobSrv01", true}, {"127.0.0.1", true},
      {"127.3.2.1", true}, {"JOBSRV02", false},  {"192.0.2.77", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsOwnMachineName(c.name), c.own) << c.name;
  ::unsetenv("TAVO_COMPUTER_NAME");
}

TEST(Machine, NamespaceTagFollowsTheRoot) {
  ::setenv("TAVO_MACHINE_ROOT", "/tmp/a", 1);
  std::string a = MachineNamespaceTag();
  ::setenv("TAVO_MACHINE_ROOT", "/tmp/b/", 1);
  std::string b = MachineNamespaceTag();
  EXPECT_EQ(MachineRoot(), "/tmp/b");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 16u);
  ::unsetenv("TAVO_MACHINE_ROOT");
}

}  // namespace
}  // namespace platform
