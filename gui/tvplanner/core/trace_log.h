// The schedule manager's trace log (tvsschdl.log beside the program, made
// anew at start when [Debug] Trace is "ON"): framed records with type,
// code, comment, date and time, and the data as a hex dump of 16 bytes a
// line. The pipe client writes one per write and read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace planner {

inline constexpr int kTraceNormal = 1;
inline constexpr int kTraceError = 2;
inline constexpr int kTraceInformation = 3;

// One record's text (each line ending in "\n").
std::string FormatTraceRecord(int type, std::uint32_t code, const void* data, std::size_t length,
                              const std::string& comment, std::time_t when);

class TraceLog {
 public:
  TraceLog() = default;
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;
  // Creates the file empty; false when it cannot (nothing is traced then).
  bool Open(const std::string& path);
  bool on() const { return file_ != nullptr; }
  void Write(int type, std::uint32_t code, const void* data, std::size_t length, const std::string& comment);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace planner
