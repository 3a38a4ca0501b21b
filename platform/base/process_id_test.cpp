#include "platform/base/process_id.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

// Exit code of a child: 0 when CurrentPid gave its own id and not its
// parent's, at once after the fork and again in a child of its own.
int ChildCheck(pid_t parent, int depth) {
  if (platform::CurrentPid() != ::getpid() || platform::CurrentPid() == parent) return 1;
  if (depth == 0) return 0;
  pid_t me = platform::CurrentPid();
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) ::_exit(ChildCheck(me, depth - 1));
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 3;
  if (platform::CurrentPid() != me) return 4;
  return WEXITSTATUS(status);
}

TEST(CurrentPidTest, EachForkedChildHasItsOwnIdAndTheParentKeepsIts) {
  const pid_t parent = ::getpid();
  EXPECT_EQ(platform::CurrentPid(), parent);
  // Forked from another thread too: the child's id is taken whichever
  // thread forks.
  for (bool from_thread : {false, true}) {
    SCOPED_TRACE(from_thread ? "fork from a second thread" : "fork from the test's thread");
    int status = -1;
    auto run = [&] {
      pid_t child = ::fork();
      if (child == 0) ::_exit(ChildCheck(parent, 2));
      ASSERT_GT(child, 0);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    };
    if (from_thread) {
      std::thread(run).join();
    } else {
      run();
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(platform::CurrentPid(), parent);
  }
}

}  // namespace
