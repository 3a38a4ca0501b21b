/*
 * Turns fetched log text into rows and decides which rows a filter lets through. The text is cut
 * into lines, and each line is split into header fields and a trailing comment; a line that cannot
 * be read drops out without an error. The functions keep no state between calls.
 */
#include "gui/tvevconsole/core/log_rows.h"

#include <ctime>

#include "libs/tvevform/tvevform.h"

namespace evconsole {

bool ParseLogRow(std::string line, LogRow* row) {
  std::int32_t time = 0, end = 0, def = 0, box = 0;
  std::string kind, t1, t3, t4;
  if (!tvevform::SpreadRecHeader(
          line, "%d%s%d%d%d%n%n%n%n%n%n",
          {&time, &kind, &end, &def, &box, &t1, &row->user, &t3, &t4, &row->target, &row->action}))
    return false;
  if (kind == "SVR") row->image = 0;
  else if (kind == "EVT") row->image = 1;
  else if (kind == "ACT") row->image = 2;
  else return false;
  // Going through unsigned keeps a time with the top bit set positive: -1 is stored as 4294967295.
  row->time = std::uint32_t(time);
  row->end_value = end;
  row->definition = std::uint32_t(def);
  row->box = row->image == 0 ? -1 : box;
  row->comment = line;
  if (!row->comment.empty()) row->comment.pop_back();
  return true;
}

std::vector<LogRow> ParseLogText(const std::string& text, std::uint32_t count) {
  std::vector<LogRow> out;
  std::size_t at = 0;
  // count limits the lines read, not the rows returned: a line that gives no row uses up one of
  // them too.
  for (std::uint32_t i = 0; i < count && at < text.size(); ++i) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    LogRow r;
    if (ParseLogRow(line, &r)) out.push_back(std::move(r));
  }
  return out;
}

bool Passes(const LogRow& row, const LogFilter& f) {
  // The date filter holds for every line, the server's own too; the user
  // and exit-value filters only for the boxes' lines. Both times are taken
  // as unsigned numbers.
  if ((f.bits & 8) && std::uint32_t(row.time) < std::uint32_t(f.from)) return false;
  if (row.image == 0) return true;
  if (!(f.bits & 16) && row.user != f.me) return false;
  if (f.bits & 1) {
    const std::uint32_t v = std::uint32_t(row.end_value);
    const bool in = v >= f.low && v <= f.high;
    // With the range 1 to 5 and a value of 3, bits 1 hides the row and bits 3 shows it; a value of
    // 9 gives the opposite.
    if (in != ((f.bits & 2) != 0)) return false;
  }
  return true;
}

std::string LogTimeText(std::int64_t t) {
  const std::time_t tt = std::time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace evconsole
