// The job index saved beside the log (<log name>.IDX), so that a process
// that opens the log finds any job, or learns that the log holds none of
// that number, without walking the ring. The log's own format is not
// touched. The file holds the log's identity and header at the moment it
// was written and every job of the log with its newest record's position;
// it is used only while the log still has that identity and header (a new
// record, a clear, a rebuilt or moved log leave it stale), and never when
// its check or its order fails. A stale or damaged file is written anew
// by the next process that has walked the whole log.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "libs/common/records/job_record.h"
#include "platform/base/types.h"

namespace tvlog {

// What the saved index must agree with: the log file and its header.
struct SavedIndexStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  common::tagTAV_LOGHEDREC header{};
};
bool SameStamp(const SavedIndexStamp& a, const SavedIndexStamp& b);

class SavedIndex {
 public:
  struct Entry {
    platform::DWORD job;
    platform::LONG position;
  };
  enum class Lookup { kFound, kAbsent, kDamaged };

  // The file of the log at log_path: false (and nothing held) when there is
  // none, or it is stale for `now`, or its head is damaged. The entries are
  // checked block by block as look-ups reach them, so that opening a large
  // index costs its head, not a read of every entry.
  bool Load(const char* log_path, const SavedIndexStamp& now);
  void Clear();
  SavedIndex() = default;
  ~SavedIndex() { Clear(); }
  SavedIndex(const SavedIndex&) = delete;
  SavedIndex& operator=(const SavedIndex&) = delete;
  bool valid() const { return valid_; }
  const SavedIndexStamp& stamp() const { return stamp_; }
  // The position of the job's newest record when the file was written;
  // kDamaged when the block that would hold the job fails its check (the
  // file must then not be used at all).
  Lookup Find(platform::DWORD job, platform::LONG* position);
  // Checks every block: false when one fails (then nothing is held).
  bool CheckAll();
  // The entries, in rising job order; only after CheckAll() held.
  const Entry* begin() const { return entries_; }
  const Entry* end() const { return entries_ + count_; }
  std::size_t size() const { return count_; }

  // Writes the file for `stamp` (a new file put in place by rename, with
  // the owner, group and mode of the log open at log_fd); the entries need
  // not be sorted. false when it could not be written.
  static bool Save(const char* log_path, int log_fd, const SavedIndexStamp& stamp, std::vector<Entry> entries);
  // The file's name: the log's with the extension .IDX.
  static bool PathOf(const char* log_path, char* out, std::size_t size);
  // Entries to a block, each block with its own check.
  static constexpr std::size_t kBlockEntries = 1024;

 private:
  struct Block {
    platform::DWORD first_job;
    platform::DWORD reserved;
    std::uint64_t check;
  };
  bool CheckBlock(std::size_t b);

  SavedIndexStamp stamp_{};
  // The file mapped for reading (it is replaced by rename, never changed in
  // place): the head, the block table, then the entries.
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  const Block* blocks_ = nullptr;
  std::size_t block_count_ = 0;
  std::vector<bool> checked_;  // blocks whose check held
  const Entry* entries_ = nullptr;
  std::size_t count_ = 0;
  bool valid_ = false;
};

SavedIndexStamp StampOf(int fd, const common::tagTAV_LOGHEDREC& header);

}  // namespace tvlog
