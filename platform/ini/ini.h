// INI files ("TAVO.INI", "TVOPSVC.INI" and every program's own) read and
// written with the private-profile rules the suite relies on:
//   - "[section]" lines open sections, "key=value" lines hold values; names
//     of sections and keys compare without ASCII case (double-byte
//     characters exactly); blanks around names and values are ignored and a
//     pair of equal quotes (" or ') around a value is removed on reading;
//   - lines starting with ';' are comments; lines that are neither (no '=',
//     an empty key, a '[' without ']') are skipped; the first of duplicate
//     sections or keys counts;
//   - CR LF and LF line ends are both read; the bytes (CP932 or anything
//     else) are never converted;
//   - a missing file reads as empty, so every read gives its default;
//   - a write changes only the line it must and keeps every other byte of
//     the file (comments, blank lines, unparsed lines, line ends); the file
//     is replaced atomically (a temporary file beside it, fsync, rename), and
//     writers of one folder are serialised by a lock on the folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

using UINT = std::uint32_t;  // the integer reads' result type

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(std::string path) : path_(std::move(path)) {}

  // Reads path. A missing file is no error (the file is empty and
  // exists() false); other failures return the error and leave it empty.
  [[nodiscard]] DWORD Load(const std::string& path);
  // Parses text held in memory (path() stays as it was).
  void SetText(std::string text);

  const std::string& path() const { return path_; }
  bool exists() const { return exists_; }
  // What is wrong with the loaded file when it is no settings file (a
  // control byte where text belongs), else "". Load names such a file once
  // per process on standard error and in syslog; its readable keys are
  // read all the same.
  const std::string& damage() const { return damage_; }
  const std::string& text() const { return text_; }

  // ---- Reading ----
  // The value of a key, trimmed and unquoted; none when the section or key
  // is missing.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  // The value, or def (with its trailing blanks removed) when missing.
  std::string GetString(std::string_view section, std::string_view key, std::string_view def = {}) const;
  // As read into a buffer of size bytes: at most size - 1 bytes, never
  // splitting a double-byte character.
  std::string GetString(std::string_view section, std::string_view key, std::string_view def, std::size_t size) const;
  // The value as an integer: blanks skipped, an optional sign, "0x" for
  // hexadecimal ("0o" octal, "0b" binary), digits up to the first other
  // character ("12ab" is 12, "ab" is 0); a missing or empty value gives
  // def. Negative values come back as their 32-bit two's complement.
  UINT GetInt(std::string_view section, std::string_view key, int def) const;
  // Section names in file order (each once, as first written).
  std::vector<std::string> SectionNames() const;
  bool HasSection(std::string_view section) const;
  // Key names of a section in file order (each once).
  std::vector<std::string> KeyNames(std::string_view section) const;
  // The section's entries as "key=value" (names and values trimmed, quotes
  // kept), in file order.
  std::vector<std::string> SectionEntries(std::string_view section) const;

  // ---- Changing (in memory; Save writes) ----
  // Sets a value: replaces the first such key's line, else adds the key
  // after the section's last entry, else appends the section at the end.
  // ERROR_INVALID_PARAMETER for names or values that would not read back
  // (line breaks or NUL anywhere, an empty key, a key with '=' or starting
  // with ';' or '[', a section with ']').
  [[nodiscard]] DWORD SetString(std::string_view section, std::string_view key, std::string_view value);
  // Removes every line of that key from the section; true when one existed.
  bool DeleteKey(std::string_view section, std::string_view key);
  // Removes every section of that name with all its lines (comments and
  // blank lines inside it too); true when one existed.
  bool DeleteSection(std::string_view section);

  // Writes the text atomically to path(): a temporary file in the same
  // folder, fsync, rename over the old file (keeping its mode), fsync of the
  // folder. Errors as Win32 numbers.
  [[nodiscard]] DWORD Save() const;

  // Read, change, write under the file's lock (".<name>.lock" beside it,
  // mode 0600, the writer's own), so that concurrent writers of one file
  // never lose each other's changes and no other account can hold a write
  // back; a lock file that is not the writer's own is waited for at most
  // five seconds, then ERROR_SHARING_VIOLATION. change returns
  // ERROR_SUCCESS to have the file written (only when its text changed), or
  // an error that is returned without writing.
  [[nodiscard]] static DWORD Update(const std::string& path, const std::function<DWORD(IniFile&)>& change);

 private:
  enum class Kind { kBlank, kComment, kSection, kEntry, kOther };
  struct Line {
    std::size_t begin = 0;  // first byte of the line
    std::size_t end = 0;    // end of its content (before CR LF or LF)
    std::size_t next = 0;   // first byte of the next line
    Kind kind = Kind::kBlank;
    std::size_t name_at = 0, name_len = 0;    // section or key name, trimmed
    std::size_t value_at = 0, value_len = 0;  // entry value, trimmed, quotes kept
    int section = -1;                         // index of the section line it belongs to
    // Offsets rather than views, so that copies and moves stay valid.
    std::string_view Name(std::string_view text) const { return text.substr(name_at, name_len); }
    std::string_view Value(std::string_view text) const { return text.substr(value_at, value_len); }
    void SetName(std::string_view text, std::string_view part) {
      name_at = static_cast<std::size_t>(part.data() - text.data());
      name_len = part.size();
    }
    void SetValue(std::string_view text, std::string_view part) {
      value_at = static_cast<std::size_t>(part.data() - text.data());
      value_len = part.size();
    }
  };

  void Parse();
  int FindSection(std::string_view section) const;  // line index or -1
  int FindEntry(int section_line, std::string_view key) const;
  std::string_view Eol() const;
  void Splice(std::size_t at, std::size_t len, std::string_view with);

  std::string path_;
  bool exists_ = false;
  std::string damage_;
  std::string text_;
  std::vector<Line> lines_;
};

// ---- The private-profile calls ------------------------------------------
// file is a local path. The last error is ERROR_FILE_NOT_FOUND when the
// file, section or key is missing (or the read failed with another error,
// which is then set), else ERROR_SUCCESS.

// section and key given: the value (or def, trailing blanks removed), cut
// to size - 1 bytes without splitting a double-byte character; returns the
// bytes copied. section null: the section names, key null: the section's
// key names, as a list of NUL-terminated strings ended by a further NUL;
// when the list does not fit, its last string is cut and followed by two
// NULs and the result is size - 2; an empty list gives def. size 0 copies
// nothing.
DWORD GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer, DWORD size,
                              const char* file);
// The value as IniFile::GetInt reads it; def when section or key is null.
UINT GetPrivateProfileInt(const char* section, const char* key, int def, const char* file);
// The section names as the null-section form above (no default).
DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const char* file);
// The section's "key=value" entries as a list as above.
DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* file);
// value null deletes the key, key null deletes the section; otherwise sets
// the value, creating the file and the section when missing. TRUE on
// success; FALSE with the last error set (ERROR_INVALID_PARAMETER for a
// null section or file, ERROR_PATH_NOT_FOUND when the folder is missing).
BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file);

}  // namespace platform
