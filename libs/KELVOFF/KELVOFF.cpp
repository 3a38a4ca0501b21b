// The outside power-control library.
//
// - KlvWriteCalendarFile writes the machine's power schedule as the
//   schedule engine reads it, 16-byte records "YYMMDDhhmm" + 'F' (machine
//   off) or 'N' (machine on) + five blanks.
// - KlvPowerOff(flags) switches this machine off through its hostd (which
//   records the request in the machine root unless it runs the systemd
//   power action); flags as the system's exit call takes them (4: force).
//   Nonzero when hostd took the request; else 0 with errno set.
// - KlvGetPowerOnInfo(buffer of 10 bytes, byte 0 set to 1 by the caller)
//   tells how the machine was last switched on: 1 with bit 0 of byte 2 set
//   for a power-on by hand, clear for one of the schedule; 0 when it cannot
//   tell (no schedule).
//
// The power schedule is the text file POWERSCH.TXT beside the library, one
// period a line: "YYYY/MM/DD hh:mm YYYY/MM/DD hh:mm" (off, then on); other
// lines are skipped. A boot within kAutoWindow seconds after (or a little
// before) the "on" time of a period counts as the schedule's power-on.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/registry/registry.h"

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

constexpr long kAutoWindow = 600;
constexpr long kAutoLead = 120;

// One period of POWERSCH.TXT: the off and the on time, each as written.
struct Moment {
  int y, mo, d, h, mi;
};
struct Period {
  Moment off, on;
};

// The periods of the schedule, in the order of the file; lines that are no
// period are skipped.
std::vector<Period> ReadPowerSchedule() {
  std::vector<Period> out;
  std::ifstream in(OwnFolder() + "/POWERSCH.TXT");
  std::string line;
  while (std::getline(in, line)) {
    Period p{};
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d %d/%d/%d %d:%d", &p.off.y, &p.off.mo, &p.off.d, &p.off.h, &p.off.mi,
                    &p.on.y, &p.on.mo, &p.on.d, &p.on.h, &p.on.mi) == 10)
      out.push_back(p);
  }
  return out;
}

// The "on" times of the schedule, as local times.
std::vector<time_t> PowerOnTimes() {
  std::vector<time_t> out;
  for (const Period& p : ReadPowerSchedule()) {
    std::tm t{};
    t.tm_year = p.on.y - 1900;
    t.tm_mon = p.on.mo - 1;
    t.tm_mday = p.on.d;
    t.tm_hour = p.on.h;
    t.tm_min = p.on.mi;
    t.tm_isdst = -1;
    time_t v = std::mktime(&t);
    if (v != static_cast<time_t>(-1)) out.push_back(v);
  }
  return out;
}

// The system's boot time (btime of /proc/stat), 0 when unknown.
time_t BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return static_cast<time_t>(value);
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int KlvPowerOff(int flags) {
  int result = 0;
  {
    hostd::HostConnection conn;
    platform::DWORD e = conn.Open("localhost");
    if (e == 0) {
      hostd::BodyWriter body;
      body.U32((flags & 4) != 0 ? hostd::kPowerForce : 0).U32(0).Bytes("power-off by the power-control library");
      hostd::Frame reply;
      e = conn.Call(hostd::kOpPowerShutdown, body.str(), &reply);
      if (e == 0) e = reply.status;
    }
    result = e == 0 ? 1 : 0;
    if (e != 0) errno = e == platform::ERROR_PRIVILEGE_NOT_HELD ? EPERM : EIO;
  }
  // The library is loaded for one call: it keeps no registry connection.
  platform::ReleaseRegistryConnections();
  return result;
}

extern "C" __attribute__((visibility("default"))) int KlvGetPowerOnInfo(unsigned char* info) {
  if (info == nullptr || info[0] != 1) return 0;
  const time_t boot = BootTime();
  const std::vector<time_t> on = PowerOnTimes();
  if (boot == 0 || on.empty()) return 0;
  bool automatic = false;
  for (time_t t : on) {
    if (boot >= t - kAutoLead && boot <= t + kAutoWindow) automatic = true;
  }
  info[2] = static_cast<unsigned char>(automatic ? info[2] & ~1u : info[2] | 1u);
  return 1;
}

extern "C" __attribute__((visibility("default"))) int KlvWriteCalendarFile(const char* path) {
  if (path == nullptr) return 0;
  std::string data;
  for (const Period& p : ReadPowerSchedule()) {
    std::string pair;
    if (Record(p.off.y, p.off.mo, p.off.d, p.off.h, p.off.mi, 'F', &pair) &&
        Record(p.on.y, p.on.mo, p.on.d, p.on.h, p.on.mi, 'N', &pair))
      data += pair;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
  ok = ::close(fd) == 0 && ok;
  return ok ? 1 : 0;
}
