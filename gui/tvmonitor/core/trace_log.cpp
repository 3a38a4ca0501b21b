/*
 * Formats two kinds of trace record and writes them to files. Both classes get their descriptor
 * from OpenTraceFile, which checks the opened file before emptying it, and pass finished text,
 * stamped with the local time, to WriteAll. MonitorTrace filters by its switch or the caller's
 * flag; ReaderTrace counts its records and returns to the start of the file at its limit, which
 * relies on every reader record having the same length. Without a successful Open, Write does
 * nothing in either class.
 */
#include "gui/tvmonitor/core/trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace monitor {

namespace {

// Each word fills 11 characters, so the error code after it starts in the same column for every
// type; a value outside the enum gives 11 blanks.
const char* TypeWord(TraceType t) {
  switch (t) {
    case TraceType::Normal: return "NORMAL     ";
    case TraceType::Error: return "ERROR      ";
    case TraceType::Information: return "INFORMATION";
    case TraceType::Hidden: return "VEXO       ";
    case TraceType::Test: return "TEST       ";
  }
  return "           ";
}

std::string DateLine(const std::tm& at) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "Date:        %04d-%02d-%02d                 Time:        %02d:%02d:%02d",
                at.tm_year + 1900, at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
  return buf;
}

std::tm Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    // A short write goes on from where it stopped; an error or a zero count gives up, and the part
    // already written stays in the file.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int OpenTraceFile(const std::string& path, bool append, std::string* why) {
  // O_TRUNC is left out on purpose: a file that fails the checks below must keep its content.
  // O_NONBLOCK makes the open of a fifo without a reader fail instead of hanging.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (why) *why = std::string("open: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // The checks ask the descriptor, not the path, so they hold for the very file that will be
  // written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    // A device, a fifo, another user's file or a hard link to one: never
    // written.
    if (why) *why = "not a plain file of this user";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, append ? O_APPEND : 0);
  // The mode passed to open counts only for a new file. An existing one with 0644 gives 0644 & 077
  // = 044 here and is set back to 0600.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  if (!append && ::ftruncate(fd, 0) != 0) {
    if (why) *why = "truncate";
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string FormatTraceRecord(TraceType type, std::uint32_t code, const unsigned char* data, std::size_t length,
                              const std::string& comment, const std::tm& at) {
  std::string out(78, '-');
  out += '\n';
  char buf[128];
  std::snprintf(buf, sizeof buf, "Type:        %s (ERROR CODE:%08Xh)\n", TypeWord(type), code);
  out += buf;
  out += "Comment:     " + comment + "\n";
  out += DateLine(at) + "\n";
  // Only the low 16 bits of the length count, which keeps it and the offsets to four hex digits:
  // 0x10010 bytes are shown as 0010h and 16 bytes are dumped.
  const unsigned len16 = static_cast<unsigned>(length & 0xFFFF);
  std::snprintf(buf, sizeof buf, "Data Length: %04Xh\n", len16);
  out += buf;
  if (len16 != 0 && data != nullptr) {
    out += "      0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\n";
    for (std::size_t off = 0; off < len16; off += 16) {
      std::string line(78, ' ');
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(off));
      line.replace(0, 4, buf);
      for (std::size_t k = 0; k < 16 && off + k < len16; ++k) {
        const unsigned char b = data[off + k];
        std::snprintf(buf, sizeof buf, "%02X", b);
        // Byte k has its hex digits in columns 5+3k and 6+3k and its character in column 58+k:
        // byte 15 goes to 50, 51 and 73. A short last row keeps its blanks, so the columns still
        // line up.
        line[5 + 3 * k] = buf[0];
        line[6 + 3 * k] = buf[1];
        line[58 + k] = (b < 0x20 || b > 0x7E) ? '.' : static_cast<char>(b);
      }
      out += line + "\n";
    }
  }
  return out;
}

std::string FormatReaderRecord(TraceType type, std::uint32_t code, std::uint32_t word, const std::string& comment,
                               bool pass_marker, const std::tm& at) {
  // Pads or cuts to 78 bytes before the LF, so a long comment cannot shift the records after it.
  // After the 13-byte heading, 65 bytes of a comment remain.
  auto fit = [](std::string s) {
    s.resize(78, ' ');
    return s + "\n";
  };
  char buf[128];
  std::string out = fit(std::string(78, '-'));
  std::snprintf(buf, sizeof buf, "Type:        %s (ERROR CODE:%08Xh)%s", TypeWord(type), code, pass_marker ? "*" : "");
  out += fit(buf);
  out += fit("Comment:     " + comment);
  out += fit(DateLine(at));
  std::snprintf(buf, sizeof buf, "Data:        %08Xh", word);
  out += fit(buf);
  return out;
}

bool MonitorTrace::Open(const std::string& path, bool append) {
  Close();
  fd_ = OpenTraceFile(path, append, nullptr);
  return fd_ >= 0;
}

void MonitorTrace::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void MonitorTrace::Write(TraceType type, std::uint32_t code, const unsigned char* data, std::size_t length,
                         const std::string& comment, bool always) {
  if (fd_ < 0 || !(enabled_ || always)) return;
  WriteAll(fd_, FormatTraceRecord(type, code, data, length, comment, Now()));
}

bool ReaderTrace::Open(const std::string& path, unsigned records) {
  Close();
  records_ = records;
  written_ = 0;
  marker_ = true;
  fd_ = OpenTraceFile(path, false, nullptr);
  return fd_ >= 0;
}

void ReaderTrace::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ReaderTrace::Write(TraceType type, std::uint32_t code, std::uint32_t word, const std::string& comment) {
  if (fd_ < 0 || records_ == 0) return;
  // With 3 records allowed, the fourth starts again at offset 0 and overwrites the first, with the
  // marker flipped; where the marker changes between records is the seam between new and old ones.
  if (written_ == records_) {
    written_ = 0;
    marker_ = !marker_;
    if (::lseek(fd_, 0, SEEK_SET) != 0) return;  // the record is dropped
  }
  if (WriteAll(fd_, FormatReaderRecord(type, code, word, comment, marker_, Now()))) ++written_;
}

}  // namespace monitor
