// An event sent with TavoSendEvent on a running machine (a network
// namespace of its own) reaches the server's event-start plug-in through
// the relays and starts its job on the server.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"
#include "tests/support/suite_machines.h"

namespace tvtest {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RemoteEventE2e, AnEventFromARunningMachineStartsTheServersEventStart) {
  std::string why = NetnsUnavailableReason();
  TV_REQUIRE(why.empty()) << why;
  TV_REQUIRE(::access("/run/munge", F_OK) == 0) << "munged is not running";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  SuiteMachines m(tmp.path());
  ASSERT_EQ(m.Create({}), "");
  ASSERT_EQ(m.StartAll(), "");
  ASSERT_EQ(m.Use(SuiteMachines::kServer), "");
  ASSERT_EQ(m.instance(SuiteMachines::kServer).StartDaemon("tvplansvc"), "");

  const std::string marker = tmp.path() + "/event.txt", script = tmp.path() + "/event.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> " << marker << "\n";
  ::chmod(script.c_str(), 0755);
  TAV_SCHEVENT_ENTRY head{};
  head.wEventCount = 1;
  head.dwState = 1;
  TAV_SCHEDULE_JOB job{};
  std::strcpy(job.szTitle, "遠隔イベント");
  std::strncpy(job.szJobName, script.c_str(), sizeof job.szJobName - 1);
  std::strcpy(job.szParameters, "$MSG$");
  std::strcpy(job.szWorkFolder, "/tmp");
  char ids[5] = "RMT1";
  TAVO_DWORD no = 0;
  ASSERT_EQ(TavoAddSchevent(nullptr, &head, &job, ids, nullptr, &no), 0u);

  // From machine B to the server; sent again until its job has run, as a
  // relay that has just started may not yet take deliveries.
  ASSERT_EQ(m.Use(1), "");
  for (int n = 0; n < 60 && Slurp(marker).empty(); ++n) {
    ASSERT_EQ(TavoSendEvent(m.name(SuiteMachines::kServer).c_str(), nullptr, "RMT1", "fromB"), 0u);
    for (int i = 0; i < 10 && Slurp(marker).empty(); ++i) ::usleep(100000);
  }
  ASSERT_EQ(m.Use(SuiteMachines::kServer), "");
  EXPECT_EQ(Slurp(marker).substr(0, 6), "fromB\n") << m.instance(SuiteMachines::kServer).DaemonOutput("tvplansvc");
}

}  // namespace
}  // namespace tvtest
