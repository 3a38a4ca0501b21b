/*
 * Reads the menu's settings from two ini files, writes back the part that changes in use, and
 * splits the command line. Loading goes from the limits to the values they bound, so that order
 * must be kept. A value that is missing or out of range falls back to a default instead of
 * failing, and loading reports no errors. Writing does report them, but carries on after a failed
 * key.
 */
#include "panel/core/panel_settings.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace panel {
namespace {

// An absent and an empty key both give def. Text that does not begin with a number gives 0, not
// def, because atoi does.
int Int(const char* section, const char* key, int def, const std::string& file) {
  char buf[64] = {};
  platform::GetPrivateProfileString(section, key, "", buf, sizeof buf, file.c_str());
  if (buf[0] == '\0') return def;
  return std::atoi(buf);
}

// The limits in l must be loaded already. The odd spelling of the "Botton" keys is part of the
// file format and has to match the names in WriteExitSettings.
void ReadEnv(const char* section, const PanelLimits& l, const std::string& file, PanelEnv* e) {
  e->tool_bar = Int(section, "ToolBar", 1, file);
  e->status_bar = Int(section, "StatusBar", 1, file);
  e->exe_info = Int(section, "ExeInfo", 1, file);
  // An out-of-range size is replaced, not clamped: with a maximum of 200, an entry of 500 gives
  // 100.
  e->size_tate = Bounded(Int(section, "BottonSize_tate", 100, file), l.size_tate_min, l.size_tate_max, 100);
  e->size_yoko = Bounded(Int(section, "BottonSize_yoko", 100, file), l.size_yoko_min, l.size_yoko_max, 100);
  e->stance_tate = Bounded(Int(section, "BottonStance_tate", 32, file), l.stance_tate_min, l.stance_tate_max, 32);
  e->stance_yoko = Bounded(Int(section, "BottonStance_yoko", 32, file), l.stance_yoko_min, l.stance_yoko_max, 32);
  e->title = Int(section, "Title", 1, file);
  e->red = Bounded(Int(section, "Red", 255, file), 0, 255, 255);
  e->green = Bounded(Int(section, "Green", 255, file), 0, 255, 255);
  e->blue = Bounded(Int(section, "Blue", 255, file), 0, 255, 255);
}

int Abs(int v) { return v < 0 ? -v : v; }

bool Write(const char* section, const char* key, long value, const std::string& file) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld", value);
  return platform::WritePrivateProfileString(section, key, buf, file.c_str()) != 0;
}

constexpr char kRecentSection[] = "Recent File List";

// Slots count from 0 but keys from 1, so slot 0 is "File1".
std::string RecentKey(int i) { return "File" + std::to_string(i + 1); }

}  // namespace

// Moves path to the front without duplicates: adding c to a, b, c gives c, a, b. The comparison is
// exact, including case. path must not refer to an element of the list itself, because the erase
// shifts the elements before the insert reads it.
void AddRecentFile(std::vector<std::string>* recent, const std::string& path) {
  if (path.empty()) return;
  std::erase(*recent, path);
  recent->insert(recent->begin(), path);
  if (recent->size() > static_cast<std::size_t>(kRecentFiles)) recent->resize(kRecentFiles);
}

// Both ends belong to the range. The fallback is returned as given, without a check against min
// and max.
int Bounded(int value, int min, int max, int fallback) {
  return value < min || value > max ? fallback : value;
}

PanelSettings LoadSettings(const std::string& folder) {
  PanelSettings s;
  s.folder = folder;
  if (!s.folder.empty() && s.folder.back() != '/') s.folder += '/';
  const std::string f = s.panel_ini();
  PanelLimits& l = s.limits;
  l.button_num_max = Int("ENV_max_mini", "ButtonNum_MAX", 40, f);
  if (l.button_num_max <= 0) l.button_num_max = 40;
  // Too large a number is cut to the cap, whereas zero or a negative one has just become 40.
  if (l.button_num_max > kButtonNumCap) l.button_num_max = kButtonNumCap;
  l.size_tate_max = Int("ENV_max_mini", "BottonSize_tate_MAX", 200, f);
  l.size_yoko_max = Int("ENV_max_mini", "BottonSize_yoko_MAX", 200, f);
  l.stance_tate_max = Int("ENV_max_mini", "BottonStance_tate_MAX", 400, f);
  l.stance_yoko_max = Int("ENV_max_mini", "BottonStance_yoko_MAX", 400, f);
  l.size_tate_min = Int("ENV_max_mini", "BottonSize_tate_MINI", 34, f);
  l.size_yoko_min = Int("ENV_max_mini", "BottonSize_yoko_MINI", 34, f);
  // A button must hold the icon and a border on either side, so a smaller minimum from the file is
  // raised to that.
  if (l.size_tate_min < 2 * kBorder + kIconSide) l.size_tate_min = 2 * kBorder + kIconSide;
  if (l.size_yoko_min < 2 * kBorder + kIconSide) l.size_yoko_min = 2 * kBorder + kIconSide;
  // These keys end in _MIN while the size keys above end in _MINI; both spellings are what the
  // file is searched for.
  l.stance_tate_min = Int("ENV_max_mini", "BottonStance_tate_MIN", 0, f);
  l.stance_yoko_min = Int("ENV_max_mini", "BottonStance_yoko_MIN", 0, f);
  l.file_nest_max = Int("ENV_max_mini", "FileNest_MAX", 8, f);
  if (l.file_nest_max < 1) l.file_nest_max = 8;
  // Both sections pass through the same limits: ENV_INT fills the defaults, ENV the values in use,
  // which are the ones written back on exit.
  ReadEnv("ENV_INT", l, f, &s.env_default);
  ReadEnv("ENV", l, f, &s.env);
  s.main_menu_move_info = Int("ENV", "MainMenuMoveInfo", 0, f) != 0;
  PanelOptions& o = s.options;
  o.online = Int("Option", "Online", 1, f) != 0;
  o.status_width = Int("Option", "StatusWidth", 1, f) != 0;
  o.para_file = Int("Option", "ParaFile", 1, f) != 0;
  o.box_exec_check = Int("Option", "BoxExecCheck", 1, f) != 0;
  o.popup_menu = Int("Option", "PopupMenu", 0, f) != 0;
  // The sign is dropped, so -20 counts as 20.
  o.page_stop_time = Abs(Int("Option", "PageStopTime", 0, f));
  o.mouse_scroll_time = Abs(Int("Option", "MouseScrollTime", 50, f));
  if (o.mouse_scroll_time == 0) o.mouse_scroll_time = 50;
  o.bmp_drag_drop = Int("Option", "BmpDragDrop", 0, f) != 0;
  o.timeout = Int("Option", "TimeOut", 50, f);
  if (o.timeout == 0) o.timeout = 50;
  o.sleep = Int("Option", "Sleep", 0, f);
  // Not read from the file: each load sets it, and the exit settings store it as 1 unless it is
  // changed in between.
  s.vexo = true;
  Placement& p = s.place;
  p.show_cmd = Bounded(Int("ENV_PLACE", "ShowCmd", 2, f), 1, 3, 2);
  p.left = Int("ENV_PLACE", "NormalPositionleft", 0, f);
  p.top = Int("ENV_PLACE", "NormalPositiontop", 0, f);
  p.right = Int("ENV_PLACE", "NormalPositionright", 700, f);
  p.bottom = Int("ENV_PLACE", "NormalPositionbottom", 600, f);
  // Gaps and repeats are closed up while the order is kept: File1 a, File2 empty, File3 b, File4 a
  // gives a, b.
  for (int i = 0; i < kRecentFiles; ++i) {
    char path[300] = {};
    platform::GetPrivateProfileString(kRecentSection, RecentKey(i).c_str(), "", path, sizeof path, f.c_str());
    if (path[0] != '\0' && std::find(s.recent.begin(), s.recent.end(), path) == s.recent.end())
      s.recent.emplace_back(path);
  }

  // From here on the values come from the second ini file, not the panel's own.
  const std::string t = s.suite_ini();
  char name[64] = {};
  platform::GetPrivateProfileString("Control", "SERVER_NAME", "", name, sizeof name, t.c_str());
  s.home_server = platform::UpperAscii(std::string(name).substr(0, 15));
  s.env_timeout = Int("ENV", "TimeOut", 50, t);
  if (s.env_timeout == 0) s.env_timeout = 50;
  s.retry = Int("ENV", "Retry", 3, t);
  if (s.retry <= 0) s.retry = 3;
  return s;
}

// With write_env false, the ENV and ENV_PLACE sections stay as they are; the recent files and VEXO
// are written in either case. The result is true only if no write failed.
bool WriteExitSettings(const PanelSettings& s, bool write_env) {
  const std::string f = s.panel_ini();
  bool ok = true;
  if (write_env) {
    const PanelEnv& e = s.env;
    const std::pair<const char*, int> env[] = {
        {"ToolBar", e.tool_bar}, {"StatusBar", e.status_bar}, {"ExeInfo", e.exe_info},
        {"BottonSize_tate", e.size_tate}, {"BottonSize_yoko", e.size_yoko},
        {"BottonStance_tate", e.stance_tate}, {"BottonStance_yoko", e.stance_yoko},
        {"Title", e.title}, {"Red", e.red}, {"Green", e.green}, {"Blue", e.blue}};
    // Write stands before "&& ok" on purpose: the other way round, one failure would skip the
    // remaining keys.
    for (const auto& [key, v] : env) ok = Write("ENV", key, v, f) && ok;
    const Placement& p = s.place;
    ok = Write("ENV_PLACE", "ShowCmd", p.show_cmd, f) && ok;
    ok = Write("ENV_PLACE", "NormalPositionleft", p.left, f) && ok;
    ok = Write("ENV_PLACE", "NormalPositiontop", p.top, f) && ok;
    ok = Write("ENV_PLACE", "NormalPositionright", p.right, f) && ok;
    ok = Write("ENV_PLACE", "NormalPositionbottom", p.bottom, f) && ok;
  }
  for (int i = 0; i < kRecentFiles; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    // Slots past the end of the list get a null value, which deletes the key, so a list that has
    // grown shorter leaves no old names behind.
    const char* value = at < s.recent.size() ? s.recent[at].c_str() : nullptr;
    // Deleting a key that is not there is no failure.
    if (!platform::WritePrivateProfileString(kRecentSection, RecentKey(i).c_str(), value, f.c_str()) && value)
      ok = false;
  }
  return Write("Option", "VEXO", s.vexo ? 1 : 0, f) && ok;
}

// An example: "-s abc /m/my menu.tpn " gives server "ABC" and menu file "/m/my menu.tpn". Without
// a leading option the server stays empty and the whole text is the menu file.
CommandLine ParseCommandLine(const std::string& whole) {
  std::string line = whole;
  // One pair of quotes around the entire line is removed; quotes elsewhere are kept.
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
  CommandLine c;
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  blanks();
  // Matches a name at i in any case and moves i past it only on success, so a failed try leaves
  // the position for the next one.
  auto option = [&](const char* name) {
    const std::size_t n = std::char_traits<char>::length(name);
    if (line.size() - i < n || !platform::EqualsNoCase(std::string_view(line).substr(i, n), name)) return false;
    const std::size_t after = i + n;
    // The name must end at a blank or at the end of the line; otherwise "-S" would also match the
    // start of "-Sales.tpn".
    if (after < line.size() && line[after] != ' ' && line[after] != '\t') return false;
    i = after;
    return true;
  };
  if (option("-Server") || option("-S")) {
    blanks();
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    c.server = platform::UpperAscii(line.substr(start, i - start));
    blanks();
  }
  // Blanks inside the rest belong to the file name; only those at its end are dropped.
  c.menu_file = line.substr(i);
  while (!c.menu_file.empty() && (c.menu_file.back() == ' ' || c.menu_file.back() == '\t')) c.menu_file.pop_back();
  return c;
}

// Digits needed for the largest button number: 9 gives 1, 40 gives 2, 100 gives 3.
int NumberFieldDigits(int button_num_max) {
  return button_num_max < 10 ? 1 : button_num_max < 100 ? 2 : 3;
}

}  // namespace panel
