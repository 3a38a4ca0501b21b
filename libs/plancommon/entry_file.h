// Entry files on structured storage: one stream per stored entry, named by
// its number ("%05d"), and the index stream "map" that lists the entries
// with a 40-byte record each:
//
//   "map":    u16 count n, then n tvfindex records in ascending entry number
//   tvfindex: +0 u16 entry number, +2 u16 0, +4 u32 deletion reservation,
//             +8 u32 next-run date (year<<16|month<<8|day),
//             +12 u32 next-run time (hour<<16|minute<<8), +16 24 bytes 0
//
// Every failure is thrown as a tvexception with the storage code (1 for a
// read from a file that is not open, 8 when memory ran out). Reads are
// bounded: a count or length that the stream cannot hold, or a read past
// its end, is refused with STG_E_INVALIDHEADER instead of being trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/plancommon/containers.h"
#include "libs/plancommon/tvtime.h"
#include "platform/storage/storage.h"

namespace tvss {

struct tvexception {
  std::uint32_t code;
};

// Code of a damaged stream (a count, a length or a read beyond its end).
inline constexpr std::uint32_t kDamagedStream = platform::STG_E_INVALIDHEADER;
// The mode the engines open their files with: transacted, read and write,
// others may read and write.
inline constexpr std::uint32_t kEntryFileMode = 0x10042;

#pragma pack(push, 1)
struct tvfindex {
  std::uint16_t entry_no = 0;
  std::uint16_t zero = 0;
  std::uint32_t deleted = 0;
  std::uint32_t next_date = 0;
  std::uint32_t next_time = 0;
  std::uint8_t reserved[24] = {};
};
#pragma pack(pop)
static_assert(sizeof(tvfindex) == 40);
static_assert(offsetof(tvfindex, deleted) == 4);
static_assert(offsetof(tvfindex, next_date) == 8);
static_assert(offsetof(tvfindex, next_time) == 12);

class tvfentry {
 public:
  virtual ~tvfentry() = default;
  virtual void Clear() = 0;
  std::uint16_t number_ = 0;
};

class tvfstorage;

class tvfstream {
 public:
  tvfstream() = default;
  ~tvfstream();
  tvfstream(const tvfstream&) = delete;
  tvfstream& operator=(const tvfstream&) = delete;

  // Opens (or creates) the stream; a stream another user of the storage
  // holds is tried 10 times, 500 ms apart.
  void Open(tvfstorage& storage, const std::string& name, bool write);
  void Commit();
  void Revert();
  void Close();
  bool is_open() const { return stream_ != nullptr; }
  // Bytes left before the end of the stream (for bounding counts).
  std::uint64_t Remaining() const;

  void WriteByte(std::uint8_t v) { WriteRaw(&v, 1); }
  void WriteShort(std::uint16_t v);
  void WriteLong(std::uint32_t v);
  void WriteLong(std::int32_t v) { WriteLong(static_cast<std::uint32_t>(v)); }
  void WriteString(const std::string& s);
  void WriteTime(const tvtime& t);
  void WriteRaw(const void* data, std::size_t n);

  std::uint8_t ReadByte();
  std::uint16_t ReadShort();
  std::uint32_t ReadLong();
  std::int32_t ReadSignedLong() { return static_cast<std::int32_t>(ReadLong()); }
  // A stored length 0 leaves s unchanged.
  void ReadString(std::string& s);
  void ReadTime(tvtime& t);
  void ReadRaw(void* data, std::size_t n);
  // A count of items of at least item_size bytes each, refused when the
  // rest of the stream cannot hold them or it is above max.
  std::uint32_t ReadCount(std::size_t item_size, std::uint32_t max = kMaxListCount);

  // Sleep between the busy tries (tests shorten it).
  static void SetRetryDelayForTest(unsigned ms);

 private:
  std::unique_ptr<platform::Stream> stream_;
};

class tvfstorage {
 public:
  using Position = tvlist<tvfindex>::iterator;

  tvfstorage() = default;
  tvfstorage(const std::string& path, std::uint32_t mode) { Open(path, mode); }
  virtual ~tvfstorage();
  tvfstorage(const tvfstorage&) = delete;
  tvfstorage& operator=(const tvfstorage&) = delete;

  // A mode without write access opens the file for reading only: nothing
  // is created or committed then.
  void Open(const std::string& path, std::uint32_t mode);
  // Commits, releases the file and empties the index.
  void Close();
  // Releases the file without a commit (what the file holds on disk stays
  // as it is) and empties the index.
  void Release();
  // Writes "map" and commits the file; false when the file is closed.
  bool Commit();
  // Commit, and when that fails every change since the last commit is
  // dropped (DiscardChanges) before the failure is thrown: a change that
  // could not be saved is not kept to be saved by a later commit.
  void CommitOrDiscard();
  // Drops every uncommitted change of the file (the index is kept).
  void Revert();
  // Revert, and the index read back as of the last commit, so that no
  // record of a dropped change (or a removed record of a kept one) stays.
  void DiscardChanges();
  std::uint16_t NewEntryNumber() const;
  std::size_t CountEntries() const;
  void DeleteEntry(std::uint16_t number);
  Position DeleteAt(Position pos);

  bool IsOpen() const { return storage_ != nullptr; }
  const std::string& path() const { return path_; }
  Position First() { return index_.begin(); }
  Position End() { return index_.end(); }
  bool IsEnd(Position p) { return p == index_.end(); }
  std::size_t IndexCount() const { return index_.size(); }
  bool IndexEmpty() const { return index_.empty(); }
  Position Find(std::uint16_t number);
  bool Contains(std::uint16_t number) { return Find(number) != End(); }
  // 0, or STG_E_INSUFFICIENTMEMORY when the list is full.
  std::uint32_t InsertIndex(const tvfindex& rec);
  void ReplaceIndex(const tvfindex& rec);
  void RemoveIndex(std::uint16_t number);
  // Sets the index record of a stored entry (reservation, next run).
  bool UpdateIndex(const tvfindex& rec);

  static std::string StreamName(std::uint16_t number);

 protected:
  friend class tvfstream;
  // True when "map" was missing and has been made (empty).
  bool ReadIndex();
  void WriteIndex();
  void PutIndex(std::uint16_t number, const tvfindex& rec);

  void ClearIndex();

  std::unique_ptr<platform::Storage> storage_;
  std::string path_;
  bool read_only_ = false;
  tvlist<tvfindex> index_;
  // The position of each entry number in the index (End() when absent), so
  // that finding one is not a walk of the list.
  std::vector<Position> where_;
  mutable std::recursive_mutex section_;
};

// Opens a data file for a reader beside the running service (the dumps):
// a file that exists is opened for reading only, so that nothing is
// committed over the service's copy (whose next commit would then be
// refused as not current); a missing one is created empty, as the service
// would create it.
void OpenForReading(tvfstorage& f, const std::string& path);

// Entry classes provide: void WriteTo(tvfstream&) const; void
// ReadFrom(tvfstream&); and derive from tvfentry.
template <typename T>
class tventryfile : public tvfstorage {
 public:
  using tvfstorage::tvfstorage;

  void Write(std::uint16_t number, const T& entry, const tvfindex& rec) {
    if (!IsOpen()) throw tvexception{platform::STG_E_CANTSAVE};
    std::lock_guard lock(section_);
    {
      tvfstream s;
      s.Open(*this, StreamName(number), true);
      entry.WriteTo(s);
      s.Close();
    }
    PutIndex(number, rec);
  }

  void Read(std::uint16_t number, T& entry, tvfindex& rec) {
    if (!IsOpen()) throw tvexception{1};
    auto pos = Find(number);
    if (pos == End()) throw tvexception{platform::STG_E_FILENOTFOUND};
    std::lock_guard lock(section_);
    tvfstream s;
    s.Open(*this, StreamName(number), false);
    entry.ReadFrom(s);
    entry.number_ = number;
    s.Close();
    rec = *pos;
  }

  void ReadAt(T& entry, tvfindex& rec, Position pos) {
    if (pos == End()) throw tvexception{platform::STG_E_FILENOTFOUND};
    if (!IsOpen()) throw tvexception{1};
    std::lock_guard lock(section_);
    tvfstream s;
    s.Open(*this, StreamName(pos->entry_no), false);
    entry.ReadFrom(s);
    entry.number_ = pos->entry_no;
    s.Close();
    rec = *pos;
  }

  // The numbers of the indexed entries that cannot be read (a missing or
  // damaged stream), in index order.
  std::vector<std::uint16_t> DamagedEntries() {
    std::vector<std::uint16_t> bad;
    ReadEvery([](const T&, const tvfindex&) {}, [&](std::uint16_t no, std::uint32_t) { bad.push_back(no); });
    return bad;
  }

  // Reads every indexed entry in index order: read(entry, record) for each
  // one that reads, damaged(number, code) with the storage code for each
  // one that does not.
  template <typename Read, typename Damaged>
  void ReadEvery(Read&& read, Damaged&& damaged) {
    for (auto pos = First(); pos != End(); ++pos) {
      T entry;
      tvfindex rec;
      try {
        ReadAt(entry, rec, pos);
      } catch (const tvexception& e) {
        damaged(pos->entry_no, e.code);
        continue;
      }
      read(entry, rec);
    }
  }

  // True when the file at path opens and every entry it indexes reads.
  static bool IsSound(const std::string& path) {
    try {
      tventryfile<T> f;
      f.Open(path, platform::STGM_TRANSACTED | platform::STGM_READ | platform::STGM_SHARE_DENY_NONE);
      return f.DamagedEntries().empty();
    } catch (const tvexception&) {
      return false;
    }
  }

  // Visits the entries in index order; a visitor answering true has its
  // entry written back. The first storage failure ends the visit and is
  // thrown after it.
  template <typename Visitor>
  void ForEach(Visitor&& visit, bool skip_reserved) {
    for (auto pos = First(); pos != End(); ++pos) {
      if (skip_reserved && pos->deleted != 0) continue;
      T entry;
      tvfindex rec;
      ReadAt(entry, rec, pos);
      if (visit(entry, rec)) Write(rec.entry_no, entry, rec);
    }
  }
};

}  // namespace tvss
