// The stored model of the schedule engine: holiday rules and calendars, the
// job of an entry, schedule rules, planned runs and schedule entries, with
// their stream layouts (little-endian, no gaps) and text dumps.
//
//   calendar: u16 number, string name, u16 flags, u32 c, c x (u32 years,
//             u32 flags, u32 date)
//   job:      string title, path, parameters, directory, queue; u32 flags;
//             string output file; u32 time-out; u16 execution type; string
//             machine, user
//   rule (52): u32 number, u32 flags, time type (16), execution time (16),
//             u32 offset, u32 repeat interval, u32 repeat count or end
//   run (80): u32 flags, source time (16), u32 source rule, rule (52),
//             u32 job number
//   entry:    u16 number, u32 r, r rules, begin (16), end (16), u32 flags,
//             u32 c, c x u16 calendars, job, u32 x, x names, u32 y, y names,
//             u32 alert flags, backlog job, u8 deletion reserved, u32 changes
//             count, changes, u32 run count, runs
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "libs/common/records/schedule_records.h"
#include "libs/plancommon/containers.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/tvtime.h"

namespace tvss {

// ---- Holiday rules and calendars --------------------------------------------

inline constexpr std::uint32_t kHolWeekday = 0x1;
inline constexpr std::uint32_t kHolNational = 0x10;
inline constexpr std::uint32_t kHolRelease = 0x20;
inline constexpr std::uint16_t kCalNationalRest = 0x1;
inline constexpr std::uint16_t kCalSubstituteRest = 0x2;

struct STvssHoliday {
  std::uint32_t years = 0;  // first year << 16 | last year; 0 no bound
  std::uint32_t flags = 0;
  std::uint32_t date = 0;               // year << 16 | month << 8 | day, or week bits << 16 | weekday
  bool Matches(const tvtime& d) const;  // d with weekday and week computed
  bool operator==(const STvssHoliday& o) const = default;
};

class CTvssHoliday : public STvssHoliday {
 public:
  CTvssHoliday() = default;
  CTvssHoliday(const STvssHoliday& s) : STvssHoliday(s) {}
  static CTvssHoliday Date(int year, int month, int day, std::uint32_t flags, int first = 0, int last = 0);
  static CTvssHoliday Weekday(std::uint32_t week_bits, int weekday, std::uint32_t flags, int first = 0, int last = 0);
  virtual ~CTvssHoliday() = default;
};

class CTvssCalendar : public tvfentry {
 public:
  void Clear() override;
  bool IsRestDay(const tvtime& d) const;
  void NextWorkingDay(tvtime& d) const;
  void PreviousWorkingDay(tvtime& d) const;
  void WriteTo(tvfstream& s) const;
  void ReadFrom(tvfstream& s);
  std::string Dump() const;

  std::string name;  // at most 15 bytes
  std::uint16_t flags = 0;
  tvarray<CTvssHoliday> rules;
  // Most holiday rules read from a stream (MaxNumHolPerEntry's cap).
  static constexpr std::uint32_t kMaxRules = 400;
};

// ---- Job -------------------------------------------------------------------

inline constexpr std::uint32_t kJobWatchOutput = 0x100;
inline constexpr std::uint32_t kJobOverwrite = 0x1000;

class CTvssJob {
 public:
  CTvssJob() = default;
  CTvssJob(std::string machine_name, std::string user_name)
      : machine(std::move(machine_name)), user(std::move(user_name)) {}
  virtual ~CTvssJob() = default;
  void Reset();
  void WriteJob(tvfstream& s) const;
  void ReadJob(tvfstream& s);
  // Fills the job fields of a 1840-byte job-throw record.
  void FillThrowRecord(std::uint8_t* record) const;
  std::string DumpJob() const;
  bool operator==(const CTvssJob& o) const = default;

  std::string title, path, parameters, directory, queue;
  std::uint32_t flags = 2;  // bits 0-1 priority
  std::string output_file;
  std::uint32_t timeout = 0;
  std::uint16_t exec_type = 0;
  std::string machine, user;
};

// ---- Rules and runs ----------------------------------------------------------

inline constexpr std::uint32_t kRuleWeekday = 0x1;
inline constexpr std::uint32_t kRuleWorkingDays = 0x10;
inline constexpr std::uint32_t kRuleBackwards = 0x20;
inline constexpr std::uint32_t kRuleRepeatCount = 0x100;
inline constexpr std::uint32_t kRuleRepeatEnd = 0x200;
inline constexpr std::uint32_t kRuleWatchAll = 0x1000;
inline constexpr std::uint32_t kRuleStartPriority = 0x2000;

// Selectors of the time type.
inline constexpr int kSelFixed = 0;
inline constexpr int kSelEvery = 1;
inline constexpr int kSelLast = 2;

class CTvssScheduleEntry;

class CTvssSchedule {
 public:
  CTvssSchedule() = default;
  explicit CTvssSchedule(const tvtime& exec) : exec_time(exec) {}
  virtual ~CTvssSchedule() = default;
  bool operator==(const CTvssSchedule& o) const;
  // Rules with an offset have their runs computed over the source dates,
  // each moved by the offset as a whole.
  bool ExactOffset() const { return offset > 0; }
  bool Repeats() const { return (flags & (kRuleRepeatCount | kRuleRepeatEnd)) != 0; }
  std::uint32_t RepeatKind() const { return flags & 0x300; }
  void RepeatByCount(std::uint32_t interval, std::uint32_t count, bool watch_all);
  void RepeatUntil(std::uint32_t interval, int hour, int minute, int second, bool watch_all);

  // Next-run computation of one rule.
  bool NextOccurrence(const tvtime& from, tvtime& result, const CTvssScheduleEntry* entry) const;
  bool Matches(const tvtime& t) const;
  void MoveByOffset(tvtime& c, const CTvssScheduleEntry* entry) const;

  void WriteTo(tvfstream& s) const;
  void ReadFrom(tvfstream& s);
  std::string Dump() const;

  std::uint32_t number = 0;
  std::uint32_t flags = 0;
  tvtime time_type;
  tvtime exec_time;
  std::int32_t offset = 0;
  std::uint32_t repeat_interval = 0;
  std::uint32_t repeat_word = 0;
};

inline constexpr std::uint32_t kRunSubmitted = 0x1;
inline constexpr std::uint32_t kRunFailed = 0x2;
inline constexpr std::uint32_t kRunMoved = 0x100;
inline constexpr std::uint32_t kRunNow = 0x200;
inline constexpr std::uint32_t kRunCancelled = 0x400;
inline constexpr std::uint32_t kRunShiftNext = 0x800;
inline constexpr std::uint32_t kRunShiftPrev = 0x1000;
inline constexpr std::uint32_t kRunOnRestDay = 0x2000;
inline constexpr std::uint32_t kRunPowerCheck = 0x10000;
inline constexpr std::uint32_t kRunReported = 0x80000000;

class CTvssSchedulePoint {
 public:
  CTvssSchedulePoint() = default;
  CTvssSchedulePoint(const tvtime& source, std::uint32_t rule_no, const CTvssSchedule& r, std::uint32_t f)
      : flags(f), source_time(source), source_rule(rule_no), rule(r) {}
  virtual ~CTvssSchedulePoint() = default;
  void ResetToNone();
  bool IsNone() const { return rule.exec_time >= Horizon(); }
  bool IsOpen() const { return (flags & 3) == 0; }
  bool IsOverdueOpen(const tvtime& t) const { return !rule.exec_time.IsZero() && rule.exec_time < t && IsOpen(); }
  const tvtime& RunTime() const { return rule.exec_time; }
  std::uint32_t Status() const { return flags & 3; }
  bool operator==(const CTvssSchedulePoint& o) const {
    return flags == o.flags && source_time == o.source_time && source_rule == o.source_rule && rule == o.rule;
  }
  void WriteTo(tvfstream& s) const;
  void ReadFrom(tvfstream& s);
  std::string Dump() const;

  std::uint32_t flags = 0;
  tvtime source_time;
  std::uint32_t source_rule = 0;
  CTvssSchedule rule;
  std::uint32_t job_no = 0;
};

// ---- Schedule entry ------------------------------------------------------------

inline constexpr std::uint32_t kEntryRestModeMask = 0x3;
inline constexpr std::uint32_t kEntrySubstituteOnce = 0x100;
using common::kEntryCalendarOr;  // a rest day when any calendar marks it
inline constexpr std::uint32_t kEntryPowerCheck = 0x100000;

inline constexpr std::uint32_t kAlertLeftOver = 0x4;
inline constexpr std::uint32_t kAlertStart = 0x8;
inline constexpr std::uint32_t kAlertStartError = 0x10;
inline constexpr std::uint32_t kAlertEnd = 0x20;
inline constexpr std::uint32_t kAlertBacklogJob = 0x1000000;

// Limits of the stored lists (the settings' caps).
inline constexpr std::uint32_t kMaxRulesPerEntry = 50;
inline constexpr std::uint32_t kMaxCalendarsPerEntry = 10;
inline constexpr std::uint32_t kMaxNamesPerEntry = 10;

// What the submissions of an entry call: the job thrower (TavoThrowJobJS's
// shape: server, 1840-byte record, job number out; 0 submitted) and the
// event-log notices. trace may be null.
class TvssEventReporter;
class TvssTraceLog;
struct TvssRunServices {
  std::uint32_t (*throw_job)(const char* server, const void* record, std::uint32_t* job_no) = nullptr;
  const TvssEventReporter* reporter = nullptr;
  TvssTraceLog* trace = nullptr;
  // Told of each due run just before its submission (the run still open)
  // and as soon as it is submitted or failed (the pitcher's journal), before
  // the entry is saved; may be null.
  void (*made)(void* context, std::uint16_t entry, const CTvssSchedulePoint& run) = nullptr;
  void* made_context = nullptr;
};

inline constexpr std::uint32_t kThrowRecordSize = 1840;
// Run flag kept on disk: the run's not being made was written to the trace.
inline constexpr std::uint32_t kRunMissTraced = 0x40000000;

class CTvssScheduleEntry : public tvfentry, public CTvssJob {
 public:
  CTvssScheduleEntry() { number_ = 0xFFFF; }
  void Clear() override;
  bool IsDeletable() const { return deletion_reserved && runs.empty(); }
  int RestMode() const { return int(flags & kEntryRestModeMask); }

  bool IsRestDay(const tvtime& d) const;
  void NextWorkingDay(tvtime& d) const;
  void PreviousWorkingDay(tvtime& d) const;

  void WriteTo(tvfstream& s) const;
  void ReadFrom(tvfstream& s);
  std::string Dump() const;

  // Next-run computation.
  using RunList = tvlist<CTvssSchedulePoint>;
  bool FindCandidate(const tvtime& after, std::uint32_t rule_no, const tvtime& floor, CTvssSchedulePoint& run) const;
  std::uint32_t PlanSchedule(const tvtime& after, std::uint32_t rule_no, CTvssSchedulePoint* out = nullptr);
  int PlanRuns(const tvtime& after, bool recompute);
  void NextRunTime(tvtime& t) const;
  std::uint32_t AddRun(const CTvssSchedulePoint& run);
  std::uint32_t AddChange(const CTvssSchedulePoint& run);
  void PurgeOldRuns(const tvtime& t, int days);
  void ReserveDeletion(const tvtime& t);
  RunList::iterator FindChangeBySource(const tvtime& t, std::uint32_t n);
  RunList::iterator FindChangeByRunTime(const tvtime& t, std::uint32_t n);
  RunList::const_iterator FindEarliestChange(const tvtime& t, std::uint32_t n) const;
  RunList::iterator FindRunAt(const tvtime& t, std::uint32_t n);
  RunList::iterator FindNextOpenRun(const tvtime& t, std::uint32_t n);
  const CTvssSchedule* Rule(std::uint32_t n) const { return n >= 1 && n <= rules.size() ? &rules[n - 1] : nullptr; }
  // Run changes and job submission.
  std::uint32_t SubmitDueRuns(const tvtime& minute, bool notify_ok, bool notify_fail, const TvssRunServices& svc);
  std::uint32_t ChangeRun(const tvtime& now, const tvtime& t, std::uint32_t n, const CTvssSchedule& rule, bool check);
  std::uint32_t CancelRun(const tvtime& now, const tvtime& t, std::uint32_t n);
  std::uint32_t RunNow(const tvtime& now, const tvtime& t, std::uint32_t n, const CTvssSchedule& rule, int* outcome,
                       bool notify_ok, bool notify_fail, const TvssRunServices& svc);
  void CheckLeftOvers(const tvtime& now, const TvssRunServices& svc, bool report);
  // At a start after the service ended without a stop: the open runs before
  // now that fell due while it ran (from up_since to awaiting, seconds since
  // 1970) but that its pitcher never submitted are written to the trace and
  // to the event log as not made, whatever the alert settings. `report` as
  // for CheckLeftOvers in the same pass, which then gives the notice and the
  // backlog job itself. The number of runs so written.
  int ReportCutShort(const tvtime& now, const TvssRunServices& svc, bool report, std::time_t up_since,
                     std::time_t awaiting);
  // Writes the run r, and the later runs of its rule before now that the
  // list does not hold (from later on), to the trace as not made.
  void TraceMissed(const TvssRunServices& svc, const CTvssSchedulePoint& r, const tvtime& now,
                   RunList::const_iterator later) const;
  std::uint32_t SubmitBacklogJob(const TvssRunServices& svc);
  void BuildThrowRecord(const CTvssSchedule& rule, std::uint8_t* record) const;
  // Most runs that one expansion of a rule produces at the same time.
  std::uint32_t max_same_time = 200;

  tvarray<CTvssSchedule> rules;
  tvtime begin_time;
  tvtime end_time;
  std::uint32_t flags = 0;
  tvarray<std::uint16_t> calendars;
  tvlist<std::string> exclusive;
  tvlist<std::string> adj_exclusive;
  std::uint32_t alert_flags = 0;
  CTvssJob backlog_job;
  bool deletion_reserved = false;
  tvlist<CTvssSchedulePoint> changes;
  tvlist<CTvssSchedulePoint> runs;
  // Copies of the named calendars; never stored.
  tvarray<CTvssCalendar> calendar_cache;
  // Where calendars missing from the cache are read (may be null), and
  // where a read failure other than a missing calendar is reported (may be
  // null).
  tventryfile<CTvssCalendar>* calendar_file = nullptr;
  const TvssEventReporter* calendar_reporter = nullptr;
};

}  // namespace tvss
