/*
 * Filters the monitor's job and queue lists by a search condition and writes lists out as CSV.
 * SelectJobs and SelectQueueJobs pass the records they look at to Matches, where the parts in use
 * must all hold and an unused part lets the record through. Text is compared upper-cased, while
 * times and elapsed times are first turned into zero-padded keys and compared as strings. Nothing
 * is kept between calls, but the system's time zone decides how a time reads.
 */
#include "gui/tvmonitor/core/search.h"

#include <cstdio>

#include "platform/text/text.h"

namespace monitor {

namespace {

bool TextMatches(const TextCondition& c, const std::string& value) {
  if (c.mode == TextMode::Unused) return true;
  const std::string v = platform::UpperAscii(value);
  const std::string t = platform::UpperAscii(c.text);
  switch (c.mode) {
    case TextMode::Exact: return v == t;
    case TextMode::Prefix: return v.size() >= t.size() && v.compare(0, t.size(), t) == 0;
    case TextMode::Suffix: {
      // The match starts on a character: never on the second byte of a
      // double-byte character.
      if (v.size() < t.size()) return false;
      const std::size_t at = v.size() - t.size();
      // An empty text (typed as "*") gives at == v.size(), tested first so that IsTrailAt is not
      // asked about a position past the end. For "ABCDEF" and "DEF", at is 3 and the last three
      // bytes are compared.
      return (at == v.size() || !platform::IsTrailAt(v, at)) && v.compare(at, t.size(), t) == 0;
    }
    default: return true;
  }
}

// The compared text of a time, "MM/DD HH:MM", its date "MM/DD" or its time
// "HH:MM". The year plays no part: "from 12/31 23:00" does not find a job
// started at 00:30 on 1 January, since "01/01" sorts before "12/31".
std::string TimeKey(const std::tm& tm, TimePart part) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  std::string whole(buf);
  switch (part) {
    case TimePart::Date: return whole.substr(0, 5);
    case TimePart::Time: return whole.substr(6, 5);
    default: return whole;
  }
}

// Both keys must have the same zero-padded layout: only then does string order equal time order,
// as in "09:05" < "10:00". From and Until include the wanted value itself.
bool CompareKeys(Compare cmp, const std::string& value, const std::string& wanted) {
  switch (cmp) {
    case Compare::Equal: return value == wanted;
    case Compare::From: return value >= wanted;
    case Compare::Until: return value <= wanted;
    default: return true;
  }
}

bool TimeMatches(const TimeCondition& c, DWORD t) {
  if (c.cmp == Compare::Unused) return true;
  // A time of 0 (a running job's end) is a time like any other: only a
  // failed conversion keeps the record out.
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return false;
  // The keys hold no seconds, so a record at 10:05:59 equals a wanted 10:05 and still passes
  // "until 10:05".
  return CompareKeys(c.cmp, TimeKey(tm, c.part), TimeKey(c.when, c.part));
}

std::string Quote(const std::string& s) { return CsvField(s) + ","; }

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; ConditionYear checks this before calling.
int DaysIn(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

CalendarDay LocalToday() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// With today 2024-01-01, 12/31 is later in the year than today and gives 2023, while 01/01 gives
// 2024. For 02/29 with today 2025-03-01 the first guess is 2025; its February has 28 days, so the
// loop steps back to 2024.
int ConditionYear(int month, int day, const CalendarDay& today) {
  const bool not_after = month < today.month || (month == today.month && day <= today.day);
  int year = not_after ? today.year : today.year - 1;
  // Returns before DaysIn can index its table with a month outside 1 to 12.
  if (month < 1 || month > 12 || day < 1) return year;
  // A leap day belongs to the latest leap year (at most eight years back).
  for (int y = year; y > year - 8; --y)
    if (day <= DaysIn(y, month)) return y;
  return year;
}

// The leading star is tested first, so "*AB*" becomes a suffix condition whose text is "AB*". An
// empty input stays Unused and matches everything.
TextCondition TextCondition::Parse(const std::string& typed) {
  TextCondition c;
  if (typed.empty()) return c;
  if (typed[0] == '*') {
    c.mode = TextMode::Suffix;
    c.text = typed.substr(1);
  } else if (typed.back() == '*' && !platform::IsTrailAt(typed, typed.size() - 1)) {
    c.mode = TextMode::Prefix;
    c.text = typed.substr(0, typed.size() - 1);
  } else {
    c.mode = TextMode::Exact;
    c.text = typed;
  }
  return c;
}

// The cap keeps the result at exactly eight characters, which the string comparison in Matches and
// the fixed positions read by FormFromJob rely on. 3725 seconds give "01:02:05".
std::string SecondsToHms(DWORD s) {
  char buf[16];
  if (s >= 100u * 3600u) std::snprintf(buf, sizeof buf, "99:59:59");
  else std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

bool Matches(const SearchCondition& c, const JobEntry& j) {
  if (!TextMatches(c.job_name, j.job_name) || !TextMatches(c.business, j.business) || !TextMatches(c.queue, j.queue) ||
      !TextMatches(c.user, j.user) || !TextMatches(c.runner, j.runner) || !TextMatches(c.submitter, j.submitter))
    return false;
  if (!TimeMatches(c.start, j.start) || !TimeMatches(c.end, j.end)) return false;
  // Both sides go through the capped text, so a job of 400000 seconds compares as 99:59:59 and
  // equals a condition of 359999 seconds.
  if (c.elapsed_cmp != Compare::Unused && !CompareKeys(c.elapsed_cmp, SecondsToHms(j.elapsed), SecondsToHms(c.elapsed)))
    return false;
  if (c.state >= 0 && j.state != c.state) return false;
  if (c.priority >= 0 && j.priority != c.priority) return false;
  if (c.scheduled_only && (j.kind & 0x8000) == 0) return false;
  if (c.start_method >= 0 && j.start_method != c.start_method) return false;
  if (c.end_code_range) {
    // An end code is compared only for these states; a job in another state fails the range
    // whatever its end_code holds. Both bounds are inclusive.
    const bool finished = j.state == 1 || j.state == 2 || j.state == 3 || j.state == kJobStateUnknown;
    if (!finished || j.end_code < c.end_low || j.end_code > c.end_high) return false;
  }
  return true;
}

// Queue entries are tested on these six parts only; times, elapsed time, runner, priority, start
// method and end code in the condition have no effect here.
bool Matches(const SearchCondition& c, const QueueEntry& q) {
  return TextMatches(c.job_name, q.job_name) && TextMatches(c.business, q.business) && TextMatches(c.queue, q.queue) &&
         TextMatches(c.user, q.user) && TextMatches(c.submitter, q.submitter) && (c.state < 0 || q.state == c.state);
}

std::vector<JobEntry> SelectJobs(const SearchCondition& c, const std::vector<JobEntry>& source, DWORD max_jobs) {
  std::size_t from = 0;
  // The limit counts records examined, not matches: with 500 records and max_jobs 100 the scan
  // starts at index 400, and fewer than 100 may come out.
  if (max_jobs != 0 && source.size() > max_jobs) from = source.size() - max_jobs;
  std::vector<JobEntry> out;
  for (std::size_t i = from; i < source.size(); ++i)
    if (Matches(c, source[i])) out.push_back(source[i]);
  return out;
}

std::vector<QueueEntry> SelectQueueJobs(const SearchCondition& c, const std::vector<QueueEntry>& source) {
  std::vector<QueueEntry> out;
  for (const QueueEntry& q : source)
    if (Matches(c, q)) out.push_back(q);
  return out;
}

// The apostrophe goes inside the quotes: =A"1 becomes "'=A""1". Working byte by byte is sound for
// CP932 too, as the quote's byte value is never the second byte of a double-byte character.
std::string CsvField(const std::string& text) {
  std::string out = "\"";
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) out += '\'';
  for (char ch : text) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string JobsCsv(const std::vector<JobEntry>& jobs, bool utf8) {
  // Text that cannot be converted is written with its original bytes rather than dropped, so the
  // row keeps its columns.
  auto txt = [utf8](const std::string& cp932) {
    if (!utf8) return cp932;
    std::string u;
    return platform::Cp932ToUtf8(cp932, &u) ? u : cp932;
  };
  std::string heading =
      "業務名,日付,開始,終了,経過時間,状態,終了コード,ユーザ名,ジョブキュー,稼働マシン,"
      "投入マシン,ジョブ名,ジョブNO\r\n";
  heading = txt(heading);
  std::string out = heading;
  for (const JobEntry& j : jobs) {
    // These defaults stand when a time is 0: the date shows 00/00 and the start or end stays
    // empty. The date comes from the start alone, so a job ending after midnight shows no second
    // date.
    char date[16] = "00/00", start[16] = "", end[16] = "";
    const std::time_t st = j.start, en = j.end;
    std::tm tm{};
    if (j.start && localtime_r(&st, &tm)) {
      std::snprintf(date, sizeof date, "%02d/%02d", tm.tm_mon + 1, tm.tm_mday);
      std::snprintf(start, sizeof start, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    if (j.end && localtime_r(&en, &tm))
      std::snprintf(end, sizeof end, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string state = txt(kJobStateWords[j.state]);
    char code[16] = "";
    // For active states, state 9 and kJobStateUnknown the end code column is left empty.
    if (!IsActiveJobState(j.state) && j.state != 9 && j.state != kJobStateUnknown)
      std::snprintf(code, sizeof code, "%08x", j.end_code);
    // The order must follow the heading. Quote adds the comma after each field, and the job number
    // comes last and bare, so a line has no trailing comma.
    out += Quote(txt(j.business)) + Quote(date) + Quote(start) + Quote(end) + Quote(SecondsToHms(j.elapsed)) +
           Quote(state) + Quote(code) + Quote(txt(j.user)) + Quote(txt(j.queue)) + Quote(txt(j.runner)) +
           Quote(txt(j.submitter)) + Quote(txt(j.job_name)) + std::to_string(j.job_no) + "\r\n";
  }
  return out;
}

// Same quoting and conversion as JobsCsv with the seven columns a queue entry can fill; here too
// the field order must follow the heading.
std::string QueueCsv(const std::vector<QueueEntry>& jobs, bool utf8) {
  auto txt = [utf8](const std::string& cp932) {
    if (!utf8) return cp932;
    std::string u;
    return platform::Cp932ToUtf8(cp932, &u) ? u : cp932;
  };
  std::string heading = "業務名,状態,ユーザ名,ジョブキュー,投入マシン,ジョブ名,ジョブNO\r\n";
  heading = txt(heading);
  std::string out = heading;
  for (const QueueEntry& q : jobs) {
    const std::string state = txt(kQueueStateWords[q.state]);
    out += Quote(txt(q.business)) + Quote(state) + Quote(txt(q.user)) + Quote(txt(q.queue)) + Quote(txt(q.submitter)) +
           Quote(txt(q.job_name)) + std::to_string(q.job_no) + "\r\n";
  }
  return out;
}

}  // namespace monitor
