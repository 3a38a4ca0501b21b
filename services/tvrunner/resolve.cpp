// Command resolution: the job's command as a full path, checked to exist and
// classified into the job type. Relative names are looked up from the
// job's working folder; the process's own current folder is never changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

// The job's names are CP932; the file system is asked in its own set.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(platform::SystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(platform::SystemPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Absolute(const std::string& path, const std::string& folder) {
  if (!path.empty() && path[0] == '/') return path;
  std::string base = folder;
  if (base.empty()) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) base = platform::Cp932FromSystem(cwd);
  }
  return platform::JoinPath(base, path);
}

// The names in a folder, as last listed, and the folder's stamp then. A
// command is looked for under up to seven names in each folder of its
// search; one stat of the folder tells whether the listing still holds, so
// that only a name the folder has is looked at itself. Any entry made,
// removed or renamed in a folder sets its modification time to the file
// system's clock; a folder whose modification time is within the last two
// seconds is listed anew at every look, so that a change inside one tick of
// that clock is never missed. A time set back by hand moves the change
// time, which is compared too.
class FolderNames {
 public:
  // What a look at `dir` says: no such folder, a listing that holds now
  // (names), or a folder that cannot be listed (may hold anything).
  struct Look {
    bool folder = false;
    std::shared_ptr<const std::unordered_set<std::string>> names;  // null: not known
    bool MayHold(const std::string& name) const {
      return folder && (!names || names->count(platform::SystemPath(name)) != 0);
    }
  };
  // `dir` and the names looked for are the suite's (CP932); the folder is
  // listed and its names kept in the system's character set, and a name is
  // looked for as the system spells it (two CP932 codes of one character
  // name one file).
  Look At(const std::string& dir) {
    Look look;
    struct stat st {};
    const std::string system_dir = platform::SystemPath(dir);
    if (::stat(system_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return look;  // no folder, no file in it
    look.folder = true;
    std::lock_guard<std::mutex> l(mu_);
    auto it = folders_.find(dir);
    if (it != folders_.end() && Same(it->second, st)) {
      look.names = it->second.names;
      return look;
    }
    Listing fresh;
    if (!List(system_dir, st, &fresh)) {
      if (it != folders_.end()) folders_.erase(it);
      return look;
    }
    if (folders_.size() >= kMaxFolders && it == folders_.end()) folders_.clear();
    look.names = fresh.names;
    folders_.insert_or_assign(dir, std::move(fresh));
    return look;
  }

 private:
  struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::shared_ptr<const std::unordered_set<std::string>> names;
  };
  static constexpr std::size_t kMaxFolders = 64;
  static constexpr std::size_t kMaxNames = 20000;

  static bool Equal(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
  static bool Same(const Listing& l, const struct stat& st) {
    return l.dev == st.st_dev && l.ino == st.st_ino && Equal(l.mtime, st.st_mtim) && Equal(l.ctime, st.st_ctim);
  }
  static bool List(const std::string& dir, const struct stat& st, Listing* out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Recently changed: its stamp may not move again for a change that
    // comes within the same tick; not kept, so looked at again next time.
    if (st.st_mtim.tv_sec + 2 > now.tv_sec) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    auto names = std::make_shared<std::unordered_set<std::string>>();
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
      if (names->size() >= kMaxNames) {
        ok = false;
        break;
      }
      names->emplace(e->d_name);
    }
    ::closedir(d);
    out->names = std::move(names);
    return ok;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Listing> folders_;
};

FolderNames& Folders() {
  static FolderNames* f = new FolderNames();
  return *f;
}

// Looks for the first of `names` in `folder`, or (without folder) in the
// job's folder and then along PATH of the job's environment; each name is
// looked for in every folder before the next name is.
bool SearchNames(const std::string& folder, const std::vector<std::string>& names, const std::string& work,
                 const std::vector<std::string>& env, std::string* found) {
  std::vector<std::string> dirs;
  if (!folder.empty()) {
    dirs.push_back(folder);
  } else {
    dirs.push_back(Absolute(work.empty() ? std::string(".") : work, work));
    const std::string* path = EnvGet(env, "PATH");
    std::string path_value = path ? *path : std::string();
    if (!path) {
      const char* p = ::getenv("PATH");
      path_value = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    for (std::string_view d : platform::Split(path_value, ':')) {
      if (!d.empty()) dirs.push_back(Absolute(std::string(d), work));
    }
  }
  std::vector<FolderNames::Look> looks;
  looks.reserve(dirs.size());
  for (const auto& d : dirs) looks.push_back(Folders().At(d));
  for (const auto& name : names) {
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if (!looks[i].MayHold(name)) continue;
      std::string p = platform::JoinPath(dirs[i], name);
      if (IsFile(p)) {
        *found = p;
        return true;
      }
    }
  }
  return false;
}

// What the file's first bytes say: 2 an ELF program or a script with "#!",
// 0 something else, -1 not readable (with the job user's rights).
int ProgramHeader(const UserIdentity& user, const std::string& path) {
  DWORD err = 0;
  platform::UniqueFd fd(OpenAsUser(user, platform::SystemPath(path), O_RDONLY | O_NONBLOCK, 0, &err));
  if (!fd.ok()) return -1;
  unsigned char head[4] = {0, 0, 0, 0};
  const ssize_t n = ::read(fd.get(), head, sizeof head);
  if (n < 0) return -1;
  if (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return 2;
  if (n >= 2 && head[0] == '#' && head[1] == '!') return 2;
  return 0;
}

DWORD KindOfExtension(std::string_view ext) {
  struct E {
    const char* ext;
    DWORD kind;
  };
  static const E kTable[] = {{".bat", kKindBatch}, {".jnt", kKindJobNet}, {".cmd", kKindCmd},
                             {".com", kKindCom},   {".pif", kKindPif},    {".exe", kKindDos}};
  for (const auto& e : kTable) {
    if (platform::EqualsNoCase(ext, e.ext)) return e.kind;
  }
  return kKindOther;
}

void NotFoundEvent(JobOption* opt, JobInfo* info, DWORD last_error) {
  char data[40] = {0};
  std::strcpy(data, last_error != 0 ? "SearchPath failed!" : "File not found.");
  TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BBC,
                {kEngineName, Fmt("%lu", static_cast<unsigned long>(opt->job_no)), opt->server_name, opt->business_name,
                 opt->command, opt->parameters, ShownFolder(opt->work_folder), opt->user_name, opt->queue_name,
                 Fmt("%ld", static_cast<long>(last_error))},
                data, sizeof data);
  (void)info;
}

}  // namespace

int TvResolveCommand(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  if (info->job_name.empty()) {
    TvTrace(kTraceNames, "[JOBNAMENULL] 2240 (ジョブ番号:%d)", static_cast<int>(opt->job_no));
    env->error = kErrNotFound;
    return 0;
  }
  if (opt->linked_pid == 0 && opt->linked_mode == 1) return 2;
  if (opt->business_name.empty()) {
    opt->business_name = std::string(platform::CutToBytes(platform::CommandBaseName(info->job_name), 32));
  }
  const bool classify_only = opt->linked_pid != 0 || opt->linked_mode != 0;
  std::string work = info->work_folder.empty() ? std::string() : LocalPath(info->work_folder);
  if (!classify_only) {
    if (!work.empty()) {
      DWORD tries = cb->settings.RetryCountMaxOfCheckDirectory + 1;
      bool ok = false;
      for (DWORD i = 0; i < tries && !ok; ++i) {
        if (i > 0) SleepMs(cb->settings.RetryIntervalOfCheckDirectory);
        // Entered with the job user's rights: the process will enter it
        // as that account, so a folder closed to it is no working folder.
        DWORD err = 0;
        ok = IsDir(work) && CanEnterAsUser(info->user, platform::SystemPath(work), &err);
      }
      if (!ok) {
        TvTrace(kTraceNames, "[%ld]作業フォルダ不正(%s)", static_cast<long>(opt->job_no), info->work_folder.c_str());
        env->error = kErrFolder;
        return 0;
      }
    }
    std::string command = info->job_name;
    while (!command.empty() && (command.back() == ' ' || command.back() == '\t')) command.pop_back();
    if (command.find_first_of("\\:/") != std::string::npos) {
      command = Absolute(LocalPath(command), work);
      if (command.empty()) {
        TvTrace(kTraceNames, "[JOBNAMENULL] 2250 (ジョブ番号:%d)", static_cast<int>(opt->job_no));
        env->error = kErrNotFound;
        return 0;
      }
    }
    std::string folder(platform::FolderPart(command));
    std::string name(platform::FileNamePart(command));
    DWORD count =
        opt->repeat_kind != 0 ? cb->settings.RetryCountOfSchJobCheck.load() : cb->settings.RetryCountOfJobCheck.load();
    DWORD interval = opt->repeat_kind != 0 ? cb->settings.RetryIntervalOfSchJobCheck.load()
                                           : cb->settings.RetryIntervalOfJobCheck.load();
    std::string found;
    bool hit = false;
    for (DWORD attempt = 0; attempt < count && !hit; ++attempt) {
      if (attempt > 0) SleepMs(interval);
      std::vector<std::string> names;
      if (name.find('.') == std::string::npos) {
        for (const char* ext : {".com", ".exe", ".bat", ".cmd", ".pif", ".jnt"}) names.push_back(name + ext);
      }
      // Programs of this system usually have no extension at all.
      names.push_back(name);
      hit = SearchNames(folder, names, work, env->env, &found);
    }
    if (!hit) {
      TvTrace(kTraceNames, "[JOBNAMENULL] 2253 (ジョブ番号:%d コマンド:%s)", static_cast<int>(opt->job_no),
              info->job_name.c_str());
      NotFoundEvent(opt, info, 0);
      env->error = kErrNotFound;
      return 0;
    }
    info->job_name = found;
  }
  info->program = classify_only ? info->job_name : info->job_name;
  std::string_view file = platform::FileNamePart(info->program);
  if (platform::EqualsNoCase(file, "TVSUBMIT.EXE") || platform::EqualsNoCase(file, "tvsubmit")) {
    env->error = kErrSubmitCommand;
    return 0;
  }
  info->window_flag = 0;
  DWORD type = kKindOther;
  if (classify_only) {
    type = kKindBatch;
    for (const char* ext : {".bat", ".jnt", ".cmd", ".com", ".pif", ".exe"}) {
      if (platform::FindTextNoCase(info->job_name, ext) != platform::npos) {
        type = KindOfExtension(ext);
        break;
      }
    }
  } else {
    size_t dot = file.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot);
    DWORD by_ext = ext.empty() ? kKindOther : KindOfExtension(ext);
    if (by_ext == kKindBatch || by_ext == kKindCmd || by_ext == kKindJobNet || by_ext == kKindPif) {
      type = by_ext;  // these keep their role whatever the file holds
    } else if (ext.empty() && opt->nqs()) {
      type = kKindBatch;  // the batch system runs it, whatever it holds
    } else {
      int head = ProgramHeader(info->user, info->program);
      if (head == 2) {
        type = kKindProgram;
      } else if (!ext.empty()) {
        type = by_ext;
      } else {
        // Without an extension only a program file (ELF or "#!") is a
        // command; anything else is not found as one.
        TvTrace(kTraceNames, "[JOBNAMENULL] 2252 (ジョブ番号:%d コマンド:%s)", static_cast<int>(opt->job_no),
                info->job_name.c_str());
        env->error = kErrNotFound;
        return 0;
      }
    }
  }
  if (opt->repeat_kind >= 1 && opt->repeat_kind <= 3) type |= kTypeRepeat;
  if (opt->repeat_interval != 0) type = (type & ~0xFu) | 15 | kTypeRepeatParent;
  if (opt->executed_box_count != 0 || opt->repeat_done != 0) type |= kTypeContinued;
  info->job_type = type;
  return 1;
}

}  // namespace runner
