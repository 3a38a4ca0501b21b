// The schedule plug-in's state and threads: the manager thread that opens
// the data files (recovering them from their backups), runs the start-up
// pass and then wakes at every minute boundary; the job pitchers that submit
// the runs due in a minute; the scheduling passes that plan every entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/plancommon/engine_start.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/product_info.h"
#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/service_log.h"
#include "platform/sync/sync.h"
#include "services/plansvc/tvplanlib/power_calendar.h"
#include "services/plansvc/tvplanlib/schedule_file.h"
#include "services/plansvc/tvplanlib/settings.h"

namespace tvss {

inline constexpr char kScheduleFile[] = "TVSSSCH.DAT";
inline constexpr char kCalendarFile[] = "TVSSCAL.DAT";

using ThrowJobFn = std::uint32_t (*)(const char*, const void*, std::uint32_t*);
using ClockFn = std::time_t (*)();

class ScheduleEngine {
 public:
  ScheduleEngine() = default;
  ~ScheduleEngine() { Exit(); }
  ScheduleEngine(const ScheduleEngine&) = delete;
  ScheduleEngine& operator=(const ScheduleEngine&) = delete;

  // TvssStart with the block read from TAVO_TVSS_PPINFO, or given.
  std::uint32_t Start();
  std::uint32_t Start(const TvssProductInfo& info);
  void Exit();
  void Suspend() { suspended_ = 1; }
  void Resume() { suspended_ = 0; }

  // Set before Start (tests): the job thrower, the clock and the program
  // folder that holds TVPLANNER.INI. Otherwise TavoThrowJobJS and time().
  void SetThrower(ThrowJobFn fn) { thrower_ = fn; }
  void SetClock(ClockFn fn) { clock_ = fn; }
  void SetProgramFolder(std::string folder) { program_folder_ = std::move(folder); }
  // Without the minute loop (tests drive MinuteStep themselves).
  void SetManualMinutes(bool manual) { manual_minutes_ = manual; }

  // Waits until the manager has opened the files and run the start-up pass
  // (true), or failed (false).
  bool WaitReady(platform::DWORD timeout_ms);
  // Waits until the manager has read the settings and tried to open the
  // data files, or the plug-in is stopping: a request that came in while the
  // service was starting must not find the files not open yet.
  void WaitFilesSettled() const;
  // Whether requests can be answered, waiting up to timeout_ms: 0 the data
  // files are open, 1 still opening, 2 they could not be opened (the
  // service is being stopped) or the plug-in is stopping.
  std::uint32_t Readiness(platform::DWORD timeout_ms) const;
  // One wake-up of the minute loop at the given local time.
  void MinuteStep(bool woke_on_request, const tvtime& now);
  // Waits for every pass and pitcher started so far.
  void WaitWorkers();
  // Waits until the minute loop has handled a wake-up at the local time t
  // (to the second); false after timeout_ms (tests that move the clock).
  bool WaitForWakeUp(const tvtime& t, unsigned timeout_ms);

  // Shared with the request handlers.
  std::mutex& data_mutex() { return data_mutex_; }
  ScheduleFile& schedules() { return schedules_; }
  tventryfile<CTvssCalendar>& calendars() { return calendars_; }
  TvssSettings& settings() { return settings_; }
  CTvssKlvCalendar& power() { return power_; }
  TvssTraceLog& trace() { return trace_; }
  const TvssEventReporter& reporter() const { return reporter_; }
  const TvssParams& params() const { return params_; }
  TvssRunServices services();
  const TvssProductInfo& info() const { return info_; }
  const platform::Event& stop_event() const { return stop_; }
  void RequestPass() { request_.Set(); }
  // Copies the committed data file over its backup when recovery is on.
  void Backup(bool calendar);
  std::string DataPath(const char* file) const;
  std::string TracePath(const char* file, const char* ext) const;
  tvtime Now() const;
  // Loads the calendars an entry names into its cache (caller holds the
  // data-file mutex).
  void LoadCalendars(CTvssScheduleEntry& e);

 private:
  struct Worker {
    std::thread thread;
    std::shared_future<void> done;
  };
  using WorkerRef = std::shared_ptr<Worker>;

  void ManagerThread();
  bool OpenFiles();
  template <typename File>
  bool OpenWithRecovery(File& file, bool calendar);
  void MinuteLoop();
  WorkerRef StartPitcher(const tvtime& minute, bool replay);
  // startup: the pass of the manager's start, whose next runs may fall at
  // the very second of the start (its pitcher follows the pass).
  WorkerRef StartPass(bool requested, const tvtime& time, WorkerRef pitcher, bool startup = false);
  // fail_text: the trace line (level 3, the system code) when the thread
  // cannot be started.
  WorkerRef Spawn(std::function<void()> body, const char* fail_text);
  void SchedulerPass(bool requested, tvtime time, bool startup = false);
  void JobPitcher(tvtime minute);
  void RefreshPower();
  void CommitAndBackup(bool calendar);
  void Stop();

  TvssProductInfo info_{};
  TvssParams params_;
  TvssSettings settings_;
  TvssTraceLog trace_;
  TvssEventReporter reporter_;
  CTvssKlvCalendar power_;
  ScheduleFile schedules_;
  tventryfile<CTvssCalendar> calendars_;
  std::mutex data_mutex_;
  platform::Event stop_, request_, ready_, settled_, exit_event_;
  std::atomic<int> suspended_{0};
  std::atomic<int> ready_state_{0};  // 1 ready, 2 failed
  std::atomic<bool> files_open_{false};
  std::thread manager_;
  std::mutex workers_mu_;
  std::list<WorkerRef> workers_;
  ThrowJobFn thrower_ = nullptr;
  ClockFn clock_ = nullptr;
  std::string program_folder_;
  bool manual_minutes_ = false;
  bool started_ = false;
  // Minute loop state.
  tvtime current_minute_;
  bool was_suspended_ = false;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  tvtime last_wake_;
};

// The plug-in's one engine.
ScheduleEngine& Engine();

}  // namespace tvss
