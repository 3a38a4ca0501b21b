/*
 * Builds a table of machine-stop periods from a fixed-record file and answers whether a given time
 * falls inside one. Refresh finds the power library through the registry, has it write the file
 * afresh and passes the path to ReadFile, which pairs off and on records and swaps in the new
 * table. IsInStopPeriod and LastOnTime then answer from that table alone, so without an earlier
 * successful read they report no stop period and a zero time.
 */
#include "services/tvplansvc/tvplanlib/power_calendar.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/error/error.h"
#include "platform/registry/registry.h"

namespace tvss {
namespace {

const tvtime kMarker(9999, 99, 99, 99, 99, 99);

// KELVOFF.DLL names the library file; here it is KELVOFF.so beside the
// power-control product, or libKELVOFF.so.
std::vector<std::string> LibraryFiles(const std::string& folder, std::string name) {
  // KELVOFF.DLL gives KELVOFF.so, then libKELVOFF.so; a name with another extension, such as
  // power.bin, is tried exactly as written.
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<std::string> out;
  if (ext == ".dll" || ext.empty()) {
    out.push_back(JoinPath(folder, stem + ".so"));
    out.push_back(JoinPath(folder, "lib" + stem + ".so"));
  } else {
    out.push_back(JoinPath(folder, name));
  }
  return out;
}

}  // namespace

// Needs ten readable characters at d; *t is untouched on failure, so callers must clear an old
// value themselves. "2501011800" gives 2025/01/01 18:00:00.
bool CTvssKlvCalendar::ParseStamp(const char* d, tvtime* t) {
  int v[5];
  for (int i = 0; i < 5; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(d[2 * i])) || !std::isdigit(static_cast<unsigned char>(d[2 * i + 1])))
      return false;
    v[i] = (d[2 * i] - '0') * 10 + (d[2 * i + 1] - '0');
  }
  // Two-digit years in the window 2000-2099, which holds today's dates.
  *t = tvtime();
  t->SetDate(2000 + v[0], v[1], v[2]);
  t->SetTime(v[3], v[4], 0);
  return true;
}

std::uint32_t CTvssKlvCalendar::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? platform::ERROR_FILE_NOT_FOUND : platform::ERROR_ACCESS_DENIED;
  std::vector<STvssKlvPeriod> table;
  std::uint32_t rc = 0;
  // off outlives the loop pass, so several N records after one F each make a period starting at
  // that same F.
  tvtime off, on;
  for (;;) {
    char rec[16];
    ssize_t n = ::read(fd, rec, sizeof rec);
    if (n < 0) {
      rc = platform::ERROR_READ_FAULT;
      break;
    }
    if (n < 16) break;  // a trailing part shorter than a record is ignored
    if (rec[10] == 'F') {
      // A bad F stamp clears the earlier off time; otherwise the next N would pair with the wrong
      // F.
      if (!ParseStamp(rec, &off)) off = tvtime();
    } else if (rec[10] == 'N') {
      if (ParseStamp(rec, &on) && !off.IsZero()) table.push_back({off, on});
    }
  }
  ::close(fd);
  // The marker lets periods_[k + 1] be read for the last real period, and size() leaves it out.
  table.push_back({kMarker, kMarker});
  periods_ = std::move(table);
  return rc;
}

std::uint32_t CTvssKlvCalendar::Refresh(const TvssParams& params, const std::string& data_folder) {
  std::string path = JoinPath(data_folder, "TVSSKLV.DAT");
  std::string name;
  if (params.ReadText("KLVDllName", &name) != 0 || name.empty()) name = "KELVOFF.DLL";
  platform::RegKey key;
  platform::DWORD rc = key.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORVEX/DWSR", platform::KEY_READ);
  if (rc == platform::ERROR_FILE_NOT_FOUND)
    rc = key.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORV/KLV", platform::KEY_READ);
  if (rc != 0) return rc;
  std::string folder;
  if ((rc = key.QueryValue("PathName", nullptr, &folder)) != 0) return rc;
  while (!folder.empty() && folder.back() == '\0') folder.pop_back();
  // The library is loaded from the product's folder only, never by search.
  void* lib = nullptr;
  for (const auto& file : LibraryFiles(folder, name))
    if ((lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
  if (lib == nullptr) return platform::ERROR_MOD_NOT_FOUND;
  using WriteFn = int (*)(const char*);
  auto write = reinterpret_cast<WriteFn>(::dlsym(lib, "KlvWriteCalendarFile"));
  if (write == nullptr) {
    ::dlclose(lib);
    return platform::ERROR_PROC_NOT_FOUND;
  }
  ::unlink(path.c_str());
  // The old file is gone by now, so a library that reports success without writing makes ReadFile
  // fail instead of reading stale periods.
  int ok = write(path.c_str());
  ::dlclose(lib);
  if (ok == 0) return platform::ERROR_GEN_FAILURE;
  return ReadFile(path);
}

bool CTvssKlvCalendar::IsInStopPeriod(const tvtime& t, std::size_t* remembered) const {
  std::size_t count = size();
  if (count == 0) return false;
  std::size_t k = remembered ? *remembered : 0;
  // The remembered index answers at once when t still lies between the same two off times. Periods
  // must be in ascending off order, here and for the halving.
  if (k < count && t >= periods_[k].off && t < periods_[k + 1].off) return periods_[k].Contains(t);
  if (k >= count) k = 0;
  // The last period whose off time is not after t, by halving.
  std::size_t lo = k, hi = count;  // periods_[hi] is the marker
  if (t < periods_[lo].off) lo = 0;
  while (hi - lo > 1) {
    std::size_t mid = (lo + hi) / 2;
    if (periods_[mid].off <= t) lo = mid;
    else hi = mid;
  }
  if (remembered) *remembered = lo;
  return periods_[lo].Contains(t);
}

// The last period in file order; StoreEntry uses its on time as the limit for checking runs.
tvtime CTvssKlvCalendar::LastOnTime() const { return size() == 0 ? tvtime() : periods_[size() - 1].on; }

}  // namespace tvss
