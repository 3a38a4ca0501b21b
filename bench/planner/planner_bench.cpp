// The schedule manager's speed, in one run:
//
//   planner_bench [entries]   (default 10000)
//
// 1. The list of all registrations: a pipe of its own served by a thread
//    that answers the session and the list request with that many entries
//    in the service's reply form (the engine's own encoder); the time from
//    the request to the rows in the list window (offscreen), and the
//    request alone. Goal: at most 1 s.
// 2. The run days of a month of an entry with ten calendars (weekly rest
//    days, the built-in national holidays and rest days of their own) and
//    a rule moved off rest days to the next working day, as the month
//    views mark them. Goal: at most 10 ms.
// 3. With "real" as second argument (root, munged running): the list of
//    a whole instance's schedule service holding its most, 1000 entries
//    (registered with tvplancsv), over its pipe into the list window. A
//    service keeps at most 1000 entries, so 10,000 are measured in 1.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <QApplication>
#include <QCoreApplication>
#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/plan_client.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/list_window.h"
#include "services/tvplansvc/tvplanlib/requests.h"

#include "libs/plancsv/schedule_csv.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

#include <fstream>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

using Bytes = std::vector<std::uint8_t>;

Bytes Header(std::int32_t id, std::int32_t size, std::int32_t error) {
  Bytes b(12);
  std::int32_t h[3] = {id, size, error};
  std::memcpy(b.data(), h, 12);
  return b;
}

// The list reply of n entries in the service's form.
Bytes ListReply(int n) {
  Bytes out = Header(2005, 2, 0);
  out.push_back(std::uint8_t(n)), out.push_back(std::uint8_t(n >> 8));
  for (int i = 0; i < n; ++i) {
    tvss::CTvssScheduleEntry e;
    e.number_ = std::uint16_t(i + 1);
    tvss::CTvssSchedule r;
    r.number = 1;
    r.time_type.year_ = r.time_type.month_ = tvss::kSelEvery;
    r.time_type.day_ = i % 3 == 0 ? tvss::kSelEvery : tvss::kSelFixed;
    r.exec_time.SetDate(0, 0, i % 28 + 1);
    r.exec_time.SetTime(i % 24, i % 60, 0);
    e.rules.push_back(r);
    e.calendars.push_back(1);
    e.title = "業務" + std::to_string(i);
    e.path = "C:\\jobs\\job" + std::to_string(i) + ".bat";
    e.queue = "QUEUE";
    e.user = "TAVOUSER";
    e.machine = "SERVER";
    Bytes b = tvss::EncodeEntry(e, false);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

bool ReadAll(platform::NamedPipe& p, void* d, std::size_t n) {
  auto* b = static_cast<char*>(d);
  for (std::size_t got = 0; got < n;) {
    platform::DWORD k = 0;
    if (p.Read(b + got, platform::DWORD(n - got), &k) != 0 || k == 0) return false;
    got += k;
  }
  return true;
}

// Each session's pipe, once made, is counted in `listening`: the client
// connects only after its session's pipe is there, so that no connect runs
// into the gap between two sessions (the client would say 281 there).
void Serve(const std::string& name, const Bytes& list, int sessions, std::atomic<int>* listening) {
  for (int s = 0; s < sessions; ++s) {
    platform::NamedPipe p;
    if (platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                  platform::PIPE_TYPE_BYTE | platform::PIPE_READMODE_BYTE | platform::PIPE_WAIT, 1,
                                  10240, 10240, 0, &p) != 0) {
      listening->store(sessions + 1);  // no pipe: the client's connect fails and says so
      listening->notify_all();
      return;
    }
    listening->fetch_add(1);
    listening->notify_all();
    if (p.Connect() != 0) return;
    for (;;) {
      std::int32_t h[2];
      if (!ReadAll(p, h, 8)) break;
      Bytes body(std::size_t(std::max(0, h[1])));
      if (!body.empty() && !ReadAll(p, body.data(), body.size())) break;
      Bytes reply;
      if (h[0] == 5002) {
        reply = Header(5003, 10, 1);
        const std::uint32_t rights = 7;
        reply.insert(reply.end(), reinterpret_cast<const std::uint8_t*>(&rights),
                     reinterpret_cast<const std::uint8_t*>(&rights) + 4);
        const char v[] = "07.20";
        reply.insert(reply.end(), v, v + 6);
      } else if (h[0] == 2004) {
        reply = list;
      } else {
        reply = Header(h[0] + 1, 0, 0);
      }
      platform::DWORD w = 0;
      if (p.Write(reply.data(), platform::DWORD(reply.size()), &w) != 0) break;
      if (h[0] == 5004) break;
    }
    p.Disconnect();
  }
}

// A whole instance with 1000 entries: its list over the pipe into the
// list window, best of 5.
int RealService() {
  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", TAVO_BENCH_BIN_DIR, 1);
  tvtest::TempDir dir;
  tvtest::Instance inst(dir.path());
  std::string e = inst.Create();
  if (e.empty()) {
    platform::RegKey k;
    if (k.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\TavoPlan\\Parameters") != 0 ||
        k.SetDword("MaxNumSchEntry", 1000) != 0)
      e = "the entry limit cannot be set";
  }
  if (e.empty()) e = inst.Start();
  if (!e.empty()) return std::fprintf(stderr, "instance: %s\n", e.c_str()), 1;
  inst.Activate();
  std::vector<tvcsv::ScheduleRow> rows;
  for (int i = 0; i < 1000; ++i) {
    tvcsv::ScheduleRow r;
    r.rules = {{1, 0, unsigned(1 + i % 28), 0, unsigned(i % 24) << 16, 0, 0}};
    char title[33];
    std::snprintf(title, sizeof title, "BENCH%04d", i);
    r.job = {2, 0, 0, title, "/bin/true", "", "/tmp", "", ""};
    rows.push_back(std::move(r));
  }
  const std::string file = dir.path() + "/plan.csv";
  std::ofstream(file, std::ios::binary) << tvcsv::WriteScheduleCsv(rows, {});
  std::string output;
  if (inst.RunProgram({"tvplancsv", "/sa", file}, &output) != 0)
    return std::fprintf(stderr, "tvplancsv: %s\n", output.c_str()), 1;
  double best = 1e9, best_request = 1e9;
  std::size_t got = 0;
  for (int k = 0; k < 5; ++k) {
    planner::PlanClient client([](const planner::Notice& x) {
      std::fprintf(stderr, "message %d %s\n", x.number, x.text.c_str());
      return false;
    });
    planner::ConnectInfo info;
    info.server = info.computer = info.rights_server = inst.server_name();
    info.user = "root";
    if (client.Connect(info) != 1) return std::fprintf(stderr, "no session\n"), 1;
    planner::ListWindow window(false, 0);
    window.resize(1200, 600);
    window.show();
    const double t0 = Now();
    std::vector<tvcsv::ScheduleRow> list;
    if (client.GetScheduleList(&list) != planner::kDone) return std::fprintf(stderr, "list refused\n"), 1;
    const double t1 = Now();
    window.SetRows(planner::RegisteredRows(list, {}), false);
    QCoreApplication::processEvents();
    best_request = std::min(best_request, t1 - t0);
    best = std::min(best, Now() - t0);
    got = list.size();
    client.Close();
  }
  inst.Stop();
  std::printf(
      "a real service's list of %zu entries: request %.1f ms, into the list window %.1f ms (goal for 10,000: 1000 "
      "ms)\n",
      got, best_request * 1e3, best * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  const std::string name = "\\\\.\\pipe\\tvpl_bench_" + std::to_string(::getpid());
  const Bytes list = ListReply(n);
  const int rounds = 5;
  std::atomic<int> listening{0};
  std::thread server(Serve, name, list, rounds, &listening);
  double best_all = 1e9, best_request = 1e9;
  for (int k = 0; k < rounds; ++k) {
    planner::PlanClient client([](const planner::Notice& x) {
      std::fprintf(stderr, "message %d %s\n", x.number, x.text.c_str());
      return false;
    });
    planner::ConnectInfo info{"SERVER", "SERVER", "TAVOUSER", "SERVER", 100, name};
    for (int made = listening.load(); made <= k; made = listening.load()) listening.wait(made);
    client.Connect(info);
    if (!client.connected()) return std::fprintf(stderr, "no session\n"), 1;
    planner::ListWindow window(false, 0);
    window.resize(1200, 600);
    window.show();
    const double t0 = Now();
    std::vector<tvcsv::ScheduleRow> rows;
    if (client.GetScheduleList(&rows) != planner::kDone || int(rows.size()) != n)
      return std::fprintf(stderr, "list: %zu rows\n", rows.size()), 1;
    const double t1 = Now();
    window.SetRows(planner::RegisteredRows(rows, {}), false);
    QCoreApplication::processEvents();
    const double t2 = Now();
    best_request = std::min(best_request, t1 - t0);
    best_all = std::min(best_all, t2 - t0);
    client.Close();
  }
  server.join();
  std::printf("list of %d entries over the pipe: request %.1f ms, into the list window %.1f ms (goal 1000 ms)\n", n,
              best_request * 1e3, best_all * 1e3);

  // Ten calendars: the national holidays, Sundays (and Saturdays in half
  // of them) and rest days of their own.
  std::vector<tvcsv::CalendarFile> cals;
  for (int c = 1; c <= 10; ++c) {
    tvcsv::CalendarFile f = planner::NewCalendar("cal" + std::to_string(c));
    f.number = std::uint16_t(c);
    planner::SetWeeklyRest(f, 0, 31);
    if (c % 2 == 0) planner::SetWeeklyRest(f, 6, 31);
    planner::ToggleRestDay(f, 2026, 5, 2 * c, true);
    cals.push_back(f);
  }
  tvcsv::ScheduleRow entry;
  entry.number = 1;
  entry.flags = 1 | tvcsv::kEntryCalendarOr;  // to the next working day
  for (auto& c : cals) entry.calendars.push_back(c.number);
  entry.rules = {common::TVSS_SCHRULE{1, 0, 0, 0, 9u << 16, 0, 0}, common::TVSS_SCHRULE{2, 0, 15, 0, 9u << 16, 0, 0}};
  double best_month = 1e9;
  int marked = 0;
  for (int k = 0; k < 20; ++k) {
    const double t0 = Now();
    planner::MonthMatrix m = planner::BuildEntryMonth(entry, cals, 2026, 5);
    best_month = std::min(best_month, Now() - t0);
    marked = int(m.DaysWith(planner::CELL_RUN).size());
  }
  std::printf("run days of a month, ten calendars and holiday rules: %.2f ms, %d days (goal 10 ms)\n", best_month * 1e3,
              marked);
  if (argc > 2 && std::string(argv[2]) == "real") return RealService();
  return 0;
}
