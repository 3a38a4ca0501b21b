/*
 * Formats printf-style text in a stack buffer, repeating into an exactly sized string when it
 * overflows.
 */
#include "services/tvopsvc/jobs/format.h"

#include <cstdarg>
#include <cstdio>

namespace opsvc {

std::string Fmt(const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return {};
  // n excludes the terminator: 511 characters fit, 512 do not.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  // The first pass consumed ap, so it must be restarted.
  va_start(ap, format);
  std::vsnprintf(out.data(), out.size(), format, ap);
  va_end(ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace opsvc
