// The start and end of a schedule plug-in's engine: both engines open their
// trace, the service's exit event and their own events in the same order,
// and run one main thread that Exit stops and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "libs/plancommon/product_info.h"
#include "libs/plancommon/service_log.h"
#include "libs/plancommon/tvtime.h"
#include "platform/sync/sync.h"

namespace tvss {

// What an engine keeps of its start.
struct EngineBasics {
  TvssParams& params;
  TvssEventReporter& reporter;
  TvssTraceLog& trace;
  platform::Event& exit_event;
};

// The product block from its mapping; kErrSharedMemory (traced) when it
// cannot be read.
std::uint32_t ReadEngineProductInfo(TvssTraceLog& trace, TvssProductInfo* info);

// Takes the parameters and reports of info, opens the trace log_name, the
// service's exit event and the engine's own manual-reset events. 0, or
// kErrObject (traced, the trace closed again) when an event is missing.
std::uint32_t OpenEngine(const EngineBasics& b, const TvssProductInfo& info, const char* log_name,
                         std::initializer_list<platform::Event*> own);

// Starts the engine's main thread; kErrThread (traced, the trace closed)
// when no thread can be made.
std::uint32_t StartEngineThread(TvssTraceLog& trace, std::thread* thread, std::function<void()> body);

// Sets stop, joins the main thread and closes the trace of a started engine.
void EndEngine(bool* started, platform::Event& stop, std::thread& thread, TvssTraceLog& trace);

// The lines of a recovery notice that name the data file's kind.
struct RecoveryTexts {
  const char* forced_1;  // the forced recovery was made
  const char* forced_2;  // the data came back from the backup
  const char* broken_1;  // a damaged file was found
  const char* broken_3;  // the data came back as last written
};

// Reports (a warning, with the open's code as its data) that the data file
// data came back from its backup bak: forced, or after it was found damaged
// (broken_copy: its copy brkn was made).
void ReportRecovered(const TvssEventReporter& reporter, const RecoveryTexts& t, std::uint32_t code, bool forced,
                     const std::string& data, const std::string& bak, const std::string& brkn, bool broken_copy);

// What both plug-ins' engines share: the start from the product block, the
// one main thread that Exit stops and joins, the events the requests wait
// on (ready: the engine serves; settled: its data files are open or could
// not be opened), the suspension and the clock. An engine names its trace
// and its one further event, runs MainThread, and calls Exit in its own
// destructor, before its members go.
class PlanEngine {
 public:
  PlanEngine(const PlanEngine&) = delete;
  PlanEngine& operator=(const PlanEngine&) = delete;

  // Starts with the block read from the product mapping, or the one given.
  std::uint32_t Start();
  std::uint32_t Start(const TvssProductInfo& info);
  void Exit() { EndEngine(&started_, stop_, main_, trace_); }
  void Suspend() { suspended_ = 1; }
  void Resume() { suspended_ = 0; }
  // Set before Start (tests): the clock, otherwise time().
  void SetClock(std::time_t (*fn)()) { clock_ = fn; }

  // True once the engine serves; false when it failed to, or after
  // timeout_ms.
  bool WaitReady(platform::DWORD timeout_ms);
  // Waits until the data files are open or failed to open, or the plug-in
  // is stopping, so that a request of the service's first moments finds
  // them.
  void WaitFilesSettled() const;
  // 0 the data files are open, 1 still opening after timeout_ms, 2 they
  // could not be opened or the plug-in is stopping.
  std::uint32_t Readiness(platform::DWORD timeout_ms) const;

  TvssTraceLog& trace() { return trace_; }
  const TvssEventReporter& reporter() const { return reporter_; }
  const platform::Event& stop_event() const { return stop_; }
  // The local time by the clock, with its weekday.
  tvtime Now() const;

 protected:
  // log_name: the trace file; own: the engine's further manual-reset event.
  PlanEngine(const char* log_name, platform::Event* own) : log_name_(log_name), own_(own) {}
  virtual ~PlanEngine() { Exit(); }
  virtual void MainThread() = 0;
  // The data files were tried: open or not.
  void Settle(bool open);
  // The engine serves (ok) or never will.
  void MarkReady(bool ok);

  TvssProductInfo info_{};
  TvssParams params_;
  TvssTraceLog trace_;
  TvssEventReporter reporter_;
  platform::Event stop_, ready_, settled_, exit_event_;
  std::atomic<int> suspended_{0};
  std::atomic<int> ready_state_{0};  // 1 ready, 2 failed
  std::atomic<bool> files_open_{false};

 private:
  const char* log_name_;
  platform::Event* own_;
  std::time_t (*clock_)() = nullptr;
  std::thread main_;
  bool started_ = false;
};

}  // namespace tvss
