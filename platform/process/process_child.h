// The part of a start that runs in the new process before its program:
// shared by the forked child of StartProcess and by the exec helper
// (tvp-exec) that a start without a copy of the caller's memory runs.
// Async-signal-safe calls only.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform::process_child {

// Reports from the child until it runs its program: {stage, errno}, on
// descriptor 3.
enum Stage : int {
  kReady = 0,
  kStageFolder = 1,
  kStagePriority = 2,
  kStageUser = 3,
  kStageExec = 4,
  kKeptPid = 5,  // a kept program's own id, in err, before any other report
};
// The name (comm) a child that shares the starting process's memory bears
// until it runs its program: with the kernel's mark of a process that has
// run no program yet, it tells any observer that the memory it would show
// is its starter's.
inline constexpr char kSharedWaitName[] = "tvp-wait";

struct ChildReport {
  int stage;
  int err;
};

struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int src[3] = {0, 1, 2};
  int report_w = -1;
  int go_r = -1;  // the go channel; in the planned child only whether there is one
  const char* folder = nullptr;
  bool set_nice = false;
  int nice = 0;
  bool group = false;
  bool session = false;
  bool set_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  const char* keep_path = nullptr;  // a keeper writes the end record here
  const char* keep_tmp = nullptr;
};

[[noreturn]] void Report(int fd, int stage, int err);

// With descriptors 0-2 the standard handles, 3 the report pipe and 4 the
// go channel (when there is one), every other descriptor closed and the
// signals at their defaults: the group or session, the priority, the
// keeper, the account, the working folder, the wait for Resume and the
// program.
[[noreturn]] void RunPlannedChild(const ChildPlan& p);

// The first function of a child that shares the starting process's memory
// (a clone without a copy of it, started with every signal blocked): the
// signals to their defaults and unblocked, the descriptors in place (0-2
// the standard handles, 3 the report pipe, 4 the go channel, nothing
// else), then RunPlannedChild. `plan` is a ChildPlan that lives, with
// everything it points to and the stack this runs on, in a mapping of the
// starting process that stays until the child has run its program or
// ended. Only system calls of its own: no C library, no thread-local data
// (errno, the stack guard) of the thread that started it.
int SharedChildMain(void* plan);

}  // namespace platform::process_child
