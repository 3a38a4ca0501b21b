#include "libs/common/records/job_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/common/records/spare_files.h"
#include "platform/base/thread_ids.h"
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

std::string JobRunRecordPath(const std::string& folder, DWORD job_no) { return RecordPath(folder, job_no, "run"); }
std::string JobEndRecordPath(const std::string& folder, DWORD job_no) { return RecordPath(folder, job_no, "end"); }

bool JobProcessFolderTrusted(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == platform::ThreadEffectiveUid() && (st.st_mode & 022) == 0;
}

bool PrepareJobProcessFolder(const std::string& folder) {
  if (folder.empty()) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return JobProcessFolderTrusted(folder);
}

namespace {

// A removed run or end record is kept as a spare of its kind in the folder
// (".spare-K" for run records, ".spare-end-K" for end records) that the
// next record of that kind reuses. The records are written by the engine
// and by the job daemon and removed by the service, so a spare is any
// process's of this account; the records were never synced, and a record
// written again replaces its earlier self.
constexpr SpareKind kRunSpares{".spare-", 256, false, true, false};
constexpr SpareKind kEndSpares{".spare-end-", 256, false, true, false};

bool EndsWith(const char* s, const char* tail) {
  std::size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// The spares of the record at `path`, none for a name that is no record.
const SpareKind* KindOf(const char* path) {
  if (EndsWith(path, ".run")) return &kRunSpares;
  if (EndsWith(path, ".end")) return &kEndSpares;
  return nullptr;
}

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash || slash == path) return {};
  return std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

DWORD WriteJobProcessFile(const std::string& path, const void* data, std::size_t size) {
  const SpareKind* kind = KindOf(path.c_str());
  const std::string folder = FolderOf(path.c_str());
  if (kind && !folder.empty() && WriteFromSpare(*kind, folder, path, data, size) == SpareWrite::kWritten) return 0;
  return platform::WriteRecordFile(path, data, size);
}

bool WriteJobRunRecord(const std::string& folder, const JOB_RUN_RECORD& record) {
  return WriteJobProcessFile(JobRunRecordPath(folder, record.JobNo), &record, sizeof record) == 0;
}

int RemoveJobProcessFile(const char* path) {
  const std::string folder = FolderOf(path);
  if (const SpareKind* kind = KindOf(path); kind && !folder.empty()) {
    switch (KeepAsSpare(*kind, folder, path)) {
      case SpareKeep::kKept: return 0;
      case SpareKeep::kMissing: return -1;
      case SpareKeep::kNotKept: break;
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
