// The monitor's windows on the GUI layer: the main frame with the job list
// ("ジョブ情報 - TOP"), the job queue window ("ジョブキュー情報 - 全体") and
// the Gantt chart as child frames, the control commands, search, CSV export
// and printing. The session runs on a worker thread, so a server that
// stops answering never freezes the window; its failures come back as the
// monitor's numbered messages and a reconnection.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QThread>
#include <memory>
#include <string>
#include <vector>

#include "monitor/core/monitor_session.h"
#include "monitor/core/search.h"
#include "monitor/core/settings.h"
#include "platform/gui/gui.h"

class QMdiArea;
class QMdiSubWindow;
class QTreeView;
class QLabel;
class QTimer;

namespace monitor {

// What one poll cycle shows.
struct Snapshot {
  std::vector<JobEntry> jobs;
  std::vector<QueueEntry> queued;
  std::vector<QueueName> queues;
  DWORD server_time = 0;
  DWORD max_jobs = 0;
  std::string status;  // CP932
};

const platform::gui::StringTable& MonitorMessages();

// Owns the session on its own thread.
class MonitorWorker : public QObject {
  Q_OBJECT
 public:
  MonitorWorker(SessionOptions options, std::unique_ptr<ReplyChannel> channel);
 public slots:
  void poll(bool full);
  void control(monitor::ControlRequest request);
  void disconnectNow();
 signals:
  void polled(monitor::Snapshot snapshot);
  void failed(monitor::Failure failure);
  void controlled(monitor::ControlResult result);

 private:
  MonitorSession session_;
};

class JobTableModel;
class QueueTableModel;
class GanttView;

class MonitorWindow : public QMainWindow {
  Q_OBJECT
 public:
  MonitorWindow(MonitorSettings settings, SessionOptions options,
                std::unique_ptr<ReplyChannel> channel);
  ~MonitorWindow() override;

  // Shows a cycle's result (also used by tests without a server).
  void ApplySnapshot(const Snapshot& s);
  const Snapshot& snapshot() const { return snapshot_; }
  // Starts a poll cycle on the worker (no-op while one is pending).
  bool StartJobPoll(bool full = false);
  void SendControl(const ControlRequest& r);

  bool ExportJobsCsv(const QString& path);
  bool PrintJobsPdf(const QString& path);
  // Search over the job list; opens a result window; returns the matches.
  std::vector<JobEntry> SearchJobs(const SearchCondition& c);

  QWidget* jobWindow() const;
  QWidget* queueWindow() const;
  QWidget* ganttWindow() const;
  QTreeView* jobView() const { return job_view_; }
  QTreeView* queueView() const { return queue_view_; }
  QString statusText() const;
  int reconnectAttempts() const { return reconnects_; }

 signals:
  void cycleDone();
  void controlDone(monitor::ControlResult result);
  void failureShown(monitor::Failure failure);
  void requestPoll(bool full);
  void requestControl(monitor::ControlRequest request);

 private:
  void BuildMenus();
  void OnPolled(const Snapshot& s);
  void OnFailed(const Failure& f);
  void OnControlled(const ControlResult& r);
  void ControlSelected(Control what);
  void MoveSelected();
  void SetStatus(const QString& text);
  std::vector<DWORD> SelectedJobs(bool queue_list) const;

  MonitorSettings settings_;
  QThread thread_;
  MonitorWorker* worker_ = nullptr;
  QMdiArea* mdi_ = nullptr;
  QMdiSubWindow* job_sub_ = nullptr;
  QMdiSubWindow* queue_sub_ = nullptr;
  QMdiSubWindow* gantt_sub_ = nullptr;
  QTreeView* job_view_ = nullptr;
  QTreeView* queue_view_ = nullptr;
  JobTableModel* job_model_ = nullptr;
  QueueTableModel* queue_model_ = nullptr;
  GanttView* gantt_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  QTimer* reconnect_timer_ = nullptr;
  Snapshot snapshot_;
  bool pending_ = false;
  int reconnects_ = 0;
};

}  // namespace monitor

Q_DECLARE_METATYPE(monitor::Snapshot)
Q_DECLARE_METATYPE(monitor::Failure)
Q_DECLARE_METATYPE(monitor::ControlResult)
Q_DECLARE_METATYPE(monitor::ControlRequest)
