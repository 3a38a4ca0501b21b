// Parameters under <product key>\TavoPlan\Parameters, the trace log of one
// module with its levels and size rule, the communication records of the
// pipe channel, and the reports to the event log with the error-text table.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/plancommon/product_info.h"

namespace tvss {

inline constexpr std::uint32_t kErrThread = 0xE0010001;
inline constexpr std::uint32_t kErrRegistry = 0xE0010002;
inline constexpr std::uint32_t kErrObject = 0xE0010003;
inline constexpr std::uint32_t kErrPlugin = 0xE0010004;
inline constexpr std::uint32_t kErrSharedMemory = 0xE0010005;

inline constexpr std::uint32_t kEventWarning = 0xA0000C29;
inline constexpr std::uint32_t kEventError = 0xE0000B54;

class TvssParams {
 public:
  explicit TvssParams(std::string product_key = "SOFTWARE\\Halvik\\TAVO");
  // 0 or kErrRegistry (missing key or value).
  std::uint32_t ReadDword(const char* name, std::uint32_t* value) const;
  std::uint32_t ReadWord(const char* name, std::uint16_t* value) const;
  std::uint32_t ReadText(const char* name, std::string* value, std::size_t max_bytes = 260) const;
  std::uint32_t WriteDword(const char* name, std::uint32_t value) const;
  std::uint32_t WriteText(const char* name, const std::string& value) const;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

struct TraceSettings {
  bool trace = false;
  bool comm_dump = false;
  std::uint16_t type = 0;
  std::uint16_t size_mb = 0;
  std::uint16_t level = 5;
  std::string folder;
  // Logs of earlier starts kept beside a new log (".old" the last one,
  // ".old.2" the one before, and so on); each is at most the size limit.
  unsigned kept = kTraceLogsKept;
  static constexpr unsigned kTraceLogsKept = 5;
  static TraceSettings From(const TvssProductInfo& info);
};

// The name of the log of the start `generation` starts before the current
// one (1: ".old").
std::string EarlierLogName(const std::string& path, unsigned generation);
// Moves the log at path to ".old", after moving the earlier ones on and
// dropping the one past `kept`.
void KeepEarlierLog(const std::string& path, unsigned kept);

// A module's trace log. Each line is handed to the system at once, so the
// log is complete up to the last line when the module fails; the flush to
// the disk is shared by the lines of the same moment (a flusher thread
// syncs the file within kSyncDelayMs of a write), so that a burst of lines
// does not wait for the disk once per line.
class TvssTraceLog {
 public:
  static constexpr unsigned kSyncDelayMs = 50;
  TvssTraceLog() = default;
  ~TvssTraceLog() { Close(); }
  void Open(const TraceSettings& settings, const std::string& file_name);
  void Close();
  bool is_open() const { return file_ != nullptr; }
  // One line (the texts carry their own "\r\n") when level <= TraceLevel.
  // Each %s argument passes the terminal rule but for its own trailing
  // line end: only the format's line ends begin lines.
  void Trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void VTrace(int level, const char* format, va_list args);
  // A communication record, with a hex dump of data when given.
  void Comm(const void* data, std::size_t length, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void VComm(const void* data, std::size_t length, const char* format, va_list args);
  // An object dump (level 7): "→", the text, "←".
  void Dump(const std::string& text);
  int level() const { return settings_.level; }

  static std::string HexDump(const void* data, std::size_t length);

 private:
  void WriteRaw(const std::string& s);
  void SyncLoop(std::stop_token stop);
  TraceSettings settings_;
  std::FILE* file_ = nullptr;
  std::mutex mu_;
  std::thread::id last_thread_{};
  std::condition_variable_any written_;
  bool unsynced_ = false;
  std::jthread syncer_;
};

// Event-log reports through the short product name's source; never fail
// visibly.
class TvssEventReporter {
 public:
  void Configure(const TvssProductInfo& info) {
    source_ = info.short_name;
    title_ = info.service_title;
  }
  void Report(std::uint16_t type, std::uint32_t id, const void* data, std::size_t data_len,
              const std::vector<std::string>& texts) const;
  // The error-text table: text formatted with the insertion and its message
  // code; unknown codes "内部処理" and "H900". The code goes as 4 bytes.
  void ErrorReport(std::uint32_t code, const std::string& insertion = "") const;
  static void ErrorText(std::uint32_t code, const std::string& insertion, std::string* text, std::string* msg);

 private:
  std::string source_ = "TAVO";
  std::string title_ = "TAVO/TavoPlanサービス";
};

}  // namespace tvss
