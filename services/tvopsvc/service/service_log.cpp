#include "services/tvopsvc/service/service_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/base/admin_file.h"
#include "platform/base/machine.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace opsvc {

namespace {

std::mutex& DirMutex() {
  static std::mutex mu;
  return mu;
}
std::string& DirOverride() {
  static std::string dir;
  return dir;
}

}  // namespace

std::string ProgramDir() {
  std::lock_guard<std::mutex> lock(DirMutex());
  if (!DirOverride().empty()) return DirOverride();
  return platform::ProgramFolder();
}

void SetProgramDir(std::string dir) {
  std::lock_guard<std::mutex> lock(DirMutex());
  DirOverride() = std::move(dir);
}

std::string ServiceLogPath() { return platform::JoinPath(ProgramDir(), "LOG", "TVOPSVC.LOG"); }

void ServiceLog(const char* format, ...) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  // The line has no length limit: a long command or path is logged whole.
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  int m = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text;
  if (m > 0) {
    text.resize(static_cast<std::size_t>(m) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<std::size_t>(m));
  }
  va_end(again);
  // Names, commands and paths in a line come from callers, some refused
  // ones among them: a line feed or an escape sequence of theirs is shown
  // (^J, ^[), so that it neither forges a line of the log nor drives the
  // terminal of whoever reads it.
  std::string line(stamp, static_cast<std::size_t>(n));
  line += platform::TerminalSafe(text);
  line += '\n';
  const std::size_t len = line.size();
  std::string path = ServiceLogPath();
  // The log names every job's user and command: administrators only.
  int fd = platform::OpenAdminFile(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) {
    platform::MakeDirs(std::string(platform::FolderPart(path)));
    fd = platform::OpenAdminFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return;
  }
  // One write per line: O_APPEND keeps concurrent lines whole.
  ssize_t rc = ::write(fd, line.data(), len);
  (void)rc;
  ::close(fd);
}

}  // namespace opsvc
