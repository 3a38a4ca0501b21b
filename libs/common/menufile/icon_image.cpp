#include "libs/common/menufile/icon_image.h"

#include <strings.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "platform/text/text.h"

namespace menufile {
namespace {

constexpr std::size_t kHeadBytes = 32 * 1024;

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

std::uint32_t U16(const std::string& s, std::size_t at) {
  if (at + 2 > s.size()) return 0;
  return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8);
}
std::uint32_t U32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return 0;
  return U16(s, at) | (U16(s, at + 2) << 16);
}

bool EndsWithIco(const std::string& p) { return p.size() >= 4 && ::strcasecmp(p.c_str() + p.size() - 4, ".ico") == 0; }

struct Window {
  std::string bytes;
  std::size_t limit = kHeadBytes;  // the window's size as read
  // Whether [at, at + n) lies inside the window (and inside its size).
  bool Holds(std::size_t at, std::size_t n) const { return at + n <= limit && at + n <= bytes.size(); }
  bool Within(std::size_t at, std::size_t n) const { return at + n <= limit; }
};

// Sorts one icon image: fitting (the system size, one plane, more than 3
// colour bits on a display of more than 3), of the system size only (a
// fall-back), or neither.
// By size alone an image is usable with the system width, twice the system
// height (either sign) and one plane.
enum class Fit { kNo, kSize, kFull };
Fit FitOf(const std::string& header, IconFit mode) {
  if (header.size() < 16) return Fit::kNo;
  const std::int32_t w = static_cast<std::int32_t>(U32(header, 4));
  const std::int32_t h = static_cast<std::int32_t>(U32(header, 8));
  const bool width = mode == IconFit::kSize ? w == kIconSize : w == kIconSize || w == -kIconSize;
  if (!width || (h != 2 * kIconSize && h != -2 * kIconSize) || U16(header, 12) != 1) return Fit::kNo;
  if (mode == IconFit::kSize) return Fit::kFull;
  const int bits = static_cast<int>(U16(header, 14));
  const bool colours = kDisplayBits == 1 ? bits == 1 : kDisplayBits <= 3 ? bits == 2 : bits > 3;
  return colours ? Fit::kFull : Fit::kSize;
}

void Sort(const std::string& path, const IconPlace& place, IconFit mode, const IconRules& rules, ProgramIcons* out) {
  if (place.size == 0 || (mode == IconFit::kDisplay && place.size > rules.image_max)) return;
  const Fit fit = FitOf(ReadAt(path, place.offset, 40), mode);
  if (fit == Fit::kFull) {
    if (out->fitting.size() < static_cast<std::size_t>(kMaxIcons)) out->fitting.push_back(place);
  } else if (fit == Fit::kSize && !out->has_fallback) {
    out->has_fallback = true;
    out->fallback = place;
  }
}

// The icons of a PE file whose first 32 KB are head.
int PeIcons(const std::string& path, const Window& head, IconFit mode, const IconRules& rules, ProgramIcons* out) {
  const std::uint32_t nt = U32(head.bytes, 60);
  // The section table follows the optional header, whose size the file
  // header gives (224 bytes for PE32, 240 for PE32+).
  const std::uint32_t sections = U16(head.bytes, nt + 6);
  const std::size_t table = nt + 24 + U16(head.bytes, nt + 20);
  std::uint32_t va = 0, raw = 0;
  bool found = false;
  for (std::uint32_t i = 0; i < sections && !found; ++i) {
    const std::size_t s = table + 40 * static_cast<std::size_t>(i);
    if (!head.Within(s, 40)) return kProgramBeyondWindow;
    if (!head.Holds(s, 40) || head.bytes[s] == '\0') return kProgramBadTable;
    if (head.bytes.compare(s, 8, std::string(".rsrc\0\0\0", 8)) == 0) {
      va = U32(head.bytes, s + 12);
      raw = U32(head.bytes, s + 20);
      found = true;
    }
  }
  if (!found) return kProgramPeNoIcons;
  Window rs{ReadAt(path, raw, rules.resource_window), rules.resource_window};
  if (rs.bytes.size() < 16) return kProgramUnreadable;
  // A directory's entries (name or number, data or subdirectory), which
  // must lie in the section's window.
  using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto entries = [&](std::uint32_t dir, Entries* list) {
    if (!rs.Holds(dir, 16)) return false;
    const std::uint32_t n = U16(rs.bytes, dir + 12) + U16(rs.bytes, dir + 14);
    if (!rs.Holds(dir + 16, 8 * static_cast<std::size_t>(n))) return false;
    for (std::uint32_t i = 0; i < n; ++i)
      list->push_back({U32(rs.bytes, dir + 16 + 8 * i), U32(rs.bytes, dir + 20 + 8 * i)});
    return true;
  };
  constexpr std::uint32_t kHigh = 0x80000000u;
  Entries root, icons;
  if (!entries(0, &root)) return kProgramBeyondWindow;
  const std::uint32_t* icon_dir = nullptr;
  for (const auto& e : root)
    if (e.first == 3) {
      icon_dir = &e.second;
      break;
    }
  if (icon_dir == nullptr) return kProgramPeNoIcons;
  if ((*icon_dir & kHigh) == 0) return kProgramBadTable;
  if (!entries(*icon_dir & ~kHigh, &icons)) return kProgramBeyondWindow;
  for (const auto& [name, to] : icons) {
    if ((name & kHigh) != 0 || (to & kHigh) == 0) return kProgramBadTable;
    Entries langs;
    if (!entries(to & ~kHigh, &langs)) return kProgramBeyondWindow;
    if (langs.empty() || (langs[0].second & kHigh) != 0) return kProgramBadTable;
    const std::uint32_t data = langs[0].second;
    if (!rs.Holds(data, 16)) return kProgramBeyondWindow;
    const std::uint32_t rva = U32(rs.bytes, data), size = U32(rs.bytes, data + 4);
    if (rva < va) return kProgramBadTable;
    Sort(path, {static_cast<std::uint64_t>(rva) - va + raw, size}, mode, rules, out);
  }
  return kProgramPe;
}

// The icons (resource type 0x8003) of an NE file whose first 32 KB are head.
int NeIcons(const std::string& path, const Window& head, IconFit mode, const IconRules& rules, ProgramIcons* out) {
  const std::uint32_t ne = U32(head.bytes, 60);
  const std::uint32_t table = U16(head.bytes, ne + 36), resident = U16(head.bytes, ne + 38);
  if (table == resident) return kProgramNe;  // no resources
  std::size_t at = ne + table;
  if (!head.Holds(at, 2)) return kProgramBeyondWindow;
  const std::uint32_t shift = U16(head.bytes, at);
  if (shift > 24) return kProgramBadTable;
  at += 2;
  for (;;) {
    if (!head.Holds(at, 2)) return kProgramBeyondWindow;
    const std::uint32_t type = U16(head.bytes, at);
    if (type == 0) break;
    if (!head.Holds(at, 8)) return kProgramBeyondWindow;
    const std::uint32_t count = U16(head.bytes, at + 2);
    at += 8;
    if (!head.Holds(at, 12 * static_cast<std::size_t>(count))) return kProgramBeyondWindow;
    if (type == 0x8003)
      for (std::uint32_t i = 0; i < count; ++i)
        Sort(path,
             {static_cast<std::uint64_t>(U16(head.bytes, at + 12 * i)) << shift,
              static_cast<std::size_t>(U16(head.bytes, at + 12 * i + 2)) << shift},
             mode, rules, out);
    at += 12 * static_cast<std::size_t>(count);
  }
  return kProgramNe;
}

// The kind of an executable from its first 32 KB: PE, NE, not one, or a
// new header beyond the window.
int KindOf(const Window& head) {
  if (head.bytes.empty()) return kProgramUnreadable;
  if (head.bytes.size() < 64 || head.bytes.compare(0, 2, "MZ") != 0) return kProgramNotExecutable;
  const std::uint64_t nt = U32(head.bytes, 60);
  if (nt + 38 > kHeadBytes) return kProgramBeyondWindow;
  if (head.Holds(nt, 2) && head.bytes.compare(nt, 2, "NE") == 0) return kProgramNe;
  if (nt + 288 > kHeadBytes) return kProgramBeyondWindow;
  if (head.Holds(nt, 4) && head.bytes.compare(nt, 4, std::string("PE\0\0", 4)) == 0) return kProgramPe;
  return kProgramNotExecutable;
}

bool IsExecutable(const std::string& path) {
  const int kind = ProbeProgramFile(path);
  return kind == kProgramPe || kind == kProgramNe;
}

// The image an icon file gives: the first directory entry of the system
// size with more than 8 colours (or 256 and more, colour count 0, where
// the rules take those), else the last entry when it has the system size.
bool IcoImage(const std::string& path, const IconRules& rules, std::string* image) {
  std::string dir = ReadAt(path, 0, 2048);
  if (U16(dir, 0) != 0 || U16(dir, 2) != 1) return false;
  std::uint32_t n = U16(dir, 4);
  int chosen = -1;
  auto size_ok = [&](std::uint32_t i) {
    std::size_t e = 6 + 16 * i;
    return static_cast<std::uint8_t>(dir[e]) == kIconSize && static_cast<std::uint8_t>(dir[e + 1]) == kIconSize;
  };
  for (std::uint32_t i = 0; i < n && 6 + 16 * (i + 1) <= dir.size(); ++i) {
    unsigned colours = static_cast<std::uint8_t>(dir[6 + 16 * i + 2]);
    if (size_ok(i) && (colours == 0 ? rules.deep_icon_entries_fit : colours > 8)) {
      chosen = static_cast<int>(i);
      break;
    }
  }
  if (chosen < 0 && n > 0 && 6 + 16 * n <= dir.size() && size_ok(n - 1)) chosen = static_cast<int>(n - 1);
  if (chosen < 0) return false;
  std::size_t e = 6 + 16 * static_cast<std::size_t>(chosen);
  std::uint32_t bytes = U32(dir, e + 8), offset = U32(dir, e + 12);
  if (bytes == 0 || bytes > rules.image_max) return false;
  *image = ReadAt(path, offset, bytes);
  return image->size() == bytes;
}

bool IsIconFile(const std::string& path) {
  std::string dir = ReadAt(path, 0, 6);
  return dir.size() == 6 && U16(dir, 0) == 0 && U16(dir, 2) == 1;
}

}  // namespace

bool ProgramIcons::Locate(int n, IconPlace* place) const {
  if (n >= 0 && static_cast<std::size_t>(n) < fitting.size()) {
    *place = fitting[static_cast<std::size_t>(n)];
    return true;
  }
  if (!has_fallback) return false;
  *place = fallback;
  return true;
}

int ProbeProgramFile(const std::string& path) { return KindOf(Window{ReadAt(path, 0, kHeadBytes)}); }

ProgramIcons ReadProgramIcons(const std::string& path, IconFit fit, const IconRules& rules) {
  ProgramIcons out;
  const Window head{ReadAt(path, 0, kHeadBytes)};
  out.code = KindOf(head);
  if (out.code == kProgramPe) out.code = PeIcons(path, head, fit, rules, &out);
  else if (out.code == kProgramNe) out.code = NeIcons(path, head, fit, rules, &out);
  if (out.code < 0) out = ProgramIcons{out.code};
  return out;
}

int CountIcons(const std::string& path, IconFit fit, const IconRules& rules) {
  if (IsIconFile(path)) return 1;
  return ReadProgramIcons(path, fit, rules).count();
}

bool ExtractIcon(const std::string& path, int index, std::string* image, IconFit fit, const IconRules& rules) {
  if (IsIconFile(path)) return index == 0 && IcoImage(path, rules, image);
  IconPlace place;
  if (!ReadProgramIcons(path, fit, rules).Locate(index, &place) || place.size > rules.image_max) return false;
  *image = ReadAt(path, place.offset, place.size);
  return image->size() == place.size;
}

void RefreshIcon(MenuItem& item, const std::string& icon_file_read, const std::string& program_read) {
  int index = 0;
  for (char c : item.icon_index) {
    if (c < '0' || c > '9') break;
    index = index * 10 + (c - '0');
    if (index > kMaxIcons) break;
  }
  // The source as the menu names it (CP932, for its name's checks) and the
  // file as the system spells it.
  std::string source, file;
  for (const std::string* name : {&item.icon_file, &item.program}) {
    if (name->empty()) continue;
    const std::string f = platform::SystemPath(*name);
    if ((EndsWithIco(*name) || IsExecutable(f)) && CountIcons(f, IconFit::kSize) > 0) {
      source = *name;
      file = f;
    }
    break;  // the icon file, when set, is the only candidate
  }
  // Nothing here to take the image anew from (the program or icon file of
  // another machine, a file this machine cannot read): the image stays as
  // it was read, with its index, so a bulk change never drops what the
  // file carried.
  if (source.empty()) return;
  if (index >= CountIcons(file, IconFit::kSize)) index = 0;
  auto differs = [](const std::string& now, const std::string& read) {
    return ::strncasecmp(now.c_str(), read.c_str(), read.size()) != 0;
  };
  if (differs(item.icon_file, icon_file_read) || (icon_file_read.empty() && differs(item.program, program_read)))
    index = 0;
  std::string image;
  if (source.size() < 5 || !ExtractIcon(file, index, &image, IconFit::kSize)) image.clear();
  item.icon_index = std::to_string(index);
  item.image = std::move(image);
}

}  // namespace menufile
