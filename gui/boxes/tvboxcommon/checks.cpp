// The checking and text helpers of tvboxcommon: path names, byte data,
// decimal and hexadecimal numbers, lines, the secret-value scrambler.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/boxes/tvboxcommon/tvboxcommon.h"
#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "libs/common/evdef/em_scramble.h"
#include "platform/netapi/netapi.h"
#include "platform/text/text.h"

// C linkage keeps the plain function name in the symbol table, and default visibility exports it
// even if the library is built with hidden symbols.
#define TVBOXCOMMON_EXPORT extern "C" __attribute__((visibility("default")))

namespace tvbox {

std::string ToNetworkPath(const std::string& path) {
  // A path of this computer that a share covers becomes the share's
  // network path; drive letters have no network connections here.
  if (path.empty() || (path[0] != '/')) return path;
  std::string unc;
  // Without a covering share the path comes back unchanged, so callers need no error case.
  if (platform::LocalPathToShare(path, &unc)) return unc;
  return path;
}

namespace {
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// Returns 0 for a usable path, 1 for an empty one, 2 for a forbidden character or drive letter and
// 3 for one that is too long. Whether the path exists is not looked at.
int CheckPathName(const std::string& given) {
  if (given.empty()) return 1;
  std::string path = ToNetworkPath(given);
  // The length is measured after the conversion, so a short local path can fail if its network
  // form exceeds 256 bytes.
  if (path.size() > 256) return 3;
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    const unsigned char d = static_cast<unsigned char>(path[0]);
    if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return 2;
    // Skips the drive's colon, which the loop would refuse: "C:\a" passes, "C:\a:b" gives 2.
    start = 2;
  }
  // The characters paths of the suite do not allow; '\' and, on this
  // system, '/' separate folders.
  static constexpr char kBad[] = ":,;*?\"<>|";
  for (std::size_t i = start; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    // The second byte of a double-byte character may equal a forbidden one such as '|', so it is
    // not compared.
    if (platform::IsLeadByte(c) && i + 1 < path.size()) {
      ++i;
      continue;
    }
    for (const char* b = kBad; *b; ++b)
      if (c == static_cast<unsigned char>(*b)) return 2;
  }
  return 0;
}

int CheckNumber(const std::string& text, std::uint32_t max) {
  if (text.empty()) return 1;
  const std::string max_text = std::to_string(max);
  // Comes before the digit test, so "abc" against a maximum of 59 gives 3 and not 2. It also keeps
  // the conversion below from overflowing, as at most ten digits get there.
  if (text.size() > max_text.size()) return 3;
  for (char c : text)
    if (c < '0' || c > '9') return 2;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  // Comparing with the number written out again refuses leading zeros: "07" gives 3 although 7 is
  // in range.
  if (v > max || std::to_string(v) != text) return 3;
  return 0;
}

int CheckHex(const std::string& text, std::uint32_t max) {
  if (text.empty()) return 1;
  // Here the characters are tested before the length, the reverse of CheckNumber, so a long text
  // with a wrong character gives 2.
  for (char c : text)
    if (!IsHex(c)) return 2;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", max);
  // Leading zeros are allowed as long as the text is no longer than the maximum: against FF, "0F"
  // passes and "00F" gives 3.
  if (text.size() > std::string(digits).size()) return 3;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 16);
  if (v > max) return 3;
  return 0;
}

}  // namespace tvbox

TVBOXCOMMON_EXPORT std::int32_t ChkFPathName(const std::string* path) { return path ? tvbox::CheckPathName(*path) : 1; }

TVBOXCOMMON_EXPORT bool ChkByteStr(const std::string* text) {
  if (text == nullptr) return false;
  // Two hexadecimal digits make a byte, so an odd length fails; an empty text passes as no bytes.
  if (text->size() % 2 != 0) return false;
  for (char c : *text)
    if (!tvbox::IsHex(c)) return false;
  return true;
}

TVBOXCOMMON_EXPORT std::int32_t ChkNumStr(const std::string* text, std::uint32_t max) {
  return text ? tvbox::CheckNumber(*text, max) : 1;
}

TVBOXCOMMON_EXPORT std::int32_t ChkHexStr(const std::string* text, std::uint32_t max) {
  return text ? tvbox::CheckHex(*text, max) : 1;
}

TVBOXCOMMON_EXPORT std::string strTakeALine(std::string* text) {
  if (text == nullptr) return std::string();
  const std::size_t at = text->find('\n');
  // Only a line ended by a newline is taken; a last piece without one stays in the text and the
  // result is empty. An empty line also returns an empty string, but it shortens the text.
  if (at == std::string::npos) return std::string();
  std::string line = text->substr(0, at);
  text->erase(0, at + 1);
  return line;
}

TVBOXCOMMON_EXPORT std::int32_t EM_encode(const char* plain, char* out) { return evdef::ScrambleText(plain, out); }
TVBOXCOMMON_EXPORT std::int32_t EM_decode(const char* scrambled, char* out) {
  return evdef::UnscrambleText(scrambled, out);
}

TVBOXCOMMON_EXPORT std::int32_t ChkValDeciHex(const std::string* text, std::uint32_t max, std::int32_t base,
                                              std::uint32_t* value) {
  if (text == nullptr) return 1;
  int r;
  if (base == 0) r = tvbox::CheckNumber(*text, max);
  else if (base == 1) r = tvbox::CheckHex(*text, max);
  else return 99;
  // The value is written only after a successful check; on any other result the caller's variable
  // keeps its content.
  if (r == 0 && value != nullptr) *value = std::uint32_t(std::strtoul(text->c_str(), nullptr, base == 0 ? 10 : 16));
  return r;
}

TVBOXCOMMON_EXPORT bool ConvStrDeciHex(std::string* out, const std::string* in, std::int32_t base) {
  if (out == nullptr || in == nullptr) return false;
  // Reports success without touching the output, so callers must test for empty input themselves.
  if (in->empty()) return true;
  if (base != 0 && base != 1) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(in->c_str(), &end, base == 0 ? 10 : 16);
  if (end == in->c_str()) return false;
  char buf[32];
  // The base names the input, so the output is in the other one: "255" with base 0 gives "FF".
  // Only the low 32 bits are kept.
  if (base == 0) std::snprintf(buf, sizeof buf, "%llX", v & 0xFFFFFFFFull);
  else std::snprintf(buf, sizeof buf, "%llu", v & 0xFFFFFFFFull);
  *out = buf;
  return true;
}
