/*
 * Decides whether the installed product is recent enough: CheckInstalledVersion reads
 * CurrentVersion from the registry, compares it with the required version and can report a failure
 * to the event log. The comparison also obeys a process-wide switch that reduces versions below
 * "07.10" to their major number.
 */
#include "services/tvopsvc/service/version.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/registry/registry.h"
#include "services/tvopsvc/service/report.h"

namespace opsvc {

namespace {

std::atomic<bool> g_major_only{false};

// Stops at the first non-digit, so "7a" gives 7, and soon after one million, which keeps the int
// from overflowing.
int Major(std::string_view s, std::size_t dot) {
  int v = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) break;
    v = v * 10 + (s[i] - '0');
    if (v > 1000000) break;
  }
  return v;
}

}  // namespace

void SetMajorOnlyVersionCompare(bool on) { g_major_only = on; }
bool MajorOnlyVersionCompare() { return g_major_only; }

bool CompareVersionString(std::string_view installed, std::string_view required) {
  std::size_t a = 0;
  while (a < installed.size() && std::isalnum(static_cast<unsigned char>(installed[a]))) ++a;
  std::size_t b = 0;
  while (b < required.size() && std::isdigit(static_cast<unsigned char>(required[b]))) ++b;
  if (a == 0 || a >= installed.size() || installed[a] != '.') return false;
  if (b == 0 || b >= required.size() || required[b] != '.') return false;
  // A comparison of text, not numbers, so it relies on two-digit majors. From "07.10" on, an
  // installed version meets each well-formed requirement that is itself "07.10" or later: "07.10"
  // passes for "07.20" but "07.20" fails for "07.00".
  if (installed < std::string_view("07.10")) {
    int im = Major(installed, a), rm = Major(required, b);
    if (g_major_only) return im >= rm;
    if (im < rm) return false;
    if (a + 1 >= installed.size() || !std::isdigit(static_cast<unsigned char>(installed[a + 1]))) return false;
    if (b + 1 >= required.size() || !std::isdigit(static_cast<unsigned char>(required[b + 1]))) return false;
    if (im != rm) return true;
    // Only the first minor digit counts: "06.05" against "06.10" compares '0' with '1' and fails.
    return installed[a + 1] >= required[b + 1];
  }
  return required >= std::string_view("07.10");
}

bool CheckProductVersion(const std::string& product_key, std::string* version) {
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, product_key) != 0) return false;
  char buf[80];
  DWORD size = sizeof buf;
  DWORD type = 0;
  if (key.QueryValue("CurrentVersion", &type, buf, &size) != 0) return false;
  if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) return false;
  // The stored size can include the terminator, which would upset the comparison, so trailing NULs
  // are cut.
  std::string v(buf, size);
  while (!v.empty() && v.back() == '\0') v.pop_back();
  *version = v;
  return true;
}

bool CheckInstalledVersion(int report, const std::string& product_key, std::string_view required,
                           const std::string& product_name, const std::string& event_source) {
  std::string installed;
  if (CheckProductVersion(product_key, &installed) && CompareVersionString(installed, required)) {
    return true;
  }
  // A report that cannot be written goes to stderr; the result is false either way.
  if (report == 1 && !ReportEventDirect(event_source, kEventError, 0xE0000640, {kDisplayName, "O600", product_name})) {
    std::fputs("could not report event\n", stderr);
  }
  return false;
}

}  // namespace opsvc
