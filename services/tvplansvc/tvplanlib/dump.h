// Text dumps of the schedule entry file and the calendar file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tvss {

std::uint32_t TvssDumpScheduleFile(const std::string& data_folder, std::ostream& out);
std::uint32_t TvssDumpCalendarFile(const std::string& data_folder, std::ostream& out);
// Both into the output file; the result is the calendar dump's.
std::uint32_t TvssDumpFile(const std::string& data_folder, const std::string& output_file);

}  // namespace tvss
