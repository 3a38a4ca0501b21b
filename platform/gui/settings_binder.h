// A program's settings file: the one way a window or dialog reads its
// settings (place, bars, columns, options) from its INI file and writes
// them back, in the forms the file has always held. Reads go through the
// INI layer as a key is read into a buffer (a text at most `room` bytes,
// never half a double-byte character; a number as the INI layer parses
// it); numbers are written in decimal, switches as "1" and "0", texts as
// they are. Several keys written together go in one update of the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::gui {

class SettingsBinder {
 public:
  explicit SettingsBinder(std::string file) : file_(std::move(file)) {}
  const std::string& file() const { return file_; }

  // ---- reading (a missing file or key: the default) ----
  std::string Text(const char* section, const char* key, const char* def, std::size_t room) const;
  // Blanks, a sign, "0x" and the digits up to the first other character;
  // an empty value too gives def. 32-bit two's complement.
  std::uint32_t Number(const char* section, const char* key, int def) const;
  int Int(const char* section, const char* key, int def) const { return static_cast<int>(Number(section, key, def)); }
  // The leading decimal number of a value that is there; def only for a
  // missing or empty value ("0x10" is 0).
  int Decimal(const char* section, const char* key, int def) const;
  bool Flag(const char* section, const char* key, bool def) const { return Int(section, key, def ? 1 : 0) != 0; }

  // ---- writing (false when the file could not be written) ----
  bool Put(const char* section, const char* key, std::string_view text) const;
  bool Put(const char* section, const char* key, long long number) const;
  bool PutFlag(const char* section, const char* key, bool on) const { return Put(section, key, on ? "1" : "0"); }
  // Takes the key out of the file.
  bool Remove(const char* section, const char* key) const;
  // Several keys in one update; the keys after a failed one stay as they were.
  struct Entry {
    std::string section, key, text;
  };
  bool PutAll(const std::vector<Entry>& entries) const;

 private:
  std::string file_;
};

}  // namespace platform::gui
