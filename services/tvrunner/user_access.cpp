#include "services/tvrunner/user_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/file_stamp.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/process/process.h"

namespace runner {

uid_t EngineUid() {
  thread_local const uid_t uid = ::geteuid();
  return uid;
}

using platform::DWORD;

namespace {

// The room for the account's strings (getpwnam_r fills it; it needs no
// clearing before).
constexpr std::size_t kAccountBuffer = 16384;

bool LookUp(const std::string& name, passwd* pw, char* buf) {
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), pw, buf, kAccountBuffer, &found) == 0 && found) return true;
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower != name && ::getpwnam_r(lower.c_str(), pw, buf, kAccountBuffer, &found) == 0 && found != nullptr;
}

bool Fill(const passwd& pw, UserIdentity* out) {
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out->shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  int n = 32;
  out->groups.assign(static_cast<size_t>(n), 0);
  while (::getgrouplist(pw.pw_name, pw.pw_gid, out->groups.data(), &n) < 0) {
    out->groups.assign(static_cast<size_t>(n) + 16, 0);
    n = static_cast<int>(out->groups.size());
  }
  out->groups.resize(static_cast<size_t>(n));
  return true;
}

// Runs `body` on a short-lived thread of its own that has taken on `user`
// (the credential calls are made raw, so that they change that thread
// alone, never the engine's other threads) and a working folder of its
// own, so that a chdir there moves nobody else. The descriptor `body`
// opens belongs to the whole process and keeps the account's rights it
// was opened with. Nothing of the engine is copied, as a child process
// would copy it. The thread ends with its account: the engine's own is
// never given up.
template <typename Body>
int RunAsUser(const UserIdentity& user, Body body, platform::UniqueFd* passed_fd) {
  int err = EIO;
  int fd = -1;
  try {
    std::thread t([&] {
      if (::unshare(CLONE_FS) != 0 || ::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 ||
          ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
          ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
        err = errno;
        return;
      }
      fd = body();
      err = fd < 0 ? errno : 0;
      if (fd == -2) {  // done without a descriptor
        fd = -1;
        err = 0;
      }
    });
    t.join();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  *passed_fd = platform::UniqueFd(fd);
  return err;
}

// The answers of the job scope on this thread (active while one lives).
struct ScopeCache {
  bool active = false;
  struct Entry {
    std::string request_user;
    DWORD result;
    UserIdentity user;
  };
  std::vector<Entry> entries;
};
thread_local ScopeCache t_scope;

// What tells the account and group files apart from their earlier selves.
struct FileIds {
  platform::FileStamp passwd;
  platform::FileStamp group;
  bool operator==(const FileIds& o) const { return passwd == o.passwd && group == o.group; }
};
struct FileIdsTaken {
  FileIds ids;
  bool valid = false;
};

DWORD LookUpJobUser(const std::string& request_user, UserIdentity* out);

}  // namespace

JobUserScope::JobUserScope() {
  t_scope.entries.clear();
  t_scope.active = true;
}

JobUserScope::~JobUserScope() {
  t_scope.active = false;
  t_scope.entries.clear();
}

std::string LocalAccountName(const std::string& request_user) {
  std::string name = request_user;
  size_t slash = name.find_last_of('\\');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t at = name.find('@');
  if (at != std::string::npos) name = name.substr(0, at);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

DWORD ResolveJobUser(const std::string& request_user, UserIdentity* out) {
  if (!t_scope.active) return LookUpJobUser(request_user, out);
  for (const ScopeCache::Entry& e : t_scope.entries) {
    if (e.request_user == request_user) {
      *out = e.user;
      return e.result;
    }
  }
  DWORD r = LookUpJobUser(request_user, out);
  t_scope.entries.push_back({request_user, r, *out});
  return r;
}

namespace {

// Accounts found lately, so that a job does not read and parse the account
// and group databases again when the same user's jobs follow each other. An
// answer is kept for a second at most and only while both files are the
// files it was read from (a user or group added, removed or changed
// replaces or rewrites them); an account that is not found is always looked
// up afresh, so that a user made just now is found at once.
class AccountCache {
 public:
  bool Find(const std::string& request_user, uid_t euid, UserIdentity* out) {
    FileIds ids = Current();
    std::lock_guard<std::mutex> lock(mu_);
    if (!(ids == ids_)) {
      entries_.clear();
      ids_ = ids;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->request_user != request_user || it->euid != euid) continue;
      if (now - it->taken > kKeep) {
        entries_.erase(it);
        return false;
      }
      *out = it->user;
      return true;
    }
    return false;
  }

  void Keep(const std::string& request_user, uid_t euid, const UserIdentity& user, const FileIdsTaken& before) {
    std::lock_guard<std::mutex> lock(mu_);
    // Files changed while the account was read: the answer may be of either.
    if (!before.valid || !(before.ids == ids_)) return;
    if (entries_.size() >= kMostEntries) entries_.erase(entries_.begin());
    entries_.push_back({request_user, euid, user, std::chrono::steady_clock::now()});
  }

  FileIdsTaken Before() {
    FileIdsTaken t;
    t.ids = Current();
    std::lock_guard<std::mutex> lock(mu_);
    t.valid = t.ids == ids_;
    return t;
  }

 private:
  static constexpr std::chrono::seconds kKeep{1};
  static constexpr std::size_t kMostEntries = 64;
  struct Entry {
    std::string request_user;
    uid_t euid;
    UserIdentity user;
    std::chrono::steady_clock::time_point taken;
  };
  static FileIds Current() {
    FileIds ids;
    ids.passwd = platform::FileStamp::Of("/etc/passwd");
    ids.group = platform::FileStamp::Of("/etc/group");
    return ids;
  }

  std::mutex mu_;
  FileIds ids_;
  std::vector<Entry> entries_;
};

AccountCache& Accounts() {
  static AccountCache* cache = new AccountCache();  // lives for the process
  return *cache;
}

DWORD ReadJobUser(const std::string& request_user, UserIdentity* out);

DWORD LookUpJobUser(const std::string& request_user, UserIdentity* out) {
  const uid_t euid = EngineUid();
  AccountCache& cache = Accounts();
  if (cache.Find(request_user, euid, out)) return platform::ERROR_SUCCESS;
  FileIdsTaken before = cache.Before();
  DWORD r = ReadJobUser(request_user, out);
  if (r == platform::ERROR_SUCCESS) cache.Keep(request_user, euid, *out, before);
  return r;
}

DWORD ReadJobUser(const std::string& request_user, UserIdentity* out) {
  *out = UserIdentity();
  std::string name = LocalAccountName(request_user);
  passwd pw{};
  std::unique_ptr<char[]> buf(new char[kAccountBuffer]);
  if (name.empty()) {
    if (EngineUid() == 0) return platform::ERROR_NO_SUCH_USER;
    passwd* found = nullptr;
    if (::getpwuid_r(EngineUid(), &pw, buf.get(), kAccountBuffer, &found) != 0 || !found) {
      return platform::ERROR_NO_SUCH_USER;
    }
    Fill(pw, out);
    return platform::ERROR_SUCCESS;
  }
  if (!LookUp(name, &pw, buf.get())) return platform::ERROR_NO_SUCH_USER;
  if (EngineUid() != 0 && pw.pw_uid != EngineUid()) return platform::ERROR_ACCESS_DENIED;
  Fill(pw, out);
  return platform::ERROR_SUCCESS;
}

}  // namespace

int OpenAsUser(const UserIdentity& user, const std::string& path, int flags, mode_t mode, DWORD* error) {
  *error = platform::ERROR_SUCCESS;
  if (!user.valid() || user.uid == EngineUid()) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) *error = platform::Win32FromErrno(errno);
    return fd;
  }
  const char* p = path.c_str();
  platform::UniqueFd fd;
  int err = RunAsUser(
      user, [&]() { return ::open(p, flags | O_CLOEXEC, mode); }, &fd);
  if (!fd.ok()) {
    *error = platform::Win32FromErrno(err != 0 ? err : EIO);
    return -1;
  }
  return fd.release();
}

bool CanEnterAsUser(const UserIdentity& user, const std::string& folder, DWORD* error) {
  *error = platform::ERROR_SUCCESS;
  if (!user.valid() || user.uid == EngineUid()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      *error = platform::Win32FromErrno(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = platform::ERROR_DIRECTORY;
      return false;
    }
    if (::access(folder.c_str(), X_OK) != 0) {
      *error = platform::Win32FromErrno(errno);
      return false;
    }
    return true;
  }
  const char* p = folder.c_str();
  platform::UniqueFd none;
  int err = RunAsUser(
      user, [&]() { return ::chdir(p) == 0 ? -2 : -1; }, &none);
  if (err != 0) *error = platform::Win32FromErrno(err);
  return err == 0;
}

void DuplicateProcessFdsAsUser(const UserIdentity& user, const platform::Process& process, const int* fds, int* copies,
                               int n) {
  std::vector<platform::UniqueFd> held(static_cast<std::size_t>(n > 0 ? n : 0));
  auto take = [&] {
    for (int i = 0; i < n; ++i) {
      int copy = -1;
      if (fds[i] >= 0 && platform::DuplicateProcessFd(process, fds[i], &copy) == 0)
        held[static_cast<std::size_t>(i)] = platform::UniqueFd(copy);
    }
  };
  bool taken = true;
  if (!user.valid() || user.uid == EngineUid()) {
    take();
  } else {
    platform::UniqueFd none;
    taken = RunAsUser(
                user,
                [&]() {
                  take();
                  return -2;
                },
                &none) == 0;
  }
  for (int i = 0; i < n; ++i) copies[i] = taken ? held[static_cast<std::size_t>(i)].release() : -1;
}

DWORD DeleteAsUser(const UserIdentity& user, const std::string& path) {
  if (!user.valid() || user.uid == EngineUid()) {
    return ::unlink(path.c_str()) == 0 ? platform::ERROR_SUCCESS : platform::Win32FromErrno(errno);
  }
  const char* p = path.c_str();
  platform::UniqueFd none;
  int err = RunAsUser(
      user, [&]() { return ::unlink(p) == 0 ? -2 : -1; }, &none);
  return err == 0 ? platform::ERROR_SUCCESS : platform::Win32FromErrno(err);
}

}  // namespace runner
