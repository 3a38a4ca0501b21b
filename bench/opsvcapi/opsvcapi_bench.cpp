// API requests per second on loopback against TvapiManagerEx in this
// process, whose job source holds one job, with 1, 8 and 64 concurrent
// clients:
//   session  a new authenticated connection, LOGON, GETJOBINFO, close (what
//            the client library does for one call)
//   request  GETJOBINFO on a connection logged on once
// beside a plain TCP echo of the same sizes (16-byte header and 4 bytes
// out, 16 + 1428 bytes back) measured in the same run, per new connection
// and on an open one.
//
//   opsvcapi_bench [seconds per measurement, default 2]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/job_record.h"
#include "platform/auth/auth.h"
#include "platform/socket/socket.h"
#include "services/tvopsvc/api/client.h"
#include "services/tvopsvc/api/jobs.h"
#include "services/tvopsvc/api/manager.h"

namespace {

using platform::DWORD;
using platform::WORD;
namespace tvapi = common::tvapi;

// Answers lookups from one record filled in the constructor and not written afterwards, so threads
// can read it at the same time without a lock and the measured time holds no job file access.
class OneJob : public opsvc::api::JobSource {
 public:
  OneJob() {
    rec_.JobNo = 1;
    rec_.Status = 1;
    common::SetFieldText(rec_.UserName, "root");
  }
  DWORD FindJob(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) override {
    // A number other than 1 returns before the outputs are touched, so the caller must test the
    // result before it reads *record or *active.
    if (job_no != 1) return opsvc::api::kJobNotLogged;
    *record = rec_;
    *active = false;
    return 0;
  }

 private:
  common::tagTAV_LOGINFO rec_{};
};

// The monotonic clock is used because a change of the system time during a run would distort a
// difference of two wall clock readings.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs body on n threads for seconds; the rate of successful calls.
template <typename Body>
double Rate(int n, double seconds, Body body, long* failures) {
  std::atomic<long> ok{0}, bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  double start = Now();
  threads.reserve(n);
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      // Open runs once in each thread, so a connection it returns is used by that thread alone.
      // The clock is already running, so the time to open counts in the rate.
      auto state = body.Open();
      // The flag is looked at between calls only: a call under way when time runs out is finished
      // and counted.
      while (!stop) {
        if (body.Call(state)) ++ok;
        else ++bad;
      }
    });
  while (Now() - start < seconds) ::usleep(10000);
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, so that the late calls are divided by the time they really used: if 2 s
  // were asked and the last call ends at 2.3 s, the divisor is 2.3.
  double elapsed = Now() - start;
  *failures = bad;
  return ok / elapsed;
}

opsvc::api::ClientSettings Settings(WORD port) {
  opsvc::api::ClientSettings s;
  s.port = port;
  s.retry = platform::RetrySettings{0, 0, 0, 0};
  s.recv_time_limit_ms = 10000;
  return s;
}

// A new connection per call: connect, authenticate, LOGON, GETJOBINFO.
struct ApiSession {
  WORD port;
  int Open() { return 0; }
  bool Call(int) {
    // The client is local to the call, so no connection or logon carries over to the next one and
    // each call pays for both.
    opsvc::api::TvapiClient c(Settings(port));
    c.SetIdentity(".", "root", "BENCH", "TvApi", "07.20");
    DWORD job = 1;
    c.SetRequest(tvapi::GETJOBINFO, &job, 4);
    // The size is compared as well, so an answer without a whole job record counts as a failure,
    // not as a fast success.
    return c.Transaction(".") == 0 && c.response.DataSize == sizeof(common::tagTAV_LOGINFO);
  }
};

// GETJOBINFO on a connection that logged on once.
struct ApiRequest {
  WORD port;
  std::shared_ptr<opsvc::api::TvapiClient> Open() {
    auto c = std::make_shared<opsvc::api::TvapiClient>(Settings(port));
    c->SetIdentity(".", "root", "BENCH", "TvApi", "07.20");
    if (c->Open(".") != 0) return nullptr;
    return c;
  }
  bool Call(const std::shared_ptr<opsvc::api::TvapiClient>& c) {
    // A logon that failed in Open is not tried again: each pass of the thread's loop then adds one
    // failure until the time is up.
    if (!c) return false;
    DWORD job = 1;
    c->SetRequest(tvapi::GETJOBINFO, &job, 4);
    return c->Transaction() == 0;
  }
};

// Echo server: reads 20 bytes, answers 16 + 1428, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    platform::ListenOptions lo;
    lo.address_be = 0x0100007f;
    lo.backlog = 128;
    if (listener_.Listen(0, lo) != 0) std::abort();
    // Started in the constructor's body, when all members exist. In the initializer list it could
    // run before workers_, which is declared after thread_, is constructed.
    thread_ = std::thread([this] {
      while (!stop_) {
        platform::Socket s;
        if (listener_.Accept(&s, 200) != 0) continue;
        // The socket moves into the worker, which owns it from here on; the accept loop's own s is
        // then free to go out of scope.
        workers_.emplace_back([this, s = std::move(s)]() mutable {
          unsigned char in[20];
          std::vector<unsigned char> out(16 + 1428, 0x11);
          // The worker ends when a receive or send fails, as it does once the client has closed
          // its connection.
          while (platform::RecvAll(s.fd(), in, sizeof in, 30000) == 0)
            if (platform::SendAll(s.fd(), out.data(), out.size(), 30000) != 0) break;
        });
      }
    });
  }
  // The order matters: stop_ ends the accept loop, and only after that thread is joined may
  // workers_ be walked, since it could still be adding to it. Clients should have closed by then,
  // because each worker is waited for.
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
  std::vector<std::thread> workers_;  // only the accept thread touches it
};

// One exchange of 20 bytes out and 1,444 back. Both sizes must match the server's, or an open
// connection would wait for missing bytes or start the next exchange in the middle of an answer.
bool EchoOnce(int fd) {
  unsigned char in[20] = {};
  std::vector<unsigned char> out(16 + 1428);
  return platform::SendAll(fd, in, sizeof in, 30000) == 0 && platform::RecvAll(fd, out.data(), out.size(), 30000) == 0;
}

// The baseline for ApiSession: a connection per call too, but with no credential and no LOGON, so
// the gap between the two rates includes their cost.
struct EchoConnect {
  WORD port;
  int Open() { return 0; }
  bool Call(int) {
    platform::Socket s;
    platform::ConnectOptions o;
    if (platform::ConnectTcp(0x0100007f, port, o, &s) != 0) return false;
    return EchoOnce(s.fd());
  }
};

struct EchoRequest {
  WORD port;
  std::shared_ptr<platform::Socket> Open() {
    auto s = std::make_shared<platform::Socket>();
    platform::ConnectOptions o;
    if (platform::ConnectTcp(0x0100007f, port, o, s.get()) != 0) return nullptr;
    return s;
  }
  bool Call(const std::shared_ptr<platform::Socket>& s) { return s && EchoOnce(s->fd()); }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // atof gives 0 for text that is not a number, so such an argument also ends up as 2 seconds.
  if (seconds <= 0) seconds = 2.0;
  std::string probe;
  // The credential itself is not used; making one first shows a missing munged as one clear
  // message instead of four columns of failures.
  if (!platform::MakeCredential("probe", &probe).ok()) {
    std::fprintf(stderr, "munged is not running: every API connection is authenticated\n");
    return 2;
  }
  // jobs and waiters are handed over by pointer, so they are declared before the manager and
  // destroyed after it.
  OneJob jobs;
  opsvc::api::JobWaiters waiters;
  opsvc::api::ManagerOptions o;
  o.any_port = true;
  o.address_be = 0x0100007f;
  o.backlog = 128;
  opsvc::api::TvapiManagerEx manager(o);
  opsvc::api::InstallJobHandlers(manager, &jobs, &waiters);
  if (manager.Start() != 0) {
    std::fprintf(stderr, "the API server cannot listen\n");
    return 1;
  }
  EchoServer echo;

  std::printf("opsvcapi_bench: %ld cores, %.1f s per measurement, loopback\n", sysconf(_SC_NPROCESSORS_ONLN), seconds);
  std::printf("%-8s %18s %18s %18s %18s\n", "clients", "API session/s", "TCP connect+echo/s", "API request/s",
              "TCP echo/s");
  // The four measurements run one after another and do not compete for the cores. With the default
  // of 2 s the three client counts take about 3 * 4 * 2 = 24 s.
  for (int n : {1, 8, 64}) {
    long f1 = 0, f2 = 0, f3 = 0, f4 = 0;
    double api_session = Rate(n, seconds, ApiSession{manager.port()}, &f1);
    double tcp_connect = Rate(n, seconds, EchoConnect{echo.port()}, &f2);
    double api_request = Rate(n, seconds, ApiRequest{manager.port()}, &f3);
    double tcp_echo = Rate(n, seconds, EchoRequest{echo.port()}, &f4);
    std::printf("%-8d %18.0f %18.0f %18.0f %18.0f\n", n, api_session, tcp_connect, api_request, tcp_echo);
    if (f1 + f2 + f3 + f4 != 0) std::printf("         failures: %ld %ld %ld %ld\n", f1, f2, f3, f4);
  }
  std::printf(
      "API session = new authenticated connection + LOGON + GETJOBINFO (1428-byte record)\n"
      "API request = GETJOBINFO on a logged-on connection\n");
  manager.Stop();
  return 0;
}
