// Which commands apply to the active child window, without widgets: one
// rule per kind of child window (a job list, a queue list, the Gantt
// chart), each reading what the window shows (its current and selected
// entries) and setting only the entries of the enable table that the kind
// decides. The frame applies the connection's template and the menu
// switch first, then the active window's rule, then shows the table.
#pragma once

#include <vector>

#include "gui/tvmonitor/core/frame_commands.h"
#include "gui/tvmonitor/core/monitor_records.h"

namespace monitor {

// What the frame knows beside the window.
struct FrameState {
  bool connected = false;
  bool hidden_mode = false;  // the hidden-job mode is in force
  bool job_nest = true;      // [ENV] JobNest
  bool detail_nest = false;  // [ENV] DetailNest
};

// A job list window (monitor, detail, search result, hidden-job list).
struct JobListState {
  bool monitor_window = false;        // the job monitor window (kind 1)
  bool hidden_list = false;           // the hidden-job list window (kind 5)
  const JobEntry* current = nullptr;  // null: no current entry
  bool current_selected = false;
  std::vector<const JobEntry*> selected;
};
void EnableForJobList(const FrameState& f, const JobListState& w, CommandEnable* e);

// A queue list window (the queue monitor window or a queue search result).
struct QueueListState {
  bool monitor_window = false;  // the queue monitor window
  const QueueEntry* current = nullptr;
  bool current_selected = false;
  std::vector<const QueueEntry*> selected;
};
void EnableForQueueList(const FrameState& f, const QueueListState& w, CommandEnable* e);

// The Gantt chart acts on no entry.
void EnableForGantt(const FrameState& f, CommandEnable* e);

}  // namespace monitor
