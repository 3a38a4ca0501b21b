#include "libs/plancsv/calendar_csv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libs/plancsv/csv_fields.h"
#include "platform/text/text.h"

namespace tvcsv {
namespace {

const char* const kWeekday[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};
const char* const kWeekdayE[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char kColumns[] = "種別,開始年,月日,終了年,曜日";
const char kColumnsE[] = "Type,BeginYear,Date,EndYear,DayOfWeek";

CalendarRule Rule(unsigned first, unsigned last, unsigned month, unsigned day, std::uint32_t kind = kCalNational) {
  return {first << 16 | last, kind, month << 8 | day};
}

// 0 Sunday.
int WeekdayOf(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// The day of the n-th Monday of a month.
unsigned NthMonday(int y, int m, int n) {
  int first = WeekdayOf(y, m, 1);
  int day = 1 + (8 - first) % 7;
  return unsigned(day + 7 * (n - 1));
}

// The built-in national holidays for 1994-2037, in calendar order. Days
// the law fixed once for all years have no year bounds; a day that moved
// or began or ended within the range has both bounds, so that no rule is
// left open on one side. Substitute holidays are not listed: the rest-day
// test derives them. A day between two holidays is listed where it falls.
std::vector<CalendarRule> MakeNational() {
  std::vector<CalendarRule> v;
  auto every = [&](unsigned m, unsigned d) { v.push_back(Rule(0, 0, m, d)); };
  auto on = [&](unsigned y, unsigned m, unsigned d) { v.push_back(Rule(y, y, m, d)); };
  auto mondays = [&](int from, int to, int m, int n) {
    for (int y = from; y <= to; ++y) v.push_back(Rule(unsigned(y), unsigned(y), unsigned(m), NthMonday(y, m, n)));
  };
  struct Span {
    unsigned from, to, day;
  };
  every(1, 1);                           // 元日
  v.push_back(Rule(1994, 1999, 1, 15));  // 成人の日
  mondays(2000, 2037, 1, 2);
  every(2, 11);                          // 建国記念の日
  v.push_back(Rule(2020, 2037, 2, 23));  // 天皇誕生日
  static const Span kSpring[] = {
      {1994, 1995, 21}, {1996, 1997, 20}, {1998, 1999, 21}, {2000, 2001, 20}, {2002, 2003, 21}, {2004, 2005, 20},
      {2006, 2007, 21}, {2008, 2009, 20}, {2010, 2011, 21}, {2012, 2013, 20}, {2014, 2015, 21}, {2016, 2017, 20},
      {2018, 2019, 21}, {2020, 2021, 20}, {2022, 2023, 21}, {2024, 2026, 20}, {2027, 2027, 21}, {2028, 2030, 20},
      {2031, 2031, 21}, {2032, 2034, 20}, {2035, 2035, 21}, {2036, 2037, 20}};
  for (const Span& s : kSpring) v.push_back(Rule(s.from, s.to, 3, s.day));  // 春分の日
  every(4, 29);     // 昭和の日 (みどりの日 before 2007)
  on(2019, 4, 30);  // 休日 (between 昭和の日 and 即位の日)
  on(2019, 5, 1);   // 休日 (即位の日)
  on(2019, 5, 2);   // 休日 (between 即位の日 and 憲法記念日)
  every(5, 3);      // 憲法記念日
  // 国民の休日 before 2007: a day between two holidays, but only when it
  // was not a Sunday (nor a substitute holiday, which the rest-day test
  // derives): no holiday on Sunday 5/4 of 1997 and 2003.
  v.push_back(Rule(1994, 1996, 5, 4));
  v.push_back(Rule(1998, 2002, 5, 4));
  v.push_back(Rule(2004, 2006, 5, 4));
  v.push_back(Rule(2007, 2037, 5, 4));   // みどりの日
  every(5, 5);                           // こどもの日
  v.push_back(Rule(1996, 2002, 7, 20));  // 海の日
  mondays(2003, 2019, 7, 3);
  on(2020, 7, 23);
  on(2021, 7, 22);
  mondays(2022, 2037, 7, 3);
  v.push_back(Rule(2016, 2019, 8, 11));  // 山の日
  on(2020, 8, 10);
  on(2021, 8, 8);
  v.push_back(Rule(2022, 2037, 8, 11));
  v.push_back(Rule(1994, 2002, 9, 15));  // 敬老の日
  mondays(2003, 2037, 9, 3);
  for (unsigned y : {2009u, 2015u, 2026u, 2037u}) on(y, 9, 22);  // 国民の休日
  on(2032, 9, 21);
  static const Span kAutumn[] = {{1994, 2011, 23}, {2012, 2012, 22}, {2013, 2015, 23}, {2016, 2016, 22},
                                 {2017, 2019, 23}, {2020, 2020, 22}, {2021, 2023, 23}, {2024, 2024, 22},
                                 {2025, 2027, 23}, {2028, 2028, 22}, {2029, 2031, 23}, {2032, 2032, 22},
                                 {2033, 2035, 23}, {2036, 2036, 22}, {2037, 2037, 23}};
  for (const Span& s : kAutumn) v.push_back(Rule(s.from, s.to, 9, s.day));  // 秋分の日
  v.push_back(Rule(1994, 1999, 10, 10));                                    // 体育の日
  mondays(2000, 2019, 10, 2);
  on(2020, 7, 24);  // スポーツの日
  on(2021, 7, 23);
  mondays(2022, 2037, 10, 2);
  on(2019, 10, 22);                       // 休日 (即位礼正殿の儀)
  every(11, 3);                           // 文化の日
  every(11, 23);                          // 勤労感謝の日
  v.push_back(Rule(1994, 2018, 12, 23));  // 天皇誕生日
  return v;
}

std::string Weeks(unsigned bits, const char* every) {
  if ((bits & 0x1F) == 31) return every;
  std::string s;
  for (int w = 0; w < 5; ++w)
    if (bits & (1u << w)) s += (s.empty() ? "" : ",") + std::to_string(w + 1);
  return s;
}

std::string Q(unsigned v) { return "\"" + std::to_string(v) + "\""; }

std::string Write(const CalendarFile& c, bool english) {
  std::string out = english ? "[Version=4.0E]\r\nCalendar name:" : "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:";
  out += c.name + "\r\n";
  if (english) out += std::string("a Monday make-up holiday:") + ((c.flags & kCalMakeUp) ? "ON" : "OFF");
  else out += std::string("休止日振替:") + ((c.flags & kCalMakeUp) ? "あり" : "なし");
  out += "\r\n\r\n";
  out += english ? kColumnsE : kColumns;
  out += "\r\n";
  for (const CalendarRule& r : c.rules) {
    unsigned first = r.years >> 16, last = r.years & 0xFFFF;
    unsigned month = (r.date >> 8) & 0xFF, day = r.date & 0xFF;
    std::string md = "\"" + std::to_string(month) + "/" + std::to_string(day) + "\",";
    switch (r.kind) {
      case kCalWeekly: {
        unsigned bits = (r.date >> 16) & 0x1F;
        std::string text = Weeks(bits, english ? "Every" : "毎週");
        text += (text.empty() ? "" : " ") + std::string((english ? kWeekdayE : kWeekday)[(r.date & 0xFFFF) % 7]);
        out += english ? "\"Week\",,,," : "\"週\",,,,";
        out += Quoted(text) + "\r\n";
        break;
      }
      case kCalNational:
        if (!(c.flags & kCalNationalApply)) break;
        out += english ? "\"Festival\"," : "\"祝日\",";
        out += (first ? Q(first) : "") + "," + md + (last ? Q(last) : "") + ",\r\n";
        break;
      case kCalRest:
      case kCalRelease: {
        if (r.kind == kCalRest) out += english ? "\"Specific\"," : "\"不定期\",";
        else out += english ? "\"Cancel\"," : "\"解除\",";
        out += (first ? Q(first) : "") + "," + md + Q(last ? last : first) + ",\r\n";
        break;
      }
      default: break;
    }
  }
  return out;
}

bool Digits(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool Year(const std::string& s, unsigned* y) {
  if (s.empty()) return *y = 0, true;
  if (!Digits(s)) return false;
  *y = unsigned(std::stoul(s));
  return true;
}

bool MonthDay(const std::string& s, unsigned* month, unsigned* day) {
  std::size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string m = s.substr(0, slash), d = s.substr(slash + 1);
  if (!Digits(m) || !Digits(d) || m.size() > 2 || d.size() > 2) return false;
  *month = unsigned(std::stoul(m));
  *day = unsigned(std::stoul(d));
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return *month >= 1 && *month <= 12 && *day >= 1 && *day <= kDays[*month - 1];
}

std::string Message(int record) {
  char b[160];
  std::snprintf(b, sizeof b, "%d番目のデータに誤りがあります。\n登録を続けますか？", record);
  return b;
}

bool Contains(const std::vector<CalendarRule>& list, const CalendarRule& r) {
  return std::find(list.begin(), list.end(), r) != list.end();
}

// The manager reading's limits per kind: what each kind holds so far and
// whether its warning was given.
struct Limits {
  bool on = false;
  bool versioned = false;        // the file began with its version line
  int record = 0;                // the number of the record being read
  bool week_with_dates = false;  // the record refused is a week record with years or a date
  int* old_fixed = nullptr;
  int holidays = 0, rest = 0, release = 0;
  bool warned_holidays = false, warned_rest = false, warned_release = false;
  std::vector<std::string>* warnings = nullptr;
};

std::string LimitWarning(const char* kind, bool hundred) {
  return std::string("休止日種別：") + kind + (hundred ? "の指定件数が１００件" : "の指定件数が３００件") +
         "を超えたため、以降のデータは無視されます。カレンダーにて確認を行ってください。<S012>";
}

// Room for one more rule of a kind; the first refusal of a kind adds its
// warning.
bool Room(Limits* l, int* count, int limit, bool* warned, const char* kind) {
  if (!l->on) return true;
  if (*count < limit) return ++*count, true;
  if (!*warned && l->warnings != nullptr) l->warnings->push_back(LimitWarning(kind, limit == 100));
  *warned = true;
  return false;
}

unsigned HoldYear(unsigned y) { return y == 0 ? 0 : std::clamp(y, 1994u, 2037u); }

// A date field of zeros ("0/0"): a holiday record the manager passes over.
bool ZeroDate(const std::string& s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  const std::string m = s.substr(0, slash), d = s.substr(slash + 1);
  return Digits(m) && Digits(d) && std::stoul(m) == 0 && std::stoul(d) == 0;
}

// One record; false when it is faulty.
bool Record(const std::vector<std::string>& f, bool english, CalendarFile* c, Limits* limits) {
  if (f.size() < 4) return false;
  const std::string& kind = f[0];
  // The manager takes a kind only as written; the command in any case.
  auto is = [&kind, english, limits](const char* japanese, const char* word) {
    if (!english) return kind == japanese;
    return limits->on ? kind == word : SameText(kind, word);
  };
  const bool weekly = is("週", "Week");
  if (weekly) {
    if (!f[1].empty() || !f[2].empty() || !f[3].empty()) {
      limits->week_with_dates = true;
      return false;
    }
    if (f.size() < 5) return false;
    std::string t = Trim(f[4]);
    unsigned bits = 0;
    std::size_t i = 0;
    const std::string every = english ? "Every" : "毎週";
    if (english ? platform::StartsWithNoCase(t, every) : t.rfind(every, 0) == 0) {
      bits = 31;
      i = every.size();
    } else {
      while (i < t.size() && t[i] >= '1' && t[i] <= '5') {
        bits |= 1u << (t[i] - '1');
        i += 2;
      }
    }
    if (bits == 0 || i > t.size()) return false;
    std::string day = Trim(t.substr(i));
    const char* const* names = english ? kWeekdayE : kWeekday;
    int k = -1;
    for (int w = 0; w < 7; ++w)
      if (SameText(day, names[w])) k = w;
    if (k < 0) return false;
    CalendarRule r{0, kCalWeekly, bits << 16 | unsigned(k)};
    if (limits->on) {
      // The manager keeps one mask per weekday: a later record replaces it.
      auto same = std::find_if(c->rules.begin(), c->rules.end(), [&](const CalendarRule& w) {
        return w.kind == kCalWeekly && (w.date & 0xFFFF) == unsigned(k);
      });
      if (same != c->rules.end()) *same = r;
      else c->rules.push_back(r);
    } else if (!Contains(c->rules, r)) {
      c->rules.push_back(r);
    }
    return true;
  }
  unsigned first = 0, last = 0, month = 0, day = 0;
  const bool festival = is("祝日", "Festival");
  if (limits->on && festival && !english && ZeroDate(f[2])) {
    // A holiday without a date is passed over, yet still means holidays rest.
    c->flags |= kCalNationalApply;
    return true;
  }
  if (!Year(f[1], &first) || !Year(f[3], &last) || !MonthDay(f[2], &month, &day)) return false;
  // Years the wrong way round make a holiday faulty; the manager passes
  // over a rest or work day so written (below), the command refuses it.
  if (first != 0 && last != 0 && first > last && (festival || !limits->on)) return false;
  if (festival) {
    CalendarRule r = Rule(first, last, month, day);
    // A versioned file's Monday holiday of one year, written without its
    // last year by older versions, is that year's built-in rule.
    if (limits->on && limits->versioned && Contains(OldPerYearHolidays(), r)) r = Rule(first, first, month, day);
    // The English form's old fixed-date rules are dropped as if absent.
    if (!(limits->on && english && Contains(OldFixedHolidays(), r))) c->flags |= kCalNationalApply;
    if (limits->on && !english && limits->old_fixed != nullptr && *limits->old_fixed == 0 &&
        Contains(OldFixedHolidays(), r))
      *limits->old_fixed = limits->record;
    if (!Contains(NationalHolidays(), r) && !Contains(OldFixedHolidays(), r) && !Contains(c->rules, r) &&
        Room(limits, &limits->holidays, 300, &limits->warned_holidays, english ? "Festival" : "祝日"))
      c->rules.push_back(r);
    return true;
  }
  std::uint32_t k;
  if (is("不定期", "Specific")) k = kCalRest;
  else if (is("解除", "Cancel")) k = kCalRelease;
  else return false;
  if (limits->on) {
    // Years outside the calendar's range are held to it; a rule whose
    // first year then lies past its last is passed over.
    // A Japanese work day without years is one of 1994.
    if (!english && k == kCalRelease && first == 0) first = 1994;
    first = HoldYear(first);
    last = last == 0 ? first : HoldYear(last);
    if (first > last) return true;
  }
  CalendarRule r = Rule(first, last == 0 ? first : last, month, day, k);
  if (Contains(c->rules, r)) return true;
  const bool room = k == kCalRest
                        ? Room(limits, &limits->rest, 100, &limits->warned_rest, english ? "Specific" : "不定期")
                        : Room(limits, &limits->release, 100, &limits->warned_release, english ? "Cancel" : "解除");
  if (room) c->rules.push_back(r);
  return true;
}

}  // namespace

const std::vector<CalendarRule>& NationalHolidays() {
  static const std::vector<CalendarRule> kRules = MakeNational();
  return kRules;
}

const std::vector<CalendarRule>& OldFixedHolidays() {
  static const std::vector<CalendarRule> kRules = {Rule(0, 0, 1, 15), Rule(1996, 2019, 7, 20), Rule(0, 0, 9, 15),
                                                   Rule(0, 0, 10, 10)};
  return kRules;
}

std::string WriteCalendarCsv(const CalendarFile& calendar) { return Write(calendar, false); }
std::string WriteCalendarCsvEnglish(const CalendarFile& calendar) { return Write(calendar, true); }
std::string WriteCalendarCsvForMode(int mode, const CalendarFile& calendar) {
  return mode == 0 || mode == 1 ? Write(calendar, mode == 1) : std::string();
}

CalendarCsvResult ReadCalendarCsv(const std::string& text, const CalendarCsvOptions& options) {
  CalendarCsvResult res;
  std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string> first;
  if (!lines.empty()) SplitFields(lines[0], &first);
  const std::string v = first.empty() ? "" : first[0];
  // The manager takes a Japanese version line only as written (any other
  // first line starts a file without its head), and an English one in any
  // case, but reads it only as written: one in other letters ends the read
  // as a wrong name line does in that form, without a word.
  auto version = [&v, &options](const char* line) { return options.manager ? v == line : SameText(v, line); };
  if (version("[Version=4.0]")) res.version = 4;
  else if (version("[Version=3.0]")) res.version = 3;
  else if (SameText(v, "[Version=4.0E]")) res.version = 104;
  else if (SameText(v, "[Version=3.0E]")) res.version = 103;
  else if (options.manager) res.headerless = true;
  else return res;
  if (res.version > 100 && !version(res.version == 104 ? "[Version=4.0E]" : "[Version=3.0E]")) return res;
  if (!res.headerless && lines.size() < 2) return res;
  const bool english = res.version > 100;
  Limits limits;
  limits.on = options.manager;
  limits.versioned = !res.headerless;
  limits.warnings = &res.warnings;
  limits.old_fixed = &res.old_fixed_record;
  // The built-in holidays count against the limit of 300.
  limits.holidays = int(NationalHolidays().size());
  CalendarFile& c = res.calendar;
  std::size_t at = 0;
  if (!res.headerless) {
    const std::string name_label = english ? "Calendar name:" : "ｶﾚﾝﾀﾞｰ名:";
    const std::string makeup_label = english ? "a Monday make-up holiday:" : "休止日振替:";
    if (!platform::StartsWithNoCase(lines[1], name_label)) return res;
    std::string name = lines[1].substr(name_label.size());
    if (std::size_t comma = name.find(','); comma != std::string::npos) name.resize(comma);
    res.name_too_long = name.size() > 15;
    if (name.empty() || res.name_too_long) return res;
    c.name = name;
    res.name_ok = true;
    if (lines.size() < 3 || !platform::StartsWithNoCase(lines[2], makeup_label)) return res;
    res.makeup_ok = true;
    std::string makeup = Trim(lines[2].substr(makeup_label.size()));
    if (std::size_t comma = makeup.find(','); comma != std::string::npos) makeup.resize(comma);
    if (english ? makeup == "ON" : makeup == "あり") c.flags |= kCalMakeUp;
    at = 3;
  }
  while (at < lines.size() && Trim(lines[at]).empty()) ++at;
  res.no_columns = at >= lines.size();
  if (at >= lines.size() || !SameText(Trim(lines[at]), english ? kColumnsE : kColumns)) return res;
  ++at;
  res.header_ok = true;
  int record = 0;
  for (; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    if (Trim(line).empty() || (!english && line[0] == '#')) continue;
    ++record;
    limits.record = record;
    limits.week_with_dates = false;
    std::vector<std::string> f;
    std::string u8;
    if (!platform::Cp932ToUtf8(line, &u8) || !SplitFields(line, &f) || !Record(f, english, &c, &limits)) {
      // The manager asks about a Japanese week record with years or a
      // date with its numbered question.
      const bool numbered = options.manager && !english && limits.week_with_dates;
      res.errors.push_back({record, 0, numbered ? Message(record) + "<S607>" : Message(record)});
    }
  }
  for (const CalendarRule& r : NationalHolidays()) c.rules.push_back(r);
  return res;
}

std::vector<std::uint8_t> EncodeCalendar(const CalendarFile& c) {
  std::vector<std::uint8_t> b;
  auto u16 = [&](std::uint32_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  u16(c.number);
  char name[16] = {};
  std::memcpy(name, c.name.data(), std::min<std::size_t>(15, c.name.size()));
  for (char ch : name) b.push_back(std::uint8_t(ch));
  u16(c.flags);
  u16(std::uint32_t(c.rules.size()));
  for (const CalendarRule& r : c.rules) u32(r.years), u32(r.kind), u32(r.date);
  return b;
}

namespace {

// The rules of a list reply's calendar as they come (date words whole).
bool DecodeRaw(const std::uint8_t* p, std::size_t n, CalendarFile* c) {
  auto u = [&](std::size_t at, int k) {
    std::uint32_t v = 0;
    for (int i = 0; i < k; ++i) v |= std::uint32_t(p[at + std::size_t(i)]) << (8 * i);
    return v;
  };
  if (n < 22) return false;
  *c = CalendarFile{};
  c->number = std::uint16_t(u(0, 2));
  c->name.assign(reinterpret_cast<const char*>(p + 2), strnlen(reinterpret_cast<const char*>(p + 2), 15));
  c->flags = std::uint16_t(u(18, 2));
  std::uint32_t count = u(20, 2);
  if (n < 22 + 12 * std::size_t(count)) return false;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::size_t at = 22 + 12 * std::size_t(k);
    c->rules.push_back(CalendarRule{u(at, 4), u(at + 4, 4), u(at + 8, 4)});
  }
  return true;
}

}  // namespace

bool DecodeCalendar(const std::uint8_t* p, std::size_t n, CalendarFile* c) {
  if (!DecodeRaw(p, n, c)) return false;
  // Rest days come back with their first year in the date word.
  for (CalendarRule& r : c->rules)
    if (r.kind != kCalWeekly) r.date &= 0xFFFF;
  return true;
}

const std::vector<CalendarRule>& OldPerYearHolidays() {
  static const std::vector<CalendarRule> kRules = [] {
    std::vector<CalendarRule> v;
    auto mondays = [&](int from, int to, int m, int n) {
      for (int y = from; y <= to; ++y) v.push_back(Rule(unsigned(y), 0, unsigned(m), NthMonday(y, m, n)));
    };
    mondays(2000, 2019, 1, 2);          // 成人の日
    mondays(2000, 2019, 10, 2);         // 体育の日
    mondays(2003, 2019, 7, 3);          // 海の日
    mondays(2003, 2019, 9, 3);          // 敬老の日
    v.push_back(Rule(2012, 0, 9, 22));  // 秋分の日
    v.push_back(Rule(2016, 0, 9, 22));
    return v;
  }();
  return kRules;
}

bool DecodeManagerCalendar(const std::uint8_t* p, std::size_t n, ManagerCalendar* out) {
  CalendarFile wire;
  if (!DecodeRaw(p, n, &wire)) return false;
  *out = ManagerCalendar{};
  CalendarFile& c = out->calendar;
  c.number = wire.number;
  c.name = wire.name;
  c.flags = wire.flags;
  // The tables in the order the manager packs them: weekday rules by
  // weekday, holidays (the built-in ones first), rest days, work days.
  std::vector<CalendarRule> weekly, holidays = NationalHolidays(), rest, release;
  Limits limits;
  limits.on = true;
  limits.warnings = &out->warnings;
  limits.holidays = int(holidays.size());
  for (CalendarRule r : wire.rules) {
    if (r.kind & kCalWeekly) {
      r.kind = kCalWeekly;
      r.years = 0;
      auto same = std::find_if(weekly.begin(), weekly.end(),
                               [&](const CalendarRule& w) { return (w.date & 0xFFFF) == (r.date & 0xFFFF); });
      if (same != weekly.end()) *same = r;
      else weekly.push_back(r);
      continue;
    }
    if (r.kind == kCalNational) {
      if (Contains(holidays, r)) continue;
      if (Contains(OldFixedHolidays(), r)) {
        out->convert = out->notice = true;
        continue;
      }
      if (Contains(OldPerYearHolidays(), r)) {
        out->convert = true;
        continue;
      }
      if (Room(&limits, &limits.holidays, 300, &limits.warned_holidays, "祝日")) holidays.push_back(r);
      continue;
    }
    // A rest or work day: the year in its date word is the one it names.
    const unsigned year = r.date >> 16, first = r.years >> 16, last = r.years & 0xFFFF;
    const bool one_bound = (first == 0) != (last == 0);
    r.date &= 0xFFFF;
    if (year != 0 && one_bound) {
      r.years = year << 16 | year;
    } else if (year == 0 && one_bound && r.kind == kCalRelease) {
      const unsigned y = first != 0 ? first : last;
      r.years = y << 16 | y;
      out->convert = true;
    }
    if (r.kind == kCalRelease) {
      if (Room(&limits, &limits.release, 100, &limits.warned_release, "解除")) release.push_back(r);
    } else {
      r.kind = kCalRest;
      if (Room(&limits, &limits.rest, 100, &limits.warned_rest, "不定期")) rest.push_back(r);
    }
  }
  std::sort(weekly.begin(), weekly.end(),
            [](const CalendarRule& a, const CalendarRule& b) { return (a.date & 0xFFFF) < (b.date & 0xFFFF); });
  for (auto* table : {&weekly, &holidays, &rest, &release}) c.rules.insert(c.rules.end(), table->begin(), table->end());
  return true;
}

}  // namespace tvcsv
