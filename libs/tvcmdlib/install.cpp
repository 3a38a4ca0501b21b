// Installation facts: the folder, the default server and the flags.
#include <cstring>
#include <string>

#include "libs/common/records/names.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

uint32_t Ignore;
uint32_t& Out(uint32_t* p) { return p != nullptr ? *p : Ignore; }

// Exit codes of the commands' table that #4 reports.
constexpr uint32_t kExitNoDefaultServer = 52;
constexpr uint32_t kExitNoInstallInfo = 53;

}  // namespace

extern "C" {

TVC_BOOL CmdGetInstallFolder(char* buffer, uint32_t* detail) {
  if (buffer == nullptr) {
    Out(detail) = platform::ERROR_INVALID_PARAMETER;
    return 0;
  }
  platform::ProductInfo info;
  platform::DWORD rc = platform::ReadProductInfo(&info);
  if (rc != platform::ERROR_SUCCESS) {
    Out(detail) = rc;
    return 0;
  }
  if (info.install_folder.empty() || info.install_folder.size() >= 260) {
    Out(detail) = info.install_folder.empty() ? platform::ERROR_FILE_NOT_FOUND : platform::ERROR_FILENAME_EXCED_RANGE;
    return 0;
  }
  std::memcpy(buffer, info.install_folder.c_str(), info.install_folder.size() + 1);
  return 1;
}

TVC_BOOL CmdGetDefaultServer(char* buffer, uint32_t* code) {
  if (buffer == nullptr) {
    Out(code) = kExitNoDefaultServer;
    return 0;
  }
  buffer[0] = '\0';
  std::string folder = platform::InstallFolder();
  if (folder.empty()) {
    Out(code) = kExitNoInstallInfo;
    return 0;
  }
  // The suite INI file sits in the installation folder, in older layouts
  // below WIN32.
  for (const char* rel : {"/", "/WIN32/"}) {
    platform::IniFile ini;
    if (ini.Load(folder + rel + common::kIniSuite) != platform::ERROR_SUCCESS) continue;
    std::string name = ini.GetString(common::kIniSectionControl, common::kIniKeyServerName, "");
    name = std::string(platform::TrimBlanks(name));
    if (name.empty()) continue;
    if (name.size() > 15) {
      Out(code) = kExitNoDefaultServer;
      return 0;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return 1;
  }
  Out(code) = kExitNoDefaultServer;
  return 0;
}

TVC_BOOL CmdGetInstallFlags(uint32_t* flags, uint32_t* detail) {
  if (flags == nullptr) {
    Out(detail) = platform::ERROR_INVALID_PARAMETER;
    return 0;
  }
  uint32_t f = 0;
  platform::DWORD last = platform::ERROR_FILE_NOT_FOUND;
  platform::DWORD install_type = 0;
  bool have_type = false;
  struct {
    const char* key;
    uint32_t bit;
  } const keys[] = {{common::kRegBrandKey, TVC_INSTALL_BRAND_KEY}, {common::kRegProductKey, TVC_INSTALL_TAVO_KEY}};
  for (const auto& k : keys) {
    platform::RegKey key;
    platform::DWORD rc = key.Open(platform::RegRoot::LocalMachine, k.key, platform::KEY_READ);
    if (rc != platform::ERROR_SUCCESS) {
      if (rc != platform::ERROR_FILE_NOT_FOUND) last = rc;
      continue;
    }
    // The brand key also holds the job daemon's settings (DM): made as
    // their parent it has no CurrentVersion and is no installation.
    std::string version;
    if (k.bit == TVC_INSTALL_BRAND_KEY && key.GetString("CurrentVersion", &version) == platform::ERROR_FILE_NOT_FOUND)
      continue;
    f |= k.bit;
    platform::DWORD type = 0;
    if (!have_type && key.GetDword("InstallType", &type) == platform::ERROR_SUCCESS) {
      install_type = type;
      have_type = true;
    }
  }
  if (f == 0) {
    Out(detail) = last;
    return 0;
  }
  // Bits 0xF0 of InstallType: 0x10 a server installation, 0x20 a client
  // installation. An installation that says neither is a full (server)
  // installation.
  switch (install_type & 0xF0) {
    case 0x20: f |= TVC_INSTALL_CLIENT; break;
    default: f |= TVC_INSTALL_SERVER; break;
  }
  *flags = f;
  return 1;
}

}  // extern "C"
