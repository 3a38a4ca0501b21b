#include "platform/base/machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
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
