#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"
#include "libs/TAVO/tavo.h"
#include "platform/gui/call_worker.h"
#include "platform/gui/effects.h"

class QPlainTextEdit;
class QPushButton;

namespace monitor {

// Where the job detail dialog gets a job's settings: the client library
// in the program, a table in tests. Called on a worker thread.
struct DetailSource {
  std::function<bool(DWORD job, JOBINFO* out)> job;
  std::function<bool(DWORD job, const std::string& queue, TV_QUEUE_JOB_RECORD* out)> queue_job;
};

DetailSource LibraryDetailSource(const std::string& server);

// Job detail dialog "ジョブ詳細情報". step(+1/-1) moves the list's current
// entry and returns the job then current (0 none) with its queue.
class JobDetailDialog : public QDialog {
  Q_OBJECT
 public:
  using Step = std::function<bool(int delta, DWORD* job, std::string* queue)>;
  JobDetailDialog(platform::gui::Effects& effects, QWidget* parent, bool queue_list, DWORD job, std::string queue,
                  DetailSource source, Step step);
  // Waits for a library call still running; its result is dropped.
  ~JobDetailDialog() override;
  QString text() const;
  DWORD job() const { return job_; }
  const std::vector<std::string>& resources() const { return resources_; }
  // Fills the text again (button 562); the result arrives with loaded().
  void Refresh();
  void Prev();
  void Next();
  void Copy();
  // The release request reached its answer (enables 563 again).
  void ReleaseDone();

 signals:
  void loaded(bool found);
  void releaseExclusive(DWORD job, std::string queue, std::vector<std::string> resources);

 private:
  platform::gui::Effects& effects_;
  void Apply(bool found, std::string text, std::vector<std::string> resources);
  bool queue_list_;
  DWORD job_;
  std::string queue_;
  DetailSource source_;
  Step step_;
  QPlainTextEdit* edit_ = nullptr;
  QPushButton* release_ = nullptr;
  std::vector<std::string> resources_;
  int generation_ = 0;
  int pending_ = 0;  // calls under the wait cursor
  // The library calls, off the dialog's thread.
  platform::gui::CallWorker calls_{this};
};

}  // namespace monitor
