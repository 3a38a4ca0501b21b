/*
 * Runs the service's whole life on one controller thread: initialise, start the parts of the
 * machine's role and the common ones, wait for the stop event, then stop and uninitialise. Start
 * creates the events before the thread, and Run reports back through them: started_ when the start
 * has ended either way, done_ as its last act. Other threads steer it through stop_ and the atomic
 * mode_, which is read again while stopping. Parts are optional callbacks, so a call is guarded by
 * a test for an empty slot. A nonzero code from a start step leads Run to undo what was begun.
 */
#include "services/tvopsvc/service/main_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "libs/tvevmsg/tvevmsg.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/console_control.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/thread_retry.h"
#include "services/tvopsvc/service/trace.h"

namespace opsvc {

namespace {

constexpr char kStopEventName[] = "TAVO_TVLS_STOP_EVENT";

// Any value other than kModeFailover is shown as normal mode.
const char* ModeText(DWORD mode) { return mode == kModeFailover ? "Quorin連携" : "通常"; }

// A plain function, since the audit log takes a function and a context pointer; the context is the
// manager that Run registered.
void StopFromAuditLog(void* context) { static_cast<MainManager*>(context)->SignalStop(); }

// Copies a file in blocks of up to 64 KiB and replaces the target's content. It returns 0 only
// after fsync has succeeded, which matters because the caller may clear the source log right
// afterwards.
DWORD CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return platform::Win32FromErrno(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // The code is taken before close, which may change errno.
    DWORD e = platform::Win32FromErrno(errno);
    ::close(in);
    return e;
  }
  char buf[65536];
  DWORD rc = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read broken off by a signal has moved no data, so it is simply repeated.
      if (errno == EINTR) continue;
      rc = platform::Win32FromErrno(errno);
      break;
    }
    if (::write(out, buf, static_cast<std::size_t>(n)) != n) {
      rc = platform::Win32FromErrno(errno);
      break;
    }
  }
  if (rc == 0 && ::fsync(out) != 0) rc = platform::Win32FromErrno(errno);
  ::close(in);
  ::close(out);
  return rc;
}

}  // namespace

MainManager::MainManager() = default;

// A joinable thread_ still uses this object, so the stop is signalled and the thread joined before
// the members go away.
MainManager::~MainManager() {
  if (thread_.joinable()) {
    SignalStop();
    thread_.join();
  }
}

MainManager& Controller() {
  // Allocated once and never deleted, so no destructor runs for it during the process's exit while
  // other threads may still hold the reference.
  static MainManager* m = new MainManager();
  return *m;
}

// The events, ended_ and mode_ are all set before the thread is created, because Run uses them
// from its first steps on. The slots in parts_ must be filled by then too.
DWORD MainManager::Start(DWORD mode) {
  // Both Run and Wait wait for this event, so it has to stay set once signalled instead of
  // releasing a single waiter.
  stop_ = platform::CreateEvent(true, false, kStopEventName);
  if (!stop_) {
    DWORD e = platform::GetLastError();
    TraceWrite("[MainManager] *** Err *** 停止イベントの作成に失敗 errno=%u", e);
    return e;
  }
  stop_.Reset();  // an event left signalled by an earlier controller
  done_ = platform::CreateEvent(true, false);
  started_ = platform::CreateEvent(true, false);
  ended_ = false;
  mode_ = mode;
  TraceWrite("[MainManager] MainManager Start code=%s", ModeText(mode));
  DWORD rc = CreateThreadRetry(&thread_, [this](std::stop_token) { Run(); });
  if (rc != 0) {
    TraceWrite("[MainManager] *** Err *** Workerスレッドの作成に失敗 errno=%u", rc);
    ServiceLog("*** Err *** Create WorkerThread");
  }
  return rc;
}

// Does nothing before Start has created the event. Repeated calls are harmless, since the event
// just stays set.
void MainManager::SignalStop() {
  if (stop_) stop_.Set();
}

// Without a Start there is nothing to wait for and the answer is true. True does not mean success:
// a failed start sets the event as well, so the caller has to look at ended() and result().
bool MainManager::WaitStarted(DWORD timeout_ms) {
  if (!started_) return true;
  return platform::WaitForSingleObject(started_, timeout_ms) == platform::WAIT_OBJECT_0;
}

bool MainManager::Wait(DWORD timeout_ms) {
  if (!stop_ || !done_) return true;  // nothing was started: never spin
  // The time-out counts only from the stop signal, not from the call. A failed start signals the
  // stop itself, so this wait ends in that case too.
  platform::WaitForSingleObject(stop_, platform::kInfinite);
  if (platform::WaitForSingleObject(done_, timeout_ms) != platform::WAIT_OBJECT_0) return false;
  // The controller has set done_ as its last step: joining it takes no
  // time, and no ended thread is left behind at the process's exit.
  std::lock_guard<std::mutex> lock(join_mu_);
  // Two callers may get here together: the lock lets one join, and the other then finds the thread
  // no longer joinable. The id check keeps the controller from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

// Returns the previous mode. The controller reads mode_ again when it stops, so a change made
// while the service runs decides the exit code of the ended jobs and the mode sent in the stop
// notices.
DWORD MainManager::SetMode(DWORD mode) { return mode_.exchange(mode); }

void MainManager::SetStartupSyncEvent(int index) {
  if (index != 0 && index != 1) {
    TraceWrite("*** Err *** 同期イベント通知で無効なインデックスが指定された[INDEX=%d]", index);
    return;
  }
  // The events exist only between Initialize and Uninitialize; outside that time the short circuit
  // skips Set and the trace reports a failure.
  bool ok = sync_[index] && sync_[index].Set();
  TraceWrite("[MainManager] 同期イベント[%d]の通知 %s", index, ok ? "成功" : "失敗");
}

void MainManager::Step(const char* name) { ServiceLog("%s", name); }

// Returns has unchanged, so callers can use it as the condition for the start itself. A missing
// part is no error; its step name goes to absent_ for LogAllStarted.
bool MainManager::Present(const char* step, bool has) {
  if (has) {
    Step(step);
    return true;
  }
  ServiceLog("%s: NOT PART OF THIS SERVICE", step);
  TraceWrite("[MainManager] %s: NOT PART OF THIS SERVICE", step);
  absent_.emplace_back(step);
  return false;
}

void MainManager::LogAllStarted(const char* what) {
  if (absent_.empty()) {
    TraceWrite("[MainManager] ALL %s STARTED", what);
    ServiceLog("ALL %s STARTED", what);
    return;
  }
  std::string list;
  // Two missing parts "A" and "B" give "A, B": the separator goes in front of each name but the
  // first.
  for (const std::string& a : absent_) list += (list.empty() ? "" : ", ") + a;
  TraceWrite("[MainManager] %s STARTED WITHOUT: %s", what, list.c_str());
  ServiceLog("%s STARTED WITHOUT: %s", what, list.c_str());
}

// Joins the texts of the set bits in table order, each with its trailing blank. 0x6 gives the
// backup text followed by the log clear text; bits outside the table add nothing, so 0x20 alone
// gives an empty string.
std::string MainManager::StartModeText(DWORD start_mode) {
  if (start_mode == 0) return "通常";
  static const struct {
    DWORD bit;
    const char* text;
  } kBits[] = {{0x1, "ジョブ番号クリア "},
               {0x2, "ログファイルバックアップ "},
               {0x4, "ログファイルクリア "},
               {0x8, "ジョブキューファイル削除 "},
               {0x10, "標準出力ファイル削除 "}};
  std::string s;
  for (auto& b : kBits) {
    if (start_mode & b.bit) s += b.text;
  }
  return s;
}

// The body of the controller thread. Its three outcomes (failed initialisation, failed role start,
// normal stop) all meet at the end, where the result is stored and the waiters are released.
void MainManager::Run() {
  DWORD result = 0;
  Step("START OF CONTROLER");
  // Set before the audit log starts, so that a stop it asks for finds its target from the
  // beginning.
  TvAuditSetStopHandler(&StopFromAuditLog, this);
  TvAuditStart();
  Step("INITIALIZE");
  DWORD rc = Initialize();
  if (rc != 0) {
    ServiceLog("*** Err *** INITIALIZE");
    TraceWrite("[MainManager] *** Err *** Workerスレッドの初期化に失敗 ret=%d", static_cast<int>(rc));
    Step("UNINITIALIZE");
    Uninitialize();
    // Wait blocks on stop_ without limit first, so a start that failed by itself must signal it or
    // the waiting caller would never get to done_.
    SignalStop();
    result = rc;
  } else {
    Step("START THREADS");
    // LogAllStarted names what is in absent_, so the list has to be empty before the role's parts
    // are gone through.
    absent_.clear();
    rc = Property().IsRunningMachine() ? StartRunningMachineThreads() : StartServerThreads();
    if (rc != 0) {
      ServiceLog("*** Err *** Func TAVO_Server or JOB_Server");
      TraceWrite("[MainManager] *** Err *** TAVOサーバ/JOBサーバ機能の開始に失敗 ret=%d", static_cast<int>(rc));
      // What the failed start had begun is stopped again (every stop slot
      // copes with a part that never started), so that no listener, thread
      // or open job log outlives a service that reports itself stopped.
      Step("STOP THREADS");
      if (Property().IsRunningMachine()) {
        StopRunningMachineThreads();
      } else {
        StopServerThreads();
      }
      Step("UNINITIALIZE");
      Uninitialize();
      SignalStop();
      result = rc;
    } else {
      StartCommonThread();
      Step("REPORT STARTED");
      const ServiceValues& p = Property().values();
      ServiceReportEventEx(kEventInformation, 0x600004B3, static_cast<DWORD>(p.product_version.size()),
                           p.product_version.data(), {kDisplayName, StartModeText(p.start_mode)});
      TvAuditWrite("", "", "TavoWatchサービス開始", "");
      // Set only after the common parts are up and the start is reported, so WaitStarted cannot
      // return true between the role's parts and the common ones.
      started_.Set();
      Step("WAIT STOP EVENT");
      // A stop signalled during the start is not looked at until here. The event is still set
      // then, so the wait returns at once and the parts are stopped in the normal order.
      platform::WaitForSingleObject(stop_, platform::kInfinite);
      Step("CATCH THE STOP EVENT");
      TvAuditWrite("", "", "TavoWatchサービス停止", "");
      TvAuditEnd();
      Step("STOP THREADS");
      if (Property().IsRunningMachine()) {
        StopRunningMachineThreads();
      } else {
        StopServerThreads();
      }
      // The common listeners are stopped after the role's parts, though they were also started
      // after them; this is not a mirror of the start.
      StopCommonThread();
      Step("UNINITIALIZE");
      Uninitialize();
      Step("REPORT STOPPED");
      ServiceReportEvent(kEventInformation, 0x600004B4, {kDisplayName});
    }
  }
  Step("END OF CONTROLER");
  // Takes the pointer to this manager back from the audit log before the controller reports that
  // it has ended.
  TvAuditSetStopHandler(nullptr, nullptr);
  // The result and the flag are stored before the events are set, so a thread released by started_
  // or done_ already reads the final values.
  result_ = result;
  ended_ = true;
  started_.Set();  // a failed start has ended too
  done_.Set();
}

// Runs the set-up steps in order and returns the first code that must fail the start. Steps whose
// slot returns nothing cannot fail it, and an error from registering the event texts is only
// logged. Run calls Uninitialize after a failure, so nothing is undone here.
DWORD MainManager::Initialize() {
  // The texts of the suite's event ids, so that the entries read as text.
  if (DWORD e = tvevmsg::Register(); e != 0) ServiceLog("EVENT MESSAGES NOT REGISTERED (%u)", e);
  const ServiceValues& p = Property().values();
  Step("INITIALIZE PROPERTY");
  DWORD rc = Property().InitializeProperty();
  if (rc != 0) return rc;
  if (p.set_error_mode) {
    // Nothing here raises error boxes; the step is kept for the log.
    Step("INITIALIZE ERROR MODE");
  }
  for (int i = 0; i < 2; ++i) {
    DWORD err = 0;
    // api_retry counts the repeats, not the tries: 3 allows up to 4 attempts, with a pause after
    // each failed one.
    for (DWORD attempt = 0; attempt <= p.api_retry; ++attempt) {
      sync_[i] = platform::CreateEvent(true, false);
      if (sync_[i]) break;
      err = platform::GetLastError();
      TraceWrite("[MainManager] 同期イベント[%d]の作成に失敗 (err=%u)", i, err);
      std::this_thread::sleep_for(std::chrono::milliseconds(p.api_retry_interval_ms));
    }
    if (!sync_[i]) {
      ServiceLog("*** Err *** CREATE SYNC EVENT[%d] (%u)", i, err);
      TraceWrite("[MainManager] *** Err *** 同期イベント[%d]の作成に失敗 (err=%u)", i, err);
      ServiceReportEvent(kEventError, 0xE00005DD, {"CreateEvent()", std::to_string(err)});
      // The caller takes 0 for success, so a failure that left no error code is given one.
      return err != 0 ? err : platform::ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  Step("INITIALIZE JOB CONTROL");
  if (parts_.initialize_job_control) {
    // The slot takes the flag by pointer and may change it. It works on a local copy, which is
    // then stored through SetNqsLink for the relay start that reads p.nqs_link later.
    DWORD link = p.nqs_link;
    parts_.initialize_job_control(&link);
    Property().SetNqsLink(link);
  }
  Step("INITIALIZE LOG FILE");
  if (parts_.initialize_log_file) {
    rc = parts_.initialize_log_file();
    if (rc != 0) return rc;
  }
  Step("INITIALIZE SECURITY");
  if (parts_.initialize_security) parts_.initialize_security();
  Step("SET PATH TO JOB QUEUE MANAGER");
  if (parts_.set_queue_paths) parts_.set_queue_paths(p.product_key, p.install_folder);
  Step("CONVERT TAVOPANEL REGISTORY");
  if (parts_.convert_panel_registry) parts_.convert_panel_registry();
  Step("CONVERT LOG DATE REGISTORY");
  if (parts_.convert_log_date_registry) parts_.convert_log_date_registry();
  Step("PROCESS SERVICE START MODE");
  rc = ProcessServiceStartMode(p.start_mode);
  if (rc != 0) return rc;
  Step("ALLOCATE CONSOLE");
  Step("SET CONSOLE CTRL HANDLER");
  // The handler keeps this pointer, so the manager has to live as long as console events can
  // arrive.
  InstallConsoleCtrlHandler([this](DWORD event) {
    if (event == kCtrlLogoff) {
      OnLogoff();
    } else {
      // A foreground run has no other way to be stopped: the console's
      // interrupt and the system's termination request stop it cleanly.
      TraceWrite("[MainManager] コンソールイベント(%u)による停止", event);
      SignalStop();
    }
  });
  if (p.exception_handler) {
    Step("SET EXCEPTION HANDLER");
    InstallCrashFilter();
  }
  return 0;
}

// Also called after an initialisation that stopped halfway, so it must cope with sync events that
// were never created; only existing ones are traced.
void MainManager::Uninitialize() {
  Step("UNINITIALIZE LOG DB");
  if (parts_.close_log_db) parts_.close_log_db();
  Step("CLOSE LOG FILE");
  if (parts_.close_log_file) parts_.close_log_file();
  for (int i = 0; i < 2; ++i) {
    if (sync_[i]) TraceWrite("[MainManager] 同期イベント[%d]のクローズ", i);
    sync_[i].Close();
  }
}

// Works through the bits in the order 0x2, 0x4, 0x10 and returns at the first failure. The order
// matters for 0x6: the log is copied before it is cleared, and a failed copy returns early and
// leaves the log as it was.
DWORD MainManager::ProcessServiceStartMode(DWORD start_mode) {
  const ServiceValues& p = Property().values();
  if (start_mode & 0x2) {
    std::string path = p.job_log_path;
    std::size_t sep = path.find_last_of('/');
    std::size_t dot = path.find_last_of('.');
    // Only a dot after the last slash starts an extension. "/a/job.log" becomes "/a/job.BAK",
    // while "/a.d/joblog" has its dot in the folder name and becomes "/a.d/joblog.BAK".
    std::string bak = (dot != std::string::npos && (sep == std::string::npos || dot > sep))
                          ? path.substr(0, dot) + ".BAK"
                          : path + ".BAK";
    if (::access(path.c_str(), F_OK) == 0) {  // no log yet: nothing to keep
      DWORD rc = CopyFile(path, bak);
      if (rc != 0) return rc;
    }
  }
  if (start_mode & 0x4) {
    if (parts_.clear_job_log) {
      DWORD rc = parts_.clear_job_log();
      if (rc != 0) {
        ReportCodeEvent(2, static_cast<long>(rc), p.job_log_path);
        return rc;
      }
    }
    // Belongs to bit 0x4 as well, and runs even when no clear_job_log slot is set, but not after a
    // clear that failed.
    if (parts_.delete_queue_files) parts_.delete_queue_files();
  }
  if (start_mode & 0x10) {
    std::string dir;
    if (platform::ToSystemPath(common::FieldText(p.opsvc.StdOutPath), &dir) != 0) return -1;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return static_cast<DWORD>(-1);
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
      // The engine's kept outputs ("%08x.tmp") and files of the older
      // "_TVM" form; anything else in the folder is not the engine's.
      const std::string_view name = e->d_name;
      unsigned long job_no = 0;
      // Eight hex digits and ".tmp" make 12 characters, as in "0000002a.tmp" for job 42. The
      // length test comes first, so names of other lengths are left to the "_TVM" test.
      const bool kept = name.size() == 12 && common::JobOfKeptOutputFile(name, &job_no);
      if (!kept && name.substr(0, 4) != "_TVM") continue;
      // One file that cannot be deleted does not end the loop; the rest are still removed, and the
      // failure is returned after the folder is closed.
      if (::unlink(platform::JoinPath(dir, e->d_name).c_str()) != 0) ok = false;
    }
    ::closedir(d);
    if (!ok) return static_cast<DWORD>(-1);
  }
  return 0;
}

// Starts the server role's parts and returns at the first one that fails, leaving those already
// running to StopServerThreads. Parts checked with Present may be missing and are then listed at
// the end; the others just log their step.
DWORD MainManager::StartServerThreads() {
  const ServiceValues& p = Property().values();
  if (p.SM == 0 || p.SM == 1) {
    bool caches = Present("START USER CACHE MANAGER", static_cast<bool>(parts_.start_user_caches));
    // One slot starts all three cache parts, so its absence puts all three step names on the list.
    Present("START GROUP CACHE MANAGER", caches);
    Present("START CACHE LISTENER", caches);
    if (caches) {
      DWORD rc = parts_.start_user_caches();
      if (rc != 0) {
        ServiceLog(rc == kCacheGroupFailed      ? "FAILED TO START GROUP CACHE MANAGER"
                   : rc == kCacheListenerFailed ? "FAILED TO START CACHE LISTENER"
                                                : "FAILED TO START USER CACHE MANAGER");
        // The service log line tells which cache part failed; the caller gets 255 for each of
        // them.
        return 255;
      }
    }
  }
  Step("CREATE JOB QUEUE MANAGER");
  if (parts_.create_queue_manager) {
    DWORD rc = parts_.create_queue_manager();
    if (rc != 0) {
      ServiceLog("FAILED TO CREATE JOB QUEUE MANAGER (%u)", rc);
      return rc;
    }
  }
  // AutoJobInfo is tested first, so a collector switched off by that setting is not listed as
  // missing.
  if (p.opsvc.AutoJobInfo == 0 &&
      Present("START PERFORMANCE COLLECTOR", static_cast<bool>(parts_.performance_collector))) {
    // The thread gets its own copy of the function and so does not read parts_ while it runs. The
    // value the collector returns is dropped.
    auto body = parts_.performance_collector;
    DWORD rc = CreateThreadRetry(&collector_, [body](std::stop_token st) { body(st); });
    if (rc != 0) {
      ServiceLog("FAILED TO START PERFORMANCE COLLECTOR (ERRORCODE = %u)", rc);
      return rc;
    }
  }
  if (Present("START EVENT DISPATCHER (MASTER)", static_cast<bool>(parts_.start_event_relay)))
    parts_.start_event_relay(1, p.nqs_link, p.nqs_connector);
  if (Present("START TVAPI LISTENER", static_cast<bool>(parts_.start_legacy_api_pipe)))
    TraceWrite(p.tvapi_multi ? "TVAPI-SVパラレルモード" : "TVAPI-SVシリアルモード");
  // Tested apart from Present because a failure here ends the start; whatever nonzero code the
  // slot gives, the caller sees ERROR_GEN_FAILURE.
  if (parts_.start_legacy_api_pipe && parts_.start_legacy_api_pipe(p.tvapi_multi) != 0) {
    ServiceLog("FAILED TO START TVAPI LISTENER");
    return platform::ERROR_GEN_FAILURE;
  }
  if (parts_.start_tcp_api) {
    DWORD rc = parts_.start_tcp_api();
    if (rc != 0) {
      ServiceLog("FAILED TO START TVAPIEX LISTENER");
      return rc;
    }
  }
  Step("START CLIENT LISTENER");
  if (parts_.start_client_pipe) {
    DWORD rc = parts_.start_client_pipe();
    if (rc != 0) {
      ServiceLog("FAILED TO START CLIENT LISTENER");
      return rc;
    }
  }
  Step("DETECT SUSPENDED JOB");
  // Both restore steps come before the dispatcher is started, so it begins with the saved jobs
  // already handed back.
  if (parts_.restore_queue_files) {
    parts_.restore_queue_files(p.start_mode, p.opsvc.QueueJobControl, p.opsvc.QueueJobSaveDay);
  }
  Step("DETECT FAILOVER SUSPENDED JOB");
  if (parts_.restore_failover_queue_files) {
    std::vector<MachineName> names;
    OwnNames().CopyTo(&names);
    // Called once for each name this computer answers to, as the failover files are looked up by
    // name.
    for (const MachineName& n : names) {
      parts_.restore_failover_queue_files(n.str(), p.opsvc.QueueJobControl, p.opsvc.QueueJobSaveDay);
    }
  }
  Step("START JOBQUEUE MANAGER");
  if (parts_.start_queue_dispatcher) {
    DWORD rc = parts_.start_queue_dispatcher();
    if (rc != 0) {
      ServiceLog("FAILED START JOBQUEUE MANAGER (%u)", rc);
      return rc;
    }
  }
  if (Present("DETECT STARTUP JOB",
              static_cast<bool>(parts_.run_startup_jobs) && static_cast<bool>(parts_.detect_startup_folders))) {
    DWORD found_bits = parts_.detect_startup_folders();
    bool found = false;
    DWORD kind = 0;
    // 0x6 covers the two "startup\tebu" folders, the ones that depend on how the machine was
    // switched on. With bits 0x1 alone the question is skipped and the jobs are submitted with
    // kind 0; with 0x5 and a found kind 2 they get 2.
    if ((found_bits & 0x6) != 0 && parts_.previous_power_on)
      parts_.previous_power_on(p.install_folder, p.StartUpType, &found, &kind);
    if (found_bits != 0) {
      DWORD rc = parts_.run_startup_jobs(found ? kind : 0);
      if (rc != 0) return rc;
    }
  }
  LogAllStarted("TAVO SERVER'S THREADS");
  return 0;
}

// The counterpart of StartServerThreads for a running machine: no caches, queue or dispatcher, but
// a notice to the server. The notice comes last, when the listeners of this role are already up.
DWORD MainManager::StartRunningMachineThreads() {
  const ServiceValues& p = Property().values();
  if (Present("START EVENT DISPATCHER (SLAVE)", static_cast<bool>(parts_.start_event_relay)))
    parts_.start_event_relay(0, p.nqs_link, p.nqs_connector);
  Step("START CLIENT LISTENER (FOR LAUNCHER)");
  // Has to come before the client listener is started, so that the listener starts with the
  // setting already changed.
  Property().TurnOffOldPipes();
  if (parts_.start_client_pipe) {
    DWORD rc = parts_.start_client_pipe();
    if (rc != 0) {
      TraceWrite("クライアント管理起動失敗 (%u)", rc);
      return rc;
    }
  }
  Step("START TVAPIEX LISTENER");
  if (parts_.start_tcp_api) {
    DWORD rc = parts_.start_tcp_api();
    if (rc != 0) {
      ServiceLog("FAILED TO START TVAPIEX LISTENER");
      return rc;
    }
  }
  LogAllStarted("JOB SERVER'S THREADS");
  Step("NOTIFY READY TO TAVO SERVER");
  TraceWrite("マシン\"%s\"のサービス起動通知 -> TAVOサーバ=\"%s\" モード=%s", p.local_machine_name, p.server_name,
             ModeText(mode_));
  if (parts_.notify_started) {
    if (p.notify_vcom_start) {
      TraceWrite("全マシン名について、起動を通知");
      std::vector<MachineName> names;
      OwnNames().CopyTo(&names);
      for (const MachineName& n : names) parts_.notify_started(n.str(), mode_);
    } else {
      TraceWrite("実マシン名についてのみ、起動を通知");
      parts_.notify_started(p.local_machine_name, mode_);
    }
  }
  Step("NOTIFIED READY TO TAVO SERVER");
  return 0;
}

// These slots return nothing, so a common part cannot fail the start; a missing one only shows in
// the log.
void MainManager::StartCommonThread() {
  // Drops the names kept for the role's parts, which have been logged already; otherwise they
  // would appear again under the common threads.
  absent_.clear();
  if (Present("START DR-OKA LISTENER", static_cast<bool>(parts_.start_droka_listener))) parts_.start_droka_listener();
  if (Present("START TVRUNNER LISTENER", static_cast<bool>(parts_.start_job_status_pipe)))
    parts_.start_job_status_pipe();
  if (Present("START INTER-SERVER LISTENER", static_cast<bool>(parts_.start_server_pipe))) parts_.start_server_pipe();
  if (Present("START ORVEX/DAWS LISTENER", static_cast<bool>(parts_.start_power_pipe))) parts_.start_power_pipe();
  LogAllStarted("COMMON THREADS");
}

// Shuts the queues down, ends the jobs and gives them time to finish before any listener is
// stopped. It also runs after a failed start, so parts that never started must be tolerated by
// their stop slots.
void MainManager::StopServerThreads() {
  Step("SHUTDOWN JOB QUEUE");
  if (parts_.shutdown_job_queues) parts_.shutdown_job_queues();
  Step("TERMINATE JOBS");
  bool failover = mode_ == kModeFailover;
  // The exit code given to the ended jobs tells the two cases apart: -10 for a failover, -9 for an
  // ordinary service stop.
  LONG exit_code = failover ? -10 : -9;
  TraceWrite("[MainManager] TAVOサーバ停止(exitcode=%s)", failover ? "フェールオーバ" : "サービス停止");
  if (parts_.terminate_jobs && parts_.known_machines) {
    for (const std::string& m : parts_.known_machines()) {
      TraceWrite("[AutJobTerminateAll] マシン=%sのジョブをすべて強制終了", m.c_str());
      parts_.terminate_jobs(exit_code, m);
    }
  }
  int waited = 0;
  if (parts_.running_job_count) {
    // Looks once a second and gives up after 30 waits; jobs that are gone at the third look after
    // the first give waited = 3. The count is asked again below because the last job may end
    // during the thirtieth second.
    while (parts_.running_job_count() != 0 && waited < 30) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ++waited;
    }
    if (parts_.running_job_count() != 0) {
      TraceWrite("[MainManager] 30秒待っても、全ジョブが終了しなかった");
    }
  }
  job_wait_seconds_ = waited;
  TraceWrite("[MainManager] 全ジョブが終了したと見なす(%d秒待ちを行った)", waited);
  // Not joinable when the collector was switched off, missing or never reached. Otherwise the join
  // lasts until the collector's body reacts to its stop token.
  if (collector_.joinable()) {
    Step("STOP PERFORMANCE COLLECTOR");
    collector_.request_stop();
    collector_.join();
  }
  Step("STOP CLIENT LISTENER");
  if (parts_.stop_client_pipe) parts_.stop_client_pipe();
  Step("STOP TVAPIEX MANAGER");
  if (parts_.stop_tcp_api) parts_.stop_tcp_api();
  Step("STOP TVAPI MANAGER");
  if (parts_.stop_legacy_api_pipe) parts_.stop_legacy_api_pipe();
  Step("STOP JOB QUEUE MANAGER");
  if (parts_.stop_queue_manager) parts_.stop_queue_manager();
  Step("STOP EVENT DISPATCHER");
  if (parts_.stop_event_relay) parts_.stop_event_relay();
  ServiceLog("ALL TAVO SERVER'S THREADS STOPPED");
  TraceWrite("==== All Tavo Server's Thread Stopped");
}

// Tells the server first, while this machine's listeners are still up, and then stops them.
void MainManager::StopRunningMachineThreads() {
  Step("NOTIFY STOP");
  TraceWrite("[MainManager] 稼働マシンサービスの停止");
  TraceWrite("[MainManager] 稼働マシンからTAVOサーバへ 停止通知 (code=%s)", ModeText(mode_));
  if (parts_.notify_stopped) {
    std::vector<MachineName> names;
    OwnNames().CopyTo(&names);
    // The stop is reported for all own names, whatever notify_vcom_start says; that setting only
    // limits the start notice.
    for (const MachineName& n : names) parts_.notify_stopped(n.str(), mode_);
  }
  Step("STOP TVAPIEX MANAGER");
  if (parts_.stop_tcp_api) parts_.stop_tcp_api();
  Step("STOP CLIENT LISTENER");
  if (parts_.stop_client_pipe) parts_.stop_client_pipe();
  Step("STOP EVENT DISPATCHER (SLAVE)");
  if (parts_.stop_event_relay) parts_.stop_event_relay();
  ServiceLog("ALL JOB SERVER'S THREADS STOPPED");
  TraceWrite("==== All Job Server's Thread Stopped");
}

// Stops the DR-OKA listener first and the other three in the reverse of their start order.
void MainManager::StopCommonThread() {
  Step("STOP DR-OKA LISTENER");
  if (parts_.stop_droka_listener) parts_.stop_droka_listener();
  Step("STOP ORVEX/DAWS LISTENER");
  if (parts_.stop_power_pipe) parts_.stop_power_pipe();
  Step("STOP INTER-SERVER LISTENER");
  if (parts_.stop_server_pipe) parts_.stop_server_pipe();
  Step("STOP TVRUNNER LISTENER");
  if (parts_.stop_job_status_pipe) parts_.stop_job_status_pipe();
  Step("ALL COMMON THREADS STOPPED");
}

// The event is logged in either case, but jobs are ended only when the logoff setting is on. The
// service itself keeps running, as the stop event is not touched.
void MainManager::OnLogoff() {
  TraceWrite("Accept Logoff Event");
  ServiceLog("DETECT LOGOFF EVENT");
  if (Property().values().logoff) {
    ServiceLog("TERMINATE ALL JOBS");
    // The empty machine name means all machines, and -8 marks jobs ended by a logoff, apart from
    // the -9 and -10 of a service stop.
    if (parts_.terminate_jobs) parts_.terminate_jobs(-8, "");
  }
  TraceWrite("Accept Logoff Event Processed");
  ServiceLog("ACCEPTED LOGOFF EVENT");
}

}  // namespace opsvc
