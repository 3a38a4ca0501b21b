// One line of the server's result log as the log view shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace evconsole {

struct LogRow {
  std::int64_t time = 0;
  int image = 0;  // 0 server, 1 event box, 2 action box
  std::int32_t end_value = 0;
  std::uint32_t definition = 0;
  std::int32_t box = -1;  // -1 for a server line
  std::string user;
  std::string target;   // column 1
  std::string action;   // column 2
  std::string comment;  // column 3
};

// False for a line the view does not show (unreadable, or another kind).
bool ParseLogRow(std::string line, LogRow* row);
// The rows of a fetched text, at most count lines, in order.
std::vector<LogRow> ParseLogText(const std::string& text, std::uint32_t count);
// The log view's filter (bits of LogFilter): 1 the exit-value range, 2 show
// (else hide) the entries in it, 8 entries from a date on, 16 other users'
// entries too.
struct LogFilter {
  std::uint32_t bits = 0;
  std::uint32_t low = 0, high = 0;
  std::int64_t from = 0;  // seconds since 1970
  std::string me;         // this console's user
};
bool Passes(const LogRow& row, const LogFilter& f);

// "%04d/%02d/%02d %02d:%02d:%02d " in local time.
std::string LogTimeText(std::int64_t t);

}  // namespace evconsole
