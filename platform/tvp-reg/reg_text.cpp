/*
 * Converts registry types and data between the CP932 bytes the registry holds and a UTF-8 line
 * form, and applies such text to the registry. On the way out, TypeText and DataText make a
 * value's words, with hex digits wherever the bytes do not fit a readable form. On the way in,
 * Import takes one line at a time, expands ${NAME}, cuts the line with SplitWords, decodes it with
 * Unquote and MakeData and writes the result at once. Lines before a failing one therefore stay
 * applied, and a value goes to the key opened by the last [KEY] line.
 */
#include "platform/tvp-reg/reg_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/error/error.h"
#include "platform/registry/local_registry.h"
#include "platform/text/text.h"

namespace platform::regtext {

struct TypeName {
  const char* name;
  DWORD type;
};
// Searched in both directions, so a type added here is written and read by name at once. Names
// must have the form FoldName gives, since ParseType compares them with folded text.
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD},
};

std::string TypeText(DWORD type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  // Room for the longest result, 0xFFFFFFFF. ParseType reads this form back: 42 becomes "0x2A" and
  // then 42 again.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(type));
  return buf;
}

bool ParseType(const std::string& text, DWORD* type) {
  std::string up = detail::FoldName(text);
  for (const TypeName& t : kTypes) {
    if (up == t.name) {
      *type = t.type;
      return true;
    }
  }
  // A number is hex with or without 0x, so "10" is type 16. Empty text needs its own test, because
  // strtoul would report 0 for it without an error, and errno is cleared first because a
  // successful call leaves it alone.
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) return false;
  *type = static_cast<DWORD>(v);
  return true;
}

bool RoundTrips(const std::string& cp932) { return Cp932FromUtf8(Utf8FromCp932(cp932)) == cp932; }

// CP932 bytes to the quoted UTF-8 form (without the quotes).
std::string Quote(const std::string& cp932) {
  static const char* kHex = "0123456789ABCDEF";
  // Decided once for the whole string: if it does not survive the trip to UTF-8 and back, all its
  // bytes from 0x80 up are escaped, and printable ASCII stays readable.
  const bool text = RoundTrips(cp932);
  std::string esc;
  for (size_t i = 0; i < cp932.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(cp932[i]);
    // A two-byte character is copied as a pair, so that its second byte is not judged on its own.
    if (text && detail::IsLeadByte(c) && i + 1 < cp932.size()) {
      esc += cp932[i];
      esc += cp932[++i];
    } else if (c < 0x20 || c == 0x7F || c == '%' || c == '"' || (!text && c >= 0x80)) {
      // High half first: '%' is 0x25 and becomes "%25", a NUL becomes "%00".
      esc += '%';
      esc += kHex[c >> 4];
      esc += kHex[c & 15];
    } else {
      esc += static_cast<char>(c);
    }
  }
  return Utf8FromCp932(esc);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted UTF-8 form back to CP932 bytes.
bool Unquote(const std::string& utf8, std::string* out) {
  // Scanning byte by byte works here because second bytes in CP932 start at 0x40, above '%'
  // (0x25).
  std::string cp = Cp932FromUtf8(utf8);
  out->clear();
  for (size_t i = 0; i < cp.size(); ++i) {
    if (cp[i] != '%') {
      *out += cp[i];
      continue;
    }
    // Both digits must follow: in "50%" the sign is at index 2 of 3 bytes, so the text is refused.
    // *out then keeps what was decoded before it.
    if (i + 2 >= cp.size()) return false;
    int h = HexDigit(cp[i + 1]);
    int l = HexDigit(cp[i + 2]);
    if (h < 0 || l < 0) return false;
    *out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Empty data gives "hex:" alone, which ParseHex turns back into no bytes.
std::string Hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string s = "hex:";
  for (unsigned char c : bytes) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The prefix is optional: 0a1b and hex:0a1b both give the bytes 0x0A 0x1B. An odd number of digits
// is refused before *out is touched.
bool ParseHex(std::string text, std::string* out) {
  if (text.compare(0, 4, "hex:") == 0) text.erase(0, 4);
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = HexDigit(text[i]), l = HexDigit(text[i + 1]);
    if (h < 0 || l < 0) return false;
    *out += static_cast<char>(h * 16 + l);
  }
  return true;
}

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* v) {
  // strtoull takes a minus sign and wraps, so "-1" would come out as the largest number.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // Base 0 below goes by the prefix: 0x1e is 30, but 010 is octal and gives 8. *v is written even
  // when the result is false.
  errno = 0;
  *v = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0' && errno == 0 && *v <= max;
}

// The lowest n bytes of v, lowest first: 30 with n = 4 gives 1e 00 00 00.
std::string LittleEndian(unsigned long long v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The readable form of a value's data.
std::string DataText(DWORD type, const std::string& d) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
  // bits.
  auto u = [&](size_t i) { return static_cast<unsigned long long>(static_cast<unsigned char>(d[i])); };
  // MakeData adds one NUL to quoted text, so only data with a single NUL, at its end, may be shown
  // that way. Empty data and data with an inner NUL go to Hex, which keeps the difference.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && !d.empty() && d.back() == '\0' && d.find('\0') == d.size() - 1) {
    return "\"" + Quote(d.substr(0, d.size() - 1)) + "\"";
  }
  // The first double NUL must be the end of the data, and the list may not be empty. For a 00 b 00
  // 00 the loop cuts at 1 and 3 and stops at pos 4, the list's own terminator, giving "a" "b".
  if (type == REG_MULTI_SZ && d.size() >= 2 && d.compare(d.size() - 2, 2, std::string(2, '\0')) == 0 &&
      d.find(std::string(2, '\0')) == d.size() - 2 && d[0] != '\0') {
    std::string out;
    size_t pos = 0;
    while (pos < d.size() - 1) {
      size_t nul = d.find('\0', pos);
      out += (out.empty() ? "\"" : " \"") + Quote(d.substr(pos, nul - pos)) + "\"";
      pos = nul + 1;
    }
    return out;
  }
  char buf[32];
  // The bytes 1e 00 00 00 give 0x0000001e. A number type with any other size falls through to Hex.
  if (type == REG_DWORD && d.size() == 4) {
    std::snprintf(buf, sizeof buf, "0x%08llx", u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24);
    return buf;
  }
  if (type == REG_DWORD_BIG_ENDIAN && d.size() == 4) {
    std::snprintf(buf, sizeof buf, "0x%08llx", u(3) | u(2) << 8 | u(1) << 16 | u(0) << 24);
    return buf;
  }
  if (type == REG_QWORD && d.size() == 8) {
    unsigned long long v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | u(static_cast<size_t>(i));
    std::snprintf(buf, sizeof buf, "0x%016llx", v);
    return buf;
  }
  return Hex(d);
}

// Splits the DATA part of a text line into words ("quoted" or bare).
bool SplitWords(const std::string& s, std::vector<std::string>* words, std::vector<bool>* quoted) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      // The next '"' ends the word, with no escape to look for, because Quote writes a '"' inside
      // text as %22.
      size_t end = s.find('"', i + 1);
      if (end == std::string::npos) return false;
      words->push_back(s.substr(i + 1, end - i - 1));
      quoted->push_back(true);
      i = end + 1;
    } else {
      size_t end = s.find_first_of(" \t", i);
      if (end == std::string::npos) end = s.size();
      words->push_back(s.substr(i, end - i));
      quoted->push_back(false);
      i = end;
    }
  }
  return true;
}

// DATA words to bytes for a type (command line and import alike).
bool MakeData(DWORD type, const std::vector<std::string>& words, const std::vector<bool>& quoted, std::string* out) {
  out->clear();
  // Only quoted words have %XX decoded; a bare p%w stays as it is.
  auto text = [&](size_t i, std::string* t) {
    return quoted[i] ? Unquote(words[i], t) : (*t = Cp932FromUtf8(words[i]), true);
  };
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // A bare hex:00 means one byte, while the quoted "hex:00" is six characters of text.
    if (words.size() == 1 && !(quoted[0] == false && words[0].compare(0, 4, "hex:") == 0)) {
      if (!text(0, out)) return false;
      out->push_back('\0');
      return true;
    }
  } else if (type == REG_MULTI_SZ) {
    if (!words.empty() && words[0].compare(0, 4, "hex:") != 0) {
      for (size_t i = 0; i < words.size(); ++i) {
        std::string t;
        if (!text(i, &t)) return false;
        *out += t;
        out->push_back('\0');
      }
      // Closes the list after the strings' own NULs: a and b give a 00 b 00 00.
      out->push_back('\0');
      return true;
    }
  } else if ((type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN || type == REG_QWORD) && words.size() == 1 &&
             words[0].compare(0, 4, "hex:") != 0) {
    unsigned long long v = 0;
    if (!ParseNumber(words[0], type == REG_QWORD ? ~0ull : 0xFFFFFFFFull, &v)) return false;
    *out = LittleEndian(v, type == REG_QWORD ? 8 : 4);
    if (type == REG_DWORD_BIG_ENDIAN) *out = std::string(out->rbegin(), out->rend());
    return true;
  }
  // Raw bytes for any type: at most one word, and a bare one. Without a word the data is empty, as
  // *out was cleared at the top.
  if (words.size() > 1 || (words.size() == 1 && quoted[0])) return false;
  return words.empty() || ParseHex(words[0], out);
}

// restricted has an effect only together with create; opening an existing key ignores it.
DWORD OpenPath(const std::string& utf8_path, bool create, bool restricted, RegKey* key) {
  RegRoot root;
  std::string sub;
  std::string path = Cp932FromUtf8(utf8_path);
  if (!ParseRegPath(path, &root, &sub)) return ERROR_BAD_PATHNAME;
  if (create) {
    return key->Create(root, sub, restricted ? REG_OPTION_RESTRICTED : REG_OPTION_NON_VOLATILE);
  }
  return key->Open(root, sub, KEY_ALL_ACCESS);
}

namespace {

// ${NAME} replaced by its value, quoted; false (and *missing) for a name
// that has none.
bool Expand(const std::string& line, const std::map<std::string, std::string>& defines, std::string* out,
            std::string* missing) {
  out->clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = line.find("${", pos);
    if (open == std::string::npos) break;
    std::size_t close = line.find('}', open + 2);
    // A "${" that is not closed stays in the line as plain text.
    if (close == std::string::npos) break;
    out->append(line, pos, open - pos);
    std::string name = line.substr(open + 2, close - open - 2);
    auto it = defines.find(name);
    if (it == defines.end()) {
      *missing = name;
      return false;
    }
    // Quoted, so that Unquote gives back a '%' or '"' of the value. pos moves on in the source
    // line, so a "${" inside the value is not expanded again.
    out->append(Quote(Cp932FromUtf8(it->second)));
    pos = close + 1;
  }
  out->append(line, pos, std::string::npos);
  return true;
}

}  // namespace

DWORD Import(std::istream& in, const ImportOptions& options, std::string* why) {
  RegKey key;
  std::string raw, line;
  int number = 0;
  auto bad = [&](const std::string& reason) {
    *why = "line " + std::to_string(number) + ": " + reason;
    return static_cast<DWORD>(ERROR_INVALID_DATA);
  };
  while (std::getline(in, raw)) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // Tested before the expansion, so a ${NAME} in a comment needs no value.
    if (raw.empty() || raw[0] == '#') continue;
    std::string missing;
    if (!Expand(raw, options.defines, &line, &missing)) return bad("${" + missing + "} has no value");
    if (line[0] == '[') {
      // The last ']' closes the key, since Quote leaves a ']' inside a key name as it is.
      size_t close = line.rfind(']');
      if (close == std::string::npos) return bad("no ] after the key");
      std::string rest = line.substr(close + 1);
      while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (!rest.empty() && rest != "restricted") return bad("unknown word after the key");
      std::string path;
      if (!Unquote(line.substr(1, close - 1), &path)) return bad("bad %XX in the key");
      DWORD e = OpenPath(Utf8FromCp932(path), true, rest == "restricted", &key);
      if (e != ERROR_SUCCESS) {
        *why = line.substr(1, close - 1);
        return e;
      }
      continue;
    }
    if (!key.valid()) return bad("a value before any [key]");
    std::vector<std::string> words;
    std::vector<bool> quoted;
    if (!SplitWords(line, &words, &quoted) || words.size() < 2 || !quoted[0]) {
      return bad("expected \"NAME\" TYPE DATA");
    }
    std::string name;
    DWORD type = 0;
    if (!Unquote(words[0], &name)) return bad("bad %XX in the name");
    if (!ParseType(words[1], &type)) return bad("unknown type");
    std::vector<std::string> dw(words.begin() + 2, words.end());
    std::vector<bool> dq(quoted.begin() + 2, quoted.end());
    std::string data;
    if (!MakeData(type, dw, dq, &data)) return bad("data does not fit the type");
    // Comes after the parsing, so a malformed line is an error even when its value exists. The old
    // type and data do not matter, only that the query succeeds.
    if (options.keep_existing) {
      DWORD old_type = 0;
      std::string old;
      if (key.QueryValue(name, &old_type, &old) == ERROR_SUCCESS) continue;
    }
    DWORD e = key.SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
    if (e != ERROR_SUCCESS) {
      *why = Utf8FromCp932(RegKeyPath(key)) + " " + words[0];
      return e;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::regtext
