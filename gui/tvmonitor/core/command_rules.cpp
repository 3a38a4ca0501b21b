/*
 * Decides which numbered commands are enabled, with one function per type of window. Each sets
 * only the ids it has a rule for, so the others keep the value they had in CommandEnable. The two
 * list functions first set what depends on the connection, then switch off the entry commands if
 * there is no current entry. After that they judge the current entry, or combine all selected ones
 * when there are several.
 */
#include "gui/tvmonitor/core/command_rules.h"

#include "gui/tvmonitor/core/control_rules.h"

namespace monitor {

namespace {

bool Repeating(const JobEntry& j) { return (j.kind & 0x4000) != 0; }
bool Net(const JobEntry& j) { return (j.kind & 0x0F) == 5; }

}  // namespace

void EnableForGantt(const FrameState& f, CommandEnable* e) {
  for (int id : {501, 503, 504, 505, 512, 513, 514, 521, 522, 523, 530, 531, 536}) e->Set(id, false);
  if (f.hidden_mode)
    for (int id : {534, 535}) e->Set(id, false);
}

void EnableForJobList(const FrameState& f, const JobListState& w, CommandEnable* e) {
  if (f.connected) {
    for (int id : {505, 504, 514, 521, 530}) e->Set(id, true);
    e->Set(536, false);
    if (f.hidden_mode)
      for (int id : {533, 534, 535}) e->Set(id, true);
  }
  // Comes before the connection test so that entry commands go off without a current entry even
  // when disconnected.
  if (!w.current) {
    for (int id : {501, 503, 512, 513, 522, 523, 524, 525, 531}) e->Set(id, false);
    if (f.hidden_mode)
      for (int id : {534, 535}) e->Set(id, false);
    return;
  }
  // Disconnected with a current entry: all flags stay as they were on entry.
  if (!f.connected) return;
  if (w.selected.size() <= 1) {
    // The current entry's job decides.
    const JobEntry& j = *w.current;
    const int s = j.state;
    const bool rn = Repeating(j) || Net(j);
    // Being current is not enough here: the row must also be selected.
    e->Set(501, w.current_selected && IsActiveJobState(s) && s != 10);
    e->Set(522, rn && s == 0);
    e->Set(523, s == 4);
    // A repeating job qualifies at any level, a net only at the top.
    e->Set(524, (Repeating(j) || (Net(j) && j.parent == 0)) && (s == 0 || s == 4));
    e->Set(525, rn && (s == 2 || s == 3 || s == 9 || s == 12));
    // The same condition under which RowMarks adds kDtl; 513 below likewise matches kOut.
    e->Set(503, j.has_children == 1 && f.job_nest && (j.parent == 0 || f.detail_nest));
    e->Set(512, Net(j));
    e->Set(513, (j.kind & 0x1000) != 0 && !j.output_file.empty());
    e->Set(531, true);
  } else {
    bool abort = false, pause = false, resume = false, stop = false, cont = false;
    // A command is enabled if at least one selected job allows it, so the others in the selection
    // may not. The loop ends early once all five are on.
    for (const JobEntry* j : w.selected) {
      if (abort && pause && resume && stop && cont) break;
      const bool top = j->parent == 0;
      switch (j->state) {
        case 0:
          abort = true;
          // A net below the top level turns on pause but not stop; the comma keeps both
          // assignments under the if.
          if (Net(*j)) pause = true, stop = stop || top;
          if (top && Repeating(*j)) pause = stop = true;
          break;
        case 5:
        case 6:
        case 7:
        case 8:
        case 11:
          abort = true;
          if (top && Repeating(*j)) pause = stop = true;
          break;
        case 4: abort = resume = stop = true; break;
        case 2:
        case 3:
        case 9:
        case 12: cont = true; break;
        default: break;
      }
    }
    e->Set(501, abort);
    e->Set(522, pause);
    e->Set(523, resume);
    e->Set(524, stop);
    e->Set(525, cont);
    // These act on a single job, so a multiple selection turns them off.
    for (int id : {503, 512, 513, 531}) e->Set(id, false);
  }
  // Overrides the values set at the top, so it has to come last.
  if (f.hidden_mode) {
    e->Set(534, w.monitor_window);
    e->Set(535, w.hidden_list);
  }
}

void EnableForQueueList(const FrameState& f, const QueueListState& w, CommandEnable* e) {
  if (f.connected) {
    for (int id : {503, 505, 512, 513, 514, 521, 529, 530}) e->Set(id, false);
    e->Set(504, true);
    e->Set(536, w.monitor_window);
    if (f.hidden_mode)
      for (int id : {534, 535}) e->Set(id, false);
  }
  if (!w.current) {
    for (int id : {501, 526, 527, 528, 529, 531}) e->Set(id, false);
    return;
  }
  if (!f.connected) return;
  if (w.selected.size() <= 1) {
    const QueueEntry& q = *w.current;
    // Applicability alone does not suffice: the entry must also be selected, running and not in
    // state 11.
    e->Set(501, IsControlApplicable(q, Control::Kill) && w.current_selected && q.running && q.state != 11);
    e->Set(526, IsControlApplicable(q, Control::Delete));
    e->Set(527, IsControlApplicable(q, Control::Hold));
    e->Set(528, IsControlApplicable(q, Control::Release));
    e->Set(529, IsControlApplicable(q, Control::ToHead));
    e->Set(531, true);
    return;
  }
  bool abort = false, del = false, hold = false, release = false;
  // As in the job list, one qualifying entry enables the command, but this goes by state and the
  // running flag, without IsControlApplicable.
  for (const QueueEntry* q : w.selected) {
    if (abort && del && hold && release) break;
    if (q->state > 12) continue;
    switch (q->state) {
      case 0:
      case 7:
      case 8: del = hold = true; break;
      case 2: del = release = true; break;
      case 10:
      // States 10 and 11 allow none of the four, even when running.
      case 11: break;
      default:
        if (q->running) abort = true;
    }
  }
  e->Set(501, abort);
  e->Set(526, del);
  e->Set(527, hold);
  e->Set(528, release);
  e->Set(529, false);
  e->Set(531, false);
}

}  // namespace monitor
