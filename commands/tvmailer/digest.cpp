/*
 * Turns bytes into MD5 digests and keyed HMAC-MD5 codes, and bytes into hexadecimal or base64 text
 * and back from base64. Md5 passes 64-byte pieces to Block, which updates four words carried from
 * one piece to the next, so the pieces must go in order. HmacMd5 is built from nested Md5 calls,
 * and Hex prints the 16-byte result of either. Nothing is kept between calls; the only shared data
 * are constant tables.
 */
#include "commands/tvmailer/digest.h"

#include <cstring>

namespace tvmailer {
namespace {

constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

// c must lie between 1 and 31, as a shift by 32 would be undefined; kShift holds 4 to 23.
std::uint32_t Rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void Block(std::uint32_t h[4], const std::uint8_t* p) {
  std::uint32_t m[16];
  // Words are assembled low byte first by shifts, so the result depends on neither the machine's
  // byte order nor the alignment of p.
  for (int i = 0; i < 16; ++i)
    m[i] = p[i * 4] | (p[i * 4 + 1] << 8) | (p[i * 4 + 2] << 16) | (static_cast<std::uint32_t>(p[i * 4 + 3]) << 24);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits all 16 words in its own order: here i = 16, 17 gives words 1, 6; the
      // next round starts at 5, the last at 0, 7.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The four words change places on each step, and c takes the old b before b is overwritten.
    std::uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kK[i] + m[g], kShift[i]);
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::array<std::uint8_t, 16> Md5(std::string_view data) {
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) Block(h, p + i);
  std::uint8_t tail[128] = {};
  std::size_t rest = n - i;
  std::memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  // The 0x80 mark and the 8-byte length need 9 bytes after the rest: 55 left over fit one block,
  // 56 need a second.
  std::size_t len = rest + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  for (int k = 0; k < 8; ++k) tail[len - 8 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  Block(h, tail);
  if (len == 128) Block(h, tail + 64);
  std::array<std::uint8_t, 16> out;
  for (int k = 0; k < 16; ++k) out[k] = static_cast<std::uint8_t>(h[k / 4] >> (8 * (k % 4)));
  return out;
}

std::array<std::uint8_t, 16> HmacMd5(std::string_view key, std::string_view data) {
  std::string k(key);
  // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 16-byte digest,
  // then zero-filled like a short one.
  if (k.size() > 64) {
    auto d = Md5(k);
    k.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  k.resize(64, '\0');
  std::string inner(64, '\0');
  std::string outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(data);
  auto ih = Md5(inner);
  outer.append(reinterpret_cast<const char*>(ih.data()), ih.size());
  return Md5(outer);
}

std::string Hex(const std::array<std::uint8_t, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : digest) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint8_t>(data[i]) << 16) | (static_cast<std::uint8_t>(data[i + 1]) << 8) |
                      static_cast<std::uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain: "M" becomes "TQ==", "Ma" becomes "TWE=".
  if (i < data.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<std::uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Bytes are stored as they are decoded, so after false out may hold the part before the error.
// text must not point into *out, which is cleared first.
bool Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t') continue;
    if (ch == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    const char* at = std::strchr(kAlphabet, ch);
    // strchr also finds the terminating zero of kAlphabet, so a zero character has to be refused
    // separately.
    if (at == nullptr || ch == '\0') return false;
    // Old bits run off the top of acc harmlessly: at most 14 low bits are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be the zero fill of a properly padded end.
  int chars = 0;
  for (char ch : text)
    if (ch != '\r' && ch != '\n' && ch != ' ' && ch != '\t' && ch != '=') ++chars;
  // A single character left over carries only 6 bits, too few for a byte.
  if (chars % 4 == 1) return false;
  if (pad > 0 && (chars + pad) % 4 != 0) return false;
  // "====" passes the test for a multiple of four and is refused only here.
  return pad <= 2;
}

}  // namespace tvmailer
