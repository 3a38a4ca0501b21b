/*
 * Builds the options and callbacks through which the client pipe and the settings update reach the
 * service's settings, job log, queues, registry and event reporting. ClientPipeOptionsFromProperty
 * fills what the settings alone can supply, and AddJobLinks adds the job and queue callbacks to
 * the same options. MakeSettingsUpdateLinks makes a separate set for changing settings, while
 * AttachClientPipe puts the pipe's start and stop into the service parts. The callbacks hold plain
 * pointers to the job and queue managers, so both managers must outlive them.
 */
#include "services/tvopsvc/client/client_slots.h"

#include <cstring>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/queue_admin.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "libs/tvlog/log_file.h"
#include "libs/tvsec/tvsec.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/outside/share_path.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/service/event_types.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/trace.h"

namespace opsvc::client {

namespace {

// A local folder as the share path other computers reach it by: the name
// is this computer's as the settings give it (MachineName, a cluster's
// virtual server, where one is set), and a share entry that cannot be read
// is reported.
bool PathToShare(const std::string& folder, std::string* unc) {
  std::string local;
  if (platform::ToLocalPath(folder, &local) != 0) local = folder;
  char buffer[sizeof common::OpsvcConfig{}.StdOutPath] = {};
  // The buffer is both input and output of the conversion. Refusing a length equal to its size
  // keeps at least one zero byte behind the path as terminator.
  if (local.size() >= sizeof buffer) return false;
  std::memcpy(buffer, local.data(), local.size());
  const std::string computer(common::FieldText(Property().values().local_machine_name));
  if (TAV_bPathToShare(buffer, sizeof buffer, computer, [](long e, int position) { ReportErrorLine(e, position); }) !=
      1)
    return false;
  *unc = std::string(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

}  // namespace

// Most values are copied here, so a later change of settings reaches them only when the options
// are built again. Callbacks that call Property() read the settings at the time of the call
// instead.
ClientPipeOptions ClientPipeOptionsFromProperty(const ServiceProperty& property) {
  const ServiceValues& p = property.values();
  ClientPipeOptions o;
  // The sessions log on to the configured job server (this machine when
  // it is the server).
  std::string server(common::FieldText(p.server_name));
  // With no server configured the sessions go to ".", but configured_server below keeps the empty
  // name.
  o.api_target = server.empty() ? "." : server;
  o.api.retry = platform::RetrySettings{p.error_retry, p.error_retry_interval_ms, p.use_retry, p.use_retry_interval_ms};
  o.api.recv_time_limit_ms = p.recv_time_limit_ms;
  o.configured_server = server;
  o.install_kind = p.install_kind;
  o.nqs_connector = p.nqs_connector;
  if (!p.product_version.empty()) o.installed_version = p.product_version;
  // The older names only on the job server.
  o.old_pipes = p.old_pipe && !p.running_machine;
  o.computer_name = std::string(common::FieldText(p.local_machine_name));
  o.limits = PipeLimits{p.pipe_max_connections, p.pipe_max_user_connections, p.pipe_idle_ms};

  ClientServiceLinks& l = o.links;
  const std::string source = p.short_name.empty() ? std::string(kFamilySource) : p.short_name;
  const std::string display = p.display_name.empty() ? std::string(kDisplayName) : p.display_name;
  // The names are captured by value, so the callback does not depend on the property object passed
  // in.
  l.report_version_refused = [source, display](const std::string& tag) {
    ReportEventDirect(source, kEventError, 0xE0000641, {display, "O601", tag});
  };
  // Asks for the eighth value only and passes null for the others. On failure *share is left
  // untouched.
  l.menu_share_name = [](std::string* share) {
    char buf[261] = {};
    if (TavoGetPPRegInfoEx(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, buf, nullptr, nullptr, nullptr,
                           nullptr, nullptr) != 0)
      return false;
    *share = std::string(buf, strnlen(buf, sizeof buf));
    return true;
  };
  l.take_log_recreated = [] { return Property().TakeLogCapacityReduced(); };
  l.current_config = [](common::OpsvcConfig* out) {
    ServiceProperty copy(Property());
    *out = copy.values().opsvc;
    return true;
  };
  l.path_to_share = PathToShare;
  const std::string env_key = p.key_env;
  // Without a key name nothing is stored. The two values are written independently, so a failure
  // of the first is reported and the second is still tried; the position number tells which step
  // failed.
  l.store_env_holder = [env_key](const std::string& user, const std::string& computer) {
    if (env_key.empty()) return;
    platform::RegKey k;
    if (k.Create(platform::RegRoot::LocalMachine, env_key) != 0) return ReportErrorLine(5, 333);
    if (k.SetString("TvEnvUserName", user) != 0) ReportErrorLine(5, 334);
    if (k.SetString("TvEnvCompName", computer) != 0) ReportErrorLine(5, 335);
  };
  // A key that is missing or cannot be opened is passed over silently, while an unreadable value
  // inside it is reported. Either way the caller's string keeps what it held before.
  l.load_env_holder = [env_key](std::string* user, std::string* computer) {
    platform::RegKey k;
    if (env_key.empty() || k.Open(platform::RegRoot::LocalMachine, env_key) != 0) return;
    std::string u, c;
    if (k.GetString("TvEnvUserName", &u) == 0) *user = u;
    else ReportErrorLine(2, 336);
    if (k.GetString("TvEnvCompName", &c) == 0) *computer = c;
    else ReportErrorLine(2, 337);
  };
  const bool running_machine = p.running_machine;
  // *rights is written even when the check fails, so the caller has to look at the returned code
  // before using it.
  l.everyone_rights = [server, running_machine](DWORD* rights) {
    std::uint32_t word = 0;
    int r = TavSecurityCheck(nullptr, server.c_str(), running_machine ? 1 : 0, 0, "*Everyone", nullptr, &word);
    *rights = word;
    return r;
  };
  return o;
}

// Adds to options that are already filled. A null jobs leaves the log and running-job links unset,
// and a null queues leaves read_queue_job unset; the two unknown-job links are set in either case.
void AddJobLinks(ClientPipeOptions* o, JobManager* jobs, JobQueueManager* queues) {
  ClientServiceLinks& l = o->links;
  if (jobs != nullptr) {
    l.job_list.log = &jobs->log().file();
    l.job_list.running_records = [jobs] {
      std::vector<common::tagTAV_LOGINFO> v;
      CProcListIterator it(*jobs);
      while (CProcElem* e = it.Next()) v.push_back(e->record);
      return v;
    };
    // The pairs here are position first, then job number, the reverse of unknown_jobs below. Both
    // are integers, so swapping them inside emplace_back would still compile.
    l.job_list.running_positions = [jobs] {
      std::vector<std::pair<LONG, DWORD>> v;
      CProcListIterator it(*jobs);
      while (CProcElem* e = it.Next()) v.emplace_back(e->log_position, e->record.JobNo);
      return v;
    };
  }
  l.job_list.unknown_jobs = [] {
    std::vector<ErrJobs::Entry> e;
    Errjobs().CopyTo(&e);
    std::vector<std::pair<DWORD, LONG>> v;
    v.reserve(e.size());
    for (const auto& x : e) v.emplace_back(x.job_no, static_cast<LONG>(x.position));
    return v;
  };
  l.job_list.is_unknown = [](DWORD job_no) { return Errjobs().Contains(job_no); };
  if (queues != nullptr) {
    l.read_queue_job = [queues](const std::string& queue, DWORD job_no, common::TV_QUEUE_JOB_RECORD* out) {
      const std::string root = queues->GetQueueDir();
      DWORD r = ReadQueueJobFile(root, out, queue.c_str(), job_no);
      // Any failure in the named queue leads to a second try without a queue name. The record is
      // cleared first so that nothing from the first read remains, and the caller gets the second
      // result.
      if (r != 0) {
        *out = {};
        r = ReadQueueJobFile(root, out, nullptr, job_no);
      }
      return r;
    };
  }
}

SettingsUpdateLinks MakeSettingsUpdateLinks(JobManager* jobs, JobQueueManager* queues) {
  SettingsUpdateLinks l;
  // Without a job manager this says that no jobs are running, and the lock and unlock links below
  // do nothing.
  l.jobs_running = [jobs] { return jobs != nullptr && !jobs->IsEmpty(); };
  l.lock_job_log = [jobs] {
    if (jobs) jobs->log().file().Lock(0xFFFFFFFF);
  };
  l.unlock_job_log = [jobs] {
    if (jobs) jobs->log().file().Unlock();
  };
  // A missing manager or unopened log gives 0x60000036 and leaves *count alone. A folder that
  // cannot be converted is used as given.
  l.change_job_log = [jobs](const std::string& folder, DWORD* count) -> DWORD {
    if (jobs == nullptr || !jobs->log().IsOpened()) return 0x60000036;
    std::string local;
    if (platform::ToSystemPath(folder, &local) != 0) local = folder;
    return jobs->log().file().Change(local.c_str(), count, Property().values().product_version.c_str());
  };
  l.path_to_share = PathToShare;
  l.notify_parameter_update_all = [jobs, queues] {
    if (jobs == nullptr || queues == nullptr) return;
    // Names of running machines are copied out first, and the block ends the iterator before any
    // machine is notified. The notifications therefore neither run inside the iteration nor use
    // pointers into the queue manager.
    std::vector<std::string> up;
    {
      MachineIterator it(*queues);
      while (JobMachine* m = it.Next())
        if (m->info.ServiceState == common::kMachineRunning) up.push_back(m->name());
    }
    for (const std::string& name : up) jobs->NotifyParameterUpdate(name.c_str());
  };
  l.report_event = [](DWORD id, const std::vector<std::string>& strings) {
    ServiceReportEvent(kEventError, id, strings);
  };
  l.report_code = [](int index, long number) { ReportCodeEvent(index, number); };
  l.audit = [](const std::string& user, const std::string& target, const std::string& action,
               const std::string& option) {
    TvAuditWrite(user.c_str(), target.c_str(), action.c_str(), option.c_str());
  };
  // The line is passed as an argument to "%s", so a percent sign in it is printed and not taken as
  // a format.
  l.trace = [](const std::string& line) { TraceWrite("%s", line.c_str()); };
  return l;
}

// make_options is handed on without being called, so no options are built at this point. The panel
// registry callback likewise reads key_panel only when it runs.
void AttachClientPipe(ServiceParts& parts, std::unique_ptr<ClientManager>* holder,
                      std::function<ClientPipeOptions()> make_options) {
  ClientPipeSlots s = MakeClientPipeSlots(holder, std::move(make_options));
  parts.start_client_pipe = s.start;
  parts.stop_client_pipe = s.stop;
  parts.convert_panel_registry = [] { ConvertMenuRegistry(Property().values().key_panel); };
}

}  // namespace opsvc::client
