// tvplancsv: moves the schedule service's data of one server to and from
// CSV files (schedule entries, event-start entries, one calendar) over its
// own session on the schedule pipe, opened through the console-command
// library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvplancsv {

enum Operation {
  kNone = 0,
  kScheduleNew,
  kScheduleAdd,
  kScheduleOut,
  kCalendarIn,
  kCalendarOut,
  kEventNew,
  kEventAdd,
  kEventOut
};

struct Options {
  std::string server;  // at most 15 bytes
  Operation op = kNone;
  std::string file;  // the file-name arguments joined with one blank
  bool help = false;
  std::string calendar;  // /ho:
  std::string queue;     // /q:
  std::string user;      // /u: (accepted, changes nothing registered)
};

// False when the line is invalid (exit 50). /? makes it valid whatever
// follows.
bool ParseOptions(const std::vector<std::string>& args, Options* o);

// The whole command: its exit code (the message of a nonzero code printed).
std::uint32_t Run(const std::vector<std::string>& args);

}  // namespace tvplancsv
