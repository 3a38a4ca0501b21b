/*
 * Builds and drives three machines of one system from a single test process. Create makes the
 * namespaces and then an instance in each, and in the server's round also writes the registry
 * settings and grants the rights. After that, the methods that act on a machine first go through
 * Use, which moves the calling thread and the client library there and leaves them there, so a
 * test must call Use again before it works on another one. The service methods share OpenOpsvc and
 * wait for the state they asked for. Create has to succeed first, since the instances do not exist
 * before it.
 */
#include "tests/support/suite_machines.h"

#include <signal.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/TAVO/tavo.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/socket/socket.h"
#include "tests/support/machine_root.h"

namespace tvtest {

namespace {

// The monotonic clock keeps the deadlines below right when the system time is changed. 2 s and
// 345678901 ns give 2345.
long long NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The keys go under LocalMachine of the machine in use at the time, so this has to run in the
// server's round of Create. One key handle serves for all of them: each Create call points it at
// the next key.
std::string WriteServerSettings(const SuiteMachinesOptions& o) {
  using platform::RegKey;
  using platform::RegRoot;
  const std::string product = platform::kProductKey;
  RegKey k;
  for (const std::string& m : o.registered) {
    if (k.Create(RegRoot::LocalMachine, product + "\\MACHINE\\" + m) != 0 ||
        k.SetDword("MaxRunningJob", o.machine_max) != 0)
      return "cannot register " + m;
  }
  for (const MachineQueue& q : o.queues) {
    if (k.Create(RegRoot::LocalMachine, product + "\\JOBQUEUE\\" + q.name) != 0) return "cannot make queue " + q.name;
    // MachineName is a row of 17-byte slots filled with zeros, not strings packed one after
    // another. For MACHB and MACHC it is 34 bytes, with MACHC at offset 17. A name is cut at 15
    // bytes, so a slot keeps at least two zeros at its end.
    std::string slots(q.machines.size() * 17, '\0');
    for (std::size_t i = 0; i < q.machines.size(); ++i)
      std::memcpy(slots.data() + i * 17, q.machines[i].data(), std::min<std::size_t>(15, q.machines[i].size()));
    // The chain stops at the first value that cannot be written. A negative retry_count skips its
    // own write, which leaves the queue without that value.
    if (k.SetDword("JobQueType", q.type) != 0 || k.SetDword("JobQueCondition", 0) != 0 ||
        k.SetDword("MaxRunningJob", q.max_running) != 0 || k.SetDword("Priority", 1) != 0 ||
        k.SetDword("MachineCount", static_cast<platform::DWORD>(q.machines.size())) != 0 ||
        k.SetDword("ExecErrorRetryInterval", q.retry_interval) != 0 ||
        (q.retry_count >= 0 && k.SetDword("ExecErrorRetryCount", static_cast<platform::DWORD>(q.retry_count)) != 0) ||
        k.SetValue("MachineName", platform::REG_MULTI_SZ, slots.data(), static_cast<platform::DWORD>(slots.size())) !=
            0)
      return "cannot set queue " + q.name;
  }
  // The checker looks once at start and then only when a machine is
  // added: the running machines' notices keep their states.
  if (k.Create(RegRoot::LocalMachine, product + "\\TVOPSVC\\INITINFO") != 0 ||
      k.SetDword("MachineCheckIntervalTime", 0) != 0 || k.SetDword("QueueJobControl", o.queue_job_control) != 0)
    return "cannot write INITINFO";
  return "";
}

}  // namespace

SuiteMachines::SuiteMachines(std::string base) : base_(std::move(base)) {}

SuiteMachines::~SuiteMachines() {
  // Running machines first, so that their stop notices find the server.
  for (int i = 2; i >= 0; --i) instances_[i].reset();
}

std::string SuiteMachines::Create(const SuiteMachinesOptions& options) {
  // Kept because StartAll later waits for the registered machines.
  options_ = options;
  std::string error;
  // The loop below enters the namespaces one by one and ends in the last, so after Create the
  // thread is on machine 2, not on the server.
  if (!net_.Create(base_ + "/net", &error, 3)) return error;
  for (int i = 0; i < 3; ++i) {
    if (!net_.Enter(i, &error)) return error;
    std::string dir = base_ + "/" + name(i);
    std::filesystem::create_directories(dir);
    instances_[i] = std::make_unique<Instance>(dir);
    InstanceOptions io;
    io.server_name = name(kServer);
    io.api_port = kApiPort;
    io.hostd_port = platform::kHostdFallbackPort;
    io.daemons = {"hostd", "tvjobdaemon"};
    // Only the server gets the operation service as a plain daemon; on the others StartService
    // runs it through hostd.
    if (i == kServer) io.daemons.push_back("tvopsvc");
    // The caller's lines follow the [Env] entry, so lines given without a section header of their
    // own belong to [Env].
    io.service_ini = "[Env]\r\nAutoMachineRegist=" + std::string(i == kServer && options.auto_register ? "YES" : "NO") +
                     "\r\n" + options.service_ini;
    std::string e = instances_[i]->Create(io);
    if (!e.empty()) return name(i) + ": " + e;
    // The machines' addresses, as every machine of the system knows them.
    std::error_code ec;
    std::filesystem::copy_file(net_.machine(i).root + "/hosts", instances_[i]->root() + "/hosts",
                               std::filesystem::copy_options::overwrite_existing, ec);
    // The error code form of copy_file turns a failure into a returned text where the other form
    // would throw.
    if (ec) return "cannot copy the hosts table: " + ec.message();
    if (i == kServer) {
      e = WriteServerSettings(options);
      if (!e.empty()) return e;
      std::vector<std::string> queues;
      for (const MachineQueue& q : options.queues) queues.push_back(q.name);
      if (!instances_[i]->GrantRights("root", 0x557, queues)) return "cannot grant root's rights";
    }
  }
  return "";
}

std::string SuiteMachines::Use(int i) {
  std::string error;
  // A network namespace belongs to the calling thread, but the environment set below belongs to
  // the whole process, so two threads cannot work on different machines at the same time.
  if (!net_.Enter(i, &error)) return error;
  instances_[i]->Activate();
  ::setenv("TAVO_HOSTD_PORT", std::to_string(platform::kHostdFallbackPort).c_str(), 1);
  return "";
}

std::string SuiteMachines::Start(int i) {
  std::string e = Use(i);
  if (!e.empty()) return e;
  e = instances_[i]->Start();
  if (!e.empty()) return name(i) + ": " + e;
  // The daemons must be up by now, because StartService reaches the service manager through the
  // machine's hostd.
  return i == kServer ? "" : StartService(i);
}

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitServiceState(const platform::ScHandle& service, platform::DWORD state, int timeout_ms) {
  const long long deadline = NowMs() + TimeLimitMs(timeout_ms);
  platform::SERVICE_STATUS s{};
  while (NowMs() < deadline) {
    // A failed query counts as not there yet and is tried again until the deadline.
    if (platform::QueryServiceStatus(service, &s) == 0 && s.dwCurrentState == state) return true;
    timespec ts{0, 50 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  return false;
}

std::string OpenOpsvc(bool create, const std::string& binary, platform::ScHandle* service) {
  platform::ScHandle manager;
  platform::DWORD r = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &manager);
  if (r != 0) return "cannot open the service manager (" + std::to_string(r) + ")";
  r = platform::OpenService(manager, "tvopsvc", platform::SERVICE_ALL_ACCESS, service);
  // With create set, a failed open leads on to making the service, so the first start creates it
  // and later ones find it. Without it the error is returned, as stopping or killing has no use
  // for a new service.
  if (r == 0 || !create) return r == 0 ? "" : "no service tvopsvc (" + std::to_string(r) + ")";
  platform::ServiceConfig c;
  c.service_name = "tvopsvc";
  c.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
  c.start_type = platform::SERVICE_DEMAND_START;
  // The quotes keep a path with spaces together as one program name.
  c.binary_path = "\"" + binary + "\"";
  r = platform::CreateService(manager, c, platform::SERVICE_ALL_ACCESS, service);
  return r == 0 ? "" : "cannot create the service tvopsvc (" + std::to_string(r) + ")";
}

}  // namespace

std::string SuiteMachines::StartService(int i, const std::vector<std::string>& args) {
  std::string e = Use(i);
  if (!e.empty()) return e;
  platform::ScHandle service;
  e = OpenOpsvc(true, instances_[i]->install() + "/tvopsvc", &service);
  if (!e.empty()) return name(i) + ": " + e;
  // The log keeps the lines of earlier runs, so a new line is what shows that this start is done:
  // after one earlier run the count must go from 1 to 2. It is taken before StartService, or a
  // quick service could write its line first and the loop would wait in vain.
  std::size_t before = Count(instances_[i]->ServiceLog(), "WAIT STOP EVENT");
  platform::DWORD r = platform::StartService(service, args);
  if (r != 0) return name(i) + ": StartService " + std::to_string(r);
  const long long deadline = NowMs() + TimeLimitMs(60000);
  while (Count(instances_[i]->ServiceLog(), "WAIT STOP EVENT") <= before) {
    if (NowMs() > deadline) return name(i) + ": the service did not come up: " + instances_[i]->ServiceLog();
    timespec ts{0, 50 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  // The log line comes from the service itself and the state from the manager; both are awaited,
  // each with its own limit.
  return WaitServiceState(service, platform::SERVICE_RUNNING, 60000) ? "" : name(i) + ": not running";
}

std::string SuiteMachines::StopService(int i) {
  std::string e = Use(i);
  if (!e.empty()) return e;
  platform::ScHandle service;
  e = OpenOpsvc(false, "", &service);
  if (!e.empty()) return name(i) + ": " + e;
  platform::SERVICE_STATUS s{};
  platform::DWORD r = platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &s);
  if (r != 0) return name(i) + ": stop " + std::to_string(r);
  // The control call only asks for the stop, so the end is awaited here.
  return WaitServiceState(service, platform::SERVICE_STOPPED, 90000) ? "" : name(i) + ": did not stop";
}

std::string SuiteMachines::KillService(int i) {
  std::string e = Use(i);
  if (!e.empty()) return e;
  platform::ScHandle service;
  e = OpenOpsvc(false, "", &service);
  if (!e.empty()) return name(i) + ": " + e;
  platform::SERVICE_STATUS_PROCESS p{};
  platform::DWORD r = platform::QueryServiceStatusEx(service, &p);
  // Process id 0 has to be turned away, since kill with 0 would signal the test's own process
  // group.
  if (r != 0 || p.dwProcessId == 0) return name(i) + ": no process";
  ::kill(static_cast<pid_t>(p.dwProcessId), SIGKILL);
  // Waiting for the stopped state makes sure the manager has noticed the death before the test
  // goes on.
  return WaitServiceState(service, platform::SERVICE_STOPPED, 30000) ? "" : name(i) + ": still running";
}

std::string SuiteMachines::StartAll() {
  // The server is machine 0 and starts first, so it is there when the running machines come up.
  for (int i = 0; i < 3; ++i) {
    std::string e = Start(i);
    if (!e.empty()) return e;
  }
  for (const std::string& m : options_.registered)
    if (!WaitMachineState(m, 1)) return "the server never saw " + m + " start";
  // Needed when no machine is registered: the loop above then does not run, and the thread would
  // stay on machine 2.
  return Use(kServer);
}

bool SuiteMachines::WaitMachineState(const std::string& machine, unsigned state, int timeout_ms) {
  if (!Use(kServer).empty()) return false;
  const long long deadline = NowMs() + TimeLimitMs(timeout_ms);
  struct Seen {
    std::string name;
    long state = -1;
  } seen{machine, -1};
  while (NowMs() < deadline) {
    // Reset in each round, so a machine that is no longer listed is not judged by an earlier
    // reading.
    seen.state = -1;
    // The callback captures nothing, as it is passed as a plain function pointer, and reaches seen
    // through the user argument. The result of the call is not looked at: if it lists nothing,
    // state stays -1 and the next round tries again.
    TavoEnumMachine2(
        nullptr,
        [](TAV_MACHINE_ENUMINFO* m, void* user) -> TAVO_LONG {
          auto* s = static_cast<Seen*>(user);
          if (s->name == m->szMachineName) s->state = static_cast<long>(m->dwServiceState);
          return 0;
        },
        &seen);
    if (seen.state == static_cast<long>(state)) return true;
    timespec ts{0, 100 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  return false;
}

}  // namespace tvtest
