// Requests per second of the real tvopsvc of an instance, on connections
// that logged on once, with 1 and 8 concurrent clients:
//   ENUMJOBQUEUE      the queue list
//   ENUMLOG 1000      1,000 job records (the jobs waiting in a queue whose
//                     multiplicity is 0), read to the end of the stream
//   GETQUEJOBDETAILE  one waiting job's detail from its queue file
// beside a bare authenticated TCP echo in the same run (credential frame
// once per connection, then 16 + 28 bytes out and 16 + 80 bytes back).
//
//   requests_bench [seconds per measurement, default 2]
//
// The instance is made in a temporary folder from the programs beside
// this one (or TAVO_BIN_DIR), as the end-to-end tests make theirs.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/opsvcapi/waiting_queue.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "services/tvopsvc/api/client.h"
#include "tests/support/instance.h"

namespace {

using benchq::Now;
using benchq::ProgramFolder;
using platform::DWORD;
using platform::WORD;
namespace tvapi = common::tvapi;

// The number of jobs submitted, the most ENUMLOG may return and the count each ENUMLOG call must
// reach. The printed texts say 1,000 literally and must be changed along with it.
constexpr int kJobs = 1000;

// Runs Body::Call in a loop on n threads and divides the successes by the time up to the last
// join. All threads share the one body by reference, so Call must not write to its members or to
// what they point at without a lock; whatever belongs to one client goes into the state that Open
// returns.
template <typename Body>
double Rate(int n, double seconds, Body body, long* failures) {
  std::atomic<long> ok{0}, bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Read before the threads start, so the logon in each Open is part of the measured time; with a
  // very short measurement it weighs on the rate.
  double start = Now();
  threads.reserve(n);
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      auto state = body.Open();
      while (!stop) {
        if (body.Call(state)) ++ok;
        else ++bad;
      }
    });
  while (Now() - start < seconds) ::usleep(10000);
  stop = true;
  for (auto& t : threads) t.join();
  *failures = bad;
  return ok / (Now() - start);
}

opsvc::api::ClientSettings Settings(WORD port) {
  opsvc::api::ClientSettings s;
  s.port = port;
  s.retry = platform::RetrySettings{0, 0, 0, 0};
  s.recv_time_limit_ms = 30000;
  return s;
}

using Client = std::shared_ptr<opsvc::api::TvapiClient>;

// Gives null when the connection or the LOGON fails; the Call methods turn that into a failure
// instead of using it.
Client Logon(WORD port) {
  auto c = std::make_shared<opsvc::api::TvapiClient>(Settings(port));
  c->SetIdentity(".", "root", "BENCH", "TvApi", "07.20");
  if (c->Open(".") != 0) return nullptr;
  return c;
}

struct EnumJobQueue {
  WORD port;
  Client Open() { return Logon(port); }
  bool Call(const Client& c) {
    if (!c) return false;
    DWORD flag = 0;
    c->SetRequest(tvapi::ENUMJOBQUEUE, &flag, 4);
    // Three tests, because a completed exchange may still carry an error code or too little data,
    // and an error answer would otherwise raise the rate.
    return c->Transaction() == 0 && c->response.Error == 0 && c->response.DataSize >= 84;
  }
};

// ENUMLOG of the queued jobs, newest first, up to 1,000: the stream is read
// to its final 0 and the records counted.
struct EnumLog {
  WORD port;
  long* records;  // the count of the last call, or null
  Client Open() { return Logon(port); }
  bool Call(const Client& c) {
    if (!c) return false;
    // Sent just as it lies in memory, so the order of the fields is the order of the request:
    // seven DWORDs without padding, 28 bytes, which is also the body size the echo uses.
    struct {
      DWORD Key, Start, MaxCount, Date, Kind, Order, Match;
    } body{0, 0, kJobs, 0, 4, 1, 2};
    c->SetRequest(tvapi::ENUMLOG, &body, sizeof body);
    // The header is received on its own here, as the data is a stream whose length is only found
    // by reading it piece by piece below.
    if (c->SendRequest() != 0 || c->RecvResponseHeader() != 0 || c->response.Error != 0) return false;
    long n = 0;
    for (;;) {
      if (c->RecvResponseData(4) != 0) return false;
      DWORD marker;
      std::memcpy(&marker, c->data, 4);
      // The 0 marker ends the stream. Reading up to it leaves the connection at the start of the
      // next answer, which the following call relies on.
      if (marker == 0) break;
      if (c->RecvResponseData(2) != 0) return false;
      WORD len;
      std::memcpy(&len, c->data, 2);
      // The length counts its own two bytes, so a record of length 100 has 98 still to come.
      // Lengths below 2 are refused first, since 1 - 2u would wrap round to 4294967295.
      if (len < 2 || c->RecvResponseData(len - 2u) != 0) return false;
      ++n;
    }
    // Stored before the comparison, so that main can print the count when it is the wrong one.
    if (records != nullptr) *records = n;
    return n == kJobs;
  }
};

// Asks for the same job in each call, so the rate is that of one repeated lookup and not of a walk
// through the queue.
struct QueueJobDetail {
  WORD port;
  DWORD job_no;
  Client Open() { return Logon(port); }
  bool Call(const Client& c) {
    if (!c) return false;
    common::TvapiQueueJobDetailRequest req{};
    req.JobNo = job_no;
    // The request was zeroed above, so the rest of the field after the name is sent as zeros and
    // not as stray stack bytes.
    std::strcpy(req.QueueName, "BENCHQ");
    c->SetRequest(tvapi::GETQUEJOBDETAILE, &req, sizeof req);
    return c->Transaction() == 0 && c->response.Error == 0 && c->response.DataSize > 120;
  }
};

// Authenticated echo: the credential frame once per connection, then
// 44 bytes in, 96 bytes out per exchange.
constexpr std::size_t kEchoIn = 16 + 28, kEchoOut = 16 + 80;

class EchoServer {
 public:
  EchoServer() {
    platform::ListenOptions lo;
    lo.address_be = 0x0100007f;
    lo.backlog = 128;
    if (listener_.Listen(0, lo) != 0) std::abort();
    thread_ = std::thread([this] {
      while (!stop_) {
        platform::Socket s;
        if (listener_.Accept(&s, 200) != 0) continue;
        workers_.emplace_back([s = std::move(s)]() mutable {
          platform::AuthPeer peer;
          // The credential is checked in the worker, so a slow client does not hold up the accept
          // loop. A refused one ends the worker, and with it the connection.
          if (!platform::AuthAccept(s, platform::kTavoService, 10000, &peer).ok()) return;
          unsigned char in[kEchoIn];
          std::vector<unsigned char> out(kEchoOut, 0x11);
          while (platform::RecvAll(s.fd(), in, sizeof in, 30000) == 0)
            if (platform::SendAll(s.fd(), out.data(), out.size(), 30000) != 0) break;
        });
      }
    });
  }
  // The accept thread is joined before workers_ is read, as it is the one that adds to it. The
  // workers end when their clients close, which Rate has seen to by joining its threads.
  ~EchoServer() {
    stop_ = true;
    listener_.Stop();
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  WORD port() const { return listener_.port(); }

 private:
  platform::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

struct Echo {
  WORD port;
  std::shared_ptr<platform::Socket> Open() {
    auto s = std::make_shared<platform::Socket>();
    platform::ConnectOptions o;
    if (platform::ConnectTcp(0x0100007f, port, o, s.get()) != 0) return nullptr;
    // Done in Open, so the credential is paid for once per connection and Call measures the bare
    // exchange, as with the API clients that logged on once.
    if (!platform::AuthConnect(s->fd(), platform::kTavoService, 10000).ok()) return nullptr;
    return s;
  }
  bool Call(const std::shared_ptr<platform::Socket>& s) {
    if (!s) return false;
    unsigned char in[kEchoIn] = {};
    unsigned char out[kEchoOut];
    return platform::SendAll(s->fd(), in, sizeof in, 30000) == 0 &&
           platform::RecvAll(s->fd(), out, sizeof out, 30000) == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) seconds = 2.0;
  std::string probe;
  if (!platform::MakeCredential("probe", &probe).ok()) {
    std::fprintf(stderr, "munged is not running: every API connection is authenticated\n");
    return 2;
  }
  // A folder already set by the caller wins; it has to be settled before the instance is made,
  // which takes its programs from there.
  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", ProgramFolder().c_str(), 1);
  // Declared before the instance and so removed after it, also on the early returns below.
  tvtest::TempDir dir;
  tvtest::Instance instance(dir.path());
  std::string e = benchq::StartWithWaitingQueue(instance, 2 * kJobs);
  if (!e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  THROWINFO t = benchq::WaitingJob();
  TAVO_DWORD first = 0;
  double fill = Now();
  for (int i = 0; i < kJobs; ++i) {
    TAVO_DWORD job = 0;
    TAVO_DWORD r = TavoThrowJob(".", &t, &job);
    // One refusal ends the run, because EnumLog accepts exactly kJobs records and would fail on
    // each call with a job missing.
    if (r != 0) {
      std::fprintf(stderr, "submission %d refused: 0x%08x\n", i, r);
      return 1;
    }
    if (i == 0) first = job;
  }
  // fill held the start time until here and holds the duration from here on.
  fill = Now() - fill;
  const WORD port = static_cast<WORD>(instance.api_port());
  long records = 0;
  {
    // A trial call before the measurements: a wrong record count is reported once with its number,
    // and records gets the value printed at the end.
    EnumLog probe_log{port, &records};
    if (!probe_log.Call(probe_log.Open())) {
      std::fprintf(stderr, "ENUMLOG gave %ld records, not %d\n", records, kJobs);
      return 1;
    }
  }
  EchoServer echo;

  std::printf("requests_bench: %ld cores, %.1f s per measurement, loopback, tvopsvc of an instance\n",
              sysconf(_SC_NPROCESSORS_ONLN), seconds);
  std::printf("(1,000 submissions through the library took %.2f s: %.0f TavoThrowJob/s)\n", fill, kJobs / fill);
  std::printf("%-8s %18s %18s %20s %18s\n", "clients", "ENUMJOBQUEUE/s", "ENUMLOG 1000/s", "GETQUEJOBDETAILE/s",
              "auth TCP echo/s");
  for (int n : {1, 8}) {
    long f1 = 0, f2 = 0, f3 = 0, f4 = 0;
    double queues = Rate(n, seconds, EnumJobQueue{port}, &f1);
    // No counter is passed here, because all of Rate's threads would write to the same long.
    double logs = Rate(n, seconds, EnumLog{port, nullptr}, &f2);
    double detail = Rate(n, seconds, QueueJobDetail{port, first}, &f3);
    double tcp = Rate(n, seconds, Echo{echo.port()}, &f4);
    std::printf("%-8d %18.0f %18.1f %20.0f %18.0f\n", n, queues, logs, detail, tcp);
    if (f1 + f2 + f3 + f4 != 0) std::printf("         failures: %ld %ld %ld %ld\n", f1, f2, f3, f4);
  }
  std::printf(
      "each on a connection that logged on once; ENUMLOG reads the whole stream of 1,000\n"
      "records (%ld per call)\n",
      records);
  instance.Stop();
  return 0;
}
