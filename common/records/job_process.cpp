#include "common/records/job_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool WriteJobRunRecord(const std::string& folder, const JOB_RUN_RECORD& record) {
  return platform::WriteRecordFile(JobRunRecordPath(folder, record.JobNo), &record,
                                   sizeof record) == 0;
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
  ::unlink(JobRunRecordPath(folder, job_no).c_str());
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
