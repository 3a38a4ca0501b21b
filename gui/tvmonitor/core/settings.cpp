/*
 * Turns TAVO.INI and tavowatch.ini into one MonitorSettings and writes part of it back.
 * LoadSettings takes each key as text with a default, then converts it, so an odd value ends as a
 * default or a limit instead of stopping the start; problems with tavowatch.ini or its columns are
 * collected as message numbers in the result. The order inside it matters: the server is settled
 * before the key that defaults to it, and the file is probed before the column sets are judged.
 * SaveSettings writes only the bars, polling, start day, columns and window places.
 */
#include "gui/tvmonitor/core/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/gui/command_line.h"
#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

// The leading number of a text as the settings file's integer reads take
// it: 0 when the text does not begin with one.
int LeadingNumber(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  // Either sign is consumed here, so "+5" reads as 5, while only a minus negates the result.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long long v = 0;
  // The bound on v stops the loop at nine significant digits, so the result fits an int:
  // "1234567890" gives 123456789.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000; ++i) v = v * 10 + (s[i] - '0');
  return static_cast<int>(negative ? -v : v);
}
// Unlike LeadingNumber, text without a number gives def, as does a number outside int, because
// std::stoi throws for both. Trailing text is ignored: "12abc" gives 12.
int Number(const std::string& s, int def) {
  try {
    return s.empty() ? def : std::stoi(s);
  } catch (...) {
    return def;
  }
}

// The program folder is used for its files while its path, without the
// separator it ends in, is shorter than 243 bytes.
bool FolderUsable(const std::string& folder) {
  // One trailing separator is not counted: 243 bytes including it still pass, 243 without it do
  // not. An empty folder passes too and leaves bare file names.
  const bool ends = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  return folder.size() - (ends ? 1 : 0) < 243;
}

}  // namespace

std::string ServerOfCommandLine(int argc, const char* const* argv) {
  return platform::gui::ServerOfCommandLine(argc, argv);
}

MonitorSettings LoadSettings(const std::string& folder, const std::string& server_switch) {
  MonitorSettings s;
  // Folder paths too long for the files' names leave every key at its default.
  const bool usable = FolderUsable(folder);
  const std::string suite = usable ? folder + "TAVO.INI" : folder + "?";
  const std::string watch = usable ? folder + "tavowatch.ini" : folder + "?";
  const platform::gui::SettingsBinder suite_ini(suite), watch_ini(watch);
  // An [ENV] switch: on when its text begins with 1.
  auto flag = [&](const char* key, const char* def) {
    return watch_ini.Text("ENV", key, def, 255).substr(0, 1) == "1";
  };
  s.rights_server = platform::UpperAscii(suite_ini.Text("Control", "SERVER_NAME", "", 15));
  // -SERVER names at most 16 characters.
  const std::string named = platform::UpperAscii(server_switch).substr(0, 16);
  // The switch wins over SERVER_NAME for the monitored server, while rights_server keeps
  // SERVER_NAME in either case.
  s.server = named.empty() ? s.rights_server : named;
  // Seconds become ticks of five seconds, rounded down, and timeout_ms() multiplies them back: 62
  // gives 12 ticks, or 60000 ms. Anything below 5, negatives included, comes out at zero or less
  // and gets the 12 ticks of the default.
  const int timeout = Number(suite_ini.Text("ENV", "TimeOut", "60", 255), 60) / 5;
  s.timeout_ticks = timeout <= 0 ? 12 : timeout;
  const int retry = Number(suite_ini.Text("ENV", "Retry", "5", 255), 5);
  s.busy_retries = retry <= 0 ? 5 : retry;

  // The test is the reverse of flag(): whatever does not begin with 0 shows the tool bar, so "ON"
  // shows it here but would hide the status bar below.
  s.tool_bar = watch_ini.Text("ENV", "ToolBar", "1", 255).substr(0, 1) != "0";
  s.status_bar = flag("StatBar", "1");
  s.run_dir = flag("RunDir", "1");
  s.run_mac = flag("RunMac", "0");
  // The default is the monitored server, so s.server has to be set before this line.
  s.mac_name = platform::UpperAscii(watch_ini.Text("ENV", "MacName", s.server.c_str(), 255));
  s.auto_update = flag("UpdateMode", "0");
  // A value that is not a number reads as 0.
  s.auto_sec = std::max(0, LeadingNumber(watch_ini.Text("ENV", "AutoSec", "30", 255)));
  s.start_day_mode = flag("StartDayMode", "0");
  s.start_day = Number(watch_ini.Text("ENV", "StartDay", "0", 255), 0);
  if (s.start_day < 0) s.start_day = 0;
  s.watch_file = watch;
  s.server_switch = named;
  s.folder = usable ? folder : std::string();
  bool defaults = false;
  {
    // Opened only to learn whether the file can be read. O_NONBLOCK keeps the start from hanging
    // if the name belongs to a FIFO without a writer.
    const int fd = ::open(watch.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      s.messages.push_back(errno == EACCES || errno == EPERM ? 11 : 12);
      defaults = true;
      // The defaults' start writes ThrowDef for the next start.
      if (usable) watch_ini.Put("Env", "ThrowDef", "ON");
    } else {
      ::close(fd);
    }
  }
  auto first = [&](const char* sec, const char* key, const char* def) {
    return watch_ini.Text(sec, key, def, 255).substr(0, 1) == "1";
  };
  // The whole value must be ON, in any case; "1" counts as off. A missing key reads as "" and is
  // off too, so auto_reconnect ends false without its key although the struct starts it at true.
  auto on = [&](const char* sec, const char* key) {
    return platform::EqualsNoCase(watch_ini.Text(sec, key, "", 255), "ON");
  };
  s.auto_reconnect = on("CONNECT", "Auto");
  const int retries = Number(watch_ini.Text("CONNECT", "RetryCount", "5", 255), 5);
  // Out of range means the default here, not the nearest limit: 70000 gives 5. Zero retries are
  // accepted, whereas an interval of 0 below becomes 10.
  s.reconnect_retries = retries < 0 || retries > 65535 ? 5 : retries;
  const int interval = Number(watch_ini.Text("CONNECT", "RetryInterval", "10", 255), 10);
  s.reconnect_sec = interval <= 0 || interval > 65535 ? 10 : interval;
  // Clamped to the nearest limit, so 12 gives 9 and -1 gives 0; OrgTime below is held to 0 to 23
  // in the same way.
  s.update_color = std::max(0, std::min(9, Number(watch_ini.Text("ENV", "UpdateColor", "0", 255), 0)));
  s.update_type = Number(watch_ini.Text("ENV", "UpdateType", "0", 255), 0);
  s.detail_nest = first("ENV", "DetailNest", "0");
  s.org_time_mode = first("ENV", "OrgTimeMode", "0");
  s.org_time = std::max(0, std::min(23, Number(watch_ini.Text("ENV", "OrgTime", "0", 255), 0)));
  s.ruler_type = Number(watch_ini.Text("ENV", "RulerType", "0", 255), 0);
  s.edit_sel = first("ENV", "EditSel", "0");
  s.edit = watch_ini.Text("ENV", "Edit", "", 255);
  s.job_nest = first("ENV", "JobNest", "1");
  // Only a first character '0' (or no key, which reads "0") forbids the
  // hidden-job mode; an empty value allows it.
  s.ex_use = watch_ini.Text("VEXO", "ExUse", "0", 255).substr(0, 1) != "0";
  // ExUse gates this key: with ExUse=0, vexo=1 has no effect.
  s.vexo = s.ex_use && first("VEXO", "vexo", "0");
  s.file_path = watch_ini.Text("VEXO", "FilePath", "", 255);
  if (s.file_path.empty()) s.file_path = "TAVSOUT";
  s.trace = on("Debug", "Trace");
  const int trace2 = Number(watch_ini.Text("Debug", "Trace2", "0", 255), 0);
  // Negatives are turned to 0 before the cast, since -1 as unsigned would become a huge value.
  s.trace2 = trace2 > 0 ? static_cast<unsigned>(std::min(trace2, 1000000)) : 0;
  s.pipe_dat_trace = on("Debug", "PipeDatTrace");
  s.pipe_err_trace = on("Debug", "PipeErrTrace");
  s.elaps_get_job_info = Number(watch_ini.Text("ENV_DEF", "ElapsGetJobInfo", "0", 255), 0);
  s.elaps_jfrm_paint = Number(watch_ini.Text("ENV_DEF", "ElapsJFrmPaint", "1", 255), 1);
  s.draw_progress = Number(watch_ini.Text("ENV_DEF", "DrawProgress", "1", 255), 1);
  // Written just now by a start on defaults, it takes effect at the next.
  s.throw_def = !defaults && on("Env", "ThrowDef");
  s.alternative_viewer =
      platform::EqualsNoCase(watch_ini.Text("Env", "TvjexeName", "TVNETWATCH.exe", 255), "TVNETSTATUS.EXE");
  s.restart_test = on("Test", "TavoWatchRun");
  s.font_face = watch_ini.Text("FONT", "FaceName", "", 255);
  s.font_height = Number(watch_ini.Text("FONT", "Height", "0", 255), 0);
  s.font_weight = Number(watch_ini.Text("FONT", "Weight", "0", 255), 0);
  // For the font switches any nonzero number is on, so 2 works here although the switches that
  // look for a leading 1 would refuse it.
  s.font_italic = Number(watch_ini.Text("FONT", "Italic", "0", 255), 0) != 0;
  s.font_underline = Number(watch_ini.Text("FONT", "Underline", "0", 255), 0) != 0;
  s.font_strike_out = Number(watch_ini.Text("FONT", "StrikeOut", "0", 255), 0) != 0;
  const int max_name = Number(watch_ini.Text("Dsplay_Max", "MaxJobName", "32", 255), 32);
  // Held to 1 to 256, so 0 gives 1 and 1000 gives 256.
  s.max_job_name = std::max(1, std::min(256, max_name));
  bool bad = false;
  // Each list reports into its own flag, so the second read cannot overwrite what the first one
  // found. Either flag leads to the same single message 13.
  s.job_set = ReadColumns(watch, ListType::Jobs, &bad);
  bool bad_q = false;
  s.queue_set = ReadColumns(watch, ListType::Queue, &bad_q);
  // A missing file gives the defaults without a column message.
  if ((bad || bad_q) && s.messages.empty()) s.messages.push_back(13);
  // Window places and column layouts are carried as plain text from here on; they are not parsed
  // or checked in this function.
  s.main_window = watch_ini.Text("WinSize", "MainWindow", "", 255);
  s.top_window = watch_ini.Text("WinSize", "TopWindow", "", 255);
  s.top_window_q = watch_ini.Text("WinSizeQ", "TopWindow", "", 255);
  s.job_columns = watch_ini.Text("Layout", "JobColumns", "", 255);
  s.queue_columns = watch_ini.Text("Layout", "QueueColumns", "", 255);
  return s;
}

// Returns false when the folder path is too long, before anything is written, or when at least one
// write failed.
bool SaveSettings(const std::string& folder, const MonitorSettings& s) {
  if (!FolderUsable(folder)) return false;
  const std::string watch = folder + "tavowatch.ini";
  const platform::gui::SettingsBinder ini(watch);
  auto put = [&](const char* sec, const char* key, const std::string& v) { return ini.Put(sec, key, v); };
  bool ok = put("ENV", "ToolBar", s.tool_bar ? "1" : "0");
  // The write stands before "&& ok" so that it runs even after an earlier failure; the other way
  // round, the first failed key would keep all later ones from being saved.
  ok = put("ENV", "StatBar", s.status_bar ? "1" : "0") && ok;
  ok = put("ENV", "UpdateMode", s.auto_update ? "1" : "0") && ok;
  ok = put("ENV", "AutoSec", std::to_string(s.auto_sec)) && ok;
  ok = put("ENV", "StartDayMode", s.start_day_mode ? "1" : "0") && ok;
  ok = put("ENV", "StartDay", std::to_string(s.start_day)) && ok;
  ok = put("Layout", "JobColumns", s.job_columns) && ok;
  ok = put("Layout", "QueueColumns", s.queue_columns) && ok;
  ok = WriteColumns(watch, ListType::Jobs, s.job_set) && ok;
  ok = WriteColumns(watch, ListType::Queue, s.queue_set) && ok;
  // An empty window place means none is known, so the key is skipped and a place stored earlier is
  // not blanked. The layout texts above are written even when empty.
  if (!s.main_window.empty()) ok = put("WinSize", "MainWindow", s.main_window) && ok;
  if (!s.top_window.empty()) ok = put("WinSize", "TopWindow", s.top_window) && ok;
  if (!s.top_window_q.empty()) ok = put("WinSizeQ", "TopWindow", s.top_window_q) && ok;
  return ok;
}

}  // namespace monitor
