// Where and which version of the suite is installed: the product key of
// HKEY_LOCAL_MACHINE with CurrentVersion and PathName. The brand key is
// looked at first (when it has a CurrentVersion), then the product key.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace platform {

inline constexpr char kProductKey[] = "SOFTWARE\\Halvik\\TAVO";
inline constexpr char kBrandKey[] = "SOFTWARE\\Halvik\\ORTV";

struct ProductInfo {
  std::string key;             // the key used, as written above
  bool brand = false;          // the brand key was found
  std::string version;         // CurrentVersion ("07.20")
  std::string install_folder;  // PathName
  DWORD install_type = 0;      // InstallType, 0 when absent
};

// Reads the product information; ERROR_FILE_NOT_FOUND when neither key
// exists, or the registry's error for an unreadable key or value (a
// missing InstallType counts as 0; CurrentVersion and PathName must be
// there and be texts).
DWORD ReadProductInfo(ProductInfo* info);

// PathName of the product, "" when it cannot be read.
std::string InstallFolder();
// CurrentVersion, "" when it cannot be read.
std::string ProductVersion();
// The key that holds the product information; kProductKey when neither
// key can be read.
std::string ProductKeyPath();

// Writes CurrentVersion and PathName under the product key (setup and test
// fixtures; needs an administrator).
DWORD WriteProductInfo(const std::string& install_folder, const std::string& version);

}  // namespace platform
