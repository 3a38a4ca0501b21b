/*
 * Judges a program by metadata alone: stat results for the file and its folder are tested
 * together, and a missing path is reported before permissions count.
 */
#include "platform/process/program_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/error/error.h"

namespace platform {

DWORD CheckInstalledProgram(const std::string& program) {
  if (program.empty() || program[0] != '/') return ERROR_FILE_NOT_FOUND;
  const std::string folder = program.substr(0, program.find_last_of('/') + 1);
  struct stat st, dir;
  if (::stat(program.c_str(), &st) != 0 || ::stat(folder.c_str(), &dir) != 0) return ERROR_FILE_NOT_FOUND;
  const uid_t me = ::geteuid();
  // Group write is tolerated for group 0 only: mode 0775 owned root:root passes, with group 50 it
  // gives ERROR_ACCESS_DENIED.
  const bool file_ok = S_ISREG(st.st_mode) && (st.st_mode & S_IWOTH) == 0 &&
                       ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0) && (st.st_uid == 0 || st.st_uid == me);
  const bool dir_ok = (dir.st_mode & S_IWOTH) == 0 && (dir.st_uid == 0 || dir.st_uid == me);
  if (!file_ok || !dir_ok || ::access(program.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

}  // namespace platform
