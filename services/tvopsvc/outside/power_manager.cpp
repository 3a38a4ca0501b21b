/*
 * Answers power-off requests that arrive as fixed-size records on a pipe. OnConnection reads one
 * record and identifies the sender, Serve checks the sender's rights, DoDispatch picks the handler
 * by code, and the handler's result becomes the reply code. A running machine passes disconnect
 * requests on to the server, while the server suspends the schedule, ends jobs and keeps the
 * machines' states. A tool's power-off runs on its own worker thread, because it may wait for a
 * job and a delay; the power_off_ flag is how a cancel reaches that worker. The switching off
 * itself, and the question how the machine was last powered on, go to a library loaded at run
 * time.
 */
#include "services/tvopsvc/outside/power_manager.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libs/common/records/names.h"
#include "platform/base/admin_file.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/event_types.h"
#include "services/tvopsvc/service/version.h"

namespace opsvc {

namespace {

constexpr const char* kSuspendEvent = common::kEventScheduleSuspend;
constexpr const char* kResumeEvent = common::kEventScheduleResume;
constexpr char kAutoRunKey[] = "SoftWare\\Halvik\\ORVEX/DWSR";
constexpr char kPowerKey[] = "SOFTWARE\\Halvik\\ORV/KLV";
constexpr char kLibraryFile[] = "KELVOFF.so";
constexpr char kPowerOffEntry[] = "KlvPowerOff";
constexpr char kPowerOnEntry[] = "KlvGetPowerOnInfo";
constexpr int kPowerOffFlags = 5;  // shut down, forced

// A name that fills all 16 bytes has no NUL, so the length is bounded by the field.
std::string NameField(const char (&field)[16]) { return std::string(field, strnlen(field, sizeof field)); }

// Keeps at most 15 bytes; the field is zeroed first, so a NUL always follows. A 17-byte name loses
// its last two bytes.
void SetName(char (&field)[16], const std::string& name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), sizeof field - 1));
}

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 511 characters is cut, which is enough for trace lines but not for building paths.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// The folder of the power-control product from its key (the automatic-
// running product's first), as the system names it; "" when neither key
// holds one. The key holds it in CP932: one without a faithful form in the
// system's characters is refused (*refused names it), and nothing is
// loaded from it or in its place.
std::string ProductFolder(std::string* key_used = nullptr, std::string* refused = nullptr) {
  if (refused) refused->clear();
  for (const char* key : {kAutoRunKey, kPowerKey}) {
    platform::RegKey k;
    // The second key is read only when the first cannot be opened; key_used stays untouched when
    // neither opens.
    if (k.Open(platform::RegRoot::LocalMachine, key, platform::KEY_READ) != 0) continue;
    std::string folder, system;
    if (k.GetString("PathName", &folder) != 0) folder.clear();
    if (key_used) *key_used = key;
    if (!folder.empty() && platform::ToSystemPath(folder, &system) != 0) {
      if (refused) *refused = folder;
      return {};
    }
    return system;
  }
  return {};
}

std::string ProgramFolder() {
  char buf[4096];
  // readlink writes no NUL, so one byte is held back for the terminator set below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// True when the group is the user's primary group or one of the supplementary ones. A group id of
// -1 stands for no group, and a user who cannot be looked up belongs to none.
bool InGroup(uid_t uid, gid_t group) {
  if (group == static_cast<gid_t>(-1)) return false;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return false;
  if (pw.pw_gid == group) return true;
  int n = 64;
  std::vector<gid_t> groups(n);
  // With too little room getgrouplist returns -1 and sets n to the count it needs, so the second
  // call has a list of the right size. On success n is the number found, and the list is cut to
  // it.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(n);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(n);
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace

PowerManager::PowerManager(PowerHooks hooks) : hooks_(std::move(hooks)) {}

// Workers use this object's hooks and mutexes, so they must be joined before the members go.
PowerManager::~PowerManager() { Stop(); }

void PowerManager::Report(WORD type, DWORD id, const std::vector<std::string>& strings) {
  if (hooks_.report) hooks_.report(type, id, strings);
}

void PowerManager::Trace(const std::string& line) {
  if (hooks_.trace) hooks_.trace(line);
}

// The default also covers the "unknown" result that OnToolCancel gives for a machine that is not
// registered.
DWORD PowerManager::ReplyCode(DWORD result) {
  switch (result) {
    case kPowerResultAccepted: return kPowerAccepted;
    case kPowerResultRefused: return kPowerRefused;
    default: return kPowerUnknownMachine;
  }
}

bool PowerManager::IsPowerOffInProgress() const {
  std::lock_guard g(flag_mu_);
  return power_off_ != 0;
}

void PowerManager::SetPowerOffInProgress(bool on) {
  {
    std::lock_guard g(flag_mu_);
    power_off_ = on ? 1 : 0;
  }
  // Called after flag_mu_ is released, so the hook may itself ask IsPowerOffInProgress without a
  // deadlock. It runs on every call, even when the value stays the same.
  if (hooks_.power_off_changed) hooks_.power_off_changed(on);
}

// Ends the wait in PowerOffMachine when the job that asked for the power-off finishes. Other jobs
// are ignored, as is a finish when no wait is armed.
void PowerManager::OnJobFinished(DWORD job_no) {
  std::lock_guard g(tvoff_mu_);
  if (!tvoff_waiting_ || tvoff_job_ != job_no) return;
  tvoff_waiting_ = false;
  tvoff_ended_ = true;
  tvoff_cv_.notify_all();
}

PowerRecord PowerManager::Serve(const PowerRecord& request, const PowerSender& sender) {
  // The handlers rewrite code and machine when they forward, so they work on a copy of the
  // request.
  PowerRecord r = request;
  const DWORD code = r.code;
  bool tool = code == kPowerToolOff || code == kPowerToolCancel;
  // Administrators may use just the two tool codes; the disconnect and machine codes need the
  // service account.
  bool allowed = sender.service_account || (tool && sender.administrator);
  bool known = code == kPowerAskDisconnect || code == kPowerForcedDisconnect || code == kPowerCancelDisconnect ||
               tool || code == kPowerMachineAsk || code == kPowerMachineForced || code == kPowerMachineCancel;
  DWORD result = kPowerResultAccepted;
  // A code that is not known skips the rights check, because DoDispatch does nothing with it but
  // trace it and give the accepted result.
  if (known && !allowed) {
    // A power-off ends every job and switches the machine off: only the
    // power-control product, the service and administrators may ask.
    Trace(Fmt("[PowerManager] refused: request %u from %s", code, sender.who.c_str()));
    result = kPowerResultRefused;
  } else {
    result = DoDispatch(&r);
  }
  PowerRecord reply = r;
  // The words the layout keeps zero are zero, not what the request held.
  reply.zero0 = 0;
  reply.zero4 = 0;
  std::memset(reply.zero36, 0, sizeof reply.zero36);
  std::memset(reply.zero76, 0, sizeof reply.zero76);
  reply.code = ReplyCode(result);
  std::string own = hooks_.computer_name ? hooks_.computer_name() : std::string();
  SetName(reply.reply_name, own);
  SetName(reply.reply_name2, own);
  // In a reply this word carries the service's process id, not a job number.
  reply.job_no = static_cast<DWORD>(::getpid());
  reply.reply_1000a = 1000;
  reply.reply_1000b = 1000;
  return reply;
}

DWORD PowerManager::DoDispatch(PowerRecord* r) {
  switch (r->code) {
    case kPowerAskDisconnect: Trace("[PowerManager] 電源切断問い合わせ(10001)"); return OnDisconnectRequest(r);
    case kPowerForcedDisconnect: Trace("[PowerManager] 電源切断通知(10002)"); return OnForcedDisconnect(r);
    case kPowerCancelDisconnect: Trace("[PowerManager] 電源切断取消(10003)"); return OnDisconnectCancel(r);
    case kPowerToolOff: Trace("[PowerManager] TvOff電源切断要求(30001)"); return OnToolPowerOff(r);
    case kPowerToolCancel: Trace("[PowerManager] TvOff電源切断取消(30002)"); return OnToolCancel(r);
    case kPowerMachineAsk:
      Trace("[PowerManager] 稼働マシン電源切断問い合わせ(50001)");
      return OnMachineDisconnectRequest(r);
    case kPowerMachineForced:
      Trace("[PowerManager] 稼働マシン電源切断通知(50002)");
      return OnMachineForcedDisconnect(r);
    case kPowerMachineCancel:
      Trace("[PowerManager] 稼働マシン電源切断取消(50003)");
      return OnMachineDisconnectCancel(r);
    default: Trace(Fmt("[PowerManager] 不明な要求コード(%u)", r->code)); return kPowerResultAccepted;
  }
}

// True only when the hook exists and returns 0; a missing hook counts as a failed forward.
bool PowerManager::Forward(const std::string& machine, PowerRecord* r) {
  if (!hooks_.forward) return false;
  return hooks_.forward(machine, r) == 0;
}

// Without the hook the process acts as the server.
static bool RunningMachine(const PowerHooks& h) { return h.is_running_machine && h.is_running_machine(); }

// The question form of a power-off, which may be refused. A running machine sets its flag only
// after the forward to the server succeeds; the server refuses while any job is active and changes
// nothing in that case.
DWORD PowerManager::OnDisconnectRequest(PowerRecord* r) {
  if (RunningMachine(hooks_)) {
    r->code = kPowerMachineAsk;
    // The server finds the machine by this field, so the sender's own name replaces whatever the
    // request held.
    SetName(r->machine, hooks_.computer_name());
    if (Forward(hooks_.server_name(), r)) {
      SetPowerOffInProgress(true);
      Report(kEventInformation, 0x600006A5);
      return kPowerResultAccepted;
    }
    Report(kEventInformation, 0x600006A4);
    return kPowerResultRefused;
  }
  if (hooks_.any_job_active && hooks_.any_job_active()) {
    Report(kEventInformation, 0x600006A4);
    return kPowerResultRefused;
  }
  // The schedule is suspended before the flag is set and the jobs are ended, the same order as in
  // the forced and tool paths.
  if (hooks_.signal_schedule) hooks_.signal_schedule(kSuspendEvent);
  SetPowerOffInProgress(true);
  Report(kEventInformation, 0x600006A5);
  if (hooks_.power_off_all_jobs) hooks_.power_off_all_jobs();
  return kPowerResultAccepted;
}

DWORD PowerManager::OnForcedDisconnect(PowerRecord* r) {
  if (RunningMachine(hooks_)) {
    r->code = kPowerMachineForced;
    SetName(r->machine, hooks_.computer_name());
    // The result is not looked at: a forced power-off goes ahead even when the server cannot be
    // reached.
    Forward(hooks_.server_name(), r);
    SetPowerOffInProgress(true);
  } else {
    if (hooks_.signal_schedule) hooks_.signal_schedule(kSuspendEvent);
    SetPowerOffInProgress(true);
    if (hooks_.power_off_all_jobs) hooks_.power_off_all_jobs();
  }
  Report(kEventInformation, 0x600006A6);
  return kPowerResultAccepted;
}

DWORD PowerManager::OnDisconnectCancel(PowerRecord* r) {
  if (RunningMachine(hooks_)) {
    r->code = kPowerMachineCancel;
    SetName(r->machine, hooks_.computer_name());
    Forward(hooks_.server_name(), r);
    SetPowerOffInProgress(false);
    Report(kEventInformation, 0x600006A6);
  } else {
    if (hooks_.signal_schedule) hooks_.signal_schedule(kResumeEvent);
    SetPowerOffInProgress(false);
    Report(kEventInformation, 0x600006A7);
  }
  return kPowerResultAccepted;
}

// Accepts the request and leaves the work to a worker thread, so the reply does not wait for the
// job or the delay.
DWORD PowerManager::OnToolPowerOff(PowerRecord* r) {
  {
    // The wait is armed before the worker starts. If the job finishes in between, tvoff_ended_ is
    // already set and the worker's wait returns at once.
    std::lock_guard g(tvoff_mu_);
    tvoff_job_ = r->job_no;
    tvoff_waiting_ = true;
    tvoff_ended_ = false;
  }
  const std::string machine = NameField(r->machine);
  DWORD state = 0;
  if (!hooks_.machine_state || !hooks_.machine_state(machine, &state)) {
    Trace(Fmt("[PowerManager] 登録されていないマシン\"%s\"の電源切断要求を拒否", machine.c_str()));
    return kPowerResultRefused;
  }
  Report(kEventInformation, 0x600006A8, {machine});
  std::lock_guard g(mu_);
  ReapWorkers();
  // The worker keeps a reference to its own entry. List entries stay at their address when others
  // are added or erased, so a vector would not do here.
  Worker& w = power_offs_.emplace_back();
  // r points to a record local to Serve, which is gone once the reply is made.
  PowerRecord copy = *r;
  w.thread = std::jthread([this, copy, &w](std::stop_token st) {
    PowerOffMachine(copy, st);
    // Set as the last step, so the join in ReapWorkers has next to nothing left to wait for.
    w.done = true;
  });
  return kPowerResultAccepted;
}

// For another machine, marks it as shut down, ends its jobs and sends it the forced code, on which
// OnMachineForcedDisconnect there calls the library. For the server itself, waits for the asking
// job, then for the configured delay, and powers off unless stopped or cancelled meanwhile.
void PowerManager::PowerOffMachine(PowerRecord r, std::stop_token stop) {
  const std::string machine = NameField(r.machine);
  const std::string server = hooks_.server_name ? hooks_.server_name() : std::string();
  if (!platform::EqualsNoCase(machine, server)) {
    if (hooks_.set_machine_state) hooks_.set_machine_state(machine, kPowerMachineShutDown);
    if (hooks_.power_off_machine_jobs) hooks_.power_off_machine_jobs(machine);
    r.code = kPowerMachineForced;
    Forward(machine, &r);
    return;
  }
  if (hooks_.signal_schedule) hooks_.signal_schedule(kSuspendEvent);
  SetPowerOffInProgress(true);
  DWORD job = 0;
  {
    std::lock_guard g(tvoff_mu_);
    job = tvoff_job_;
  }
  if (hooks_.job_running && hooks_.job_running(job)) {
    Trace(Fmt("[PowerManager] TvOffジョブ(%u)の終了待ち", job));
    std::unique_lock lk(tvoff_mu_);
    // Returns when the job has ended, on a stop request, or after tvoff_wait_ms; a timeout does
    // not call the power-off off.
    tvoff_cv_.wait_for(lk, stop, std::chrono::milliseconds(hooks_.tvoff_wait_ms), [this] { return tvoff_ended_; });
    tvoff_waiting_ = false;
  }
  DWORD delay = hooks_.tvoff_parent_timeout_s ? hooks_.tvoff_parent_timeout_s() : 0;
  {
    std::unique_lock lk(tvoff_mu_);
    // The predicate is always false, so a notify does not shorten this delay; only the time or a
    // stop request ends it. A delay of 0 returns at once.
    tvoff_cv_.wait_for(lk, stop, std::chrono::seconds(delay), [] { return false; });
  }
  // A service that is stopping must not switch the machine off, so this comes before the flag is
  // looked at.
  if (stop.stop_requested()) return;
  // A cancel clears the flag without waking the worker, so it takes effect here, once both waits
  // are over.
  if (!IsPowerOffInProgress()) {
    Trace("[PowerManager] 電源切断は取り消された");
    return;
  }
  if (hooks_.power_off_all_jobs) hooks_.power_off_all_jobs();
  PowerOffByDll();
}

DWORD PowerManager::OnToolCancel(PowerRecord* r) {
  const std::string machine = NameField(r->machine);
  DWORD state = 0;
  if (!hooks_.machine_state || !hooks_.machine_state(machine, &state)) return kPowerResultUnknown;
  Report(kEventInformation, 0x600006A9, {machine});
  const std::string own = hooks_.computer_name ? hooks_.computer_name() : std::string();
  // The server's own name lifts the suspension and clears the flag that PowerOffMachine checks;
  // for another machine only the recorded state is changed.
  if (platform::EqualsNoCase(machine.substr(0, 16), own.substr(0, 16))) {
    if (hooks_.signal_schedule) hooks_.signal_schedule(kResumeEvent);
    SetPowerOffInProgress(false);
  } else if (state == kPowerMachineShutDown && hooks_.set_machine_state) {
    hooks_.set_machine_state(machine, kPowerMachineRunning);
  }
  return kPowerResultAccepted;
}

// The server's side of a running machine's question. A machine that is not registered has no state
// here and is accepted; a busy one is refused with its state unchanged.
DWORD PowerManager::OnMachineDisconnectRequest(PowerRecord* r) {
  const std::string machine = NameField(r->machine);
  DWORD state = 0;
  if (!hooks_.machine_state || !hooks_.machine_state(machine, &state)) {
    Trace(Fmt("[PowerManager] 登録されていないマシン\"%s\"の電源切断問い合わせ", machine.c_str()));
    return kPowerResultAccepted;
  }
  if (hooks_.machine_busy && hooks_.machine_busy(machine)) return kPowerResultRefused;
  if (hooks_.set_machine_state) hooks_.set_machine_state(machine, kPowerMachineShutDown);
  return kPowerResultAccepted;
}

// The same code has two meanings. On a running machine it is the server's order to switch off now;
// on the server it is a running machine's notice, which marks that machine and ends its jobs.
DWORD PowerManager::OnMachineForcedDisconnect(PowerRecord* r) {
  if (RunningMachine(hooks_)) {
    // PowerOffByDll reports its own failures, so its result is not passed on.
    PowerOffByDll();
    Trace("[PowerManager] 電源切断処理済");
    return kPowerResultAccepted;
  }
  const std::string machine = NameField(r->machine);
  DWORD state = 0;
  if (hooks_.machine_state && hooks_.machine_state(machine, &state)) {
    if (hooks_.set_machine_state) hooks_.set_machine_state(machine, kPowerMachineShutDown);
    if (hooks_.power_off_machine_jobs) hooks_.power_off_machine_jobs(machine);
  }
  return kPowerResultAccepted;
}

DWORD PowerManager::OnMachineDisconnectCancel(PowerRecord* r) {
  const std::string machine = NameField(r->machine);
  DWORD state = 0;
  // The state check keeps a late or repeated cancel from overwriting a state that no power-off has
  // set.
  if (hooks_.machine_state && hooks_.machine_state(machine, &state) && state == kPowerMachineShutDown &&
      hooks_.set_machine_state)
    hooks_.set_machine_state(machine, kPowerMachineRunning);
  return kPowerResultAccepted;
}

// A path given in the hooks comes before the registry. When the product folder cannot be
// converted, *refused names it and the path is empty, which tells the caller to load nothing.
std::string PowerManager::LibraryPath(std::string* refused) const {
  refused->clear();
  if (!hooks_.library_path.empty()) return hooks_.library_path;
  std::string folder = ProductFolder(nullptr, refused);
  if (!refused->empty()) return {};
  // Without a product folder the library is the one installed with the
  // service, never one found by a search path.
  if (folder.empty()) folder = ProgramFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes were stripped above, so "/opt/klv/" gives "/opt/klv/KELVOFF.so".
  return folder + "/" + kLibraryFile;
}

// Loads the library, asks it to switch off and unloads it again. Returns 0 when the library took
// the request, else a Win32 error that has also been reported as an event.
DWORD PowerManager::PowerOffByDll() {
  std::string refused;
  const std::string path = LibraryPath(&refused);
  if (!refused.empty())
    Trace(Fmt("[PowerManager] 電源制御製品のフォルダ名を変換できない(%s)", platform::TerminalSafe(refused).c_str()));
  // An empty path is not handed to dlopen, so a refused folder counts as a failed load.
  void* lib = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror describes the latest failed call, so it is read before anything else, and only if
    // dlopen ran. It may return null.
    const char* why = path.empty() ? "" : ::dlerror();
    Trace(Fmt("[PowerManager] 電源制御ライブラリのロード失敗(%s): %s",
              platform::TerminalSafe(platform::Cp932FromSystem(path)).c_str(), why != nullptr ? why : ""));
    Report(kEventError, 0xE00006AB, {std::to_string(platform::ERROR_MOD_NOT_FOUND)});
    return platform::ERROR_MOD_NOT_FOUND;
  }
  using PowerOffFn = int (*)(int);
  auto off = reinterpret_cast<PowerOffFn>(::dlsym(lib, kPowerOffEntry));
  DWORD result = 0;
  if (off == nullptr) {
    Report(kEventError, 0xE00006AB, {std::to_string(platform::ERROR_PROC_NOT_FOUND)});
    result = platform::ERROR_PROC_NOT_FOUND;
  } else {
    // The entry returns 0 on failure and may leave its reason in errno. Clearing it first keeps an
    // older error from being taken for this one; EIO stands in when no reason was left.
    errno = 0;
    if (off(kPowerOffFlags) == 0) {
      result = platform::Win32FromErrno(errno != 0 ? errno : EIO);
      // This error is written as eight hex digits, 5 as "00000005", while the load errors above
      // are decimal.
      Report(kEventError, 0xE00006AB, {Fmt("%08lx", static_cast<unsigned long>(result))});
    } else {
      Trace("[PowerManager] 電源切断を要求した");
    }
  }
  ::dlclose(lib);
  return result;
}

// Asks the library how the machine was last powered on. *found stays false when the product's
// version does not qualify. If the library cannot be loaded or gives no answer, the kind is taken
// from startup_type instead.
void PowerManager::GetPreviousPowerOn(const std::string& install_folder, DWORD startup_type, bool* found, DWORD* kind) {
  *found = false;
  *kind = 0;
  // The installation folder (PathName) is CP932; the file is read as the
  // system names it, or not at all (the defaults then hold).
  platform::IniFile ini;
  std::string ini_path;
  // A load that fails is ignored; the defaults below then apply, 10 tries with 1000 ms between
  // them.
  if (platform::ToSystemPath(install_folder + "/TVOPSVC.INI", &ini_path) == 0) (void)ini.Load(ini_path);
  const int retry = static_cast<int>(ini.GetInt("PowerControl", "Retry", 10));
  const int interval = static_cast<int>(ini.GetInt("PowerControl", "Interval", 1000));
  std::string key, refused;
  std::string folder = ProductFolder(&key, &refused);
  // Only a folder from this key has its version checked; the automatic-running key, or no key at
  // all, skips the check.
  if (key == kPowerKey) {
    std::string version;
    if (!CheckProductVersion(kPowerKey, &version) || !CompareVersionString(version, "02.00")) {
      Trace("[PowerManager] 電源制御製品のバージョンが対象外");
      return;
    }
  }
  // Reports the error and still gives an answer: startup types 1 and 2 are passed on as the kind,
  // any other becomes 0.
  auto fallback = [&](DWORD error, bool as_hex) {
    Report(kEventError, 0xE00006AC, {as_hex ? Fmt("%08lx", static_cast<unsigned long>(error)) : std::to_string(error)});
    *found = true;
    *kind = startup_type == 1 ? 1 : startup_type == 2 ? 2 : 0;
  };
  std::string path = hooks_.library_path;
  if (path.empty()) {
    if (!refused.empty()) {
      Trace(Fmt("[PowerManager] 電源制御製品のフォルダ名を変換できない(%s)", platform::TerminalSafe(refused).c_str()));
      // A refused folder ends here and does not fall back to the program folder, which is meant
      // for the case of no product folder.
      return fallback(platform::ERROR_NO_UNICODE_TRANSLATION, false);
    }
    if (folder.empty()) folder = ProgramFolder();
    path = folder + "/" + kLibraryFile;
  }
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fallback(platform::ERROR_MOD_NOT_FOUND, false);
  using PowerOnFn = int (*)(unsigned char*);
  auto query = reinterpret_cast<PowerOnFn>(::dlsym(lib, kPowerOnEntry));
  if (query == nullptr) {
    ::dlclose(lib);
    return fallback(platform::ERROR_PROC_NOT_FOUND, false);
  }
  unsigned char info[10] = {};
  bool ok = false;
  // A Retry of 0 or less still asks once.
  for (int i = 0; i < std::max(retry, 1); ++i) {
    // The buffer is filled afresh for each try, because a failed call may have written to it.
    std::memset(info, 0, sizeof info);
    info[0] = 1;
    if (query(info) == 1) {
      ok = true;
      break;
    }
    // No sleep follows the last try: with the defaults, ten failed calls wait nine times, about 9
    // seconds.
    if (i + 1 < retry) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  ::dlclose(lib);
  if (!ok) return fallback(platform::ERROR_GEN_FAILURE, true);
  *found = true;
  *kind = (info[2] & 1) != 0 ? 2 : 1;
}

// ---- the pipe ----

DWORD PowerManager::Start(const std::string& pipe_name) {
  PipeServingRules rules;
  rules.pipe.first_message_ms = 10000;
  rules.buffer_size = 4096;
  // Connections of the pipe: a user holds a few (a client that never reads
  // its answer keeps its worker), the heaviest user's oldest gives way.
  rules.places = platform::ConnectionGate::Limits{64, 8};
  return StartServing(pipe_name, std::move(rules));
}

// Joins and removes the finished workers. The caller must hold mu_.
void PowerManager::ReapWorkers() {
  for (auto it = power_offs_.begin(); it != power_offs_.end();) {
    if (it->done) {
      it->thread.join();
      it = power_offs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t PowerManager::PendingPowerOffs() {
  std::lock_guard g(mu_);
  // Finished workers are removed first, so the count covers those still at work.
  ReapWorkers();
  return power_offs_.size();
}

void PowerManager::OnCreateFailed(DWORD error) { Trace(Fmt("[PowerManager] パイプ作成失敗 (%u)", error)); }

void PowerManager::OnRefused(const std::string& who) {
  Trace(Fmt("[PowerManager] 接続数が上限です (%s)", who.c_str()));
}

void PowerManager::OnConnection(platform::NamedPipe* pipe) {
  PowerRecord request{};
  DWORD read = 0;
  // One record; the rest of a short one stays zero, a longer one is no
  // record of this pipe and is not answered.
  if (pipe->Read(&request, sizeof request, &read) != 0) return;
  PowerSender sender;
  platform::PipeClientInfo peer;
  if (pipe->GetClient(&peer) == 0) {
    sender.service_account = platform::IsPipeServiceAccount(peer.uid);
    // Root counts as an administrator without a group lookup.
    sender.administrator = peer.uid == 0 || InGroup(peer.uid, platform::AdminGroupId());
    // Gives "user@host" for the trace, with the uid when no user name is known and without "@host"
    // when the host is empty.
    sender.who = (peer.user.empty() ? std::to_string(peer.uid) : peer.user) +
                 (peer.host.empty() ? std::string() : "@" + peer.host);
  }
  PowerRecord reply = Serve(request, sender);
  DWORD written = 0;
  DWORD w = pipe->Write(&reply, sizeof reply, &written);
  if (w != 0) Report(kEventError, 0xE00006AA, {std::to_string(w)});
  (void)pipe->Flush();
  // The flush comes before the disconnect, which on a Win32 named pipe drops data the client has
  // not read yet.
  pipe->Disconnect();
}

DWORD PowerManager::Stop() {
  // Connections end first: a request still being served could otherwise add a power-off worker
  // after the list below is taken.
  PipeManagerBase::Stop();  // the listener and the connections' workers
  std::list<Worker> power_offs;
  {
    std::lock_guard g(mu_);
    // The stop request wakes a worker from either wait in PowerOffMachine, which then returns
    // without switching off.
    for (Worker& w : power_offs_) w.thread.request_stop();
    // Splicing moves the entries without changing their addresses, so the workers' references stay
    // valid. The joins can then run without mu_, and a second Stop finds an empty list.
    power_offs.splice(power_offs.end(), power_offs_);
  }
  tvoff_cv_.notify_all();
  for (Worker& w : power_offs)
    if (w.thread.joinable()) w.thread.join();
  return 0;
}

}  // namespace opsvc
