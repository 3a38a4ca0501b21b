// The monitor's poll cycle without the pipe's cost: a server in memory
// answers with 10,000 job records (full answer), then a difference answer
// of the 50 running jobs, and 500 queued jobs. Measured: the full cycle,
// a difference cycle, the job list window's refresh with every row, and
// the process's resident memory afterwards.
//
//   monitor_bench [cycles, default 10]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>

#include <QApplication>

#include "monitor/app/monitor_window.h"
#include "monitor/core/search.h"

namespace {

using monitor::DWORD;
using Bytes = std::vector<unsigned char>;
constexpr DWORD kJobs = 10000, kQueued = 500, kRunning = 50;

double Ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
void P32(Bytes& b, std::size_t at, DWORD v) { std::memcpy(&b[at], &v, 4); }
Bytes Msg(DWORD id, std::int32_t count, const Bytes& body = {}) {
  Bytes m(12, 0);
  P32(m, 0, id);
  P32(m, 4, static_cast<DWORD>(count));
  P32(m, 8, static_cast<DWORD>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
Bytes Job(DWORD no, DWORD state) {
  Bytes r(376, 0);
  r[0] = 376 & 0xFF;
  r[1] = 376 >> 8;
  P32(r, 12, no);
  P32(r, 28, state);
  P32(r, 72, 1000000 + no);
  std::memcpy(&r[101], "Q1", 2);
  std::memcpy(&r[166], "ROOT", 4);
  r[354] = 15;
  std::memcpy(&r[356], "/jobs/job00.sh", 14);
  return r;
}

class MemoryServer : public monitor::ReplyChannel {
 public:
  bool full = true;
  DWORD Open(const std::string&) override { return 0; }
  DWORD Write(const unsigned char* d, std::size_t, DWORD) override {
    DWORD id;
    std::memcpy(&id, d, 4);
    if (id == 1) out_.push_back(Msg(256, 0x557, Bytes(28)));
    if (id == 8) {
      Bytes b(300, 0);
      P32(b, 12, kJobs);
      out_.push_back(Msg(264, 0, b));
    }
    if (id == 4) {
      out_.push_back(Msg(260, 2000000));
      Set(257, full ? kJobs : kRunning, 376, [](DWORD i) { return Job(i + 1, i < kJobs - kRunning ? 1 : 0); },
          full ? 0 : kJobs - kRunning);
    }
    if (id == 52) {
      Bytes n(56, 0);
      std::memcpy(&n[0], "Q1", 2);
      out_.push_back(Msg(308, 1, n));
      out_.push_back(Msg(308, -1));
    }
    if (id == 12) {
      out_.push_back(Msg(271, 0));
      Set(268, kQueued, 780, [](DWORD i) {
        Bytes r(780, 0);
        P32(r, 0, 780);
        P32(r, 12, i + 1);
        std::memcpy(&r[97], "Q1", 2);
        std::memcpy(&r[162], "/jobs/q.sh", 10);
        return r;
      }, 0);
    }
    return 0;
  }
  DWORD Read(unsigned char* b, std::size_t size, std::size_t* got, DWORD) override {
    if (out_.empty()) return monitor::kWaitTimeout;
    *got = std::min(size, out_.front().size());
    std::memcpy(b, out_.front().data(), *got);
    out_.pop_front();
    return 0;
  }
  void Close() override {}

 private:
  template <class F>
  void Set(DWORD id, DWORD n, std::size_t each, F make, DWORD from) {
    const std::size_t per = (monitor::kPipeBufferSize - 12) / each;
    Bytes body;
    int count = 0;
    for (DWORD i = from; i < from + n; ++i) {
      Bytes r = make(i);
      body.insert(body.end(), r.begin(), r.end());
      if (++count == static_cast<int>(per)) {
        out_.push_back(Msg(id, count, body));
        body.clear();
        count = 0;
      }
    }
    if (count) out_.push_back(Msg(id, count, body));
    out_.push_back(Msg(id, -1));
  }
  std::deque<Bytes> out_;
};

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 10;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const long rss_start = RssKb();
  auto server = std::make_unique<MemoryServer>();
  MemoryServer* srv = server.get();
  monitor::SessionOptions o;
  o.server = "SRV";
  o.computer = "SRV";
  monitor::MonitorSession s(o, std::move(server));
  double full = 0, diff = 0;
  for (int i = 0; i < cycles; ++i) {
    srv->full = true;
    double t = Ms();
    if (!s.Poll(true)) return 1;
    full += Ms() - t;
    srv->full = false;
    t = Ms();
    if (!s.Poll(false)) return 1;
    diff += Ms() - t;
  }
  const long rss_session = RssKb();
  monitor::Snapshot snap;
  snap.jobs = s.jobs().Copy();
  snap.queued = s.queued();
  snap.max_jobs = s.max_jobs();
  monitor::MonitorSettings settings;
  monitor::MonitorWindow w(settings, o, std::make_unique<MemoryServer>());
  w.show();
  double refresh = 0;
  for (int i = 0; i < cycles; ++i) {
    const double t = Ms();
    w.ApplySnapshot(snap);
    w.jobWindow()->repaint();
    refresh += Ms() - t;
  }
  // A search window over the job list (rebuilt at every cycle), the search
  // matching alone and the CSV export of the whole list.
  monitor::SearchCondition cond;
  cond.job_name = monitor::TextCondition::Parse("job*");
  cond.state = 1;
  double search = 0, csv = 0, with_window = 0;
  std::size_t found = 0, csv_bytes = 0;
  for (int i = 0; i < cycles; ++i) {
    double t = Ms();
    found = monitor::SelectJobs(cond, snap.jobs, snap.max_jobs).size();
    search += Ms() - t;
    t = Ms();
    csv_bytes = monitor::JobsCsv(snap.jobs, false).size();
    csv += Ms() - t;
  }
  const long rss_before_search = RssKb();
  w.OpenSearchWindow(monitor::ListType::Jobs, cond);
  for (int i = 0; i < cycles; ++i) {
    const double t = Ms();
    w.ApplySnapshot(snap);
    with_window += Ms() - t;
  }
  std::printf("jobs %zu queued %zu\n", snap.jobs.size(), snap.queued.size());
  std::printf("full cycle        %8.2f ms\n", full / cycles);
  std::printf("difference cycle  %8.2f ms\n", diff / cycles);
  std::printf("job list refresh  %8.2f ms\n", refresh / cycles);
  std::printf("search (%zu found) %8.2f ms\n", found, search / cycles);
  std::printf("CSV (%zu KB)      %8.2f ms\n", csv_bytes / 1024, csv / cycles);
  std::printf("refresh + search window %8.2f ms\n", with_window / cycles);
  std::printf("resident memory   %8ld KB (%ld KB before the search window)\n", RssKb(), rss_before_search);
  std::printf("  of which         %8ld KB Qt and the program at start, %ld KB the session's stores\n",
              rss_start, rss_session - rss_start);
  return 0;
}
