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
#include "services/tvplansvc/tvplanlib/pitch_journal.h"
#include "services/tvplansvc/tvplanlib/power_calendar.h"
#include "services/tvplansvc/tvplanlib/schedule_file.h"
#include "services/tvplansvc/tvplanlib/settings.h"

namespace tvss {

inline constexpr char kScheduleFile[] = "TVSSSCH.DAT";
inline constexpr char kCalendarFile[] = "TVSSCAL.DAT";

using ThrowJobFn = std::uint32_t (*)(const char*, const void*, std::uint32_t*);
using ClockFn = std::time_t (*)();

class ScheduleEngine final : public PlanEngine {
 public:
  ScheduleEngine() : PlanEngine("SCHEDULE.LOG", &request_) {}
  ~ScheduleEngine() override { Exit(); }
  ScheduleEngine(const ScheduleEngine&) = delete;
  ScheduleEngine& operator=(const ScheduleEngine&) = delete;

  // Set before Start (tests): the job thrower and the program folder that
  // holds TVPLANNER.INI. Otherwise TavoThrowJobJS. The clock: SetClock.
  void SetThrower(ThrowJobFn fn) { thrower_ = fn; }
  void SetProgramFolder(std::string folder) { program_folder_ = std::move(folder); }
  // Without the minute loop (tests drive MinuteStep themselves).
  void SetManualMinutes(bool manual) { manual_minutes_ = manual; }

  // WaitReady: the manager has opened the files and run the start-up pass.
  // WaitFilesSettled and Readiness: it has read the settings and tried to
  // open the data files (not open: the service is being stopped).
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
  const TvssParams& params() const { return params_; }
  TvssRunServices services();
  const TvssProductInfo& info() const { return info_; }
  void RequestPass() { request_.Set(); }
  // Copies the committed data file over its backup when recovery is on.
  void Backup(bool calendar);
  std::string DataPath(const char* file) const;
  std::string TracePath(const char* file, const char* ext) const;
  // Loads the calendars an entry names into its cache (caller holds the
  // data-file mutex).
  void LoadCalendars(CTvssScheduleEntry& e);

 private:
  struct Worker {
    std::thread thread;
    std::shared_future<void> done;
  };
  using WorkerRef = std::shared_ptr<Worker>;

  void MainThread() override;  // the manager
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
  // The start-up pass's share of the journal the last run left: what its
  // pitcher made that the file does not hold, and what it never made.
  void TakeInJournal(CTvssScheduleEntry& e, std::uint16_t no, const tvtime& time, const TvssRunServices& svc,
                     bool report);
  static void JournalMade(void* engine, std::uint16_t entry, const CTvssSchedulePoint& run);

  TvssSettings settings_;
  CTvssKlvCalendar power_;
  ScheduleFile schedules_;
  tventryfile<CTvssCalendar> calendars_;
  std::mutex data_mutex_;
  platform::Event request_;
  std::mutex workers_mu_;
  std::list<WorkerRef> workers_;
  ThrowJobFn thrower_ = nullptr;
  std::string program_folder_;
  bool manual_minutes_ = false;
  PitchJournal journal_;
  PitchJournalState last_run_;  // the journal found at start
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
