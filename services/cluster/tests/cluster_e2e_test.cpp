// The cluster integration on a real two-node Pacemaker and Corosync
// cluster (two_node_cluster.sh): the suite runs on node A with jobs queued
// and running, the group moves to B and back, node A's Corosync is killed
// and the suite starts on node B under the virtual server's name; every
// accepted job ends exactly once; a group that does not exist and a bad
// server type get their codes and start nothing. The times from each
// switch to the first job accepted on the new node are printed, split into
// the cluster manager's part and the suite's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

bool Have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(ClusterE2eTest, TheSuiteFollowsItsGroupThroughAMoveAndANodeFailure) {
  TV_REQUIRE(::geteuid() == 0) << "needs root (network namespaces, the cluster stack)";
  TV_REQUIRE(Have("corosync") && Have("pacemakerd") && Have("crm_mon") && Have("nsenter"))
      << "pacemaker and corosync are not installed (scripts/setup)";
  TV_REQUIRE(::access("/usr/lib/ocf/resource.d/heartbeat/IPaddr2", X_OK) == 0) << "resource-agents missing";
  TV_REQUIRE(::access("/run/munge", F_OK) == 0) << "munged is not running";
  tvtest::TempDir tmp;
  std::string script = std::string(TAVO_E2E_SOURCE_DIR) + "/services/cluster/tests/two_node_cluster.sh";
  std::string cmd = "SCALE=" + std::to_string(tvtest::TimeLimitMs(1000) / 1000) + " bash '" + script + "' run '" +
                    tmp.path() + "/c' '" + TAVO_E2E_BIN_DIR + "' '" + TAVO_E2E_SOURCE_DIR + "' 2>'" + tmp.path() +
                    "/stderr'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    out += line;
    std::fputs(line, stdout);  // the FIG lines: the measured times
  }
  int status = ::pclose(p);
  std::string err = tvtest::ReadFile(tmp.path() + "/stderr");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(out.find("FIG failover_total"), std::string::npos) << err;
}

}  // namespace
