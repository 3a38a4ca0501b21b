// The frame's requests to the schedule service run off the window's
// thread: a service that does not answer leaves the window painting, and
// closing it then breaks the line and closes.
#include "gui/planner/ui/plan_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <QApplication>
#include <QTimer>

#include "gui/planner/core/plan_settings.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace planner {
namespace {

using platform::gui::testing::Eventually;

// A service that takes the request and never answers: a read waits until
// the test lets it go or the line is broken (or a few seconds pass, so a
// frame that waits on its own thread fails the test instead of hanging it).
struct Line {
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, released = false, aborted = false;
};

class SilentPipe : public PlanPipe {
 public:
  explicit SilentPipe(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  std::uint32_t Open(const std::string&) override { return 0; }
  bool Write(const void*, std::size_t) override { return true; }
  bool Read(void*, std::size_t) override {
    std::unique_lock<std::mutex> lock(line_->m);
    line_->reading = true;
    line_->cv.wait_for(lock, std::chrono::seconds(5), [this] { return line_->released || line_->aborted; });
    line_->reading = false;
    return false;
  }
  void Close() override {}
  void Abort() override {
    std::lock_guard<std::mutex> lock(line_->m);
    line_->aborted = true;
    line_->cv.notify_all();
  }
  std::uint32_t LastError() const override { return 109; }

 private:
  std::shared_ptr<Line> line_;
};

class PlanWindowCalls : public ::testing::Test {
 protected:
  PlanWindowCalls() {
    platform::gui::testing::App();
    char tmpl[] = "/tmp/tvpl_calls_XXXXXX";
    folder_ = mkdtemp(tmpl);
    PlanSettings settings = LoadPlanSettings(folder_ + "/", "", "root");
    settings.trace = false;
    ConnectInfo info;
    info.server = info.rights_server = info.computer = "SILENT";
    info.user = "root";
    info.retries = 1;
    window = std::make_unique<PlanWindow>(settings, info, effects, std::make_unique<SilentPipe>(line));
    window->show();
  }
  ~PlanWindowCalls() override {
    window.reset();
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  bool Reading() {
    std::lock_guard<std::mutex> lock(line->m);
    return line->reading;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(line->m);
    line->released = true;
    line->cv.notify_all();
  }
  bool Shown(int number) const {
    for (const auto& m : effects.messages)
      if (m.number == number) return true;
    return false;
  }

  std::string folder_;
  std::shared_ptr<Line> line = std::make_shared<Line>();
  platform::gui::testing::RecordingEffects effects;
  std::unique_ptr<PlanWindow> window;
};

TEST_F(PlanWindowCalls, TheFrameKeepsItsEventLoopWhileTheServiceDoesNotAnswer) {
  // A timer of the window's thread ticks on while the handshake waits; the
  // line is let go after a few ticks.
  int ticks_while_reading = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (!Reading()) return;
    if (++ticks_while_reading == 5) Release();
  });
  timer.start(10);
  bool done = false, connected = true;
  QTimer::singleShot(0, window.get(), [&] {
    connected = window->Connect();
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done; }, 15000));
  timer.stop();
  EXPECT_GE(ticks_while_reading, 5) << "the window's thread waited for the service";
  EXPECT_FALSE(connected);
  // The failed handshake's message came through on the window's thread.
  EXPECT_TRUE(Shown(188));
  EXPECT_FALSE(window->connected());
  EXPECT_TRUE(window->isVisible());
}

TEST_F(PlanWindowCalls, ClosingTheFrameWhileARequestWaitsBreaksTheLineAndCloses) {
  // The user closes the frame while the handshake waits (a timer: the wait
  // runs the window's loop inside the connect command).
  bool closed_while_reading = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (closed_while_reading || !Reading()) return;
    closed_while_reading = true;
    window->close();
  });
  timer.start(10);
  bool done = false;
  QTimer::singleShot(0, window.get(), [&] {
    window->Connect();
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done && !window->isVisible(); }, 15000));
  timer.stop();
  EXPECT_TRUE(closed_while_reading) << "the window's thread waited for the service";
  std::lock_guard<std::mutex> lock(line->m);
  EXPECT_TRUE(line->aborted);
  EXPECT_FALSE(line->released);
  // Nothing about the broken line is shown to a window that is closing.
  EXPECT_FALSE(Shown(188));
}

}  // namespace
}  // namespace planner
