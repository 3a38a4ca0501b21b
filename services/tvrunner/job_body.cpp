// The job body: the job's events, its standard-output files, the run, the
// disk-space warning and the end notice; and the path helpers it shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/jobnet_run.h"

namespace runner {

namespace {

// Takes one job from its events to its end notice. TvRunJobBody opens the output files, hands the
// job to the repeat, job net or process runner, closes the output, checks disk space and reports
// the final state. The path helpers turn share names and folders into local paths for those steps.
// A failed opening leaves its code in env->error, which becomes the job's end code, while info
// carries the open descriptor and file names from opening to closing.
constexpr std::uint64_t kNotMeasured = 4294967295ull;

std::string ShareKey() { return "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares"; }

std::string AbsoluteIn(const std::string& path, const std::string& folder) {
  if (!path.empty() && path[0] == '/') return path;
  return platform::JoinPath(folder, path);
}

// The event always gets the whole 620-byte block, so it is zeroed first to keep stray stack bytes
// out. Text is cut at 619 bytes, which leaves a closing zero.
void DiskWarning(JobOption* opt, JobInfo* info, const std::string& text, DWORD error) {
  char data[620];
  std::memset(data, 0, sizeof data);
  std::string t = text + " ,ErrCode = " + Fmt("%ld", static_cast<long>(error));
  std::memcpy(data, t.data(), std::min(t.size(), sizeof data - 1));
  TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000BC1,
                {kEngineName, Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name, opt->parameters,
                 Cb()->computer_name, opt->queue_name},
                data, sizeof data);
}

}  // namespace

// Replaces a share of this computer by the folder in its registry entry. With "Path=C:\d" for
// share data, \\HOST\data\a\b.txt splits into HOST, data and a\b.txt and gives C:\d\a\b.txt.
// Another computer's share, an unknown share or a failed registry read returns the input
// unchanged, so callers can recognise an unresolved share by its two leading backslashes.
std::string TvShareToLocalPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '\\' || path[1] != '\\') return path;
  std::string rest = path.substr(2);
  size_t s1 = rest.find('\\');
  if (s1 == std::string::npos) return path;
  std::string server = rest.substr(0, s1);
  size_t s2 = rest.find('\\', s1 + 1);
  std::string share = rest.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
  std::string tail = s2 == std::string::npos ? std::string() : rest.substr(s2 + 1);
  if (!platform::EqualsNoCase(server, Cb()->computer_name)) return path;
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, ShareKey()) != platform::ERROR_SUCCESS) return path;
  std::vector<std::string> items;
  if (key.GetMultiString(share, &items) != platform::ERROR_SUCCESS) return path;
  for (const auto& item : items) {
    if (item.compare(0, 5, "Path=") == 0) return item.substr(5) + "\\" + tail;
  }
  return path;
}

// Never reports failure: when ToLocalPath refuses the name, the caller gets the same name with its
// separators converted.
std::string LocalPath(const std::string& path) {
  std::string local;
  std::string p = TvShareToLocalPath(path);
  if (platform::ToLocalPath(p, &local) == platform::ERROR_SUCCESS) return local;
  return platform::ToSlashes(p);
}

// Trailing separators are stripped only while more than one character remains, so "/" survives. If
// getcwd fails, the result is empty.
std::string ShownFolder(const std::string& folder) {
  std::string shown;
  if (folder.empty()) {
    // No working folder: a relative command was looked for in the engine's
    // own current folder.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) shown = platform::Cp932FromSystem(cwd);
  } else {
    shown = LocalPath(folder);
  }
  while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
  return shown;
}

std::uint64_t TvGetFolderFreeSpace(const std::string& path, JobEnvironment* env, DWORD* error) {
  std::string text;
  // The added slash makes the folder itself the part that is measured; without it the last
  // component would be taken for a file name and its parent measured.
  return TvGetFileFolderFreeSpace(path + "/", env, &text, error);
}

// Returns free bytes, 0 for an empty name or a failed measurement, or kNotMeasured. The text is
// filled even on success, because only the caller knows whether the figure is too low.
std::uint64_t TvGetFileFolderFreeSpace(const std::string& file, JobEnvironment* env, std::string* text, DWORD* error) {
  ControlBlock* cb = Cb();
  *error = 0;
  text->clear();
  if (file.empty()) return 0;
  std::string converted = TvShareToLocalPath(file);
  bool share = converted.size() >= 2 && converted[0] == '\\' && converted[1] == '\\';
  // Setting 0 skips shares that did not resolve to this computer. kNotMeasured is nonzero, so
  // space_ok does not mistake it for a failure.
  if (share && cb->settings.CheckOfFreeSpace == 0) return kNotMeasured;
  std::string local = LocalPath(converted);
  std::string folder(platform::FolderPart(local));
  if (folder.empty()) folder = ".";
  struct statvfs vs {};
  int tries = 0;
  while (::statvfs(platform::SystemPath(folder).c_str(), &vs) != 0) {
    int e = errno;
    if ((e == ENOENT || e == EINTR || e == EAGAIN) && ++tries < 20 && e != ENOENT) {
      // Reached only for EINTR and EAGAIN, at most 19 times, so the waits add up to about 0.95
      // seconds. During TvOpenStdoutFiles this passes with stdout_lock held, delaying other jobs'
      // openings.
      SleepMs(50);
      continue;
    }
    *error = platform::Win32FromErrno(e);
    // With setting 2 an unreachable share does not block the job: *error keeps the cause, but
    // env->error is left alone.
    if (share && cb->settings.CheckOfFreeSpace == 2) return kNotMeasured;
    *text = "GetDiskFreeSpace Failed! RootPathName = " + folder;
    // The check after the run passes a null env, so a failed measurement there cannot change the
    // job's error.
    if (env) env->error = kErrStdoutFile;
    return 0;
  }
  // f_bavail leaves out blocks reserved for privileged users. Widening before the multiplication
  // avoids 32-bit overflow; 1000 blocks of 4096 bytes give 4096000.
  std::uint64_t free_bytes = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  *text = "DiskSpace not Free! RootPathName = " + folder + ", DiskSpace = " + std::to_string(free_bytes);
  return free_bytes;
}

// Returns true without opening anything when the job needs no file, so success does not imply a
// valid stdout_fd. Space is checked before the save file is created, so a refusal for lack of
// space leaves no new file behind.
bool TvOpenStdoutFiles(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  DWORD mode = opt->stdout_mode & 0xF;
  // Bit 0x10 overrides the low digit: 0x13 would select mode 3 but becomes 1.
  if (opt->stdout_mode & 0x10) mode = 1;
  if (mode == 0 || mode > 4 || opt->sys_stdout_folder.empty()) return true;
  if ((mode == 3 || mode == 4) && opt->user_stdout_file.empty()) return true;
  bool parent_kind = (info->job_type & kTypeRepeatParent) || (info->job_type & 0xF) == kKindJobNet;
  // Repeat parents and job nets get no file in mode 1, except under NQS.
  if (mode == 1 && parent_kind && !opt->nqs()) return true;

  std::string sys = opt->sys_stdout_folder;
  while (!sys.empty() && (sys.back() == '\\' || sys.back() == '/')) sys.pop_back();
  std::lock_guard<std::mutex> lock(cb->stdout_lock);
  if (opt->user_stdout_file.size() > 256) {
    env->error = kErrNameTooLong;
    return false;
  }
  DWORD check = cb->settings.StdoutDirectoryCheckInterval;
  // An interval of 0 or 0xFFFFFFFF switches the minimum off. A folder with 500 bytes free against
  // a minimum of 1000 then passes, but one with 0 free is still refused.
  bool test_on = check != 0 && check != 0xFFFFFFFF;
  std::uint64_t minimum = cb->settings.StdoutDirectoryFreeSpace;
  auto space_ok = [&](const std::string& folder) {
    DWORD err = 0;
    std::uint64_t free_bytes = TvGetFolderFreeSpace(folder, env, &err);
    return !(free_bytes == 0 || (test_on && free_bytes < minimum));
  };
  std::string user_full;
  if (mode == 3 || mode == 4) {
    std::string work = info->work_folder.empty() ? std::string() : LocalPath(info->work_folder);
    std::string local = LocalPath(opt->user_stdout_file);
    if (local.empty() || local.size() + work.size() + 1 > 256 + work.size() + 1) {
      env->error = kErrNameTooLong;
      return false;
    }
    if (local[0] != '/' && work.empty()) {
      char cwd[4096];
      work = ::getcwd(cwd, sizeof cwd) ? platform::Cp932FromSystem(cwd) : "/";
    }
    user_full = AbsoluteIn(local, work);
    if (!space_ok(std::string(platform::FolderPart(user_full)))) {
      TvTrace(kTraceRelease, "標準出力ファイルの保存先に空きがない(jobno=%lu, file=%s)",
              static_cast<unsigned long>(opt->job_no), user_full.c_str());
      // Overwrites the kErrStdoutFile that a failed measurement may have left, so both cases
      // report lack of space.
      env->error = kErrNoSpace;
      return false;
    }
  }
  std::string sys_local = LocalPath(sys);
  if (!space_ok(sys_local)) {
    TvTrace(kTraceRelease, "標準出力の保存フォルダに空きがない(jobno=%lu, folder=%s)",
            static_cast<unsigned long>(opt->job_no), sys_local.c_str());
    env->error = kErrNoSpace;
    return false;
  }
  const std::string kept = common::KeptOutputFileName(opt->job_no);
  // Two spellings of one file: save is kept in info, save_local is used for system calls.
  std::string save = common::KeptOutputRecordPath(sys, opt->job_no);
  std::string save_local = platform::JoinPath(sys_local, kept);
  if (save_local.size() > 256) {
    env->error = kErrNameTooLong;
    return false;
  }
  // The save file lives in the service's standard-output folder; a file
  // left by an earlier job of the same number is replaced, not mixed in.
  // It holds the job's output and is served only through the API, which
  // checks who asks: the service's own account alone may read it (the job
  // writes through the descriptor it inherits).
  platform::UniqueFd fd(
      ::open(platform::SystemPath(save_local).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The mode given to open applies only to a newly created file, so owner and rights are set again
  // for one that already existed. If either call fails, the descriptor is dropped and the opening
  // counts as failed.
  if (fd.ok() && (::fchown(fd.get(), EngineUid(), ::getegid()) != 0 || ::fchmod(fd.get(), 0600) != 0))
    fd = platform::UniqueFd();
  if (!fd.ok()) {
    env->error = kErrStdoutFile;
    return false;
  }
  info->save_file = save;
  if (mode == 3 || mode == 4) {
    // In modes 3 and 4 the save file holds only this line, the path of the user's file; the output
    // itself goes to that file. A partial write counts as failure.
    std::string line = user_full + "\r\n";
    bool wrote = ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    fd = platform::UniqueFd();
    if (!wrote) {
      env->error = kErrStdoutFile;
      return false;
    }
    // A file the user names is opened with the user's own rights.
    DWORD err = 0;
    // Mode 3 empties an existing file, mode 4 adds to its end.
    int flags = O_WRONLY | O_CREAT | (mode == 3 ? O_TRUNC : O_APPEND);
    if (user_full.size() <= 256)
      fd = platform::UniqueFd(OpenAsUser(info->user, platform::SystemPath(user_full), flags, 0644, &err));
    if (!fd.ok()) {
      ::unlink(platform::SystemPath(save_local).c_str());
      // Set before TvRunJobBody passes opt to the start-error notice, as the save file has just
      // been removed.
      opt->stdout_mode = 0;
      env->error = user_full.size() > 256 ? kErrNameTooLong : kErrStdoutFile;
      return false;
    }
    info->user_output_file = user_full;
    info->opened_output_file = user_full;
  } else {
    info->opened_output_file = save_local;
  }
  // Ownership passes to info as a plain integer, so from here TvCloseStdoutFile must close it; on
  // earlier exits UniqueFd does.
  info->stdout_fd = fd.release();
  return true;
}

// Setting -1 even after a failed close makes a second call harmless and prevents closing a number
// that has since been reused.
void TvCloseStdoutFile(JobInfo* info) {
  if (info->stdout_fd >= 0) {
    ::fsync(info->stdout_fd);
    if (::close(info->stdout_fd) != 0) TvTrace(kTraceRelease, "標準出力ファイルクローズ失敗");
    info->stdout_fd = -1;
  }
}

bool TvRunJobBody(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net) {
  ControlBlock* cb = Cb();
  env->end_event = platform::CreateEvent(true, false);
  env->derived_event = platform::CreateEvent(true, false);
  if (!env->end_event || !env->derived_event) {
    env->error = kErrGeneral;
    info->end_code = kErrGeneral;
    info->state = kStateStartError;
    info->start_time = info->end_time = TvNow();
    return TvMailToService(opt, env, info, net, kStateStartError);
  }
  {
    // Code that needs both locks must take derived_lock first, or two threads could block each
    // other.
    std::lock_guard<std::mutex> lock(env->derived_lock);
    std::lock_guard<std::mutex> table(env->table_lock);
    info->repeat_count = 0;
    info->notices.clear();
    info->derived.clear();
  }
  // An NQS job always gets an output mode, so the opening below does not skip it for mode 0.
  if (opt->nqs() && opt->stdout_mode == 0) opt->stdout_mode = 1;
  if (!TvOpenStdoutFiles(opt, env, info)) {
    info->end_code = env->error;
    info->state = kStateStartError;
    info->end_time = TvNow();
    // Repeat kinds 2 and 3 keep the start time they were given, even when the job fails here.
    if (opt->repeat_kind != 2 && opt->repeat_kind != 3) info->start_time = info->end_time;
    TvMailToService(opt, env, info, net, kStateStartError);
    return false;
  }
  DWORD run = 0;
  DWORD kind = info->job_type & 0xF;
  // Compares the whole job_type, not the masked kind, so a type with further bits set does not
  // match. run stays 0, which leads to the start-error notice at the end.
  if (!opt->nqs() && (info->job_type == kKindPif || info->job_type == kKindOther)) {
    info->end_code = kErrCannotStart;
    info->start_time = TvNow();
    info->state = kStateStartError;
  } else if (info->job_type & kTypeRepeatParent) {
    // Tested before the kind, so a repeating job net goes to the repeat runner first.
    run = TvRunRepeatJob(opt, env, info);
  } else if (kind == kKindJobNet) {
    run = TvRunJobNet(opt, env, info, net);
  } else {
    run = TvRunProcessJob(opt, env, info);
  }
  // Output is flushed and closed before space is measured and before the end notice goes out.
  TvCloseStdoutFile(info);
  DWORD mode = opt->stdout_mode & 0xF;
  // One disk warning per job: none here when the watch loop already gave it.
  if (mode >= 1 && mode <= 4 && !info->append_failed && !info->disk_warned &&
      (!info->save_file.empty() || !info->user_output_file.empty())) {
    std::string text;
    DWORD err = 0;
    std::string file = !info->user_output_file.empty() ? info->user_output_file : LocalPath(info->save_file);
    std::uint64_t free_bytes = TvGetFileFolderFreeSpace(file, nullptr, &text, &err);
    // Equality warns here but passes at opening: with a setting of 1000, exactly 1000 free bytes
    // lets the job start and still gives the warning. A failed measurement returns 0 and therefore
    // warns too.
    if (free_bytes <= cb->settings.StdoutDirectoryFreeSpace) DiskWarning(opt, info, text, err);
  }
  if (info->state != kStateStartError) TvSendJobInfo(opt, env, info, net);
  // For these two results the runner has already set the final state, which is reported as it
  // stands; any other value is treated as a failed start below.
  if (run == 1 || run == kResultStateKept) {
    return TvMailToService(opt, env, info, net, info->state);
  }
  // A start time already recorded is kept; only a missing one is filled in.
  if (info->start_time == 0) info->start_time = TvNow();
  info->end_time = TvNow();
  info->state = kStateStartError;
  if (opt->nqs()) opt->stdout_mode = 0;
  return TvMailToService(opt, env, info, net, kStateStartError);
}

}  // namespace runner
