#include "common/records/job_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process/process.h"

namespace common {

std::string JobProcessFolder(const std::string& install_folder) {
  if (install_folder.empty()) return {};
  std::string f = install_folder;
  if (f.back() != '/') f += '/';
  return f + kJobProcessFolder;
}

namespace {
std::string RecordPath(const std::string& folder, DWORD job_no, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "/%010lu.%s", static_cast<unsigned long>(job_no), ext);
  return folder + name;
}
}  // namespace

std::string JobRunRecordPath(const std::string& folder, DWORD job_no) {
  return RecordPath(folder, job_no, "run");
}
std::string JobEndRecordPath(const std::string& folder, DWORD job_no) {
  return RecordPath(folder, job_no, "end");
}

bool JobProcessFolderTrusted(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool PrepareJobProcessFolder(const std::string& folder) {
  if (folder.empty()) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return JobProcessFolderTrusted(folder);
}

namespace {

// Spare records: a removed record is renamed to a spare name of its kind
// (".spare-K" for run records, ".spare-end-K" for end records, K in a ring
// of kSpareSlots names) and the next record of that kind written in the
// folder is that inode: taken by renaming it to a name of the writing
// thread (".claim-PID-TID"), so that no two writers ever share one,
// written, and renamed to the job's name. The ring's next free and next
// filled names are guessed from where the last keep and take succeeded; a
// few misses fall back to a new file. The remover and the writers may be
// other processes, or hold separate copies of this code (the engine's
// library keeps its own): they meet only through the names. A writer uses
// only a plain file of its own account that no other name shares.
constexpr unsigned kSpareSlots = 256;
constexpr unsigned kSpareTries = 4;

// A writer or a remover, at its first miss after a hit and then after
// every so many misses in a row, looks at the folder for where
// the ring's spares (or its free names) are now: another process (a
// service started again, a job daemon that outlived it) may have left them
// elsewhere than this one's guess.
constexpr unsigned kMissesBeforeLook = 16;

enum Kind { kRun, kEnd, kKinds };
std::atomic<unsigned> g_next_keep[kKinds];
std::atomic<unsigned> g_next_take[kKinds];
std::atomic<unsigned> g_keep_misses[kKinds];
std::atomic<unsigned> g_take_misses[kKinds];

bool EndsWith(const char* s, const char* tail) {
  std::size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// The kind of record at `path`, kKinds for none.
Kind KindOf(const char* path) {
  if (EndsWith(path, ".run")) return kRun;
  if (EndsWith(path, ".end")) return kEnd;
  return kKinds;
}

std::string SpareName(const std::string& folder, Kind kind, unsigned k) {
  char name[32];
  std::snprintf(name, sizeof name, kind == kRun ? "/.spare-%u" : "/.spare-end-%u", k % kSpareSlots);
  return folder + name;
}

// The ring's slots that hold a spare of `kind` in the folder now.
std::vector<bool> SlotsHeld(const std::string& folder, Kind kind) {
  std::vector<bool> held(kSpareSlots, false);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return held;
  const char* format = kind == kRun ? ".spare-%u%n" : ".spare-end-%u%n";
  while (dirent* e = ::readdir(d)) {
    unsigned k = 0;
    int used = 0;
    if (std::sscanf(e->d_name, format, &k, &used) == 1 && e->d_name[used] == '\0' &&
        k < kSpareSlots)
      held[k] = true;
  }
  ::closedir(d);
  return held;
}

// A slot from which the next `kSpareTries` are worth trying: the first
// held one (want_held) or the first free one after a held one, from
// `from` on; `from` itself when there is none.
unsigned LookForSlot(const std::string& folder, Kind kind, unsigned from, bool want_held) {
  const std::vector<bool> held = SlotsHeld(folder, kind);
  for (unsigned i = 0; i < kSpareSlots; ++i) {
    unsigned k = (from + i) % kSpareSlots;
    if (want_held ? held[k] : !held[k] && held[(k + kSpareSlots - 1) % kSpareSlots]) return k;
  }
  if (!want_held) {
    for (unsigned i = 0; i < kSpareSlots; ++i)
      if (!held[(from + i) % kSpareSlots]) return (from + i) % kSpareSlots;
  }
  return from % kSpareSlots;
}

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash || slash == path) return {};
  return std::string(path, static_cast<std::size_t>(slash - path));
}

// Removes the claims that writers of ended processes left behind (a
// process that died between taking a spare and renaming it).
void SweepClaims(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const long self = static_cast<long>(::getpid());
  while (dirent* e = ::readdir(d)) {
    long pid = 0, tid = 0;
    int used = 0;
    if (std::sscanf(e->d_name, ".claim-%ld-%ld%n", &pid, &tid, &used) != 2 ||
        e->d_name[used] != '\0' || pid <= 0 || pid == self)
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still there
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// At the first use of a folder in this process (or after another one's):
// its leftover claims go, and the guesses start afresh.
void EnterFolder(const std::string& folder) {
  static std::mutex mu;
  static std::string current;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (current == folder) return;
    current = folder;
    for (unsigned k = 0; k < kKinds; ++k) {
      g_keep_misses[k].store(0, std::memory_order_relaxed);
      g_take_misses[k].store(0, std::memory_order_relaxed);
    }
  }
  SweepClaims(folder);
}

// Writes the record into a spare and renames it to `path`: false when no
// spare served (nothing was changed at `path` then).
bool WriteIntoSpare(const std::string& folder, Kind kind, const std::string& path,
                    const void* data, std::size_t size) {
  EnterFolder(folder);
  char own[64];
  std::snprintf(own, sizeof own, "/.claim-%ld-%ld", static_cast<long>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
  const std::string claim = folder + own;
  unsigned from = g_next_take[kind].load(std::memory_order_relaxed);
  bool taken = false;
  for (int round = 0; round < 2 && !taken; ++round) {
    if (round == 1) {
      // A miss costs a look, a new file far more; but while the folder has
      // no spares (records written faster than removed, or never removed)
      // every write misses, and a look reads the whole folder: only the
      // first miss after a hit and then every so many look.
      if (g_take_misses[kind].fetch_add(1, std::memory_order_relaxed) % kMissesBeforeLook != 0)
        break;
      unsigned found = LookForSlot(folder, kind, from, true);
      if (found == from % kSpareSlots) break;
      from = found;
    }
    for (unsigned i = 0; i < kSpareTries && !taken; ++i) {
      if (::rename(SpareName(folder, kind, from + i).c_str(), claim.c_str()) == 0) {
        g_next_take[kind].store((from + i + 1) % kSpareSlots, std::memory_order_relaxed);
        g_take_misses[kind].store(0, std::memory_order_relaxed);
        taken = true;
      } else if (errno != ENOENT) {
        return false;
      }
    }
  }
  if (!taken) return false;
  int fd = ::open(claim.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_nlink == 1 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size) &&
            (st.st_size == static_cast<off_t>(size) ||
             ::ftruncate(fd, static_cast<off_t>(size)) == 0);
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(claim.c_str(), path.c_str()) == 0) return true;
  ::unlink(claim.c_str());
  return false;
}

}  // namespace

DWORD WriteJobProcessFile(const std::string& path, const void* data, std::size_t size) {
  const Kind kind = KindOf(path.c_str());
  const std::string folder = FolderOf(path.c_str());
  if (kind != kKinds && !folder.empty() && WriteIntoSpare(folder, kind, path, data, size)) return 0;
  return platform::WriteRecordFile(path, data, size);
}

bool WriteJobRunRecord(const std::string& folder, const JOB_RUN_RECORD& record) {
  return WriteJobProcessFile(JobRunRecordPath(folder, record.JobNo), &record, sizeof record) == 0;
}

int RemoveJobProcessFile(const char* path) {
  const std::string folder = FolderOf(path);
  const Kind kind = KindOf(path);
  if (!folder.empty() && kind != kKinds) {
    EnterFolder(folder);
    unsigned from = g_next_keep[kind].load(std::memory_order_relaxed);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        if (g_keep_misses[kind].fetch_add(1, std::memory_order_relaxed) % kMissesBeforeLook != 0)
          break;
        unsigned found = LookForSlot(folder, kind, from, false);
        if (found == from % kSpareSlots) break;
        from = found;
      }
      unsigned i = 0;
      for (; i < kSpareTries; ++i) {
        if (::renameat2(AT_FDCWD, path, AT_FDCWD, SpareName(folder, kind, from + i).c_str(),
                        RENAME_NOREPLACE) == 0) {
          g_next_keep[kind].store((from + i + 1) % kSpareSlots, std::memory_order_relaxed);
          g_keep_misses[kind].store(0, std::memory_order_relaxed);
          return 0;
        }
        if (errno == ENOENT) return -1;
        if (errno != EEXIST) break;  // no such rename here: removed as usual
      }
      if (i < kSpareTries) break;
    }
  }
  return ::unlink(path);
}

bool ReadJobRunRecord(const std::string& path, JOB_RUN_RECORD* record) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  JOB_RUN_RECORD r;
  ssize_t n = ::read(fd, &r, sizeof r);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof r) || r.Magic != kJobRunMagic) return false;
  r.UserName[sizeof r.UserName - 1] = '\0';
  r.QueueName[sizeof r.QueueName - 1] = '\0';
  r.ExecMachine[sizeof r.ExecMachine - 1] = '\0';
  r.Command[sizeof r.Command - 1] = '\0';
  *record = r;
  return true;
}

void RemoveJobProcessRecords(const std::string& folder, DWORD job_no) {
  if (folder.empty()) return;
  RemoveJobProcessFile(JobEndRecordPath(folder, job_no).c_str());
  RemoveJobProcessFile(JobRunRecordPath(folder, job_no).c_str());
}

std::vector<DWORD> ListJobRunRecords(const std::string& folder) {
  std::vector<DWORD> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    std::size_t len = std::strlen(n);
    if (len != 14 || std::strcmp(n + 10, ".run") != 0) continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(n, &end, 10);
    if (end != n + 10 || v == 0 || v > 0x7FFFFFFFul) continue;
    out.push_back(static_cast<DWORD>(v));
  }
  ::closedir(d);
  return out;
}

}  // namespace common
