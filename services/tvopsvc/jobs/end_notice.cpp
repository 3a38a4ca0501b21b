#include "services/tvopsvc/jobs/end_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "libs/common/records/job_record.h"
#include "libs/common/records/status_message.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/jobs/job_manager.h"

namespace opsvc {

namespace {

std::string TimeOfDay(DWORD t) {
  if (t == 0) return {};
  std::time_t tt = t;
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  return Fmt("%02d:%02d  ", tm.tm_hour, tm.tm_min);
}

}  // namespace

void JobManager::SendJobEndMessage(DWORD kind, WORD flags, DWORD job_no, DWORD start_time, const char* business,
                                   const char* user, const char* machine, DWORD exit_code) {
  using namespace common;
  // Most notices report nothing: the texts are made only for a report.
  auto job = [job_no] { return Fmt("%010ld", static_cast<long>(job_no)); };
  auto code = [exit_code] { return Fmt("%08x", exit_code); };
  switch (kind) {
    case TAVO_MAILID_CREATE:
      if ((flags & kJobFlagScheduled) && (flags & kJobFlagReportStart))
        links_.ReportEvent(kEventInformation, 0x60000708, {job(), business ? business : "", TimeOfDay(start_time)});
      break;
    case TAVO_MAILID_FINISH:
    case TAVO_MAILID_TERM: {
      tagTAV_LOGINFO rec;
      if (!Find(job_no, &rec)) {
        // Already ended by an earlier notice of the same end (reported
        // then), or a job this service does not hold.
        Trace(Fmt("[SendJobEndMessage] 終了通知のジョブなし(jobno=%u)", job_no));
        return;
      }
      WORD f = rec.JobFlags;
      bool report = (f & kJobFlagScheduled) && (f & kJobFlagReportEnd);
      bool message = (f & (kJobFlagMessageMachine | kJobFlagMessageUser)) != 0;
      if (!report && !message) break;
      std::string biz(FieldText(rec.BusinessName));
      if (report)
        links_.ReportEvent(kEventInformation, kind == TAVO_MAILID_FINISH ? 0x60000709 : 0x6000070A,
                           {job(), biz, TimeOfDay(rec.EndTime ? rec.EndTime : std::time(nullptr)), code()});
      if (message)
        ShowEndMessage(kind, f, job_no, biz.c_str(), std::string(FieldText(rec.UserName)).c_str(),
                       std::string(FieldText(rec.SubmitMachine)).c_str(), exit_code);
      break;
    }
    case TAVO_MAILID_ERROR:
      if ((flags & kJobFlagScheduled) && (flags & kJobFlagReportStartError))
        links_.ReportEvent(kEventError, 0xE000070B, {job(), business ? business : "", TimeOfDay(start_time), code()});
      if (flags & (kJobFlagMessageMachine | kJobFlagMessageUser))
        ShowEndMessage(kind, flags, job_no, business, user, machine, exit_code);
      break;
    default: break;
  }
}

bool JobManager::ShowEndMessage(DWORD kind, WORD flags, DWORD job_no, const char* business, const char* user,
                                const char* machine, DWORD exit_code) {
  using namespace common;
  const char* end = kind == TAVO_MAILID_FINISH  ? "終了"
                    : kind == TAVO_MAILID_TERM  ? "強制終了"
                    : kind == TAVO_MAILID_ERROR ? "起動エラー"
                                                : "";
  std::string u = user ? user : "";
  // The message's lines are its own: a line feed or another control of the
  // submitter's business name is shown (^J), before the text is composed,
  // so that the name cannot add lines to the event-log entry or the notice.
  std::string text =
      Fmt("ユーザ %sが投入した業務が終了しました。\nジョブ番号:%s\n業務名    :%s\n終了状態  :%s\n終了コード:%s",
          platform::TerminalSafe(u).c_str(), Fmt("%010ld", static_cast<long>(job_no)).c_str(),
          platform::TerminalSafe(business ? business : "").c_str(), end, Fmt("%08x", exit_code).c_str());
  // With the machine form every session of the submitting machine gets the
  // message; sessions of another machine are reached only through its
  // event log, which is where this message is reported as well.
  bool machine_form = (flags & kJobFlagMessageMachine) != 0;
  std::string target = machine_form ? std::string(machine ? machine : "") : u;
  links_.ReportEvent(kEventInformation, kEventEndMessage, {target, text});
  if (machine_form && !target.empty() && !links_.IsOwnName(target)) {
    // Another machine's sessions: through its hostd, on the notice
    // sender's thread, so that a machine that does not answer never holds
    // up the notices of the jobs.
    SendRemoteNotice(target, text);
    return true;
  }
  std::vector<std::string> ttys;
  if (machine_form) ttys = UserTerminals("");
  else if (!u.empty()) ttys = UserTerminals(u);
  return WriteToTerminals(ttys, text) > 0;
}

}  // namespace opsvc

namespace opsvc {

void JobManager::SendRemoteNotice(const std::string& machine, const std::string& text) {
  {
    std::lock_guard g(notice_lock_);
    if (notices_.size() >= 256) {
      Trace(Fmt("[ShowEndMessage] 終了通知を破棄 (マシン=%s)", machine.c_str()));
      return;
    }
    notices_.emplace_back(machine, text);
    if (!notice_sender_.joinable()) notice_sender_ = std::jthread([this](std::stop_token st) { NoticeSender(st); });
  }
  notice_cv_.notify_one();
}

void JobManager::NoticeSender(std::stop_token stop) {
  while (true) {
    std::pair<std::string, std::string> n;
    {
      std::unique_lock g(notice_lock_);
      notice_cv_.wait(g, stop, [this] { return !notices_.empty(); });
      if (stop.stop_requested()) return;
      n = std::move(notices_.front());
      notices_.pop_front();
    }
    int reached = 0;
    DWORD r = platform::SendMachineNotice(n.first, n.second, &reached);
    Trace(Fmt("[ShowEndMessage] マシン%sへの終了通知 (ret=%u, 端末数=%d)", n.first.c_str(), r, reached));
  }
}

}  // namespace opsvc
