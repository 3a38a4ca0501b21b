/*
 * Loads the monitor's settings from two INI files in the program folder and writes back those that
 * can change while it runs. LoadSettings gives every key a default and replaces unusable numbers,
 * so callers need not test for missing files. SaveSettings writes to tavowatch.ini alone and
 * leaves the keys of TAVO.INI untouched.
 */
#include "monitor/core/settings.h"

#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

std::string Read(const char* section, const char* key, const char* def, const std::string& file) {
  char buf[256] = {};
  platform::GetPrivateProfileString(section, key, def, buf, sizeof buf, file.c_str());
  return buf;
}
// Looks at the first character only: "1" and "10" are true, while an empty value or "yes" is
// false.
bool Flag(const char* key, const char* def, const std::string& file) {
  return Read("ENV", key, def, file).substr(0, 1) == "1";
}
// Text that is no number, or one too large for int, throws in stoi and gives def. Trailing text is
// ignored, so "30s" is 30.
int Number(const std::string& s, int def) {
  try {
    return s.empty() ? def : std::stoi(s);
  } catch (...) {
    return def;
  }
}

}  // namespace

MonitorSettings LoadSettings(const std::string& folder, const std::string& server_switch) {
  MonitorSettings s;
  // Folder paths too long for the files' names leave every key at its default.
  const bool usable = folder.size() < 243;
  // The limit of 242 characters leaves room for the 13 of "tavowatch.ini", 255 in all.
  const std::string suite = usable ? folder + "TAVO.INI" : folder + "?";
  const std::string watch = usable ? folder + "tavowatch.ini" : folder + "?";
  char name[16] = {};
  platform::GetPrivateProfileString("Control", "SERVER_NAME", "", name, sizeof name, suite.c_str());
  s.rights_server = platform::UpperAscii(name);
  // The switch replaces the monitored server only; rights_server keeps the name from the file.
  s.server = server_switch.empty() ? s.rights_server : platform::UpperAscii(server_switch);
  // Kept in units of five seconds: 60 gives 12 ticks, which timeout_ms() turns into 60000. Values
  // from 1 to 4 divide to 0 and so become 12 as well.
  const int timeout = Number(Read("ENV", "TimeOut", "60", suite), 60) / 5;
  s.timeout_ticks = timeout <= 0 ? 12 : timeout;
  const int retry = Number(Read("ENV", "Retry", "5", suite), 5);
  s.busy_retries = retry <= 0 ? 5 : retry;

  // Here only a leading "0" switches off, so an empty value leaves the bar on, unlike with Flag.
  s.tool_bar = Read("ENV", "ToolBar", "1", watch).substr(0, 1) != "0";
  s.status_bar = Flag("StatBar", "1", watch);
  s.run_dir = Flag("RunDir", "1", watch);
  s.run_mac = Flag("RunMac", "0", watch);
  // Must follow the choice of s.server, which is its default.
  s.mac_name = platform::UpperAscii(Read("ENV", "MacName", s.server.c_str(), watch));
  s.auto_update = Flag("UpdateMode", "0", watch);
  s.auto_sec = Number(Read("ENV", "AutoSec", "30", watch), 30);
  if (s.auto_sec <= 0) s.auto_sec = 30;
  s.start_day_mode = Flag("StartDayMode", "0", watch);
  s.start_day = Number(Read("ENV", "StartDay", "0", watch), 0);
  if (s.start_day < 0) s.start_day = 0;
  s.auto_reconnect = Read("CONNECT", "Auto", "1", watch).substr(0, 1) != "0";
  s.reconnect_retries = Number(Read("CONNECT", "Retry", "5", watch), 5);
  s.reconnect_sec = Number(Read("CONNECT", "Interval", "10", watch), 10);
  if (s.reconnect_sec <= 0) s.reconnect_sec = 10;
  s.job_columns = Read("Layout", "JobColumns", "", watch);
  s.queue_columns = Read("Layout", "QueueColumns", "", watch);
  return s;
}

bool SaveSettings(const std::string& folder, const MonitorSettings& s) {
  if (folder.size() >= 243) return false;
  const std::string watch = folder + "tavowatch.ini";
  auto put = [&](const char* sec, const char* key, const std::string& v) {
    return platform::WritePrivateProfileString(sec, key, v.c_str(), watch.c_str()) != 0;
  };
  bool ok = put("ENV", "ToolBar", s.tool_bar ? "1" : "0");
  // put stands before ok, so the remaining keys are still written after one fails, and the result
  // is true only if all succeeded.
  ok = put("ENV", "StatBar", s.status_bar ? "1" : "0") && ok;
  ok = put("ENV", "UpdateMode", s.auto_update ? "1" : "0") && ok;
  ok = put("ENV", "AutoSec", std::to_string(s.auto_sec)) && ok;
  ok = put("ENV", "StartDayMode", s.start_day_mode ? "1" : "0") && ok;
  ok = put("ENV", "StartDay", std::to_string(s.start_day)) && ok;
  ok = put("Layout", "JobColumns", s.job_columns) && ok;
  ok = put("Layout", "QueueColumns", s.queue_columns) && ok;
  return ok;
}

}  // namespace monitor
