// The icons of the box kinds, keyed "<file>_<index>": a box library's own
// icons or an icon file a box names; at most 200 of them.
#pragma once

#include <map>
#include <string>

#include <QIcon>

namespace evconsole {

class CMapIconRes {
 public:
  static constexpr std::size_t kMaxIcons = 200;
  enum class Result { kOk, kFull, kMissing };
  // The icon at index of file (a library's own icons or an icon file).
  Result Get(const std::string& file, int index, QIcon* icon);
  std::size_t size() const { return icons_.size(); }

 private:
  std::map<std::string, QIcon> icons_;
};

}  // namespace evconsole
