/*
 * Answers id queries from a thread-local copy while the calling thread has a FixedIdsScope open,
 * and from the kernel otherwise.
 */
#include "platform/base/thread_ids.h"

#include <unistd.h>

namespace platform {

namespace {

struct FixedIds {
  int depth = 0;
  uid_t uid = 0, euid = 0;
  gid_t gid = 0;
};

thread_local FixedIds t_fixed;

}  // namespace

// Only a scope opened at depth 0 reads the ids; a nested one just counts, from 1 to 2.
FixedIdsScope::FixedIdsScope() : outer_(t_fixed.depth == 0) {
  if (outer_) {
    t_fixed.uid = ::getuid();
    t_fixed.euid = ::geteuid();
    t_fixed.gid = ::getgid();
  }
  ++t_fixed.depth;
}

FixedIdsScope::~FixedIdsScope() { --t_fixed.depth; }

uid_t ThreadRealUid() { return t_fixed.depth > 0 ? t_fixed.uid : ::getuid(); }
uid_t ThreadEffectiveUid() { return t_fixed.depth > 0 ? t_fixed.euid : ::geteuid(); }
gid_t ThreadRealGid() { return t_fixed.depth > 0 ? t_fixed.gid : ::getgid(); }

}  // namespace platform
