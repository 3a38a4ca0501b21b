// The monitor's two traces in the program folder: TVMONITOR.LOG (records
// with a type word, an error code, a comment, the date and a hex dump of
// the data) and the ring TVLKRDTH.LOG of the pipe reader ([Debug] Trace2
// records of 395 bytes, the pass marker "*" flipping at every wrap).
//
// Both files are opened without following a symbolic link, must be plain
// files owned by this user, and are never readable or writable by other
// users (mode 0600 whatever the umask), so a link or file planted in the
// folder can neither redirect the trace nor read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace monitor {

enum class TraceType { Normal = 1, Error = 2, Information = 3, Hidden = 4, Test = 5 };

// The descriptor of the trace file, or -1 with the reason. append: keep
// what it holds (reconnection), else empty it.
int OpenTraceFile(const std::string& path, bool append, std::string* why);

// One TVMONITOR.LOG record (lines end in LF) at the given local time.
std::string FormatTraceRecord(TraceType type, std::uint32_t code, const unsigned char* data, std::size_t length,
                              const std::string& comment, const std::tm& at);
// One TVLKRDTH.LOG record: five lines of 78 characters and a LF each.
std::string FormatReaderRecord(TraceType type, std::uint32_t code, std::uint32_t word, const std::string& comment,
                               bool pass_marker, const std::tm& at);

class MonitorTrace {
 public:
  ~MonitorTrace() { Close(); }
  bool Open(const std::string& path, bool append);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // [Debug] Trace: information records are written only when on.
  void set_enabled(bool on) { enabled_ = on; }
  // Writes when tracing is on; always=true for the records that always
  // reach the file (errors).
  void Write(TraceType type, std::uint32_t code, const unsigned char* data, std::size_t length,
             const std::string& comment, bool always = false);

 private:
  int fd_ = -1;
  bool enabled_ = false;
};

class ReaderTrace {
 public:
  ~ReaderTrace() { Close(); }
  // records: [Debug] Trace2; 0 writes nothing.
  bool Open(const std::string& path, unsigned records);
  void Close();
  void Write(TraceType type, std::uint32_t code, std::uint32_t word, const std::string& comment);

 private:
  int fd_ = -1;
  unsigned records_ = 0;
  unsigned written_ = 0;  // since the last wrap
  bool marker_ = true;    // set during the first pass
};

}  // namespace monitor
