// ControllerLinks: the job and queue core's view of the running service
// (ServiceLinks) over the service's own objects: the settings object and
// its job-number counter, the lists of unknown jobs, own machine names and
// exclusive resources, the service log, the traces and the event-log
// reports, the service managers of other machines. The way to other
// machines' operation services and the job waiters are hooks that the
// wiring sets once the API server and its client exist.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "services/tvopsvc/jobs/service_links.h"

namespace opsvc {

class ControllerLinks : public ServiceLinks {
 public:
  using TunnelHook = std::function<DWORD(std::string_view machine, DWORD manager, std::string* payload)>;
  using WaiterHook = std::function<void(const common::tagTAV_LOGINFO&)>;
  // Told of every job number handed out, before the caller has it.
  using JobNoHook = std::function<void(DWORD job_no)>;

  ControllerLinks() = default;

  std::string ServerName() const override;
  std::string ComputerName() const override;
  bool IsOwnName(std::string_view name) const override;
  bool IsRunningMachine() const override;
  DWORD ServiceMode() const override;
  bool NqsLinkage() const override;
  char NqsConnector() const override;
  bool SetDef() const override;
  DWORD AutoJobInfo() const override;
  bool DrOka() const override;
  bool PowerOffInProgress() const override;
  std::string StdOutPath() const override;

  DWORD GetNextJobNo() override;
  DWORD GetNextJobNoAbove(DWORD above) override;
  DWORD JobNoFloor() const override;
  void RaiseJobNoFloor(DWORD job_no) override;

  void Trace(const std::string& line) override;
  bool Tracing() override;
  void ServiceLog(const std::string& line) override;
  void ReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings) override;

  bool FindUnknownJob(DWORD job_no, LONG* position) override;
  DWORD AddUnknownJob(DWORD job_no, LONG position) override;

  void LockExclusives() override;
  void UnlockExclusives() override;
  bool ExclusiveInUse(std::string_view name) override;
  DWORD RegisterExclusive(std::string_view name) override;
  DWORD ReleaseExclusive(std::string_view name) override;

  // Through the tunnel hook; 0x60000002 while there is none.
  DWORD SendTunneling(std::string_view machine, DWORD manager, std::string* payload) override;
  // This computer's own names are up (the service runs); any other
  // machine is asked through its service manager, with the SERVICECHECK
  // retries of the settings.
  bool ServiceCheck(std::string_view machine) override;

  void NotifyJobWaiters(const common::tagTAV_LOGINFO& record) override;

  void SetTunnelHook(TunnelHook hook);
  void SetWaiterHook(WaiterHook hook);
  void SetJobNoHook(JobNoHook hook);
  // Power-off state (set by the power-off coordination when it exists).
  void SetPowerOff(bool on) { power_off_ = on; }

 private:
  mutable std::mutex hooks_mu_;
  TunnelHook tunnel_;
  WaiterHook waiters_;
  JobNoHook job_no_;

  DWORD HandedOut(DWORD job_no);
  std::atomic<bool> power_off_{false};
};

}  // namespace opsvc
