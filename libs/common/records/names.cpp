#include "libs/common/records/names.h"

namespace common {
namespace {

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

}  // namespace

std::string ObjectPath(std::string_view host, std::string_view computer, std::string_view kind, std::string_view name) {
  const bool local = host.empty() || host == "." || SameName(host, computer);
  std::string path = "\\\\";
  path += local ? std::string_view(".") : host;
  path += '\\';
  path += kind;
  path += '\\';
  path += name;
  return path;
}

}  // namespace common
