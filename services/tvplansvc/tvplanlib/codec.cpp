// Wire codec of rules, packed entries and calendars, and the operation-log
// texts of schedule changes.
#include <cstdio>
#include <cstring>
#include <set>

#include "services/tvplansvc/tvplanlib/requests.h"

namespace tvss {
namespace {

using common::TVSS_SCHRULE;

// Bounds-checked cursor over a byte buffer. The first read that doesn't fit clears ok, and from
// then on each read fails, so a caller can decode a run of fields and test ok once at the end.
struct Reader {
  const std::uint8_t* p;
  std::size_t n, pos = 0;
  bool ok = true;
  // A failed read leaves both out and pos untouched. Since pos never passes n, n - pos can't wrap
  // round.
  bool Take(void* out, std::size_t k) {
    if (!ok || n - pos < k) return ok = false;
    std::memcpy(out, p + pos, k);
    pos += k;
    return true;
  }
  // Low byte first: bytes 34 12 give 0x1234. The buffer starts zeroed, so a failed read yields 0.
  std::uint16_t U16() {
    std::uint8_t b[2] = {};
    Take(b, 2);
    return std::uint16_t(b[0] | (b[1] << 8));
  }
  std::uint32_t U32() {
    std::uint8_t b[4] = {};
    Take(b, 4);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
  }
  // Reads a zero-terminated string and steps past the terminator. A string whose terminator is not
  // inside the remaining bytes fails the reader and comes back empty, which only ok tells apart
  // from a real empty string.
  std::string Str() {
    const void* z = ok && pos < n ? std::memchr(p + pos, 0, n - pos) : nullptr;
    if (z == nullptr) {
      ok = false;
      return {};
    }
    std::size_t len = std::size_t(static_cast<const std::uint8_t*>(z) - (p + pos));
    std::string s(reinterpret_cast<const char*>(p + pos), len);
    pos += len + 1;
    return s;
  }
};

struct Writer {
  std::vector<std::uint8_t> b;
  void U16(std::uint16_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  }
  void Str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()), b.push_back(0); }
  void Raw(const void* d, std::size_t n) {
    b.insert(b.end(), static_cast<const std::uint8_t*>(d), static_cast<const std::uint8_t*>(d) + n);
  }
};

// The order of fields is the wire format and must stay in step with WriteJob. Errors are not
// reported here; callers check r.ok.
void ReadJob(Reader& r, CTvssJob* j) {
  j->flags = r.U32();
  j->timeout = r.U16();
  j->exec_type = r.U16();
  j->title = r.Str();
  j->path = r.Str();
  j->parameters = r.Str();
  j->directory = r.Str();
  j->queue = r.Str();
  j->output_file = r.Str();
}

// Mirror of ReadJob. The timeout is narrowed to the 16 bits it has on the wire.
void WriteJob(Writer& w, const CTvssJob& j) {
  w.U32(j.flags);
  w.U16(std::uint16_t(j.timeout));
  w.U16(j.exec_type);
  for (const auto* s : {&j.title, &j.path, &j.parameters, &j.directory, &j.queue, &j.output_file}) w.Str(*s);
}

const char* const kWeekdayJa[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};

// Turns a mask of weeks of the month, bit 0 being the first week, into text. All five bits give
// 毎週; 0x05 gives 第1-3.
std::string WeekPart(unsigned bits) {
  if ((bits & 0x1F) == 31) return "毎週";
  std::string s = "第";
  bool first = true;
  for (int w = 0; w < 5; ++w)
    if (bits & (1u << w)) {
      if (!first) s += "-";
      s += std::to_string(w + 1);
      first = false;
    }
  return s;
}

}  // namespace

// Decodes one entry and returns the number of bytes used, or 0 on failure. The input differs from
// EncodeEntry's output: it has no leading size word, and user and machine come from the arguments
// instead of the buffer. On a failure after the head, e has already been cleared and partly
// filled, so its content must not be used.
std::size_t DecodeEntry(const std::uint8_t* p, std::size_t n, const EntryLimits& lim, const std::string& user,
                        const std::string& machine, CTvssScheduleEntry* e) {
  Reader r{p, n};
  common::TVSS_SCHENTRY_HEAD h{};
  // The head is copied as raw memory, so the struct's layout is itself the wire layout.
  if (!r.Take(&h, sizeof h)) return 0;
  e->Clear();
  e->number_ = h.entry_no;
  // The top bit is dropped from incoming flags. EncodeEntry uses that bit to report a reserved
  // deletion, so a sender can't set it through here.
  e->flags = h.flags & ~0x80000000u;
  // Dates are packed as year, month, day: 0x07E8030F is 2024/3/15. Zero means no date and skips
  // the assignment.
  if (h.begin_date)
    e->begin_time = tvtime(int(h.begin_date >> 16), int((h.begin_date >> 8) & 0xFF), int(h.begin_date & 0xFF), 0, 0, 0);
  // The end is set to the last second of its day, so the end date itself still belongs to the
  // period.
  if (h.end_date)
    e->end_time = tvtime(int(h.end_date >> 16), int((h.end_date >> 8) & 0xFF), int(h.end_date & 0xFF), 23, 59, 59);
  for (std::uint32_t i = 0; i < h.rules; ++i) {
    TVSS_SCHRULE w;
    if (!r.Take(&w, sizeof w)) return 0;
    // Rules beyond the limit are read but not stored, which keeps the reader aligned for the
    // fields behind them. Calendars and names below work the same way. The rule number passed on
    // is the position counted from 1, not the one in the wire record.
    if (i < lim.rules) e->rules.push_back(DecodeRule(w, i + 1));
  }
  for (std::uint32_t i = 0; i < h.calendars; ++i) {
    std::uint16_t c = r.U16();
    if (i < lim.calendars) e->calendars.push_back(c);
  }
  ReadJob(r, e);
  std::set<std::string> seen;
  for (std::uint32_t i = 0; i < h.names; ++i) {
    std::string name = r.Str();
    // Names beyond the limit are skipped before the duplicate check, so a repeat among them
    // doesn't reject the entry.
    if (i >= lim.names) continue;
    if (!seen.insert(name).second) return 0;  // a name given twice
    e->exclusive.Append(name);
  }
  e->alert_flags = r.U32();
  // The second job is present only when this flag is set; EncodeEntry writes it under the same
  // condition.
  if (e->alert_flags & kAlertBacklogJob) ReadJob(r, &e->backlog_job);
  // Catches a failure in any of the U16, U32 and Str calls above, whose results were used
  // unchecked.
  if (!r.ok) return 0;
  e->user = e->backlog_job.user = user;
  e->machine = e->backlog_job.machine = machine;
  return r.pos;
}

// Builds a size word, the head, rules, calendar numbers, the job, user and machine, exclusive
// names, then alert flags with the optional backlog job. The counts in the head must match what
// the loops below write, or a reader loses its place.
std::vector<std::uint8_t> EncodeEntry(const CTvssScheduleEntry& e, bool reserved) {
  Writer w;
  w.U16(0);  // size, set below
  // At most ten names go out over both lists together; the loop further down applies the same cap.
  std::size_t names = std::min<std::size_t>(10, e.exclusive.size() + e.adj_exclusive.size());
  common::TVSS_SCHENTRY_HEAD h{};
  h.entry_no = e.number_;
  h.rules = std::uint16_t(e.rules.size());
  h.names = std::uint16_t(names);
  h.calendars = std::uint16_t(e.calendars.size());
  // The deletion mark is merged into the outgoing flags only; e.flags is not changed.
  h.flags = e.flags | (reserved || e.deletion_reserved ? 0x80000000u : 0);
  h.begin_date = e.begin_time.IsZero() ? 0 : e.begin_time.DateWord();
  h.end_date = e.end_time.IsZero() ? 0 : e.end_time.DateWord();
  w.Raw(&h, sizeof h);
  std::uint32_t no = 1;
  for (const auto& r : e.rules) {
    auto rule = EncodeRule(r);
    // Rules are renumbered 1, 2, 3 in list order, whatever number EncodeRule gave.
    rule.number = no++;
    w.Raw(&rule, sizeof rule);
  }
  for (auto c : e.calendars) w.U16(c);
  WriteJob(w, e);
  w.Str(e.user);
  w.Str(e.machine);
  // k runs across both lists, so the names in exclusive take the ten places first and
  // adj_exclusive gets what remains. With 8 and 5 names, all 8 and the first 2 are written.
  std::size_t k = 0;
  for (const auto* list : {&e.exclusive, &e.adj_exclusive})
    for (const auto& name : *list)
      if (k++ < 10) w.Str(name);
  w.U32(e.alert_flags);
  if (e.alert_flags & kAlertBacklogJob) WriteJob(w, e.backlog_job);
  // The size doesn't count its own two bytes. A body of 300 bytes is stored as 2C 01.
  std::size_t size = w.b.size() - 2;
  w.b[0] = std::uint8_t(size), w.b[1] = std::uint8_t(size >> 8);
  return w.b;
}

// Returns the bytes used, or 0 when the input is cut short. Reading starts at the calendar number,
// without the size word that EncodeCalendar puts in front.
std::size_t DecodeCalendar(const std::uint8_t* p, std::size_t n, std::uint32_t max_holidays, CTvssCalendar* c) {
  Reader r{p, n};
  c->Clear();
  c->number_ = r.U16();
  char name[16];
  if (!r.Take(name, 16)) return 0;
  // Only the first 15 of the 16 name bytes can be text, so a name without a terminator still ends
  // inside the field.
  c->name.assign(name, strnlen(name, 15));
  c->flags = r.U16();
  std::uint16_t count = r.U16();
  for (std::uint32_t i = 0; i < count; ++i) {
    common::TVSS_HOLIDAY h;
    if (!r.Take(&h, sizeof h)) return 0;
    if (h.date == 0) continue;  // items without a date are dropped
    // Holidays beyond the maximum are still consumed, so the returned length covers the whole
    // calendar.
    if (c->rules.size() < max_holidays) c->rules.push_back(HolidayOfWire(h));
  }
  return r.ok ? r.pos : 0;
}

std::vector<std::uint8_t> EncodeCalendar(const CTvssCalendar& c) {
  Writer w;
  common::TVSS_CALENDAR_HEAD h{};
  // The size leaves out its own word: number 2, name 16, flags 2 and count 2 make 22, plus 12 for
  // each holiday. Three holidays give 58.
  h.size = std::uint16_t(22 + 12 * c.rules.size());
  h.number = c.number_;
  // The head is zeroed and at most 15 bytes are copied, so the name field always ends in a zero.
  std::memcpy(h.name, c.name.data(), std::min<std::size_t>(15, c.name.size()));
  h.flags = c.flags;
  h.count = std::uint16_t(c.rules.size());
  w.Raw(&h, sizeof h);
  for (const auto& r : c.rules) {
    common::TVSS_HOLIDAY x{r.years, r.flags, r.date};
    w.Raw(&x, sizeof x);
  }
  return w.b;
}

// Describes when a rule runs. Weekday rules print week and weekday; the others are told apart by
// the selectors in time_type, while the numbers come from exec_time. Every year, every month and a
// fixed day 15 at 9:30 gives 毎月15日 09:30. Selector combinations not listed print as a full date.
std::string RuleText(const CTvssSchedule& r) {
  char buf[128];
  const tvtime& v = r.exec_time;
  if (r.flags & kRuleWeekday) {
    std::snprintf(buf, sizeof buf, "%s %s %02d:%02d", WeekPart(unsigned(v.week_)).c_str(),
                  v.weekday_ >= 0 && v.weekday_ < 7 ? kWeekdayJa[v.weekday_] : "", v.hour_, v.minute_);
    return buf;
  }
  int y = r.time_type.year_, m = r.time_type.month_, d = r.time_type.day_;
  if (y == kSelEvery && m == kSelEvery && d == kSelEvery)
    std::snprintf(buf, sizeof buf, "毎日 %02d:%02d", v.hour_, v.minute_);
  else if (y == kSelEvery && m == kSelEvery && d == kSelFixed)
    std::snprintf(buf, sizeof buf, "毎月%d日 %02d:%02d", v.day_, v.hour_, v.minute_);
  else if (y == kSelEvery && m == kSelFixed && d == kSelFixed)
    std::snprintf(buf, sizeof buf, "毎年%d月%d日 %02d:%02d", v.month_, v.day_, v.hour_, v.minute_);
  else if (y == kSelEvery && m == kSelEvery && d == kSelLast)
    std::snprintf(buf, sizeof buf, "毎月月末 %02d:%02d", v.hour_, v.minute_);
  else std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d", v.year_, v.month_, v.day_, v.hour_, v.minute_);
  return buf;
}

// The direction comes from a flag and is printed as a separate sign, as in "- 3日 稼働日のみ".
std::string OffsetText(const CTvssSchedule& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d日 %s", (r.flags & kRuleBackwards) ? "-" : "+", r.offset,
                (r.flags & kRuleWorkingDays) ? "稼働日のみ" : "");
  return buf;
}

// The interval is in seconds: 5400 prints as 01:30:00. repeat_word is a count or a packed end time
// depending on the flags, and the count wins if both are set; as an end time 0x00112D00 reads
// 17:45:00. With neither flag there is no repetition, and the watch setting is not shown.
std::string RepeatText(const CTvssSchedule& r) {
  char buf[128];
  unsigned i = r.repeat_interval;
  const char* watch = (r.flags & kRuleWatchAll) ? "監視する" : "監視しない";
  if (r.flags & kRuleRepeatCount)
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u毎 %u回 %s", i / 3600, i / 60 % 60, i % 60, r.repeat_word, watch);
  else if (r.flags & kRuleRepeatEnd)
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u毎 %02u:%02u:%02uまで %s", i / 3600, i / 60 % 60, i % 60,
                  (r.repeat_word >> 16) & 0xFF, (r.repeat_word >> 8) & 0xFF, r.repeat_word & 0xFF, watch);
  else return "なし";
  return buf;
}

std::string HolidayText(const STvssHoliday& h) {
  char buf[128];
  // years holds the first year in its upper half and the last in its lower: 0x07E807EA is
  // 2024-2026. date holds month and day in its low bytes, 0x0503 being 05/03.
  unsigned first = h.years >> 16, last = h.years & 0xFFFF, m = (h.date >> 8) & 0xFF, d = h.date & 0xFF;
  // flags is compared as a whole value, so a combination of kinds falls to the default and is
  // printed raw in hex.
  switch (h.flags) {
    case 0: std::snprintf(buf, sizeof buf, "不定期 %04u-%04u %02u/%02u", first, last, m, d); break;
    case kHolWeekday:
      // For this kind date is packed differently: week mask in the upper half, weekday in the
      // lower. 0x00050001 gives 第1-3 月曜.
      std::snprintf(buf, sizeof buf, "週 %s %s", WeekPart(h.date >> 16).c_str(),
                    (h.date & 0xFFFF) < 7 ? kWeekdayJa[h.date & 0xFFFF] : "");
      break;
    case kHolNational: std::snprintf(buf, sizeof buf, "祝日 %04u-%04u %02u/%02u", first, last, m, d); break;
    case kHolRelease: std::snprintf(buf, sizeof buf, "解除 %04u-%04u %02u/%02u", first, last, m, d); break;
    default: std::snprintf(buf, sizeof buf, "不明 %08x-%08x-%08x", h.years, h.flags, h.date); break;
  }
  return buf;
}

namespace {
// Indexed by the low two bits of the job flags, so all four slots must stay filled.
const char* const kPriority[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};
const char* const kAccount[] = {"「指定なし」", "「サービスアカウントで起動」", "「ログオンユーザアカウントで起動」"};
// Indexed directly by RestMode(), so the order of the texts has to follow its values.
const char* const kRestMode[] = {"実行しない", "翌稼働日にｼﾌﾄ", "前稼働日にｼﾌﾄ", "実行する"};

std::string WatchText(const CTvssJob& j) {
  if (!(j.flags & kJobWatchOutput)) return "しない";
  return std::string("する ") + (j.output_file.empty() ? "自動" : j.output_file) +
         ((j.flags & kJobOverwrite) ? " 上書" : " 追加");
}

// Takes minutes and shows hours and minutes: 90 gives 01:30. Zero means no timeout.
std::string TimeoutText(std::uint32_t m) {
  if (m == 0) return "しない";
  char buf[32];
  std::snprintf(buf, sizeof buf, "する %02u:%02u", m / 60, m % 60);
  return buf;
}

std::string Join(const tvlist<std::string>& l, std::size_t max) {
  std::string s;
  std::size_t k = 0;
  for (const auto& n : l) {
    if (k++ >= max) break;
    if (!s.empty()) s += "-";
    s += n;
  }
  return s;
}

std::string AlertText(std::uint32_t a) {
  std::string s;
  auto add = [&](std::uint32_t bit, const char* w) {
    if (a & bit) s += (s.empty() ? "" : " "), s += w;
  };
  add(kAlertStart, "正常起動時");
  add(kAlertEnd, "終了時");
  add(kAlertStartError, "起動ｴﾗｰ時");
  add(kAlertLeftOver, "未起動時");
  return s;
}

// Adds one line for each job setting whose displayed text differs. The comparison is made on the
// texts, so raw values that print alike, such as two exec_type values of 3 and above, produce no
// line. The prefix keeps backlog job lines apart from those of the main job.
void JobDiffs(std::vector<std::string>& out, int no, const char* prefix, const CTvssJob& a, const CTvssJob& b) {
  char buf[2048];
  auto diff = [&](const char* word, const std::string& x, const std::string& y) {
    if (x == y) return;
    std::snprintf(buf, sizeof buf, "%d %s%s(%s⇒%s)", no, prefix, word, x.c_str(), y.c_str());
    out.push_back(buf);
  };
  diff("業務名", a.title, b.title);
  diff("ジョブ名", a.path, b.path);
  diff("パラメータ", a.parameters, b.parameters);
  diff("実行ディレクトリ", a.directory, b.directory);
  diff("ジョブキュー名", a.queue, b.queue);
  diff("優先順位", kPriority[a.flags & 3], kPriority[b.flags & 3]);
  diff("標準出力の監視", WatchText(a), WatchText(b));
  diff("実行経過時間タイムアウト", TimeoutText(a.timeout), TimeoutText(b.timeout));
  diff("ジョブ起動方式", kAccount[a.exec_type < 3 ? a.exec_type : 0], kAccount[b.exec_type < 3 ? b.exec_type : 0]);
}
}  // namespace

// Lists the changes from a, the old entry, to b, the new one, as log lines that start with no.
// Equal entries give an empty list. calendars may be null; it is used only to show names instead
// of numbers.
std::vector<std::string> EntryChangeTexts(int no, const CTvssScheduleEntry& a, const CTvssScheduleEntry& b,
                                          tventryfile<CTvssCalendar>* calendars) {
  std::vector<std::string> out;
  char buf[2048];
  JobDiffs(out, no, "", a, b);
  // Rules: matched by mode, time type, execution time and week fields.
  std::vector<bool> used(b.rules.size(), false);
  // These fields identify a rule. Changing one of them, say 09:00 to 10:00, is therefore logged as
  // a deletion plus a registration, not as a change.
  auto same = [](const CTvssSchedule& x, const CTvssSchedule& y) {
    return (x.flags & kRuleWeekday) == (y.flags & kRuleWeekday) && x.time_type == y.time_type &&
           x.exec_time == y.exec_time && x.exec_time.week_ == y.exec_time.week_ &&
           x.exec_time.weekday_ == y.exec_time.weekday_;
  };
  for (std::size_t i = 0; i < a.rules.size() && i < 31; ++i) {
    const auto& x = a.rules[i];
    std::size_t j = 0;
    // Each new rule can be paired once only. If the old entry holds two identical rules and the
    // new one holds one, the second is logged as deleted.
    for (; j < b.rules.size() && j < 31; ++j)
      if (!used[j] && same(x, b.rules[j])) break;
    if (j < b.rules.size() && j < 31) {
      used[j] = true;
      const auto& y = b.rules[j];
      bool wrote = false;
      if ((x.flags & 0x30) != (y.flags & 0x30) || x.offset != y.offset) {
        std::snprintf(buf, sizeof buf, "%d %zu 変更(%s) ±n日設定(%s⇒%s)", no, j + 1, RuleText(y).c_str(),
                      OffsetText(x).c_str(), OffsetText(y).c_str());
        out.push_back(buf), wrote = true;
      }
      if ((x.flags & 0x1300) != (y.flags & 0x1300) || x.repeat_interval != y.repeat_interval ||
          x.repeat_word != y.repeat_word) {
        std::snprintf(buf, sizeof buf, "%d %zu 変更(%s) 時間周期(%s⇒%s)", no, j + 1, RuleText(y).c_str(),
                      RepeatText(x).c_str(), RepeatText(y).c_str());
        out.push_back(buf), wrote = true;
      }
      // Fallback for a flag difference that neither of the two detailed lines reported.
      if (!wrote && x.flags != y.flags) {
        std::snprintf(buf, sizeof buf, "%d %zu 変更(%s)", no, j + 1, RuleText(y).c_str());
        out.push_back(buf);
      }
    } else {
      // Deletions carry the rule's old position, while changes and registrations carry the new
      // one.
      std::snprintf(buf, sizeof buf, "%d %zu 削除(%s)", no, i + 1, RuleText(x).c_str());
      out.push_back(buf);
    }
  }
  for (std::size_t j = 0; j < b.rules.size() && j < 31; ++j)
    if (!used[j]) {
      std::snprintf(buf, sizeof buf, "%d %zu 登録(%s)", no, j + 1, RuleText(b.rules[j]).c_str());
      out.push_back(buf);
    }
  auto d = [](const tvtime& t) { return t; };
  if (a.begin_time != b.begin_time || a.end_time != b.end_time) {
    tvtime ab = d(a.begin_time), ae = d(a.end_time), bb = d(b.begin_time), be = d(b.end_time);
    std::snprintf(buf, sizeof buf, "%d 期間設定(%d/%d/%d-%d/%d/%d⇒%d/%d/%d-%d/%d/%d)", no, ab.year_, ab.month_, ab.day_,
                  ae.year_, ae.month_, ae.day_, bb.year_, bb.month_, bb.day_, be.year_, be.month_, be.day_);
    out.push_back(buf);
  }
  // fmt must take an int and two strings in that order: the entry number, the old text and the new
  // text.
  auto diff = [&](const char* fmt, const std::string& x, const std::string& y) {
    if (x == y) return;
    std::snprintf(buf, sizeof buf, fmt, no, x.c_str(), y.c_str());
    out.push_back(buf);
  };
  diff("%d 休止日振替(%s⇒%s)", kRestMode[a.RestMode()], kRestMode[b.RestMode()]);
  diff("%d 排他業務(%s⇒%s)", Join(a.exclusive, 10), Join(b.exclusive, 10));
  auto numbers = [](const CTvssScheduleEntry& e) {
    std::string s;
    std::size_t k = 0;
    for (auto c : e.calendars)
      if (k++ < 10) s += (s.empty() ? "" : "-") + std::to_string(c);
    return s;
  };
  // Must be called only with an open calendar file, which by_name ensures.
  auto names = [&](const CTvssScheduleEntry& e) {
    std::string s;
    std::size_t k = 0;
    for (auto c : e.calendars) {
      if (k++ >= 10) break;
      CTvssCalendar cal;
      tvfindex rec;
      try {
        calendars->Read(c, cal, rec);
      } catch (const tvexception&) {
        // A calendar that can't be read gets a blank name, and the rest of the list is still
        // written.
        cal.name.clear();
      }
      // The separator depends on the position, not on s being empty, so a blank name keeps its
      // place: if the first of two fails, the text is "-" followed by the second name.
      s += (k == 1 ? "" : "-") + cal.name;
    }
    return s;
  };
  // Changes are detected by number even when names are printed, so renaming a calendar is not
  // logged as a change to the entry. Only the first ten calendars count.
  if (numbers(a) != numbers(b)) {
    bool by_name = calendars != nullptr && calendars->IsOpen();
    std::string x = by_name ? names(a) : numbers(a), y = by_name ? names(b) : numbers(b);
    std::snprintf(buf, sizeof buf, "%d カレンダ(%s⇒%s)", no, x.c_str(), y.c_str());
    out.push_back(buf);
  }
  auto cond = [](const CTvssScheduleEntry& e) { return std::string((e.flags & kEntryCalendarOr) ? "OR" : "AND"); };
  diff("%d ｶﾚﾝﾀﾞ条件(%s⇒%s)", cond(a), cond(b));
  if ((a.alert_flags & 0x3C) != (b.alert_flags & 0x3C))
    diff("%d 通知条件(%s⇒%s)", AlertText(a.alert_flags), AlertText(b.alert_flags));
  auto has = [](const CTvssScheduleEntry& e) {
    return std::string((e.alert_flags & kAlertBacklogJob) ? "する" : "しない");
  };
  diff("%d 未起動時実行ｼﾞｮﾌﾞ(%s⇒%s)", has(a), has(b));
  // Runs whether or not the backlog flag is set on either side, so differing job fields are listed
  // even then.
  JobDiffs(out, no, "未起動時実行ｼﾞｮﾌﾞ ", a.backlog_job, b.backlog_job);
  auto once = [](const CTvssScheduleEntry& e) {
    return std::string((e.flags & kEntrySubstituteOnce) ? "１回のみ実行" : "全て実行");
  };
  diff("%d 振替重複実行指定(%s⇒%s)", once(a), once(b));
  return out;
}

}  // namespace tvss
