/*
 * Turns a list of number pairs into one checked byte block and moves that block to and from disk.
 * Saving encodes in memory, fills a temporary file and renames it into place, so a reader finds
 * the old list or the new one, not a mixture. Loading examines the opened file's type, owner, mode
 * and size before reading, then leaves length, checksum and pair checks to the decoder. No state
 * is kept between calls; JobWaiters calls the save with its own lock held.
 */
#include "services/tvopsvc/api/job_ties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error/error.h"

namespace opsvc::api {

namespace {

constexpr std::uint32_t kMagic = 0x544A5654;  // "TVJT"
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kPairSize = 8;

// Lowest byte first whatever the machine's byte order: 0x544A5654 goes out as 54 56 4A 54, which
// reads "TVJT".
void PutWord(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetWord(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set the
  // higher bits of the word.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// With no pairs the result is the start value 0x811C9DC5, so an empty list still has a check to
// match.
std::uint32_t Check(std::string_view pairs) {
  std::uint32_t h = 0x811C9DC5u;
  for (char c : pairs) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x01000193u;
  }
  return h;
}

bool SoundNumber(DWORD no) { return no != 0 && no <= 0x7FFFFFFFu; }

// "JOBTIES.DAT" gives ".", "/JOBTIES.DAT" gives "/" and "/a/b" gives "/a".
std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; the next round goes on from done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string EncodeJobTies(const std::vector<JobTie>& ties) {
  std::string pairs;
  pairs.reserve(ties.size() * kPairSize);
  for (const JobTie& t : ties) {
    PutWord(&pairs, t.old_no);
    PutWord(&pairs, t.new_no);
  }
  std::string out;
  out.reserve(kHeaderSize + pairs.size());
  PutWord(&out, kMagic);
  PutWord(&out, kVersion);
  PutWord(&out, static_cast<std::uint32_t>(ties.size()));
  PutWord(&out, Check(pairs));
  return out + pairs;
}

bool DecodeJobTies(std::string_view bytes, std::vector<JobTie>* out) {
  if (bytes.size() < kHeaderSize) return false;
  if (GetWord(bytes, 0) != kMagic || GetWord(bytes, 4) != kVersion) return false;
  std::uint32_t count = GetWord(bytes, 8);
  // The count must account for the exact length: 2 pairs need 16 + 2 * 8 = 32 bytes. This also
  // keeps the pair reads below inside the block.
  if (count > kMaxJobTies || bytes.size() != kHeaderSize + count * kPairSize) return false;
  std::string_view pairs = bytes.substr(kHeaderSize);
  if (Check(pairs) != GetWord(bytes, 12)) return false;
  // Gathered apart from *out, so a bad pair late in the list leaves the caller's ties unchanged.
  std::vector<JobTie> ties;
  ties.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    JobTie t{GetWord(pairs, i * kPairSize), GetWord(pairs, i * kPairSize + 4)};
    if (!SoundNumber(t.old_no) || !SoundNumber(t.new_no) || t.old_no == t.new_no) return false;
    ties.push_back(t);
  }
  *out = std::move(ties);
  return true;
}

DWORD SaveJobTies(const std::string& path, const std::vector<JobTie>& ties) {
  const std::string bytes = EncodeJobTies(ties);
  const std::string folder = FolderOf(path);
  // In the same folder as the target, since rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  // mkostemp makes the name anew (O_EXCL): nothing another account left
  // under it is written through.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return platform::Win32FromErrno(errno);
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  // A close error counts only if nothing failed earlier, so the first error is the one reported.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    return platform::Win32FromErrno(err ? err : EIO);
  }
  // Makes the rename itself durable. The new file is already in place, so a failure here does not
  // change the result.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

DWORD LoadJobTies(const std::string& path, std::vector<JobTie>* ties, std::string* why) {
  // O_NOFOLLOW makes a link at the path fail with ELOOP, and O_NONBLOCK keeps the open from
  // hanging on a pipe without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return platform::ERROR_FILE_NOT_FOUND;
    *why = e == ELOOP ? "a symbolic link" : std::string("cannot be opened: ") + std::strerror(e);
    return platform::Win32FromErrno(e);
  }
  struct stat st {};
  DWORD r = 0;
  // Asked of the descriptor, not the path, so the checks hold for the very file read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    *why = std::string("cannot be examined: ") + std::strerror(errno);
    r = platform::Win32FromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a plain file";
    r = platform::ERROR_INVALID_DATA;
  } else if (st.st_uid != ::geteuid()) {
    *why = "owned by uid " + std::to_string(st.st_uid) + ", not the service's account";
    r = platform::ERROR_INVALID_DATA;
  } else if ((st.st_mode & 022) != 0) {
    *why = "writable by other accounts";
    r = platform::ERROR_INVALID_DATA;
  } else if (st.st_size > static_cast<off_t>(kHeaderSize + kMaxJobTies * kPairSize)) {
    *why = "too large";
    r = platform::ERROR_INVALID_DATA;
  }
  std::string bytes;
  if (r == 0) {
    // One byte more than the size seen: a 24-byte file gets a 25-byte buffer. Filling it means the
    // file grew, and 25 bytes match no count of pairs.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        r = platform::Win32FromErrno(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (got == bytes.size()) break;  // grew while read: not taken
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (r == 0 && !DecodeJobTies(bytes, ties)) {
    *why = "damaged";
    r = platform::ERROR_INVALID_DATA;
  }
  return r;
}

}  // namespace opsvc::api
