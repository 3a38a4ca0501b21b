// The monitor's settings, read once at start: TAVO.INI ([Control]
// SERVER_NAME, [ENV] TimeOut and Retry) and tavowatch.ini ([ENV] polling,
// bars and submission defaults, [CONNECT] automatic reconnection), both in
// the program folder. A missing file gives the defaults.
#pragma once

#include <string>
#include <vector>

#include "gui/tvmonitor/core/columns.h"

namespace monitor {

struct MonitorSettings {
  std::string server;         // monitored server (from -SERVER or SERVER_NAME)
  std::string rights_server;  // SERVER_NAME
  int timeout_ticks = 12;     // TimeOut / 5, 0 → 12
  int busy_retries = 5;
  bool tool_bar = true, status_bar = true;
  bool run_dir = true, run_mac = false;
  std::string mac_name;
  bool auto_update = false;
  int auto_sec = 30;
  bool start_day_mode = false;
  int start_day = 0;
  bool auto_reconnect = true;              // [CONNECT] Auto "ON" (read from the file)
  int reconnect_retries = 5;               // [CONNECT] RetryCount
  int reconnect_sec = 10;                  // [CONNECT] RetryInterval
  std::string job_columns, queue_columns;  // [Layout] column order and widths

  // [ENV] display and viewer keys.
  int update_color = 0, update_type = 0;
  bool detail_nest = false, org_time_mode = false, job_nest = true;
  int org_time = 0, ruler_type = 0;
  bool edit_sel = false;
  std::string edit;  // editor command of the output viewer
  // [VEXO] hidden-job mode.
  bool vexo = false, ex_use = false;
  std::string file_path = "TAVSOUT";
  // [Debug] traces.
  bool trace = false, pipe_dat_trace = false, pipe_err_trace = false;
  unsigned trace2 = 0;
  // [ENV_DEF]
  int elaps_get_job_info = 0, elaps_jfrm_paint = 1, draw_progress = 1;
  // [Env]
  bool throw_def = false;
  bool alternative_viewer = false;  // TvjexeName "TVNETSTATUS.EXE"
  bool restart_test = false;        // [Test] TavoWatchRun
  // [FONT]
  std::string font_face;
  int font_height = 0;
  int font_weight = 0;  // 0: the face's own, 700 and above bold
  bool font_italic = false, font_underline = false, font_strike_out = false;
  // [Dsplay], [DsplayQ]; [Dsplay_Max] MaxJobName.
  ColumnSet job_set = DefaultColumns(ListType::Jobs);
  ColumnSet queue_set = DefaultColumns(ListType::Queue);
  int max_job_name = 32;
  // [WinSize] MainWindow, TopWindow; [WinSizeQ] TopWindow ("" none).
  std::string main_window, top_window, top_window_q;
  // Messages for the start: 11 locked, 12 missing, 13 a bad column set.
  std::vector<int> messages;
  std::string watch_file;     // the tavowatch.ini path
  std::string server_switch;  // the -SERVER value ("" none)
  std::string folder;         // the program folder (traces, layout files); "" none

  int timeout_ms() const { return timeout_ticks * 5000; }
};

// The server that "-SERVER" names on a command line (its words joined by
// blanks): the switch is found in any case anywhere in the text, optional
// blanks follow it, and the name runs to the next blank, at most 16
// characters. "-SUPER" is accepted and changes nothing. "" when absent.
std::string ServerOfCommandLine(int argc, const char* const* argv);

// folder ends in '/'; server_switch is the -SERVER value ("" when absent).
MonitorSettings LoadSettings(const std::string& folder, const std::string& server_switch);
// Writes the keys the environment dialog and the layout change.
bool SaveSettings(const std::string& folder, const MonitorSettings& s);

}  // namespace monitor
