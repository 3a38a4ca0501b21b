/*
 * Answers questions about the service's settings, job numbers, exclusives and unknown jobs by
 * passing each call on to the service-wide objects that hold that state. Little is kept here
 * beyond three hooks, guarded by hooks_mu_, through which other parts receive handed-out job
 * numbers, tunneling requests and job records. A call that uses a hook copies it under the mutex
 * and runs the copy after release. ServiceCheck is the exception to the plain forwarding: it asks
 * a machine's service manager itself, with retries and sleeps, so it can block its caller.
 */
#include "services/opsvc/service/controller_links.h"

#include <thread>

#include "libs/common/records/fields.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "services/opsvc/service/lists.h"
#include "services/opsvc/service/main_manager.h"
#include "services/opsvc/service/report.h"
#include "services/opsvc/service/service_log.h"
#include "services/opsvc/service/service_property.h"
#include "services/opsvc/service/trace.h"

namespace opsvc {

namespace {
// What SendTunneling returns while no tunnel hook is set.
constexpr DWORD kErrCommunication = 0x60000002;
}  // namespace

std::string ControllerLinks::ServerName() const {
  const ServiceValues& p = Property().values();
  return std::string(common::FieldText(p.server_name));
}

std::string ControllerLinks::ComputerName() const {
  return std::string(common::FieldText(Property().values().local_machine_name));
}

// An empty name is never our own. The configured machine name is compared without regard to case
// before the list of own names is asked.
bool ControllerLinks::IsOwnName(std::string_view name) const {
  if (name.empty()) return false;
  if (platform::EqualsNoCase(name, common::FieldText(Property().values().local_machine_name))) return true;
  return OwnNames().Contains(name);
}

bool ControllerLinks::IsRunningMachine() const { return Property().IsRunningMachine(); }
DWORD ControllerLinks::ServiceMode() const { return Controller().mode(); }
bool ControllerLinks::NqsLinkage() const { return Property().values().nqs_link != 0; }
char ControllerLinks::NqsConnector() const { return Property().values().nqs_connector; }
bool ControllerLinks::SetDef() const { return Property().values().SetDef != 0; }
DWORD ControllerLinks::AutoJobInfo() const { return Property().values().opsvc.AutoJobInfo; }
bool ControllerLinks::DrOka() const { return Property().values().opsvc.DrOka != 0; }
bool ControllerLinks::PowerOffInProgress() const { return power_off_; }

std::string ControllerLinks::StdOutPath() const {
  // The text is copied into the returned string while p is still held, so the caller keeps nothing
  // that points into the property.
  const auto p = Property().Lock();
  return std::string(common::FieldText(p->opsvc.StdOutPath));
}

// Both ways of drawing a job number end here, so the hook hears of a number before the caller can
// use it. The number comes back unchanged.
DWORD ControllerLinks::HandedOut(DWORD job_no) {
  JobNoHook hook;
  {
    // Held for the copy alone: a hook that draws another number or sets a hook would otherwise
    // block on this mutex. A hook replaced meanwhile may therefore still run once after its setter
    // has returned.
    std::lock_guard<std::mutex> g(hooks_mu_);
    hook = job_no_;
  }
  if (hook) hook(job_no);
  return job_no;
}

DWORD ControllerLinks::GetNextJobNo() { return HandedOut(static_cast<DWORD>(Property().GetNextJobNo())); }

DWORD ControllerLinks::GetNextJobNoAbove(DWORD above) {
  return HandedOut(static_cast<DWORD>(Property().GetNextJobNoAbove(static_cast<LONG>(above))));
}

DWORD ControllerLinks::JobNoFloor() const { return static_cast<DWORD>(Property().Lock()->job_floor); }

void ControllerLinks::RaiseJobNoFloor(DWORD job_no) { Property().RaiseJobNoFloor(static_cast<LONG>(job_no)); }

// The line goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void ControllerLinks::Trace(const std::string& line) { TraceWrite("%s", line.c_str()); }
bool ControllerLinks::Tracing() { return TraceMayWrite(); }
void ControllerLinks::ServiceLog(const std::string& line) { opsvc::ServiceLog("%s", line.c_str()); }

void ControllerLinks::ReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings) {
  ServiceReportEvent(type, event_id, strings);
}

// Searches a copy, so the list is locked just for the copying and the answer may be outdated on
// return. The first entry with the number wins; position may be null and is left untouched when
// nothing is found.
bool ControllerLinks::FindUnknownJob(DWORD job_no, LONG* position) {
  ErrJobs& list = Errjobs();
  list.Lock();
  std::vector<ErrJobs::Entry> all;
  list.CopyTo(&all);
  list.Unlock();
  for (const auto& e : all) {
    if (e.job_no == job_no) {
      if (position) *position = static_cast<LONG>(e.position);
      return true;
    }
  }
  return false;
}

DWORD ControllerLinks::AddUnknownJob(DWORD job_no, LONG position) {
  return Errjobs().Add(job_no, static_cast<DWORD>(position));
}

void ControllerLinks::LockExclusives() { ExclusiveList().Lock(); }
void ControllerLinks::UnlockExclusives() { ExclusiveList().Unlock(); }
// Takes no lock here, unlike RegisterExclusive and ReleaseExclusive: a caller that acts on the
// answer brackets both with LockExclusives and UnlockExclusives.
bool ControllerLinks::ExclusiveInUse(std::string_view name) { return ExclusiveList().Count(name) != 0; }

DWORD ControllerLinks::RegisterExclusive(std::string_view name) {
  Exclusives& list = ExclusiveList();
  list.Lock();
  DWORD r = list.Register(name);
  list.Unlock();
  return r;
}

DWORD ControllerLinks::ReleaseExclusive(std::string_view name) {
  Exclusives& list = ExclusiveList();
  list.Lock();
  DWORD r = list.Release(name);
  list.Unlock();
  return r;
}

DWORD ControllerLinks::SendTunneling(std::string_view machine, DWORD manager, std::string* payload) {
  TunnelHook hook;
  {
    std::lock_guard<std::mutex> g(hooks_mu_);
    hook = tunnel_;
  }
  if (!hook) {
    Trace("[ServiceLinks] no API client for TUNNELING to " + std::string(machine));
    return kErrCommunication;
  }
  return hook(machine, manager, payload);
}

bool ControllerLinks::ServiceCheck(std::string_view machine) {
  if (IsOwnName(machine)) return true;
  const ServiceValues& p = Property().values();
  std::string name(machine);
  platform::SERVICE_STATUS status;
  DWORD last = 0;
  // The count is of retries, not attempts: with 2, the manager is asked up to three times with two
  // sleeps between.
  for (DWORD attempt = 0; attempt <= p.check_error_retry_count; ++attempt) {
    platform::ScHandle manager, service;
    last = platform::OpenSCManager(name, "", platform::SC_MANAGER_CONNECT, &manager);
    // Each step runs only if the one before returned 0, so last keeps the code of the step that
    // failed.
    if (last == 0) last = platform::OpenService(manager, "tvopsvc", platform::SERVICE_QUERY_STATUS, &service);
    if (last == 0) last = platform::QueryServiceStatus(service, &status);
    if (last == 0) {
      // A start under way is asked again for a while before it counts.
      for (DWORD i = 0; status.dwCurrentState == platform::SERVICE_START_PENDING && i < p.check_status_retry_count;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p.check_status_retry_interval));
        // A failed query ends the waiting, not the check: the switch below still decides. A start
        // still pending after the last round counts as not running.
        if (platform::QueryServiceStatus(service, &status) != 0) break;
      }
      // A service that is pausing or continuing still runs its jobs.
      switch (status.dwCurrentState) {
        case platform::SERVICE_RUNNING:
        case platform::SERVICE_PAUSED:
        case platform::SERVICE_PAUSE_PENDING:
        case platform::SERVICE_CONTINUE_PENDING: return true;
        default: return false;
      }
    }
    // A definite answer from a manager that was reached, so no retry follows.
    if (last == platform::ERROR_SERVICE_DOES_NOT_EXIST) return false;
    if (attempt < p.check_error_retry_count)
      std::this_thread::sleep_for(std::chrono::milliseconds(p.check_error_retry_interval));
  }
  TraceWrite("[ServiceCheck] %s: service manager not reachable (%u)", name.c_str(), last);
  return false;
}

// Runs the hook on the caller's thread; without a hook the record is passed to nobody.
void ControllerLinks::NotifyJobWaiters(const common::tagTAV_LOGINFO& record) {
  WaiterHook hook;
  {
    std::lock_guard<std::mutex> g(hooks_mu_);
    hook = waiters_;
  }
  if (hook) hook(record);
}

// An empty hook switches tunneling off again: later calls get kErrCommunication.
void ControllerLinks::SetTunnelHook(TunnelHook hook) {
  std::lock_guard<std::mutex> g(hooks_mu_);
  tunnel_ = std::move(hook);
}

void ControllerLinks::SetJobNoHook(JobNoHook hook) {
  std::lock_guard<std::mutex> g(hooks_mu_);
  job_no_ = std::move(hook);
}

void ControllerLinks::SetWaiterHook(WaiterHook hook) {
  std::lock_guard<std::mutex> g(hooks_mu_);
  waiters_ = std::move(hook);
}

}  // namespace opsvc
