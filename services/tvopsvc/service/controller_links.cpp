/*
 * Answers the job and queue core by passing its questions to the objects that hold the state: the
 * settings, the controller, the lists and the logs. Three hooks cover what those objects cannot
 * do; each is copied under hooks_mu_ and called after the mutex is released, so a slow hook holds
 * up no other call. Without a hook, job numbers are still handed out and waiters are simply not
 * told, while tunneling returns an error. ServiceCheck alone does longer work: it may sleep and
 * ask again on the calling thread.
 */
#include "services/tvopsvc/service/controller_links.h"

#include <functional>
#include <thread>

#include "libs/common/records/fields.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/main_manager.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/trace.h"

namespace opsvc {

namespace {
constexpr DWORD kErrCommunication = 0x60000002;
}  // namespace

std::string ControllerLinks::ServerName() const {
  const ServiceValues& p = Property().values();
  return std::string(common::FieldText(p.server_name));
}

std::string ControllerLinks::ComputerName() const {
  return std::string(common::FieldText(Property().values().local_machine_name));
}

// An empty name is nobody's, so ServiceCheck passes it on to the service manager instead of
// answering at once. The configured machine name is compared without regard to case; the list is
// asked only when that fails.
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

// The settings stay locked through p until the copy is made, so the path cannot change halfway.
std::string ControllerLinks::StdOutPath() const {
  const auto p = Property().Lock();
  return std::string(common::FieldText(p->opsvc.StdOutPath));
}

// Both ways of drawing a number end here, so the hook misses none. A hook being replaced at this
// moment may still get one last call through the copy.
DWORD ControllerLinks::HandedOut(DWORD job_no) {
  JobNoHook hook;
  {
    std::lock_guard<std::mutex> g(hooks_mu_);
    hook = job_no_;
  }
  if (hook) hook(job_no);
  return job_no;
}

DWORD ControllerLinks::GetNextJobNo() { return HandedOut(static_cast<DWORD>(Property().GetNextJobNo())); }

// The counter works in LONG: above has to stay within 0x7FFFFFFF, or it arrives there as a
// negative number.
DWORD ControllerLinks::GetNextJobNoAbove(DWORD above) {
  return HandedOut(static_cast<DWORD>(Property().GetNextJobNoAbove(static_cast<LONG>(above))));
}

// The lock lasts for this one read; the floor may have risen by the time the caller uses the
// value.
DWORD ControllerLinks::JobNoFloor() const { return static_cast<DWORD>(Property().Lock()->job_floor); }

void ControllerLinks::RaiseJobNoFloor(DWORD job_no) { Property().RaiseJobNoFloor(static_cast<LONG>(job_no)); }

// The line goes in as an argument, never as the format, so a percent sign in a job name or path is
// written as it is.
void ControllerLinks::Trace(const std::string& line) { TraceWrite("%s", line.c_str()); }
bool ControllerLinks::Tracing() { return TraceMayWrite(); }
void ControllerLinks::ServiceLog(const std::string& line) { opsvc::ServiceLog("%s", line.c_str()); }

void ControllerLinks::ReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings) {
  ServiceReportEvent(type, event_id, strings);
}

// Searches a copy, so the list is locked only while it is copied and the answer is a snapshot. The
// first entry with the number wins; position may be null and is left untouched when nothing is
// found.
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

// ExclusiveInUse takes no lock here, so its answer holds only while the caller keeps the list
// locked with this pair. RegisterExclusive and ReleaseExclusive lock around their own single call.
void ControllerLinks::LockExclusives() { ExclusiveList().Lock(); }
void ControllerLinks::UnlockExclusives() { ExclusiveList().Unlock(); }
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

// Three steps, each needing the one before: connect to the manager, open the service, query its
// state. Any step that finally fails makes the answer false.
bool ControllerLinks::ServiceCheck(std::string_view machine) {
  if (IsOwnName(machine)) return true;
  const ServiceValues& p = Property().values();
  const std::string name(machine);
  // Each step is retried on its own count. A service that is not
  // installed there is no passing failure: it is not asked again.
  auto retried = [&](const char* step, const std::function<DWORD()>& call) {
    // With check_error_retry_count 3 a step runs at most four times: once here, then for i = 1, 2
    // and 3, each after a sleep. A count of 0 leaves this single call.
    DWORD r = call();
    for (DWORD i = 1; r != 0 && r != platform::ERROR_SERVICE_DOES_NOT_EXIST && i <= p.check_error_retry_count; ++i) {
      TraceWrite("[ServiceCheck] マシン%sの%sリトライ[%u回目] ret=%u", name.c_str(), step, i, r);
      std::this_thread::sleep_for(std::chrono::milliseconds(p.check_error_retry_interval));
      r = call();
    }
    if (r != 0) TraceWrite("[ServiceCheck] マシン%sの%s失敗 ret=%u", name.c_str(), step, r);
    return r;
  };
  platform::ScHandle manager, service;
  platform::SERVICE_STATUS status;
  if (retried("OpenScManager",
              [&] { return platform::OpenSCManager(name, "", platform::SC_MANAGER_CONNECT, &manager); }) != 0)
    return false;
  if (retried("OpenService",
              [&] { return platform::OpenService(manager, "tvopsvc", platform::SERVICE_QUERY_STATUS, &service); }) != 0)
    return false;
  // Used for the first query and again after each wait below, so every look at the state has its
  // full count of error retries.
  auto query = [&] {
    return retried("QueryServiceStatus", [&] { return platform::QueryServiceStatus(service, &status); });
  };
  if (query() != 0) return false;
  // A start under way is asked again for a while before it counts.
  for (DWORD i = 1; status.dwCurrentState == platform::SERVICE_START_PENDING; ++i) {
    // With check_status_retry_count 5 there are five waits, each with a new query; at i = 6 a
    // service still starting counts as not running. A count of 0 gives up without waiting.
    if (i > p.check_status_retry_count) {
      TraceWrite("[ServiceCheck] マシン%sのサービス状態遷移待ち リトライオーバー 状態[%u]", name.c_str(),
                 status.dwCurrentState);
      return false;
    }
    TraceWrite("[ServiceCheck] マシン%sのサービス状態遷移待ち リトライ[%u回目] 状態[%u]", name.c_str(), i,
               status.dwCurrentState);
    std::this_thread::sleep_for(std::chrono::milliseconds(p.check_status_retry_interval));
    if (query() != 0) return false;
  }
  // A service that is pausing or continuing still runs its jobs.
  switch (status.dwCurrentState) {
    case platform::SERVICE_RUNNING:
    case platform::SERVICE_PAUSED:
    case platform::SERVICE_PAUSE_PENDING:
    case platform::SERVICE_CONTINUE_PENDING: return true;
    // Stopped and stopping services end here; a starting one cannot, since the loop above ends
    // only when the state has changed.
    default: return false;
  }
}

// Runs the hook on the caller's thread. A record that arrives while no hook is set is dropped, not
// kept for later.
void ControllerLinks::NotifyJobWaiters(const common::tagTAV_LOGINFO& record) {
  WaiterHook hook;
  {
    std::lock_guard<std::mutex> g(hooks_mu_);
    hook = waiters_;
  }
  if (hook) hook(record);
}

// An empty function removes the hook. A call that copied the old hook earlier may still be running
// it after this returns, so whatever that hook refers to has to outlive such calls; the same goes
// for the other two setters.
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
