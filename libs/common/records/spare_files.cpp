#include "libs/common/records/spare_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/thread_ids.h"
#include "platform/base/unique_fd.h"

namespace common {
namespace {

// Slots tried from a guess before the guess is given up.
constexpr unsigned kSpareTries = 4;

// A writer or a keeper, at its first miss after a hit and then after every
// so many misses in a row, looks at the folder for where the ring's spares
// (or its free names) are now: another process (a service started again, a
// job daemon that outlived it) may have left them elsewhere than this one's
// guess. A look reads the whole folder, so a folder that has no spares for
// a while (files written faster than removed, or never removed) is not
// read at every write.
constexpr unsigned kMissesBeforeLook = 16;

// What this process knows of one kind's spares in one folder. The
// remover and the writers may be other processes, or hold separate copies
// of this code (the engine's library keeps its own): they meet only
// through the names, and this is a guess.
struct Ring {
  std::atomic<unsigned> next_keep{0};
  std::atomic<unsigned> next_take{0};
  std::atomic<unsigned> keep_misses{0};
  std::atomic<unsigned> take_misses{0};
  std::atomic<int> count{0};  // own_process kinds: spares kept and not yet taken
  bool entered = false;       // the folder was swept (under the lock)
  // own_process kinds: what this process knows each slot holds (under
  // `mu`). Only this process keeps spares there, so this is no guess: a
  // writer takes a held slot by marking it busy, and needs no claim name.
  std::mutex mu;
  std::vector<unsigned char> slots;
};

// The states of an own_process kind's slot.
enum : unsigned char {
  kSlotFree = 0,  // no spare of this process's there
  kSlotHeld,      // a spare this process kept
  kSlotBusy,      // a writer or keeper of this process works on it
  kSlotBlocked,   // a name this process did not put there (never used)
};

std::mutex g_mu;
// Never destroyed: files may be written and removed on other threads while
// the process exits. Entries stay where they are while others are added.
std::unordered_map<std::string, Ring>& Rings() {
  static auto* const rings = new std::unordered_map<std::string, Ring>;
  return *rings;
}

// The slot number of `name` when it is a spare name of the kind, else -1.
long SlotOf(const SpareKind& kind, const char* name) {
  const std::size_t n = std::strlen(kind.prefix);
  if (std::strncmp(name, kind.prefix, n) != 0) return -1;
  const char* digits = name + n;
  if (*digits < '0' || *digits > '9') return -1;
  char* end = nullptr;
  const unsigned long k = std::strtoul(digits, &end, 10);
  return *end == '\0' && k < kind.slots ? static_cast<long>(k) : -1;
}

std::string SpareName(const SpareKind& kind, const std::string& folder, unsigned k) {
  char slot[16];
  std::snprintf(slot, sizeof slot, "%u", k % kind.slots);
  std::string path = folder;
  path += '/';
  path += kind.prefix;
  path += slot;
  return path;
}

// The process id of a claim's name, 0 for a name that is none.
long ClaimOwner(const char* name) {
  long pid = 0, tid = 0;
  int used = 0;
  if (std::sscanf(name, ".claim-%ld-%ld%n", &pid, &tid, &used) != 2 || name[used] != '\0') return 0;
  return pid > 0 ? pid : 0;
}

// Removes what earlier processes left in the folder: the claims of ended
// processes (a writer that died between taking a spare and renaming it)
// and, with `spares`, every spare of the kind. A name whose inode another
// name of the folder also holds while the inode counts a single link (as a
// crash between a rename and the folder's write could leave) stays:
// removing it would free the other name's file.
void SweepFolder(const SpareKind& kind, const std::string& folder, bool spares) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const long self = static_cast<long>(::getpid());
  std::vector<std::string> doomed;
  std::set<ino_t> others;
  while (dirent* e = ::readdir(d)) {
    const long owner = ClaimOwner(e->d_name);
    if (owner != 0) {
      if (owner != self && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) doomed.emplace_back(e->d_name);
      continue;
    }
    if (spares && std::strncmp(e->d_name, kind.prefix, std::strlen(kind.prefix)) == 0) doomed.emplace_back(e->d_name);
    else others.insert(e->d_ino);
  }
  ::closedir(d);
  for (const std::string& name : doomed) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (others.count(st.st_ino) != 0 && st.st_nlink < 2) continue;
    ::unlink(path.c_str());
  }
}

// The kind's ring of the folder; its first use in this process sweeps the
// folder first.
Ring& Enter(const SpareKind& kind, const std::string& folder) {
  std::string key = folder;
  key += '\0';
  key += kind.prefix;
  std::lock_guard<std::mutex> lock(g_mu);
  Ring& ring = Rings()[key];
  if (!ring.entered) {
    ring.entered = true;
    ring.count.store(0, std::memory_order_relaxed);
    SweepFolder(kind, folder, kind.own_process);
    if (kind.own_process) {
      std::lock_guard<std::mutex> slots(ring.mu);
      ring.slots.assign(kind.slots, kSlotFree);
    }
  }
  return ring;
}

// own_process kinds: marks busy the first slot in `want` state from the
// ring's guess on and returns it, or -1 when there is none.
long MarkBusy(Ring& ring, std::atomic<unsigned>& next, unsigned char want) {
  std::lock_guard<std::mutex> g(ring.mu);
  const std::size_t n = ring.slots.size();
  const unsigned from = next.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (from + i) % n;
    if (ring.slots[k] == want) {
      ring.slots[k] = kSlotBusy;
      next.store(static_cast<unsigned>((k + 1) % n), std::memory_order_relaxed);
      return static_cast<long>(k);
    }
  }
  return -1;
}

void SetSlot(Ring& ring, long k, unsigned char state) {
  std::lock_guard<std::mutex> g(ring.mu);
  // A drop of the folder meanwhile started the slots afresh.
  if (k >= 0 && static_cast<std::size_t>(k) < ring.slots.size() && ring.slots[static_cast<std::size_t>(k)] == kSlotBusy)
    ring.slots[static_cast<std::size_t>(k)] = state;
}

// A slot from which the next `kSpareTries` are worth trying: the first
// held one (want_held) or the first free one after a held one, from
// `from` on; `from` itself when there is none.
unsigned LookForSlot(const SpareKind& kind, const std::string& folder, unsigned from, bool want_held) {
  const unsigned slots = kind.slots;
  std::vector<bool> held(slots, false);
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const long k = SlotOf(kind, e->d_name);
      if (k >= 0) held[static_cast<unsigned>(k)] = true;
    }
    ::closedir(d);
  }
  for (unsigned i = 0; i < slots; ++i) {
    const unsigned k = (from + i) % slots;
    if (want_held ? held[k] : !held[k] && held[(k + slots - 1) % slots]) return k;
  }
  if (!want_held) {
    for (unsigned i = 0; i < slots; ++i)
      if (!held[(from + i) % slots]) return (from + i) % slots;
  }
  return from % slots;
}

// Tries `rename_to_slot` on the slots from the ring's guess on, and once
// more from where a look finds them: 0 once one succeeded, `skip` (the
// slot not as wanted) when none did, or another error of a rename, which
// ends the tries.
template <typename Rename>
int AroundTheRing(const SpareKind& kind, const std::string& folder, std::atomic<unsigned>& next,
                  std::atomic<unsigned>& misses, bool want_held, int skip, Rename rename_to_slot) {
  unsigned from = next.load(std::memory_order_relaxed);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      if (misses.fetch_add(1, std::memory_order_relaxed) % kMissesBeforeLook != 0) break;
      const unsigned found = LookForSlot(kind, folder, from, want_held);
      if (found == from % kind.slots) break;
      from = found;
    }
    for (unsigned i = 0; i < kSpareTries; ++i) {
      if (rename_to_slot(SpareName(kind, folder, from + i))) {
        next.store((from + i + 1) % kind.slots, std::memory_order_relaxed);
        misses.store(0, std::memory_order_relaxed);
        return 0;
      }
      if (errno != skip) return errno;
    }
  }
  return skip;
}

// Writes the whole of `data` at the start of `fd` and cuts the file to it.
bool WriteWhole(int fd, off_t had, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return had == static_cast<off_t>(size) || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// own_process kinds: the spare of a held slot is opened, written and
// synced under its own name and renamed once, to `path`; the slot marked
// busy keeps the process's other writers off it meanwhile.
SpareWrite WriteOwnSpare(const SpareKind& kind, Ring& ring, const std::string& folder, const std::string& path,
                         const void* data, std::size_t size) {
  const long k = MarkBusy(ring, ring.next_take, kSlotHeld);
  if (k < 0) return SpareWrite::kNone;
  ring.count.fetch_sub(1, std::memory_order_relaxed);
  const std::string spare = SpareName(kind, folder, static_cast<unsigned>(k));
  // O_NONBLOCK: a pipe put in a spare's place never blocks the open.
  const int fd = ::open(spare.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const int open_errno = errno;
  struct stat st {};
  const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  st.st_uid == platform::ThreadEffectiveUid() && st.st_nlink == 1 &&
                  WriteWhole(fd, st.st_size, data, size) && (!kind.sync || ::fdatasync(fd) == 0);
  if (fd >= 0) ::close(fd);
  if (ok) {
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), kind.replace ? 0 : RENAME_NOREPLACE) == 0) {
      SetSlot(ring, k, kSlotFree);
      // The name holds the inode written here unless another process put
      // a file of its own at the spare's name meanwhile (it swept the
      // folder as its first use): that file is no record of this one's,
      // and the caller makes the file anew.
      struct stat at {};
      if (::lstat(path.c_str(), &at) == 0 && at.st_ino == st.st_ino && at.st_dev == st.st_dev)
        return SpareWrite::kWritten;
      ::unlink(path.c_str());
      return SpareWrite::kNone;
    }
    if (errno == EEXIST) {
      // Not spent on a name that exists: it stays a spare where it is.
      SetSlot(ring, k, kSlotHeld);
      ring.count.fetch_add(1, std::memory_order_relaxed);
      return SpareWrite::kExists;
    }
  }
  // What is at the spare's name cannot serve: it goes, and the slot is free.
  if (fd >= 0 || open_errno != ENOENT) ::unlink(spare.c_str());
  SetSlot(ring, k, kSlotFree);
  return SpareWrite::kNone;
}

// own_process kinds: the file is renamed to a slot this process knows is
// free; a name found there that it did not put blocks that slot.
SpareKeep KeepOwnSpare(const SpareKind& kind, Ring& ring, const std::string& folder, const std::string& path) {
  for (unsigned tries = 0; tries < kSpareTries; ++tries) {
    const long k = MarkBusy(ring, ring.next_keep, kSlotFree);
    if (k < 0) return SpareKeep::kNotKept;
    const std::string spare = SpareName(kind, folder, static_cast<unsigned>(k));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) == 0) {
      SetSlot(ring, k, kSlotHeld);
      ring.count.fetch_add(1, std::memory_order_relaxed);
      return SpareKeep::kKept;
    }
    const int e = errno;
    SetSlot(ring, k, e == EEXIST ? kSlotBlocked : kSlotFree);
    if (e == ENOENT) {
      errno = ENOENT;
      return SpareKeep::kMissing;
    }
    if (e != EEXIST) return SpareKeep::kNotKept;
  }
  return SpareKeep::kNotKept;
}

}  // namespace

SpareWrite WriteFromSpare(const SpareKind& kind, const std::string& folder, const std::string& path, const void* data,
                          std::size_t size) {
  Ring& ring = Enter(kind, folder);
  if (kind.own_process) {
    if (ring.count.load(std::memory_order_relaxed) <= 0) return SpareWrite::kNone;
    return WriteOwnSpare(kind, ring, folder, path, data, size);
  }
  // A writer owns the spare it opened once it holds the inode's lock and
  // the slot's name still leads to that inode: another writer that opened
  // it too fails the lock, or finds the name gone or leading elsewhere
  // once the first renamed it. The lock goes with the descriptor.
  platform::UniqueFd fd;
  struct stat st {};
  std::string spare;
  const int taken =
      AroundTheRing(kind, folder, ring.next_take, ring.take_misses, true, ENOENT, [&](const std::string& name) {
        // O_NONBLOCK: a pipe put in a spare's place never blocks the open.
        fd = platform::UniqueFd(::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.ok()) {
          if (errno != ENOENT) spare = name;  // something that is no spare
          return false;
        }
        struct stat at {};
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &st) == 0 &&
            ::lstat(name.c_str(), &at) == 0 && at.st_ino == st.st_ino && at.st_dev == st.st_dev) {
          spare = name;
          return true;
        }
        fd = platform::UniqueFd();
        errno = ENOENT;  // another writer's: the next slot is tried
        return false;
      });
  if (taken != 0) {
    // What the slot's name leads to cannot be opened as a spare: it goes.
    if (!spare.empty()) ::unlink(spare.c_str());
    return SpareWrite::kNone;
  }
  const bool ok = S_ISREG(st.st_mode) && st.st_uid == platform::ThreadEffectiveUid() && st.st_nlink == 1 &&
                  WriteWhole(fd.get(), st.st_size, data, size) && (!kind.sync || ::fdatasync(fd.get()) == 0);
  SpareWrite result = SpareWrite::kNone;
  if (ok) {
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), kind.replace ? 0 : RENAME_NOREPLACE) == 0) {
      // The name holds the inode written here (a writer of an earlier
      // scheme, which takes a spare by renaming it, could have moved it
      // meanwhile); else the caller writes the file anew.
      struct stat at {};
      if (::lstat(path.c_str(), &at) == 0 && at.st_ino == st.st_ino && at.st_dev == st.st_dev)
        result = SpareWrite::kWritten;
      else if (!kind.replace) ::unlink(path.c_str());
    } else if (errno == EEXIST) {
      // Not spent on a name that exists: it stays a spare where it is.
      result = SpareWrite::kExists;
    } else {
      ::unlink(spare.c_str());
    }
  } else {
    ::unlink(spare.c_str());
  }
  return result;
}

SpareKeep KeepAsSpare(const SpareKind& kind, const std::string& folder, const std::string& path) {
  Ring& ring = Enter(kind, folder);
  if (kind.own_process) {
    if (ring.count.load(std::memory_order_relaxed) >= static_cast<int>(kind.slots)) return SpareKeep::kNotKept;
    return KeepOwnSpare(kind, ring, folder, path);
  }
  const int kept =
      AroundTheRing(kind, folder, ring.next_keep, ring.keep_misses, false, EEXIST, [&](const std::string& spare) {
        return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) == 0;
      });
  if (kept == 0) return SpareKeep::kKept;
  if (kept == ENOENT) {
    errno = ENOENT;
    return SpareKeep::kMissing;
  }
  return SpareKeep::kNotKept;
}

void DropSpares(const SpareKind& kind, const std::string& folder) {
  std::string key = folder;
  key += '\0';
  key += kind.prefix;
  std::lock_guard<std::mutex> lock(g_mu);
  Ring& ring = Rings()[key];
  ring.entered = false;
  ring.count.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> slots(ring.mu);
    ring.slots.clear();
  }
  SweepFolder(kind, folder, true);
}

}  // namespace common
