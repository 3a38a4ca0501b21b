/*
 * Finds icon images inside icon files and PE or NE executables, and renews the image a menu item
 * carries. Counting and extracting first test the file's contents for an icon directory, which
 * stands for one icon; otherwise the resource tables are walked into a list of offsets and sizes,
 * and entries without a 32 by 32 bitmap header are dropped. Both use the same list, so an index
 * below the count names the same image in each. Nothing is cached: the file is opened again for
 * each read. The refresh builds on both and changes the item only once a complete image has been
 * read.
 */
#include "common/menufile/icon_image.h"


#include <strings.h>

#include <cstdint>
#include <fstream>
#include <vector>

namespace menufile {
namespace {

// This bounds the header read and the resource section read alike; tables lying beyond the first
// 32 KB of either are not found.
constexpr std::size_t kHeadBytes = 32 * 1024;

// Returns fewer bytes than asked for at the end of the file and none when it cannot be opened, so
// callers that need the whole block compare sizes.
std::string ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};
  std::string s(size, '\0');
  in.read(s.data(), static_cast<std::streamsize>(size));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// Little-endian: bytes 03 80 give 0x8003. Reading past the end gives 0, which the callers treat as
// an absent count, type or size.
std::uint32_t U16(const std::string& s, std::size_t at) {
  if (at + 2 > s.size()) return 0;
  return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8);
}
std::uint32_t U32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return 0;
  return U16(s, at) | (U16(s, at + 2) << 16);
}

bool EndsWithIco(const std::string& p) {
  return p.size() >= 4 && ::strcasecmp(p.c_str() + p.size() - 4, ".ico") == 0;
}

// An icon image of the system size: its bitmap header gives width 32,
// height 64 (the colour and the mask bitmaps) of either sign, one plane.
bool Usable(const std::string& image) {
  // The fields tested end at byte 14, so callers need to read only the first 16 bytes of an image.
  if (image.size() < 16) return false;
  std::int32_t w = static_cast<std::int32_t>(U32(image, 4));
  std::int32_t h = static_cast<std::int32_t>(U32(image, 8));
  return w == kIconSize && (h == 2 * kIconSize || h == -2 * kIconSize) && U16(image, 12) == 1;
}

// Position and length within the file, already converted from resource addresses or shifted units.
struct Place {
  std::uint64_t offset;
  std::size_t size;
};

// The icon images of a PE file, in resource directory order.
std::vector<Place> PeIcons(const std::string& path, const std::string& head) {
  std::vector<Place> out;
  std::uint32_t nt = U32(head, 60);
  if (nt + 288 > head.size() || head.compare(nt, 4, std::string("PE\0\0", 4)) != 0) return out;
  // The section table follows the optional header, whose size the file
  // header gives (224 bytes for PE32, 240 for PE32+).
  const std::uint32_t sections = U16(head, nt + 6);
  // With nt at 128, the table starts at 128 + 24 + 224 = 376 for PE32 and at 392 for PE32+.
  const std::size_t table = nt + 24 + U16(head, nt + 20);
  std::uint32_t va = 0, raw = 0;
  bool found = false;
  for (std::size_t s = table, i = 0; i < sections && s + 40 <= head.size(); s += 40, ++i) {
    // Section names fill eight bytes padded with zeros, so the padding is compared too and a
    // longer name does not match.
    if (head.compare(s, 8, std::string(".rsrc\0\0\0", 8)) == 0) {
      va = U32(head, s + 12);
      raw = U32(head, s + 20);
      found = true;
      break;
    }
  }
  if (!found) return out;
  std::string rs = ReadAt(path, raw, kHeadBytes);
  // Lists one resource directory as pairs of id and offset, with dir counted from the start of the
  // section. Named and numbered entries are counted separately and added. A directory outside the
  // data read has count 0 and adds nothing.
  auto entries = [&](std::uint32_t dir, std::vector<std::pair<std::uint32_t, std::uint32_t>>* list) {
    std::uint32_t n = U16(rs, dir + 12) + U16(rs, dir + 14);
    for (std::uint32_t i = 0; i < n && dir + 16 + 8 * (i + 1) <= rs.size(); ++i)
      list->push_back({U32(rs, dir + 16 + 8 * i), U32(rs, dir + 20 + 8 * i)});
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> root, icons;
  entries(0, &root);
  for (auto [id, off] : root) {
    // Type 3 is the icon type. The high bit marks a subdirectory and the other 31 bits are its
    // offset: 0x80000020 leads to 0x20.
    if (id != 3 || (off & 0x80000000u) == 0) continue;
    entries(off & 0x7FFFFFFFu, &icons);
    break;
  }
  for (auto [id, off] : icons) {
    (void)id;
    if ((off & 0x80000000u) == 0) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> langs;
    entries(off & 0x7FFFFFFFu, &langs);
    // Below each icon lies a directory of languages. Only its first entry is used, and it must
    // point to data, not to a further directory.
    if (langs.empty() || (langs[0].second & 0x80000000u) != 0) continue;
    std::uint32_t data = langs[0].second;
    std::uint32_t rva = U32(rs, data), size = U32(rs, data + 4);
    // An address below the section start would wrap in the subtraction below. Skipped entries take
    // no number, so later icons move up.
    if (rva < va || size == 0 || size > kRecordMax) continue;
    // From memory address to file offset: address 0x1400 in a section at 0x1000 stored from 0x400
    // gives 0x800.
    out.push_back({static_cast<std::uint64_t>(rva) - va + raw, size});
  }
  return out;
}

// The icon images of an NE file (resource type 0x8003).
std::vector<Place> NeIcons(const std::string& head) {
  std::vector<Place> out;
  std::uint32_t ne = U32(head, 60);
  if (ne + 38 > head.size() || head.compare(ne, 2, "NE") != 0) return out;
  std::uint32_t table = U16(head, ne + 36), resident = U16(head, ne + 38);
  // Equal offsets mean that the resource table is empty, as the resident name table follows
  // directly.
  if (table == resident) return out;
  std::size_t at = ne + table;
  // Offsets and sizes are stored in units of 1 << shift: with shift 4, a stored 0x120 means
  // 0x1200.
  std::uint32_t shift = U16(head, at);
  at += 2;
  while (at + 8 <= head.size()) {
    std::uint32_t type = U16(head, at), count = U16(head, at + 2);
    if (type == 0) break;
    at += 8;
    // Entries of other types are stepped over as well, because the next type block begins right
    // after them.
    for (std::uint32_t i = 0; i < count && at + 12 <= head.size(); ++i, at += 12) {
      if (type == 0x8003)
        out.push_back({static_cast<std::uint64_t>(U16(head, at)) << shift,
                       static_cast<std::size_t>(U16(head, at + 2)) << shift});
    }
  }
  return out;
}

// The usable images of an executable; empty for other files.
std::vector<Place> ExecutableIcons(const std::string& path) {
  std::string head = ReadAt(path, 0, kHeadBytes);
  if (head.size() < 64 || head.compare(0, 2, "MZ") != 0) return {};
  std::vector<Place> all = PeIcons(path, head);
  // An NE file fails the PE signature test and so arrives here with an empty list.
  if (all.empty()) all = NeIcons(head);
  std::vector<Place> usable;
  for (const Place& p : all) {
    if (usable.size() >= static_cast<std::size_t>(kMaxIcons)) break;
    if (Usable(ReadAt(path, p.offset, 16))) usable.push_back(p);
  }
  return usable;
}

// Looks at the signatures only, so a program without icons passes; RefreshIcon therefore asks
// CountIcons as well.
bool IsExecutable(const std::string& path) {
  std::string head = ReadAt(path, 0, kHeadBytes);
  if (head.size() < 64 || head.compare(0, 2, "MZ") != 0) return false;
  std::uint32_t nt = U32(head, 60);
  return (nt + 288 <= head.size() && head.compare(nt, 4, std::string("PE\0\0", 4)) == 0) ||
         (nt + 38 <= head.size() && head.compare(nt, 2, "NE") == 0);
}

// The image an icon file gives: the first directory entry of the system
// size with more than 8 colours, else the last entry when it has the
// system size.
bool IcoImage(const std::string& path, std::string* image) {
  // 2048 bytes hold the 6-byte header and 127 whole entries of 16 bytes. An unreadable file gives
  // type 0 and is refused by the next test.
  std::string dir = ReadAt(path, 0, 2048);
  if (U16(dir, 0) != 0 || U16(dir, 2) != 1) return false;
  std::uint32_t n = U16(dir, 4);
  int chosen = -1;
  auto size_ok = [&](std::uint32_t i) {
    std::size_t e = 6 + 16 * i;
    return static_cast<std::uint8_t>(dir[e]) == kIconSize && static_cast<std::uint8_t>(dir[e + 1]) == kIconSize;
  };
  for (std::uint32_t i = 0; i < n && 6 + 16 * (i + 1) <= dir.size(); ++i) {
    // The count is a single byte, in which 0 stands for 256 or more colours.
    unsigned colours = static_cast<std::uint8_t>(dir[6 + 16 * i + 2]);
    if (size_ok(i) && (colours == 0 || colours > 8)) {
      chosen = static_cast<int>(i);
      break;
    }
  }
  if (chosen < 0 && n > 0 && 6 + 16 * n <= dir.size() && size_ok(n - 1)) chosen = static_cast<int>(n - 1);
  if (chosen < 0) return false;
  std::size_t e = 6 + 16 * static_cast<std::size_t>(chosen);
  std::uint32_t bytes = U32(dir, e + 8), offset = U32(dir, e + 12);
  if (bytes == 0 || bytes > kRecordMax) return false;
  *image = ReadAt(path, offset, bytes);
  // A truncated file gives false although *image has already been overwritten.
  return image->size() == bytes;
}

bool IsIconFile(const std::string& path) {
  std::string dir = ReadAt(path, 0, 6);
  return dir.size() == 6 && U16(dir, 0) == 0 && U16(dir, 2) == 1;
}

}  // namespace

// An icon file counts as 1 even if none of its entries suits, so ExtractIcon can still fail for
// index 0.
int CountIcons(const std::string& path) {
  if (IsIconFile(path)) return 1;
  return static_cast<int>(ExecutableIcons(path).size());
}

// On false, *image may hold partial data; callers must not use it then.
bool ExtractIcon(const std::string& path, int index, std::string* image) {
  if (IsIconFile(path)) return index == 0 && IcoImage(path, image);
  auto icons = ExecutableIcons(path);
  if (index < 0 || static_cast<std::size_t>(index) >= icons.size()) return false;
  *image = ReadAt(path, icons[static_cast<std::size_t>(index)].offset, icons[static_cast<std::size_t>(index)].size);
  return image->size() == icons[static_cast<std::size_t>(index)].size;
}

void RefreshIcon(MenuItem& item, const std::string& icon_file_read, const std::string& program_read) {
  int index = 0;
  for (char c : item.icon_index) {
    if (c < '0' || c > '9') break;
    index = index * 10 + (c - '0');
    // Stopping above kMaxIcons keeps a long digit string from overflowing: "99999" stops at 999,
    // which is reset to 0 below.
    if (index > kMaxIcons) break;
  }
  std::string source;
  for (const std::string* name : {&item.icon_file, &item.program}) {
    if (name->empty()) continue;
    // An icon file is accepted here only under an .ico name, while an executable is recognised by
    // its contents under any name.
    if ((EndsWithIco(*name) || IsExecutable(*name)) && CountIcons(*name) > 0) source = *name;
    break;  // the icon file, when set, is the only candidate
  }
  int count = source.empty() ? 0 : CountIcons(source);
  if (index >= count) index = 0;
  auto differs = [](const std::string& now, const std::string& read) {
    return ::strncasecmp(now.c_str(), read.c_str(), read.size()) != 0;
  };
  // A changed program matters only if no icon file was read, since otherwise the icon came from
  // that file.
  if (differs(item.icon_file, icon_file_read) || (icon_file_read.empty() && differs(item.program, program_read)))
    index = 0;
  // Extraction goes into a local string, so a failed read cannot damage the item's image.
  std::string image;
  // An image this machine cannot take anew (the program or icon file of
  // another machine, a file it cannot read) stays as it was read, with its
  // index: a bulk change never drops what the file carried.
  if (source.size() < 5 || !ExtractIcon(source, index, &image)) return;
  // Index and image change together, so the stored number fits the stored picture.
  item.icon_index = std::to_string(index);
  item.image = std::move(image);
}

}  // namespace menufile
