// The S-model menu source: fixed 80-byte records in the host's EBCDIC code
// with katakana and its double-byte code, read from the first 4096 bytes,
// checked, converted to Shift-JIS and made into menu items.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/menufile/menu_file.h"

namespace tvpanelconv {

inline constexpr std::size_t kRecordSize = 80;
inline constexpr std::size_t kReadMax = 4096;
inline constexpr std::size_t kItemMax = 40;

// The host's double-byte code to Shift-JIS, one entry a character (host
// lead byte << 8 | trail byte, Shift-JIS the same way). The host's tables
// are not part of this program: LoadDoubleByteTable reads them from a data
// file of lines "HHHH SSSS" (hexadecimal; '#' starts a comment). A
// character without an entry becomes the Shift-JIS geta mark.
using DoubleByteTable = std::map<unsigned, unsigned>;
bool LoadDoubleByteTable(const std::string& path, DoubleByteTable* table);
inline constexpr unsigned kGetaMark = 0x81AC;

bool IsHostLeadByte(unsigned char c);
// The whole block in Shift-JIS.
std::string ConvertBlock(std::string_view host, const DoubleByteTable& table);
// The item text rules (host-specific double-byte characters to their
// Shift-JIS forms), keeping the length.
std::string ConvertItemText(std::string_view sjis);

struct ReadOptions {
  bool other_items = true;  // kinds B, C and T are output too
  std::string folder;       // execution folder, may be empty
};

// Message numbers of the converter (200, 201, 206, 207, 208); 0 on success.
struct [[nodiscard]] ReadResult {
  int message = 0;
  int item = 0;  // 208: the number of the failing item
};

ReadResult ReadSource(std::string_view bytes, const ReadOptions& options, const DoubleByteTable& table,
                      std::vector<menufile::MenuItem>* items);
ReadResult ReadSourceFile(const std::string& path, const ReadOptions& options, const DoubleByteTable& table,
                          std::vector<menufile::MenuItem>* items);

}  // namespace tvpanelconv
