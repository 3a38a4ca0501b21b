#include "platform/base/machine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace platform {

std::string MachineRoot() {
  const char* root = std::getenv("TAVO_MACHINE_ROOT");
  if (root != nullptr && root[0] != '\0') {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }
  return "/var/lib/tavo";
}

std::string MachineRunDir() { return MachineRoot() + "/run"; }

std::string MachineNamespaceTag() {
  // FNV-1a of the root path, as 16 hex digits: stable across processes.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : MachineRoot()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* kHex = "0123456789abcdef";
  std::string tag(16, '0');
  for (int i = 15; i >= 0; --i) {
    tag[i] = kHex[h & 0xF];
    h >>= 4;
  }
  return tag;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
