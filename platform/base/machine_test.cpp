#include "platform/base/machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/require.h"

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

// The host name is taken as the process first found it, as the computer
// name is fixed at start; the configured name is still read at every call,
// and a child made by fork looks again. Run in a child with its own UTS
// namespace so that the host's name is never touched.
TEST(Machine, HostNameKeptFromFirstLookAndLookedAgainAfterFork) {
  ::unsetenv("TAVO_COMPUTER_NAME");
  ASSERT_FALSE(ComputerName().empty());  // this process has looked once
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(10);
    auto set = [](const char* n) { return ::sethostname(n, std::strlen(n)) == 0; };
    if (!set("first.example.com")) ::_exit(11);
    if (ComputerName() != "FIRST") ::_exit(12);  // the parent's look is not the child's
    if (!set("second")) ::_exit(13);
    if (ComputerName() != "FIRST") ::_exit(14);  // kept as first found
    if (!IsOwnMachineName("first") || IsOwnMachineName("second")) ::_exit(15);
    ::setenv("TAVO_COMPUTER_NAME", "jobsrv02", 1);
    if (ComputerName() != "JOBSRV02") ::_exit(16);  // the setting is read at every call
    ::unsetenv("TAVO_COMPUTER_NAME");
    if (ComputerName() != "FIRST") ::_exit(17);
    pid_t grand = ::fork();
    if (grand == 0) ::_exit(ComputerName() == "SECOND" ? 0 : 1);
    int gs = 0;
    if (grand < 0 || ::waitpid(grand, &gs, 0) != grand || !WIFEXITED(gs) || WEXITSTATUS(gs) != 0) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no UTS namespace (needs root); 11-18: the step that failed";
}

TEST(Machine, OwnNames) {
  ::setenv("TAVO_COMPUTER_NAME", "JOBSRV01", 1);
  struct Case {
    const char* name;
    bool own;
  };
  const Case kCases[] = {
      {".", true},         {"", true},          {"localhost", true}, {"jobsrv01", true},    {"\\\\JobSrv01", true},
      {"127.0.0.1", true}, {"127.3.2.1", true}, {"JOBSRV02", false}, {"192.0.2.77", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsOwnMachineName(c.name), c.own) << c.name;
  ::unsetenv("TAVO_COMPUTER_NAME");
}

// An address of one of this machine's interfaces that is not loopback;
// empty when there is none.
std::string InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

// A name that the machine's hosts table gives an address of this machine
// (the cluster's virtual server on its active node) is an own name; names
// the table puts elsewhere, or on loopback, are not.
TEST(Machine, HostsTableNamesOnOwnAddressesAreOwnNames) {
  const std::string address = InterfaceAddress();
  TV_REQUIRE(!address.empty()) << "no network interface but loopback";
  char dir[] = "/tmp/tvp-machine-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("TAVO_MACHINE_ROOT", dir, 1);
  ::setenv("TAVO_COMPUTER_NAME", "NODEA", 1);
  std::ofstream(std::string(dir) + "/hosts") << address << " NODEA tavovs # the virtual server\n"
                                             << "192.0.2.9 NODEB\n127.0.0.5 LOOPNAME\n";
  struct Case {
    const char* name;
    bool own;
  };
  const Case kCases[] = {
      {"TAVOVS", true}, {"\\\\TavoVs", true}, {"NODEB", false}, {"LOOPNAME", false}, {"NOWHERE", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsOwnMachineName(c.name), c.own) << c.name;
  EXPECT_TRUE(IsOwnMachineName(address)) << "an interface address";
  std::remove((std::string(dir) + "/hosts").c_str());
  ::rmdir(dir);
  ::unsetenv("TAVO_MACHINE_ROOT");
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
