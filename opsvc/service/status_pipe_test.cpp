// The status pipe server in front of the job manager: the engine's notices
// reach the job-state processing, and a stop ends a connection that is
// held open.
#include "opsvc/service/status_pipe.h"

#include <gtest/gtest.h>

#include "opsvc/queues/testing/queue_fixture.h"

namespace opsvc {
namespace {

class StatusPipeTest : public testing::QueueCoreTest {
 protected:
  void SetUp() override {
    QueueCoreTest::SetUp();
    StopPipe();  // the fixture's own server gives way to the service's
    server = std::make_unique<JobStatusPipe>(*jobs);
    ASSERT_EQ(server->Start(), 0u);
    ASSERT_EQ(AddQueue("Q1", 2), 0u);
  }
  void TearDown() override {
    if (server) server->Stop();
    QueueCoreTest::TearDown();
  }
  std::unique_ptr<JobStatusPipe> server;
};

TEST_F(StatusPipeTest, EngineNoticesDriveTheJobToItsEnd) {
  ASSERT_EQ(Submit(testing::MakeJob(41, "Q1")), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  // The end is reported once the start notice made the job a running one
  // (the start itself registers it beforehand), as a real engine, which
  // waits for each notice's answer, would.
  auto created = [&] {
    tagTAV_LOGINFO r{};
    return jobs->Find(41, &r) != nullptr && r.Status == common::kJobStatusRunning && r.StartTime != 0;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!created() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(created());
  engine->Finish(41, 3);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(41, &ended));
  EXPECT_EQ(ended.ExitCode, 3u);
  EXPECT_EQ(ended.Status, common::kJobStatusFinished);
  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(41, &logged), 0u);
  EXPECT_EQ(logged.ExitCode, 3u) << "status " << logged.Status << " ended " << ended.Status << " log " << logged.JobNo;
  EXPECT_GE(server->connections(), 1u);  // the notices came through this server
}

TEST_F(StatusPipeTest, StopEndsAConnectionHeldOpen) {
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  platform::NamedPipe client;
  ASSERT_EQ(platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0,
                                    &client),
            0u);
  server->Stop();
  EXPECT_FALSE(server->running());
  // The client sees the server end go away.
  char b[8];
  DWORD got = 0;
  EXPECT_NE(client.Read(b, sizeof b, &got), 0u);
  // And a new server can take the name again.
  JobStatusPipe again(*jobs);
  EXPECT_EQ(again.Start(), 0u);
  again.Stop();
}

}  // namespace
}  // namespace opsvc
