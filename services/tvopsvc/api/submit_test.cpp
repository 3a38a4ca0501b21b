// Job submission: the body's conversion into the queue job record, and the
// submission road against the job and queue core with a fake engine.
#include "services/tvopsvc/api/submit.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/fields.h"
#include "services/tvopsvc/api/queries.h"
#include "services/tvopsvc/api/test_peer.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

using common::TV_QUEUE_JOB_RECORD;
using common::TVAPI_THROW_REQUEST;

// Checks job submission from the conversion of a request body alone, through the whole submission
// road, to a rights query sent over a real connection. The road tests hand an edited Body to
// JobSubmitter through a session built in memory, then read the queue file, the job log, the
// queues or the fake engine to see where the job ended. Body is a request that alice or root can
// submit as it stands, so a test changes just the fields it is about. A refused job is found in
// the log by the next number read from links before the submission, because the caller gets no
// number back.
TVAPI_THROW_REQUEST Body(const char* queue = "Q1") {
  TVAPI_THROW_REQUEST b{};
  std::strcpy(b.UserName, "alice");
  std::strcpy(b.MachineName, "SRV");
  std::strcpy(b.QueueName, queue);
  std::strcpy(b.BusinessName, "nightly");
  std::strcpy(b.Command, "/bin/true");
  return b;
}

// Fills a body field with n characters 'x' (no terminator inside n).
void Fill(char* field, std::size_t n) { std::memset(field, 'x', n); }

// A text is measured to its terminating zero, even past its own field, and one character more than
// fits is tolerated and cut. The user name shows it: 41 characters followed by an empty machine
// name are stored as 40, but with "SRV" behind them the text runs to 44 and is refused.
TEST(BuildQueueJobRecordTest, TextsAtAndBeyondTheirFieldWidth) {
  struct Case {
    const char* what;
    void (*change)(TVAPI_THROW_REQUEST*);
    DWORD result;
    std::size_t user_len;  // stored length of the user name when accepted
  };
  const Case kCases[] = {
      {"40 characters",
       [](TVAPI_THROW_REQUEST* b) {
         Fill(b->UserName, 40);
         b->UserName[40] = 0;
       },
       0, 40},
      {"41 characters before an empty machine name",
       [](TVAPI_THROW_REQUEST* b) {
         // These 41 characters fill the field and leave no zero in it, so the emptied machine name
         // supplies the terminator. Without the next line this would be the refused case below.
         Fill(b->UserName, 41);
         b->MachineName[0] = 0;
       },
       0, 40},
      {"running on into the machine name", [](TVAPI_THROW_REQUEST* b) { Fill(b->UserName, 41); },
       common::tverr::kParameter, 0},
      {"command of 257",
       [](TVAPI_THROW_REQUEST* b) {
         // The command follows the same rule: 257 characters with the zero in Parameters[0] pass,
         // while the next case puts a 'p' there, which makes 258 and is refused.
         Fill(b->Command, 257);
         b->Parameters[0] = 0;
       },
       0, 5},
      {"command of 258",
       [](TVAPI_THROW_REQUEST* b) {
         Fill(b->Command, 257);
         b->Parameters[0] = 'p';
         b->Parameters[1] = 0;
       },
       common::tverr::kParameter, 0},
      {"environment file of 300", [](TVAPI_THROW_REQUEST* b) { Fill(b->EnvFile, 300); }, common::tverr::kParameter, 0},
      {"standard-output file to the body's end",
       [](TVAPI_THROW_REQUEST* b) {
         // Filling the boxes as well removes the zeros that would otherwise end the text, so the
         // length scan has to stop at the end of the body by itself.
         Fill(b->StdoutFile, sizeof b->StdoutFile);
         std::memset(b->Boxes2, 'x', sizeof b->Boxes2);
       },
       common::tverr::kParameter, 0},
      {"box count above the body's 256", [](TVAPI_THROW_REQUEST* b) { b->BoxCount = 257; }, common::tverr::kParameter,
       5},
      {"eleven exclusive names",
       [](TVAPI_THROW_REQUEST* b) {
         // The flag is set together with the count, so the count is tested on a job that does ask
         // for exclusive resources.
         b->ExclusiveFlag = 1;
         b->ExclusiveCount = 11;
       },
       common::tverr::kParameter, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TVAPI_THROW_REQUEST b = Body();
    c.change(&b);
    TV_QUEUE_JOB_RECORD rec;
    ASSERT_EQ(BuildQueueJobRecord(&rec, b, "/var/out"), c.result);
    // After a refusal nothing in the record is checked, so user_len has no meaning in the refused
    // cases, whether it is 0 or 5.
    if (c.result != 0) continue;
    EXPECT_EQ(std::strlen(rec.UserName), c.user_len);
    // The accepted 257-character command must have been cut so that its terminator lies inside the
    // record's field.
    EXPECT_LT(std::strlen(rec.Command), sizeof rec.Command);
    EXPECT_EQ(rec.RecordSize, common::kQueueJobRecordSize);
    EXPECT_EQ(rec.QueueState, common::kQueueStateWaiting);
    EXPECT_STREQ(rec.StdOutFolder, "/var/out");
  }
}

TEST(BuildQueueJobRecordTest, BoxesFromBothPartsAndExclusiveRules) {
  TVAPI_THROW_REQUEST b = Body();
  b.BoxCount = 130;
  // Box i gets the number i + 1, so a shifted or lost entry shows up: slot 127 must hold 128, slot
  // 129 must hold 130, and slot 130, the first unused one, must be 0.
  for (std::size_t i = 0; i < 130; ++i) common::ThrowBox(b, i) = static_cast<DWORD>(i + 1);
  b.ExclusiveFlag = 1;
  b.ExclusiveCount = 2;
  std::strcpy(b.ExclusiveNames[0], "A");
  std::strcpy(b.ExclusiveNames[1], "B");
  b.Priority = 3;
  b.StartOrigin = 1;
  b.OptionValue = 1;
  TV_QUEUE_JOB_RECORD rec;
  ASSERT_EQ(BuildQueueJobRecord(&rec, b, ""), 0u);
  EXPECT_EQ(rec.BoxCount, 130u);
  EXPECT_EQ(rec.BoxNumbers[0], 1u);
  EXPECT_EQ(rec.BoxNumbers[127], 128u);
  EXPECT_EQ(rec.BoxNumbers[129], 130u);
  EXPECT_EQ(rec.BoxNumbers[130], 0u);
  EXPECT_EQ(rec.ExclusiveFlag, 1u);
  EXPECT_EQ(rec.ExclusiveCount, 2u);
  EXPECT_STREQ(rec.ExclusiveNames[1], "B");

  common::tagTAV_LOGINFO log;
  BuildJobRecordFromQueueJob(&log, rec);
  // The comparison is exact: with StartOrigin, OptionValue and ExclusiveFlag all 1, the log record
  // carries these three bits and no other.
  EXPECT_EQ(log.JobFlags, common::kJobFlagScheduled | common::kJobFlagMessageUser | common::kJobFlagExclusive);
  EXPECT_EQ(log.Priority, 3u);
  EXPECT_STREQ(log.Command, "/bin/true");

  // A repeated job leaves its resources to the engine.
  b.RepeatInterval = 60;
  // The record is reused and still holds flag 1 from the first build, so the 0 below shows that
  // the build writes the flag anew. The count stays 2, which means the names asked for are not
  // dropped with the flag.
  ASSERT_EQ(BuildQueueJobRecord(&rec, b, ""), 0u);
  EXPECT_EQ(rec.ExclusiveFlag, 0u);
  EXPECT_EQ(rec.ExclusiveCount, 2u);
}

// Puts a JobSubmitter on top of the queue core of the base fixture. The submitter holds plain
// pointers to the queues, jobs and links, so it must be gone before the base fixture takes them
// down.
class SubmitRoadTest : public opsvc::testing::QueueCoreTest {
 protected:
  void SetUp() override {
    QueueCoreTest::SetUp();
    ASSERT_EQ(AddQueue("Q1", 1), 0u);
    // This queue exists but is closed, which separates the closed-queue error from the
    // unknown-queue one.
    ASSERT_EQ(AddQueue("SHUT", 1, common::TAV_JOBQUE_EACH, common::TAV_JOBQUE_BOTHCLOSE), 0u);
    SubmitSettings s;
    s.queues = queues.get();
    s.jobs = jobs.get();
    s.links = links.get();
    // The result true says that the check was made, and the rights word carries the verdict.
    // Mallory thus gets a completed check with no rights, not a failed check.
    s.queue_rights = [this](const std::string&, const std::string& user, const std::string&, DWORD* rights) {
      *rights = user == "mallory" ? 0 : common::kRightUse2;
      return true;
    };
    // The tests of jobs without a queue depend on this 0. The callbacks open_wait_event and audit
    // are not set, so nothing here covers waits for a resource in use or the operation-log entry.
    s.queue_control = [] { return DWORD{0}; };
    s.report_code = [this](int index, long number) { reports.emplace_back(index, number); };
    submitter = std::make_unique<JobSubmitter>(std::move(s));
    // The manager is never started in this fixture; it is there because SubmitJob takes one.
    server = std::make_unique<TvapiManagerEx>(ManagerOptions{});
  }
  void TearDown() override {
    // The pointer is still null when an assertion in SetUp failed early, since TearDown runs even
    // then. Stop joins the wait threads while the core they may use still exists.
    if (submitter) submitter->Stop();
    submitter.reset();
    QueueCoreTest::TearDown();
  }

  // A session of an authenticated caller (root: the service account).
  std::unique_ptr<TvapiSessionSock> Session(const std::string& user, uid_t uid) {
    // No connection is made: the socket is empty and the identity is given directly. The uid
    // matters as much as the name, because uid 0 is what lets a test submit for another user.
    platform::AuthPeer peer;
    peer.uid = uid;
    peer.user = user;
    auto s = std::make_unique<TvapiSessionSock>(1, platform::Socket(), peer, &settings, nullptr);
    common::SetFieldText(s->user_name, user);
    common::SetFieldText(s->server_name, "SRV");
    common::SetFieldText(s->program_name, "TvApi");
    // With full session rights, a refusal in these tests has to come from a later check, such as
    // the identity, the queue right or the parent's state.
    s->rights = common::kRightsAll;
    return s;
  }

  // The body is taken by value because SubmitJob gets a pointer it may write through; a test can
  // therefore submit the same request twice.
  DWORD Submit(TvapiSessionSock& s, TVAPI_THROW_REQUEST b, DWORD* job_no) {
    return submitter->SubmitJob(*server, s, &b, job_no);
  }

  SessionSettings settings;
  std::vector<std::pair<int, long>> reports;  // coded event reports
  std::unique_ptr<JobSubmitter> submitter;
  std::unique_ptr<TvapiManagerEx> server;
};

TEST_F(SubmitRoadTest, QueuedJobGetsANumberAQueueFileAndStarts) {
  auto s = Session("alice", 1000);
  DWORD job_no = 0;
  ASSERT_EQ(Submit(*s, Body(), &job_no), 0u);
  EXPECT_GT(job_no, 0u);
  TV_QUEUE_JOB_RECORD rec;
  ASSERT_EQ(queues->ReadJobFile(job_no, &rec), 0u);
  EXPECT_STREQ(rec.UserName, "alice");
  // The queue file is read before this pass, so the job is on disk before the test asks for its
  // start.
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(engine->started[0], job_no);
}

TEST_F(SubmitRoadTest, RefusalsAfterTheNumberAreLoggedAsStartErrors) {
  struct Case {
    const char* what;
    const char* user;
    const char* queue;
    DWORD expected;
  };
  const Case kCases[] = {
      {"closed queue", "alice", "SHUT", kErrQueueClosed},
      {"unknown queue", "alice", "NOSUCH", kErrUnknownQueue},
      {"no queue right", "mallory", "Q1", common::tverr::kNoThrowRight},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto s = Session(c.user, 1000);
    TVAPI_THROW_REQUEST b = Body(c.queue);
    // The body must name the session's own user. Otherwise the identity check would refuse mallory
    // before a number is taken, and there would be no log record to read.
    std::strcpy(b.UserName, c.user);
    DWORD before = links->next;
    DWORD job_no = 0;
    EXPECT_EQ(Submit(*s, b, &job_no), c.expected);
    EXPECT_EQ(job_no, 0u);
    common::tagTAV_LOGINFO logged{};
    ASSERT_EQ(log->QueryRecord(before, &logged), 0u);
    EXPECT_EQ(logged.Status, common::kJobStatusStartError);
    // The job log keeps the very error the caller was given as the exit code.
    EXPECT_EQ(logged.ExitCode, c.expected);
    EXPECT_STREQ(logged.UserName, c.user);
  }
}

TEST_F(SubmitRoadTest, OnlyTheServiceAccountMayNameAnotherUser) {
  DWORD job_no = 0;
  auto bob = Session("bob", 1001);
  DWORD before = links->next;
  // Body names alice, but the session belongs to bob with uid 1001.
  EXPECT_EQ(Submit(*bob, Body(), &job_no), common::tverr::kRightsCheckFailed);
  EXPECT_EQ(links->next, before) << "a refused identity takes no job number";
  // The caller's own name in another case is the caller; the job carries
  // the account's spelling.
  TVAPI_THROW_REQUEST upper = Body();
  std::strcpy(upper.UserName, "BOB");
  ASSERT_EQ(Submit(*bob, upper, &job_no), 0u);
  TV_QUEUE_JOB_RECORD rec;
  ASSERT_EQ(queues->ReadJobFile(job_no, &rec), 0u);
  EXPECT_STREQ(rec.UserName, "bob");
  auto root = Session("root", 0);
  ASSERT_EQ(Submit(*root, Body(), &job_no), 0u);
  ASSERT_EQ(queues->ReadJobFile(job_no, &rec), 0u);
  EXPECT_STREQ(rec.UserName, "alice");
}

TEST_F(SubmitRoadTest, ParentBeingTerminatedRejectsAndSuspendedParentHolds) {
  auto root = Session("root", 0);
  auto parent = std::make_unique<CProcElem>();
  parent->record.JobNo = 500;
  // The parent is only an entry in the job list with a state; no process stands behind it.
  parent->state = kElemTerminating;
  ASSERT_EQ(jobs->Add(std::move(parent)), 0u);
  TVAPI_THROW_REQUEST b = Body();
  b.ParentJobNo = 500;
  b.RootJobNo = 500;
  b.NoParentNotice = 1;
  DWORD before = links->next;
  DWORD job_no = 0;
  EXPECT_EQ(Submit(*root, b, &job_no), common::tverr::kParentBeingKilled);
  common::tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(before, &logged), 0u);
  // Unlike the other refusals, this one is logged as terminated with exit code -1, not as a start
  // error carrying the error code.
  EXPECT_EQ(logged.Status, common::kJobStatusTerminated);
  EXPECT_EQ(static_cast<LONG>(logged.ExitCode), -1);

  // The same request is now accepted, but the job enters its queue suspended instead of waiting.
  jobs->SetElemState(500, kElemSuspending);
  ASSERT_EQ(Submit(*root, b, &job_no), 0u);
  DWORD state = 0;
  ASSERT_TRUE(queues->GetQueueJobState(job_no, &state));
  EXPECT_EQ(state, common::kQueueStateSuspended);
}

TEST_F(SubmitRoadTest, BoxJobStartsWithoutAQueue) {
  auto root = Session("root", 0);
  TVAPI_THROW_REQUEST b = Body();
  // Body still names Q1, so the job type alone keeps the job out of the queue. No dispatch pass is
  // needed for the start.
  b.JobType = common::kThrowJobTypeNoQueue;
  DWORD job_no = 0;
  ASSERT_EQ(Submit(*root, b, &job_no), 0u);
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(engine->started[0], job_no);
  EXPECT_EQ(queues->FindJob(job_no, nullptr), nullptr);
}

// During a power-off only the installation's power-off tool passes the
// submission; it takes the road without a queue (whose start the job
// manager refuses in turn while the power-off runs, so it is logged with
// its queue name cleared), any other command is refused in its queue.
TEST_F(SubmitRoadTest, DuringPowerOffOnlyTheInstallationsToolPasses) {
  links->power_off = true;
  auto root = Session("root", 0);
  struct Case {
    std::string command;
    const char* logged_queue;
  };
  // All three commands end in the same error, so the queue name in the log is what tells the two
  // roads apart. The first case shows that a similar file name outside the installation folder
  // does not count as the tool.
  const Case kCases[] = {
      {"/usr/local/bin/TVOFF", "Q1"},
      {"/bin/true", "Q1"},
      {install_dir() + "/TvOff.sh", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    TVAPI_THROW_REQUEST b = Body();
    std::strcpy(b.Command, c.command.c_str());
    DWORD before = links->next;
    DWORD job_no = 0;
    EXPECT_EQ(Submit(*root, b, &job_no), common::tverr::kPowerOffInProgress);
    common::tagTAV_LOGINFO logged{};
    ASSERT_EQ(log->QueryRecord(before, &logged), 0u);
    EXPECT_EQ(logged.Status, common::kJobStatusStartError);
    EXPECT_STREQ(logged.QueueName, c.logged_queue);
  }
  EXPECT_EQ(engine->Started(), 0);
}

// A box job whose own business name cannot be registered as an exclusive
// resource: the service log names it, the coded event report gets index 3
// with 8, the job log holds a start error with 0x60000001, and the caller
// gets the registration's error.
TEST_F(SubmitRoadTest, FailedExclusiveRegistrationIsReportedAndRejected) {
  links->register_exclusive_result = 0x60000030;
  auto root = Session("root", 0);
  TVAPI_THROW_REQUEST b = Body();
  b.JobType = common::kThrowJobTypeNoQueue;
  b.ExclusiveFlag = 1;
  DWORD before = links->next;
  DWORD job_no = 0;
  EXPECT_EQ(Submit(*root, b, &job_no), 0x60000030u);
  EXPECT_EQ(job_no, 0u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(3, 8L));
  common::tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(before, &logged), 0u);
  EXPECT_EQ(logged.Status, common::kJobStatusStartError);
  EXPECT_EQ(logged.ExitCode, common::tverr::kNoMemory);
  bool logged_line = false;
  // A search with rfind from position 0 matches only at the start of the line, so the text and the
  // error code are fixed while the job number after them is left open.
  for (const std::string& line : links->log_lines)
    if (line.rfind("排他設定失敗 (errorcode = 0x60000030, jobno = ", 0) == 0) logged_line = true;
  EXPECT_TRUE(logged_line);
  EXPECT_EQ(engine->Started(), 0);
}

// SECURITYCHK on a session whose rights word is 0 checks again on the store
// the session's own check would take: with SecurityCheck on, and with a
// server name that is not this machine's, that is the configured server's,
// never the store of the name the sub-header carried.
TEST(SecurityCheckTest, RecheckUsesTheSessionsOwnStore) {
  TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
  class StoreRights : public RightsSource {
   public:
    // The configured server SRV01 is the one name that yields no rights. A final word of 0
    // therefore proves which store was asked, since asking for OTHER would have returned full
    // rights.
    bool Check(const std::string& server, const std::string&, DWORD* rights) override {
      *rights = server == "SRV01" ? 0 : common::kRightsAll;
      return true;
    }
  } store_rights;
  struct Case {
    const char* name;
    bool check_on_configured;
  };
  const Case kCases[] = {{"SecurityCheck on", true}, {"SecurityCheck 0, a foreign server", false}};
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.rights = &store_rights;
    o.session.configured_server = "SRV01";
    o.session.check_on_configured = k.check_on_configured;
    // No name counts as this machine's, which makes OTHER a foreign server in the second case.
    o.session.own_name = [](std::string_view) { return false; };
    TvapiManagerEx m(o);
    InstallQueryHandlers(m, QueryCore{});
    ASSERT_EQ(m.Start(), 0u);
    testing::RawClient c(m.port());
    ASSERT_TRUE(c.authenticated());
    common::TVAPI_REQUEST_HEADER h{common::tvapi::SECURITYCHK, 57, 0, 0};
    common::TVAPI_SUB_HEADER sub{};
    common::SetFieldText(sub.ServerName, "OTHER");
    common::SetFieldText(sub.UserName, pw->pw_name);
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(reinterpret_cast<const char*>(&sub), sizeof sub);
    ASSERT_EQ(c.SendRaw(out.data(), out.size()), 0u);
    common::TVAPI_RESPONSE_HEADER r{};
    std::string data;
    ASSERT_EQ(c.Receive(&r, &data), 0u);
    EXPECT_EQ(r.Error, 0u);
    ASSERT_EQ(data.size(), 4u);
    // The start value differs from the expected 0, so the result must come from the reply. Having
    // no rights is a successful answer here: error 0 with a four-byte word.
    DWORD word = 0xFFFFFFFF;
    std::memcpy(&word, data.data(), 4);
    EXPECT_EQ(word, 0u);
    m.Stop();
  }
}

}  // namespace
}  // namespace opsvc::api
