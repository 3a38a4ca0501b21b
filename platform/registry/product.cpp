#include "platform/registry/product.h"

#include "platform/error/error.h"
#include "platform/registry/registry.h"

namespace platform {

namespace {

DWORD ReadProductKeys(ProductInfo* info) {
  *info = ProductInfo{};
  RegKey key;
  DWORD e = key.Open(RegRoot::LocalMachine, kBrandKey, KEY_READ);
  if (e == ERROR_SUCCESS) {
    // The brand key also holds other keys (the job daemon's launch list
    // under DM): made as their parent it has no CurrentVersion, and is then
    // not where the product is.
    std::string version;
    e = key.GetString("CurrentVersion", &version);
    if (e == ERROR_FILE_NOT_FOUND) key.Close();
  }
  if (e == ERROR_SUCCESS) {
    info->key = kBrandKey;
    info->brand = true;
  } else if (e == ERROR_FILE_NOT_FOUND) {
    e = key.Open(RegRoot::LocalMachine, kProductKey, KEY_READ);
    if (e != ERROR_SUCCESS) return e;
    info->key = kProductKey;
  } else {
    return e;
  }
  e = key.GetString("CurrentVersion", &info->version);
  if (e != ERROR_SUCCESS) return e;
  e = key.GetDword("InstallType", &info->install_type);
  if (e == ERROR_FILE_NOT_FOUND) {
    info->install_type = 0;
  } else if (e != ERROR_SUCCESS) {
    return e;
  }
  return key.GetString("PathName", &info->install_folder);
}

}  // namespace

DWORD ReadProductInfo(ProductInfo* info) {
  // The product's values are read as one state of the registry, in one look-up.
  return RegistryRead([info] { return ReadProductKeys(info); });
}

std::string InstallFolder() {
  ProductInfo info;
  return ReadProductInfo(&info) == ERROR_SUCCESS ? info.install_folder : std::string();
}

std::string ProductVersion() {
  ProductInfo info;
  return ReadProductInfo(&info) == ERROR_SUCCESS ? info.version : std::string();
}

std::string ProductKeyPath() {
  ProductInfo info;
  return ReadProductInfo(&info) == ERROR_SUCCESS ? info.key : std::string(kProductKey);
}

DWORD WriteProductInfo(const std::string& install_folder, const std::string& version) {
  RegKey key;
  DWORD e = key.Create(RegRoot::LocalMachine, kProductKey);
  if (e != ERROR_SUCCESS) return e;
  e = key.SetString("CurrentVersion", version);
  if (e != ERROR_SUCCESS) return e;
  return key.SetString("PathName", install_folder);
}

}  // namespace platform
