/*
 * Loads a file's icons on the first request and keeps only the one asked for, by file and index,
 * so that a repeat request skips the load.
 */
#include "gui/tvevconsole/ui/icon_cache.h"

#include "gui/boxes/framework/icon_source.h"

namespace evconsole {

CMapIconRes::Result CMapIconRes::Get(const std::string& file, int index, QIcon* icon) {
  const std::string key = file + "_" + std::to_string(index);
  if (auto it = icons_.find(key); it != icons_.end()) {
    *icon = it->second;
    return Result::kOk;
  }
  // A full map refuses new keys but still serves stored ones.
  if (icons_.size() >= kMaxIcons) return Result::kFull;
  const std::vector<QIcon> all = tvbox::FileIcons(file);
  if (index < 0 || std::size_t(index) >= all.size()) return Result::kMissing;
  icons_[key] = all[std::size_t(index)];
  *icon = all[std::size_t(index)];
  return Result::kOk;
}

}  // namespace evconsole
