// Share-path helpers: a local path to the \\computer\share path that other
// machines open, a share path of this machine back to its local folder,
// and the caller's mapped drives. Paths on disk keep their case here (the
// file system tells case apart), so neither direction upper-cases what it
// hands back.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;

constexpr std::size_t kPathBuffer = 261;    // a path and its terminator
constexpr std::size_t kRemoteBuffer = 256;  // a mapped drive's remote path

// The share list of the older systems' key: one subkey per share, named by
// the share, with its folder in the string value Path. upper_only keeps
// only shares whose stored name is upper case (the older look-up compares
// the stored name with the upper-cased path exactly).
class LanManShareStore : public platform::ShareStore {
 public:
  explicit LanManShareStore(bool upper_only) : upper_only_(upper_only) {}

  DWORD List(std::vector<std::pair<std::string, std::string>>* values) override {
    platform::RegKey key;
    DWORD e = key.Open(platform::RegRoot::LocalMachine, kKey);
    if (e != 0) return e;
    for (DWORD i = 0;; ++i) {
      std::string name;
      e = key.EnumKey(i, &name);
      if (e == platform::ERROR_NO_MORE_ITEMS) return 0;
      if (e != 0) return e;
      std::string data;
      // A share that cannot be read ends the search.
      if ((e = Get(name, &data)) != 0) return e;
      if (upper_only_ && platform::UpperAscii(name) != name) continue;
      values->emplace_back(name, std::move(data));
    }
  }
  DWORD Get(const std::string& name, std::string* data) override {
    platform::RegKey share;
    DWORD e = share.Open(platform::RegRoot::LocalMachine, std::string(kKey) + "\\" + name);
    std::string folder;
    if (e == 0) e = share.GetString("Path", &folder);
    if (e != 0) return e;
    platform::ShareInfo info;
    info.name = name;
    info.path = folder;
    *data = platform::EncodeShareValue(info);
    return 0;
  }
  DWORD Put(const std::string&, const std::string&) override { return platform::ERROR_ACCESS_DENIED; }
  DWORD Remove(const std::string&) override { return platform::ERROR_ACCESS_DENIED; }

 private:
  static constexpr const char* kKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Network\\LanMan";
  bool upper_only_;
};

// The caller's path, at most 260 characters.
bool TakePath(const char* path, std::string* out) {
  if (path == nullptr) return false;
  std::size_t n = strnlen(path, kPathBuffer);
  if (n == 0 || n >= kPathBuffer) return false;
  out->assign(path, n);
  return true;
}

bool GiveBack(const std::string& result, char* out, std::size_t capacity) {
  if (result.size() >= capacity) return false;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

bool PathToShare(platform::ShareStore& store, char* path) {
  std::string given;
  if (!TakePath(path, &given)) return false;
  // A drive path is taken to the folder its drive leads to first.
  std::string local;
  if (given[0] == '/') {
    local = given;
  } else if (platform::ToLocalPath(given, &local) != 0 || local.empty() || local[0] != '/') {
    return false;
  }
  if (platform::EndsWithSeparator(given) && local.back() != '/') local.push_back('/');
  std::string unc;
  if (!platform::LocalPathToShare(store, local, &unc)) return false;
  return GiveBack(unc, path, kPathBuffer);
}

bool ShareToPath(platform::ShareStore& store, char* path) {
  std::string given;
  if (!TakePath(path, &given)) return false;
  // \\ and this computer's name, then the end or a separator.
  const std::string own = platform::ComputerName();
  if (given.size() < own.size() + 2 || given[0] != '\\' || given[1] != '\\' ||
      !platform::EqualsNoCase(std::string_view(given).substr(2, own.size()), own))
    return false;
  if (given.size() > own.size() + 2 && given[own.size() + 2] != '\\' && given[own.size() + 2] != '/') return false;
  std::string local;
  if (!platform::ShareToLocalPath(store, given, &local)) return false;
  return GiveBack(local, path, kPathBuffer);
}

// RemotePath of the caller's mapped drive letter; false when none.
bool MappedDrive(char letter, std::string* remote) {
  platform::RegKey key;
  if (key.Open(platform::RegRoot::CurrentUser, std::string("Network\\") + letter) != 0) return false;
  return key.GetString("RemotePath", remote) == 0 && !remote->empty();
}

}  // namespace

extern "C" {

TAVO_BOOL TAV_bPathToShare(char* path) {
  try {
    auto store = platform::RegistryShareStore();
    return PathToShare(*store, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TAVO_BOOL TAV_bPathToShare95(char* path) {
  try {
    LanManShareStore store(false);
    return PathToShare(store, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TAVO_BOOL TAV_bShareToPath(char* path) {
  try {
    auto store = platform::RegistryShareStore();
    return ShareToPath(*store, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TAVO_BOOL TAV_bShareToPath95(char* path) {
  try {
    LanManShareStore store(true);
    return ShareToPath(store, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TAVO_BOOL TAV_bDriveToRemote(const char* path, char* remote) {
  try {
    if (path == nullptr || remote == nullptr || !std::isalpha(static_cast<unsigned char>(path[0]))) return 0;
    std::string r;
    if (!MappedDrive(path[0], &r)) return 0;
    return GiveBack(r, remote, kRemoteBuffer) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TAVO_BOOL TAV_bRemoteToDrive(const char* remote, char* drive) {
  try {
    if (remote == nullptr || drive == nullptr || remote[0] == '\0') return 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string r;
      if (!MappedDrive(letter, &r) || !platform::EqualsNoCase(r, remote)) continue;
      drive[0] = letter;
      drive[1] = ':';
      drive[2] = '\0';
      return 1;
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
