// The monitor window's parts and outputs as they stand, for the tests and
// benches that drive a window: its child windows, dialogs, timers and panes,
// the last cycle's answers, what a print drew, and the export and the print
// (at once) of the active job list to a file without the dialogs. The
// window itself has none of these: the menus, the lists and the dialogs
// reach its own commands instead.
#pragma once

#include <string>
#include <vector>

#include "gui/tvmonitor/app/monitor_window.h"

namespace monitor {

class MonitorProbe {
 public:
  explicit MonitorProbe(MonitorWindow& w) : w_(w) {}

  const JobEntry* FindJob(DWORD job) const { return w_.jobs_->Find(job); }
  // The last cycle's other answers (queues, server time, rights, share).
  const Snapshot& snapshot() const { return w_.snapshot_; }
  bool ExportListCsv(const QString& path, bool all_columns = false);
  bool PrintListPdf(const QString& path);
  QAction* commandAction(int id) const;
  const std::vector<std::string>& printedPages() const { return w_.print_pages_; }
  const std::vector<DWORD>& printedJobs() const { return w_.printed_jobs_; }
  AbortDialog* abortDialog() const { return w_.abort_dialog_; }
  ListWindow* hiddenWindow() const { return w_.hidden_sub_; }
  ReconnectDialog* reconnectDialog() const { return w_.reconnect_dialog_; }
  ReceiveDialog* receiveDialog() const { return w_.receive_dialog_; }
  PrintOptions& printOptions() { return w_.print_options_; }
  ListWindow* queueWindow() const { return w_.queue_sub_; }
  GanttWindow* ganttWindow() const { return w_.gantt_sub_; }
  QString statusText() const;
  QString countPaneText(int index) const;
  // The menu item 接続 while it is shown (null otherwise).
  QAction* connectItem() const;
  QTimer* pollTimer() const { return w_.poll_timer_; }
  QTimer* refreshTimer() const { return w_.refresh_timer_; }
  QDialog* submitDialog() const { return w_.submit_dialog_; }

 private:
  MonitorWindow& w_;
};

}  // namespace monitor
