/*
 * Finds the value after the switch by searching an upper-cased copy of the joined arguments and
 * cutting from the joined line itself.
 */
#include "platform/gui/command_line.h"

#include <algorithm>

#include "platform/text/text.h"

namespace platform::gui {

std::string ServerOfCommandLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i] ? argv[i] : "";
  }
  const std::string upper = platform::UpperAscii(line);
  const auto at = upper.find("-SERVER");
  if (at == std::string::npos) return {};
  // The offset found in upper is used on line, so both need equal lengths. "-server:ab1 -x" gives
  // i = 8, end = 11 and "AB1".
  std::size_t i = at + 7;
  if (i < line.size() && line[i] == ':') ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  return platform::UpperAscii(line.substr(i, std::min<std::size_t>(end - i, 16)));
}

}  // namespace platform::gui
