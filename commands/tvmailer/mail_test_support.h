// Test helpers of the mail sender's tests: the stored form of a password
// as the settings are prepared, and the field lines printed after a send.
#pragma once

#include <string>

namespace tvmailtest {

inline constexpr unsigned kPassOffset = 0x2D;  // [mail] pass_offset's default

inline std::string Base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string Stored(std::string pass) {
  pass[0] = static_cast<char>(pass[0] + kPassOffset);
  return Base64(pass);
}

inline std::string Fields(const std::string& to, const std::string& cc, const std::string& bcc, const std::string& from,
                          const std::string& subject) {
  return "To:" + to + "\nCc:" + cc + "\nBcc:" + bcc + "\nFrom:" + from + "\nSubject:" + subject + "\n";
}

}  // namespace tvmailtest
