// The event-start plug-in's state and threads: the main thread that opens
// TVSSEVT.DAT (recovering it from its backup) and then receives the events
// the relay delivers on this machine, the pitcher that submits the jobs of
// the entries an event names, one event after the other in arrival order,
// and the adjustment thread that deletes entries whose validity has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "libs/plancommon/engine_start.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/product_info.h"
#include "libs/plancommon/service_log.h"
#include "libs/plancommon/session.h"
#include "platform/sync/sync.h"
#include "services/tvplansvc/tvplanevent/event_entry.h"

namespace tvss {

struct EventSettings {
  std::uint32_t alert_type = 0;
  std::uint16_t max_entries = 200;
  std::uint16_t max_ids = 5;
  std::uint16_t max_names = 10;
  std::uint16_t retry_count = 100;
  std::uint32_t data_recover = 0;
};
EventSettings LoadEventSettings(const TvssParams& params);

// One received event.
struct EventBuffer {
  std::string user;  // the sender, as the relay checked it (empty: a service)
  std::string id, message;
  char params[kEventParamBlock] = {};
};

// Trims single-byte white space from the end (never the first character),
// stepping over double-byte characters whole.
std::string TrimEventText(const char* text, std::size_t width);

class EventEngine final : public PlanEngine {
 public:
  EventEngine() : PlanEngine("EVENT.LOG", &receiving_) {}
  ~EventEngine() override { Exit(); }
  EventEngine(const EventEngine&) = delete;
  EventEngine& operator=(const EventEngine&) = delete;

  // Set before Start (tests): the job thrower, and whether the delivery
  // area is attached (off: tests hand events to Pitch). The clock: SetClock.
  void SetThrower(EventThrowFn fn) { thrower_ = fn; }
  void SetReception(bool on) { reception_ = on; }
  // Whether a sender may start entries: by default the sender's rights
  // word on this computer must hold some right.
  using SenderCheckFn = std::function<bool(const std::string& user)>;
  void SetSenderCheck(SenderCheckFn fn) { sender_check_ = std::move(fn); }
  // WaitReady, WaitFilesSettled and Readiness: the data file is open or
  // could not be opened.
  // True once the reception waits for events.
  bool WaitReceiving(platform::DWORD timeout_ms);

  // One event through the pitcher (what the reception does per event).
  void Pitch(const EventBuffer& event);
  // One adjustment pass at the given time.
  void AdjustPass(const tvtime& now);

  // Shared with the request handlers.
  std::mutex& file_mutex() { return file_mutex_; }
  tventryfile<CTvssEventEntry>& events() { return events_; }
  EventSettings& settings() { return settings_; }
  EventThrowFn thrower() const;
  std::string DataPath() const;
  // Commits the file and copies it over the backup when recovery is on;
  // false when the commit failed.
  bool CommitAndBackup();
  // Deletes an entry with the exclusion clean-up: 0, 2, 14 or 15.
  std::uint32_t DeleteEntry(std::uint16_t no);
  // Before entry x is written: the other entries' exclusive names follow it.
  void AlignExclusive(const CTvssEventEntry& x);

 private:
  void MainThread() override;
  bool OpenWithRecovery();
  void ReceiveLoop();
  void PitcherThread();
  void AdjustThread();
  std::string TraceFile(const char* ext) const;

  EventSettings settings_;
  tventryfile<CTvssEventEntry> events_;
  std::mutex file_mutex_;
  platform::Event receiving_;
  std::thread adjust_, pitcher_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<EventBuffer> queue_;
  bool queue_stop_ = false;
  EventThrowFn thrower_ = nullptr;
  SenderCheckFn sender_check_;
  bool reception_ = true;
};

// The plug-in's one engine.
EventEngine& EventPlugin();

// The pipe's event-start records (2200 to 2208, 3100): 1 not ours, 16 the
// pipe broke, 0 answered.
int DispatchEvent(EventEngine& en, TvssSession& s);

using EventAuditFn = std::int32_t (*)(const char*, const char*, const char*, const char*);
void SetEventAuditWriter(EventAuditFn fn);

}  // namespace tvss
