/*
 * Packs a menu item into one block, a header of fixed size followed by the image bytes, and
 * unpacks such a block again. Both directions use the same table of offsets, so moving an entry
 * changes the format for writer and reader alike, and blocks exchanged with a process using the
 * old offsets no longer match.
 */
#include "gui/tvpanelgui/core/clip_record.h"

#include <cstdint>
#include <cstring>

namespace panel {
namespace {

// size includes the terminating zero, so a text holds at most size - 1 bytes.
struct Text {
  std::size_t at, size;
};
// The texts lie back to back up to the icon index: 5 + 81 = 86, 86 + 256 = 342. The numbers at
// 1212 to 1223 sit between it and the output file.
constexpr Text kLength{0, 5}, kCaption{5, 81}, kProgram{86, 256}, kParameters{342, 256}, kFolder{598, 256},
    kQueue{854, 17}, kDescription{871, 81}, kIconFile{952, 256}, kIconIndex{1208, 4}, kOutputFile{1224, 256};
constexpr std::size_t kPriority = 1212, kOutputFlags = 1216, kWatch = 1220, kTimeOn = 1480, kTime = 1484,
                      kEndNotice = 1488, kConfirm = 1492, kStartMethod = 1496, kImageLength = 1516;

void PutText(std::string& b, Text t, const std::string& s) {
  // Relies on the buffer being zeroed beforehand: the last byte of the field is not written and
  // ends the text. A queue name of 20 bytes keeps its first 16.
  std::memcpy(&b[t.at], s.data(), std::min(s.size(), t.size - 1));
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  // Low byte first whatever the machine's own order: 0x0102 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t Get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Without the unsigned char step a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}
bool GetText(const std::string& b, Text t, std::string* out) {
  const char* p = b.data() + t.at;
  // The search stops at the field's end, so a text without a zero fails instead of running on into
  // the next field.
  const void* nul = std::memchr(p, '\0', t.size);
  if (!nul) return false;
  out->assign(p, static_cast<const char*>(nul) - p);
  return true;
}

}  // namespace

std::string EncodeClipRecord(const menufile::MenuItem& item) {
  std::string b(kClipHeaderSize, '\0');
  PutText(b, kLength, menufile::RecordLengthText(item));
  PutText(b, kCaption, item.caption);
  PutText(b, kProgram, item.program);
  PutText(b, kParameters, item.parameters);
  PutText(b, kFolder, item.folder);
  PutText(b, kQueue, item.queue);
  PutText(b, kDescription, item.description);
  PutText(b, kIconFile, item.icon_file);
  PutText(b, kIconIndex, item.icon_index);
  Put32(b, kPriority, static_cast<std::uint32_t>(item.priority));
  Put32(b, kOutputFlags, static_cast<std::uint32_t>(item.output_flags));
  Put32(b, kWatch, static_cast<std::uint32_t>(item.watch));
  PutText(b, kOutputFile, item.output_file);
  Put32(b, kTimeOn, static_cast<std::uint32_t>(item.time_limit_on));
  Put32(b, kTime, item.time_limit);
  Put32(b, kEndNotice, static_cast<std::uint32_t>(item.end_notice));
  Put32(b, kConfirm, static_cast<std::uint32_t>(item.confirm_start));
  // Two bytes only, low byte first; higher bits of start_method are not carried.
  b[kStartMethod] = static_cast<char>(item.start_method & 0xFF);
  b[kStartMethod + 1] = static_cast<char>((item.start_method >> 8) & 0xFF);
  Put32(b, kImageLength, static_cast<std::uint32_t>(item.image.size()));
  return b + item.image;
}

bool DecodeClipRecord(const std::string& block, menufile::MenuItem* item) {
  // Must come first: the reads at fixed offsets below need a whole header, and the subtraction in
  // the length check would wrap on a shorter block.
  if (block.size() < kClipHeaderSize) return false;
  const std::uint32_t n = Get32(block, kImageLength);
  // Another process wrote the block: its stated length is checked against
  // what arrived and against what one menu record can carry.
  if (n > block.size() - kClipHeaderSize || n > menufile::kRecordMax) return false;
  // Filled separately and moved out at the end, so a refused block leaves the caller's item as it
  // was.
  menufile::MenuItem m;
  std::string length;
  // The length text must be terminated like the others, but its value is not used; the image
  // length decides.
  if (!GetText(block, kLength, &length) || !GetText(block, kCaption, &m.caption) ||
      !GetText(block, kProgram, &m.program) || !GetText(block, kParameters, &m.parameters) ||
      !GetText(block, kFolder, &m.folder) || !GetText(block, kQueue, &m.queue) ||
      !GetText(block, kDescription, &m.description) || !GetText(block, kIconFile, &m.icon_file) ||
      !GetText(block, kIconIndex, &m.icon_index) || !GetText(block, kOutputFile, &m.output_file))
    return false;
  m.priority = static_cast<int>(Get32(block, kPriority));
  m.output_flags = static_cast<int>(Get32(block, kOutputFlags));
  m.watch = static_cast<int>(Get32(block, kWatch));
  m.time_limit_on = static_cast<int>(Get32(block, kTimeOn));
  m.time_limit = Get32(block, kTime);
  m.end_notice = static_cast<int>(Get32(block, kEndNotice));
  m.confirm_start = static_cast<int>(Get32(block, kConfirm));
  m.start_method =
      static_cast<unsigned char>(block[kStartMethod]) | (static_cast<unsigned char>(block[kStartMethod + 1]) << 8);
  // Bytes beyond the stated image length are ignored.
  m.image = block.substr(kClipHeaderSize, n);
  *item = std::move(m);
  return true;
}

}  // namespace panel
