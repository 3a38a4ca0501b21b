// Run changes and job submission: the job-throw record of a run, the runs
// due in a minute, moving, cancelling and running one run now, left-over
// runs and the backlog job.
#include <cstdio>
#include <cstring>

#include "libs/TAVO/tavo.h"
#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/service_log.h"

namespace tvss {
namespace {

// The callers pair these ids with a fixed event type: submitted with 4, failed with 1, left over
// with 2.
constexpr std::uint32_t kNoticeSubmitted = 0x60000899;
constexpr std::uint32_t kNoticeFailed = 0xE000089A;
constexpr std::uint32_t kNoticeLeftOver = 0xA000089B;

// The order is date, time, title; a failure notice appends the result code as a fourth text, and
// the failure traces take the first two by index. The date is not padded but the time is:
// "2026/1/5", "08:05".
std::vector<std::string> NoticeTexts(const tvtime& t, const std::string& title) {
  char date[32], time[16];
  std::snprintf(date, sizeof date, "%d/%d/%d", t.year_, t.month_, t.day_);
  std::snprintf(time, sizeof time, "%02d:%02d", t.hour_ & 0xFF, t.minute_ & 0xFF);
  return {date, time, title};
}

// Without a throw function the result is an error code, so callers handle the run as they would a
// refused job.
std::uint32_t Throw(const TvssRunServices& svc, const std::uint8_t* record, std::uint32_t* job_no) {
  if (svc.throw_job == nullptr) return TAVO_E_PARAMETER;
  return svc.throw_job(".", record, job_no);
}

void Notice(const TvssRunServices& svc, std::uint16_t type, std::uint32_t id, std::vector<std::string> texts) {
  if (svc.reporter != nullptr) svc.reporter->Report(type, id, nullptr, 0, texts);
}

}  // namespace

// The schedule part comes from R, not from the entry's own rules, so a moved run goes out with the
// rule stored in it. The record must hold kThrowRecordSize bytes; it is cleared first, so fields
// not set here stay 0.
void CTvssScheduleEntry::BuildThrowRecord(const CTvssSchedule& R, std::uint8_t* record) const {
  std::memset(record, 0, kThrowRecordSize);
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  r->dwSize = kThrowRecordSize;
  r->dwStartOrigin = (R.flags & kRuleStartPriority) ? 2 : 1;
  FillThrowRecord(record);
  if (R.Repeats()) {
    r->dwRepeatInterval = R.repeat_interval;
    if (R.RepeatKind() == kRuleRepeatCount) {
      r->dwRepeatLimit = R.repeat_word;
    } else {
      // Here repeat_word packs the end time as hour, minute and second, one byte each from bit 16
      // down: 0x00021E00 is 02:30:00.
      tvtime e = R.exec_time;
      e.SetTime(int((R.repeat_word >> 16) & 0xFF), int((R.repeat_word >> 8) & 0xFF), int(R.repeat_word & 0xFF));
      // An end earlier than the start belongs to the next day: a start at 22:00 with an end at
      // 02:30 runs past midnight. An end equal to the start stays on the same day.
      if (e.CompareTime(R.exec_time) < 0) e.AddDays(1);
      r->dwRepeatEndTime = std::uint32_t(e.ToTimeT());
    }
    r->dwNoWatch = (R.flags & kRuleWatchAll) ? 0 : 1;
  }
  r->dwThrowFlags = ((alert_flags & kAlertStart) ? 0x1 : 0) | ((alert_flags & kAlertStartError) ? 0x2 : 0) |
                    ((alert_flags & kAlertEnd) ? 0x4 : 0);
  std::size_t names = exclusive.size() + adj_exclusive.size();
  if (names == 0) return;
  r->dwExclusive = 1;
  std::uint32_t k = 0;
  for (const auto* list : {&exclusive, &adj_exclusive})
    for (const auto& n : *list) {
      // At most ten names go into the record, the entry's own before the adjacent ones. The break
      // leaves only the inner loop, but k stays at 10, so the second list then stops at its first
      // name.
      if (k >= 10) break;
      // A name is cut to 32 bytes, and its terminator then lands at index 32.
      std::size_t len = n.size() < 32 ? n.size() : 32;
      std::memcpy(r->szExclusive[k], n.data(), len);
      r->szExclusive[k][len] = '\0';
      ++k;
    }
  r->dwExclusiveCount = k;
}

// Plans the rules first so that runs due this minute are in the list, then throws the open ones.
// The return is 0 even when a throw fails; the outcome is kept in each run's flags.
std::uint32_t CTvssScheduleEntry::SubmitDueRuns(const tvtime& m, bool notify_ok, bool notify_fail,
                                                const TvssRunServices& svc) {
  for (std::uint32_t n = 1; n <= rules.size(); ++n) (void)PlanSchedule(m, n);
  // Runs are matched to the whole minute: a call at 10:15:42 takes the run of 10:15:00. Earlier
  // runs are passed over, not caught up, and the first later one ends the walk, which relies on
  // the list being in time order.
  tvtime c = m;
  c.second_ = 0;
  std::uint8_t record[kThrowRecordSize];
  for (auto& run : runs) {
    if (run.RunTime() > c) break;
    if (run.RunTime() != c || !run.IsOpen() || (run.flags & kRunCancelled)) continue;
    BuildThrowRecord(run.rule, record);
    std::uint32_t job_no = 0;
    // The callback gets the run while it is still open, before the throw, and again once the
    // outcome flag is set.
    if (svc.made != nullptr) svc.made(svc.made_context, number_, run);  // under way
    std::uint32_t rc = Throw(svc, record, &job_no);
    if (rc == 0) {
      run.flags |= kRunSubmitted;
      run.job_no = job_no;
      if (svc.made != nullptr) svc.made(svc.made_context, number_, run);
      if (notify_ok) Notice(svc, 4, kNoticeSubmitted, NoticeTexts(run.RunTime(), title));
      if (svc.trace) svc.trace->Trace(5, "投入[ENTRYNO=%d] JOBNO=%u USER=%s\r\n", number_, job_no, user.c_str());
    } else {
      // A failed run is not tried again; it is always written to the trace
      // with its code so that no missed run goes unrecorded.
      run.flags |= kRunFailed;
      if (svc.made != nullptr) svc.made(svc.made_context, number_, run);
      auto texts = NoticeTexts(run.RunTime(), title);
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", rc);
      texts.push_back(code);
      if (notify_fail) Notice(svc, 1, kNoticeFailed, texts);
      if (svc.trace)
        svc.trace->Trace(1, "投入失敗[ENTRYNO=%d][%s %s] (0x%08X)\r\n", number_, texts[0].c_str(), texts[1].c_str(),
                         rc);
    }
  }
  return 0;
}

// Moves the run at t of rule n by storing a change and planning the rule again. An unknown rule
// gives 2. A run on the same date with either of the two lowest flag bits set turns the answer
// into 9, but the change is still made.
std::uint32_t CTvssScheduleEntry::ChangeRun(const tvtime& now, const tvtime& t, std::uint32_t n,
                                            const CTvssSchedule& rule, bool check) {
  if (Rule(n) == nullptr) return 2;
  std::uint32_t answer = 0;
  for (const auto& r : runs)
    if ((r.flags & 3) && r.RunTime().CompareDate(t) == 0) answer = 9;
  tvtime s = t;
  auto ch = FindChangeByRunTime(t, n);
  if (ch != changes.end()) {
    // A change stays tied to the originally planned time. If a run moved from 10:00 to 11:00 is
    // changed again, the 11:00 change is replaced by one whose source is still 10:00, so changes
    // never chain. The time is copied before the erase removes the element.
    s = ch->source_time;
    changes.Erase(ch);
  }
  CTvssSchedulePoint change(s, n, rule, kRunMoved | (check ? kRunPowerCheck : 0));
  if (std::uint32_t rc = AddChange(change)) return rc;
  auto old = FindRunAt(t, n);
  if (old != runs.end()) runs.Erase(old);
  // An entry waiting for deletion gets no new runs planned.
  if (!deletion_reserved) (void)PlanSchedule(now, n);
  return answer;
}

// Unlike ChangeRun, the 9 here is a refusal that leaves the entry untouched, and it needs a run at
// exactly t, not just on the same date.
std::uint32_t CTvssScheduleEntry::CancelRun(const tvtime& now, const tvtime& t, std::uint32_t n) {
  if (Rule(n) == nullptr) return 2;
  for (const auto& r : runs)
    if ((r.flags & 3) && r.RunTime() == t) return 9;
  tvtime s = t;
  auto ch = FindChangeByRunTime(t, n);
  if (ch != changes.end()) {
    s = ch->source_time;
    changes.Erase(ch);
  }
  // Cancelling a moved run cancels its original occurrence, since s is the source time; the change
  // carries an empty rule because nothing will be thrown.
  CTvssSchedulePoint change(s, n, CTvssSchedule(), kRunCancelled);
  if (std::uint32_t rc = AddChange(change)) return rc;
  auto old = FindRunAt(t, n);
  if (old != runs.end()) runs.Erase(old);
  if (!deletion_reserved) (void)PlanSchedule(now, n);
  return 0;
}

// The throw result is told through outcome: 0 when no throw was tried, 1 submitted, 2 failed. The
// return value covers only the entry's own checks and lists, so a failed throw can still return 0.
std::uint32_t CTvssScheduleEntry::RunNow(const tvtime& now, const tvtime& t, std::uint32_t n, const CTvssSchedule& rule,
                                         int* outcome, bool notify_ok, bool notify_fail, const TvssRunServices& svc) {
  if (outcome) *outcome = 0;
  if (Rule(n) == nullptr) return 2;
  std::uint32_t answer = 0;
  for (const auto& r : runs)
    if ((r.flags & 3) && r.RunTime().CompareDate(t) == 0) answer = 9;
  tvtime s = t;
  auto ch = FindChangeByRunTime(t, n);
  if (ch != changes.end()) {
    s = ch->source_time;
    changes.Erase(ch);
  }
  CTvssSchedulePoint change(s, n, rule, kRunNow);
  if (std::uint32_t rc = AddChange(change)) return rc;
  std::uint8_t record[kThrowRecordSize];
  BuildThrowRecord(change.rule, record);
  // The outcome flag and job number go into this copy, which is added to the run list.
  CTvssSchedulePoint done = change;
  std::uint32_t rc = Throw(svc, record, &done.job_no);
  auto texts = NoticeTexts(done.RunTime(), title);
  if (rc == 0) {
    done.flags |= kRunSubmitted;
    if (outcome) *outcome = 1;
    if (notify_ok) Notice(svc, 4, kNoticeSubmitted, texts);
  } else {
    done.flags |= kRunFailed;
    if (outcome) *outcome = 2;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", rc);
    texts.push_back(code);
    if (notify_fail) Notice(svc, 1, kNoticeFailed, texts);
    if (svc.trace)
      svc.trace->Trace(1, "即時投入失敗[ENTRYNO=%d][%s %s] (0x%08X)\r\n", number_, texts[0].c_str(), texts[1].c_str(),
                       rc);
  }
  // An error from AddRun replaces an earlier 9, and by then the throw has already been made.
  if (std::uint32_t add = AddRun(done)) answer = add;
  auto old = FindRunAt(t, n);
  if (old != runs.end()) runs.Erase(old);
  if (!deletion_reserved) (void)PlanSchedule(now, n);
  return answer;
}

// Needs a non-null svc.trace, which the caller checks. From r it steps through the rule's later
// occurrences before now; the search for listed runs starts at later, the element after r.
void CTvssScheduleEntry::TraceMissed(const TvssRunServices& svc, const CTvssSchedulePoint& r, const tvtime& now,
                                     RunList::const_iterator later) const {
  const char* const kMissed =
      "未投入[ENTRYNO=%d][%s] 投入時刻にジョブピッチャが動作しなかった(停止中/中断中/時刻変更)\r\n";
  svc.trace->Trace(1, kMissed, number_, r.RunTime().Text().c_str());
  constexpr int kMostLines = 1000;
  int lines = 0, more = 0;
  tvtime last;
  tvtime u = r.RunTime();
  // The walk ends when a candidate does not advance in time, and the guard bounds it in any case.
  for (int guard = 0; guard < 100000; ++guard) {
    CTvssSchedulePoint next;
    if (!FindCandidate(u, r.source_rule, tvtime(), next) || !(next.RunTime() > u)) break;
    u = next.RunTime();
    if (!(u < now)) break;
    bool listed = false;  // a run in the list is written down when its own turn comes
    for (auto j = later; j != runs.end() && !listed; ++j) listed = j->RunTime() == u && j->source_rule == r.source_rule;
    if (listed) continue;
    // With 1,500 unlisted later occurrences, 1,000 get their own line and the closing line counts
    // the other 500 and names the last.
    if (lines < kMostLines) {
      svc.trace->Trace(1, kMissed, number_, u.Text().c_str());
      ++lines;
    } else {
      ++more;
      last = u;
    }
  }
  if (more > 0) svc.trace->Trace(1, "未投入[ENTRYNO=%d] ほか%d回 (最後は%s)\r\n", number_, more, last.Text().c_str());
}

// Tracing and reporting are marked separately, so a pass with report false can write the trace
// lines and a later pass with report true still gives the notices.
void CTvssScheduleEntry::CheckLeftOvers(const tvtime& now, const TvssRunServices& svc, bool report) {
  bool found = false;
  for (auto it = runs.begin(); it != runs.end(); ++it) {
    auto& r = *it;
    if (!(r.RunTime() < now) || !r.IsOpen() || (r.flags & kRunCancelled)) continue;
    if (svc.trace != nullptr && !(r.flags & kRunMissTraced)) {
      // Every run that was not made is written down once, with its reason:
      // this one, and the later runs of its rule up to now that were never
      // planned because no pitcher ran (a suspension or a stop of days).
      TraceMissed(svc, r, now, std::next(it));
      r.flags |= kRunMissTraced;
    }
    if (!report || (r.flags & kRunReported)) continue;
    found = true;
    if (alert_flags & kAlertLeftOver) {
      Notice(svc, 2, kNoticeLeftOver, NoticeTexts(r.RunTime(), title));
      tvtime u = r.RunTime();
      for (int guard = 0; guard < 10000 && u < now; ++guard) {
        CTvssSchedulePoint next;
        if (!FindCandidate(u, r.source_rule, tvtime(), next)) break;
        u = next.RunTime();
        if (!(u < now)) break;
        bool listed = false;
        for (auto j = std::next(it); j != runs.end(); ++j)
          if (j->RunTime() == u && j->source_rule == r.source_rule) listed = true;
        if (!listed) Notice(svc, 2, kNoticeLeftOver, NoticeTexts(u, title));
      }
    }
    // Set even when the left-over alert is off, so the run does not start the backlog job again on
    // a later pass.
    r.flags |= kRunReported;
  }
  // One job per pass, however many runs were found.
  if (found && (alert_flags & kAlertBacklogJob)) (void)SubmitBacklogJob(svc);
}

// Handles runs whose time lies from up_since to awaiting, both ends included, and returns how
// many. It has to come before CheckLeftOvers, which would otherwise trace these runs with the
// other reason and set the mark that excludes them here.
int CTvssScheduleEntry::ReportCutShort(const tvtime& now, const TvssRunServices& svc, bool report, std::time_t up_since,
                                       std::time_t awaiting) {
  int count = 0;
  for (auto& r : runs) {
    if (!(r.RunTime() < now) || !r.IsOpen() || (r.flags & (kRunCancelled | kRunReported | kRunMissTraced))) continue;
    const std::time_t t = r.RunTime().ToTimeT();
    if (t < up_since || t > awaiting) continue;
    if (svc.trace != nullptr)
      svc.trace->Trace(1, "未投入[ENTRYNO=%d][%s] 投入時刻の後ジョブピッチャが投入する前にサービスが終了した\r\n",
                       number_, r.RunTime().Text().c_str());
    r.flags |= kRunMissTraced;
    ++count;
    // The left-over check of the same pass gives this run's notice when the
    // settings ask for one; otherwise it is given here, once.
    if (report && (alert_flags & kAlertLeftOver)) continue;
    Notice(svc, 2, kNoticeLeftOver, NoticeTexts(r.RunTime(), title));
    // With report true the run stays unmarked, so CheckLeftOvers still finds it and can start the
    // backlog job.
    if (!report) r.flags |= kRunReported;
  }
  return count;
}

// The record is filled from backlog_job alone, without the entry's repeat or exclusive settings.
// An empty path means no such job is configured.
std::uint32_t CTvssScheduleEntry::SubmitBacklogJob(const TvssRunServices& svc) {
  if (backlog_job.path.empty()) return 0;
  std::uint8_t record[kThrowRecordSize];
  std::memset(record, 0, sizeof record);
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  r->dwSize = kThrowRecordSize;
  r->dwStartOrigin = 1;
  backlog_job.FillThrowRecord(record);
  std::uint32_t job_no = 0;
  std::uint32_t rc = Throw(svc, record, &job_no);
  // The outcome is not kept, but a failure is written down.
  if (rc != 0 && svc.trace) svc.trace->Trace(1, "積み残し時投入ジョブ投入失敗[ENTRYNO=%d] (0x%08X)\r\n", number_, rc);
  return 0;
}

}  // namespace tvss
