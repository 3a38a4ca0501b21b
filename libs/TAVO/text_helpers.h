// Text, command-line, environment-block and file helpers of the client
// library (the job control engine carries the same set). Every search for
// a backslash, colon or period steps over the trail byte of a double-byte
// CP932 character. Texts are NUL-terminated in caller-owned buffers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace tavo {

using platform::DWORD;

bool ReadExactly(int fd, void* buffer, std::size_t count);
bool WriteExactly(int fd, const void* bytes, std::size_t count);
bool WriteToStdout(std::string_view text);

// The text behind the last backslash (or '/'), or the whole path.
const char* FileNamePartOf(const char* path);
// The text behind the last separator or colon, up to its first period.
char* BaseNameOf(char* buffer, const char* path);
// Splits off the first argument (quotes removed); *rest is null at the
// end of the line. Null when only blanks remain.
char* SplitArgument(char* line, char** rest);
// Moves the tail from pos (its NUL included) by count bytes.
char* OpenGap(char* pos, long count);
char* RemoveLeading(char* text, std::size_t count);
const char* FindNoCase(const char* text, const char* pattern);
// Replaces old by new (all occurrences with all) while the result fits in
// capacity bytes; stops at the first replacement that would not fit.
char* ReplaceText(char* text, const char* old_text, const char* new_text, std::size_t capacity, bool all,
                  bool any_case = false);
int CompareText(const char* a, const char* b);
int CompareTextNoCase(const char* a, const char* b);
int CompareNamePrefix(const char* name, const char* entry, std::size_t count);
char* CopyWithoutLeadingBlanks(char* dest, const char* src);

// An environment block: name=value strings, each NUL-terminated, sorted by
// name without regard to case, ended by an empty string.
class EnvBlock {
 public:
  EnvBlock();
  // The calling process's environment in block form. An entry whose text
  // has in CP932 only a look-alike's code (WAVE DASH 〜 as ～) is left out,
  // never changed, and the first such entry's name goes to *refused.
  static EnvBlock FromProcess(std::string* refused = nullptr);
  const std::string& bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  // Position of "name=" and whether it was found (else where it would go).
  bool Find(std::string_view name, std::size_t* pos) const;
  bool Value(std::string_view name, std::string* value) const;
  bool Set(std::string_view name, std::string_view value);

 private:
  std::string bytes_;  // always ends with the block's final NUL
};

// Finds the next reference delim...delim without blanks or quotes inside;
// returns the position behind it (token gets the reference with its
// delimiters), or npos.
std::size_t NextReference(std::string_view text, std::size_t from, char delim, std::string* token);
// Replaces each defined reference by its value while the text fits in
// capacity bytes (with its NUL); inserted values are not searched again.
// True when anything was replaced.
bool ExpandReferences(const EnvBlock& block, std::string* text, std::size_t capacity, char delim);

}  // namespace tavo
