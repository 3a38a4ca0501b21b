#include "libs/common/evdef/em_scramble.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace evdef {
namespace {

constexpr std::uint32_t kMask = 0x0FFFFFFFu;
// The mixing values; the leading digit of a group picks one of them.
constexpr std::uint32_t kTable[8] = {0x5A3C96Eu, 0x13F70C9u, 0xC6E21A4u, 0x7B0D55Fu,
                                     0x24A9E83u, 0xE15B6D2u, 0x98C4F17u, 0x3D7281Bu};

// A second mix that differs per group position, so that equal groups of a
// text do not look alike even under the same mixing value.
std::uint32_t PositionMix(std::size_t group) { return static_cast<std::uint32_t>((group + 1) * 0x09E3779Bu) & kMask; }

unsigned NextChoice() {
  static std::mutex m;
  static std::minstd_rand gen(static_cast<std::uint32_t>(std::time(nullptr) ^ std::random_device{}()));
  std::lock_guard l(m);
  return static_cast<unsigned>(gen() % 8);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int ScrambleText(const char* plain, char* out) {
  if (plain == nullptr || out == nullptr) return -1;
  const std::size_t n = std::strlen(plain);
  if (n > kScrambleMaxPlain) return -1;
  // Only 7-bit characters survive the packing: a text with others would
  // come back altered, so it is refused rather than stored damaged.
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(plain[i]) >= 0x80) return -1;
  if (n == 0) return 0;
  unsigned char work[kScrambleMaxPlain + 4] = {};
  std::memcpy(work, plain, n);
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t groups = (n + 3) / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    std::uint32_t packed = 0;
    for (int i = 0; i < 4; ++i) packed |= std::uint32_t(work[g * 4 + i] & 0x7F) << (7 * i);
    const unsigned k = NextChoice();
    const std::uint32_t v = (std::uint32_t(k) << 28) | ((packed ^ kTable[k] ^ PositionMix(g)) & kMask);
    for (int d = 0; d < 8; ++d) out[g * 8 + d] = kDigits[(v >> (28 - 4 * d)) & 0xF];
  }
  out[groups * 8] = '\0';
  return static_cast<int>(groups * 8);
}

int UnscrambleText(const char* scrambled, char* out) {
  if (scrambled == nullptr || out == nullptr) return 0;
  int written = 0;
  for (std::size_t g = 0;; ++g) {
    const char* at = scrambled + g * 8;
    std::uint32_t v = 0;
    for (int d = 0; d < 8; ++d) {
      const int x = at[d] == '\0' ? -1 : HexDigit(at[d]);
      if (x < 0) return written;
      v = (v << 4) | std::uint32_t(x);
    }
    const unsigned k = v >> 28;
    if (k > 7) return written;
    const std::uint32_t packed = (v ^ kTable[k] ^ PositionMix(g)) & kMask;
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((packed >> (7 * i)) & 0x7F);
      if (c == '\0') return written;
      out[written++] = c;
    }
  }
}

}  // namespace evdef
