// tvwaituntil: waits until a time of day, ending at once with 70 when the
// time has just passed (within /T:) and with 71 when the /L: time-out runs
// out first.
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/common/command.h"
#include "commands/common/usage.h"
#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/text/text.h"

namespace {

// Status 50 goes both into the printed message and, through ProcessExitStatus, into the exit code;
// 70 and 71 are returned without any output.
constexpr std::uint32_t kCommandLineError = 50;
constexpr int kJustPassed = 70;
constexpr int kTimedOut = 71;
constexpr unsigned long kMaxMinutes = 1439;
// Nine digits give at most 999999999, which fits even a 32-bit unsigned long, so the sscanf in
// Minutes cannot overflow.
constexpr std::size_t kMaxOptionText = 9;

const char* const kUsage[] = {
    "指定時刻まで待ちます\r\n",
    "使い方：tvwaituntil [オプション] HH:MM\r\n",
    "　オプション\r\n",
    "　　[/t:経過判別時間(分)]　　　経過したと判断してよい時間を指定します\r\n",
    "　　　　　　　　　　　　　　　 起動時に指定時刻より経過していた場合、\r\n",
    "　　　　　　　　　　　　　　　 終了コードは70になります\r\n",
    "　　[/l:タイムアウト時間(分)]　タイムアウト時間を指定します\r\n",
    "　　　　　　　　　　　　　　　 タイムアウトした場合、終了コードは71になります\r\n",
    "　　HH:MM     時間待ちしたい時刻を24時間形式で指定します\r\n",
};

// After a successful Parse, hour is 0 to 24 and minute 0 to 60. The defaults stand for 00:00.
struct Request {
  unsigned long hour = 0;
  unsigned long minute = 0;
  bool tolerance_given = false;
  unsigned long tolerance = 0;  // minutes
  bool timeout_given = false;
  unsigned long timeout = 0;  // minutes
};

// Minutes of a /T: or /L: value: 1 to 1439, decimal, at most 9 characters.
bool Minutes(const char* text, unsigned long* out) {
  if (std::strlen(text) > kMaxOptionText) return false;
  // sscanf alone would accept leading blanks or a sign. An empty value ends here too.
  if (*text < '0' || *text > '9') return false;
  unsigned long v = 0;
  if (std::sscanf(text, "%lu", &v) != 1 || v < 1 || v > kMaxMinutes) return false;
  *out = v;
  return true;
}

bool Parse(int argc, char** argv, Request* r) {
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    // Options are matched first because the time test below refuses a word that does not begin
    // with a digit. A repeated option replaces the earlier value.
    if (platform::StartsWithNoCase(w, "/T:")) {
      if (!Minutes(w + 3, &r->tolerance)) return false;
      r->tolerance_given = true;
      continue;
    }
    if (platform::StartsWithNoCase(w, "/L:")) {
      if (!Minutes(w + 3, &r->timeout)) return false;
      r->timeout_given = true;
      continue;
    }
    if (std::strchr(w, ':') == nullptr || *w < '0' || *w > '9') return false;
    unsigned long h = 0, m = 0;
    // One converted number is enough: "10:" leaves m at 0.
    if (std::sscanf(w, "%lu:%lu", &h, &m) < 1 || h > 24 || m > 60) return false;
    r->hour = h;
    r->minute = m;
    return true;  // later words are not looked at
  }
  return true;  // no time word: 00:00
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (tvcmd::ShowUsageIfAsked(argc, argv, kUsage)) return 0;
  uint32_t detail = 0;
  Request req;
  // No words at all is an error, but options alone pass Parse and wait for 00:00.
  if (argc < 2 || !Parse(argc, argv, &req)) {
    CmdPrintCodeMessage(kCommandLineError, 0, TVC_STD_OUTPUT_HANDLE, &detail);
    return tvcmd::ProcessExitStatus(kCommandLineError);
  }

  time_t now = ::time(nullptr);
  // Tolerance and time-out both count from the start of the current minute, not from the second of
  // the launch.
  time_t base = now - now % 60;
  struct tm local;
  ::localtime_r(&base, &local);
  // The current minute counts as passed: at 10:00:30, 10:00 has passed. Hour 24 is exempt, as it
  // lies at the coming midnight.
  bool passed = req.hour != 24 && (static_cast<unsigned long>(local.tm_hour) > req.hour ||
                                   (static_cast<unsigned long>(local.tm_hour) == req.hour &&
                                    static_cast<unsigned long>(local.tm_min) >= req.minute));
  struct tm want = local;
  want.tm_hour = static_cast<int>(req.hour);
  want.tm_min = static_cast<int>(req.minute);
  want.tm_sec = 0;
  // With -1 mktime works out itself whether summer time applies to the wanted time.
  want.tm_isdst = -1;
  time_t target = ::mktime(&want);  // 24:00 and hh:60 roll over here
  if (passed) {
    // The limit is inclusive. At 10:05 for 10:00 the difference is 300 seconds, so /T:5 ends with
    // 70 and /T:4 goes on to wait.
    if (req.tolerance_given && base - target <= static_cast<time_t>(req.tolerance) * 60) {
      return kJustPassed;
    }
    target += 86400;
  }
  for (;;) {
    now = ::time(nullptr);
    // The time-out is tested before the target, so 71 wins when both are reached in the same
    // round.
    if (req.timeout_given && now - base >= static_cast<time_t>(req.timeout) * 60) return kTimedOut;
    if (now >= target) return 0;
    tvcmd::SleepMs(1000);
  }
}
