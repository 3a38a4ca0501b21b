// The icon files a box may name: image files only. A box's icon comes from
// its plug-in (the libraries the console's list file names) or from an
// image file; a name that is anything else (a library, a program) is never
// opened to look for icons: the console ignores it and the server refuses
// a definition that names one.
#pragma once

#include <string>
#include <string_view>

namespace evdef {

// Whether file (as a box's icon file element holds it, '\' or '/' between
// folders) names an image file by its extension, compared without ASCII
// case. The empty name (the plug-in's own icons) is allowed too.
inline bool IconFileAllowed(std::string_view file) {
  if (file.empty()) return true;
  const std::size_t slash = file.find_last_of("\\/");
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(base.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const char* image : {"ico", "bmp", "png", "gif", "jpg", "jpeg"})
    if (ext == image) return true;
  return false;
}

// The first icon file a box record of a definition text names that is not
// allowed; "" when there is none. Every box header line counts, wherever
// it stands (the check does not stop where a reader would).
std::string DisallowedIconFile(const std::string& text);

}  // namespace evdef
