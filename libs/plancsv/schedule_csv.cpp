/*
 * Turns schedule entries into CSV text and back, and into and out of the byte records exchanged
 * with the schedule service. The writers build Japanese lines, one per entry with its rules joined
 * by ";", or English lines, one per rule tied together by a number. The reader picks a version
 * from the first line, checks the column header, then gives each record to the parser of its form.
 * A parser answers -1 for an accepted record or a column number for a refused one, and the reader
 * turns that into a message, so a refused record adds no row. Lengths and cuts count bytes, with
 * two bytes for a full-width character as in CP932.
 */
#include "libs/plancsv/schedule_csv.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "libs/plancsv/csv_fields.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace tvcsv {
namespace {

using common::TVSS_SCHRULE;

// The 38 names stand in the order JapaneseLine fills its fields and ParseJapanese indexes them,
// where f[0] is the first name. The same text is written and later compared on reading, so a
// change here makes files written earlier fail the header check.
const char kHeader5[] =
    "ｽｹｼﾞｭｰﾙNO,ｽｹｼﾞｭｰﾙ,日付,時間,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,ﾕｰｻﾞ名,標準出力,優先順位,"
    "ﾏｼﾝ名,振替,周期,標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,ﾀｲﾑｱｳﾄ,ｼﾞｮﾌﾞ起動方式,±n日設定,排他業務名,ｶﾚﾝﾀﾞｰ名,ｶﾚﾝﾀﾞｰﾌﾗｸﾞ,"
    "通知条件,未起動時業務名,未起動時ｼﾞｮﾌﾞ名,未起動時ﾊﾟﾗﾒｰﾀ,未起動時ﾃﾞｨﾚｸﾄﾘ,未起動時ｼﾞｮﾌﾞｷｭｰ,未起動時優先順位,"
    "未起動時標準出力,未起動時標準出力ﾌｧｲﾙ名,未起動時標準出力ﾓｰﾄﾞ,未起動時ﾀｲﾑｱｳﾄ,振替実行ｵﾌﾟｼｮﾝ,未起動時ｼﾞｮﾌﾞ起動方式";
// These 36 names lack the two start-kind columns of 5.0. ReadScheduleCsv puts a neutral value in
// both places before parsing, and it builds the 3.0 header from this text by replacing the first
// name.
const char kHeader4[] =
    "ｽｹｼﾞｭｰﾙNO,ｽｹｼﾞｭｰﾙ,日付,時間,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,ﾕｰｻﾞ名,標準出力,優先順位,"
    "ﾏｼﾝ名,振替,周期,標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,ﾀｲﾑｱｳﾄ,±n日設定,排他業務名,ｶﾚﾝﾀﾞｰ名,ｶﾚﾝﾀﾞｰﾌﾗｸﾞ,"
    "通知条件,未起動時業務名,未起動時ｼﾞｮﾌﾞ名,未起動時ﾊﾟﾗﾒｰﾀ,未起動時ﾃﾞｨﾚｸﾄﾘ,未起動時ｼﾞｮﾌﾞｷｭｰ,未起動時標準出力,"
    "未起動時優先順位,未起動時標準出力ﾌｧｲﾙ名,未起動時標準出力ﾓｰﾄﾞ,未起動時ﾀｲﾑｱｳﾄ,振替実行ｵﾌﾟｼｮﾝ";
// The oldest form: no version line, this header first, one rule per line.
const char kHeaderOld[] =
    "ｽｹｼﾞｭｰﾙ,日付,時間,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,ﾕｰｻﾞ名,標準出力,優先順位,ﾏｼﾝ名,振替,周期";
// The 36 names match the positions used by ParseEnglishRest, where g[0] is NO and g[35] is
// YetExecType. The version 4.0E line below has 34, without ExecType and YetExecType.
const char kHeaderE5[] =
    "NO,Date,Time,Cycle,Begin,End,Business,Path,Param,Dir,Queue,User,Machine,Output,OutFile,OutMode,Priority,"
    "Timeout,ExecType,Exclusive,Calendar,CalFlag,Shift,ShiftMode,Notify,YetTitle,YetPath,YetParam,YetDir,YetQueue,"
    "YetPriority,YetOutput,YetOutFile,YetOutMode,YetTimeout,YetExecType";
const char kHeaderE4[] =
    "NO,Date,Time,Cycle,Begin,End,Business,Path,Param,Dir,Queue,User,Machine,Output,OutFile,OutMode,Priority,"
    "Timeout,Exclusive,Calendar,CalFlag,Shift,ShiftMode,Notify,YetTitle,YetPath,YetParam,YetDir,YetQueue,"
    "YetPriority,YetOutput,YetOutFile,YetOutMode,YetTimeout";

// The column words of the messages, by the position in a 5.0 line (from 1).
const char* const kColumnWords[] = {"",
                                    "番号",
                                    "ｽｹｼﾞｭｰﾙ",
                                    "日付",
                                    "時間",
                                    "業務名",
                                    "ｼﾞｮﾌﾞ名",
                                    "ﾊﾟﾗﾒｰﾀ",
                                    "ﾃﾞｨﾚｸﾄﾘ",
                                    "ｼﾞｮﾌﾞｷｭｰ",
                                    "開始日",
                                    "終了日",
                                    "ﾕｰｻﾞ名",
                                    "標準出力",
                                    "優先順位",
                                    "ﾏｼﾝ名",
                                    "振替",
                                    "周期",
                                    "標準出力ﾌｧｲﾙ名",
                                    "標準出力ﾓｰﾄﾞ",
                                    "ﾀｲﾑｱｳﾄ",
                                    "ジョブ起動方式",
                                    "±n日設定",
                                    "排他業務名",
                                    "ｶﾚﾝﾀﾞ名",
                                    "ｶﾚﾝﾀﾞﾌﾗｸﾞ",
                                    "通知条件",
                                    "未起動時業務名",
                                    "未起動時ｼﾞｮﾌﾞ名",
                                    "未起動時ﾊﾟﾗﾒｰﾀ",
                                    "未起動時ﾃﾞｨﾚｸﾄﾘ",
                                    "未起動時ｼﾞｮﾌﾞｷｭｰ",
                                    "未起動時優先順位",
                                    "未起動時標準出力",
                                    "未起動時標準出力ﾌｧｲﾙ名",
                                    "未起動時標準出力ﾓｰﾄﾞ",
                                    "未起動時ﾀｲﾑｱｳﾄ",
                                    "振替ｵﾌﾟｼｮﾝ",
                                    "未起動時ジョブ起動方式"};

// The position of a word is the value kept in the low two bits of a job's flags, so HIGH is 1 and
// NORMAL is 2. Reordering the words would change the meaning of stored entries.
const char* const kPriority[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};
// Indexed by start_mode from 0 to 2. The writers show a larger value as the first word, so the
// table is not read past its end.
const char* const kStart[] = {"-----", "ｻｰﾋﾞｽ", "ﾛｸﾞｵﾝ"};
const char* const kStartE[] = {"NO", "SERVICE", "LOGON"};
// The position is the shift value in the entry's flags. ParseOld sets the same values by hand, 1
// for NEXT and 2 for BEFORE, so the order here must stay in step with it.
const char* const kShift[] = {"NO", "NEXT", "BEFORE", "RUN"};
const char* const kShiftE[] = {"NO", "NEXT", "PREV", "RUN"};
const char* const kWeekday[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};
const char* const kWeekdayE[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
// A line of this many bytes or more is refused as a whole before it is split into fields.
constexpr std::size_t kMaxLine = 5120;
constexpr std::size_t kTextMax = 255;

// The order must match the words in kKinds of ParseJapanese, because the index found there is used
// directly as one of these values. For example the third word, 毎月, has index 2 and is handled as
// kMonthly.
enum RuleKind { kDaily, kWeeklyKind, kMonthly, kYearly, kSpecific };
// ParseJapanese / EnglishRule: the entry has already run.
constexpr int kAlreadyRun = 1000;

// Derives the kind from the flag and from which parts of the packed date are zero. The weekly flag
// is tested first because a weekly date holds week bits and a weekday: a Sunday rule has 0 in its
// low byte and would otherwise pass for daily. Without the flag, 0 is daily, 15 is the 15th of
// each month, 12<<8|25 is every 25 December, and a date with a year is a specific day.
RuleKind KindOf(const TVSS_SCHRULE& r) {
  if (r.flags & kRuleWeekly) return kWeeklyKind;
  unsigned y = r.date >> 16, m = (r.date >> 8) & 0xFF, d = r.date & 0xFF;
  if (d == 0) return kDaily;
  if (m == 0) return kMonthly;
  if (y == 0) return kYearly;
  return kSpecific;
}

// Formats up to three unsigned numbers into a 64-byte buffer, and snprintf cuts what does not fit.
// Formats with fewer placeholders ignore the extra zeros, so keep new formats short and use
// unsigned conversions.
std::string Printf(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) out += (k ? sep : "") + items[k];
  return out;
}

// Splits and trims the pieces. With keep_empty the position of each piece is preserved, which is
// what lets a blank date in the middle of a list still belong to its rule; without it blank pieces
// vanish and later ones move up.
std::vector<std::string> SplitAt(std::string_view s, char sep, bool keep_empty) {
  std::vector<std::string> out;
  for (std::string_view piece : platform::Split(s, sep)) {
    std::string t = Trim(piece);
    if (keep_empty || !t.empty()) out.push_back(t);
  }
  return out;
}

// Bit 0 stands for the first week, so the value 5 (bits 0 and 2) gives "1,3". Only the five lowest
// bits are looked at.
std::string WeeksText(unsigned bits) {
  std::string s;
  for (int w = 0; w < 5; ++w)
    if (bits & (1u << w)) s += (s.empty() ? "" : ",") + std::to_string(w + 1);
  return s;
}

// A time is packed as hour<<16|minute<<8|second. This form drops the seconds, which fits
// TimeOfDay, since it accepts exactly two numbers.
std::string TimeText(std::uint32_t t) { return Printf("%02u:%02u", (t >> 16) & 0xFF, (t >> 8) & 0xFF); }
std::string ClockText(std::uint32_t t) { return Printf("%02u:%02u:%02u", (t >> 16) & 0xFF, (t >> 8) & 0xFF, t & 0xFF); }
// Zero becomes an empty column, which Timeout reads back as zero. 90 minutes become "1時間30分".
std::string TimeoutText(std::uint32_t m) { return m == 0 ? "" : Printf("%u時間%u分", m / 60, m % 60); }
bool SpecificAny(const ScheduleRow& r) {
  for (const auto& x : r.rules)
    if (KindOf(x) == kSpecific) return true;
  return false;
}
// Translates the entry's calendar numbers to names, taking the first match in the list. A number
// with no name in the list adds nothing to the text.
std::string CalendarText(const ScheduleRow& r, const CalendarNames& cals) {
  std::vector<std::string> names;
  for (std::uint16_t no : r.calendars)
    for (const auto& c : cals)
      if (c.first == no) {
        names.push_back(c.second);
        break;
      }
  return Join(names, " ");
}

// The words and their order correspond to the list ParseJapanese passes to Notice. The bit
// kNoticeMissedJob has no word here; it shows in the line through the filled not-started columns.
std::string NoticeText(std::uint32_t n) {
  std::vector<std::string> w;
  if (n & kNoticeStart) w.push_back("正常起動時");
  if (n & kNoticeEnd) w.push_back("終了時");
  if (n & kNoticeStartError) w.push_back("起動エラー時");
  if (n & kNoticeMissed) w.push_back("未起動時");
  return Join(w, " ");
}

// ---- Japanese lines ----------------------------------------------------------

// Whether the period is written: the command leaves it out for an entry
// with any rule on a specific date, the manager only when its first rule
// is one or for a run changed once or made at once.
bool Dated(const ScheduleRow& r, bool manager) {
  // For the command a single specific date anywhere in the list suppresses the period, and
  // ParseJapanese likewise ignores the period of such an entry in its command reading. The manager
  // looks at the first rule only, so a specific date in second place still leaves the period
  // written.
  if (!manager) return !SpecificAny(r);
  if (r.run_type == 1 || r.run_type == 2) return false;
  return r.rules.empty() || KindOf(r.rules[0]) != kSpecific;
}

// Each rule adds exactly one piece to each of the five lists, a blank one where it has nothing to
// say, such as the date of a daily rule. The reader depends on this to pair pieces with rules by
// position. The fields are then laid out in the 38 positions of kHeader5.
std::string JapaneseLine(const ScheduleRow& r, const CalendarNames& cals, ShiftOptionWriter writer) {
  const bool manager = writer == ShiftOptionWriter::kManager;
  const char* run_word = r.run_type == 1 ? "一時変更" : r.run_type == 2 ? "即時実行" : nullptr;
  std::vector<std::string> kind, date, time, cycle, offset;
  for (const TVSS_SCHRULE& x : r.rules) {
    unsigned y = x.date >> 16, m = (x.date >> 8) & 0xFF, d = x.date & 0xFF;
    switch (KindOf(x)) {
      case kWeeklyKind:
        kind.push_back("週");
        // A weekly date keeps the week bits in its upper half and the weekday in its lower half.
        // The remainder by 7 keeps the table index in range whatever value is stored.
        date.push_back(WeeksText(y & 0x1F) + " " + kWeekday[(x.date & 0xFFFF) % 7]);
        break;
      case kDaily: kind.push_back("毎日"), date.push_back(""); break;
      case kMonthly: kind.push_back("毎月"), date.push_back(d == 99 ? std::string("月末") : std::to_string(d)); break;
      case kYearly: kind.push_back("毎年"), date.push_back(Printf("%u/%u", m, d)); break;
      case kSpecific: kind.push_back("特定日"), date.push_back(Printf("%04u/%02u/%02u", y, m, d)); break;
    }
    // Runs after the switch so that back() is the piece just added for this rule. The run word
    // replaces the kind and the date is blanked, but the pieces stay in place so the lists keep
    // equal lengths.
    if (run_word != nullptr) kind.back() = run_word, date.back().clear();
    // The star marks an entry that has run. ParseJapanese refuses a time column that starts with
    // it, so such a line is not registered a second time.
    time.push_back((r.ran ? "*" : "") + TimeText(x.time));
    if (x.interval == 0) {
      cycle.push_back("NO");
    } else {
      // Splits the seconds into hours, minutes and seconds: 5400 gives "1時間30分0秒毎 ". A count or an
      // end time follows only when its flag is set, and ON or OFF for watching closes the piece.
      // JapaneseCycle expects the words in this order.
      std::string c = Printf("%u時間%u分%u秒毎 ", x.interval / 3600, x.interval / 60 % 60, x.interval % 60);
      if (x.flags & kRuleCount) c += Printf("%u回 ", x.repeat);
      else if (x.flags & kRuleUntil) c += ClockText(x.repeat) + "迄 ";
      c += (x.flags & kRuleWatchAll) ? "ON" : "OFF";
      cycle.push_back(c);
    }
    offset.push_back(std::string((x.flags & kRuleBackwards) ? "-" : "+") + std::to_string(x.offset) +
                     ((x.flags & kRuleWorkingDays) ? "稼" : "日"));
  }
  const bool dated = Dated(r, manager);
  // Bit 0x100 of a job's flags means that standard output is kept and 0x1000 that the file is
  // overwritten instead of appended to. The file name and mode columns stay empty when the first
  // bit is off.
  const bool out = (r.job.flags & 0x100) != 0;
  // The not-started columns are filled only when this bit is set. Including it in the output test
  // below keeps leftover output flags of an absent job from reaching the line.
  const bool missed = (r.notice & kNoticeMissedJob) != 0;
  const bool mout = missed && (r.missed.flags & 0x100) != 0;
  std::vector<std::string> f = {
      std::to_string(r.number),
      Join(kind, ";"),
      Join(date, ";"),
      Join(time, ";"),
      r.job.title,
      r.job.path,
      r.job.parameters,
      r.job.directory,
      r.job.queue,
      dated ? FormatDate(r.begin) : "",
      dated ? FormatDate(r.end) : "",
      r.user,
      out ? "YES" : "NO",
      kPriority[r.job.flags & 3],
      r.machine,
      kShift[r.flags & kEntryShiftMask],
      Join(cycle, ";"),
      out ? r.job.output : "",
      out ? ((r.job.flags & 0x1000) ? "上書き" : "追加") : "",
      TimeoutText(r.job.timeout),
      kStart[r.job.start_mode <= 2 ? r.job.start_mode : 0],
      Join(offset, ";"),
      Join(r.names, " "),
      CalendarText(r, cals),
      (r.flags & kEntryCalendarOr) ? "OR" : "AND",
      NoticeText(r.notice),
      missed ? r.missed.title : "",
      missed ? r.missed.path : "",
      missed ? r.missed.parameters : "",
      missed ? r.missed.directory : "",
      missed ? r.missed.queue : "",
      missed ? kPriority[r.missed.flags & 3] : "",
      missed ? (mout ? "YES" : "NO") : "",
      mout ? r.missed.output : "",
      mout ? ((r.missed.flags & 0x1000) ? "上書き" : "追加") : "",
      missed ? TimeoutText(r.missed.timeout) : "",
      ShiftOptionText(r.flags, writer),
      kStart[missed && r.missed.start_mode <= 2 ? r.missed.start_mode : 0],
  };
  std::string line;
  // An empty field is written as nothing between its commas, without quotes, so the line keeps all
  // of its columns and the reader's exact field count holds.
  for (std::size_t k = 0; k < f.size(); ++k) {
    if (k) line += ',';
    if (!f[k].empty()) line += Quoted(f[k]);
  }
  return line + "\r\n";
}

// ---- English lines -------------------------------------------------------------

std::string EnglishDate(const TVSS_SCHRULE& x, std::uint8_t run_type = 0) {
  // Builds the Date column with its closing comma. A partial list of weeks contains commas itself
  // and is therefore quoted, as in "1,3 MON", while all five weeks become Every MON. Daily, weekly
  // and specific dates return early, so only monthly and yearly rules reach the day offset below;
  // EnglishRule takes an offset from those same kinds.
  if (run_type == 1) return "Temporary,";
  if (run_type == 2) return "Immediate,";
  unsigned y = x.date >> 16, m = (x.date >> 8) & 0xFF, d = x.date & 0xFF;
  std::string s;
  switch (KindOf(x)) {
    case kWeeklyKind: {
      const char* day = kWeekdayE[(x.date & 0xFFFF) % 7];
      if ((y & 0x1F) == 31) return std::string("Every ") + day + ",";
      return Quoted(WeeksText(y & 0x1F) + " " + day) + ",";
    }
    case kDaily: return "Daily,";
    case kSpecific: return Printf("%u/%u/%u,", y, m, d);
    case kMonthly: s = d == 99 ? std::string("MonthEnd") : "Monthly " + std::to_string(d); break;
    case kYearly: s = Printf("Yearly %u/%u", m, d); break;
  }
  // Working-day offsets stand in angle brackets: three working days back gives " <-3>", and two
  // plain days forward gives " +2". A backwards offset of zero working days needs its own branch
  // because %+d prints the integer zero as +0, and the direction would be lost on reading.
  if (x.offset != 0 || (x.flags & kRuleWorkingDays)) {
    const bool back = (x.flags & kRuleBackwards) != 0;
    char b[32];
    if ((x.flags & kRuleWorkingDays) && back && x.offset == 0) std::snprintf(b, sizeof b, " <-%d>", 0);
    else if (x.flags & kRuleWorkingDays) std::snprintf(b, sizeof b, " <%+d>", back ? -int(x.offset) : int(x.offset));
    else std::snprintf(b, sizeof b, " %+d", back ? -int(x.offset) : int(x.offset));
    s += b;
  }
  return s + ",";
}

// The middle word is an end time when the until flag is set, otherwise a count, with 0 for no
// limit. 5400 seconds without a limit gives "01:30:00 0 OFF,". EnglishRule reads that 0 back
// without setting the count flag.
std::string EnglishCycle(const TVSS_SCHRULE& x) {
  if (x.interval == 0) return "NO,";
  std::string s = Printf("%02u:%02u:%02u", x.interval / 3600, x.interval / 60 % 60, x.interval % 60);
  if (x.flags & kRuleUntil) s += " " + ClockText(x.repeat);
  else s += " " + std::to_string((x.flags & kRuleCount) ? x.repeat : 0);
  return s + ((x.flags & kRuleWatchAll) ? " ON," : " OFF,");
}

// The first rule shares its line with all columns of the entry; each further rule gets a short
// line that repeats only the number. ReadScheduleCsv joins lines whose first field is equal, so
// the lines of one entry must stay together and carry the same number.
std::string EnglishLines(const ScheduleRow& r, const CalendarNames& cals) {
  std::string no = std::to_string(r.number);
  const bool dated = Dated(r, true);
  const std::string mark = r.ran ? "*" : "";
  const bool out = (r.job.flags & 0x100) != 0;
  const bool missed = (r.notice & kNoticeMissedJob) != 0;
  const bool mout = missed && (r.missed.flags & 0x100) != 0;
  std::string line = no + ",";
  // Without a rule the date, time and cycle columns are left empty, which keeps the columns after
  // them in their places.
  if (!r.rules.empty())
    line += EnglishDate(r.rules[0], r.run_type) + mark + TimeText(r.rules[0].time) + "," + EnglishCycle(r.rules[0]);
  else line += ",,,";
  auto q = [](const std::string& s) { return Quoted(s) + ","; };
  line += (dated ? FormatDate(r.begin) : "") + ",";
  line += (dated ? FormatDate(r.end) : "") + ",";
  line += q(r.job.title) + q(r.job.path) + q(r.job.parameters) + q(r.job.directory) + q(r.job.queue);
  line += r.user + "," + r.machine + ",";
  line += std::string(out ? "YES" : "NO") + ",";
  line += out ? q(r.job.output) : ",";
  line += std::string(out ? ((r.job.flags & 0x1000) ? "OUTPUT" : "APPEND") : "") + ",";
  line += std::string(kPriority[r.job.flags & 3]) + ",";
  line += (r.job.timeout ? Printf("%02u:%02u", r.job.timeout / 60, r.job.timeout % 60) : "") + ",";
  line += q(kStartE[r.job.start_mode <= 2 ? r.job.start_mode : 0]);
  line += q(Join(r.names, " ")) + q(CalendarText(r, cals));
  line += std::string((r.flags & kEntryCalendarOr) ? "OR" : "AND") + ",";
  line += std::string(kShiftE[r.flags & kEntryShiftMask]) + ",";
  line += std::string((r.flags & kEntryShiftOnce) ? "ONCE" : "ALL") + ",";
  std::vector<std::string> notify;
  if (r.notice & kNoticeStart) notify.push_back("SUCCESS");
  if (r.notice & kNoticeEnd) notify.push_back("END");
  if (r.notice & kNoticeStartError) notify.push_back("ERROR");
  if (r.notice & kNoticeMissed) notify.push_back("YET");
  line += Quoted(Join(notify, " "));
  if (!missed) {
    line += ",,,,,,,,,";
  } else {
    line += "," + q(r.missed.title) + q(r.missed.path) + q(r.missed.parameters) + q(r.missed.directory) +
            q(r.missed.queue) + kPriority[r.missed.flags & 3] + "," + (mout ? "YES" : "NO") + "," +
            (mout ? q(r.missed.output) : ",") + (mout ? ((r.missed.flags & 0x1000) ? "OUTPUT" : "APPEND") : "") + "," +
            (r.missed.timeout ? Printf("%02u:%02u", r.missed.timeout / 60, r.missed.timeout % 60) : "") + "," +
            q(kStartE[r.missed.start_mode <= 2 ? r.missed.start_mode : 0]);
  }
  line += "\r\n";
  // Starts at the second rule, since the first is on the full line. The reader uses just the first
  // four fields of these lines, and the trailing commas are empty columns.
  for (std::size_t k = 1; k < r.rules.size(); ++k)
    line += no + "," + EnglishDate(r.rules[k], r.run_type) + mark + TimeText(r.rules[k].time) + "," +
            EnglishCycle(r.rules[k]) + std::string(29, ',') + "\r\n";
  return line;
}

// ---- Reading -----------------------------------------------------------------------

// A refusal: the column (5.0 position) that is wrong.
struct Bad {
  int column;
};

// Returns the position of the word or -1. What -1 means is left to the caller: a priority becomes
// 2 (NORMAL) and a shift 0, while an unknown kind of rule refuses the line.
int WordIndex(const std::string& s, const char* const* words, int n) {
  for (int k = 0; k < n; ++k)
    if (SameText(s, words[k])) return k;
  return -1;
}

// Refuses empty text as well as signs, blanks and points. The callers rely on this before
// std::stoul, which throws when it finds no digit.
bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The days of a rule's offset: any number of digits, as long as the
// record and its signed writers hold the value.
bool OffsetDays(std::string_view digits, std::uint32_t* out) {
  if (!Digits(digits)) return false;
  // The limit is tested after every digit, so the value is at most 0x7FFFFFFF before the next
  // multiplication by ten and the 64-bit number cannot overflow, however long the digits run.
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + std::uint64_t(c - '0');
    if (v > 0x7FFFFFFFu) return false;
  }
  *out = std::uint32_t(v);
  return true;
}

// "a/b" or "a/b/c" of decimal numbers.
bool Numbers(std::string_view s, char sep, std::vector<unsigned>* out) {
  out->clear();
  for (std::string_view p : platform::Split(s, sep)) {
    // At most four digits per number keeps std::stoul far from its limit. The number of pieces and
    // their ranges are not checked here; each caller tests them in the same condition, after this
    // call has succeeded.
    if (!Digits(p) || p.size() > 4) return false;
    out->push_back(unsigned(std::stoul(std::string(p))));
  }
  return true;
}

// The month must be 1 to 12, because it indexes the table directly. MonthDay and OldDate test the
// month earlier in the same condition, and that order has to stay.
unsigned DaysIn(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = y == 0 || (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;  // year 0: every year, 29 February allowed
  return kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Accepts hours and minutes only and packs them with zero seconds: 09:30 becomes 9<<16|30<<8. On
// refusal the output word is left as it was.
bool TimeOfDay(std::string_view s, std::uint32_t* word) {
  std::vector<unsigned> n;
  if (!Numbers(s, ':', &n) || n.size() != 2 || n[0] > 23 || n[1] > 59) return false;
  *word = n[0] << 16 | n[1] << 8;
  return true;
}

// Unlike TimeOfDay this needs all three numbers. It serves end times and also the English
// interval, which is why an interval in that form ends at 23:59:59.
bool Clock(std::string_view s, std::uint32_t* word) {
  std::vector<unsigned> n;
  if (!Numbers(s, ':', &n) || n.size() != 3 || n[0] > 23 || n[1] > 59 || n[2] > 59) return false;
  *word = n[0] << 16 | n[1] << 8 | n[2];
  return true;
}

// The cut works in CP932 bytes, two for each of the two characters: in "12月25日" the month ends at
// byte 2 and the day is the two bytes from 4, giving "12/25" and the word 12<<8|25. With no year
// known, 2/29 is accepted.
bool MonthDay(std::string_view s, std::uint32_t* word) {
  std::vector<unsigned> n;
  std::string t(s);
  // "m月d日" is read as "m/d".
  if (std::size_t p = t.find("月"); p != std::string::npos && t.size() >= 2 && t.compare(t.size() - 2, 2, "日") == 0)
    t = t.substr(0, p) + "/" + t.substr(p + 2, t.size() - p - 4);
  if (!Numbers(t, '/', &n) || n.size() != 2 || n[0] < 1 || n[0] > 12 || n[1] < 1 || n[1] > DaysIn(0, n[0]))
    return false;
  *word = n[0] << 8 | n[1];
  return true;
}

// "h時間m分": minutes; false when it is not one (h at most 1000, m at most 59).
bool Timeout(const std::string& s, std::uint32_t* minutes) {
  *minutes = 0;
  // Empty text is valid and means no timeout, so the zero stored above stands.
  if (s.empty()) return true;
  std::size_t h = s.find("時間"), m = s.find("分");
  // In bytes 時間 takes four and 分 two. For "1時間30分" h is 1 and m is 7, so the minutes are the two
  // bytes from 5 and the result is 90. The test m < h + 4 keeps the length of that cut from going
  // below zero, and 分 must end the text.
  if (h == std::string::npos || m == std::string::npos || m != s.size() - 2 || m < h + 4) return false;
  std::string hs = s.substr(0, h), ms = s.substr(h + 4, m - h - 4);
  if (!Digits(hs) || !Digits(ms) || hs.size() > 4 || ms.size() > 2) return false;
  unsigned hv = unsigned(std::stoul(hs)), mv = unsigned(std::stoul(ms));
  if (hv > 1000 || mv > 59) return false;
  *minutes = hv * 60 + mv;
  return true;
}

// Reads the "01:30" form the English writer produces, here 90 minutes, with the same limits as the
// Japanese one. The hours may exceed 23 because this is a duration.
bool TimeoutEnglish(const std::string& s, std::uint32_t* minutes) {
  *minutes = 0;
  if (s.empty()) return true;
  std::vector<unsigned> n;
  if (!Numbers(s, ':', &n) || n.size() != 2 || n[0] > 1000 || n[1] > 59) return false;
  *minutes = n[0] * 60 + n[1];
  return true;
}

// The limit counts bytes. A refused text leaves the target unchanged, and callers report the
// column instead of cutting the value.
bool Text(const std::string& v, std::size_t max, std::string* out) {
  if (v.size() > max) return false;
  *out = v;
  return true;
}

// Names split at blanks: at most ten of at most 32 bytes, none twice (the
// manager takes the first ten of more).
bool Names(const std::string& v, std::vector<std::string>* out, const ScheduleCsvOptions& o) {
  *out = Words(v);
  // The cut comes before the count test and the search for duplicates, so for the manager an
  // eleventh name neither refuses the line nor is looked at.
  if (o.manager.on && out->size() > 10) out->resize(10);
  if (out->size() > 10) return false;
  std::set<std::string> seen;
  for (const auto& n : *out)
    if (n.size() > 32 || !seen.insert(n).second) return false;
  return true;
}

// Turns names into calendar numbers without case. The command drops a name it cannot find, while
// the manager puts its default calendar in its place. Two names that lead to the same number are
// kept once, so the list can be shorter than the column.
bool Calendars(const std::string& v, const CalendarNames& cals, std::vector<std::uint16_t>* out,
               const ScheduleCsvOptions& o) {
  out->clear();
  std::vector<std::string> names = Words(v);
  const ManagerReading& m = o.manager;
  if (m.on && names.size() > 10) names.resize(10);
  if (names.size() > 10) return false;
  for (const auto& n : names) {
    if (n.size() > (m.on ? 19u : 15u)) return false;
    std::uint16_t no = 0;
    for (const auto& c : cals)
      if (platform::EqualsNoCase(c.second, n)) no = c.first;  // the last match wins
    if (no == 0 && m.on) no = m.default_calendar;
    bool twice = false;
    for (auto have : *out) twice |= have == no;
    if (no != 0 && !twice) out->push_back(no);
  }
  // The manager's entry must end up with a calendar. An empty column takes the default, and the
  // line is refused when there is none.
  if (m.on && out->empty()) {
    if (m.default_calendar == 0) return false;
    out->push_back(m.default_calendar);
  }
  return true;
}

// The queue of a job: the file's, the one that replaces every queue, or
// for the manager the server's name when the file gives none.
bool Queue(const std::string& v, const ScheduleCsvOptions& o, std::string* out) {
  // The replacement is looked at first, so it applies even where the file's queue is empty. It is
  // held to the same 15 bytes as a queue from the file.
  if (!o.queue.empty()) return Text(o.queue, 15, out);
  if (v.empty() && o.manager.on) {
    *out = o.manager.server.substr(0, 15);
    return true;
  }
  return Text(v, 15, out);
}

// The queue of the not-started job: the file's (the replacement queue is
// not applied), or for the manager the server's name when empty.
bool MissedQueue(const std::string& v, const ScheduleCsvOptions& o, std::string* out) {
  if (v.empty() && o.manager.on) {
    *out = o.manager.server.substr(0, 15);
    return true;
  }
  return Text(v, 15, out);
}

// The manager raises a start before today (or none) to today and then
// drops an end before the start; true when the period is usable.
bool Period(ScheduleRow* r, const ScheduleCsvOptions& o) {
  // Packed dates compare in calendar order as plain numbers. With today 2026/5/10, a period from
  // 2026/1/1 to 2026/3/31 becomes one from 2026/5/10 without an end: the start must be raised
  // first for the end to be found too early. Without a known today the command's test below
  // applies, which refuses a reversed period and takes zero as open.
  if (o.manager.on && o.manager.today != 0) {
    if (r->begin == 0 || r->begin < o.manager.today) r->begin = o.manager.today;
    if (r->end != 0 && r->end < r->begin) r->end = 0;
    return true;
  }
  return !(r->end != 0 && r->begin != 0 && r->end < r->begin);
}

// The four names must come in the order of kBits, which lets the Japanese and the English words
// share this routine. Words that match none are passed over, and bits already set remain.
void Notice(const std::vector<std::string>& words, const char* const* names, std::uint32_t* flags) {
  static const std::uint32_t kBits[] = {kNoticeStart, kNoticeEnd, kNoticeStartError, kNoticeMissed};
  for (const auto& w : words)
    for (int k = 0; k < 4; ++k)
      if (SameText(w, names[k])) *flags |= kBits[k];
}

// A weekly date piece: week digits each followed by one separator, the
// weekday word; or "毎週"/"Every" and the weekday word.
bool WeeklyPiece(std::string s, const char* every, const char* const* days, std::size_t day_chars,
                 std::uint32_t* word) {
  // Example: "1,3 月曜" sets bits 0 and 2, leaves i at 4, finds weekday 1 and gives 5<<16|1. The
  // character after each digit is skipped without being looked at, so a comma and a blank serve
  // alike.
  unsigned bits = 0;
  std::size_t i = 0;
  if (s.rfind(every, 0) == 0) {
    bits = 31;
    i = std::strlen(every);
  } else {
    while (i < s.size() && s[i] >= '1' && s[i] <= '5') {
      bits |= 1u << (s[i] - '1');
      i += 2;  // the digit and its separator
    }
  }
  // The index jumps two at a time, so text that ends right after a digit, such as "3", leaves i
  // beyond the end. It must be refused here, because substr would throw for such a start.
  if (bits == 0 || i > s.size()) return false;
  std::string day = Trim(s.substr(i));
  // A nonzero length compares only the start of the word: with 3, MONDAY is read as MON. Zero
  // compares the whole word.
  if (day_chars != 0) day = day.substr(0, day_chars);
  int k = WordIndex(day, days, 7);
  if (k < 0) return false;
  *word = bits << 16 | unsigned(k);
  return true;
}

// any_word_on: the manager's reading of the switch, where every word but
// "OFF" watches every repeated job (the command's takes "ON" only).
bool JapaneseCycle(const std::string& piece, TVSS_SCHRULE* x, bool any_word_on = false) {
  // NO leaves the interval at zero, which is how the rest of the code recognises a rule that does
  // not repeat.
  if (SameText(piece, "NO")) return true;
  std::vector<std::string> w = Words(piece);
  if (w.empty()) return false;
  unsigned h = 0, m = 0, s = 0;
  char tail[8] = {};
  const std::string every = "秒毎";
  // The ending is checked by hand because sscanf returns 3 as soon as the third number is read,
  // whether or not the text after it matches. The tail buffer in the next call catches characters
  // following the unit, which would make the result 4.
  if (w[0].size() < every.size() || w[0].compare(w[0].size() - every.size(), every.size(), every) != 0) return false;
  if (std::sscanf(w[0].c_str(), "%u時間%u分%u秒毎%7s", &h, &m, &s, tail) != 3) return false;
  // An interval of zero is refused since it would mean no repetition. "1時間30分0秒毎" passes and gives
  // 5400 seconds.
  if (h > 99 || m > 59 || s > 59 || h * 3600 + m * 60 + s == 0) return false;
  x->interval = h * 3600 + m * 60 + s;
  std::size_t k = 1;
  // The limit is optional, so a second word that is ON or OFF is left for the switch below. A
  // colon as third character marks an end time such as "17:00:00迄"; anything else must be a count
  // such as "5回".
  if (k < w.size() && !SameText(w[k], "ON") && !SameText(w[k], "OFF")) {
    const std::string& e = w[k++];
    if (e.size() > 2 && e[2] == ':') {
      if (e.size() < 3 || e.compare(e.size() - 2, 2, "迄") != 0 || !Clock(e.substr(0, e.size() - 2), &x->repeat))
        return false;
      x->flags |= kRuleUntil;
    } else {
      if (e.size() < 3 || e.compare(e.size() - 2, 2, "回") != 0 || !Digits(e.substr(0, e.size() - 2))) return false;
      x->repeat = unsigned(std::stoul(e.substr(0, e.size() - 2)));
      x->flags |= kRuleCount;
    }
  }
  // When the switch is missing the flag stays off in both readings.
  if (k < w.size() && (any_word_on ? w[k] != "OFF" : SameText(w[k], "ON"))) x->flags |= kRuleWatchAll;
  return true;
}

// The date pieces of rule column 3 paired with the rules: by position when
// there is one piece per rule, else the non-empty pieces in order to the
// rules that are not daily.
bool PairDates(const std::string& column, const std::vector<int>& kinds, std::vector<std::string>* out) {
  std::vector<std::string> all = SplitAt(column, ';', true);
  if (!all.empty() && all.back().empty() && all.size() == kinds.size() + 1) all.pop_back();  // a closing ";"
  out->assign(kinds.size(), "");
  if (all.size() == kinds.size()) {
    *out = all;
    return true;
  }
  // Used when blank pieces were not written. For the kinds 毎日;毎月;週 and the column "15;1 月曜", the
  // daily rule gets no date, the monthly one takes 15 and the weekly one "1 月曜".
  std::vector<std::string> pieces = SplitAt(column, ';', false);
  std::size_t p = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    if (kinds[k] != kDaily) {
      if (p >= pieces.size()) return false;
      (*out)[k] = pieces[p++];
    }
  // Pieces left over are refused as well, because then it is unclear which rule each date belongs
  // to.
  return p == pieces.size();
}

// Keeps blank pieces as long as their number fits the rules, dropping one after a closing ";", and
// otherwise falls back to the filled pieces. The result may still have the wrong size;
// ParseJapanese tests this for times and cycles.
std::vector<std::string> RulePieces(const std::string& column, std::size_t rules) {
  std::vector<std::string> all = SplitAt(column, ';', true);
  if (all.size() == rules + 1 && all.back().empty()) all.pop_back();
  if (all.size() != rules) all = SplitAt(column, ';', false);
  return all;
}

// One Japanese line in 5.0 positions (f[0] is column 1); -1 accepted.
int ParseJapanese(const std::vector<std::string>& f, const CalendarNames& cals, const ScheduleCsvOptions& o,
                  ScheduleRow* r) {
  *r = ScheduleRow{};
  // The manager's reading (the rest is the command's): a mode other than
  // "追加" overwrites, a start kind it does not know is none, a machine
  // name may have 19 characters, and a missed-start job is one only with
  // "未起動時" among the notices.
  const bool mgr = o.manager.on;
  auto overwrite = [&](const std::string& mode) { return mgr ? mode != "追加" : mode == "上書き"; };
  // Column 1 names the line in messages only; the manager holds it to 19
  // characters.
  if (mgr && f[0].size() > 19) return 1;
  // Column 2: the rules.
  std::vector<std::string> kinds_text = SplitAt(f[1], ';', false);
  if (kinds_text.empty() || kinds_text.size() > o.max_rules) return 2;
  static const char* const kKinds[] = {"毎日", "週", "毎月", "毎年", "特定日"};
  std::vector<int> kinds;
  for (const auto& k : kinds_text) {
    int i = WordIndex(k, kKinds, 5);
    if (i < 0) return 2;
    kinds.push_back(i);
  }
  std::vector<std::string> dates;
  if (!PairDates(f[2], kinds, &dates)) return 3;
  // Must come before the times are parsed, since "*09:00" would otherwise be refused as a bad
  // time. The returned 1000 lies outside the 38 columns, so the reader can tell it from an
  // ordinary refusal.
  if (!f[3].empty() && f[3][0] == '*') return kAlreadyRun;
  std::vector<std::string> times = RulePieces(f[3], kinds.size());
  if (times.size() != kinds.size()) return 4;
  std::vector<std::string> cycles = RulePieces(f[16], kinds.size());
  if (cycles.size() != kinds.size()) return 17;
  std::vector<std::string> offsets = RulePieces(f[21], kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    TVSS_SCHRULE x{};
    // Rules are numbered from 1 in the order they stand in the line.
    x.number = std::uint32_t(k + 1);
    const std::string& d = dates[k];
    std::vector<unsigned> n;
    switch (kinds[k]) {
      case kDaily: break;
      case kWeeklyKind:
        x.flags |= kRuleWeekly;
        if (!WeeklyPiece(d, "毎週", kWeekday, 0, &x.date)) return 3;
        break;
      case kMonthly:
        // Day 99 stands for the last day of the month, and the writers turn it back into 月末.
        if (d == "月末") x.date = 99;
        else if (Digits(d) && d.size() <= 2 && std::stoul(d) >= 1 && std::stoul(d) <= 31)
          x.date = unsigned(std::stoul(d));
        else return 3;
        break;
      case kYearly:
        if (!MonthDay(d, &x.date)) return 3;
        break;
      case kSpecific:
        if (!ParseDate(d, &x.date)) return 3;
        break;
    }
    if (!TimeOfDay(times[k], &x.time)) return 4;
    if (!JapaneseCycle(cycles[k], &x, mgr)) return 17;
    // A missing offset, or one without a sign and digits, leaves the rule at zero days and does
    // not refuse the line. "+3稼" gives 3 working days forward, and "-2日" gives 2 days with the
    // backwards flag.
    if (k < offsets.size() && offsets[k].size() >= 2) {
      const std::string& p = offsets[k];
      std::size_t e = 1;
      while (e < p.size() && p[e] >= '0' && p[e] <= '9') ++e;
      if ((p[0] == '+' || p[0] == '-') && e > 1) {
        if (!OffsetDays(p.substr(1, e - 1), &x.offset)) return 22;
        if (p[0] == '-') x.flags |= kRuleBackwards;
        if (p.compare(e, std::string::npos, "稼") == 0) x.flags |= kRuleWorkingDays;
      }
    }
    r->rules.push_back(x);
  }
  if (!Text(f[4], 32, &r->job.title)) return 5;
  if (f[5].empty() || !Text(f[5], kTextMax, &r->job.path)) return 6;
  if (!Text(f[6], kTextMax, &r->job.parameters)) return 7;
  if (!Text(f[7], kTextMax, &r->job.directory)) return 8;
  if (!Queue(f[8], o, &r->job.queue)) return 9;
  // The command ignores the period of an entry with a specific date;
  // the manager reads it for every entry (empty: from today).
  if (mgr || !SpecificAny(*r)) {
    if (!f[9].empty() && !ParseDate(f[9], &r->begin)) return 10;
    if (!f[10].empty() && !ParseDate(f[10], &r->end)) return 11;
    if (!Period(r, o)) return 11;
  }
  if (!Text(f[11], 40, &r->user)) return 12;
  const bool out = SameText(f[12], "YES");
  if (out) r->job.flags |= 0x100;
  int p = WordIndex(f[13], kPriority, 4);
  // Replaces only the two priority bits, so the output bit set a few lines above survives. An
  // unknown priority is taken as NORMAL.
  r->job.flags = (r->job.flags & ~3u) | std::uint32_t(p < 0 ? 2 : p);
  if (!Text(f[14], mgr ? 19 : 15, &r->machine)) return 15;
  int s = WordIndex(f[15], kShift, 4);
  r->flags |= std::uint32_t(s < 0 ? 0 : s);
  // The length counts even when output is off and the name is going to be dropped.
  if (f[17].size() > kTextMax) return 18;
  if (out) {
    r->job.output = f[17];
    if (overwrite(f[18])) r->job.flags |= 0x1000;
  }
  if (!Timeout(f[19], &r->job.timeout)) return 20;
  int st = WordIndex(f[20], kStart, 3);
  if (st < 0 && mgr) st = 0;
  if (st < 0) return 21;
  r->job.start_mode = std::uint16_t(st);
  if (!Names(f[22], &r->names, o)) return 23;
  if (!Calendars(f[23], cals, &r->calendars, o)) return 24;
  if (SameText(f[24], "OR")) r->flags |= kEntryCalendarOr;
  static const char* const kNotice[] = {"正常起動時", "終了時", "起動エラー時", "未起動時"};
  Notice(Words(f[25]), kNotice, &r->notice);
  CsvJob& m = r->missed;
  // All not-started columns are checked before it is known whether there is such a job. A text
  // that is too long therefore refuses the line even if the block below would discard the job.
  if (!Text(f[26], 32, &m.title)) return 27;
  if (!Text(f[27], kTextMax, &m.path)) return 28;
  if (!Text(f[28], kTextMax, &m.parameters)) return 29;
  if (!Text(f[29], kTextMax, &m.directory)) return 30;
  if (!MissedQueue(f[30], o, &m.queue)) return 31;
  int mp = WordIndex(f[31], kPriority, 4);
  m.flags = std::uint32_t(mp < 0 ? 2 : mp);
  const bool mout = SameText(f[32], "YES");
  if (f[33].size() > kTextMax) return 34;
  if (mout) {
    m.flags |= 0x100;
    m.output = f[33];
    if (overwrite(f[34])) m.flags |= 0x1000;
  }
  if (!Timeout(f[35], &m.timeout)) return 36;
  if (ShiftOptionOnce(f[36], o.manager.on)) r->flags |= kEntryShiftOnce;
  int mst = WordIndex(f[37], kStart, 3);
  if (mst < 0 && mgr) mst = 0;
  if (mst < 0) return 38;
  m.start_mode = std::uint16_t(mst);
  // The title decides whether a not-started job exists; with one, a path is required. Otherwise
  // everything gathered in m is reset, so no half-filled job stays in the row, and the bit that
  // makes the writer and the encoder include the job stays off.
  if (!m.title.empty() && (!mgr || (r->notice & kNoticeMissed))) {
    if (m.path.empty()) return 28;
    r->notice |= kNoticeMissedJob;
  } else {
    m = CsvJob{};
  }
  return -1;
}

// "yy/mm/dd" of the oldest form (1900 added to a two-digit year); 0 when
// empty, false when it is no date.
bool OldDate(const std::string& s, std::uint32_t* word) {
  *word = 0;
  if (s.empty()) return true;
  std::vector<unsigned> n;
  if (!Numbers(s, '/', &n) || n.size() != 3) return false;
  unsigned y = n[0] < 100 ? n[0] + 1900 : n[0];
  if (n[1] < 1 || n[1] > 12 || n[2] < 1 || n[2] > DaysIn(y, n[1])) return false;
  *word = y << 16 | n[1] << 8 | n[2];
  return true;
}

// One line of the oldest form (16 columns, one rule); the 5.0 column of a
// refusal, -1 accepted.
int ParseOld(const std::vector<std::string>& f, const ScheduleCsvOptions& o, ScheduleRow* r) {
  *r = ScheduleRow{};
  // A wrong number of columns answers 0, which gives the message that names no column.
  if (f.size() != 16) return 0;
  // Byte limits for the sixteen columns, in file order. The second table gives the matching 5.0
  // position, so that messages for this form use the same column words.
  static const std::size_t kMax[] = {9, 17, 8, 32, 255, 255, 255, 15, 17, 17, 23, 6, 11, 18, 19, 39};
  static const int kColumn[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  for (std::size_t k = 0; k < 16; ++k)
    if (f[k].size() > kMax[k]) return kColumn[k];
  // Kind, path, queue, user and machine must be filled. The queue is tested as it stands in the
  // file, so an empty one is refused even when a replacement queue is given.
  for (std::size_t k : {0u, 4u, 7u, 10u, 13u})
    if (f[k].empty()) return kColumn[k];
  if (!f[2].empty() && f[2][0] == '*') return kAlreadyRun;
  TVSS_SCHRULE x{};
  x.number = 1;
  const std::string& d = f[1];
  // A daily rule ignores whatever is in the date column. Each of the other kinds needs a date, and
  // this form knows neither yearly rules nor 月末.
  if (f[0] == "毎日") {
  } else if (d.empty()) {
    return 3;
  } else if (f[0] == "週") {
    x.flags |= kRuleWeekly;
    if (!WeeklyPiece(d, "毎週", kWeekday, 0, &x.date)) return 3;
  } else if (f[0] == "毎月") {
    if (!Digits(d) || d.size() > 2 || std::stoul(d) < 1 || std::stoul(d) > 31) return 3;
    x.date = unsigned(std::stoul(d));
  } else if (f[0] == "特定日") {
    if (!OldDate(d, &x.date) || x.date == 0) return 3;
  } else {
    return 2;
  }
  if (!TimeOfDay(f[2], &x.time)) return 4;
  if (!JapaneseCycle(f[15], &x)) return 17;
  r->rules.push_back(x);
  r->job.title = f[3];
  r->job.path = f[4];
  r->job.parameters = f[5];
  r->job.directory = f[6];
  if (!Queue(f[7], o, &r->job.queue)) return 9;
  if (!OldDate(f[8], &r->begin)) return 10;
  if (!OldDate(f[9], &r->end)) return 11;
  if (!Period(r, o)) return 11;
  r->user = f[10];
  if (SameText(f[11], "YES")) r->job.flags |= 0x100;
  int p = WordIndex(f[12], kPriority, 4);
  r->job.flags = (r->job.flags & ~3u) | std::uint32_t(p < 0 ? 2 : p);
  r->machine = f[13];
  if (f[14] == "NEXT") r->flags |= 1;
  else if (f[14] == "BEFORE") r->flags |= 2;
  // The old form has no column for this option, so its entries are all marked as shifted once.
  r->flags |= kEntryShiftOnce;
  return -1;
}

// English rule columns (Date, Time, Cycle) into a rule.
int EnglishRule(const std::string& date, const std::string& time, const std::string& cycle, std::uint32_t number,
                TVSS_SCHRULE* x) {
  *x = TVSS_SCHRULE{};
  // The results 2, 3 and 4 are the English positions of Date, Time and Cycle. Zeroing the record
  // first matters because the caller reuses one variable for every rule of an entry.
  x->number = number;
  std::string d = Trim(date);
  std::string shift;
  // Cuts the day offset from the date at the first blank and keeps it in shift: "15 <-3>" leaves
  // "15" and stores "<-3>".
  auto take_shift = [&](std::string body) {
    std::size_t sp = body.find(' ');
    if (sp != std::string::npos) {
      shift = Trim(body.substr(sp + 1));
      body = body.substr(0, sp);
    }
    return body;
  };
  std::vector<unsigned> n;
  std::string lower = platform::LowerAscii(d);
  // Entries changed once, run at once or marked with a star are recognised before the date is
  // parsed, because the first two words are no dates and would be refused as such.
  if (lower.rfind("temporary", 0) == 0 || lower.rfind("immediate", 0) == 0 || Trim(time).rfind('*', 0) == 0)
    return kAlreadyRun;
  if (lower.rfind("yearly ", 0) == 0) {
    if (!MonthDay(take_shift(Trim(d.substr(7))), &x->date)) return 2;
  } else if (lower.rfind("monthly ", 0) == 0) {
    std::string v = take_shift(Trim(d.substr(8)));
    if (!Digits(v) || v.size() > 2 || std::stoul(v) < 1 || std::stoul(v) > 31) return 2;
    x->date = unsigned(std::stoul(v));
  } else if (lower.rfind("monthend", 0) == 0) {
    // Called for the offset it stores; the remaining text is not needed, as the day is fixed at
    // 99.
    take_shift(d);
    x->date = 99;
  } else if (lower == "daily") {
  } else if (Numbers(d, '/', &n) && n.size() == 3) {
    if (!ParseDate(d, &x->date)) return 2;
  } else {
    // Text that fits none of the forms above is tried as a weekly rule and refused if that fails
    // too. The weekday is compared by its first three letters, after week digits or the word
    // Every.
    x->flags |= kRuleWeekly;
    if (!WeeklyPiece(d, "Every ", kWeekdayE, 3, &x->date) && !WeeklyPiece(d, "every ", kWeekdayE, 3, &x->date))
      return 2;
  }
  // Brackets mean working days, so "<-3>" becomes 3 with both the backwards and the working-day
  // flag. A sign is required: a bare number is refused.
  if (!shift.empty()) {
    bool working = shift.front() == '<' && shift.back() == '>';
    std::string v = working ? shift.substr(1, shift.size() - 2) : shift;
    if (v.size() < 2 || (v[0] != '+' && v[0] != '-') || !Digits(v.substr(1)) || !OffsetDays(v.substr(1), &x->offset))
      return 2;
    if (v[0] == '-') x->flags |= kRuleBackwards;
    if (working) x->flags |= kRuleWorkingDays;
  }
  if (!TimeOfDay(Trim(time), &x->time)) return 3;
  std::vector<std::string> w = Words(cycle);
  if (w.empty()) return 4;
  if (!SameText(w[0], "NO")) {
    std::uint32_t iv = 0;
    // The clock reader returns packed parts, not seconds, so the next line converts them: 01:30:00
    // becomes 5400. Zero is refused because an interval of zero means no repetition.
    if (!Clock(w[0], &iv) || iv == 0) return 4;
    x->interval = ((iv >> 16) & 0xFF) * 3600 + ((iv >> 8) & 0xFF) * 60 + (iv & 0xFF);
    std::size_t k = 1;
    if (k < w.size() && !SameText(w[k], "ON") && !SameText(w[k], "OFF")) {
      if (w[k].find(':') != std::string::npos) {
        if (!Clock(w[k], &x->repeat)) return 4;
        x->flags |= kRuleUntil;
      } else {
        if (!Digits(w[k]) || w[k].size() > 5) return 4;
        x->repeat = unsigned(std::stoul(w[k]));
        // Zero is what the writer puts for no limit, so the count flag stays off.
        if (x->repeat != 0) x->flags |= kRuleCount;
      }
      ++k;
    }
    if (k < w.size() && SameText(w[k], "ON")) x->flags |= kRuleWatchAll;
  }
  return -1;
}

// The columns 5 to 36 of an English full line (f[0] is NO); the column
// number of a refusal, -1 accepted.
int ParseEnglishRest(const std::vector<std::string>& f, bool v5, const CalendarNames& cals, const ScheduleCsvOptions& o,
                     ScheduleRow* r) {
  // Version 4.0E lacks ExecType (19) and YetExecType (36): put them in.
  std::vector<std::string> g = f;
  // With ExecType put in at index 18, the later columns of a 4.0E line move to their 5.0E
  // positions. Its 34 columns then make 35, and the second insertion adds the last one. NO is the
  // word for start mode 0.
  if (!v5) {
    if (g.size() < 18) return 1;
    g.insert(g.begin() + 18, "NO");
    // The line may lack its last columns. Padding to 35 makes index 35 a valid place for the
    // insertion.
    g.resize(std::max<std::size_t>(g.size(), 35));
    g.insert(g.begin() + 35, "NO");
  }
  // Missing columns at the end are read as empty, so all indexes up to 35 can be used. The line as
  // read must still reach Notify, the 25th column, which the next test makes sure of.
  g.resize(std::max<std::size_t>(g.size(), 36));
  if (f.size() < 25) return 1;
  if (o.manager.on || !SpecificAny(*r)) {
    if (!g[4].empty() && !ParseDate(g[4], &r->begin)) return 5;
    if (!g[5].empty() && !ParseDate(g[5], &r->end)) return 6;
    if (!Period(r, o)) return 6;
  }
  if (!Text(g[6], 32, &r->job.title)) return 7;
  if (g[7].empty() || !Text(g[7], kTextMax, &r->job.path)) return 8;
  if (!Text(g[8], kTextMax, &r->job.parameters)) return 9;
  if (!Text(g[9], kTextMax, &r->job.directory)) return 10;
  if (!Queue(g[10], o, &r->job.queue)) return 11;
  // The User column decides nothing (the service knows who registers): a
  // name longer than the record's 40 bytes is left out, never refused.
  if (!Text(g[11], 40, &r->user)) r->user.clear();
  if (!Text(g[12], 15, &r->machine)) return 13;
  if (g[13].empty()) return 14;
  const bool out = SameText(g[13], "YES");
  if (g[14].size() > kTextMax) return 15;
  if (out) {
    r->job.flags |= 0x100;
    r->job.output = g[14];
    // The mode is required only when output is kept. Any word other than APPEND means overwriting.
    if (g[15].empty()) return 16;
    if (!SameText(g[15], "APPEND")) r->job.flags |= 0x1000;
  }
  if (g[16].empty()) return 17;
  int p = WordIndex(g[16], kPriority, 4);
  r->job.flags = (r->job.flags & ~3u) | std::uint32_t(p < 0 ? 2 : p);
  if (!TimeoutEnglish(g[17], &r->job.timeout)) return 18;
  int st = WordIndex(g[18], kStartE, 3);
  r->job.start_mode = std::uint16_t(st < 0 ? 0 : st);
  if (!Names(g[19], &r->names, o)) return 20;
  if (!Calendars(g[20], cals, &r->calendars, o)) return 21;
  if (SameText(g[21], "OR")) r->flags |= kEntryCalendarOr;
  int s = WordIndex(g[22], kShiftE, 4);
  r->flags |= std::uint32_t(s < 0 ? 0 : s);
  if (SameText(g[23], "ONCE")) r->flags |= kEntryShiftOnce;
  static const char* const kNotify[] = {"SUCCESS", "END", "ERROR", "YET"};
  Notice(Words(g[24]), kNotify, &r->notice);
  // The not-started job needs both the YET notice and a title. Without them the remaining columns
  // are not even checked, unlike the Japanese form, which checks its columns first.
  if ((r->notice & kNoticeMissed) && !g[25].empty()) {
    CsvJob& m = r->missed;
    if (!Text(g[25], 32, &m.title)) return 26;
    if (g[26].empty() || !Text(g[26], kTextMax, &m.path)) return 27;
    if (!Text(g[27], kTextMax, &m.parameters)) return 28;
    if (!Text(g[28], kTextMax, &m.directory)) return 29;
    if (!MissedQueue(g[29], o, &m.queue)) return 30;
    int mp = WordIndex(g[30], kPriority, 4);
    m.flags = std::uint32_t(mp < 0 ? 2 : mp);
    if (g[32].size() > kTextMax) return 33;
    if (SameText(g[31], "YES")) {
      m.flags |= 0x100;
      m.output = g[32];
      if (g[33].empty()) return 34;
      if (!SameText(g[33], "APPEND")) m.flags |= 0x1000;
    }
    if (!TimeoutEnglish(g[34], &m.timeout)) return 35;
    int mst = WordIndex(g[35], kStartE, 3);
    m.start_mode = std::uint16_t(mst < 0 ? 0 : mst);
    r->notice |= kNoticeMissedJob;
  }
  return -1;
}

std::string Message(int record, const std::string& no, int column) {
  char b[512];
  // The word table has entries up to 38, so this test also guards the index below. Column 0 stands
  // for a line refused as a whole.
  if (column <= 0 || column > 38) {
    std::snprintf(b, sizeof b, "%d番目のデータに誤りがあります。\n登録を続けますか？<S607>", record);
  } else {
    std::snprintf(b, sizeof b, "%d番目のデータに誤りがあります。( [%s]:%s項目 )\n登録を続けますか？<S607>", record,
                  no.c_str(), kColumnWords[column]);
  }
  return b;
}

// The manager's check of a Japanese header line: not shorter than the
// written one, no more names than it, and its first names (checked) as
// written; names after those may differ.
bool ManagerHeaderOk(const std::string& line, const std::string& want, std::size_t checked) {
  // A plain split at commas that knows nothing of quotes; it keeps empty names and returns a
  // single piece for a line without commas.
  auto names = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
      const std::size_t comma = text.find(',', from);
      out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) return out;
      from = comma + 1;
    }
  };
  if (line.size() < want.size()) return false;
  const std::vector<std::string> got = names(line), written = names(want);
  if (got.size() > written.size()) return false;
  for (std::size_t k = 0; k < checked && k < written.size(); ++k)
    if (k >= got.size() || got[k] != written[k]) return false;
  return true;
}

// Only the success of the conversion matters, and the converted text is dropped. A line that
// cannot be converted from CP932 is refused before it is split.
bool ValidText(std::string_view line) {
  std::string u8;
  return platform::Cp932ToUtf8(line, &u8);
}

// Compares the records byte by byte, so the rule numbers and the order of the rules count too.
bool AllRules(const std::vector<TVSS_SCHRULE>& a, const std::vector<TVSS_SCHRULE>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::memcmp(&a[k], &b[k], sizeof a[k]) != 0) return false;
  return true;
}

}  // namespace

// The members ran and run_type are not compared, so two rows that differ only in these are equal.
bool ScheduleRow::operator==(const ScheduleRow& o) const {
  return number == o.number && AllRules(rules, o.rules) && flags == o.flags && begin == o.begin && end == o.end &&
         calendars == o.calendars && job == o.job && user == o.user && machine == o.machine && names == o.names &&
         notice == o.notice && missed == o.missed;
}

std::string ShiftOptionText(std::uint32_t entry_flags, ShiftOptionWriter writer) {
  if (entry_flags & kEntryShiftOnce) return "１回のみ";
  return writer == ShiftOptionWriter::kManager ? "全て" : "すべて";
}

// Both spellings of "all" are accepted, since the two writers use different ones. Any other text,
// including an empty column, means once for the manager and all for the command.
bool ShiftOptionOnce(const std::string& value, bool manager) {
  const std::string v = Trim(value);
  if (v == "１回のみ") return true;
  if (v == "全て" || v == "すべて") return false;
  return manager;
}

std::string WriteScheduleCsv(const std::vector<ScheduleRow>& rows, const CalendarNames& calendars,
                             ShiftOptionWriter writer) {
  std::string out = std::string("[Version=5.0]\r\n") + kHeader5 + "\r\n\r\n";
  const bool manager = writer == ShiftOptionWriter::kManager;
  // Reserved entries are left out, except that the manager also lists those that have run. Their
  // times carry the star, so they are refused when the file is read back.
  for (const ScheduleRow& r : rows)
    if (!(r.flags & kEntryReserved) || (manager && r.ran)) out += JapaneseLine(r, calendars, writer);
  return out;
}

int CsvMode(const std::string& ini_path) {
  return int(platform::GetPrivateProfileInt("CONTROL", "CSVMODE", 0, ini_path.c_str()));
}

// Mode 0, also the result when the setting is absent, gives the Japanese file and mode 1 the
// English one. Any other mode gives an empty string, without a header.
std::string WriteScheduleCsvForMode(int mode, const std::vector<ScheduleRow>& rows, const CalendarNames& calendars) {
  if (mode == 0) return WriteScheduleCsv(rows, calendars, ShiftOptionWriter::kManager);
  if (mode == 1) return WriteScheduleCsvEnglish(rows, calendars);
  return "";
}

std::string WriteScheduleCsvEnglish(const std::vector<ScheduleRow>& rows, const CalendarNames& calendars) {
  std::string out = std::string("[Version=5.0E]\r\n") + kHeaderE5 + "\r\n\r\n";
  // The number ties an entry's lines together: an entry without one is
  // written with its position.
  std::uint32_t position = 0;
  for (const ScheduleRow& r : rows) {
    // Counted before the skip below, so an entry keeps its place in the full list: the third row
    // gets 3 even when the second was left out.
    ++position;
    if ((r.flags & kEntryReserved) && !r.ran) continue;
    if (r.number != 0) {
      out += EnglishLines(r, calendars);
    } else {
      // The number is set on a copy, because the caller's rows are const and stay as they are.
      ScheduleRow numbered = r;
      numbered.number = position;
      out += EnglishLines(numbered, calendars);
    }
  }
  return out;
}

// Works in three stages: find the version, check the column line, then parse record by record. A
// failure in the first two returns with header_ok still false and no rows. After that a bad record
// adds an error and reading goes on, so a result can hold both rows and errors.
ScheduleCsvResult ReadScheduleCsv(const std::string& text, const CalendarNames& cals,
                                  const ScheduleCsvOptions& options) {
  ScheduleCsvResult res;
  std::vector<std::string> lines = SplitLines(text);
  std::size_t at = 0;
  if (lines.empty()) return res;
  std::vector<std::string> first;
  SplitFields(lines[at++], &first);
  const std::string v = first.empty() ? std::string() : first[0];
  // English versions are the Japanese ones plus 100, which is what the later test for more than
  // 100 relies on.
  static const struct {
    const char* line;
    int version;
  } kVersions[] = {{"[Version=5.0]", 5},    {"[Version=4.0]", 4},    {"[Version=3.0]", 3},
                   {"[Version=5.0E]", 105}, {"[Version=4.0E]", 104}, {"[Version=3.0E]", 103}};
  // The manager takes a version line only as it is written; any other
  // first line is the oldest form's header, checked as such.
  const bool manager = options.manager.on;
  for (const auto& k : kVersions)
    if (manager ? v == k.line : SameText(v, k.line)) res.version = k.version;
  // Setting the position back to 0 makes the first line be checked again, this time as the column
  // line.
  if (res.version == 0 && (manager || Trim(lines[0]) == kHeaderOld)) {
    res.version = 1;  // the first line is the header itself
    at = 0;
  }
  if (res.version == 0) return res;
  while (at < lines.size() && Trim(lines[at]).empty()) ++at;
  if (at >= lines.size()) return res;
  std::string want;
  switch (res.version) {
    case 1: want = kHeaderOld; break;
    case 5: want = kHeader5; break;
    case 4: want = kHeader4; break;
    // The 3.0 header differs from 4.0 in its first name only, so the rest of the text is taken
    // from behind that name. The English case does the same by skipping the two letters of NO.
    case 3: want = std::string("番号") + (kHeader4 + std::strlen("ｽｹｼﾞｭｰﾙNO")); break;
    case 105: want = kHeaderE5; break;
    case 104: want = kHeaderE4; break;
    case 103: want = std::string("ID") + (kHeaderE4 + 2); break;
  }
  const bool english = res.version > 100;
  if (manager && !english ? !ManagerHeaderOk(lines[at++], want, res.version == 1 ? 16 : 20)
                          : !SameText(Trim(lines[at++]), want))
    return res;
  res.header_ok = true;
  int record = 0;
  while (at < lines.size()) {
    std::string line = lines[at++];
    if (Trim(line).empty()) continue;
    // Blank lines are not counted, nor are the further lines of an English entry, which the inner
    // loop takes in. In an English file the number is therefore that of the entry.
    ++record;
    std::vector<std::string> f;
    if (line.size() >= kMaxLine || !ValidText(line) || !SplitFields(line, &f)) {
      res.errors.push_back({record, 0, Message(record, "", 0)});
      continue;
    }
    ScheduleRow row;
    int bad = -1;
    if (res.version == 1) {
      bad = ParseOld(f, options, &row);
    } else if (!english) {
      const std::size_t want_fields = res.version == 5 ? 38 : 36;
      if (f.size() != want_fields) {
        bad = 0;
      } else {
        // The added start kinds go to columns 21 and 38, which makes 38 fields. ParseJapanese can
        // then read every version by one set of positions, and "-----" gives start mode 0.
        if (res.version != 5) {
          f.insert(f.begin() + 20, "-----");
          f.push_back("-----");
        }
        bad = ParseJapanese(f, cals, options, &row);
      }
    } else {
      // The full line, then the short lines with the same number.
      const std::string no = f.empty() ? "" : f[0];
      // The number ties the lines together, so it must be digits, and the rule needs the first
      // four fields.
      if (!Digits(no) || f.size() < 4) {
        bad = 1;
      } else {
        TVSS_SCHRULE x;
        bad = EnglishRule(f[1], f[2], f[3], 1, &x);
        if (bad < 0) row.rules.push_back(x);
        // Takes the following lines as long as their first field is the very same text. A line
        // with another number, or one that cannot be split, ends the entry and is handled by the
        // outer loop as a record of its own.
        while (at < lines.size()) {
          std::vector<std::string> g;
          if (lines[at].size() >= kMaxLine || !ValidText(lines[at]) || !SplitFields(lines[at], &g) || g.empty() ||
              g[0] != no)
            break;
          ++at;
          // After a refusal the remaining lines of the entry are still consumed. Otherwise they
          // would be taken for new entries and each would report an error.
          if (bad >= 0) continue;
          if (g.size() < 4 || row.rules.size() >= options.max_rules) {
            bad = 2;
            continue;
          }
          int b = EnglishRule(g[1], g[2], g[3], std::uint32_t(row.rules.size() + 1), &x);
          if (b >= 0) bad = b;
          else row.rules.push_back(x);
        }
        // Runs after all rules are in the row, because the period is ignored or read depending on
        // whether any of them has a specific date.
        if (bad < 0) bad = ParseEnglishRest(f, res.version == 105, cals, options, &row);
      }
    }
    if (bad == kAlreadyRun) {
      char b[128];
      std::snprintf(b, sizeof b, "%d番目のデータは実行済みのため登録できません。", record);
      res.errors.push_back({record, -1, b});
      continue;
    }
    if (bad >= 0) {
      // The English message gives the record number alone, as the column words follow the Japanese
      // positions. The error record still carries the English column.
      res.errors.push_back(
          {record, bad, english ? Message(record, "", 0) : Message(record, f.empty() ? "" : f[0], bad)});
      continue;
    }
    // The number in the file serves to name or join lines only. A read row has none, and
    // EncodeScheduleRow sends zero as well.
    row.number = 0;
    res.rows.push_back(std::move(row));
    // Kept parallel to rows, so index k in both lists refers to the same entry.
    res.row_records.push_back(record);
  }
  return res;
}

// ---- Wire forms --------------------------------------------------------------------

namespace {

// Numbers go out with the low byte first, and only the low 16 bits are kept: 0x1234 becomes 34 12.
// In::U reads them in the same order.
void Put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void PutStr(std::vector<std::uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// The field order and widths must match In::Job. The timeout fits its two bytes, since the readers
// accept at most 1000 hours and 59 minutes, which is 60059.
void PutJob(std::vector<std::uint8_t>& b, const CsvJob& j) {
  Put32(b, j.flags);
  Put16(b, j.timeout);
  Put16(b, j.start_mode);
  for (const auto* s : {&j.title, &j.path, &j.parameters, &j.directory, &j.queue, &j.output}) PutStr(b, *s);
}

// A reader over a byte block that it does not own. After the first read that does not fit, ok
// stays false and further reads give 0 or an empty string without moving on, so a decoder can read
// a whole record and test ok once at the end.
struct In {
  const std::uint8_t* p;
  std::size_t n, at = 0;
  bool ok = true;
  std::uint32_t U(int k) {
    // The position does not pass n, so the subtraction cannot wrap around.
    if (!ok || n - at < std::size_t(k)) return ok = false, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < k; ++i) v |= std::uint32_t(p[at + i]) << (8 * i);
    at += std::size_t(k);
    return v;
  }
  std::string Str() {
    // A string must have its zero byte inside the block; one that runs to the end without it fails
    // the record.
    const void* z = ok && at < n ? std::memchr(p + at, 0, n - at) : nullptr;
    if (z == nullptr) return ok = false, std::string();
    std::size_t len = std::size_t(static_cast<const std::uint8_t*>(z) - (p + at));
    std::string s(reinterpret_cast<const char*>(p + at), len);
    at += len + 1;
    return s;
  }
  void Job(CsvJob* j) {
    j->flags = U(4);
    j->timeout = U(2);
    j->start_mode = std::uint16_t(U(2));
    for (auto* s : {&j->title, &j->path, &j->parameters, &j->directory, &j->queue, &j->output}) *s = Str();
  }
};

}  // namespace

// Builds the registration record in a fixed order: counts, flags, period, rules, calendars, job,
// names, notices and the optional not-started job. User and machine are not written, whereas
// DecodeScheduleRow reads both after the job, so the two layouts are not mirror images.
std::vector<std::uint8_t> EncodeScheduleRow(const ScheduleRow& r) {
  std::vector<std::uint8_t> b;
  Put16(b, 0);  // the service numbers the entry
  Put16(b, std::uint32_t(r.rules.size()));
  Put16(b, std::uint32_t(r.names.size()));
  Put16(b, std::uint32_t(r.calendars.size()));
  Put32(b, r.flags & ~kEntryReserved);
  Put32(b, r.begin);
  Put32(b, r.end);
  // The record is copied as it lies in memory, so its layout is part of the wire form. The decoder
  // takes the same data as seven 32-bit numbers, from number to repeat.
  for (TVSS_SCHRULE x : r.rules) {
    const auto* q = reinterpret_cast<const std::uint8_t*>(&x);
    b.insert(b.end(), q, q + sizeof x);
  }
  for (auto c : r.calendars) Put16(b, c);
  PutJob(b, r.job);
  for (const auto& n : r.names) PutStr(b, n);
  Put32(b, r.notice);
  // The job follows only when the notice word says so, and the decoder tests the same bit after
  // reading that word.
  if (r.notice & kNoticeMissedJob) PutJob(b, r.missed);
  return b;
}

// Returns false when the block ends too early; the row may then be partly filled and should not be
// used. Bytes after the record are not looked at.
bool DecodeScheduleRow(const std::uint8_t* p, std::size_t n, ScheduleRow* r) {
  In in{p, n};
  *r = ScheduleRow{};
  r->number = in.U(2);
  std::uint32_t rules = in.U(2), names = in.U(2), cals = in.U(2);
  r->flags = in.U(4);
  r->begin = in.U(4);
  r->end = in.U(4);
  // Testing ok in the loop stops a large count in a short block at the first failed read, so it
  // does not fill the list with empty rules.
  for (std::uint32_t k = 0; k < rules && in.ok; ++k) {
    TVSS_SCHRULE x{};
    x.number = in.U(4), x.flags = in.U(4), x.date = in.U(4), x.offset = in.U(4);
    x.time = in.U(4), x.interval = in.U(4), x.repeat = in.U(4);
    r->rules.push_back(x);
  }
  for (std::uint32_t k = 0; k < cals && in.ok; ++k) r->calendars.push_back(std::uint16_t(in.U(2)));
  in.Job(&r->job);
  r->user = in.Str();
  r->machine = in.Str();
  for (std::uint32_t k = 0; k < names && in.ok; ++k) r->names.push_back(in.Str());
  r->notice = in.U(4);
  if (r->notice & kNoticeMissedJob) in.Job(&r->missed);
  return in.ok;
}

}  // namespace tvcsv
