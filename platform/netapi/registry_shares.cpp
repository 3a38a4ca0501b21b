// The share table kept in the machine's registry.
#include <cctype>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/registry/sqlite_file.h"

namespace platform {

namespace {

// Each share is one value under kSharesKey, with the share's name as the value's name. The key is
// opened anew in each call, so changes by other processes are seen. Reading asks for KEY_READ
// only, so that users who may not change the table can still resolve paths.
class RegistryStore : public ShareStore {
 public:
  // On a failure partway, values holds the entries read so far, so callers should use it only on
  // success.
  DWORD List(std::vector<std::pair<std::string, std::string>>* values) override {
    values->clear();
    RegKey key;
    DWORD err = key.Open(RegRoot::LocalMachine, kSharesKey, KEY_READ);
    if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // no shares yet
    if (err != ERROR_SUCCESS) return err;
    // Values are fetched by index until the registry reports no more. The strings are declared
    // inside the loop because each pair is moved into the result.
    for (DWORD i = 0;; ++i) {
      std::string name, data;
      DWORD type = 0;
      err = key.EnumValue(i, &name, &type, &data);
      if (err == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (err != ERROR_SUCCESS) return err;
      values->emplace_back(std::move(name), std::move(data));
    }
  }
  // A missing key gives the error from Open, which NetShareAdd takes to mean that the name is
  // free.
  DWORD Get(const std::string& name, std::string* data) override {
    RegKey key;
    DWORD err = key.Open(RegRoot::LocalMachine, kSharesKey, KEY_READ);
    if (err != ERROR_SUCCESS) return err;
    DWORD type = 0;
    return key.QueryValue(name, &type, data);
  }
  DWORD Put(const std::string& name, const std::string& data) override {
    RegKey key;
    // Create rather than Open, since the first share may be added before the key exists.
    DWORD err = key.Create(RegRoot::LocalMachine, kSharesKey, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    if (err != ERROR_SUCCESS) return err;
    // The size is passed on because the text holds NULs between its entries and two at its end.
    return key.SetValue(name, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
  }
  DWORD Remove(const std::string& name) override {
    RegKey key;
    DWORD err = key.Open(RegRoot::LocalMachine, kSharesKey, KEY_ALL_ACCESS);
    if (err != ERROR_SUCCESS) return err;
    return key.DeleteValue(name);
  }
};

// Backs the overloads below that take no store.
RegistryStore& MachineStore() {
  static RegistryStore store;  // stateless: every call reads the registry anew
  return store;
}

}  // namespace

std::unique_ptr<ShareStore> RegistryShareStore() { return std::make_unique<RegistryStore>(); }

DWORD NetShareAdd(const std::string& server, const ShareInfo& share) {
  return NetShareAdd(MachineStore(), server, share);
}
DWORD NetShareDel(const std::string& server, const std::string& name) {
  return NetShareDel(MachineStore(), server, name);
}
DWORD NetShareEnum(const std::string& server, std::vector<ShareInfo>* shares) {
  return NetShareEnum(MachineStore(), server, shares);
}
DWORD NetShareGetInfo(const std::string& server, const std::string& name, ShareInfo* share) {
  return NetShareGetInfo(MachineStore(), server, name, share);
}
bool ShareToLocalPath(const std::string& unc, std::string* local) {
  return ShareToLocalPath(MachineStore(), unc, local);
}
bool LocalPathToShare(const std::string& local, std::string* unc) {
  return LocalPathToShare(MachineStore(), local, unc);
}

// Accepts just a letter followed by '$'. A folder known for the drive comes first; without one,
// only C falls back to "/". So "c$" can give "/", while "D$" without a drive folder and "CC$" give
// false.
bool AdminShareFolder(std::string_view share, std::string* folder) {
  if (share.size() != 2 || share[1] != '$' || !std::isalpha(static_cast<unsigned char>(share[0]))) return false;
  const std::string drive{share[0], ':', '\\'};
  if (ToLocalPath(drive, folder) == 0 && !folder->empty()) return true;
  // The cast matters: toupper is undefined for a negative char other than EOF.
  if (std::toupper(static_cast<unsigned char>(share[0])) != 'C') return false;
  folder->assign(1, '/');
  return true;
}

// Lets path conversion follow share paths through the registry table. The lambda captures nothing,
// so it depends on no object's lifetime.
void InstallShareResolver() {
  SetShareResolver([](std::string_view host, std::string_view share, std::string* folder) -> DWORD {
    if (!IsOwnMachineName(std::string(host))) return ERROR_BAD_NETPATH;
    ShareInfo info;
    // The table is asked before the drive shares, so a stored share named "C$" wins over the
    // built-in one. The server is empty because the host was already checked.
    DWORD err = NetShareGetInfo(MachineStore(), "", std::string(share), &info);
    if (err == NERR_NetNameNotFound)
      return detail::CallerIsAdministrator() && AdminShareFolder(share, folder) ? ERROR_SUCCESS : ERROR_BAD_NET_NAME;
    // Other errors, such as a refused read, are passed on and not reported as a missing share.
    if (err != ERROR_SUCCESS) return err;
    *folder = info.path;
    return ERROR_SUCCESS;
  });
}

}  // namespace platform
