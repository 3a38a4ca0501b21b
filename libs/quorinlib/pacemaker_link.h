// The connection of this process to the node's cluster manager: one
// thread runs a GLib main loop that holds a CIB connection, refreshes the
// snapshot on every change notification of the CIB, turns the change into
// events for the watches, and reconnects after the connection is lost.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "libs/quorinlib/cluster_state.h"

namespace platform {
class Event;
}

namespace quorin {

class PacemakerLink {
 public:
  // Starts the thread and waits (timeout_ms at most) for the first
  // connection: true when connected; false leaves nothing running.
  bool Start(DWORD timeout_ms);
  void Stop();

  Snapshot Current();
  void AddWatch(platform::Event* event);
  void RemoveWatch(platform::Event* event);
  // The next pending event of the watch; false when none. *more: further
  // events are pending. The watch's event is reset when none remain.
  bool TakeEvent(platform::Event* event, EventRecord* record, DWORD* more);

  // For the loop's callbacks.
  void OnChange();
  void OnLost();
  void Refresh();
  bool Connect();
  void Disconnect();
  void Publish(const Snapshot& s);
  bool refresh_pending_ = false;
  bool reconnect_pending_ = false;

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool first_done_ = false;
  bool connected_ = false;
  Snapshot snapshot_;
  EventTracker tracker_;
  std::map<platform::Event*, std::deque<EventRecord>> watches_;
  std::thread thread_;
  void* loop_ = nullptr;  // GMainLoop
  void* cib_ = nullptr;   // cib_t
  std::string local_node_;
};

// Builds a snapshot from a CIB document (its ownership stays with the caller).
Snapshot BuildSnapshot(void* cib_xml, const std::string& local_node);

}  // namespace quorin
