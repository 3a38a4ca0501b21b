// The schedule manager's settings, read once at start: tvplan.ini and the
// suite's TAVO.INI, both beside the program. A missing file or key gives
// the defaults.
#pragma once

#include <cstdint>
#include <string>

#include "gui/tvplanner/core/schedule_rows.h"

namespace planner {

struct PlanSettings {
  std::string folder;         // with its final separator; "" when too long to use
  std::string plan_ini;       // tvplan.ini
  std::string suite_ini;      // TAVO.INI
  std::string server;         // from -SERVER (16 characters at most) or SERVER_NAME
  std::string rights_server;  // SERVER_NAME
  int retries = 10;           // [ENV] Retry of TAVO.INI
  bool tool_bar = true, status_bar = true;
  int job_max = 200;                        // [CONTROL] SJobMax, 200..1000
  std::string default_calendar = "ｶﾚﾝﾀﾞｰ";  // [CALENDAR] DefCalendar (UTF-8)
  int default_tab = 1;                      // [SpotChgDlg] DefaultTab
  bool confirm_change = false;              // [SpotChgDlg] ConfirmDlg
  bool save_child_windows = false;
  bool trace = false;       // [Debug] Trace "ON"
  int csv_mode = 0;         // [CONTROL] CSVMODE
  int schedule_filter = 0;  // [ENV] ScheduleFilter, 0..1
  std::string admins, observers;
  std::string main_window;  // [Settings] MainWindow
  // Calendar colours (r + g<<8 + b<<16).
  std::uint32_t back_effect = 0xA0FFFF, back_invalid = 0xC0C0C0, back_schedule = 0xFFFF00, char_weekday = 0,
                char_holiday = 0x0000FF, mark_nation = 0x0000FF, mark_today = 0xFF0000;
  // The days outside the valid range: their digits and holiday mark.
  std::uint32_t char_invalid_weekday = 0, char_invalid_holiday = 0x0000FF, mark_invalid_nation = 0x0000FF;
  // [ENV] BackInvalid absent: the invalid days' background and weekday
  // digits take the system's button face and button text instead.
  bool invalid_from_system = true;
  // [ENV] CalFaceName (UTF-8; empty: the dialogs' own font), CalHeight
  // and CalWidth (percent of the system font, 0 unchanged), CalWeight (0
  // unchanged, else 100 to 900 as a font weight), CalItalic.
  std::string cal_face;
  int cal_height = 0, cal_width = 0, cal_weight = 0, cal_italic = 0;
  std::string user;  // the logged-on user, upper case

  UserFilter Filter() const;
  // " [他ユーザ非表示]" and the like, for the list titles.
  std::string TitleSuffix() const;
  // [TIMEINTERVAL] TIMEPRIORITY, read whenever a row is drawn.
  bool TimePriority() const;
  // [TIMEINTERVAL] ONEDAY 1: repeats may not run past midnight; read at
  // every check.
  bool OneDay() const;
  // Writes [ENV] ToolBar and StatusBar; false when the file took nothing.
  bool WriteBars(bool tool_bar, bool status_bar) const;
  bool WriteDefaultCalendar(const std::string& name) const;
  // [Dsplay] Column_1..Column_15: a number there replaces the width in use
  // of the business name, job name, queue, user and machine columns (keys
  // 3, 4, 5, 8 and 11); the others keep their built-in widths. At exit all
  // fifteen widths in use are written back.
  void ReadColumnWidths() const;
  bool WriteColumnWidths() const;
  // [Settings] MainWindow "left,top,width,height,state".
  bool WriteMainWindow(int left, int top, int width, int height, long state) const;
  // The placement read; false when the key does not hold five numbers.
  bool MainWindow(int* left, int* top, int* width, int* height, long* state) const;
};

PlanSettings LoadPlanSettings(const std::string& folder, const std::string& server_switch, const std::string& user);

// The user in a comma list (blanks around each name ignored, letter case
// ignored).
bool IsUserInList(const std::string& user, const std::string& list);

// Where a main window of the default size stands when no placement was
// saved: centred, its left edge 4 pixels right of centre and on a multiple
// of 8.
void CentredPlacement(int screen_width, int screen_height, int width, int height, int* left, int* top);

// A colour text "(r,g,b)"; def when it is not one.
std::uint32_t ParseColour(const std::string& text, std::uint32_t def);

}  // namespace planner
