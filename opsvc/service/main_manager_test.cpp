// The controller's role start: a part that fails to start ends the start,
// and what had been started is stopped again before the controller ends.
#include "opsvc/service/main_manager.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opsvc/service/installed_fixture.h"
#include "opsvc/service/service_log.h"
#include "opsvc/service/trace.h"
#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

// Notes may come from a controller thread while the test thread looks at them, so mu guards every
// access to calls.
class RoleStartTest : public testing::InstalledServiceTest {
 protected:
  // Records the order in which the slots ran.
  void Note(const char* what) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(what);
  }
  // Tells only whether a slot ran, not when or how often.
  bool Called(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& c : calls)
      if (c == what) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(RoleStartTest, FailedPartStopsWhatTheStartHadBegun) {
  struct Case {
    const char* failing;
    DWORD result;
  };
  // The two codes differ, so the controller's result shows which part's error it carries. The
  // first case fails at the TCP API, the second one step later, with the TCP API already started.
  const Case kCases[] = {{"start_tcp_api", 8}, {"start_queue_dispatcher", 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failing);
    // The fixture is shared by both cases; without this, the first case's notes could satisfy the
    // second one's checks.
    calls.clear();
    MainManager m;
    ServiceParts& p = m.parts();
    std::string failing = c.failing;
    DWORD code = c.result;
    p.initialize_log_file = [this] { Note("initialize_log_file"); return DWORD{0}; };
    p.close_log_file = [this] { Note("close_log_file"); };
    p.create_queue_manager = [this] { Note("create_queue_manager"); return DWORD{0}; };
    p.start_tcp_api = [this, failing, code] {
      Note("start_tcp_api");
      return failing == "start_tcp_api" ? code : DWORD{0};
    };
    p.start_queue_dispatcher = [this, failing, code] {
      Note("start_queue_dispatcher");
      return failing == "start_queue_dispatcher" ? code : DWORD{0};
    };
    p.stop_tcp_api = [this] { Note("stop_tcp_api"); };
    p.stop_queue_manager = [this] { Note("stop_queue_manager"); };
    p.start_job_status_pipe = [this] { Note("start_job_status_pipe"); };
    // Start itself returns 0 even though a part is going to fail; the part's error shows up in
    // result() once the controller has ended.
    ASSERT_EQ(m.Start(kModeNormal), 0u);
    // Results and notes are read only after the controller has ended. The limit of 60 seconds
    // makes a hang fail the test.
    ASSERT_TRUE(m.Wait(60000));
    EXPECT_EQ(m.result(), code);
    // Expected in both cases, so the TCP API's stop slot runs even when its own start was the one
    // that failed.
    EXPECT_TRUE(Called("stop_tcp_api"));
    EXPECT_TRUE(Called("stop_queue_manager"));
    EXPECT_TRUE(Called("close_log_file"));
    // The parts after the failing one never started.
    EXPECT_FALSE(Called("start_job_status_pipe"));
  }
}

}  // namespace
}  // namespace opsvc
