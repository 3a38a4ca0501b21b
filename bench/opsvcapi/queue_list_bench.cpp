// What a queue's listing costs, and what it costs the other clients, against
// the real tvopsvc of an instance, with one queue of 1,000, 10,000 and
// 100,000 waiting jobs (the queue's multiplicity is 0, MaxEntryJob raised):
//   QINFO           the queue's whole list through the API, read to its end
//   detail          GETQUEJOBDETAILE of the queue's oldest job
//   monitor cycle   the job monitor's session (no window) through the client
//                   pipe: one difference poll, its job and queue answers
//   beside a list   the longest ENUMJOBQUEUE and GETQUEJOBDETAILE of a second
//                   client while a third lists the queue reading slowly
//                   (a pause of 1 ms every 64 entries), and the same
//                   requests' longest time with no list running
//
//   queue_list_bench [largest count, default 100000] [rounds, default 3]
//
// The instance is made in a temporary folder from the programs beside
// this one (or TAVO_BIN_DIR), as the end-to-end tests make theirs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/opsvcapi/waiting_queue.h"
#include "gui/tvmonitor/core/monitor_session.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/api/client.h"
#include "tests/support/instance.h"

namespace {

using benchq::Now;
using benchq::ProgramFolder;
using platform::DWORD;
using platform::WORD;
namespace tvapi = common::tvapi;

using Client = std::shared_ptr<opsvc::api::TvapiClient>;

Client Logon(WORD port) {
  opsvc::api::ClientSettings s;
  s.port = port;
  s.retry = platform::RetrySettings{0, 0, 0, 0};
  s.recv_time_limit_ms = 600000;
  auto c = std::make_shared<opsvc::api::TvapiClient>(s);
  c->SetIdentity(".", "root", "BENCH", "TvApi", "07.20");
  if (c->Open(".") != 0) return nullptr;
  return c;
}

// QINFO of BENCHQ read to its final 0; the entries counted. A slow reader
// pauses 1 ms every 64 entries. *header_at: when the response header came
// (the service has taken the list's order by then).
long ListQueue(const Client& c, bool slow, double* header_at = nullptr) {
  char name[16] = "BENCHQ";
  c->SetRequest(tvapi::QINFO, name, sizeof name);
  if (c->SendRequest() != 0 || c->RecvResponseHeader() != 0 || c->response.Error != 0) return -1;
  if (header_at) *header_at = Now();
  long n = 0;
  for (;;) {
    if (c->RecvResponseData(4) != 0) return -1;
    DWORD counter;
    std::memcpy(&counter, c->data, 4);
    if (counter == 0) break;
    if (c->RecvResponseData(4) != 0) return -1;
    DWORD length;
    std::memcpy(&length, c->data, 4);
    if (length > 0 && c->RecvResponseData(length) != 0) return -1;
    if (slow && ++n % 64 == 0) ::usleep(1000);
    if (!slow) ++n;
  }
  return n;
}

bool Detail(const Client& c, DWORD job_no) {
  common::TvapiQueueJobDetailRequest req{};
  req.JobNo = job_no;
  std::strcpy(req.QueueName, "BENCHQ");
  c->SetRequest(tvapi::GETQUEJOBDETAILE, &req, sizeof req);
  return c->Transaction() == 0 && c->response.Error == 0;
}

bool QueueList(const Client& c) {
  DWORD flag = 0;
  c->SetRequest(tvapi::ENUMJOBQUEUE, &flag, 4);
  return c->Transaction() == 0 && c->response.Error == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The longest ENUMJOBQUEUE + GETQUEJOBDETAILE pair of a second client over
// `seconds`, or while `busy` holds.
// The pairs' times go to *times (sorted), the longest one's start to
// *worst_at.
double LongestBeside(WORD port, DWORD job, const std::atomic<bool>* busy, double seconds, long* calls,
                     std::vector<double>* times, double* worst_at = nullptr) {
  Client c = Logon(port);
  if (!c) return -1;
  double worst = 0;
  *calls = 0;
  times->clear();
  double end = Now() + seconds;
  while (busy ? busy->load() : Now() < end) {
    double t = Now();
    if (!QueueList(c) || !Detail(c, job)) return -1;
    times->push_back(Now() - t);
    if (times->back() > worst && worst_at) *worst_at = t;
    worst = std::max(worst, times->back());
    ++*calls;
  }
  std::sort(times->begin(), times->end());
  return worst;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  long largest = argc > 1 ? std::atol(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (largest < 1000) largest = 1000;
  if (rounds < 1) rounds = 1;
  std::string probe;
  if (!platform::MakeCredential("probe", &probe).ok()) {
    std::fprintf(stderr, "munged is not running: every API connection is authenticated\n");
    return 2;
  }
  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", ProgramFolder().c_str(), 1);
  tvtest::TempDir dir;
  tvtest::Instance instance(dir.path());
  std::string e = benchq::StartWithWaitingQueue(instance, static_cast<DWORD>(largest + 100));
  if (!e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  THROWINFO t = benchq::WaitingJob();
  const WORD port = static_cast<WORD>(instance.api_port());

  std::printf("queue_list_bench: %ld cores, %d rounds, loopback, tvopsvc of an instance\n",
              sysconf(_SC_NPROCESSORS_ONLN), rounds);
  std::printf("%9s %12s %12s %14s %14s %16s %16s\n", "jobs", "QINFO ms", "detail ms", "QINFO jobs/s", "monitor ms",
              "beside list ms", "alone ms");
  long have = 0;
  DWORD oldest = 0;
  for (long count = 1000; count <= largest; count *= 10) {
    for (; have < count; ++have) {
      TAVO_DWORD job = 0;
      TAVO_DWORD r = TavoThrowJob(".", &t, &job);
      if (r != 0) {
        std::fprintf(stderr, "submission %ld refused: 0x%08x\n", have, r);
        return 1;
      }
      if (have == 0) oldest = job;
    }
    Client lister = Logon(port);
    Client other = Logon(port);
    if (!lister || !other) {
      std::fprintf(stderr, "no logon\n");
      return 1;
    }
    std::vector<double> lists, details;
    for (int i = 0; i < rounds; ++i) {
      double t0 = Now();
      long n = ListQueue(lister, false);
      lists.push_back(Now() - t0);
      if (n != count) {
        std::fprintf(stderr, "QINFO listed %ld of %ld\n", n, count);
        return 1;
      }
      for (int k = 0; k < 20; ++k) {
        double t1 = Now();
        if (!Detail(other, oldest)) {
          std::fprintf(stderr, "GETQUEJOBDETAILE failed\n");
          return 1;
        }
        details.push_back(Now() - t1);
      }
    }
    // The monitor's difference cycle: after a full one, as the monitor
    // polls.
    std::vector<double> cycles;
    {
      monitor::SessionOptions o;
      o.server = o.rights_server = o.computer = instance.server_name();
      o.user = "root";
      o.timeout_ms = 60000;
      monitor::MonitorSession session(o, monitor::MakeGatewayChannel());
      if (!session.Connect() || !session.Poll(true)) {
        std::fprintf(stderr, "the monitor's session failed: %s\n", session.failure().what.c_str());
        return 1;
      }
      for (int i = 0; i < rounds; ++i) {
        double t1 = Now();
        if (!session.Poll(false) || session.queued().size() != static_cast<std::size_t>(count)) {
          std::fprintf(stderr, "the monitor's cycle failed or listed %zu\n", session.queued().size());
          return 1;
        }
        cycles.push_back(Now() - t1);
      }
      session.Disconnect();
    }
    // Another client's requests beside a slow listing, and alone.
    std::atomic<bool> busy{true};
    long calls = 0, alone_calls = 0;
    double worst = 0;
    std::vector<double> beside_times, alone_times;
    double worst_at = 0, header_at = 0;
    std::thread side([&] { worst = LongestBeside(port, oldest, &busy, 0, &calls, &beside_times, &worst_at); });
    ::usleep(20000);
    const double asked = Now();
    long listed = ListQueue(lister, true, &header_at);
    const double listed_at = Now();
    busy = false;
    side.join();
    double alone = LongestBeside(port, oldest, nullptr, 1.0, &alone_calls, &alone_times);
    if (listed != count || worst < 0 || alone < 0) {
      std::fprintf(stderr, "the slow listing or the requests beside it failed\n");
      return 1;
    }
    double list_ms = Median(lists) * 1000;
    std::printf(
        "%9ld %12.2f %12.3f %14.0f %14.2f %16.2f %16.2f   (%ld and %ld pairs; 99th percentile %.2f and %.2f ms)\n",
        count, list_ms, Median(details) * 1000, count / Median(lists), Median(cycles) * 1000, worst * 1000,
        alone * 1000, calls, alone_calls, Percentile(beside_times, 0.99) * 1000, Percentile(alone_times, 0.99) * 1000);
    // Where the longest pair fell: before the slow listing's header came
    // (while its order was taken) or while it was read.
    std::printf("%9s longest pair began at %.2f ms of the slow listing (header at %.2f ms, end at %.2f ms)\n", "",
                (worst_at - asked) * 1000, (header_at - asked) * 1000, (listed_at - asked) * 1000);
    std::fflush(stdout);
  }
  std::printf(
      "QINFO, detail and monitor: medians; beside list / alone: the longest ENUMJOBQUEUE+GETQUEJOBDETAILE\n"
      "pair of a second client during a slow listing / during one second without one\n");
  instance.Stop();
  return 0;
}
