// The job monitor's poll cycle on the client pipe against the client-pipe
// server and an API server in this process: a job log of 10,000 jobs and
// 500 jobs queued. Measured:
//   first   the monitor's first cycle: the queued-job list (QINFO) and the
//           whole job list from the oldest record
//   cycle   a later cycle: the queued-job list and the job list from the
//           oldest job that may still change (50 jobs running)
// beside the same replies (count and size) read from a plain AF_UNIX
// SOCK_SEQPACKET socket pair, written by a thread as fast as it can, and
// the monitor's own session (gui/tvmonitor/core) doing the same cycles through
// the gateway library: reading, bounded decoding and the job store.
//
//   clientpipe_bench [cycles, default 20]
#include <ftw.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/tvmonitor/core/monitor_session.h"
#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/service_config.h"
#include "libs/tvlog/log_file.h"
#include "platform/base/machine.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/client/client_manager.h"
#include "services/tvopsvc/client/test_client_pipe.h"

namespace {

using opsvc::client::testing::Body;
using opsvc::client::testing::ClientPipe;
using opsvc::client::testing::HelloBody;
using opsvc::client::testing::Rec;
using platform::DWORD;

constexpr DWORD kJobs = 10000, kQueued = 500, kRunning = 50;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

class AllRights : public opsvc::api::RightsSource {
 public:
  bool Check(const std::string&, const std::string&, DWORD* rights) override {
    *rights = 0x557;
    return true;
  }
};

int Remove(const char* path, const struct stat*, int, FTW*) { return ::remove(path); }

struct Counted {
  std::size_t replies = 0, bytes = 0;
};

// One poll cycle: QINFO and JINFO (restart or not); what came back.
bool Cycle(ClientPipe& c, bool restart, Counted* n) {
  std::vector<Rec> set;
  if (!c.Set(12, Body(), 268, &set)) return false;
  n->replies += set.size();
  for (auto& r : set) n->bytes += r.b.size();
  if (!c.Set(4, Body(36).U32(16, restart ? 1 : 0), 257, &set)) return false;
  n->replies += set.size();
  for (auto& r : set) n->bytes += r.b.size();
  return true;
}

// The same number of replies of the same size through a socket pair.
double Plain(const Counted& n, int cycles) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return -1;
  const std::size_t size = n.replies ? n.bytes / n.replies : 32012;
  std::thread writer([&] {
    std::vector<unsigned char> b(size, 1);
    for (int k = 0; k < cycles; ++k)
      for (std::size_t i = 0; i < n.replies; ++i)
        if (::write(sv[0], b.data(), b.size()) < 0) return;
  });
  std::vector<unsigned char> b(size + 16);
  const double t0 = Now();
  for (int k = 0; k < cycles; ++k)
    for (std::size_t i = 0; i < n.replies; ++i)
      if (::read(sv[1], b.data(), b.size()) <= 0) break;
  const double t = (Now() - t0) / cycles;
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  char base[] = "/tmp/clientpipe_bench.XXXXXX";
  if (::mkdtemp(base) == nullptr) return 1;
  ::setenv("TAVO_MACHINE_ROOT", (std::string(base) + "/root").c_str(), 1);
  if (!platform::MakeDirs(platform::MachineRunDir())) return 1;

  // The job log: 10,000 jobs, the newest 50 still running.
  CTvmLogFile log;
  DWORD max = kJobs;
  if (log.Create((std::string(base) + "/TAVOWATCH.LOG").c_str(), &max, "07.20", "SOFTWARE\\Bench\\DAY") != 0) {
    std::printf("clientpipe_bench: no job log\n");
    return 1;
  }
  const double fill0 = Now();
  for (DWORD i = 1; i <= kJobs; ++i) {
    common::tagTAV_LOGINFO r{};
    r.JobNo = i;
    r.Status = i > kJobs - kRunning ? 0 : 1;
    r.StartTime = 1700000000 + i;
    common::SetFieldText(r.UserName, "root");
    common::SetFieldText(r.QueueName, "BENCHQ");
    common::SetFieldText(r.Command, "/opt/jobs/nightly-report --part " + std::to_string(i));
    common::SetFieldText(r.OutputFile, "/var/out/JOB" + std::to_string(i) + ".txt");
    r.RecordSize = static_cast<platform::WORD>(766 + std::strlen(r.OutputFile) + 2);
    platform::LONG pos = 0;
    if (log.UpdateRecord(&r, &pos, nullptr) != 0) return 1;
  }
  std::printf("clientpipe_bench: job log of %u records made in %.1f s; %u queued\n", kJobs, Now() - fill0, kQueued);

  // The queued jobs as the QINFO stream carries them.
  std::vector<unsigned char> qinfo;
  for (DWORD i = 1; i <= kQueued; ++i) {
    common::TAV_QUEUEJOB_INFO info{};
    info.Size = 780;
    info.JobNo = static_cast<platform::LONG>(kJobs + i);
    common::SetFieldText(info.UserName, "root");
    common::SetFieldText(info.QueueName, "BENCHQ");
    common::SetFieldText(info.Command, "/opt/jobs/waiting --n " + std::to_string(i));
    std::vector<unsigned char> e(common::kQueueInfoEntryMax);
    DWORD len = static_cast<DWORD>(common::ConvertQueueJobToQInfo(std::span<platform::BYTE>(e.data(), e.size()), info));
    DWORD head[2] = {i, len};
    qinfo.insert(qinfo.end(), reinterpret_cast<unsigned char*>(head), reinterpret_cast<unsigned char*>(head) + 8);
    qinfo.insert(qinfo.end(), e.begin(), e.begin() + len);
  }
  DWORD zero = 0;
  qinfo.insert(qinfo.end(), reinterpret_cast<unsigned char*>(&zero), reinterpret_cast<unsigned char*>(&zero) + 4);

  AllRights rights;
  opsvc::api::ManagerOptions mo;
  mo.any_port = true;
  mo.address_be = 0x0100007f;
  mo.rights = &rights;
  opsvc::api::TvapiManagerEx api(mo);
  api.SetHandler(0x60026, [&](opsvc::api::TvapiManagerEx&, opsvc::api::TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    s.SetResponse(0, 0);
    if (s.ReturnResponseHeader() != 0) return;
    for (std::size_t at = 0; at < qinfo.size();) {
      std::size_t n = std::min<std::size_t>(qinfo.size() - at, sizeof s.data);
      std::memcpy(s.data, qinfo.data() + at, n);
      if (s.ReturnResponseData(static_cast<DWORD>(n)) != 0) return;
      at += n;
    }
  });
  // The service's settings, asked by the monitor after its hello.
  api.SetHandler(0x50014, [](opsvc::api::TvapiManagerEx&, opsvc::api::TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    s.SetResponse(0, sizeof(common::OpsvcConfig));
    if (s.ReturnResponseHeader() != 0) return;
    common::OpsvcConfig c{};
    c.MaxJobNo = kJobs;
    std::memcpy(s.data, &c, sizeof c);
    s.ReturnResponseData(static_cast<DWORD>(sizeof c));
  });
  // The job-queue list: one queue, BENCHQ (a count word, then 80-byte entries).
  api.SetHandler(0x50013, [](opsvc::api::TvapiManagerEx&, opsvc::api::TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    s.SetResponse(0, 84);
    if (s.ReturnResponseHeader() != 0) return;
    unsigned char q[84] = {};
    const DWORD one = 1;
    std::memcpy(q, &one, 4);
    std::memcpy(q + 8, "BENCHQ", 6);
    std::memcpy(s.data, q, sizeof q);
    s.ReturnResponseData(static_cast<DWORD>(sizeof q));
  });
  if (api.Start() != 0) {
    std::printf("clientpipe_bench: no API server (is munged running?)\n");
    return 1;
  }
  opsvc::client::ClientPipeOptions o;
  o.api_target = "127.0.0.1";
  o.api.port = api.port();
  o.links.job_list.log = &log;
  o.pipe_name = "benchCLN";
  opsvc::client::ClientManager pipe(o);
  if (pipe.Start() != 0) return 1;

  ClientPipe c("benchCLN");
  Rec r;
  if (!c.Send(1, HelloBody("", "TWTCH"), 32000) || !c.Receive(&r) || r.id() != 256) {
    std::printf("clientpipe_bench: hello failed\n");
    return 1;
  }
  Counted first, later;
  double t0 = Now();
  for (int k = 0; k < cycles; ++k)
    if (!Cycle(c, true, &first)) return 1;
  const double t_first = (Now() - t0) / cycles;
  if (!Cycle(c, true, &later)) return 1;
  later = {};
  t0 = Now();
  for (int k = 0; k < cycles; ++k)
    if (!Cycle(c, false, &later)) return 1;
  const double t_later = (Now() - t0) / cycles;
  first.replies /= cycles;
  first.bytes /= cycles;
  later.replies /= cycles;
  later.bytes /= cycles;
  const double p_first = Plain(first, cycles), p_later = Plain(later, cycles);
  std::printf("%-8s %10s %10s %12s %14s\n", "cycle", "replies", "KiB", "pipe ms", "socketpair ms");
  std::printf("%-8s %10zu %10zu %12.2f %14.2f\n", "first", first.replies, first.bytes / 1024, t_first * 1e3,
              p_first * 1e3);
  std::printf("%-8s %10zu %10zu %12.2f %14.2f\n", "later", later.replies, later.bytes / 1024, t_later * 1e3,
              p_later * 1e3);

  // The monitor's session on the same pipe: a full cycle, then difference
  // cycles (job set, job-queue list, queued jobs, decoded and stored).
  {
    class Named : public monitor::ReplyChannel {
     public:
      explicit Named(std::unique_ptr<monitor::ReplyChannel> c) : c_(std::move(c)) {}
      monitor::DWORD Open(const std::string&) override { return c_->Open("\\\\.\\pipe\\benchCLN"); }
      monitor::DWORD Write(const unsigned char* d, std::size_t n, monitor::DWORD t) override {
        return c_->Write(d, n, t);
      }
      monitor::DWORD Read(unsigned char* b, std::size_t n, std::size_t* got, monitor::DWORD t) override {
        return c_->Read(b, n, got, t);
      }
      void Close() override { c_->Close(); }

     private:
      std::unique_ptr<monitor::ReplyChannel> c_;
    };
    monitor::SessionOptions so;
    so.server = so.rights_server = so.computer = "BENCH";
    so.user = "root";
    so.timeout_ms = 30000;
    monitor::MonitorSession s(so, std::make_unique<Named>(monitor::MakeGatewayChannel()));
    if (!s.Connect()) {
      std::printf("clientpipe_bench: the monitor session did not connect (%d %s)\n", s.failure().message,
                  s.failure().what.c_str());
      return 1;
    }
    double full = 0, diff = 0;
    for (int k = 0; k < cycles; ++k) {
      double t = Now();
      auto failed = [&s] {
        std::printf("clientpipe_bench: the monitor's cycle failed (%d %s)\n", s.failure().message,
                    s.failure().what.c_str());
        return 1;
      };
      if (!s.Poll(true)) return failed();
      full += Now() - t;
      t = Now();
      if (!s.Poll(false)) return failed();
      diff += Now() - t;
    }
    std::printf("%-8s %10zu jobs %5zu queued %8.2f ms full %8.2f ms difference\n", "monitor", s.jobs().size(),
                s.queued().size(), full / cycles * 1e3, diff / cycles * 1e3);
  }
  pipe.Stop();
  api.Stop();
  log.Close();
  ::nftw(base, Remove, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
