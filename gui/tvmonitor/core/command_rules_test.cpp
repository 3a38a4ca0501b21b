// The enabling rules of the child-window kinds, as tables: what the
// current and the selected entries of a job list or a queue list allow,
// what the Gantt chart allows, and what the hidden-job mode and the
// connection change. Each case starts from the connected template.
#include "gui/tvmonitor/core/command_rules.h"

#include <string>

#include <gtest/gtest.h>

namespace monitor {
namespace {

// "0"/"1" for the listed commands, in order.
std::string Bits(const CommandEnable& e, std::initializer_list<int> ids) {
  // One character per id in the order given, so a failed comparison shows by its position which
  // command differs.
  std::string s;
  for (int id : ids) s += e.Entry(id) ? '1' : '0';
  return s;
}

// Fields not named here keep JobEntry's defaults. As control_rules.cpp reads them, kind 0x4000
// marks a repeating job and a low hex digit of 5 a job net.
JobEntry Job(int state, std::uint16_t kind = 0, DWORD parent = 0, DWORD has_children = 0,
             const std::string& output = "") {
  JobEntry j;
  j.state = state;
  j.kind = kind;
  j.parent = parent;
  j.has_children = has_children;
  j.output_file = output;
  return j;
}

constexpr std::initializer_list<int> kJobIds = {501, 522, 523, 524, 525, 503, 512, 513, 531};

TEST(CommandRules, OneJobOfAJobList) {
  struct Case {
    const char* what;
    JobEntry job;
    bool selected;
    const char* bits;  // 501 522 523 524 525 503 512 513 531
  };
  // A job paused in state 4 with kind 0x4000 can be killed, resumed and stopped from repeating,
  // hence 501, 523 and 524. A net loses 524 once it has a parent. State 10 expects 501 off
  // although IsControlApplicable accepts a kill there, so the two rules must not be taken for one
  // another.
  const Case kCases[] = {
      {"running plain job", Job(0), true, "100000001"},
      {"running, current but not selected", Job(0), false, "000000001"},
      {"stopping", Job(10), true, "000000001"},
      {"paused repeating job", Job(4, 0x4000), true, "101100001"},
      {"running top-level job net", Job(0, 5), true, "110100101"},
      {"running job net inside another", Job(0, 5, 7), true, "110000101"},
      {"force-ended repeating job", Job(2, 0x4000), true, "000010001"},
      {"ended plain job", Job(1), true, "000000001"},
      {"started jobs, kept output", Job(1, 0x1000, 0, 1, "J1"), true, "000001011"},
      {"kept output without a name", Job(1, 0x1000), true, "000000001"},
      {"started jobs inside another job", Job(1, 0, 7, 1), true, "000000001"},
  };
  for (const Case& c : kCases) {
    CommandEnable e;
    e.ApplyTemplate(true, true);
    JobListState w;
    w.current = &c.job;
    w.current_selected = c.selected;
    // An unselected current job leaves the selection empty, which is what the second row needs:
    // 501 goes off while 531 stays on.
    if (c.selected) w.selected = {&c.job};
    EnableForJobList({true, false, true, false}, w, &e);
    EXPECT_EQ(Bits(e, kJobIds), c.bits) << c.what;
  }
}

TEST(CommandRules, SeveralJobsCollectWhatAnyOfThemAllows) {
  struct Case {
    const char* what;
    std::vector<JobEntry> jobs;
    const char* bits;  // 501 522 523 524 525 503 512 513 531
  };
  // With several jobs selected the expected bits are not a plain union of the one-job rows. 531 is
  // off in every row, and 524 comes on for a paused job of kind 0, where IsControlApplicable
  // refuses StopRepeat.
  const Case kCases[] = {
      {"running and ended", {Job(0), Job(1)}, "100000000"},
      {"paused and force-ended", {Job(4), Job(2)}, "101110000"},
      {"event wait of a top-level repeating job", {Job(5, 0x4000), Job(1)}, "110100000"},
      {"ended only", {Job(1), Job(1)}, "000000000"},
  };
  for (const Case& c : kCases) {
    CommandEnable e;
    e.ApplyTemplate(true, true);
    JobListState w;
    w.current = &c.jobs[0];
    w.current_selected = true;
    // The window state holds bare pointers into c.jobs, so that vector must stay unchanged until
    // the rule has run.
    for (const JobEntry& j : c.jobs) w.selected.push_back(&j);
    EnableForJobList({true, false, true, false}, w, &e);
    EXPECT_EQ(Bits(e, kJobIds), c.bits) << c.what;
  }
}

TEST(CommandRules, WindowKindsConnectionAndHiddenMode) {
  const JobEntry ended = Job(1);
  struct Case {
    const char* what;
    FrameState frame;
    bool monitor_window, hidden_list, current;
    const char* bits;  // 501 504 505 530 531 533 534 535 536
  };
  // In hidden mode 534 belongs to the monitor window and 535 to the hidden-job list. Without a
  // current entry 531 and 534 go off, but 504, 505, 530 and 533 stay. Disconnected, all nine are
  // off.
  const Case kCases[] = {
      {"monitor window, hidden mode", {true, true}, true, false, true, "011111100"},
      {"hidden-job list", {true, true}, false, true, true, "011111010"},
      {"search window, hidden mode", {true, true}, false, false, true, "011111000"},
      {"no current entry", {true, true}, true, false, false, "011101000"},
      {"disconnected", {false, false}, true, false, true, "000000000"},
  };
  for (const Case& c : kCases) {
    CommandEnable e;
    e.ApplyTemplate(c.frame.connected, true);
    JobListState w;
    w.monitor_window = c.monitor_window;
    w.hidden_list = c.hidden_list;
    if (c.current) {
      w.current = &ended;
      w.current_selected = true;
      w.selected = {&ended};
    }
    EnableForJobList(c.frame, w, &e);
    EXPECT_EQ(Bits(e, {501, 504, 505, 530, 531, 533, 534, 535, 536}), c.bits) << c.what;
  }
  CommandEnable g;
  g.ApplyTemplate(true, true);
  EnableForGantt({true, true}, &g);
  EXPECT_EQ(Bits(g, {501, 503, 504, 505, 512, 513, 514, 521, 522, 523, 530, 531, 534, 535, 536}), "000000000000000");
  // The rule must leave alone what it does not decide, so one entry is checked for staying on.
  EXPECT_TRUE(g.Entry(502)) << "the redisplay stays";
}

TEST(CommandRules, QueueListByQueueState) {
  const auto queued = [](int state, bool running) {
    QueueEntry q;
    q.state = state;
    q.running = running;
    return q;
  };
  struct Case {
    const char* what;
    std::vector<QueueEntry> jobs;
    bool monitor_window;
    const char* bits;  // 501 526 527 528 529 531 504 536 505
  };
  // The first five columns are kill, delete, hold, release and to the head, in the order of the
  // queue table in control_rules.cpp. Waiting plus held collects 526, 527 and 528 but drops 529
  // and 531, which the waiting job alone has. 536 follows monitor_window.
  const Case kCases[] = {
      {"waiting", {queued(0, false)}, true, "011011110"},
      {"running", {queued(1, true)}, false, "100001100"},
      {"held", {queued(2, false)}, true, "010101110"},
      {"waiting and held", {queued(0, false), queued(2, false)}, true, "011100110"},
      {"stopping", {queued(11, true)}, true, "000001110"},
  };
  for (const Case& c : kCases) {
    CommandEnable e;
    e.ApplyTemplate(true, true);
    e.SwitchMenu(true, true, false);
    QueueListState w;
    w.monitor_window = c.monitor_window;
    w.current = &c.jobs[0];
    w.current_selected = true;
    for (const QueueEntry& q : c.jobs) w.selected.push_back(&q);
    EnableForQueueList({true, false}, w, &e);
    EXPECT_EQ(Bits(e, {501, 526, 527, 528, 529, 531, 504, 536, 505}), c.bits) << c.what;
  }
}

}  // namespace
}  // namespace monitor
