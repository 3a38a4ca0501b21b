/*
 * Turns the monitor's positional arguments into ViewerOptions and refuses the whole command line
 * at the first field out of form. Fields read before that one stay written in the caller's
 * options, so they count only after a true result.
 */
#include "gui/tvnetwatch/net_viewer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/text/text.h"

namespace netviewer {

namespace {

bool Number(const std::string& s, long min, long max, std::int32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  // "5x" leaves end at the x and is refused here. 99999999999 fits a 64-bit long, so there the max
  // check refuses it, not errno.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

bool Flag(const std::string& s, bool* out) {
  std::int32_t v = 0;
  if (!Number(s, 0, 1, &v)) return false;
  *out = v == 1;
  return true;
}

}  // namespace

bool ParseViewerArgs(const std::vector<std::string>& args, ViewerOptions* o) {
  if (args.size() != 5 && args.size() != 7) return false;
  if (!Number(args[0], 1, INT32_MAX, &o->job) || !Number(args[1], 0, INT32_MAX, &o->period_sec) ||
      !Flag(args[2], &o->tool_bar) || !Flag(args[3], &o->status_bar) || !Flag(args[4], &o->hidden_mode))
    return false;
  if (args.size() == 7) {
    if (!platform::EqualsNoCase(args[5], "-SERVER") || args[6].empty() || args[6].size() > 15) return false;
    o->server = platform::UpperAscii(args[6]);
  }
  return true;
}

}  // namespace netviewer
