// MD5 (RFC 1321), HMAC-MD5 (RFC 2104), base64 (RFC 2045) and lower-case
// hexadecimal, as the mail sender's logons use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvmailer {

std::array<std::uint8_t, 16> Md5(std::string_view data);
std::array<std::uint8_t, 16> HmacMd5(std::string_view key, std::string_view data);
std::string Hex(const std::array<std::uint8_t, 16>& digest);

std::string Base64Encode(std::string_view data);
// The full standard alphabet with '=' padding; line breaks and blanks are
// skipped. False for any other character or a broken padding.
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace tvmailer
