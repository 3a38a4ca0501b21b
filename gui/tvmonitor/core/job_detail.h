// The text of the job detail dialog: the settings of one job as the
// client library returns them (TavoGetJobStatusJC for the job lists,
// TavoGetQueJobDetails for the queue lists), line by line with labels of
// 13 characters; values longer than the wrap width continue on lines
// indented by 13 blanks, never splitting a double-byte character. The text
// is CP932, as the records' texts are.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/TAVO/tavo.h"

namespace monitor {

// Reads the first line (up to the first CR, at most 257 bytes) of the file
// a record's output field names; empty when it cannot be read.
using FirstLineReader = std::function<std::string(const std::string& path)>;
std::string ReadFirstLine(const std::string& windows_path);

// A path as the detail shows it, with one kind of separator: the records
// mix them (a folder of this machine and a file name joined by a
// backslash, "/srv/tavo/OUT\00000001.tmp"). A path of this machine ('/'
// first) shows slashes, a drive, share or device path backslashes, a
// relative path the kind of its first separator. Double-byte characters
// whose second byte is a backslash stay as they are.
std::string DisplayPath(std::string_view path);

// Appends one value: "%s\r\n", or pieces of at most wrap bytes, further
// pieces indented by 13 blanks.
void AppendWrapped(std::string* out, const std::string& value, std::size_t wrap);

// The text for a job of a job list; empty when the record's job number is
// 0 (message 196).
std::string JobDetailText(const JOBINFO& r, std::size_t wrap, const FirstLineReader& first_line);
// The text for a queued job; exclusive resources listed (at most the ten
// the record has room for, whatever its count says).
std::string QueueJobDetailText(const TV_QUEUE_JOB_RECORD& r, std::size_t wrap);
// The names of the exclusive resources a queued job holds (bounded by the
// record's table).
std::vector<std::string> ExclusiveResources(const TV_QUEUE_JOB_RECORD& r);

}  // namespace monitor
