/*
 * Runs in two separate passes over the start-up folders: one only reports which of them hold
 * files, the other waits for the listener's events and submits. In the submitting pass control
 * goes from RunStartupJobs through SubmitStartupFolder and SubmitStartupJob to BuildBody and the
 * submit callback, and a nonzero result travels back up the same way and ends the run. A file
 * passed over by the checks never produces an error; only the wait, a missing folder or a refused
 * submission can. Messages go to the trace and the service log in CP932, so names are converted
 * before they are shown.
 */
#include "services/tvopsvc/jobs/startup_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace opsvc {

namespace {

constexpr WORD kEventError = 1;
// Reported for a wait that timed out or failed and for every refused submission; the strings
// passed with it tell the cases apart.
constexpr DWORD kEventStartupFailed = 0xE00005DE;

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  // Text past 1023 bytes is cut by vsnprintf, so a message with a very long path loses its end but
  // never overruns the buffer.
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// The folder's name as the messages give it.
std::string Shown(const char* sub) {
  // The messages use Windows separators: "startup/tebu/auto" is shown as "startup\tebu\auto".
  std::string s = sub;
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Only the administrators' own files run with the service's rights.
bool TrustedEntry(const struct stat& st) {
  // The effective user is accepted beside root, so a service running under its own account can own
  // its start-up files.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // Either write bit is enough to fail: 0755 & 0022 is 0 and passes, 0775 & 0022 is 0020 and does
  // not.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool HasJicExtension(const std::string& name) {
  // Only the last dot counts and case is ignored: "skip.JIC" matches, "a.jic.sh" does not.
  std::size_t dot = name.rfind('.');
  return dot != std::string::npos && platform::EqualsNoCase(std::string_view(name).substr(dot), ".jic");
}

}  // namespace

void StartupJobs::Trace(const std::string& line) {
  if (s_.trace) s_.trace(line);
}

void StartupJobs::Log(const std::string& line) {
  if (s_.service_log) s_.service_log(line);
}

// Trailing slashes of the installation folder are dropped first, so "/srv/op//" and "startup" give
// "/srv/op/startup".
std::string StartupJobs::Folder(const char* sub) const {
  std::string base = s_.install_folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + sub;
}

// Stops at the first entry that is not a directory. A folder that cannot be opened counts as
// empty, with the cause in the log only.
bool StartupJobs::FolderHasFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    // Taken before the log calls, which could change errno.
    DWORD e = platform::Win32FromErrno(errno);
    Log(Fmt("%sフォルダ内のファイル検出終了(ファイル無し）  FindFirstFile() GLE=%u", folder.c_str(), e));
    Trace(
        Fmt("[MainManager] %sフォルダ内のファイル検出終了(:ファイル無し） FindFirstFile() GLE=%u", folder.c_str(), e));
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    // Links are not followed, so a link counts as a file even when it points to a directory. An
    // entry that cannot be examined is passed over.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) {
    Log(Fmt("%sフォルダ内のファイル検出終了(ファイル無し）  FindFirstFile() GLE=%u", folder.c_str(),
            platform::ERROR_NO_MORE_FILES));
    Trace(Fmt("[MainManager] %sフォルダ内のファイル検出終了(:ファイル無し） FindFirstFile() GLE=%u", folder.c_str(),
              platform::ERROR_NO_MORE_FILES));
  }
  return found;
}

// Only looks and reports; nothing is submitted here. Files in "startup" and in "auto" but no
// "manual" folder give 0x1 | 0x2 = 0x3.
DWORD StartupJobs::DetectStartupFolders() {
  DWORD bits = 0;
  const struct {
    const char* sub;
    DWORD bit;
  } kFolders[] = {{"startup", kStartupFolderAll},
                  {"startup/tebu/auto", kStartupFolderAuto},
                  {"startup/tebu/manual", kStartupFolderManual}};
  for (const auto& f : kFolders) {
    std::string path = Folder(f.sub);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      DWORD e = platform::Win32FromErrno(errno != 0 ? errno : ENOTDIR);
      Log(Fmt("%sフォルダの属性取得に失敗  GetFileAttributes(%s) GLE=%u", Shown(f.sub).c_str(), path.c_str(), e));
      Trace(Fmt("[MainManager]*** Err *** %sフォルダの属性取得に失敗 GetFileAttributes(%s) GLE=%u",
                Shown(f.sub).c_str(), path.c_str(), e));
      // Leaves the loop but keeps the bits already found; an existing but empty folder does not
      // end the checks.
      break;
    }
    if (FolderHasFiles(path)) bits |= f.bit;
  }
  return bits;
}

// The wait has to succeed before any folder is looked at. "startup" goes first, then at most one
// of the two power-on folders, and the first nonzero result is the return value.
DWORD StartupJobs::RunStartupJobs(DWORD power_on) {
  Trace("[MainManager]スタートアップジョブ投入許可イベント待ち合わせ開始");
  // With the default settings this is 2 * 120000 + 30000 = 270000 ms, so the listener can use up
  // its retries before the wait gives up.
  const DWORD timeout = s_.use_retry * s_.use_retry_interval_ms + s_.extra_wait_ms;
  // Starts as a failure, so that a missing event object ends in the failure branch below instead
  // of submitting without permission.
  DWORD w = platform::WAIT_FAILED;
  if (s_.permit != nullptr && s_.refuse != nullptr)
    w = platform::WaitForMultipleObjects({s_.permit, s_.refuse}, false, timeout);
  // The result is WAIT_OBJECT_0 plus the index in the list: 0 is the permit, 1 the refusal. A
  // refusal is logged and traced but, unlike the timeout and the failure, sends no event report.
  if (w == platform::WAIT_OBJECT_0 + 1) {
    Log("スタートアップジョブ投入失敗(投入拒否イベントを受信)");
    Trace(Fmt("[MainManager]*** Err *** スタートアップジョブ投入拒否イベント受信 Ret=%u", w));
    return 1;
  }
  if (w == platform::WAIT_TIMEOUT) {
    if (s_.report)
      s_.report(kEventError, kEventStartupFailed, {"WaitForMultipleObjects()", "WAIT_TIMEOUT", std::to_string(w)});
    Log("スタートアップジョブ投入失敗(イベントタイムアウト発生)");
    Trace("[MainManager]*** Err *** スタートアップジョブ投入許可イベントタイムアウト");
    return w;
  }
  if (w != platform::WAIT_OBJECT_0) {
    DWORD e = platform::GetLastError();
    // Zero would tell the caller that the start succeeded. It can occur here because no wait was
    // made when an event is missing.
    if (e == 0) e = platform::ERROR_INVALID_HANDLE;
    if (s_.report)
      s_.report(kEventError, kEventStartupFailed, {"WaitForMultipleObjects()", "WAIT_FAILED", std::to_string(e)});
    Log(Fmt("スタートアップジョブ投入失敗(WaitForMultipleObjects() GLE=%u)", e));
    Trace(Fmt("[MainManager]*** Err *** スタートアップジョブ投入許可イベント受信失敗 GLE=%u", e));
    return e;
  }
  Trace(Fmt("[MainManager]スタートアップジョブ投入許可イベント受信完了 Ret=%u", w));
  auto exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // Differs from 0, so a missing folder fails the start, unlike an empty one, for which
  // SubmitStartupFolder returns 0.
  const DWORD kAttributesFailed = 0xFFFFFFFF;
  const std::string all = Folder("startup");
  if (!exists(all)) {
    DWORD e = platform::Win32FromErrno(errno);
    Log(Fmt("スタートアップジョブ投入失敗  GetFileAttributes(%s) GLE=%u", all.c_str(), e));
    Trace(Fmt("[MainManager]*** Err *** スタートアップディレクトリ存在確認に失敗 GetFileAttributes(%s) GLE=%u",
              all.c_str(), e));
    return kAttributesFailed;
  }
  // Any other value submits nothing, not even the files of "startup", and is still no error.
  if (power_on != kPowerOnUnknown && power_on != kPowerOnAutomatic && power_on != kPowerOnManual) return 0;
  DWORD r = SubmitStartupFolder(all);
  // An error in "startup" keeps the power-on folder from being tried; an unknown power-on kind has
  // no second folder.
  if (r != 0 || power_on == kPowerOnUnknown) return r;
  const bool automatic = power_on == kPowerOnAutomatic;
  const std::string sub = Folder(automatic ? "startup/tebu/auto" : "startup/tebu/manual");
  if (!exists(sub)) {
    DWORD e = platform::Win32FromErrno(errno);
    Log(Fmt("スタートアップジョブ投入失敗  GetFileAttributes(%s) GLE=%u", sub.c_str(), e));
    Trace(Fmt("[MainManager]*** Err *** %sディレクトリ存在確認に失敗 GetFileAttributes(%s) GLE=%u",
              automatic ? "AUTO" : "MANUAL", sub.c_str(), e));
    return kAttributesFailed;
  }
  return SubmitStartupFolder(sub);
}

// Reads all names first and then handles them in the order the directory gave, which is not
// sorted. Files that appear after the reading are not seen in this run.
DWORD StartupJobs::SubmitStartupFolder(const std::string& folder) {
  const std::string pattern = folder + "/*.*";
  DIR* d = ::opendir(folder.c_str());
  struct stat folder_st {};
  // Asked of the open descriptor, so the folder checked is the one being listed. With d null the
  // fstat is skipped, which leaves errno from opendir for the message below.
  bool folder_trusted = d != nullptr && ::fstat(::dirfd(d), &folder_st) == 0 && TrustedEntry(folder_st);
  std::vector<std::string> names;
  if (d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
  }
  if (names.empty()) {
    DWORD e = d == nullptr ? platform::Win32FromErrno(errno) : platform::ERROR_FILE_NOT_FOUND;
    if (d != nullptr) ::closedir(d);
    Trace(
        Fmt("[MainManager] スタートアップジョブ検出終了(%s:ファイル無し） FindFirstFile() GLE=%u", pattern.c_str(), e));
    Log(Fmt("スタートアップジョブ検出終了(%s:ファイル無し）  FindFirstFile() GLE=%u", pattern.c_str(), e));
    // An empty or unreadable folder is no reason to fail the start.
    return 0;
  }
  bool first = true;
  DWORD result = 0;
  for (const std::string& name : names) {
    struct stat st {};
    // A link is examined as itself, so it cannot pass for the file it points to. Folders and
    // entries gone since the listing are dropped without a message.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // The service log is CP932: a name read from the system is shown in it.
    std::string shown_name;
    platform::SystemToCp932Nearest(name, &shown_name);
    std::string line =
        Fmt("[MainManager] スタートアップジョブ検出(ファイル名：%s）", platform::TerminalSafe(shown_name).c_str());
    Trace(line);
    // The first file found goes to the trace only; later ones also go to the service log, without
    // the prefix.
    if (!first) Log(line.substr(std::strlen("[MainManager] ")));
    first = false;
    const std::string path = folder + "/" + name;
    std::string shown_path;
    platform::SystemToCp932Nearest(path, &shown_path);
    shown_path = platform::TerminalSafe(shown_path);
    // Comes after the detection message and before the ownership checks, so a ".jic" file is shown
    // as found but never as refused.
    if (HasJicExtension(name)) continue;
    // In a folder that fails its own check every remaining file is refused, each with its own
    // message. Links, pipes and devices fail S_ISREG.
    if (!folder_trusted || !S_ISREG(st.st_mode) || !TrustedEntry(st)) {
      Log(Fmt("STARTUP JOB NOT SUBMITTED: %s IS NOT AN ADMINISTRATORS' FILE", shown_path.c_str()));
      Trace(Fmt("[MainManager] refused: start-up file %s could have been placed by another user", shown_path.c_str()));
      continue;
    }
    // The request names the program in CP932, the suite's own set; a name
    // without a faithful form, or longer than the request holds, is not
    // submitted under another name.
    std::string cp932;
    if (!platform::SystemToCp932(path, &cp932)) {
      Log(Fmt("STARTUP JOB NOT SUBMITTED: %s HAS NO CP932 FORM", shown_path.c_str()));
      Trace(Fmt("[MainManager] refused: start-up file %s has a name without a CP932 form", shown_path.c_str()));
      continue;
    }
    // A path as long as the field is refused too, because the terminating zero needs one byte;
    // BuildBody therefore never cuts a command that comes from here.
    if (cp932.size() >= sizeof common::TVAPI_THROW_REQUEST{}.Command) {
      Log(Fmt("STARTUP JOB NOT SUBMITTED: %s IS TOO LONG", shown_path.c_str()));
      Trace(Fmt("[MainManager] refused: the path of start-up file %s is too long", shown_path.c_str()));
      continue;
    }
    result = SubmitStartupJob(cp932);
    // Tolerated refusals have already been turned into 0 by SubmitStartupJob, so a nonzero value
    // means stop. Files submitted before it stay submitted.
    if (result != 0) break;
  }
  ::closedir(d);
  if (result != 0) return result;
  Trace(Fmt("[MainManager] スタートアップジョブ検出終了(%s:ファイル無し） FindNextFile() GLE=%u", pattern.c_str(),
            platform::ERROR_NO_MORE_FILES));
  Log(Fmt("スタートアップジョブ検出終了(%s:ファイル無し）  FindNextFile() GLE=%u", pattern.c_str(),
          platform::ERROR_NO_MORE_FILES));
  return 0;
}

common::TVAPI_THROW_REQUEST StartupJobs::BuildBody(const std::string& path) const {
  common::TVAPI_THROW_REQUEST b{};
  b.Priority = 2;
  b.StdoutMode = 0;
  // JobType 1 is the form without a queue; every setting other than 2 gives 0.
  b.JobType = s_.startup_queue_control == 2 ? 1 : 0;
  // Cut to the field, never inside a double-byte character (the business
  // name is the file's name without its extension, which may be longer).
  auto put = [](char* field, std::size_t room, const std::string& text) { platform::CopyCut(field, room, text); };
  put(b.UserName, sizeof b.UserName, s_.service_user);
  put(b.MachineName, sizeof b.MachineName, s_.computer_name);
  put(b.QueueName, sizeof b.QueueName, s_.computer_name);
  // The path is in CP932, whose second bytes start at 0x40, so a search for '/' (0x2F) or '.'
  // (0x2E) cannot hit half a character.
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::size_t dot = base.rfind('.');
  // "report.sh" becomes "report" and "a.b.sh" becomes "a.b"; a name whose only dot comes first,
  // such as ".daily", stays whole.
  if (dot != std::string::npos && dot != 0) base = base.substr(0, dot);
  put(b.BusinessName, sizeof b.BusinessName, base);
  put(b.Command, sizeof b.Command, path);
  return b;
}

// Takes the path already in CP932. The return value is not the raw result of the submission but
// whether the start must stop: 0 means go on.
DWORD StartupJobs::SubmitStartupJob(const std::string& path) {
  common::TVAPI_THROW_REQUEST body = BuildBody(path);
  // With no submit callback the job counts as refused, and the code then goes through the same
  // rules as a real refusal.
  DWORD r = s_.submit ? s_.submit(body) : 0x60000002;
  if (r == 0) {
    submitted_.push_back(path);
    Trace(Fmt("[MainManager]スタートアップジョブ投入完了(ジョブ名=%s)", path.c_str()));
    return 0;
  }
  if (s_.report) s_.report(kEventError, kEventStartupFailed, {"Transaction()", Fmt("0x%08x", r)});
  const char* mode = s_.error_stop_svc ? "停止する" : "起動する";
  Log(Fmt("スタートアップジョブ投入失敗((ジョブ名=%s)  tvapi.Transaction() Code=0x%08x サービス動作設定：%s",
          path.c_str(), r, mode));
  Trace(
      Fmt("[MainManager]*** Err *** スタートアップジョブ投入失敗(ジョブ名=%s)  tvapi.Transaction() Code=0x%08x "
          "サービス動作設定：%s",
          path.c_str(), r, mode));
  // Without ErrorStopSVC every refusal is passed over. With it these three codes are still passed
  // over, while 0x60000007, for example, is returned and ends the run.
  if (!s_.error_stop_svc || r == 0x60000005 || r == 0x60000008 || r == 0x60000009) return 0;
  return r;
}

}  // namespace opsvc
