// Little-endian fields of the pipe's records and the monitor's own files:
// reads and writes at a byte address, and a text cut to its field (CP932
// bytes, keeping the terminator) without splitting a double-byte character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/text/text.h"

namespace monitor {

inline platform::DWORD Get32(const unsigned char* p) {
  platform::DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint16_t Get16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline void Put32(unsigned char* p, platform::DWORD v) { std::memcpy(p, &v, 4); }
inline void Put32(std::string& b, platform::DWORD v) { b.append(reinterpret_cast<const char*>(&v), 4); }
inline void Put16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

inline void PutText(unsigned char* p, std::size_t width, const std::string& s) {
  const std::string_view cut = platform::CutToBytes(s, width - 1);
  std::memcpy(p, cut.data(), cut.size());
}

}  // namespace monitor
