/*
 * Reads and writes the settings of one ini file, file_, by section and key. Single values each go
 * through their own profile call, numbers being written as text, while PutAll sets a whole list
 * within one Update of the file.
 */
#include "platform/gui/settings_binder.h"

#include <cstdlib>
#include <vector>

#include "platform/ini/ini.h"

namespace platform::gui {

std::string SettingsBinder::Text(const char* section, const char* key, const char* def, std::size_t room) const {
  // room counts characters without the terminating NUL, hence one more: a room of 63 gives a
  // 64-byte buffer.
  std::vector<char> buf(room + 1, '\0');
  platform::GetPrivateProfileString(section, key, def, buf.data(), static_cast<platform::DWORD>(buf.size()),
                                    file_.c_str());
  return buf.data();
}

std::uint32_t SettingsBinder::Number(const char* section, const char* key, int def) const {
  return platform::GetPrivateProfileInt(section, key, def, file_.c_str());
}

int SettingsBinder::Decimal(const char* section, const char* key, int def) const {
  // An empty default marks a missing key, so a blank value gives def too. Text without leading
  // digits gives 0, not def; "12ab" gives 12.
  const std::string v = Text(section, key, "", 63);
  return v.empty() ? def : std::atoi(v.c_str());
}

bool SettingsBinder::Put(const char* section, const char* key, std::string_view text) const {
  return platform::WritePrivateProfileString(section, key, std::string(text).c_str(), file_.c_str()) != 0;
}

bool SettingsBinder::Put(const char* section, const char* key, long long number) const {
  return Put(section, key, std::to_string(number));
}

bool SettingsBinder::Remove(const char* section, const char* key) const {
  return platform::WritePrivateProfileString(section, key, nullptr, file_.c_str()) != 0;
}

bool SettingsBinder::PutAll(const std::vector<Entry>& entries) const {
  // The first entry that fails ends the loop, and its error code is handed to Update.
  const platform::DWORD rc = platform::IniFile::Update(file_, [&](platform::IniFile& ini) -> platform::DWORD {
    for (const Entry& e : entries)
      if (const platform::DWORD err = ini.SetString(e.section, e.key, e.text)) return err;
    return 0;
  });
  return rc == 0;
}

}  // namespace platform::gui
