// Job submission: the THROWJOB2 body as the fake server receives it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/TAVO/tests/api_fixture.h"
#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/throw_request.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace tvtest {
namespace {

using common::DWORD;

// Puts the caller in the place of a running job: SetUp fills the process environment with a job's
// context, and the fake server takes each submission as job 0x1234. Sent() serves tests in which
// the server has got a single request by then.
class ThrowTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The answer's data is the job number's four bytes, which the call hands back through its last
    // argument. Tests that need a refusal or a broken answer replace this handler.
    server_->set_handler([](const FakeRequest&) {
      FakeReply r;
      DWORD job = 0x1234;
      r.data = Bytes(job);
      return r;
    });
    // The current job's number is read as hexadecimal: "1a" arrives as 0x1a in the body. MYEMPTY
    // is defined but empty, which expansion treats unlike a name that is not set: the one gives no
    // text, the other stays as typed.
    const char* vars[][2] = {{"_TAVO_CURJOBNO", "1a"},    {"_TAVO_ROOTJOBNO", "5"}, {"_TAVO_JOBBOXID", "3"},
                             {"_TAVO_LEVEL", "2"},        {"_TAVO_NOWATCH", "1"},   {"_TAVO_QUEUENAME", "QA"},
                             {"_TAVO_MACHINENAME", "M1"}, {"MYPARAM", "from-env"},  {"MYEMPTY", ""}};
    for (auto& v : vars) ::setenv(v[0], v[1], 1);
  }
  common::TVAPI_THROW_REQUEST Sent() {
    auto reqs = server_->requests();
    common::TVAPI_THROW_REQUEST body{};
    EXPECT_EQ(reqs.size(), 1u);
    // EXPECT does not end the function, so without this line back() would run on an empty list.
    // The caller gets a body of zeros instead.
    if (reqs.empty()) return body;
    EXPECT_EQ(reqs.back().header.RequestId, common::tvapi::THROWJOB2);
    EXPECT_EQ(reqs.back().data.size(), sizeof body);
    // The smaller of the two sizes is copied, so a body of the wrong length fails the check above
    // without a read past its end or a write past the struct.
    std::memcpy(&body, reqs.back().data.data(), std::min(sizeof body, reqs.back().data.size()));
    return body;
  }
};

// Reads by byte offset instead of by member, so a field that moved within the struct is noticed
// even when library and test share the header. memcpy asks for no alignment at that offset.
DWORD Word(const common::TVAPI_THROW_REQUEST& r, std::size_t offset) {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const char*>(&r) + offset, 4);
  return v;
}
// A field filled to its full width has no terminator; strnlen then ends the text at width instead
// of running into the next field.
std::string Text(const common::TVAPI_THROW_REQUEST& r, std::size_t offset, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(&r) + offset;
  return std::string(p, strnlen(p, width));
}

// With neither queue nor server named, the job counts as a local child. Its body mixes three
// sources: the job context from the environment, the settings in info, and the process's own id,
// folder and variables.
TEST_F(ThrowTest, LocalChildCarriesTheJobContextFieldByField) {
  THROWINFO info{};
  info.dwSize = sizeof info;
  info.dwPriority = TAVO_PRIORITY_HIGH;
  info.dwStdoutMode = TAVO_STDOUT_OUTPUT;
  std::strcpy(info.szCommand, "/bin/sh");
  std::strcpy(info.szParameters, "-c %MYPARAM% %UNDEFINED%");
  info.dwOriginRef = 9;
  info.dwTimeLimit = 60;
  info.wStartMethod = 2;
  info.dwSecondLimit = 77;
  info.dwOptionValue = 1;
  std::strcpy(info.szStdoutFile, "/tmp/out.txt");
  DWORD job = 0;
  ASSERT_EQ(TavoThrowJobEx("", &info, &job), 0u);
  EXPECT_EQ(job, 0x1234u);
  common::TVAPI_THROW_REQUEST r = Sent();
  EXPECT_EQ(server_->requests()[0].header.Mode, 0u);

  struct WordCase {
    std::size_t offset;
    DWORD value;
  };
  // Offsets count bytes from the start of the body. The current job's 0x1a is expected twice, at 0
  // and 8, and the caller's process id at 36; 1996, 2000 and 2012 hold the 9, 60 and 77 set in
  // info.
  const WordCase kWords[] = {
      {0, 0x1a}, {4, 5},     {8, 0x1a},  {12, 3},   {16, 1},
      {20, 1},   {24, 0},    {28, 1},    {32, 2},   {36, static_cast<DWORD>(::getpid())},
      {40, 0},   {44, 0},    {48, 0},    {52, 0},   {56, 2},
      {60, 1},   {64, 0},    {1984, 2},  {1988, 0}, {1992, 1},
      {1996, 9}, {2000, 60}, {2012, 77}, {2016, 1},
  };
  for (const WordCase& c : kWords) EXPECT_EQ(Word(r, c.offset), c.value) << "offset " << c.offset;
  EXPECT_EQ(r.StartMethod, 2u);

  struct TextCase {
    std::size_t offset, width;
    std::string value;
  };
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The fields lie without gaps: 592 + 41 = 633, 633 + 16 = 649, and so on to 1469, where the
  // environment file's name of 515 bytes leads up to the word at 1984. The user name is compared
  // with its own upper-case form, so the test holds for whichever user runs it.
  const TextCase kTexts[] = {
      {592, 41, platform::UpperAscii(std::string(common::FieldText(r.UserName)))},
      {633, 16, "M1"},
      {649, 16, "QA"},
      {665, 33, "sh"},
      {698, 257, "/bin/sh"},
      {955, 257, "-c from-env %UNDEFINED%"},
      {1212, 257, cwd},
      {2362, 258, "/tmp/out.txt"},
  };
  for (const TextCase& c : kTexts) {
    EXPECT_EQ(Text(r, c.offset, c.width), c.value) << "offset " << c.offset;
  }
  std::string env_file = Text(r, 1469, 515);
  // rfind with position 0 matches at the very start or not at all, so this checks the prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(env_file.rfind(install_dir() + "/TEMP/_EV", 0), 0u) << env_file;
  std::string saved = ReadFile(env_file);
  // The appended zero byte makes the match end where the value ends; a longer value beginning with
  // from-env would not pass.
  EXPECT_NE(saved.find(std::string("MYPARAM=from-env") + '\0'), std::string::npos);
  EXPECT_EQ(saved.substr(saved.size() - 3), std::string(3, '\0'));  // last entry, block end, extra
  // The engine's reader takes each variable back as the caller had it.
  const std::vector<std::string> back = jobenv::DecodeEnvironmentFile(saved);
  for (const char* entry : {"MYPARAM=from-env", "MYEMPTY=", "_TAVO_QUEUENAME=QA", "_TAVO_LEVEL=2"})
    EXPECT_NE(std::find(back.begin(), back.end(), entry), back.end()) << entry;
  // Equal counts show that no variable was dropped or added on the way, which the four names
  // looked up above could not show.
  std::size_t count = 0;
  for (char** e = environ; *e != nullptr; ++e) ++count;
  EXPECT_EQ(back.size(), count);
}

// A variable whose value has in CP932 only a look-alike's code (WAVE DASH
// as ～) would reach the job changed: the submission that carries the
// environment is refused and nothing is sent; with ～ itself it goes.
TEST_F(ThrowTest, AVariableThatWouldReachTheJobChangedIsRefused) {
  THROWINFO info{};
  info.dwSize = sizeof info;
  std::strcpy(info.szCommand, "/bin/true");
  DWORD job = 0;
  ::setenv("REPORT_DIR", reinterpret_cast<const char*>(u8"/tmp/\u301C"), 1);
  EXPECT_EQ(TavoThrowJobEx("", &info, &job), platform::ERROR_NO_UNICODE_TRANSLATION);
  // The refused call must leave the request list empty for a second reason: Sent() below expects
  // exactly one request, the one of the accepted call.
  EXPECT_TRUE(server_->requests().empty());
  ::setenv("REPORT_DIR", reinterpret_cast<const char*>(u8"/tmp/\uFF5E"), 1);
  EXPECT_EQ(TavoThrowJobEx("", &info, &job), 0u);
  std::string saved = ReadFile(Text(Sent(), 1469, 515));
  // The file holds CP932, not the caller's UTF-8: U+FF5E is stored as the two bytes 81 60.
  EXPECT_NE(saved.find(std::string("REPORT_DIR=/tmp/\x81\x60") + '\0'), std::string::npos);
  ::unsetenv("REPORT_DIR");
}

TEST_F(ThrowTest, NamedQueueAndRemoteTargetLeaveTheChildContextOut) {
  struct Case {
    const char* server;
    const char* queue;
    DWORD parent, root, in_job;
  };
  const Case kCases[] = {
      {"", "Q9", 0x1a, 5, 0},      // a queue named: no local child
      {"127.0.0.1", "", 0, 0, 1},  // another server: job numbers cleared
  };
  for (const Case& c : kCases) {
    server_->set_handler([](const FakeRequest&) {
      FakeReply r;
      r.data = Bytes(DWORD{1});
      return r;
    });
    THROWINFO_V2 info{};
    info.dwSize = sizeof info;
    std::strcpy(info.szQueueName, c.queue);
    std::strcpy(info.szCommand, "run");
    DWORD job = 0;
    // Requests pile up over the cases, so each case counts from what was there before it; Sent()
    // would fail in the second one.
    auto before = server_->requests().size();
    ASSERT_EQ(TavoThrowJob(c.server, &info, &job), 0u) << c.server;
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    common::TVAPI_THROW_REQUEST r{};
    std::memcpy(&r, reqs.back().data.data(), sizeof r);
    EXPECT_EQ(r.ParentJobNo, c.parent) << c.server;
    EXPECT_EQ(r.RootJobNo, c.root) << c.server;
    EXPECT_EQ(r.InJob, c.in_job) << c.server;
    // The environment file and the work folder belong to the local child's context, so both fields
    // stay empty in either case.
    EXPECT_EQ(r.EnvFile[0], '\0');
    EXPECT_EQ(r.WorkFolder[0], '\0');
    EXPECT_STREQ(r.Command, "run");  // sent as given
    EXPECT_STREQ(r.BusinessName, "run");
  }
}

TEST_F(ThrowTest, VersionPlacesAndRecordChecks) {
  THROWINFO_V3 v3{};
  v3.dwSize = sizeof v3;
  std::strcpy(v3.szQueueName, "Q");
  std::strcpy(v3.szCommand, "job.jnt");
  std::strcpy(v3.szStdoutFile, "/tmp/v3.txt");
  v3.dwSecondLimit = 5;
  DWORD job = 0;
  ASSERT_EQ(TavoThrowJob("", &v3, &job), 0u);
  common::TVAPI_THROW_REQUEST r = Sent();
  EXPECT_STREQ(r.StdoutFile, "/tmp/v3.txt");
  EXPECT_EQ(r.SecondLimit, 5u);
  // The V3 record was given no start method, and the body must carry 0 for it instead of stray
  // bytes.
  EXPECT_EQ(r.StartMethod, 0u);
  EXPECT_EQ(r.JobType, 2u);  // a job-net file

  THROWINFO info{};
  info.dwSize = sizeof info;
  std::strcpy(info.szQueueName, "Q");
  std::strcpy(info.szCommand, "%MYEMPTY%");
  // %MYEMPTY% expands to nothing, which leaves no command to run and gives an error of its own. An
  // undefined name would have stayed in the text.
  EXPECT_EQ(TavoThrowJob("", &info, &job), 0x60000042u);
  // A null record and a null place for the job number are both refused with the parameter error.
  EXPECT_EQ(TavoThrowJob("", nullptr, &job), 0x60000000u);
  EXPECT_EQ(TavoThrowJob("", &info, nullptr), 0x60000000u);
}

// SetUp's environment still says job 0x1a, root 5 and machine M1. The record's 40, 41 and MX must
// win over it, since the long form takes the context from its caller.
TEST_F(ThrowTest, LongFormTakesItsOwnContext) {
  THROWINFOEX info{};
  info.dwSize = sizeof info;
  std::strcpy(info.szQueueName, "Q");
  std::strcpy(info.szCommand, "/bin/true");
  info.dwParentJobNo = 40;
  info.dwRootJobNo = 41;
  info.dwJobType = 1;
  // 130 is two more than Boxes1 holds, so the list has to run on into Boxes2: index 127 (value
  // 1127) is the last of the first part, index 128 (value 1128) the first of the second.
  info.dwBoxCount = 130;
  info.dwInJob = 1;
  std::strcpy(info.szMachineName, "MX");
  info.dwExclusive = 1;
  info.dwExclusiveCount = 1;
  std::strcpy(info.szExclusive[0], "LOCK1");
  std::strcpy(info.szStdoutFile, "/tmp/long.txt");
  DWORD boxes[130];
  for (DWORD i = 0; i < 130; ++i) boxes[i] = 1000 + i;
  DWORD job = 0;
  // The record carries only the number of boxes; their list must be handed over by
  // TavoSetExecutedBoxes before the submission. The refused call sends nothing, as the single
  // request counted below confirms.
  EXPECT_EQ(TavoThrowJobJS("", &info, &job), 0x60000000u);  // boxes not given yet
  ASSERT_EQ(TavoSetExecutedBoxes(130, boxes), 0u);
  ASSERT_EQ(TavoThrowJobJS("", &info, &job), 0u);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Mode tells the two forms apart: 1 for the long form, 0 for the short form in the first test.
  EXPECT_EQ(reqs[0].header.Mode, 1u);
  common::TVAPI_THROW_REQUEST r{};
  std::memcpy(&r, reqs[0].data.data(), sizeof r);
  EXPECT_EQ(r.ParentJobNo, 40u);
  EXPECT_EQ(r.RootJobNo, 41u);
  EXPECT_EQ(r.JobType, 1u);
  EXPECT_EQ(r.InJob, 1u);
  EXPECT_EQ(r.BoxCount, 130u);
  EXPECT_EQ(r.Boxes1[0], 1000u);
  EXPECT_EQ(r.Boxes1[127], 1127u);
  EXPECT_EQ(r.Boxes2[0], 1128u);
  EXPECT_EQ(r.Boxes2[1], 1129u);
  EXPECT_STREQ(r.MachineName, "MX");
  EXPECT_STREQ(r.ExclusiveNames[0], "LOCK1");
  EXPECT_STREQ(r.StdoutFile, "/tmp/long.txt");
  EXPECT_EQ(common::FieldText(reqs[0].sub.UserName), common::FieldText(r.UserName));
}

// The environment file cannot be written because its disk is full: the
// submission fails with the system error 112, the part written is
// removed, and an error entry names the file.
class ThrowOnAFullDiskTest : public ThrowTest {
 protected:
  std::string ExtraIni() override { return "[WRITE]\nWriteCount=0\nWriteInterval=0\n"; }
};

TEST_F(ThrowOnAFullDiskTest, TheSubmissionSaysItAndTheEventLogNamesTheFile) {
  const std::string temp = install_dir() + "/TEMP";
  ::mkdir(temp.c_str(), 01777);
  // The lambda reports through its return value: 0 for success, 1 for a wrong error code, 2 for a
  // file left behind. Results from 100 up mean that the small file system could not be set up, and
  // the test stops there.
  int rc = InSmallTmpfs(temp, "64k", [&] {
    FillDisk(temp + "/filler");
    THROWINFO info{};
    info.dwSize = sizeof info;
    std::strcpy(info.szCommand, "/bin/true");
    DWORD job = 0;
    DWORD r = TavoThrowJobEx("", &info, &job);
    // System errors come back on top of 0x61000000: 112 is 0x70, hence 0x61000070.
    if (r != 0x61000070u) return 1;
    int left = 0;
    if (DIR* d = ::opendir(temp.c_str())) {
      while (dirent* e = ::readdir(d)) left += std::strncmp(e->d_name, "_EV", 3) == 0;
      ::closedir(d);
    }
    return left == 0 ? 0 : 2;
  });
  ASSERT_LT(rc, 100) << "no small tmpfs here (needs root)";
  EXPECT_NE(rc, 1) << "the submission did not fail with 0x61000070";
  EXPECT_NE(rc, 2) << "the part written was left in TEMP";
  EXPECT_TRUE(server_->requests().empty()) << "nothing was sent";
  platform::EventLogReader log;
  ASSERT_EQ(log.Open("", "Application"), 0u);
  platform::EventRecord rec;
  bool named = false;
  while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
    // Other entries may stand in the same log, so those with another id or another number of
    // strings are passed over before strings[2] and strings[3] are touched.
    if (rec.event_id != 0xE0000514u || rec.strings.size() != 4) continue;
    // strings[2] is the system error in decimal, strings[3] the path of the environment file. With
    // several matching entries the last one decides.
    named = rec.strings[2] == "112" && rec.strings[3].rfind(temp + "/_EV", 0) == 0;
  }
  EXPECT_TRUE(named) << "no error entry names the environment file";
}

// The library's own environment file exists only for a submission that
// took: none is written beside a long form's own, and one written for a
// call the server refuses is removed again.
TEST_F(ThrowTest, EnvironmentFilesAreNotLeftBehind) {
  // A TEMP folder that cannot be opened counts as holding no files, so the comparison also works
  // before the folder exists.
  auto env_files = [&] {
    int n = 0;
    std::string temp = install_dir() + "/TEMP";
    if (DIR* d = ::opendir(temp.c_str())) {
      while (dirent* e = ::readdir(d)) n += std::strncmp(e->d_name, "_EV", 3) == 0;
      ::closedir(d);
    }
    return n;
  };
  struct Case {
    const char* name;
    bool long_form;
    DWORD answer;
  };
  // The first case is accepted by the server and still must add no file; the other two are
  // refused, so a file written for the call has to be gone when it returns.
  const Case kCases[] = {
      {"long form of a job without a queue", true, 0},
      {"refused short form", false, 0x60000008},
      {"refused long form", true, 0x60000008},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->set_handler([&](const FakeRequest&) {
      FakeReply r;
      r.error = c.answer;
      DWORD job = 0x77;
      if (c.answer == 0) r.data = Bytes(job);
      return r;
    });
    int before = env_files();
    DWORD job = 0;
    DWORD e;
    if (c.long_form) {
      THROWINFOEX info{};
      info.dwSize = sizeof info;
      std::strcpy(info.szCommand, "/bin/true");
      e = TavoThrowJobJS("", &info, &job);
    } else {
      THROWINFO info{};
      info.dwSize = sizeof info;
      std::strcpy(info.szCommand, "/bin/true");
      e = TavoThrowJob("", &info, &job);
    }
    EXPECT_EQ(e, c.answer);
    EXPECT_EQ(env_files(), before);
  }
}

// A connection that fails after the server took the whole request may
// hide a queued job: the call still fails with 0x60000002, but says that
// the request arrived (and the number when the answer carried it), and the
// environment file the job reads stays. Before the request left, nothing
// can be queued and the file goes.
TEST_F(ThrowTest, ALostAnswerIsToldApartAndKeepsTheEnvironmentFile) {
  // Returns names instead of a number, so that the test can tell the file a case added from older
  // ones and delete just that.
  auto env_files = [&] {
    std::vector<std::string> out;
    if (DIR* d = ::opendir((install_dir() + "/TEMP").c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "_EV", 3) == 0) out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  };
  struct Case {
    const char* name;
    FakeReply::Kind kind;
    DWORD error;
    DWORD delivered;
    DWORD job_no;  // the number the call can still tell
  };
  // A refusal also comes after the server read the request, yet counts as not delivered: the
  // answer itself says that no job was queued. In the cut answer the number 0x55 arrives before
  // the connection ends, so it can still be told.
  const Case kCases[] = {
      {"closed without an answer", FakeReply::Kind::kClose, 0x60000002, 1, 0},
      {"closed inside the header", FakeReply::Kind::kCloseInHeader, 0x60000002, 1, 0},
      {"answer cut after the number", FakeReply::Kind::kShortData, 0x60000002, 1, 0x55},
      {"refused", FakeReply::Kind::kNormal, 0x60000008, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->set_handler([&](const FakeRequest&) {
      FakeReply r;
      r.kind = c.kind;
      r.error = c.kind == FakeReply::Kind::kNormal ? c.error : 0;
      DWORD job = 0x55;
      r.data = Bytes(job) + (c.kind == FakeReply::Kind::kShortData ? std::string(8, 'x') : "");
      return r;
    });
    std::vector<std::string> before = env_files();
    THROWINFO info{};
    info.dwSize = sizeof info;
    std::strcpy(info.szCommand, "/bin/true");
    DWORD job = 0;
    EXPECT_EQ(TavoThrowJob("", &info, &job), c.error);
    // The caller's job number stays 0 even where 0x55 was received; after a failed call only
    // TavoGetLastThrowDelivery tells it.
    EXPECT_EQ(job, 0u);
    // Starting from 7 shows that the call writes the 0 itself when no number is known.
    DWORD told = 7;
    EXPECT_EQ(TavoGetLastThrowDelivery(&told), c.delivered);
    EXPECT_EQ(told, c.job_no);
    std::vector<std::string> after = env_files();
    // delivered doubles as the number of files that must stay: one when a job may be waiting to
    // read it, none after a refusal.
    EXPECT_EQ(after.size(), before.size() + c.delivered) << "the job's environment file";
    for (const std::string& f : after)
      if (std::find(before.begin(), before.end(), f) == before.end()) ::unlink((install_dir() + "/TEMP/" + f).c_str());
  }
  // No server at all: nothing left.
  WriteFile(install_dir() + "/TAVO.INI", "[TAVOSocket]\nPort=1\n");
  // Taken anew after the cases. With the port changed to 1 the connection fails before a request
  // leaves, so the count must not grow.
  std::size_t before = env_files().size();
  THROWINFO info{};
  info.dwSize = sizeof info;
  std::strcpy(info.szCommand, "/bin/true");
  DWORD job = 0;
  EXPECT_EQ(TavoThrowJob("", &info, &job), 0x60000002u);
  EXPECT_EQ(TavoGetLastThrowDelivery(nullptr), 0u);
  EXPECT_EQ(env_files().size(), before);
}

}  // namespace
}  // namespace tvtest
