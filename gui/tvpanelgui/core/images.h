// The business menu's pictures without a window: the wallpaper bitmap file
// (BMP, with or without its file header, old 12-byte, 40-byte or later
// headers, plain, run-length or bit-field pixels)
// and the items' stored icon images (one ICO image entry of 1, 2, 4 or 8
// bits per pixel in the icon size), both turned into 32-bit ARGB pixels,
// top row first, that the view draws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace panel {

struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> argb;  // width * height, rows top-down
  bool empty() const { return argb.empty(); }
};

// Loads a BMP file; false (out emptied) for a file that cannot be read, a
// header that is neither 12, 40 nor a later one (108, 124 bytes), a
// packing other than run lengths of 8 or 4 bits or bit fields of 16 or 32,
// or a truncated image.
bool LoadBitmapFile(const std::string& path, Pixels* out);
bool DecodeBitmap(const std::string& bytes, Pixels* out);

// Entry i of the palette made for bitmaps of more than 8 bits without a
// colour table: red (i mod 8) x 32, green ((i / 8) mod 8) x 32, blue
// (i / 64) x 64, as 0xRRGGBB.
std::uint32_t ColourCubeEntry(int i);

// An item's icon from its stored image; false for an image that is not one
// plane of 1, 2, 4 or 8 bits in the icon size (the item then shows the
// program's own icon). Pixels under a set mask bit are transparent.
bool DecodeIconImage(const std::string& image, int icon_side, Pixels* out);

}  // namespace panel
