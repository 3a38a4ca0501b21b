/*
 * Reads and writes the console's ini file and parses its command line. Load fills the settings,
 * SaveEnv writes the log and filter values, and SaveAtExit writes the layout and servers. The
 * server list is one string of formatted elements with its length in a key of its own; Load sizes
 * its buffer by that length, so the two keys must agree.
 */
#include "evconsole/core/settings.h"

#include <algorithm>
#include <ctime>

#include "boxes/tvevform/tvevform.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace evconsole {
namespace {
std::string Text(const char* section, const char* key, const char* def, std::size_t keep, const std::string& file) {
  // One byte more than keep for the closing zero; a longer value is cut to keep bytes.
  std::vector<char> buf(keep + 1, '\0');
  platform::GetPrivateProfileString(section, key, def, buf.data(), platform::DWORD(buf.size()), file.c_str());
  return buf.data();
}
std::uint32_t Number(const char* section, const char* key, std::uint32_t def, const std::string& file) {
  return platform::GetPrivateProfileInt(section, key, int(def), file.c_str());
}
bool Put(const char* section, const char* key, long long v, const std::string& file) {
  return platform::WritePrivateProfileString(section, key, std::to_string(v).c_str(), file.c_str()) != 0;
}
}  // namespace

// Missing keys take the defaults given here. False means the server list could not be split; the
// other values are already set by then.
bool ConsoleSettings::Load(const std::string& file) {
  version = Text("Global", "Version", "1.0", 10, file);
  application = Text("Global", "ApliName", "イベントドリブン", 256, file);
  update_log = Number("Env", "UpdateLog", 1, file);
  log_row_max = Number("Env", "LogRowMax", 100, file);
  log_interval_ms = Number("Env", "UpdLogInterval", 20000, file);
  keep_alive_ms = Number("Env", "ContEditInterval", 30000, file);
  log_filter = Number("Env", "LogFilter", 0, file);
  log_filter_date = Number("Env", "LogFilterDate", 0, file);
  // A missing or zero date becomes the present time.
  if (log_filter_date == 0) log_filter_date = std::int64_t(std::time(nullptr));
  log_low = Number("Env", "LogFilRetVal1", 0, file);
  log_high = Number("Env", "LogFilRetVal2", 0, file);
  log_hex = Number("Env", "LogFilRetValHex", 0, file);
  tool_bar = Number("Env", "ToolBar", 1, file);
  status_bar = Number("Env", "StatusBar", 1, file);
  disp_name = Number("Env", "DispName", 1, file);
  trace = int(Number("Trace", "Trace", 0, file));
  const char* keys[] = {"WndLeft", "WndTop", "WndRight", "WndBottom"};
  for (int i = 0; i < 4; ++i) window[i] = int(Number("Window", keys[i], 0, file));
  tree_cx = int(Number("Window", "TreeViewCx", 0, file));
  tree_cy = int(Number("Window", "TreeViewCy", 0, file));
  for (int i = 0; i < 4; ++i)
    log_columns[i] = int(Number("Window", ("LogViewCol" + std::to_string(i + 1)).c_str(), 0, file));
  before_server = Text("Env", "BeforeServer", "", 15, file);
  servers.clear();
  const std::uint32_t len = Number("Env", "ServerListLen", 0, file);
  if (len == 0) return true;
  std::string list = Text("Env", "ServerList", "", len, file);
  // The loop ends because CutElement takes each element off list; an empty element also ends it,
  // without an error.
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
  // Stops at the first write that fails.
  if (!Put("Env", "UpdateLog", update_log, file) || !Put("Env", "LogRowMax", log_row_max, file)) return false;
  // The interval is written only while automatic update is on; otherwise the file keeps its
  // earlier one.
  if (update_log != 0 && !Put("Env", "UpdLogInterval", log_interval_ms, file)) return false;
  if (!Put("Env", "LogFilter", log_filter, file)) return false;
  // Filter values are written only for the bits that are set: 8 stands for the date, 1 for the
  // exit values. A filter of 9 writes both groups and 0 writes neither, leaving the old entries in
  // the file.
  if ((log_filter & 8) && !Put("Env", "LogFilterDate", log_filter_date, file)) return false;
  if (log_filter & 1)
    return Put("Env", "LogFilRetVal1", log_low, file) && Put("Env", "LogFilRetVal2", log_high, file) &&
           Put("Env", "LogFilRetValHex", log_hex, file);
  return true;
}

void ConsoleSettings::SaveAtExit(const std::string& file, const std::string& connected) const {
  Put("Env", "ToolBar", tool_bar, file);
  Put("Env", "StatusBar", status_bar, file);
  Put("Env", "DispName", disp_name, file);
  // Without a connection the earlier server name stays, to be offered next time.
  if (!connected.empty()) platform::WritePrivateProfileString("Env", "BeforeServer", connected.c_str(), file.c_str());
  std::string list;
  // The whole list is built before either key is written, so an element that cannot be formatted
  // leaves the old length and list as a matching pair.
  for (const std::string& s : servers)
    if (!tvevform::FormatElem(list, s)) return;
  Put("Env", "ServerListLen", long(list.size()), file);
  platform::WritePrivateProfileString("Env", "ServerList", list.c_str(), file.c_str());
  const char* keys[] = {"WndLeft", "WndTop", "WndRight", "WndBottom"};
  for (int i = 0; i < 4; ++i) Put("Window", keys[i], window[i], file);
  Put("Window", "TreeViewCx", tree_cx, file);
  Put("Window", "TreeViewCy", tree_cy, file);
  for (int i = 0; i < 4; ++i) Put("Window", ("LogViewCol" + std::to_string(i + 1)).c_str(), log_columns[i], file);
}

void ConsoleSettings::AddServer(const std::string& name) {
  // The comparison heeds case, so names differing only in case are both kept.
  if (std::find(servers.begin(), servers.end(), name) == servers.end()) servers.push_back(name);
}

// Takes "-SERVER name" or "/server name", in either case; when repeated, the last name counts. No
// arguments give true with an empty name. After false, *server may still hold the name of an
// earlier pair.
bool ParseArguments(const std::vector<std::string>& args, std::string* server) {
  server->clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/') || platform::UpperAscii(a.substr(1)) != "SERVER") return false;
    // Steps on to the name, so that the loop's own increment reaches the next option; an option
    // without a name is refused.
    if (++i == args.size()) return false;
    *server = platform::UpperAscii(platform::CutToBytes(args[i], 15));
  }
  return true;
}

}  // namespace evconsole
