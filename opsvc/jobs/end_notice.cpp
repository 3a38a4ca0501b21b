/*
 * Reports a job's creation, end or failed start to the event log and, where the job's flags ask
 * for it, to login terminals. SendJobEndMessage picks the event by kind and flags and passes ends
 * and start errors on to ShowEndMessage. That builds the text, finds the terminals through
 * UserTerminals, writes to them with WriteToTerminals and then reports the same text as an event,
 * whether or not a terminal was reached.
 */
#include "opsvc/jobs/end_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "common/records/job_record.h"
#include "common/records/status_message.h"
#include "opsvc/jobs/format.h"
#include "opsvc/jobs/job_manager.h"
#include "platform/text/text.h"

namespace opsvc {

std::vector<std::string> UserTerminals(std::string_view user) {
  static std::mutex utmp_lock;  // the utmp walk keeps process-wide state
  std::lock_guard g(utmp_lock);
  std::vector<std::string> out;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // The utmpx fields are fixed arrays that need not end in a NUL, so strnlen bounds the copy.
    std::string name(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    if (!user.empty() && !platform::EqualsNoCase(name, user)) continue;
    std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    // The line becomes part of a path under /dev, so an empty or absolute one, or one holding
    // "..", is skipped.
    if (line.empty() || line.find("..") != std::string::npos || line.find('/') == 0) continue;
    std::string dev = "/dev/" + line;
    bool seen = false;
    // Several sessions entries can name one device; keeping it once avoids writing the message
    // twice there.
    for (auto& d : out) seen |= d == dev;
    if (!seen) out.push_back(dev);
  }
  endutxent();
  return out;
}

int WriteToTerminals(const std::vector<std::string>& terminals, std::string_view cp932_text) {
  std::string text = platform::Utf8FromCp932(cp932_text);
  std::string body = "\r\n";
  for (char c : text) {
    if (c == '\n') body += "\r\n";
    else body += c;
  }
  body += "\r\n";
  int reached = 0;
  for (const auto& dev : terminals) {
    // A terminal device only: never a file a session entry might name.
    int fd = ::open(dev.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A terminal that has gone or may not be opened is skipped, and the others still get the
    // message.
    if (fd < 0) continue;
    struct stat st{};
    // The checks run on the open descriptor, not the path, so they hold for the very object
    // written to.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd)) {
      // O_NONBLOCK keeps a stalled terminal from holding up the caller. A partial write still
      // counts as reached, and the rest is not retried.
      if (::write(fd, body.data(), body.size()) > 0) ++reached;
    }
    ::close(fd);
  }
  return reached;
}

namespace {

std::string TimeOfDay(DWORD t) {
  // Time 0 means no time is known and gives an empty string; 9:05 local time gives "09:05" and two
  // spaces.
  if (t == 0) return {};
  std::time_t tt = t;
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  return Fmt("%02d:%02d  ", tm.tm_hour, tm.tm_min);
}

}  // namespace

void JobManager::SendJobEndMessage(DWORD kind, WORD flags, DWORD job_no, DWORD start_time,
                                   const char* business, const char* user, const char* machine,
                                   DWORD exit_code) {
  using namespace common;
  // Zero-padded to ten digits: job 42 becomes "0000000042".
  std::string job = Fmt("%010ld", static_cast<long>(job_no));
  std::string code = Fmt("%08x", exit_code);
  switch (kind) {
    case TAVO_MAILID_CREATE:
      if ((flags & kJobFlagScheduled) && (flags & kJobFlagReportStart))
        links_.ReportEvent(kEventInformation, 0x60000708,
                           {job, business ? business : "", TimeOfDay(start_time)});
      break;
    case TAVO_MAILID_FINISH:
    case TAVO_MAILID_TERM: {
      tagTAV_LOGINFO rec;
      // An end is described from the job's stored record; the flags, names and start time passed
      // in are not used. A job that is not found is dropped without any event.
      if (!Find(job_no, &rec)) return;
      WORD f = rec.JobFlags;
      std::string biz(FieldText(rec.BusinessName));
      if ((f & kJobFlagScheduled) && (f & kJobFlagReportEnd))
        links_.ReportEvent(kEventInformation, kind == TAVO_MAILID_FINISH ? 0x60000709 : 0x6000070A,
                           {job, biz, TimeOfDay(rec.EndTime ? rec.EndTime : std::time(nullptr)), code});
      if (f & (kJobFlagMessageMachine | kJobFlagMessageUser))
        ShowEndMessage(kind, f, job_no, biz.c_str(), std::string(FieldText(rec.UserName)).c_str(),
                       std::string(FieldText(rec.SubmitMachine)).c_str(), exit_code);
      break;
    }
    // A start error relies on the caller's arguments alone, with no record lookup, so business may
    // be null here.
    case TAVO_MAILID_ERROR:
      if ((flags & kJobFlagScheduled) && (flags & kJobFlagReportStartError))
        links_.ReportEvent(kEventError, 0xE000070B,
                           {job, business ? business : "", TimeOfDay(start_time), code});
      if (flags & (kJobFlagMessageMachine | kJobFlagMessageUser))
        ShowEndMessage(kind, flags, job_no, business, user, machine, exit_code);
      break;
    default:
      break;
  }
}

bool JobManager::ShowEndMessage(DWORD kind, WORD flags, DWORD job_no, const char* business,
                                const char* user, const char* machine, DWORD exit_code) {
  using namespace common;
  const char* end = kind == TAVO_MAILID_FINISH  ? "終了"
                    : kind == TAVO_MAILID_TERM  ? "強制終了"
                    : kind == TAVO_MAILID_ERROR ? "起動エラー"
                                                : "";
  std::string u = user ? user : "";
  std::string text =
      Fmt("ユーザ %sが投入した業務が終了しました。\nジョブ番号:%s\n業務名    :%s\n終了状態  :%s\n終了コード:%s",
          u.c_str(), Fmt("%010ld", static_cast<long>(job_no)).c_str(), business ? business : "",
          end, Fmt("%08x", exit_code).c_str());
  // With the machine form every session of the submitting machine gets the
  // message; sessions of another machine are reached only through its
  // event log, which is where this message is reported as well.
  bool machine_form = (flags & kJobFlagMessageMachine) != 0;
  // The machine form wins when both message flags are set. The target also goes into the event as
  // its first string.
  std::string target = machine_form ? std::string(machine ? machine : "") : u;
  std::vector<std::string> ttys;
  if (machine_form) {
    // The empty user selects every session. If the machine is not this one, the list stays empty
    // and only the event is reported.
    if (links_.IsOwnName(target)) ttys = UserTerminals("");
  } else if (!u.empty()) {
    ttys = UserTerminals(u);
  }
  int reached = WriteToTerminals(ttys, text);
  links_.ReportEvent(kEventInformation, kEventEndMessage, {target, text});
  return reached > 0;
}

}  // namespace opsvc
