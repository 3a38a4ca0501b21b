// Named objects' namespace and lifetime.
//
// Each named object is one file in a folder of the machine root's run/: the
// state page, then (for a shared-memory mapping) its bytes. The machine's
// objects are in run/sync, which only the service account can write, so no
// plain user can take one of their names first; the objects plain users
// make (names with the users' prefix) are in the sticky run/sync.users. A
// folder is used only when it, and every folder above it, belongs to a
// trusted user and nobody else may write into it (sticky folders above it
// excepted), and a process of the service account adopts only objects the
// service account made, and creating one, only a file open to no more
// users than it asks for.
//
// Every holding process keeps one open file description on the file with a
// shared open-file-description lock on byte 0. The lock is what "alive"
// means:
// - a creator that can take the lock exclusively knows no live holder is
//   left, so it (re)initialises the file under that exclusive lock and then
//   downgrades it to shared (atomic for these locks), so nobody sees a half
//   made object;
// - an opener that finds no other holder treats the file as dead leftovers
//   of crashed processes: it removes it and reports ERROR_FILE_NOT_FOUND;
// - the last closer takes the lock exclusively and unlinks the file.
// After each lock an opener checks the path still names its file, because
// a closer may have unlinked it meanwhile; it then starts again.
// Processes that die simply lose their locks, so the object dies with its
// last live holder even when nobody closes it.
#include "platform/sync/object.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"

namespace platform::sync_detail {

namespace {

// The process's named objects by path, so that every handle of one process
// shares one mapping and one lock.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<std::string, Object*>* g_table = nullptr;
std::atomic<std::uint64_t> g_local_ids{1};

std::unordered_map<std::string, Object*>& Table() {
  if (g_table == nullptr) g_table = new std::unordered_map<std::string, Object*>();
  return *g_table;
}

bool SetLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when some other open file description holds a lock on byte 0.
bool OthersHold(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

bool StillLinked(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool MutexOwnedHere(State* s) {
  if (s->type != static_cast<std::uint32_t>(Type::kMutex)) return false;
  std::uint32_t w = A(*MutexWord(s)).load();
  return (w & FUTEX_TID_MASK) != 0 && (w & FUTEX_OWNER_DIED) == 0 &&
         std::atomic_ref<std::int32_t>(s->mutex.owner_pid).load() == ::getpid();
}

// After fork the child shares its parent's file descriptions, and so their
// locks; give the child locks of its own so that each process holds the
// objects it has, and the parent's close does not end the child's objects.
// The child never waits for its lock: while a live description holds the
// object nobody else can lock it exclusively, so the only exclusive lock in
// the way is the parent's last close on the description the child shares
// (taken after the fork), which the child's own copy keeps alive for good.
// That object is going away; the child keeps the shared description.
void AtForkPrepare() { pthread_mutex_lock(&g_table_lock); }
void AtForkParent() { pthread_mutex_unlock(&g_table_lock); }
// The child's only thread is the one that took the lock before the fork:
// it lets the lock go as the parent does (initialising it anew would leave
// it held in the view of a checker of lock order).
void AtForkChild() {
  pthread_mutex_unlock(&g_table_lock);
  if (g_table == nullptr) return;
  for (auto& [path, o] : *g_table) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", o->fd.get());
    UniqueFd nfd(::open(self, O_RDWR | O_CLOEXEC));
    if (!nfd.ok() || !SetLock(nfd.get(), F_RDLCK, false)) continue;
    (void)::dup3(nfd.get(), o->fd.get(), O_CLOEXEC);
  }
}

struct ForkHook {
  ForkHook() { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); }
} g_fork_hook;

std::string Escape(std::string_view name) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > 180) {
    // Keep file names short: a prefix plus a hash of the whole name.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) {
      h ^= c;
      h *= 1099511628211ull;
    }
    out.resize(160);
    out += '~';
    for (int i = 15; i >= 0; --i) out += kHex[(h >> (i * 4)) & 15];
  }
  return out;
}

void Unmap(Object* o) {
  if (o->map != nullptr) ::munmap(o->map, o->map_len);
  o->map = nullptr;
}

}  // namespace

namespace {

// Owners whose folders this process may use: the service account, and this
// process's own user (a plain user's processes lose nothing by trusting
// themselves; a service process trusts only the service account).
bool TrustedOwner(uid_t uid) { return IsServiceAccount(uid) || uid == ::geteuid(); }

void MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);  // past the umask
}

// Strips the users' prefix; true when the name had it.
bool IsUserObjectName(std::string_view* name) {
  if (name->substr(0, kUserObjectPrefix.size()) != kUserObjectPrefix) return false;
  name->remove_prefix(kUserObjectPrefix.size());
  return true;
}

}  // namespace

bool SafeFolder(const std::string& real, bool users) {
  if (real.empty() || real[0] != '/') return false;
  // "/", then each folder on the way down to real.
  std::size_t end = 0;
  for (;;) {
    const bool last = end == std::string::npos || end + 1 >= real.size();
    std::string part = last ? real : real.substr(0, end == 0 ? 1 : end);
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedOwner(st.st_uid)) {
      return false;
    }
    const bool others_write = (st.st_mode & 022) != 0;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (last) return users ? sticky && (st.st_mode & 0777) == 0777 : !others_write;
    if (others_write && !sticky) return false;
    end = real.find('/', end + 1);
  }
}

std::string SyncFolder(bool users) {
  const std::string run = MachineRunDir();
  const std::string machine = run + "/sync", shared = run + "/sync.users";
  struct stat st {};
  if (::lstat(machine.c_str(), &st) != 0 || ::lstat(shared.c_str(), &st) != 0) {
    // Made together, so that plain users find theirs once any process of
    // the service account has used the machine's objects.
    MakeDirs(run, 0755);
    MakeFolder(machine, 0755);
    MakeFolder(shared, 01777);
  }
  const std::string& dir = users ? shared : machine;
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
    return {};
  }
  std::string real(resolved);
  std::free(resolved);
  if (!SafeFolder(real, users)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return real;
}

std::string NamePath(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  const bool users = IsUserObjectName(&name);
  if (name.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  if (name.size() > 260) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return {};
  }
  if (name.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  std::string folder = SyncFolder(users);
  if (folder.empty()) return {};
  return folder + "/" + Escape(name);
}

void InitGuard(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void InitMutexLock(pthread_mutex_t* m, bool shared) { InitGuard(m, shared); }

void Lock(State* s) {
  int r = pthread_mutex_lock(&s->guard);
  if (r == EOWNERDEAD) pthread_mutex_consistent(&s->guard);
}

void Unlock(State* s) { pthread_mutex_unlock(&s->guard); }

std::uint32_t* MutexWord(State* s) { return reinterpret_cast<std::uint32_t*>(&s->mutex.own.__data.__lock); }

void FutexWake(std::uint32_t* word, bool shared, int count) {
  ::syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

namespace {
void WakeAll(Object* o) {
  if (o->type == Type::kMutex) {
    FutexWake(MutexWord(o->state), true, INT_MAX);
  } else {
    FutexWake(&o->state->seq, o->shared, INT_MAX);
  }
}
}  // namespace

void WakeWaiters(Object* o) {
  if (A(o->state->waiters).load() == 0) return;
  WakeAll(o);
}

void WakeWaitersAfterRelease(Object* o) {
  if (A(o->state->waiters).fetch_add(0) == 0) return;
  WakeAll(o);
}

std::uint32_t WaiterCount(const Object* o) { return A(o->state->waiters).load(); }

bool SetLockFor(int fd) { return SetLock(fd, F_WRLCK, false); }
bool LinkedFor(int fd, const std::string& path) { return StillLinked(fd, path); }

Object* Ref(Object* o) {
  if (o != nullptr) o->refs.fetch_add(1);
  return o;
}

Object* NewLocal(Type type, InitFn init, const void* arg) {
  void* mem = ::operator new(sizeof(State), std::align_val_t(64), std::nothrow);
  if (mem == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memset(mem, 0, sizeof(State));
  auto* s = static_cast<State*>(mem);
  s->magic = kMagic;
  s->type = static_cast<std::uint32_t>(type);
  InitGuard(&s->guard, false);
  if (init != nullptr) init(s, arg);
  s->ready = 1;
  auto* o = new Object;
  o->type = type;
  o->state = s;
  o->id = (1ull << 63) | g_local_ids.fetch_add(1);
  SetLastError(ERROR_SUCCESS);
  return o;
}

namespace {

void ReleaseNamedLocked(Object* o) {
  // The last closer anywhere removes the name.
  if (SetLock(o->fd.get(), F_WRLCK, false) && StillLinked(o->fd.get(), o->path)) ::unlink(o->path.c_str());
  // A mutex a thread of ours still owns stays mapped: the thread's robust
  // list points into it, and the kernel marks it abandoned when that thread
  // ends.
  if (!MutexOwnedHere(o->state)) Unmap(o);
  o->fd = UniqueFd();
}

}  // namespace

void Unref(Object* o) {
  if (o == nullptr) return;
  if (!o->path.empty()) {
    pthread_mutex_lock(&g_table_lock);
    if (o->refs.fetch_sub(1) != 1) {
      pthread_mutex_unlock(&g_table_lock);
      return;
    }
    Table().erase(o->path);
    o->backing_fd = UniqueFd();
    ReleaseNamedLocked(o);
    pthread_mutex_unlock(&g_table_lock);
    delete o;
    return;
  }
  if (o->refs.fetch_sub(1) != 1) return;
  o->backing_fd = UniqueFd();
  Unmap(o);
  if (o->state != nullptr && o->map == nullptr && !MutexOwnedHere(o->state)) {
    ::operator delete(o->state, std::align_val_t(64));
  }
  delete o;
}

Object* AcquireNamed(std::string_view name, Type type, bool create, std::size_t data_size, const SyncSecurity* security,
                     InitFn init, const void* arg, bool* existed) {
  const SyncSecurity sec = security != nullptr ? *security : SyncSecurity{};
  const unsigned mode = sec.mode & 0777;
  std::string path = NamePath(name);
  if (path.empty()) return nullptr;
  pthread_mutex_lock(&g_table_lock);
  struct Unlocker {
    ~Unlocker() { pthread_mutex_unlock(&g_table_lock); }
  } unlocker;

  auto& table = Table();
  auto found = table.find(path);
  if (found != table.end()) {
    Object* o = found->second;
    if (o->type != type) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    o->refs.fetch_add(1);
    *existed = true;
    SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return o;
  }

  const std::size_t total = kStatePage + data_size;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // An existing file is opened as it is; a missing one is made with
    // O_EXCL, so that we never adopt a file someone slipped in meanwhile
    // (and the kernel's protected-file rules for sticky folders never apply).
    UniqueFd held(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!held.ok() && errno == ENOENT && create) {
      held = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, mode));
      if (!held.ok() && errno == EEXIST) continue;
    }
    if (!held.ok()) {
      if (errno == ENOENT && !create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
      } else {
        SetLastErrorFromErrno(errno);
      }
      return nullptr;
    }
    const int fd = held.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      held = UniqueFd();
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    const bool trusted = !IsServiceAccount(::geteuid()) || IsServiceAccount(st.st_uid);
    if (create && IsServiceAccount(::geteuid()) && st.st_uid == ::geteuid() && (st.st_mode & 0777 & ~mode) != 0) {
      // Our own file, but open to more users than this object is: made so
      // by an older release, and any account that opened it may still
      // hold its lock and keep it "alive" for good. It is never adopted: a
      // new file takes the name (its holders keep the old one, which
      // nobody finds any more).
      UniqueFd old = std::move(held);
      if (StillLinked(old.get(), path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        SetLastError(Win32FromErrno(errno));
        return nullptr;
      }
      continue;
    }
    bool fresh = false;
    if (SetLock(fd, F_WRLCK, false)) {
      if (!StillLinked(fd, path)) {
        held = UniqueFd();
        continue;
      }
      // No live holder: whatever is in the file belongs to dead processes.
      if (!create) {
        ::unlink(path.c_str());
        held = UniqueFd();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      if (st.st_uid != ::geteuid()) {
        // Dead leftovers of another user: make our own file instead of
        // reusing theirs (they could still reach it).
        if (::unlink(path.c_str()) != 0) {
          DWORD err = Win32FromErrno(errno);
          held = UniqueFd();
          SetLastError(err);
          return nullptr;
        }
        held = UniqueFd();
        continue;
      }
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
        DWORD err = Win32FromErrno(errno);
        ::unlink(path.c_str());
        held = UniqueFd();
        SetLastError(err);
        return nullptr;
      }
      if (sec.gid >= 0 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(sec.gid)) != 0) {
        DWORD err = Win32FromErrno(errno);
        ::unlink(path.c_str());
        held = UniqueFd();
        SetLastError(err);
        return nullptr;
      }
      ::fchmod(fd, mode);
      fresh = true;
    } else if (!trusted) {
      // A live object another user made: a process of the service account
      // never adopts it (nor anything it would read from it).
      held = UniqueFd();
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    } else if (!SetLock(fd, F_RDLCK, true) || !StillLinked(fd, path)) {
      held = UniqueFd();
      continue;
    }
    if (::fstat(fd, &st) != 0) {
      held = UniqueFd();
      continue;
    }
    std::size_t len = static_cast<std::size_t>(st.st_size);
    if (len < kStatePage) {
      // A creator died before sizing it; start again (and maybe re-make it).
      held = UniqueFd();
      ::usleep(1000);
      continue;
    }
    void* map = ::mmap(nullptr, kStatePage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      DWORD err = Win32FromErrno(errno);
      held = UniqueFd();
      SetLastError(err);
      return nullptr;
    }
    auto* s = static_cast<State*>(map);
    if (fresh) {
      s->magic = kMagic;
      s->type = static_cast<std::uint32_t>(type);
      InitGuard(&s->guard, true);
      if (init != nullptr) init(s, arg);
      A(s->ready).store(1);
      SetLock(fd, F_RDLCK, false);  // downgrade: atomic for these locks
    } else {
      if (A(s->ready).load() != 1 || s->magic != kMagic) {
        // Half made by a creator that died.
        ::munmap(map, kStatePage);
        held = UniqueFd();
        ::usleep(1000);
        continue;
      }
      if (s->type != static_cast<std::uint32_t>(type)) {
        ::munmap(map, kStatePage);
        held = UniqueFd();
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      if (!OthersHold(fd)) {
        // Only leftovers of dead processes and we are the only holder now.
        ::munmap(map, kStatePage);
        if (SetLock(fd, F_WRLCK, false) && StillLinked(fd, path)) ::unlink(path.c_str());
        held = UniqueFd();
        if (!create) {
          SetLastError(ERROR_FILE_NOT_FOUND);
          return nullptr;
        }
        continue;
      }
    }
    auto* o = new Object;
    o->type = type;
    o->shared = true;
    o->state = s;
    o->id = static_cast<std::uint64_t>(st.st_ino);
    o->owner = st.st_uid;
    o->path = path;
    o->fd = std::move(held);
    o->map = map;
    o->map_len = kStatePage;
    table.emplace(path, o);
    *existed = !fresh;
    SetLastError(fresh || !create ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return o;
  }
  SetLastError(ERROR_GEN_FAILURE);
  return nullptr;
}

}  // namespace platform::sync_detail

namespace platform {

std::size_t SweepSyncObjects() {
  std::size_t removed = 0;
  for (bool users : {false, true}) {
    const std::string folder = sync_detail::SyncFolder(users);
    if (folder.empty()) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string path = folder + "/" + e->d_name;
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!fd.ok()) continue;
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && sync_detail::SetLockFor(fd.get()) &&
          sync_detail::LinkedFor(fd.get(), path) && ::unlink(path.c_str()) == 0) {
        ++removed;
      }
    }
    ::closedir(dir);
  }
  return removed;
}

}  // namespace platform
