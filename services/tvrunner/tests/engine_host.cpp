// One machine's engine for multi-machine tests:
//   tvrunner_testhost --ready-fd FD --install DIR --job N [--job M ...]
// makes DIR this machine's installation folder, serves the status pipe as
// the operation service does (every notice answered), starts the engine and
// the jobs (each a process that sleeps, run as root), and writes "ready" to
// FD once every job's start notice has arrived. It then serves
// \\.\pipe\tvrunner_testhost: a message "N" is answered, once job N has ended
// (at most 120 s later), with "<kind> <exit code>" of its end notice, or
// "timeout".
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvrunner/exports.h"

using platform::DWORD;

namespace {

// What the status thread has learned of one job. The status thread writes the fields and main
// reads them, both under g_mu.
struct JobSeen {
  bool started = false;
  // An end_kind of 0 means no end has been seen yet. An error notice sets end_kind but leaves
  // exit_code at 0.
  DWORD end_kind = 0, exit_code = 0;
};
std::mutex g_mu;
std::condition_variable g_cv;
// main enters every key before the status thread starts and none is erased, so iterators stay
// valid while the lock is released in a wait.
std::map<DWORD, JobSeen> g_jobs;  // the jobs this host runs

// Runs on its own detached thread and serves one notice per connection on a single pipe instance.
// A pipe that can't be created ends the whole process, since no start or end could then be seen.
void StatusServer() {
  platform::NamedPipe pipe;
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  if (platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 255, 1432, 1432, 0,
                                &pipe) != 0) {
    std::fprintf(stderr, "tvrunner_testhost: status pipe not created\n");
    std::exit(1);
  }
  for (;;) {
    DWORD e = pipe.Connect();
    // ERROR_PIPE_CONNECTED means the client came in before Connect was called, so it counts as a
    // connection.
    if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) continue;
    alignas(8) unsigned char buf[common::kStatusMessageMaxRead] = {};
    DWORD got = 0;
    // 16 bytes is the least that covers the furthest field read below, a job number at offset 12.
    if (pipe.Read(buf, sizeof buf, &got) == 0 && got >= 16) {
      DWORD kind = 0, job = 0, code = 0;
      std::memcpy(&kind, buf, 4);
      // Job-block notices carry the job number at block offset 8, the
      // others right after the kind; the end records then the exit code.
      bool block =
          kind == common::TAVO_MAILID_CREATE || kind == common::TAVO_MAILID_ERROR || kind == common::TAVO_MAILID_CRIANT;
      // 12 is the 4-byte kind plus block offset 8.
      std::memcpy(&job, buf + (block ? 12 : 4), 4);
      std::memcpy(&code, buf + 8, 4);
      // The answer goes out before the job is looked up, so notices for jobs not in g_jobs are
      // acknowledged too, and the sender never waits for g_mu.
      common::TvStatusAck ack{kind, job};
      DWORD w = 0;
      (void)pipe.Write(&ack, sizeof ack, &w);
      (void)pipe.Flush();
      std::lock_guard<std::mutex> lock(g_mu);
      auto it = g_jobs.find(job);
      if (it != g_jobs.end()) {
        if (kind == common::TAVO_MAILID_CREATE) it->second.started = true;
        if (kind == common::TAVO_MAILID_FINISH || kind == common::TAVO_MAILID_TERM) {
          it->second.end_kind = kind;
          it->second.exit_code = code;
        }
        if (kind == common::TAVO_MAILID_ERROR) it->second.end_kind = kind;
        g_cv.notify_all();
      }
    }
    pipe.Disconnect();
  }
}

void SetDword(const char* name, DWORD value) {
  platform::RegKey key;
  if (key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegInitInfo) ==
      0) {
    (void)key.SetDword(name, value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int ready = -1;
  std::string install;
  // Options come in pairs; a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ready-fd") == 0) ready = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--install") == 0) install = argv[i + 1];
    // The bare index creates the entry, so a job number given twice runs once.
    if (std::strcmp(argv[i], "--job") == 0) g_jobs[static_cast<DWORD>(std::atol(argv[i + 1]))];
  }
  if (ready < 0 || install.empty() || g_jobs.empty()) {
    std::fprintf(stderr, "usage: tvrunner_testhost --ready-fd FD --install DIR --job N...\n");
    return 2;
  }
  std::string computer = platform::ComputerName();
  if (!platform::MakeDirs(install) || platform::WriteProductInfo(install, "07.20") != 0) {
    std::fprintf(stderr, "tvrunner_testhost: no installation folder\n");
    return 1;
  }
  if (FILE* f = std::fopen((install + "/TAVO.INI").c_str(), "we")) {
    std::fprintf(f, "[Control]\r\nSERVER_NAME=%s\r\n", computer.c_str());
    std::fclose(f);
  }
  SetDword("UseOfDMOnCUI", 0);
  // Started before the engine and its jobs, and after g_jobs has all its keys.
  std::thread(StatusServer).detach();

  DWORD nqs = 0;
  // Success is 1 here, while TvExecJob below reports it with 0.
  if (TvInitializeJobControl(&nqs) != 1) {
    std::fprintf(stderr, "tvrunner_testhost: engine did not start\n");
    return 1;
  }
  const std::string& server = computer;
  // A 600 s sleep outlasts both the 60 s start wait and a 120 s query, so an early end notice
  // comes from something other than the sleep running out.
  std::string user = "root", queue = "TESTQ", command = "/bin/sleep", params = "600";
  for (const auto& entry : g_jobs) {
    common::TV_JOB_REQUEST r{};
    r.ServerName = server.c_str();
    r.JobNo = entry.first;
    r.Priority = 2;
    r.StdInHandle = r.StdOutHandle = r.StdErrHandle = 0xFFFFFFFF;
    r.UserName = user.c_str();
    r.MachineName = server.c_str();
    r.QueueName = queue.c_str();
    r.Flags = common::kJobRequestFlagQueued;
    r.Command = command.c_str();
    r.Parameters = params.c_str();
    r.WorkFolder = install.c_str();
    r.RunningMachine = server.c_str();
    if (TvExecJob(&r) != 0) {
      std::fprintf(stderr, "tvrunner_testhost: job %lu not accepted\n", static_cast<unsigned long>(entry.first));
      return 1;
    }
  }
  {
    // Evaluated with g_mu held. Only a create notice sets started, so a job that fails before it
    // makes the wait run out and the host exit with 1.
    auto all_started = [] {
      for (const auto& entry : g_jobs) {
        if (!entry.second.started) return false;
      }
      return true;
    };
    std::unique_lock<std::mutex> lock(g_mu);
    if (!g_cv.wait_for(lock, std::chrono::seconds(60), all_started)) {
      std::fprintf(stderr, "tvrunner_testhost: the jobs did not start\n");
      return 1;
    }
  }

  platform::NamedPipe next;
  const std::string result_pipe = "\\\\.\\pipe\\tvrunner_testhost";
  auto create = [&](platform::NamedPipe* p) {
    return platform::CreateNamedPipe(result_pipe, platform::PIPE_ACCESS_DUPLEX,
                                     platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                                     platform::PIPE_UNLIMITED_INSTANCES, 256, 256, 0, p) == 0;
  };
  if (!create(&next)) {
    std::fprintf(stderr, "tvrunner_testhost: result pipe not created\n");
    return 1;
  }
  // Written only once the result pipe exists, so whoever reads it can connect at once.
  [[maybe_unused]] ssize_t n = ::write(ready, "ready\n", 6);
  ::close(ready);
  for (;;) {
    platform::NamedPipe pipe = std::move(next);
    DWORD rc = pipe.Connect();
    // The next instance is made before this query is read, so another client can connect while
    // this one waits. Queries are still answered one after another.
    create(&next);
    if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) continue;
    char buf[64];
    DWORD got = 0;
    if (pipe.Read(buf, sizeof buf, &got) != 0) continue;
    // The message has no terminating zero, so its length bounds the string: the two bytes "42"
    // give job 42.
    DWORD job = static_cast<DWORD>(std::atol(std::string(buf, got).c_str()));
    std::string answer = "timeout";
    {
      // The wait releases g_mu so that the status thread can record the end. A job that has
      // already ended is answered at once, and again on later queries, as end_kind is never reset.
      std::unique_lock<std::mutex> lock(g_mu);
      auto it = g_jobs.find(job);
      if (it == g_jobs.end()) {
        answer = "unknown";
      } else if (g_cv.wait_for(lock, std::chrono::seconds(120), [&] { return it->second.end_kind != 0; })) {
        answer = std::to_string(it->second.end_kind) + " " + std::to_string(it->second.exit_code);
      }
    }
    DWORD w = 0;
    (void)pipe.Write(answer.data(), static_cast<DWORD>(answer.size()), &w);
    (void)pipe.Flush();
  }
}
