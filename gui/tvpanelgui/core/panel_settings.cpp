/*
 * Fills a PanelSettings from the two INI files of a folder, writes part of it back at exit, and
 * splits the command line into a server and a menu file. LoadSettings reads the limits first,
 * because ReadEnv checks the sizes and spacings of both [ENV] and [ENV_INT] against them. Where a
 * value goes through Bounded, one out of range is replaced by a default, not moved to the nearest
 * bound. WriteExitSettings uses the same sections and key names, so what it stores is what the
 * next load finds.
 */
#include "gui/tvpanelgui/core/panel_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace panel {
namespace {

// Fills e from one section; l must already hold its final limits. The switches are taken as any
// integer, while sizes, spacings and colours go through Bounded.
void ReadEnv(const char* section, const PanelLimits& l, const std::string& file, PanelEnv* e) {
  const platform::gui::SettingsBinder ini(file);
  e->tool_bar = ini.Decimal(section, "ToolBar", 1);
  e->status_bar = ini.Decimal(section, "StatusBar", 1);
  e->exe_info = ini.Decimal(section, "ExeInfo", 1);
  e->size_tate = Bounded(ini.Decimal(section, "BottonSize_tate", 100), l.size_tate_min, l.size_tate_max, 100);
  e->size_yoko = Bounded(ini.Decimal(section, "BottonSize_yoko", 100), l.size_yoko_min, l.size_yoko_max, 100);
  e->stance_tate = Bounded(ini.Decimal(section, "BottonStance_tate", 32), l.stance_tate_min, l.stance_tate_max, 32);
  e->stance_yoko = Bounded(ini.Decimal(section, "BottonStance_yoko", 32), l.stance_yoko_min, l.stance_yoko_max, 32);
  e->title = ini.Decimal(section, "Title", 1);
  e->red = Bounded(ini.Decimal(section, "Red", 255), 0, 255, 255);
  e->green = Bounded(ini.Decimal(section, "Green", 255), 0, 255, 255);
  e->blue = Bounded(ini.Decimal(section, "Blue", 255), 0, 255, 255);
}

int Abs(int v) { return v < 0 ? -v : v; }

constexpr char kRecentSection[] = "Recent File List";

// Keys count from 1 while the list counts from 0: index 0 is File1, index 3 is File4.
std::string RecentKey(int i) { return "File" + std::to_string(i + 1); }

}  // namespace

// Removing the path before inserting it keeps the list free of duplicates. With A, B, C, D in the
// list, adding C gives C, A, B, D, and adding E gives E, A, B, C. The comparison is exact, so two
// spellings of one file that differ in case count as two entries.
void AddRecentFile(std::vector<std::string>* recent, const std::string& path) {
  if (path.empty()) return;
  std::erase(*recent, path);
  recent->insert(recent->begin(), path);
  // The size test matters: resize on a shorter list would pad it with empty paths.
  if (recent->size() > static_cast<std::size_t>(kRecentFiles)) recent->resize(kRecentFiles);
}

// Both ends count as inside. With 0 to 255 and fallback 255, a value of -5 gives 255, not 0. The
// fallback itself is returned unchecked.
int Bounded(int value, int min, int max, int fallback) { return value < min || value > max ? fallback : value; }

PanelSettings LoadSettings(const std::string& folder) {
  PanelSettings s;
  s.folder = folder;
  // An empty folder stays empty, so the INI names remain relative; adding a slash would point them
  // at the root directory.
  if (!s.folder.empty() && s.folder.back() != '/') s.folder += '/';
  const std::string f = s.panel_ini();
  const platform::gui::SettingsBinder ini(f);
  PanelLimits& l = s.limits;
  l.button_num_max = ini.Decimal("ENV_max_mini", "ButtonNum_MAX", 40);
  // Zero and negative counts fall back to 40, but one that is too large is cut to the cap: 150
  // becomes 99.
  if (l.button_num_max <= 0) l.button_num_max = 40;
  if (l.button_num_max > kButtonNumCap) l.button_num_max = kButtonNumCap;
  l.size_tate_max = ini.Decimal("ENV_max_mini", "BottonSize_tate_MAX", 200);
  l.size_yoko_max = ini.Decimal("ENV_max_mini", "BottonSize_yoko_MAX", 200);
  l.stance_tate_max = ini.Decimal("ENV_max_mini", "BottonStance_tate_MAX", 400);
  l.stance_yoko_max = ini.Decimal("ENV_max_mini", "BottonStance_yoko_MAX", 400);
  l.size_tate_min = ini.Decimal("ENV_max_mini", "BottonSize_tate_MINI", 34);
  l.size_yoko_min = ini.Decimal("ENV_max_mini", "BottonSize_yoko_MINI", 34);
  // The floor is 2 * 1 + 32 = 34, so a minimum of 10 in the file is raised to 34 and one of 50
  // stays.
  if (l.size_tate_min < 2 * kBorder + kIconSide) l.size_tate_min = 2 * kBorder + kIconSide;
  if (l.size_yoko_min < 2 * kBorder + kIconSide) l.size_yoko_min = 2 * kBorder + kIconSide;
  l.stance_tate_min = ini.Decimal("ENV_max_mini", "BottonStance_tate_MIN", 0);
  l.stance_yoko_min = ini.Decimal("ENV_max_mini", "BottonStance_yoko_MIN", 0);
  l.file_nest_max = ini.Decimal("ENV_max_mini", "FileNest_MAX", 8);
  if (l.file_nest_max < 1) l.file_nest_max = 8;
  // The limits must be complete by this line. Both sections are checked against the same ones.
  ReadEnv("ENV_INT", l, f, &s.env_default);
  ReadEnv("ENV", l, f, &s.env);
  s.main_menu_move_info = ini.Decimal("ENV", "MainMenuMoveInfo", 0) != 0;
  PanelOptions& o = s.options;
  o.online = ini.Decimal("Option", "Online", 1) != 0;
  o.status_width = ini.Decimal("Option", "StatusWidth", 1) != 0;
  o.para_file = ini.Decimal("Option", "ParaFile", 1) != 0;
  o.box_exec_check = ini.Decimal("Option", "BoxExecCheck", 1) != 0;
  o.popup_menu = ini.Decimal("Option", "PopupMenu", 0) != 0;
  // The sign is dropped, so -20 counts as 20. Zero is kept here, while a scroll time of zero
  // becomes 50 below.
  o.page_stop_time = Abs(ini.Decimal("Option", "PageStopTime", 0));
  o.mouse_scroll_time = Abs(ini.Decimal("Option", "MouseScrollTime", 50));
  if (o.mouse_scroll_time == 0) o.mouse_scroll_time = 50;
  o.bmp_drag_drop = ini.Decimal("Option", "BmpDragDrop", 0) != 0;
  o.timeout = ini.Decimal("Option", "TimeOut", 50);
  if (o.timeout == 0) o.timeout = 50;
  o.sleep = ini.Decimal("Option", "Sleep", 0);
  // Set without reading the file: the VEXO key that WriteExitSettings stores has no effect on this
  // value.
  s.vexo = true;
  Placement& p = s.place;
  p.show_cmd = Bounded(ini.Decimal("ENV_PLACE", "ShowCmd", 2), 1, 3, 2);
  p.left = ini.Decimal("ENV_PLACE", "NormalPositionleft", 0);
  p.top = ini.Decimal("ENV_PLACE", "NormalPositiontop", 0);
  p.right = ini.Decimal("ENV_PLACE", "NormalPositionright", 700);
  p.bottom = ini.Decimal("ENV_PLACE", "NormalPositionbottom", 600);
  // Empty slots and repeats are skipped, which closes the gaps: File1=a, File2 empty, File3=a,
  // File4=b loads as a, b.
  for (int i = 0; i < kRecentFiles; ++i) {
    const std::string path = ini.Text(kRecentSection, RecentKey(i).c_str(), "", 299);
    if (!path.empty() && std::find(s.recent.begin(), s.recent.end(), path) == s.recent.end())
      s.recent.emplace_back(path);
  }

  const platform::gui::SettingsBinder suite(s.suite_ini());
  // Cut to 15 bytes before the change to upper case; a shorter name passes whole.
  s.home_server = platform::UpperAscii(suite.Text("Control", "SERVER_NAME", "", 63).substr(0, 15));
  s.env_timeout = suite.Decimal("ENV", "TimeOut", 50);
  if (s.env_timeout == 0) s.env_timeout = 50;
  s.retry = suite.Decimal("ENV", "Retry", 3);
  // Zero or less becomes 3. A large value is kept as read, and attempts() holds it to 5.
  if (s.retry <= 0) s.retry = 3;
  return s;
}

// Gives false when any Put failed, yet carries on with the remaining writes after a failure.
bool WriteExitSettings(const PanelSettings& s, bool write_env) {
  const platform::gui::SettingsBinder ini(s.panel_ini());
  bool ok = true;
  if (write_env) {
    const PanelEnv& e = s.env;
    // The names must match those in ReadEnv, or a saved value would not be found at the next
    // start.
    const std::pair<const char*, int> env[] = {{"ToolBar", e.tool_bar},
                                               {"StatusBar", e.status_bar},
                                               {"ExeInfo", e.exe_info},
                                               {"BottonSize_tate", e.size_tate},
                                               {"BottonSize_yoko", e.size_yoko},
                                               {"BottonStance_tate", e.stance_tate},
                                               {"BottonStance_yoko", e.stance_yoko},
                                               {"Title", e.title},
                                               {"Red", e.red},
                                               {"Green", e.green},
                                               {"Blue", e.blue}};
    // Put stands to the left of && so that it runs even when ok is already false; the other way
    // round, the first failure would skip every later key.
    for (const auto& [key, v] : env) ok = ini.Put("ENV", key, v) && ok;
    const Placement& p = s.place;
    ok = ini.Put("ENV_PLACE", "ShowCmd", p.show_cmd) && ok;
    ok = ini.Put("ENV_PLACE", "NormalPositionleft", p.left) && ok;
    ok = ini.Put("ENV_PLACE", "NormalPositiontop", p.top) && ok;
    ok = ini.Put("ENV_PLACE", "NormalPositionright", p.right) && ok;
    ok = ini.Put("ENV_PLACE", "NormalPositionbottom", p.bottom) && ok;
  }
  // Goes through every slot, not only the filled ones. With two paths in the list, File3 and File4
  // are removed, so older entries do not come back at the next load.
  for (int i = 0; i < kRecentFiles; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    // Deleting a key that is not there is no failure.
    if (at >= s.recent.size()) ini.Remove(kRecentSection, RecentKey(i).c_str());
    else if (!ini.Put(kRecentSection, RecentKey(i).c_str(), std::string_view(s.recent[at]))) ok = false;
  }
  return ini.Put("Option", "VEXO", s.vexo ? 1 : 0) && ok;
}

// For example, "-s host1 C:\my menus\a.tpn" gives server HOST1 and menu file C:\my menus\a.tpn.
// The path is the whole rest of the line, so blanks inside it survive and it needs no quotes of
// its own.
CommandLine ParseCommandLine(const std::string& whole) {
  std::string line = whole;
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
  CommandLine c;
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  blanks();
  // Matches name at i and moves i past it only on success, so a failed try leaves the position for
  // the next one. A blank or the end of the line must follow: "-Serverx" matches neither form and
  // is taken as the menu file.
  auto option = [&](const char* name) {
    const std::size_t n = std::char_traits<char>::length(name);
    if (line.size() - i < n || !platform::EqualsNoCase(std::string_view(line).substr(i, n), name)) return false;
    const std::size_t after = i + n;
    if (after < line.size() && line[after] != ' ' && line[after] != '\t') return false;
    i = after;
    return true;
  };
  if (option("-Server") || option("-S")) {
    blanks();
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // With nothing after the option the range is empty, and so is the server name.
    c.server = platform::UpperAscii(line.substr(start, i - start));
    blanks();
  }
  // i never passes the end of the line, so substr is valid and gives an empty string when nothing
  // is left.
  c.menu_file = line.substr(i);
  while (!c.menu_file.empty() && (c.menu_file.back() == ' ' || c.menu_file.back() == '\t')) c.menu_file.pop_back();
  return c;
}

// 9 gives 1, 10 and 99 give 2, 100 gives 3. A limit from LoadSettings is at most 99 and so needs
// no more than 2.
int NumberFieldDigits(int button_num_max) { return button_num_max < 10 ? 1 : button_num_max < 100 ? 2 : 3; }

}  // namespace panel
