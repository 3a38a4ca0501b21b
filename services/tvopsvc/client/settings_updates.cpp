/*
 * Applies edited settings in a fixed order: check the copy, let the copy save itself through
 * LoadProperty(true), then store the record in the live object that Property() returns. A refused
 * or unsaved update returns its code with the live settings as they were. Work outside the
 * settings, such as the job log, share paths, events and audit entries, goes through the
 * SettingsUpdateLinks callbacks, each tested for being set before it is called. The registry
 * functions at the end stand apart from this and move the old menu keys, deleting the old tree
 * last.
 */
#include "services/tvopsvc/client/settings_updates.h"

#include <sys/stat.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libs/common/records/fields.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/report.h"

namespace opsvc::client {

namespace {

constexpr DWORD kNoLogFolder = 0x60000036;
constexpr DWORD kJobsRunning = 0x60000035;
constexpr DWORD kDiskFull = 0x60000037;
constexpr DWORD kNoStdoutFolder = 0xFFFF0013;
constexpr char kOldMenuKey[] = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\Menu";

// The result is cut at 1023 bytes, since vsnprintf keeps the last byte of buf for the terminator.
std::string Fmt(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Adds the final separator a folder setting ends with; false when the
// result does not fit the field.
template <std::size_t N>
bool EndWithSeparator(char (&field)[N]) {
  // Only text with a slash and no backslash gets a slash: "/var/log" becomes "/var/log/", while
  // "C:\out" and a bare "out" get a backslash.
  std::string t(common::FieldText(field));
  if (t.empty()) return false;
  // A folder written the local way keeps its own separator.
  if (!platform::EndsWithSeparator(t))
    t += t.find('/') != std::string::npos && t.find('\\') == std::string::npos ? '/' : '\\';
  // The added separator counts too: with N = 260, a text of 259 characters that needs one grows to
  // 260 and is refused, and the field keeps its old text.
  if (t.size() >= N) return false;
  common::SetFieldText(field, t);
  return true;
}

// SoxTraceRenew as the INITINFO key holds it, 0 when it cannot be read.
DWORD StoredTraceRenew(const std::string& initinfo_key) {
  platform::RegKey key;
  if (DWORD e = key.Open(platform::RegRoot::LocalMachine, initinfo_key); e != 0) {
    ReportErrorLine(static_cast<long>(e), 341);
    return 0;
  }
  DWORD renew = 0;
  // A missing value gives 0 without a report; only a key that does not open is reported.
  return key.GetDword("SoxTraceRenew", &renew) == 0 ? renew : 0;
}

}  // namespace

DWORD ApplyOpsvcConfig(ServiceProperty& copy, const SettingsUpdateLinks& l) {
  // The copy's record is checked and completed here, then put back into
  // the copy, which saves it.
  common::OpsvcConfig n = copy.values().opsvc;
  ServiceProperty& live = Property();
  // Copied by value, so every comparison below uses the settings as they were at this moment, even
  // after live has been updated.
  const common::OpsvcConfig o = live.Lock()->opsvc;
  if (!EndWithSeparator(n.LogFilePath)) return kNoLogFolder;
  if (!EndWithSeparator(n.StdOutPath)) return kNoStdoutFolder;
  std::string out(common::FieldText(n.StdOutPath));
  // A share path is looked up only for a folder that differs from the live one and does not
  // already start with two backslashes. The lookup gets the folder with its final separator, and
  // its answer is stored as it comes.
  if (!platform::EqualsNoCase(out, common::FieldText(o.StdOutPath)) &&
      !(out.size() >= 2 && out[0] == '\\' && out[1] == '\\')) {
    std::string unc;
    if (!l.path_to_share || !l.path_to_share(out, &unc) || unc.size() >= sizeof n.StdOutPath) return kNoStdoutFolder;
    common::SetFieldText(n.StdOutPath, unc);
  }
  // Rounds up to full thousands: 1500 gives 2499 / 1000 = 2, so 2000, while 2000 gives 2999 / 1000
  // = 2 and stays 2000. Zero stays zero.
  n.MaxJobNo = (n.MaxJobNo + 999) / 1000 * 1000;
  // Case is ignored, so a folder that differs only in case does not touch the log, though its new
  // spelling is still saved.
  const bool folder_changed =
      !platform::EqualsNoCase(common::FieldText(n.LogFilePath), common::FieldText(o.LogFilePath));
  if (folder_changed || n.MaxJobNo != o.MaxJobNo) {
    // Asked before the job log is locked: the job manager writes the log
    // while it holds the running-job list, so that order is never turned.
    if (n.MaxJobNo != o.MaxJobNo && l.jobs_running && l.jobs_running()) return kJobsRunning;
    if (l.lock_job_log) l.lock_job_log();
    // Every way out after the lock has to call this, as nothing releases the lock by itself; a new
    // return in this block needs it as well. The event and code reports below run with the lock
    // still held.
    auto unlock = [&] {
      if (l.unlock_job_log) l.unlock_job_log();
    };
    DWORD count = n.MaxJobNo;
    // Without the callback the change counts as a missing log folder, so a new folder or capacity
    // is never saved without the log having followed.
    DWORD r = l.change_job_log ? l.change_job_log(std::string(common::FieldText(n.LogFilePath)), &count) : kNoLogFolder;
    if (r > 0x60010000 && r < 0x6001FFFF) {
      // The log was not sound and was made anew: reported, and done.
      if (l.report_event) l.report_event(0xE0000516, {"O302", "\r\nログファイルの内容が不正なため再作成しました。"});
      r = 0;
    }
    if (r != 0) {
      if (l.report_code) l.report_code(2, static_cast<long>(r));
      unlock();
      // Win32 codes: 112 is a full disk, 2 a missing file and 3 a missing path. Other codes go
      // back to the caller as they are.
      if (r == 112) return kDiskFull;
      if (r == 2 || r == 3) return kNoLogFolder;
      return r;
    }
    // The callback gets count by pointer and may change it, so the capacity it leaves there is the
    // one saved.
    n.MaxJobNo = count;
    unlock();
  }
  copy.ReplaceOpsvcRecord(n);
  DWORD r = copy.LoadProperty(true);
  if (r != 0) return r;
  live.StoreOpsvcConfig(n);
  // Only these two fields matter to the notice. It follows the live store, so the new values are
  // in place when the callback runs.
  if ((n.InterValOfJobStatus != o.InterValOfJobStatus || n.UseOfDMOnCUI != o.UseOfDMOnCUI) &&
      l.notify_parameter_update_all) {
    if (l.trace) l.trace("レジストリ更新通知");
    l.notify_parameter_update_all();
  }
  return 0;
}

void ReadSoxLogState(ServiceProperty& copy) {
  common::SoxConfig c = copy.values().sox;
  // These point into the local record c, so the loop fills c, and the copy receives it in one
  // piece at the end.
  char* files[3] = {c.FileL, c.FileS, c.FileE};
  const std::size_t widths[3] = {sizeof c.FileL, sizeof c.FileS, sizeof c.FileE};
  const char* components[3] = {"L", "S", "E"};
  for (int i = 0; i < 3; ++i) {
    // Cleared before the query, so a component without a state shows an empty name and zero time
    // and size, not leftovers from the copy.
    std::memset(files[i], 0, widths[i]);
    c.Created[i] = {};
    c.Size[i] = {};
    char path[261] = {};
    std::uint64_t created = 0, size = 0;
    if (TvAuditGetFileState(components[i], path, &created, &size) == 1) {
      // At most width - 1 bytes are copied; with the field zeroed above, the name stays terminated
      // even when it is cut.
      std::size_t n = strnlen(path, widths[i] - 1);
      std::memcpy(files[i], path, n);
      // The 64-bit values are split low half first: 0x0000000100000002 becomes {2, 1}.
      c.Created[i] = {static_cast<DWORD>(created), static_cast<DWORD>(created >> 32)};
      c.Size[i] = {static_cast<DWORD>(size), static_cast<DWORD>(size >> 32)};
    }
  }
  c.SoxTraceRenew = StoredTraceRenew(copy.values().key_initinfo);
  copy.ReplaceSoxRecord(c);
}

DWORD ApplySoxConfig(ServiceProperty& copy, const std::string& user, const SettingsUpdateLinks& l) {
  // As for the service settings: checked here, put back, saved by the copy.
  common::SoxConfig n = copy.values().sox;
  ServiceProperty& live = Property();
  const common::SoxConfig o = live.Lock()->sox;
  if (!EndWithSeparator(n.SoxLogPath)) return kNoLogFolder;
  // Decided against the live settings before they are replaced; saving again with the trace
  // already on writes no entries.
  const bool switched_on = n.SoxTrace == 1 && o.SoxTrace != n.SoxTrace;
  const std::string folder(common::FieldText(n.SoxLogPath));
  const std::string def = Fmt("%s\\%s\\", copy.values().install_folder.c_str(), "SOX");
  // Only a folder that is neither the live one nor the SOX folder under the installation has to
  // exist; those two pass without a look at the disk.
  if (!platform::EqualsNoCase(folder, common::FieldText(o.SoxLogPath)) && !platform::EqualsNoCase(folder, def)) {
    std::string local;
    // A path with no local form is checked as it was written.
    if (platform::ToLocalPath(folder, &local) != 0) local = folder;
    struct stat st {};
    if (::stat(local.c_str(), &st) != 0) return kNoLogFolder;
  }
  copy.ReplaceSoxRecord(n);
  DWORD r = copy.LoadProperty(true);
  if (r == 0) {
    // Cleared only in the record for the live object; the copy was given its record before this
    // and keeps its own value.
    n.SoxTraceRenew = 0;
    live.SetSoxConfig(n);
  }
  if (switched_on && l.audit) {
    const char* action = "操作ログ環境設定";
    // A mode outside 1 to 3 gives an empty text, and the entry is still written.
    const char* rotate = n.SoxRotateMode == 1   ? "日付切り替え"
                         : n.SoxRotateMode == 2 ? "サイズで切り替え"
                         : n.SoxRotateMode == 3 ? "日付とサイズで切り替え"
                                                : "";
    l.audit(user, "", action, "操作ログ出力(しない⇒する)");
    l.audit(user, "", action, Fmt("操作ログファイル切替タイミング(%s)", rotate));
    l.audit(user, "", action, Fmt("操作ログファイル最大サイズ(%d)", n.SoxRotateSize));
    l.audit(user, "", action,
            Fmt("操作ログファイル切替時刻(%s)", std::string(common::FieldText(n.SoxRotateTime)).c_str()));
    l.audit(user, "", action, Fmt("操作ログファイル作成ディレクトリ(%s)", folder.c_str()));
    l.audit(user, "", action, Fmt("操作ログ書き込みリトライ間隔(%d)", n.SoxRetryInterval));
    l.audit(user, "", action, Fmt("操作ログ書き込みリトライ回数(%d)", n.SoxRetryCount));
    l.audit(user, "", action,
            Fmt("操作ログサービスオプション(%s)", n.SoxServiceOption == 1 ? "サービス停止" : "何もしない"));
  }
  return r;
}

DWORD ApplyDMConfig(ServiceProperty& copy) {
  DWORD r = copy.LoadProperty(true);
  if (r != 0) return r;
  Property().SetDMConfig(copy.values().dm);
  return 0;
}

int RegOpenKeyAllAccess(platform::RegRoot root, const std::string& path, platform::RegKey* key) {
  if (key->Open(root, path, platform::KEY_ALL_ACCESS) == 0) return 1;
  key->Close();
  return 0;
}

// Depth first: each subkey is removed by a recursive call, then the key itself. A key that does
// not open counts as already gone.
int RegDeleteKeyTree(platform::RegRoot root, const std::string& path) {
  platform::RegKey key;
  if (!RegOpenKeyAllAccess(root, path, &key)) return 1;
  DWORD e = 0;
  for (;;) {
    char name[41];
    DWORD size = sizeof name;
    // Index 0 each time, because every pass removes the first subkey and the next one takes its
    // place. A subkey that cannot be deleted ends the function, so the loop cannot spin on it.
    e = key.EnumKey(0, name, &size);
    if (e != 0) break;
    if (!RegDeleteKeyTree(root, path + "\\" + name)) return 0;
  }
  key.Close();
  // The key itself, through its parent.
  const std::size_t cut = path.rfind('\\');
  // For "A\B\C" this opens "A\B" and deletes "C"; a path without a backslash is deleted straight
  // from the root.
  platform::RegKey parent;
  DWORD d = cut == std::string::npos ? parent.Open(root, "", platform::KEY_ALL_ACCESS)
                                     : parent.Open(root, path.substr(0, cut), platform::KEY_ALL_ACCESS);
  if (d == 0) d = parent.DeleteKey(cut == std::string::npos ? path : path.substr(cut + 1));
  if (d != 0) {
    ReportErrorLine(static_cast<long>(d), 375);
    return 0;
  }
  return e == platform::ERROR_NO_MORE_ITEMS ? 1 : 0;
}

void ConvertMenuRegistry(const std::string& panel_key) {
  platform::RegKey old;
  if (old.Open(platform::RegRoot::LocalMachine, kOldMenuKey) != 0) return;
  // Here the index advances, as nothing is deleted until the loop is over.
  for (DWORD i = 0;; ++i) {
    char user[41];
    DWORD size = sizeof user;
    if (old.EnumKey(i, user, &size) != 0) break;
    platform::RegKey u;
    if (u.Open(old, user) != 0) continue;
    char file[257] = {};
    // One byte is held back from the query, so the zeroed buffer ends in a null even if the stored
    // text has none.
    DWORD file_size = sizeof file - 1, type = 0;
    const bool have_file = u.QueryValue("TpnFileName", &type, file, &file_size) == 0;
    unsigned char env[40] = {};
    DWORD env_size = sizeof env;
    const bool have_env = u.QueryValue("TavoPanelEnvData", &type, env, &env_size) == 0;
    // A user with neither value gets no key under the panel key.
    if (!have_file && !have_env) continue;
    platform::RegKey target;
    if (target.Create(platform::RegRoot::LocalMachine, panel_key + "\\" + user) != 0) continue;
    if (have_file) {
      std::string text(file, strnlen(file, sizeof file));
      (void)target.SetValue("TpnFileName", platform::REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }
    // All 40 bytes are written whatever size was read; a shorter value is filled up with the zeros
    // env started with.
    if (have_env && target.SetValue("TavoPanelEnvData", platform::REG_BINARY, env, 40) != 0) continue;
  }
  old.Close();
  // The whole tree goes, including users skipped above and values that are not moved. The next
  // call then finds no old key and returns at once, which makes the move happen once.
  RegDeleteKeyTree(platform::RegRoot::LocalMachine, kOldMenuKey);
}

}  // namespace opsvc::client
