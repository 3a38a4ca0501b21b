// A server and two running machines, each a network namespace with its own
// machine root, hostd, job daemon and operation service: jobs of a queue of
// both machines run on each, the server's kill reaches a job on a running
// machine, a running machine that stops has its jobs ended and announces
// itself again when it starts, an unregistered machine is registered or
// refused as AutoMachineRegist says, a failover start notice on the server
// pipe re-submits the jobs of the failover queue files, the server's
// pipe and tunnel refuse plain users, and a plain user's end notice to
// every session of his machine goes to the machine his request came from.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"
#include "tests/support/suite_machines.h"

namespace {

using tvtest::SuiteMachines;

long long NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 60000) {
  const long long deadline = NowMs() + tvtest::TimeLimitMs(timeout_ms);
  while (!cond()) {
    if (NowMs() > deadline) return false;
    timespec ts{0, 50 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  return true;
}

constexpr TAVO_DWORD kStillRunning = 0x6000000C;

class MachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    TV_REQUIRE(::access("/run/munge", F_OK) == 0) << "munged is not running";
    ::chmod(tmp_.path().c_str(), 0755);
    machines_ = std::make_unique<SuiteMachines>(tmp_.path());
  }

  void Bring(const tvtest::SuiteMachinesOptions& o) {
    ASSERT_EQ(machines_->Create(o), "");
    ASSERT_EQ(machines_->StartAll(), "") << Diagnostics();
  }

  // Submits `command args` to queue from the server; the job number.
  // from: the submitting machine; end_message: 0 none, 2 every session of
  // the submitting machine.
  TAVO_DWORD Submit(const std::string& queue, const std::string& command, const std::string& args = "",
                    int from = SuiteMachines::kServer, TAVO_DWORD end_message = 0) {
    EXPECT_EQ(machines_->Use(from), "");
    THROWINFOEX info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.dwOptionValue = end_message;
    std::snprintf(info.szMachineName, sizeof info.szMachineName, "%s", machines_->name(from).c_str());
    info.dwPriority = 2;
    std::snprintf(info.szQueueName, sizeof info.szQueueName, "%s", queue.c_str());
    std::snprintf(info.szCommand, sizeof info.szCommand, "%s", command.c_str());
    std::snprintf(info.szParameters, sizeof info.szParameters, "%s", args.c_str());
    std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "/tmp/");
    std::snprintf(info.szJobName, sizeof info.szJobName, "machines");
    TAVO_DWORD no = 0;
    EXPECT_EQ(TavoThrowJobEx(nullptr, &info, &no), 0u) << queue;
    EXPECT_EQ(machines_->Use(SuiteMachines::kServer), "");
    return no;
  }

  // The job's record on the server (its status and executing machine).
  bool Status(TAVO_DWORD job, JOBINFO* ji) {
    std::memset(ji, 0, sizeof *ji);
    ji->dwSize = sizeof *ji;
    return TavoGetJobStatusEx(nullptr, static_cast<TAVO_LONG>(job), ji) == 0;
  }

  // Waits until the job runs on some machine; its name.
  std::string WaitRunningOn(TAVO_DWORD job) {
    std::string where;
    WaitFor([&] {
      JOBINFO ji;
      if (!Status(job, &ji) || ji.dwStatus != 0) return false;  // 0 running
      where = ji.szExecMachine;
      return !where.empty();
    });
    return where;
  }

  // Waits for the job's end on the server; its record.
  JOBINFO WaitEnd(TAVO_DWORD job, int timeout_ms = 90000) {
    JOBINFO ji;
    const long long deadline = NowMs() + tvtest::TimeLimitMs(timeout_ms);
    TAVO_DWORD rc;
    do {
      std::memset(&ji, 0, sizeof ji);
      ji.dwSize = sizeof ji;
      rc = TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(job), &ji, 5000);
    } while (rc == kStillRunning && NowMs() < deadline);
    EXPECT_EQ(rc, 0u) << "job " << job;
    return ji;
  }

  std::string Diagnostics() {
    std::string out;
    for (int i = 0; i < 3; ++i) {
      std::string trace = tvtest::ReadFile(machines_->instance(i).install() + "/TVLSTRACE.TXT");
      if (trace.size() > 6000) trace = trace.substr(trace.size() - 6000);
      out += "\n--- " + machines_->name(i) + " trace:\n" + trace;
      std::string log = machines_->instance(i).ServiceLog();
      if (log.size() > 3000) log = log.substr(log.size() - 3000);
      out += "\n--- " + machines_->name(i) + " service log:\n" + log;
    }
    return out;
  }

  tvtest::TempDir tmp_;
  std::unique_ptr<SuiteMachines> machines_;
};

tvtest::SuiteMachinesOptions BothMachinesQueue() {
  tvtest::SuiteMachinesOptions o;
  o.machine_max = 1;  // one job fills a machine: the next one goes to the other
  o.service_ini = "[Debug]\r\nTrace2=1\r\n";
  o.queues = {{"QBOTH", 2, {"MACHB", "MACHC"}, 4}, {"QC", 1, {"MACHC"}, 4}};
  return o;
}

TEST_F(MachinesTest, AQueueOfBothMachinesRunsOnEachAndTheServersKillReachesAJobThere) {
  Bring(BothMachinesQueue());
  TAVO_DWORD first = Submit("QBOTH", "/bin/sleep", "120");
  std::string on_first = WaitRunningOn(first);
  ASSERT_FALSE(on_first.empty()) << Diagnostics();
  TAVO_DWORD second = Submit("QBOTH", "/bin/sleep", "120");
  std::string on_second = WaitRunningOn(second);
  ASSERT_FALSE(on_second.empty()) << Diagnostics();
  EXPECT_EQ((std::set<std::string>{on_first, on_second}), (std::set<std::string>{"MACHB", "MACHC"}))
      << "with every machine's load unknown the first machine takes a job until it is full";

  ASSERT_EQ(TavoControlJob(nullptr, 0, static_cast<TAVO_LONG>(first)), 0u);
  JOBINFO ended = WaitEnd(first);
  EXPECT_EQ(ended.dwStatus, 2u) << "killed" << Diagnostics();
  EXPECT_STREQ(ended.szExecMachine, on_first.c_str());
  ASSERT_EQ(TavoControlJob(nullptr, 0, static_cast<TAVO_LONG>(second)), 0u);
  EXPECT_EQ(WaitEnd(second).dwStatus, 2u);

  // A short job runs to its end there and its exit code comes back.
  TAVO_DWORD quick = Submit("QBOTH", "/bin/sh", "-c \"exit 7\"");
  JOBINFO q = WaitEnd(quick);
  EXPECT_EQ(q.dwStatus, 1u) << Diagnostics();
  EXPECT_EQ(q.lExitCode, 7);
}

TEST_F(MachinesTest, AStoppedMachinesJobsEndAndItsNextStartIsAnnounced) {
  Bring(BothMachinesQueue());
  TAVO_DWORD job = Submit("QC", "/bin/sleep", "120");
  ASSERT_EQ(WaitRunningOn(job), "MACHC") << Diagnostics();

  ASSERT_EQ(machines_->StopService(2), "");
  ASSERT_TRUE(machines_->WaitMachineState("MACHC", 0)) << Diagnostics();
  JOBINFO ended = WaitEnd(job);
  EXPECT_EQ(ended.dwStatus, 2u) << Diagnostics();
  EXPECT_EQ(ended.lExitCode, -16) << "a stopped machine's jobs end with -16";

  ASSERT_EQ(machines_->StartService(2), "");
  ASSERT_TRUE(machines_->WaitMachineState("MACHC", 1)) << Diagnostics();
  TAVO_DWORD again = Submit("QC", "/bin/true");
  JOBINFO done = WaitEnd(again);
  EXPECT_EQ(done.dwStatus, 1u) << Diagnostics();
  EXPECT_STREQ(done.szExecMachine, "MACHC");
}

// A running machine cut off from the server for 25 s while jobs of its
// queues are submitted. Queues with start retries (ExecErrorRetryCount
// left at its default of 5, ExecErrorRetryInterval 1 minute, the default;
// one of each machine in turn, one load-balanced) keep their jobs while the
// machine does not answer and start them once it is back, each once; a
// queue whose retry interval is 0 (no start retries) ends its job with the
// start error at the first failure.
TEST_F(MachinesTest, JobsOfAMachineCutOffWaitForTheirRetriesAndRunWhenItIsBack) {
  tvtest::SuiteMachinesOptions o = BothMachinesQueue();
  o.queues = {{"QRETRY", 1, {"MACHC"}, 4, 1}, {"QSHARED", 2, {"MACHC"}, 4, 1}, {"QNORETRY", 1, {"MACHC"}, 4, 0}};
  Bring(o);
  const std::string ran = tmp_.path() + "/ran";
  TAVO_DWORD warm = Submit("QRETRY", "/bin/true");
  ASSERT_EQ(WaitEnd(warm).dwStatus, 1u) << "the machine runs jobs before the cut" << Diagnostics();

  std::string error;
  ASSERT_TRUE(machines_->net().SetLink(2, false, &error)) << error;
  const long long cut_at = NowMs();
  std::vector<TAVO_DWORD> jobs;
  constexpr int kJobs = 8;  // four of a queue of each machine in turn, four of a load-balanced one
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(
        Submit(i % 2 == 0 ? "QRETRY" : "QSHARED", "/bin/sh", "-c \"echo " + std::to_string(i) + " >> " + ran + "\""));
    ASSERT_NE(jobs.back(), 0u);
  }
  TAVO_DWORD no_retry = Submit("QNORETRY", "/bin/sh", "-c \"echo none >> " + ran + "\"");
  ASSERT_NE(no_retry, 0u);
  JOBINFO refused = WaitEnd(no_retry, 120000);
  EXPECT_EQ(refused.dwStatus, 3u) << "without retries the first failure ends the job" << Diagnostics();
  EXPECT_EQ(static_cast<TAVO_DWORD>(refused.lExitCode), 0x60000002u);

  // While the machine stays cut off, the retried queue's jobs wait.
  while (NowMs() < cut_at + 25000) {
    for (TAVO_DWORD job : jobs) {
      JOBINFO ji;
      ASSERT_TRUE(Status(job, &ji));
      ASSERT_NE(ji.dwStatus, 3u) << "job " << job << " ended with the start error " << (NowMs() - cut_at) / 1000
                                 << " s into the cut" << Diagnostics();
    }
    timespec ts{0, 500 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  ASSERT_TRUE(machines_->net().SetLink(2, true, &error)) << error;

  int lost = 0, start_errors = 0;
  for (TAVO_DWORD job : jobs) {
    JOBINFO ji = WaitEnd(job, 300000);
    if (ji.dwStatus == 3) ++start_errors;
    if (ji.dwStatus != 1) ++lost;
    EXPECT_EQ(ji.dwStatus, 1u) << "job " << job << Diagnostics();
    EXPECT_STREQ(ji.szExecMachine, "MACHC");
  }
  std::multiset<std::string> lines;
  std::string text = tvtest::ReadFile(ran);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.insert(text.substr(at, nl - at));
    at = nl + 1;
  }
  int twice = 0;
  for (int i = 0; i < kJobs; ++i) {
    std::size_t n = lines.count(std::to_string(i));
    if (n > 1) ++twice;
    EXPECT_EQ(n, 1u) << "job " << i << " ran " << n << " times";
  }
  EXPECT_EQ(lines.count("none"), 0u) << "the job ended with the start error ran";
  std::printf(
      "link cut 25 s: accepted %zu (retried queue), lost %d, twice %d, start errors %d; "
      "no-retry queue: start error %s\n",
      jobs.size(), lost, twice, start_errors, refused.dwStatus == 3 ? "yes" : "no");
}

// A job that ends on a running machine while its server is down: the
// running machine keeps the job's record (marked unsent) and sends it once
// the server is back, so the end reaches the server's job log with its own
// code, and the job ran once.
TEST_F(MachinesTest, AnEndWhileTheServerIsDownReachesItsJobLogLater) {
  Bring(BothMachinesQueue());
  const std::string go = tmp_.path() + "/go", ran = tmp_.path() + "/ran";
  TAVO_DWORD job =
      Submit("QC", "/bin/sh", "-c \"echo x >> " + ran + "; while [ ! -e " + go + " ]; do sleep 0.1; done; exit 7\"");
  ASSERT_EQ(WaitRunningOn(job), "MACHC") << Diagnostics();
  // Running is reported before the job's program has got to its first line.
  ASSERT_TRUE(WaitFor([&] { return tvtest::ReadFile(ran) == "x\n"; })) << tvtest::ReadFile(ran);

  // The server's service runs in the foreground of its instance.
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  machines_->instance(SuiteMachines::kServer).KillDaemon("tvopsvc");
  tvtest::WriteFile(go, "");
  // The job ends on MACHC meanwhile; its record waits there.
  ::sleep(3);  // the end notice meets the server gone
  // Back as a service of its machine's hostd, so that the running machine's
  // check finds it running.
  ASSERT_EQ(machines_->StartService(SuiteMachines::kServer), "");
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  JOBINFO ended;
  ASSERT_TRUE(Status(job, &ended));
  EXPECT_TRUE(ended.dwStatus != 7 && ended.dwStatus != 8)
      << "the job running on MACHC came back queued (" << ended.dwStatus << ")";
  EXPECT_TRUE(WaitFor([&] { return Status(job, &ended) && ended.dwStatus == 1; }, 180000))
      << "status " << ended.dwStatus << Diagnostics();
  EXPECT_EQ(ended.lExitCode, 7);
  EXPECT_STREQ(ended.szExecMachine, "MACHC");
  EXPECT_EQ(tvtest::ReadFile(ran), "x\n") << "the job ran again";
}

// The server's service killed with SIGKILL round after round while jobs
// of a queue over both running machines run there: each job runs once, on
// its machine, and its end reaches the server's job log with its own code.
// TAVO_KILL_ROUNDS sets the number of rounds (twenty by default).
TEST_F(MachinesTest, KillRoundsOfTheServerLoseNoJobOfTheRunningMachines) {
  tvtest::SuiteMachinesOptions o = BothMachinesQueue();
  o.machine_max = 2;
  Bring(o);
  int rounds = 20;
  if (const char* n = std::getenv("TAVO_KILL_ROUNDS"); n != nullptr && std::atoi(n) > 0) rounds = std::atoi(n);
  const std::string ran = tmp_.path() + "/ran";
  struct Job {
    TAVO_DWORD no;
    std::string tag;
    long code;
  };
  std::vector<Job> jobs;
  const long long began = NowMs();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string go = tmp_.path() + "/go" + std::to_string(round);
    std::vector<std::string> tags;
    for (int k = 0; k < 2; ++k) {
      Job j{0, "r" + std::to_string(round) + "j" + std::to_string(k), round * 2 + k + 1};
      j.no = Submit("QBOTH", "/bin/sh",
                    "-c \"echo " + j.tag + " >> " + ran + "; while [ ! -e " + go + " ]; do sleep 0.1; done; exit " +
                        std::to_string(j.code) + "\"");
      ASSERT_NE(j.no, 0u);
      jobs.push_back(j);
      tags.push_back(j.tag);
    }
    // Both run (one on each machine) before the server goes.
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string text = "\n" + tvtest::ReadFile(ran);
          for (const auto& t : tags)
            if (text.find("\n" + t + "\n") == std::string::npos) return false;
          return true;
        },
        120000))
        << tvtest::ReadFile(ran) << Diagnostics();
    ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
    // The first round's service runs in the foreground of its instance,
    // the later ones as a service of its machine's hostd.
    if (round == 0) machines_->instance(SuiteMachines::kServer).KillDaemon("tvopsvc");
    else ASSERT_EQ(machines_->KillService(SuiteMachines::kServer), "");
    tvtest::WriteFile(go, "");  // they end while the server is down, or just after
    ASSERT_EQ(machines_->StartService(SuiteMachines::kServer), "") << Diagnostics();
    ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  }
  int unknown = 0;
  for (const Job& j : jobs) {
    JOBINFO ji;
    EXPECT_TRUE(
        WaitFor([&] { return Status(j.no, &ji) && ji.dwStatus != 0 && ji.dwStatus != 7 && ji.dwStatus != 8; }, 180000))
        << "job " << j.no << " " << j.tag << " status " << ji.dwStatus << Diagnostics();
    if (ji.dwStatus == 127) {
      ++unknown;
      continue;
    }
    EXPECT_EQ(ji.dwStatus, 1u) << "job " << j.no << " " << j.tag;
    EXPECT_EQ(ji.lExitCode, j.code) << "job " << j.no << " " << j.tag;
  }
  EXPECT_EQ(unknown, 0) << "ends the running machines knew";
  std::string text = "\n" + tvtest::ReadFile(ran);
  int twice = 0;
  for (const Job& j : jobs) {
    std::size_t first = text.find("\n" + j.tag + "\n"), again = text.find("\n" + j.tag + "\n", first + 1);
    EXPECT_NE(first, std::string::npos) << j.tag << " never ran";
    if (again != std::string::npos) ++twice;
  }
  EXPECT_EQ(twice, 0) << text;
  std::cerr << rounds << " kill -9 rounds of the server with jobs on running machines: " << jobs.size() << " jobs, "
            << twice << " run twice, " << unknown << " unknown, " << (NowMs() - began) / 1000 << " s\n";
}

// The server's service killed while the start of a job toward a running
// machine is under way: a few milliseconds after the submission (the
// start may or may not have reached the machine), or while the machine's
// link is cut (the start cannot reach it). After the restart (and the
// link's return) each job either ran there once and ended with its own
// code, or never ran and ended with a start error: never shown running
// with nobody running it, never run twice, and its job-log records tell
// one story (no start record left beside its end). TAVO_KILL_ROUNDS sets
// the rounds of each kind (eight by default).
TEST_F(MachinesTest, KillRoundsOfTheServerDuringStartsToARunningMachineLeaveNoJobRunningForNobody) {
  tvtest::SuiteMachinesOptions o = BothMachinesQueue();
  o.machine_max = 4;
  o.queues = {{"QC", 1, {"MACHC"}, 4}};
  Bring(o);
  int rounds = 8;
  if (const char* n = std::getenv("TAVO_KILL_ROUNDS"); n != nullptr && std::atoi(n) > 0) rounds = std::atoi(n);
  const std::string ran = tmp_.path() + "/ran";
  struct Job {
    TAVO_DWORD no;
    std::string tag;
    long code;
    bool cut;
  };
  std::vector<Job> jobs;
  std::string error;
  for (int round = 0; round < 2 * rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool cut = round % 2 == 1;
    if (cut) {
      ASSERT_TRUE(machines_->net().SetLink(2, false, &error)) << error;
    }
    Job j{0, "k" + std::to_string(round), 20 + round % 50, cut};
    j.no = Submit("QC", "/bin/sh",
                  "-c \"echo " + j.tag + " >> " + ran + "; sleep 1; exit " + std::to_string(j.code) + "\"");
    ASSERT_NE(j.no, 0u);
    jobs.push_back(j);
    // The start toward the machine is under way: just sent, or waiting on
    // the cut link.
    timespec pause{0, (cut ? 250L : 5L + (round * 7) % 55) * 1000000L};
    ::nanosleep(&pause, nullptr);
    ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
    if (round == 0) machines_->instance(SuiteMachines::kServer).KillDaemon("tvopsvc");
    else ASSERT_EQ(machines_->KillService(SuiteMachines::kServer), "");
    ASSERT_EQ(machines_->StartService(SuiteMachines::kServer), "") << Diagnostics();
    if (cut) {
      ASSERT_TRUE(machines_->net().SetLink(2, true, &error)) << error;
    }
    // The next submission meets the machine known running again.
    ASSERT_TRUE(machines_->WaitMachineState("MACHC", 1)) << Diagnostics();
    ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  }
  std::string text = "\n" + tvtest::ReadFile(ran);
  auto runs = [&](const std::string& tag) {
    int n = 0;
    for (std::size_t at = text.find("\n" + tag + "\n"); at != std::string::npos;
         at = text.find("\n" + tag + "\n", at + 1))
      ++n;
    return n;
  };
  int ended = 0, start_errors = 0, held = 0, lost = 0, twice = 0, wrong = 0;
  // Two minutes for all of them together. A job the restore brought back
  // held (its start had not gone yet) is released, and runs then.
  const long long deadline = NowMs() + tvtest::TimeLimitMs(120000);
  for (const Job& j : jobs) {
    JOBINFO ji;
    bool released = false;
    const bool over = WaitFor(
        [&] {
          if (!Status(j.no, &ji)) return false;
          if (ji.dwStatus == 8 && !released) {
            released = TavoControlJob(nullptr, 5, static_cast<TAVO_LONG>(j.no)) == 0;
            if (released) ++held;
          }
          return ji.dwStatus != 0 && ji.dwStatus != 7 && ji.dwStatus != 8 && ji.dwStatus != 9;
        },
        static_cast<int>(std::max(1000LL, deadline - NowMs())));
    text = "\n" + tvtest::ReadFile(ran);
    const int n = runs(j.tag);
    if (n > 1) ++twice;
    if (!over) {
      // Still shown running (or starting) two minutes on.
      ++wrong;
      if (n == 0) ++lost;
      ADD_FAILURE() << "job " << j.no << " " << j.tag << (j.cut ? " (cut)" : "") << " still status " << ji.dwStatus
                    << " on " << ji.szExecMachine << ", ran " << n << " times" << Diagnostics();
      continue;
    }
    // Its waiter hears the end.
    JOBINFO waited;
    std::memset(&waited, 0, sizeof waited);
    waited.dwSize = sizeof waited;
    EXPECT_EQ(TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(j.no), &waited, 5000), 0u) << "job " << j.no;
    EXPECT_EQ(waited.dwStatus, ji.dwStatus) << "job " << j.no;
    std::cerr << "job " << j.no << " " << j.tag << (j.cut ? " (cut)" : "") << ": status " << ji.dwStatus << " code 0x"
              << std::hex << static_cast<TAVO_DWORD>(ji.lExitCode) << std::dec << ", ran " << n << "\n";
    if (ji.dwStatus == 1) {
      ++ended;
      EXPECT_EQ(ji.lExitCode, j.code) << "job " << j.no << " " << j.tag;
      EXPECT_EQ(n, 1) << "job " << j.no << " " << j.tag << " ended yet ran " << n << " times";
      if (n == 0) ++wrong;
    } else if (ji.dwStatus == 3) {
      ++start_errors;
      EXPECT_EQ(n, 0) << "job " << j.no << " " << j.tag << " ended with a start error yet ran";
      if (n != 0) ++wrong;
    } else {
      ++wrong;
      ADD_FAILURE() << "job " << j.no << " " << j.tag << " status " << ji.dwStatus << Diagnostics();
    }
  }
  // The job log: each job's records, one story each.
  std::map<TAVO_DWORD, std::vector<TAVO_DWORD>> states;
  TAVO_DWORD count = 3000;
  EXPECT_EQ(TavoEnumLog3(
                nullptr, 0, 0, 0, 5, 0, 2, &count,
                [](LOGENUMINFO* r, void* u) -> TAVO_LONG {
                  (*static_cast<std::map<TAVO_DWORD, std::vector<TAVO_DWORD>>*>(u))[r->dwJobNo].push_back(r->dwStatus);
                  return 0;
                },
                &states),
            0u);
  // Every job has ended: a start record left (起動中) is one that never
  // ends, and two records of one number split its story. (A released held
  // job runs under a number of its own.)
  int stale = 0;
  for (const Job& j : jobs) {
    const auto& s = states[j.no];
    const bool starting = std::find(s.begin(), s.end(), 9u) != s.end();
    if (s.size() > 1 || starting) ++stale;
    EXPECT_TRUE(s.size() <= 1 && !starting)
        << "job " << j.no << " " << j.tag << " has the job-log records " << ::testing::PrintToString(s);
  }
  EXPECT_EQ(twice, 0) << text;
  std::cerr << 2 * rounds << " server kills during starts to a running machine (" << rounds
            << " of them in cuts): " << jobs.size() << " accepted, " << held << " came back held, " << ended
            << " ran and ended, " << start_errors << " start errors, " << lost << " lost, " << twice << " twice, "
            << wrong << " wrongly reported, " << stale << " with a stale job-log record\n";
}

// The machine form of the end-of-job notice goes to every session of the
// submitting machine: a job submitted on MACHB that runs on MACHC has its
// notice shown through MACHB's hostd.
TEST_F(MachinesTest, AMachineFormEndNoticeReachesTheSubmittingMachineThroughItsHostd) {
  Bring(BothMachinesQueue());
  TAVO_DWORD job = Submit("QC", "/bin/true", "", 1, 2);
  JOBINFO done = WaitEnd(job);
  EXPECT_EQ(done.dwStatus, 1u) << Diagnostics();
  EXPECT_STREQ(done.szMachineName, "MACHB");
  EXPECT_STREQ(done.szExecMachine, "MACHC");
  EXPECT_TRUE(WaitFor([&] {
    return machines_->instance(1).DaemonOutput("hostd").find("notice from root@") != std::string::npos;
  })) << machines_->instance(1).DaemonOutput("hostd")
      << Diagnostics();
}

// A plain user on MACHB who names MACHC as his submitting machine has the
// machine form of his job's notice shown where his request came from,
// MACHB, never through MACHC's hostd.
TEST_F(MachinesTest, APlainUsersMachineFormNoticeGoesToTheMachineHisRequestCameFrom) {
  TV_REQUIRE(tvtest::LookupUser("tavouser", nullptr, nullptr)) << "the test user tavouser is missing";
  Bring(BothMachinesQueue());
  ASSERT_TRUE(machines_->instance(SuiteMachines::kServer).GrantRights("tavouser", 0x407, {"QC"}));
  const std::string root = machines_->instance(1).root(), install = machines_->instance(1).install();
  std::string out = tmp_.path() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  std::string number = out + "/job-number";
  int rc = machines_->net().RunAs(1, "tavouser", [&] {
    ::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1);
    ::setenv("TAVO_INSTALL_DIR", install.c_str(), 1);
    THROWINFOEX info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.dwOptionValue = 2;
    std::snprintf(info.szMachineName, sizeof info.szMachineName, "MACHC");
    info.dwPriority = 2;
    std::snprintf(info.szQueueName, sizeof info.szQueueName, "QC");
    std::snprintf(info.szCommand, sizeof info.szCommand, "/bin/true");
    std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "/tmp/");
    std::snprintf(info.szJobName, sizeof info.szJobName, "aimed");
    TAVO_DWORD no = 0;
    TAVO_DWORD e = TavoThrowJobEx(nullptr, &info, &no);
    std::FILE* f = std::fopen(number.c_str(), "we");
    if (f == nullptr) return 2;
    std::fprintf(f, e == 0 ? "%u" : "error %x", e == 0 ? no : e);
    std::fclose(f);
    return 0;
  });
  ASSERT_EQ(rc, 0) << Diagnostics();
  std::string told = tvtest::ReadFile(number);
  TAVO_DWORD job = static_cast<TAVO_DWORD>(std::atol(told.c_str()));
  ASSERT_NE(job, 0u) << told << Diagnostics();
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  JOBINFO done = WaitEnd(job);
  EXPECT_EQ(done.dwStatus, 1u) << Diagnostics();
  EXPECT_STREQ(done.szExecMachine, "MACHC");
  EXPECT_STRNE(done.szMachineName, "MACHC") << "the machine the request named";
  EXPECT_TRUE(WaitFor([&] {
    return machines_->instance(1).DaemonOutput("hostd").find("notice from root@") != std::string::npos;
  })) << machines_->instance(1).DaemonOutput("hostd")
      << Diagnostics();
  EXPECT_EQ(machines_->instance(2).DaemonOutput("hostd").find("notice from"), std::string::npos)
      << machines_->instance(2).DaemonOutput("hostd");
}

struct RegistCase {
  const char* name;
  bool auto_register;
};
class AutoRegistTest : public MachinesTest, public ::testing::WithParamInterface<RegistCase> {};

TEST_P(AutoRegistTest, AnUnregisteredMachinesStartNoticeRegistersItOnlyWhenAllowed) {
  tvtest::SuiteMachinesOptions o;
  o.registered = {"MACHB"};
  o.service_ini = "[Debug]\r\nTrace2=1\r\n";
  o.auto_register = GetParam().auto_register;
  o.queues = {{"QB", 1, {"MACHB"}, 4}};
  Bring(o);  // waits for MACHB only; MACHC's start has been sent by now
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  platform::RegKey key;
  bool registered =
      key.Open(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\MACHINE\\MACHC") == 0;
  EXPECT_EQ(registered, GetParam().auto_register) << Diagnostics();
  if (GetParam().auto_register) {
    EXPECT_TRUE(machines_->WaitMachineState("MACHC", 1));
  }
}

const RegistCase kRegistCases[] = {{"registers", true}, {"refuses", false}};
INSTANTIATE_TEST_SUITE_P(AutoMachineRegist, AutoRegistTest, ::testing::ValuesIn(kRegistCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cluster library's notice on the server pipe: a machine that takes
// over in failover mode gets the jobs of the failover queue files again.
std::string ServerRecord(unsigned code, unsigned failover, const std::string& machine) {
  std::string r(36, '\0');
  std::memcpy(r.data(), &code, 4);
  unsigned size = 36;
  std::memcpy(r.data() + 8, &size, 4);
  r[12] = '*';
  std::memcpy(r.data() + 16, &failover, 4);
  std::memcpy(r.data() + 20, machine.data(), std::min<std::size_t>(15, machine.size()));
  return r;
}

platform::DWORD SendServerPipe(const std::string& record, std::string* reply) {
  platform::NamedPipe pipe;
  platform::DWORD r =
      platform::OpenNamedPipe("\\\\.\\pipe\\tavoSRV", platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe);
  if (r != 0) return r;
  (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
  platform::DWORD done = 0;
  if ((r = pipe.Write(record.data(), static_cast<platform::DWORD>(record.size()), &done)) != 0) return r;
  reply->assign(8192, '\0');
  r = pipe.Read(reply->data(), static_cast<platform::DWORD>(reply->size()), &done);
  reply->resize(done);
  return r;
}

// A machine that takes over in failover (Quorin) mode gets the jobs of the
// failover queue files again.
TEST_F(MachinesTest, AFailoverStartNoticeResubmitsTheJobsOfTheFailoverFiles) {
  tvtest::SuiteMachinesOptions o = BothMachinesQueue();
  o.queue_job_control = 1;  // jobs taken back from files start again
  Bring(o);
  const std::vector<std::string> quorin = {"Quorin"};  // after the service's name
  ASSERT_EQ(machines_->StopService(2), "");
  ASSERT_EQ(machines_->StartService(2, quorin), "");
  ASSERT_TRUE(machines_->WaitMachineState("MACHC", 1)) << Diagnostics();
  TAVO_DWORD job = Submit("QC", "/bin/sleep", "120");
  ASSERT_EQ(WaitRunningOn(job), "MACHC") << Diagnostics();

  // MACHC goes down without a word; the checker (woken by a machine being
  // added) finds it stopped, and the job of a machine in failover mode
  // leaves its failover file behind.
  ASSERT_EQ(machines_->KillService(2), "");
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  tagTAV_MACHINEINFO extra{};
  std::snprintf(extra.szMachineName, sizeof extra.szMachineName, "MACHX");
  extra.lMaxJob = 1;
  ASSERT_EQ(TavoAddMachine(nullptr, &extra), 0u);
  // Its end is unknown (127): nobody saw the job end.
  JOBINFO ended;
  EXPECT_TRUE(WaitFor([&] { return Status(job, &ended) && ended.dwStatus == 127; })) << Diagnostics();
  EXPECT_EQ(ended.lExitCode, -16);
  char file_name[32];
  std::snprintf(file_name, sizeof file_name, "FOJOB%10u", static_cast<unsigned>(job));
  const std::string failover_file = machines_->instance(0).install() + "/QUE/QC/" + file_name;
  ASSERT_TRUE(WaitFor([&] { return ::access(failover_file.c_str(), F_OK) == 0; })) << failover_file << Diagnostics();

  // The machine that takes over starts in failover mode and says so: the
  // job is in its queue again and runs there.
  ASSERT_EQ(machines_->StartService(2, quorin), "");
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  TAVO_DWORD again = 0;
  EXPECT_TRUE(WaitFor([&] {
    for (TAVO_DWORD n = job + 1; n < job + 6; ++n) {
      JOBINFO ji;
      if (Status(n, &ji) && std::strcmp(ji.szCommand, "/bin/sleep") == 0 && std::strcmp(ji.szQueueName, "QC") == 0) {
        again = n;
        return true;
      }
    }
    return false;
  })) << Diagnostics();
  if (again != 0) {
    EXPECT_EQ(WaitRunningOn(again), "MACHC") << Diagnostics();
  }
  EXPECT_NE(::access(failover_file.c_str(), F_OK), 0) << "the failover file was taken back";
}

// The cluster library's notices come on the server pipe. Bad records get
// the answer of the record they are, and a plain user gets nothing through.
TEST_F(MachinesTest, TheServerPipeAnswersBadRecordsAndRefusesPlainUsers) {
  tvtest::SuiteMachinesOptions o = BothMachinesQueue();
  Bring(o);
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  struct Case {
    const char* name;
    std::string record;
  };
  std::string no_nul = ServerRecord(0xFF0001, 0, "MACHB");
  std::memset(no_nul.data() + 20, 'X', 16);
  std::string wrong_length = ServerRecord(0xFF0001, 0, "MACHB");
  wrong_length[8] = 99;
  const Case cases[] = {
      {"short", std::string(5, '\1')},
      {"wrong length word", wrong_length},
      {"unknown code", ServerRecord(0xFF0009, 0, "MACHB")},
      {"name without its NUL", no_nul},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(SendServerPipe(c.record, &reply), 0u) << c.name;
    EXPECT_EQ(reply.size(), 4012u) << c.name;
  }
  EXPECT_TRUE(machines_->WaitMachineState("MACHB", 1)) << "the service goes on";

  // A plain user may not say that a machine stopped.
  std::string root = machines_->instance(SuiteMachines::kServer).root();
  int rc = machines_->net().RunAs(SuiteMachines::kServer, "tavouser", [&] {
    ::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1);
    std::string reply;
    return SendServerPipe(ServerRecord(0xFF0002, 0, "MACHB"), &reply) == 0 ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "a plain user's record is not served";
  EXPECT_TRUE(machines_->WaitMachineState("MACHB", 1));
}

}  // namespace
