#include "platform/base/admin_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "platform/base/unique_fd.h"

namespace platform {

unsigned AdminGroupId() {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r("tavoadm", &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return static_cast<unsigned>(static_cast<gid_t>(-1));
  }
  return found->gr_gid;
}

int OpenOwnFile(const std::string& path, int flags, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, static_cast<mode_t>(mode)));
  if (!fd.ok()) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd = UniqueFd();
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((::geteuid() == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 07777) != mode) {
    (void)::fchmod(fd.get(), static_cast<mode_t>(mode));
  }
  return fd.release();
}

int OpenAdminFile(const std::string& path, int flags, bool group_write) {
  const unsigned mode = group_write ? 0660 : 0640;
  int fd = OpenOwnFile(path, flags, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (::geteuid() == 0 || st.st_uid == ::geteuid())) {
    gid_t adm = static_cast<gid_t>(AdminGroupId());
    if (adm != static_cast<gid_t>(-1) && st.st_gid != adm) {
      (void)::fchown(fd, static_cast<uid_t>(-1), adm);  // fails quietly for non-members
    }
  }
  return fd;
}

}  // namespace platform
