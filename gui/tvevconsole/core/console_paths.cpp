/*
 * Gives a local path its network share form when one exists, and otherwise returns it unchanged.
 */
#include "gui/tvevconsole/core/console_paths.h"

#include "platform/netapi/netapi.h"

namespace evconsole {

std::string LocalPathToUNC(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string unc;
  return platform::LocalPathToShare(path, &unc) ? unc : path;
}

}  // namespace evconsole
