// The exported functions of libTAVO.so against the fake server.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/TAVO/tests/api_fixture.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/log_enum_entry.h"
#include "libs/common/records/throw_request.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace tvtest {
namespace {

using common::DWORD;
namespace tvapi = common::tvapi;

// The account behind the real uid, in upper case, which is the form the requests are expected to
// carry. An account without a password entry gives an empty string.
std::string Me() {
  passwd* p = ::getpwuid(::getuid());
  return platform::UpperAscii(p != nullptr ? p->pw_name : "");
}

// The count includes ".", ".." and the descriptor that opendir holds itself, so a single result
// means nothing. Compare two results taken in the same way.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// With the defaults this is a successful answer. The security word 0x557 is one a logon accepts;
// LogonWithoutUseRightIsRefused sends 0x040 to get the opposite. The kind stays as FakeReply sets
// it, and tests that need a broken or slow answer change it afterwards.
FakeReply Reply(std::string data, DWORD error = 0, DWORD security = 0x557) {
  FakeReply r;
  r.data = std::move(data);
  r.error = error;
  r.security = security;
  return r;
}

// ---- Framing and sessions ----------------------------------------------------

using FramingTest = ApiTest;

// Nobody has logged on here, so the library opens a connection for each call and has to introduce
// itself in a sub header. The two calls use different control codes and job numbers but must share
// the same request id.
TEST_F(FramingTest, PerCallSessionSendsSubHeaderWithServerAndRealUser) {
  server_->set_handler([](const FakeRequest&) { return Reply(""); });
  EXPECT_EQ(TavoControlJob("", 0, 5), 0u);
  EXPECT_EQ(TavoControlJob("", 1, 6), 0u);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const FakeRequest& r : reqs) {
    EXPECT_TRUE(r.has_sub);  // each call opens its own connection
    EXPECT_EQ(common::FieldText(r.sub.ServerName), ".");
    EXPECT_EQ(common::FieldText(r.sub.UserName), Me());
    EXPECT_EQ(r.header.Mode, 0u);
    EXPECT_EQ(r.header.RequestId, tvapi::CONTROLJOB);
  }
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  // The first request is the one for job 5. The call has no argument for an exit code, and the
  // request then carries all bits set in that field, not zero.
  common::TvapiControlJobRequest body;
  std::memcpy(&body, reqs[0].data.data(), sizeof body);
  EXPECT_EQ(body.JobNo, 5u);
  EXPECT_EQ(body.ExitCode, 0xFFFFFFFFu);
}

// Follows one session from logon to logoff. The handler must answer LOGON with a real logon reply,
// because the library takes the session id from it; the other requests need only an empty success.
TEST_F(FramingTest, LoggedOnSessionIsReusedWithoutSubHeaderAndLogoffClosesIt) {
  server_->set_handler([](const FakeRequest& r) {
    if (r.header.RequestId == tvapi::LOGON) {
      // The id 77 has to come back through the last argument of TavoLogon, and it is the number
      // TavoLogoff is given later.
      common::TvapiLogonReply reply{77, 0x557};
      return Reply(Bytes(reply));
    }
    return Reply("");
  });
  DWORD id = 0;
  ASSERT_EQ(TavoLogon("", nullptr, nullptr, nullptr, nullptr, 1, &id), 0u);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(TavoControlJob("", 2, 9), 0u);   // the logged-on connection
  EXPECT_EQ(TavoControlJob(".", 2, 9), 0u);  // a server spelled out: a new one
  // Starts at 1 so that the comparison below cannot pass on a value the thread never wrote. The
  // join must come before the read.
  DWORD other = 1;
  std::thread t([&] { other = TavoLogoff("", nullptr, nullptr, nullptr, nullptr, 77); });
  t.join();
  EXPECT_EQ(other, 0x60000002u);  // sessions belong to the thread that logged on
  EXPECT_EQ(TavoLogoff("", nullptr, nullptr, nullptr, nullptr, 77), 0u);

  auto reqs = server_->requests();
  // Four requests for five calls: the logoff tried by the other thread failed inside the library
  // and sent nothing.
  ASSERT_EQ(reqs.size(), 4u);
  const FakeRequest& logon = reqs[0];
  EXPECT_EQ(logon.header.RequestId, tvapi::LOGON);
  EXPECT_FALSE(logon.has_sub);
  // The literal 96 pins the size on the wire. A comparison with sizeof alone would follow a
  // changed structure without complaint.
  EXPECT_EQ(logon.header.DataSize, 96u);
  EXPECT_EQ(logon.header.Mode, 1u);
  common::TvapiLogonRequest body;
  ASSERT_EQ(logon.data.size(), sizeof body);
  std::memcpy(&body, logon.data.data(), sizeof body);
  EXPECT_EQ(common::FieldText(body.Server), ".");
  EXPECT_EQ(common::FieldText(body.User), Me());
  // The expected name is cut to 15 bytes so that the test also holds on a host whose name is
  // longer than the request carries.
  EXPECT_EQ(common::FieldText(body.Computer), platform::ComputerName().substr(0, 15));
  EXPECT_EQ(common::FieldText(body.Program), "TvApi");
  EXPECT_EQ(common::FieldText(body.Version), "07.10");
  EXPECT_EQ(body.TimeoutFlag, 1u);

  // Connections are compared by number: the empty server name went over the logged-on connection,
  // without a sub header, while "." opened another one and needed a sub header again. The logoff
  // must go back to the first connection.
  EXPECT_EQ(reqs[1].connection, logon.connection);
  EXPECT_FALSE(reqs[1].has_sub);
  EXPECT_NE(reqs[2].connection, logon.connection);
  EXPECT_TRUE(reqs[2].has_sub);
  EXPECT_EQ(reqs[3].header.RequestId, tvapi::LOGOFF);
  EXPECT_EQ(reqs[3].connection, logon.connection);
  EXPECT_FALSE(reqs[3].has_sub);
  DWORD sent_id = 0;
  std::memcpy(&sent_id, reqs[3].data.data(), 4);
  EXPECT_EQ(sent_id, 77u);
}

// The server reports success and even gives the session id 5, so the refusal comes from the
// library, which looks at the security word in the reply. The id given to the caller must then be
// 0, neither the 5 sent nor the 9 it held.
TEST_F(FramingTest, LogonWithoutUseRightIsRefused) {
  server_->set_handler([](const FakeRequest&) {
    common::TvapiLogonReply reply{5, 0x040};
    return Reply(Bytes(reply), 0, 0x040);
  });
  DWORD id = 9;
  EXPECT_EQ(TavoLogon("", nullptr, nullptr, nullptr, nullptr, 0, &id), 0x60000004u);
  EXPECT_EQ(id, 0u);
  // Without a place for the id the call is a parameter error, which differs from the refusal above
  // although the server would answer the same.
  EXPECT_EQ(TavoLogon("", nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0x60000000u);
}

TEST_F(FramingTest, ErrorWordEndsTheExchangeWithoutReadingData) {
  // A complete job record travels with the error word. A library that read the data anyway would
  // fill the structure, and the checks below would notice it.
  server_->set_handler([](const FakeRequest&) { return Reply(JobRecordBytes(42, 1, 0, ""), 0x6000000a); });
  JOBINFO info{};
  info.dwSize = sizeof info;
  std::memset(info.szCommand, 'x', 10);
  EXPECT_EQ(TavoGetJobStatus("", 42, &info), 0x6000000au);
  EXPECT_EQ(info.dwSize, sizeof info);  // untouched: no data was taken
  EXPECT_EQ(info.szCommand[0], 'x');
}

// The variable set here does not leak into later tests of the fixture, because SetUp() unsets it
// before each one.
TEST_F(FramingTest, OtherUserIsSentOnlyForTheServiceAccount) {
  ::setenv("_TAVO_USERNAME", "someoneelse", 1);
  server_->set_handler([](const FakeRequest&) { return Reply(""); });
  EXPECT_EQ(TavoDeleteStdout("", 3), 0u);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // As root the name goes out exactly as the variable spells it, in lower case. Under another
  // account the variable has no effect and the real user is sent in upper case.
  std::string expected = ::getuid() == 0 ? "someoneelse" : Me();
  EXPECT_EQ(common::FieldText(reqs[0].sub.UserName), expected);
  // The account seen at the other end of the connection stays the real one, whichever name the sub
  // header carries.
  EXPECT_EQ(platform::UpperAscii(reqs[0].peer_user), Me());
}

TEST_F(FramingTest, NoServerAnywhereGivesCommunicationFailure) {
  // Rewrites the settings without SERVER_NAME. SetUp() has already unset _TAVO_SERVER, so neither
  // source names a server.
  WriteFile(install_dir() + "/TAVO.INI", "[TAVOSocket]\nPort=1\n");
  EXPECT_EQ(TavoControlJob("", 0, 1), 0x60000002u);
  char name[32];
  TAVO_LONG job = 0;
  // This call reports the same situation with a code of its own, so the two must not be folded
  // into one.
  EXPECT_EQ(TavoCurrentJobNo(name, &job), 0x60000003u);
}

// ---- Broken answers ----------------------------------------------------------

struct BrokenCase {
  // Becomes the last part of the generated test's name, so it may hold only letters, digits and
  // underscores, and two cases must not share one.
  const char* name;
  FakeReply::Kind kind;
};
const BrokenCase kBroken[] = {
    {"shorter_than_announced", FakeReply::Kind::kShortData},
    {"huge_announced_size", FakeReply::Kind::kHugeSize},
    {"closed_inside_header", FakeReply::Kind::kCloseInHeader},
    {"closed_without_answer", FakeReply::Kind::kClose},
};

// Each kind of broken answer becomes a separate test with its own fixture, and so with its own
// server and settings. One kind cannot disturb the count of open descriptors for the next.
class BrokenAnswerTest : public ApiTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenAnswerTest, GivesCommunicationFailureAndLeavesNothingOpen) {
  FakeReply::Kind kind = GetParam().kind;
  // Each request first gets an answer that suits it, and only then is its kind changed. The way
  // the answer is delivered is therefore the sole reason for a call to fail, not data of the wrong
  // size or shape.
  server_->set_handler([kind](const FakeRequest& req) {
    FakeReply r;
    if (req.header.RequestId == tvapi::LOGON) {
      r = Reply(Bytes(common::TvapiLogonReply{3, 0x557}));
    } else if (req.header.RequestId == tvapi::GETSVTIME) {
      // Eight bytes, the size of the two 32-bit halves that make up a TAVO_FILETIME.
      r = Reply(std::string(8, 't'));
    } else {
      r = Reply(JobRecordBytes(42, 1, 0, ""));
    }
    r.kind = kind;
    return r;
  });
  // Covers calls with and without a record to fill, a logon and a wait, since they must all end
  // with the same communication failure. The logon fails as well, so it leaves no session for the
  // calls after it to reuse.
  auto calls = [] {
    JOBINFO info{};
    info.dwSize = sizeof info;
    EXPECT_EQ(TavoGetJobStatus("", 42, &info), 0x60000002u);
    EXPECT_EQ(TavoGetJobInfo("", 42, nullptr), 0x60000002u);
    TAVO_FILETIME now{};
    EXPECT_EQ(TavoGetServerTime("", &now), 0x60000002u);
    DWORD id = 0;
    EXPECT_EQ(TavoLogon("", nullptr, nullptr, nullptr, nullptr, 0, &id), 0x60000002u);
    EXPECT_EQ(TavoWaitJobExit("", 42, nullptr, 10), 0x60000002u);
  };
  calls();  // settings and the registry are opened once per process
  // The server lives in this process, so its ends of the connections appear in the same descriptor
  // count. Until it is idle, a connection it has not yet closed would look like a leak of the
  // library.
  ASSERT_TRUE(server_->WaitIdle());
  int before = OpenFds();
  calls();
  ASSERT_TRUE(server_->WaitIdle());
  // The second round repeats the first exactly, so even one socket left open on an error path
  // makes the count grow.
  EXPECT_EQ(OpenFds(), before);
}

INSTANTIATE_TEST_SUITE_P(Api, BrokenAnswerTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// How many tries to connect to the closed port 1 the debug log records.
std::size_t RefusedConnects(const std::string& log) {
  std::size_t n = 0;
  const std::string line = "connect to 127.0.0.1:1 failed (10061)";
  // Moving one character past the start of a hit is enough to keep find from returning the same
  // place for ever. The result covers the whole log, so a test that writes to it several times has
  // to subtract what was there before.
  for (std::size_t p = 0; (p = log.find(line, p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST_F(ApiTest, ConnectFailuresAreRetriedAsTheSettingsSay) {
  // Replaces the fixture's settings, which allow no retries. UseRetry is left out, and the error
  // retries still have to happen. The interval of 0 keeps the test from sleeping between tries.
  WriteFile(install_dir() + "/TAVO.INI",
            "[Control]\nSERVER_NAME=.\n[TAVOSocket]\nPort=1\n[Socket]\nErrorRetry=2\n"
            "ErrorRetryInterval=0\n");
  EXPECT_EQ(TavoControlJob("", 0, 1), 0x60000002u);
  std::string log = LogText();
  EXPECT_EQ(RefusedConnects(log), 3u) << log;  // one try and two error retries
  // The debug log names users and commands: administrators only.
  struct stat st {};
  ASSERT_EQ(::stat((install_dir() + "/LOG/TAVODLL.log").c_str(), &st), 0);
  // The mask keeps the permission bits together with set-uid, set-gid and sticky, so an extra one
  // of those would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // Giving a file to a group one does not belong to takes root, and the group may be absent on the
  // machine. Elsewhere only the mode is checked.
  if (::geteuid() == 0 && ::getgrnam("tavoadm") != nullptr) {
    EXPECT_EQ(st.st_gid, ::getgrnam("tavoadm")->gr_gid);
  }
}

// The retry settings are the settings file's as it is now, also for a
// process that made its first calls before the file changed.
TEST_F(ApiTest, RetrySettingsFollowTheSettingsFile) {
  struct Step {
    const char* retry;
    std::size_t tries;  // one try and the error retries
  };
  // The value goes up and then down to 0, so neither keeping the first setting nor keeping the
  // highest one would pass.
  const Step kSteps[] = {{"1", 2}, {"3", 4}, {"0", 1}};
  std::size_t seen = 0;
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.retry);
    WriteFile(install_dir() + "/TAVO.INI",
              std::string("[Control]\nSERVER_NAME=.\n[TAVOSocket]\nPort=1\n[Socket]\nErrorRetry=") + k.retry +
                  "\nErrorRetryInterval=0\n");
    EXPECT_EQ(TavoControlJob("", 0, 1), 0x60000002u);
    std::string log = LogText();
    const std::size_t tries = RefusedConnects(log);
    // The log grows over the steps, so only the new lines count. After the first step it holds 2
    // failures and after the second 6, which gives 6 - 2 = 4; the third adds one, 7 - 6 = 1.
    EXPECT_EQ(tries - seen, k.tries) << log;
    seen = tries;
  }
}

// ---- Records -----------------------------------------------------------------

TEST_F(ApiTest, JobInfoIsFilledAsItsSizeSays) {
  server_->set_handler([](const FakeRequest&) { return Reply(JobRecordBytes(42, 1, 0, "")); });
  struct Case {
    DWORD size;
    bool tail_filled;
  };
  // The three sizes a caller may announce. Only the largest includes the fields from dwTimeLimit
  // on; the two smaller ones belong to shorter forms whose callers have no room for them.
  const Case kCases[] = {{1272, true}, {1264, false}, {1252, false}};
  for (const Case& c : kCases) {
    JOBINFO info;
    // The filling shows which bytes the library wrote: a field beyond the announced size must
    // still read 0xEEEEEEEE afterwards.
    std::memset(&info, 0xEE, sizeof info);
    info.dwSize = c.size;
    ASSERT_EQ(TavoGetJobStatus("", 42, &info), 0u) << c.size;
    // Success sets the size to 0, so a caller that reuses the structure has to set dwSize again
    // before the next call, as this loop does.
    EXPECT_EQ(info.dwSize, 0u);
    EXPECT_EQ(info.dwJobNo, 42u);
    EXPECT_EQ(info.dwRootJobNo, 7u);
    EXPECT_EQ(info.lExitCode, 3);
    EXPECT_STREQ(info.szUserName, "ALICE");
    EXPECT_STREQ(info.szCommand, "/bin/true");
    if (c.tail_filled) {
      EXPECT_EQ(info.dwTimeLimit, 90u);
      EXPECT_EQ(info.wStartMethod, 2u);
      EXPECT_EQ(info.dwValue, 11u);
      EXPECT_EQ(info.dwBranchSummary, 0x55u);
    } else {
      EXPECT_EQ(info.dwTimeLimit, 0xEEEEEEEEu) << c.size;
    }
  }
  // A null record is allowed by itself, as EachExportSendsTheModeOfItsFamily shows by sending a
  // request with one. Here the job numbers 0 and -3 are what is refused.
  EXPECT_EQ(TavoGetJobStatus("", 0, nullptr), 0x60000000u);
  EXPECT_EQ(TavoGetJobStatus("", -3, nullptr), 0x60000000u);
}

// A program built against an older, smaller record (1036 bytes, its own
// data right behind it) is refused with the parameter error by the status
// and the wait, and its data keeps its bytes.
TEST_F(ApiTest, AJobInfoSmallerThanAnyFormIsRefusedNotWrittenPast) {
  server_->set_handler([](const FakeRequest&) { return Reply(JobRecordBytes(42, 1, 0, "")); });
  const std::string client = BinDir() + "/tavo_short_record_client";
  // Checked apart from the run, so that a client that was not built is reported by its path and
  // not as a strange exit code.
  ASSERT_EQ(::access(client.c_str(), X_OK), 0) << client;
  const int status = std::system(client.c_str());
  // std::system returns a wait status. The exit code may be taken from it only once WIFEXITED
  // holds.
  ASSERT_TRUE(WIFEXITED(status)) << "the client died (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a call took the record, 2: the data after it was written over";
}

// ---- Wait and standard output ------------------------------------------------

class WaitTest : public ApiTest {
 protected:
  // Runs the wait with standard output sent to a file; returns what it got.
  std::string WaitCapturingStdout(DWORD job, JOBINFO* info, DWORD* result) {
    std::string out = tmp() + "/stdout.txt";
    // Text still in the buffer belongs to the real standard output. Without the flush it could end
    // up in the file and be taken for output of the job.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output so that it can be put back after the
    // call. It is closed on exec, so no child process inherits it.
    int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    *result = TavoWaitJobExit("", static_cast<TAVO_LONG>(job), info, 60000);
    ::dup2(saved, 1);
    ::close(saved);
    // Nothing is flushed between the wait and the switch back. Output counts only if the library
    // has really written it to descriptor 1 by the time it returns; text left in a buffer would
    // miss the file.
    return ReadFile(out);
  }
};

TEST_F(WaitTest, TimeOutIsPassedAndLeavesTheRecordZero) {
  // The server gives the time-out word at once, so the 60000 ms are only passed on and never
  // waited for.
  server_->set_handler([](const FakeRequest&) { return Reply("", 0x6000000c); });
  JOBINFO info;
  std::memset(&info, 0x11, sizeof info);
  info.dwSize = sizeof info;
  EXPECT_EQ(TavoWaitJobExit("", 42, &info, 60000), 0x6000000cu);
  // Differs from the status call, which leaves the caller's record alone on an error: here the
  // 0x11 filling must be gone and the record cleared.
  EXPECT_EQ(info.dwJobNo, 0u);
  EXPECT_EQ(info.dwSize, 0u);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.RequestId, tvapi::WAITJOB);
  EXPECT_EQ(reqs[0].header.Mode, 1u);
  common::TvapiWaitJobRequest body;
  std::memcpy(&body, reqs[0].data.data(), sizeof body);
  EXPECT_EQ(body.JobNo, 42u);
  EXPECT_EQ(body.TimeoutMs, 60000u);
  // Job number 0 is a parameter error for the wait too, even though no record is asked for.
  EXPECT_EQ(TavoWaitJobExit("", 0, nullptr, 10), 0x60000000u);
}

TEST_F(WaitTest, SavedOutputIsCopiedAndDeletedOnlyWhenItIsTheJobsSaveFile) {
  struct Case {
    const char* file;
    common::WORD flags;
    bool copied;
  };
  // A save file is recognised by the job number in eight hexadecimal digits: 42 is 2a, hence
  // 0000002a.tmp. The name alone is not enough, as the flag 0x1000 in the second case stops the
  // copy of the very same file.
  const Case kCases[] = {
      {"0000002a.tmp", 0, true},
      {"0000002a.tmp", 0x1000, false},  // the output went to a named file
      {"secret.txt", 0, false},         // not a save file: never read or removed
  };
  for (const Case& c : kCases) {
    std::string path = tmp() + "/" + c.file;
    WriteFile(path, "hello from the job\n");
    // A server that cannot give the saved output: the file is read here.
    server_->set_handler([&](const FakeRequest& r) {
      // The handler refers to this pass's case and path. That holds because the next pass, and the
      // code after the loop, install a new handler before they send anything.
      if (r.header.RequestId == tvapi::GETSTDOUT) return Reply("", common::tverr::kStdoutNotFound);
      return Reply(JobRecordBytes(42, 1, c.flags, path));
    });
    JOBINFO info{};
    info.dwSize = sizeof info;
    // Starts at 1 so that the success checked below has to come from the call.
    DWORD result = 1;
    std::string out = WaitCapturingStdout(42, &info, &result);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(info.dwJobNo, 42u);
    EXPECT_EQ(out, c.copied ? "hello from the job\n" : "") << c.file;
    // Copying and deleting go together: the file must be gone exactly when it was printed, and
    // must still be there in both refused cases.
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, !c.copied) << c.file;
    ::unlink(path.c_str());
  }
  // Already removed: still success, nothing written.
  server_->set_handler([&](const FakeRequest& r) {
    if (r.header.RequestId == tvapi::GETSTDOUT) return Reply("", common::tverr::kStdoutNotFound);
    return Reply(JobRecordBytes(42, 1, 0, tmp() + "/0000002a.tmp"));
  });
  DWORD result = 1;
  EXPECT_EQ(WaitCapturingStdout(42, nullptr, &result), "");
  EXPECT_EQ(result, 0u);
}

// The saved output comes through the server when it gives it (the file is
// the service account's): printed once, then deleted there with DELSTDOUT;
// a file of that name here is not touched.
TEST_F(WaitTest, SavedOutputComesThroughTheServer) {
  const std::string path = tmp() + "/0000002a.tmp";
  WriteFile(path, "not this one\n");
  // Answers by request id, since one wait now leads to several requests. The record still names
  // the local file, so the library has both sources to choose from.
  server_->set_handler([&](const FakeRequest& r) {
    if (r.header.RequestId == tvapi::GETSTDOUT) return Reply("from the server\n");
    if (r.header.RequestId == tvapi::DELSTDOUT) return Reply("");
    return Reply(JobRecordBytes(42, 1, 0, path));
  });
  DWORD result = 1;
  EXPECT_EQ(WaitCapturingStdout(42, nullptr, &result), "from the server\n");
  EXPECT_EQ(result, 0u);
  std::vector<DWORD> ids;
  for (const auto& r : server_->requests()) ids.push_back(r.header.RequestId);
  // The order matters as much as the set: the output may be deleted on the server only after it
  // has been fetched. The exact comparison also rules out a second fetch or delete.
  EXPECT_EQ(ids, (std::vector<DWORD>{tvapi::WAITJOB, tvapi::GETSTDOUT, tvapi::DELSTDOUT}));
  EXPECT_EQ(ReadFile(path), "not this one\n");
}

TEST_F(ApiTest, StandardOutputIsCopiedUpToTheCallersCapacity) {
  std::string output(300, 'o');
  server_->set_handler([&](const FakeRequest&) { return Reply(output); });
  struct Case {
    DWORD capacity;
    DWORD expect;
    bool nul;
  };
  // The output has 300 bytes. Capacity 100 gets the first 100 and no terminator, 500 gets all 300
  // and a terminator at index 300, and 300 is filled exactly with no room for one. Callers must
  // therefore go by the returned length and not look for a terminator.
  const Case kCases[] = {{100, 100, false}, {500, 300, true}, {300, 300, false}};
  for (const Case& c : kCases) {
    std::vector<char> buf(c.capacity, 'z');
    // The same variable carries the capacity in and the number of bytes stored out, so it has to
    // be set afresh for each call.
    DWORD length = c.capacity;
    ASSERT_EQ(TavoGetStdout("", 42, buf.data(), &length), 0u);
    EXPECT_EQ(length, c.expect);
    EXPECT_EQ(std::string(buf.data(), c.expect), output.substr(0, c.expect));
    if (c.nul) {
      EXPECT_EQ(buf[c.expect], '\0');
    }
  }
}

// A reply is the same reply however the bytes arrive: all at once (the
// header and the start of the data in one read) or a byte at a time, and
// shorter or longer than what one read takes.
TEST_F(ApiTest, RepliesAreReadWholeHoweverTheirBytesArrive) {
  struct Case {
    std::size_t size;
    FakeReply::Kind kind;
  };
  // The sizes 4095, 4096 and 4097 lie on both sides of a 4096-byte border, and 9000 bytes span
  // more than two such blocks.
  const Case kCases[] = {
      {300, FakeReply::Kind::kNormal},   {300, FakeReply::Kind::kTrickle}, {4095, FakeReply::Kind::kNormal},
      {4096, FakeReply::Kind::kTrickle}, {4097, FakeReply::Kind::kNormal}, {9000, FakeReply::Kind::kNormal},
      {9000, FakeReply::Kind::kTrickle},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.kind == FakeReply::Kind::kTrickle ? " trickled" : ""));
    std::string output;
    // The letters repeat every 23 bytes, and 4096 leaves a remainder of 2 when divided by 23. A
    // block that was lost, doubled or put in the wrong place would therefore shift the letters and
    // show in the comparison.
    for (std::size_t i = 0; i < c.size; ++i) output += static_cast<char>('a' + i % 23);
    server_->set_handler([&](const FakeRequest&) {
      FakeReply r = Reply(output);
      r.kind = c.kind;
      return r;
    });
    // Room for all of it, and room for a part (the rest is read and dropped,
    // and the next call still gets its own reply).
    for (DWORD capacity : {static_cast<DWORD>(c.size + 1), static_cast<DWORD>(c.size / 3)}) {
      std::vector<char> buf(capacity, 'z');
      DWORD length = capacity;
      ASSERT_EQ(TavoGetStdout("", 42, buf.data(), &length), 0u) << capacity;
      // For 9000 bytes the two capacities are 9001 and 3000, and so the lengths expected are 9000
      // and 3000.
      ASSERT_EQ(length, std::min<DWORD>(capacity, c.size)) << capacity;
      EXPECT_EQ(std::string(buf.data(), length), output.substr(0, length)) << capacity;
    }
  }
}

TEST_F(ApiTest, ChildJobListIsCutToTheCallersCount) {
  server_->set_handler([](const FakeRequest&) {
    // The first word is the number of jobs, and the job numbers follow it.
    DWORD data[6] = {5, 101, 102, 103, 104, 105};
    return Reply(std::string(reinterpret_cast<const char*>(data), sizeof data));
  });
  DWORD count = 0;
  // Without an array the call is a query for the size: the count becomes the full 5 although it
  // went in as 0.
  EXPECT_EQ(TavoGetChildJobList("", 42, 0, &count, nullptr), 0u);
  EXPECT_EQ(count, 5u);
  DWORD jobs[2] = {};
  // With an array the count is its capacity on the way in. Only 2 of the 5 jobs may be stored, in
  // the order sent, and the count says how many were.
  count = 2;
  EXPECT_EQ(TavoGetChildJobListJC("", 42, 1, &count, jobs), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(jobs[0], 101u);
  EXPECT_EQ(jobs[1], 102u);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header.Mode, 0u);
  EXPECT_EQ(reqs[1].header.Mode, 1u);
}

// The header's mode word tells the server's trace an ordinary caller (0)
// from the suite's own components and the administration families (1).
TEST_F(ApiTest, EachExportSendsTheModeOfItsFamily) {
  // An error for every request ends each exchange after the header, so the test needs no fitting
  // reply data for fourteen different calls. Their results are not looked at, only what they sent.
  server_->set_handler([](const FakeRequest&) { return Reply("", 0x60000041); });
  struct Case {
    const char* name;
    std::function<void()> call;
    DWORD id;
    DWORD mode;
  };
  // The reply carries no entries, so this callback is there only to fill the argument.
  auto no_schedule = [](TAV_SCHEDULE_ENTRY*, TAV_SCHEDULE_JOB*, TAV_SCHEDULE_POINT*, TAVO_DWORD*, char*,
                        TAV_SCHEDULE_JOB*, void*) -> TAVO_LONG { return 0; };
  TAV_PLANSVC_CONFIG plan{};
  TAVO_FILETIME time{};
  TAVO_LONG audit = 0;
  // The first two pairs share a request id and differ in the mode alone, which is how the server
  // can tell a plain call from its JC form. TavoGetJobInfo uses that same id as well, with mode 1.
  const Case cases[] = {
      {"ControlJob", [] { TavoControlJob("", 0, 5); }, tvapi::CONTROLJOB, 0},
      {"ControlJobJC", [] { TavoControlJobJC("", 0, 5); }, tvapi::CONTROLJOB, 1},
      {"GetJobStatus", [] { TavoGetJobStatus("", 5, nullptr); }, tvapi::GETJOBINFO, 0},
      {"GetJobStatusJC", [] { TavoGetJobStatusJC("", 5, nullptr); }, tvapi::GETJOBINFO, 1},
      {"GetJobInfo", [] { TavoGetJobInfo("", 5, nullptr); }, tvapi::GETJOBINFO, 1},
      {"GetServerTime", [&] { TavoGetServerTime("", &time); }, tvapi::GETSVTIME, 1},
      {"GetAudit", [&] { TavoGetAudit("", &audit); }, tvapi::GETAUDIT, 1},
      {"DeleteCalendar", [] { TavoDeleteCalendar("", 3); }, tvapi::DELCALENDAR, 1},
      {"DeleteSchedule", [] { TavoDeleteSchedule("", 3); }, tvapi::DELSCHEDULE, 1},
      {"ClearSchedule", [] { TavoClearSchedule(""); }, tvapi::CLEARSCHEDULE, 1},
      {"EnumSchedule", [&] { TavoEnumSchedule("", 0, no_schedule, nullptr); }, tvapi::ENUMSCHEDULE, 1},
      {"DeleteSchevent", [] { TavoDeleteSchevent("", 3); }, tvapi::DELSCHEVENT, 1},
      {"ChangeSchevent", [] { TavoChangeSchevent("", 3, 1); }, tvapi::CHANGESCHEVENT, 1},
      {"GetPlansvcInfo", [&] { TavoGetPlansvcInfo("", &plan); }, tvapi::GETPLANSVCCONFIG, 1},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    auto reqs = server_->requests();
    // The server keeps every request of the test, so the new one sits at index seen. The check on
    // the size also makes sure that each export sends exactly one request.
    ASSERT_EQ(reqs.size(), seen + 1);
    EXPECT_EQ(reqs[seen].header.RequestId, c.id);
    EXPECT_EQ(reqs[seen].header.Mode, c.mode);
    seen = reqs.size();
  }
}

// A file time counts from 1601: every value below the top bit converts,
// those before 1970 included, as the system's own conversion does.
// The job-log list: each record of the stream is counted as it comes, so a
// list that breaks off leaves the records received (TavoEnumLog3) or none
// stored (the array form), never the caller's capacity; a list the server
// refuses leaves the count as it was.
TEST_F(ApiTest, JobLogListCountsWhatArrived) {
  // A short packed record: 100 bytes of words, ten empty texts, 4 zeros.
  auto packed = [](DWORD seq, DWORD job_no) {
    // The length word at offset 0 counts the whole record, itself included: 100 + 10 + 4 = 114.
    // The job number stands at offset 12.
    std::string r(114, '\0');
    const common::WORD length = 114;
    std::memcpy(r.data(), &length, 2);
    std::memcpy(r.data() + 12, &job_no, 4);
    // The sequence word goes in front of the record and is not part of its length.
    return std::string(reinterpret_cast<const char*>(&seq), 4) + r;
  };
  const std::string two = packed(1, 501) + packed(2, 502);
  // A sequence word of 0 ends the list, which is why the records are numbered from 1.
  const DWORD end = 0;
  struct Case {
    const char* name;
    FakeReply reply;
    DWORD result;
    DWORD count3;  // TavoEnumLog3's count afterwards
    DWORD count;   // TavoEnumLog's count afterwards
  };
  FakeReply whole = Reply(two + std::string(reinterpret_cast<const char*>(&end), 4));
  // The same two records without the end word, so the library has received both in full before it
  // finds that the list is incomplete.
  FakeReply broken = Reply(two);
  broken.kind = FakeReply::Kind::kShortData;  // the connection closes after two records
  const Case kCases[] = {
      {"a whole list", whole, 0, 2, 2},
      {"a list that breaks off", broken, 0x60000002, 2, 0},
      {"nothing matched", Reply("", 0x60000018), 0x60000018, 10, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->set_handler([&](const FakeRequest&) { return c.reply; });
    std::vector<DWORD> seen;
    // Differs from every count the two arrived records could give, so the refused case can show
    // that the value was left alone.
    DWORD count = 10;
    EXPECT_EQ(TavoEnumLog3(
                  "", 0, 0, 0, 0, 1, 0, &count,
                  [](LOGENUMINFO* r, void* user) -> TAVO_LONG {
                    // The user pointer comes back unchanged and is the only way for a lambda
                    // without captures to reach the vector. Returning 0 lets the list go on to the
                    // next record.
                    static_cast<std::vector<DWORD>*>(user)->push_back(r->dwJobNo);
                    return 0;
                  },
                  &seen),
              c.result);
    EXPECT_EQ(count, c.count3);
    if (c.result != 0x60000018) {
      EXPECT_EQ(seen, (std::vector<DWORD>{501, 502}));
    }
    std::vector<LOGENUMINFO> array(10);
    // The call before has written to the count, so the capacity of the array has to be set again.
    count = 10;
    // The array form treats a broken list more strictly than the callback form: it reports 0
    // records, since the caller has no other sign of how far the array may be used.
    EXPECT_EQ(TavoEnumLog("", 0, 0, array.data(), &count), c.result);
    EXPECT_EQ(count, c.count);
    if (c.result == 0) {
      EXPECT_EQ(array[1].dwJobNo, 502u);
    }
  }
}

// The file copy names its destination in CP932, as every text of the
// library: the file made is the one the system spells that name with.
TEST_F(ApiTest, FileCopyMakesTheDestinationTheNameSpells) {
  const std::string content = "copied bytes\n";
  server_->set_handler([&](const FakeRequest&) { return Reply(content); });
  struct Case {
    const char* name;
    std::string destination;  // CP932
    DWORD result;
  };
  const std::string japanese = tmp() + "/出力.txt";  // literals here are CP932
  const Case kCases[] = {
      {"a name in Japanese", japanese, 0},
      {"a folder that does not exist", tmp() + "/none/out.txt", 0x60000040},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavoCopyFile("", "/server/file", c.destination.c_str()), c.result);
    // The argument stays in CP932, while the name on disk is in the system's own encoding. Looking
    // for the file takes the converted spelling.
    const std::string spelled = platform::SystemPath(c.destination);
    struct stat st {};
    if (c.result == 0) {
      ASSERT_EQ(::stat(spelled.c_str(), &st), 0) << "no file under the system's spelling";
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size());
      // Only a name that the conversion changes can show under which spelling the file was made;
      // for a plain ASCII path both checks would look at the same file.
      if (spelled != c.destination) {
        EXPECT_NE(::stat(c.destination.c_str(), &st), 0) << "made under CP932 bytes";
      }
    } else {
      // A failed copy must not leave anything behind under the name asked for.
      EXPECT_NE(::stat(spelled.c_str(), &st), 0);
    }
  }
}

// The list record is filled from the entry the service's packer writes: the
// flag bits, the words from 12 to 84 as sent, the long fields only in the
// long layout, every text at its full width, and a length word that cuts the
// entry inside Command leaves the texts after it empty.
TEST_F(ApiTest, JobLogListFillsTheRecordFromThePackedEntry) {
  common::tagTAV_LOGINFO job{};
  // The fields get values that differ as far as possible, so that two fields swapped on the way
  // show up as wrong numbers.
  job.JobFlags = 0x0102;
  job.BoxNo = 7;
  job.JobNetRevision = 9;
  job.NoParentFlag = 1;
  job.HasChildren = 1;
  job.JobNo = 4711;
  job.ExitCode = 0xFFFFFFFE;
  job.Status = 3;
  job.RepeatInterval = 60;
  job.StartTime = 1700000000;
  job.ElapsedTime = 123;
  job.EarlierJobNo = 4690;
  job.TimeLimit = 30;
  job.StartMethod = 2;
  job.ConditionCode = 5;
  job.ConditionText1[0] = 0x11;
  job.ConditionText2[63] = 0x22;
  job.Reserved1420[5] = 0x33;
  common::SetFieldText(job.EventId, "EVT1");
  // These texts are as long as the list record can hold, 40, 32 and 256 bytes. A copy that gives
  // up the last byte to a terminator would come out one short.
  common::SetFieldText(job.UserName, std::string(40, 'u'));
  common::SetFieldText(job.BusinessName, std::string(32, 'b'));
  common::SetFieldText(job.Command, std::string(256, 'c'));
  common::SetFieldText(job.Parameters, std::string(256, 'p'));
  common::TAV_QUEUEJOB_INFO queued{};
  queued.JobNo = 812;
  queued.State = 7;
  queued.EntryTime = 1700000456;
  queued.ExclusiveFlag = 1;
  // Capital letters keep the texts of the queued job apart from those of the job record above.
  common::SetFieldText(queued.UserName, std::string(40, 'U'));
  common::SetFieldText(queued.Command, std::string(256, 'C'));

  // The packer writes into a buffer of the largest size and returns the bytes it used, and the
  // entry is then trimmed to that.
  auto pack = [](auto packer) {
    std::vector<common::BYTE> out(common::kLogEnumEntryMax);
    out.resize(packer(out));
    return out;
  };
  const std::vector<common::BYTE> long_job =
      pack([&](std::span<common::BYTE> out) { return common::PackLogEnumJob(out, job, true); });
  // The 82 bytes add up with the terminators: EVT1 takes 5, the user name 41, the three empty
  // texts 3 and the business name 33.
  std::vector<common::BYTE> cut_job = long_job;
  // EventId, UserName, three empty texts and BusinessName take 82 bytes.
  cut_job.resize(common::kLogEnumLongTexts + 82 + 10);  // ten bytes of Command
  // The length word must follow the cut. If it kept the old value, the record would claim bytes
  // that the stream does not have, and the end word would be read as part of it.
  const common::WORD cut_length = static_cast<common::WORD>(cut_job.size());
  std::memcpy(cut_job.data(), &cut_length, 2);
  struct Case {
    const char* name;
    std::vector<common::BYTE> entry;
    DWORD selector;
    DWORD job_no;
    const char* user;
    const char* command;
    const char* parameters;
    bool long_fields;
  };
  // The cases hold bare pointers into these strings, so the strings have to be declared before the
  // table and outlive it.
  const std::string u40(40, 'u'), c256(256, 'c'), p256(256, 'p'), qu40(40, 'U'), qc256(256, 'C');
  const Case kCases[] = {
      {"job record, short layout",
       pack([&](std::span<common::BYTE> out) { return common::PackLogEnumJob(out, job, false); }), 0, 4711, u40.c_str(),
       c256.c_str(), p256.c_str(), false},
      {"job record, long layout", long_job, 1, 4711, u40.c_str(), c256.c_str(), p256.c_str(), true},
      {"job record cut inside Command", cut_job, 1, 4711, u40.c_str(), "cccccccccc", "", true},
      {"queued job", pack([&](std::span<common::BYTE> out) { return common::PackLogEnumQueueJob(out, queued); }), 1,
       812, qu40.c_str(), qc256.c_str(), "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DWORD one = 1, end = 0;
    // One complete list made of sequence word 1, the entry and the end word 0. The count of 1
    // below leaves room for exactly this record.
    std::string stream(reinterpret_cast<const char*>(&one), 4);
    stream.append(reinterpret_cast<const char*>(c.entry.data()), c.entry.size());
    stream.append(reinterpret_cast<const char*>(&end), 4);
    server_->set_handler([&](const FakeRequest&) { return Reply(stream); });
    LOGENUMINFO r;
    // Fills the record with a pattern so that a field the library forgets to set is not mistaken
    // for a zero it wrote.
    std::memset(&r, 0x5A, sizeof r);
    DWORD count = 1;
    ASSERT_EQ(TavoEnumLog2("", 0, 0, c.selector, &r, &count), 0u);
    ASSERT_EQ(count, 1u);
    // The size is the library's own constant and not the length word of the entry, which differs
    // from case to case.
    EXPECT_EQ(r.wSize, TAVO_LOGENUMINFO_SIZE);
    EXPECT_EQ(r.dwJobNo, c.job_no);
    // Bytes 12 to 83 stand at the same offsets in the packed entry and in the caller's record, so
    // 72 bytes can be compared at once. A new field in that range would have to keep this
    // agreement.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&r) + 12, c.entry.data() + 12, 72), 0);
    EXPECT_EQ(r.wReserved10, 0);
    EXPECT_EQ(std::string(r.szUserName), c.user);
    EXPECT_EQ(std::string(r.szCommand), c.command);
    EXPECT_EQ(std::string(r.szParameters), c.parameters);
    if (c.job_no == 4711) {
      EXPECT_EQ(r.wJobType, 0x0102);
      EXPECT_EQ(r.wHasChildren, 1);
      EXPECT_EQ(r.bNoParent, 1);
      EXPECT_EQ(r.wBoxNo, 7);
      EXPECT_EQ(r.wJobNetRevision, 9);
      // The exit code was packed as 0xFFFFFFFE and is read as a signed number.
      EXPECT_EQ(r.lExitCode, -2);
      EXPECT_EQ(r.dwStartTime, 1700000000u);
      EXPECT_EQ(r.dwEarlierJobNo, 4690u);
      EXPECT_EQ(r.dwTimeLimit, 30u);
      EXPECT_EQ(r.wStartMethod, 2);
      EXPECT_EQ(std::string(r.szEventId), "EVT1");
      EXPECT_EQ(std::string(r.szBusinessName), std::string(32, 'b'));
    } else {
      // A queued job shares the record with ordinary jobs: its State arrives as the status and its
      // EntryTime as the start time. It has no event id, so that text must be empty.
      EXPECT_EQ(r.wJobType, 8);
      EXPECT_EQ(r.dwStatus, 7u);
      EXPECT_EQ(r.dwStartTime, 1700000456u);
      EXPECT_EQ(std::string(r.szEventId), "");
    }
    // Fields of the long layout must read 0 when the entry lacks them, not the 0x5A they were
    // filled with. The queued job is asked for with selector 1 and still has none, so the selector
    // alone cannot decide.
    EXPECT_EQ(r.dwConditionCode, c.long_fields ? 5u : 0u);
    EXPECT_EQ(r.bConditionText1[0], c.long_fields ? 0x11 : 0);
    EXPECT_EQ(r.bConditionText2[63], c.long_fields ? 0x22 : 0);
    // Byte 5 of the reserved area is the upper half of the word at index 2 on a little-endian
    // machine, hence 0x3300.
    EXPECT_EQ(r.wWords1420[2], c.long_fields ? 0x3300 : 0);
    EXPECT_EQ(r.wReserved1394, 0);
  }
}

// An array of no capacity takes no record, whatever the server sends.
TEST_F(ApiTest, JobLogArrayOfNoCapacityTakesNothing) {
  std::string stream;
  // Numbering starts at 1 because a sequence word of 0 would end the list before its first record.
  for (DWORD seq = 1; seq <= 2; ++seq) {
    std::string r(114, '\0');
    const common::WORD length = 114;
    const DWORD job_no = 600 + seq;
    std::memcpy(r.data(), &length, 2);
    std::memcpy(r.data() + 12, &job_no, 4);
    stream += std::string(reinterpret_cast<const char*>(&seq), 4) + r;
  }
  stream += std::string(4, '\0');
  server_->set_handler([&](const FakeRequest&) { return Reply(stream); });
  std::vector<LOGENUMINFO> array(3);
  // The array really has three elements although the call is told 0. A record stored by mistake
  // lands in valid memory and is found by the loop below as job 601 or 602, without damage to the
  // test itself.
  DWORD count = 0;
  EXPECT_EQ(TavoEnumLog("", 0, 0, array.data(), &count), 0u);
  EXPECT_EQ(count, 0u);
  for (const LOGENUMINFO& r : array) EXPECT_EQ(r.dwJobNo, 0u);
}

// The job daemon's user check gives the reply's word, and 0 ("not listed")
// whenever the server answered with an error or no answer came.
TEST_F(ApiTest, JobDaemonUserCheckIsNotListedWithoutAnAnswer) {
  auto record = [](DWORD word) {
    // The record has 48 bytes with the answer in the last four. The name comes first, which leaves
    // it 43 bytes and a terminator.
    std::string r(48, '\0');
    std::memcpy(r.data() + 44, &word, 4);
    return r;
  };
  struct Case {
    const char* name;
    FakeReply reply;
    DWORD result;
    DWORD listed;
  };
  FakeReply closed;
  closed.kind = FakeReply::Kind::kClose;
  const Case kCases[] = {
      {"listed", Reply(record(1)), 0, 1},
      {"not listed", Reply(record(0)), 0, 0},
      {"refused", Reply("", 0x60000004), 0x60000004, 0},
      {"no answer", closed, 0x60000002, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->set_handler([&](const FakeRequest&) { return c.reply; });
    // Must be overwritten in every case, failures included: a caller that ignores the result may
    // not go on with the answer to an earlier question.
    DWORD listed = 7;  // an earlier answer
    EXPECT_EQ(TavoCheckDMUser("", "someone", &listed), c.result);
    EXPECT_EQ(listed, c.listed);
  }
  auto reqs = server_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header.RequestId, tvapi::CHECKDMUSER);
  EXPECT_EQ(reqs[0].data.size(), 48u);
  // Going through c_str() stops at the first zero byte, so the padding after the name does not
  // take part in the comparison.
  EXPECT_EQ(std::string(reqs[0].data.c_str()), "someone");
}

// A queue right asked without a reference server is asked of the
// session's own server; one set without it names the server connected to.
TEST_F(ApiTest, QueueRightsNameTheirReferenceServer) {
  // A block of zeros serves as the answer to both the get and the set, since this test looks at
  // the requests only.
  server_->set_handler([](const FakeRequest&) { return Reply(std::string(308, '\0')); });
  struct Case {
    const char* name;
    bool set;
    const char* reference;
    std::string sent;
  };
  const Case kCases[] = {
      {"get without a reference", false, nullptr, "."},
      {"get with one", false, "REF", "REF"},
      {"set without a reference", true, nullptr, "127.0.0.1"},
      {"set with one", true, "REF", "REF"},
  };
  std::size_t seen = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TAVO_LONG rights = 0x557;
    // The target is named: it differs from the session's own server ".".
    if (c.set) {
      EXPECT_EQ(TavoSetQueueSecurity("127.0.0.1", c.reference, "U", 0, "Q", &rights), 0u);
    } else {
      EXPECT_EQ(TavoGetQueueSecurity("127.0.0.1", c.reference, "U", 0, "Q", &rights), 0u);
    }
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), seen + 1);
    const FakeRequest& r = reqs[seen];
    seen = reqs.size();
    if (c.set) {
      common::tagTAV_USERDATA rec{};
      // A set sends the complete user record, whereas a get sends a request structure of its own.
      // The size has to match before the bytes are copied, or the fields would be read from the
      // wrong places.
      ASSERT_EQ(r.data.size(), sizeof rec);
      std::memcpy(&rec, r.data.data(), sizeof rec);
      EXPECT_EQ(std::string(common::FieldText(rec.ServerName)), c.sent);
      EXPECT_EQ(rec.What, 2u);
      EXPECT_EQ(std::string(common::FieldText(rec.QueueName)), "Q");
    } else {
      common::TvapiGetUserInfoRequest req{};
      ASSERT_EQ(r.data.size(), sizeof req);
      std::memcpy(&req, r.data.data(), sizeof req);
      EXPECT_EQ(std::string(common::FieldText(req.ServerName)), c.sent);
      EXPECT_EQ(req.Wanted, 2u);
    }
  }
}

// The conversion talks to no server, so this test does without the fixture. It does depend on the
// time zone of the process, which it sets to UTC and puts back at the end.
TEST(TimeConversionTest, FileTimesFrom1601Convert) {
  const char* saved_tz = std::getenv("TZ");
  // Copied at once, because the text behind the getenv pointer may not survive the setenv that
  // follows. Later the pointer is only compared with null.
  const std::string tz = saved_tz != nullptr ? saved_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The number of 100 ns ticks from the start of 1601 to the start of 1970.
  constexpr std::uint64_t k1970 = 116444736000000000ull;
  struct Case {
    const char* name;
    std::uint64_t ticks;
    DWORD result;
    TAVO_SYSTEMTIME want;  // year, month, weekday, day, h, m, s, ms
  };
  // Milliseconds are cut and not rounded: one tick before 1970 gives 999, and 1234567 ticks are
  // 123.4567 ms and give 123. The value with the top bit set is refused with 87.
  const Case kCases[] = {
      {"the first tick", 0, 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {"just before 1970", k1970 - 1, 0, {1969, 12, 3, 31, 23, 59, 59, 999}},
      {"1970", k1970, 0, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {"2025 with milliseconds", k1970 + 1766102400ull * 10000000ull + 1234567ull, 0, {2025, 12, 5, 19, 0, 0, 0, 123}},
      {"the top bit", 0x8000000000000000ull, 87, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The low half comes first. The cast drops the upper 32 bits, which the shift then supplies
    // for the second member.
    TAVO_FILETIME ft{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
    TAVO_SYSTEMTIME got{};
    ASSERT_EQ(TavoConvertToLocalTime(&ft, &got), c.result);
    // After a refusal there is no time to compare.
    if (c.result != 0) continue;
    EXPECT_EQ(got.wYear, c.want.wYear);
    EXPECT_EQ(got.wMonth, c.want.wMonth);
    EXPECT_EQ(got.wDayOfWeek, c.want.wDayOfWeek);
    EXPECT_EQ(got.wDay, c.want.wDay);
    EXPECT_EQ(got.wHour, c.want.wHour);
    EXPECT_EQ(got.wMinute, c.want.wMinute);
    EXPECT_EQ(got.wSecond, c.want.wSecond);
    EXPECT_EQ(got.wMilliseconds, c.want.wMilliseconds);
  }
  TAVO_FILETIME ft{};
  TAVO_SYSTEMTIME got{};
  EXPECT_EQ(TavoConvertToLocalTime(nullptr, &got), 0x60000000u);
  EXPECT_EQ(TavoConvertToLocalTime(&ft, nullptr), 0x60000000u);
  // An unset TZ and an empty one do not mean the same zone, so the variable is removed again if it
  // was not there before.
  if (saved_tz != nullptr) {
    ::setenv("TZ", tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ApiTest, CurrentJobNumberAndServerName) {
  ::setenv("_TAVO_CURJOBNO", "1a", 1);
  char name[32] = {};
  TAVO_LONG job = 0;
  EXPECT_EQ(TavoCurrentJobNo(name, &job), 0u);
  // The variable is read as hexadecimal, so "1a" is job 26. The server name is the "." of the
  // settings file, as SetUp() has unset _TAVO_SERVER.
  EXPECT_EQ(job, 26);
  EXPECT_STREQ(name, ".");
  ::unsetenv("_TAVO_CURJOBNO");
  EXPECT_EQ(TavoCurrentJobNo(nullptr, &job), 0x6000000bu);
}

// ---- Event log ---------------------------------------------------------------

TEST_F(ApiTest, ReportsLandInTheEventLog) {
  const char* strings[2] = {"ジョブ制御", "second"};
  // The two exports report success in opposite ways: this one returns a value other than 0, while
  // TavoReportEvent returns 0.
  EXPECT_NE(TavReportEvent(nullptr, platform::EVENTLOG_ERROR_TYPE, 0xC0001234u, 2, strings, 0, nullptr), 0);
  EXPECT_EQ(TavoReportEvent(0x10000, 1, "warned"), 0u);
  EXPECT_EQ(TavoReportEvent(7, 2, "failed"), 0u);
  // A first argument of 0x50000 and a second of 3 are each refused. Neither may leave an entry,
  // which the read at the end of the test confirms.
  EXPECT_EQ(TavoReportEvent(0x50000, 0, "never"), 0x60000000u);
  EXPECT_EQ(TavoReportEvent(1, 3, "never"), 0x60000000u);

  platform::EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), 0u);
  struct Want {
    common::WORD type;
    DWORD id;
    std::vector<std::string> strings;
  };
  // In the order of the calls above, since the reader goes forward from the oldest record. The
  // second argument of TavoReportEvent decides the type: 1 gives a warning and 2 an error.
  const Want kWant[] = {
      {platform::EVENTLOG_ERROR_TYPE, 0xC0001234u, {"ジョブ制御", "second"}},
      {platform::EVENTLOG_WARNING_TYPE, 0xA0001393u, {"warned"}},
      {platform::EVENTLOG_ERROR_TYPE, 0xE0001407u, {"failed"}},
  };
  for (const Want& w : kWant) {
    platform::EventRecord rec;
    ASSERT_EQ(reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec), 0u);
    // The source is filled in although TavReportEvent was called with a null first argument.
    EXPECT_EQ(rec.source, "TAVO");
    EXPECT_EQ(rec.event_type, w.type);
    EXPECT_EQ(rec.event_id, w.id);
    EXPECT_EQ(rec.category, 0);
    EXPECT_EQ(rec.strings, w.strings);
  }
  platform::EventRecord rec;
  // Exactly three records: the end of the log follows at once, so the two refused reports wrote
  // nothing.
  EXPECT_EQ(reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec),
            platform::ERROR_HANDLE_EOF);
}

TEST_F(ApiTest, ReportWithoutProductKeys) {
  platform::RegKey hklm;
  ASSERT_EQ(hklm.Open(platform::RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS), 0u);
  // Takes away what SetUp() registered through WriteProductInfo. From here on TavoReportEvent
  // fails, while TavReportEvent must still be able to write under the usual source.
  ASSERT_EQ(hklm.DeleteTree("SOFTWARE\\Halvik\\TAVO"), 0u);
  EXPECT_EQ(TavoReportEvent(0, 0, "x"), 0x60000022u);
  const char* s[1] = {"still"};
  EXPECT_NE(TavReportEvent(nullptr, platform::EVENTLOG_INFORMATION_TYPE, 1, 1, s, 0, nullptr), 0);
  platform::EventLogReader reader;
  ASSERT_EQ(reader.Open("", "Application"), 0u);
  platform::EventRecord rec;
  ASSERT_EQ(reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec), 0u);
  EXPECT_EQ(rec.source, "TAVO");
  // This is the first record in the log, so the failed report before it has left no trace.
  EXPECT_EQ(rec.strings, std::vector<std::string>{"still"});
}

// A name longer than its request field is refused before any session:
// cut to the field it would name another queue, machine, user or file
// (deleting "W2LONGQUEUENAMEXYZ" once deleted "W2LONGQUEUENAME"). A name
// that fits with its terminator goes out whole.
TEST_F(ApiTest, NamesThatDoNotFitTheirFieldAreRefusedUnsent) {
  server_->set_handler([](const FakeRequest&) { return Reply(std::string(308, '\0')); });
  const std::string q16 = "W2LONGQUEUENAMEX";  // 16 bytes: no room for the terminator
  // Half as many characters as bytes: the limit counts bytes, so a short-looking double-byte name
  // can be too long.
  const std::string kanji = "\x83\x4c\x83\x85\x81\x5b\x96\xbc\x82\xcc\x92\xb7\x82\xa2\x83\x4c";  // 16 CP932 bytes
  const std::string user41(41, 'u'), path257(257, 'p');
  TAVO_LONG rights = 1;
  TAVO_DWORD result = 0;
  TV_QUEUE_JOB_RECORD rec{};
  char names[4][16];
  TAVO_DWORD count = 4;
  struct Case {
    const char* what;
    std::function<TAVO_DWORD()> call;
  };
  // Each case makes one name too long and keeps the other arguments acceptable, so the refusal can
  // be put down to that name. Strings built inside a call live until the call has returned.
  const Case kCases[] = {
      {"delete queue", [&] { return TavoDeleteJobQueue("", q16.c_str()); }},
      {"delete queue, double-byte", [&] { return TavoDeleteJobQueue("", kanji.c_str()); }},
      {"delete queue, 18 bytes", [&] { return TavoDeleteJobQueue("", "W2LONGQUEUENAMEXYZ"); }},
      {"delete machine", [&] { return TavoDeleteMachine("", q16.c_str()); }},
      {"related machines", [&] { return TavoEnumRelMachine("", q16.c_str(), names, &count); }},
      {"queued job details", [&] { return TavoGetQueJobDetails("", 1, q16.c_str(), &rec); }},
      {"move from", [&] { return TavoMoveQueueJob("", 1, 0, q16.c_str(), ""); }},
      {"move to", [&] { return TavoMoveQueueJob("", 1, 0, "Q", q16.c_str()); }},
      {"control all jobs", [&] { return TavoControlAllJobs("", 0, 0, q16.c_str(), 0); }},
      {"queue rights, queue",
       [&] { return TavoGetQueueSecurity("", "REF", "U", 0, std::string(19, 'q').c_str(), &rights); }},
      {"queue rights, user", [&] { return TavoSetQueueSecurity("", "REF", user41.c_str(), 0, "Q", &rights); }},
      {"queue rights, reference", [&] { return TavoSetQueueSecurity("", q16.c_str(), "U", 0, "Q", &rights); }},
      {"user data", [&] { return TavoSetUserData("", "REF", user41.c_str(), 0, &rights, nullptr, nullptr); }},
      {"delete user data", [&] { return TavoDelUserData("", "REF", user41.c_str(), 0, 1, 0, 0); }},
      {"job daemon user", [&] { return TavoCheckDMUser("", std::string(44, 'u').c_str(), &result); }},
      {"file copy, source", [&] { return TavoCopyFile("", path257.c_str(), "/tmp/x"); }},
      {"file copy, destination", [&] { return TavoCopyFile("", "/tmp/x", path257.c_str()); }},
  };
  for (const Case& c : kCases) {
    // Counting connections is stricter than counting requests, as it also catches a session that
    // was opened and then dropped without a request.
    const int before = server_->connections();
    EXPECT_EQ(c.call(), 0x60000000u) << c.what;
    EXPECT_EQ(server_->connections(), before) << c.what << ": a refused name opened a session";
  }

  // Fifteen bytes fit and are sent as they stand.
  ASSERT_EQ(TavoDeleteJobQueue("", "W2LONGQUEUENAME"), 0u);
  auto reqs = server_->requests();
  ASSERT_FALSE(reqs.empty());
  // The request is the 15 bytes of the name and one terminator, 16 in all. One byte more, as in
  // the refused name of 16, would leave no room for the terminator.
  EXPECT_EQ(reqs.back().data, std::string("W2LONGQUEUENAME") + '\0');
}

}  // namespace
}  // namespace tvtest
