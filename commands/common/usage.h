// The "/?" request of the job-step commands: a command given "/?" as its
// only argument (any case) prints its usage lines through the commands'
// library and ends with 0. Header only, so that the commands that print
// through tvcmdlib use it without a further library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/text/text.h"

namespace tvcmd {

// True, after printing every line of usage (CP932 texts with their own
// line ends) to standard output, when argv holds "/?" alone; false, with
// nothing printed, otherwise.
template <std::size_t N>
bool ShowUsageIfAsked(int argc, char** argv, const char* const (&usage)[N]) {
  if (argc != 2 || !platform::EqualsNoCase(argv[1], "/?")) return false;
  std::uint32_t detail = 0;
  for (const char* line : usage) CmdPrintText(line, TVC_STD_OUTPUT_HANDLE, &detail);
  return true;
}

}  // namespace tvcmd
