/*
 * Turns the bytes of a host menu source into menu items. ReadSourceFile reads the start of the
 * file and hands it to ReadSource, which converts the whole block to Shift-JIS, cuts it into fixed
 * records and checks the header. It then walks the records twice, first to check them and then to
 * build items, so a refused source yields no partial list. Failures come back as message numbers
 * in ReadResult.
 */
#include "commands/tvpanelconv/smodel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/text/text.h"

namespace tvpanelconv {
namespace {

// Host single bytes (EBCDIC with katakana) to Shift-JIS single bytes.
constexpr unsigned char kSingle[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12,
    0x13, 0x9D, 0x0A, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85,
    0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07, 0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98,
    0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A, 0x20, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0x5B, 0x2E,
    0x3C, 0x28, 0x2B, 0x21, 0x26, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x61, 0xB0, 0x62, 0x5D, 0x5C, 0x2A, 0x29, 0x3B,
    0x5E, 0x2D, 0x2F, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F, 0x6B, 0x6C,
    0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22, 0x74, 0xB1, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0x75, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6,
    0xC7, 0xC8, 0xC9, 0x76, 0x77, 0xCA, 0xCB, 0xCC, 0x78, 0x7E, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5,
    0x79, 0xD6, 0xD7, 0xD8, 0xD9, 0x7A, 0xA0, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xDA, 0xDB, 0xDC, 0xDD,
    0xDE, 0xDF, 0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0x7D,
    0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3, 0x24, 0x9F, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

bool IsColour(char c) { return c == ' ' || std::strchr("BCGMRWY", c) != nullptr; }
bool IsCode(char c) { return c == ' ' || (c >= '1' && c <= '5'); }

// NUL counts as trailing filler because ReadSource pads a short last record with it.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\0'))
    s.remove_suffix(1);
  return s;
}

// Reads up to h[9] without a length check, so the caller must pass a full-size header; ReadSource
// pads it first.
bool HeaderOk(std::string_view h) {
  if (!IsCode(h[0]) || !(h[1] == 'D' || h[1] == ' ') || !IsColour(h[2])) return false;
  int number = 0;
  bool digits = false;
  for (char c : h.substr(6, 2)) {
    // Blanks are accepted only before the first digit: " 7" reads as 7, but "7 " is refused, and
    // so is a field of two blanks.
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
    digits = true;
  }
  if (!digits || number < 1 || number > 20) return false;
  return (h[8] == ' ' || h[8] == 'N') && (h[9] == '1' || h[9] == '2');
}

bool IsOtherKind(char k) { return k == 'B' || k == 'C' || k == 'T'; }
bool IsUnitKind(char k) { return k == 'J' || k == 'M' || k == 'P'; }

// The separator follows the style of the folder: any '/' in it selects '/', otherwise a backslash.
// "D:\MENU" with "RUN" gives "D:\MENU\RUN", and a folder that already ends in the separator gets
// no second one.
std::string JobName(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  char sep = folder.find('/') != std::string::npos ? '/' : '\\';
  return folder + (folder.back() == sep ? "" : std::string(1, sep)) + std::string(name);
}

}  // namespace

// The blank (0x40), the host's capitals and its digits (0xF0 to 0xF9) are in neither list, so
// plain names and numbers convert byte by byte.
bool IsHostLeadByte(unsigned char c) {
  static constexpr unsigned char kSingles[] = {0x04, 0x06, 0x14, 0x17, 0x1A, 0x1B, 0x30, 0x31, 0x3E, 0x57, 0x59,
                                               0x80, 0x8B, 0x9B, 0x9C, 0xA0, 0xA1, 0xAB, 0xB0, 0xC0, 0xE1};
  struct Range {
    unsigned char from, to;
  };
  static constexpr Range kRanges[] = {{0x08, 0x0A}, {0x20, 0x25}, {0x28, 0x2C}, {0x33, 0x36},
                                      {0x38, 0x3B}, {0x62, 0x6A}, {0x70, 0x79}, {0xB2, 0xB9},
                                      {0xCA, 0xCF}, {0xDA, 0xDF}, {0xEA, 0xEF}, {0xFA, 0xFF}};
  for (unsigned char s : kSingles)
    if (c == s) return true;
  for (const Range& r : kRanges)
    if (c >= r.from && c <= r.to) return true;
  return false;
}

// Adds to the table without clearing it, and a later line for the same host code replaces an
// earlier one. Lines without two hexadecimal numbers are skipped. False means the file could not
// be opened and the table is unchanged.
bool LoadDoubleByteTable(const std::string& path, DoubleByteTable* table) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    unsigned host = 0, sjis = 0;
    if (std::sscanf(line.c_str(), "%x %x", &host, &sjis) == 2) (*table)[host & 0xFFFF] = sjis & 0xFFFF;
  }
  return true;
}

// The result has as many bytes as the input, because a pair gives two bytes and a single gives
// one. ReadSource depends on this: it cuts the records at multiples of 80 after the conversion.
std::string ConvertBlock(std::string_view host, const DoubleByteTable& table) {
  std::string out;
  out.reserve(host.size());
  for (std::size_t i = 0; i < host.size();) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    // A lead byte that ends the block has no partner and goes through the single-byte table, so a
    // lone 0x57 becomes 0x61.
    if (IsHostLeadByte(c) && i + 1 < host.size()) {
      unsigned code = (c << 8) | static_cast<unsigned char>(host[i + 1]);
      auto it = table.find(code);
      unsigned sjis = it == table.end() ? kGetaMark : it->second;
      out += static_cast<char>(sjis >> 8);
      out += static_cast<char>(sjis & 0xFF);
      i += 2;
      continue;
    }
    out += static_cast<char>(kSingle[c]);
    ++i;
  }
  return out;
}

std::string ConvertItemText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char a = static_cast<unsigned char>(s[i]);
    if (platform::IsLeadByte(a) && i + 1 < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[i + 1]);
      // Both codes become the full-width blank.
      if ((a == 0x84 && b == 0xC6) || (a == 0x86 && b == 0x40)) {
        out += "\x81\x40";
      } else if (a == 0x86 && b >= 0x41 && b <= 0x9F) {
        out += static_cast<char>(b);
      } else if (a == 0x85) {
        // Lead byte 0x85 holds characters that have single-byte forms. 0x60 - 31 gives 0x41 ('A');
        // the offset grows to 32 after the gap at 0x7F, so 0x81 gives 0x61 ('a'). From 0x9F on
        // come half-width katakana, the later ones with a separate sound mark: 0xE4 gives B6 DE.
        // From 0xF3 on, two codes share one letter: 0xF3 gives CA DE and 0xF4 gives CA DF. Other
        // trail bytes add nothing, and the blanks at the end make up the length.
        if (b >= 0x40 && b <= 0x7E) out += static_cast<char>(b - 31);
        else if (b >= 0x81 && b <= 0x9E) out += static_cast<char>(b - 32);
        else if (b >= 0x9F && b <= 0xDD) out += static_cast<char>(b + 2);
        else if (b == 0xE3) out += "\xB3\xDE";
        else if (b >= 0xE4 && b <= 0xF2) out += std::string{static_cast<char>(b - 46), '\xDE'};
        else if (b >= 0xF3 && b <= 0xFC)
          out += std::string{static_cast<char>((b + 1) / 2 + 80), (b & 1) ? '\xDE' : '\xDF'};
      } else {
        out += static_cast<char>(a);
        out += static_cast<char>(b);
      }
      i += 2;
      continue;
    }
    out += a == 0 ? ' ' : static_cast<char>(a);
    ++i;
  }
  // Keep the text's length: cut (on a character boundary) or fill with blanks.
  out = std::string(platform::CutToBytes(out, s.size()));
  out.resize(s.size(), ' ');
  return out;
}

ReadResult ReadSource(std::string_view bytes, const ReadOptions& o, const DoubleByteTable& table,
                      std::vector<menufile::MenuItem>* items) {
  ReadResult r;
  items->clear();
  if (bytes.empty()) return {206, 0};
  std::string block = ConvertBlock(bytes.substr(0, kReadMax), table);
  std::string header = block.substr(0, kRecordSize);
  // The padding lets HeaderOk index freely; a header shorter than ten bytes then fails on a NUL.
  header.resize(kRecordSize, '\0');
  if (!HeaderOk(header)) return {207, 0};
  if (block.size() <= kRecordSize || block[kRecordSize] == '\0') return {206, 0};
  const bool layout_d = header[1] == 'D';
  std::vector<std::string> records;
  // 4096 bytes hold the header, 50 whole records and 16 bytes of another, which is padded with NUL
  // to full size.
  for (std::size_t at = kRecordSize; at < block.size(); at += kRecordSize) {
    std::string rec = block.substr(at, kRecordSize);
    rec.resize(kRecordSize, '\0');
    records.push_back(rec);
  }
  // First pass: the checks, over as many records as can give the 40 items.
  std::size_t counted = 0;
  // Records after the fortieth counted item are not checked, so bad data there does not refuse the
  // source.
  for (const std::string& rec : records) {
    if (counted >= kItemMax) break;
    char kind = rec[9];
    bool ok = IsCode(rec[8]) && (IsUnitKind(kind) || IsOtherKind(kind)) && (!layout_d || IsColour(rec[13]));
    std::string_view name = TrimEnd(std::string_view(rec).substr(0, 8));
    // The folder, one separator and the name must fit in 256 bytes; the ".tpn" of kind M is not
    // counted.
    if (ok && !o.folder.empty() && o.folder.size() + 1 + name.size() > 256) ok = false;
    // The number counts output items, not records. Left-out kinds are checked too but do not
    // advance it: with one unit, three skipped titles, two units and then a bad record, it is 4.
    if (!ok) return {208, static_cast<int>(counted + 1)};
    if (IsUnitKind(kind) || o.other_items) ++counted;
  }
  // Second pass: the items.
  for (const std::string& rec : records) {
    if (items->size() >= kItemMax) break;
    char kind = rec[9];
    if (IsOtherKind(kind) && !o.other_items) continue;
    std::string_view name = TrimEnd(std::string_view(rec).substr(0, 8));
    // Layout D has its colour in byte 13, so its text starts at 14 instead of 10.
    std::string_view text = std::string_view(rec).substr(layout_d ? 14 : 10);
    menufile::MenuItem m;
    // Trimmed again after the conversion, which can itself leave blanks at the end.
    m.caption = std::string(TrimEnd(ConvertItemText(TrimEnd(text))));
    while (!m.caption.empty() && m.caption.back() == ' ') m.caption.pop_back();
    if (m.caption.empty()) m.caption = std::string(name);
    // An entry of kind M names another menu, hence the extension: "PAYROLL" becomes "PAYROLL.tpn".
    m.program = JobName(o.folder, name) + (kind == 'M' ? ".tpn" : "");
    m.folder = o.folder;
    m.icon_index = "0";
    m.priority = 2;
    m.output_flags = 2;
    m.watch = 1;
    m.time_limit_on = 0;
    m.time_limit = 0;
    m.end_notice = 2;
    m.confirm_start = 0;
    items->push_back(std::move(m));
  }
  // Reached when the source holds only kinds that the options leave out.
  if (items->empty()) return {206, 0};
  return r;
}

ReadResult ReadSourceFile(const std::string& path, const ReadOptions& o, const DoubleByteTable& table,
                          std::vector<menufile::MenuItem>* items) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {200, 0};
  std::string bytes(kReadMax, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(kReadMax));
  // A file shorter than the buffer sets the fail and end flags but not bad, so only a real read
  // error gives 201. The count read then cuts off the unused NULs.
  if (in.bad()) return {201, 0};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return ReadSource(bytes, o, table, items);
}

}  // namespace tvpanelconv
