// Which control the monitor offers for a selected job: the job lists'
// rules by display state and kind, the queue lists' table by queue state.
// A control that does not apply is never sent.
#pragma once

#include "gui/tvmonitor/core/monitor_records.h"
#include "gui/tvmonitor/core/monitor_session.h"

#include <string>

namespace monitor {

bool IsControlApplicable(const JobEntry& j, Control what);
bool IsControlApplicable(const QueueEntry& q, Control what);
// The confirmation's caption and verb phrase (CP932).
const char* ControlCaption(Control what);
const char* ControlVerb(Control what);

// The request of a confirmed control on a job of a queue list (queued
// set) or of a job list (listed set): the job's queue and run machine come
// from the record of the list it was chosen in; a job list's job takes the
// queue of its queue record when it has one.
ControlRequest ControlRequestOf(Control what, DWORD job, bool queue_list, const QueueEntry* queued,
                                const JobEntry* listed);

// A queued job dropped on a queue window: the move request, or why none
// is sent. target_row: the job on the row where it was dropped (null:
// below the last row); target_queue: the queue the target window lists.
struct QueueMove {
  bool send = false;
  int message = 0;  // 195: dropped on itself
  ControlRequest request;
};
QueueMove PlanQueueMove(const QueueEntry& dragged, const std::string& target_queue, const QueueEntry* target_row);

// The frame's key chords: Delete or Home while Shift and Escape are held.
class KeyChords {
 public:
  enum Action { None, ReleaseAll, Disconnect };
  void Escape(bool down) { escape_ = down; }
  // key: 'D' Delete, 'H' Home.
  Action Key(char key, bool shift) const {
    if (!escape_ || !shift) return None;
    return key == 'D' ? ReleaseAll : key == 'H' ? Disconnect : None;
  }
  bool escape() const { return escape_; }

 private:
  bool escape_ = false;
};

}  // namespace monitor
