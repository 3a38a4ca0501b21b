// The registry's text form, shared by tvp-reg's export and import and by
// the installation tool: a line "[KEY]" (followed by " restricted" for a
// restricted key) opens a key, each value is a line
//   "NAME" TYPE DATA
// with DATA "text" for strings ("a" "b" for REG_MULTI_SZ), a number for 4-
// and 8-byte numbers, or hex:0a1b... for any other bytes. Inside quotes %XX
// stands for the byte XX ('%', '"' and control bytes are always written
// so). Lines starting with '#' and empty lines are ignored. The text is
// UTF-8; the registry holds CP932.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/registry/registry.h"

namespace platform::regtext {

// REG_SZ, ... or "0x%X" for a type without a name.
std::string TypeText(DWORD type);
// A type's name (any case) or its number in hex digits.
bool ParseType(const std::string& text, DWORD* type);
// CP932 bytes to the quoted UTF-8 form (without the quotes), and back.
std::string Quote(const std::string& cp932);
bool Unquote(const std::string& utf8, std::string* out);
// The readable form of a value's data.
std::string DataText(DWORD type, const std::string& data);
// DATA words ("quoted" or bare) to bytes for a type.
bool MakeData(DWORD type, const std::vector<std::string>& words, const std::vector<bool>& quoted, std::string* out);
// Opens (or creates) a key from its UTF-8 path, which begins with its root.
DWORD OpenPath(const std::string& utf8_path, bool create, bool restricted, RegKey* key);

struct ImportOptions {
  // ${NAME} anywhere in a line stands for the value (UTF-8), which is
  // written quoted; a name without a value is an error of its line.
  std::map<std::string, std::string> defines;
  // A value that exists already keeps its data (an installation run again
  // leaves what the administrator changed).
  bool keep_existing = false;
};

// Imports the text. ERROR_SUCCESS; ERROR_INVALID_DATA with *why "line N:
// reason" for text that does not parse; another error with *why naming the
// key or value the registry refused.
DWORD Import(std::istream& in, const ImportOptions& options, std::string* why);

}  // namespace platform::regtext
