/*
 * Decides which controls a job or a queue entry accepts and builds the requests for them. The
 * state picks the answer in IsControlApplicable, ControlCaption and ControlVerb supply the words
 * of the confirmation, and ControlRequestOf fills in queue and machine; a drag onto a queue window
 * goes through PlanQueueMove instead. Nothing is kept between calls, and the returned strings are
 * literals the caller must not free.
 */
#include "gui/tvmonitor/core/control_rules.h"

#include "platform/text/text.h"

namespace monitor {

bool IsControlApplicable(const JobEntry& j, Control what) {
  const int s = j.state;
  const bool repeating = (j.kind & 0x4000) != 0;
  const bool net = (j.kind & 0x0F) == 5;
  switch (what) {
    case Control::Kill: return s == 0 || s == 4 || s == 5 || s == 6 || s == 7 || s == 8 || s == 10 || s == 11;
    case Control::Pause: return s == 0 && (repeating || net);
    case Control::Resume: return s == 4;
    // A net inside another cannot be stopped on its own: state 0, kind 5, parent 7 gives false
    // here but true for Pause. A repeating job passes with any parent.
    case Control::StopRepeat: return (s == 0 || s == 4) && (repeating || (net && j.parent == 0));
    case Control::ContinueRepeat: return s == 2 || s == 3 || s == 9 || s == 12;
    default: return false;  // queue controls are not offered in job lists
  }
}

bool IsControlApplicable(const QueueEntry& q, Control what) {
  // Columns: force end, delete, hold, release, to the head.
  static const bool kTable[14][5] = {
      {0, 1, 1, 0, 1}, {1, 0, 0, 0, 0}, {0, 1, 0, 1, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0},
      {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 1, 1, 0, 1}, {0, 1, 1, 0, 0}, {1, 0, 0, 0, 0},
      {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
  };
  // The table has rows 0 to 13, so the state is checked before it becomes an index. State 2, for
  // example, has the row 0 1 0 1 0 and allows delete and release.
  if (q.state < 0 || q.state > 13) return false;
  int col;
  switch (what) {
    case Control::Kill: col = 0; break;
    case Control::Delete: col = 1; break;
    case Control::Hold: col = 2; break;
    case Control::Release: col = 3; break;
    case Control::ToHead: col = 4; break;
    default: return false;
  }
  return kTable[q.state][col];
}

const char* ControlCaption(Control what) {
  switch (what) {
    case Control::Kill: return "ジョブ強制終了";
    case Control::Pause: return "ジョブの一時停止／停止";
    case Control::Resume: return "ジョブの再開";
    case Control::Delete: return "ジョブの削除";
    case Control::Hold: return "ジョブの保留";
    case Control::Release: return "ジョブの保留解除";
    case Control::ToHead: return "最優先";
    case Control::StopRepeat: return "繰り返しジョブの停止";
    case Control::ContinueRepeat: return "繰り返しジョブの継続";
    default: return "";
  }
}

const char* ControlVerb(Control what) {
  switch (what) {
    case Control::Kill: return "強制終了します。";
    case Control::Pause: return "一時停止／停止します。";
    case Control::Resume: return "再開します。";
    case Control::Delete: return "削除します。";
    case Control::Hold: return "保留します。";
    case Control::Release: return "解除します。";
    case Control::ToHead: return "ジョブキューの先頭に移動します。\n";
    case Control::StopRepeat: return "停止します。";
    case Control::ContinueRepeat: return "継続します。";
    default: return "";
  }
}

ControlRequest ControlRequestOf(Control what, DWORD job, bool queue_list, const QueueEntry* queued,
                                const JobEntry* listed) {
  ControlRequest r{what, job};
  if (queued) r.queue = queued->queue;
  // The queue comes from the queue record for both kinds of list, but the machine has one source:
  // a queue list without a record leaves it at its default and does not fall back to listed.
  if (queue_list) {
    if (queued) r.machine = queued->machine;
  } else if (listed) {
    r.machine = listed->runner;
  }
  return r;
}

QueueMove PlanQueueMove(const QueueEntry& dragged, const std::string& target_queue, const QueueEntry* target_row) {
  QueueMove m;
  // A running job neither moves nor is a place to move to.
  if (dragged.running || (target_row && target_row->running)) return m;
  // Tested after the running check, so a running job dropped on itself is refused without message
  // 195.
  if (target_row && target_row->job_no == dragged.job_no) {
    m.message = 195;
    return m;
  }
  const bool same = platform::EqualsNoCase(dragged.queue, target_queue);
  // Within one queue the target queue stays empty and only the target row's job number places the
  // job; 0 stands for a drop below the last row.
  m.request = ControlRequest(same ? Control::Move : Control::MoveQueue, dragged.job_no, dragged.queue,
                             same ? std::string() : target_queue, target_row ? target_row->job_no : 0);
  m.send = true;
  return m;
}

}  // namespace monitor
