// Three machines of one system on one host: network namespaces (see
// netns.h) each holding an embedded instance (instance.h) with its own
// machine root, hostd, job daemon and operation service. MACHA is the
// server; MACHB and MACHC are running machines whose SERVER_NAME is MACHA.
// All of them use the API port 7011 and hostd's own port, as machines of
// one system do. The running machines' operation services run as services
// of their hostd, so that the server's service checks see them.
//
//   tvtest::SuiteMachines m(tmp());
//   tvtest::SuiteMachinesOptions o;
//   o.queues = {{"QBOTH", TAV_JOBQUEUE_COMMON, {"MACHB", "MACHC"}, 2}};
//   ASSERT_EQ(m.Create(o), "");
//   ASSERT_EQ(m.StartAll(), "");
//   m.Use(0);   // this thread and the client library are on the server now
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/instance.h"
#include "tests/support/netns.h"

namespace tvtest {

struct MachineQueue {
  std::string name;
  unsigned type = 1;  // 1 each machine in turn, 2 common (load balanced)
  std::vector<std::string> machines;
  unsigned max_running = 10;
  // ExecErrorRetryInterval (minutes; 0 no start retries) and
  // ExecErrorRetryCount (-1: not written, the queue's default).
  unsigned retry_interval = 0;
  int retry_count = -1;
};

struct SuiteMachinesOptions {
  // The running machines the server has registered before it starts.
  std::vector<std::string> registered = {"MACHB", "MACHC"};
  unsigned machine_max = 10;  // MaxRunningJob of each registered machine
  std::vector<MachineQueue> queues;
  bool auto_register = false;      // [Env] AutoMachineRegist of the server
  unsigned queue_job_control = 0;  // QueueJobControl of the server (0 hold, 1 start)
  // TVOPSVC.INI lines of every machine (the socket retries, traces).
  std::string service_ini;
};

class SuiteMachines {
 public:
  static constexpr int kApiPort = 7011;
  static constexpr int kServer = 0;

  explicit SuiteMachines(std::string base);
  ~SuiteMachines();
  SuiteMachines(const SuiteMachines&) = delete;
  SuiteMachines& operator=(const SuiteMachines&) = delete;

  // Namespaces, instances, the server's machines, queues and settings, and
  // every right for root. "" or what failed.
  std::string Create(const SuiteMachinesOptions& options);
  // Starts machine i's daemons; on a running machine the operation service
  // as a service of its hostd.
  std::string Start(int i);
  // The operation service of running machine i through its hostd: start
  // (waits until it serves), stop (waits until stopped), or kill it.
  std::string StartService(int i, const std::vector<std::string>& args = {});
  std::string StopService(int i);
  std::string KillService(int i);
  // The server, then the running machines, then waits until the server
  // knows each registered one runs.
  std::string StartAll();
  // Puts this thread on machine i and the client library on its instance.
  std::string Use(int i);
  // Waits until the server reports the machine's service state (1 running,
  // 0 stopped); uses the server.
  bool WaitMachineState(const std::string& machine, unsigned state, int timeout_ms = 60000);

  Instance& instance(int i) { return *instances_[i]; }
  TwoMachines& net() { return net_; }
  const std::string& name(int i) const { return net_.machine(i).name; }

 private:
  std::string base_;
  TwoMachines net_;
  std::unique_ptr<Instance> instances_[3];
  SuiteMachinesOptions options_;
};

}  // namespace tvtest
