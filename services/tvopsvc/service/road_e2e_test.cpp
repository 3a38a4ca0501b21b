// The real tvopsvc in an instance, through the client library: submission,
// wait, job information, control, refusals, queue limits and the job log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/throw_request.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "libs/tvevmsg/tvevmsg.h"
#include "libs/tvlog/log_file.h"
#include "platform/auth/auth.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

using common::tagTAV_LOGINFO;

const TAVO_DWORD kWaitMs = tvtest::TimeLimitMs(60000);

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

THROWINFO MakeThrow(const std::string& command, const std::string& queue = "") {
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, command.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szQueueName, queue.c_str(), sizeof t.szQueueName - 1);
  std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
  return t;
}

TAVO_DWORD RawRequest(int port, TAVO_DWORD id, const char* sub_user, const void* body, std::size_t size,
                      TAVO_DWORD mode = 0);

class ServiceRoadTest : public tvtest::InstanceTest {
 protected:
  // An executable script in the instance folder.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Polls the job's record until its status is `status`.
  bool WaitStatus(TAVO_DWORD job_no, TAVO_DWORD status, tagTAV_LOGINFO* rec) {
    const long long deadline = NowMs() + kWaitMs;
    while (NowMs() < deadline) {
      if (TavoGetJobInfo(".", static_cast<TAVO_LONG>(job_no), rec) == 0 && rec->Status == status && rec->StartTime != 0)
        return true;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    return false;
  }
};

TEST_F(ServiceRoadTest, SubmittedJobRunsEndsWithItsCodeAndIsLogged) {
  TAVO_DWORD session = 0;
  ASSERT_EQ(TavoLogon(".", "", "TvApi", "07.10", "", 0, &session), 0u);
  THROWINFO t = MakeThrow(Script("three.sh", "echo printed by the job\nexit 3\n"));
  // Output to a file of the submitter's: the system's save file, holding
  // that file's name, stays after the wait (the saved output of mode 1 is
  // handed to the waiting client and removed).
  t.dwStdoutMode = TAVO_STDOUT_FILE;
  const std::string user_out = instance().dir() + "/three.out";
  std::snprintf(t.szStdoutFile, sizeof t.szStdoutFile, "%s", user_out.c_str());
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  ASSERT_GT(job_no, 0u);

  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  EXPECT_EQ(info.lExitCode, 3);
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished);

  // The record the engine's notices built, through GETJOBINFO.
  tagTAV_LOGINFO rec{};
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(job_no), &rec), 0u);
  EXPECT_EQ(rec.JobNo, job_no);
  EXPECT_EQ(static_cast<TAVO_LONG>(rec.ExitCode), 3);
  EXPECT_EQ(rec.Status, common::kJobStatusFinished);
  EXPECT_NE(rec.StartTime, 0u);
  EXPECT_GE(rec.EndTime, rec.StartTime);
  EXPECT_STREQ(rec.UserName, "root");
  EXPECT_TRUE(platform::EqualsNoCase(common::FieldText(rec.ExecMachine), instance().server_name()));
  EXPECT_TRUE(platform::EqualsNoCase(common::FieldText(rec.QueueName), instance().server_name()));
  // The job's saved standard output.
  char out[256] = {};
  TAVO_DWORD length = sizeof out - 1;
  ASSERT_EQ(TavoGetStdout(".", static_cast<TAVO_LONG>(job_no), out, &length), 0u);
  EXPECT_NE(std::string(out, length).find(user_out), std::string::npos);
  EXPECT_NE(tvtest::ReadFile(user_out).find("printed by the job"), std::string::npos);
  EXPECT_EQ(TavoLogoff(".", "", "TvApi", "07.10", "", session), 0u);

  // The job log file holds the ended job once the service has stopped.
  instance().Stop();
  CTvmLogFile log;
  std::string path = instance().install() + "/TAVOWATCH.LOG";
  ASSERT_EQ(log.Open(path.c_str(), 3000, "07.20", (std::string(common::kRegProductKey) + "\\TVOPSVC\\DAY").c_str()),
            0u);
  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log.QueryRecord(job_no, &logged), 0u);
  EXPECT_EQ(static_cast<TAVO_LONG>(logged.ExitCode), 3);
  EXPECT_EQ(logged.Status, common::kJobStatusFinished);
  log.Close();
  EXPECT_NE(instance().ServiceLog().find("REPORT STOPPED"), std::string::npos);
}

TEST_F(ServiceRoadTest, ControlJobKillsASleepingJob) {
  THROWINFO t = MakeThrow(Script("sleeper.sh", "sleep 120\n"));
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  tagTAV_LOGINFO rec{};
  ASSERT_TRUE(WaitStatus(job_no, common::kJobStatusRunning, &rec)) << instance().ServiceLog();

  JOBINFO info{};
  info.dwSize = sizeof info;
  // Still running: the wait times out.
  EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, 200), TAVO_E_WAITTIMEOUT);
  ASSERT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0u);
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
  // A job that has ended cannot be controlled again.
  EXPECT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0x60000010u);
}

TEST_F(ServiceRoadTest, RequestsWithoutTheCredentialFrameGetNoAnswer) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(instance().api_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A LOGON header straight away, as a client without authentication
  // would send it.
  common::TVAPI_REQUEST_HEADER h{};
  h.RequestId = 0x60022;
  h.DataSize = 96;
  char body[16 + 96] = {};
  std::memcpy(body, &h, sizeof h);
  ASSERT_EQ(::send(s, body, sizeof body, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof body));
  // The server's opening (its nonce) comes first; nothing may follow it.
  platform::AuthNonce nonce{};
  platform::AuthResult opening = platform::ReadAuthOpening(s, 30000, &nonce);
  ASSERT_TRUE(opening.ok()) << opening.detail;
  char reply[16];
  pollfd p{s, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 30000), 0);
  ssize_t n = ::recv(s, reply, sizeof reply, 0);
  EXPECT_LE(n, 0) << "the server answered an unauthenticated request";
  ::close(s);
  // The service goes on serving authenticated callers.
  TAVO_DWORD session = 0;
  EXPECT_EQ(TavoLogon(".", "", "TvApi", "07.10", "", 0, &session), 0u);
  EXPECT_EQ(TavoLogoff(".", "", "TvApi", "07.10", "", session), 0u);
}

// The submit command of the suite, run as a batch file would run it: the
// job writes to the command's own output, and the command waits for the
// job and exits with its code.
TEST_F(ServiceRoadTest, SubmitCommandRunsAJobToItsEnd) {
  std::string job = Script("hello.sh", "echo hello from the job\nexit 3\n");
  std::string text;
  EXPECT_EQ(instance().RunProgram({"tvsubmit", job}, &text), 3) << text;
  EXPECT_NE(text.find("hello from the job"), std::string::npos) << text;
}

// Framing the dispatcher answers or refuses before any handler runs.
TEST_F(ServiceRoadTest, UnknownRequestsAndModesOnAnAuthenticatedConnection) {
  struct Case {
    const char* what;
    TAVO_DWORD id;
    TAVO_DWORD mode;
    TAVO_DWORD expected;  // 1: the connection closes without an answer
  };
  const Case kCases[] = {
      {"id outside the served set", 0x7FFF0001, 0, 1},
      {"mode 2", 0x70052, 2, 1},
      {"job information of no job", 0x70052, 0, 0x60010000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TAVO_DWORD job = 0x7FFFFFF0;
    EXPECT_EQ(RawRequest(instance().api_port(), c.id, "root", &job, sizeof job, c.mode), c.expected);
  }
}

// Queues written into the registry before the service starts: one closed,
// one that holds a single job and never starts one.
class QueueLimitsRoadTest : public ServiceRoadTest {
 protected:
  void BeforeStart() override {
    std::string base = std::string(common::kRegProductKey) + "\\JOBQUEUE";
    platform::RegKey manager;
    ASSERT_EQ(manager.Create(platform::RegRoot::LocalMachine, base), 0u);
    ASSERT_EQ(manager.SetDword("MaxEntryJob", 1), 0u);
    struct Queue {
      const char* name;
      platform::DWORD condition;
      platform::DWORD max_running;
    };
    const Queue kQueues[] = {{"CLOSEDQ", 3, 1}, {"FULLQ", 0, 0}};
    for (const Queue& q : kQueues) {
      platform::RegKey key;
      ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, base + "\\" + q.name), 0u);
      EXPECT_EQ(key.SetDword("JobQueType", 1), 0u);
      EXPECT_EQ(key.SetDword("JobQueCondition", q.condition), 0u);
      EXPECT_EQ(key.SetDword("MaxRunningJob", q.max_running), 0u);
      EXPECT_EQ(key.SetDword("Priority", 1), 0u);
      EXPECT_EQ(key.SetDword("MachineCount", 0), 0u);
    }
  }
};

TEST_F(QueueLimitsRoadTest, ClosedFullAndUnknownQueuesRefuse) {
  std::string cmd = Script("true.sh", "exit 0\n");
  struct Case {
    const char* queue;
    TAVO_DWORD expected;
  };
  const Case kCases[] = {
      {"CLOSEDQ", TAVO_E_QUEUECLOSED},
      {"FULLQ", 0},                 // the one job the queue may hold
      {"FULLQ", TAVO_E_QUEUEFULL},  // the next one
      {"NOSUCHQ", TAVO_E_NOSUCHQUEUE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.queue);
    THROWINFO t = MakeThrow(cmd, c.queue);
    TAVO_DWORD job_no = 0;
    EXPECT_EQ(TavoThrowJob(".", &t, &job_no), c.expected);
  }
  // The full queue's error entry names the queue and the limit it reached,
  // and its text says where that limit is set.
  std::vector<platform::EventRecord> full;
  platform::EventLogReader log;
  ASSERT_EQ(log.Open("", "Application"), 0u);
  platform::EventRecord rec;
  while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
    if (rec.event_id == 0xE0000710) full.push_back(rec);
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(full[0].strings.size(), 3u);
  EXPECT_EQ(full[0].strings[1], "FULLQ");
  EXPECT_EQ(full[0].strings[2], "1");
  const std::string* text = tvevmsg::TextOf(0xE0000710);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->find("%3"), std::string::npos);
  EXPECT_NE(text->find("MaxEntryJob"), std::string::npos);
}

// A caller that is not the service account, granted every right in the
// rights store: what it may name is still only itself.
class OtherUserRoadTest : public ServiceRoadTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.service_ini = "[Debug]\r\nTrace2=1\r\n";
    return o;
  }
  void BeforeStart() override { ASSERT_TRUE(instance().GrantRights("tavouser", 0x557)); }
  void SetUp() override {
    TV_REQUIRE(tvtest::LookupUser("tavouser", nullptr, nullptr))
        << "test user tavouser is missing (scripts/daemons creates it)";
    ServiceRoadTest::SetUp();
  }
};

struct ChildJob {
  std::string command;
  int port = 0;
};

// One request on a new authenticated connection, written by hand so that
// it may name any user; the response's error, or 1 when it failed.
TAVO_DWORD RawRequest(int port, TAVO_DWORD id, const char* sub_user, const void* body, std::size_t size,
                      TAVO_DWORD mode) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  TAVO_DWORD result = 1;
  if (platform::AuthConnect(s, platform::kTavoService, 10000).ok()) {
    std::string out;
    common::TVAPI_REQUEST_HEADER h{};
    h.RequestId = id;
    h.DataSize = static_cast<TAVO_DWORD>(size);
    h.SubHeaderSize = sub_user != nullptr ? common::kTvapiSubHeaderSize : 0;
    h.Mode = mode;
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    if (sub_user != nullptr) {
      common::TVAPI_SUB_HEADER sub{};
      std::strncpy(sub.ServerName, ".", sizeof sub.ServerName - 1);
      std::strncpy(sub.UserName, sub_user, sizeof sub.UserName - 1);
      out.append(reinterpret_cast<const char*>(&sub), sizeof sub);
    }
    out.append(static_cast<const char*>(body), size);
    common::TVAPI_RESPONSE_HEADER r{};
    if (platform::SendAll(s, out.data(), out.size(), 10000) == 0 && platform::RecvAll(s, &r, sizeof r, 30000) == 0)
      result = r.Error;
  }
  ::close(s);
  return result;
}

// As tavouser: LOGON naming root, a submission whose body names root, and
// its own submission through the library, which runs as tavouser. The
// child's exit code says which step went wrong (0: all as expected).
int AsTavouser(void* arg) {
  auto* job = static_cast<ChildJob*>(arg);
  common::TvapiLogonRequest logon{};
  std::strcpy(logon.Server, ".");
  std::strcpy(logon.User, "root");
  std::strcpy(logon.Program, "TvApi");
  std::strcpy(logon.Version, "07.10");
  TAVO_DWORD r = RawRequest(job->port, 0x60022, nullptr, &logon, sizeof logon);
  if (r != TAVO_E_RIGHTSCHECK) {
    std::fprintf(stderr, "LOGON naming root: 0x%08x\n", r);
    return 10;
  }
  common::TVAPI_THROW_REQUEST body{};
  std::strcpy(body.UserName, "root");
  std::strncpy(body.Command, job->command.c_str(), sizeof body.Command - 1);
  std::strcpy(body.BusinessName, "asroot");
  r = RawRequest(job->port, 0x70051, "tavouser", &body, sizeof body);
  if (r != TAVO_E_RIGHTSCHECK) {
    std::fprintf(stderr, "submission naming root: 0x%08x\n", r);
    return 11;
  }
  THROWINFO t = MakeThrow(job->command);
  TAVO_DWORD job_no = 0;
  r = TavoThrowJob(".", &t, &job_no);
  if (r != 0) {
    std::fprintf(stderr, "submission as tavouser: 0x%08x\n", r);
    return 12;
  }
  JOBINFO info{};
  info.dwSize = sizeof info;
  if (TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs) != 0) return 13;
  if (info.lExitCode != 7) {
    std::fprintf(stderr, "job as tavouser ended with %d\n", info.lExitCode);
    return 14;
  }
  return 0;
}

TEST_F(OtherUserRoadTest, NamingAnotherUserIsRefusedAndOwnJobsRunAsTheCaller) {
  ChildJob job{Script("whoami.sh", "[ \"$(id -un)\" = tavouser ] && exit 7\nexit 9\n"), instance().api_port()};
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &AsTavouser, &job), 0)
      << tvtest::ReadFile(instance().install() + "/TVLSTRACE.TXT");
  // The submit command as that user, too.
  std::string text;
  EXPECT_EQ(instance().RunProgram({"tvsubmit", job.command}, &text, "tavouser"), 7) << text;
  // Both refusals are in the service log.
  std::string log = instance().ServiceLog();
  EXPECT_NE(log.find("[LOGON] refused: user \"root\" named by authenticated user \"tavouser\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("[THROWJOB2] refused: user \"root\" named by authenticated user \"tavouser\""), std::string::npos)
      << log;
}

}  // namespace

namespace {

TEST_F(QueueLimitsRoadTest, QueuedJobSurvivesAKilledServiceAndNumbersGoOn) {
  std::string cmd = Script("true.sh", "exit 0\n");
  THROWINFO t = MakeThrow(cmd, "FULLQ");
  TAVO_DWORD queued = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &queued), 0u);
  THROWINFO ran = MakeThrow(cmd);
  TAVO_DWORD finished = 0;
  ASSERT_EQ(TavoThrowJob(".", &ran, &finished), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(finished), &info, kWaitMs), 0u);

  instance().KillDaemon("tvopsvc");
  ASSERT_EQ(instance().StartDaemon("tvopsvc"), "");

  // The queued job is back in its queue (held or waiting, as the restore
  // setting says); the ended one is logged.
  tagTAV_LOGINFO rec{};
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(queued), &rec), 0u);
  EXPECT_TRUE(rec.Status == common::kQueueStateWaiting || rec.Status == common::kQueueStateHeld) << rec.Status;
  EXPECT_STREQ(rec.QueueName, "FULLQ");
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(finished), &rec), 0u);
  EXPECT_EQ(rec.Status, common::kJobStatusFinished);
  // The queue still holds its one job, and new numbers are above the old.
  TAVO_DWORD next = 0;
  EXPECT_EQ(TavoThrowJob(".", &t, &next), TAVO_E_QUEUEFULL);
  ASSERT_EQ(TavoThrowJob(".", &ran, &next), 0u);
  EXPECT_GT(next, std::max(queued, finished));
}

}  // namespace

namespace {

// The job-log database output enabled under LogDB before the start.
class LogDatabaseRoadTest : public ServiceRoadTest {
 protected:
  void BeforeStart() override {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\LogDB"), 0u);
    db_path = instance().dir() + "/joblog.db";
    EXPECT_EQ(key.SetString("DSN", db_path), 0u);
    EXPECT_EQ(key.SetString("TableName", "JOBLOG"), 0u);
    EXPECT_EQ(key.SetString("UID", ""), 0u);
    EXPECT_EQ(key.SetString("AuthStr", ""), 0u);
    EXPECT_EQ(key.SetDword("Enabled", 1), 0u);
  }
  std::string db_path;
};

TEST_F(LogDatabaseRoadTest, EndedJobReachesTheDatabase) {
  THROWINFO t = MakeThrow(Script("five.sh", "exit 5\n"));
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  instance().Stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT exit_code, status FROM JOBLOG WHERE job_no = ?1", -1, &q, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(q, 1, job_no);
  bool ended = false;
  while (sqlite3_step(q) == SQLITE_ROW) {
    if (sqlite3_column_int(q, 0) == 5 && sqlite3_column_int(q, 1) == 1) ended = true;
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_TRUE(ended) << "no ended record of job " << job_no << " in the database";
}

}  // namespace

namespace {

TEST_F(QueueLimitsRoadTest, QueuedJobIsHeldReleasedAndDeleted) {
  THROWINFO t = MakeThrow(Script("true.sh", "exit 0\n"), "FULLQ");
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  struct Case {
    TAVO_DWORD control;
    TAVO_DWORD expected;
    TAVO_DWORD state_after;  // 0: the job is no longer queued
  };
  const Case kCases[] = {
      {4, 0, common::kQueueStateHeld},
      {5, 0, common::kQueueStateWaiting},
      {6, 0, 0},
      {4, 0x60000027u, 0},  // nothing left to hold
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(TavoControlJob(".", c.control, static_cast<TAVO_LONG>(job_no)), c.expected);
    tagTAV_LOGINFO rec{};
    TAVO_DWORD r = TavoGetJobInfo(".", static_cast<TAVO_LONG>(job_no), &rec);
    if (c.state_after != 0) {
      ASSERT_EQ(r, 0u);
      EXPECT_EQ(rec.Status, c.state_after);
    } else if (r == 0) {
      EXPECT_NE(rec.Status, common::kQueueStateWaiting);
      EXPECT_NE(rec.Status, common::kQueueStateHeld);
    }
  }
  // The queue has room again.
  TAVO_DWORD next = 0;
  EXPECT_EQ(TavoThrowJob(".", &t, &next), 0u);
}

}  // namespace

// The console-command library asks the service's client pipe for the
// caller's rights; the service answers for the pipe's peer (root here).
TEST_F(ServiceRoadTest, CommandLibraryRightsQueryThroughTheClientPipe) {
  TVC_PIPE pipe{TVC_INVALID_PIPE};
  uint32_t detail = 0;
  ASSERT_EQ(CmdOpenPipe(&pipe, "", "tavoCLN", 3, 50, &detail), 1) << detail;
  struct Case {
    uint32_t mask;
    TVC_BOOL allowed;
  };
  const Case kCases[] = {{0x100, 1}, {0x3, 1}, {0x40, 1}};
  for (const Case& c : kCases) {
    TVC_RIGHTQUERY q{};
    q.dwMask = c.mask;
    std::snprintf(q.szServer, sizeof q.szServer, "%s", instance().server_name().c_str());
    uint32_t result = 12345;
    EXPECT_EQ(CmdCheckPipeRight(pipe.hPipe, q, 3, 2000, &result, &detail), c.allowed)
        << "mask " << c.mask << " result " << result << " detail " << detail;
  }
  CmdClosePipe(&pipe, &detail);
}
