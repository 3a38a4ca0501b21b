// Files the business menu's tests make for themselves: icon images and
// icon files drawn here, bitmap files of each header kind, and menu files
// of every layout written from the format's own description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/common/menufile/menu_file.h"

namespace panel::testing {

// One ICO image entry, 32 x 32 at 4 bits: a coloured square on a
// transparent ground, the colour chosen by hue (0 to 15).
std::string IconImage4(int hue, int bpp = 4);
// An icon file holding that image.
std::string IconFile(const std::string& image);
// A BMP of width x height at 24 bits, a gradient; file_header: with the
// 14-byte file header.
std::string Bitmap24(int width, int height, bool file_header = true);
// A 1-bit BMP with the old 12-byte header and 3-byte colour entries.
std::string CoreBitmap1(int width, int height, std::uint32_t colour0, std::uint32_t colour1);

// A menu file of a layout: "Ver1.00", "Ver2.00", "Ver3.00", "Ver3.04",
// "Ver3.10" (built here, without the start method), "Ver4.00" or "Ver5.00"
// (written by the menu-file library); items as given (their images kept).
std::string MenuText(const std::string& version, const std::vector<menufile::MenuItem>& items,
                     const std::string& wallpaper = "");

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace panel::testing
