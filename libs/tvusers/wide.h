// UTF-8 (the machine's account names) to UTF-16 and back.
#pragma once

#include <string>
#include <string_view>

namespace tvusers {

std::u16string Utf16FromUtf8(std::string_view utf8);
std::string Utf8FromUtf16(std::u16string_view utf16);

}  // namespace tvusers
