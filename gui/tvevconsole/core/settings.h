// The console's settings file tvevconsole.ini (beside the program) and the
// server list it keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace evconsole {

struct ConsoleSettings {
  std::string version = "1.0";
  std::string application = "イベントドリブン";
  std::uint32_t update_log = 1;
  std::uint32_t log_row_max = 100;
  std::uint32_t log_interval_ms = 20000;
  std::uint32_t keep_alive_ms = 30000;
  std::uint32_t log_filter = 0;
  std::int64_t log_filter_date = 0;  // read: the time the console started when the file has none
  std::uint32_t log_low = 0, log_high = 0;
  std::uint32_t log_hex = 0;  // 0 the range was entered in hexadecimal, 1 decimal
  std::uint32_t tool_bar = 1, status_bar = 1, disp_name = 1;
  int trace = 0;
  std::string before_server;
  std::vector<std::string> servers;  // in the order of first use
  int window[4] = {0, 0, 0, 0};
  int tree_cx = 0, tree_cy = 0;
  int log_columns[4] = {0, 0, 0, 0};

  // false only when the server list cannot be read.
  bool Load(const std::string& file);
  // The environment dialog's keys; false at the first write that fails.
  bool SaveEnv(const std::string& file) const;
  void SaveAtExit(const std::string& file, const std::string& connected) const;
  void AddServer(const std::string& name);
};

// The command line (the arguments after the program's name): only
// "-SERVER name" or "/SERVER name", the switch in any case, the last one
// counting; the name cut to 15 bytes (never half a double-byte character)
// in capitals. False for any other argument or a switch without its name.
bool ParseArguments(const std::vector<std::string>& args, std::string* server);

}  // namespace evconsole
