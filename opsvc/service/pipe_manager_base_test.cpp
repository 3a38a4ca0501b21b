#include "opsvc/service/pipe_manager_base.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

// Echoes one request after waiting for the gate (so that a test can hold
// handlers and see how many run at once), then optionally keeps the pipe.
class EchoServer : public PipeManagerBase {
 public:
  EchoServer() : gate_(platform::CreateEvent(true, false)) {}
  ~EchoServer() override { WaitWorkers(platform::kInfinite); }

  DWORD OnRequest(TVG_HANDLE pipe, TVG_OVERLAPPED* io) override {
    char buf[64] = {};
    DWORD n = 0;
    if (ReadRequest(pipe, buf, sizeof buf, io, &n) != 0) return 1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++active_;
      if (active_ > peak_) peak_ = active_;
      cv_.notify_all();
    }
    platform::WaitForSingleObject(gate_, 30000);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
    }
    if (std::strcmp(buf, "keep") == 0) {
      SetCloseAfterHandling(false);
      std::lock_guard<std::mutex> lock(mu_);
      kept_.push_back(pipe);
    }
    uint32_t w = 0;
    TvgWriteFile(pipe, buf, n, &w, nullptr);
    return 0;
  }
  void Open() { gate_.Set(); }
  // Waits until n handlers are held at the gate at once.
  bool WaitActive(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return active_ >= n; });
  }
  int peak() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }
  std::vector<TVG_HANDLE> kept() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
  }

 private:
  platform::Event gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0, peak_ = 0;
  std::vector<TVG_HANDLE> kept_;
};

constexpr char kName[] = "\\\\.\\pipe\\opsvc_base_test";

// One client exchange: connect (waiting while the pipe is busy), send, read.
std::string Exchange(const std::string& msg) {
  platform::NamedPipe c;
  // The listener makes its first instance on its own thread: try until it
  // is there (generous deadline), waiting in the pipe while it is busy.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD rc = platform::OpenNamedPipe(kName, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                       0, &c);
    if (rc == 0) break;
    if (rc == platform::ERROR_PIPE_BUSY) {
      platform::WaitNamedPipe(kName, 100);
    } else {
      std::this_thread::yield();
      platform::WaitNamedPipe(kName, 10);
    }
  }
  if (!c.valid()) return "(no connection)";
  (void)c.SetReadMode(platform::PIPE_READMODE_MESSAGE);
  DWORD n = 0;
  if (c.Write(msg.data(), static_cast<DWORD>(msg.size() + 1), &n) != 0) return "(write failed)";
  char buf[64] = {};
  if (c.Read(buf, sizeof buf, &n) != 0) return "(read failed)";
  return buf;
}

class PipeManagerBaseTest : public tvtest::MachineRootTest {};

TEST_F(PipeManagerBaseTest, SerialAndParallelServing) {
  struct Case {
    bool parallel;
    int expected_peak;
  };
  const Case kCases[] = {{false, 1}, {true, 3}};
  for (const Case& c : kCases) {
    EchoServer server;
    ASSERT_EQ(server.Start(kName, false, c.parallel), 0u);
    EXPECT_TRUE(server.running());
    std::vector<std::thread> clients;
    std::vector<std::string> answers(3);
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&, i] { answers[i] = Exchange("m" + std::to_string(i)); });
    }
    if (c.parallel) {
      // All three handlers run at once before any is let go.
      EXPECT_TRUE(server.WaitActive(3));
    }
    server.Open();
    for (auto& t : clients) t.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i], "m" + std::to_string(i));
    EXPECT_EQ(server.peak(), c.expected_peak) << c.parallel;
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_FALSE(server.running());
  }
}

TEST_F(PipeManagerBaseTest, KeptInstanceStaysOpenAndStopEndsTheListener) {
  EchoServer server;
  server.Open();
  ASSERT_EQ(server.Start(kName, true, true), 0u);
  EXPECT_EQ(Exchange("keep"), "keep");
  server.WaitWorkers(30000);
  auto kept = server.kept();
  ASSERT_EQ(kept.size(), 1u);
  // The handler kept it: it is still a valid handle of ours.
  EXPECT_NE(TvgFlushFileBuffers(kept[0]), 0);
  PipeManagerBase::Disconnect(kept[0], nullptr);
  EXPECT_EQ(TvgFlushFileBuffers(kept[0]), 0);
  EXPECT_EQ(server.Stop(), 0u);
  // Nobody listens any more.
  platform::NamedPipe c;
  EXPECT_NE(platform::OpenNamedPipe(kName, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                    0, &c),
            0u);
}

}  // namespace
}  // namespace opsvc
