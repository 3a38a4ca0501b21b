/*
 * Converts the registration sheet's form to and from the entry the service stores, and checks it
 * before a registration. The pack and unpack functions are pairs for rules and for jobs, and
 * SheetFromRow and RowFromSheet combine them for a whole entry. Form texts are UTF-8 and entry
 * texts CP932, with the change made in these functions. ValidateSheet packs the form itself to ask
 * the schedule engine for run days, and on success may move the form's start date, so the row to
 * send has to be packed after it.
 */
#include "gui/tvplanner/core/sheet_form.h"

#include <algorithm>

#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/core/spot_change.h"
#include "platform/text/text.h"

namespace planner {

common::TVSS_SCHRULE PackRule(const SheetRule& r) {
  common::TVSS_SCHRULE w{};
  w.number = r.number != 0 ? r.number : 1;
  switch (r.kind) {
    case 0: w.date = 0; break;
    case 1:
      w.flags |= tvcsv::kRuleWeekly;
      // The week mask goes above the weekday: first and third Monday is 0x5 << 16 | 1, or 0x50001.
      w.date = (r.weeks & 0x1F) << 16 | std::uint32_t(r.weekday);
      break;
    case 2: w.date = std::uint32_t(r.day); break;
    case 3: w.date = std::uint32_t(r.month) << 8 | std::uint32_t(r.day); break;
    case 4: w.date = PackDate(r.year, r.month, r.day); break;
    default: w.date = 99; break;
  }
  // Daily and weekly rules carry no offset, so one left in the form from another kind does not
  // reach the entry.
  if (r.kind != 0 && r.kind != 1) {
    w.offset = std::uint32_t(r.offset);
    if (r.backwards) w.flags |= tvcsv::kRuleBackwards;
    if (r.working_days) w.flags |= tvcsv::kRuleWorkingDays;
  }
  w.time = std::uint32_t(r.hour) << 16 | std::uint32_t(r.minute) << 8;
  const std::uint32_t every = std::uint32_t(r.every_h * 3600 + r.every_m * 60 + r.every_s);
  // An interval of zero means no repetition, and then the count, end time and repetition flags of
  // the form are all left out. One hour and 30 minutes gives 5400 seconds.
  if (every != 0) {
    w.interval = every;
    // The repeat field holds either a packed end time or a plain number of runs, and only the flag
    // set beside it tells a reader which.
    if (r.until) {
      w.flags |= tvcsv::kRuleUntil;
      w.repeat = std::uint32_t(r.end_h) << 16 | std::uint32_t(r.end_m) << 8 | std::uint32_t(r.end_s);
    } else {
      w.flags |= tvcsv::kRuleCount;
      w.repeat = std::uint32_t(r.count);
    }
    if (r.watch_all) w.flags |= tvcsv::kRuleWatchAll;
    if (r.time_priority) w.flags |= 0x2000;
  }
  return w;
}

// Days and months are not zero-padded here, so the 5th reads "毎月5日" where ColumnText gives
// "毎月05日". Only the one-date form is padded.
RuleTexts RuleListTexts(const SheetRule& r) {
  static const char* const kDays[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};
  RuleTexts t;
  char b[64];
  if (r.kind == 1) {
    std::string weeks;
    for (int k = 0; k < 5; ++k)
      if (r.weeks & (1u << k)) weeks += std::to_string(k + 1) + ",";
    // Every week number is added with a comma, so the last one is removed; with no week set there
    // is nothing to remove.
    if (!weeks.empty()) weeks.pop_back();
    t.date = ((r.weeks & 0x1F) == 0x1F ? std::string("毎週") : "第" + weeks) + " " + kDays[r.weekday % 7];
  } else {
    switch (r.kind) {
      case 0: t.date = "毎日   "; break;
      case 5: t.date = "毎月月末"; break;
      case 2: std::snprintf(b, sizeof b, "毎月%d日", r.day), t.date = b; break;
      case 3: std::snprintf(b, sizeof b, "毎年%d月%d日", r.month, r.day), t.date = b; break;
      default: std::snprintf(b, sizeof b, "%04d/%02d/%02d", r.year, r.month, r.day), t.date = b; break;
    }
    // Daily rules and single dates show no offset, although PackRule does store one for a single
    // date. A working-day rule shows its suffix even with offset 0.
    if (r.kind != 0 && r.kind != 4 && (r.working_days || r.offset != 0)) {
      std::snprintf(b, sizeof b, "(%c%d%s)", r.backwards ? '-' : '+', r.offset, r.working_days ? "稼" : "日");
      t.date += b;
    }
  }
  std::snprintf(b, sizeof b, "%02d:%02d", r.hour, r.minute);
  t.time = b;
  if (r.every_h == 0 && r.every_m == 0 && r.every_s == 0) {
    t.repeat = "なし";
  } else {
    std::snprintf(b, sizeof b, "%02d:%02d:%02d毎", r.every_h, r.every_m, r.every_s);
    t.repeat = b;
  }
  return t;
}

bool RuleCrossesMidnight(const SheetRule& r) {
  SpotRun run;
  run.interval = std::uint32_t(r.every_h * 3600 + r.every_m * 60 + r.every_s);
  run.until = r.until;
  run.end = std::uint32_t(r.end_h) << 16 | std::uint32_t(r.end_m) << 8 | std::uint32_t(r.end_s);
  // A negative count is raised to 0 first, since the cast to unsigned would turn -1 into more than
  // four thousand million runs.
  run.count = std::uint32_t(std::max(0, r.count));
  // The start is given in seconds after midnight, so 23:30 is passed as 84600.
  return RepeatsCrossMidnight(run, r.hour * 3600 + r.minute * 60);
}

SheetRule UnpackRule(const common::TVSS_SCHRULE& w) {
  SheetRule r;
  r.number = w.number;
  // The kind has to be known before the date word is split, because a weekly rule lays it out as
  // week mask and weekday instead of year, month and day. A month end leaves 99 in day, which
  // PackRule does not read for that kind.
  r.kind = RuleKind(w);
  if (r.kind == 1) {
    r.weeks = (w.date >> 16) & 0x1F;
    r.weekday = int(w.date & 0xFFFF);
  } else {
    r.year = int(w.date >> 16);
    r.month = int((w.date >> 8) & 0xFF);
    r.day = int(w.date & 0xFF);
  }
  r.offset = int(w.offset);
  r.backwards = w.flags & tvcsv::kRuleBackwards;
  r.working_days = w.flags & tvcsv::kRuleWorkingDays;
  r.hour = int((w.time >> 16) & 0xFF);
  r.minute = int((w.time >> 8) & 0xFF);
  if (w.interval != 0) {
    r.every_h = int(w.interval / 3600);
    // Splits the seconds again: 5400 gives 1 hour, 30 minutes and 0 seconds.
    r.every_m = int(w.interval / 60 % 60);
    r.every_s = int(w.interval % 60);
    // Only the count flag is looked at, so a repeating rule with neither flag is read as running
    // until an end time.
    r.until = !(w.flags & tvcsv::kRuleCount);
    if (r.until) {
      r.end_h = int((w.repeat >> 16) & 0xFF);
      r.end_m = int((w.repeat >> 8) & 0xFF);
      r.end_s = int(w.repeat & 0xFF);
    } else {
      r.count = int(w.repeat);
    }
    r.watch_all = w.flags & tvcsv::kRuleWatchAll;
    r.time_priority = w.flags & 0x2000;
  }
  return r;
}

namespace {

tvcsv::CsvJob PackJob(const SheetJob& j) {
  tvcsv::CsvJob c;
  c.title = Cp932(j.title);
  c.path = Cp932(j.path);
  c.parameters = Cp932(j.parameters);
  c.directory = Cp932(j.directory);
  c.queue = Cp932(j.queue);
  // The output file is stored only while output is watched, so its name is lost from the entry
  // once watching is turned off.
  c.output = j.watch_output ? Cp932(j.output) : std::string();
  // Bit 0x1000 is the reverse of append: it is set when the output is not appended to. Priority 2
  // with watched output and no append gives 0x1102.
  c.flags = std::uint32_t(j.priority & 3) | (j.watch_output ? 0x100u : 0u) | (j.append ? 0u : 0x1000u);
  // The timeout is stored in minutes, so 1 hour 30 becomes 90; UnpackJob divides it again.
  c.timeout = std::uint32_t(j.timeout_h * 60 + j.timeout_m);
  c.start_mode = std::uint16_t(j.start_mode);
  return c;
}

SheetJob UnpackJob(const tvcsv::CsvJob& c) {
  SheetJob j;
  j.title = Utf8(c.title);
  j.path = Utf8(c.path);
  j.parameters = Utf8(c.parameters);
  j.directory = Utf8(c.directory);
  j.queue = Utf8(c.queue);
  j.output = Utf8(c.output);
  j.priority = int(c.flags & 3);
  j.watch_output = c.flags & 0x100;
  j.append = !(c.flags & 0x1000);
  j.timeout_h = int(c.timeout / 60);
  j.timeout_m = int(c.timeout % 60);
  j.start_mode = c.start_mode;
  return j;
}

}  // namespace

SheetForm NewSheet(std::uint16_t current_calendar) {
  SheetForm f;
  // No rule: a sheet whose schedule was never given is refused at 登録
  // rather than registered as a daily run at midnight.
  f.calendars = {current_calendar};
  return f;
}

SheetForm SheetFromRow(const tvcsv::ScheduleRow& row, SheetMode mode) {
  SheetForm f;
  f.mode = mode;
  f.entry = std::uint16_t(row.number);
  for (const auto& w : row.rules) f.rules.push_back(UnpackRule(w));
  f.begin = row.begin;
  f.end = row.end;
  f.shift = int(row.flags & tvcsv::kEntryShiftMask);
  f.shift_once = row.flags & tvcsv::kEntryShiftOnce;
  f.calendars_or = row.flags & tvcsv::kEntryCalendarOr;
  f.calendars = row.calendars;
  f.job = UnpackJob(row.job);
  for (const auto& n : row.names) f.names.push_back(Utf8(n));
  // The missed-job bit is kept apart as missed_job, and RowFromSheet puts it back. The rest of the
  // notice word passes through unchanged.
  f.notice = row.notice & ~tvcsv::kNoticeMissedJob;
  f.missed_job = row.notice & tvcsv::kNoticeMissedJob;
  if (f.missed_job) f.missed = UnpackJob(row.missed);
  return f;
}

// The flags are built afresh from the form's shift and calendar settings, so other flags of a row
// once loaded by SheetFromRow are not carried over. The user and machine are not filled in either,
// as the form has no place for them.
tvcsv::ScheduleRow RowFromSheet(const SheetForm& f) {
  tvcsv::ScheduleRow r;
  r.number = f.entry;
  std::uint32_t n = 1;
  for (const auto& rule : f.rules) {
    common::TVSS_SCHRULE w = PackRule(rule);
    // A rule that already has a number keeps it; a new one takes its position counted from 1, so
    // numbers 7 and 0 become 7 and 2. This replaces the 1 that PackRule gives to any unnumbered
    // rule.
    w.number = rule.number != 0 ? rule.number : n;
    ++n;
    r.rules.push_back(w);
  }
  r.begin = f.begin;
  r.end = f.end;
  r.flags = std::uint32_t(f.shift & 3) | (f.shift_once ? tvcsv::kEntryShiftOnce : 0u) |
            (f.calendars_or ? tvcsv::kEntryCalendarOr : 0u);
  r.calendars = f.calendars;
  r.job = PackJob(f.job);
  for (const auto& name : f.names) r.names.push_back(Cp932(name));
  r.notice = f.notice | (f.missed_job ? tvcsv::kNoticeMissedJob : 0u);
  if (f.missed_job) r.missed = PackJob(f.missed);
  return r;
}

std::vector<std::uint16_t> SheetCalendars(const SheetForm& f, std::uint16_t current) {
  // Only a lone 0 is replaced; a 0 among several calendars is sent as it stands.
  if (f.calendars.size() == 1 && f.calendars[0] == 0) return {current};
  return f.calendars;
}

namespace {

using tvss::tvtime;

// The first run of rule n of the entry at or after from, within the
// period: false when there is none.
bool FirstRun(const tvss::CTvssScheduleEntry& e, std::uint32_t n, tvtime from, tvtime* at) {
  if (!e.begin_time.IsZero() && from < e.begin_time) from = e.begin_time;
  // Starting one second early lets a run exactly at from be found.
  from.AddSeconds(-1);
  tvss::CTvssSchedulePoint run;
  if (!e.FindCandidate(from, n, tvtime(), run)) return false;
  const tvtime& t = run.RunTime();
  // A run at the very end of the period still counts. On failure at is left untouched.
  if (t >= tvss::Horizon() || (!e.end_time.IsZero() && t > e.end_time)) return false;
  *at = t;
  return true;
}

}  // namespace

int ValidateSheet(SheetForm& f, const std::vector<tvcsv::CalendarFile>& calendars, std::time_t now,
                  const Notify& notify) {
  // Returns the user's answer. Without a notify callback it is false, so question 602 then counts
  // as No and the sheet is rejected.
  auto say = [&](int number, Kind kind = Kind::Warning) {
    Notice n;
    n.number = number;
    n.kind = kind;
    return notify ? notify(n) : false;
  };
  // The comma shows the notice first and then returns kRejected, whatever the answer to the notice
  // was.
  if (f.job.path.empty()) return say(53), kRejected;
  if (f.missed_job && (f.notice & tvcsv::kNoticeMissed) && f.missed.path.empty()) return say(47), kRejected;
  if (f.rules.empty()) return say(55), kRejected;
  // A reversed period is refused only when both dates are set, since 0 means that side is open.
  if (f.end != 0 && f.begin != 0 && f.end < f.begin) return say(f.rules.size() == 1 ? 55 : 49), kRejected;
  tvtime today;
  today.SetNow(now);
  today.SetTime(0, 0, 0);
  tvtime soon;
  soon.SetNow(now + 300);
  const tvss::CTvssScheduleEntry e = EngineEntry(RowFromSheet(f), calendars);
  tvtime tomorrow = today;
  // From midnight, 26 hours reach into the next day even if this one has 25 hours because of a
  // clock change; the time is then cut back to midnight.
  tomorrow.AddSeconds(26 * 3600);
  tomorrow.SetTime(0, 0, 0);
  // Each rule's first date: the period's start as entered, today for a
  // rule that runs today (without a period end), tomorrow for one whose
  // run today is too soon and the user agrees to start tomorrow. The
  // period then starts at the earliest of them, so it only ever moves to
  // tomorrow and never past a day the rules run on.
  const std::uint32_t entered = f.begin;
  std::uint32_t first_date = entered, earliest = entered;
  bool any = false;
  for (std::uint32_t n = 1; n <= f.rules.size(); ++n) {
    const SheetRule& rule = f.rules[n - 1];
    tvtime first;
    // The search starts at midnight, not at now, so a run whose time has already passed today is
    // found too and then falls under the too-soon test.
    if (!FirstRun(e, n, today, &first)) return say(f.rules.size() == 1 ? 55 : 49), kRejected;
    const bool runs_today = first.CompareDate(today) == 0;
    const int at = rule.hour * 60 + rule.minute, limit = soon.hour_ * 60 + soon.minute_;
    const bool soon_today = soon.CompareDate(today) == 0;
    // Too soon: today's run before now + 5 minutes, or, within five
    // minutes of midnight, a run just after midnight.
    const bool too_soon = runs_today && (soon_today ? at < limit : (rule.hour == 0 && rule.minute < 5 && at < limit));
    if (too_soon) {
      tvtime later;
      // The user is asked only if the rule has a run from tomorrow on; otherwise moving the start
      // would leave it without any.
      if (!FirstRun(e, n, tomorrow, &later)) return say(56), kRejected;
      if (!say(602, Kind::Question)) return kRejected;
      first_date = tomorrow.DateWord();
    } else if (runs_today) {
      first_date = f.end == 0 ? today.DateWord() : entered;
    }
    if (!any || first_date < earliest) earliest = first_date;
    any = true;
  }
  // Written only after every rule has passed, so a rejected sheet keeps the period the user
  // entered.
  f.begin = earliest;
  return 0;
}

// A name already typed is kept, and so is an empty one while there is no path.
void DefaultBusinessName(SheetJob* job) {
  if (!job->title.empty() || job->path.empty()) return;
  std::string base =
      job->path.substr(job->path.find_last_of("\\/") == std::string::npos ? 0 : job->path.find_last_of("\\/") + 1);
  if (const std::size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  // The cut is made on the CP932 form because the limit counts bytes there: 32 bytes hold 16
  // two-byte characters, which would take more in UTF-8.
  job->title = Utf8(std::string(platform::CutToBytes(Cp932(base), 32)));
}

void ApplyJobReference(SheetJob* job, const std::string& chosen) {
  job->path = chosen;
  const std::size_t sep = chosen.find_last_of("\\/");
  std::string folder = sep == std::string::npos ? std::string() : chosen.substr(0, sep + 1);
  // "C:\jobs\" loses its last separator, while "C:\" has just three characters and keeps it. A
  // choice without a separator gives an empty folder.
  if (folder.size() > 3) folder.pop_back();
  job->directory = folder;
  // Has to follow the assignment of path, from which the default name is taken.
  DefaultBusinessName(job);
}

}  // namespace planner
