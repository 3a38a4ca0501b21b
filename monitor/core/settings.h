// The monitor's settings, read once at start: TAVO.INI ([Control]
// SERVER_NAME, [ENV] TimeOut and Retry) and tavowatch.ini ([ENV] polling,
// bars and submission defaults, [CONNECT] automatic reconnection), both in
// the program folder. A missing file gives the defaults.
#pragma once

#include <string>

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
  bool auto_reconnect = true;   // [CONNECT] Auto
  int reconnect_retries = 5;    // [CONNECT] Retry
  int reconnect_sec = 10;       // [CONNECT] Interval
  std::string job_columns, queue_columns;  // [Layout] column order and widths

  int timeout_ms() const { return timeout_ticks * 5000; }
};

// folder ends in '/'; server_switch is the -SERVER value ("" when absent).
MonitorSettings LoadSettings(const std::string& folder, const std::string& server_switch);
// Writes the keys the environment dialog and the layout change.
bool SaveSettings(const std::string& folder, const MonitorSettings& s);

}  // namespace monitor
