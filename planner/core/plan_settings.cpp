/*
 * Loads the planner's options from two INI files into a PlanSettings and writes some of them back.
 * LoadPlanSettings fills the fields once; Filter, TitleSuffix and MainWindow work from those
 * fields, while OneDay, TimePriority and ReadColumnWidths go to the file at each call. The writers
 * change only the file, so a written value shows in the fields after another load.
 */
#include "planner/core/plan_settings.h"

#include <cstdio>
#include <cstring>

#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace planner {
namespace {

// The buffer holds max characters and a terminator; the final resize cuts the string at the first
// NUL, so callers get no padding.
std::string Read(const char* section, const char* key, const char* def, const std::string& file, std::size_t max = 256) {
  std::string buf(max + 1, '\0');
  platform::GetPrivateProfileString(section, key, def, buf.data(), platform::DWORD(buf.size()), file.c_str());
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

int Int(const char* section, const char* key, int def, const std::string& file) {
  return int(platform::GetPrivateProfileInt(section, key, def, file.c_str()));
}

}  // namespace

// Compares whole names without regard to case or surrounding blanks. Empty pieces are skipped, so
// a blank user matches nothing, even in ",,".
bool IsUserInList(const std::string& user, const std::string& list) {
  if (list.empty()) return false;
  const std::string_view u = platform::TrimBlanks(user);
  for (std::string_view piece : platform::Split(list, ',')) {
    piece = platform::TrimBlanks(piece);
    if (!piece.empty() && platform::EqualsNoCase(piece, u)) return true;
  }
  return false;
}

// Red goes into the lowest byte: "(255,255,160)" becomes 0xA0FFFF. Fewer than three numbers read
// gives def, and each number keeps only its low 8 bits.
std::uint32_t ParseColour(const std::string& text, std::uint32_t def) {
  int r = 0, g = 0, b = 0;
  if (std::sscanf(text.c_str(), "(%d,%d,%d)", &r, &g, &b) != 3) return def;
  return std::uint32_t(r & 0xFF) | std::uint32_t(g & 0xFF) << 8 | std::uint32_t(b & 0xFF) << 16;
}

PlanSettings LoadPlanSettings(const std::string& folder, const std::string& server_switch, const std::string& user) {
  PlanSettings s;
  // A folder too long for the files' names leaves every key at its default.
  const bool usable = folder.size() < 243;
  s.folder = usable ? folder : std::string();
  s.plan_ini = usable ? folder + "tvplan.ini" : folder + "?";
  s.suite_ini = usable ? folder + "TAVO.INI" : folder + "?";
  s.user = platform::UpperAscii(user);
  s.rights_server = platform::UpperAscii(Read("Control", "SERVER_NAME", "", s.suite_ini, 255));
  const std::string named = platform::UpperAscii(server_switch).substr(0, 16);
  // The command line's name takes precedence; an empty one falls back to SERVER_NAME, which is
  // still kept apart in rights_server.
  s.server = named.empty() ? s.rights_server : named;
  s.retries = Int("ENV", "Retry", 10, s.suite_ini);
  if (s.retries < 0) s.retries = 0;
  // The server name and the retry count came from the suite's file; the keys below come from the
  // planner's own.
  const std::string& f = s.plan_ini;
  s.tool_bar = Int("ENV", "ToolBar", 1, f) == 1;
  s.status_bar = Int("ENV", "StatusBar", 1, f) == 1;
  // Held within 200..1000: 5000 becomes 1000, and 50 or a missing key gives 200.
  s.job_max = std::min(1000, std::max(200, Int("CONTROL", "SJobMax", 200, f)));
  std::string cal = Read("CALENDAR", "DefCalendar", "", f, 15);
  // Only text read from the file is converted; the fallback name is already UTF-8.
  // WriteDefaultCalendar converts the other way.
  s.default_calendar = cal.empty() ? "ｶﾚﾝﾀﾞｰ" : Utf8(cal);
  s.default_tab = Int("SpotChgDlg", "DefaultTab", 1, f);
  s.confirm_change = Int("SpotChgDlg", "ConfirmDlg", 0, f) == 1;
  s.save_child_windows = Int("ENV", "SaveChildWnd", 0, f) == 1;
  s.trace = platform::EqualsNoCase(Read("Debug", "Trace", "", f), "ON");
  s.csv_mode = Int("CONTROL", "CSVMODE", 0, f);
  s.schedule_filter = Int("ENV", "ScheduleFilter", 0, f);
  if (s.schedule_filter < 0 || s.schedule_filter > 1) s.schedule_filter = 0;
  s.admins = Read("ENV", "ScheduleAdmins", "", f, 255);
  s.observers = Read("ENV", "ScheduleObservers", "", f, 255);
  s.main_window = Read("Settings", "MainWindow", "", f);
  // Each colour has two fallbacks: the text stands in for a missing key, and the field's initial
  // value for text that doesn't parse.
  s.back_effect = ParseColour(Read("ENV", "BackEffect", "(255,255,160)", f, 60), s.back_effect);
  s.back_invalid = ParseColour(Read("ENV", "BackInvalid", "(192,192,192)", f, 60), s.back_invalid);
  s.back_schedule = ParseColour(Read("ENV", "BackSchedule", "(0,255,255)", f, 60), s.back_schedule);
  s.char_weekday = ParseColour(Read("ENV", "CharEffectWeekday", "(0,0,0)", f, 60), s.char_weekday);
  s.char_holiday = ParseColour(Read("ENV", "CharEffectHoliday", "(255,0,0)", f, 60), s.char_holiday);
  s.mark_nation = ParseColour(Read("ENV", "MarkEffectNation", "(255,0,0)", f, 60), s.mark_nation);
  s.mark_today = ParseColour(Read("ENV", "MarkToday", "(0,0,255)", f, 60), s.mark_today);
  return s;
}

// With the filter off everyone has role 0. With it on, admins and observers get role 2 and all
// others role 1; the admin flag then tells the two kinds of role 2 apart, as TitleSuffix needs.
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

bool PlanSettings::OneDay() const { return Int("TIMEINTERVAL", "ONEDAY", 0, plan_ini) == 1; }

bool PlanSettings::TimePriority() const { return platform::EqualsNoCase(Read("TIMEINTERVAL", "TIMEPRIORITY", "OFF", plan_ini), "ON"); }

// The second key is written only if the first write succeeded, so false can mean that neither was
// stored or just the first.
bool PlanSettings::WriteBars(bool tool_bar_on, bool status_bar_on) const {
  return platform::WritePrivateProfileString("ENV", "ToolBar", tool_bar_on ? "1" : "0", plan_ini.c_str()) &&
         platform::WritePrivateProfileString("ENV", "StatusBar", status_bar_on ? "1" : "0", plan_ini.c_str());
}

bool PlanSettings::WriteDefaultCalendar(const std::string& name) const {
  return platform::WritePrivateProfileString("CALENDAR", "DefCalendar", Cp932(name).c_str(), plan_ini.c_str());
}

}  // namespace planner

namespace planner {

bool PlanSettings::WriteMainWindow(int left, int top, int width, int height, long state) const {
  char b[96];
  std::snprintf(b, sizeof b, "%d,%d,%d,%d,%ld", left, top, width, height, state);
  return platform::WritePrivateProfileString("Settings", "MainWindow", b, plan_ini.c_str());
}

// Reads only these five columns, although WriteColumnWidths stores them all. The keys count from 1
// and the column indexes from 0, hence key - 1.
void PlanSettings::ReadColumnWidths() const {
  for (int key : {3, 4, 5, 8, 11}) {
    const std::string name = "Column_" + std::to_string(key);
    const std::string text = Read("Dsplay", name.c_str(), "", plan_ini, 16);
    int chars = 0;
    char end;
    // The extra %c catches trailing text: "12" converts one item and is taken, "12x" converts two
    // and is ignored. A missing key converts nothing, so that column keeps its width.
    if (std::sscanf(text.c_str(), "%d%c", &chars, &end) == 1 && chars > 0) SetColumnWidth(key - 1, chars);
  }
}

bool PlanSettings::WriteColumnWidths() const {
  for (int key = 1; key <= kColumnCount; ++key) {
    const std::string name = "Column_" + std::to_string(key);
    if (!platform::WritePrivateProfileString("Dsplay", name.c_str(), std::to_string(ColumnWidth(key - 1)).c_str(),
                                             plan_ini.c_str()))
      return false;
  }
  return true;
}

// The outputs count only when this returns true: "10,20" fails but has already overwritten left
// and top. An empty setting fails too.
bool PlanSettings::MainWindow(int* left, int* top, int* width, int* height, long* state) const {
  return std::sscanf(main_window.c_str(), "%d,%d,%d,%d,%ld", left, top, width, height, state) == 5;
}

}  // namespace planner
