/*
 * Writes framed text records with a hex dump to a trace file. FormatTraceRecord builds a record as
 * a string without touching the file, and TraceLog::Write appends it to the file that Open
 * created; until Open succeeds, Write does nothing.
 */
#include "gui/tvplanner/core/trace_log.h"

#include <fcntl.h>
#include <unistd.h>

namespace planner {

std::string FormatTraceRecord(int type, std::uint32_t code, const void* data, std::size_t length,
                              const std::string& comment, std::time_t when) {
  static const char* const kTypes[] = {"NORMAL", "ERROR", "INFORMATION"};
  const char* name = type >= 1 && type <= 3 ? kTypes[type - 1] : "";
  char line[128];
  std::string out = "\n" + std::string(78, '-') + "\n";
  std::snprintf(line, sizeof line, "Type:        %-11s (ERROR CODE:%08lXh)\n", name, static_cast<unsigned long>(code));
  out += line;
  out += "Comment:     " + comment + "\n";
  tm t{};
  localtime_r(&when, &t);
  std::snprintf(line, sizeof line, "Date:        %02d-%02d-%02d%19sTime:        %02d:%02d:%02d\n", t.tm_year,
                t.tm_mon + 1, t.tm_mday, "", t.tm_hour, t.tm_min, t.tm_sec);
  out += line;
  std::snprintf(line, sizeof line, "Data Length: %04Xh\n", unsigned(length & 0xFFFF));
  out += line;
  // Returning here means data is not read when length is 0, so it may be null.
  if (length == 0) return out;
  out += "      0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\n";
  const auto* b = static_cast<const unsigned char*>(data);
  for (std::size_t at = 0; at < length; at += 16) {
    std::string row(78, ' ');
    // Masked to four digits, as a fifth would shift the row: offset 0x10000 shows as 0000 again.
    std::snprintf(line, sizeof line, "%04X", unsigned(at & 0xFFFF));
    row.replace(0, 4, line);
    for (std::size_t i = 0; i < 16 && at + i < length; ++i) {
      const unsigned char c = b[at + i];
      std::snprintf(line, sizeof line, "%02X", c);
      // Columns are fixed: hex pairs start at 5 and step by 3, the last at 50, and the characters
      // fill 58 to 73, so a short last row stays aligned.
      row.replace(5 + 3 * i, 2, line);
      row[58 + i] = c < 0x20 || c > 0x7E ? '.' : char(c);
    }
    out += row + "\n";
  }
  return out;
}

TraceLog::~TraceLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool TraceLog::Open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_), file_ = nullptr;
  // Made anew, never through a link another user left in the folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) ::close(fd);
  return file_ != nullptr;
}

void TraceLog::Write(int type, std::uint32_t code, const void* data, std::size_t length, const std::string& comment) {
  if (file_ == nullptr) return;
  const std::string text = FormatTraceRecord(type, code, data, length, comment, std::time(nullptr));
  std::fwrite(text.data(), 1, text.size(), file_);
  // Flushed after each record, so what was traced is in the file even if the program ends
  // abruptly.
  std::fflush(file_);
}

}  // namespace planner
