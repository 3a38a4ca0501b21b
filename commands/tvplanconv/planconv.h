// tvplanconv: turns the schedules and the one calendar that older schedule
// services kept in the registry into the schedule engine's data files
// (TVSSSCH.DAT and TVSSCAL.DAT in a folder), or removes that old data.
//   -R1 <folder>  convert the first layout (the old service's own key)
//   -R2 <folder>  convert the second layout (under the product key)
//   -D1, -D2      remove the old data of that layout
// Nothing is shown; the exit code is 0 on success, 1 otherwise.
#pragma once

#include <string>

namespace tvplanconv {

inline constexpr char kOldServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\tvplansvc";

// The command line as one text; the exit code.
int Run(const std::string& line);

}  // namespace tvplanconv
