// The relay's settings from TVOPSVC.INI and TAVO.INI beside the host
// program, the API retry values and the service account.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "libs/TAVO/tavo.h"
#include "platform/auth/auth.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvevrelay/relay.h"

namespace evrelay {
namespace {

// Guards the string behind FolderOverride(). Both are function-local statics, built on first use,
// so a call made during another file's static initialization still finds them ready.
std::mutex& FolderLock() {
  static std::mutex m;
  return m;
}
std::string& FolderOverride() {
  static std::string s;
  return s;
}

// An integer key; absent gives def. INI values are signed.
long IniLong(const std::string& file, const char* section, const char* key, long def) {
  if (file.empty()) return def;
  char buf[32] = {};
  platform::GetPrivateProfileString(section, key, "", buf, sizeof buf, file.c_str());
  if (buf[0] == '\0') return def;
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  // With no digits at the start, end stays at buf and def is returned. Trailing text is ignored:
  // "12abc" gives 12, "abc" gives def.
  return end == buf ? def : v;
}

bool HasKey(const std::string& file, const char* section, const char* key) {
  if (file.empty()) return false;
  char buf[8] = {};
  // The default "\x01" comes back only when the key is absent, so a key present with an empty
  // value still counts as there.
  platform::GetPrivateProfileString(section, key, "\x01", buf, sizeof buf, file.c_str());
  return !(buf[0] == '\x01' && buf[1] == '\0');
}

// The suite's file wins as soon as it has the key, even with an empty or non-numeric value. The
// result is then def, not the value in TVOPSVC.INI.
long Read(Lookup lookup, const char* section, const char* key, long def) {
  if (lookup == Lookup::kSuiteFirst && HasKey(SuiteIniPath(), section, key)) {
    return IniLong(SuiteIniPath(), section, key, def);
  }
  return IniLong(OpsvcIniPath(), section, key, def);
}

std::string IniText(const char* section, const char* key, const char* def) {
  char buf[64] = {};
  std::string f = OpsvcIniPath();
  platform::GetPrivateProfileString(section, key, def, buf, sizeof buf, f.c_str());
  return buf;
}

// A negative setting becomes 2147483647 seconds, in effect no limit.
DWORD Seconds(long v) { return v < 0 ? 2147483647u : static_cast<DWORD>(v); }
// Seconds to milliseconds: 120 gives 120000, and a negative value gives 0.
DWORD Ms(long v) { return v < 0 ? 0u : static_cast<DWORD>(v) * 1000u; }

}  // namespace

void SetHostFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(FolderLock());
  FolderOverride() = folder;
}

// Returns a copy made under the lock. The paths below are built from it on every call, so a new
// folder counts from the next read on.
std::string HostFolder() {
  std::lock_guard<std::mutex> hold(FolderLock());
  if (!FolderOverride().empty()) return FolderOverride();
  return platform::ProgramFolder();
}

std::string OpsvcIniPath() {
  std::string d = HostFolder();
  return d.empty() ? std::string() : platform::JoinPath(d, "TVOPSVC.INI");
}

std::string SuiteIniPath() {
  std::string d = HostFolder();
  return d.empty() ? std::string() : platform::JoinPath(d, "TAVO.INI");
}

EventConfig TvevGetEventConfig(Lookup lookup) {
  EventConfig c;
  // Without a host folder the caller gets EventConfig's own initial values, not the defaults
  // passed to Read below.
  if (HostFolder().empty()) return c;
  c.error_retry = static_cast<DWORD>(Read(lookup, "Socket", "ErrorRetry", 5));
  c.error_interval_ms = Ms(Read(lookup, "Socket", "ErrorRetryInterval", 1));
  c.use_retry = static_cast<DWORD>(Read(lookup, "Socket", "UseRetry", 2));
  c.use_interval_ms = Ms(Read(lookup, "Socket", "UseRetryInterval", 120));
  c.recv_limit_s = Seconds(Read(lookup, "Socket", "RecvTimeLimit", 30));
  c.evt_recv_s = Seconds(Read(Lookup::kServiceOnly, "Time", "EvtRecv", 0));
  // [EventInfo] Listen takes precedence over [Socket] Listen. Both come from TVOPSVC.INI, whatever
  // lookup says.
  long listen = HasKey(OpsvcIniPath(), "EventInfo", "Listen") ? IniLong(OpsvcIniPath(), "EventInfo", "Listen", 10)
                                                              : IniLong(OpsvcIniPath(), "Socket", "Listen", 10);
  // Kept within 1 to 200: 0 becomes 1, 500 becomes 200.
  c.listen = static_cast<DWORD>(listen < 1 ? 1 : listen > 200 ? 200 : listen);
  c.api_retry = static_cast<DWORD>(Read(lookup, "Win32API", "APIRetry", 2));
  c.api_interval_ms = Ms(Read(lookup, "Win32API", "APIRetryInterval", 1));
  Trace("MAN", false, "config retry %u/%u use %u/%u recv %u evtrecv %u listen %u api %u/%u", c.error_retry,
        c.error_interval_ms, c.use_retry, c.use_interval_ms, c.recv_limit_s, c.evt_recv_s, c.listen, c.api_retry,
        c.api_interval_ms);
  return c;
}

WORD RelayPort() {
  // The default 0 lies outside the accepted range, so an absent key and a bad one such as 70000
  // both end at the service lookup.
  long port = Read(Lookup::kSuiteFirst, "EventInfo", "Port", 0);
  if (port > 0 && port < 65536) return static_cast<WORD>(port);
  return platform::ServicePort(platform::kEvRelayService, platform::kEvRelayFallbackPort);
}

bool ReadSysSwitch() { return platform::EqualsNoCase(IniText("EventInfo", "SYS", "OFF"), "ON"); }

DWORD ReadSave() {
  long v = IniLong(OpsvcIniPath(), "EventInfo", "Save", common::kEventRecordDefaultSave);
  // Zero or less means 1, not the default, which applies only when no number can be read. The
  // limits are checked while the value is still signed.
  if (v <= 0) return 1;
  if (v > static_cast<long>(common::kEventRecordMaxSave)) return common::kEventRecordMaxSave;
  return static_cast<DWORD>(v);
}

DWORD ReadReturnCode() {
  long v = IniLong(OpsvcIniPath(), "EventInfo", "ReturnCode", 1);
  return v == 0 ? 0u : 1u;
}

bool ReadMachineCheck() { return platform::EqualsNoCase(IniText("EventInfo", "MachineCheck", "OFF"), "ON"); }

DWORD ReadQueueLimit() {
  long v = IniLong(OpsvcIniPath(), "EventInfo", "QueueLimit", 1024);
  return static_cast<DWORD>(v < 16 ? 16 : v > 100000 ? 100000 : v);
}

bool IsServiceAccount(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool IsServiceAccountName(const std::string& user) {
  // Keeps an empty name from matching, should the account's own name come back empty.
  if (user.empty()) return false;
  return platform::EqualsNoCase(user, "root") || platform::EqualsNoCase(user, platform::UserNameOf(::geteuid()));
}

void Report(WORD type, DWORD id, std::vector<std::string> strings) {
  // Must come before the pointers are collected, since inserting can move the strings. The
  // by-value parameter keeps the caller's list unchanged.
  strings.insert(strings.begin(), "イベント中継");
  std::vector<const char*> p;
  p.reserve(strings.size());
  for (const auto& s : strings) p.push_back(s.c_str());
  TavReportEvent(nullptr, type, id, static_cast<TAVO_WORD>(p.size()), p.data(), 0, nullptr);
}

}  // namespace evrelay
