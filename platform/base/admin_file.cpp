#include "platform/base/admin_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

int OpenAdminFile(const std::string& path, int flags, bool group_write) {
  const mode_t mode = group_write ? 0660 : 0640;
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (::geteuid() == 0 || st.st_uid == ::geteuid())) {
    gid_t adm = static_cast<gid_t>(AdminGroupId());
    if (adm != static_cast<gid_t>(-1) && st.st_gid != adm) {
      (void)::fchown(fd, static_cast<uid_t>(-1), adm);  // fails quietly for non-members
    }
    if ((st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
  }
  return fd;
}

}  // namespace platform
