// The outside power-control library: KlvWriteCalendarFile writes the
// machine's power schedule as the schedule engine reads it, 16-byte records
// "YYMMDDhhmm" + 'F' (machine off) or 'N' (machine on) + five blanks.
//
// The power schedule is the text file POWERSCH.TXT beside the library, one
// period a line: "YYYY/MM/DD hh:mm YYYY/MM/DD hh:mm" (off, then on); other
// lines are skipped.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool Record(int y, int mo, int d, int h, int mi, char kind, std::string* out) {
  if (y < 2000 || y > 2099) return false;
  char rec[17];
  std::snprintf(rec, sizeof rec, "%02d%02d%02d%02d%02d%c     ", y % 100, mo, d, h, mi, kind);
  out->append(rec, 16);
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KlvWriteCalendarFile(const char* path) {
  if (path == nullptr) return 0;
  std::ifstream in(OwnFolder() + "/POWERSCH.TXT");
  std::string data, line;
  while (std::getline(in, line)) {
    int y1, m1, d1, h1, n1, y2, m2, d2, h2, n2;
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d %d/%d/%d %d:%d", &y1, &m1, &d1, &h1, &n1, &y2, &m2, &d2, &h2, &n2) != 10) continue;
    std::string pair;
    if (Record(y1, m1, d1, h1, n1, 'F', &pair) && Record(y2, m2, d2, h2, n2, 'N', &pair)) data += pair;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
  ok = ::close(fd) == 0 && ok;
  return ok ? 1 : 0;
}
