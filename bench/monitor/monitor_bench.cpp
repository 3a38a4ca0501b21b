// The monitor's poll cycle through its whole frame, against the fake
// operation service in memory: 10,000 jobs in the job log (a full answer)
// and 500 queued jobs (or as many as asked for), then difference answers
// that change 500 jobs (and add a few) while three rows are selected. Measured per cycle: the GUI
// thread's CPU time (the lists' refresh, the proxies, the panes), the wall
// time of the cycle (the session's decoding on its own thread included),
// and whether the selection and the current row stayed; a search window
// and the Gantt chart follow every cycle too.
//
//   monitor_bench [cycles, default 10] [queued jobs, default 500]
//
// Goals: a difference cycle changes the lists in at most 30 ms of the GUI
// thread and keeps the selection; the first full cycle takes at most 200 ms.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMdiArea>

#include "gui/tvmonitor/app/monitor_window.h"
#include "libs/common/clientpipe/fake_server.h"
#include "platform/gui/testing/recording_effects.h"

namespace {

using monitor::DWORD;
namespace fake = clientpipe::testing;
constexpr DWORD kJobs = 10000, kChanged = 500;

double Ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Cycle {
  double gui_ms = 0, wall_ms = 0;
};

Cycle Run(monitor::MonitorWindow& w, bool full) {
  // The GUI thread sleeps while the session works: an event loop that
  // waits (processEvents with a time limit never does, it would spin and
  // count the session's time as the GUI thread's).
  QEventLoop loop;
  QObject::connect(&w, &monitor::MonitorWindow::cycleDone, &loop, &QEventLoop::quit);
  const double cpu = Ms(CLOCK_THREAD_CPUTIME_ID), wall = Ms(CLOCK_MONOTONIC);
  w.StartJobPoll(full);
  loop.exec();
  // The views' layout and paint that the change asked for count too.
  for (int pass = 0; pass < 5 && loop.processEvents(QEventLoop::AllEvents); ++pass) {
  }
  return {Ms(CLOCK_THREAD_CPUTIME_ID) - cpu, Ms(CLOCK_MONOTONIC) - wall};
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const DWORD queued = argc > 2 ? static_cast<DWORD>(std::max(1, std::atoi(argv[2]))) : 500;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const long rss_start = RssKb();
  fake::FakeService service;
  service.max_jobs = kJobs + 1000;
  const DWORD now = static_cast<DWORD>(std::time(nullptr));
  service.server_time = now;
  for (DWORD i = 1; i <= kJobs; ++i) {
    common::ClientJobRecord j = fake::Job(i, i % 7 == 0 ? 0 : 1, "/jobs/job" + std::to_string(i % 100) + ".sh");
    j.fixed.StartTime = now - (kJobs - i) * 5;
    j.fixed.EndTime = i % 7 == 0 ? 0 : j.fixed.StartTime + 3;
    common::SetFieldText(j.fixed.BusinessName, "batch" + std::to_string(i % 50));
    service.jobs.push_back(j);
  }
  service.queues = {fake::Queue("Q1", 10), fake::Queue("Q2")};
  for (DWORD i = 1; i <= queued; ++i) service.queued.push_back(fake::Queued(kJobs + 5000 + i, 7, i % 2 ? "Q1" : "Q2"));

  platform::gui::testing::RecordingEffects effects;
  monitor::MonitorSettings settings;
  settings.server = "SRV1";
  monitor::SessionOptions o;
  o.server = "SRV1";
  o.computer = "WS1";
  o.timeout_ms = 5000;
  monitor::MonitorWindow w(settings, o, fake::MakeFakeChannel(&service), effects);
  w.resize(1200, 800);
  w.show();
  const Cycle first = Run(w, true);
  // Three selected rows, the middle one current; a search window and the
  // Gantt chart over the job list.
  platform::gui::SelectKeys(w.jobView(), {kJobs - 1, kJobs - 3, kJobs - 5});
  monitor::SearchCondition cond;
  cond.job_name = monitor::TextCondition::Parse("job1*");
  w.OpenSearchWindow(monitor::ListType::Jobs, cond);
  w.jobWindow()->mdiArea()->setActiveSubWindow(w.jobWindow());
  w.OpenGanttWindow();
  w.jobWindow()->mdiArea()->setActiveSubWindow(w.jobWindow());
  platform::gui::SelectKeys(w.jobView(), {kJobs - 1, kJobs - 3, kJobs - 5});
  // The new windows are laid out and painted before the polls are timed
  // (their first paint is the opening's cost, not a cycle's).
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  Cycle diff_sum{}, diff_max{}, diff_first{};
  bool kept = true;
  DWORD next = kJobs + 1;
  for (int c = 0; c < cycles; ++c) {
    // 500 jobs change state or run on, two new jobs arrive; the answer
    // carries those (as the service sends what may have changed).
    service.changes.clear();
    for (DWORD k = 0; k < kChanged; ++k) {
      common::ClientJobRecord& j = service.jobs[kJobs - 1 - (k * 13 + c) % kJobs];
      j.fixed.Status = (j.fixed.Status == 0 && k % 2 == 0) ? 1 : 0;
      j.fixed.EndTime = j.fixed.Status == 0 ? 0 : now;
      service.changes.push_back(j);
    }
    for (int n = 0; n < 2; ++n) {
      service.jobs.push_back(fake::Job(next++, 0, "/jobs/new.sh"));
      service.changes.push_back(service.jobs.back());
    }
    service.changes_set = true;
    service.server_time += 30;
    const Cycle d = Run(w, false);
    if (c == 0) diff_first = d;
    diff_sum.gui_ms += d.gui_ms;
    diff_sum.wall_ms += d.wall_ms;
    diff_max.gui_ms = std::max(diff_max.gui_ms, d.gui_ms);
    diff_max.wall_ms = std::max(diff_max.wall_ms, d.wall_ms);
    platform::gui::RowKey current = 0;
    kept = kept &&
           platform::gui::SelectedKeys(w.jobView()) ==
               std::vector<platform::gui::RowKey>{kJobs - 5, kJobs - 3, kJobs - 1} &&
           platform::gui::CurrentKey(w.jobView(), &current) && current == kJobs - 5;
  }
  std::printf("jobs %d queued %d, %d changed a cycle\n", w.jobs()->rowCount(), w.queued()->rowCount(), kChanged);
  std::printf("first full cycle   GUI thread %8.2f ms, wall %8.2f ms (goal 200 ms)\n", first.gui_ms, first.wall_ms);
  std::printf("difference cycle   GUI thread %8.2f ms mean, %8.2f ms max (goal 30 ms); wall %8.2f ms mean\n",
              diff_sum.gui_ms / cycles, diff_max.gui_ms, diff_sum.wall_ms / cycles);
  std::printf("first difference   GUI thread %8.2f ms, wall %8.2f ms\n", diff_first.gui_ms, diff_first.wall_ms);
  std::printf("selection and current row kept: %s\n", kept ? "yes" : "NO");
  std::printf("resident memory    %8ld KB (%ld KB at start)\n", RssKb(), rss_start);
  return kept ? 0 : 1;
}
