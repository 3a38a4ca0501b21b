/*
 * Keeps the service's settings in one property object, filled from two INI files and several
 * registry keys, and hands out job numbers from it. The constructor takes the product data and
 * builds the registry key paths; InitializeProperty then decides the machine's role, reads the INI
 * settings, loads the registry groups, checks the output folders and writes the settings back.
 * Each registry group has a loader with a save flag that picks writing or reading, and they share
 * ReadOrSave for opening the key. INI settings come before registry ones because SetDef decides
 * whether a missing value or folder is replaced by a default or ends the start. Setters and job
 * number methods guard the shared values with a recursive mutex, so they may call one another.
 */
#include "services/tvopsvc/service/service_property.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "libs/common/records/fields.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "platform/base/admin_file.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace.h"

namespace opsvc {

namespace {

using platform::RegKey;
using platform::RegRoot;

constexpr DWORD kOk = platform::ERROR_SUCCESS;

// A 32-bit value: 0, 2 when missing, ERROR_INVALID_DATA for another type.
DWORD ReadDword(const RegKey& key, const char* name, DWORD* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  DWORD rc = key.QueryValue(name, &type, &value, &size);
  // A value longer than four bytes makes the query ask for more room. That is turned into the
  // wrong-type result, so callers see the same code for a long value as for one of another type.
  if (rc == platform::ERROR_MORE_DATA) return platform::ERROR_INVALID_DATA;
  if (rc != kOk) return rc;
  // The output is written only after type and size both fit, so on failure the caller's field
  // keeps its old content. fatal_dword in ReadInitInfo depends on this, since it goes on to use
  // the field.
  if (type != platform::REG_DWORD || size != 4) return platform::ERROR_INVALID_DATA;
  *out = value;
  return kOk;
}

// A text value of the string or expandable-string type, cut to max bytes.
DWORD ReadText(const RegKey& key, const char* name, std::size_t max, std::string* out) {
  DWORD type = 0;
  std::string data;
  DWORD rc = key.QueryValue(name, &type, &data);
  if (rc != kOk) return rc;
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) {
    return platform::ERROR_INVALID_DATA;
  }
  // Registry text may carry its closing zero, or more bytes behind it. The text ends at the first
  // zero, and the limit of max bytes is applied to what is left.
  std::size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *out = std::string(platform::CutToBytes(data, max));
  return kOk;
}

// The width comes from the array type, so it cannot disagree with the field. A plain char pointer
// does not compile here; such fields go through CopyCut with an explicit width.
template <std::size_t N>
void SetText(char (&field)[N], std::string_view text) {
  platform::CopyCut(field, N, text);
}

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(common::FieldText(field));
}

// Opens a key of the settings for reading and writing, creating it when
// missing; read-only when this process may not write.
DWORD OpenSettingsKey(const std::string& path, RegKey* key, DWORD options = 0) {
  DWORD rc = key->Create(RegRoot::LocalMachine, path, options, platform::KEY_ALL_ACCESS);
  if (rc == kOk) return kOk;
  // Success does not promise a writable key, because this fallback opens it for reading. When the
  // fallback fails as well, the result is the error of the create call, not that of the second
  // open.
  if (key->Open(RegRoot::LocalMachine, path, platform::KEY_READ) == kOk) return kOk;
  return rc;
}

// One group of properties under a settings key: the key opened (created
// when missing), then the group saved by save_fn or read by read_fn, each
// given the key. A key that cannot be opened is reported at open_line and
// is the result.
template <typename Save, typename Read>
DWORD ReadOrSave(const std::string& path, DWORD options, bool save, int open_line, Save save_fn, Read read_fn) {
  RegKey key;
  DWORD rc = OpenSettingsKey(path, &key, options);
  if (rc != kOk) {
    ReportErrorLine(rc, open_line);
    return rc;
  }
  return save ? save_fn(key) : read_fn(key);
}

// Saves values one after the other; a failed one does not stop the rest,
// and the last failure is the result.
struct ValueWriter {
  RegKey& key;
  DWORD failed = kOk;
  void Dword(const char* name, DWORD v) { Keep(key.SetDword(name, v)); }
  void Text(const char* name, std::string_view v) { Keep(key.SetString(name, v)); }
  // A later success does not clear an earlier failure, and a later failure replaces it: results 0,
  // 5, 0, 13 leave 13.
  void Keep(DWORD r) {
    if (r != kOk) failed = r;
  }
  // The result, reported at line when a value failed.
  DWORD Done(int line) const {
    // One report covers the whole group, however many of its values failed, so Done is called once
    // after the last write.
    if (failed != kOk) ReportErrorLine(failed, line);
    return failed;
  }
};

// Every value but 0 shows as ON, also one that is not 1.
const char* OnOff(DWORD v) { return v ? "ON" : "OFF"; }

// Only the beginning is compared and case is ignored, so "yes", "YES" and "Yes1" all match the
// word YES.
bool StartsWord(const std::string& value, const char* word) { return platform::StartsWithNoCase(value, word); }

}  // namespace

// --------------------------------------------------------- product info

DWORD GetProductRegInfo(ProductRegInfo* info) {
  platform::ProductInfo pi;
  DWORD rc = platform::ReadProductInfo(&pi);
  // These three are set before the read result is looked at, so they hold on every way out, also
  // on an error.
  info->product_name = "TAVO";
  info->short_name = "TAVO";
  info->platform_word = 32;
  // A machine without the product record is no error: the default key path and install kind 0
  // stand for it. Other failures return below with key, version and folder untouched, and the
  // constructor notices the empty key.
  if (rc == platform::ERROR_FILE_NOT_FOUND) {
    info->key = platform::ProductKeyPath();
    info->install_kind = 0;
    return kOk;
  }
  if (rc != kOk) return rc;
  info->key = pi.key;
  info->version = pi.version;
  info->install_folder = pi.install_folder;
  // A version is a number, a point and further text.
  std::size_t i = 0;
  while (i < pi.version.size() && pi.version[i] >= '0' && pi.version[i] <= '9') ++i;
  // Digits, a point and at least one more character are needed. "5.2" stops at i = 1 with a point
  // there and 2 < 3, so it is readable; "5." fails because 2 < 2 is false, and "52" has no point.
  bool readable = i > 0 && i + 1 < pi.version.size() && pi.version[i] == '.';
  // The kind is -1 for an unreadable version. Otherwise it is the stored install type, with a
  // stored 0 raised to 1, because 0 already means that no product record was found.
  info->install_kind = !readable ? -1 : (pi.install_type != 0 ? static_cast<LONG>(pi.install_type) : 1);
  return kOk;
}

// -------------------------------------------------------- construction

ServiceProperty::ServiceProperty() {
  ProductRegInfo info;
  DWORD rc = GetProductRegInfo(&info);
  // A failed read does not stop construction. The error is kept in install_error for later, and
  // the key paths below are still built.
  if (rc != kOk) {
    values_.install_error = rc;
  } else {
    values_.install_kind = info.install_kind;
    values_.platform_word = info.platform_word;
    values_.product_name = info.product_name;
    values_.product_version = info.version;
    values_.install_folder = info.install_folder;
    values_.short_name = info.short_name;
  }
  // This must be set before the lambda below is used, since every other key path is this one with
  // a subkey appended. An empty key, as left by a failed read, falls back to the default path.
  values_.product_key = info.key.empty() ? platform::ProductKeyPath() : info.key;
  values_.display_name = kDisplayName;
  auto k = [&](const char* sub) { return values_.product_key + "\\" + sub; };
  values_.key_env = k("TVENV");
  values_.key_panel = k("TAVOPANEL");
  values_.key_opsvc = k("TVOPSVC");
  values_.key_initinfo = k("TVOPSVC\\INITINFO");
  values_.key_day = k("TVOPSVC\\DAY");
  values_.key_perform = k("TVOPSVC\\PERFORM");
  values_.key_security = k("TavSecurity");
  values_.key_dm = k("DM");
}

// The values are assigned in the body and not in an initializer list, so that the other object's
// lock is already held while they are read. The mutex itself is not copied; the new object has its
// own.
ServiceProperty::ServiceProperty(const ServiceProperty& other) {
  std::lock_guard<std::recursive_mutex> lock(other.mu_);
  values_ = other.values_;
}

ServiceProperty& ServiceProperty::operator=(const ServiceProperty& other) {
  if (this != &other) {
    // Both mutexes are taken together with deadlock avoidance, so two threads assigning a to b and
    // b to a at the same time cannot block each other.
    std::scoped_lock lock(mu_, other.mu_);
    values_ = other.values_;
  }
  return *this;
}

// The new limit and the flag change under one lock, so whoever takes the flag with
// TakeLogCapacityReduced finds the matching MaxJobNo already in place.
void ServiceProperty::RecordLogCapacityReduced(DWORD max_job_no) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.opsvc.MaxJobNo = max_job_no;
  values_.log_capacity_reduced = true;
}

// Reading and clearing are one step, so a reduction is handed to a single caller. Several
// reductions recorded before the call come out as one.
bool ServiceProperty::TakeLogCapacityReduced() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  bool v = values_.log_capacity_reduced;
  values_.log_capacity_reduced = false;
  return v;
}

// The three values change under one lock, so a reader holding the same lock cannot see a mix of
// old and new ones.
void ServiceProperty::SetLoadBalance(DWORD auto_job_info, DWORD sampling_data, DWORD sampling_time) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.opsvc.AutoJobInfo = auto_job_info;
  values_.opsvc.SamplingData = sampling_data;
  values_.opsvc.SamplingTime = sampling_time;
}

// The outer lock keeps the record and the log path derived from it in step. SetOpsvcConfig locks
// again, which works only because the mutex is recursive. The path is built from the folder in the
// request.
void ServiceProperty::StoreOpsvcConfig(const common::OpsvcConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  SetOpsvcConfig(c);
  values_.job_log_path = JobLogPathIn(common::FieldText(c.LogFilePath));
}

void ServiceProperty::TurnOffOldPipes() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.old_pipe = false;
}

void ServiceProperty::SetNqsLink(DWORD link) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.nqs_link = link;
}

// Takes over the whole record, unlike SetOpsvcConfig, which copies selected fields. job_log_path
// is not derived anew here; StoreOpsvcConfig does that.
void ServiceProperty::ReplaceOpsvcRecord(const common::OpsvcConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.opsvc = c;
}

void ServiceProperty::ReplaceSoxRecord(const common::SoxConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.sox = c;
}

// The object is made on the first call, which the language guards against concurrent callers. It
// is never deleted, so code that still runs during process exit can use it.
ServiceProperty& Property() {
  static ServiceProperty* p = new ServiceProperty();
  return *p;
}

// ------------------------------------------------------------ helpers

std::string JobLogPathIn(std::string_view log_folder) {
  std::string local;
  // A folder that cannot be converted is used as it was given, so the caller gets a path in either
  // case.
  if (platform::ToLocalPath(log_folder, &local) != kOk) local = std::string(log_folder);
  return platform::EndsWithSeparator(local) ? local + "TAVOWATCH.LOG" : platform::JoinPath(local, "TAVOWATCH.LOG");
}

// The name configured in the registry wins over the system's computer name. The size must be at
// least 1, because size - 1 bytes are asked for to leave room for the closing zero. The result is
// false only when neither source gives a name.
bool GetLocalMachineName(const ServiceProperty& p, char* buffer, std::size_t size) {
  RegKey key;
  std::string name;
  if (key.Open(RegRoot::LocalMachine, p.values().key_initinfo) == kOk &&
      ReadText(key, "MachineName", size - 1, &name) == kOk && !name.empty()) {
    platform::CopyCut(buffer, size, name);
    return true;
  }
  name = platform::ComputerName();
  platform::CopyCut(buffer, size, name);
  return !name.empty();
}

DWORD CheckFolder(std::string_view path) {
  std::string local;
  if (path.empty()) return platform::ERROR_PATH_NOT_FOUND;
  // The setting is CP932; the folder is looked up under the system's name.
  DWORD rc = platform::ToSystemPath(path, &local);
  if (rc != kOk) return rc;
  struct stat sb {};
  // A missing folder and one that cannot be looked up both end here, with errno turned into the
  // Win32 code that the callers put into events and traces. A symbolic link to a folder passes,
  // since stat follows links.
  if (::stat(local.c_str(), &sb) != 0) return platform::Win32FromErrno(errno);
  if (!S_ISDIR(sb.st_mode)) return platform::ERROR_DIRECTORY;
  // Reading, writing and searching are all required, since files are created and opened inside the
  // folder. The access call tests with the real user of the process, not the effective one.
  if (::access(local.c_str(), R_OK | W_OK | X_OK) != 0) return platform::Win32FromErrno(errno);
  return kOk;
}

void WriteStartBanner(const std::string& trace_file) {
  struct stat sb {};
  // The time in the banner is the last modification of the program file, which tells which build
  // is running. Without it there is no banner, and the start goes on.
  if (::stat(platform::ProgramPath().c_str(), &sb) != 0) return;
  std::tm tm{};
  ::localtime_r(&sb.st_mtim.tv_sec, &tm);
  static const char* const kDays[] = {"日", "月", "火", "水", "木", "金", "土"};
  char line[200];
  // Nanoseconds are cut to whole milliseconds and printed with four digits: 7,900,000 ns becomes 7
  // and shows as 0007.
  std::snprintf(line, sizeof line, "TavoWatchサービス開始[ModuleTime:%04u/%02u/%02u(%s) %02u:%02u:%02u.%04u]\r\n",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, kDays[tm.tm_wday % 7], tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(sb.st_mtim.tv_nsec / 1000000));
  // The line is appended, so the file has to be emptied beforehand when a new trace begins;
  // InitializeProperty does so just before the call. A failed open or write costs only the banner.
  int fd = platform::OpenAdminFile(trace_file, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return;
  ssize_t rc = ::write(fd, line, std::strlen(line));
  (void)rc;
  ::close(fd);
}

// ------------------------------------------------------------- role

void ServiceProperty::DecideRole() {
  // The name is stored back in upper case, so what is traced and compared later is the same
  // spelling that is looked up here.
  std::string server = platform::UpperAscii(common::FieldText(values_.server_name));
  SetText(values_.server_name, server);
  OwnNames().Lock();
  // True when no server is configured, or when the configured name is not one of this machine's
  // own names. OwnNames must have been refreshed before, or the server would not recognise itself.
  // The list stays locked during the lookup.
  values_.running_machine = server.empty() || !OwnNames().Contains(server);
  OwnNames().Unlock();
}

bool ServiceProperty::IsNotServerName(const char* name) const {
  // No name at all does not count as a foreign one: null and "" give false, just like the server's
  // own name in any case of letters.
  if (name == nullptr || name[0] == '\0') return false;
  return !platform::EqualsNoCase(name, common::FieldText(values_.server_name));
}

// -------------------------------------------------------- job numbers

LONG ServiceProperty::GetNextJobNo() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The next number lies above both the last one given and the floor: with counter 41 and floor
  // 100 the result is 101, and the one after it 102.
  LONG base = values_.job_counter > values_.job_floor ? values_.job_counter : values_.job_floor;
  // Numbers stay positive. After 0x7FFFFFFF the count starts again at 1, which also avoids a
  // signed overflow in base + 1; a negative base starts at 1 too.
  LONG next = (base >= 0x7FFFFFFF || base < 0) ? 1 : base + 1;
  values_.job_counter = next;
  return next;
}

// The counter is raised and advanced under one lock, so no other caller can take a number in
// between. With counter 10 and floor 0, a number of 50 gives 51 and a number of 5 gives 11. Above
// 0x7FFFFFFF there is nothing left, so that number gives 1.
LONG ServiceProperty::GetNextJobNoAbove(LONG number) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (number > values_.job_counter) values_.job_counter = number;
  return GetNextJobNo();
}

// The floor can rise but not sink, so a late call with a smaller number does no harm. The counter
// itself is left alone; GetNextJobNo takes the floor into account on its next call.
void ServiceProperty::RaiseJobNoFloor(LONG number) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (number > values_.job_floor) values_.job_floor = number;
}

// ------------------------------------------------ records of requests

void ServiceProperty::SetOpsvcConfig(const common::OpsvcConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The shared helper copies the fields that both record layouts have, and the lambda tells it how
  // to store text. The three load balance values are copied separately because SetOpsvcConfigOld
  // does not supply them.
  common::CopySharedOpsvcFields(values_.opsvc, c, [](auto& field, std::string_view t) { SetText(field, t); });
  values_.opsvc.AutoJobInfo = c.AutoJobInfo;
  values_.opsvc.SamplingData = c.SamplingData;
  values_.opsvc.SamplingTime = c.SamplingTime;
}

void ServiceProperty::SetOpsvcConfigOld(const common::OpsvcConfigOld& c) {
  // Only the shared fields are taken from the old layout, so AutoJobInfo, SamplingData and
  // SamplingTime keep their present values.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  common::CopySharedOpsvcFields(values_.opsvc, c, [](auto& field, std::string_view t) { SetText(field, t); });
}

void ServiceProperty::SetSoxConfig(const common::SoxConfig& c) {
  // Copies field by field and passes texts through FieldText and SetText, which cut them to the
  // width of the field. ReplaceSoxRecord takes the record over as a whole instead.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.sox.SoxTrace = c.SoxTrace;
  values_.sox.SoxRotateMode = c.SoxRotateMode;
  SetText(values_.sox.SoxRotateTime, common::FieldText(c.SoxRotateTime));
  values_.sox.SoxRotateSize = c.SoxRotateSize;
  SetText(values_.sox.SoxLogPath, common::FieldText(c.SoxLogPath));
  values_.sox.SoxRetryInterval = c.SoxRetryInterval;
  values_.sox.SoxRetryCount = c.SoxRetryCount;
  values_.sox.SoxServiceOption = c.SoxServiceOption;
  values_.sox.SoxTraceRenew = c.SoxTraceRenew;
  SetText(values_.sox.FileL, common::FieldText(c.FileL));
  SetText(values_.sox.FileS, common::FieldText(c.FileS));
  SetText(values_.sox.FileE, common::FieldText(c.FileE));
  std::memcpy(values_.sox.Created, c.Created, sizeof c.Created);
  std::memcpy(values_.sox.Size, c.Size, sizeof c.Size);
}

void ServiceProperty::SetDMConfig(const common::DMConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  values_.dm = c;
}

// ------------------------------------------------------ TVOPSVC.INI

void ServiceProperty::LoadServiceIni() {
  // The result of the load is dropped, so without a readable file each setting below ends up with
  // the default given in its call.
  platform::IniFile ini;
  (void)ini.Load(values_.service_ini_path);
  // Eight characters are enough for these switches, because they are compared only by their first
  // letters.
  auto text = [&](const char* sec, const char* key, const char* def) { return ini.GetString(sec, key, def, 8); };
  values_.trace_dir = ini.GetString("Debug", "TraceDir", "", 260);
  // The trace value is read whole: its longest keywords have nine letters.
  values_.trace_level = TraceLevelFromKeyword(ini.GetString("Debug", "Trace", "", 64));
  values_.auto_connect = StartsWord(text("Auto", "Connect", ""), "YES");
  // The value is written back as it was read, so a file without the entry gains an explicit
  // Logoff=NO.
  std::string logoff_value = text("Env", "Logoff", "NO");
  values_.logoff = StartsWord(logoff_value, "YES");
  platform::WritePrivateProfileString("Env", "Logoff", logoff_value.c_str(), values_.service_ini_path.c_str());
  ServiceLog("SET LOGOFF=%s", values_.logoff ? "YES" : "NO");
  // The sense is turned round: Error_Mode=YES clears the flag, and anything else, also a missing
  // entry, sets it.
  values_.set_error_mode = !StartsWord(text("Env", "Error_Mode", "NO"), "YES");
  values_.SetDef = ini.GetInt("Env", "SetDef", 1);
  values_.tavgcmd_net = StartsWord(text("TAVGCMD", "NET", "1"), "1");
  // The file holds minutes here and seconds for the other times of this section; all are kept in
  // milliseconds. The default of 20 becomes 1,200,000, and the trace below divides it back to 20.
  values_.recv_timeout_ms = ini.GetInt("Socket", "RecvTimeOut", 20) * 60000u;
  values_.error_retry_interval_ms = ini.GetInt("Socket", "ErrorRetryInterval", 1) * 1000u;
  values_.error_retry = ini.GetInt("Socket", "ErrorRetry", 5);
  values_.use_retry_interval_ms = ini.GetInt("Socket", "UseRetryInterval", 120) * 1000u;
  values_.use_retry = ini.GetInt("Socket", "UseRetry", 2);
  values_.recv_time_limit_ms = ini.GetInt("Socket", "RecvTimeLimit", 5) * 1000u;
  values_.listen = ini.GetInt("Socket", "Listen", 10);
  // A value out of range goes back to the default and is not pulled to the nearest limit: 500
  // becomes 10, not 200. The connection limits below work the same way.
  if (values_.listen < 1 || values_.listen > 200) values_.listen = 10;
  values_.max_connections = ini.GetInt("Socket", "MaxConnections", 256);
  if (values_.max_connections < 8 || values_.max_connections > 4096) values_.max_connections = 256;
  values_.max_peer_connections = ini.GetInt("Socket", "MaxConnectionsPerPeer", 64);
  // One peer may not have more connections than there are in all, so this check needs the total to
  // be settled first. With MaxConnections=16 and no entry for the peer, 64 is above 16 and the
  // limit becomes 16.
  if (values_.max_peer_connections < 1 || values_.max_peer_connections > values_.max_connections)
    values_.max_peer_connections = std::min<DWORD>(64, values_.max_connections);
  // The client pipes and the legacy API pipe: connections in all and of
  // one user, and the seconds a connection may stay silent.
  values_.pipe_max_connections = ini.GetInt("Pipe", "MaxConnections", 256);
  if (values_.pipe_max_connections < 8 || values_.pipe_max_connections > 4096) values_.pipe_max_connections = 256;
  values_.pipe_max_user_connections = ini.GetInt("Pipe", "MaxConnectionsPerUser", 32);
  // Follows the same rule as the peer limit: with a total of 20 and no entry for the user, 32 is
  // too many and 20 is used.
  if (values_.pipe_max_user_connections < 1 || values_.pipe_max_user_connections > values_.pipe_max_connections)
    values_.pipe_max_user_connections = std::min<DWORD>(32, values_.pipe_max_connections);
  DWORD idle_s = ini.GetInt("Pipe", "IdleTimeOut", 1200);
  // The range is checked in seconds, before the conversion. The largest allowed value, one day,
  // gives 86,400,000 ms and fits into 32 bits.
  if (idle_s < 1 || idle_s > 86400) idle_s = 1200;
  values_.pipe_idle_ms = idle_s * 1000u;
  values_.api_retry_interval_ms = ini.GetInt("Win32API", "APIRetryInterval", 1) * 1000u;
  values_.api_retry = ini.GetInt("Win32API", "APIRetry", 2);
  // The lower limit differs by use: retry counts may be 0, meaning no retry, while the intervals
  // must be at least 1. An interval of 0 therefore falls back to its default, as does any value
  // above 65535.
  auto ranged = [&](const char* key, int def, DWORD lo) {
    DWORD v = ini.GetInt("SERVICECHECK", key, def);
    return (v < lo || v > 65535) ? static_cast<DWORD>(def) : v;
  };
  values_.check_error_retry_count = ranged("CheckErrorRetryCount", 5, 0);
  values_.check_error_retry_interval = ranged("CheckErrorRetryInterval", 1000, 1);
  values_.check_status_retry_count = ranged("CheckStatusRetryCount", 7, 0);
  values_.check_status_retry_interval = ranged("CheckStatusRetryInterval", 5000, 1);
  // Each value as read, with what it means.
  TraceWrite("[InitializeProperty] ログオンタイムアウト時間(分)=%u分", values_.recv_timeout_ms / 60000);
  TraceWrite("[InitializeProperty] ソケットエラー時リトライ間隔(秒)=%u秒", values_.error_retry_interval_ms / 1000);
  TraceWrite("[InitializeProperty] ソケットエラー時リトライ回数=%u回", values_.error_retry);
  TraceWrite("[InitializeProperty] アドレス使用中リトライ間隔(秒)=%u秒", values_.use_retry_interval_ms / 1000);
  TraceWrite("[InitializeProperty] アドレス使用中リトライ回数=%u回", values_.use_retry);
  TraceWrite("[InitializeProperty] recvタイムアウト時間(秒)=%u秒", values_.recv_time_limit_ms / 1000);
  TraceWrite("[InitializeProperty] listenキュー数=%u", values_.listen);
  TraceWrite("[InitializeProperty] API再試行間隔(秒)=%u秒", values_.api_retry_interval_ms / 1000);
  TraceWrite("[InitializeProperty] API再試行回数=%u回", values_.api_retry);
  TraceWrite("[InitializeProperty] サービス確認エラー時リトライ回数=%u回", values_.check_error_retry_count);
  TraceWrite("[InitializeProperty] サービス確認エラー時リトライ間隔(ミリ秒)=%uミリ秒",
             values_.check_error_retry_interval);
  TraceWrite("[InitializeProperty] サービス状態確認リトライ回数=%u回", values_.check_status_retry_count);
  TraceWrite("[InitializeProperty] サービス状態確認リトライ間隔(ミリ秒)=%uミリ秒", values_.check_status_retry_interval);
  values_.error_stop_svc = StartsWord(text("StartupJob", "ErrorStopSVC", "OFF"), "ON");
  TraceWrite("[InitializeProperty] スタートアップジョブエラー時にサービスは %s",
             values_.error_stop_svc ? "停止する" : "起動する");
  // Locking stays on unless the entry begins with NO, so a misspelt value keeps it on.
  values_.non_queue_lock = !StartsWord(text("Env", "NonQueueLock", "YES"), "NO");
  TraceWrite("[InitializeProperty] キューなしジョブの排他制御は %s", values_.non_queue_lock ? "する" : "しない");
  values_.auto_machine_regist = StartsWord(text("Env", "AutoMachineRegist", "NO"), "YES");
  values_.connect_port_start = ini.GetInt("Auto", "TvapiConnectPortStart", 1024);
  values_.connect_port_end = ini.GetInt("Auto", "TvapiConnectPortEnd", 5000);
  // The entries count from 1 and the array from 0: index 0 takes TvapiConnectPortReject1 and index
  // 9 takes TvapiConnectPortReject10. A missing entry leaves 0 in its place.
  for (int i = 0; i < 10; ++i) {
    std::string key = "TvapiConnectPortReject" + std::to_string(i + 1);
    values_.connect_port_reject[i] = ini.GetInt("Auto", key, 0);
  }
}

// ----------------------------------------------------------- INITINFO

DWORD ServiceProperty::LoadInitInfo(bool save) {
  return ReadOrSave(
      values_.key_initinfo, 0, save, 341, [this](RegKey& key) { return SaveInitInfo(key); },
      [this](RegKey& key) { return ReadInitInfo(key); });
}

DWORD ServiceProperty::SaveInitInfo(RegKey& key) {
  // TvapiMulti, ExceptionHandler and NotifyVCOMStart are read by ReadInitInfo but not written
  // here, so the registry keeps whatever was set there by hand or by other means.
  ValueWriter w{key};
  w.Dword("MaxJobNo", values_.opsvc.MaxJobNo);
  w.Text("LogFilePath", common::FieldText(values_.opsvc.LogFilePath));
  w.Text("StdOutPath", common::FieldText(values_.opsvc.StdOutPath));
  w.Dword("DR-OKA", values_.opsvc.DrOka);
  w.Dword("InterValOfJobStatus", values_.opsvc.InterValOfJobStatus);
  w.Dword("UseOfDMOnCUI", values_.opsvc.UseOfDMOnCUI);
  w.Dword("QueueJobControl", values_.opsvc.QueueJobControl);
  w.Dword("MachineCheckIntervalTime", values_.opsvc.MachineCheckIntervalTime);
  w.Dword("ServiceStartMode", values_.opsvc.ServiceStartMode);
  w.Dword("QueueJobSaveDay", values_.opsvc.QueueJobSaveDay);
  w.Dword("SecurityCheck", values_.opsvc.SecurityCheck);
  w.Dword("OldPipe", values_.old_pipe ? 1 : 0);
  w.Dword("TvoffParentTimeout", values_.TvoffParentTimeout);
  w.Dword("SoxTrace", values_.sox.SoxTrace);
  w.Dword("SoxRotateMode", values_.sox.SoxRotateMode);
  w.Text("SoxRotateTime", common::FieldText(values_.sox.SoxRotateTime));
  w.Dword("SoxRotateSize", values_.sox.SoxRotateSize);
  w.Text("SoxLogPath", common::FieldText(values_.sox.SoxLogPath));
  w.Dword("SoxRetryInterval", values_.sox.SoxRetryInterval);
  w.Dword("SoxRetryCount", values_.sox.SoxRetryCount);
  w.Dword("SoxServiceOption", values_.sox.SoxServiceOption);
  // SoxTraceRenew is not written to the registry; a positive value is passed to the audit log
  // instead. The signed comparison makes a value with the top bit set count as negative, so it is
  // skipped.
  if (static_cast<LONG>(values_.sox.SoxTraceRenew) > 0) {
    // A result of 0 is treated as failure and ends the save with -1. The values written above stay
    // written, but their own failures are then not reported, since Done is not reached.
    if (TvAuditRenew(values_.sox.SoxTraceRenew) == 0) {
      ReportErrorLine(-1, 343);
      return static_cast<DWORD>(-1);
    }
  }
  return w.Done(342);
}

DWORD ServiceProperty::ReadInitInfo(RegKey& key) {
  // A failed read of one of the values the service cannot do without is
  // the load's result; the other values are still read (with SetDef they
  // take their defaults and the start goes on). A value that is merely
  // absent is no error while SetDef gives it its default (a fresh
  // registry): it is traced, and written back with the default.
  DWORD result = kOk;
  // Decides only how a failure is announced. An absent value is merely traced while SetDef is set;
  // a wrong type, or any failure with SetDef=0, is reported as an error.
  auto report = [&](DWORD r, const char* name, int position) {
    if (r == platform::ERROR_FILE_NOT_FOUND && values_.SetDef != 0) {
      TraceWrite("[LoadProperty] %s がないので既定値を使用", name);
    } else {
      ReportErrorLine(r, position);
    }
  };
  auto fatal_dword = [&](const char* name, DWORD* field) {
    // On failure the field keeps what it held before, and the trace below shows that value. The
    // error still goes into the result, also for an absent value; InitializeProperty ignores it
    // while SetDef is set.
    DWORD r = ReadDword(key, name, field);
    if (r != kOk) {
      report(r, name, 343);
      result = r;
    }
    TraceWrite("[LoadProperty] %s=%u", name, *field);
  };
  auto fatal_text = [&](const char* name, char* field, std::size_t width, std::size_t max, int position) {
    // The text goes through a local string, so a failed read leaves the field as it was. max
    // limits the stored text and width the field, and the smaller of the two decides.
    std::string v;
    DWORD r = ReadText(key, name, max, &v);
    if (r != kOk) {
      report(r, name, position);
      result = r;
      return;
    }
    platform::CopyCut(field, width, v);
    TraceWrite("[LoadProperty] %s=%s", name, field);
  };
  // For values the service can do without: the field ends up with either the stored value or the
  // default, and the load's result is not affected.
  auto dword = [&](const char* name, DWORD def, DWORD* field) {
    DWORD r = ReadDword(key, name, field);
    if (r == platform::ERROR_FILE_NOT_FOUND) {
      *field = def;
    } else if (r != kOk) {
      ReportErrorLine(r, 343);  // a value of the wrong type counts as missing
      *field = def;
    }
  };
  // Starts from the present limit, so a failed read keeps that one and the rounding below still
  // applies to it.
  DWORD max = values_.opsvc.MaxJobNo;
  fatal_dword("MaxJobNo", &max);
  // Rounds up to full thousands: 2500 becomes 3499 / 1000 = 3, hence 3000, while 3000 stays 3000.
  // 0 stays 0, and InitializeProperty then replaces it by 3000.
  values_.opsvc.MaxJobNo = (max + 999) / 1000 * 1000;
  fatal_text("LogFilePath", values_.opsvc.LogFilePath, sizeof values_.opsvc.LogFilePath, 256, 344);
  fatal_text("StdOutPath", values_.opsvc.StdOutPath, sizeof values_.opsvc.StdOutPath, 256, 345);
  dword("DR-OKA", 0, &values_.opsvc.DrOka);
  dword("InterValOfJobStatus", 30000, &values_.opsvc.InterValOfJobStatus);
  dword("UseOfDMOnCUI", 3, &values_.opsvc.UseOfDMOnCUI);
  dword("QueueJobControl", 0, &values_.opsvc.QueueJobControl);
  dword("MachineCheckIntervalTime", 30, &values_.opsvc.MachineCheckIntervalTime);
  dword("ServiceStartMode", 0, &values_.opsvc.ServiceStartMode);
  dword("QueueJobSaveDay", 0, &values_.opsvc.QueueJobSaveDay);
  dword("SecurityCheck", 0, &values_.opsvc.SecurityCheck);
  // One variable serves all the switches below. That works because the reader sets it on every
  // call, to the stored value or the default, so nothing carries over from the previous switch.
  DWORD v = 0;
  dword("TvapiMulti", 0, &v);
  values_.tvapi_multi = v != 0;
  dword("OldPipe", 1, &v);
  values_.old_pipe = v != 0;
  dword("ExceptionHandler", 1, &v);
  values_.exception_handler = v != 0;
  dword("TvoffParentTimeout", 0, &values_.TvoffParentTimeout);
  dword("NotifyVCOMStart", 0, &v);
  values_.notify_vcom_start = v != 0;
  // Each value with its name: switches as ON or OFF, the two modes with
  // what they mean.
  static const char* const kStartMethods[] = {"サービスのみ", "ジョブデーモンのみ", "サービス優先",
                                              "ジョブデーモン優先"};
  static const char* const kQueueControls[] = {"全て保留", "全て起動", "スケジュールのみ起動(他は保留)",
                                               "スケジュールのみ起動(他は削除)", "全て削除"};
  // Both numbers come from the registry unchecked and serve as table indexes in the trace, so each
  // is compared with its table's length first. They are unsigned, so one comparison is enough.
  const DWORD method = values_.opsvc.UseOfDMOnCUI;
  const DWORD control = values_.opsvc.QueueJobControl;
  TraceWrite("[LoadProperty] DR-OKA=%s", OnOff(values_.opsvc.DrOka));
  TraceWrite("[LoadProperty] InterValOfJobStatus=%u", values_.opsvc.InterValOfJobStatus);
  TraceWrite("[LoadProperty] UseOfDMOnCUI=%u(%s)", method, method < 4 ? kStartMethods[method] : "不明");
  TraceWrite("[LoadProperty] QueueJobControl=%u(%s)", control, control < 5 ? kQueueControls[control] : "不明");
  TraceWrite("[LoadProperty] MachineCheckIntervalTime=%u", values_.opsvc.MachineCheckIntervalTime);
  TraceWrite("[LoadProperty] ServiceStartMode=%u", values_.opsvc.ServiceStartMode);
  TraceWrite("[LoadProperty] QueueJobSaveDay=%u", values_.opsvc.QueueJobSaveDay);
  TraceWrite("[LoadProperty] SecurityCheck=%u", values_.opsvc.SecurityCheck);
  TraceWrite("[LoadProperty] TvapiMulti=%s", OnOff(values_.tvapi_multi));
  TraceWrite("[LoadProperty] OldPipe=%s", OnOff(values_.old_pipe));
  TraceWrite("[LoadProperty] ExceptionHandler=%s", OnOff(values_.exception_handler));
  TraceWrite("[LoadProperty] TvoffParentTimeout=%u", values_.TvoffParentTimeout);
  TraceWrite("[LoadProperty] NotifyVCOMStart=%s", OnOff(values_.notify_vcom_start));
  fatal_dword("SoxTrace", &values_.sox.SoxTrace);
  fatal_dword("SoxRotateMode", &values_.sox.SoxRotateMode);
  fatal_dword("SoxRotateSize", &values_.sox.SoxRotateSize);
  fatal_dword("SoxRetryInterval", &values_.sox.SoxRetryInterval);
  fatal_dword("SoxRetryCount", &values_.sox.SoxRetryCount);
  fatal_dword("SoxServiceOption", &values_.sox.SoxServiceOption);
  fatal_text("SoxRotateTime", values_.sox.SoxRotateTime, sizeof values_.sox.SoxRotateTime, 5, 344);
  fatal_text("SoxLogPath", values_.sox.SoxLogPath, sizeof values_.sox.SoxLogPath, 256, 344);
  // This value may be absent without any report, and the field then keeps its content. A positive
  // one reaches TvAuditRenew when InitializeProperty writes the settings back, unless
  // SoxRotateMode was 0, which clears it.
  DWORD renew = 0;
  if (ReadDword(key, "SoxTraceRenew", &renew) == kOk) values_.sox.SoxTraceRenew = renew;
  TraceWrite("[LoadProperty] SoxTraceRenew=%u", values_.sox.SoxTraceRenew);
  return result;
}

// ------------------------------------------------------------ PERFORM

DWORD ServiceProperty::LoadPerformProperty(bool save) {
  struct Item {
    const char* name;
    DWORD def;
    DWORD* field;
  };
  // One table of names, defaults and fields serves saving and reading, so a value added here is
  // handled in both directions. The pointers lead straight into the property object.
  const Item items[] = {{"AutoJobInfo", 1, &values_.opsvc.AutoJobInfo},
                        {"SamplingData", 0, &values_.opsvc.SamplingData},
                        {"SamplingTime", 30, &values_.opsvc.SamplingTime},
                        {"CounterEnabled", 0, &values_.opsvc.CounterEnabled}};
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    for (const Item& i : items) w.Dword(i.name, *i.field);
    return w.Done(411);
  };
  auto read_all = [&](RegKey& key) {
    DWORD result = kOk;
    bool failed = false;
    for (const Item& i : items) {
      DWORD r = ReadDword(key, i.name, i.field);
      if (r != kOk) {
        *i.field = i.def;
        if (r != platform::ERROR_FILE_NOT_FOUND) failed = true;
        // A missing value takes its default silently and leaves the result alone. Other failures
        // also take the default but are returned, the last one winning.
        result = r == platform::ERROR_FILE_NOT_FOUND ? result : r;
      }
    }
    if (failed) ReportErrorLine(result, 412);
    TraceWrite("[LoadProperty] PerfMode=%s", values_.opsvc.AutoJobInfo == 1 ? "マシン多重度" : "CPU使用率");
    return failed ? result : kOk;
  };
  return ReadOrSave(values_.key_perform, 0, save, 410, save_all, read_all);
}

// -------------------------------------------------------------- LogDB

DWORD ServiceProperty::LoadLogDbProperty(bool save) {
  struct Item {
    const char* name;
    char* field;
    std::size_t width;
  };
  const Item items[] = {{"DSN", values_.opsvc.DSN, sizeof values_.opsvc.DSN},
                        {"TableName", values_.opsvc.TableName, sizeof values_.opsvc.TableName},
                        {"UID", values_.opsvc.UID, sizeof values_.opsvc.UID},
                        {"AuthStr", values_.opsvc.AuthStr, sizeof values_.opsvc.AuthStr}};
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    // While the log database is switched off, only the switch is written. The connection texts
    // already in the registry stay and are there again when it is switched on.
    if (values_.opsvc.Enabled != 0) {
      // The length is bounded by the field's width, so a text that fills its field without a
      // closing zero is not read past the end.
      for (const Item& i : items) w.Text(i.name, std::string_view(i.field, ::strnlen(i.field, i.width)));
    }
    w.Dword("Enabled", values_.opsvc.Enabled);
    return w.Done(414);
  };
  auto read_all = [&](RegKey& key) {
    for (const Item& i : items) {
      std::string v;
      // A value that cannot be read empties the field instead of keeping the old text, and one
      // byte of the width is left for the closing zero.
      if (ReadText(key, i.name, i.width - 1, &v) != kOk) v.clear();
      platform::CopyCut(i.field, i.width, v);
    }
    // Without a readable switch the log database counts as off. Reading returns kOk in every case,
    // so missing database settings cannot end the start.
    if (ReadDword(key, "Enabled", &values_.opsvc.Enabled) != kOk) values_.opsvc.Enabled = 0;
    // AuthStr is left out of this line; keep it out of any trace, as this key holds the password.
    TraceWrite("[CTvmLogDB.SerializeConfig] DSN=%s TableName=%s UID=%s Enabled=%u", values_.opsvc.DSN,
               values_.opsvc.TableName, values_.opsvc.UID, values_.opsvc.Enabled);
    return kOk;
  };
  // Holds the database password: readable by administrators only.
  return ReadOrSave(values_.product_key + "\\LogDB", platform::REG_OPTION_RESTRICTED, save, 413, save_all, read_all);
}

// ----------------------------------------------------------------- DM

DWORD ServiceProperty::LoadDMProperty(bool save) {
  auto save_all = [&](RegKey& key) {
    // The second value is saved only after the first one was.
    DWORD r = key.SetDword("DMEnableLaunchUser", values_.dm.DMEnableLaunchUser);
    if (r == kOk) r = key.SetDword("DMRunasAdmin", values_.dm.DMRunasAdmin);
    if (r != kOk) ReportErrorLine(r, 352);
    return r;
  };
  auto read_all = [&](RegKey& key) {
    // A missing or unreadable value switches the option off without a report, so reading fails
    // only when the key cannot be opened.
    if (ReadDword(key, "DMEnableLaunchUser", &values_.dm.DMEnableLaunchUser) != kOk) values_.dm.DMEnableLaunchUser = 0;
    if (ReadDword(key, "DMRunasAdmin", &values_.dm.DMRunasAdmin) != kOk) values_.dm.DMRunasAdmin = 0;
    return kOk;
  };
  return ReadOrSave(values_.key_dm, 0, save, 351, save_all, read_all);
}

DWORD ServiceProperty::LoadProperty(bool save) {
  DWORD result = kOk;
  // The braced list runs all four loaders, from left to right, before the loop looks at the first
  // result. A failed group therefore does not keep the others from loading or saving, and the last
  // failure is returned.
  for (DWORD r : {LoadInitInfo(save), LoadPerformProperty(save), LoadLogDbProperty(save), LoadDMProperty(save)}) {
    if (r != kOk) result = r;
  }
  return result;
}

// ---------------------------------------------- connector, queue control

DWORD ServiceProperty::LoadNqsConnector(bool save) {
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    w.Text("NqsConnectorChar", std::string(1, values_.nqs_connector));
    return w.Done(342);
  };
  auto read_all = [&](RegKey& key) {
    std::string v;
    // Only the first byte of the stored text counts, and '@' stands in for a missing, empty or
    // unreadable value.
    values_.nqs_connector = (ReadText(key, "NqsConnectorChar", 3, &v) == kOk && !v.empty()) ? v[0] : '@';
    TraceWrite("[LoadProperty] NqsConnectorChar=%c", values_.nqs_connector);
    return kOk;
  };
  return ReadOrSave(values_.key_initinfo, 0, save, 341, save_all, read_all);
}

DWORD ServiceProperty::LoadQueueControl(bool save) {
  // Fields and names are matched by position, so both lists must keep the same order and length,
  // and the loops below their count of three.
  DWORD* fields[] = {&values_.QueueControl, &values_.StartUpQueueControl, &values_.StartUpType};
  const char* names[] = {"QueueControl", "StartUpQueueControl", "StartUpType"};
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    for (int i = 0; i < 3; ++i) w.Dword(names[i], *fields[i]);
    return w.Done(417);
  };
  auto read_all = [&](RegKey& key) {
    for (int i = 0; i < 3; ++i) {
      // Missing values become 0, which is traced as DEFAULT for StartUpType. The load itself fails
      // only when the key cannot be opened, and that is what ends the start in InitializeProperty.
      if (ReadDword(key, names[i], fields[i]) != kOk) *fields[i] = 0;
    }
    TraceWrite("[LoadProperty] StartUpType=%s", values_.StartUpType == 1   ? "AUTO"
                                                : values_.StartUpType == 2 ? "MANUAL"
                                                                           : "DEFAULT");
    return kOk;
  };
  return ReadOrSave(values_.key_opsvc, 0, save, 416, save_all, read_all);
}

// ------------------------------------------------------------- start

DWORD ServiceProperty::InitializeProperty() {
  // The INI paths come first because LoadServiceIni reads its path from the values. The steps
  // after this build on one another as well, so their order matters.
  std::string dir = ProgramDir();
  values_.suite_ini_path = platform::JoinPath(dir, "TAVO.INI");
  values_.service_ini_path = platform::JoinPath(dir, "TVOPSVC.INI");

  GetLocalMachineName(*this, values_.local_machine_name, sizeof values_.local_machine_name);
  ServiceLog("LOCALMACHINENAME %s", values_.local_machine_name);
  // The list of own names must be filled before DecideRole looks the server name up in it. A
  // failure is only logged, and the role is then decided with whatever the list holds.
  if (OwnNames().Refresh(values_.local_machine_name) != kOk) {
    ServiceLog("自マシン名リスト更新失敗");
    TraceWrite("[InitializeProperty] 自マシン名リスト更新失敗");
  }

  platform::IniFile suite;
  (void)suite.Load(values_.suite_ini_path);
  SetText(values_.server_name, suite.GetString("Control", "SERVER_NAME", "", 16));
  DecideRole();
  ServiceLog("TAVOSERVERNAME %s", values_.server_name);
  values_.SM = suite.GetInt("Control", "SM", 0);

  LoadServiceIni();
  std::string trace_file;
  // The file name is appended to TraceDir without a separator, so the setting has to end with one:
  // "D:/trace/" gives D:/trace/TVOPSVC.LOG. An empty setting, or a path that cannot be converted,
  // puts the trace into the program's folder.
  if (values_.trace_dir.empty()) {
    trace_file = platform::JoinPath(dir, "TVOPSVC.LOG");
  } else if (platform::ToLocalPath(values_.trace_dir + "TVOPSVC.LOG", &trace_file) != kOk) {
    trace_file = platform::JoinPath(dir, "TVOPSVC.LOG");
  }
  SetRecordTrace(values_.trace_level, values_.trace_level != 0 ? trace_file : std::string());
  if (values_.trace_level != 0) {
    // The trace names every job's user and command: administrators only.
    int fd = platform::OpenAdminFile(trace_file, O_WRONLY | O_CREAT | O_TRUNC);
    // The open alone empties the old trace or creates the file; the banner then opens it again for
    // appending.
    if (fd >= 0) ::close(fd);
    WriteStartBanner(trace_file);
  }

  values_.dm = {};
  DWORD rc = LoadProperty(false);
  // With SetDef=0 a failure in any of the registry groups ends the start here. Otherwise the start
  // continues with defaults for what could not be read.
  if (values_.SetDef == 0 && rc != kOk) return rc;

  // Catches a limit that was never set or is stored as 0; the rounding in ReadInitInfo leaves 0 as
  // it is.
  if (values_.opsvc.MaxJobNo == 0) values_.opsvc.MaxJobNo = 3000;
  std::string program_folder = dir + "/";

  DWORD err = CheckFolder(common::FieldText(values_.opsvc.LogFilePath));
  if (err != kOk) {
    // With SetDef the program's own folder replaces an unusable log folder, and the write-back
    // below stores that choice. With SetDef=0 an event is reported and the start ends with -1.
    if (values_.SetDef != 0) {
      SetText(values_.opsvc.LogFilePath, program_folder);
      TraceWrite("[InitializeProperty] ログディレクトリにアクセスできないので%sに変更 (%u)", values_.opsvc.LogFilePath,
                 err);
    } else {
      ServiceReportEvent(kEventError, 0xE0000516,
                         {"O303", std::to_string(err), std::string(common::FieldText(values_.opsvc.LogFilePath))});
      TraceWrite("[InitializeProperty] ログディレクトリ(%s)にアクセスできない (err=%u)", values_.opsvc.LogFilePath,
                 err);
      return static_cast<DWORD>(-1);
    }
  }
  // Derived only now, because the folder may just have been replaced above.
  values_.job_log_path = JobLogPathIn(common::FieldText(values_.opsvc.LogFilePath));

  err = CheckFolder(common::FieldText(values_.opsvc.StdOutPath));
  TraceWrite("標準出力ディレクトリ存在確認 (%u)", err);
  if (err != kOk) {
    if (values_.SetDef != 0) {
      // The folder gets a second look before the setting is given up, since the replacement is
      // stored in the registry further down.
      err = CheckFolder(common::FieldText(values_.opsvc.StdOutPath));
      if (err != kOk) {
        SetText(values_.opsvc.StdOutPath, program_folder);
        TraceWrite("[InitializeProperty] 標準出力ディレクトリにアクセスできないので%sに変更 (err=%u)",
                   values_.opsvc.StdOutPath, err);
      }
    } else if (!values_.running_machine) {
      // Reached only with SetDef=0 on a machine that carries the server's name. The folder gets up
      // to ten more checks, 500 ms apart, so about five seconds to appear. If it does not, an
      // event is reported, but unlike with the log folder the start goes on.
      for (int i = 0; i < 10 && err != kOk; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        err = CheckFolder(common::FieldText(values_.opsvc.StdOutPath));
      }
      if (err != kOk) {
        ServiceReportEvent(kEventError, 0xE0000514,
                           {"O400", std::to_string(err), std::string(common::FieldText(values_.opsvc.StdOutPath))});
        TraceWrite("[InitializeProperty] 標準出力ディレクトリ(%s)にアクセスできない (err=%u)", values_.opsvc.StdOutPath,
                   err);
      }
    }
  }

  // The mode is kept for this run and then cleared in the record. The write-back below stores the
  // 0, so a requested start mode holds for one start; clearing it after the write-back would make
  // it permanent.
  values_.start_mode = values_.opsvc.ServiceStartMode;
  values_.opsvc.ServiceStartMode = 0;

  // Mode 0 is taken to mean that these settings were never made. The whole record is then
  // replaced, including values that were read without error, and the defaults reach the registry
  // with the write-back.
  if (values_.sox.SoxRotateMode == 0) {
    std::string sox_dir =
        platform::JoinPath(values_.install_folder.empty() ? dir : values_.install_folder, "SOX") + "/";
    values_.sox = {};
    values_.sox.SoxTrace = 0;
    values_.sox.SoxRotateMode = 3;
    SetText(values_.sox.SoxRotateTime, "00:00");
    values_.sox.SoxRotateSize = 10;
    SetText(values_.sox.SoxLogPath, sox_dir);
    values_.sox.SoxRetryInterval = 500;
    values_.sox.SoxRetryCount = 10;
    values_.sox.SoxServiceOption = 0;
    values_.sox.SoxTraceRenew = 0;
  }

  // The settings are written back in one registry transaction: one per
  // value made a start on a busy disk take seconds.
  (void)platform::RegistryTransaction([&] {
    // The result is not used: failures were already reported while saving, and they do not stop
    // the service from starting.
    LoadProperty(true);
    return kOk;
  });

  // This group is not part of LoadProperty and is read after it. Its failure ends the start even
  // with SetDef set.
  rc = LoadQueueControl(false);
  if (rc != kOk) return rc;
  values_.nqs_link = 1;
  // A failure here is not checked, as the connector character is no reason to stop the start.
  LoadNqsConnector(false);
  (void)platform::RegistryTransaction([&] {
    // Writing back what was just read puts the defaults of absent values into the registry, where
    // they can be seen and changed.
    LoadQueueControl(true);
    LoadNqsConnector(true);
    return kOk;
  });
  TraceWrite("[InitializeProperty] ジョブ連携オプション%s", "あり");
  return kOk;
}

}  // namespace opsvc
