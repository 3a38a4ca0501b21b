/*
 * Converts text through one iconv loop that both public functions share; when iconv offers no such
 * conversion, the text comes back unchanged.
 */
#include "platform/registry/cp932.h"

#include <iconv.h>

#include <cerrno>

namespace platform::detail {

namespace {
std::string Convert(const char* to, const char* from, std::string_view text) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buf[1024];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    // E2BIG only means buf is full, so the next round continues from the advanced input pointer.
    // Other failures must consume a byte or the loop would not end: UTF-8 bytes 61 FF 62 become
    // a?b.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out.push_back('?');  // an invalid or cut sequence: skip one byte
      ++in;
      --in_left;
    }
  }
  ::iconv_close(cd);
  return out;
}
}  // namespace

std::string Cp932ToUtf8(std::string_view text) { return Convert("UTF-8", "CP932", text); }
std::string Utf8ToCp932(std::string_view text) { return Convert("CP932", "UTF-8", text); }

}  // namespace platform::detail
