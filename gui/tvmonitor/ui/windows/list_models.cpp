/*
 * Turns stored job and queue records into what the list views show: cell text, titles and the
 * extra roles the delegate draws from. Both models use the same column numbers and share one title
 * function, so a column set fits either. Text is converted from CP932 here, on its way to Qt.
 */
#include "gui/tvmonitor/ui/windows/list_models.h"

#include "platform/gui/gui.h"

namespace monitor {

namespace gui = platform::gui;

std::vector<int> SourceColumns(const ColumnSet& set) {
  // Kinds out of range are dropped: with nineteen kinds, a set of 2, 40, 5 gives 19, 2, 5.
  std::vector<int> out{kMarkColumn};
  for (const Column& c : set)
    if (c.kind >= 0 && c.kind < kColumnKinds) out.push_back(c.kind);
  return out;
}

namespace {

QVariant Title(int section, Qt::Orientation o, int role) {
  // The mark cell's index equals kColumnKinds, so this test leaves it without a title.
  if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnKinds) return {};
  return gui::FromCp932(ColumnTitle(section)).trimmed();
}

}  // namespace

QVariant JobModel::headerData(int section, Qt::Orientation o, int role) const { return Title(section, o, role); }

void JobModel::SetNesting(bool job_nest, bool detail_nest) {
  if (job_nest == job_nest_ && detail_nest == detail_nest_) return;
  job_nest_ = job_nest;
  detail_nest_ = detail_nest;
  // Nesting affects only the marks, so one column and one role are reported; an empty model has no
  // last row to name.
  if (rowCount() > 0) emit dataChanged(index(0, kMarkColumn), index(rowCount() - 1, kMarkColumn), {kMarksRole});
}

void JobModel::AdvanceElapsed(DWORD server_now) {
  constexpr int kElapsedColumn = 4;
  UpdateColumn(kElapsedColumn, [server_now](JobEntry& j) {
    const DWORD now = ElapsedAt(j, server_now);
    // An unchanged time returns false, so the row does not count as changed.
    if (now == j.elapsed) return false;
    j.elapsed = now;
    return true;
  });
}

QVariant JobModel::Cell(const JobEntry& j, int column, int role) const {
  switch (role) {
    case kKindRole: return column;
    case kStateRole: return j.state;
    case kUpdatedRole: return (j.marks & 0x8000) != 0;
    case kMarksRole: {
      if (column != kMarkColumn) return {};
      int bits = 0;
      // Each mark sets the bit of its enum value: marks 0 and 2 give 1 + 4 = 5.
      for (JobMark m : RowMarks(j, job_nest_, detail_nest_)) bits |= 1 << static_cast<int>(m);
      return bits;
    }
    case Qt::DisplayRole:
      if (column == kMarkColumn) return {};
      return gui::FromCp932(JobCell(column, j));
    default: return {};
  }
}

QVariant QueueModel::headerData(int section, Qt::Orientation o, int role) const { return Title(section, o, role); }

QVariant QueueModel::Cell(const QueueEntry& q, int column, int role) const {
  switch (role) {
    case kKindRole: return column;
    case kStateRole: return q.state;
    case kUpdatedRole: return false;
    case Qt::DisplayRole:
      // A job the schedule started shows "*" in the mark cell.
      if (column == kMarkColumn) return q.by_schedule() ? QString("*") : QString();
      return gui::FromCp932(QueueCell(column, q));
    default: return {};
  }
}

}  // namespace monitor
