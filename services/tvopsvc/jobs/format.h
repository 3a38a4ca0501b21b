// printf-style formatting of trace and log lines.
#pragma once

#include <string>

namespace opsvc {

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace opsvc
