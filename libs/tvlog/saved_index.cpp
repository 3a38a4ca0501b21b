#include "libs/tvlog/saved_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libs/tvlog/log_file_internal.h"
#include "platform/base/unique_fd.h"

namespace tvlog {
namespace {

constexpr char kMagic[8] = {'T', 'V', 'L', 'O', 'G', 'I', 'X', '2'};

// The file's head; the block table follows (first job and check of each
// block of kBlockEntries entries), then the entries (job, position: 4
// bytes each) in rising job order. The head's check covers the head and
// the table; each block's check its entries and its place.
struct Head {
  char magic[8];
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t size;
  common::tagTAV_LOGHEDREC header;
  std::uint32_t count;
  std::uint32_t blocks;
  std::uint64_t check;
};
static_assert(sizeof(Head) == 8 + 24 + 40 + 8 + 8);

using Packed = SavedIndex::Entry;
static_assert(sizeof(Packed) == 8);

struct BlockRecord {
  std::uint32_t first_job;
  std::uint32_t reserved;
  std::uint64_t check;
};
static_assert(sizeof(BlockRecord) == 16);

std::uint64_t Mix(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Whole 8-byte words in four lanes, each weighted by its place: cheaper
// than a byte-wise sum over the block table, which a look-up checks first.
std::uint64_t WordsCheck(std::uint64_t seed, const void* data, std::size_t words) {
  std::uint64_t lane[4] = {seed, seed ^ 1, seed ^ 2, seed ^ 3};
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    std::uint64_t& l = lane[i & 3];
    l = (l ^ (w + i)) * 0x100000001b3ull;
  }
  return Mix(seed, lane, sizeof lane);
}

std::uint64_t HeadCheckOf(const Head& head, const BlockRecord* blocks, std::size_t count) {
  Head h = head;
  h.check = 0;
  return WordsCheck(Mix(0xcbf29ce484222325ull, &h, sizeof h), blocks, count * sizeof(BlockRecord) / 8);
}

// The entries as whole words in four lanes, each word weighted by its
// place in the file, so that a changed, lost or moved entry changes the sum.
std::uint64_t BlockCheckOf(std::uint64_t seed, std::size_t block, const Packed* entries, std::size_t count) {
  std::uint64_t sum = Mix(seed, &block, sizeof block);
  std::uint64_t lane[4] = {sum, sum ^ 1, sum ^ 2, sum ^ 3};
  for (std::size_t i = 0; i < count; ++i) {
    const Packed& e = entries[i];
    std::uint64_t w = (std::uint64_t{e.job} << 32) | static_cast<std::uint32_t>(e.position);
    std::uint64_t& l = lane[i & 3];
    l = (l ^ (w + i)) * 0x100000001b3ull;
  }
  return Mix(sum, lane, sizeof lane);
}

// What the block checks start from: the log's identity, so that a block
// of another log's index never passes.
std::uint64_t SeedOf(const Head& head) {
  return Mix(0xcbf29ce484222325ull, &head.dev, sizeof head.dev + sizeof head.ino + sizeof head.size);
}

std::size_t BlocksFor(std::size_t count) { return (count + SavedIndex::kBlockEntries - 1) / SavedIndex::kBlockEntries; }

}  // namespace

bool SameStamp(const SavedIndexStamp& a, const SavedIndexStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         std::memcmp(&a.header, &b.header, sizeof a.header) == 0;
}

SavedIndexStamp StampOf(int fd, const common::tagTAV_LOGHEDREC& header) {
  SavedIndexStamp s;
  struct stat st;
  if (::fstat(fd, &st) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.header = header;
  return s;
}

bool SavedIndex::PathOf(const char* log_path, char* out, std::size_t size) {
  return ReplaceExtension(log_path, ".IDX", out, size);
}

void SavedIndex::Clear() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  blocks_ = nullptr;
  block_count_ = 0;
  checked_.clear();
  entries_ = nullptr;
  count_ = 0;
  valid_ = false;
}

bool SavedIndex::Load(const char* log_path, const SavedIndexStamp& now) {
  Clear();
  char path[PATH_MAX];
  if (now.ino == 0 || !PathOf(log_path, path, sizeof path)) return false;
  platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  Head head{};
  std::size_t got = 0;
  int err = 0;
  if (!PreadFull(fd.get(), &head, sizeof head, 0, &got, &err) || got != sizeof head) return false;
  if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 ||
      !SameStamp({head.dev, head.ino, head.size, head.header}, now))
    return false;
  if (head.count > kMaxSlots || head.blocks != BlocksFor(head.count)) return false;
  struct stat st;
  const std::size_t table = std::size_t{head.blocks} * sizeof(BlockRecord);
  const std::size_t size = sizeof head + table + std::size_t{head.count} * sizeof(Packed);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size) return false;
  // Mapped, not read: a look-up touches the head, the table and one block.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  map_ = map;
  map_size_ = size;
  const auto* blocks = reinterpret_cast<const BlockRecord*>(static_cast<const char*>(map) + sizeof head);
  if (HeadCheckOf(head, blocks, head.blocks) != head.check) return Clear(), false;
  for (std::size_t b = 1; b < head.blocks; ++b)
    if (blocks[b].first_job <= blocks[b - 1].first_job) return Clear(), false;
  blocks_ = reinterpret_cast<const Block*>(blocks);
  block_count_ = head.blocks;
  checked_.assign(block_count_, false);
  entries_ = reinterpret_cast<const Packed*>(static_cast<const char*>(map) + sizeof head + table);
  count_ = head.count;
  stamp_ = now;
  valid_ = true;
  return true;
}

bool SavedIndex::CheckBlock(std::size_t b) {
  if (checked_[b]) return true;
  const Head* head = static_cast<const Head*>(map_);
  const std::size_t from = b * kBlockEntries;
  const std::size_t n = std::min(kBlockEntries, count_ - from);
  const Entry* e = entries_ + from;
  if (BlockCheckOf(SeedOf(*head), b, e, n) != blocks_[b].check || n == 0 || e[0].job != blocks_[b].first_job)
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && e[i].job <= e[i - 1].job) return false;
    if (e[i].position < static_cast<platform::LONG>(kSlot)) return false;
  }
  if (b + 1 < block_count_ && e[n - 1].job >= blocks_[b + 1].first_job) return false;
  checked_[b] = true;
  return true;
}

bool SavedIndex::CheckAll() {
  if (!valid_) return false;
  for (std::size_t b = 0; b < block_count_; ++b)
    if (!CheckBlock(b)) return Clear(), false;
  return true;
}

SavedIndex::Lookup SavedIndex::Find(platform::DWORD job, platform::LONG* position) {
  if (!valid_) return Lookup::kDamaged;
  if (block_count_ == 0) return Lookup::kAbsent;
  // The block whose first job is the last at or below the job's number.
  const Block* b = std::upper_bound(blocks_, blocks_ + block_count_, job,
                                    [](platform::DWORD j, const Block& x) { return j < x.first_job; });
  if (b == blocks_) return CheckBlock(0) ? Lookup::kAbsent : Lookup::kDamaged;
  const std::size_t block = static_cast<std::size_t>(b - blocks_) - 1;
  if (!CheckBlock(block)) return Lookup::kDamaged;
  const Entry* from = entries_ + block * kBlockEntries;
  const Entry* to = from + std::min(kBlockEntries, count_ - block * kBlockEntries);
  const Entry* it = std::lower_bound(from, to, job, [](const Entry& a, platform::DWORD j) { return a.job < j; });
  if (it == to || it->job != job) return Lookup::kAbsent;
  *position = it->position;
  return Lookup::kFound;
}

bool SavedIndex::Save(const char* log_path, int log_fd, const SavedIndexStamp& stamp, std::vector<Entry> entries) {
  char path[PATH_MAX], temp[PATH_MAX];
  if (!PathOf(log_path, path, sizeof path)) return false;
  if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) return false;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.job < b.job; });
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.job == b.job; }),
      entries.end());
  Head head{};
  std::memcpy(head.magic, kMagic, sizeof kMagic);
  head.dev = stamp.dev;
  head.ino = stamp.ino;
  head.size = stamp.size;
  head.header = stamp.header;
  head.count = static_cast<std::uint32_t>(entries.size());
  const std::vector<Packed>& packed = entries;
  std::vector<BlockRecord> table(BlocksFor(packed.size()));
  head.blocks = static_cast<std::uint32_t>(table.size());
  for (std::size_t b = 0; b < table.size(); ++b) {
    const std::size_t from = b * kBlockEntries;
    const std::size_t n = std::min(kBlockEntries, packed.size() - from);
    table[b].first_job = packed[from].job;
    table[b].check = BlockCheckOf(SeedOf(head), b, packed.data() + from, n);
  }
  head.check = HeadCheckOf(head, table.data(), table.size());
  platform::UniqueFd fd(::mkostemp(temp, O_CLOEXEC));
  if (fd.get() < 0) return false;
  // The log's owner, group and mode: whoever may read the log may read it.
  struct stat st;
  if (::fstat(log_fd, &st) == 0) {
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Left as made (the caller's, owner only) when it may not be given.
    }
    (void)::fchmod(fd.get(), st.st_mode & 0640);
  }
  int err = 0;
  const std::size_t table_size = table.size() * sizeof(BlockRecord);
  bool ok = PwriteFull(fd.get(), &head, sizeof head, 0, &err) &&
            (table.empty() || PwriteFull(fd.get(), table.data(), table_size, sizeof head, &err)) &&
            (packed.empty() ||
             PwriteFull(fd.get(), packed.data(), packed.size() * sizeof(Packed), sizeof head + table_size, &err));
  // No sync: a file cut by a crash fails its check and is only not used.
  if (ok) ok = ::rename(temp, path) == 0;
  if (!ok) ::unlink(temp);
  return ok;
}

}  // namespace tvlog
