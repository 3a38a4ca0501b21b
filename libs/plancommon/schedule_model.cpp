/*
 * Holds the working parts of the schedule model: deciding whether a day is a rest day, stepping to
 * the nearest working day, and saving, loading and dumping calendars, jobs, rules, runs and
 * entries. A rest-day question goes from the entry to its calendars and from each calendar to its
 * holiday rules, and the answers are combined on the way back. The stream carries no field names,
 * so each writing method and its reading partner must handle the same fields in the same order.
 * The dumps are text for people and are not read back here.
 */
#include "libs/plancommon/schedule_model.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "libs/TAVO/tavo.h"
#include "libs/plancommon/service_log.h"

namespace tvss {
namespace {

const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* Wd(int w) { return w >= 0 && w < 7 ? kWeekdays[w] : "???"; }

// Cuts the text to N - 1 bytes and terminates it. Nothing is padded, so bytes after the terminator
// keep their former content.
template <std::size_t N>
void CopyField(char (&field)[N], const std::string& s) {
  std::size_t n = s.size() < N - 1 ? s.size() : N - 1;
  std::memcpy(field, s.data(), n);
  field[n] = '\0';
}

void ReadNames(tvfstream& s, tvlist<std::string>& names) {
  names.clear();
  std::uint32_t n = s.ReadCount(2);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string v;
    s.ReadString(v);
    names.Append(v);
  }
}

void WriteNames(tvfstream& s, const tvlist<std::string>& names) {
  s.WriteLong(std::uint32_t(names.size()));
  for (const auto& n : names) s.WriteString(n);
}

// Where the backward searches for a working day give up, as Horizon() is for the forward ones.
// Without a bound, a calendar in which every day rests would keep them looping.
const tvtime kLowBound(1994, 1, 1, 0, 0, 0);

}  // namespace

// ---- Holiday rules and calendars ------------------------------------------------

CTvssHoliday CTvssHoliday::Date(int year, int month, int day, std::uint32_t flags, int first, int last) {
  CTvssHoliday h;
  h.years = (std::uint32_t(first) << 16) | std::uint32_t(last & 0xFFFF);
  // The weekday flag is taken out because it decides how Matches reads the date word. That word
  // holds year, month and day from the top: 2024/1/1 becomes 0x07E80101, and a part left 0 stands
  // for any value.
  h.flags = flags & ~kHolWeekday;
  h.date = (std::uint32_t(year) << 16) | (std::uint32_t(month & 0xFF) << 8) | std::uint32_t(day & 0xFF);
  return h;
}

// Here the upper half of the date word is a set of weeks, one bit per value of week_, and the
// lower half is the weekday. week_bits 2 with weekday 1 gives 0x00020001, which matches a Monday
// whose week_ is 1.
CTvssHoliday CTvssHoliday::Weekday(std::uint32_t week_bits, int weekday, std::uint32_t flags, int first, int last) {
  CTvssHoliday h;
  h.years = (std::uint32_t(first) << 16) | std::uint32_t(last & 0xFFFF);
  h.flags = flags | kHolWeekday;
  h.date = (week_bits << 16) | std::uint32_t(weekday & 0xFFFF);
  return h;
}

// The caller must have run ComputeWeekday on d, since weekday rules read its week_ and weekday_. A
// year bound of 0 leaves that end open: years 0x07D70000 means 2007 and later.
bool STvssHoliday::Matches(const tvtime& d) const {
  int first = int(years >> 16), last = int(years & 0xFFFF);
  if (first != 0 && d.year_ < first) return false;
  if (last != 0 && d.year_ > last) return false;
  if (flags & kHolWeekday) {
    // The week is checked against 0 to 15 before it is used as a shift count, as the upper half
    // has just 16 bits.
    return d.weekday_ == int(date & 0xFFFF) && d.week_ >= 0 && d.week_ < 16 && ((date >> 16) & (1u << d.week_)) != 0;
  }
  // With all three parts 0 the test below would match every day, so an empty date is made to match
  // none.
  if (date == 0) return false;
  int y = int(date >> 16), m = int((date >> 8) & 0xFF), dd = int(date & 0xFF);
  return (y == 0 || y == d.year_) && (m == 0 || m == d.month_) && (dd == 0 || dd == d.day_);
}

void CTvssCalendar::Clear() {
  number_ = 0;
  name.clear();
  flags = 0;
  rules.clear();
}

// Goes through the rules in their stored order. Ordinary and national rules can only turn rest on;
// a matching release rule turns it off and ends the search. The make-up day is decided after the
// loop, because it needs the matches of several national rules together.
bool CTvssCalendar::IsRestDay(const tvtime& date) const {
  tvtime d = date;
  d.ComputeWeekday();
  bool rest = false, released = false;
  unsigned seen = 0;
  tvtime y = d;
  bool monday = d.weekday_ == 1;
  // Only a Monday looks back at its Sunday. On other days y stays equal to d, and the monday test
  // in the loop keeps it from being used.
  if (monday) {
    y.AddDays(-1);
    y.ComputeWeekday();
  }
  // The days of the week before d, Sunday first back, for the make-up
  // rule from 2007 (computed once, not per holiday rule).
  tvtime backs[7];
  // For a Wednesday (weekday_ 3) this fills backs[0] to backs[2] with Tuesday, Monday and Sunday;
  // for a Sunday it fills nothing. The loop that reads backs has the same bound, so unfilled slots
  // are not touched.
  for (int k = 0; k < d.weekday_ && k < 7; ++k) {
    backs[k] = k == 0 ? d : backs[k - 1];
    backs[k].AddDays(-1);
    backs[k].ComputeWeekday();
  }
  for (const auto& r : rules) {
    bool m = r.Matches(d);
    // Tested before the release flag, so a rule carrying both counts as national. A national rule
    // makes a rest day only as far as the calendar's own flags allow, and the substitute flag
    // works without the national one.
    if (r.flags & kHolNational) {
      if ((flags & kCalNationalRest) && !rest && m) rest = true;
      if ((flags & kCalSubstituteRest) && !rest && monday && r.Matches(y)) rest = true;
      if (d.year_ >= 2007 && (flags & kCalSubstituteRest) && !rest) {
        for (int k = 0; k < d.weekday_ && k < 7; ++k)
          if (r.Matches(backs[k])) seen |= 1u << backs[k].weekday_;
      }
    } else if (r.flags & kHolRelease) {
      if (m) {
        // Undoes whatever earlier rules found. The break keeps later rules from turning rest on
        // again, and released keeps the make-up rule from doing so.
        rest = false;
        released = true;
        break;
      }
    } else if (m) {
      rest = true;
    }
  }
  if (!released && d.year_ >= 2007 && !rest && seen != 0) {
    // One bit for each weekday before d. For a Wednesday want is 0b111, so Sunday, Monday and
    // Tuesday must all have matched national rules, though not necessarily the same one. For a
    // Sunday want is 0 and no make-up day arises.
    unsigned want = (1u << d.weekday_) - 1;
    if (want != 0 && (seen & want) == want) rest = true;
  }
  return rest;
}

// Moves at least one day, even when d is already a working day. If no working day turns up, d
// comes back just past the horizon, so callers must compare it with Horizon() before using it.
void CTvssCalendar::NextWorkingDay(tvtime& d) const {
  do d.AddDays(1);
  while (IsRestDay(d) && d <= Horizon());
}

void CTvssCalendar::PreviousWorkingDay(tvtime& d) const {
  do d.AddDays(-1);
  while (IsRestDay(d) && d >= kLowBound);
}

void CTvssCalendar::WriteTo(tvfstream& s) const {
  s.WriteShort(number_);
  s.WriteString(name.substr(0, 15));
  s.WriteShort(flags);
  s.WriteLong(std::uint32_t(rules.size()));
  for (const auto& r : rules) {
    s.WriteLong(r.years);
    s.WriteLong(r.flags);
    s.WriteLong(r.date);
  }
}

void CTvssCalendar::ReadFrom(tvfstream& s) {
  Clear();
  number_ = s.ReadShort();
  s.ReadString(name);
  if (name.size() > 15) name.resize(15);
  flags = s.ReadShort();
  // 12 is the size of one stored rule, three 32-bit words, and has to change with the loop below.
  std::uint32_t n = s.ReadCount(12, 65535);
  for (std::uint32_t i = 0; i < n; ++i) {
    CTvssHoliday h;
    h.years = s.ReadLong();
    h.flags = s.ReadLong();
    h.date = s.ReadLong();
    // Rules beyond kMaxRules are still read and then dropped, so that the stream stands at the end
    // of the calendar for whatever follows.
    if (i < kMaxRules) rules.push_back(h);
  }
}

std::string CTvssCalendar::Dump() const {
  std::ostringstream o;
  o << "ENTRY NO      : " << number_ << "\n";
  o << "NAME          : " << name << "\n";
  o << "FLAGS         : " << ((flags & kCalNationalRest) ? "(祝日あり)" : "(祝日なし)")
    << ((flags & kCalSubstituteRest) ? "(休日振替あり)" : "(休日振替なし)") << "\n";
  if (rules.size() > 0) {
    o << "→\n";
    for (const auto& r : rules) {
      char buf[64];
      // Both years are 16-bit halves and take at most five digits each, so the buffer is ample.
      std::snprintf(buf, sizeof buf, "%04u～%04u ", r.years >> 16, r.years & 0xFFFF);
      o << buf;
      if (r.flags & kHolNational) o << "(祝日)";
      if (r.flags & kHolRelease) o << "(解除日)";
      if (r.flags & kHolWeekday) {
        o << "第";
        for (int w = 0; w < 5; ++w)
          if ((r.date >> 16) & (1u << w)) o << w << ",";
        o << " " << Wd(int(r.date & 0xFFFF));
      } else {
        o << (r.date >> 16) << "/" << ((r.date >> 8) & 0xFF) << "/" << (r.date & 0xFF);
      }
      o << "\n";
    }
    o << "←\n";
  }
  return o.str();
}

// ---- Job --------------------------------------------------------------------------

void CTvssJob::Reset() { *this = CTvssJob(); }

void CTvssJob::WriteJob(tvfstream& s) const {
  s.WriteString(title);
  s.WriteString(path);
  s.WriteString(parameters);
  s.WriteString(directory);
  s.WriteString(queue);
  s.WriteLong(flags);
  s.WriteString(output_file);
  s.WriteLong(timeout);
  s.WriteShort(exec_type);
  s.WriteString(machine);
  s.WriteString(user);
}

void CTvssJob::ReadJob(tvfstream& s) {
  s.ReadString(title);
  s.ReadString(path);
  s.ReadString(parameters);
  s.ReadString(directory);
  s.ReadString(queue);
  flags = s.ReadLong();
  s.ReadString(output_file);
  timeout = s.ReadLong();
  exec_type = s.ReadShort();
  s.ReadString(machine);
  s.ReadString(user);
}

// record must point to room for a whole THROWINFOEX. Only the fields named here are written, so
// the caller has to prepare the rest beforehand.
void CTvssJob::FillThrowRecord(std::uint8_t* record) const {
  auto* r = reinterpret_cast<THROWINFOEX*>(record);
  r->dwPriority = flags & 3;
  bool watch = (flags & kJobWatchOutput) != 0, overwrite = (flags & kJobOverwrite) != 0;
  bool named = !output_file.empty();
  // 0 means the output is not watched. Otherwise 1 and 2 are without a file name and 3 and 4 with
  // one, the odd value of each pair being overwrite: a watched job with a file name and no
  // overwrite flag gets 4.
  r->dwStdoutMode = !watch ? 0 : overwrite ? (named ? 3 : 1) : (named ? 4 : 2);
  // The file name is left as the caller had it when output is not watched or no name is given.
  if (watch && named) CopyField(r->szStdoutFile, output_file);
  CopyField(r->szMachineName, machine);
  CopyField(r->szQueueName, queue);
  CopyField(r->szUserName, user);
  CopyField(r->szWorkFolder, directory);
  CopyField(r->szCommand, path);
  CopyField(r->szParameters, parameters);
  CopyField(r->szJobName, title);
  r->dwTimeLimit = timeout;
  r->wStartMethod = exec_type;
}

std::string CTvssJob::DumpJob() const {
  std::ostringstream o;
  o << "TITLE         : " << title << "\n";
  o << "PATH          : " << path << "\n";
  o << "PARAM         : " << parameters << "\n";
  o << "DIRECTORY     : " << directory << "\n";
  o << "QUEUE         : " << queue << "\n";
  if (flags & kJobWatchOutput) {
    o << "OUTPUT WATCH  : あり " << ((flags & kJobOverwrite) ? "(上書き) " : "") << "\n";
    o << "OUTPUT FILE   : " << output_file << "\n";
  } else {
    o << "OUTPUT WATCH  : なし \n";
  }
  o << "PRIORITY      : " << (flags & 3) << "\n";
  o << "TIMEOUT(MIN)  : " << timeout << "\n";
  o << "EXECTYPE      : " << exec_type << "\n";
  o << "MACHINE NAME  : " << machine << "\n";
  o << "USER NAME     : " << user << "\n";
  return o.str();
}

// ---- Rules and runs ------------------------------------------------------------------

bool CTvssSchedule::operator==(const CTvssSchedule& o) const {
  // The number takes part, so two rules with the same timing but different numbers are not equal.
  return number == o.number && flags == o.flags && time_type == o.time_type && exec_time == o.exec_time &&
         offset == o.offset && repeat_interval == o.repeat_interval && repeat_word == o.repeat_word;
}

void CTvssSchedule::RepeatByCount(std::uint32_t interval, std::uint32_t count, bool watch_all) {
  // repeat_word holds either a count or an end time, and the flags tell which. The other repeat
  // flag is therefore cleared whenever one is set.
  flags = (flags & ~kRuleRepeatEnd) | kRuleRepeatCount | (watch_all ? kRuleWatchAll : 0);
  repeat_interval = interval;
  repeat_word = count;
}

void CTvssSchedule::RepeatUntil(std::uint32_t interval, int hour, int minute, int second, bool watch_all) {
  flags = (flags & ~kRuleRepeatCount) | kRuleRepeatEnd | (watch_all ? kRuleWatchAll : 0);
  repeat_interval = interval;
  // One byte each for minute and second, with the hour above them: 18:30:00 becomes 0x00121E00.
  // Dump takes it apart the same way.
  repeat_word = (std::uint32_t(hour) << 16) | (std::uint32_t(minute) << 8) | std::uint32_t(second);
}

void CTvssSchedule::WriteTo(tvfstream& s) const {
  s.WriteLong(number);
  s.WriteLong(flags);
  s.WriteTime(time_type);
  s.WriteTime(exec_time);
  s.WriteLong(offset);
  s.WriteLong(repeat_interval);
  s.WriteLong(repeat_word);
}

void CTvssSchedule::ReadFrom(tvfstream& s) {
  number = s.ReadLong();
  flags = s.ReadLong();
  s.ReadTime(time_type);
  s.ReadTime(exec_time);
  // The offset may be negative, hence the signed read for a value that was written as a plain
  // long.
  offset = s.ReadSignedLong();
  repeat_interval = s.ReadLong();
  repeat_word = s.ReadLong();
}

std::string CTvssSchedule::Dump() const {
  std::ostringstream o;
  o << "SCH NO        : " << number << "\n";
  o << "FLAGS         : " << ((flags & kRuleWeekday) ? "(週曜日モード)" : "(年月日モード)");
  if ((flags & 0x3300) == 0) o << "(時間周期なし)";
  if (flags & kRuleRepeatCount) o << "(回数による時間周期)";
  if (flags & kRuleRepeatEnd) o << "(終了時刻による時間周期)";
  if (flags & kRuleWatchAll) o << "(周期ジョブを全て監視する)";
  o << "\n";
  o << "TIME TYPE     : " << time_type << "\n";
  o << "EXEC TIME     : " << exec_time << "\n";
  o << "OFFSET(DAY)   : " << offset << "\n";
  o << "REPT INTERVAL : " << repeat_interval << "\n";
  if (flags & kRuleRepeatCount) o << "REPT COUNT    : " << repeat_word << "\n";
  else if (flags & kRuleRepeatEnd)
    o << "REPT END TIME : " << ((repeat_word >> 16) & 0xFF) << ":" << ((repeat_word >> 8) & 0xFF) << ":"
      << (repeat_word & 0xFF) << "\n";
  return o.str();
}

void CTvssSchedulePoint::ResetToNone() {
  *this = CTvssSchedulePoint();
  // A point without a run carries the horizon as its time, so it sorts after real runs, and
  // searches such as RunsInMonth stop on reaching it.
  rule.exec_time = Horizon();
}

void CTvssSchedulePoint::WriteTo(tvfstream& s) const {
  s.WriteLong(flags);
  s.WriteTime(source_time);
  s.WriteLong(source_rule);
  rule.WriteTo(s);
  s.WriteLong(job_no);
}

void CTvssSchedulePoint::ReadFrom(tvfstream& s) {
  flags = s.ReadLong();
  s.ReadTime(source_time);
  source_rule = s.ReadLong();
  rule.ReadFrom(s);
  job_no = s.ReadLong();
}

std::string CTvssSchedulePoint::Dump() const {
  std::ostringstream o;
  // Success is tested first and wins should both status bits be set. The reported note is added
  // only when neither of the two lowest bits is set.
  o << "STATUS        : "
    << ((flags & kRunSubmitted) ? "投入成功"
        : (flags & kRunFailed)  ? "投入失敗"
                                : "未投入/積み残し");
  if ((flags & 3) == 0 && (flags & kRunReported)) o << " ... 通知済み";
  o << "\n";
  o << "TYPE          : ";
  if ((flags & 0xFF00) == 0) o << "(通常)";
  if (flags & kRunMoved) o << "(日時変更)";
  if (flags & kRunNow) o << "(即時投入)";
  if (flags & kRunCancelled) o << "(取り消し)";
  if (flags & kRunShiftNext) o << "(翌稼働日シフト)";
  if (flags & kRunShiftPrev) o << "(前稼働日シフト)";
  if (flags & kRunOnRestDay) o << "(休日でも実行)";
  o << "\n";
  o << "KLV CAL CHECK : " << ((flags & kRunPowerCheck) ? "あり" : "なし") << "\n";
  // The source time and rule are printed only for runs that were moved, submitted at once or
  // cancelled, although WriteTo stores them for every run.
  if (flags & (kRunMoved | kRunNow | kRunCancelled)) {
    o << "SRC TIME      : " << source_time << "\n";
    o << "SRC SCH NO    : " << source_rule << "\n";
  }
  o << "EXEC SCHEDULE ... \n→\n" << rule.Dump() << "←\n";
  o << "TVLK JOB NO   : " << job_no << "\n";
  return o.str();
}

// ---- Schedule entry ----------------------------------------------------------------------

void CTvssScheduleEntry::Clear() {
  CTvssJob::Reset();
  number_ = 0xFFFF;
  rules.clear();
  begin_time = tvtime();
  end_time = tvtime();
  flags = 0;
  calendars.clear();
  exclusive.clear();
  adj_exclusive.clear();
  alert_flags = 0;
  backlog_job.Reset();
  deletion_reserved = false;
  changes.clear();
  runs.clear();
  calendar_cache.clear();
}

// By default a day rests only if every calendar tested says so; with kEntryCalendarOr one is
// enough. If one of two calendars rests on d, the default answer is false and the other is true.
// combined starts as true or false accordingly, so that the first calendar decides alone.
bool CTvssScheduleEntry::IsRestDay(const tvtime& d) const {
  if (calendars.size() == 0) return false;
  bool all = (flags & kEntryCalendarOr) == 0;
  bool combined = all;
  int tested = 0;
  auto take = [&](const CTvssCalendar& c) {
    bool r = c.IsRestDay(d);
    combined = all ? (combined && r) : (combined || r);
    ++tested;
  };
  // The cache is used only when it has as many calendars as the entry names. Only the counts are
  // compared, so code that changes calendars must also refill or clear the cache. Without a usable
  // cache each question reads the calendars from the file.
  if (calendar_cache.size() == calendars.size()) {
    for (const auto& c : calendar_cache) take(c);
  } else if (calendar_file != nullptr) {
    for (auto no : calendars) {
      CTvssCalendar c;
      tvfindex rec;
      try {
        calendar_file->Read(no, c, rec);
      } catch (const tvexception& ex) {
        // A calendar the file does not hold is skipped silently; one that
        // cannot be read is reported and skipped.
        if (ex.code != platform::STG_E_FILENOTFOUND && calendar_reporter != nullptr)
          calendar_reporter->ErrorReport(ex.code);
        continue;
      }
      take(c);
    }
  }
  // If no calendar could be tested the day counts as a working day; combined would still be true
  // in the default mode and make every day a rest day.
  return tested == 0 ? false : combined;
}

void CTvssScheduleEntry::NextWorkingDay(tvtime& d) const {
  // A date already past the horizon is returned unchanged, whereas the calendar's own method would
  // still move it by a day.
  if (d > Horizon()) return;
  do d.AddDays(1);
  while (IsRestDay(d) && d <= Horizon());
}

void CTvssScheduleEntry::PreviousWorkingDay(tvtime& d) const {
  if (d < kLowBound) return;
  do d.AddDays(-1);
  while (IsRestDay(d) && d >= kLowBound);
}

// The calendar cache is not stored, only the calendar numbers. Both job blocks are written whether
// or not the backlog job is in use, which lets ReadFrom read them without a condition.
void CTvssScheduleEntry::WriteTo(tvfstream& s) const {
  s.WriteShort(number_);
  s.WriteLong(std::uint32_t(rules.size()));
  for (const auto& r : rules) r.WriteTo(s);
  s.WriteTime(begin_time);
  s.WriteTime(end_time);
  s.WriteLong(flags);
  s.WriteLong(std::uint32_t(calendars.size()));
  for (auto c : calendars) s.WriteShort(c);
  WriteJob(s);
  WriteNames(s, exclusive);
  WriteNames(s, adj_exclusive);
  s.WriteLong(alert_flags);
  backlog_job.WriteJob(s);
  s.WriteByte(deletion_reserved ? 1 : 0);
  s.WriteLong(std::uint32_t(changes.size()));
  for (const auto& c : changes) c.WriteTo(s);
  s.WriteLong(std::uint32_t(runs.size()));
  for (const auto& r : runs) r.WriteTo(s);
}

void CTvssScheduleEntry::ReadFrom(tvfstream& s) {
  Clear();
  number_ = s.ReadShort();
  // 52 is the stored size of one rule: five longs and two times of 16 bytes. A field added to the
  // rule's WriteTo changes this figure and the 80 used for runs below.
  std::uint32_t r = s.ReadCount(52, kMaxRulesPerEntry);
  rules.Resize(r);
  for (std::uint32_t i = 0; i < r; ++i) rules[i].ReadFrom(s);
  s.ReadTime(begin_time);
  s.ReadTime(end_time);
  flags = s.ReadLong();
  std::uint32_t c = s.ReadCount(2, kMaxCalendarsPerEntry);
  calendars.Resize(c);
  for (std::uint32_t i = 0; i < c; ++i) calendars[i] = s.ReadShort();
  ReadJob(s);
  ReadNames(s, exclusive);
  ReadNames(s, adj_exclusive);
  alert_flags = s.ReadLong();
  backlog_job.ReadJob(s);
  deletion_reserved = s.ReadByte() != 0;
  // A stored run is the 52 bytes of its rule plus three longs and one time, 80 in all; temporary
  // changes and planned runs share this layout.
  std::uint32_t nc = s.ReadCount(80);
  for (std::uint32_t i = 0; i < nc; ++i) {
    CTvssSchedulePoint p;
    p.ReadFrom(s);
    changes.Append(p);
  }
  std::uint32_t nr = s.ReadCount(80);
  for (std::uint32_t i = 0; i < nr; ++i) {
    CTvssSchedulePoint p;
    p.ReadFrom(s);
    runs.Append(p);
  }
}

std::string CTvssScheduleEntry::Dump() const {
  // Indexed by RestMode(), so the order of the texts must follow its values. The last, 3, is
  // running on rest days all the same, the mode for which RunsInMonth skips its search for a
  // working day.
  static const char* const kShift[] = {"(休日は実行しない)", "(翌稼働日シフト)", "(前稼働日シフト)", "(休日でも実行)"};
  std::ostringstream o;
  o << "ENTRY NO      : " << number_ << "\n";
  o << "SCHEDULE      ... \n";
  for (const auto& r : rules) o << "→\n" << r.Dump() << "←\n";
  o << "BEGIN TIME    : " << begin_time << "\n";
  o << "END TIME      : " << end_time << "\n";
  o << "MODE          : " << ((flags & kEntrySubstituteOnce) ? "(休日振替時１回のみ有効)" : "(休日振替時全て有効)")
    << ((flags & kEntryCalendarOr) ? "(１つのカレンダでも休日の日を休日とする)"
                                   : "(全てのカレンダで共通に休日の日を休日とする)");
  if (flags & kEntryPowerCheck) o << "(ORV/KLVカレンダをチェックする)";
  o << "\n";
  o << "SHIFT         : " << kShift[RestMode()] << "\n";
  o << "CALENDAR NO   : ";
  for (auto c : calendars) o << c << ", ";
  o << "\n";
  o << DumpJob();
  o << "EXCLUSIVE     : ";
  for (const auto& n : exclusive) o << n << ", ";
  o << "\nADJ EXCLUSIVE : ";
  for (const auto& n : adj_exclusive) o << n << ", ";
  o << "\n";
  o << "ALERT FLAGS   : ";
  if (alert_flags & kAlertLeftOver) o << "(積み残し発見)";
  if (alert_flags & kAlertStart) o << "(正常起動)";
  if (alert_flags & kAlertStartError) o << "(起動エラー)";
  if (alert_flags & kAlertEnd) o << "(終了)";
  o << ((alert_flags & kAlertBacklogJob) ? "(積み残し発見時投入ジョブあり)" : "(積み残し発見時投入ジョブなし)") << "\n";
  // Shown only when the alert flag puts the job to use, although its fields are stored in any
  // case.
  if (alert_flags & kAlertBacklogJob) o << "BACKLOG JOB   ... \n→\n" << backlog_job.DumpJob() << "←\n";
  o << "DELETED       : " << (deletion_reserved ? "削除予約済" : "削除予約未") << "\n";
  o << "TMP CHANGES   ... " << changes.size() << "\n";
  for (const auto& c : changes) o << "→\n" << c.Dump() << "←\n";
  o << "POINTS        ... " << runs.size() << "\n";
  for (const auto& r : runs) o << "→\n" << r.Dump() << "←\n";
  return o.str();
}

}  // namespace tvss
