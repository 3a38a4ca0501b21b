// The delivery area's record locks (event_message.h).
#include "libs/common/records/event_message.h"

#include <fcntl.h>

#include <cerrno>

namespace common {
namespace {
// The empty initializer also zeroes l_pid, which the F_OFD_ commands require to be 0.
struct flock Range(short type, long at, long length = 1) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = length;
  return l;
}
}  // namespace

bool SetEventAreaLock(int fd, short type, long at) {
  struct flock l = Range(type, at);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool SetEventAreaRangeLock(int fd, short type, long at, long length) {
  if (length <= 0) return true;  // nothing to lock (0 would mean "to the end")
  struct flock l = Range(type, at, length);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool WaitEventAreaLock(int fd, short type, long at) {
  struct flock l = Range(type, at);
  int r;
  // A signal handler can interrupt the blocking wait with EINTR; only then is the lock asked for
  // again, and other errors end the wait with false.
  do {
    r = ::fcntl(fd, F_OFD_SETLKW, &l);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool EventAreaRangeHeld(int fd, long at, long length) {
  if (length <= 0) return false;
  // A write lock conflicts with read and write locks alike, so this probe finds either kind.
  // F_OFD_GETLK overwrites l with a conflicting lock, or sets its type to F_UNLCK when there is
  // none.
  struct flock l = Range(F_WRLCK, at, length);
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

bool EventAreaLockHeld(int fd, short type, long at) {
  struct flock l = Range(type, at);
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

}  // namespace common
