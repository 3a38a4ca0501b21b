#include "platform/text/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace platform {

// ---- Characters -----------------------------------------------------------

std::size_t CharLength(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (IsLeadByte(static_cast<unsigned char>(s[pos])) && pos + 1 < s.size() &&
      IsTrailByte(static_cast<unsigned char>(s[pos + 1])))
    return 2;
  return 1;
}

std::size_t NextChar(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  return pos + CharLength(s, pos);
}

std::size_t PrevChar(std::string_view s, std::size_t pos) {
  // Trail bytes overlap lead bytes, so the boundary before pos can only be
  // found by walking from the start.
  std::size_t prev = 0;
  for (std::size_t i = 0; i < pos && i < s.size(); i = NextChar(s, i)) prev = i;
  return prev;
}

bool IsTrailAt(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos >= s.size()) return false;
  std::size_t i = 0;
  while (i < pos) {
    std::size_t n = CharLength(s, i);
    if (i + n > pos) return true;
    i += n;
  }
  return false;
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i = NextChar(s, i)) ++n;
  return n;
}

std::size_t CutLength(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  std::size_t i = 0;
  while (i < max_bytes) {
    std::size_t n = CharLength(s, i);
    if (i + n > max_bytes) break;
    i += n;
  }
  return i;
}

std::string_view CutToBytes(std::string_view s, std::size_t max_bytes) { return s.substr(0, CutLength(s, max_bytes)); }

std::size_t CopyCut(char* dest, std::size_t size, std::string_view s) {
  if (size == 0) return 0;
  std::size_t n = CutLength(s, size - 1);
  std::memcpy(dest, s.data(), n);
  dest[n] = '\0';
  return n;
}

// ---- Searching ------------------------------------------------------------

namespace {

// Moves from to the next character boundary at or after it.
std::size_t AlignForward(std::string_view s, std::size_t from) {
  if (from == 0) return 0;
  std::size_t i = 0;
  while (i < from && i < s.size()) i = NextChar(s, i);
  return i;
}

inline char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether needle matches s at i (a character boundary); exact or with ASCII
// letters of single-byte characters folded.
bool MatchAt(std::string_view s, std::size_t i, std::string_view needle, bool fold) {
  if (s.size() - i < needle.size()) return false;
  std::size_t k = 0;
  while (k < needle.size()) {
    std::size_t n = CharLength(needle, k);
    if (n == 2 || !fold) {
      if (std::memcmp(s.data() + i + k, needle.data() + k, n) != 0) return false;
    } else if (FoldAscii(s[i + k]) != FoldAscii(needle[k])) {
      return false;
    }
    k += n;
  }
  return true;
}

std::size_t FindTextImpl(std::string_view s, std::string_view needle, std::size_t from, bool fold) {
  std::size_t i = AlignForward(s, from);
  if (needle.empty()) return i <= s.size() ? i : npos;
  for (; i < s.size(); i = NextChar(s, i)) {
    if (MatchAt(s, i, needle, fold)) {
      // A match ending in the lead byte of a pair in s is no match.
      std::size_t end = i + needle.size();
      if (end < s.size() && IsTrailAt(s, end)) continue;
      return i;
    }
  }
  return npos;
}

}  // namespace

std::size_t FindChar(std::string_view s, char c, std::size_t from) {
  for (std::size_t i = AlignForward(s, from); i < s.size(); i = NextChar(s, i))
    if (s[i] == c && CharLength(s, i) == 1) return i;
  return npos;
}

std::size_t FindLastChar(std::string_view s, char c) {
  std::size_t found = npos;
  for (std::size_t i = 0; i < s.size(); i = NextChar(s, i))
    if (s[i] == c && CharLength(s, i) == 1) found = i;
  return found;
}

std::size_t FindFirstOf(std::string_view s, std::string_view set, std::size_t from) {
  for (std::size_t i = AlignForward(s, from); i < s.size(); i = NextChar(s, i))
    if (CharLength(s, i) == 1 && set.find(s[i]) != std::string_view::npos) return i;
  return npos;
}

std::size_t FindLastOf(std::string_view s, std::string_view set) {
  std::size_t found = npos;
  for (std::size_t i = 0; i < s.size(); i = NextChar(s, i))
    if (CharLength(s, i) == 1 && set.find(s[i]) != std::string_view::npos) found = i;
  return found;
}

std::size_t FindText(std::string_view s, std::string_view needle, std::size_t from) {
  return FindTextImpl(s, needle, from, false);
}

std::size_t FindTextNoCase(std::string_view s, std::string_view needle, std::size_t from) {
  return FindTextImpl(s, needle, from, true);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = FindChar(s, sep, start);
    if (at == npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string_view TrimBlanks(std::string_view s) {
  // Blanks and tabs are never trail bytes, so trimming from both ends is
  // safe byte-wise.
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// ---- Case -----------------------------------------------------------------

void UpperAsciiInPlace(std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = CharLength(s, i);
    if (n == 1 && s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 32);
    i += n;
  }
}

void LowerAsciiInPlace(std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = CharLength(s, i);
    if (n == 1 && s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
    i += n;
  }
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  UpperAsciiInPlace(r);
  return r;
}

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  LowerAsciiInPlace(r);
  return r;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t na = CharLength(a, i), nb = CharLength(b, j);
    unsigned char ca = static_cast<unsigned char>(na == 1 ? FoldAscii(a[i]) : a[i]);
    unsigned char cb = static_cast<unsigned char>(nb == 1 ? FoldAscii(b[j]) : b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (na == 2 && nb == 2) {
      unsigned char ta = static_cast<unsigned char>(a[i + 1]);
      unsigned char tb = static_cast<unsigned char>(b[j + 1]);
      if (ta != tb) return ta < tb ? -1 : 1;
    } else if (na != nb) {
      // Same first byte, one a pair and the other a lone byte: the lone one
      // ends its character first.
      return na < nb ? -1 : 1;
    }
    i += na;
    j += nb;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  std::size_t cut = CutLength(s, prefix.size());
  if (cut != prefix.size()) return false;
  return CompareNoCase(s.substr(0, cut), prefix) == 0;
}

// ---- Conversion -----------------------------------------------------------

namespace {

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

enum Conv { kCp932ToUtf8, kUtf8ToCp932, kCp932ToUtf16, kUtf16ToCp932, kConvCount };

constexpr const char* kConvTo[kConvCount] = {"UTF-8", "CP932", kUtf16, "CP932"};
constexpr const char* kConvFrom[kConvCount] = {"CP932", "UTF-8", "CP932", kUtf16};

// iconv descriptors are costly to open and not safe to share between
// threads, so each thread keeps its own. Each is opened at its first use:
// opening one loads the system's conversion module of its sets (a shared
// library), and a command that prints one message needs one direction
// only, never the UTF-16 module.
struct Converters {
  iconv_t cd[kConvCount];
  bool opened[kConvCount] = {};
  ~Converters() {
    for (int i = 0; i < kConvCount; ++i)
      if (opened[i] && cd[i] != reinterpret_cast<iconv_t>(-1)) iconv_close(cd[i]);
  }
};

iconv_t Get(Conv which) {
  thread_local Converters converters;
  if (!converters.opened[which]) {
    converters.cd[which] = iconv_open(kConvTo[which], kConvFrom[which]);
    converters.opened[which] = true;
  }
  iconv_t cd = converters.cd[which];
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return cd;
}

// Bytes of the input unit that could not be converted, so that the
// replacing forms can step over it.
std::size_t SkipCp932(const char* p, std::size_t left) { return CharLength(std::string_view(p, left), 0); }
std::size_t SkipUtf8(const char* p, std::size_t left) {
  unsigned char c = static_cast<unsigned char>(p[0]);
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // Stop early at a byte that cannot continue the sequence.
  std::size_t i = 1;
  while (i < n && i < left && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
  return i;
}
std::size_t SkipUtf16(const char* p, std::size_t left) {
  if (left < 2) return left;
  char16_t u;
  std::memcpy(&u, p, 2);
  if (u >= 0xD800 && u <= 0xDBFF && left >= 4) {
    char16_t v;
    std::memcpy(&v, p + 2, 2);
    if (v >= 0xDC00 && v <= 0xDFFF) return 4;
  }
  return 2;
}

// Converts in into out (appended, in units of the output type). On a unit
// without mapping: strict gives false; otherwise the replacement is written
// and the unit skipped.
bool ConvertWith(iconv_t cd, const char* in, std::size_t in_len, std::string* out, bool strict,
                 std::string_view replacement, std::size_t (*skip)(const char*, std::size_t)) {
  char* src = const_cast<char*>(in);
  std::size_t left = in_len;
  char buf[1024];
  bool ok = true;
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out->append(buf, static_cast<std::size_t>(dst - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ (no mapping) or EINVAL (incomplete at the end).
    ok = false;
    if (strict) return false;
    out->append(replacement);
    std::size_t n = skip(src, left);
    src += n;
    left -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state (none for these charsets, but harmless).
  char* dst = buf;
  std::size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &room);
  out->append(buf, static_cast<std::size_t>(dst - buf));
  return ok || !strict;
}

bool Convert(Conv which, const char* in, std::size_t in_len, std::string* out, bool strict,
             std::string_view replacement, std::size_t (*skip)(const char*, std::size_t)) {
  iconv_t cd = Get(which);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  return ConvertWith(cd, in, in_len, out, strict, replacement, skip);
}

constexpr char kFffdUtf8[] = "\xEF\xBF\xBD";
const char16_t kFffd16 = 0xFFFD;

std::string_view Fffd16() { return std::string_view(reinterpret_cast<const char*>(&kFffd16), 2); }

std::u16string ToU16(const std::string& bytes) {
  std::u16string r(bytes.size() / 2, u'\0');
  std::memcpy(r.data(), bytes.data(), r.size() * 2);
  return r;
}

}  // namespace

namespace {

// Seven-bit text is the same in CP932 and UTF-8: most texts (arguments,
// names, paths) convert without opening a converter.
bool SevenBit(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether a view reads the result's own string: the conversions clear and
// fill their result before they are done reading, so such an input is
// copied first (Cp932ToSystem(x, &x)).
bool Aliases(std::string_view in, const std::string& out) {
  const char* begin = out.data();
  const char* end = begin + out.capacity() + 1;
  return !in.empty() && std::greater_equal<const char*>()(in.data(), begin) && std::less<const char*>()(in.data(), end);
}

}  // namespace

bool Cp932ToUtf8(std::string_view cp932, std::string* out) {
  if (Aliases(cp932, *out)) return Cp932ToUtf8(std::string(cp932), out);
  if (SevenBit(cp932)) {
    out->assign(cp932);
    return true;
  }
  out->clear();
  return Convert(kCp932ToUtf8, cp932.data(), cp932.size(), out, true, {}, SkipCp932);
}

namespace {

// How a text went into CP932. iconv's table gives some characters the code
// of a look-alike, which reads back as the look-alike: WAVE DASH 〜 becomes
// ～, ‖ ∥, − －, ¢ ￠, £ ￡, ¬ ￢, — ―, ¥ the backslash, ‾ the tilde, and a
// tag character nothing at all. Such a text has a nearest form, not a
// faithful one; only converting back shows it.
enum class Fit { kFaithful, kNearest, kNone };

Fit Utf8Fit(std::string_view utf8, std::string* out) {
  if (SevenBit(utf8)) {
    out->assign(utf8);
    return Fit::kFaithful;
  }
  out->clear();
  if (!Convert(kUtf8ToCp932, utf8.data(), utf8.size(), out, true, {}, SkipUtf8)) return Fit::kNone;
  std::string back;
  if (!Convert(kCp932ToUtf8, out->data(), out->size(), &back, true, {}, SkipCp932) || back != utf8)
    return Fit::kNearest;
  return Fit::kFaithful;
}

Fit Utf16Fit(std::u16string_view utf16, std::string* out) {
  out->clear();
  if (!Convert(kUtf16ToCp932, reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2, out, true, {}, SkipUtf16))
    return Fit::kNone;
  std::string back;
  if (!Convert(kCp932ToUtf16, out->data(), out->size(), &back, true, {}, SkipCp932) ||
      std::u16string_view(reinterpret_cast<const char16_t*>(back.data()), back.size() / 2) != utf16)
    return Fit::kNearest;
  return Fit::kFaithful;
}

}  // namespace

bool Utf8ToCp932(std::string_view utf8, std::string* out) {
  if (Aliases(utf8, *out)) return Utf8ToCp932(std::string(utf8), out);
  return Utf8Fit(utf8, out) == Fit::kFaithful;
}
bool Utf8ToCp932Nearest(std::string_view utf8, std::string* out) {
  if (Aliases(utf8, *out)) return Utf8ToCp932Nearest(std::string(utf8), out);
  return Utf8Fit(utf8, out) != Fit::kNone;
}

bool Cp932ToUtf16(std::string_view cp932, std::u16string* out) {
  std::string bytes;
  bool ok = Convert(kCp932ToUtf16, cp932.data(), cp932.size(), &bytes, true, {}, SkipCp932);
  *out = ToU16(bytes);
  return ok;
}

bool Utf16ToCp932(std::u16string_view utf16, std::string* out) { return Utf16Fit(utf16, out) == Fit::kFaithful; }
bool Utf16ToCp932Nearest(std::u16string_view utf16, std::string* out) { return Utf16Fit(utf16, out) != Fit::kNone; }

std::string Utf8FromCp932(std::string_view cp932) {
  // Seven-bit runs are the same in both; only the runs of two-byte and
  // half-width characters between them go through the converter (a line
  // of a listing is mostly seven-bit).
  std::string out;
  out.reserve(cp932.size() + cp932.size() / 2);
  const std::size_t n = cp932.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(cp932[j]) < 0x80) ++j;
    out.append(cp932.data() + i, j - i);
    if (j == n) break;
    // The run ends at a seven-bit byte that begins a character (a trail
    // byte may be seven-bit).
    std::size_t k = j;
    while (k < n && static_cast<unsigned char>(cp932[k]) >= 0x80) k += CharLength(cp932, k);
    k = std::min(k, n);
    Convert(kCp932ToUtf8, cp932.data() + j, k - j, &out, false, kFffdUtf8, SkipCp932);
    i = k;
  }
  return out;
}

std::string Cp932FromUtf8(std::string_view utf8) {
  std::string out;
  Convert(kUtf8ToCp932, utf8.data(), utf8.size(), &out, false, "?", SkipUtf8);
  return out;
}

std::u16string Utf16FromCp932(std::string_view cp932) {
  std::string bytes;
  Convert(kCp932ToUtf16, cp932.data(), cp932.size(), &bytes, false, Fffd16(), SkipCp932);
  return ToU16(bytes);
}

std::string Cp932FromUtf16(std::u16string_view utf16) {
  std::string out;
  Convert(kUtf16ToCp932, reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2, &out, false, "?", SkipUtf16);
  return out;
}

// ---- The system's character set ------------------------------------------

ConsoleCharset ConsoleCharsetFromCodeset(std::string_view codeset) {
  std::string name;
  for (char c : codeset)
    if (c != '-' && c != '_') name += FoldAscii(c);
  if (name == "SHIFTJIS" || name == "SJIS" || name == "CP932" || name == "WINDOWS31J" || name == "MSKANJI" ||
      name == "IBM943")
    return ConsoleCharset::kCp932;
  // A locale that names no set (C, POSIX) is taken as UTF-8.
  if (name.empty() || name == "UTF8" || name == "ANSIX3.41968" || name == "ASCII" || name == "USASCII")
    return ConsoleCharset::kUtf8;
  return ConsoleCharset::kOther;
}

namespace {

// The name of the environment's character-type locale, as newlocale
// takes it for "": the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty.
std::string_view EnvironmentCtypeLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

// Whether a locale name says UTF-8 itself ("C.UTF-8", "ja_JP.utf8@x").
// Such a locale is UTF-8 whether it is installed or not (newlocale fails
// for one that is not, and that reads as UTF-8 too), so its answer needs
// no look-up in the locale files, which cost a command's start more than
// anything else it did before its first request.
bool NamesUtf8(std::string_view locale) {
  std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = locale.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string name;
  for (char c : codeset)
    if (c != '-' && c != '_') name += FoldAscii(c);
  return name == "UTF8";
}

// The locale's codeset names no charset at all (C, POSIX).
bool PlainLocale() {
  static const bool plain = [] {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return true;
    std::string codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII";
  }();
  return plain;
}

// Converters between CP932 and a set other than UTF-8, per thread as the
// fixed ones above; opened at their first use.
struct SystemConverters {
  iconv_t to_system = reinterpret_cast<iconv_t>(-1);
  iconv_t from_system = reinterpret_cast<iconv_t>(-1);
  bool to_opened = false;
  bool from_opened = false;
  ~SystemConverters() {
    for (iconv_t c : {to_system, from_system})
      if (c != reinterpret_cast<iconv_t>(-1)) iconv_close(c);
  }
};

std::size_t SkipByte(const char*, std::size_t) { return 1; }

bool ConvertSystem(bool to_system, std::string_view in, std::string* out, bool strict) {
  thread_local SystemConverters converters;
  if (to_system && !converters.to_opened) {
    converters.to_system = iconv_open(SystemCodeset().c_str(), "CP932");
    converters.to_opened = true;
  } else if (!to_system && !converters.from_opened) {
    converters.from_system = iconv_open("CP932", SystemCodeset().c_str());
    converters.from_opened = true;
  }
  iconv_t cd = to_system ? converters.to_system : converters.from_system;
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return ConvertWith(cd, in.data(), in.size(), out, strict, "?", to_system ? SkipCp932 : SkipByte);
}

// Each CR LF of a message becomes LF (CP932 trail bytes are never CR or
// LF, so the bytes can be looked at one by one).
std::string LfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

const std::string& SystemCodeset() {
  // Made in static storage and never destroyed: readers may convert while
  // the program ends, and a set's name is short enough to need no heap, so
  // a library unloaded again leaves nothing behind.
  alignas(std::string) static unsigned char storage[sizeof(std::string)];
  static const std::string* codeset = new (storage) std::string([] {
    if (NamesUtf8(EnvironmentCtypeLocale())) return std::string("UTF-8");
    // The environment's locale, whether or not the program called
    // setlocale itself.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return std::string("UTF-8");
    std::string name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    switch (ConsoleCharsetFromCodeset(name)) {
      case ConsoleCharset::kUtf8: return std::string("UTF-8");
      case ConsoleCharset::kCp932: return std::string("CP932");
      case ConsoleCharset::kOther: break;
    }
    // A set iconv cannot convert to is no set to speak.
    iconv_t cd = iconv_open(name.c_str(), "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string("UTF-8");
    iconv_close(cd);
    return name;
  }());  // lives for the process
  return *codeset;
}

ConsoleCharset TerminalCharset() {
  static const ConsoleCharset charset = [] {
    const std::string& codeset = SystemCodeset();
    if (codeset == "UTF-8") return ConsoleCharset::kUtf8;
    if (codeset == "CP932") return ConsoleCharset::kCp932;
    return ConsoleCharset::kOther;
  }();
  return charset;
}

bool Cp932ToSystem(std::string_view cp932, std::string* out) {
  if (Aliases(cp932, *out)) return Cp932ToSystem(std::string(cp932), out);
  switch (TerminalCharset()) {
    case ConsoleCharset::kCp932: out->assign(cp932); return true;
    case ConsoleCharset::kUtf8: return Cp932ToUtf8(cp932, out);
    case ConsoleCharset::kOther: break;
  }
  out->clear();
  if (SevenBit(cp932)) {
    out->assign(cp932);
    return true;
  }
  return ConvertSystem(true, cp932, out, true);
}

namespace {

Fit SystemFit(std::string_view text, std::string* out) {
  switch (TerminalCharset()) {
    case ConsoleCharset::kCp932: out->assign(text); return Fit::kFaithful;
    case ConsoleCharset::kUtf8: return Utf8Fit(text, out);
    case ConsoleCharset::kOther: break;
  }
  out->clear();
  if (SevenBit(text)) {
    out->assign(text);
    return Fit::kFaithful;
  }
  if (!ConvertSystem(false, text, out, true)) return Fit::kNone;
  std::string back;
  if (!ConvertSystem(true, *out, &back, true) || back != text) return Fit::kNearest;
  return Fit::kFaithful;
}

// Whether text is well-formed UTF-8 (shortest forms, no surrogates, at
// most U+10FFFF).
bool WellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

Fit ConsoleFit(std::string_view text, std::string* out) {
  if (TerminalCharset() != ConsoleCharset::kUtf8) return SystemFit(text, out);
  const Fit fit = Utf8Fit(text, out);
  // Under the C locale a terminal may send any bytes: what is not UTF-8
  // passes as it came.
  if (fit != Fit::kNone || !PlainLocale() || WellFormedUtf8(text)) return fit;
  out->assign(text);
  return Fit::kFaithful;
}

}  // namespace

bool SystemToCp932(std::string_view text, std::string* out) {
  if (Aliases(text, *out)) return SystemToCp932(std::string(text), out);
  return SystemFit(text, out) == Fit::kFaithful;
}
bool SystemToCp932Nearest(std::string_view text, std::string* out) {
  if (Aliases(text, *out)) return SystemToCp932Nearest(std::string(text), out);
  return SystemFit(text, out) != Fit::kNone;
}

std::string SystemFromCp932(std::string_view cp932) {
  switch (TerminalCharset()) {
    case ConsoleCharset::kCp932: return std::string(cp932);
    case ConsoleCharset::kUtf8: return Utf8FromCp932(cp932);
    case ConsoleCharset::kOther: break;
  }
  if (SevenBit(cp932)) return std::string(cp932);
  std::string out;
  ConvertSystem(true, cp932, &out, false);
  return out;
}

std::string Cp932FromSystem(std::string_view text) {
  switch (TerminalCharset()) {
    case ConsoleCharset::kCp932: return std::string(text);
    case ConsoleCharset::kUtf8: return Cp932FromUtf8(text);
    case ConsoleCharset::kOther: break;
  }
  if (SevenBit(text)) return std::string(text);
  std::string out;
  ConvertSystem(false, text, &out, false);
  return out;
}

std::string SystemPath(std::string_view cp932) {
  std::string out;
  if (Cp932ToSystem(cp932, &out)) return out;
  return std::string(cp932);
}

// ---- Console --------------------------------------------------------------

bool ConsoleTextToCp932(std::string_view text, std::string* out) {
  if (Aliases(text, *out)) return ConsoleTextToCp932(std::string(text), out);
  return ConsoleFit(text, out) == Fit::kFaithful;
}
bool ConsoleTextToCp932Nearest(std::string_view text, std::string* out) {
  if (Aliases(text, *out)) return ConsoleTextToCp932Nearest(std::string(text), out);
  return ConsoleFit(text, out) != Fit::kNone;
}

std::string ConsoleText(std::string_view cp932, ConsoleCharset charset) {
  std::string text = LfLineEnds(cp932);
  switch (charset) {
    case ConsoleCharset::kCp932: return text;
    case ConsoleCharset::kUtf8: return Utf8FromCp932(text);
    case ConsoleCharset::kOther: break;
  }
  return SystemFromCp932(text);
}

namespace {

// Whether the last message on standard output / error left its line open.
std::atomic<bool> g_open_line[2];

// At the end of the program a message line still open is ended, so that
// the shell's prompt (or the next line a script reads) starts on a line of
// its own.
void EndOpenLines() {
  std::FILE* streams[2] = {stdout, stderr};
  for (int i = 0; i < 2; ++i) {
    if (!g_open_line[i].exchange(false)) continue;
    std::fputc('\n', streams[i]);
    std::fflush(streams[i]);
  }
}

void NoteLineEnd(std::FILE* stream, std::string_view text) {
  if (text.empty()) return;
  const int i = stream == stdout ? 0 : stream == stderr ? 1 : -1;
  if (i < 0) return;
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(EndOpenLines); });
  g_open_line[i].store(text.back() != '\n');
}

}  // namespace

bool ConsoleWrite(std::FILE* stream, std::string_view cp932, ConsoleCharset charset) {
  std::string text = ConsoleText(cp932, charset);
  NoteLineEnd(stream, text);
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool ConsoleWrite(std::FILE* stream, std::string_view cp932) { return ConsoleWrite(stream, cp932, TerminalCharset()); }

bool ConsolePrintf(std::FILE* stream, const char* format, ...) {
  char small[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) < sizeof small)
    return ConsoleWrite(stream, std::string_view(small, static_cast<std::size_t>(n)));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  big.resize(static_cast<std::size_t>(n));
  return ConsoleWrite(stream, big);
}

std::string TerminalSafeUtf8(std::string_view in, std::string_view line_end) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (c == '\n' && !line_end.empty()) {
        out += line_end;
      } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        out += static_cast<char>(c);
      } else {
        // A control character is shown, never obeyed: ^[ for ESC, ^? for DEL.
        out += '^';
        out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, whole and in its shortest form; a byte that
    // begins none is dropped (a terminal of 8-bit controls would obey it).
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    char32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool whole = n != 0 && i + n <= in.size();
    for (std::size_t k = 1; whole && k < n; ++k) {
      const auto t = static_cast<unsigned char>(in[i + k]);
      whole = (t & 0xC0) == 0x80;
      cp = cp << 6 | (t & 0x3F);
    }
    if (whole) {
      whole =
          !(n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    }
    if (!whole) {
      ++i;
      continue;
    }
    // The C1 controls (U+0080..U+009F, CSI among them) are dropped.
    if (cp > 0x9F) out.append(in, i, n);
    i += n;
  }
  return out;
}

std::string TerminalSafe(std::string_view cp932, std::string_view line_end) {
  // Whole CP932 characters without a control, nearly every text, are
  // shown as they are (no CP932 character but the seven-bit ones is a
  // control once converted); only the rest goes through the rule.
  bool plain = true;
  for (std::size_t i = 0; plain && i < cp932.size(); ++i) {
    const auto c = static_cast<unsigned char>(cp932[i]);
    if (c < 0x80) {
      plain = c == '\t' || (c >= 0x20 && c < 0x7F);
    } else if (IsLeadByte(c)) {
      plain = i + 1 < cp932.size() && IsTrailByte(static_cast<unsigned char>(cp932[i + 1]));
      ++i;
    } else {
      plain = IsHalfWidthKatakana(c);
    }
  }
  if (plain) return std::string(cp932);
  return Cp932FromUtf8(TerminalSafeUtf8(Utf8FromCp932(cp932), line_end));
}

}  // namespace platform
