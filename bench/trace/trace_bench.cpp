// The service's line trace under load: TraceWrite called from 1, 8 and 52
// threads at once for a fixed time, with [Debug] Trace2 off (the usual
// case: every part of the service calls it on every request) and on, in a
// folder of its own. Prints calls per second and nanoseconds per call.
//
//   trace_bench [seconds per measurement, default 1]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace.h"

namespace {

// Calls made by `threads` threads in `seconds`, each with its own message
// so that nothing collapses into a repeat count.
long Run(int threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      long n = 0;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        opsvc::TraceWrite("[bench] thread %d call %ld", i, n);
        ++n;
      }
      calls += n;
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  return calls.load();
}

void Ini(const std::string& dir, int on) {
  std::ofstream(dir + "/TVOPSVC.INI", std::ios::trunc) << "[Debug]\nTrace2=" << on << "\nTrace2_Size=5\n";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  char tmpl[] = "/tmp/trace_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  opsvc::SetProgramDir(dir);
  opsvc::TraceInit();
  std::printf("trace_bench: %u cores, %.1f s per measurement\n", std::thread::hardware_concurrency(), seconds);
  std::printf("%-8s %-6s %16s %24s\n", "threads", "trace", "calls/s", "ns per call, each thread");
  for (int on : {0, 1}) {
    Ini(dir, on);
    opsvc::TraceWrite("settings read");
    for (int threads : {1, 8, 52}) {
      long n = Run(threads, seconds);
      double per_s = n / seconds;
      std::printf("%-8d %-6s %16.0f %24.1f\n", threads, on ? "on" : "off", per_s,
                  per_s > 0 ? 1e9 * threads / per_s : 0.0);
    }
  }
  Ini(dir, 0);
  opsvc::TraceWrite("closes the file");
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
