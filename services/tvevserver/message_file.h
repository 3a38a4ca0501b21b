// Message files of event sources (an event source's CategoryMessageFile):
// the texts of numbered messages, read as data only (nothing in the file
// is run). A message file is CP932 text, one message a line: its number in
// decimal, "=", then the text; "\r" and "\n" in a text stand for a carriage
// return and a line feed. Empty lines and lines starting with ";" are
// comments. A number given twice keeps its first text.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace evsrv {

class MessageFile {
 public:
  // false when the file cannot be read (or is larger than 4 MB).
  bool Load(const std::string& path);
  // The text of message id from the file, else the system's text of that
  // number; false when neither has one or it does not fit in max_bytes
  // (with its terminating NUL), as a formatting into a buffer of that size
  // would fail.
  bool Format(std::uint32_t id, std::size_t max_bytes, std::string* text) const;

 private:
  std::map<std::uint32_t, std::string> texts_;
};

// %NAME% replaced by the environment variable NAME, or by the bare name
// when it is not set; other characters copied as they stand.
std::string ExpandVariables(const std::string& text);

}  // namespace evsrv
