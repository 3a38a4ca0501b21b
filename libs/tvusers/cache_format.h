// The three cache files, little-endian, each a u32 record count at offset 0
// followed by fixed records:
//   TVUSRU.DAT    142-byte user records: name char[41] at 0, full name
//                 char[101] at 41 (at most 100 bytes, zero-terminated);
//   TVUSRG.DAT    41-byte group records: name char[41];
//   TVUSRU2G.DAT  U 524-byte user records: name wchar[257] at 0 (UTF-16,
//                 at most 255 characters), 2 unused bytes, u32 index of the
//                 first group entry at 516, u32 number of entries at 520;
//                 then the group table, 514-byte entries wchar[257].
// User and group records are sorted by name without ASCII case. Work files
// have the same layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tvusers {

inline constexpr std::size_t kCountSize = 4;
inline constexpr std::size_t kUserRecordSize = 142;
inline constexpr std::size_t kUserNameOffset = 0;
inline constexpr std::size_t kUserNameSize = 41;
inline constexpr std::size_t kUserFullNameOffset = 41;
inline constexpr std::size_t kUserFullNameSize = 101;
inline constexpr std::size_t kGroupRecordSize = 41;
inline constexpr std::size_t kU2GUserRecordSize = 524;
inline constexpr std::size_t kU2GNameChars = 257;
inline constexpr std::size_t kU2GFirstOffset = 516;
inline constexpr std::size_t kU2GCountOffset = 520;
inline constexpr std::size_t kU2GGroupEntrySize = 514;
static_assert(kUserFullNameOffset + kUserFullNameSize == kUserRecordSize);
static_assert(kU2GNameChars * 2 + 2 == kU2GFirstOffset);
static_assert(kU2GCountOffset + 4 == kU2GUserRecordSize);
static_assert(kU2GNameChars * 2 == kU2GGroupEntrySize);

inline constexpr char kUserCacheFile[] = "TVUSRU.DAT";
inline constexpr char kGroupCacheFile[] = "TVUSRG.DAT";
inline constexpr char kU2GCacheFile[] = "TVUSRU2G.DAT";
inline constexpr char kUserWorkFile[] = "~TVUSRU.TMP";
inline constexpr char kGroupWorkFile[] = "~TVUSRG.TMP";
inline constexpr char kU2GWorkFile[] = "~TVUSRU2G.TMP";

inline constexpr char kMutexUser[] = "TVUSR_MUX_USER";
inline constexpr char kMutexGroup[] = "TVUSR_MUX_GROUP";
inline constexpr char kMutexU2G[] = "TVUSR_MUX_U2G";
inline constexpr char kMapUser[] = "TVUSR_MAP_USER";
inline constexpr char kMapGroup[] = "TVUSR_MAP_GROUP";
inline constexpr char kRefreshUserEvent[] = "TVUSR_REFRESH_USER_EVENT";
inline constexpr char kRefreshGroupEvent[] = "TVUSR_REFRESH_GROUP_EVENT";

inline std::uint32_t GetU32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void PutU32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// A zero-padded text field of width bytes as a view (never past the field).
inline std::string_view FieldText(const char* field, std::size_t width) {
  return std::string_view(field, ::strnlen(field, width));
}

// A wide field of kU2GNameChars characters (little-endian UTF-16).
std::u16string WideField(const unsigned char* field);
void PutWideField(unsigned char* field, std::u16string_view text);
// Wide names compared with ASCII letters folded.
int CompareWideNoCase(std::u16string_view a, std::u16string_view b);

// Whether a cache image of size bytes with its count can be used: the
// records it announces must lie inside it. records receives the count.
bool CheckListImage(const unsigned char* data, std::size_t size, std::size_t record_size, std::uint32_t* records);

// A checked view of a user-to-groups image.
class U2GImage {
 public:
  // false when the image is too short for its user count.
  bool Attach(const unsigned char* data, std::size_t size);
  std::uint32_t users() const { return users_; }
  std::uint32_t groups() const { return groups_; }
  // Halving search; -1 when absent.
  long Find(std::u16string_view user) const;
  // The user's entries; false when they lie outside the group table.
  bool Entries(std::uint32_t user, std::uint32_t* first, std::uint32_t* count) const;
  std::u16string GroupName(std::uint32_t entry) const;
  std::u16string UserName(std::uint32_t user) const;

 private:
  const unsigned char* data_ = nullptr;
  std::uint32_t users_ = 0;
  std::uint32_t groups_ = 0;
};

// Sorts count fixed records in place by their name field (ASCII case folded).
void SortListRecords(char* records, std::size_t count, std::size_t record_size, std::size_t name_width);

}  // namespace tvusers
