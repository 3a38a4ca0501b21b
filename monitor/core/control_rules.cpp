/*
 * Answers from fixed rules whether a control fits an entry, and supplies the texts that go with
 * it. Both overloads of IsControlApplicable work on the display states that monitor_records.cpp
 * derives, not on wire values. The job overload tests state and kind in code, while the queue
 * overload reads a table of state against control. The text functions ignore state and give an
 * empty string for a control they do not list.
 */
#include "monitor/core/control_rules.h"

namespace monitor {

bool IsControlApplicable(const JobEntry& j, Control what) {
  const int s = j.state;
  // 0x4000 is tested as a single bit, but the low four bits are compared as one number: a kind of
  // 0x4005 passes both tests.
  const bool repeating = (j.kind & 0x4000) != 0;
  const bool net = (j.kind & 0x0F) == 5;
  switch (what) {
    case Control::Kill:
      // The same eight states as in IsActiveJobState, so a job that has ended offers no kill. A
      // change to one list belongs in the other too.
      return s == 0 || s == 4 || s == 5 || s == 6 || s == 7 || s == 8 || s == 10 || s == 11;
    case Control::Pause: return s == 0 && (repeating || net);
    case Control::Resume: return s == 4;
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
  // The table has one row for each state from 0 to 13; without this check another value would read
  // outside it.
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
  // For example, state 2 selects the row {0, 1, 0, 1, 0}: delete and release apply, hold does not.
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
    default: return "";
  }
}

}  // namespace monitor
