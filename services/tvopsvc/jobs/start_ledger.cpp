#include "services/tvopsvc/jobs/start_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/base/unique_fd.h"

namespace opsvc {

using platform::DWORD;

namespace {

constexpr std::time_t kKeepSeconds = 8 * 24 * 3600;

struct Entry {
  DWORD submit_time;
  DWORD state;
};

}  // namespace

void StartLedger::SetFolder(std::string folder) {
  std::lock_guard g(lock_);
  folder_ = std::move(folder);
  if (folder_.empty()) return;
  ::mkdir(folder_.c_str(), 0700);
  struct stat st {};
  // Only a folder of this service's own that nobody else may write holds
  // the answers.
  if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    folder_.clear();
    return;
  }
  Prune();
}

void StartLedger::Prune() const {
  struct stat st {};
  std::vector<std::string> old;
  const std::time_t now = std::time(nullptr);
  if (DIR* d = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != 'J') continue;
      std::string path = folder_ + "/" + e->d_name;
      if (::lstat(path.c_str(), &st) == 0 && now - st.st_mtime > kKeepSeconds) old.push_back(path);
    }
    ::closedir(d);
  }
  for (const auto& p : old) ::unlink(p.c_str());
}

std::string StartLedger::Path(DWORD job_no) const { return folder_ + "/J" + std::to_string(job_no); }

bool StartLedger::Read(DWORD job_no, DWORD submit_time, State* state) const {
  *state = kNone;
  platform::UniqueFd fd(::open(Path(job_no).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT;
  Entry e{};
  if (::read(fd.get(), &e, sizeof e) != static_cast<ssize_t>(sizeof e)) return false;
  if (e.submit_time == submit_time && (e.state == kStateTaken || e.state == kStateRefused))
    *state = static_cast<State>(e.state);
  return true;
}

bool StartLedger::Write(DWORD job_no, DWORD submit_time, State state) const {
  // Whole or not at all, and on disk before the answer or the start goes.
  const std::string path = Path(job_no), tmp = path + ".tmp";
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return false;
  Entry e{submit_time, state};
  if (::write(fd.get(), &e, sizeof e) != static_cast<ssize_t>(sizeof e) || ::fsync(fd.get()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  platform::UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

bool StartLedger::Take(DWORD job_no, DWORD submit_time) {
  std::lock_guard g(lock_);
  if (folder_.empty()) return true;
  State s;
  if (Read(job_no, submit_time, &s) && s == kStateRefused) return false;
  // A start that cannot be noted still goes: the server then cannot be
  // told, and keeps counting it as running here.
  Write(job_no, submit_time, kStateTaken);
  // Entries past their keeping go now and then, not only at a start.
  if (++takes_ % 1024 == 0) Prune();
  return true;
}

void StartLedger::Failed(DWORD job_no, DWORD submit_time) {
  std::lock_guard g(lock_);
  if (!folder_.empty()) Write(job_no, submit_time, kStateRefused);
}

StartLedger::Answer StartLedger::Ask(DWORD job_no, DWORD submit_time) {
  std::lock_guard g(lock_);
  if (folder_.empty()) return kCannotTell;
  State s;
  if (!Read(job_no, submit_time, &s)) return kCannotTell;
  if (s == kStateTaken) return kTaken;
  if (s == kStateRefused) return kNeverCame;
  return Write(job_no, submit_time, kStateRefused) ? kNeverCame : kCannotTell;
}

}  // namespace opsvc
