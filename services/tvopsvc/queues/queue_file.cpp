#include "services/tvopsvc/queues/queue_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/common/records/spare_files.h"
#include "platform/base/process_id.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvopsvc/queues/task_thread.h"

namespace opsvc {
namespace {

using common::kQueueJobRecordSize;

DWORD LastErrno() { return platform::Win32FromErrno(errno); }

bool BusyError(DWORD e) {
  switch (e) {
    case 8:
    case 14:
    case 32:
    case 36:
    case 54:
    case 65:
    case 70:
    case 148:
    case 170:
    case 1130:
    case 1220: return true;
    default: return false;
  }
}

std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A folder's descriptor kept from one sync to the next, and which folder
// it is.
struct KeptFolder {
  platform::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A rename, create or unlink is durable once its folder is synced. The
// folder's descriptor is kept for the next sync while its name still leads
// to the same folder (a look-up in place of an open and a close); a folder
// removed or made anew under the name is opened afresh. The kept one holds
// its inode, so no other folder can come to have its number meanwhile.
void SyncFolderNow(const std::string& folder, KeptFolder& kept) {
  struct stat now {};
  if (kept.fd.get() >= 0 && ::stat(folder.c_str(), &now) == 0 && now.st_dev == kept.dev && now.st_ino == kept.ino) {
    ::fsync(kept.fd.get());
    return;
  }
  kept = KeptFolder{};
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  ::fsync(fd.get());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) == 0 && opened.st_ino != 0) {
    kept.dev = opened.st_dev;
    kept.ino = opened.st_ino;
    kept.fd = std::move(fd);
  }
}

// The folder syncs of every thread, shared: a sync of a folder that begins
// after a change covers that change, so the threads that changed a folder
// while one sync was under way are all covered by the next one, which one
// of them makes. Changes that nobody waits for (deletions) are synced by a
// thread of its own, soon and in groups.
class FolderSyncs {
 public:
  static FolderSyncs& Get() {
    // Never destroyed: threads of the service may still use it while the
    // process exits.
    static FolderSyncs* const syncs = [] {
      auto* s = new FolderSyncs;
      ::pthread_atfork(nullptr, nullptr, [] { Get().AfterFork(); });
      return s;
    }();
    return *syncs;
  }

  // A child made by fork has only the thread that forked: the lock, the
  // waits and the syncs under way of the others' are not its own.
  void AfterFork() {
    new (&mu_) std::mutex;
    new (&cv_) std::condition_variable;
    new (&run_cv_) std::condition_variable;
    for (auto& entry : folders_) {
      entry.second.busy = false;
      entry.second.waiting = 0;
    }
    taking_ = 0;
    syncer_pid_ = 0;
    syncer_looks_at_ = Clock::time_point::min();
  }

  void Now(const std::string& folder) {
    std::unique_lock g(mu_);
    Folder& f = folders_[folder];
    UpTo(g, folder, f, ++f.changed);
  }

  // A change nobody waits for: synced by the folder's syncing thread a
  // little later, unless a sync that someone waits for (a submission's)
  // covers it first; several such changes share one sync.
  void Soon(const std::string& folder) {
    std::unique_lock g(mu_);
    Folder& f = folders_[folder];
    const std::uint64_t mark = ++f.changed;
    auto [it, added] = pending_.try_emplace(folder, Pending{mark, Clock::now() + kSoonDelay});
    if (!added) it->second.mark = mark;  // the first change's time stays
    if (syncer_pid_ != platform::CurrentPid()) {
      try {
        std::thread([this] { Run(); }).detach();
        syncer_pid_ = platform::CurrentPid();
      } catch (const std::system_error&) {
        pending_.erase(folder);
        UpTo(g, folder, f, f.changed);
        return;
      }
    }
    // The syncing thread is woken only when it would otherwise look later
    // than this change is due: asleep until an earlier change's time, it
    // finds this one when it wakes, and waking it now would only put it
    // back to sleep.
    if (added && pending_.at(folder).due < syncer_looks_at_) run_cv_.notify_one();
  }

  // Every change made so far is durable when this returns. The changes
  // waiting for the syncing thread are synced by it, at once.
  void All() {
    std::unique_lock g(mu_);
    if (syncer_pid_ == platform::CurrentPid() && !pending_.empty()) {
      std::vector<std::string> asked;
      for (auto& entry : pending_) {
        entry.second.due = Clock::time_point::min();
        asked.push_back(entry.first);
      }
      run_cv_.notify_one();
      // Changes that come after this call may wait for their own time.
      cv_.wait(g, [&] {
        if (taking_ != 0) return false;
        for (const std::string& name : asked) {
          auto it = pending_.find(name);
          if (it != pending_.end() && it->second.due == Clock::time_point::min()) return false;
        }
        return true;
      });
    }
    // The map may grow while a sync runs without the lock: walk the names.
    std::vector<std::string> names;
    for (const auto& entry : folders_) names.push_back(entry.first);
    for (const std::string& name : names) {
      Folder& f = folders_[name];
      UpTo(g, name, f, f.changed);
    }
  }

  int Waiting(const std::string& folder) {
    std::lock_guard g(mu_);
    auto it = folders_.find(folder);
    return it == folders_.end() ? 0 : it->second.waiting;
  }

  void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard g(mu_);
    hook_ = std::move(hook);
  }

 private:
  struct Folder {
    std::uint64_t changed = 0;  // changes counted so far
    std::uint64_t synced = 0;   // changes that a finished sync covers
    bool busy = false;          // a sync is under way
    int waiting = 0;            // threads waiting for a later sync
    KeptFolder kept;            // used by the thread whose sync is under way
  };

  // Returns once the folder's changes up to `mark` are durable. Entries of
  // the map stay where they are while others are added.
  void UpTo(std::unique_lock<std::mutex>& g, const std::string& name, Folder& f, std::uint64_t mark) {
    while (f.synced < mark) {
      if (f.busy) {
        ++f.waiting;
        cv_.wait(g);
        --f.waiting;
        continue;
      }
      f.busy = true;
      const std::uint64_t covers = f.changed;
      auto hook = hook_;
      g.unlock();
      if (hook) hook(name);
      SyncFolderNow(name, f.kept);
      g.lock();
      f.busy = false;
      f.synced = std::max(f.synced, covers);
      cv_.notify_all();
    }
  }

  void Run() {
    std::unique_lock g(mu_);
    for (;;) {
      syncer_looks_at_ = Clock::time_point::max();
      run_cv_.wait(g, [this] { return !pending_.empty(); });
      Clock::time_point first = Clock::time_point::max();
      for (const auto& entry : pending_) first = std::min(first, entry.second.due);
      if (first > Clock::now()) {
        syncer_looks_at_ = first;
        run_cv_.wait_until(g, first);
        syncer_looks_at_ = Clock::time_point::min();
        continue;  // a new folder or All() may have come meanwhile
      }
      syncer_looks_at_ = Clock::time_point::min();
      std::vector<std::pair<std::string, std::uint64_t>> due;
      const Clock::time_point now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.due <= now) {
          due.emplace_back(it->first, it->second.mark);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      ++taking_;
      for (const auto& [name, mark] : due) UpTo(g, name, folders_[name], mark);
      --taking_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  // The threads that wait for a sync (and All() for the syncing thread's
  // work) wait on cv_; the syncing thread waits on run_cv_ alone, so that
  // the end of every sync does not wake it.
  std::condition_variable cv_;
  std::condition_variable run_cv_;
  std::unordered_map<std::string, Folder> folders_;
  using Clock = std::chrono::steady_clock;
  // How long a change nobody waits for may wait for a sync that covers it.
  static constexpr std::chrono::milliseconds kSoonDelay{20};
  struct Pending {
    std::uint64_t mark;     // the folder's changes to cover
    Clock::time_point due;  // when the syncing thread syncs them itself
  };
  std::map<std::string, Pending> pending_;
  int taking_ = 0;  // the syncing thread works on changes it took
  // When the syncing thread looks at pending_ next without being woken:
  // max while it waits for a first change, min while it is awake.
  Clock::time_point syncer_looks_at_ = Clock::time_point::min();
  pid_t syncer_pid_ = 0;
  std::function<void(const std::string&)> hook_;
};

void SyncFolder(const std::string& folder) { FolderSyncs::Get().Now(folder); }

// A removed queue file is kept as a spare of its folder (".spare-K", 64 at
// most) and the next file created there is that inode: its record written
// whole and synced under a hidden name, renamed to its job's name without
// replacing one, and the folder synced. A spare is trusted only by the
// process that kept it: the first use of a folder in a process removes the
// spares of earlier ones.
constexpr common::SpareKind kQueueSpares{".spare-", 64, true, false, true};

// Removes a queue file, keeping its inode as a spare where it can.
int UnlinkQueueFile(const std::string& path) {
  switch (common::KeepAsSpare(kQueueSpares, ParentOf(path), path)) {
    case common::SpareKeep::kKept: return 0;
    case common::SpareKeep::kMissing: errno = ENOENT; return -1;
    case common::SpareKeep::kNotKept: break;
  }
  return ::unlink(path.c_str());
}

// The calling thread's open removal batch: the paths to remove and whether
// their folder is synced after.
struct Removal {
  std::vector<std::string> files;        // removed in this order
  bool sync = false;                     // their folder synced soon after
  int (*remove)(const char*) = nullptr;  // in place of unlink(2) when set
};
struct Removals {
  int depth = 0;
  std::vector<Removal> paths;
};
thread_local Removals t_removals;

constexpr std::size_t kRemovalThreads = 4;
// A batch of at most this many files is removed on the calling thread: a
// removal that keeps its file as a spare is a rename (the renames of one
// folder take its lock one at a time anyway), and waking the removal
// threads for a few of them costs more than it saves. Larger batches (a
// burst of ends, removals that unlink once the spares are full) are
// shared.
constexpr std::size_t kRemovalsInline = 16;
// A thread is given a share only when each share has this many removals:
// a removal or two are made sooner here than a thread is woken for them.
constexpr std::size_t kRemovalsPerThread = 2;

// Threads that share the unlinks of a large batch; they stay for the next
// batch a while. Never destroyed: a finisher may still use them at exit.
TaskThread* RemovalThreads() {
  static TaskThread* const threads = new TaskThread[kRemovalThreads - 1];
  return threads;
}

void RemoveAll(std::vector<Removal>& paths) {
  auto remove_range = [&paths](std::size_t from, std::size_t step) {
    for (std::size_t i = from; i < paths.size(); i += step) {
      for (const std::string& f : paths[i].files) {
        if (paths[i].sync) UnlinkQueueFile(f);
        else if (paths[i].remove) paths[i].remove(f.c_str());
        else ::unlink(f.c_str());
      }
    }
  };
  std::size_t files = 0;
  for (const Removal& r : paths) files += r.files.size();
  const std::size_t threads =
      files <= kRemovalsInline ? 1
                               : std::max<std::size_t>(1, std::min(kRemovalThreads, paths.size() / kRemovalsPerThread));
  std::size_t handed = 0;  // removal threads given a share
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      RemovalThreads()[t - 1].Run([&remove_range, t, threads] { remove_range(t, threads); });
      handed = t;
    } catch (const std::system_error&) {
      // Without a thread a share is removed here.
      remove_range(t, threads);
    }
  }
  remove_range(0, threads);
  // Each thread runs one task at a time: once it has none, ours is done.
  for (std::size_t t = 1; t <= handed; ++t) RemovalThreads()[t - 1].Join();
  std::set<std::string> folders;
  for (const Removal& r : paths) {
    if (r.sync && !r.files.empty()) folders.insert(ParentOf(r.files.front()));
  }
  for (const std::string& f : folders) FolderSyncs::Get().Soon(f);
}

DWORD WriteAll(int fd, const void* data, std::size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (n == 0) return platform::ERROR_WRITE_FAULT;
    p += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return 0;
}

DWORD ReadAll(int fd, void* data, std::size_t size, std::size_t* got) {
  char* p = static_cast<char*>(data);
  *got = 0;
  while (*got < size) {
    ssize_t n = ::pread(fd, p + *got, size - *got, static_cast<off_t>(*got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

bool IsValidQueueName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  if (name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  // '\' counts only where it is a character of its own, not a trail byte.
  return platform::FindChar(name, '\\') == platform::npos;
}

std::string QueueFolderPath(std::string_view root, std::string_view queue) {
  std::string path(root);
  path += queue;
  return path;
}

std::string QueueFilePath(std::string_view root, std::string_view queue, DWORD job_no, std::string_view prefix) {
  std::string path(root);
  if (!queue.empty()) {
    path += queue;
    path += '/';
  }
  path += common::QueueFileName(job_no, prefix);
  return path;
}

bool QueueJobRecordSound(const TV_QUEUE_JOB_RECORD& r) {
  using common::FieldTerminated;
  return r.RecordSize == kQueueJobRecordSize && r.BoxCount <= common::kMaxBoxNumbers &&
         r.ExclusiveCount <= common::kMaxExclusiveNames && FieldTerminated(r.UserName) &&
         FieldTerminated(r.SubmitMachine) && FieldTerminated(r.QueueName) && FieldTerminated(r.ExecMachine) &&
         FieldTerminated(r.BusinessName) && FieldTerminated(r.Command) && FieldTerminated(r.Parameters) &&
         FieldTerminated(r.WorkFolder) && FieldTerminated(r.EnvFile) && FieldTerminated(r.StdOutFolder) &&
         FieldTerminated(r.UserStdOutFile);
}

DWORD ReadQueueFileAt(const std::string& path, TV_QUEUE_JOB_RECORD* rec) {
  int fd = -1;
  DWORD err = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) break;
    err = LastErrno();
    if (!BusyError(err)) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return err;
  if (rec->StartKind == common::kStartKindRepeatLate) {
    DWORD kind = common::kStartKindRepeatLate;
    if (WriteAll(fd, &kind, 4, offsetof(TV_QUEUE_JOB_RECORD, StartKind)) == 0) ::fdatasync(fd);
  }
  TV_QUEUE_JOB_RECORD tmp{};
  std::size_t got = 0;
  err = ReadAll(fd, &tmp, sizeof tmp, &got);
  ::close(fd);
  if (err != 0) return err;
  if (got != sizeof tmp || !QueueJobRecordSound(tmp)) return platform::ERROR_INVALID_DATA;
  *rec = tmp;
  return 0;
}

DWORD ReadQueueJobFile(std::string_view root, TV_QUEUE_JOB_RECORD* rec, const char* queue, DWORD job_no) {
  return ReadQueueFileAt(QueueFilePath(root, queue ? queue : "", job_no), rec);
}

DWORD CreateQueueFile(const std::string& path, const TV_QUEUE_JOB_RECORD& rec) {
  const std::string folder = ParentOf(path);
  switch (common::WriteFromSpare(kQueueSpares, folder, path, &rec, sizeof rec)) {
    case common::SpareWrite::kWritten: SyncFolder(folder); return 0;
    case common::SpareWrite::kExists: return platform::ERROR_FILE_EXISTS;
    case common::SpareWrite::kNone: break;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return errno == EEXIST ? platform::ERROR_FILE_EXISTS : LastErrno();
  DWORD err = WriteAll(fd, &rec, sizeof rec, 0);
  if (err == 0 && ::fdatasync(fd) != 0) err = LastErrno();
  ::close(fd);
  if (err != 0) {
    ::unlink(path.c_str());
    return err;
  }
  SyncFolder(folder);
  return 0;
}

DWORD WriteQueueFile(const std::string& path, const TV_QUEUE_JOB_RECORD& rec, Durable durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  DWORD err = WriteAll(fd, &rec, sizeof rec, 0);
  if (err == 0 && durable == Durable::kNow && ::fdatasync(fd) != 0) err = LastErrno();
  ::close(fd);
  return err;
}

DWORD WriteQueueFileWord(const std::string& path, std::size_t offset, DWORD value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  DWORD err = WriteAll(fd, &value, 4, static_cast<off_t>(offset));
  if (err == 0 && ::fdatasync(fd) != 0) err = LastErrno();
  ::close(fd);
  return err;
}

DWORD MoveQueueFile(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return platform::ERROR_ALREADY_EXISTS;
    return LastErrno();
  }
  std::string a = ParentOf(to), b = ParentOf(from);
  SyncFolder(a);
  if (b != a) SyncFolder(b);
  return 0;
}

struct PendingRemovals::List {
  std::vector<Removal> paths;
};

PendingRemovals::PendingRemovals() : list_(std::make_unique<List>()) {}
PendingRemovals::~PendingRemovals() = default;
PendingRemovals::PendingRemovals(PendingRemovals&&) noexcept = default;
PendingRemovals& PendingRemovals::operator=(PendingRemovals&&) noexcept = default;

bool PendingRemovals::empty() const { return !list_ || list_->paths.empty(); }

void PendingRemovals::Append(PendingRemovals&& other) {
  if (other.empty()) return;
  if (!list_) list_ = std::make_unique<List>();
  for (auto& r : other.list_->paths) list_->paths.push_back(std::move(r));
  other.list_->paths.clear();
}

void PendingRemovals::Run() {
  if (empty()) return;
  RemoveAll(list_->paths);
  list_->paths.clear();
}

RemovalBatch::RemovalBatch() { ++t_removals.depth; }

RemovalBatch::~RemovalBatch() {
  if (--t_removals.depth > 0) return;
  std::vector<Removal> paths;
  paths.swap(t_removals.paths);
  if (!paths.empty()) RemoveAll(paths);
}

PendingRemovals RemovalBatch::Take() {
  PendingRemovals out;
  out.list_->paths.swap(t_removals.paths);
  return out;
}

void RemoveFilesInBatch(std::vector<std::string> in_order, int (*remove)(const char*)) {
  if (t_removals.depth > 0) {
    t_removals.paths.push_back(Removal{std::move(in_order), false, remove});
    return;
  }
  for (const std::string& f : in_order) remove ? remove(f.c_str()) : ::unlink(f.c_str());
}

DWORD DeleteQueueFile(const std::string& path, Durable durable) {
  if (durable == Durable::kSoon && t_removals.depth > 0) {
    t_removals.paths.push_back(Removal{{path}, true});
    return 0;
  }
  if (UnlinkQueueFile(path) != 0) return LastErrno();
  if (durable == Durable::kNow) SyncFolder(ParentOf(path));
  else FolderSyncs::Get().Soon(ParentOf(path));
  return 0;
}

DWORD DeleteEnvFile(const std::string& env, const std::string& install_folder) {
  if (env.empty() || install_folder.empty()) return 0;
  const std::string temp = install_folder + "/TEMP/";
  std::string_view base = platform::FileNamePart(env);
  // The name must follow TEMP/ itself: no further separator of either kind
  // (found character by character, a CP932 trail byte being no backslash).
  if (base.substr(0, 3) != common::kEnvFilePrefix || env.find("..") != std::string::npos ||
      env.compare(0, temp.size(), temp) != 0 || base.data() != env.data() + temp.size())
    return 0;
  std::string system;
  if (DWORD err = platform::ToSystemPath(env, &system); err != 0) return err;
  return DeleteQueueFile(system);
}

void SyncQueueFolders() { FolderSyncs::Get().All(); }

void DropSpareQueueFiles(const std::string& folder) { common::DropSpares(kQueueSpares, folder); }

int QueueFolderSyncWaiters(const std::string& folder) { return FolderSyncs::Get().Waiting(folder); }

void SetQueueFolderSyncHook(std::function<void(const std::string&)> hook) {
  FolderSyncs::Get().SetHook(std::move(hook));
}

platform::WORD QueueJobFlags(const TV_QUEUE_JOB_RECORD& rec) {
  platform::WORD flags = 0;
  if (rec.StartKind >= 1 && rec.StartKind <= 3) flags |= common::kJobFlagScheduled;
  flags |= common::JobFlagsForStdoutMode(rec.StdoutMode);
  if (rec.EndMessageTarget == 1) flags |= common::kJobFlagMessageUser;
  else if (rec.EndMessageTarget == 2) flags |= common::kJobFlagMessageMachine;
  if (rec.EventLogReport & 1) flags |= common::kJobFlagReportStart;
  else if (rec.EventLogReport & 2) flags |= common::kJobFlagReportStartError;
  else if (rec.EventLogReport & 4) flags |= common::kJobFlagReportEnd;
  if (rec.ExclusiveFlag == 1) flags |= common::kJobFlagExclusive;
  return flags;
}

void MakeQueueJobLogRecord(tagTAV_LOGINFO* out, const TV_QUEUE_JOB_RECORD& rec, DWORD job_no, DWORD status,
                           DWORD exit_code, const char* machine) {
  std::memset(out, 0, sizeof *out);
  out->RecordSize = common::kJobRecordBaseSize;
  out->JobFlags = QueueJobFlags(rec);
  out->BoxNo = static_cast<platform::WORD>(rec.BoxNo & 0xFFFF);
  if (job_no == 0)
    job_no = (rec.RunJobNo != 0 && rec.RunJobNo != common::kRunJobNoRestoredHeld) ? rec.RunJobNo : rec.JobNo;
  out->JobNo = job_no;
  out->RootJobNo = rec.RootJobNo;
  out->ParentJobNo = rec.ParentJobNo;
  out->ExitCode = exit_code;
  out->Status = status;
  out->Priority = rec.JobPriority;
  out->RepeatInterval = rec.RepeatInterval;
  out->RepeatLimit = rec.RepeatLimit;
  out->RepeatEndTime = rec.RepeatEndTime;
  DWORD now = static_cast<DWORD>(std::time(nullptr));
  out->StartTime = (rec.StartKind == 2 || rec.StartKind == 3) ? rec.SubmitTime : now;
  out->EndTime = now;
  auto copy = [](auto& dst, const auto& src) {
    std::size_t n = std::min(sizeof dst - 1, common::FieldText(src).size());
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  };
  copy(out->UserName, rec.UserName);
  copy(out->SubmitMachine, rec.SubmitMachine);
  copy(out->QueueName, rec.QueueName);
  copy(out->BusinessName, rec.BusinessName);
  copy(out->Command, rec.Command);
  copy(out->WorkFolder, rec.WorkFolder);
  copy(out->Parameters, rec.Parameters);
  if (machine) {
    std::size_t n = std::min(sizeof out->ExecMachine - 1, std::strlen(machine));
    std::memcpy(out->ExecMachine, machine, n);
  }
  out->EarlierJobNo = rec.EarlierJobNo;
  out->TimeLimit = rec.TimeLimit;
  out->StartMethod = rec.StartMethod;
  out->RecordSize = common::JobRecordSizeOf(*out);
}

bool IsQueueFileExpired(DWORD submit_time, DWORD days, long long now) {
  std::time_t t = static_cast<std::time_t>(submit_time);
  std::time_t n = now ? static_cast<std::time_t>(now) : std::time(nullptr);
  std::tm sub{}, today{};
  if (!localtime_r(&t, &sub) || !localtime_r(&n, &today)) return false;
  // A real calendar date: the normalisation carries over as many month
  // ends as the days need. Noon keeps a daylight-saving shift off the date.
  std::tm expiry{};
  expiry.tm_year = sub.tm_year;
  expiry.tm_mon = sub.tm_mon;
  expiry.tm_mday = sub.tm_mday + static_cast<int>(std::min<DWORD>(days, 3650000));
  expiry.tm_hour = 12;
  expiry.tm_isdst = -1;
  if (std::mktime(&expiry) == static_cast<std::time_t>(-1)) return false;
  if (expiry.tm_year != today.tm_year) return expiry.tm_year < today.tm_year;
  if (expiry.tm_mon != today.tm_mon) return expiry.tm_mon < today.tm_mon;
  return expiry.tm_mday < today.tm_mday;
}

DWORD JobNoFromFileName(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 3) return 0;
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  if (name.substr(0, 3) != "JOB") return 0;
  name.remove_prefix(3);
  std::size_t i = 0;
  while (i < name.size() && (name[i] == ' ' || name[i] == '\t')) ++i;
  // A job number is 1 to 0x7FFFFFFF in at most ten digits with nothing
  // after them: a longer or larger number would wrap to another job's
  // number (JOB9999999999 reads as 1410065407 in 32 bits) and raise the
  // number floor to garbage.
  unsigned long long v = 0;
  std::size_t digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    if (++digits > 10) return 0;
    v = v * 10 + static_cast<unsigned>(name[i++] - '0');
  }
  if (digits == 0 || i != name.size() || v == 0 || v > 0x7FFFFFFFull) return 0;
  return static_cast<DWORD>(v);
}

}  // namespace opsvc
