/*
 * Loads both ini files into one PlanSettings value and answers later questions from it.
 * LoadPlanSettings does the reading once; Filter, TitleSuffix and MainWindow then work from the
 * stored fields, while OneDay and TimePriority go back to plan_ini on each call. The writing
 * methods are const and touch only the file, so a loaded object keeps its old values until the
 * next load. Column widths are not fields here: they pass through SetColumnWidth and ColumnWidth,
 * and ReadColumnWidths has to be called separately after loading.
 */
#include "gui/tvplanner/core/plan_settings.h"

#include <cstdio>
#include <cstring>

#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace planner {
namespace {

platform::gui::SettingsBinder Ini(const std::string& file) { return platform::gui::SettingsBinder(file); }

}  // namespace

// Compares whole names, so "adm" in the list does not match user "ADMIN". Empty pieces are
// skipped; otherwise a blank user would match the gap in ",,".
bool IsUserInList(const std::string& user, const std::string& list) {
  if (list.empty()) return false;
  const std::string_view u = platform::TrimBlanks(user);
  for (std::string_view piece : platform::Split(list, ',')) {
    piece = platform::TrimBlanks(piece);
    if (!piece.empty() && platform::EqualsNoCase(piece, u)) return true;
  }
  return false;
}

// Adding 4 before clearing the low three bits rounds the left edge to the nearest multiple of 8. A
// window wider than the screen gets a negative edge: 1024 and 1100 give -38, then -34, then -40.
void CentredPlacement(int screen_width, int screen_height, int width, int height, int* left, int* top) {
  *left = ((screen_width - width) / 2 + 4) & ~7;
  *top = (screen_height - height) / 2;
}

// Red lands in the lowest byte, so "(255,255,160)" becomes 0xA0FFFF. Each part keeps only its low
// eight bits: 256 turns into 0, not 255.
std::uint32_t ParseColour(const std::string& text, std::uint32_t def) {
  int r = 0, g = 0, b = 0;
  if (std::sscanf(text.c_str(), "(%d,%d,%d)", &r, &g, &b) != 3) return def;
  return std::uint32_t(r & 0xFF) | std::uint32_t(g & 0xFF) << 8 | std::uint32_t(b & 0xFF) << 16;
}

// The file names are appended directly, so folder must end with its separator.
PlanSettings LoadPlanSettings(const std::string& folder, const std::string& server_switch, const std::string& user) {
  PlanSettings s;
  // A folder too long for the files' names leaves every key at its default.
  const bool usable = folder.size() < 243;
  s.folder = usable ? folder : std::string();
  s.plan_ini = usable ? folder + "tvplan.ini" : folder + "?";
  s.suite_ini = usable ? folder + "TAVO.INI" : folder + "?";
  s.user = platform::UpperAscii(user);
  const platform::gui::SettingsBinder suite(s.suite_ini);
  s.rights_server = platform::UpperAscii(suite.Text("Control", "SERVER_NAME", "", 255));
  // Only the switch is cut to 16 characters. An empty one falls back to SERVER_NAME, and
  // rights_server keeps SERVER_NAME even when the switch wins.
  const std::string named = platform::UpperAscii(server_switch).substr(0, 16);
  s.server = named.empty() ? s.rights_server : named;
  s.retries = suite.Int("ENV", "Retry", 10);
  if (s.retries < 0) s.retries = 0;
  const platform::gui::SettingsBinder ini(s.plan_ini);
  // Just the value 1 means on; a 2 in the file hides the bar.
  s.tool_bar = ini.Int("ENV", "ToolBar", 1) == 1;
  s.status_bar = ini.Int("ENV", "StatusBar", 1) == 1;
  // Held to the range at both ends: 50 becomes 200 and 5000 becomes 1000.
  s.job_max = std::min(1000, std::max(200, ini.Int("CONTROL", "SJobMax", 200)));
  std::string cal = ini.Text("CALENDAR", "DefCalendar", "", 15);
  // The built-in name is already UTF-8, so only text from the file is converted.
  // WriteDefaultCalendar converts the other way with Cp932.
  s.default_calendar = cal.empty() ? "ｶﾚﾝﾀﾞｰ" : Utf8(cal);
  s.default_tab = ini.Int("SpotChgDlg", "DefaultTab", 1);
  s.confirm_change = ini.Int("SpotChgDlg", "ConfirmDlg", 0) == 1;
  s.save_child_windows = ini.Int("ENV", "SaveChildWnd", 0) == 1;
  s.trace = platform::EqualsNoCase(ini.Text("Debug", "Trace", "", 256), "ON");
  s.csv_mode = ini.Int("CONTROL", "CSVMODE", 0);
  s.schedule_filter = ini.Int("ENV", "ScheduleFilter", 0);
  // An out-of-range value switches the filter off instead of moving to the nearest bound: 2
  // becomes 0, not 1.
  if (s.schedule_filter < 0 || s.schedule_filter > 1) s.schedule_filter = 0;
  s.admins = ini.Text("ENV", "ScheduleAdmins", "", 255);
  s.observers = ini.Text("ENV", "ScheduleObservers", "", 255);
  s.main_window = ini.Text("Settings", "MainWindow", "", 256);
  // For these colours the default text and the field's initial value name the same colour, one
  // serving an absent key and the other a malformed one. Change both together.
  s.back_effect = ParseColour(ini.Text("ENV", "BackEffect", "(255,255,160)", 60), s.back_effect);
  // A value that no file holds tells an absent key from an empty one.
  const std::string back_invalid = ini.Text("ENV", "BackInvalid", "\x01", 60);
  s.invalid_from_system = back_invalid == "\x01";
  s.back_invalid = ParseColour(back_invalid, s.back_invalid);
  s.back_schedule = ParseColour(ini.Text("ENV", "BackSchedule", "(0,255,255)", 60), s.back_schedule);
  s.char_weekday = ParseColour(ini.Text("ENV", "CharEffectWeekday", "(0,0,0)", 60), s.char_weekday);
  s.char_holiday = ParseColour(ini.Text("ENV", "CharEffectHoliday", "(255,0,0)", 60), s.char_holiday);
  s.mark_nation = ParseColour(ini.Text("ENV", "MarkEffectNation", "(255,0,0)", 60), s.mark_nation);
  s.mark_today = ParseColour(ini.Text("ENV", "MarkToday", "(0,0,255)", 60), s.mark_today);
  s.char_invalid_weekday = ParseColour(ini.Text("ENV", "CharInvalidWeekday", "(0,0,0)", 60), s.char_invalid_weekday);
  s.char_invalid_holiday = ParseColour(ini.Text("ENV", "CharInvalidHoliday", "(255,0,0)", 60), s.char_invalid_holiday);
  s.mark_invalid_nation = ParseColour(ini.Text("ENV", "MarkInvalidNation", "(255,0,0)", 60), s.mark_invalid_nation);
  s.cal_face = Utf8(ini.Text("ENV", "CalFaceName", "", 31));
  // These numbers are stored as read, with no range applied here.
  s.cal_height = ini.Int("ENV", "CalHeight", 0);
  s.cal_width = ini.Int("ENV", "CalWidth", 0);
  s.cal_weight = ini.Int("ENV", "CalWeight", 0);
  s.cal_italic = ini.Int("ENV", "CalItalic", 0);
  return s;
}

// Role 0 means the filter is off, 1 a user in neither list, 2 an admin or observer. The admin flag
// is set from the list even when the role is 0.
UserFilter PlanSettings::Filter() const {
  UserFilter u;
  u.user = user;
  u.admin = IsUserInList(user, admins);
  if (schedule_filter == 0) u.role = 0;
  else u.role = u.admin || IsUserInList(user, observers) ? 2 : 1;
  return u;
}

std::string PlanSettings::TitleSuffix() const {
  const UserFilter u = Filter();
  if (u.role == 1) return " [他ユーザ非表示]";
  if (u.role == 2) return u.admin ? " [全ユーザ表示]" : " [他ユーザ操作禁止]";
  return "";
}

bool PlanSettings::OneDay() const { return Ini(plan_ini).Int("TIMEINTERVAL", "ONEDAY", 0) == 1; }

bool PlanSettings::TimePriority() const {
  return platform::EqualsNoCase(Ini(plan_ini).Text("TIMEINTERVAL", "TIMEPRIORITY", "OFF", 256), "ON");
}

bool PlanSettings::WriteBars(bool tool_bar_on, bool status_bar_on) const {
  const platform::gui::SettingsBinder ini(plan_ini);
  // A failed ToolBar write stops here, leaving StatusBar unwritten.
  return ini.PutFlag("ENV", "ToolBar", tool_bar_on) && ini.PutFlag("ENV", "StatusBar", status_bar_on);
}

bool PlanSettings::WriteDefaultCalendar(const std::string& name) const {
  return Ini(plan_ini).Put("CALENDAR", "DefCalendar", std::string_view(Cp932(name)));
}

}  // namespace planner

namespace planner {

bool PlanSettings::WriteMainWindow(int left, int top, int width, int height, long state) const {
  // The longest result, four 11-character ints, a 20-character long, four commas and the
  // terminator, takes 69 bytes.
  char b[96];
  std::snprintf(b, sizeof b, "%d,%d,%d,%d,%ld", left, top, width, height, state);
  return Ini(plan_ini).Put("Settings", "MainWindow", std::string_view(b));
}

void PlanSettings::ReadColumnWidths() const {
  for (int key : {3, 4, 5, 8, 11}) {
    const std::string name = "Column_" + std::to_string(key);
    const std::string text = Ini(plan_ini).Text("Dsplay", name.c_str(), "", 16);
    int chars = 0;
    char end;
    // The extra %c catches trailing text: "12" converts one item and is taken, "12x" converts two
    // and is ignored. Keys count from 1, columns from 0.
    if (std::sscanf(text.c_str(), "%d%c", &chars, &end) == 1 && chars > 0) SetColumnWidth(key - 1, chars);
  }
}

bool PlanSettings::WriteColumnWidths() const {
  const platform::gui::SettingsBinder ini(plan_ini);
  for (int key = 1; key <= kColumnCount; ++key) {
    const std::string name = "Column_" + std::to_string(key);
    // Stops at the first failure; the widths written before it stay in the file.
    if (!ini.Put("Dsplay", name.c_str(), static_cast<long long>(ColumnWidth(key - 1)))) return false;
  }
  return true;
}

bool PlanSettings::MainWindow(int* left, int* top, int* width, int* height, long* state) const {
  // Parses the text held since loading, not what WriteMainWindow wrote later. On false some
  // outputs may already be overwritten.
  return std::sscanf(main_window.c_str(), "%d,%d,%d,%d,%ld", left, top, width, height, state) == 5;
}

}  // namespace planner
