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

// Spare run records: a removed run record is renamed to ".spare-K" (K in a
// ring of kSpareSlots names) and the next run record written is that inode:
// taken by renaming it to a name of the writing thread (".claim-PID-TID"),
// so that no two writers ever share one, written, and renamed to the job's
// name. The ring's next free and next filled names are guessed from where
// the last keep and take succeeded; a few misses fall back to a new file.
// The remover and the writer may hold separate copies of this code (the
// engine's library keeps its own): they meet only through the names.
constexpr unsigned kSpareSlots = 256;
constexpr unsigned kSpareTries = 4;
std::atomic<unsigned> g_next_keep{0};
std::atomic<unsigned> g_next_take{0};

std::string SpareName(const std::string& folder, unsigned k) {
  char name[24];
  std::snprintf(name, sizeof name, "/.spare-%u", k % kSpareSlots);
  return folder + name;
}

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash || slash == path) return {};
  return std::string(path, static_cast<std::size_t>(slash - path));
}

bool EndsWith(const char* s, const char* tail) {
  std::size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// Removes the claims that writers of ended processes left behind (a
// process that died between taking a spare and renaming it). Once per
// folder and process, before its first take.
void SweepClaims(const std::string& folder) {
  static std::mutex mu;
  static std::string swept;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (swept == folder) return;
    swept = folder;
  }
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

// Writes the record into a spare and renames it to `path`: false when no
// spare served (nothing was changed at `path` then).
bool WriteIntoSpare(const std::string& folder, const std::string& path, const void* data,
                    std::size_t size) {
  SweepClaims(folder);
  char own[64];
  std::snprintf(own, sizeof own, "/.claim-%ld-%ld", static_cast<long>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
  const std::string claim = folder + own;
  const unsigned from = g_next_take.load(std::memory_order_relaxed);
  bool taken = false;
  for (unsigned i = 0; i < kSpareTries && !taken; ++i) {
    if (::rename(SpareName(folder, from + i).c_str(), claim.c_str()) == 0) {
      g_next_take.store((from + i + 1) % kSpareSlots, std::memory_order_relaxed);
      taken = true;
    } else if (errno != ENOENT) {
      return false;
    }
  }
  if (!taken) return false;
  int fd = ::open(claim.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  bool ok = fd >= 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size) &&
            ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(claim.c_str(), path.c_str()) == 0) return true;
  ::unlink(claim.c_str());
  return false;
}

}  // namespace

bool WriteJobRunRecord(const std::string& folder, const JOB_RUN_RECORD& record) {
  const std::string path = JobRunRecordPath(folder, record.JobNo);
  if (WriteIntoSpare(folder, path, &record, sizeof record)) return true;
  return platform::WriteRecordFile(path, &record, sizeof record) == 0;
}

int RemoveJobProcessFile(const char* path) {
  const std::string folder = FolderOf(path);
  if (!folder.empty() && EndsWith(path, ".run")) {
    const unsigned from = g_next_keep.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < kSpareTries; ++i) {
      if (::renameat2(AT_FDCWD, path, AT_FDCWD, SpareName(folder, from + i).c_str(),
                      RENAME_NOREPLACE) == 0) {
        g_next_keep.store((from + i + 1) % kSpareSlots, std::memory_order_relaxed);
        return 0;
      }
      if (errno == ENOENT) return -1;
      if (errno != EEXIST) break;  // no such rename here: removed as usual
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
  ::unlink(JobEndRecordPath(folder, job_no).c_str());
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
