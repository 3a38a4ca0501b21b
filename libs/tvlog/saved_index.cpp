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

constexpr char kMagic[8] = {'T', 'V', 'L', 'O', 'G', 'I', 'X', '1'};

// The file's head; the entries (job, position: 4 bytes each) follow in
// rising job order.
struct Head {
  char magic[8];
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t size;
  common::tagTAV_LOGHEDREC header;
  std::uint32_t count;
  std::uint32_t reserved;
  std::uint64_t check;
};
static_assert(sizeof(Head) == 8 + 24 + 40 + 8 + 8);

using Packed = SavedIndex::Entry;
static_assert(sizeof(Packed) == 8);

std::uint64_t Mix(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::uint64_t CheckOf(const Head& head, const Packed* entries, std::size_t count) {
  Head h = head;
  h.check = 0;
  std::uint64_t sum = Mix(0xcbf29ce484222325ull, &h, sizeof h);
  // The entries as whole words in four lanes, each word weighted by its
  // place, so that a changed, lost or moved entry changes the sum.
  std::uint64_t lane[4] = {sum, sum ^ 1, sum ^ 2, sum ^ 3};
  for (std::size_t i = 0; i < count; ++i) {
    const Packed& e = entries[i];
    std::uint64_t w = (std::uint64_t{e.job} << 32) | static_cast<std::uint32_t>(e.position);
    std::uint64_t& l = lane[i & 3];
    l = (l ^ (w + i)) * 0x100000001b3ull;
  }
  return Mix(sum, lane, sizeof lane);
}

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
  if (head.count > kMaxSlots) return false;
  struct stat st;
  const std::size_t size = sizeof head + std::size_t{head.count} * sizeof(Packed);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size) return false;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  map_ = map;
  map_size_ = size;
  const auto* entries = reinterpret_cast<const Packed*>(static_cast<const char*>(map) + sizeof head);
  if (CheckOf(head, entries, head.count) != head.check) return Clear(), false;
  for (std::size_t i = 0; i < head.count; ++i) {
    if (i > 0 && entries[i].job <= entries[i - 1].job) return Clear(), false;
    if (entries[i].position < static_cast<platform::LONG>(kSlot)) return Clear(), false;
  }
  entries_ = entries;
  count_ = head.count;
  stamp_ = now;
  valid_ = true;
  return true;
}

bool SavedIndex::Find(platform::DWORD job, platform::LONG* position) const {
  if (!valid_) return false;
  const Entry* it = std::lower_bound(begin(), end(), job, [](const Entry& a, platform::DWORD j) { return a.job < j; });
  if (it == end() || it->job != job) return false;
  *position = it->position;
  return true;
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
  head.check = CheckOf(head, packed.data(), packed.size());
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
  bool ok = PwriteFull(fd.get(), &head, sizeof head, 0, &err) &&
            (packed.empty() || PwriteFull(fd.get(), packed.data(), packed.size() * sizeof(Packed), sizeof head, &err));
  // No sync: a file cut by a crash fails its check and is only not used.
  if (ok) ok = ::rename(temp, path) == 0;
  if (!ok) ::unlink(temp);
  return ok;
}

}  // namespace tvlog
