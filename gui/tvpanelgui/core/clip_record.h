// The clipboard record "TAVOPANELCLIPFORM_V3": one menu item travelling
// between menus and between instances of the business menu.
//
//      0 1500 the item (layout below)
//   1500 4    x of the writer's button   1504 4 y
//   1508 4    icon handle                1512 4 image address
//              (the four values mean nothing outside the writer; not read)
//   1516 4    n, bytes of the icon image (0: none)
//   1520 n    the icon image (one ICO image entry)
//
// The item, CP932 texts NUL-terminated in their fields, little-endian:
//      0 char[5] record length   5 char[81] caption   86 char[256] program
//    342 char[256] parameters  598 char[256] folder  854 char[17] queue
//    871 char[81] description  952 char[256] icon file
//   1208 char[4] icon index   1212 i32 priority   1216 i32 output flags
//   1220 i32 watch   1224 char[256] output file   1480 i32 time limit on
//   1484 u32 time limit   1488 i32 end notice   1492 i32 confirm start
//   1496 i16 start method   1498 2 bytes zero
#pragma once

#include <cstddef>
#include <string>

#include "libs/common/menufile/menu_file.h"

namespace panel {

inline constexpr char kClipFormatName[] = "TAVOPANELCLIPFORM_V3";
inline constexpr std::size_t kItemRecordSize = 1500;
inline constexpr std::size_t kClipHeaderSize = 1520;

// The record of an item. record_length: the item's record length text.
std::string EncodeClipRecord(const menufile::MenuItem& item);
// The item of a record; false (item unchanged) for a block shorter than its
// header or than the image length it states, an image longer than a menu
// record can hold, or a text field without its terminating zero.
bool DecodeClipRecord(const std::string& block, menufile::MenuItem* item);

}  // namespace panel
