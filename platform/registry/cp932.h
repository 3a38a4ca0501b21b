// Private: CP932 <-> UTF-8 for syslog lines and the command-line tools,
// until the text facility takes over. Bytes that do not convert become '?'.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

std::string Cp932ToUtf8(std::string_view text);
std::string Utf8ToCp932(std::string_view text);

}  // namespace platform::detail
