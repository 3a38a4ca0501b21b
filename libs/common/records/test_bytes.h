// Test helpers: a record's bytes and little-endian reads at given offsets,
// decoded byte by byte so that they do not depend on the host's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/types.h"

namespace common::test {

using platform::BYTE;

template <class T>
std::vector<BYTE> BytesOf(const T& rec) {
  std::vector<BYTE> b(sizeof(T));
  std::memcpy(b.data(), &rec, sizeof(T));
  return b;
}

inline std::uint64_t LeAt(const std::vector<BYTE>& b, std::size_t off, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b.at(off + i)} << (8 * i);
  return v;
}

// The NUL-terminated text at `off`, at most `width` bytes.
inline std::string TextAt(const std::vector<BYTE>& b, std::size_t off, std::size_t width) {
  std::string s;
  for (std::size_t i = 0; i < width && b.at(off + i) != 0; ++i) s += static_cast<char>(b[off + i]);
  return s;
}

// One expected field: a number of `width` bytes, or (text != nullptr) a
// text in a field of `width` bytes.
struct FieldCase {
  const char* name;
  std::size_t offset;
  std::size_t width;
  std::uint64_t value;
  const char* text = nullptr;
};

inline void ExpectFields(const std::vector<BYTE>& bytes, const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) EXPECT_EQ(TextAt(bytes, c.offset, c.width), c.text);
    else EXPECT_EQ(LeAt(bytes, c.offset, c.width), c.value);
  }
}

}  // namespace common::test
