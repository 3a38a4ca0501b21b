// hostd, the machine daemon: serves other machines' pipe, mailslot and
// registry requests for this machine over its authenticated TCP port, and is
// the machine's service control manager (platform/hostd/scm).
//   hostd --foreground [--port N] [--address A.B.C.D] [--ready-fd FD]
// Logs to stderr. TAVO_MACHINE_ROOT selects the machine, TAVO_HOSTD_PORT
// the port (tests; --port wins over it). --ready-fd gets one line
// "ready <port>" once the port listens, for scripts and tests that wait.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/machine.h"
#include "platform/hostd/modules.h"
#include "platform/hostd/power_module.h"
#include "platform/hostd/scm/hostd_module.h"
#include "platform/hostd/scm/manager.h"
#include "platform/hostd/server.h"
#include "platform/hostlink/protocol.h"
#include "platform/registry/perf_data.h"
#include "platform/sync/sync.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: hostd --foreground [--port N] [--address A.B.C.D] [--ready-fd FD]\n"
               "             [--power-action record|systemd]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  int ready_fd = -1;
  long port = -1;
  std::uint32_t address = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--foreground") {
      foreground = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
    } else if (a == "--address" && i + 1 < argc) {
      in_addr in{};
      if (::inet_pton(AF_INET, argv[++i], &in) != 1) return Usage();
      address = in.s_addr;
    } else if (a == "--power-action" && i + 1 < argc) {
      // Shutdown requests reach the machine only with "systemd"; "record"
      // (the default) writes them to <machine root>/power.log.
      std::string v = argv[++i];
      if (v == "systemd") hostd::SetPowerAction(hostd::PowerAction::kSystemd);
      else if (v == "record") hostd::SetPowerAction(hostd::PowerAction::kRecord);
      else return Usage();
    } else if (a == "--ready-fd" && i + 1 < argc) {
      ready_fd = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (!foreground) return Usage();

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The folders of named objects, made by the service account before any
  // plain user's process needs its own, without what dead processes left.
  platform::SweepSyncObjects();
  // The names of the performance counters this machine serves, where the
  // readers of performance data look them up.
  if (platform::DWORD pe = platform::InstallPerfCounterNames(); pe != 0)
    hostd::Log("performance counter names not written: error " + std::to_string(pe));

  hostd::Server server;
  hostd::AddCoreHandlers(&server);
  hostd::AddModules(&server);
  hostd::scm::ServiceManager services;
  hostd::scm::AddScmHandlers(&server, &services);
  hostd::ServerOptions options;
  options.port = port >= 0 ? static_cast<platform::WORD>(port) : hostd::HostdPort();
  options.address_be = address;
  hostd::ReadLimits(&options);
  platform::DWORD e = server.Start(options);
  if (e != 0) {
    hostd::Log("cannot listen on port " + std::to_string(options.port) + ": error " + std::to_string(e));
    return 1;
  }
  // The service control manager: its control socket, then the automatic
  // services (on a thread of their own, so that hostd answers meanwhile).
  e = services.Start();
  if (e != 0) {
    hostd::Log("cannot start the service control manager: error " + std::to_string(e));
    server.Stop();
    return 1;
  }
  hostd::Log("machine " + platform::ComputerName() + " (root " + platform::MachineRoot() + ") listening on port " +
             std::to_string(server.port()));
  if (ready_fd >= 0) {
    std::string line = "ready " + std::to_string(server.port()) + "\n";
    [[maybe_unused]] ssize_t n = ::write(ready_fd, line.data(), line.size());
    ::close(ready_fd);
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  hostd::Log(std::string("stopping on signal ") + std::to_string(sig));
  server.Stop();
  services.Stop();
  return 0;
}
