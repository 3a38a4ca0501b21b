// The service's parts that meet the outside, in their controller slots:
// power-off coordination on the power pipe (its flag gates submission, job
// start and dispatch), the outside job-environment watch on its mailslot,
// and both as TUNNELING targets (manager codes 2 and 3) for the other
// machines' services.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "libs/common/records/names.h"
#include "libs/tvusers/tvusers.h"
#include "platform/hostlink/transport.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/remote.h"
#include "platform/sync/sync.h"
#include "services/tvopsvc/api/client.h"
#include "services/tvopsvc/api/submit.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/jobs/perf_collector.h"
#include "services/tvopsvc/jobs/startup_jobs.h"
#include "services/tvopsvc/outside/droka_manager.h"
#include "services/tvopsvc/outside/power_manager.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/service/event_types.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/trace.h"
#include "services/tvopsvc/service/tunnel_wiring.h"
#include "services/tvopsvc/service/wiring.h"

namespace opsvc {

namespace {

// Sets a named event of the schedule service and gives it up to four
// looks of 500 ms to take the signal; an event that is not there (no
// schedule service) is passed over.
void SignalSchedule(const char* name) {
  platform::Event e = platform::OpenEvent(name);
  if (!e) return;
  if (!e.Set()) return;
  // The wait ends once the signal is seen gone; a signal nobody takes holds the caller for 4 x 500
  // ms = 2 s and is then left set, with no error told.
  for (int i = 0; i < 4 && e.IsSet(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Gives an empty string when the lookup fails, when the uid has no entry, or when the entry does
// not fit in the 4096-byte buffer. The name points into that buffer, so it has to be copied into
// the returned string before the function ends.
std::string UserOf(unsigned uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return {};
  return pw.pw_name;
}

}  // namespace

// Both managers see the service only through these hooks, which capture this and read its members
// when called, so the wiring has to outlive them. The managers are created before the slots are
// filled, because the slots use power_ and droka_ without a null check.
void ServiceWiring::InstallOutsideParts(ServiceParts& parts) {
  PowerHooks h;
  h.is_running_machine = [] { return Property().IsRunningMachine(); };
  h.computer_name = [this] { return links_.ComputerName(); };
  h.server_name = [this] { return links_.ServerName(); };
  // The queues are asked only once the queue manager has started; the job table is asked in either
  // case, so a job known only there still counts as active.
  h.any_job_active = [this] {
    return (queue_manager_started_ && queues_->IsMachineBusy(nullptr)) || !jobs_->IsEmpty();
  };
  h.machine_busy = [this](const std::string& m) {
    return (queue_manager_started_ && queues_->IsMachineBusy(m.c_str())) || jobs_->FindByMachine(m) != nullptr;
  };
  h.power_off_all_jobs = [this] {
    // Both sides get the same mode and code, the queues first and then the job table. As a DWORD
    // the -4 travels as 0xFFFFFFFC.
    const DWORD mode = common::kJobControlPowerOff;  // power-off force-termination
    if (queue_manager_started_) QueueControl(*queues_).ControlAllJobs(nullptr, mode, static_cast<DWORD>(-4));
    jobs_->ControlJobs(kElemTerminating, mode, static_cast<DWORD>(-4), nullptr);
  };
  h.power_off_machine_jobs = [this](const std::string& m) {
    const DWORD mode = common::kJobControlPowerOff;  // power-off force-termination
    if (queue_manager_started_) QueueControl(*queues_).ControlAllJobs(m.c_str(), mode, static_cast<DWORD>(-4));
    jobs_->ControlJobs(kElemTerminating, mode, static_cast<DWORD>(-4), m.c_str());
  };
  h.job_running = [this](DWORD job_no) { return jobs_->Find(job_no) != nullptr; };
  h.machine_state = [this](const std::string& m, DWORD* state) {
    // Before the queue manager has started this answers false and leaves *state unwritten, so the
    // caller may read it only after true.
    return queue_manager_started_ && queues_->GetMachineState(m.c_str(), state, nullptr);
  };
  h.set_machine_state = [this](const std::string& m, DWORD state) {
    DWORD mode = 0;
    // State and mode are set together, so the current mode is read first and written back
    // unchanged. A machine that cannot be looked up is left alone.
    if (queues_->GetMachineState(m.c_str(), nullptr, &mode)) queues_->SetMachineState(m.c_str(), state, mode);
  };
  h.tvoff_parent_timeout_s = [] { return Property().Lock()->TvoffParentTimeout; };
  h.forward = [this](const std::string& machine, PowerRecord* r) -> DWORD {
    // The payload is request and reply in one: the record goes out as raw bytes and the answer
    // comes back in the same string. A reply shorter than a record is not copied, so *r then still
    // holds the request; the error code is returned in both cases.
    std::string payload(reinterpret_cast<const char*>(r), sizeof *r);
    DWORD e = links_.SendTunneling(machine, common::kTunnelPowerManager, &payload);
    if (payload.size() >= sizeof *r) std::memcpy(r, payload.data(), sizeof *r);
    return e;
  };
  h.signal_schedule = &SignalSchedule;
  h.report = [](WORD type, DWORD id, const std::vector<std::string>& strings) {
    ServiceReportEvent(type, id, strings);
  };
  h.trace = [](const std::string& line) {
    TraceWrite("%s", line.c_str());
    // Refusals are picked out by the lower-case word in the text, so rewording a trace line can
    // drop it from the service log. The "%s" keeps a percent sign in the line from being read as a
    // format.
    if (line.find("refused") != std::string::npos) ServiceLog("%s", line.c_str());
  };
  h.power_off_changed = [this](bool on) { links_.SetPowerOff(on); };
  power_ = std::make_unique<PowerManager>(std::move(h));

  DrOkaHooks d;
  d.is_running_machine = [] { return Property().IsRunningMachine(); };
  d.dr_oka_on = [this] { return links_.DrOka(); };
  d.next_job_no = [this] { return links_.GetNextJobNo(); };
  // Unlike the power record's forward, nothing is copied back into the message; the sender learns
  // only the return code.
  d.forward_to_server = [this](DrOkaMessage* m) -> DWORD {
    std::string payload(reinterpret_cast<const char*>(m), sizeof *m);
    return links_.SendTunneling(links_.ServerName(), common::kTunnelDrOkaManager, &payload);
  };
  // These are bare pointers, so the job table and the log must exist before this runs and outlive
  // droka_.
  d.jobs = jobs_.get();
  d.log = log_.get();
  d.submit_non_queue = [this](common::TV_QUEUE_JOB_RECORD* rec) { return submitter_->SubmitNonQueueJob(rec); };
  d.stdout_path = [this] { return links_.StdOutPath(); };
  d.user_name = &UserOf;
  d.is_service_account = [](unsigned uid) { return platform::IsPipeServiceAccount(uid); };
  d.trace = [](const std::string& line) {
    TraceWrite("%s", line.c_str());
    if (line.find("refused") != std::string::npos) ServiceLog("%s", line.c_str());
  };
  d.report = [](WORD type, DWORD id, const std::vector<std::string>& strings) {
    ServiceReportEvent(type, id, strings);
  };
  droka_ = std::make_unique<DrOkaManager>(std::move(d));

  parts.start_power_pipe = [this] {
    DWORD r = power_->Start();
    // A pipe that does not start is only logged: the slot hands no code back, so the role start
    // goes on without it.
    if (r != 0) ServiceLog("ORVEX/DAWS LISTENER NOT STARTED (%u)", r);
  };
  parts.stop_power_pipe = [this] { power_->Stop(); };
  parts.start_droka_listener = [this] { droka_->Start(); };
  parts.stop_droka_listener = [this] { droka_->Stop(); };
  parts.previous_power_on = [this](const std::string& folder, DWORD startup_type, bool* found, DWORD* kind) {
    power_->GetPreviousPowerOn(folder, startup_type, found, kind);
  };
  // The end of a job releases a power-off that waits for it.
  links_.SetWaiterHook([this](const common::tagTAV_LOGINFO& r) {
    // One hook serves both: the waiters are told first, then the power manager gets the number of
    // each job reported here.
    waiters_.Notify(r);
    power_->OnJobFinished(r.JobNo);
  });
  if (tunnel_) {
    tunnel_->managers[common::kTunnelPowerManager] = [this](BYTE* p, DWORD n) -> DWORD {
      // The record starts as zeros and at most its own size is copied, so a short message fills
      // just the front. The reply goes back over the same bytes under the same limit: with n = 4,
      // four bytes are read and four written.
      PowerRecord r{};
      std::memcpy(&r, p, std::min<DWORD>(n, sizeof r));
      DWORD result = power_->DoDispatch(&r);
      std::memcpy(p, &r, std::min<DWORD>(n, sizeof r));
      return result;
    };
    tunnel_->managers[common::kTunnelDrOkaManager] = [this](BYTE* p, DWORD n) -> DWORD {
      DrOkaMessage m{};
      std::memcpy(&m, p, std::min<DWORD>(n, sizeof m));
      // A message too short to reach these fields leaves them zero, so it ends here with 0 and is
      // not dispatched.
      if (m.marker == 0 || m.pid == 0) return 0;
      return droka_->DoDispatch(&m);
    };
  }
}

}  // namespace opsvc

namespace opsvc {

// The null checks let this run even when InstallOutsideParts has not. The stop slots call the same
// Stop methods, so those may be called a second time.
void ServiceWiring::StopOutsideParts() {
  if (power_) power_->Stop();
  if (droka_) droka_->Stop();
}

void ServiceWiring::InstallStartupParts(ServiceParts& parts) {
  // The user and group caches and their pipe, which run until the process
  // ends.
  parts.start_user_caches = []() -> DWORD {
    // Here 0 from a create call means failure. The first failure ends the sequence with its own
    // code, and threads created before it are not stopped here.
    if (TvusrCreateUserInfoThread() == 0) return kCacheUserFailed;
    if (TvusrCreateGroupInfoThread() == 0) return kCacheGroupFailed;
    if (TvusrCreateCommClientThread() == 0) return kCacheListenerFailed;
    return 0;
  };
  PerformanceSettings ps;
  ps.sampling_data = [] { return Property().Lock()->opsvc.SamplingData; };
  ps.sampling_time = [] {
    // A setting of 0 is replaced by 30; other values pass unchanged, so 1 stays 1.
    const DWORD v = Property().Lock()->opsvc.SamplingTime;
    return v == 0 ? 30u : v;
  };
  perf_ = std::make_unique<PerformanceCollector>(links_, *queues_, std::move(ps));
  // Transports are installed only when none is present, so one set up earlier is kept.
  parts.performance_collector = [this](std::stop_token st) {
    // Other machines' figures come through their hostd.
    if (!platform::GetRemoteTransport()) hostd::InstallRemoteTransports();
    return perf_->Run(st);
  };

  // A factory, not a shared object: each slot call builds its own StartupJobs from the settings of
  // that moment, so nothing found by the detection is carried over to the run inside the object.
  // The slots hold copies of this lambda, which stay usable after this function returns.
  auto startup = [this]() {
    const ServiceValues& p = Property().values();
    StartupSettings s;
    s.install_folder = p.install_folder;
    s.use_retry = p.use_retry;
    s.use_retry_interval_ms = p.use_retry_interval_ms;
    s.startup_queue_control = p.StartUpQueueControl;
    s.error_stop_svc = p.error_stop_svc;
    s.service_user = UserOf(static_cast<unsigned>(::geteuid()));
    s.computer_name = links_.ComputerName();
    s.permit = &Controller().startup_sync_event(0);
    s.refuse = &Controller().startup_sync_event(1);
    // A start-up job is submitted through the service's own API as a client would do it, addressed
    // to this server under the process's effective user. Settings and port are read again at each
    // submission.
    s.submit = [this](const common::TVAPI_THROW_REQUEST& body) -> DWORD {
      const ServiceValues& p = Property().values();
      api::ClientSettings cs;
      cs.retry =
          platform::RetrySettings{p.error_retry, p.error_retry_interval_ms, p.use_retry, p.use_retry_interval_ms};
      cs.recv_time_limit_ms = p.recv_time_limit_ms;
      cs.port = ApiPort();
      auto client = std::make_unique<api::TvapiClient>(cs);
      const std::string server = links_.ServerName();
      client->SetIdentity(server, UserOf(static_cast<unsigned>(::geteuid())), links_.ComputerName(), "TavoWatch",
                          p.product_version);
      // A request that cannot be built returns here, before any transaction or logoff.
      if (!client->SetRequest(common::tvapi::THROWJOB2, &body, sizeof body)) return 0x60000000;
      // The result is kept before the logoff, which runs after a failed transaction too and does
      // not change what is answered.
      DWORD r = client->Transaction(server);
      client->Logoff();
      return r;
    };
    s.trace = [](const std::string& line) { TraceWrite("%s", line.c_str()); };
    s.service_log = [](const std::string& line) { ServiceLog("%s", line.c_str()); };
    s.report = [](WORD type, DWORD id, const std::vector<std::string>& strings) {
      ServiceReportEvent(type, id, strings);
    };
    return std::make_shared<StartupJobs>(std::move(s));
  };
  parts.detect_startup_folders = [startup] { return startup()->DetectStartupFolders(); };
  parts.run_startup_jobs = [startup](DWORD power_on) { return startup()->RunStartupJobs(power_on); };
}

}  // namespace opsvc
