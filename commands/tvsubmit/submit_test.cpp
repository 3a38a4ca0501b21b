#include "commands/tvsubmit/submit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/TAVO/tests/api_fixture.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/names.h"
#include "libs/common/records/throw_request.h"
#include "platform/ini/ini.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace {

using namespace tvsubmit;
using tvcmdtest::U8;

struct ParseCase {
  const char* name;
  const char* line;
  const char* env;  // second pass, null: none
  DWORD result;
  // Fields after both passes (checked when result is 0).
  const char* queue = "";
  int priority = -1;
  DWORD mode = 0;
  const char* file = "";
  const char* work = "";
  DWORD limit = 0;
  int kidou = 0;
  const char* job = "";
  const char* params = "";
  bool no_wait = false;
};

const ParseCase kParseCases[] = {
    {"first queue counts", "/Q:A /Q:B job", nullptr, 0, "A", -1, 0, "", "", 0, 0, "job"},
    {"command line wins over the environment", "/Q:A job", "/Q:C", 0, "A", -1, 0, "", "", 0, 0, "job"},
    {"environment /KIDOU: overrides", "/KIDOU:L job", "/K:S", 0, "", -1, 0, "", "", 0, 1, "job"},
    {"options after the job are parameters", "job /NOWAIT x", nullptr, 0, "", -1, 0, "", "", 0, 0, "job", "/NOWAIT x"},
    {"parameters verbatim", "j  \"a b\"\t c", nullptr, 0, "", -1, 0, "", "", 0, 0, "j", " \"a b\"\t c"},
    {"/N and /nowait", "/n /nowait job", nullptr, 0, "", -1, 0, "", "", 0, 0, "job", "", true},
    {"/NOWAIT:1", "/NOWAIT:1 job", nullptr, kOptionError},
    {"/NOW", "/NOW job", nullptr, kOptionError},
    {"/? with a job", "/? job", nullptr, kOptionError},
    {"later priority not examined", "/PRIORITY:HIGH /PRIORITY:XYZ job", nullptr, 0, "", 1, 0, "", "", 0, 0, "job"},
    {"bad priority", "/PRIORITY:XYZ job", nullptr, kOptionError},
    {"priority letter", "/p:i job", nullptr, 0, "", 3, 0, "", "", 0, 0, "job"},
    {"limit at its maximum", "/LIMIT:60059 job", nullptr, 0, "", -1, 0, "", "", 60059, 0, "job"},
    {"limit too large", "/LIMIT:60060 job", nullptr, kOptionError},
    {"negative limit", "/LIMIT:-1 job", nullptr, kOptionError},
    {"limit 0 lets a later one count", "/L:0 /L:5 job", nullptr, 0, "", -1, 0, "", "", 5, 0, "job"},
    {"only the first limit counts", "/L:5 /L:7 job", nullptr, 0, "", -1, 0, "", "", 5, 0, "job"},
    {"work folder gets a backslash", "/WORK:C:\\temp job", nullptr, 0, "", -1, 0, "", "C:\\temp\\", 0, 0, "job"},
    {"work folder kept", "/W:C:\\temp\\ job", nullptr, 0, "", -1, 0, "", "C:\\temp\\", 0, 0, "job"},
    {"/OUTPUT alone", "/OUTPUT job", nullptr, 0, "", -1, 1, "", "", 0, 0, "job"},
    {"/OUTPUT: empty", "/OUTPUT: job", nullptr, 0, "", -1, 1, "", "", 0, 0, "job"},
    {"first of /OUTPUT and /APPEND", "/OUTPUT:out.txt /APPEND job", nullptr, 0, "", -1, 3, "out.txt", "", 0, 0, "job"},
    {"/APPEND with a file", "/A:x.log job", nullptr, 0, "", -1, 4, "x.log", "", 0, 0, "job"},
    {"/CODE:, has no file", "/CODE:, job", nullptr, kOptionError},
    {"job name in the environment", "job", "other", kOptionError},
    {"no job", "/Q:A", nullptr, kNoJobName},
    {"empty job name", "\"\" x", nullptr, kNoJobName},
    {"unknown /KIDOU", "/KIDOU:X job", nullptr, kOptionError},
    {"/KIDOU without a value", "/KIDOU:S /KIDOU job", nullptr, 0, "", -1, 0, "", "", 0, 0, "job"},
    {"queue too long", "/Q:ABCDEFGHIJKLMNOP job", nullptr, kOptionError},
    {"value needed", "/QUEUE job", nullptr, kOptionError},
    {"absolute program path is the job", "/bin/echo hi", nullptr, 0, "", -1, 0, "", "", 0, 0, "/bin/echo", "hi"},
    {"value may hold colons", "/W:/tmp/a:b job", nullptr, 0, "", -1, 0, "", "/tmp/a:b\\", 0, 0, "job"},
};

// The memory check's figures come from the kernel's text; anything
// unexpected in it leaves the check out rather than refusing jobs.
TEST(SubmitMeminfoTest, Table) {
  const std::string kReal =
      "MemTotal:       24682124 kB\nMemFree:         9260000 kB\n"
      "MemAvailable:   16000000 kB\nBuffers:          100000 kB\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::uint64_t avail, total;
  };
  const Case kCases[] = {
      {"the kernel's lines", kReal, true, 16000000ull * 1024, 24682124ull * 1024},
      {"in another order", "MemAvailable: 5 kB\nMemTotal: 7 kB\n", true, 5120, 7168},
      {"cut after the last digit", "MemTotal: 7 kB\nMemAvailable: 5", false, 0, 0},
      {"no MemAvailable (an old kernel)", "MemTotal: 7 kB\nMemFree: 5 kB\n", false, 0, 0},
      {"a name only inside a line", "XMemTotal: 7 kB\nMemAvailable: 5 kB\n", false, 0, 0},
      {"no number", "MemTotal: kB\nMemAvailable: 5 kB\n", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::uint64_t avail = 1, total = 1;
    ASSERT_EQ(ParseMeminfo(c.text, &avail, &total), c.ok);
    if (c.ok) {
      EXPECT_EQ(avail, c.avail);
      EXPECT_EQ(total, c.total);
    } else {
      EXPECT_EQ(avail, 1u);
      EXPECT_EQ(total, 1u);
    }
  }
}

TEST(SubmitOptionsTest, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    Options opt;
    ThrowInfo info;
    InitThrowInfo(&info);
    DWORD rc = ParseOptions(c.line, false, &opt, &info);
    if (rc == 0 && c.env != nullptr) rc = ParseOptions(c.env, true, &opt, &info);
    ASSERT_EQ(rc, c.result);
    if (rc != 0) continue;
    EXPECT_EQ(common::FieldText(info.queue), c.queue);
    EXPECT_EQ(info.priority, c.priority);
    EXPECT_EQ(info.stdout_mode, c.mode);
    EXPECT_EQ(common::FieldText(info.stdout_file), c.file);
    EXPECT_EQ(common::FieldText(info.work_folder), c.work);
    EXPECT_EQ(info.time_limit, c.limit);
    EXPECT_EQ(info.start_method, c.kidou);
    EXPECT_EQ(common::FieldText(info.job), c.job);
    EXPECT_EQ(common::FieldText(info.parameters), c.params);
    EXPECT_EQ(opt.no_wait, c.no_wait);
  }
  // /CODE: pieces: empty ones skipped, a later /CODE: replaces the first file
  // and the second only when it names one.
  Options opt;
  ThrowInfo info;
  InitThrowInfo(&info);
  ASSERT_EQ(ParseOptions("/CODE:a.txt,b.txt /C:,c.txt,,d job", false, &opt, &info), 0u);
  EXPECT_EQ(opt.code_file1, "c.txt");
  EXPECT_EQ(opt.code_file2, "d");
  ASSERT_EQ(ParseOptions("/C:e.txt", true, &opt, &info), 0u);
  EXPECT_EQ(opt.code_file1, "e.txt");
  EXPECT_EQ(opt.code_file2, "d");
}

// A fake client library: the submission's result and the results of the
// wait calls in order (the last one repeats).
class FakeApi {
 public:
  DWORD throw_result = 0;
  DWORD job_no = 42;
  std::vector<DWORD> waits = {0};
  std::int32_t exit_code = 0;
  DWORD status = 1;  // the state the job ended in
  // What queue_closed answers call by call (the last one repeats); empty:
  // no such function.
  std::vector<bool> closed;
  std::size_t closed_calls = 0;
  // The same for held_at_restart.
  std::vector<bool> held;
  std::size_t held_calls = 0;
  std::string env_options;
  std::string install_folder;
  std::uint64_t avail = 1ull << 30, total = 4ull << 30;
  int memory_calls = 0;

  std::string out;
  std::string err;
  std::vector<DWORD> sleeps;
  std::uint64_t clock_ms = 0;  // moves with the sleeps
  std::size_t wait_calls = 0;
  int short_left = 1;
  ThrowInfo submitted{};
  const char* server_seen = "unset";
  int delivered = -1;  // what throw_delivered tells: -1 no such function
  DWORD delivered_no = 0;

  Api Make() {
    Api a;
    a.get_product_key = [](std::string*) -> DWORD { return 2; };
    a.throw_job = [this](const char* server, ThrowInfo* info, DWORD* job) -> DWORD {
      server_seen = server;
      submitted = *info;
      if (throw_result == 0) *job = job_no;
      return throw_result;
    };
    if (delivered >= 0) {
      a.throw_delivered = [this](DWORD* job) {
        *job = delivered_no;
        return delivered == 1;
      };
    }
    a.suite_setting = [this](const char* section, const char* key, DWORD def, DWORD* value) {
      if (install_folder.empty()) return false;
      platform::IniFile ini;
      *value = ini.Load(install_folder + "/TAVO.INI") == 0 ? ini.GetInt(section, key, static_cast<int>(def)) : def;
      return true;
    };
    a.wait_job = [this](const char*, std::int32_t job, JobInfo* info, DWORD timeout) -> DWORD {
      EXPECT_EQ(job, static_cast<std::int32_t>(job_no));
      // The first round is short, and so are the rounds for a while after
      // a failed one (the service may have started again, holding the job)
      // until the job is found held.
      EXPECT_EQ(timeout, short_left > 0 ? 200u : 60000u);
      EXPECT_EQ(info->size, 1272u);
      DWORD rc = waits[std::min(wait_calls, waits.size() - 1)];
      ++wait_calls;
      if (rc == 0x6000000C) {
        if (short_left > 0) --short_left;
      } else if (rc != 0) {
        short_left = 25;
      }
      if (rc == 0) {
        info->exit_code = exit_code;
        info->status = status;
      }
      return rc;
    };
    if (!closed.empty()) {
      a.queue_closed = [this](const char*, std::int32_t job, std::string* queue) {
        EXPECT_EQ(job, static_cast<std::int32_t>(job_no));
        *queue = "NIGHT";
        return closed[std::min(closed_calls++, closed.size() - 1)];
      };
    }
    if (!held.empty()) {
      a.held_at_restart = [this](const char*, std::int32_t job, std::string* queue) {
        EXPECT_EQ(job, static_cast<std::int32_t>(job_no));
        *queue = "NIGHT";
        const bool h = held[std::min(held_calls++, held.size() - 1)];
        if (h) short_left = 0;
        return h;
      };
    }
    a.current_job = [](std::int32_t*) -> DWORD { return 0x6000000B; };
    a.job_status = [](std::int32_t, JobInfo*) -> DWORD { return 0x60000000; };
    a.sleep = [this](DWORD ms) {
      sleeps.push_back(ms);
      clock_ms += ms;
    };
    a.now_ms = [this] { return clock_ms; };
    a.current_folder = [] { return std::string("/home/u"); };
    a.memory = [this](std::uint64_t* av, std::uint64_t* tot) {
      ++memory_calls;
      *av = avail;
      *tot = total;
      return true;
    };
    a.getenv = [this](const char* name) { return std::string(name) == "TVSUBMIT_OPT" ? env_options : std::string(); };
    a.print = [this](std::string_view t) { out += t; };
    a.print_error = [this](std::string_view t) { err += t; };
    return a;
  }
};

DWORD RunWith(FakeApi& fake, std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (auto& a : args) argv.push_back(a.data());
  return Run(static_cast<int>(argv.size()), argv.data(), fake.Make());
}

class SubmitRunTest : public tvtest::MachineRootTest {};

TEST_F(SubmitRunTest, ResultsOfSubmissionAndWait) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    DWORD throw_result;
    std::vector<DWORD> waits;
    std::int32_t exit_code;
    DWORD result;
    const char* out;  // CP932
    std::size_t wait_calls;
  };
  const Case kCases[] = {
      {"job's exit code", {"job"}, 0, {0}, 3, 3, "", 1},
      {"negative exit code", {"job"}, 0, {0}, -5, 0xFFFFFFFBu, "", 1},
      {"no wait", {"/N", "job"}, 0, {0}, 3, 0, "", 0},
      {"no wait, verbose", {"/N", "/V", "job"}, 0, {0}, 3, 0, "42\r\n", 0},
      {"no wait, detail", {"/N", "/D", "job"}, 0, {0}, 3, 42, "", 0},
      {"detail with exit code 0", {"/D", "job"}, 0, {0}, 0, 42, "", 1},
      {"detail with exit code 3", {"/D", "job"}, 0, {0}, 3, 3, "", 1},
      {"still running never gives up", {"job"}, 0, {0x6000000C, 0x6000000C, 0x6000000C, 0}, 7, 7, "", 4},
      {"unreachable server",
       {"job"},
       0x60000002,
       {0},
       0,
       0x60000002,
       "ジョブ投入時にTAVOサーバと接続に失敗しました。(エラーコード:60000002)\r\n",
       0},
      {"user refused",
       {"job"},
       0x60000004,
       {0},
       0,
       0x60000004,
       "現在のユーザにTAVO利用権がありません。(エラーコード:60000004)\r\n",
       0},
      {"missing queue",
       {"/Q:NOQ", "job"},
       0x60000007,
       {0},
       0,
       0x60000007,
       "投入先のジョブキューがありません。(エラーコード:60000007)\r\n",
       0},
      {"full disk of the environment file",
       {"job"},
       0x61000070,
       {0},
       0,
       0x61000070,
       "ディスクに空きがないため、ジョブ投入用の環境ファイル(インストールフォルダのTEMP)を書き込めませんでした。"
       "(エラーコード:61000070)\r\n",
       0},
      {"full disk of the queue's folder",
       {"job"},
       0x00000070,
       {0},
       0,
       0x00000070,
       "ディスクに空きがないため、TAVOサーバのジョブキューのフォルダにジョブを書き込めませんでした。"
       "(エラーコード:00000070)\r\n",
       0},
      {"other refusal",
       {"job"},
       0x60000099,
       {0},
       0,
       0x60000099,
       "ジョブが投入できませんでした。(エラーコード:60000099)\r\n",
       0},
      {"wait loses the service for good: tried for 5 minutes",
       {"job"},
       0,
       {0x60000002},
       0,
       0x60000002,
       "ジョブ終了待ち時にTAVOサーバと接続に失敗しました。(エラーコード:60000002)\r\n",
       301},
      {"wait recovers", {"job"}, 0, {0x60000002, 0x60000002, 0}, 9, 9, "", 3},
      {"job vanished",
       {"job"},
       0,
       {0x6000000A},
       0,
       0x6000000A,
       "投入したジョブがありません。(エラーコード:6000000a)\r\n",
       6},
      {"option error",
       {"/X", "job"},
       0,
       {0},
       0,
       kOptionError,
       "オプションの指定が違います。(エラーコード:20000001)\r\n",
       0},
      {"no job", {"/Q:A"}, 0, {0}, 0, kNoJobName, "ジョブが指定されていません。(エラーコード:20000009)\r\n", 0},
      {"no argument", {}, 0, {0}, 0, kUsage, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeApi fake;
    fake.throw_result = c.throw_result;
    fake.waits = c.waits;
    fake.exit_code = c.exit_code;
    EXPECT_EQ(RunWith(fake, c.args), c.result);
    EXPECT_EQ(fake.out, c.out);
    EXPECT_EQ(fake.wait_calls, c.wait_calls);
  }
}

// A waiting command rides over a restart of the service: a lost connection
// is tried again at the retry interval for 5 minutes (or the settings' own
// longer span), other failures only as often as the settings say; no
// retries at all when the settings say none.
TEST_F(SubmitRunTest, AWaitRidesOverARestartOfTheService) {
  struct Case {
    const char* name;
    const char* ini;  // TAVO.INI's [TVSUBMIT], "" for the defaults
    DWORD outage;     // failed waits before the service answers again
    DWORD failure;
    DWORD result;
    std::size_t wait_calls;
  } const kCases[] = {
      {"back after 2 minutes", "", 120, 0x60000002, 7, 122},
      {"back after 4 minutes 59", "", 299, 0x60000002, 7, 301},
      {"not back in 5 minutes", "", 400, 0x60000002, 0x60000002, 302},
      {"a longer span of the settings", "TvsubmitRetryCount=60\r\nTvsubmitRetryInterval=10000\r\n", 55, 0x60000002, 7,
       57},
      {"no retries", "TvsubmitRetryCount=0\r\n", 3, 0x60000002, 0x60000002, 2},
      {"another failure", "", 10, 0x6000000A, 0x6000000A, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeApi fake;
    fake.install_folder = install_dir();
    tvtest::WriteFile(install_dir() + "/TAVO.INI", std::string("[TVSUBMIT]\r\n") + c.ini);
    fake.waits = {0x6000000C};
    for (DWORD i = 0; i < c.outage; ++i) fake.waits.push_back(c.failure);
    fake.waits.push_back(0);
    fake.exit_code = 7;
    EXPECT_EQ(RunWith(fake, {"job"}), c.result);
    EXPECT_EQ(fake.wait_calls, c.wait_calls);
  }
}

// A connection lost after the server took the request: the job may be
// queued, and the command says so (with the number when it is known)
// instead of reporting a failed connection.
TEST_F(SubmitRunTest, ALostAnswerSaysTheJobMayBeQueued) {
  struct Case {
    int delivered;
    DWORD number;
    const char* out;  // CP932
  };
  const Case kCases[] = {
      {0, 0, "ジョブ投入時にTAVOサーバと接続に失敗しました。(エラーコード:60000002)\r\n"},
      {1, 0,
       "ジョブ投入要求の送信後にTAVOサーバからの応答が失われました。ジョブは投入されている可能性があります。"
       "(エラーコード:60000002)\r\n"},
      {1, 77,
       "ジョブ投入要求の送信後にTAVOサーバからの応答が失われました。ジョブは投入されている可能性があります"
       "(ジョブ番号:77)。(エラーコード:60000002)\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    FakeApi fake;
    fake.throw_result = 0x60000002;
    fake.delivered = c.delivered;
    fake.delivered_no = c.number;
    EXPECT_EQ(RunWith(fake, {"/V", "job"}), 0x60000002u);
    EXPECT_EQ(fake.out, c.out);
    EXPECT_EQ(fake.wait_calls, 0u);
  }
}

TEST_F(SubmitRunTest, RetrySettingsPausesAndRecord) {
  FakeApi fake;
  fake.install_folder = install_dir();
  tvtest::WriteFile(install_dir() + "/TAVO.INI",
                    "[TVSUBMIT]\r\nTvsubmitRetryCount=2\r\nTvsubmitRetryInterval=70000\r\n");
  fake.waits = {0x6000000C, 0x6000000A};
  EXPECT_EQ(RunWith(fake, {"/S:SRV", "/T:title", "/M:512", "job", "p"}), 0x6000000Au);
  // No pause after "still running" at the end of the short first round,
  // then two retries at the default interval (70000 is out of range).
  EXPECT_EQ(fake.sleeps, (std::vector<DWORD>{1000, 1000}));
  EXPECT_EQ(fake.wait_calls, 4u);
  EXPECT_STREQ(fake.server_seen, "SRV");
  EXPECT_EQ(fake.submitted.size, 1128u);
  EXPECT_EQ(fake.submitted.priority, 2);  // NORMAL when not given
  EXPECT_EQ(fake.submitted.memory, 512u);
  EXPECT_EQ(common::FieldText(fake.submitted.business), "title");

  FakeApi none;
  tvtest::WriteFile(install_dir() + "/TAVO.INI", "[TVSUBMIT]\r\nTvsubmitRetryCount=0\r\n");
  none.install_folder = install_dir();
  none.waits = {0x60000002};
  EXPECT_EQ(RunWith(none, {"job"}), 0x60000002u);
  EXPECT_EQ(none.wait_calls, 1u);
  EXPECT_EQ(none.server_seen, nullptr);  // no /SERVER: means the default server
}

TEST_F(SubmitRunTest, EnvironmentOptionsAndInheritedWatch) {
  FakeApi fake;
  fake.env_options = "/Q:C /K:S /P:H";
  EXPECT_EQ(RunWith(fake, {"/Q:A", "/K:L", "job"}), 0u);
  EXPECT_EQ(common::FieldText(fake.submitted.queue), "A");
  EXPECT_EQ(fake.submitted.start_method, 1);
  EXPECT_EQ(fake.submitted.priority, 1);

  FakeApi unenv;
  unenv.env_options = "/Q:C";
  EXPECT_EQ(RunWith(unenv, {"/UNENV", "job"}), 0u);
  EXPECT_EQ(common::FieldText(unenv.submitted.queue), "");

  FakeApi bad;
  bad.env_options = "jobname";
  EXPECT_EQ(RunWith(bad, {"job"}), kOptionError);
  EXPECT_EQ(bad.wait_calls, 0u);

  FakeApi blanks;
  blanks.env_options = "   ";
  EXPECT_EQ(RunWith(blanks, {"job"}), 0u);
}

// A waiting command lends the job its own descriptors (0: the caller's);
// one that does not wait gives it none of them.
TEST_F(SubmitRunTest, OnlyAWaitingCommandLendsTheJobItsDescriptors) {
  struct Case {
    std::vector<std::string> args;
    DWORD handle;
  };
  const Case cases[] = {
      {{"job"}, 0},
      {{"/OUTPUT", "job"}, 0},
      {{"/NOWAIT", "job"}, kNoHandle},
      {{"/N", "/VERBOSE", "/OUTPUT", "job"}, kNoHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    FakeApi fake;
    EXPECT_EQ(RunWith(fake, c.args), 0u);
    for (DWORD h : fake.submitted.std_handles) EXPECT_EQ(h, c.handle);
  }
}

// A job that could not be started ends with its error code as its exit
// code; the command says why on standard error, the job's output (none)
// stays apart. A job that ran and ended with the same number says nothing.
TEST_F(SubmitRunTest, AJobThatCannotStartSaysWhyBesideItsCode) {
  struct Case {
    DWORD status;
    std::int32_t exit_code;
    const char* err;  // CP932
  };
  const Case kCases[] = {
      {kJobEndedStartError, 0x20100001,
       "ジョブが起動できませんでした。コマンドが見つかりません。(エラーコード:20100001)\r\n"
       "コマンド[/nonexistent/prog]は、作業フォルダ[/home/u]から探しました。\r\n"},
      {kJobEndedStartError, 0x20000008,
       "ジョブが起動できませんでした。実行時ディレクトリに移動できません。(エラーコード:20000008)\r\n"},
      {kJobEndedStartError, 0x20100003,
       "ジョブが起動できませんでした。プロセスを起動できませんでした。(エラーコード:20100003)\r\n"},
      {kJobEndedStartError, 0x20000077, "ジョブが起動できませんでした。(エラーコード:20000077)\r\n"},
      {1, 0x20100001, ""},  // a program of its own that ended with this code
      {1, 1, ""},
  };
  const std::string code = tmp() + "/code.txt";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    FakeApi fake;
    fake.status = c.status;
    fake.exit_code = c.exit_code;
    EXPECT_EQ(RunWith(fake, {"/CODE:" + code, "/nonexistent/prog"}), static_cast<DWORD>(c.exit_code));
    EXPECT_EQ(fake.err, c.err);
    EXPECT_EQ(fake.out, "");
    char want[16];
    std::snprintf(want, sizeof want, "%x\r\n", static_cast<unsigned>(c.exit_code));
    EXPECT_EQ(tvtest::ReadFile(code), want);  // the whole code for the next step
  }
}

// A command that was not found: the command names it as it was given and
// the folder it was looked for in, which on a queue the caller named is the
// working folder given, or none.
TEST_F(SubmitRunTest, ACommandNotFoundNamesWhereItWasLookedFor) {
  const std::string none =
      "]は、作業フォルダの指定がないため、ジョブを実行するマシンのジョブ制御のフォルダとPATHから探しました。"
      "ジョブキューを指定するときは、/WORK:で作業フォルダを指定するか、コマンドを絶対パスで指定してください。\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // the line after the start error
  } const kCases[] = {
      {{"./w/work.sh"}, "コマンド[./w/work.sh]は、作業フォルダ[/home/u]から探しました。\r\n"},
      {{"/WORK:/tmp/w", "./work.sh"}, "コマンド[./work.sh]は、作業フォルダ[/tmp/w]から探しました。\r\n"},
      {{"/WORK:/srv/", "/QUEUE:NIGHT", "w/x.sh"}, "コマンド[w/x.sh]は、作業フォルダ[/srv]から探しました。\r\n"},
      {{"/QUEUE:NIGHT", "./w/work.sh"}, "コマンド[./w/work.sh" + none},
      {{"/QUEUE:NIGHT", "./w/\x1b[2Jwork.sh"}, "コマンド[./w/^[[2Jwork.sh" + none},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    FakeApi fake;
    fake.status = kJobEndedStartError;
    fake.exit_code = 0x20100001;
    EXPECT_EQ(RunWith(fake, c.args), 0x20100001u);
    EXPECT_EQ(fake.err, "ジョブが起動できませんでした。コマンドが見つかりません。(エラーコード:20100001)\r\n" + c.said);
  }
}

// A waiting command whose job sits in a closed queue says so once when it
// is found there after the first round of the wait, again when the queue
// is closed after having been open, never for an open queue, for a job
// that ended in the first round, nor without waiting.
TEST_F(SubmitRunTest, AJobQueuedOnAClosedQueueIsSaidToWait) {
  const std::string said =
      "ジョブ(ジョブ番号:42)は閉状態のジョブキュー[NIGHT]に投入されています。キューが開かれるまで実行されません。\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<DWORD> waits;
    std::vector<bool> closed;
    std::string err;
    std::size_t closed_calls;
  };
  const Case kCases[] = {
      {"closed at submission", {"job"}, {0x6000000C, 0x6000000C, 0}, {true}, said, 2},
      {"open", {"job"}, {0x6000000C, 0}, {false}, "", 1},
      {"opened, closed again", {"job"}, {0x6000000C, 0x6000000C, 0x6000000C, 0}, {true, false, true}, said + said, 3},
      {"ended in the first round", {"job"}, {0}, {true}, "", 0},
      {"no wait", {"/N", "job"}, {0}, {true}, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeApi fake;
    fake.waits = c.waits;
    fake.closed = c.closed;
    fake.exit_code = 4;
    EXPECT_EQ(RunWith(fake, c.args), c.args[0] == "/N" ? 0u : 4u);
    EXPECT_EQ(fake.err, c.err);
    EXPECT_EQ(fake.out, "");
    EXPECT_EQ(fake.closed_calls, c.closed_calls);
  }
}

// A job the service held when it started again: the waiting command says
// so once, as soon as it has the service back after the lost connection,
// waits on until the job is released and ends with the job's code.
TEST_F(SubmitRunTest, AJobHeldAtTheServicesRestartIsSaidAndWaitedFor) {
  const std::string said =
      "ジョブ(ジョブ番号:42)はTAVOサーバの再起動時からジョブキュー[NIGHT]で保留されています。"
      "ジョブモニタで保留を解除するまで実行されません。\r\n";
  struct Case {
    const char* name;
    std::vector<DWORD> waits;
    std::vector<bool> held;
    std::string err;
    std::size_t held_calls;
  };
  const Case kCases[] = {
      {"held after a lost connection", {0x6000000C, 0x60000002, 0x6000000C, 0x6000000C, 0}, {false, true}, said, 2},
      {"held only a few rounds after the reconnection",
       {0x6000000C, 0x60000002, 0x6000000C, 0x6000000C, 0x6000000C, 0x6000000C, 0},
       {false, false, false, true},
       said,
       4},
      {"never held", {0x6000000C, 0x60000002, 0x6000000C, 0}, {false}, "", 2},
      {"ended in the first round", {0}, {true}, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeApi fake;
    fake.waits = c.waits;
    fake.held = c.held;
    fake.exit_code = 4;
    EXPECT_EQ(RunWith(fake, {"job"}), 4u);
    EXPECT_EQ(fake.err, c.err);
    EXPECT_EQ(fake.out, "");
    EXPECT_EQ(fake.held_calls, c.held_calls);
  }
}

TEST_F(SubmitRunTest, ExitCodeFiles) {
  const std::string a = tmp() + "/a.txt", b = tmp() + "/b.txt";
  const std::string bad = tmp() + "/no/such/folder/x.txt";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::int32_t exit_code;
    DWORD avail;  // 0: memory check fails (with a minimum set)
    DWORD result;
    const char* a;  // content, null: no file
    const char* b;
  };
  const Case kCases[] = {
      {"both files", {"/CODE:" + a + "," + b, "job"}, 3, 1, 3, "3\r\n", "3\r\n"},
      {"negative code as its pattern", {"/CODE:" + a, "job"}, -1073741819, 1, 0xC0000005u, "c0000005\r\n", nullptr},
      {"option error after /CODE:", {"/CODE:" + a, "/BAD", "job"}, 0, 1, kOptionError, "20000001\r\n", nullptr},
      {"first file fails, second gets 20000012",
       {"/CODE:" + bad + "," + b, "job"},
       3,
       1,
       kCodeFileError,
       nullptr,
       "20000012\r\n"},
      {"memory check failed: no file", {"/CODE:" + a, "job"}, 3, 0, kNoMemory, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    FakeApi fake;
    fake.exit_code = c.exit_code;
    if (c.avail == 0) {
      platform::RegKey k;
      ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO"), 0u);
      ASSERT_EQ(k.SetDword("MinimamFreeMemoryOfJobExec", 0x7FFFFFFF), 0u);
      ASSERT_EQ(k.SetDword("MinimamFreeMemoryPerOfJobExec", 90), 0u);
      fake.avail = 1000;
      fake.total = 100000;
    }
    EXPECT_EQ(RunWith(fake, c.args), c.result);
    if (c.a != nullptr) {
      EXPECT_EQ(tvtest::ReadFile(a), c.a);
    } else {
      EXPECT_NE(::access(a.c_str(), F_OK), 0);
    }
    if (c.b != nullptr) {
      EXPECT_EQ(tvtest::ReadFile(b), c.b);
    } else {
      EXPECT_NE(::access(b.c_str(), F_OK), 0);
    }
    if (c.result == kCodeFileError) {
      EXPECT_NE(fake.out.find("終了コード保存ファイル[" + bad + "]が作成できませんでした。(エラーコード:20000012)\r\n"),
                std::string::npos);
    }
    if (c.result == kNoMemory) {
      EXPECT_EQ(fake.out, "メモリ不足が発生しました。(エラーコード:20000003)\r\n");
    }
  }
}

// The operation service's two memory minimums refuse a job only together:
// free memory below the bytes and below the percentage. With either at 0
// nothing can refuse it, and the memory figures are not read at all.
TEST_F(SubmitRunTest, TheMemoryMinimumsRefuseOnlyWhenBothAreUnmet) {
  struct Case {
    const char* name;
    DWORD min_bytes, min_percent;  // 0: the value is not set
    std::uint64_t avail, total;
    DWORD result;
    int memory_calls;
  };
  const Case kCases[] = {
      {"no minimum", 0, 0, 1000, 100000, 0, 0},
      {"bytes unmet, no percentage", 0x7FFFFFFF, 0, 1000, 100000, 0, 0},
      {"percentage unmet, no bytes", 0, 90, 1000, 100000, 0, 0},
      {"both unmet", 0x7FFFFFFF, 90, 1000, 100000, kNoMemory, 1},
      {"bytes met", 1000, 90, 1000, 100000, 0, 1},
      {"percentage met", 0x7FFFFFFF, 1, 1000, 100000, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO"), 0u);
    for (auto [name, value] : {std::pair{"MinimamFreeMemoryOfJobExec", c.min_bytes},
                               std::pair{"MinimamFreeMemoryPerOfJobExec", c.min_percent}}) {
      if (value != 0) {
        ASSERT_EQ(k.SetDword(name, value), 0u);
      } else {
        (void)k.DeleteValue(name);
      }
    }
    FakeApi fake;
    fake.avail = c.avail;
    fake.total = c.total;
    EXPECT_EQ(RunWith(fake, {"job"}), c.result);
    EXPECT_EQ(fake.memory_calls, c.memory_calls);
    EXPECT_EQ(fake.out, c.result == kNoMemory ? "メモリ不足が発生しました。(エラーコード:20000003)\r\n" : "");
  }
}

// The program itself, for what ends before the client library is used.
TEST_F(SubmitRunTest, ProgramUsageAndOptionErrors) {
  const std::string prog = BinDir() + "/tvsubmit";
  auto r = tvcmdtest::Run(prog, {});
  EXPECT_EQ(r.status, 255);  // 0x60000000
  EXPECT_EQ(r.out, "");
  // The usage names the program as it is typed, and every line ends, the
  // last too; --help asks for it as /? does.
  for (const char* ask : {"/?", "--help"}) {
    SCOPED_TRACE(ask);
    r = tvcmdtest::Run(prog, {ask});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(U8(u8"使用方法：tvsubmit [ｵﾌﾟｼｮﾝ] ｼﾞｮﾌﾞ名 [ﾊﾟﾗﾒｰﾀ ...]\n"), 0), 0u) << r.out;
    std::size_t lines = 0;
    for (std::size_t i = 0; (i = r.out.find('\n', i)) != std::string::npos; ++i) ++lines;
    EXPECT_EQ(lines, 27u);
    EXPECT_TRUE(r.out.ends_with(U8(u8"$ｼｽﾃﾑ環境変数名$  実行先ﾏｼﾝのｼｽﾃﾑ環境変数の値\n"))) << r.out;
  }

  const std::string code = tmp() + "/code.txt";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case kCases[] = {
      {{"/UNKNOWN", "job"}, 1, U8(u8"オプションの指定が違います。(エラーコード:20000001)\n")},
      {{"/?", "job"}, 1, U8(u8"オプションの指定が違います。(エラーコード:20000001)\n")},
      {{"/Q:A"}, 9, U8(u8"ジョブが指定されていません。(エラーコード:20000009)\n")},
      {{"/CODE:" + code, "/NOW", "job"}, 1, U8(u8"オプションの指定が違います。(エラーコード:20000001)\n")},
  };
  for (const Case& c : kCases) {
    r = tvcmdtest::Run(prog, c.args, {"TVSUBMIT_OPT"});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  EXPECT_EQ(tvtest::ReadFile(code), "20000001\r\n");
  r = tvcmdtest::Run(prog, {"job"}, {"TVSUBMIT_OPT=job2"});
  EXPECT_EQ(r.status, 1);
}

// ---- The program against a stand-in of the server's API port ----------------

namespace road {

using tvtest::FakeReply;
using tvtest::FakeRequest;

FakeReply Answer(std::string data, DWORD error = 0) {
  FakeReply r;
  r.data = std::move(data);
  r.error = error;
  return r;
}

class SubmitProgramTest : public tvtest::ApiTest {
 protected:
  tvcmdtest::Result Submit(const std::vector<std::string>& args) {
    return tvcmdtest::Run(BinDir() + "/tvsubmit", args,
                          {"TVSUBMIT_OPT", "_TAVO_SERVER", "_TAVO_CURJOBNO", "_TAVO_STDOUT_WATCH"});
  }
};

TEST_F(SubmitProgramTest, SubmitsWaitsAndEndsWithTheJobsCode) {
  int waits = 0;
  server_->set_handler([&waits](const FakeRequest& req) {
    if (req.header.RequestId == common::tvapi::THROWJOB2) return Answer(tvtest::Bytes(DWORD{42}));
    if (req.header.RequestId == common::tvapi::WAITJOB) {
      if (waits++ == 0) return Answer("", 0x6000000C);  // still running once
      return Answer(tvtest::JobRecordBytes(42, 1, 0, ""));
    }
    // The look at the job's queue while it waits fails here: the wait
    // goes on regardless.
    return Answer("", 0x60000001);
  });
  const std::string code = tmp() + "/code.txt";
  auto r = Submit({"/Q:Q1", "/V", "/CODE:" + code, "/bin/echo", "hello world"});
  EXPECT_EQ(r.status, 3) << r.err;  // the job record's exit code
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(tvtest::ReadFile(code), "3\r\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(waits, 2);
  auto reqs = server_->requests();
  ASSERT_FALSE(reqs.empty());
  common::TVAPI_THROW_REQUEST body{};
  ASSERT_EQ(reqs[0].header.RequestId, common::tvapi::THROWJOB2);
  std::memcpy(&body, reqs[0].data.data(), std::min(sizeof body, reqs[0].data.size()));
  EXPECT_EQ(common::FieldText(body.QueueName), "Q1");
  EXPECT_EQ(common::FieldText(body.Command), "/bin/echo");
  EXPECT_EQ(common::FieldText(body.Parameters), "\"hello world\"");
  EXPECT_EQ(body.Priority, 2u);
  EXPECT_TRUE(server_->WaitIdle());
}

TEST_F(SubmitProgramTest, RefusalsAndUnreachableServer) {
  struct Case {
    const char* name;
    DWORD error;  // of the submission; 0: no server on the port
    int status;
    std::string out;
  };
  const Case kCases[] = {
      {"user refused", 0x60000004, 4,
       tvcmdtest::U8(u8"現在のユーザにTAVO利用権がありません。(エラーコード:60000004)\n")},
      {"no right to submit", 0x60000005, 5,
       tvcmdtest::U8(u8"現在のユーザにジョブ投入の権利がありません。(エラーコード:60000005)\n")},
      {"missing queue", 0x60000007, 7, tvcmdtest::U8(u8"投入先のジョブキューがありません。(エラーコード:60000007)\n")},
      {"unreachable server", 0, 2,
       tvcmdtest::U8(u8"ジョブ投入時にTAVOサーバと接続に失敗しました。(エラーコード:60000002)\n")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string code = tmp() + "/code.txt";
    if (c.error == 0) {
      // A port nobody listens on, no connect retries.
      tvtest::WriteFile(install_dir() + "/TAVO.INI",
                        "[Control]\nSERVER_NAME=.\n[TAVOSocket]\nPort=1\n[Socket]\nErrorRetry=0\n"
                        "ErrorRetryInterval=0\nUseRetry=0\n");
    } else {
      server_->set_handler([&c](const FakeRequest&) { return Answer("", c.error); });
    }
    auto r = Submit({"/Q:NOQ", "/CODE:" + code, "job"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_FALSE(r.timed_out);
    char want[16];
    std::snprintf(want, sizeof want, "%x\r\n", c.error == 0 ? 0x60000002u : c.error);
    EXPECT_EQ(tvtest::ReadFile(code), want);
    EXPECT_TRUE(server_->WaitIdle());
  }
}

// The program reads the administrator's settings from the store itself at
// every run: a value changed between two runs decides the second. With
// EnableStdoutOption at 0 a command inside a job asks for that job's
// status before it submits; at 1 (also its default) it asks nothing.
TEST_F(SubmitProgramTest, TheStoresSettingIsReadAgainAtEachRun) {
  std::vector<DWORD> asked;
  std::mutex mu;
  server_->set_handler([&](const FakeRequest& req) {
    {
      std::lock_guard lock(mu);
      asked.push_back(req.header.RequestId);
    }
    if (req.header.RequestId == common::tvapi::THROWJOB2) return Answer(tvtest::Bytes(DWORD{42}));
    return Answer(tvtest::JobRecordBytes(0x1F, 1, 0, ""));  // root job 7
  });
  struct Case {
    const char* name;
    int value;  // -1: the value is not in the store
    bool status_asked;
  };
  const Case kCases[] = {
      {"not set", -1, false},
      {"set to 0", 0, true},
      {"set back to 1", 1, false},
      {"0 again", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      platform::RegKey k;
      ASSERT_EQ(
          k.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegInitInfo),
          0u);
      if (c.value < 0) {
        (void)k.DeleteValue("EnableStdoutOption");
      } else {
        ASSERT_EQ(k.SetDword("EnableStdoutOption", static_cast<DWORD>(c.value)), 0u);
      }
    }
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    auto r = tvcmdtest::Run(BinDir() + "/tvsubmit", {"/NOWAIT", "/V", "job"},
                            {"TVSUBMIT_OPT", "_TAVO_SERVER", "_TAVO_STDOUT_WATCH", "_TAVO_CURJOBNO=1f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");
    EXPECT_TRUE(server_->WaitIdle());
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), common::tvapi::THROWJOB2);
    // The job's record is the only request before the submission.
    EXPECT_EQ(asked.size(), c.status_asked ? 2u : 1u);
  }
}

// A damaged store is said, naming its file, whichever part of it the
// program's reads meet: a file that is no database at all, or pages of
// the keys it reads. It never passes for an empty store in silence.
TEST_F(SubmitProgramTest, ADamagedStoreIsNamedByTheProgram) {
  server_->set_handler([](const FakeRequest& req) {
    if (req.header.RequestId == common::tvapi::THROWJOB2) return Answer(tvtest::Bytes(DWORD{42}));
    return Answer("", 0x60000001);
  });
  platform::ReleaseRegistryConnections();
  const std::string db = root() + "/registry.db";
  const std::string good = tvtest::ReadFile(db);
  ASSERT_GT(good.size(), 8192u);
  struct Case {
    const char* name;
    std::size_t from;  // bytes from here to the end are overwritten
    const char* why;
  };
  const Case kCases[] = {
      {"not a database", 0, "file is not a database"},
      {"damaged pages", 4096, "database disk image is malformed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    for (std::size_t i = c.from; i < bad.size(); ++i) bad[i] = static_cast<char>(0xA5 ^ (i * 131));
    tvtest::WriteFile(db, bad);
    ::unlink((db + "-checked").c_str());
    auto r = tvcmdtest::Run(BinDir() + "/tvsubmit", {"/NOWAIT", "/V", "job"},
                            {"TVSUBMIT_OPT", "_TAVO_SERVER", "_TAVO_STDOUT_WATCH", "_TAVO_CURJOBNO"});
    EXPECT_NE(r.err.find("registry database " + db + " is damaged: " + c.why), std::string::npos) << r.err;
    EXPECT_FALSE(r.timed_out);
  }
  tvtest::WriteFile(db, good);
}

}  // namespace road

}  // namespace
