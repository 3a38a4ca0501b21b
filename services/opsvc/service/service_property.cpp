/*
 * Keeps the service's settings in one object and moves them between memory, the registry keys
 * under the product key and two INI files. The constructor reads the product entry and derives the
 * key paths; InitializeProperty then finds the machine and server names, reads the INI files,
 * loads the registry groups, fills in what is missing and writes the result back. TVOPSVC.INI has
 * to be read before the registry, because its SetDef value decides whether an absent setting is an
 * error. Each registry group has one function that either loads or saves through ReadOrSave.
 * Setters, copies and job numbering take the recursive mutex mu_, while the load functions take no
 * lock themselves.
 */
#include "services/opsvc/service/service_property.h"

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
#include "services/opsvc/service/lists.h"
#include "services/opsvc/service/report.h"
#include "services/opsvc/service/service_log.h"
#include "services/opsvc/service/trace.h"

namespace opsvc {

namespace {

using platform::RegKey;
using platform::RegRoot;

constexpr DWORD kOk = platform::ERROR_SUCCESS;

// A 32-bit value: 0, 2 when missing, ERROR_INVALID_DATA for another type.
DWORD ReadDword(const RegKey& key, const char* name, DWORD* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  DWORD rc = key.QueryValue(name, &type, &value, &size);
  // The buffer holds four bytes, so a longer value ends in ERROR_MORE_DATA; callers get the same
  // answer for it as for a wrong type.
  if (rc == platform::ERROR_MORE_DATA) return platform::ERROR_INVALID_DATA;
  if (rc != kOk) return rc;
  // A shorter value can be read without an error, so the size is checked too. On every failure
  // *out stays untouched, and callers either keep the old value or set a default.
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
  // The stored bytes may include a terminating zero and more behind it. Dropping everything from
  // the first zero on makes max count real text only.
  std::size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  *out = std::string(platform::CutToBytes(data, max));
  return kOk;
}

// N is deduced from the array, so the width given to CopyCut cannot disagree with the field. This
// works for arrays only; code that holds a plain pointer has to pass the width itself, as
// fatal_text does.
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
  // A result of kOk does not promise that the key can be written, since this open is read-only. If
  // it fails as well, the error of the Create above is returned, because that is the one that
  // tells why the key is unavailable.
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
  // The key lives only until this function returns, so the callbacks must not keep the reference
  // they are given.
  return save ? save_fn(key) : read_fn(key);
}

// Saves values one after the other; a failed one does not stop the rest,
// and the last failure is the result.
struct ValueWriter {
  // Held by reference, so the key has to outlive the writer.
  RegKey& key;
  DWORD failed = kOk;
  void Dword(const char* name, DWORD v) { Keep(key.SetDword(name, v)); }
  void Text(const char* name, std::string_view v) { Keep(key.SetString(name, v)); }
  // A later success does not clear an earlier failure: results of 0, 5 and 0 leave failed at 5.
  void Keep(DWORD r) {
    if (r != kOk) failed = r;
  }
  // The result, reported at line when a value failed.
  DWORD Done(int line) const {
    if (failed != kOk) ReportErrorLine(failed, line);
    return failed;
  }
};

const char* OnOff(DWORD v) { return v ? "ON" : "OFF"; }

// Only the beginning is compared, without regard to case, so "yes" and "YES1" both count as YES,
// while an empty value matches no word.
bool StartsWord(const std::string& value, const char* word) { return platform::StartsWithNoCase(value, word); }

}  // namespace

// --------------------------------------------------------- product info

DWORD GetProductRegInfo(ProductRegInfo* info) {
  platform::ProductInfo pi;
  DWORD rc = platform::ReadProductInfo(&pi);
  info->product_name = "TAVO";
  info->short_name = "TAVO";
  info->platform_word = 32;
  // A missing product entry is no error: the default key path is used, install_kind is 0, and
  // version and install_folder stay as the caller passed them.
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
  // The digits must be followed by a point and at least one more character. "5.1" is readable,
  // since i is 1 and 2 is less than 3; "5." and "5" are not.
  bool readable = i > 0 && i + 1 < pi.version.size() && pi.version[i] == '.';
  // An unreadable version gives -1. Install type 0 is turned into 1, so that 0 keeps its one
  // meaning of no product entry.
  info->install_kind = !readable ? -1 : (pi.install_type != 0 ? static_cast<LONG>(pi.install_type) : 1);
  return kOk;
}

// -------------------------------------------------------- construction

ServiceProperty::ServiceProperty() {
  ProductRegInfo info;
  DWORD rc = GetProductRegInfo(&info);
  if (rc != kOk) {
    // The error is kept in the object because a constructor has no result; the names and the
    // platform word then keep their member defaults.
    install_error = rc;
  } else {
    install_kind = info.install_kind;
    platform_word = info.platform_word;
    product_name = info.product_name;
    product_version = info.version;
    install_folder = info.install_folder;
    short_name = info.short_name;
  }
  // After a failed read info.key may be empty, so the default path steps in. This has to come
  // before the lambda k is called, because k builds every subkey path from product_key.
  product_key = info.key.empty() ? platform::ProductKeyPath() : info.key;
  display_name = kDisplayName;
  auto k = [&](const char* sub) { return product_key + "\\" + sub; };
  key_env = k("TVENV");
  key_panel = k("TAVOPANEL");
  key_opsvc = k("TVOPSVC");
  key_initinfo = k("TVOPSVC\\INITINFO");
  key_day = k("TVOPSVC\\DAY");
  key_perform = k("TVOPSVC\\PERFORM");
  key_security = k("TavSecurity");
  key_dm = k("DM");
}

// Copies member by member, because the mutex in the object cannot be copied. Only members listed
// here are carried over, so a new one needs its own line. The caller must hold the locks.
void ServiceProperty::CopyFrom(const ServiceProperty& o) {
  opsvc = o.opsvc;
  sox = o.sox;
  dm = o.dm;
  install_kind = o.install_kind;
  install_error = o.install_error;
  platform_word = o.platform_word;
  product_key = o.product_key;
  product_name = o.product_name;
  product_version = o.product_version;
  install_folder = o.install_folder;
  short_name = o.short_name;
  display_name = o.display_name;
  key_env = o.key_env;
  key_panel = o.key_panel;
  key_opsvc = o.key_opsvc;
  key_initinfo = o.key_initinfo;
  key_day = o.key_day;
  key_perform = o.key_perform;
  key_security = o.key_security;
  key_dm = o.key_dm;
  std::memcpy(local_machine_name, o.local_machine_name, sizeof local_machine_name);
  std::memcpy(server_name, o.server_name, sizeof server_name);
  running_machine = o.running_machine;
  auto_connect = o.auto_connect;
  logoff = o.logoff;
  set_error_mode = o.set_error_mode;
  tvapi_multi = o.tvapi_multi;
  old_pipe = o.old_pipe;
  exception_handler = o.exception_handler;
  auto_machine_regist = o.auto_machine_regist;
  non_queue_lock = o.non_queue_lock;
  notify_vcom_start = o.notify_vcom_start;
  error_stop_svc = o.error_stop_svc;
  tavgcmd_net = o.tavgcmd_net;
  log_capacity_reduced = o.log_capacity_reduced;
  suite_ini_path = o.suite_ini_path;
  service_ini_path = o.service_ini_path;
  job_log_path = o.job_log_path;
  QueueControl = o.QueueControl;
  StartUpQueueControl = o.StartUpQueueControl;
  StartUpType = o.StartUpType;
  SetDef = o.SetDef;
  nqs_link = o.nqs_link;
  nqs_connector = o.nqs_connector;
  TvoffParentTimeout = o.TvoffParentTimeout;
  SM = o.SM;
  job_counter = o.job_counter;
  job_floor = o.job_floor;
  start_mode = o.start_mode;
  trace_level = o.trace_level;
  trace_dir = o.trace_dir;
  recv_timeout_ms = o.recv_timeout_ms;
  pipe_max_connections = o.pipe_max_connections;
  pipe_max_user_connections = o.pipe_max_user_connections;
  pipe_idle_ms = o.pipe_idle_ms;
  error_retry_interval_ms = o.error_retry_interval_ms;
  error_retry = o.error_retry;
  use_retry_interval_ms = o.use_retry_interval_ms;
  use_retry = o.use_retry;
  recv_time_limit_ms = o.recv_time_limit_ms;
  listen = o.listen;
  api_retry_interval_ms = o.api_retry_interval_ms;
  api_retry = o.api_retry;
  check_error_retry_count = o.check_error_retry_count;
  check_error_retry_interval = o.check_error_retry_interval;
  check_status_retry_count = o.check_status_retry_count;
  check_status_retry_interval = o.check_status_retry_interval;
  connect_port_start = o.connect_port_start;
  connect_port_end = o.connect_port_end;
  std::memcpy(connect_port_reject, o.connect_port_reject, sizeof connect_port_reject);
}

ServiceProperty::ServiceProperty(const ServiceProperty& other) {
  // Only the source is locked, as no other thread can know the object that is still being built.
  std::lock_guard<std::recursive_mutex> lock(other.mu_);
  CopyFrom(other);
}

ServiceProperty& ServiceProperty::operator=(const ServiceProperty& other) {
  if (this != &other) {
    // Both mutexes are taken in one step that avoids deadlock, so one thread may assign a to b
    // while another assigns b to a.
    std::scoped_lock lock(mu_, other.mu_);
    CopyFrom(other);
  }
  return *this;
}

void ServiceProperty::RecordLogCapacityReduced(DWORD max_job_no) {
  // The number and the flag change under one lock, so a copy taken in between cannot hold one
  // without the other.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  opsvc.MaxJobNo = max_job_no;
  log_capacity_reduced = true;
}

bool ServiceProperty::TakeLogCapacityReduced() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Reading and clearing happen under one lock, so of several callers only one gets true. Several
  // reductions recorded before the call also give a single true.
  bool v = log_capacity_reduced;
  log_capacity_reduced = false;
  return v;
}

void ServiceProperty::SetLoadBalance(DWORD auto_job_info, DWORD sampling_data, DWORD sampling_time) {
  // The three values change together, so a copy made under mu_ never mixes old and new ones.
  std::lock_guard<std::recursive_mutex> lock(mu_);
  opsvc.AutoJobInfo = auto_job_info;
  opsvc.SamplingData = sampling_data;
  opsvc.SamplingTime = sampling_time;
}

void ServiceProperty::StoreOpsvcConfig(const common::OpsvcConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // SetOpsvcConfig locks mu_ a second time, which works only because the mutex is recursive. The
  // outer lock keeps the configuration and the log path in step.
  SetOpsvcConfig(c);
  job_log_path = std::string(common::FieldText(c.LogFilePath)) + "TAVOWATCH.LOG";
}

void ServiceProperty::TurnOffOldPipes() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  old_pipe = false;
}

void ServiceProperty::SetNqsLink(DWORD link) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  nqs_link = link;
}

ServiceProperty& Property() {
  // Built on the first call, which the language makes safe between threads. It is never deleted,
  // so threads that still run while the process ends can go on using it.
  static ServiceProperty* p = new ServiceProperty();
  return *p;
}

// ------------------------------------------------------------ helpers

bool GetLocalMachineName(const ServiceProperty& p, char* buffer, std::size_t size) {
  RegKey key;
  std::string name;
  // The configured name wins; a missing key, a wrong type or an empty text leads to the computer
  // name instead. The key is only opened, never created here. Since size - 1 leaves room for the
  // terminating zero, size must be at least 1.
  if (key.Open(RegRoot::LocalMachine, p.key_initinfo) == kOk && ReadText(key, "MachineName", size - 1, &name) == kOk &&
      !name.empty()) {
    platform::CopyCut(buffer, size, name);
    return true;
  }
  name = platform::ComputerName();
  platform::CopyCut(buffer, size, name);
  // False means that neither source gave a name.
  return !name.empty();
}

DWORD CheckFolder(std::string_view path) {
  std::string local;
  // An empty path is refused here, before it can be translated into some local folder.
  if (path.empty()) return platform::ERROR_PATH_NOT_FOUND;
  DWORD rc = platform::ToLocalPath(path, &local);
  if (rc != kOk) return rc;
  struct stat sb {};
  if (::stat(local.c_str(), &sb) != 0) return platform::Win32FromErrno(errno);
  if (!S_ISDIR(sb.st_mode)) return platform::ERROR_DIRECTORY;
  // All three rights are needed: listing, creating files and entering the folder. access() judges
  // by the real user of the process, not the effective one.
  if (::access(local.c_str(), R_OK | W_OK | X_OK) != 0) return platform::Win32FromErrno(errno);
  return kOk;
}

void WriteStartBanner(const std::string& trace_file) {
  struct stat sb {};
  // The banner shows when the program file was last modified, not the current time, so a trace
  // tells which build wrote it. Without that time no banner is written.
  if (::stat(platform::ProgramPath().c_str(), &sb) != 0) return;
  std::tm tm{};
  ::localtime_r(&sb.st_mtim.tv_sec, &tm);
  // Starts with Sunday because tm_wday counts from 0 for Sunday.
  static const char* const kDays[] = {"日", "月", "火", "水", "木", "金", "土"};
  char line[200];
  // Dividing the nanoseconds by 1000000 gives milliseconds, which are padded to four digits:
  // 123456789 is printed as 0123.
  std::snprintf(line, sizeof line, "TavoWatchサービス開始[ModuleTime:%04u/%02u/%02u(%s) %02u:%02u:%02u.%04u]\r\n",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, kDays[tm.tm_wday % 7], tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(sb.st_mtim.tv_nsec / 1000000));
  // Appends to whatever the file holds; InitializeProperty empties it first so that the banner
  // opens the trace.
  int fd = platform::OpenAdminFile(trace_file, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return;
  // The result is dropped on purpose, since a lost banner must not hinder the start.
  ssize_t rc = ::write(fd, line, std::strlen(line));
  (void)rc;
  ::close(fd);
}

// ------------------------------------------------------------- role

void ServiceProperty::DecideRole() {
  // The name is stored back in upper case, so later output and the lookup below use the same form.
  std::string server = platform::UpperAscii(common::FieldText(server_name));
  SetText(server_name, server);
  // The list of own names is shared and stays locked during the lookup. It must have been
  // refreshed before, or this machine's own name may not be found.
  OwnNames().Lock();
  // True when no server is named or the named one is not this machine. With "alpha" configured and
  // ALPHA among the own names the result is false.
  running_machine = server.empty() || !OwnNames().Contains(server);
  OwnNames().Unlock();
}

bool ServiceProperty::IsNotServerName(const char* name) const {
  // No name given counts as naming the server, so the answer is false. With a name given and an
  // empty server_name the answer is true.
  if (name == nullptr || name[0] == '\0') return false;
  return !platform::EqualsNoCase(name, common::FieldText(server_name));
}

// -------------------------------------------------------- job numbers

LONG ServiceProperty::GetNextJobNo() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The larger of the two is the base: a counter of 41 with a floor of 100 gives 101 next.
  LONG base = job_counter > job_floor ? job_counter : job_floor;
  // At the highest signed 32-bit number the count starts again at 1 instead of overflowing, and a
  // negative base does the same. The result is therefore at least 1.
  LONG next = (base >= 0x7FFFFFFF || base < 0) ? 1 : base + 1;
  job_counter = next;
  return next;
}

LONG ServiceProperty::GetNextJobNoAbove(LONG number) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Raises the counter and draws under the same lock, so no other thread can take a number in
  // between. With the counter at 41, the floor lower and number at 500, the result is 501; a
  // smaller number changes nothing.
  if (number > job_counter) job_counter = number;
  return GetNextJobNo();
}

void ServiceProperty::RaiseJobNoFloor(LONG number) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // A lower number is ignored. The counter itself is not touched; the floor takes effect at the
  // next draw.
  if (number > job_floor) job_floor = number;
}

// ------------------------------------------------ records of requests

void ServiceProperty::SetOpsvcConfig(const common::OpsvcConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The lambda hands each text to SetText, which cuts it to the width of its own destination
  // array.
  common::CopySharedOpsvcFields(opsvc, c, [](auto& field, std::string_view t) { SetText(field, t); });
  opsvc.AutoJobInfo = c.AutoJobInfo;
  opsvc.SamplingData = c.SamplingData;
  opsvc.SamplingTime = c.SamplingTime;
}

void ServiceProperty::SetOpsvcConfigOld(const common::OpsvcConfigOld& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Only the shared fields are taken from this record, so AutoJobInfo, SamplingData and
  // SamplingTime keep the values they had.
  common::CopySharedOpsvcFields(opsvc, c, [](auto& field, std::string_view t) { SetText(field, t); });
}

void ServiceProperty::SetSoxConfig(const common::SoxConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  sox.SoxTrace = c.SoxTrace;
  sox.SoxRotateMode = c.SoxRotateMode;
  SetText(sox.SoxRotateTime, common::FieldText(c.SoxRotateTime));
  sox.SoxRotateSize = c.SoxRotateSize;
  SetText(sox.SoxLogPath, common::FieldText(c.SoxLogPath));
  sox.SoxRetryInterval = c.SoxRetryInterval;
  sox.SoxRetryCount = c.SoxRetryCount;
  sox.SoxServiceOption = c.SoxServiceOption;
  sox.SoxTraceRenew = c.SoxTraceRenew;
  SetText(sox.FileL, common::FieldText(c.FileL));
  SetText(sox.FileS, common::FieldText(c.FileS));
  SetText(sox.FileE, common::FieldText(c.FileE));
  // The length comes from the source array, so the arrays in sox must be at least as large.
  std::memcpy(sox.Created, c.Created, sizeof c.Created);
  std::memcpy(sox.Size, c.Size, sizeof c.Size);
}

void ServiceProperty::SetDMConfig(const common::DMConfig& c) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  dm = c;
}

// ------------------------------------------------------ TVOPSVC.INI

void ServiceProperty::LoadServiceIni() {
  platform::IniFile ini;
  (void)ini.Load(service_ini_path);
  // The result of the load above is ignored, so the start goes on without the file and each lookup
  // has to bring its own default. A limit of 8 is enough for switches, since StartsWord looks only
  // at the beginning.
  auto text = [&](const char* sec, const char* key, const char* def) { return ini.GetString(sec, key, def, 8); };
  trace_dir = ini.GetString("Debug", "TraceDir", "", 260);
  // The trace value is read whole: its longest keywords have nine letters.
  trace_level = TraceLevelFromKeyword(ini.GetString("Debug", "Trace", "", 64));
  auto_connect = StartsWord(text("Auto", "Connect", ""), "YES");
  std::string logoff_value = text("Env", "Logoff", "NO");
  logoff = StartsWord(logoff_value, "YES");
  // The text is written back as it was read, so the entry appears in the file even when the
  // default NO was used.
  platform::WritePrivateProfileString("Env", "Logoff", logoff_value.c_str(), service_ini_path.c_str());
  ServiceLog("SET LOGOFF=%s", logoff ? "YES" : "NO");
  // The sense is inverted: YES clears the flag, and the default NO sets it.
  set_error_mode = !StartsWord(text("Env", "Error_Mode", "NO"), "YES");
  // A nonzero value, the default, lets InitializeProperty replace missing settings and unreachable
  // folders with defaults. With 0 a failed load of the registry ends the start.
  SetDef = ini.GetInt("Env", "SetDef", 1);
  tavgcmd_net = StartsWord(text("TAVGCMD", "NET", "1"), "1");
  // The file gives minutes and memory holds milliseconds: the default 20 becomes 1200000. The
  // other Socket times are given in seconds and multiplied by 1000.
  recv_timeout_ms = ini.GetInt("Socket", "RecvTimeOut", 20) * 60000u;
  error_retry_interval_ms = ini.GetInt("Socket", "ErrorRetryInterval", 1) * 1000u;
  error_retry = ini.GetInt("Socket", "ErrorRetry", 5);
  use_retry_interval_ms = ini.GetInt("Socket", "UseRetryInterval", 120) * 1000u;
  use_retry = ini.GetInt("Socket", "UseRetry", 2);
  recv_time_limit_ms = ini.GetInt("Socket", "RecvTimeLimit", 5) * 1000u;
  listen = ini.GetInt("Socket", "Listen", 10);
  // A value out of range gets the default and is not moved to the nearest bound: 500 becomes 10,
  // not 200.
  if (listen < 1 || listen > 200) listen = 10;
  max_connections = ini.GetInt("Socket", "MaxConnections", 256);
  if (max_connections < 8 || max_connections > 4096) max_connections = 256;
  max_peer_connections = ini.GetInt("Socket", "MaxConnectionsPerPeer", 64);
  // The limit for one peer may not exceed the total, so the total has to be settled first. With
  // MaxConnections at 16, the default 64 is too high and the result is 16.
  if (max_peer_connections < 1 || max_peer_connections > max_connections)
    max_peer_connections = std::min<DWORD>(64, max_connections);
  // The client pipes and the legacy API pipe: connections in all and of
  // one user, and the seconds a connection may stay silent.
  pipe_max_connections = ini.GetInt("Pipe", "MaxConnections", 256);
  if (pipe_max_connections < 8 || pipe_max_connections > 4096) pipe_max_connections = 256;
  pipe_max_user_connections = ini.GetInt("Pipe", "MaxConnectionsPerUser", 32);
  // Works like the limit for one peer: with 20 connections in all, the default 32 is too high and
  // becomes 20.
  if (pipe_max_user_connections < 1 || pipe_max_user_connections > pipe_max_connections)
    pipe_max_user_connections = std::min<DWORD>(32, pipe_max_connections);
  DWORD idle_s = ini.GetInt("Pipe", "IdleTimeOut", 1200);
  // The range runs from one second to one day. The upper bound also keeps the product below, at
  // most 86400000, within 32 bits.
  if (idle_s < 1 || idle_s > 86400) idle_s = 1200;
  pipe_idle_ms = idle_s * 1000u;
  api_retry_interval_ms = ini.GetInt("Win32API", "APIRetryInterval", 1) * 1000u;
  api_retry = ini.GetInt("Win32API", "APIRetry", 2);
  // The lower bound is 0 for counts, where no retry is a valid choice, and 1 for intervals. A
  // negative entry becomes a huge number in the DWORD and so gets the default too.
  auto ranged = [&](const char* key, int def, DWORD lo) {
    DWORD v = ini.GetInt("SERVICECHECK", key, def);
    return (v < lo || v > 65535) ? static_cast<DWORD>(def) : v;
  };
  check_error_retry_count = ranged("CheckErrorRetryCount", 5, 0);
  check_error_retry_interval = ranged("CheckErrorRetryInterval", 1000, 1);
  check_status_retry_count = ranged("CheckStatusRetryCount", 7, 0);
  check_status_retry_interval = ranged("CheckStatusRetryInterval", 5000, 1);
  TraceWrite("[InitializeProperty] recvタイムアウト時間(秒)=%u秒", recv_time_limit_ms / 1000);
  error_stop_svc = StartsWord(text("StartupJob", "ErrorStopSVC", "OFF"), "ON");
  TraceWrite("[InitializeProperty] スタートアップジョブエラー時にサービスは %s",
             error_stop_svc ? "停止する" : "起動する");
  // On unless the value begins with NO, so a misspelt entry keeps the lock. AutoMachineRegist
  // below works the other way and needs a YES.
  non_queue_lock = !StartsWord(text("Env", "NonQueueLock", "YES"), "NO");
  TraceWrite("[InitializeProperty] キューなしジョブの排他制御は %s", non_queue_lock ? "する" : "しない");
  auto_machine_regist = StartsWord(text("Env", "AutoMachineRegist", "NO"), "YES");
  connect_port_start = ini.GetInt("Auto", "TvapiConnectPortStart", 1024);
  connect_port_end = ini.GetInt("Auto", "TvapiConnectPortEnd", 5000);
  // The file counts from 1 and the array from 0: TvapiConnectPortReject1 fills element 0, and an
  // absent entry becomes 0.
  for (int i = 0; i < 10; ++i) {
    std::string key = "TvapiConnectPortReject" + std::to_string(i + 1);
    connect_port_reject[i] = ini.GetInt("Auto", key, 0);
  }
}

// ----------------------------------------------------------- INITINFO

DWORD ServiceProperty::LoadInitInfo(bool save) {
  return ReadOrSave(
      key_initinfo, 0, save, 341, [this](RegKey& key) { return SaveInitInfo(key); },
      [this](RegKey& key) { return ReadInitInfo(key); });
}

DWORD ServiceProperty::SaveInitInfo(RegKey& key) {
  // TvapiMulti, ExceptionHandler, NotifyVCOMStart and SoxTraceRenew are read by ReadInitInfo but
  // not written here, so their registry values stay as they are.
  ValueWriter w{key};
  w.Dword("MaxJobNo", opsvc.MaxJobNo);
  w.Text("LogFilePath", common::FieldText(opsvc.LogFilePath));
  w.Text("StdOutPath", common::FieldText(opsvc.StdOutPath));
  w.Dword("DR-OKA", opsvc.DrOka);
  w.Dword("InterValOfJobStatus", opsvc.InterValOfJobStatus);
  w.Dword("UseOfDMOnCUI", opsvc.UseOfDMOnCUI);
  w.Dword("QueueJobControl", opsvc.QueueJobControl);
  w.Dword("MachineCheckIntervalTime", opsvc.MachineCheckIntervalTime);
  w.Dword("ServiceStartMode", opsvc.ServiceStartMode);
  w.Dword("QueueJobSaveDay", opsvc.QueueJobSaveDay);
  w.Dword("SecurityCheck", opsvc.SecurityCheck);
  w.Dword("OldPipe", old_pipe ? 1 : 0);
  w.Dword("TvoffParentTimeout", TvoffParentTimeout);
  w.Dword("SoxTrace", sox.SoxTrace);
  w.Dword("SoxRotateMode", sox.SoxRotateMode);
  w.Text("SoxRotateTime", common::FieldText(sox.SoxRotateTime));
  w.Dword("SoxRotateSize", sox.SoxRotateSize);
  w.Text("SoxLogPath", common::FieldText(sox.SoxLogPath));
  w.Dword("SoxRetryInterval", sox.SoxRetryInterval);
  w.Dword("SoxRetryCount", sox.SoxRetryCount);
  w.Dword("SoxServiceOption", sox.SoxServiceOption);
  // The cast makes a value with the top bit set, such as 0xFFFFFFFF, negative, so it skips the
  // renewal just as 0 does.
  if (static_cast<LONG>(sox.SoxTraceRenew) > 0) {
    // A return of 0 counts as failure. The values above are written by then, and -1 replaces any
    // failure that w has collected.
    if (TvAuditRenew(sox.SoxTraceRenew) == 0) {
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
  auto report = [&](DWORD r, const char* name, int position) {
    if (r == platform::ERROR_FILE_NOT_FOUND && SetDef != 0) {
      TraceWrite("[LoadProperty] %s がないので既定値を使用", name);
    } else {
      ReportErrorLine(r, position);
    }
  };
  auto fatal_dword = [&](const char* name, DWORD* field) {
    DWORD r = ReadDword(key, name, field);
    if (r != kOk) {
      report(r, name, 343);
      result = r;
    }
    // After a failed read this shows the value the field had before, because ReadDword writes only
    // on success.
    TraceWrite("[LoadProperty] %s=%u", name, *field);
  };
  // max limits the text taken from the registry, and width is the size of the array. On failure
  // the field keeps its old text.
  auto fatal_text = [&](const char* name, char* field, std::size_t width, std::size_t max, int position) {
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
  // Unlike the fatal reads this one never changes result, and after any failure the field holds
  // def.
  auto dword = [&](const char* name, DWORD def, DWORD* field) {
    DWORD r = ReadDword(key, name, field);
    if (r == platform::ERROR_FILE_NOT_FOUND) {
      *field = def;
    } else if (r != kOk) {
      ReportErrorLine(r, 343);  // a value of the wrong type counts as missing
      *field = def;
    }
  };
  // Starts from the present number, so a failed read keeps it instead of leaving something
  // undefined.
  DWORD max = opsvc.MaxJobNo;
  fatal_dword("MaxJobNo", &max);
  // Rounds up to a full thousand: 3000 stays 3000, while 3001 becomes 4000. 0 stays 0 and is
  // replaced later by InitializeProperty.
  opsvc.MaxJobNo = (max + 999) / 1000 * 1000;
  fatal_text("LogFilePath", opsvc.LogFilePath, sizeof opsvc.LogFilePath, 256, 344);
  fatal_text("StdOutPath", opsvc.StdOutPath, sizeof opsvc.StdOutPath, 256, 345);
  dword("DR-OKA", 0, &opsvc.DrOka);
  dword("InterValOfJobStatus", 30000, &opsvc.InterValOfJobStatus);
  dword("UseOfDMOnCUI", 3, &opsvc.UseOfDMOnCUI);
  dword("QueueJobControl", 0, &opsvc.QueueJobControl);
  dword("MachineCheckIntervalTime", 30, &opsvc.MachineCheckIntervalTime);
  dword("ServiceStartMode", 0, &opsvc.ServiceStartMode);
  dword("QueueJobSaveDay", 0, &opsvc.QueueJobSaveDay);
  dword("SecurityCheck", 0, &opsvc.SecurityCheck);
  // The flags are bool and cannot be filled through a DWORD pointer, so v carries them. Each call
  // sets v to the value read or to the default, so nothing is left over from the one before.
  DWORD v = 0;
  dword("TvapiMulti", 0, &v);
  tvapi_multi = v != 0;
  dword("OldPipe", 1, &v);
  old_pipe = v != 0;
  dword("ExceptionHandler", 1, &v);
  exception_handler = v != 0;
  dword("TvoffParentTimeout", 0, &TvoffParentTimeout);
  dword("NotifyVCOMStart", 0, &v);
  notify_vcom_start = v != 0;
  TraceWrite("[LoadProperty] DR-OKA=%s UseOfDMOnCUI=%u QueueJobControl=%u TvapiMulti=%s OldPipe=%s", OnOff(opsvc.DrOka),
             opsvc.UseOfDMOnCUI, opsvc.QueueJobControl, OnOff(tvapi_multi), OnOff(old_pipe));
  fatal_dword("SoxTrace", &sox.SoxTrace);
  fatal_dword("SoxRotateMode", &sox.SoxRotateMode);
  fatal_dword("SoxRotateSize", &sox.SoxRotateSize);
  fatal_dword("SoxRetryInterval", &sox.SoxRetryInterval);
  fatal_dword("SoxRetryCount", &sox.SoxRetryCount);
  fatal_dword("SoxServiceOption", &sox.SoxServiceOption);
  // Five characters hold a time such as "00:00", the form InitializeProperty uses as its default.
  fatal_text("SoxRotateTime", sox.SoxRotateTime, sizeof sox.SoxRotateTime, 5, 344);
  fatal_text("SoxLogPath", sox.SoxLogPath, sizeof sox.SoxLogPath, 256, 344);
  DWORD renew = 0;
  // Optional: when it cannot be read, the present value stays and nothing is reported.
  if (ReadDword(key, "SoxTraceRenew", &renew) == kOk) sox.SoxTraceRenew = renew;
  return result;
}

// ------------------------------------------------------------ PERFORM

DWORD ServiceProperty::LoadPerformProperty(bool save) {
  struct Item {
    const char* name;
    DWORD def;
    DWORD* field;
  };
  // Each row ties a registry name to its default and to the field's address, so loading and saving
  // share one list and a new value needs just one row.
  const Item items[] = {{"AutoJobInfo", 1, &opsvc.AutoJobInfo},
                        {"SamplingData", 0, &opsvc.SamplingData},
                        {"SamplingTime", 30, &opsvc.SamplingTime},
                        {"CounterEnabled", 0, &opsvc.CounterEnabled}};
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
        // An absent value takes its default quietly. Any other error also leads to the default,
        // but becomes the result; with several such errors the last one is reported, once.
        if (r != platform::ERROR_FILE_NOT_FOUND) failed = true;
        result = r == platform::ERROR_FILE_NOT_FOUND ? result : r;
      }
    }
    if (failed) ReportErrorLine(result, 412);
    TraceWrite("[LoadProperty] PerfMode=%s", opsvc.AutoJobInfo == 1 ? "マシン多重度" : "CPU使用率");
    return failed ? result : kOk;
  };
  return ReadOrSave(key_perform, 0, save, 410, save_all, read_all);
}

// -------------------------------------------------------------- LogDB

DWORD ServiceProperty::LoadLogDbProperty(bool save) {
  struct Item {
    const char* name;
    char* field;
    std::size_t width;
  };
  const Item items[] = {{"DSN", opsvc.DSN, sizeof opsvc.DSN},
                        {"TableName", opsvc.TableName, sizeof opsvc.TableName},
                        {"UID", opsvc.UID, sizeof opsvc.UID},
                        {"AuthStr", opsvc.AuthStr, sizeof opsvc.AuthStr}};
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    // While the log database is off only Enabled is written, so the connection texts already in
    // the registry survive.
    if (opsvc.Enabled != 0) {
      // strnlen stops at the width of the array, so a field filled to its last byte is not read
      // past its end.
      for (const Item& i : items) w.Text(i.name, std::string_view(i.field, ::strnlen(i.field, i.width)));
    }
    w.Dword("Enabled", opsvc.Enabled);
    return w.Done(414);
  };
  auto read_all = [&](RegKey& key) {
    for (const Item& i : items) {
      std::string v;
      // A failed read empties the field, so no text from an earlier load stays behind. The load
      // still returns kOk; only a key that cannot be opened makes it fail.
      if (ReadText(key, i.name, i.width - 1, &v) != kOk) v.clear();
      platform::CopyCut(i.field, i.width, v);
    }
    if (ReadDword(key, "Enabled", &opsvc.Enabled) != kOk) opsvc.Enabled = 0;
    // AuthStr is loaded above but kept out of this line, since the trace is plain text.
    TraceWrite("[CTvmLogDB.SerializeConfig] DSN=%s TableName=%s UID=%s Enabled=%u", opsvc.DSN, opsvc.TableName,
               opsvc.UID, opsvc.Enabled);
    return kOk;
  };
  // Holds the database password: readable by administrators only.
  return ReadOrSave(product_key + "\\LogDB", platform::REG_OPTION_RESTRICTED, save, 413, save_all, read_all);
}

// ----------------------------------------------------------------- DM

DWORD ServiceProperty::LoadDMProperty(bool save) {
  auto save_all = [&](RegKey& key) {
    // The second value is saved only after the first one was.
    DWORD r = key.SetDword("DMEnableLaunchUser", dm.DMEnableLaunchUser);
    if (r == kOk) r = key.SetDword("DMRunasAdmin", dm.DMRunasAdmin);
    if (r != kOk) ReportErrorLine(r, 352);
    return r;
  };
  auto read_all = [&](RegKey& key) {
    // Both options fall back to 0 when absent or unreadable, and that does not make the load fail.
    if (ReadDword(key, "DMEnableLaunchUser", &dm.DMEnableLaunchUser) != kOk) dm.DMEnableLaunchUser = 0;
    if (ReadDword(key, "DMRunasAdmin", &dm.DMRunasAdmin) != kOk) dm.DMRunasAdmin = 0;
    return kOk;
  };
  return ReadOrSave(key_dm, 0, save, 351, save_all, read_all);
}

DWORD ServiceProperty::LoadProperty(bool save) {
  DWORD result = kOk;
  // The braced list is evaluated completely, from left to right, before the loop starts. So all
  // four groups run even when one fails, and the last failure in that order is returned.
  for (DWORD r : {LoadInitInfo(save), LoadPerformProperty(save), LoadLogDbProperty(save), LoadDMProperty(save)}) {
    if (r != kOk) result = r;
  }
  return result;
}

// ---------------------------------------------- connector, queue control

DWORD ServiceProperty::LoadNqsConnector(bool save) {
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    w.Text("NqsConnectorChar", std::string(1, nqs_connector));
    return w.Done(342);
  };
  auto read_all = [&](RegKey& key) {
    std::string v;
    // Only the first byte of the text is kept; without a usable value the connector is '@'.
    nqs_connector = (ReadText(key, "NqsConnectorChar", 3, &v) == kOk && !v.empty()) ? v[0] : '@';
    TraceWrite("[LoadProperty] NqsConnectorChar=%c", nqs_connector);
    return kOk;
  };
  return ReadOrSave(key_initinfo, 0, save, 341, save_all, read_all);
}

DWORD ServiceProperty::LoadQueueControl(bool save) {
  // fields and names belong together by index, so both must change in the same way, along with the
  // 3 in the loops.
  DWORD* fields[] = {&QueueControl, &StartUpQueueControl, &StartUpType};
  const char* names[] = {"QueueControl", "StartUpQueueControl", "StartUpType"};
  auto save_all = [&](RegKey& key) {
    ValueWriter w{key};
    for (int i = 0; i < 3; ++i) w.Dword(names[i], *fields[i]);
    return w.Done(417);
  };
  auto read_all = [&](RegKey& key) {
    for (int i = 0; i < 3; ++i) {
      // 0 stands for no choice made; the trace line below shows a StartUpType of 0 as DEFAULT.
      if (ReadDword(key, names[i], fields[i]) != kOk) *fields[i] = 0;
    }
    TraceWrite("[LoadProperty] StartUpType=%s", StartUpType == 1 ? "AUTO" : StartUpType == 2 ? "MANUAL" : "DEFAULT");
    return kOk;
  };
  return ReadOrSave(key_opsvc, 0, save, 416, save_all, read_all);
}

// ------------------------------------------------------------- start

DWORD ServiceProperty::InitializeProperty() {
  std::string dir = ProgramDir();
  suite_ini_path = platform::JoinPath(dir, "TAVO.INI");
  service_ini_path = platform::JoinPath(dir, "TVOPSVC.INI");

  GetLocalMachineName(*this, local_machine_name, sizeof local_machine_name);
  ServiceLog("LOCALMACHINENAME %s", local_machine_name);
  // A failed refresh is only logged; the role is then decided with whatever the list holds.
  if (OwnNames().Refresh(local_machine_name) != kOk) {
    ServiceLog("自マシン名リスト更新失敗");
    TraceWrite("[InitializeProperty] 自マシン名リスト更新失敗");
  }

  platform::IniFile suite;
  (void)suite.Load(suite_ini_path);
  // DecideRole needs both this name and the refreshed list of own names, so it comes after the
  // two.
  SetText(server_name, suite.GetString("Control", "SERVER_NAME", "", 16));
  DecideRole();
  ServiceLog("TAVOSERVERNAME %s", server_name);
  SM = suite.GetInt("Control", "SM", 0);

  LoadServiceIni();
  std::string trace_file;
  // The trace file goes to the program folder when TraceDir is empty or cannot be translated. The
  // file name is appended directly, so TraceDir has to end with a separator.
  if (trace_dir.empty()) {
    trace_file = platform::JoinPath(dir, "TVOPSVC.LOG");
  } else if (platform::ToLocalPath(trace_dir + "TVOPSVC.LOG", &trace_file) != kOk) {
    trace_file = platform::JoinPath(dir, "TVOPSVC.LOG");
  }
  SetRecordTrace(trace_level, trace_level != 0 ? trace_file : std::string());
  if (trace_level != 0) {
    // The trace names every job's user and command: administrators only.
    int fd = platform::OpenAdminFile(trace_file, O_WRONLY | O_CREAT | O_TRUNC);
    // Opening with O_TRUNC is all that is wanted here: it empties the file, and the banner and
    // later lines are then appended to it.
    if (fd >= 0) ::close(fd);
    WriteStartBanner(trace_file);
  }

  dm = {};
  DWORD rc = LoadProperty(false);
  // With SetDef on, a failed load does not end the start; the steps below replace what is still
  // unusable.
  if (SetDef == 0 && rc != kOk) return rc;

  if (opsvc.MaxJobNo == 0) opsvc.MaxJobNo = 3000;
  std::string program_folder = dir + "/";

  // This check comes before the settings are written back, so a replaced folder is also what the
  // next start reads.
  DWORD err = CheckFolder(common::FieldText(opsvc.LogFilePath));
  if (err != kOk) {
    if (SetDef != 0) {
      SetText(opsvc.LogFilePath, program_folder);
      TraceWrite("[InitializeProperty] ログディレクトリにアクセスできないので%sに変更 (%u)", opsvc.LogFilePath, err);
    } else {
      // Without a reachable log folder and without permission to replace it, the start ends with
      // -1.
      ServiceReportEvent(kEventError, 0xE0000516,
                         {"O303", std::to_string(err), std::string(common::FieldText(opsvc.LogFilePath))});
      TraceWrite("[InitializeProperty] ログディレクトリ(%s)にアクセスできない (err=%u)", opsvc.LogFilePath, err);
      return static_cast<DWORD>(-1);
    }
  }
  std::string log_dir = Text(opsvc.LogFilePath);
  std::string local_log_dir;
  if (platform::ToLocalPath(log_dir, &local_log_dir) != kOk) local_log_dir = log_dir;
  // The separator is added only where the folder text lacks one.
  job_log_path = platform::EndsWithSeparator(local_log_dir) ? local_log_dir + "TAVOWATCH.LOG"
                                                            : platform::JoinPath(local_log_dir, "TAVOWATCH.LOG");

  err = CheckFolder(common::FieldText(opsvc.StdOutPath));
  TraceWrite("標準出力ディレクトリ存在確認 (%u)", err);
  if (err != kOk) {
    if (SetDef != 0) {
      // The folder is checked once more, and only a second failure replaces the configured path.
      err = CheckFolder(common::FieldText(opsvc.StdOutPath));
      if (err != kOk) {
        SetText(opsvc.StdOutPath, program_folder);
        TraceWrite("[InitializeProperty] 標準出力ディレクトリにアクセスできないので%sに変更 (err=%u)", opsvc.StdOutPath,
                   err);
      }
    } else if (!running_machine) {
      // Reached with SetDef off and running_machine false. Ten tries half a second apart give the
      // folder about five seconds to appear; a lasting failure is reported but, unlike the log
      // folder, does not end the start.
      for (int i = 0; i < 10 && err != kOk; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        err = CheckFolder(common::FieldText(opsvc.StdOutPath));
      }
      if (err != kOk) {
        ServiceReportEvent(kEventError, 0xE0000514,
                           {"O400", std::to_string(err), std::string(common::FieldText(opsvc.StdOutPath))});
        TraceWrite("[InitializeProperty] 標準出力ディレクトリ(%s)にアクセスできない (err=%u)", opsvc.StdOutPath, err);
      }
    }
  }

  // The mode counts for one start only: a 2 read from the registry goes into start_mode, and the 0
  // set next is what gets written back below.
  start_mode = opsvc.ServiceStartMode;
  opsvc.ServiceStartMode = 0;

  // Rotate mode 0 is taken to mean that these settings were never made, so the whole record is
  // replaced by defaults. Saving mode 3 below keeps that from happening again at the next start.
  if (sox.SoxRotateMode == 0) {
    std::string sox_dir = platform::JoinPath(install_folder.empty() ? dir : install_folder, "SOX") + "/";
    sox = {};
    sox.SoxTrace = 0;
    sox.SoxRotateMode = 3;
    SetText(sox.SoxRotateTime, "00:00");
    sox.SoxRotateSize = 10;
    SetText(sox.SoxLogPath, sox_dir);
    sox.SoxRetryInterval = 500;
    sox.SoxRetryCount = 10;
    sox.SoxServiceOption = 0;
    sox.SoxTraceRenew = 0;
  }

  // The settings are written back in one registry transaction: one per
  // value made a start on a busy disk take seconds.
  (void)platform::RegistryTransaction([&] {
    // The result is not passed on, so one value that cannot be saved does not make the whole
    // callback fail; the save functions report it themselves.
    LoadProperty(true);
    return kOk;
  });

  // Loaded apart from LoadProperty. It fails only when its key cannot be opened, and that ends the
  // start whatever SetDef says.
  rc = LoadQueueControl(false);
  if (rc != kOk) return rc;
  nqs_link = 1;
  LoadNqsConnector(false);
  (void)platform::RegistryTransaction([&] {
    // Writing back right after loading puts the defaults, such as '@' for the connector, into the
    // registry where values were absent.
    LoadQueueControl(true);
    LoadNqsConnector(true);
    return kOk;
  });
  TraceWrite("[InitializeProperty] ジョブ連携オプション%s", "あり");
  return kOk;
}

}  // namespace opsvc
