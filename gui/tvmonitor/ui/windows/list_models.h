// The models of the monitor's lists on the GUI layer's row model: every
// stored job (JobModel) and every queued job (QueueModel), keyed by job
// number, with the nineteen column kinds of the catalogue and the mark
// cell as columns. Each list window shows a subset (gui::RowFilter) in its
// column set (gui::ColumnSet); a poll refreshes the one model and every
// window follows, keeping its selection.
#pragma once

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/monitor_records.h"
#include "platform/gui/row_model.h"

namespace monitor {

// The mark cell's column, after the nineteen kinds.
inline constexpr int kMarkColumn = kColumnKinds;
// Roles the list delegate reads.
enum ListRole : int {
  kKindRole = platform::gui::KeyRole + 1,  // the column's kind (kMarkColumn for the mark cell)
  kStateRole,                              // display state
  kUpdatedRole,                            // bool: changed by an answer (mark 0x8000)
  kMarksRole,                              // int: bit per JobMark of the mark cell
};

// The source columns of a column set: the mark cell, then the set's kinds.
std::vector<int> SourceColumns(const ColumnSet& set);

class JobModel : public platform::gui::RowModel<JobEntry> {
 public:
  explicit JobModel(QObject* parent = nullptr) : RowModel(parent) {}
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : kColumnKinds + 1; }
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  // [ENV] JobNest and DetailNest decide the mark of started jobs.
  void SetNesting(bool job_nest, bool detail_nest);
  // The elapsed time of the running jobs at the server's time server_now,
  // between two answers: only that column changes.
  void AdvanceElapsed(DWORD server_now);

 protected:
  platform::gui::RowKey KeyOf(const JobEntry& j) const override { return j.job_no; }
  bool SameValue(const JobEntry& a, const JobEntry& b) const override { return a == b; }
  QVariant Cell(const JobEntry& j, int column, int role) const override;

 private:
  bool job_nest_ = true, detail_nest_ = false;
};

class QueueModel : public platform::gui::RowModel<QueueEntry> {
 public:
  explicit QueueModel(QObject* parent = nullptr) : RowModel(parent) {}
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : kColumnKinds + 1; }
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 protected:
  platform::gui::RowKey KeyOf(const QueueEntry& q) const override { return q.job_no; }
  bool SameValue(const QueueEntry& a, const QueueEntry& b) const override { return a == b; }
  QVariant Cell(const QueueEntry& q, int column, int role) const override;
};

}  // namespace monitor
