// The operation log's pure rules: file names, switch decisions, entry lines
// and the masking of secrets. Kept apart from the exports so that they can
// be tested without files.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace tvaudit {

struct Settings {
  platform::DWORD trace = 0;        // SoxTrace
  platform::DWORD rotate_mode = 3;  // 1 date, 2 size, 3 both
  int rotate_hour = 0;              // SoxRotateTime
  int rotate_minute = 0;
  platform::DWORD rotate_size_mb = 10;  // SoxRotateSize
  std::string folder;                   // SoxLogPath as a local path
  platform::DWORD retry_interval_ms = 500;
  platform::DWORD retry_count = 10;
  platform::DWORD service_option = 0;
  platform::DWORD pending_renew = 0;  // SoxTraceRenew
};

// "HH:MM" (one or two digits each, 0-23 and 0-59); false, settings
// untouched, for anything else.
bool ParseRotateTime(std::string_view text, Settings* st);

// "SOX<c>_YYYYMMDD_HHMMSS.LOG", with "_NNN" before ".LOG" when n > 0.
std::string FileNameFor(std::string_view component, std::time_t started, int n);
bool IsComponentFileName(std::string_view name, std::string_view component);
// The local start time encoded in a file name; false when it holds none.
bool ParseFileName(std::string_view name, std::time_t* started);

// Whether the current file (started at `started`, `size` bytes long) must
// be left for a new one before an entry of `entry_size` bytes is written
// at `now`.
bool NeedsSwitch(const Settings& st, std::time_t started, std::time_t now, std::uint64_t size, std::size_t entry_size);

// The last moment at or before `now` whose local time of day is
// hour:minute.
std::time_t LastRotationPoint(std::time_t now, int hour, int minute);

// 100 ns units since 1601-01-01 UTC.
std::uint64_t FileTimeFromUnix(std::time_t t);

// Option text with the values of password settings replaced by "****":
// "<name>(<old>⇒<new>)" and "<name>=<value>" where the name holds
// "AUTHSTR", "PASSWORD", "PASSWD", "PWD" or "パスワード".
std::string MaskSecrets(std::string_view option);

// One entry of the operation log, as a line holds it: the local date and
// time ("YYYY/MM/DD HH:MM:SS.mmm"), the user, the target, the action and
// the option.
struct Entry {
  std::string stamp, user, target, action, option;
  bool operator==(const Entry&) const = default;
};

// The line of one entry, ending in CR LF: the five fields separated by
// commas; line breaks inside a field become blanks, and a field holding a
// comma or a double quote is enclosed in double quotes, each double quote
// inside doubled. Values of password settings in the option are masked.
std::string FormatEntry(std::time_t now, int millis, std::string_view user, std::string_view target,
                        std::string_view action, std::string_view option);

// The entry of one line (without its line end): the first five fields, a
// quoted field may hold commas and doubled quotes, missing fields are empty
// and fields after the fifth are ignored. A line of the earlier form of
// seven fields (date, computer, component "L", "S" or "E", user, target,
// action, option) is read as its five.
Entry ParseEntry(std::string_view line);

}  // namespace tvaudit
