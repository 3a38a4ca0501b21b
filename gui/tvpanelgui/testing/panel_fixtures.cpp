/*
 * Builds icons, bitmaps and menu files as byte strings in memory, and moves whole files to and
 * from disk. The image builders size a zero-filled buffer first and then set header fields and
 * pixels at computed offsets, so whatever is not set stays zero. An image from IconImage4 can be
 * wrapped by IconFile or carried in a menu item's image, which MenuText embeds. MenuText leaves
 * two layouts to the menu-file library and assembles the others itself.
 */
#include "gui/tvpanelgui/testing/panel_fixtures.h"

#include <fstream>
#include <iterator>

namespace panel::testing {
namespace {

// Stores the low byte first: 0x1234 becomes 34 12. It overwrites in place, so s must already reach
// at + 1.
void Put16(std::string& s, std::size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}

// Written as 0xRRGGBB. Put32 stores the low byte first, which gives the blue, green, red, zero
// order of a colour table entry.
const std::uint32_t kHues[16] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd, 0x8c564b, 0xe377c2, 0x7f7f7f,
                                 0xbcbd22, 0x17becf, 0x003f7f, 0x7f3f00, 0x3f7f00, 0x7f0000, 0x00007f, 0x000000};

}  // namespace

// Lays out a 40-byte header, the colour table, the colour rows and the mask rows. At 4 bits that
// is 40 + 16 * 4 + 16 * 32 + 4 * 32 = 744 bytes. Pixels are drawn for 4 and 24 bits only; at other
// depths the colour rows stay zero.
std::string IconImage4(int hue, int bpp) {
  const int side = 32;
  const std::size_t colours = bpp <= 8 ? (1u << bpp) : 0;
  // Rows are padded to whole 4-byte units. A mask row has 32 one-bit pixels and so fills 4 bytes
  // exactly.
  const std::size_t xor_row = ((side * bpp + 31) / 32) * 4, and_row = 4;
  std::string s(40 + colours * 4 + xor_row * side + and_row * side, '\0');
  Put32(s, 0, 40);
  Put32(s, 4, side);
  // An icon's header gives twice the height, as it counts the colour rows and the mask rows
  // together.
  Put32(s, 8, 2 * side);
  Put16(s, 12, 1);
  Put16(s, 14, static_cast<unsigned>(bpp));
  if (colours) {
    // The mask wraps large values: hue 17 gives the colour of hue 1.
    const std::uint32_t c = kHues[hue & 15];
    // Entry 0 black, entry 1 the hue, entry 2 white.
    Put32(s, 40 + 4, c);
    Put32(s, 40 + 8, 0xFFFFFF);
  }
  const std::size_t xor_at = 40 + colours * 4, and_at = xor_at + xor_row * side;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const bool inside = x >= 4 && x < 28 && y >= 4 && y < 28;
      const bool frame = inside && (x < 6 || x >= 26 || y < 6 || y >= 26);
      if (!inside) {
        // A set mask bit makes the pixel transparent, provided its colour stays zero, hence the
        // continue. The leftmost pixel is the highest bit: x = 10 sets 0x20 in the row's second
        // byte.
        s[and_at + and_row * y + x / 8] = static_cast<char>(s[and_at + and_row * y + x / 8] | (0x80 >> (x % 8)));
        continue;
      }
      if (bpp == 4) {
        // A black frame two pixels wide around 4-pixel checks. At x = 8, y = 8 the sum 2 + 2 is
        // even and gives white; at x = 12 it is 5 and gives the hue.
        const unsigned v = frame ? 0 : ((x / 4 + y / 4) % 2 ? 1 : 2);
        char& b = s[xor_at + xor_row * y + x / 2];
        // Two pixels share a byte, the even x in the high half, so the value is merged with OR to
        // keep its neighbour.
        b = static_cast<char>(b | (x % 2 ? v : v << 4));
      } else if (bpp == 24) {
        const std::size_t at = xor_at + xor_row * y + 3 * x;
        // Blue, green, red: one fixed colour, so hue has no effect at 24 bits.
        s[at] = static_cast<char>(0x40);
        s[at + 1] = static_cast<char>(0x80);
        s[at + 2] = static_cast<char>(0xC0);
      }
    }
  }
  return s;
}

// The 22 bytes are a 6-byte directory header and one 16-byte entry, so the image starts at offset
// 22. The entry states 32 x 32, 16 colours and 4 bits whatever image is passed.
std::string IconFile(const std::string& image) {
  std::string f(22, '\0');
  Put16(f, 2, 1);
  Put16(f, 4, 1);
  f[6] = 32;
  f[7] = 32;
  f[8] = 16;
  Put16(f, 10, 1);
  Put16(f, 12, 4);
  Put32(f, 14, static_cast<std::uint32_t>(image.size()));
  Put32(f, 18, 22);
  return f + image;
}

std::string Bitmap24(int width, int height, bool file_header) {
  // A width of 5 needs 15 bytes and is padded to 16.
  const std::size_t row = ((width * 24 + 31) / 32) * 4;
  std::string info(40, '\0');
  Put32(info, 0, 40);
  Put32(info, 4, static_cast<std::uint32_t>(width));
  Put32(info, 8, static_cast<std::uint32_t>(height));
  Put16(info, 12, 1);
  Put16(info, 14, 24);
  std::string bits(row * static_cast<std::size_t>(height), '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A positive height means the rows are stored bottom up, so the top row, y = 0, goes last.
      const std::size_t at = row * static_cast<std::size_t>(height - 1 - y) + 3 * static_cast<std::size_t>(x);
      bits[at] = static_cast<char>(200 + 55 * x / width);                       // blue
      bits[at + 1] = static_cast<char>(180 + 60 * y / height);                  // green
      bits[at + 2] = static_cast<char>(170 + 40 * (x + y) / (width + height));  // red
    }
  if (!file_header) return info + bits;
  std::string fh(14, '\0');
  fh[0] = 'B';
  fh[1] = 'M';
  Put32(fh, 2, static_cast<std::uint32_t>(14 + info.size() + bits.size()));
  // The pixels start after 14 + 40 = 54 bytes.
  Put32(fh, 10, 54);
  return fh + info + bits;
}

// This header holds width and height in 16 bits each, and its colour entries have no fourth byte.
// The colours are passed as 0xRRGGBB and stored blue first.
std::string CoreBitmap1(int width, int height, std::uint32_t c0, std::uint32_t c1) {
  std::string h(12, '\0');
  Put32(h, 0, 12);
  Put16(h, 4, static_cast<unsigned>(width));
  Put16(h, 6, static_cast<unsigned>(height));
  Put16(h, 8, 1);
  Put16(h, 10, 1);
  std::string table;
  for (std::uint32_t c : {c0, c1}) {
    table += static_cast<char>(c & 0xFF);
    table += static_cast<char>((c >> 8) & 0xFF);
    table += static_cast<char>((c >> 16) & 0xFF);
  }
  const std::size_t row = ((width + 31) / 32) * 4;
  std::string bits(row * static_cast<std::size_t>(height), '\0');
  // Left half colour 0, right half colour 1.
  for (int y = 0; y < height; ++y)
    for (int x = width / 2; x < width; ++x)
      bits[row * static_cast<std::size_t>(y) + static_cast<std::size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
  return h + table + bits;
}

std::string MenuText(const std::string& version, const std::vector<menufile::MenuItem>& items,
                     const std::string& wallpaper) {
  // The layouts the menu-file library writes come from it; the older ones
  // are built here from the format's description.
  if (version == "Ver5.00" || version == "Ver4.00") {
    menufile::Menu menu;
    menu.items = items;
    menu.header.wallpaper = wallpaper;
    menu.header.top_margin = 10;
    std::string text;
    menufile::WriteMenuText(menu, "C:\\menus\\made.tpn", &text,
                            version == "Ver5.00" ? menufile::WriteLayout::kVer5 : menufile::WriteLayout::kVer4);
    return text;
  }
  const std::string FF = "\x0C";
  // The count field is always two characters: 5 items give "5d", while 12 give "12d", cut to "12".
  std::string count = std::to_string(items.size()) + "d";
  count.resize(2);
  std::string text =
      "%%C:\\menus\\made.tpn%%" + count + "%%1%%" + wallpaper + "%%010%%000%%000%%000%%0%%0%%0%%0%%" + version + "\r\n";
  for (const menufile::MenuItem& m : items) {
    std::string rest;
    const std::vector<std::string> fields = {m.caption,
                                             m.program,
                                             m.parameters,
                                             m.folder,
                                             m.queue,
                                             m.description,
                                             m.icon_file,
                                             m.icon_index,
                                             std::to_string(m.priority),
                                             std::to_string(m.output_flags),
                                             std::to_string(m.watch),
                                             m.output_file,
                                             std::to_string(m.time_limit_on),
                                             [&] {
                                               char b[16];
                                               // Ten digits with leading zeros: 90 becomes
                                               // 0000000090.
                                               std::snprintf(b, sizeof b, "%010u", m.time_limit);
                                               return std::string(b);
                                             }(),
                                             std::to_string(m.end_notice),
                                             std::to_string(m.confirm_start)};
    for (const std::string& f : fields) rest += FF + f;
    // The image may itself contain the separator byte, so its size goes before it to tell where it
    // ends.
    rest += FF + std::to_string(m.image.size()) + FF + m.image + FF + "\r\n";
    // The record length counts its own digits. A rest of 996 bytes gives 999 in three characters;
    // 997 needs four and gives 1001. A rest of 80 gives "83", filled up to three with a zero byte.
    const std::size_t width = rest.size() > 996 ? 4 : 3;
    std::string len = std::to_string(width + rest.size());
    if (len.size() < width) len += std::string(1, '\0');
    text += len + rest;
  }
  return text;
}

// Replaces any existing content. The temporary stream closes at the end of the statement, so the
// bytes are handed over before the function returns; binary mode keeps the line ends as given.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace panel::testing
