/*
 * Reads and replaces whole files through POSIX descriptors, and adapts path and text strings for
 * callers. Both public writers go through WriteAndRename, which fills a temporary beside the
 * target, syncs it and renames it over the target. No state is kept between calls, and the file
 * operations report failure as false.
 */
#include "services/tvevserver/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"

namespace evsrv {

bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only after the open succeeds, so a missing file leaves the caller's string as it was;
  // a later read error leaves the part read so far.
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, std::size_t(n));
  }
  ::close(fd);
  return true;
}

namespace {
bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return false;
    off += std::size_t(n);
  }
  // The sync must come before the rename, or a crash could leave the final name on incomplete
  // data.
  return ::fsync(fd) == 0;
}
bool WriteAndRename(const std::string& tmp, const std::string& path, const std::string& data, unsigned mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}
}  // namespace

bool ReplaceFile(const std::string& dir, const std::string& name, const std::string& data) {
  // The names are joined without a separator, so dir must end in a slash.
  return WriteAndRename(dir + "bak_" + name, dir + name, data, 0600);
}

bool WriteNewFile(const std::string& path, const std::string& data, unsigned mode) {
  return WriteAndRename(path + ".new~", path, data, mode);
}

bool FileInfo(const std::string& path, std::uint32_t* size, std::uint32_t* time) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *size = std::uint32_t(st.st_size);
  *time = std::uint32_t(st.st_mtime);
  return true;
}

std::string CutCp932(const std::string& s, std::size_t max_bytes) {
  return std::string(platform::CutToBytes(s, max_bytes));
}

std::string ShareToLocal(const std::string& path) {
  // 260 bytes plus the terminating zero just fill the 261-byte buffer, which is converted in
  // place.
  if (path.size() < 2 || path[0] != '\\' || path[1] != '\\' || path.size() > 260) return path;
  char buf[261];
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return TAV_bShareToPath(buf) ? std::string(buf) : path;
}

}  // namespace evsrv
