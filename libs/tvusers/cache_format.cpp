/*
 * Decodes and encodes fixed-width UTF-16 fields, bounds-checks cache images held in memory, looks
 * users up in them and sorts flat record arrays. For the user-to-groups image, Attach must succeed
 * first; Find then gives a user index, Entries turns it into a range of the group table, and
 * GroupName reads one entry of that range. The view keeps the caller's pointer without copying, so
 * the bytes must outlive it.
 */
#include "libs/tvusers/cache_format.h"

#include <algorithm>
#include <vector>

#include "platform/text/text.h"

namespace tvusers {

std::u16string WideField(const unsigned char* field) {
  std::u16string out;
  for (std::size_t i = 0; i < kU2GNameChars; ++i) {
    char16_t c = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

void PutWideField(unsigned char* field, std::u16string_view text) {
  std::memset(field, 0, kU2GNameChars * 2);
  // The limit of 257 - 2 leaves at least two zero units from the memset, so WideField always finds
  // an end.
  std::size_t n = std::min<std::size_t>(text.size(), kU2GNameChars - 2);  // at most 255
  for (std::size_t i = 0; i < n; ++i) {
    field[2 * i] = static_cast<unsigned char>(text[i]);
    field[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
}

namespace {
// Folding goes up, so 'a' sorts before '_' (0x41 < 0x5F); Find relies on the records being in this
// same order.
char16_t FoldWide(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }
}  // namespace

int CompareWideNoCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = FoldWide(a[i]), y = FoldWide(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool CheckListImage(const unsigned char* data, std::size_t size, std::size_t record_size, std::uint32_t* records) {
  *records = 0;
  if (data == nullptr || size < kCountSize) return false;
  std::uint32_t count = GetU32(data);
  // Dividing the space instead of multiplying the count cannot overflow: 86 bytes with 41-byte
  // records allow (86 - 4) / 41 = 2.
  if (count > (size - kCountSize) / record_size) return false;
  *records = count;
  return true;
}

bool U2GImage::Attach(const unsigned char* data, std::size_t size) {
  data_ = nullptr;
  users_ = groups_ = 0;
  if (data == nullptr || size < kCountSize) return false;
  std::uint32_t users = GetU32(data);
  if (users > (size - kCountSize) / kU2GUserRecordSize) return false;
  data_ = data;
  users_ = users;
  // The check above keeps this subtraction from wrapping; a partial entry at the end is not
  // counted.
  groups_ =
      static_cast<std::uint32_t>((size - kCountSize - std::size_t(users) * kU2GUserRecordSize) / kU2GGroupEntrySize);
  return true;
}

std::u16string U2GImage::UserName(std::uint32_t user) const {
  return WideField(data_ + kCountSize + std::size_t(user) * kU2GUserRecordSize);
}

long U2GImage::Find(std::u16string_view user) const {
  // Signed bounds let an empty image start with hi = -1 and skip the loop.
  long lo = 0, hi = static_cast<long>(users_) - 1;
  while (lo <= hi) {
    long mid = lo + (hi - lo) / 2;
    int c = CompareWideNoCase(user, UserName(static_cast<std::uint32_t>(mid)));
    if (c == 0) return mid;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return -1;
}

bool U2GImage::Entries(std::uint32_t user, std::uint32_t* first, std::uint32_t* count) const {
  const unsigned char* rec = data_ + kCountSize + std::size_t(user) * kU2GUserRecordSize;
  *first = GetU32(rec + kU2GFirstOffset);
  *count = GetU32(rec + kU2GCountOffset);
  if (*count == 0) return true;  // index unused
  // Subtracting avoids a wrapping first + count: with 10 groups, first 8 and count 3 fail because
  // 3 > 2.
  return *first <= groups_ && *count <= groups_ - *first;
}

std::u16string U2GImage::GroupName(std::uint32_t entry) const {
  return WideField(data_ + kCountSize + std::size_t(users_) * kU2GUserRecordSize +
                   std::size_t(entry) * kU2GGroupEntrySize);
}

void SortListRecords(char* records, std::size_t count, std::size_t record_size, std::size_t name_width) {
  if (count < 2) return;
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return platform::CompareNoCase(FieldText(records + a * record_size, name_width),
                                   FieldText(records + b * record_size, name_width)) < 0;
  });
  // Records are overwritten in place below, so the sorted indexes must read from an untouched
  // copy.
  std::vector<char> copy(records, records + count * record_size);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(records + i * record_size, copy.data() + order[i] * record_size, record_size);
  }
}

}  // namespace tvusers
