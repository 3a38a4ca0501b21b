// tvclusterctl: the cluster service's operations from the command line,
// for the cluster manager's resource agent and for administrators.
//   tvclusterctl groups              one line per group
//   tvclusterctl stop GROUP [MODE]   StopVirtualServer2 (MODE 1 failover)
//   tvclusterctl status GROUP        the group's virtual server status
//   tvclusterctl set GROUP TYPE LOG QUE OUT SCH   SetGroupProperty; prints its result
// Exit code: 0, 2 when the service cannot be reached, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/tvclusterctl/client.h"

namespace {

const char* const kUsage =
    "usage: tvclusterctl groups                 one line per group: name, virtual computer, server, type\n"
    "       tvclusterctl stop GROUP [MODE]      stop the group's virtual server (MODE 1: for a failover)\n"
    "       tvclusterctl status GROUP           the group's virtual server status\n"
    "       tvclusterctl set GROUP TYPE LOG QUE OUT SCH\n"
    "                                           set the group's server type and folders\n"
    "exit code: 0 done, 2 the cluster service cannot be reached, 1 otherwise\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  tvclsvc::TvmCluster c;
  if (tvclsvc::DWORD e = c.Connect(); e != 0) {
    std::fprintf(stderr, "tvclusterctl: the cluster service cannot be reached (%u)\n", e);
    return 2;
  }
  std::string cmd = argv[1];
  tvclsvc::DWORD ret = 0;
  if (cmd == "groups") {
    tvclsvc::DWORD count = 0;
    std::vector<tvclsvc::TAVOCLUSTERGROUP> groups;
    tvclsvc::DWORD hr = c.GetGroup(&count, &groups, &ret);
    for (const auto& g : groups)
      std::printf("%s %s %s %u\n", g.m_strGroupName.value_or("").c_str(), g.m_strVcomName.value_or("").c_str(),
                  g.m_strCurrentServer.value_or("").c_str(), g.m_dwServerType);
    return hr == 0 ? 0 : 1;
  }
  if (cmd == "stop" && argc >= 3) {
    tvclsvc::DWORD mode = argc >= 4 ? static_cast<tvclsvc::DWORD>(std::strtoul(argv[3], nullptr, 10)) : 0;
    return c.StopVirtualServer2(std::string(argv[2]), mode, &ret) == 0 ? 0 : 1;
  }
  if (cmd == "status" && argc >= 3) {
    tvclsvc::DWORD status = 0;
    tvclsvc::DWORD hr = c.GetVirtualServerStatus(std::string(argv[2]), &status, &ret);
    std::printf("%d\n", static_cast<int>(status));
    return hr == 0 ? 0 : 1;
  }
  if (cmd == "set" && argc >= 8) {
    tvclsvc::TAVOCLUSTERGROUP g;
    g.m_dwServerType = static_cast<tvclsvc::DWORD>(std::strtoul(argv[3], nullptr, 10));
    g.m_strLogPath = std::string(argv[4]);
    g.m_strQuePath = std::string(argv[5]);
    g.m_strOutPath = std::string(argv[6]);
    g.m_strSchPath = std::string(argv[7]);
    tvclsvc::DWORD hr = c.SetGroupProperty(std::string(argv[2]), &g, &ret);
    std::printf("%#x\n", ret);
    return hr == 0 && ret == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "tvclusterctl: unknown command %s\n", cmd.c_str());
  return 1;
}
