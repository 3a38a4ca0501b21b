// The client library's queued-job family and menu settings against the
// real tvopsvc of an instance, and the old records of the legacy API pipe
// carried to the same handlers: what each returns, what it changes, and
// what a plain user is refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "libs/common/records/throw_request.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/legacy_api_pipe.h"
#include "tests/support/queue_info.h"

namespace {

constexpr TAVO_DWORD kWaitMs = 60000;

class LibraryServerTest : public tvtest::InstanceTest {
 protected:
  // The operation log on, in the installation's SOX folder.
  void BeforeStart() override {
    platform::RegKey init;
    ASSERT_EQ(init.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    EXPECT_EQ(init.SetDword("SoxTrace", 1), 0u);
    EXPECT_EQ(init.SetDword("SoxRotateMode", 2), 0u);
    EXPECT_EQ(init.SetDword("SoxRotateSize", 10), 0u);
    EXPECT_EQ(init.SetDword("SoxRetryInterval", 100), 0u);
    EXPECT_EQ(init.SetDword("SoxRetryCount", 10), 0u);
    EXPECT_EQ(init.SetDword("SoxServiceOption", 0), 0u);
    EXPECT_EQ(init.SetString("SoxRotateTime", "00:00"), 0u);
    EXPECT_EQ(init.SetString("SoxLogPath", instance().install() + "/SOX/"), 0u);
  }
  // Every line of the operation service's operation-log files (CP932, as
  // this file's texts are).
  std::string OperationLog() {
    std::string all;
    const std::string dir = instance().install() + "/SOX";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return all;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("SOXL", 0) == 0) all += tvtest::ReadFile(dir + "/" + n);
    }
    ::closedir(d);
    return all;
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A queue of this machine; multiplicity 0 keeps its jobs waiting.
  void AddQueue(const char* name, TAVO_LONG max_running) {
    tagTAV_JOBQUEUEINFO q = tvtest::LocalQueueInfo(instance().server_name(), name, max_running);
    ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  }
  TAVO_DWORD Submit(const char* queue, const std::string& command, const char* exclusive = "") {
    THROWINFOEX t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    std::strncpy(t.szCommand, command.c_str(), sizeof t.szCommand - 1);
    std::strncpy(t.szQueueName, queue, sizeof t.szQueueName - 1);
    std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
    if (exclusive[0] != '\0') {
      t.dwExclusive = 1;
      t.dwExclusiveCount = 1;
      std::strncpy(t.szExclusive[0], exclusive, 32);
    }
    TAVO_DWORD job_no = 0;
    EXPECT_EQ(TavoThrowJobEx(".", &t, &job_no), 0u) << instance().ServiceLog();
    return job_no;
  }
};

// The job numbers of a queue in the order the queue list gives them.
struct Listed {
  std::vector<TAVO_LONG> jobs;
  std::vector<TAV_QUEUEJOB_INFO> infos;
  std::size_t stop_after = 0;
};
TAVO_LONG CollectJob(TAV_QUEUEJOB_INFO* job, void* user) {
  auto* l = static_cast<Listed*>(user);
  l->jobs.push_back(job->lJobNo);
  l->infos.push_back(*job);
  return l->stop_after != 0 && l->jobs.size() >= l->stop_after;
}
// The jobs of one queue in its order, picked from the whole list (the
// server lists every queue whatever name is sent).
std::vector<TAVO_LONG> QueueOrder(const char* queue, TAVO_DWORD* error = nullptr) {
  Listed l;
  TAVO_DWORD e = TavoEnumQueueJob(".", queue, &CollectJob, &l);
  if (error != nullptr) *error = e;
  std::vector<TAVO_LONG> order;
  for (const TAV_QUEUEJOB_INFO& info : l.infos)
    if (platform::EqualsNoCase(info.szQueueName, queue)) order.push_back(info.lJobNo);
  return order;
}

bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// A plain user with the use right only: another user's queued jobs are
// neither shown, moved nor detailed, and exclusive resources stay.
struct PlainArgs {
  TAVO_LONG job_no;
};
int PlainUserChild(void* arg) {
  const auto* a = static_cast<const PlainArgs*>(arg);
  TV_QUEUE_JOB_RECORD rec;
  if (TavoGetQueJobDetails(".", a->job_no, "HOLDQ", &rec) != 0x60000006u) return 1;
  if (!AllZero(&rec, sizeof rec)) return 2;
  TAVO_DWORD e = 1;
  if (!QueueOrder("HOLDQ", &e).empty() || e != 0) return 3;
  if (TavoMoveQueueJob(".", a->job_no, -1, "HOLDQ", "") != 0x60000006u) return 4;
  if (TavoFreeExclusive(".", 1, nullptr, 0) != 0x60000004u) return 5;
  return 0;
}

TEST_F(LibraryServerTest, QueuedJobFamilyShowsMovesAndReleases) {
  AddQueue("HOLDQ", 0);
  AddQueue("SIDEQ", 0);
  const std::string script = Script("wait.sh", "exit 3\n");
  const TAVO_LONG j1 = static_cast<TAVO_LONG>(Submit("HOLDQ", script, "LOCKA"));
  const TAVO_LONG j2 = static_cast<TAVO_LONG>(Submit("HOLDQ", script));
  const TAVO_LONG j3 = static_cast<TAVO_LONG>(Submit("HOLDQ", script));
  ASSERT_GT(j3, j2);

  // The details of a waiting job from its queue file.
  TV_QUEUE_JOB_RECORD rec;
  std::memset(&rec, 0xCC, sizeof rec);
  ASSERT_EQ(TavoGetQueJobDetails(".", j1, "HOLDQ", &rec), 0u) << instance().ServiceLog();
  EXPECT_EQ(rec.dwRecordSize, 0u);
  EXPECT_EQ(rec.dwJobNo, static_cast<TAVO_DWORD>(j1));
  EXPECT_STREQ(rec.szQueueName, "HOLDQ");
  EXPECT_STREQ(rec.szCommand, script.c_str());
  EXPECT_STREQ(rec.szWorkFolder, "/tmp");
  EXPECT_TRUE(platform::EqualsNoCase(rec.szUserName, "root")) << rec.szUserName;
  ASSERT_EQ(rec.dwExclusiveCount, 1u);
  EXPECT_STREQ(rec.szExclusive[0], "LOCKA");
  std::memset(&rec, 0xCC, sizeof rec);
  EXPECT_EQ(TavoGetQueJobDetails(".", j3 + 100, "HOLDQ", &rec), 0x6000000au);
  EXPECT_TRUE(AllZero(&rec, sizeof rec));

  // The list in queue order, with what each entry carries.
  Listed l;
  ASSERT_EQ(TavoEnumQueueJob(".", "HOLDQ", &CollectJob, &l), 0u);
  ASSERT_EQ(l.jobs, (std::vector<TAVO_LONG>{j1, j2, j3}));
  EXPECT_EQ(l.infos[0].dwSize, 780u);
  EXPECT_STREQ(l.infos[0].szQueueName, "HOLDQ");
  EXPECT_STREQ(l.infos[0].szCommand, script.c_str());
  EXPECT_TRUE(l.infos[0].lState == 7 || l.infos[0].lState == 8) << l.infos[0].lState;
  EXPECT_EQ(l.infos[0].lExclusiveCount, 1);
  EXPECT_STREQ(l.infos[0].szExclusive[0], "LOCKA");
  Listed first;
  first.stop_after = 1;
  ASSERT_EQ(TavoEnumQueueJob(".", "HOLDQ", &CollectJob, &first), 0u);
  EXPECT_EQ(first.jobs.size(), 1u);

  // Moves inside the queue and to another one.
  struct Move {
    const char* what;
    TAVO_LONG job, position;
    const char* destination;
    TAVO_DWORD error;
    std::vector<TAVO_LONG> holdq;
  };
  const Move kMoves[] = {
      {"in front of the first", j3, j1, "", 0, {j3, j1, j2}},
      {"onto itself: nothing changes", j1, j1, "", 0, {j3, j1, j2}},
      {"to the end", j3, -1, "", 0, {j1, j2, j3}},
      {"to the front", j2, 0, "", 0, {j2, j1, j3}},
      {"to another queue", j2, 0, "SIDEQ", 0, {j1, j3}},
      {"a job that is not there", j3 + 100, 0, "", 0xFFFF020Bu, {j1, j3}},
      {"to a queue that is not there", j1, 0, "NOSUCHQ", 0xFFFF020Bu, {j1, j3}},
  };
  for (const Move& m : kMoves) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(TavoMoveQueueJob(".", m.job, m.position, "HOLDQ", m.destination), m.error);
    EXPECT_EQ(QueueOrder("HOLDQ"), m.holdq);
  }
  EXPECT_EQ(QueueOrder("SIDEQ"), (std::vector<TAVO_LONG>{j2}));
  // The name sent changes nothing: one queue's, another's, none, or a name
  // that fills the field give the same list.
  Listed all, other, none, full;
  ASSERT_EQ(TavoEnumQueueJob(".", "", &CollectJob, &all), 0u);
  ASSERT_EQ(TavoEnumQueueJob(".", "SIDEQ", &CollectJob, &other), 0u);
  ASSERT_EQ(TavoEnumQueueJob(".", nullptr, &CollectJob, &none), 0u);
  ASSERT_EQ(TavoEnumQueueJob(".", "NOSUCHQUEUENAME", &CollectJob, &full), 0u);
  EXPECT_EQ(all.jobs.size(), 3u);
  EXPECT_EQ(other.jobs, all.jobs);
  EXPECT_EQ(none.jobs, all.jobs);
  EXPECT_EQ(full.jobs, all.jobs);

  // A plain user is refused all of it.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  PlainArgs args{j1};
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainUserChild, &args), 0) << instance().ServiceLog();

  // The exclusive resources released by name and all at once.
  const char names[1][33] = {"LOCKA"};
  EXPECT_EQ(TavoFreeExclusive(".", 0, names, 1), 0u) << instance().ServiceLog();
  EXPECT_EQ(TavoFreeExclusive(".", 1, nullptr, 0), 0u) << instance().ServiceLog();
  const std::string oplog = OperationLog();
  for (const char* text : {"ジョブ最優先", "排他解除"})
    EXPECT_NE(oplog.find(text), std::string::npos) << text << "\n" << oplog;

  // The moved order is the order the dispatcher starts them in.
  tagTAV_JOBQUEUEINFO q{};
  q.dwType = 1;
  q.lMaxRunning = 1;
  q.dwPriority = 5;
  q.dwMachineCount = 1;
  std::strncpy(q.szMachineNames[0], instance().server_name().c_str(), 16);
  std::strcpy(q.szQueueName, "HOLDQ");
  q.dwRetryCount = 1;
  q.dwRetryInterval = 1;
  ASSERT_TRUE(TavoMoveQueueJob(".", j3, 0, "HOLDQ", "") == 0);
  ASSERT_EQ(TavoUpdateJobQueue(".", &q), 0u);
  JOBINFO a{}, b{};
  a.dwSize = b.dwSize = sizeof(JOBINFO);
  ASSERT_EQ(TavoWaitJobExit(".", j1, &a, kWaitMs), 0u);
  ASSERT_EQ(TavoWaitJobExit(".", j3, &b, kWaitMs), 0u);
  EXPECT_EQ(a.lExitCode, 3);
  EXPECT_LE(b.dwStartTime, a.dwStartTime) << "the job moved to the front started first";
}

// A plain user's job held by a restart of the service (QueueJobControl 0,
// as shipped) is released by that user himself with the number he was
// given, waited for by that number, and its end and status are told under
// the new number it ran with.
struct HeldJob {
  int fd = -1;           // the submitting child writes the number here
  TAVO_LONG job_no = 0;  // the number the submitter holds
  const char* command = "";
};
int PlainSubmitChild(void* arg) {
  auto* h = static_cast<HeldJob*>(arg);
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, h->command, sizeof t.szCommand - 1);
  std::strncpy(t.szQueueName, "HELDQ", sizeof t.szQueueName - 1);
  std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
  TAVO_DWORD job_no = 0;
  if (TavoThrowJobEx(".", &t, &job_no) != 0 || job_no == 0) return 1;
  return ::write(h->fd, &job_no, sizeof job_no) == sizeof job_no ? 0 : 2;
}
int PlainReleaseChild(void* arg) {
  const auto* h = static_cast<const HeldJob*>(arg);
  if (TavoControlJob(".", 5, h->job_no) != 0) return 1;
  JOBINFO end{};
  end.dwSize = sizeof end;
  if (TavoWaitJobExit(".", h->job_no, &end, kWaitMs) != 0) return 2;
  if (end.dwStatus != 1) return 3;
  if (end.lExitCode != 3) return 4;
  if (end.dwJobNo == static_cast<TAVO_DWORD>(h->job_no)) return 5;  // a new number
  JOBINFO status{};
  status.dwSize = sizeof status;
  if (TavoGetJobStatus(".", h->job_no, &status) != 0) return 6;
  if (status.dwJobNo != end.dwJobNo || status.dwStatus != 1) return 7;
  return 0;
}

TEST_F(LibraryServerTest, APlainUsersJobHeldByARestartIsReleasedAndFollowedByHimByItsNumber) {
  AddQueue("HELDQ", 0);
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x403));
  const std::string script = Script("held.sh", "exit 3\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  HeldJob h;
  h.fd = fds[1];
  h.command = script.c_str();
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainSubmitChild, &h), 0) << instance().ServiceLog();
  ::close(fds[1]);  // the child has ended: a read finds its number or the end
  TAVO_DWORD job_no = 0;
  const bool got = ::read(fds[0], &job_no, sizeof job_no) == sizeof job_no;
  ::close(fds[0]);
  ASSERT_TRUE(got);
  h.job_no = static_cast<TAVO_LONG>(job_no);

  instance().KillDaemon("tvopsvc");
  ASSERT_EQ(instance().StartDaemon("tvopsvc"), "") << instance().ServiceLog();
  // Back under its number; the queue may now run it, but it stays held.
  ASSERT_EQ(QueueOrder("HELDQ"), (std::vector<TAVO_LONG>{h.job_no})) << instance().ServiceLog();
  tagTAV_JOBQUEUEINFO q = tvtest::LocalQueueInfo(instance().server_name(), "HELDQ", 1);
  ASSERT_EQ(TavoUpdateJobQueue(".", &q), 0u) << instance().ServiceLog();
  ASSERT_EQ(QueueOrder("HELDQ"), (std::vector<TAVO_LONG>{h.job_no}));

  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainReleaseChild, &h), 0) << instance().ServiceLog();
  EXPECT_TRUE(QueueOrder("HELDQ").empty());
}

// A plain user's submission and its wait in one process: the first job's
// wait comes after the service was killed and started again (the kept
// connection is closed then), the second's right after its submission (on
// the kept connection). Each answer is his own job's.
struct RoundTrip {
  int number_fd = -1;             // the child writes the first job's number here
  int go_fd = -1;                 // and waits for a byte here before it waits
  int parent_ends[2] = {-1, -1};  // the parent's ends, closed in the child
  const char* command = "";
};
int WaitForEnd(TAVO_LONG job_no, JOBINFO* end) {
  for (int round = 0; round < 20; ++round) {
    std::memset(end, 0, sizeof *end);
    end->dwSize = sizeof *end;
    TAVO_DWORD e = TavoWaitJobExit(".", job_no, end, kWaitMs);
    if (e == 0) return 0;
    if (e != 0x6000000Cu) return static_cast<int>(e & 0x3F) + 40;  // 40..103: the failure
  }
  return 39;
}
int PlainRoundTripChild(void* arg) {
  const auto* a = static_cast<const RoundTrip*>(arg);
  // The child's copies of the parent's ends go, so that its reads see the
  // parent's end of the pipe.
  for (int fd : a->parent_ends) platform::UniqueFd{fd};
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, a->command, sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
  TAVO_DWORD first = 0, second = 0;
  if (TavoThrowJobEx(".", &t, &first) != 0 || first == 0) return 1;
  if (::write(a->number_fd, &first, sizeof first) != sizeof first) return 2;
  char go = 0;
  if (::read(a->go_fd, &go, 1) != 1) return 3;
  JOBINFO end{};
  if (int r = WaitForEnd(static_cast<TAVO_LONG>(first), &end); r != 0) return r;
  if (end.dwStatus != 1 || end.lExitCode != 3) return 4;
  if (!platform::EqualsNoCase(end.szUserName, "tavouser")) return 5;
  if (TavoThrowJobEx(".", &t, &second) != 0 || second == 0 || second == first) return 6;
  if (int r = WaitForEnd(static_cast<TAVO_LONG>(second), &end); r != 0) return r;
  if (end.dwJobNo != second || end.dwStatus != 1 || end.lExitCode != 3) return 7;
  if (!platform::EqualsNoCase(end.szUserName, "tavouser")) return 8;
  return 0;
}

TEST_F(LibraryServerTest, APlainUsersSubmitAndWaitRideOverARestartAndStayHis) {
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x403));
  // Exit code 3 only when the job ran as the submitter.
  const std::string script = Script("whoami.sh", "[ \"$(id -un)\" = tavouser ] && exit 3\nexit 4\n");
  int numbers[2], go[2];
  ASSERT_EQ(::pipe2(numbers, O_CLOEXEC), 0);
  platform::UniqueFd numbers_r(numbers[0]), numbers_w(numbers[1]);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  platform::UniqueFd go_r(go[0]), go_w(go[1]);
  RoundTrip a;
  a.number_fd = numbers_w.get();
  a.go_fd = go_r.get();
  a.parent_ends[0] = numbers_r.get();
  a.parent_ends[1] = go_w.get();
  a.command = script.c_str();
  int result = -1;
  std::thread child([&] { result = tvtest::RunAsUser("tavouser", &PlainRoundTripChild, &a); });
  TAVO_DWORD job_no = 0;
  const bool got = ::read(numbers_r.get(), &job_no, sizeof job_no) == sizeof job_no;
  if (got) {
    // The job has ended before the service goes: its end is answered from
    // what the restarted service holds.
    JOBINFO j{};
    for (int i = 0; i < 600; ++i) {
      std::memset(&j, 0, sizeof j);
      j.dwSize = sizeof j;
      if (TavoGetJobStatus(".", static_cast<TAVO_LONG>(job_no), &j) == 0 && j.dwStatus == 1) break;
      ::usleep(50000);
    }
    EXPECT_EQ(j.dwStatus, 1u) << instance().ServiceLog();
    instance().KillDaemon("tvopsvc");
    EXPECT_EQ(instance().StartDaemon("tvopsvc"), "") << instance().ServiceLog();
    EXPECT_EQ(::write(go_w.get(), "g", 1), 1);
  }
  // Without the byte the child sees the end of the pipe and gives up.
  go_w = platform::UniqueFd();
  child.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(result, 0) << instance().ServiceLog();
}

TEST_F(LibraryServerTest, MenuSettingsThroughTheLibrary) {
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  const std::string server = instance().server_name();
  unsigned char env[40] = {};
  for (int i = 0; i < 40; ++i) env[i] = static_cast<unsigned char>(i + 1);
  ASSERT_EQ(TavoSetUserData(".", server.c_str(), "tavouser", 0, nullptr, "/srv/menus/daily.tpn", env), 0u)
      << instance().ServiceLog();
  TAVO_LONG rights = 0;
  char file[260] = {};
  unsigned char got[40] = {};
  ASSERT_EQ(TavoGetUserData(".", server.c_str(), "tavouser", 0, &rights, file, got), 0u) << instance().ServiceLog();
  EXPECT_EQ(rights & 0x3, 0x3);
  EXPECT_STREQ(file, "/srv/menus/daily.tpn");
  EXPECT_EQ(std::memcmp(got, env, sizeof env), 0);
  char menu[260] = {};
  ASSERT_EQ(TavoGetUserInfo(".", "tavouser", menu), 0u);
  EXPECT_STREQ(menu, "/srv/menus/daily.tpn");

  // The file name removed, the environment kept.
  ASSERT_EQ(TavoDelUserData(".", server.c_str(), "tavouser", 0, 0, 1, 0), 0u);
  std::strcpy(file, "untouched");
  std::memset(got, 0, sizeof got);
  ASSERT_EQ(TavoGetUserData(".", server.c_str(), "tavouser", 0, nullptr, file, got), 0u);
  EXPECT_STREQ(file, "untouched");
  EXPECT_EQ(std::memcmp(got, env, sizeof env), 0);
}

// ---- job status and control -------------------------------------------------------

// Polls the job's status until it is the one wanted (0 running once
// started, 5 suspended) or the time is up; the service has no notice a
// client could wait on.
bool WaitStatus(TAVO_LONG job_no, TAVO_DWORD status) {
  for (int i = 0; i < 600; ++i) {
    JOBINFO j{};
    j.dwSize = sizeof j;
    if (TavoGetJobStatus(".", job_no, &j) == 0 && j.dwStatus == status && j.dwStartTime != 0) return true;
    ::usleep(50 * 1000);
  }
  return false;
}
bool WaitRunning(TAVO_LONG job_no) { return WaitStatus(job_no, 0); }

int PlainControlChild(void* arg) {
  const TAVO_LONG job = *static_cast<TAVO_LONG*>(arg);
  JOBINFO j{};
  j.dwSize = sizeof j;
  if (TavoGetJobStatus(".", job, &j) != 0x60000006u) return 1;
  if (TavoControlJob(".", 0, job) == 0) return 2;
  if (TavoControlAllJobs(".", 0, -7, "", 0) != 0x60000004u) return 3;
  return 0;
}

TEST_F(LibraryServerTest, JobStatusAndControlOfRunningJobs) {
  const std::string script = Script("long.sh", "sleep 60\nexit 0\n");
  const TAVO_LONG a = static_cast<TAVO_LONG>(Submit("", script));
  const TAVO_LONG b = static_cast<TAVO_LONG>(Submit("", script));
  ASSERT_TRUE(WaitRunning(a)) << instance().ServiceLog();
  ASSERT_TRUE(WaitRunning(b)) << instance().ServiceLog();

  // The status in each record version and from each export.
  JOBINFO full;
  std::memset(&full, 0xEE, sizeof full);
  full.dwSize = sizeof full;
  ASSERT_EQ(TavoGetJobStatus(".", a, &full), 0u);
  EXPECT_EQ(full.dwSize, 0u);
  EXPECT_EQ(full.dwJobNo, static_cast<TAVO_DWORD>(a));
  EXPECT_STREQ(full.szCommand, script.c_str());
  EXPECT_EQ(full.wReserved1258, 0u);
  JOBINFO_V2 v2;
  std::memset(&v2, 0xEE, sizeof v2);
  v2.dwSize = sizeof v2;
  ASSERT_EQ(TavoGetJobStatusEx(".", a, reinterpret_cast<JOBINFO*>(&v2)), 0u);
  EXPECT_EQ(v2.dwJobNo, static_cast<TAVO_DWORD>(a));
  EXPECT_EQ(std::memcmp(&v2, &full, sizeof v2), 0);
  JOBINFO jc;
  std::memset(&jc, 0xEE, sizeof jc);
  jc.dwSize = sizeof jc;
  ASSERT_EQ(TavoGetJobStatusJC(".", a, &jc), 0u);
  EXPECT_EQ(std::memcmp(&jc, &full, sizeof jc), 0);
  EXPECT_EQ(TavoGetJobStatus(".", 0, &full), 0x60000000u);
  unsigned char rec[1428] = {};
  ASSERT_EQ(TavoGetJobInfo(".", a, rec), 0u);
  TAVO_DWORD rec_job = 0;
  std::memcpy(&rec_job, rec + 24, 4);
  EXPECT_EQ(rec_job, static_cast<TAVO_DWORD>(a));

  // A plain user neither sees nor controls root's jobs.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  TAVO_LONG arg = a;
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainControlChild, &arg), 0) << instance().ServiceLog();

  // Only repeat jobs and job nets are suspended; an ordinary job says so
  // and runs on, and resuming what is not suspended fails.
  EXPECT_EQ(TavoControlJob(".", 1, a), 0x60000016u) << instance().ServiceLog();
  EXPECT_EQ(TavoControlJobJC(".", 2, a), 0x60000015u) << instance().ServiceLog();
  EXPECT_TRUE(WaitRunning(a));
  // Ended with a given code.
  ASSERT_EQ(TavoControlJobJC2(".", 3, a, 42), 0u) << instance().ServiceLog();
  JOBINFO end{};
  end.dwSize = sizeof end;
  ASSERT_EQ(TavoWaitJobExit(".", a, &end, kWaitMs), 0u);
  EXPECT_EQ(end.lExitCode, 42);
  // Every job of this machine killed with the cluster library's code.
  ASSERT_EQ(TavoControlAllJobs(".", 0, -7, nullptr, 0), 0u) << instance().ServiceLog();
  ASSERT_EQ(TavoWaitJobExit(".", b, &end, kWaitMs), 0u);
  EXPECT_EQ(end.lExitCode, -7);
  EXPECT_NE(TavoControlJob(".", 0, b), 0u) << "a job that has ended";
}

// ---- the legacy API pipe -------------------------------------------------------

using tvtest::LegacyExchange;
using tvtest::OldAt;
using tvtest::OldPut;
using tvtest::OldRecord;
using tvtest::OldRequest;
using tvtest::OldText;
using tvtest::OldTextAt;

// The single reply of a record, its id checked.
OldRecord One(const OldRecord& r, TAVO_DWORD reply_id) {
  std::vector<OldRecord> got;
  EXPECT_TRUE(LegacyExchange(r, &got));
  EXPECT_EQ(got.size(), 1u);
  if (got.empty()) return OldRecord(4096, 0);
  EXPECT_EQ(OldAt(got[0], 0), reply_id);
  return got[0];
}

// As a plain user: a root's job is another user's, through the pipe too.
int PlainPipeChild(void* arg) {
  TAVO_DWORD job = *static_cast<TAVO_DWORD*>(arg);
  OldRecord info = OldRequest(0x71);
  OldPut(info, 4, job);
  std::vector<OldRecord> got;
  if (!LegacyExchange(info, &got) || got.size() != 1) return 1;
  if (OldAt(got[0], 0) != 0x171 || OldAt(got[0], 4) != 0x60000006u) return 2;
  // A submission naming root is refused before it reaches the server.
  OldRecord submit = OldRequest(0x70);
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, UserName), "root");
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, Command), "/bin/true");
  if (!LegacyExchange(submit, &got) || got.size() != 1) return 7;
  if (OldAt(got[0], 0) != 0x170 || OldAt(got[0], 4) != 0x60000013u) return 8;
  // The pipe carries the request for its peer: administration needs the
  // peer's own administrator right, not the service's.
  OldRecord add = OldRequest(0x5E);
  OldText(add, 4, "PLAINM");
  OldPut(add, 24, 1);
  if (!LegacyExchange(add, &got) || got.size() != 1) return 3;
  if (OldAt(got[0], 0) != 0x15E || OldAt(got[0], 4) != 0x60000004u) return 4;
  OldRecord settings = OldRequest(0x58);
  if (!LegacyExchange(settings, &got) || got.size() != 1) return 5;
  if (OldAt(got[0], 4) != 0x60000004u) return 6;
  return 0;
}

TEST_F(LibraryServerTest, LegacyPipeServesJobsSettingsAndMachines) {
  AddQueue("HOLDQ", 0);
  const std::string script = Script("old.sh", "exit 5\n");
  // Submitted with the old record of the current submission (the oldest
  // ones are not served): the job is the pipe peer's.
  OldRecord submit = OldRequest(0x70);
  OldPut(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, Priority), TAVO_PRIORITY_NORMAL);
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, UserName), "root");
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, MachineName), instance().server_name());
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, QueueName), "HOLDQ");
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, BusinessName), "OLDJOB");
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, Command), script);
  OldText(submit, 4 + offsetof(common::TVAPI_THROW_REQUEST, WorkFolder), "/tmp");
  OldRecord submitted = One(submit, 0x170);
  ASSERT_EQ(OldAt(submitted, 4), 0u) << instance().ServiceLog();
  const TAVO_DWORD job = OldAt(submitted, 8);
  ASSERT_GT(job, 0u);
  unsigned char owner[1428] = {};
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(job), owner), 0u);
  EXPECT_TRUE(platform::EqualsNoCase(reinterpret_cast<const char*>(owner + 114), "root"));

  // A waiting job: its older detail form and its job record.
  OldRecord detail = OldRequest(0x3B);
  OldPut(detail, 4, job);
  OldText(detail, 69, "HOLDQ");
  OldRecord d = One(detail, 0x13B);
  ASSERT_EQ(OldAt(d, 4), 0u) << instance().ServiceLog();
  EXPECT_GT(OldAt(d, 8), 116u);
  EXPECT_EQ(OldAt(d, 12), job) << "the detail starts with the job number";
  OldRecord info = OldRequest(0x71);
  OldPut(info, 4, job);
  OldRecord i = One(info, 0x171);
  ASSERT_EQ(OldAt(i, 4), 0u);
  EXPECT_EQ(OldAt(i, 8 + 24), job) << "job number of the 1428-byte record";
  EXPECT_STREQ(reinterpret_cast<const char*>(i.data() + 8 + 171), "HOLDQ");
  // A plain user's pipe is its own.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  TAVO_DWORD arg = job;
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainPipeChild, &arg), 0) << instance().ServiceLog();

  // Let it run (the queue's multiplicity raised with the old record), then
  // wait for it the old way.
  OldRecord upd_queue = OldRequest(0x63);
  OldPut(upd_queue, 4, 1);
  OldPut(upd_queue, 12, 1);
  OldPut(upd_queue, 16, 5);
  OldPut(upd_queue, 20, 1);
  OldText(upd_queue, 24, instance().server_name());
  OldText(upd_queue, 3424, "HOLDQ");
  OldPut(upd_queue, 3440, 1);
  OldPut(upd_queue, 3444, 1);
  ASSERT_EQ(OldAt(One(upd_queue, 0x163), 4), 0u) << instance().ServiceLog();
  OldRecord wait = OldRequest(0x02);
  OldPut(wait, 4, job);
  OldPut(wait, 8, kWaitMs);
  OldRecord w = One(wait, 0x102);
  ASSERT_EQ(OldAt(w, 4), 0u) << instance().ServiceLog();
  EXPECT_EQ(OldAt(w, 8 + 24), job);
  EXPECT_EQ(OldAt(w, 8 + 40), 5u) << "exit code of the job record";
  // The job-log family, newest first, lists it at the top.
  OldRecord log = OldRequest(0x41);
  OldPut(log, 12, 100);
  std::vector<OldRecord> logs;
  ASSERT_TRUE(LegacyExchange(log, &logs));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(OldAt(logs.back(), 0), 0x141u);
  EXPECT_EQ(OldAt(logs.back(), 4), 0u) << instance().ServiceLog();
  ASSERT_GE(OldAt(logs[0], 12), 1u);
  EXPECT_EQ(OldAt(logs[0], 16 + offsetof(LOGENUMINFO, dwJobNo)), job);

  // Settings read the old way are those the library reads.
  struct Setting {
    TAVO_DWORD id, reply;
    std::size_t size;
    std::vector<unsigned char> library;
  };
  TAV_OPSVC_CONFIG opsvc{};
  ASSERT_EQ(TavoGetOpsvcInfo(".", &opsvc), 0u);
  TAV_SOX_CONFIG sox{};
  ASSERT_EQ(TavoGetSoxInfo(".", &sox), 0u);
  TAV_DM_CONFIG dm{};
  ASSERT_EQ(TavoGetDMInfo(".", &dm), 0u);
  auto bytes = [](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
  };
  const Setting kSettings[] = {
      {0x57, 0x157, sizeof opsvc, bytes(&opsvc, sizeof opsvc)},
      {0x65, 0x165, sizeof sox, bytes(&sox, sizeof sox)},
      {0x67, 0x167, sizeof dm, bytes(&dm, sizeof dm)},
  };
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.id);
    OldRecord r = One(OldRequest(s.id), s.reply);
    ASSERT_EQ(OldAt(r, 4), 0u);
    EXPECT_EQ(std::vector<unsigned char>(r.begin() + 8, r.begin() + 8 + s.size), s.library);
  }

  // A machine added, changed and deleted with the old records.
  OldRecord add = OldRequest(0x5E);
  OldText(add, 4, "pipem");
  OldPut(add, 24, 2);
  ASSERT_EQ(OldAt(One(add, 0x15E), 4), 0u) << instance().ServiceLog();
  OldRecord upd = OldRequest(0x60);
  OldText(upd, 4, "PIPEM");
  OldPut(upd, 24, 7);
  ASSERT_EQ(OldAt(One(upd, 0x160), 4), 0u);
  std::vector<OldRecord> machines;
  ASSERT_TRUE(LegacyExchange(OldRequest(0x55), &machines));
  bool found = false;
  for (const OldRecord& m : machines) {
    EXPECT_EQ(OldAt(m, 0), 0x155u);
    for (TAVO_DWORD k = 0; k < OldAt(m, 12); ++k) {
      std::size_t at = 16 + 28 * k;
      if (OldTextAt(m, at) == "PIPEM") {
        found = true;
        EXPECT_EQ(OldAt(m, at + 16), 7u) << "its new multiplicity";
      }
    }
  }
  EXPECT_TRUE(found) << "names from clients are upper-cased";
  OldRecord del = OldRequest(0x5F);
  OldText(del, 4, "PIPEM");
  ASSERT_EQ(OldAt(One(del, 0x15F), 4), 0u);
  TAV_MACHINE_ENUMINFO ms[32];
  TAVO_DWORD count = 32;
  ASSERT_EQ(TavoEnumMachine(".", ms, &count), 0u);
  for (TAVO_DWORD k = 0; k < count; ++k) EXPECT_STRNE(ms[k].szMachineName, "PIPEM");
  for (TAVO_DWORD k = 0; k < count; ++k) EXPECT_STRNE(ms[k].szMachineName, "PLAINM");
}

}  // namespace
