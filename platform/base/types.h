// Fixed-width names for the integer types that the suite's records, results
// and exported functions use. Records on disk and on the wire are laid out
// with these; their sizes never depend on the compiler's long.
#pragma once

#include <cstdint>

namespace platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;

inline constexpr DWORD kInfinite = 0xFFFFFFFFu;  // time-out without limit

}  // namespace platform
