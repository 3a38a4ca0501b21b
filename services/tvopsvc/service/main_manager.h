// MainManager: the controller. On its own thread it starts the operation
// log, initialises the service, starts the parts of this computer's role
// and the parts common to both roles in a fixed order, reports the start,
// waits for the stop event, stops the parts in its own fixed order and
// uninitialises.
//
// Parts built elsewhere plug in through MainManager::parts(): each slot is
// called at its place in the sequence (its step name is written to the
// service log before it), and an empty slot is passed over. Slots are set
// before Start and not changed while the controller runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "platform/sync/sync.h"
#include "services/tvopsvc/service/sync_classes.h"

namespace opsvc {

using platform::DWORD;
using platform::LONG;

inline constexpr DWORD kModeNormal = 0;
inline constexpr DWORD kModeFailover = 1;  // Quorin (cluster) mode

inline constexpr DWORD kCacheUserFailed = 1;
inline constexpr DWORD kCacheGroupFailed = 2;
inline constexpr DWORD kCacheListenerFailed = 3;

struct ServiceParts {
  // ---- initialisation ----
  // TvInitializeJobControl with the batch-queue linkage flag (followed in
  // memory by the connector character); the engine overwrites the flag.
  std::function<void(DWORD* nqs_link)> initialize_job_control;
  std::function<DWORD()> initialize_log_file;  // nonzero fails the start
  std::function<void()> initialize_security;
  std::function<void(const std::string& product_key, const std::string& install_folder)> set_queue_paths;
  std::function<void()> convert_panel_registry;
  std::function<void()> convert_log_date_registry;
  // Start mode 0x4: clear the job log (0 or error), delete the queue files.
  std::function<DWORD()> clear_job_log;
  std::function<void()> delete_queue_files;
  std::function<void()> close_log_db;
  std::function<void()> close_log_file;

  // ---- server role, in start order ----
  // The user cache, the group cache and the cache listener, in this
  // order: 0, or which failed (kCache...Failed).
  std::function<DWORD()> start_user_caches;
  std::function<DWORD()> create_queue_manager;
  std::function<DWORD(std::stop_token)> performance_collector;  // runs on its own thread
  std::function<void(int master, DWORD nqs_link, char connector)> start_event_relay;
  std::function<DWORD(bool parallel)> start_legacy_api_pipe;
  std::function<DWORD()> start_tcp_api;  // 8 when it cannot be made
  std::function<DWORD()> start_client_pipe;
  std::function<void(DWORD start_mode, DWORD queue_job_control, DWORD save_days)> restore_queue_files;
  std::function<void(const std::string& own_name, DWORD queue_job_control, DWORD save_days)>
      restore_failover_queue_files;
  std::function<DWORD()> start_queue_dispatcher;
  // The start-up folders in use: bit 1 "startup", 2 "startup\tebu\auto",
  // 4 "startup\tebu\manual".
  std::function<DWORD()> detect_startup_folders;
  // How the machine was last switched on (power-off coordination): found,
  // and kind 1 automatic, 2 by hand.
  std::function<void(const std::string& install_folder, DWORD startup_type, bool* found, DWORD* kind)>
      previous_power_on;
  // Submits the start-up jobs for the power-on kind (0 none or unknown);
  // nonzero ends the server start.
  std::function<DWORD(DWORD power_on)> run_startup_jobs;

  // ---- running machine ----
  std::function<void(const std::string& own_name, DWORD mode)> notify_started;
  std::function<void(const std::string& own_name, DWORD mode)> notify_stopped;

  // ---- both roles, in start order ----
  std::function<void()> start_droka_listener;
  std::function<void()> start_job_status_pipe;
  std::function<void()> start_server_pipe;
  std::function<void()> start_power_pipe;

  // ---- stop ----
  std::function<void()> shutdown_job_queues;
  // End every queued and running job of a machine ("" all) with signal 64.
  std::function<void(LONG exit_code, const std::string& machine)> terminate_jobs;
  std::function<std::vector<std::string>()> known_machines;
  std::function<std::size_t()> running_job_count;
  std::function<void()> stop_client_pipe;
  std::function<void()> stop_tcp_api;
  std::function<void()> stop_legacy_api_pipe;
  std::function<void()> stop_queue_manager;
  std::function<void()> stop_event_relay;
  std::function<void()> stop_droka_listener;
  std::function<void()> stop_power_pipe;
  std::function<void()> stop_server_pipe;
  std::function<void()> stop_job_status_pipe;
};

class MainManager {
 public:
  MainManager();
  virtual ~MainManager();

  // Creates the stop event, stores the mode and starts the controller
  // thread; 0 or the system error.
  DWORD Start(DWORD mode);
  void SignalStop();
  // Waits without limit for the stop event, then up to timeout_ms for the
  // controller to end; true when it ended (its thread then joined).
  bool Wait(DWORD timeout_ms);
  // Waits up to the time-out until the start has ended: every part is up
  // and the start reported (REPORT STARTED), or the start failed and the
  // controller ended. True when so.
  bool WaitStarted(DWORD timeout_ms);
  DWORD SetMode(DWORD mode);
  DWORD mode() const { return mode_; }
  void SetStartupSyncEvent(int index);
  const platform::Event& startup_sync_event(int index) const { return sync_[index & 1]; }
  const platform::Event& stop_event() const { return stop_; }
  // The controller's result (its thread's exit code) once it has ended.
  DWORD result() const { return result_; }
  bool ended() const { return ended_; }

  // The console control handler's logoff processing.
  void OnLogoff();
  // Seconds the server stop waited for its jobs (for tests; 30 at most).
  int last_job_wait_seconds() const { return job_wait_seconds_; }
  // The start-mode text of the started report.
  static std::string StartModeText(DWORD start_mode);
  // The start-mode actions of bits 0x2 and 0x10 (and 0x4 through the
  // parts); 0 or the first failure.
  DWORD ProcessServiceStartMode(DWORD start_mode);

  ServiceParts& parts() { return parts_; }

 private:
  void Run();
  DWORD Initialize();
  void Uninitialize();
  DWORD StartServerThreads();
  DWORD StartRunningMachineThreads();
  void StartCommonThread();
  void StopServerThreads();
  void StopRunningMachineThreads();
  void StopCommonThread();
  void Step(const char* name);
  // Logs the step of a part this service does not have, instead of its
  // start, and keeps its name for the line that ends the start.
  bool Present(const char* step, bool has);
  // "ALL <what> STARTED", or the parts that did not start.
  void LogAllStarted(const char* what);

  platform::Event stop_;
  std::atomic<DWORD> mode_{kModeNormal};
  platform::Event sync_[2];
  std::jthread thread_;
  std::mutex join_mu_;  // Wait's join of thread_
  std::jthread collector_;
  platform::Event done_;
  platform::Event started_;
  std::atomic<DWORD> result_{0};
  std::atomic<bool> ended_{false};
  int job_wait_seconds_ = 0;
  std::vector<std::string> absent_;
  ServiceParts parts_;
};

// The process's controller.
MainManager& Controller();

}  // namespace opsvc
