// A library that leaves a mark when it is loaded: it appends a line to the
// file TVTEST_LOADED_MARK names. Tests that show a file is never loaded
// (whatever a user's file names as an icon) look for the mark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void LeaveMark() {
  const char* path = std::getenv("TVTEST_LOADED_MARK");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, "loaded\n", 7);
  ::close(fd);
}

}  // namespace
