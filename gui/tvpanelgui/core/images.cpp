/*
 * Decodes bitmap files and stored icon images into opaque or transparent 32-bit pixels, top row
 * first. LoadBitmapFile reads a file whole and hands it to DecodeBitmap, which works out header,
 * palette and pixel position before it converts either run-length codes or plain rows.
 * DecodeIconImage handles an icon's colour rows and the mask rows behind them with the same byte,
 * row and index helpers. Those helpers do no bounds checks, so callers compare sizes with the data
 * before reading.
 */
#include "gui/tvpanelgui/core/images.h"

#include <fstream>
#include <iterator>

namespace panel {
namespace {

// The casts to unsigned char matter where char is signed: a byte of 0x80 or more would otherwise
// spread its sign into the upper bits.
std::uint32_t U16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t U32(const std::string& b, std::size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

std::uint32_t Rgb(unsigned r, unsigned g, unsigned b) { return 0xFF000000u | (r << 16) | (g << 8) | b; }

// The index of pixel x in a row of bpp bits a pixel.
unsigned IndexAt(const unsigned char* row, int x, int bpp) {
  // The leftmost pixel sits in the highest bits of its byte. For x = 3 at 4 bits, bit is 12, so
  // byte 1 is read with shift 0, its low half. This holds only for bit counts that divide 8.
  const int bit = x * bpp;
  const unsigned byte = row[bit / 8];
  const int shift = 8 - bpp - (bit % 8);
  return (byte >> shift) & ((1u << bpp) - 1);
}

// Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, which gives 4 words
// or 16 bytes.
std::size_t RowBytes(int width, int bpp) { return ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4; }

constexpr std::uint32_t kRle8 = 1, kRle4 = 2, kBitFields = 3;

// A colour channel under a mask of a bit-field pixel, widened to 8 bits.
unsigned Channel(std::uint32_t pixel, std::uint32_t mask) {
  // Without this test the shift loop below would find no set bit and not end.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1u) == 0) ++shift;
  const std::uint64_t field = mask >> shift;
  const std::uint64_t v = (pixel & mask) >> shift;
  // Scales with rounding so that a full field becomes 255: a 5-bit value of 16 gives (4080 + 15) /
  // 31 = 132. The 64-bit type keeps the product from overflowing under wide masks.
  return static_cast<unsigned>((v * 255 + field / 2) / field);
}

// Palette indices of a run-length coded image (rows bottom-up, as the
// format stores them); what the codes leave out keeps index 0. False for
// codes that run past the data.
bool DecodeRle(const unsigned char* data, std::size_t size, int width, int height, bool four,
               std::vector<unsigned char>* indices) {
  indices->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  int x = 0, y = 0;  // y counts rows from the bottom
  // Stores one index and flips the row, since y counts from the bottom while indices is top-down.
  // Pixels past the right edge are dropped, yet x still advances, so later codes keep their place.
  auto put = [&](unsigned value) {
    if (x < width && y < height)
      (*indices)[static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) +
                 static_cast<std::size_t>(x)] = static_cast<unsigned char>(value);
    ++x;
  };
  std::size_t at = 0;
  while (at + 2 <= size) {
    const unsigned count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      // A run repeats one byte; at 4 bits its high and low halves alternate, so 5 pixels of 0x12
      // give 1 2 1 2 1.
      for (unsigned i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
      continue;
    }
    if (value == 0) {  // end of the row
      x = 0;
      ++y;
    } else if (value == 1) {  // end of the image
      return true;
    } else if (value == 2) {  // a move right and up
      if (at + 2 > size) return false;
      x += data[at];
      y += data[at + 1];
      at += 2;
    } else {  // value pixels as they are, padded to a word
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      if (at + bytes > size) return false;
      for (unsigned i = 0; i < value; ++i)
        put(four ? (i % 2 == 0 ? data[at + i / 2] >> 4 : data[at + i / 2] & 15) : data[at + i]);
      // Skips the padding byte after an odd number of bytes: 3 pixels of 8 bits take 4 bytes, and
      // 5 pixels of 4 bits take 3 + 1.
      at += bytes + (bytes % 2);
    }
    // Once the top row is passed no code can place a pixel, so the rest is not read.
    if (y >= height) return true;
  }
  // Data that stops between codes without an end code is accepted; pixels not reached keep index
  // 0.
  return true;
}

}  // namespace

// Unlike Rgb this leaves the alpha byte 0. Entry 255 is 7, 7 and 3 steps, giving 0xE0E0C0.
std::uint32_t ColourCubeEntry(int i) {
  const unsigned r = static_cast<unsigned>(i % 8) * 32, g = static_cast<unsigned>((i / 8) % 8) * 32,
                 b = static_cast<unsigned>(i / 64) * 64;
  return (r << 16) | (g << 8) | b;
}

// Empties out first and fills it only after the size checks and any run-length decoding have
// succeeded, so a false result leaves no half-made picture behind.
bool DecodeBitmap(const std::string& f, Pixels* out) {
  *out = Pixels{};
  std::size_t at = 0, bits_offset = 0;
  const bool file_header = f.size() >= 14 && f[0] == 'B' && f[1] == 'M';
  if (file_header) {
    bits_offset = U32(f, 10);
    at = 14;
  }
  if (f.size() < at + 12) return false;
  const std::uint32_t size = U32(f, at);
  int width = 0, height = 0, bpp = 0, colours = 0;
  std::uint32_t compression = 0;
  std::uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};  // red, green, blue of 16 bits
  std::size_t masks_size = 0;                         // bytes of masks behind a 40-byte header
  std::size_t entry = 4;
  if (size == 12) {
    width = static_cast<int>(U16(f, at + 4));
    // Height is read as signed so that a negative value can mark rows stored top-down; the width
    // above stays unsigned.
    height = static_cast<std::int16_t>(U16(f, at + 6));
    bpp = static_cast<int>(U16(f, at + 10));
    colours = bpp == 1 || bpp == 4 || bpp == 8 ? 1 << bpp : 0;
    // The 12-byte header's palette has 3 bytes an entry, the later ones 4.
    entry = 3;
  } else if (size == 40 || size == 108 || size == 124) {
    // The later (V4, V5) headers begin with the 40-byte one; what they add
    // (colour masks and spaces) matters only for compressed kinds, which
    // are refused below.
    if (f.size() < at + size) return false;
    width = static_cast<std::int32_t>(U32(f, at + 4));
    height = static_cast<std::int32_t>(U32(f, at + 8));
    bpp = static_cast<int>(U16(f, at + 14));
    compression = U32(f, at + 16);
    const std::uint32_t used = U32(f, at + 32);
    colours = used != 0 ? static_cast<int>(used) : bpp == 1 ? 2 : bpp == 4 ? 16 : bpp == 8 ? 256 : 0;
    if (compression == kBitFields) {
      // The masks follow a 40-byte header; the later headers hold them.
      if (size == 40) masks_size = 12;
      if (f.size() < at + size + masks_size) return false;
      // One offset serves both layouts: 40 bytes from the header's start is just behind a 40-byte
      // header and inside a longer one.
      for (std::size_t i = 0; i < 3; ++i) masks[i] = U32(f, at + 40 + 4 * i);
    }
  } else {
    return false;
  }
  if (width <= 0 || height == 0 || colours > 256) return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  // Run lengths of 8 or 4 bits, bit fields of 16 or 32; nothing else.
  if (compression != 0 && !(compression == kRle8 && bpp == 8) && !(compression == kRle4 && bpp == 4) &&
      !(compression == kBitFields && (bpp == 16 || bpp == 32)))
    return false;
  // Plain 32-bit pixels go through the same Channel path as bit fields and need masks of 8 bits
  // each; plain 16-bit pixels keep the 5-5-5 masks set above.
  if (compression != kBitFields && bpp == 32) {
    masks[0] = 0xFF0000;
    masks[1] = 0xFF00;
    masks[2] = 0xFF;
  }
  const bool rle = compression == kRle8 || compression == kRle4;
  const bool bottom_up = height > 0;
  if (rle && !bottom_up) return false;  // run lengths are stored bottom-up only
  if (height < 0) height = -height;
  // Caps the picture at 64 Mi pixels before any buffer is sized from it; the product is taken in
  // long long because two ints could overflow.
  if (static_cast<long long>(width) * height > 64LL * 1024 * 1024) return false;
  const std::size_t table = at + size + masks_size;
  if (f.size() < table + static_cast<std::size_t>(colours) * entry) return false;
  std::vector<std::uint32_t> palette(static_cast<std::size_t>(colours));
  for (int i = 0; i < colours; ++i) {
    const std::size_t e = table + static_cast<std::size_t>(i) * entry;
    palette[static_cast<std::size_t>(i)] = Rgb(static_cast<unsigned char>(f[e + 2]),
                                               static_cast<unsigned char>(f[e + 1]), static_cast<unsigned char>(f[e]));
  }
  // An offset from the file header wins over the computed end of the palette, so a gap between the
  // two is allowed. Without a file header the pixels follow the palette directly.
  const std::size_t pixels = bits_offset != 0 ? bits_offset : table + static_cast<std::size_t>(colours) * entry;
  const std::size_t row_bytes = RowBytes(width, bpp);
  if (bpp <= 8 && colours == 0) return false;
  // Must come before the subtractions f.size() - pixels below, which are unsigned and would wrap
  // to a huge size.
  if (pixels > f.size()) return false;
  if (rle) {
    std::vector<unsigned char> indices;
    if (!DecodeRle(reinterpret_cast<const unsigned char*>(f.data() + pixels), f.size() - pixels, width, height,
                   compression == kRle4, &indices))
      return false;
    out->width = width;
    out->height = height;
    out->argb.resize(indices.size());
    // An index beyond a short palette becomes opaque black instead of reading past it.
    for (std::size_t i = 0; i < indices.size(); ++i)
      out->argb[i] = indices[i] < palette.size() ? palette[indices[i]] : 0xFF000000u;
    return true;
  }
  if (f.size() - pixels < row_bytes * static_cast<std::size_t>(height)) return false;
  out->width = width;
  out->height = height;
  out->argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    // For a bottom-up image of 3 rows, output row 0 comes from stored row 2.
    const int src_row = bottom_up ? height - 1 - y : y;
    const auto* row =
        reinterpret_cast<const unsigned char*>(f.data() + pixels + row_bytes * static_cast<std::size_t>(src_row));
    std::uint32_t* dst = &out->argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)];
    for (int x = 0; x < width; ++x) {
      std::uint32_t c = 0xFF000000u;
      if (bpp <= 8) {
        const unsigned i = IndexAt(row, x, bpp);
        c = i < palette.size() ? palette[i] : 0xFF000000u;
      } else if (bpp == 16 || bpp == 32) {
        std::uint32_t w = row[(bpp / 8) * x] | (row[(bpp / 8) * x + 1] << 8);
        if (bpp == 32)
          w |= (static_cast<std::uint32_t>(row[4 * x + 2]) << 16) | (static_cast<std::uint32_t>(row[4 * x + 3]) << 24);
        c = Rgb(Channel(w, masks[0]), Channel(w, masks[1]), Channel(w, masks[2]));
      } else {
        const unsigned char* p = row + static_cast<std::size_t>(x) * (bpp / 8);
        // The file stores blue, green, red.
        c = Rgb(p[2], p[1], p[0]);
      }
      dst[x] = c;
    }
  }
  return true;
}

bool LoadBitmapFile(const std::string& path, Pixels* out) {
  *out = Pixels{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeBitmap(bytes, out);
}

bool DecodeIconImage(const std::string& image, int side, Pixels* out) {
  *out = Pixels{};
  if (image.size() < 40 || U32(image, 0) != 40) return false;
  const int width = static_cast<std::int32_t>(U32(image, 4));
  const int height = static_cast<std::int32_t>(U32(image, 8));
  const int planes = static_cast<int>(U16(image, 12)), bpp = static_cast<int>(U16(image, 14));
  if (planes != 1 || (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8)) return false;
  // The stated height counts the colour rows and the mask rows together, so a 32-pixel icon states
  // 64.
  if (width != side || (height != 2 * side && height != -2 * side)) return false;
  const std::uint32_t used = U32(image, 32);
  // A count of 0, or one larger than the bit depth can address, falls back to the full table.
  const std::size_t colours = used != 0 && used <= (1u << bpp) ? used : (1u << bpp);
  const std::size_t xor_row = RowBytes(side, bpp), and_row = RowBytes(side, 1);
  // Palette, colour rows and mask rows follow each other. For side 32 at 4 bits with 16 colours
  // the colour rows start at 40 + 64 = 104 and the mask at 104 + 32 * 16 = 616, so the image needs
  // 744 bytes.
  const std::size_t table = 40, xor_at = table + colours * 4,
                    and_at = xor_at + xor_row * static_cast<std::size_t>(side);
  if (image.size() < and_at + and_row * static_cast<std::size_t>(side)) return false;
  const bool bottom_up = height > 0;
  out->width = out->height = side;
  out->argb.resize(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  const auto* base = reinterpret_cast<const unsigned char*>(image.data());
  for (int y = 0; y < side; ++y) {
    const int src = bottom_up ? side - 1 - y : y;
    const unsigned char* xr = base + xor_at + xor_row * static_cast<std::size_t>(src);
    const unsigned char* ar = base + and_at + and_row * static_cast<std::size_t>(src);
    for (int x = 0; x < side; ++x) {
      std::uint32_t c = 0;
      // A set mask bit leaves c at 0, fully transparent, whatever colour is stored there.
      if (IndexAt(ar, x, 1) == 0) {
        const unsigned i = IndexAt(xr, x, bpp);
        // An index past the table takes entry 0 here, whereas DecodeBitmap uses black.
        const unsigned char* e = base + table + (i < colours ? i : 0) * 4;
        c = Rgb(e[2], e[1], e[0]);
      }
      out->argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)] = c;
    }
  }
  return true;
}

}  // namespace panel
