// The service-account file "tavovainf.set" of the installation folder:
// 80 bytes, the account text (40 bytes, NUL-terminated: "DOMAIN\user" or
// "user") and the account's password in a scrambled form (40 bytes).
//
// The scramble only keeps the password from being read at a glance; what
// protects it is the file's access: written by root, mode 0600. Readers
// refuse a file that another user owns or that others may change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common {

inline constexpr char kServiceAccountFile[] = "tavovainf.set";
inline constexpr std::size_t kServiceAccountFieldSize = 40;
inline constexpr std::size_t kServiceAccountFileSize = 80;

// Byte i of a password field (40 bytes, the password NUL-padded) to its
// stored form and back.
inline unsigned char ScrambleAccountByte(unsigned char b, std::size_t i) {
  return static_cast<unsigned char>((b ^ 0xA5u) + 7u * static_cast<unsigned>(i + 1));
}
inline unsigned char UnscrambleAccountByte(unsigned char s, std::size_t i) {
  return static_cast<unsigned char>(static_cast<unsigned char>(s - 7u * static_cast<unsigned>(i + 1)) ^ 0xA5u);
}

// The 80 bytes of a file for account and password (each cut to 39 bytes).
inline std::string EncodeServiceAccount(std::string_view account, std::string_view password) {
  std::string out(kServiceAccountFileSize, '\0');
  std::memcpy(out.data(), account.data(), std::min(account.size(), kServiceAccountFieldSize - 1));
  std::string field(kServiceAccountFieldSize, '\0');
  std::memcpy(field.data(), password.data(), std::min(password.size(), kServiceAccountFieldSize - 1));
  for (std::size_t i = 0; i < kServiceAccountFieldSize; ++i) {
    out[kServiceAccountFieldSize + i] = static_cast<char>(ScrambleAccountByte(static_cast<unsigned char>(field[i]), i));
  }
  return out;
}

// The password of a stored field (40 bytes), up to its first NUL.
inline std::string DecodeServiceAccountPassword(const char* field) {
  std::string out;
  for (std::size_t i = 0; i < kServiceAccountFieldSize; ++i) {
    unsigned char b = UnscrambleAccountByte(static_cast<unsigned char>(field[i]), i);
    if (b == 0) break;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

}  // namespace common
