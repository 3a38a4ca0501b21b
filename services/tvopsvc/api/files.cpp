#include "services/tvopsvc/api/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;

namespace {

// The file does not fit the 32-bit data size of a response.
constexpr DWORD kFileTooLarge = 223;  // ERROR_FILE_TOO_LARGE

using Fd = platform::UniqueFd;

// Splits a relative path at '/', refusing empty, "." and ".." parts.
bool SplitComponents(const std::string& relative, std::vector<std::string>* parts) {
  parts->clear();
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(std::move(part));
    start = end + 1;
  }
  return !parts->empty();
}

DWORD ErrnoCode(int err) {
  if (err == ELOOP) return platform::ERROR_ACCESS_DENIED;  // a symbolic link
  return platform::Win32FromErrno(err);
}

// Opens folder/relative for reading without following any symbolic link
// on the way, each folder opened from the one before, so that no link and
// no rename elsewhere leads outside the folder. Only regular files.
DWORD OpenBelow(const std::string& folder, const std::string& relative, Fd* out, struct stat* st) {
  std::vector<std::string> parts;
  if (!SplitComponents(relative, &parts)) return platform::ERROR_ACCESS_DENIED;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return ErrnoCode(errno);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    struct stat lst {};
    if (::fstatat(dir.get(), parts[i].c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoCode(errno);
    if (S_ISLNK(lst.st_mode)) return platform::ERROR_ACCESS_DENIED;
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    Fd next(::openat(dir.get(), parts[i].c_str(), flags));
    if (!next.ok()) return ErrnoCode(errno);
    dir = std::move(next);
  }
  if (::fstat(dir.get(), st) != 0) return ErrnoCode(errno);
  if (!S_ISREG(st->st_mode)) return platform::ERROR_ACCESS_DENIED;
  *out = std::move(dir);
  return 0;
}

// A path without "//", "/./" and a trailing '/'; "" when it holds "..".
std::string Normalized(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return "";
    if (!part.empty() && part != ".") out += "/" + part;
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

// The path below folder (as written or as its real path) that path names;
// false when path lies elsewhere.
bool RelativeTo(const std::string& folder, const std::string& path, std::string* relative) {
  std::vector<std::string> bases{Normalized(folder)};
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    bases.emplace_back(real);
    std::free(real);
  }
  for (const std::string& base : bases) {
    if (base.empty() || base == "/") continue;
    if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
      *relative = path.substr(base.size() + 1);
      return true;
    }
  }
  return false;
}

bool SameUserName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whoever may read any file of the service's folders.
bool MayReadAll(const TvapiSessionSock& s) {
  return s.acts_as_service_account() || (s.rights & common::kRightStop) != 0;
}

// The owner of the job, the other-users right or the service account.
bool MaySeeJob(const TvapiSessionSock& s, JobSource* jobs, DWORD job_no) {
  if (MayReadAll(s)) return true;
  if (jobs == nullptr) return false;
  common::tagTAV_LOGINFO rec{};
  bool active = false;
  if (jobs->FindJob(job_no, &rec, &active) != 0) return false;
  return SameUserName(common::FieldText(rec.UserName), common::FieldText(s.user_name));
}

std::string Who(const TvapiSessionSock& s) {
  return std::string(common::FieldText(s.user_name)) + " (authenticated as " + s.peer().user + ")";
}

bool HasUse(const TvapiSessionSock& s) { return (s.rights & common::kRightUse) != 0; }

// A configured folder as the system names it: written as a share or drive
// path (as StdOutPath is) it goes through the share and drive tables, and
// its CP932 name becomes the system's; "" when it leads nowhere on this
// machine.
std::string LocalFolder(const std::string& folder) {
  if (folder.empty()) return folder;
  std::string local;
  if (platform::ToSystemPath(folder, &local) != 0 || local.empty() || local[0] != '/') return "";
  return local;
}

// Sends the response header with the file's size, then the file through
// the data buffer in chunks of 8192 bytes. A file that ends before the
// announced size (cut while it is sent) or cannot be read any more ends the
// connection: the client must not take a short file for a whole one.
void SendFile(TvapiManagerEx& m, TvapiSessionSock& s, const Fd& fd, const struct stat& st) {
  if (static_cast<unsigned long long>(st.st_size) > 0xFFFFFFFFull) {
    TvapiManagerEx::Refuse(s, kFileTooLarge);
    return;
  }
  const DWORD size = static_cast<DWORD>(st.st_size);
  s.SetResponse(0, size);
  if (s.ReturnResponseHeader() != 0) return;
  DWORD sent = 0;
  while (sent < size) {
    std::size_t want = std::min<std::size_t>(sizeof s.data, size - sent);
    ssize_t n = ::pread(fd.get(), s.data, want, static_cast<off_t>(sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m.Log("[FILE] " + std::string(common::TvapiRequestNameOf(s.request.RequestId)) + ": the file ended after " +
            std::to_string(sent) + " of " + std::to_string(size) + " bytes; connection closed");
      s.Shutdown();
      s.state = kSessionUnused;
      return;
    }
    if (s.ReturnResponseData(static_cast<DWORD>(n)) != 0) return;
    sent += static_cast<DWORD>(n);
  }
}

// GETSTDOUT and DELSTDOUT: 4 bytes, the job number.
bool ReadJobNo(TvapiSessionSock& s, DWORD* job_no) {
  if (s.request.DataSize < 4) {
    TvapiManagerEx::Refuse(s, common::tverr::kParameter);
    return false;
  }
  std::memcpy(job_no, s.data, 4);
  return true;
}

// The job's output is kept under the number it ran with.
DWORD CurrentJobNo(const FileOptions& o, DWORD job_no) { return o.current_job_no ? o.current_job_no(job_no) : job_no; }

void HandleGetStdout(TvapiManagerEx& m, TvapiSessionSock& s, JobSource* jobs, const FileOptions& o) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (!HasUse(s)) return TvapiManagerEx::Refuse(s, common::tverr::kNoUseRight);
  DWORD job_no = 0;
  if (!ReadJobNo(s, &job_no)) return;
  job_no = CurrentJobNo(o, job_no);
  const std::string folder = LocalFolder(o.stdout_folder);
  if (folder.empty()) return TvapiManagerEx::Refuse(s, common::tverr::kStdoutNotFound);
  Fd fd;
  struct stat st {};
  DWORD e = OpenBelow(folder, StdoutFileName(job_no), &fd, &st);
  if (e == platform::ERROR_FILE_NOT_FOUND) e = common::tverr::kStdoutNotFound;
  if (e == 0 && !MaySeeJob(s, jobs, job_no)) {
    m.Log("[GETSTDOUT] refused: job " + std::to_string(job_no) + " of another user for " + Who(s));
    e = common::tverr::kOtherUsersJob;
  }
  if (e != 0) return TvapiManagerEx::Refuse(s, e);
  SendFile(m, s, fd, st);
}

void HandleDelStdout(TvapiManagerEx& m, TvapiSessionSock& s, JobSource* jobs, const FileOptions& o) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (!HasUse(s)) return TvapiManagerEx::Refuse(s, common::tverr::kNoUseRight);
  DWORD job_no = 0;
  if (!ReadJobNo(s, &job_no)) return;
  job_no = CurrentJobNo(o, job_no);
  const std::string folder = LocalFolder(o.stdout_folder);
  if (folder.empty()) return TvapiManagerEx::Refuse(s, 0);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    // Without the folder there is no file to delete.
    return TvapiManagerEx::Refuse(s, errno == ENOENT ? 0 : common::tverr::kStdoutNotDeleted);
  }
  const std::string name = StdoutFileName(job_no);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return TvapiManagerEx::Refuse(s, errno == ENOENT ? 0 : common::tverr::kStdoutNotDeleted);
  }
  if (!MaySeeJob(s, jobs, job_no)) {
    m.Log("[DELSTDOUT] refused: job " + std::to_string(job_no) + " of another user for " + Who(s));
    return TvapiManagerEx::Refuse(s, common::tverr::kOtherUsersJob);
  }
  // A link is removed itself, never what it points to; folders stay.
  DWORD e = 0;
  if (S_ISDIR(st.st_mode) || (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT))
    e = common::tverr::kStdoutNotDeleted;
  m.Log("[DELSTDOUT] job " + std::to_string(job_no) + " by " + Who(s) + " result " + std::to_string(e));
  TvapiManagerEx::Refuse(s, e);
}

void HandleCopyFile(TvapiManagerEx& m, TvapiSessionSock& s, JobSource* jobs, const FileOptions& o) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (!HasUse(s)) return TvapiManagerEx::Refuse(s, common::tverr::kNoUseRight);
  std::size_t field = std::min<std::size_t>(s.request.DataSize, kCopyFilePathField);
  const void* nul = std::memchr(s.data, '\0', field);
  if (field == 0 || nul == nullptr || nul == s.data) return TvapiManagerEx::Refuse(s, common::tverr::kParameter);
  std::string asked(reinterpret_cast<const char*>(s.data));
  std::string local;
  DWORD e = platform::ToSystemPath(asked, &local);
  if (e != 0) return TvapiManagerEx::Refuse(s, e);
  local = local.empty() || local[0] != '/' ? "" : Normalized(local);

  // Which service folder holds it, and whether it is a job's output.
  std::string folder, relative;
  bool job_file = false;
  DWORD job_no = 0;
  const std::string out = LocalFolder(o.stdout_folder);
  if (!local.empty() && !out.empty() && RelativeTo(out, local, &relative)) {
    folder = out;
    job_file = relative.find('/') == std::string::npos && JobOfStdoutFile(relative, &job_no);
  }
  for (std::size_t i = 0; folder.empty() && !local.empty() && i < o.extra_folders.size(); ++i) {
    std::string extra = LocalFolder(o.extra_folders[i]);
    if (!extra.empty() && RelativeTo(extra, local, &relative)) folder = extra;
  }
  if (folder.empty()) {
    m.Log("[COPYFILE] refused: \"" + asked + "\" is outside the service's folders, for " + Who(s));
    return TvapiManagerEx::Refuse(s, platform::ERROR_ACCESS_DENIED);
  }
  Fd fd;
  struct stat st {};
  e = OpenBelow(folder, relative, &fd, &st);
  if (e == platform::ERROR_FILE_NOT_FOUND) e = common::tverr::kParameter;
  if (e == 0 && !(job_file ? MaySeeJob(s, jobs, job_no) : MayReadAll(s))) {
    m.Log("[COPYFILE] refused: \"" + asked + "\" for " + Who(s));
    e = job_file ? common::tverr::kOtherUsersJob : platform::ERROR_ACCESS_DENIED;
  }
  if (e != 0) return TvapiManagerEx::Refuse(s, e);
  SendFile(m, s, fd, st);
}

}  // namespace

std::string StdoutFileName(DWORD job_no) { return common::KeptOutputFileName(job_no); }

bool JobOfStdoutFile(const std::string& name, DWORD* job_no) {
  unsigned long v = 0;
  if (!common::JobOfKeptOutputFile(name, &v)) return false;
  *job_no = static_cast<DWORD>(v);
  return true;
}

void InstallFileHandlers(TvapiManagerEx& manager, JobSource* jobs, FileOptions options) {
  auto shared = std::make_shared<const FileOptions>(std::move(options));
  manager.SetHandler(tvapi::GETSTDOUT,
                     [jobs, shared](TvapiManagerEx& m, TvapiSessionSock& s) { HandleGetStdout(m, s, jobs, *shared); });
  manager.SetHandler(tvapi::DELSTDOUT,
                     [jobs, shared](TvapiManagerEx& m, TvapiSessionSock& s) { HandleDelStdout(m, s, jobs, *shared); });
  manager.SetHandler(tvapi::COPYFILE,
                     [jobs, shared](TvapiManagerEx& m, TvapiSessionSock& s) { HandleCopyFile(m, s, jobs, *shared); });
}

}  // namespace opsvc::api
