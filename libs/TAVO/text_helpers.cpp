/*
 * Supplies whole-count reads and writes on descriptors, edits of C strings inside the caller's
 * buffer, and a sorted environment block with the expansion of delimited references from it.
 * FromProcess builds the block as CP932 entries, each ended by a zero byte, with one more zero
 * byte behind the last. Value and Set both go through Find, which yields the entry's position or
 * the place where the search stopped. ExpandReferences lets NextReference find each token and asks
 * Value for its text. Where a backslash or a delimiter is sought, the text is walked by whole
 * characters, because the second byte of a CP932 character can be 0x5C, the code of a backslash.
 */
#include "libs/TAVO/text_helpers.h"

#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/text/text.h"

extern char** environ;

namespace tavo {

namespace {
bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
unsigned char Up(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
}  // namespace

// Pipes and sockets may deliver less than asked, so it reads on until count bytes are there. An
// interrupted read is repeated. End of input before that gives false, with the bytes received so
// far already in buffer.
bool ReadExactly(int fd, void* buffer, std::size_t count) {
  char* p = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Goes on after short writes and interruptions. On false, part of the bytes may already be out,
// and the caller is not told how many.
bool WriteExactly(int fd, const void* bytes, std::size_t count) {
  const char* p = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes to descriptor 1 directly, past the buffer of stdio; text still waiting in that buffer can
// come out after this one.
bool WriteToStdout(std::string_view text) { return WriteExactly(1, text.data(), text.size()); }

// Returns a pointer into path, so it lives no longer than path does. Without a separator it is
// path itself; after a closing separator it is the empty string.
const char* FileNamePartOf(const char* path) {
  std::string_view s(path);
  std::size_t last = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); i = platform::NextChar(s, i)) {
    if (IsSep(s[i])) last = i;
  }
  return last == std::string_view::npos ? path : path + last + 1;
}

// A colon also ends the folder part here, and the name is cut at its first dot: "C:/a/job.v2.txt"
// gives "job", ".profile" gives "". The buffer must have room for the result and its terminator.
char* BaseNameOf(char* buffer, const char* path) {
  std::string_view s(path);
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); i = platform::NextChar(s, i)) {
    if (IsSep(s[i]) || s[i] == ':') start = i + 1;
  }
  std::string_view rest = s.substr(start);
  std::size_t end = rest.size();
  for (std::size_t i = 0; i < rest.size(); i = platform::NextChar(rest, i)) {
    if (rest[i] == '.') {
      end = i;
      break;
    }
  }
  // memmove, since buffer may be the same memory as path.
  std::memmove(buffer, rest.data(), end);
  buffer[end] = '\0';
  return buffer;
}

// Cuts the first argument out of line in place. Quotes are dropped and keep blanks inside them:
// for "a b"c d the result is a bc and *rest points at d. As out stays at or behind in, writing
// does not reach text still to be read.
char* SplitArgument(char* line, char** rest) {
  if (rest != nullptr) *rest = nullptr;
  if (line == nullptr) return nullptr;
  while (IsBlank(*line)) ++line;
  if (*line == '\0') return nullptr;
  char* out = line;
  char* in = line;
  bool quoted = false;
  while (*in != '\0' && (quoted || !IsBlank(*in))) {
    if (*in == '"') {
      quoted = !quoted;
      ++in;
      continue;
    }
    *out++ = *in++;
  }
  if (*in != '\0') {
    // Only the one blank behind the argument is passed over. A rest made of further blanks is
    // therefore not null, and the next call returns null for it.
    char* next = in + 1;
    *out = '\0';
    if (rest != nullptr) *rest = *next != '\0' ? next : nullptr;
  } else {
    *out = '\0';
  }
  return line;
}

// Moves the text at pos together with its terminator. A positive count leaves that many bytes at
// pos for the caller to fill and needs as much spare room behind the text; a negative one needs
// that many bytes before pos.
char* OpenGap(char* pos, long count) {
  std::size_t len = std::strlen(pos) + 1;
  if (count >= 0) {
    std::memmove(pos + count, pos, len);
  } else {
    std::memmove(pos + count, pos, len);  // back over the bytes before pos
  }
  return pos;
}

char* RemoveLeading(char* text, std::size_t count) {
  std::size_t len = std::strlen(text);
  if (count > len) count = len;
  std::memmove(text, text + count, len - count + 1);
  return text;
}

const char* FindNoCase(const char* text, const char* pattern) {
  std::size_t n = std::strlen(pattern);
  for (const char* p = text; *p; ++p) {
    if (::strncasecmp(p, pattern, n) == 0) return p;
  }
  // Reached with an empty pattern only if text is empty too; otherwise the loop has already
  // matched at the first character.
  return n == 0 ? text : nullptr;
}

char* ReplaceText(char* text, const char* old_text, const char* new_text, std::size_t capacity, bool all,
                  bool any_case) {
  std::size_t old_len = std::strlen(old_text), new_len = std::strlen(new_text);
  if (old_len == 0) return text;
  std::size_t from = 0;
  for (;;) {
    std::string_view s(text);
    std::size_t at = any_case ? platform::FindTextNoCase(s, old_text, from) : platform::FindText(s, old_text, from);
    if (at == std::string_view::npos) break;
    // capacity includes the terminator: turning one byte of "abc" into three needs 3 - 1 + 3 + 1 =
    // 6. A replacement that does not fit ends the work, and those made before it stay.
    if (s.size() - old_len + new_len + 1 > capacity) break;
    std::memmove(text + at + new_len, text + at + old_len, s.size() - at - old_len + 1);
    std::memcpy(text + at, new_text, new_len);
    if (!all) break;
    from = at + std::max<std::size_t>(new_len, 1);
  }
  return text;
}

int CompareText(const char* a, const char* b) {
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  return std::strcoll(a, b);
}

int CompareTextNoCase(const char* a, const char* b) {
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  return platform::CompareNoCase(a, b);
}

// Returns 0 when count bytes agree, ignoring the case of a to z, or when both texts end together
// earlier. Neither text is read past its terminator.
int CompareNamePrefix(const char* name, const char* entry, std::size_t count) {
  if (name == nullptr) return -1;
  if (entry == nullptr) return 1;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char a = Up(static_cast<unsigned char>(name[i]));
    unsigned char b = Up(static_cast<unsigned char>(entry[i]));
    if (a == 0 && b == 0) return 0;
    if (a == 0) return -1;
    if (b == 0) return 1;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

char* CopyWithoutLeadingBlanks(char* dest, const char* src) {
  while (IsBlank(*src)) ++src;
  std::memmove(dest, src, std::strlen(src) + 1);
  return dest;
}

// ---- Environment block ------------------------------------------------------

EnvBlock::EnvBlock() : bytes_(1, '\0') {}

EnvBlock EnvBlock::FromProcess(std::string* refused) {
  // Each entry's name is found once, not at every comparison of the sort,
  // and the entries are not copied before they are placed in the block.
  struct Entry {
    std::string_view name, whole;
  };
  std::vector<Entry> entries;
  // The environment is the system's text; the block is the suite's CP932.
  // An entry without a CP932 form goes as it is; one whose form would read
  // back as other characters is left out.
  std::vector<std::string> converted;
  // Each variable adds at most one string to converted, so this room rules out a reallocation,
  // which could move short strings away from under the views.
  std::size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  converted.reserve(count);  // the views below stay valid
  // One byte for the end of the block, then each entry with its own zero byte: A=1 and B= need 1 +
  // 4 + 3 = 8.
  std::size_t total = 1;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view whole(*e);
    std::string cp932;
    if (platform::SystemToCp932(whole, &cp932)) {
      if (cp932 != whole) {
        converted.push_back(std::move(cp932));
        whole = converted.back();
      }
    } else if (platform::SystemToCp932Nearest(whole, &cp932)) {
      if (refused != nullptr && refused->empty()) *refused = std::string(whole.substr(0, whole.find('=')));
      continue;
    }
    entries.push_back({whole.substr(0, whole.find('=')), whole});
    total += whole.size() + 1;
  }
  // Stable, so names that differ only in case keep the environment's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return platform::CompareNoCase(a.name, b.name) < 0; });
  EnvBlock block;
  // A new block already holds the closing zero byte. Left at the front, it would end the block
  // before its first entry.
  block.bytes_.clear();
  block.bytes_.reserve(total);
  for (const Entry& s : entries) {
    block.bytes_ += s.whole;
    block.bytes_ += '\0';
  }
  block.bytes_ += '\0';
  return block;
}

// The key includes the equals sign, so PATH does not match PATHEXT. On a miss *pos is where the
// search stopped, and Set inserts there.
bool EnvBlock::Find(std::string_view name, std::size_t* pos) const {
  std::string key = std::string(name) + "=";
  std::size_t p = 0;
  while (p < bytes_.size() && bytes_[p] != '\0') {
    const char* entry = bytes_.c_str() + p;
    int c = CompareNamePrefix(key.c_str(), entry, key.size());
    if (c == 0) {
      if (pos != nullptr) *pos = p;
      return true;
    }
    if (c < 0) break;  // entries are sorted: the name would go here
    p += std::strlen(entry) + 1;
  }
  if (pos != nullptr) *pos = p;
  return false;
}

bool EnvBlock::Value(std::string_view name, std::string* value) const {
  std::size_t p = 0;
  if (!Find(name, &p)) return false;
  const char* entry = bytes_.c_str() + p;
  const char* eq = std::strchr(entry, '=');
  if (value != nullptr) value->assign(eq != nullptr ? eq + 1 : "");
  return true;
}

// Name, equals sign and value together are cut to 1024 bytes. A replaced entry keeps its old zero
// byte, because the length taken leaves it out; an inserted one brings its own.
bool EnvBlock::Set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  if (entry.size() > 1024) entry.resize(1024);
  std::size_t p = 0;
  if (Find(name, &p)) {
    std::size_t old = std::strlen(bytes_.c_str() + p);
    bytes_.replace(p, old, entry);
  } else {
    bytes_.insert(p, entry + '\0');
  }
  return true;
}

// Returns the index behind the closing delimiter and puts the reference, with both delimiters,
// into token. A blank or a double quote inside means it was no reference: in "50% of %A%" the
// first sign is dropped, token becomes %A% and the result is 10.
std::size_t NextReference(std::string_view text, std::size_t from, char delim, std::string* token) {
  std::size_t i = from;
  while (i < text.size()) {
    if (text[i] != delim) {
      i = platform::NextChar(text, i);
      continue;
    }
    std::size_t j = i + 1;
    bool broken = false;
    while (j < text.size() && text[j] != delim) {
      if (text[j] == ' ' || text[j] == '"') {
        broken = true;
        break;
      }
      j = platform::NextChar(text, j);
    }
    if (broken) {
      i = j + 1;
      continue;
    }
    if (j >= text.size()) return std::string_view::npos;  // left open at the end
    if (token != nullptr) token->assign(text.substr(i, j - i + 1));
    return j + 1;
  }
  return std::string_view::npos;
}

bool ExpandReferences(const EnvBlock& block, std::string* text, std::size_t capacity, char delim) {
  bool replaced = false;
  std::size_t from = 0;
  std::string token;
  for (;;) {
    std::size_t behind = NextReference(*text, from, delim, &token);
    if (behind == std::string_view::npos) break;
    std::string name = token.substr(1, token.size() - 2);
    std::string value;
    if (name.empty() || !block.Value(name, &value)) {
      // An undefined (or empty) name stays as it is and the search goes on
      // behind it: its closing delimiter opens no reference.
      from = behind;
      continue;
    }
    // For "x %A% y" with A=12, behind is 5 and start 5 - 3 = 2; the text becomes "x 12 y" and the
    // search goes on at 4. If the result and its terminator would exceed capacity, this and later
    // references stay as they are.
    std::size_t start = behind - token.size();
    if (text->size() - token.size() + value.size() + 1 > capacity) break;
    text->replace(start, token.size(), value);
    replaced = true;
    from = start + value.size();  // the inserted text is not searched again
  }
  return replaced;
}

}  // namespace tavo
