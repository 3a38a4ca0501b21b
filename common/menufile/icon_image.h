// Icon images of menu items, taken from an icon file (".ico") or from the
// icon resources of a Windows executable (32-bit "PE" or 16-bit "NE"):
// the image bytes (bitmap header, colour table, colour and mask bits) as
// an icon file or resource holds them. The display's icon size is 32 by 32
// with true colour.
#pragma once

#include <string>

#include "common/menufile/menu_file.h"

namespace menufile {

inline constexpr int kIconSize = 32;
inline constexpr int kMaxIcons = 100;

// The usable icons of a file: 1 for an icon file of type 1, the icon
// images of the system size in an executable (at most kMaxIcons), 0 for
// anything else or a file that cannot be read.
int CountIcons(const std::string& path);
// The image of icon number index (from 0); false when there is none.
bool ExtractIcon(const std::string& path, int index, std::string* image);

// Refreshes an item's icon index and image from its icon file or, without
// one, its program: the index drops to 0 when the source has fewer icons
// or names another file than was read (icon_file_read, program_read). When
// no image can be taken from the source here (none, another machine's
// path, a file that cannot be read) the item keeps the image and index it
// was read with.
void RefreshIcon(MenuItem& item, const std::string& icon_file_read, const std::string& program_read);

}  // namespace menufile
