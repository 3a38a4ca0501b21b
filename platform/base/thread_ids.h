// The calling thread's user and group ids, read once where the thread's
// credentials never change.
//
// On Linux credentials belong to each thread: the engine runs work for a
// user on a short-lived thread that took on that user's ids with raw
// system calls, and a program may give up its ids part-way. So an id is
// asked of the kernel at every call, unless the calling thread has said
// that its own never change: a server's worker thread that takes on no
// one's account opens a FixedIdsScope once, and from then on the calls
// below answer from the ids read as it was opened. The scope belongs to
// its thread; no other thread's answers change.
#pragma once

#include <sys/types.h>

namespace platform {

class FixedIdsScope {
 public:
  FixedIdsScope();
  ~FixedIdsScope();
  FixedIdsScope(const FixedIdsScope&) = delete;
  FixedIdsScope& operator=(const FixedIdsScope&) = delete;

 private:
  bool outer_;
};

// getuid(), geteuid() and getgid() of the calling thread.
uid_t ThreadRealUid();
uid_t ThreadEffectiveUid();
gid_t ThreadRealGid();

}  // namespace platform
