// Private: names and paths of the registry (CP932 aware), shared by the
// local store and the tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::detail {

// CP932 lead bytes: 0x81-0x9F and 0xE0-0xFC; the byte after one is a trail
// byte and may be '\' or an ASCII letter.
inline bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Upper-cases ASCII letters, leaving trail bytes alone.
std::string FoldName(std::string_view name);

// Splits a key path on '\' (not on trail bytes); empty names are skipped.
std::vector<std::string> SplitKeyPath(std::string_view path);

}  // namespace platform::detail
