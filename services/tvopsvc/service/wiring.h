// The operation service's parts put together: the job control engine, the
// job log, the rights library, the job manager with its status pipe, the
// queue manager with its dispatcher, and the TCP API server with the job
// handlers, each plugged into its slot of the controller (ServiceParts).
// One object per process (InstallServiceWiring); tests may make their own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "services/tvopsvc/api/jobs.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/service/controller_links.h"
#include "services/tvopsvc/service/main_manager.h"

namespace opsvc {

class CTvmLogDB;
class FreeSpaceWatch;
class DrOkaManager;
class JobEngine;
class JobLog;
class JobManager;
class JobQueueManager;
class JobStatusPipe;
class PerformanceCollector;
class PowerManager;
class ServerManager;
struct TunnelTargets;

namespace client {
class ClientManager;
}  // namespace client

namespace api {
class CoreJobControl;
class CoreJobSource;
class JobSubmitter;
class PlanGuiConnector;
class TvsecLookup;
class TvsecRights;
}  // namespace api

class ServiceWiring {
 public:
  ServiceWiring();
  ~ServiceWiring();
  ServiceWiring(const ServiceWiring&) = delete;
  ServiceWiring& operator=(const ServiceWiring&) = delete;

  // Fills every slot of the main road.
  void Install(ServiceParts& parts);

  // The power manager (code 2) and the outside job-environment watch
  // (code 3) as targets of TUNNELING: handler(payload, size) is the
  // manager's DoDispatch, its result the answer's error. Before the
  // controller starts.
  void SetTunnelManager(DWORD code, std::function<DWORD(platform::BYTE* payload, DWORD size)> handler);

  // More API handlers, installed on the server each time it is made
  // (handlers that live in other libraries: files, settings ...). Before
  // the controller starts.
  void AddApiHandlers(std::function<void(api::TvapiManagerEx&)> install);

  ControllerLinks& links() { return links_; }
  JobManager* jobs() { return jobs_.get(); }
  JobQueueManager* queues() { return queues_.get(); }
  api::JobWaiters& waiters() { return waiters_; }
  api::TvapiManagerEx* tcp_api() { return tcp_.get(); }
  ServerManager* server_manager() { return server_manager_.get(); }
  PowerManager* power_manager() { return power_.get(); }
  DrOkaManager* droka_manager() { return droka_.get(); }
  PerformanceCollector* performance_collector() { return perf_.get(); }

 private:
  DWORD InitializeLogFile();
  DWORD CreateQueueManager();
  api::ManagerOptions ApiOptions();
  void InstallHandlers(api::TvapiManagerEx& m);
  void TerminateJobs(LONG exit_code, const std::string& machine);
  void MarkOwnMachinesRunning();
  // Starts the watch of the submission folders' disks (a full disk and its
  // end are said once each in the event log).
  void StartDiskWatch();
  static constexpr unsigned kDiskWatchIntervalMs = 2000;
  DWORD Tunnel(std::string_view machine, DWORD code, std::string* payload);
  // The server pipe, the started/stopped notices and the tunnel's targets.
  void InstallMachineParts(ServiceParts& parts);
  void InstallTunnel(api::TvapiManagerEx& m);
  // Power pipe, job-environment mailslot, performance collector and the
  // start-up jobs (outside_wiring.cpp).
  void InstallOutsideParts(ServiceParts& parts);
  void InstallStartupParts(ServiceParts& parts);
  void StopOutsideParts();
  static WORD ApiPort();

  ControllerLinks links_;
  std::unique_ptr<JobEngine> engine_;
  std::unique_ptr<JobLog> log_;
  std::unique_ptr<CTvmLogDB> db_;
  std::unique_ptr<JobManager> jobs_;
  std::unique_ptr<JobQueueManager> queues_;
  api::JobWaiters waiters_;
  std::unique_ptr<api::TvsecRights> rights_;
  std::unique_ptr<api::TvsecLookup> lookup_;
  std::unique_ptr<api::PlanGuiConnector> plan_;
  std::unique_ptr<api::CoreJobSource> source_;
  std::unique_ptr<api::CoreJobControl> control_;
  std::unique_ptr<api::JobSubmitter> submitter_;
  std::unique_ptr<api::TvapiManagerEx> tcp_;
  std::unique_ptr<JobStatusPipe> status_pipe_;
  std::unique_ptr<client::ClientManager> client_pipe_;
  std::unique_ptr<ServerManager> server_manager_;
  std::shared_ptr<TunnelTargets> tunnel_;
  std::unique_ptr<PowerManager> power_;
  std::unique_ptr<DrOkaManager> droka_;
  std::unique_ptr<PerformanceCollector> perf_;
  std::unique_ptr<FreeSpaceWatch> disk_watch_;
  std::vector<std::function<void(api::TvapiManagerEx&)>> extra_handlers_;
  bool delete_queue_files_ = false;
  bool queue_manager_started_ = false;
};

// The process's wiring, made on first use and installed into the
// controller's slots; tvopsvc's main calls it before the service runs.
ServiceWiring& InstallServiceWiring();

}  // namespace opsvc
