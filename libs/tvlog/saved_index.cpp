#include "libs/tvlog/saved_index.h"

#include <fcntl.h>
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

struct Packed {
  std::uint32_t job;
  std::int32_t position;
};
static_assert(sizeof(Packed) == 8);

std::uint64_t Mix(std::uint64_t h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::uint64_t CheckOf(const Head& head, const std::vector<Packed>& entries) {
  Head h = head;
  h.check = 0;
  std::uint64_t sum = Mix(0xcbf29ce484222325ull, &h, sizeof h);
  // The entries by whole words: a sum that sees every bit and its place.
  for (const Packed& e : entries) {
    std::uint64_t w = (std::uint64_t{e.job} << 32) | static_cast<std::uint32_t>(e.position);
    sum = (sum ^ w) * 0x100000001b3ull;
  }
  return sum;
}

bool SameStamp(const Head& h, const SavedIndexStamp& s) {
  return h.dev == s.dev && h.ino == s.ino && h.size == s.size &&
         std::memcmp(&h.header, &s.header, sizeof h.header) == 0;
}

}  // namespace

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
  if (std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || !SameStamp(head, now)) return false;
  if (head.count > kMaxSlots) return false;
  std::vector<Packed> packed(head.count);
  const std::size_t bytes = packed.size() * sizeof(Packed);
  if (bytes != 0 && (!PreadFull(fd.get(), packed.data(), bytes, sizeof head, &got, &err) || got != bytes)) return false;
  if (CheckOf(head, packed) != head.check) return false;
  entries_.reserve(packed.size());
  for (std::size_t i = 0; i < packed.size(); ++i) {
    if (i > 0 && packed[i].job <= packed[i - 1].job) return Clear(), false;
    if (packed[i].position < static_cast<platform::LONG>(kSlot)) return Clear(), false;
    entries_.emplace_back(packed[i].job, packed[i].position);
  }
  stamp_ = now;
  valid_ = true;
  return true;
}

bool SavedIndex::Find(platform::DWORD job, platform::LONG* position) const {
  if (!valid_) return false;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{job, 0},
                             [](const Entry& a, const Entry& b) { return a.first < b.first; });
  if (it == entries_.end() || it->first != job) return false;
  *position = it->second;
  return true;
}

bool SavedIndex::Save(const char* log_path, int log_fd, const SavedIndexStamp& stamp, std::vector<Entry> entries) {
  char path[PATH_MAX], temp[PATH_MAX];
  if (!PathOf(log_path, path, sizeof path)) return false;
  if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) return false;
  std::sort(entries.begin(), entries.end());
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first == b.first; }),
      entries.end());
  Head head{};
  std::memcpy(head.magic, kMagic, sizeof kMagic);
  head.dev = stamp.dev;
  head.ino = stamp.ino;
  head.size = stamp.size;
  head.header = stamp.header;
  head.count = static_cast<std::uint32_t>(entries.size());
  std::vector<Packed> packed;
  packed.reserve(entries.size());
  for (const Entry& e : entries) packed.push_back({e.first, e.second});
  head.check = CheckOf(head, packed);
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
