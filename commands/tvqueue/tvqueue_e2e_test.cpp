// tvqueue against a real instance: the listing, each setting the
// dispatcher then follows, the machine multiplicity, and the exit codes of
// bad input, missing rights and a stopped service with nothing changed.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/queue_info.h"

namespace {

using tvcmdtest::U8;

class TvqueueTest : public tvtest::InstanceTest {
 protected:
  tvcmdtest::Result Tvqueue(const std::vector<std::string>& args) {
    return tvcmdtest::Run(instance().install() + "/tvqueue", args, instance().Environment());
  }
  bool Queue(const char* name, TAV_JOBQUEUE_ENUMINFO* out) {
    TAVO_DWORD count = 0;
    if (TavoEnumJobQueueAll(".", nullptr, &count, nullptr, 0) != 0) return false;
    std::vector<TAV_JOBQUEUE_ENUMINFO> qs(count + 1);
    count = static_cast<TAVO_DWORD>(qs.size());
    if (TavoEnumJobQueueAll(".", qs.data(), &count, nullptr, 0) != 0) return false;
    for (TAVO_DWORD i = 0; i < count; ++i)
      if (platform::EqualsNoCase(qs[i].szQueueName, name)) {
        *out = qs[i];
        return true;
      }
    return false;
  }
  void AddQueue(const char* name, TAVO_LONG max_running) {
    tagTAV_JOBQUEUEINFO q = tvtest::LocalQueueInfo(instance().server_name(), name, max_running, 2);
    ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  }
};

TEST_F(TvqueueTest, ListsChangesAndTheDispatcherFollows) {
  const std::string own = instance().server_name();
  // The listing: this computer's own queue with its machine.
  tvcmdtest::Result r = Tvqueue({});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"キュー名：") + own + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(U8(u8"　関連稼動マシン名：") + own + "("), std::string::npos) << r.out;

  // A queue added through the client library, holding its jobs.
  AddQueue("ADMQ", 0);
  r = Tvqueue({"admq"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"キュー名：ADMQ\n　種別：ユーザ共有ジョブキュー\n　状態：開\n　多重度：0\n")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(U8(u8"キュー名：") + own + "\n"), std::string::npos) << "only the named queue";

  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::string script = instance().dir() + "/q.sh";
  tvtest::WriteFile(script, "#!/bin/sh\nexit 7\n");
  ::chmod(script.c_str(), 0755);
  std::strncpy(t.szCommand, script.c_str(), sizeof t.szCommand - 1);
  std::strcpy(t.szQueueName, "ADMQ");
  std::strcpy(t.szWorkFolder, "/tmp");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job), 0u);
  // Multiplicity 1 through the command: the dispatcher starts the job.
  r = Tvqueue({"ADMQ", "QLMT", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"　多重度：1\n")), std::string::npos) << r.out;
  JOBINFO ji{};
  ji.dwSize = sizeof ji;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &ji, 60000), 0u);
  EXPECT_EQ(ji.lExitCode, 7);

  struct Case {
    std::vector<std::string> args;
    const char8_t* shown;
  };
  const Case kCases[] = {
      {{"ADMQ", "close"}, u8"　状態：閉\n"},
      {{"ADMQ", "open"}, u8"　状態：開\n"},
      {{"ADMQ", "qpl", "16"}, u8"　優先順位：16\n"},
      {{"ADMQ", "qrtc", "10"}, u8"　リトライ回数：10\n"},
      {{"ADMQ", "qrti", "999999999"}, u8"　リトライ間隔：999999999\n"},
  };
  for (const Case& c : kCases) {
    r = Tvqueue(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << "\n" << r.out;
    EXPECT_NE(r.out.find(U8(c.shown)), std::string::npos) << c.args[1] << "\n" << r.out;
  }
  TAV_JOBQUEUE_ENUMINFO q{};
  ASSERT_TRUE(Queue("ADMQ", &q));
  EXPECT_EQ(q.dwCondition, 0u);
  EXPECT_EQ(q.dwPriority, 16u);
  EXPECT_EQ(q.dwRetryCount, 10u);
  EXPECT_EQ(q.dwRetryInterval, 999999999u);
  std::free(q.ppMachines);
  // 0 is sent as no limit; the service holds it as its own ceiling.
  r = Tvqueue({"ADMQ", "qlmt", "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(Queue("ADMQ", &q));
  std::free(q.ppMachines);
  EXPECT_TRUE(q.lMaxRunning == -1 || q.lMaxRunning == static_cast<TAVO_LONG>(q.dwMaxEntry)) << q.lMaxRunning;
  EXPECT_NE(r.out.find(q.lMaxRunning == -1 ? U8(u8"　多重度：制限なし\n")
                                           : U8(u8"　多重度：") + std::to_string(q.lMaxRunning) + "\n"),
            std::string::npos)
      << r.out;

  // A multiplicity above the server's ceiling (the maximum number of
  // registered jobs) is answered with success but not kept: the command
  // says what the queue holds and ends with the failed change.
  ASSERT_TRUE(Queue("ADMQ", &q));
  std::free(q.ppMachines);
  const std::string above = std::to_string(q.dwMaxEntry + 50);
  r = Tvqueue({"ADMQ", "qlmt", above});
  EXPECT_EQ(r.status, 70) << r.out;
  EXPECT_NE(r.out.find(U8(u8"設定値 ") + above + U8(u8" はサーバに受け付けられませんでした。")), std::string::npos)
      << r.out;

  // A closed queue keeps a new job waiting; opening it lets it run.
  ASSERT_EQ(Tvqueue({"ADMQ", "close"}).status, 0);
  ASSERT_EQ(TavoThrowJob(".", &t, &job), 0u);
  ji = JOBINFO{};
  ji.dwSize = sizeof ji;
  EXPECT_NE(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &ji, 1500), 0u) << "held by the closed queue";
  ASSERT_EQ(Tvqueue({"ADMQ", "open"}).status, 0);
  ji = JOBINFO{};
  ji.dwSize = sizeof ji;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &ji, 60000), 0u);
  EXPECT_EQ(ji.lExitCode, 7);

  // Deleted: the command no longer finds it.
  ASSERT_EQ(TavoDeleteJobQueue(".", "ADMQ"), 0u);
  r = Tvqueue({"ADMQ"});
  EXPECT_EQ(r.status, 56) << r.out;
  r = Tvqueue({"ADMQ", "open"});
  EXPECT_EQ(r.status, 56) << r.out;
}

TEST_F(TvqueueTest, MachineMultiplicity) {
  const std::string own = instance().server_name();
  tvcmdtest::Result r = Tvqueue({"/m"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"　稼動マシン名：") + own + " ("), std::string::npos) << r.out;
  r = Tvqueue({"/M", own, "mlmt", "5"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"　稼動マシン名：") + own + U8(u8" (多重度：5)")), std::string::npos) << r.out;
  // 0 is sent as no limit; the service keeps it within its ceiling.
  r = Tvqueue({"/m", own, "mlmt", "0"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(U8(u8" (多重度：5)")), std::string::npos) << r.out;
  r = Tvqueue({"/m", own, "mlmt", "1000"});
  EXPECT_EQ(r.status, 70) << "above the server's ceiling\n" << r.out;
  EXPECT_NE(r.out.find(U8(u8"設定値 1000 はサーバに受け付けられませんでした。")), std::string::npos) << r.out;
  // Up to four words only show, whatever follows the name.
  r = Tvqueue({"/m", own, "mlmt"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = Tvqueue({"/m", "NOSUCHM", "mlmt", "3"});
  EXPECT_EQ(r.status, 51) << r.out;
  r = Tvqueue({"/m", "NOSUCHM"});
  EXPECT_EQ(r.status, 57) << r.out;
}

TEST_F(TvqueueTest, BadInputRightsAndAStoppedServiceChangeNothing) {
  const std::string own = instance().server_name();
  TAV_JOBQUEUE_ENUMINFO before{};
  ASSERT_TRUE(Queue(own.c_str(), &before));
  std::free(before.ppMachines);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case kCases[] = {
      {{"/x"}, 50},
      {{own, "qpl", "17"}, 50},
      {{own, "qpl", "0"}, 50},
      {{own, "qrtc", "0"}, 50},
      {{own, "qrtc", "1x"}, 50},
      {{own, "qlmt", "1001"}, 50},
      {{own, "qlmt"}, 50},
      {{own, "nosuch", "1"}, 50},
      {{own, "mlmt", "3"}, 50},
      {{"/m", own, "qlmt", "3"}, 50},
      {{"a/b", "open"}, 50},
      {{"..\\x", "close"}, 50},
      {{"QUEUENAMETOOLONG1"}, 50},
      {{"/s:a/b"}, 50},
      {{"NOSUCHQ", "close"}, 56},
      {{"NOSUCHQ"}, 56},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result r = Tvqueue(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(U8(u8"(終了コード:") + std::to_string(c.status)), std::string::npos) << r.out;
  }
  // A plain user without rights is refused.
  std::string out;
  EXPECT_EQ(instance().RunProgram({"tvqueue"}, &out, "tavouser"), 66) << out;
  EXPECT_EQ(instance().RunProgram({"tvqueue", own, "close"}, &out, "tavouser"), 66) << out;
  TAV_JOBQUEUE_ENUMINFO after{};
  ASSERT_TRUE(Queue(own.c_str(), &after));
  std::free(after.ppMachines);
  EXPECT_EQ(after.dwCondition, before.dwCondition);
  EXPECT_EQ(after.dwPriority, before.dwPriority);
  EXPECT_EQ(after.dwRetryCount, before.dwRetryCount);
  EXPECT_EQ(after.lMaxRunning, before.lMaxRunning);

  // The operation service stopped: the server cannot be reached.
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  tvcmdtest::Result r = Tvqueue({own, "close"});
  EXPECT_EQ(r.status, 57) << r.out;
}

}  // namespace
