#include "services/tvopsvc/service/wiring.h"

#include <algorithm>
#include <cstring>

#include "libs/common/records/fields.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "libs/tvsec/tvsec.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/api/admin_requests.h"
#include "services/tvopsvc/api/client.h"
#include "services/tvopsvc/api/files.h"
#include "services/tvopsvc/api/job_sources.h"
#include "services/tvopsvc/api/queries.h"
#include "services/tvopsvc/api/rights_requests.h"
#include "services/tvopsvc/api/schedule_connector.h"
#include "services/tvopsvc/api/service_slots.h"
#include "services/tvopsvc/api/submit.h"
#include "services/tvopsvc/api/tvsec_rights.h"
#include "services/tvopsvc/client/client_slots.h"
#include "services/tvopsvc/client/legacy_pipe.h"
#include "services/tvopsvc/jobs/job_engine.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/jobs/log_db.h"
#include "services/tvopsvc/jobs/perf_collector.h"
#include "services/tvopsvc/outside/droka_manager.h"
#include "services/tvopsvc/outside/power_manager.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/queues/restore.h"
#include "services/tvopsvc/service/disk_watch.h"
#include "services/tvopsvc/service/event_types.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/server_manager.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/settings_requests.h"
#include "services/tvopsvc/service/status_pipe.h"
#include "services/tvopsvc/service/trace.h"
#include "services/tvopsvc/service/tunnel_wiring.h"
#if TVO_WITH_EVRELAY
#include "services/tvevrelay/exports.h"
#endif
#if TVO_WITH_ENGINE
#include "services/tvrunner/exports.h"
#endif

namespace opsvc {

namespace {

constexpr DWORD kErrCommunication = 0x60000002;

// Stands in for the engine in a build without one: every start and
// control fails as a machine that cannot be reached.
class NoEngine final : public JobEngine {
 public:
  DWORD ExecJob(const common::TV_JOB_REQUEST&) override { return kErrCommunication; }
  DWORD ExecJob2(const common::TV_JOB_REQUEST&, LONG) override { return kErrCommunication; }
  DWORD JobControl2(const char*, DWORD, DWORD, DWORD) override { return kErrCommunication; }
  DWORD UpdateParameter(const char*) override { return 0; }
  DWORD NotifyJobThrow(const char*, DWORD, DWORD, DWORD) override { return kErrCommunication; }
  DWORD NotifyJobFinish(const char*, DWORD, DWORD, DWORD, DWORD, DWORD, const DWORD*, const char*) override {
    return kErrCommunication;
  }
  DWORD NotifyJobRetry(const char*, DWORD, DWORD, DWORD) override { return kErrCommunication; }
  DWORD NotifyJobExclusive(const char*, DWORD, DWORD, DWORD) override { return kErrCommunication; }
  DWORD NotifyJobResume(const char*, DWORD) override { return kErrCommunication; }
};

}  // namespace

ServiceWiring::ServiceWiring() {
  engine_ = MakeTvrunnerEngine();
  if (!engine_) engine_ = std::make_unique<NoEngine>();
  log_ = std::make_unique<JobLog>(links_);
  db_ = std::make_unique<CTvmLogDB>(links_);
  jobs_ = std::make_unique<JobManager>(links_, *engine_, *log_);
  queues_ = std::make_unique<JobQueueManager>(links_, *jobs_);
  rights_ = std::make_unique<api::TvsecRights>(false);
  lookup_ = std::make_unique<api::TvsecLookup>(false);
  plan_ = std::make_unique<api::PlanGuiConnector>();
  source_ = std::make_unique<api::CoreJobSource>(*queues_, *jobs_);
  control_ = std::make_unique<api::CoreJobControl>(*queues_, *jobs_);
  api::SubmitSettings s;
  s.queues = queues_.get();
  s.jobs = jobs_.get();
  s.links = &links_;
  s.queue_rights = [this](const std::string& server, const std::string& user, const std::string& queue, DWORD* rights) {
    return rights_->CheckQueue(server, user, queue, rights);
  };
  s.queue_control = [] { return Property().values().QueueControl; };
  s.open_wait_event = [](std::string_view name) { return ExclusiveList().OpenWaitEvent(name); };
  s.audit = [](const std::string& user, const std::string& target, const std::string& action,
               const std::string& option) {
    TvAuditWrite(user.c_str(), target.c_str(), action.c_str(), option.c_str());
  };
  s.report_code = [](int index, long number) { ReportCodeEvent(index, number); };
  submitter_ = std::make_unique<api::JobSubmitter>(std::move(s));
  // The API listeners serve before the queue files are restored; until the
  // restore is done a submission waits, so that its number comes from a
  // floor that counts every job still on disk.
  submitter_->HoldSubmissions();
  status_pipe_ = std::make_unique<JobStatusPipe>(*jobs_);
  links_.SetWaiterHook([this](const common::tagTAV_LOGINFO& r) { waiters_.Notify(r); });
  queues_->SetRenumberHooks([this](DWORD old_no, DWORD new_no) { waiters_.Follow(old_no, new_no); },
                            [this](DWORD old_no, DWORD new_no) { waiters_.Unfollow(old_no, new_no); });
  links_.SetJobNoHook([this](DWORD job_no) { waiters_.NumberHandedOut(job_no); });
  links_.SetTunnelHook(
      [this](std::string_view machine, DWORD code, std::string* payload) { return Tunnel(machine, code, payload); });
}

// One TUNNELING exchange with the operation service of another machine
// through the service's own API client; the reply's data replaces the
// payload.
DWORD ServiceWiring::Tunnel(std::string_view machine, DWORD code, std::string* payload) {
  const ServiceValues& p = Property().values();
  api::ClientSettings cs;
  cs.retry = platform::RetrySettings{p.error_retry, p.error_retry_interval_ms, p.use_retry, p.use_retry_interval_ms};
  cs.recv_time_limit_ms = p.recv_time_limit_ms;
  cs.port = ApiPort();
  auto client = std::make_unique<api::TvapiClient>(cs);
  DWORD r = client->SendTunneling(std::string(machine), code, payload->data(), static_cast<DWORD>(payload->size()));
  // The answer carries the whole body again: the manager code, then the
  // payload as the other side's manager left it.
  DWORD n = client->response.DataSize;
  if (r != kErrCommunication && n >= 4 && n <= sizeof client->data)
    payload->assign(reinterpret_cast<const char*>(client->data) + 4, n - 4);
  return r;
}

WORD ServiceWiring::ApiPort() {
  // The port the suite's clients use ([TAVOSocket] Port of the suite INI),
  // else the service entry "tavo" (7011 without one).
  const ServiceValues& p = Property().values();
  platform::IniFile ini(p.suite_ini_path);
  (void)ini.Load(p.suite_ini_path);
  int port = static_cast<int>(ini.GetInt("TAVOSocket", "Port", 0));
  return (port > 0 && port < 65536) ? static_cast<WORD>(port) : 0;
}

ServiceWiring::~ServiceWiring() {
  links_.SetWaiterHook({});
  links_.SetJobNoHook({});
  {
    std::lock_guard g(queues_->mutex());
    queues_->SetRenumberHooks(nullptr, nullptr);
  }
  if (disk_watch_) disk_watch_->Stop();
  StopOutsideParts();
  if (server_manager_) server_manager_->Stop();
  if (tcp_) tcp_->Stop();
  tcp_.reset();
  submitter_->Stop();
  status_pipe_->Stop();
  queues_->Stop();
  jobs_->Stop();
  jobs_->SetLogDB(nullptr);
  db_->Close();
  log_->Close();
}

void ServiceWiring::AddApiHandlers(std::function<void(api::TvapiManagerEx&)> install) {
  extra_handlers_.push_back(std::move(install));
}

DWORD ServiceWiring::InitializeLogFile() {
  const ServiceValues& p = Property().values();
  JobLogSettings s;
  std::string folder(platform::FolderPart(p.job_log_path));
  // The folder setting is CP932; the log is opened under the system's name.
  std::string system;
  if (!folder.empty() && platform::ToSystemPath(folder, &system) == 0) folder = system;
  s.folder = folder.empty() ? ProgramDir() + "/" : folder;
  s.max_job_no = p.opsvc.MaxJobNo;
  s.version = p.product_version;
  s.day_key = p.key_day;
  s.install_folder = p.install_folder;
  s.set_def = p.SetDef != 0;
  bool changed = false;
  DWORD r = log_->Init(&s, &changed);
  if (r != 0) return r;
  if (changed) {
    // The disk could not hold the configured capacity; the service runs
    // with what it got and says so.
    TraceWrite("[InitLogFile] ジョブログの件数を%uに変更", s.max_job_no);
    Property().RecordLogCapacityReduced(s.max_job_no);
    // The setting follows the file, so that the next start opens the log
    // it finds instead of reading its header as damaged.
    platform::RegKey key;
    DWORD e = key.Create(platform::RegRoot::LocalMachine, p.key_initinfo);
    if (e == 0) e = key.SetDword("MaxJobNo", s.max_job_no);
    if (e != 0) {
      ServiceLog("MaxJobNo NOT SAVED (%u)", e);
      ReportErrorLine(static_cast<long>(e), 340);
    } else {
      ServiceLog("MaxJobNo SET TO %u, THE CAPACITY OF THE JOB LOG", s.max_job_no);
    }
  }
  // The job-log database output, when LogDB enables it; a database that
  // cannot be opened is traced and the service runs on with the file.
  db_->SetLibraryPath(ProgramDir() + "/libtvlogdb.so");
  std::string dsn, table, uid, auth;
  DWORD enabled = 0;
  DWORD d = db_->SerializeConfig(true, p.product_key, &dsn, &table, &uid, &auth, &enabled);
  if (d != 0) TraceWrite("[InitLogFile] ログDB初期化失敗 (%u)", d);
  if (db_->IsOpened()) jobs_->SetLogDB(db_.get());
  return 0;
}

DWORD ServiceWiring::CreateQueueManager() {
  // MachineCheckIntervalTime is in seconds; 0 and 0xFFFFFFFF make the
  // checker wait until a machine is added.
  DWORD secs = Property().values().opsvc.MachineCheckIntervalTime;
  const DWORD interval_ms =
      (secs == 0 || secs == 0xFFFFFFFFu) ? secs : std::min<DWORD>(secs, 0xFFFFFFFEu / 1000) * 1000;
  queues_->SetMachineCheckInterval(interval_ms);
  queues_->SetAfterPass([](JobQueueManager& m) {
    if (Property().values().opsvc.CounterEnabled == 1) PublishQueueTable(m);
  });
  // The table follows the queues at every pass while it is switched on.
  queues_->SetKeepPassing([] { return Property().values().opsvc.CounterEnabled == 1; });
  DWORD r = queues_->Start();
  if (r != 0) return r;
  queue_manager_started_ = true;
  log_->SetQueueRoot(queues_->GetQueueDir());
  // Start mode 0x4 clears the job log and with it the files kept at the
  // queue folder root, whose jobs the log no longer knows; the jobs still
  // queued in the queue folders stay and are restored as usual.
  if (delete_queue_files_) {
    if (DWORD e = QueueRestore(*queues_).DeleteRootQueueFiles(); e != 0)
      TraceWrite("[CreateQueueManager] キューフォルダ直下のキューファイル削除失敗 (%u)", e);
    delete_queue_files_ = false;
  }
  return jobs_->Start();
}

api::ManagerOptions ServiceWiring::ApiOptions() {
  ServiceProperty& p = Property();
  api::ManagerOptions o = api::OptionsFromProperty(p);
  o.port = ApiPort();
  // The rights library's group searches differ on a running machine.
  rights_->SetRunningMachine(p.IsRunningMachine());
  lookup_->SetRunningMachine(p.IsRunningMachine());
  o.session.own_name = [this](std::string_view name) { return links_.IsOwnName(name); };
  o.rights = rights_.get();
  o.plan = plan_.get();
  o.listener_failed = [](const char* call, DWORD error, WORD port) {
    if (std::strcmp(call, "bind()") == 0) ServiceLog("TVAPIEX Thread Cannot Start (bind retry timeout)");
    std::string port_text = std::to_string(port);
    if (std::strcmp(call, "socket()") == 0 || std::strcmp(call, "accept()") == 0)
      ServiceReportEvent(kEventError, 0xE000051B, {call, std::to_string(error)});
    else
      ServiceReportEventEx(kEventError, 0xE000051B, static_cast<DWORD>(port_text.size()), port_text.data(),
                           {call, std::to_string(error)});
    // A listener whose socket broke stops the service; one that could not
    // be made fails the start, which stops it.
    if (std::strcmp(call, "accept()") == 0) Controller().SignalStop();
  };
  // A shortage at accept only pauses the listener: the service and its
  // jobs go on, and the operator learns of it once per pause.
  o.accept_paused = [](DWORD error) {
    ServiceLog("TVAPIEX accept paused (error %u): new connections wait", error);
    ServiceReportEvent(kEventError, 0xE000051B, {"accept()", std::to_string(error)});
  };
  o.logon_timed_out = [](const std::string& program) { ServiceReportEvent(kEventWarning, 0xA0000518, {program}); };
  o.env_tool_registry = [](const std::string& user, const std::string& workstation) {
    platform::RegKey key;
    DWORD e = key.Create(platform::RegRoot::LocalMachine, Property().values().key_env);
    if (e != 0) return ReportErrorLine(static_cast<long>(e), 333);
    if ((e = key.SetString("TvEnvUserName", user)) != 0) ReportErrorLine(static_cast<long>(e), 334);
    if ((e = key.SetString("TvEnvCompName", workstation)) != 0) ReportErrorLine(static_cast<long>(e), 335);
  };
  o.log = [](const std::string& line) {
    TraceWrite("%s", line.c_str());
    // Refused callers (no credential, another user named, no right) stay
    // in the service log whatever the trace setting.
    if (line.find("refused") != std::string::npos) ServiceLog("%s", line.c_str());
  };
  return o;
}

void ServiceWiring::InstallHandlers(api::TvapiManagerEx& m) {
  auto audit = [](const std::string& user, const std::string& target, const std::string& action,
                  const std::string& option) {
    TvAuditWrite(user.c_str(), target.c_str(), action.c_str(), option.c_str());
  };
  control_->SetSubmitter(submitter_.get());
  api::InstallJobHandlers(m, source_.get(), &waiters_, control_.get(), audit);
  api::InstallSubmitHandler(m, submitter_.get());
  // The jobs' saved standard output, from the standard-output folder.
  api::FileOptions files;
  std::string folder(links_.StdOutPath());
  if (!folder.empty() && platform::ToLocalPath(folder, &files.stdout_folder) != 0) files.stdout_folder = folder;
  files.current_job_no = [this](DWORD job_no) { return waiters_.Current(job_no); };
  api::InstallFileHandlers(m, source_.get(), std::move(files));
  api::InstallUserInfoHandlers(m, lookup_.get(), Property().values().product_key);
  api::QueryCore queries;
  queries.queues = queues_.get();
  queries.jobs = jobs_.get();
  queries.queue_rights = [this](const std::string& server, const std::string& user, const std::string& queue,
                                DWORD* rights) { return rights_->CheckQueue(server, user, queue, rights); };
  api::InstallQueryHandlers(m, std::move(queries));
  const ServiceValues& p = Property().values();
  api::AdminCore admin;
  admin.queues = queues_.get();
  admin.jobs = jobs_.get();
  admin.audit = audit;
  admin.nqs_connector = p.nqs_connector;
  admin.release_exclusive = [](const std::string& name) { return ExclusiveList().Release(name); };
  admin.clear_exclusives = [] { return ExclusiveList().Clear(); };
  admin.service_log = [](const std::string& line) { ServiceLog("%s", line.c_str()); };
  api::InstallAdminHandlers(m, std::move(admin));
  api::RightsRequestsCore rights;
  rights.product_key = p.product_key;
  char machine[64] = {};
  if (GetLocalMachineName(Property(), machine, sizeof machine)) rights.machine_name = machine;
  rights.running_machine = Property().IsRunningMachine();
  rights.audit = audit;
  api::InstallRightsRequestHandlers(m, std::move(rights));
  SettingsRequestsCore settings;
  settings.audit = audit;
  settings.jobs_running = [this] { return !jobs_->IsEmpty(); };
  settings.change_job_log = [this](const std::string& folder, DWORD* capacity) -> DWORD {
    if (!log_->IsOpened()) return 0x60000036;
    std::string local;
    if (platform::ToSystemPath(folder, &local) != 0) local = folder;
    return log_->file().Change(local.c_str(), capacity, Property().values().product_version.c_str());
  };
  settings.updates = client::MakeSettingsUpdateLinks(jobs_.get(), queues_.get());
  InstallSettingsRequestHandlers(m, std::move(settings));
  api::ScheduleRequestOptions schedules;
  if (!p.install_folder.empty()) schedules.spool_folder = platform::JoinPath(p.install_folder, "TEMP");
  api::InstallScheduleHandlers(m, std::move(schedules));
  InstallTunnel(m);
  for (auto& install : extra_handlers_) install(m);
}

void ServiceWiring::StartDiskWatch() {
  std::vector<std::string> folders = SubmissionFolders(Property().values().install_folder, queues_->GetQueueDir());
  disk_watch_ = std::make_unique<FreeSpaceWatch>(
      std::move(folders), [](bool full, const std::string& folder, std::uint64_t available) {
        const std::string bytes = std::to_string(available);
        const std::string shown = platform::Cp932FromSystem(folder);  // both logs are CP932
        if (full) {
          ServiceLog("DISK OF %s FULL (%s BYTES FREE): SUBMISSIONS ARE REFUSED", shown.c_str(), bytes.c_str());
          ServiceReportEvent(kEventError, 0xE0000714, {shown, bytes});
        } else {
          ServiceLog("DISK OF %s HAS ROOM AGAIN (%s BYTES FREE)", shown.c_str(), bytes.c_str());
          ServiceReportEvent(kEventInformation, 0x60000715, {shown, bytes});
        }
      });
  disk_watch_->Start(kDiskWatchIntervalMs);
}

void ServiceWiring::MarkOwnMachinesRunning() {
  std::vector<std::string> own;
  {
    MachineIterator it(*queues_);
    while (JobMachine* m = it.Next())
      if (links_.IsOwnName(m->name())) own.push_back(m->name());
  }
  for (const std::string& name : own)
    queues_->SetMachineState(name.c_str(), common::kMachineRunning, links_.ServiceMode());
}

void ServiceWiring::TerminateJobs(LONG exit_code, const std::string& machine) {
  const char* name = machine.empty() ? nullptr : machine.c_str();
  DWORD code = static_cast<DWORD>(exit_code);
  QueueControl(*queues_).ControlAllJobs(name, common::kJobControlWithCode, code);
  jobs_->ControlJobs(kElemTerminating, common::kJobControlWithCode, code, name);
}

void ServiceWiring::Install(ServiceParts& parts) {
  parts.initialize_job_control = [](DWORD* nqs_link) {
#if TVO_WITH_ENGINE
    TvInitializeJobControl(nqs_link);
#else
    (void)nqs_link;
#endif
  };
  parts.initialize_log_file = [this] { return InitializeLogFile(); };
#if TVO_WITH_EVRELAY
  // The event relay reads its settings and writes its traces beside ours.
  parts.start_event_relay = [](int master, DWORD nqs_link, char connector) {
    evrelay::SetHostFolder(ProgramDir());
    TavoStartEventManage(master, static_cast<int>(nqs_link), connector);
  };
  parts.stop_event_relay = [] { TavoStopEventManage(); };
#endif
  parts.initialize_security = [] { TavUnlockSecurity(); };
  parts.set_queue_paths = [this](const std::string& key, const std::string& folder) {
    queues_->SetPaths(key, folder);
    jobs_->SetRecordFolder(common::JobProcessFolder(folder));
    // The ties of jobs renumbered by earlier runs, before the API listens.
    if (!folder.empty())
      waiters_.KeepTiesIn(platform::JoinPath(folder, api::kJobTieFileName), [](const std::string& line) {
        TraceWrite("%s", line.c_str());
        if (line.find("ignored") != std::string::npos) ServiceLog("%s", line.c_str());
      });
  };
  parts.clear_job_log = [this]() -> DWORD {
    if (!log_->IsOpened()) return 6;
    return log_->file().Clear(Property().values().product_version.c_str());
  };
  parts.delete_queue_files = [this] { delete_queue_files_ = true; };
  parts.convert_log_date_registry = [] {
    const ServiceValues& p = Property().values();
    if (DWORD e = ConvertLogDateRegistry(p.product_key, p.key_day); e != 0)
      TraceWrite("[ConvertLogDateRegistry] 旧日付キーの削除失敗 (%u)", e);
  };
  parts.close_log_file = [this] { log_->Close(); };
  parts.close_log_db = [this] {
    jobs_->SetLogDB(nullptr);
    db_->Close();
    db_->Uninitialize();
  };

  parts.create_queue_manager = [this] { return CreateQueueManager(); };
  api::AttachTcpApi(
      parts, &tcp_, [this] { return ApiOptions(); }, [this](api::TvapiManagerEx& m) { InstallHandlers(m); });
  // The start-up jobs wait for the listener: event 0 when it accepts, 1
  // when it could not be made.
  auto start_tcp = parts.start_tcp_api;
  parts.start_tcp_api = [start_tcp]() -> DWORD {
    DWORD r = start_tcp();
    Controller().SetStartupSyncEvent(r == 0 ? 0 : 1);
    return r;
  };
  // The client pipe: each connection's session logs on to this server's
  // API port as the pipe peer.
  client::AttachClientPipe(parts, &client_pipe_, [this] {
    client::ClientPipeOptions o = client::ClientPipeOptionsFromProperty(Property());
    client::AddJobLinks(&o, jobs_.get(), queues_.get());
    o.api.port = ApiPort();
    o.log = [](const std::string& line) { TraceWrite("%s", line.c_str()); };
    return o;
  });
  // The legacy API pipe: each record is carried to this server's API port
  // for the pipe's peer.
  auto legacy = std::make_shared<std::unique_ptr<client::TvapiManager>>();
  parts.start_legacy_api_pipe = [legacy](bool parallel) -> DWORD {
    client::ClientPipeOptions c = client::ClientPipeOptionsFromProperty(Property());
    client::LegacyPipeOptions o;
    o.api_target = c.api_target;
    o.configured_server = c.configured_server;
    o.api = c.api;
    o.api.port = ApiPort();
    o.nqs_connector = c.nqs_connector;
    o.limits = c.limits;
    o.parallel = parallel;
    o.log = [](const std::string& line) { TraceWrite("%s", line.c_str()); };
    auto m = std::make_unique<client::TvapiManager>(o);
    DWORD e = m->Start();
    if (e == 0) *legacy = std::move(m);
    return e;
  };
  parts.stop_legacy_api_pipe = [legacy] { legacy->reset(); };
  parts.restore_queue_files = [this](DWORD start_mode, DWORD control, DWORD save_days) {
    // Jobs whose process outlived the last run are taken back first, so
    // that their queue files come back as the started jobs they are.
    QueueRestore restore(*queues_);
    restore.SetAdoptedJobs(jobs_->AdoptJobs());
    restore.RestoreQueueFiles(start_mode, control, save_days);
    restore.SetAdoptedJobs({});
    jobs_->WatchAdoptedJobs();
  };
  parts.restore_failover_queue_files = [this](const std::string& own, DWORD control, DWORD save_days) {
    QueueRestore(*queues_).RestoreFailoverQueueFiles("FO", own.c_str(), control, save_days);
  };
  parts.start_queue_dispatcher = [this]() -> DWORD {
    // This computer's own machine runs the service: mark it before the
    // first pass, so that pass does not meet it as stopped while the
    // checker's first round is still under way.
    MarkOwnMachinesRunning();
    submitter_->OpenSubmissions();
    // The jobs running on other machines are taken back: their notices
    // now find them (refused before, so that their machines send again).
    jobs_->OpenRemoteNotices();
    queues_->ResumeDispatcher();
    StartDiskWatch();
    return 0;
  };

  InstallMachineParts(parts);
  InstallOutsideParts(parts);
  InstallStartupParts(parts);
  parts.start_job_status_pipe = [this] {
    // A running machine restores no queue files: its submissions go on.
    submitter_->OpenSubmissions();
    if (!queue_manager_started_) jobs_->Start();  // running machine: no queue manager
    status_pipe_->Start();
  };
  parts.stop_job_status_pipe = [this] {
    status_pipe_->Stop();
    jobs_->Stop();
  };

  parts.shutdown_job_queues = [this] { queues_->CloseAllQueues(); };
  parts.terminate_jobs = [this](LONG exit_code, const std::string& machine) { TerminateJobs(exit_code, machine); };
  parts.known_machines = [this] {
    std::vector<std::string> names;
    MachineIterator it(*queues_);
    while (JobMachine* m = it.Next()) names.push_back(m->name());
    return names;
  };
  parts.running_job_count = [this] { return static_cast<std::size_t>(jobs_->GetCount()); };
  parts.stop_queue_manager = [this] {
    if (disk_watch_) disk_watch_->Stop();
    submitter_->Stop();
    queues_->Stop();
  };
}

ServiceWiring& InstallServiceWiring() {
  // Lives until the process ends, as the controller does.
  static ServiceWiring* wiring = [] {
    auto* w = new ServiceWiring();
    w->Install(Controller().parts());
    return w;
  }();
  return *wiring;
}

}  // namespace opsvc
