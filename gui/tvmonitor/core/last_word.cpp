/*
 * Leaves a final trace record and a line on standard error when the process ends. InstallLastWords
 * must run first: it stores the trace path and builds a complete record for each signal, which
 * OnEndingSignal only dates and writes. Uncaught exceptions go through OnTerminate to SayLastWord,
 * which may allocate and call the shower. All of them share g_spoken, so the first to speak is the
 * only one, and NoteNormalEnd stays silent after it.
 */
#include "gui/tvmonitor/core/last_word.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>

#include "gui/tvmonitor/core/trace_log.h"
#include "platform/base/unique_fd.h"

namespace monitor {
namespace {

// g_prepared has one entry per signal here, at the same index. A signal added here also needs a
// case in SignalName, or its text just says "signal".
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT,  SIGQUIT, SIGSEGV, SIGBUS,
                                  SIGFPE,  SIGILL, SIGABRT, SIGXCPU, SIGXFSZ};
constexpr std::size_t kRecordMax = 1024;

// Fixed arrays, so that the handler needs no allocation. Longer texts are cut to the array when
// they are prepared.
struct Prepared {
  int signo = 0;
  char record[kRecordMax] = {};
  std::size_t record_len = 0;
  std::size_t date_at = 0;  // where the date line's digits begin
  char said[256] = {};      // the line for standard error
  std::size_t said_len = 0;
};

Prepared g_prepared[std::size(kEndingSignals)];
char g_trace_path[4096] = {};
long g_utc_offset = 0;  // seconds east of UTC when the handlers were installed
void (*g_show)(const std::string&) = nullptr;
// exchange lets one caller through, even when a signal interrupts SayLastWord halfway.
std::atomic<bool> g_spoken{false};

const char* SignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
  }
  return "signal";
}

// Builds strings, so it is called while preparing and not from the handler. Signal 15 gives
// "tvmonitor ends on signal 15 (SIGTERM)".
std::string SignalWhy(int signo) {
  return "tvmonitor ends on signal " + std::to_string(signo) + " (" + SignalName(signo) + ")";
}

// Opens the trace to add a record, as the trace itself does: never through
// a link, only a plain file of this user. Safe in a signal handler.
platform::UniqueFd OpenForLastWord() {
  if (g_trace_path[0] == '\0') return platform::UniqueFd();
  // O_NONBLOCK keeps the open from waiting if the path is a pipe.
  platform::UniqueFd fd(
      ::open(g_trace_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.ok()) return fd;
  struct stat st {};
  // The check is made on the open descriptor, so the file examined is the file written. A second
  // hard link also rules it out.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return platform::UniqueFd();
  return fd;
}

// A short write goes on with the rest; an error gives up, as there is nowhere left to report it.
void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Overwrites two digits in place without a terminator, so the record keeps its length.
void Put2(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

// The local time (at the offset the handlers were installed with) into the
// prepared date line: days to a civil date by arithmetic alone, as a signal
// handler may not call localtime.
void FillDate(char* date, std::time_t now) {
  long long t = static_cast<long long>(now) + g_utc_offset;
  long long days = t / 86400, secs = t % 86400;
  // Division rounds toward zero, so a time before 1970 borrows a day: -1 becomes day -1, second
  // 86399.
  if (secs < 0) secs += 86400, --days;
  // Counts from 1 March of year 0, so that a leap day is the last day of its year. For 1970-01-01
  // days is 719468, era 4, doe 135080, yoe 369 and doy 306; mp 10 then gives day 1, month 1, and
  // the year goes from 1969 to 1970.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  // "YYYY-MM-DD                 Time:        HH:MM:SS"
  Put2(date, static_cast<int>(y / 100));
  Put2(date + 2, static_cast<int>(y % 100));
  Put2(date + 5, m);
  Put2(date + 8, d);
  // Skips the ten date characters and the fixed text up to the clock; this must match the layout
  // FormatTraceRecord produces.
  char* time = date + 10 + std::strlen("                 Time:        ");
  Put2(time, static_cast<int>(secs / 3600));
  Put2(time + 3, static_cast<int>(secs / 60 % 60));
  Put2(time + 6, static_cast<int>(secs % 60));
}

// The signal is blocked while its handler runs, so the raise at the end takes effect on return and
// the parent sees the real signal as the cause.
void OnEndingSignal(int signo) {
  const int saved = errno;
  // A handler that cannot finish (the trace on a hung disk) still ends.
  ::alarm(5);
  if (!g_spoken.exchange(true)) {
    for (Prepared& p : g_prepared) {
      if (p.signo != signo) continue;
      if (p.date_at != 0) FillDate(p.record + p.date_at, std::time(nullptr));
      if (const platform::UniqueFd fd = OpenForLastWord(); fd.ok()) WriteAll(fd.get(), p.record, p.record_len);
      WriteAll(STDERR_FILENO, p.said, p.said_len);
    }
  }
  errno = saved;
  // The program then ends as the signal ends it.
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

// Rethrowing is the way to reach the exception's text; one not derived from std::exception keeps
// the general sentence.
void OnTerminate() {
  std::string why = "tvmonitor ends on an exception nobody caught";
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      why += std::string(": ") + x.what();
    } catch (...) {
    }
  }
  SayLastWord(why);
  ::signal(SIGABRT, SIG_DFL);
  // SIGABRT is back at its default by now, so the abort does not enter OnEndingSignal.
  std::abort();
}

std::tm LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void WriteRecord(const std::string& record) {
  if (const platform::UniqueFd fd = OpenForLastWord(); fd.ok()) WriteAll(fd.get(), record.data(), record.size());
}

}  // namespace

std::string SignalRecordText(int signo, const std::tm& at) {
  return FormatTraceRecord(TraceType::Error, static_cast<std::uint32_t>(signo), nullptr, 0, SignalWhy(signo), at);
}

void InstallLastWords(const std::string& trace_path, void (*show)(const std::string& why)) {
  std::strncpy(g_trace_path, trace_path.c_str(), sizeof g_trace_path - 1);
  g_show = show;
  const std::tm now = LocalNow();
  g_utc_offset = now.tm_gmtoff;
  // Each record is complete before its handler is installed, so a signal arriving at once finds it
  // ready.
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    Prepared& p = g_prepared[i];
    p.signo = kEndingSignals[i];
    const std::string record = SignalRecordText(p.signo, now);
    p.record_len = std::min(record.size(), sizeof p.record);
    std::memcpy(p.record, record.data(), p.record_len);
    const auto date = record.find("Date:        ");
    // 0 stands for no date line; the handler then leaves the record's installation time.
    p.date_at = date == std::string::npos ? 0 : date + std::strlen("Date:        ");
    const std::string said = SignalWhy(p.signo) + "\n";
    p.said_len = std::min(said.size(), sizeof p.said);
    std::memcpy(p.said, said.data(), p.said_len);
    struct sigaction sa {};
    sa.sa_handler = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    // The default action returns on entry, so a handler that faults with the same signal is not
    // entered again.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(p.signo, &sa, nullptr);
  }
  // A lost pipe is an error of the write that met it, never a silent end.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(OnTerminate);
}

void SayLastWord(const std::string& why) {
  if (g_spoken.exchange(true)) return;
  WriteRecord(FormatTraceRecord(TraceType::Error, 0, nullptr, 0, why, LocalNow()));
  const std::string line = why + "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
  // Comes last, so the reason is already written if the shower blocks or fails.
  if (g_show != nullptr) g_show(why);
}

void NoteNormalEnd(int exit_code) {
  // Only reads the flag, so a signal arriving after this record can still speak.
  if (g_spoken.load()) return;
  WriteRecord(FormatTraceRecord(TraceType::Information, static_cast<std::uint32_t>(exit_code), nullptr, 0,
                                "tvmonitor ends (exit code " + std::to_string(exit_code) + ")", LocalNow()));
}

}  // namespace monitor
