// tvplansvc: the schedule service process. It publishes the stop event and
// the product-information block, loads and starts the plug-ins, serves the
// schedule pipe and passes the operation service's power-off signals to the
// plug-ins as suspend and resume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/plancommon/product_info.h"

namespace tvss {

inline constexpr char kPlanServiceName[] = "tvplansvc";

// The command line's actions, read left to right.
struct CommandLine {
  bool install = false, remove = false, clean = false, help = false;
  bool start = false, stop = false, dump_schedule = false, dump_event = false, console = false;
  bool invalid = false;
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The installed version against the required one: the part before the
// first "." one to three digits, a digit after it; major greater, or equal
// with a first minor digit not below.
bool VersionSatisfies(const std::string& installed, const std::string& required);

// The block from the registry: product key and installation folder,
// DataPath (default <install>/SCHEDULE, made when missing), trace settings
// with their defaults written back. 0 or the registry's error.
std::uint32_t LoadProductInfo(TvssProductInfo* info);

// The whole program: returns the exit code.
int PlanServiceMain(int argc, char** argv);

}  // namespace tvss
