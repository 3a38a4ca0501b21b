// Queue files back into queues after a restart, from prepared files, under
// each QueueJobControl mode; damaged files; the job log's check at start.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "libs/common/records/job_process.h"
#include "platform/base/machine.h"
#include "platform/process/process.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/restore.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

void WriteRaw(const std::string& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data, size), static_cast<ssize_t>(size));
  ::close(fd);
}

class RestoreTest : public QueueCoreTest {
 protected:
  // Another machine, FAR (three places), and queue QF that runs on it.
  void AddFarQueue() {
    common::TAV_MACHINE_RECORD far{};
    std::strcpy(far.MachineName, "FAR");
    far.MaxRunningJob = 3;
    ASSERT_EQ(queues->AddMachine(far), 0u);
    ASSERT_EQ(AddQueue("QF", 3, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, "FAR"), 0u);
  }
  // Prepared files of queue Q1: job 10 (start kind 0) and job 20 (start
  // kind 2), left by a service that was killed.
  void Prepare() {
    ASSERT_EQ(AddQueue("Q1", 0), 0u);
    for (auto [no, kind] : {std::pair<DWORD, DWORD>{10, 0}, {20, 2}}) {
      auto r = MakeJob(no, "Q1", kind);
      WriteRaw(QueueFilePath(queue_dir, "Q1", no), &r, sizeof r);
    }
  }
  struct Restored {
    DWORD state;
    DWORD job_no;
  };
  std::vector<QueueElem> Elems() {
    std::vector<QueueElem> out;
    for (auto& e : queues->FindJobQueue("Q1")->jobs()) out.push_back(*e);
    return out;
  }
};

struct ControlCase {
  DWORD control;
  // Expected state of jobs 10 and 20; 0 = file deleted.
  DWORD kind0_state;
  DWORD kind2_state;
};
class RestoreControlTest : public RestoreTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(RestoreControlTest, EachModeRestoresAsItSays) {
  const ControlCase& c = GetParam();
  Prepare();
  links->floor = 15;  // the log knew numbers up to 15
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, c.control, 30), 0u);
  auto elems = Elems();
  std::size_t expected = (c.kind0_state ? 1 : 0) + (c.kind2_state ? 1 : 0);
  ASSERT_EQ(elems.size(), expected);
  std::set<DWORD> numbers;
  for (auto& e : elems) {
    bool kind0 = e.info.StartKind == kStartKindOrdinary;
    DWORD want = kind0 ? c.kind0_state : c.kind2_state;
    EXPECT_EQ(e.state(), want) << "control " << c.control;
    if (!kind0) {
      EXPECT_EQ(e.info.StartKind, static_cast<LONG>(kStartKindRepeatLate));
    }
    if (e.state() == kQueueStateHeld) {
      EXPECT_TRUE(e.job_no() == 10 || e.job_no() == 20) << "held jobs keep their number";
    } else {
      EXPECT_GT(e.job_no(), 20u) << "waiting jobs take a number above every file and the log";
    }
    EXPECT_TRUE(numbers.insert(e.job_no()).second) << "no job number twice";
    // The file bears the element's number, and the record inside agrees.
    TV_QUEUE_JOB_RECORD rec{};
    ASSERT_EQ(ReadQueueFileAt(QueueFilePath(queue_dir, "Q1", e.job_no()), &rec), 0u);
    EXPECT_EQ(rec.JobNo, e.job_no());
    EXPECT_EQ(rec.RunJobNo, kRunJobNoRestoredHeld);
    EXPECT_EQ(rec.SubmitterPid, 0u);
  }
  EXPECT_EQ(FilesIn(queue_dir + "Q1").size(), expected) << "deleted files are gone, none extra";
  // A job number given out next does not clash with a restored one.
  DWORD next = links->GetNextJobNo();
  EXPECT_EQ(numbers.count(next), 0u);
  EXPECT_GT(next, 20u);
}

const ControlCase kControlCases[] = {
    {0, kQueueStateHeld, kQueueStateHeld},
    {1, kQueueStateWaiting, kQueueStateWaiting},
    {2, kQueueStateHeld, kQueueStateWaiting},
    {3, 0, kQueueStateWaiting},
    {4, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Modes, RestoreControlTest, ::testing::ValuesIn(kControlCases));

// A job that would have written to its submitter's output comes back with
// that output saved for the submitter (an inherited save, which the waiting
// submitter prints and removes); every other job keeps its handling.
TEST_F(RestoreTest, AJobThatWroteToItsSubmitterHasItsOutputSavedForIt) {
  // A process that has ended: its number names no submitter.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const DWORD self = static_cast<DWORD>(::getpid());
  const std::string here = platform::ComputerName();
  struct Case {
    const char* name;
    DWORD mode;
    DWORD out, err;
    DWORD pid;
    bool own_machine;
    DWORD restored_mode;
  };
  const Case cases[] = {
      {"waiting submitter", 0, 1, 2, self, true, 0x11},
      {"only its errors named", 0, 0xFFFFFFFF, 2, self, true, 0x11},
      {"no handle named", 0, 0xFFFFFFFF, 0xFFFFFFFF, self, true, 0},
      {"output saved already", 1, 1, 2, self, true, 1},
      {"output into a named file", 3, 1, 2, self, true, 3},
      {"submitter ended", 0, 1, 2, static_cast<DWORD>(gone), true, 0},
      {"no submitter", 0, 1, 2, 0, true, 0},
      {"submitted on another machine", 0, 1, 2, self, false, 0},
  };
  ASSERT_EQ(AddQueue("Q1", 0), 0u);
  DWORD no = 10;
  for (const Case& c : cases) {
    auto r = MakeJob(no++, "Q1");
    r.StdoutMode = c.mode;
    r.StdInHandle = 0;
    r.StdOutHandle = c.out;
    r.StdErrHandle = c.err;
    r.SubmitterPid = c.pid;
    SetFieldText(r.SubmitMachine, c.own_machine ? here.c_str() : "ELSEWHERE");
    WriteRaw(QueueFilePath(queue_dir, "Q1", r.JobNo), &r, sizeof r);
  }
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  no = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TV_QUEUE_JOB_RECORD rec{};
    ASSERT_EQ(ReadQueueFileAt(QueueFilePath(queue_dir, "Q1", no++), &rec), 0u);
    EXPECT_EQ(rec.StdoutMode, c.restored_mode);
    EXPECT_EQ(rec.SubmitterPid, 0u);
    EXPECT_EQ(rec.StdOutHandle, 0u);
    EXPECT_EQ(rec.StdErrHandle, 0u);
  }
}

// A job that the restore starts takes a number above every queue file: the
// search traces each number it compares (the restore's own first walk, for
// the number floor, does not), and only while the trace is on.
TEST_F(RestoreTest, TheSearchForTheHighestNumberTracesEachFile) {
  auto compared = [&] {
    std::lock_guard g(links->lock);
    int n = 0;
    for (const auto& l : links->trace_lines)
      n += l.find("[GetQueMaxJobNo] ジョブ番号比較しました(") != std::string::npos;
    links->trace_lines.clear();
    return n;
  };
  Prepare();
  links->tracing = false;
  compared();
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 1, 30), 0u);
  EXPECT_EQ(compared(), 0) << "no line while the trace is off";
  // Two more jobs in a second queue, restored while the trace is on: each
  // start searches the four files of both queues.
  ASSERT_EQ(AddQueue("Q2", 0), 0u);
  for (DWORD no : {50u, 60u}) {
    auto r = MakeJob(no, "Q2", 0);
    WriteRaw(QueueFilePath(queue_dir, "Q2", no), &r, sizeof r);
  }
  links->tracing = true;
  compared();
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 1, 30), 0u);
  EXPECT_EQ(compared(), 8);
}

// A job log that is not there yet is made, and each step says so in the
// trace: the failed open with its arguments, then the creation.
TEST_F(RestoreTest, AMissingJobLogIsMadeAndEachStepTraced) {
  const std::string folder = tmp() + "/newlog/";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  JobLog fresh(*links);
  JobLogSettings s;
  s.folder = folder;
  s.max_job_no = 1000;
  s.version = "07.20";
  s.day_key = std::string(kRegProductKey) + "\\TVOPSVC\\DAY3";
  s.install_folder = install_dir();
  bool changed = false;
  ASSERT_EQ(fresh.Init(&s, &changed), 0u);
  const std::string file = folder + common::kFileJobLog;
  std::vector<std::string> lines;
  {
    std::lock_guard g(links->lock);
    lines = links->trace_lines;
  }
  for (const std::string& want : {
           "[InitLogFile] ログファイルオープンエラー(ret=2,file=\"" + file + "\",maxlogno=1000,ver=\"07.20\"",
           std::string("ﾛｸﾞﾌｧｲﾙｵｰﾌﾟﾝ失敗"),
           "[InitLogFile] ログファイルを作成します(file=\"" + file + "\",maxlogno=1000,ver=\"07.20\"",
       }) {
    bool found = false;
    for (const std::string& l : lines) found = found || l.find(want) != std::string::npos;
    EXPECT_TRUE(found) << want;
  }
}

TEST_F(RestoreTest, ReleasingARestoredHeldJobGivesItANewNumber) {
  Prepare();
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  ASSERT_EQ(QueueControl(*queues).ControlJob(10, 5, 0), 0u);
  EXPECT_FALSE(queues->FindJob(10, nullptr));
  auto elems = Elems();
  DWORD renumbered = 0;
  for (auto& e : elems)
    if (e.state() == kQueueStateWaiting) renumbered = e.job_no();
  ASSERT_GT(renumbered, 20u);
  EXPECT_NE(queues->FindJob(renumbered, nullptr), nullptr) << "found by its new number";
  auto files = FilesIn(queue_dir + "Q1");
  EXPECT_TRUE(files.count(QueueFileName(renumbered)));
  EXPECT_FALSE(files.count(QueueFileName(10)));
  TV_QUEUE_JOB_RECORD rec{};
  ASSERT_EQ(ReadQueueFileAt(QueueFilePath(queue_dir, "Q1", renumbered), &rec), 0u);
  EXPECT_EQ(DWORD(rec.JobNo), renumbered);
  EXPECT_EQ(rec.RunJobNo, 0u) << "no longer marked as restored";
  // Held and released again by a control, it keeps its new number.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(QueueControl(*queues).ControlJob(renumbered, 4, 0), 0u);
    ASSERT_EQ(QueueControl(*queues).ControlJob(renumbered, 5, 0), 0u);
    EXPECT_NE(queues->FindJob(renumbered, nullptr), nullptr) << round;
    EXPECT_TRUE(FilesIn(queue_dir + "Q1").count(QueueFileName(renumbered))) << round;
  }
  ASSERT_EQ(QueueControl(*queues).ControlJob(renumbered, 6, 0), 0u) << "deleted by its new number";
  EXPECT_EQ(queues->FindJob(renumbered, nullptr), nullptr);
  EXPECT_FALSE(FilesIn(queue_dir + "Q1").count(QueueFileName(renumbered)));
}

// Each start that holds jobs says how many it held anew and how many wait
// held in all: jobs held at an earlier start and never released are not
// counted as held anew again.
TEST_F(RestoreTest, EachStartSaysHowManyItHeldAnewAndHowManyAreHeld) {
  auto held_event = [&] {
    std::vector<std::string> strings;
    std::lock_guard g(links->lock);
    for (std::size_t i = 0; i < links->events.size(); ++i)
      if (links->events[i] == 0xA0000713u) strings = links->event_strings[i];
    return strings;
  };
  Prepare();  // jobs 10 and 20, queued when the service was killed
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  EXPECT_EQ(held_event(), (std::vector<std::string>{"2", "2", "Q1 2件"}));
  struct Start {
    DWORD submitted;  // a job queued before this start's crash, 0 none
    std::vector<std::string> said;
  } const kStarts[] = {
      {0, {"0", "2", "Q1 2件"}},
      {30, {"1", "3", "Q1 3件"}},
      {0, {"0", "3", "Q1 3件"}},
  };
  for (const Start& st : kStarts) {
    SCOPED_TRACE(st.submitted);
    StopCore();
    if (st.submitted != 0) {
      auto r = MakeJob(st.submitted, "Q1");
      WriteRaw(QueueFilePath(queue_dir, "Q1", st.submitted), &r, sizeof r);
    }
    StartCore();
    ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
    EXPECT_EQ(held_event(), st.said);
  }
}

TEST_F(RestoreTest, DamagedFilesStayAndNeighboursLoad) {
  Prepare();
  auto good = MakeJob(30, "Q1");
  WriteRaw(QueueFilePath(queue_dir, "Q1", 31), &good, 100);  // cut short
  auto garbled = MakeJob(32, "Q1");
  std::memset(garbled.Command, 'x', sizeof garbled.Command);  // no terminator
  WriteRaw(QueueFilePath(queue_dir, "Q1", 32), &garbled, sizeof garbled);
  auto unpadded = MakeJob(33, "Q1");
  WriteRaw(queue_dir + "Q1/JOB33", &unpadded, sizeof unpadded);

  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  std::set<DWORD> held;
  for (auto& e : Elems()) held.insert(e.job_no());
  EXPECT_EQ(held, (std::set<DWORD>{10, 20, 33}));
  auto files = FilesIn(queue_dir + "Q1");
  EXPECT_TRUE(files.count(QueueFileName(31))) << "a cut file is kept for inspection";
  EXPECT_TRUE(files.count(QueueFileName(32)));
  EXPECT_TRUE(files.count(QueueFileName(33))) << "renamed to the padded name";
  EXPECT_FALSE(files.count("JOB33"));
}

// A file whose name reads as no job number (one that wraps in 32 bits,
// trailing text) raises no floor: it is reported, kept aside under a name
// no restore reads again, and the numbers given next follow the real jobs.
TEST_F(RestoreTest, AFileNamedWithNoJobNumberIsSetAsideAndRaisesNoFloor) {
  Prepare();
  links->floor = 15;
  const char* const kGarbage[] = {"JOB9999999999", "JOB12x", "JOB2147483648"};
  for (const char* name : kGarbage) {
    auto r = MakeJob(40, "Q1");
    WriteRaw(queue_dir + "Q1/" + name, &r, sizeof r);
  }
  auto fo = MakeJob(41, "Q1");
  WriteRaw(queue_dir + "Q1/FOJOB9999999999", &fo, sizeof fo);
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  ASSERT_EQ(QueueRestore(*queues).RestoreFailoverQueueFiles("FO", nullptr, 0, 30), 0u);
  std::set<DWORD> held;
  for (auto& e : Elems()) held.insert(e.job_no());
  EXPECT_EQ(held, (std::set<DWORD>{10, 20}));
  EXPECT_EQ(links->JobNoFloor(), 20u);
  EXPECT_EQ(links->GetNextJobNo(), 21u);
  auto files = FilesIn(queue_dir + "Q1");
  for (const char* name : kGarbage) {
    EXPECT_FALSE(files.count(name)) << name;
    EXPECT_TRUE(files.count(std::string("BAD") + name)) << name << " kept aside";
  }
  EXPECT_TRUE(files.count("BADFOJOB9999999999"));
  EXPECT_EQ(links->EventCount(0xA0000712), 4);
  // A second start meets none of them again.
  queues->FindJobQueue("Q1")->LoadQueueFiles(nullptr, 0, 30);
  EXPECT_EQ(links->EventCount(0xA0000712), 4);
}

// A service killed while threads wait in a shared folder sync: six
// threads submit jobs to Q1 and end every third one from its queue, the
// fifth sync of the folder never ends, and the process is killed with
// SIGKILL. After a restart every acknowledged job that was not to be ended
// is back, no ended one is, and new numbers go on above the queued ones.
TEST_F(RestoreTest, AKillInsideASharedFolderSyncLosesNoAcknowledgedJob) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not follow threads started in a child of a
  // process with threads: it may end the child, taking a new thread's id
  // for one of the parent's.
  GTEST_SKIP() << "threads in a forked child cannot run under the thread sanitizer";
#endif
  ASSERT_EQ(AddQueue("Q1", 0), 0u);
  const std::string folder = QueueFolderPath(queue_dir, "Q1");
  int acks[2], held[2];
  ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    ::close(held[0]);
    std::atomic<int> syncs{0};
    SetQueueFolderSyncHook([&](const std::string& f) {
      if (f != folder || ++syncs != 5) return;
      if (::write(held[1], "H", 1) != 1) ::_exit(3);
      for (;;) ::pause();
    });
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          DWORD n = links->GetNextJobNo();
          if (Submit(MakeJob(n, "Q1")) != 0) continue;
          char line[32];
          int len = std::snprintf(line, sizeof line, "A%u\n", n);
          if (::write(acks[1], line, static_cast<std::size_t>(len)) != len) ::_exit(3);
          if (n % 3 != 0) continue;
          queues->EndQueueJob(n, "Q1", 0, true);
          len = std::snprintf(line, sizeof line, "E%u\n", n);
          if (::write(acks[1], line, static_cast<std::size_t>(len)) != len) ::_exit(3);
        }
      });
    for (auto& t : threads) t.join();
    ::_exit(0);  // not reached while the sync is held
  }
  ::close(acks[1]);
  ::close(held[1]);
  pollfd p{held[0], POLLIN, 0};
  int ready = ::poll(&p, 1, 30000);
  ::kill(child, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_EQ(ready, 1) << "no sync was held";
  ASSERT_TRUE(WIFSIGNALED(st));
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(acks[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(acks[0]);
  ::close(held[0]);
  std::set<DWORD> accepted, ended;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    DWORD n = static_cast<DWORD>(std::stoul(text.substr(at + 1, end - at - 1)));
    (text[at] == 'A' ? accepted : ended).insert(n);
    at = end + 1;
  }
  ASSERT_FALSE(accepted.empty());

  StopCore();
  StartCore();
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  // New numbers go on above every job still queued (those of ended jobs
  // are the job log's to keep, which these jobs never reached).
  DWORD highest = 0;
  for (DWORD n : accepted) {
    if (ended.count(n)) {
      EXPECT_EQ(queues->FindJob(n, nullptr), nullptr) << "ended job " << n << " came back";
    } else if (n % 3 != 0) {  // (a job being ended when the kill came may be either)
      EXPECT_NE(queues->FindJob(n, nullptr), nullptr) << "acknowledged job " << n << " was lost";
      highest = std::max(highest, n);
    }
  }
  EXPECT_GT(links->GetNextJobNo(), highest);
}

TEST_F(RestoreTest, StartModeEightDeletesEveryQueueFileButFailoverFiles) {
  Prepare();
  auto fo = MakeJob(40, "Q1");
  WriteRaw(QueueFilePath(queue_dir, "Q1", 40, "FO"), &fo, sizeof fo);
  auto root = MakeJob(41, "Q1");
  WriteRaw(QueueFilePath(queue_dir, "", 41), &root, sizeof root);
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0x8, 1, 30), 0u);
  EXPECT_EQ(FilesIn(queue_dir + "Q1"), (std::set<std::string>{QueueFileName(40, "FO")}));
  EXPECT_TRUE(Elems().empty());
  EXPECT_FALSE(FilesIn(queue_dir).count(QueueFileName(41)));
}

// A job whose start the server had handed to another machine when it went
// down may be running there: whatever QueueJobControl says, its file
// brings it back as running on that machine (waiting for its report),
// never as a job to start again or to hold and release.
TEST_F(RestoreTest, AJobHandedToAnotherMachineComesBackRunningThere) {
  ASSERT_NO_FATAL_FAILURE(AddFarQueue());
  struct Case {
    DWORD job;
    DWORD logged_status;  // what the log says of it at the restart
    const char* machine;
    bool taken_back;
  };
  const Case kCases[] = {
      {51, kJobStatusUnknown, "FAR", true},         // running there, marked by the log check
      {52, kJobStatusStartRequested, "FAR", true},  // its start was on its way
      {53, kJobStatusFinished, "FAR", false},       // ended: the file is an ordinary one
      {54, kJobStatusUnknown, kServer, false},      // this machine's: no such record here
  };
  for (const Case& c : kCases) {
    auto q = MakeJob(c.job, "QF");
    WriteRaw(QueueFilePath(queue_dir, "QF", c.job), &q, sizeof q);
    tagTAV_LOGINFO rec{};
    rec.JobNo = c.job;
    rec.Status = c.logged_status;
    std::strcpy(rec.ExecMachine, c.machine);
    std::strcpy(rec.QueueName, "QF");
    std::strcpy(rec.BusinessName, "b");
    rec.RecordSize = JobRecordSizeOf(rec);
    LONG pos = 0;
    ASSERT_EQ(log->UpdateLogRecord(rec, &pos), 0u);
  }
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 1, 30), 0u);  // start all
  std::lock_guard g(queues->mutex());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    QueueElem* e = queues->FindJob(c.job, nullptr);
    if (c.taken_back) {
      ASSERT_NE(e, nullptr) << "renumbered or lost";
      EXPECT_EQ(e->state(), kQueueStateRunning);
      EXPECT_EQ(e->info.StartPending, 1) << "listed as started";
      EXPECT_STREQ(e->info.ExecMachine, "FAR");
      EXPECT_TRUE(jobs->Find(c.job, nullptr)) << "not in the running-job list";
    } else {
      EXPECT_TRUE(e == nullptr || e->state() != kQueueStateRunning);
    }
  }
  EXPECT_EQ(queues->FindMachine("FAR")->info.RunningJob, 2u);
  EXPECT_EQ(queues->FindJobQueue("QF")->info().current_running, 2u);
  // Each taken-back job keeps the one record it had: its hand-over record
  // is the one its running state is written over, never left beside it.
  struct Count {
    std::map<DWORD, std::vector<DWORD>> records;
  } seen;
  ASSERT_EQ(log->file().SortedForeachRecord(
                [](CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* u) -> DWORD {
                  if (r->RecordSize != 0) static_cast<Count*>(u)->records[r->JobNo].push_back(r->Status);
                  return 0;
                },
                &seen, -1),
            0u);
  for (const Case& c : kCases) {
    if (!c.taken_back) continue;
    SCOPED_TRACE(c.job);
    // A start no creation notice confirmed stays a start until its machine
    // answers.
    const DWORD status = c.logged_status == kJobStatusStartRequested ? kJobStatusStartRequested : kJobStatusRunning;
    EXPECT_EQ(seen.records[c.job], std::vector<DWORD>{status});
  }
}

// A start that was on its way to another machine when the server went
// (its log record a start, no creation notice) is asked of that machine
// before it counts as running there: a start that came stays; one that
// never came ends with the start error, its waiter told; a machine that
// cannot be reached is asked again; one that does not know the question
// leaves the job running there, as before.
TEST_F(RestoreTest, AHandedStartIsAskedOfItsMachineBeforeItCountsAsRunning) {
  ASSERT_NO_FATAL_FAILURE(AddFarQueue());
  enum Reply { kCame, kNeverCame, kCutThenNeverCame, kUnknownRequest };
  struct Case {
    DWORD job;
    Reply reply;
    bool ends;  // with the start error
  };
  const Case kCases[] = {
      {71, kCame, false},
      {72, kNeverCame, true},
      {73, kCutThenNeverCame, true},
      {74, kUnknownRequest, false},
  };
  std::map<DWORD, DWORD> submitted;
  for (const Case& c : kCases) {
    auto q = MakeJob(c.job, "QF");
    q.SubmitTime = 1000 + c.job;
    submitted[c.job] = q.SubmitTime;
    WriteRaw(QueueFilePath(queue_dir, "QF", c.job), &q, sizeof q);
    tagTAV_LOGINFO rec{};
    rec.JobNo = c.job;
    rec.Status = kJobStatusStartRequested;
    std::strcpy(rec.ExecMachine, "FAR");
    std::strcpy(rec.QueueName, "QF");
    SetFieldText(rec.BusinessName, q.BusinessName);
    SetFieldText(rec.UserName, "alice");
    rec.RecordSize = JobRecordSizeOf(rec);
    LONG pos = 0;
    ASSERT_EQ(log->UpdateLogRecord(rec, &pos), 0u);
  }
  std::mutex asked_lock;
  std::map<DWORD, int> asked;
  {
    std::lock_guard g(links->lock);
    links->tunnel = [&](std::string_view machine, DWORD code, std::string* payload) -> DWORD {
      if (machine != "FAR" || code != kTunnelJobManager || payload->size() != sizeof(TvSvcJobStartQuery))
        return kErrComm;
      TvSvcJobStartQuery q;
      std::memcpy(&q, payload->data(), sizeof q);
      if (q.Code != kSvcReqJobStartQuery || q.SubmitTime != submitted[q.JobNo]) return kErrBadArgument;
      int n;
      {
        std::lock_guard a(asked_lock);
        n = ++asked[q.JobNo];
      }
      Reply r = kCame;
      for (const Case& c : kCases)
        if (c.job == q.JobNo) r = c.reply;
      if (r == kUnknownRequest) return kErrBadArgument;
      if (r == kCutThenNeverCame && n < 3) return kErrComm;
      q.Answer = r == kCame ? 1 : 0;
      std::memcpy(payload->data(), &q, sizeof q);
      return 0;
    };
  }
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  {
    // Until its machine has answered, each is a start, holding its place.
    std::lock_guard g(queues->mutex());
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.job);
      QueueElem* e = queues->FindJob(c.job, nullptr);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->state(), kQueueStateRunning);
      tagTAV_LOGINFO listed{};
      ASSERT_TRUE(jobs->Find(c.job, &listed));
      EXPECT_EQ(listed.Status, kJobStatusStartRequested);
    }
  }
  jobs->OpenRemoteNotices();
  queues->ResumeDispatcher();
  for (const Case& c : kCases) {
    if (!c.ends) continue;
    SCOPED_TRACE(c.job);
    tagTAV_LOGINFO ended{};
    ASSERT_TRUE(links->WaitEnded(c.job, &ended)) << "its waiter never heard";
    EXPECT_EQ(ended.Status, kJobStatusStartError);
    EXPECT_EQ(ended.ExitCode, kErrComm);
    tagTAV_LOGINFO logged{};
    ASSERT_EQ(log->QueryRecord(c.job, &logged), 0u);
    EXPECT_EQ(logged.Status, kJobStatusStartError);
  }
  auto settled = [&] {
    std::lock_guard a(asked_lock);
    return asked[71] >= 1 && asked[74] >= 1 && asked[73] >= 3;
  };
  for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(settled());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a further round would ask again
  {
    std::lock_guard a(asked_lock);
    EXPECT_EQ(asked[71], 1) << "asked again after its answer";
    EXPECT_EQ(asked[72], 1);
    EXPECT_EQ(asked[73], 3) << "asked until it answered, then no more";
  }
  std::lock_guard g(queues->mutex());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    QueueElem* e = queues->FindJob(c.job, nullptr);
    if (c.ends) {
      EXPECT_EQ(e, nullptr) << "an unstarted job stayed in its queue";
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->state(), kQueueStateRunning);
    }
  }
  EXPECT_EQ(queues->FindMachine("FAR")->info.RunningJob, 2u) << "the ended jobs' places given back";
}

// A restarted server serves TUNNELING before its restore has taken back
// the jobs running on other machines. A job's end that a running machine
// sends in that window (as a notice, or as an unsent record) is refused,
// so that the machine keeps it and sends it again; taken then, it would
// find no job, be answered as done and dropped, and the restore would
// bring the job back running there for good.
TEST_F(RestoreTest, ARunningMachinesEndBeforeTheRestoreIsRefusedAndTakenWhenSentAgain) {
  ASSERT_NO_FATAL_FAILURE(AddFarQueue());
  struct Case {
    DWORD job;
    DWORD kind;  // how the end comes
  };
  const Case kCases[] = {{61, TAVO_MAILID_FINISH}, {62, kSvcReqUnsentRecord}};
  for (const Case& c : kCases) {
    auto q = MakeJob(c.job, "QF");
    WriteRaw(QueueFilePath(queue_dir, "QF", c.job), &q, sizeof q);
    // The log as the kill left it: the start handed to FAR.
    tagTAV_LOGINFO rec{};
    rec.JobNo = c.job;
    rec.Status = kJobStatusStartRequested;
    std::strcpy(rec.ExecMachine, "FAR");
    std::strcpy(rec.QueueName, "QF");
    SetFieldText(rec.BusinessName, q.BusinessName);
    SetFieldText(rec.UserName, "alice");
    rec.RecordSize = JobRecordSizeOf(rec);
    LONG pos = 0;
    ASSERT_EQ(log->UpdateLogRecord(rec, &pos), 0u);
  }
  auto end_of = [&](const Case& c) {
    return RemoteNotice(c.kind, c.job, kJobStatusFinished, c.job - 50, "FAR", "QF",
                        ("job" + std::to_string(c.job)).c_str());
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    auto p = end_of(c);
    EXPECT_EQ(jobs->DispatchRemote(p.data(), static_cast<DWORD>(p.size())), kErrComm)
        << "an end before the restore was answered as taken";
  }
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  jobs->OpenRemoteNotices();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    ASSERT_TRUE(jobs->Find(c.job, nullptr)) << "not taken back as running on FAR";
    auto p = end_of(c);
    ASSERT_EQ(jobs->DispatchRemote(p.data(), static_cast<DWORD>(p.size())), 0u);
    tagTAV_LOGINFO logged{};
    ASSERT_EQ(log->QueryRecord(c.job, &logged), 0u);
    EXPECT_EQ(logged.Status, kJobStatusFinished) << "the end sent again was lost";
    EXPECT_EQ(logged.ExitCode, c.job - 50);
    EXPECT_FALSE(jobs->Find(c.job, nullptr)) << "still running for the service";
  }
  auto gone = [&] {
    std::lock_guard g(queues->mutex());
    return queues->FindJob(61, nullptr) == nullptr && queues->FindJob(62, nullptr) == nullptr;
  };
  for (int i = 0; i < 3000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone()) << "an ended job stayed in its queue";
}

// A crash between an end's log record and the removal of its queue file
// (the end writes the log first): the restart finds the file of a job the
// log shows ended. The job is not brought back held (nor started again):
// its end is finished, and its record keeps its real end. The end here is
// a real one (its CREATE, FINISH and log record); the file it removed is
// put back as the crash would have left it.
TEST_F(RestoreTest, AJobWhoseEndIsLoggedIsNotBroughtBackHeld) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(job), 0u);
  const std::string file = QueueFilePath(queue_dir, "Q1", job.JobNo);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  // Its CREATE sets it running.
  for (int i = 0; i < 3000; ++i) {
    DWORD s = 0xFFFF;
    queues->GetQueueJobState(job.JobNo, &s);
    if (s == kQueueStateRunning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TV_QUEUE_JOB_RECORD started{};
  ASSERT_EQ(ReadQueueFileAt(file, &started), 0u);
  EXPECT_STREQ(started.ExecMachine, kServer) << "the start wrote its machine into the file";
  engine->Finish(job.JobNo, 37);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
  StopCore();
  ASSERT_FALSE(FileExists(file));
  WriteRaw(file, &started, sizeof started);

  StartCore();
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);  // hold all
  EXPECT_TRUE(Elems().empty()) << "the ended job came back queued";
  EXPECT_FALSE(FileExists(file));
  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(job.JobNo, &logged), 0u);
  EXPECT_EQ(logged.Status, kJobStatusFinished);
  EXPECT_EQ(logged.ExitCode, 37u);
  EXPECT_EQ(std::count(links->events.begin(), links->events.end(), 0xA0000713u), 0) << "reported as held";
}

// Only a logged end of the file's own job finishes it; any other record
// leaves the file to the restore's setting.
TEST_F(RestoreTest, OnlyTheFilesOwnLoggedEndFinishesIt) {
  ASSERT_EQ(AddQueue("Q1", 0), 0u);
  struct Case {
    DWORD job;
    DWORD status;
    DWORD code;
    const char* business;  // of the log record
    WORD flags;
    bool finished;  // the file's job is not restored
    bool at_root;   // its file is kept at the queue folder root
  };
  const Case kCases[] = {
      {61, kJobStatusFinished, 0, "job61", 0, true, false},
      {62, kJobStatusTerminated, 0xFFFFFFFFu, "job62", 0, true, false},              // killed
      {63, kJobStatusStartError, 0x60000002u, "job63", 0, true, false},              // its start failed
      {64, kJobStatusFinished, 0, "job64", kJobFlagRepeat, true, true},              // a repeated job's file stays
      {65, kJobStatusFinished, 0, "another", 0, false, false},                       // an earlier job of the number
      {66, kJobStatusTerminated, static_cast<DWORD>(-7), "job66", 0, false, false},  // a failover end
      {67, kJobStatusUnknown, 0xFFFFFFFFu, "job67", 0, false, false},                // nobody saw it end
      {68, kJobStatusFinished, 0, "job68", 0, false, false},  // alike, but it ended before this one was submitted
  };
  for (const Case& c : kCases) {
    auto q = MakeJob(c.job, "Q1");
    WriteRaw(QueueFilePath(queue_dir, "Q1", c.job), &q, sizeof q);
    tagTAV_LOGINFO rec{};
    rec.JobNo = c.job;
    rec.Status = c.status;
    rec.ExitCode = c.code;
    rec.JobFlags = c.flags;
    rec.EndTime = c.job == 68 ? q.SubmitTime - 1 : q.SubmitTime;
    std::strcpy(rec.QueueName, "Q1");
    std::strcpy(rec.UserName, "alice");
    std::strcpy(rec.BusinessName, c.business);
    std::strcpy(rec.ExecMachine, kServer);
    rec.RecordSize = JobRecordSizeOf(rec);
    LONG pos = 0;
    ASSERT_EQ(log->UpdateLogRecord(rec, &pos), 0u);
  }
  ASSERT_EQ(QueueRestore(*queues).RestoreQueueFiles(0, 0, 30), 0u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.job);
    std::lock_guard g(queues->mutex());
    QueueElem* e = queues->FindJob(c.job, nullptr);
    if (c.finished) {
      EXPECT_EQ(e, nullptr);
      EXPECT_FALSE(FileExists(QueueFilePath(queue_dir, "Q1", c.job)));
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->state(), kQueueStateHeld);
    }
    EXPECT_EQ(FileExists(QueueFilePath(queue_dir, "", c.job)), c.at_root);
  }
}

// The day keys of earlier versions go; the job log's live day index, under
// the same name but for case, stays with its values.
TEST_F(RestoreTest, ConvertingTheDayKeysKeepsTheLiveDayIndex) {
  const std::string product(kRegProductKey);
  const std::string old_service = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\Day";
  const std::string live = product + "\\TVOPSVC\\DAY";
  for (const std::string& k : {old_service + "\\20240101", live + "\\20240101"}) {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, k), 0u);
    ASSERT_EQ(key.SetDword("First", 7), 0u);
  }
  ASSERT_EQ(ConvertLogDateRegistry(product, live), 0u);
  platform::RegKey key;
  EXPECT_NE(key.Open(platform::RegRoot::LocalMachine, old_service), 0u) << "obsolete key stays";
  ASSERT_EQ(key.Open(platform::RegRoot::LocalMachine, live + "\\20240101"), 0u) << "live index lost";
  DWORD v = 0;
  EXPECT_EQ(key.GetDword("First", &v), 0u);
  EXPECT_EQ(v, 7u);
  // Run again with nothing left to delete; a live index kept elsewhere
  // lets the product's old key go too.
  EXPECT_EQ(ConvertLogDateRegistry(product, live), 0u);
  EXPECT_EQ(ConvertLogDateRegistry(product, product + "\\DAYINDEX"), 0u);
  EXPECT_NE(key.Open(platform::RegRoot::LocalMachine, live), 0u);
}

TEST_F(RestoreTest, JobLogCheckMarksActiveJobsUnknownAndMendsBadSlots) {
  // Three jobs in the log: running (status 0), ended, and a slot garbled
  // between them.
  tagTAV_LOGINFO rec{};
  LONG positions[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::memset(&rec, 0, sizeof rec);
    rec.JobNo = 100 + i;
    rec.Status = i == 0 ? kJobStatusRunning : kJobStatusFinished;
    SetFieldText(rec.BusinessName, "b");
    rec.RecordSize = JobRecordSizeOf(rec);
    ASSERT_EQ(log->UpdateLogRecord(rec, &positions[i]), 0u);
  }
  tagTAV_LOGINFO bad{};
  ASSERT_EQ(log->ReadRecord(&bad, positions[1]), 0u);
  std::memset(bad.UserName, 'z', sizeof bad.UserName);
  std::memset(bad.Command, 0x81, sizeof bad.Command);
  ASSERT_EQ(log->WriteRecord(bad, positions[1]), 0u);
  tagTAV_LOGINFO wild = bad;
  wild.JobNo = 0xF0000000u;
  LONG wild_pos = 0;
  ASSERT_EQ(log->UpdateLogRecord(wild, &wild_pos), 0u);

  StopCore();
  StartCore();  // the start's check runs over the log
  LONG pos = 0;
  EXPECT_TRUE(links->FindUnknownJob(100, &pos));
  tagTAV_LOGINFO back{};
  ASSERT_EQ(log->QueryRecord(100, &back), 0u);
  EXPECT_EQ(back.Status, kJobStatusUnknown);
  EXPECT_EQ(back.ExitCode, 0xFFFFFFFFu) << "an end nobody saw never reads as exit code 0";
  ASSERT_EQ(log->QueryRecord(101, &back), 0u);
  EXPECT_TRUE(JobLog::RecordSound(back)) << "the damaged slot was mended";
  ASSERT_EQ(log->QueryRecord(102, &back), 0u);
  EXPECT_EQ(back.Status, kJobStatusFinished);
  EXPECT_EQ(links->floor, 102u) << "a wild job number never raises the floor";
}

// A damaged header at start: the jobs of the intact slots are still in the
// log (a running one becomes unknown as ever), the event names the file and
// its copy, and each damage keeps a copy of its own.
TEST_F(RestoreTest, DamagedJobLogHeaderKeepsTheHistoryAndEveryDamagedCopy) {
  for (DWORD job : {200u, 201u}) {
    tagTAV_LOGINFO rec{};
    rec.JobNo = job;
    rec.Status = job == 200 ? kJobStatusRunning : kJobStatusFinished;
    SetFieldText(rec.BusinessName, "b");
    rec.RecordSize = JobRecordSizeOf(rec);
    LONG pos = 0;
    ASSERT_EQ(log->UpdateLogRecord(rec, &pos), 0u);
  }
  const std::string path = log->path();
  std::vector<std::string> copies;
  for (int round = 0; round < 2; ++round) {
    StopCore();
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const char zeros[40] = {};
      ASSERT_EQ(::pwrite(fd, zeros, sizeof zeros, 0), 40);
      ::close(fd);
    }
    StartCore();
    tagTAV_LOGINFO back{};
    ASSERT_EQ(log->QueryRecord(200, &back), 0u) << "round " << round;
    EXPECT_EQ(back.Status, kJobStatusUnknown);
    ASSERT_EQ(log->QueryRecord(201, &back), 0u);
    EXPECT_EQ(back.Status, kJobStatusFinished);
    std::vector<std::string> strings;
    {
      std::lock_guard g(links->lock);
      for (std::size_t i = 0; i < links->events.size(); ++i) {
        if (links->events[i] == 0xE0000516) strings = links->event_strings[i];
      }
    }
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings[0], "O302");
    EXPECT_NE(strings[2].find(path), std::string::npos) << strings[2];
    const std::size_t at = strings[2].find(".BAK");
    ASSERT_NE(at, std::string::npos) << strings[2];
    const std::size_t from = strings[2].rfind(' ', at) + 1;
    copies.push_back(strings[2].substr(from, at + 4 - from));
    EXPECT_TRUE(FileExists(copies.back())) << copies.back();
  }
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_TRUE(FileExists(copies[0]));
}

// ---- jobs whose process outlived the service ---------------------------

class AdoptTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    folder = common::JobProcessFolder(install_dir());
    ASSERT_TRUE(common::PrepareJobProcessFolder(folder));
    jobs->SetRecordFolder(folder);
    ASSERT_EQ(AddQueue("Q1", 0), 0u);
  }
  void TearDown() override {
    if (child.valid()) child.Terminate(0xFFFFFFFFu, false);
    RestoreTest::TearDown();
  }

  // What the engine leaves before the program runs, and the job's file.
  void Started(DWORD job_no, DWORD pid, std::uint64_t ticks) {
    common::JOB_RUN_RECORD r{};
    r.Magic = common::kJobRunMagic;
    r.JobNo = job_no;
    r.ProcessId = pid;
    r.StartTicks = ticks;
    r.StartTime = std::time(nullptr) - 5;
    SetFieldText(r.UserName, "alice");
    SetFieldText(r.QueueName, "Q1");
    SetFieldText(r.ExecMachine, kServer);
    SetFieldText(r.Command, "/bin/true");
    ASSERT_TRUE(common::WriteJobRunRecord(folder, r));
    auto q = MakeJob(job_no, "Q1");
    SetFieldText(q.ExecMachine, kServer);
    WriteRaw(QueueFilePath(queue_dir, "Q1", job_no), &q, sizeof q);
  }
  // What the keeper or the job daemon leaves at the end.
  // times_ms: the program's user and kernel times; none: a record of the
  // earlier form, without them.
  void Ended(DWORD job_no, DWORD pid, std::uint32_t ran, std::uint32_t code, std::int64_t seconds_ago = 1,
             std::optional<std::pair<std::uint64_t, std::uint64_t>> times_ms = std::pair{0, 0}) {
    platform::ProcessEndRecord e;
    e.ran = ran;
    e.pid = static_cast<std::int32_t>(pid);
    e.exit_code = code;
    e.end_time = std::time(nullptr) - seconds_ago;
    const std::string path = common::JobEndRecordPath(folder, job_no);
    if (!times_ms) {
      ASSERT_EQ(platform::WriteRecordFile(path, &e, platform::kProcessEndRecordShortSize), 0u);
      return;
    }
    e.user_time = times_ms->first * 10000;
    e.kernel_time = times_ms->second * 10000;
    ASSERT_EQ(platform::WriteProcessEndRecord(path, e), 0u);
  }
  // The start's steps, as the service takes them.
  void Restore(DWORD control) {
    QueueRestore restore(*queues);
    restore.SetAdoptedJobs(jobs->AdoptJobs());
    ASSERT_EQ(restore.RestoreQueueFiles(0, control, 30), 0u);
    restore.SetAdoptedJobs({});
    jobs->WatchAdoptedJobs();
  }
  // The job's record once it is no longer running: its end logged, the job
  // off its queue and its queue file gone (the file goes last, after the
  // end is in the log, so that a crash between the two never runs it again).
  tagTAV_LOGINFO EndOf(DWORD job_no) {
    tagTAV_LOGINFO rec{};
    const std::string file = QueueFilePath(queue_dir, "Q1", job_no);
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (log->QueryRecord(job_no, &rec) == 0 && rec.Status != kJobStatusRunning && !queues->FindJob(job_no, nullptr) &&
          ::stat(file.c_str(), &st) != 0)
        break;
      ::usleep(20000);
    }
    return rec;
  }
  // A process of this test that stands for a job's program.
  DWORD Child(std::uint64_t* ticks) {
    platform::StartInfo si;
    si.argv = {"/bin/sleep", "30"};
    EXPECT_EQ(platform::StartProcess(si, &child), 0u);
    EXPECT_TRUE(platform::ProcessStartTicks(child.id(), ticks));
    return child.id();
  }

  std::string folder;
  platform::Process child;
};

TEST_F(AdoptTest, AnEndRecordedWhileTheServiceWasDownIsLoggedWithItsCode) {
  Started(50, 4242, 1);
  Ended(50, 4242, 1, 9);
  Restore(1);
  tagTAV_LOGINFO rec = EndOf(50);
  EXPECT_EQ(rec.Status, kJobStatusFinished);
  EXPECT_EQ(rec.ExitCode, 9u);
  EXPECT_NE(rec.EndTime, 0u);
  EXPECT_TRUE(Elems().empty()) << "the job is not queued to run again";
  EXPECT_TRUE(FilesIn(queue_dir + "Q1").empty());
  EXPECT_TRUE(FilesIn(folder).empty()) << "the records go once the end is logged";
}

TEST_F(AdoptTest, AnEndRecordsTimesAreTheLoggedEndsFigures) {
  // The log holds what the engine saw while the job ran; the end record
  // has the whole run's times. A record of the earlier form has none, and
  // the logged figures stay.
  struct Case {
    const char* what;
    DWORD job_no;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> times_ms;
    DWORD user, kernel, total, kernel_percent, user_percent;
  };
  const Case kCases[] = {
      {"times recorded", 56, std::pair{750, 250}, 750, 250, 1000, 25, 75},
      {"no CPU at all", 57, std::pair{0, 0}, 0, 0, 0, 0, 0},
      {"a record without times", 58, std::nullopt, 40, 10, 50, 20, 80},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Started(c.job_no, 4242, 1);
    tagTAV_LOGINFO running{};
    running.JobNo = c.job_no;
    running.Status = kJobStatusRunning;
    running.UserTime = 40;
    running.KernelTime = 10;
    running.TotalTime = 50;
    running.KernelPercent = 20;
    running.UserPercent = 80;
    SetFieldText(running.QueueName, "Q1");
    SetFieldText(running.BusinessName, "b");
    running.RecordSize = JobRecordSizeOf(running);
    LONG pos = 0;
    ASSERT_EQ(log->UpdateLogRecord(running, &pos), 0u);
    Ended(c.job_no, 4242, 1, 0, 1, c.times_ms);
  }
  Restore(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    tagTAV_LOGINFO rec = EndOf(c.job_no);
    EXPECT_EQ(rec.Status, kJobStatusFinished);
    EXPECT_EQ(rec.UserTime, c.user);
    EXPECT_EQ(rec.KernelTime, c.kernel);
    EXPECT_EQ(rec.TotalTime, c.total);
    EXPECT_EQ(rec.KernelPercent, c.kernel_percent);
    EXPECT_EQ(rec.UserPercent, c.user_percent);
  }
}

TEST_F(AdoptTest, EndsNobodySawAreUnknownNeverACleanExit) {
  // A process that ended unrecorded, and one whose number another process
  // took: neither is taken for the job.
  std::uint64_t own = 0;
  ASSERT_TRUE(platform::ProcessStartTicks(platform::CurrentProcessId(), &own));
  Started(51, 0x7FFFFFF0u, 1);
  Started(52, platform::CurrentProcessId(), own + 1);
  Restore(1);
  for (DWORD job : {51u, 52u}) {
    tagTAV_LOGINFO rec = EndOf(job);
    EXPECT_EQ(rec.Status, kJobStatusUnknown) << job;
    EXPECT_EQ(rec.ExitCode, 0xFFFFFFFFu) << job;
  }
  EXPECT_TRUE(Elems().empty());
}

TEST_F(AdoptTest, AnEndFromBeforeTheRunBeganIsNotTheJobsEnd) {
  // What a reused record file may still hold after a power loss: the end
  // of an earlier job that had the same process number. The run began 5 s
  // ago; that end is a minute old.
  Started(57, 4247, 1);
  Ended(57, 4247, 1, 0, 60);
  Restore(1);
  tagTAV_LOGINFO rec = EndOf(57);
  EXPECT_EQ(rec.Status, kJobStatusUnknown);
  EXPECT_EQ(rec.ExitCode, 0xFFFFFFFFu);
}

TEST_F(AdoptTest, AProgramThatNeverRanComesBackAsTheModeSays) {
  Started(53, 4243, 1);
  Ended(53, 4243, 0, 127);
  Restore(1);
  auto elems = Elems();
  ASSERT_EQ(elems.size(), 1u);
  EXPECT_EQ(elems[0].state(), kQueueStateWaiting);
  EXPECT_GT(elems[0].job_no(), 53u);
  tagTAV_LOGINFO rec{};
  EXPECT_NE(log->QueryRecord(53, &rec), 0u) << "nothing ran: no record";
  EXPECT_TRUE(FilesIn(folder).empty());
}

// The service logged the job's end and was killed while removing its
// records (the end record goes first): the job is not taken back to end a
// second time, as unknown.
TEST_F(AdoptTest, AJobWhoseEndIsLoggedAlreadyKeepsItsEnd) {
  Started(54, 4244, 1);  // its queue file is still there too
  tagTAV_LOGINFO rec{};
  rec.JobNo = 54;
  rec.Status = kJobStatusFinished;
  rec.ExitCode = 9;
  rec.EndTime = static_cast<DWORD>(std::time(nullptr));
  SetFieldText(rec.QueueName, "Q1");
  SetFieldText(rec.BusinessName, "b");
  rec.RecordSize = JobRecordSizeOf(rec);
  LONG pos = 0;
  ASSERT_EQ(log->UpdateLogRecord(rec, &pos), 0u);
  Restore(1);
  tagTAV_LOGINFO back = EndOf(54);
  EXPECT_EQ(back.Status, kJobStatusFinished);
  EXPECT_EQ(back.ExitCode, 9u);
  EXPECT_TRUE(Elems().empty()) << "the job is queued to run again";
  EXPECT_TRUE(FilesIn(queue_dir + "Q1").empty()) << "its queue file stays";
  EXPECT_TRUE(FilesIn(folder).empty()) << "its records stay";
}

TEST_F(AdoptTest, ARunningJobIsTakenBackAndItsLaterEndLogged) {
  for (DWORD control : {0u, 1u, 4u}) {
    SCOPED_TRACE("QueueJobControl " + std::to_string(control));
    DWORD job = 60 + control;
    std::uint64_t ticks = 0;
    DWORD pid = Child(&ticks);
    Started(job, pid, ticks);
    Restore(control);
    auto elems = Elems();
    ASSERT_EQ(elems.size(), 1u) << "kept, whatever the mode does to waiting jobs";
    EXPECT_EQ(elems[0].job_no(), job);
    EXPECT_EQ(elems[0].state(), kQueueStateRunning);
    // Listed as started (its queue's running count shows it).
    EXPECT_EQ(elems[0].info.StartPending, 1);
    tagTAV_LOGINFO rec{};
    ASSERT_TRUE(jobs->Find(job, &rec));
    EXPECT_EQ(rec.Status, kJobStatusRunning);
    // The program ends; its parent records how.
    child.Terminate(0, false);
    (void)child.Wait(10000);
    Ended(job, pid, 1, 5);
    rec = EndOf(job);
    EXPECT_EQ(rec.Status, kJobStatusFinished);
    EXPECT_EQ(rec.ExitCode, 5u);
    EXPECT_TRUE(Elems().empty());
    child.Close();
  }
}

TEST_F(AdoptTest, ATakenBackJobIsEndedByAControlAsAnyJob) {
  std::uint64_t ticks = 0;
  DWORD pid = Child(&ticks);
  Started(70, pid, ticks);
  Restore(1);
  // The service's stop ends every job of the running list so.
  jobs->ControlJobs(kElemTerminating, kJobControlWithCode, static_cast<DWORD>(-9), nullptr);
  tagTAV_LOGINFO rec = EndOf(70);
  EXPECT_EQ(rec.Status, kJobStatusTerminated);
  EXPECT_EQ(rec.ExitCode, static_cast<DWORD>(-9));
  EXPECT_EQ(child.Wait(10000), platform::WAIT_OBJECT_0) << "the process itself was ended";
  EXPECT_TRUE(FilesIn(queue_dir + "Q1").empty());
}

TEST_F(AdoptTest, AJobTheEngineWasEndingWhenTheServiceWentEndsAsForced) {
  Started(71, 4244, 1);
  common::JOB_RUN_RECORD r{};
  ASSERT_TRUE(common::ReadJobRunRecord(common::JobRunRecordPath(folder, 71), &r));
  r.Terminated = 1;
  r.TerminateCode = static_cast<DWORD>(-9);
  ASSERT_TRUE(common::WriteJobRunRecord(folder, r));
  Ended(71, 4244, 1, platform::ExitCodeFromSignal(SIGKILL));
  Restore(0);
  tagTAV_LOGINFO rec = EndOf(71);
  EXPECT_EQ(rec.Status, kJobStatusTerminated);
  EXPECT_EQ(rec.ExitCode, static_cast<DWORD>(-9));
  EXPECT_TRUE(Elems().empty()) << "an ended job does not come back held";
}

TEST_F(AdoptTest, RecordsInAFolderOthersCanWriteAreNotTrusted) {
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  Started(72, 4245, 1);
  Ended(72, 4245, 1, 0);
  Restore(1);
  auto elems = Elems();
  ASSERT_EQ(elems.size(), 1u);
  EXPECT_EQ(elems[0].state(), kQueueStateWaiting) << "restored from its file as the mode says";
}

}  // namespace
}  // namespace opsvc::testing
