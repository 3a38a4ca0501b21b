/*
 * Carries a search between its four shapes: the dialog's fields, a SearchCondition, a 284-byte
 * record and readable lines. BuildCondition checks the fields and yields either a condition or a
 * message number, with 0 meaning success; FormFromJob and FormFromQueueJob go the other way and
 * prefill the dialog from a list entry. EncodeCondition and DecodeCondition share one fixed byte
 * layout and must change together. The history functions keep up to five earlier texts per field
 * in a settings file, newest first. Month and day are typed without a year, so the caller passes
 * today's date for ConditionYear to supply one.
 */
#include "gui/tvmonitor/core/search_form.h"
#include "gui/tvmonitor/core/record_bytes.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/gui/settings_binder.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

// Accepts plain digits only, so signs and spaces are refused. With empty_is_lo an empty text
// counts as the lowest value; otherwise it is an error. *out is written only on success.
bool Number(const std::string& s, long lo, long hi, long* out, bool empty_is_lo = false) {
  if (s.empty()) {
    if (!empty_is_lo) return false;
    *out = lo;
    return true;
  }
  // Nine digits reach at most 999999999, which fits a 32-bit long, so the sum below cannot
  // overflow.
  if (s.size() > 9) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// One to eight hex digits of either case, without a prefix; eight digits just fill 32 bits. *out
// is untouched on failure.
bool Hex(const std::string& s, DWORD* out) {
  if (s.empty() || s.size() > 8) return false;
  DWORD v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<DWORD>(d);
  }
  *out = v;
  return true;
}

// A text condition of the dialog: cut to its limit without splitting a
// double-byte character.
int TextOf(const SearchForm::Text& t, std::size_t limit, int empty_message, TextCondition* out) {
  if (!t.on) return 0;
  // The cut comes before Parse, so a star counts toward the limit.
  const std::string cut(platform::CutToBytes(t.text, limit));
  if (cut.empty()) return empty_message;
  *out = TextCondition::Parse(cut);
  return 0;
}

// Returns 0 or the number of the message to show. An empty month or day counts as 1, but an empty
// hour or minute is refused with 4. On an error *out may already have its part and cmp set, so it
// must not be used.
int WhenOf(const SearchForm::When& w, const CalendarDay& today, TimeCondition* out) {
  if (!w.on) return 0;
  out->part = w.date_only ? TimePart::Date : w.time_only ? TimePart::Time : TimePart::DateTime;
  // The dialog's choices 0, 1, 2 become Equal, From, Until; the 1 skips Unused, and an index out
  // of range is held to the nearest choice.
  out->cmp = static_cast<Compare>(1 + std::max(0, std::min(2, w.compare)));
  // A part that is not asked for keeps these defaults: a time-only condition is placed on 1
  // January, a date-only one at 00:00.
  long mo = 1, d = 1, h = 0, mi = 0;
  if (out->part != TimePart::Time) {
    if (!Number(w.month, 1, 12, &mo, true)) return 115;
    if (!Number(w.day, 1, 31, &d, true)) return 116;
  }
  if (out->part != TimePart::Date) {
    if (!Number(w.hour, 0, 23, &h)) return 4;
    if (!Number(w.minute, 0, 59, &mi)) return 4;
  }
  out->when = {};
  out->when.tm_year = ConditionYear(static_cast<int>(mo), static_cast<int>(d), today) - 1900;
  out->when.tm_mon = static_cast<int>(mo) - 1;
  out->when.tm_mday = static_cast<int>(d);
  out->when.tm_hour = static_cast<int>(h);
  out->when.tm_min = static_cast<int>(mi);
  return 0;
}

// The entry number 1 to 5 is appended, as in "JobHistory_1". These names are stored in the
// settings file, so renaming one loses the texts already saved under it.
const char* HistoryKey(HistoryKind k) {
  switch (k) {
    case HistoryKind::Business: return "BSHistory_";
    case HistoryKind::Job: return "JobHistory_";
    case HistoryKind::Queue: return "QueHistory_";
    case HistoryKind::User: return "UserHistory_";
    case HistoryKind::Runner: return "RunHistory_";
    case HistoryKind::Submitter: return "WSHistory_";
  }
  return "";
}

// Where one text condition lies in the record: a mode byte, a 4-byte length, and a text field
// whose width includes the terminator.
struct TextSlot {
  std::size_t mode_at, len_at, text_at, width;
};
// The rows must stay in the order used by Slot. The fields adjoin: the lengths fill 28 to 51, the
// first four texts run from 52 to 174 (52 + 33 = 85, 85 + 33 = 118) and the last two from 224 to
// 255, so widening one would run into the next.
constexpr TextSlot kSlots[6] = {
    {8, 28, 52, 33},    // business
    {9, 32, 85, 33},    // job name
    {10, 36, 118, 16},  // queue
    {11, 40, 134, 41},  // user
    {17, 44, 224, 16},  // runner
    {18, 48, 240, 16},  // submitter
};

// The index must be 0 to 5 and picks the condition belonging to the same row of kSlots.
TextCondition* Slot(SearchCondition& c, int i) {
  TextCondition* const all[] = {&c.business, &c.job_name, &c.queue, &c.user, &c.runner, &c.submitter};
  return all[i];
}

// Gives eleven characters such as "12/31 22:00", the form ParseWhen reads back. The year is not
// written, so a record decoded much later can get another year.
std::string WhenText(const std::tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

// Needs eleven readable bytes at p. *tm is written only when all four numbers parse and are in
// range.
bool ParseWhen(const unsigned char* p, const CalendarDay& today, std::tm* tm) {
  char s[12] = {};
  // The twelfth byte stays zero and ends the string for sscanf, even if the field has no
  // terminator.
  std::memcpy(s, p, 11);
  int mo, d, h, mi;
  if (std::sscanf(s, "%2d/%2d %2d:%2d", &mo, &d, &h, &mi) != 4) return false;
  // %2d also accepts a sign, so negative values have to be refused here. Day 31 passes for every
  // month; ConditionYear copes with a day the month lacks.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) return false;
  *tm = {};
  tm->tm_year = ConditionYear(mo, d, today) - 1900;
  tm->tm_mon = mo - 1;
  tm->tm_mday = d;
  tm->tm_hour = h;
  tm->tm_min = mi;
  return true;
}

std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// Checks one field with the same ranges and message numbers as WhenOf, and returns 0 when it is
// fine. An empty month or day passes because WhenOf reads it as 1.
int CheckDateField(DateField field, const std::string& text) {
  long v;
  switch (field) {
    case DateField::Month: return Number(text, 1, 12, &v, true) ? 0 : 115;
    case DateField::Day: return Number(text, 1, 31, &v, true) ? 0 : 116;
    case DateField::Hour: return Number(text, 0, 23, &v) ? 0 : 4;
    case DateField::ElapsedHours: return Number(text, 0, 99, &v) ? 0 : 4;
    case DateField::Minute: return Number(text, 0, 59, &v) ? 0 : 4;
  }
  return 4;
}

// Returns false only for one or two digits outside the field's range, such as "13" or "0" for a
// month. Empty, longer or non-numeric text returns true and is left to CheckDateField.
bool DateFieldKeeps(DateField field, const std::string& text) {
  if (text.empty() || text.size() > 2) return true;
  for (char c : text)
    if (c < '0' || c > '9') return true;
  // At most two digits remain at this point, so stoi can neither throw nor overflow.
  const int v = std::stoi(text);
  switch (field) {
    case DateField::Month: return v >= 1 && v <= 12;
    case DateField::Day: return v >= 1 && v <= 31;
    case DateField::Hour: return v <= 23;
    case DateField::ElapsedHours: return v <= 99;
    case DateField::Minute: return v <= 59;
  }
  return true;
}

// No year is known here, so February allows 29. An empty or invalid month gives the widest range,
// 1 to 31.
std::pair<int, int> UpDownRange(DateField field, const std::string& month_text) {
  switch (field) {
    case DateField::Month: return {1, 12};
    case DateField::Day: {
      static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      long m = 0;
      const bool valid = Number(month_text, 1, 12, &m);
      return {1, valid ? kDays[m - 1] : 31};
    }
    case DateField::Hour: return {0, 23};
    case DateField::ElapsedHours: return {0, 99};
    case DateField::Minute: return {0, 59};
  }
  return {0, 59};
}

// The checks run in a fixed order and the first failure decides the message; the condition is then
// only partly filled and must not be used. For the queue list the fields for times, elapsed time,
// priority, runner, start method, end code and schedule are ignored, even when switched on.
FormResult BuildCondition(const SearchForm& f, ListType type, const CalendarDay& today) {
  FormResult r;
  SearchCondition& c = r.condition;
  const bool jobs = type == ListType::Jobs;
  bool any = false;
  // Does nothing once a message is set, so several calls can follow each other and the first error
  // survives until the check after them.
  auto text = [&](const SearchForm::Text& t, std::size_t limit, int msg, TextCondition* out) {
    if (r.message) return;
    r.message = TextOf(t, limit, msg, out);
    any = any || t.on;
  };
  text(f.business, 32, 123, &c.business);
  text(f.job_name, 32, 117, &c.job_name);
  text(f.queue, 15, 124, &c.queue);
  text(f.user, 40, 118, &c.user);
  if (r.message) return r;
  if (jobs) {
    if ((r.message = WhenOf(f.start, today, &c.start))) return r;
    if ((r.message = WhenOf(f.end, today, &c.end))) return r;
    any = any || f.start.on || f.end.on;
    if (f.elapsed_on) {
      long h, m, s;
      if (!Number(f.hours, 0, 99, &h) || !Number(f.minutes, 0, 59, &m) || !Number(f.seconds, 0, 59, &s)) {
        r.message = 4;
        return r;
      }
      // Same shift as in WhenOf: choice 0 becomes Equal, because 0 in Compare means Unused.
      c.elapsed_cmp = static_cast<Compare>(1 + std::max(0, std::min(2, f.elapsed_compare)));
      c.elapsed = static_cast<DWORD>(h * 3600 + m * 60 + s);
      any = true;
    }
  }
  if (f.state_on) {
    // The highest display state differs between the two lists; a choice beyond it is held to the
    // last one.
    const int max = jobs ? 11 : 12;
    c.state = std::max(0, std::min(max, f.state));
    any = true;
  }
  if (jobs && f.priority_on) {
    c.priority = std::max(0, std::min(3, f.priority));
    any = true;
  }
  if (jobs) text(f.runner, 15, 119, &c.runner);
  text(f.submitter, 15, 120, &c.submitter);
  if (r.message) return r;
  if (jobs && f.method_on) {
    c.start_method = std::max(0, std::min(2, f.method));
    any = true;
  }
  if (jobs && f.end_code_on) {
    // An empty lower bound has its own message; an empty upper bound fails in Hex and gives 126.
    // Equal bounds are allowed and search for a single code.
    if (f.end_low.empty()) {
      r.message = 125;
      return r;
    }
    if (!Hex(f.end_low, &c.end_low) || !Hex(f.end_high, &c.end_high)) {
      r.message = 126;
      return r;
    }
    if (c.end_low > c.end_high) {
      r.message = 127;
      return r;
    }
    c.end_code_range = true;
    any = true;
  }
  if (jobs && f.scheduled_only) {
    c.scheduled_only = true;
    any = true;
  }
  // A form with nothing switched on is refused with 121 instead of matching the whole list.
  if (!any) r.message = 121;
  return r;
}

// Only values are filled in; no condition is switched on here. Without a job the times show now
// and the other fields hold zeros or the form's defaults.
SearchForm FormFromJob(const JobEntry* j, std::time_t now) {
  SearchForm f;
  std::tm tm{};
  auto fill = [&](SearchForm::When& w, std::time_t t) {
    std::tm x{};
    localtime_r(&t, &x);
    w.month = Two(x.tm_mon + 1);
    w.day = Two(x.tm_mday);
    w.hour = Two(x.tm_hour);
    w.minute = Two(x.tm_min);
  };
  localtime_r(&now, &tm);
  // A time of 0, such as the end of a running job, is shown as now.
  fill(f.start, j && j->start ? j->start : now);
  fill(f.end, j && j->end ? j->end : now);
  f.hours = f.minutes = f.seconds = "00";
  f.end_low = f.end_high = "00000000";
  if (!j) return f;
  f.business.text = j->business;
  f.job_name.text = j->job_name;
  f.queue.text = j->queue;
  f.user.text = j->user;
  f.runner.text = j->runner;
  f.submitter.text = j->submitter;
  // The text is always HH:MM:SS, so the positions 0, 3 and 6 are fixed: 3725 seconds give "01",
  // "02" and "05".
  const std::string hms = SecondsToHms(j->elapsed);
  f.hours = hms.substr(0, 2);
  f.minutes = hms.substr(3, 2);
  f.seconds = hms.substr(6, 2);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", j->end_code);
  // Both bounds get the job's own code, so the range starts out covering exactly that code.
  f.end_low = f.end_high = buf;
  // Values the dialog has no choice for fall back to a default: state 0, priority 2, method 0.
  f.state = j->state <= 11 ? j->state : 0;
  f.priority = j->priority <= 3 ? j->priority : 2;
  f.method = j->start_method <= 2 ? j->start_method : 0;
  return f;
}

// Starts from the empty job form for its times and zeros, then adds the fields a queue entry has.
// State choices go up to 12 here, one more than for jobs.
SearchForm FormFromQueueJob(const QueueEntry* q, std::time_t now) {
  SearchForm f = FormFromJob(nullptr, now);
  if (!q) return f;
  f.business.text = q->business;
  f.job_name.text = q->job_name;
  f.queue.text = q->queue;
  f.user.text = q->user;
  f.submitter.text = q->submitter;
  f.state = q->state <= 12 ? q->state : 0;
  return f;
}

std::vector<std::string> ReadHistory(const std::string& ini, HistoryKind kind) {
  std::vector<std::string> out;
  const platform::gui::SettingsBinder file(ini);
  for (int i = 1; i <= 5; ++i) {
    const std::string key = HistoryKey(kind) + std::to_string(i);
    // Reads far more than the 32 bytes an entry may have, so that an overlong value shows its
    // length and is skipped below.
    const std::string text = file.Text("History", key.c_str(), "", 255);
    // A value longer than an entry keeps (a hand-edited file) is not
    // offered cut.
    if (!text.empty() && text.size() <= 32) out.push_back(text);
  }
  return out;
}

void AddHistory(const std::string& ini, HistoryKind kind, const std::string& text) {
  // An entry keeps 32 bytes: a longer text is not remembered, never kept
  // cut to another name.
  if (text.empty() || text.size() > 32) return;
  std::vector<std::string> kept = ReadHistory(ini, kind);
  for (const std::string& k : kept)
    if (platform::StartsWithNoCase(k, text)) return;
  // The new text goes first and the sixth falls out: A B C D E with F added becomes F A B C D. All
  // keys are then rewritten, since every entry has moved by one.
  kept.insert(kept.begin(), text);
  kept.resize(std::min<std::size_t>(kept.size(), 5));
  const platform::gui::SettingsBinder file(ini);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string key = HistoryKey(kind) + std::to_string(i + 1);
    file.Put("History", key.c_str(), kept[i]);
  }
}

// Stores the text cut to the limits BuildCondition uses, star included. Fields that are switched
// off leave their history as it is. A user text of 33 to 40 bytes is valid in a search but too
// long for AddHistory, so it is not remembered.
void RememberForm(const std::string& ini, const SearchForm& f) {
  auto add = [&](const SearchForm::Text& t, HistoryKind k, std::size_t limit) {
    if (t.on) AddHistory(ini, k, std::string(platform::CutToBytes(t.text, limit)));
  };
  add(f.business, HistoryKind::Business, 32);
  add(f.job_name, HistoryKind::Job, 32);
  add(f.queue, HistoryKind::Queue, 15);
  add(f.user, HistoryKind::User, 40);
  add(f.runner, HistoryKind::Runner, 15);
  add(f.submitter, HistoryKind::Submitter, 15);
}

std::array<unsigned char, 284> EncodeCondition(const SearchCondition& c) {
  // The zero fill matters: PutText writes no terminator, so the byte after each text is zero only
  // because of it.
  std::array<unsigned char, 284> r{};
  // Slot needs a condition it may change, so the const argument is copied.
  SearchCondition copy = c;
  for (int i = 0; i < 6; ++i) {
    const TextCondition& t = *Slot(copy, i);
    const TextSlot& s = kSlots[i];
    r[s.mode_at] = static_cast<unsigned char>(t.mode);
    if (t.mode == TextMode::Unused) continue;
    // The star goes back into the stored text while the length counts the text without it: prefix
    // "AB" is stored as "AB*" with length 2. DecodeCondition checks the two against each other.
    const std::string typed = t.mode == TextMode::Suffix   ? "*" + t.text
                              : t.mode == TextMode::Prefix ? t.text + "*"
                                                           : t.text;
    PutText(&r[s.text_at], s.width, typed);
    Put32(&r[s.len_at], static_cast<DWORD>(std::min(t.text.size(), s.width - 1)));
  }
  r[13] = static_cast<unsigned char>(c.start.cmp);
  r[14] = static_cast<unsigned char>(c.end.cmp);
  r[15] = static_cast<unsigned char>(c.elapsed_cmp);
  // State, priority and start method are stored one higher so that 0 can mean unused: state 3 is
  // stored as 4, and -1 as 0.
  r[16] = static_cast<unsigned char>(c.state >= 0 ? c.state + 1 : 0);
  r[19] = static_cast<unsigned char>(c.priority >= 0 ? c.priority + 1 : 0);
  r[20] = c.scheduled_only ? 1 : 0;
  r[21] = static_cast<unsigned char>(c.start.part);
  r[22] = static_cast<unsigned char>(c.end.part);
  r[23] = c.end_code_range ? 1 : 0;
  r[24] = static_cast<unsigned char>(c.start_method >= 0 ? c.start_method + 1 : 0);
  if (c.start.cmp != Compare::Unused) PutText(&r[175], 12, WhenText(c.start.when));
  if (c.end.cmp != Compare::Unused) PutText(&r[195], 12, WhenText(c.end.when));
  if (c.elapsed_cmp != Compare::Unused) PutText(&r[215], 9, SecondsToHms(c.elapsed));
  char buf[16];
  // The end codes are stored twice, as hex text and as numbers; DecodeCondition reads only the
  // numbers.
  std::snprintf(buf, sizeof buf, "%08x", c.end_low);
  PutText(&r[256], 9, buf);
  std::snprintf(buf, sizeof buf, "%08x", c.end_high);
  PutText(&r[265], 9, buf);
  Put32(&r[276], c.end_low);
  Put32(&r[280], c.end_high);
  return r;
}

// Needs 284 readable bytes at r. Values are checked before they are cast to an enum, and a field
// that does not fit its mode or range rejects the whole record with nullopt.
std::optional<SearchCondition> DecodeCondition(const unsigned char* r, const CalendarDay& today) {
  SearchCondition c;
  for (int i = 0; i < 6; ++i) {
    const TextSlot& s = kSlots[i];
    const unsigned mode = r[s.mode_at];
    if (mode > 3) return std::nullopt;
    TextCondition& t = *Slot(c, i);
    t.mode = static_cast<TextMode>(mode);
    if (t.mode == TextMode::Unused) continue;
    // The text must carry the star its mode calls for. The star is removed before the length is
    // compared, as the stored length leaves it out.
    std::string typed = FieldText(r + s.text_at, s.width);
    const DWORD len = Get32(r + s.len_at);
    if (t.mode == TextMode::Suffix) {
      if (typed.empty() || typed[0] != '*') return std::nullopt;
      typed.erase(0, 1);
    } else if (t.mode == TextMode::Prefix) {
      if (typed.empty() || typed.back() != '*') return std::nullopt;
      typed.pop_back();
    }
    if (len != typed.size()) return std::nullopt;  // a length past its text
    t.text = typed;
  }
  auto cmp = [](unsigned v, Compare* out) {
    if (v > 3) return false;
    *out = static_cast<Compare>(v);
    return true;
  };
  if (!cmp(r[13], &c.start.cmp) || !cmp(r[14], &c.end.cmp) || !cmp(r[15], &c.elapsed_cmp)) return std::nullopt;
  // The last three are stored one higher, so the limits allow states to 13, priorities to 3 and
  // start methods to 2.
  if (r[21] > 2 || r[22] > 2 || r[16] > 14 || r[19] > 4 || r[24] > 3) return std::nullopt;
  c.start.part = static_cast<TimePart>(r[21]);
  c.end.part = static_cast<TimePart>(r[22]);
  if (c.start.cmp != Compare::Unused && !ParseWhen(r + 175, today, &c.start.when)) return std::nullopt;
  if (c.end.cmp != Compare::Unused && !ParseWhen(r + 195, today, &c.end.when)) return std::nullopt;
  if (c.elapsed_cmp != Compare::Unused) {
    char s[10] = {};
    // Eight characters are copied into a zeroed buffer, so sscanf always finds an end.
    std::memcpy(s, r + 215, 8);
    unsigned h, m, sec;
    if (std::sscanf(s, "%2u:%2u:%2u", &h, &m, &sec) != 3) return std::nullopt;
    c.elapsed = h * 3600 + m * 60 + sec;
  }
  // Undoes the shift by one from EncodeCondition: 0 becomes -1, unused.
  c.state = r[16] ? r[16] - 1 : -1;
  c.priority = r[19] ? r[19] - 1 : -1;
  c.scheduled_only = r[20] != 0;
  c.end_code_range = r[23] != 0;
  c.start_method = r[24] ? r[24] - 1 : -1;
  c.end_low = Get32(r + 276);
  c.end_high = Get32(r + 280);
  return c;
}

// Writes one line per condition in use, in a fixed order, then a closing rule of 70 dashes that is
// there even when no condition is set. Texts show the star as typed.
std::vector<std::string> ConditionLines(const SearchCondition& c, ListType type) {
  std::vector<std::string> out;
  auto text = [&](const char* label, const TextCondition& t) {
    if (t.mode == TextMode::Unused) return;
    const std::string typed = t.mode == TextMode::Suffix   ? "*" + t.text
                              : t.mode == TextMode::Prefix ? t.text + "*"
                                                           : t.text;
    out.push_back(std::string(label) + typed);
  };
  static const char* const kWhen[] = {"", "のみ", "から", "まで"};
  static const char* const kElapsed[] = {"", "のみ", "以上", "以下"};
  auto when = [&](const char* label, const TimeCondition& t) {
    if (t.cmp == Compare::Unused) return;
    std::string s = WhenText(t.when);
    // Cuts "12/31 22:00" to "12/31" for a date or "22:00" for a time. The padding to eleven
    // characters below keeps the closing word in the same column in all three cases.
    if (t.part == TimePart::Date) s = s.substr(0, 5);
    if (t.part == TimePart::Time) s = s.substr(6);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%-11s　%s", label, s.c_str(), kWhen[static_cast<int>(t.cmp)]);
    out.push_back(buf);
  };
  text("業務名　：", c.business);
  text("ｼﾞｮﾌﾞ名 ：", c.job_name);
  text("ｼﾞｮﾌﾞｷｭｰ：", c.queue);
  text("ﾕｰｻﾞ名　：", c.user);
  when("開始　　：", c.start);
  when("終了　　：", c.end);
  if (c.elapsed_cmp != Compare::Unused) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "経過時間：%-11s　%s", SecondsToHms(c.elapsed).c_str(),
                  kElapsed[static_cast<int>(c.elapsed_cmp)]);
    out.push_back(buf);
  }
  // Picks the word table by list type, since the same state number has its own wording in each.
  // The index is capped because a decoded record may hold a state up to 13.
  if (c.state >= 0)
    out.push_back(std::string("状態　　：") + (type == ListType::Jobs ? kJobStateWords[std::min(c.state, 12)]
                                                                      : kQueueStateWords[std::min(c.state, 13)]));
  text("稼働ﾏｼﾝ ：", c.runner);
  text("投入ﾏｼﾝ ：", c.submitter);
  static const char* const kPriority[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};
  if (c.priority >= 0) out.push_back(std::string("優先順位：") + kPriority[std::min(c.priority, 3)]);
  if (c.end_code_range) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "終了ｺｰﾄﾞ：%08x ～ %08x", c.end_low, c.end_high);
    out.push_back(buf);
  }
  if (c.scheduled_only) out.push_back("ｽｹｼﾞｭｰﾙ設定業務");
  static const char* const kMethod[] = {"-----", "ｻｰﾋﾞｽ", "ﾛｸﾞｵﾝ"};
  if (c.start_method >= 0) out.push_back(std::string("ジョブ起動方式： ") + kMethod[std::min(c.start_method, 2)]);
  out.push_back(std::string(70, '-'));
  return out;
}

}  // namespace monitor
