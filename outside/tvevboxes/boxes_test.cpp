// The service and file-text event boxes, each run in a module host as the
// event manager server runs them.
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/tvevboxes/box_call.h"
#include "tests/support/service_fixture.h"

namespace {

using evsrv::ModuleHost;
using evtest::BoxCall;

// The temporary stream closes at the end of the statement, so the text is in the file when this
// returns.
void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// ---- file text ---------------------------------------------------------------------------------

class FileTextBoxTest : public tvtest::MachineRootTest {};

// Each case covers one rule of how the box reads a growing file: where it starts, how it joins
// partial lines, and which line it reports.
TEST_F(FileTextBoxTest, FiresOnTheFirstNewLineHoldingTheText) {
  struct Case {
    const char* what;
    std::string before;               // the file when the wait begins ("-": none)
    std::vector<std::string> writes;  // appended after the wait began ("!": cut the file first)
    std::string line;                 // the result line
  };
  // In the first case the wait starts at offset 10, past "ERROR old". In the cut case it starts at
  // 25, and the 6 bytes written afterwards are below that, so the box goes back to offset 0 even
  // if it never saw the file empty.
  const Case cases[] = {
      {"text already there does not count", "ERROR old\n", {"fine\n", "an ERROR now\n"}, "an ERROR now"},
      {"a line completed by a later write", "", {"half an ER", "ROR line\nnext\n"}, "half an ERROR line"},
      {"a file made after the wait began", "-", {"x ERROR y\n"}, "x ERROR y"},
      {"a file cut short is read from its start", "long text before the cut\n", {"!", "ERROR\n"}, "ERROR"},
      {"the first of two lines", "", {"1 ERROR\n2 ERROR\n"}, "1 ERROR"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file per case keeps one case's text from being found by the next.
    std::string path = tmp() + "/log" + std::to_string(n++);
    if (c.before != "-") std::ofstream(path) << c.before;
    BoxCall call({path, "ERROR"});
    ASSERT_EQ(call.Start(BinDir(), "tvevftext"), "");
    // The box traces this after it has noted the file's size. Writing earlier could put the text
    // before the starting offset, where it would not count.
    ASSERT_TRUE(call.WaitTrace("監視開始"));
    for (const std::string& w : c.writes) {
      if (w == "!")
        std::ofstream(path, std::ios::trunc).flush();
      else
        Append(path, w);
      if (w == "!") {
        ASSERT_FALSE(call.WaitDone(100));  // nothing to find yet
      }
    }
    ASSERT_TRUE(call.WaitDone());
    ASSERT_EQ(call.outcome(), ModuleHost::Outcome::kReturned);
    EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
    // One result even when several lines match, since the box returns at the first.
    EXPECT_EQ(call.result().result_count, 1u);
    EXPECT_EQ(call.result().results, std::vector<std::string>{c.line});
  }
}

// A stop must end the wait with no event and no result, and an empty path or missing text must
// fail at once.
TEST_F(FileTextBoxTest, AStopEndsTheWaitAndMissingSlotsAreAnError) {
  std::string path = tmp() + "/quiet";
  std::ofstream(path) << "nothing\n";
  BoxCall waiting({path, "ERROR"});
  ASSERT_EQ(waiting.Start(BinDir(), "tvevftext"), "");
  ASSERT_TRUE(waiting.WaitTrace("監視開始"));
  Append(path, "still nothing\n");
  EXPECT_FALSE(waiting.WaitDone(200));
  waiting.Stop();
  ASSERT_TRUE(waiting.WaitDone());
  EXPECT_EQ(waiting.result().code, EM_EVT_NONE);
  EXPECT_TRUE(waiting.result().results.empty());

  // No start trace is awaited here, because the box returns its error before writing one.
  for (const auto& params : {std::vector<std::string>{"", "ERROR"}, std::vector<std::string>{path}}) {
    BoxCall bad(params);
    ASSERT_EQ(bad.Start(BinDir(), "tvevftext"), "");
    ASSERT_TRUE(bad.WaitDone());
    EXPECT_EQ(bad.result().code, 0x80000001u);
  }
}

// ---- service -----------------------------------------------------------------------------------

class ServiceBoxTest : public tvtest::LocalServiceManagerTest {
 protected:
  // Returns only after the service has reached the new state, so the next step does not act on one
  // still starting or stopping.
  void Control(const platform::ScHandle& h, bool start) {
    if (start) {
      ASSERT_EQ(platform::StartService(h), 0u);
      ASSERT_EQ(tvtest::WaitServiceState(h, platform::SERVICE_RUNNING), 0u);
    } else {
      platform::SERVICE_STATUS st{};
      ASSERT_EQ(platform::ControlService(h, platform::SERVICE_CONTROL_STOP, &st), 0u);
      ASSERT_EQ(tvtest::WaitServiceState(h, platform::SERVICE_STOPPED), 0u);
    }
  }
};

// The box fires when the service, seen in another state, is seen in the
// state it waits for; a service already in that state must leave it first.
TEST_F(ServiceBoxTest, FiresWhenTheServiceReachesTheWantedState) {
  // The changes are applied in order, and only the last one may make the box fire.
  struct Case {
    const char* what;
    bool running_at_start;
    const char* wanted;          // slot 1 ("" = the default, stopped)
    std::vector<bool> changes;   // start (true) or stop (false), in order
  };
  // The wanted states are the service manager's numbers: 1 is stopped, 4 is running. In the last
  // case the service is already stopped, so the start must not fire the box and the stop after it
  // must.
  const Case cases[] = {
      {"stopped, the default", true, "", {false}},
      {"running", false, "4", {true}},
      {"already stopped: only after it ran", false, "1", {true, false}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate service per case, so no state carries over from the one before.
    std::string name = "evbox" + std::to_string(n++);
    platform::ScHandle h = CreateTestService(name);
    ASSERT_TRUE(h.valid());
    if (c.running_at_start) Control(h, true);
    std::vector<std::string> params = {name};
    // The default case leaves slot 1 out altogether instead of passing an empty string.
    if (*c.wanted) params.push_back(c.wanted);
    BoxCall call(params);
    ASSERT_EQ(call.Start(BinDir(), "tvevsvcbox"), "");
    ASSERT_TRUE(call.WaitTrace("監視開始 " + name));
    // Between changes the test waits for the box to trace the state just reached. If the stop
    // followed the start too quickly, the box might never see the service running and would go on
    // waiting.
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      Control(h, c.changes[i]);
      if (i + 1 < c.changes.size()) {
        // The box has seen this state before the next change.
        ASSERT_TRUE(call.WaitTrace(name + " 状態 " + (c.changes[i] ? "4" : "1")));
        EXPECT_FALSE(call.Done()) << "fired before the last change";
      }
    }
    ASSERT_TRUE(call.WaitDone());
    EXPECT_EQ(call.result().code, EM_EVT_OCCURRED);
    EXPECT_EQ(call.result().results, std::vector<std::string>{name});
    // A case that ends with a start would otherwise leave its service running.
    if (c.changes.back()) Control(h, false);
  }
}

// A name the manager does not know is not an error: the start trace shows state 0 and the box goes
// on waiting until it is stopped. An empty name fails at once with 0x80000001.
TEST_F(ServiceBoxTest, AnUnknownServiceWaitsUntilStoppedAndNoNameIsAnError) {
  BoxCall unknown({"no-such-service"});
  ASSERT_EQ(unknown.Start(BinDir(), "tvevsvcbox"), "");
  ASSERT_TRUE(unknown.WaitTrace("監視開始 no-such-service 0"));
  EXPECT_FALSE(unknown.WaitDone(200));
  unknown.Stop();
  ASSERT_TRUE(unknown.WaitDone());
  EXPECT_EQ(unknown.result().code, EM_EVT_NONE);

  BoxCall none({""});
  ASSERT_EQ(none.Start(BinDir(), "tvevsvcbox"), "");
  ASSERT_TRUE(none.WaitDone());
  EXPECT_EQ(none.result().code, 0x80000001u);
}

}  // namespace
