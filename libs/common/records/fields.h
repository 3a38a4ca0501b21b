// Helpers for the fixed-width records of libs/common/records: the byte order
// check every layout relies on, and bounded access to the NUL-terminated
// CP932 text fields. Records are plain structs with natural alignment and
// explicit reserved members, so that a struct's bytes are the record's bytes
// on this (little-endian) platform; each header asserts its sizes and offsets.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/base/types.h"

namespace common {

using platform::BOOL;
using platform::BYTE;
using platform::DWORD;
using platform::LONG;
using platform::WORD;

static_assert(std::endian::native == std::endian::little, "records are laid out as little-endian memory images");

// The text of a fixed field: up to its first NUL, never past its width.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

// Stores text with its terminator, zero-filling the rest of the field.
// Refuses (false, field untouched) text that needs more than N - 1 bytes
// or holds a NUL: cutting a CP932 text is the caller's decision.
template <std::size_t N>
bool SetFieldText(char (&field)[N], std::string_view text) {
  if (text.size() >= N || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(field, text.data(), text.size());
  std::memset(field + text.size(), 0, N - text.size());
  return true;
}

// True when the field holds its terminator inside its width.
template <std::size_t N>
bool FieldTerminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace common
