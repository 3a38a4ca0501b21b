/*
 * Moves the console's settings between ConsoleSettings and an ini file, and reads a server name
 * from the command line. Load fills the fields, with a default where a key is missing. Two
 * separate savers write back: one the logging choices, the other the view state and server list at
 * exit. The list is stored as one string beside its length, and Load needs both.
 */
#include "gui/tvevconsole/core/settings.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "libs/tvevform/tvevform.h"
#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace evconsole {

bool ConsoleSettings::Load(const std::string& file) {
  const platform::gui::SettingsBinder ini(file);
  version = ini.Text("Global", "Version", "1.0", 10);
  application = ini.Text("Global", "ApliName", "イベントドリブン", 256);
  update_log = ini.Number("Env", "UpdateLog", 1);
  log_row_max = ini.Number("Env", "LogRowMax", 100);
  log_interval_ms = ini.Number("Env", "UpdLogInterval", 20000);
  keep_alive_ms = ini.Number("Env", "ContEditInterval", 30000);
  log_filter = ini.Number("Env", "LogFilter", 0);
  // Only a missing date means the time the console starts; a stored 0 is
  // 1970-01-01 00:00.
  if (ini.Text("Env", "LogFilterDate", "", 11).empty()) log_filter_date = std::int64_t(std::time(nullptr));
  else log_filter_date = ini.Number("Env", "LogFilterDate", 0);
  log_low = ini.Number("Env", "LogFilRetVal1", 0);
  log_high = ini.Number("Env", "LogFilRetVal2", 0);
  log_hex = ini.Number("Env", "LogFilRetValHex", 0);
  tool_bar = ini.Number("Env", "ToolBar", 1);
  status_bar = ini.Number("Env", "StatusBar", 1);
  disp_name = ini.Number("Env", "DispName", 1);
  trace = int(ini.Number("Trace", "Trace", 0));
  const char* keys[] = {"WndLeft", "WndTop", "WndRight", "WndBottom"};
  for (int i = 0; i < 4; ++i) window[i] = int(ini.Number("Window", keys[i], 0));
  tree_cx = int(ini.Number("Window", "TreeViewCx", 0));
  tree_cy = int(ini.Number("Window", "TreeViewCy", 0));
  for (int i = 0; i < 4; ++i)
    log_columns[i] = int(ini.Number("Window", ("LogViewCol" + std::to_string(i + 1)).c_str(), 0));
  before_server = ini.Text("Env", "BeforeServer", "", 15);
  // A second Load replaces the list instead of adding to it.
  servers.clear();
  const std::uint32_t len = ini.Number("Env", "ServerListLen", 0);
  if (len == 0) return true;
  // The value cannot be longer than the file that holds it: a length
  // beyond it (a hand edit, a torn write) reads what is there rather than
  // asking for a buffer of that size.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  // A stored length of 5000 in a 600-byte file asks for 600; if the file's size cannot be read,
  // the limit passed is 0.
  std::string list = ini.Text("Env", "ServerList", "", ec ? 0 : std::size_t(std::min<std::uintmax_t>(len, size)));
  // Each pass cuts one element off the list. An empty name ends the reading; a failed cut returns
  // false with the earlier names and the other fields already set.
  while (!list.empty()) {
    std::string element;
    if (!tvevform::CutElement(element, list)) return false;
    element = tvevform::UnquoteElement(element);
    if (element.empty()) break;
    servers.push_back(element);
  }
  return true;
}

bool ConsoleSettings::SaveEnv(const std::string& file) const {
  const platform::gui::SettingsBinder ini(file);
  // Stops at the first write that fails.
  if (!ini.Put("Env", "UpdateLog", update_log) || !ini.Put("Env", "LogRowMax", log_row_max)) return false;
  // With updating off, the interval already in the file stays for later.
  if (update_log != 0 && !ini.Put("Env", "UpdLogInterval", log_interval_ms)) return false;
  if (!ini.Put("Env", "LogFilter", log_filter)) return false;
  // Bit 8 of log_filter goes with the date, bit 1 with the return value range: 9 writes both, 8
  // the date alone, 0 neither. Keys not written keep their old values.
  if ((log_filter & 8) && !ini.Put("Env", "LogFilterDate", log_filter_date)) return false;
  if (log_filter & 1)
    return ini.Put("Env", "LogFilRetVal1", log_low) && ini.Put("Env", "LogFilRetVal2", log_high) &&
           ini.Put("Env", "LogFilRetValHex", log_hex);
  return true;
}

void ConsoleSettings::SaveAtExit(const std::string& file, const std::string& connected) const {
  const platform::gui::SettingsBinder ini(file);
  ini.Put("Env", "ToolBar", tool_bar);
  ini.Put("Env", "StatusBar", status_bar);
  ini.Put("Env", "DispName", disp_name);
  if (!connected.empty()) ini.Put("Env", "BeforeServer", std::string_view(connected));
  std::string list;
  // The whole list is built before its keys are written, so a name that cannot be formatted leaves
  // the stored list and length as they were.
  for (const std::string& s : servers)
    if (!tvevform::FormatElem(list, s)) return;
  // With no servers this writes 0, which makes Load skip the list.
  ini.Put("Env", "ServerListLen", long(list.size()));
  ini.Put("Env", "ServerList", std::string_view(list));
  const char* keys[] = {"WndLeft", "WndTop", "WndRight", "WndBottom"};
  for (int i = 0; i < 4; ++i) ini.Put("Window", keys[i], window[i]);
  ini.Put("Window", "TreeViewCx", tree_cx);
  ini.Put("Window", "TreeViewCy", tree_cy);
  for (int i = 0; i < 4; ++i) ini.Put("Window", ("LogViewCol" + std::to_string(i + 1)).c_str(), log_columns[i]);
}

void ConsoleSettings::AddServer(const std::string& name) {
  if (std::find(servers.begin(), servers.end(), name) == servers.end()) servers.push_back(name);
}

// The loop steps onto the name itself, so a name may begin with '-'. No arguments give true and an
// empty name; -SERVER abc -x gives false with ABC left in server.
bool ParseArguments(const std::vector<std::string>& args, std::string* server) {
  server->clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/') || platform::UpperAscii(a.substr(1)) != "SERVER") return false;
    if (++i == args.size()) return false;
    *server = platform::UpperAscii(platform::CutToBytes(args[i], 15));
  }
  return true;
}

}  // namespace evconsole
