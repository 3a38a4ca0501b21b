/*
 * Swaps the leading folder that the best matching share covers for the computer and share name,
 * and gives the input back when no share fits or the listing fails.
 */
#include "commands/common/share_path.h"

#include <vector>

#include "platform/base/machine.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace tvcmd {

std::string ToNetworkPath(const std::string& full_path) {
  if (full_path.starts_with("\\\\") || full_path.empty() || full_path[0] != '/') return full_path;
  const std::string folder = full_path.substr(0, full_path.rfind('/'));
  auto store = platform::RegistryShareStore();
  std::vector<platform::ShareInfo> shares;
  if (platform::NetShareEnum(*store, "", &shares) != 0) return full_path;
  std::string best_name, best_path;
  for (const auto& s : shares) {
    std::string p = platform::ToSlashes(s.path);
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    // The match must end at a folder boundary: a share on /srv/data covers the folder /srv/data/x
    // but not /srv/database. The root share needs no such test, as its own slash is the boundary.
    bool covers =
        platform::StartsWithNoCase(folder, p) && (p == "/" || folder.size() == p.size() || folder[p.size()] == '/');
    if (covers && p.size() > best_path.size()) {
      best_name = s.name;
      best_path = p;
    }
  }
  if (best_name.empty()) return full_path;
  std::string rest = full_path.substr(best_path == "/" ? 0 : best_path.size());
  for (char& c : rest)
    if (c == '/') c = '\\';
  if (!rest.starts_with("\\")) rest = "\\" + rest;
  return "\\\\" + platform::ComputerName() + "\\" + best_name + rest;
}

}  // namespace tvcmd
