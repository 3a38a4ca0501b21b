/*
 * Run reads a letter and a digit from the command line and picks a conversion or a removal for one
 * of two registry layouts. A conversion writes the calendar file first and the schedule file
 * second; each job becomes one entry, and all entries refer to calendar 1, the only one written.
 * The layouts share the calendar format and most job values, and Entry handles the differences. A
 * required job value that is absent throws Missing, which passes through Entry and makes
 * ConvertJobs return 1. Converting leaves the old jobs and calendar in the registry; deleting them
 * takes a separate run.
 */
#include "commands/tvplanconv/planconv.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/schedule_records.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/schedule_model.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvplansvc/tvplanlib/requests.h"

namespace tvplanconv {
namespace {

using platform::DWORD;
using platform::RegKey;
using platform::RegRoot;
using tvss::CTvssCalendar;
using tvss::CTvssHoliday;
using tvss::CTvssScheduleEntry;

// A job key that lacks a value ends the run.
struct Missing {};

// Empty text stands for failure. Callers must test for it before they append a subkey, or the path
// would begin with a backslash.
std::string ProductKey() {
  char key[64] = {};
  if (TavoGetPPRegInfo(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
      0)
    return {};
  return key;
}

// For values a job key must have. Only ConvertJobs catches Missing, so this is to be called from
// below it.
DWORD Dword(const RegKey& k, const char* name) {
  DWORD v = 0;
  if (k.GetDword(name, &v) != 0) throw Missing{};
  return v;
}

// For values a job key may lack: false is no error, and callers start *v at 0.
bool OptDword(const RegKey& k, const char* name, DWORD* v) { return k.GetDword(name, v) == 0; }

// A text value of at most width bytes with its terminator.
std::string Text(const RegKey& k, const char* name, std::size_t width) {
  DWORD type = 0;
  std::string data;
  if (k.QueryValue(name, &type, &data) != 0) throw Missing{};
  // Stored text may include its terminator and bytes after it, so it is cut at the first NUL.
  data.resize(strnlen(data.data(), data.size()));
  // The width counts the terminator: a width of 6 for Time leaves five characters, as in "09:30".
  if (data.size() >= width) data.resize(width - 1);
  return data;
}

// The calendar blob: byte 0 national holidays apply; bytes 1-7 weekly rest
// days by weekday; then counted lists of national holidays, irregular rest
// days (12 bytes each) and releases (8 bytes each).
CTvssCalendar Calendar(const std::string& blob) {
  CTvssCalendar c;
  // The same number as in the calendar list that Entry gives each job.
  c.number_ = 1;
  c.name = "ｶﾚﾝﾀﾞｰ";
  // A missing Holiday value arrives here as empty text and gives a calendar without rules, which
  // is still written.
  if (blob.empty()) return c;
  const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data());
  const std::size_t n = std::min<std::size_t>(blob.size(), 2560);
  c.flags = p[0] != 0 ? tvss::kCalNationalRest : 0;
  // Each byte is a set of weeks, with bit 0 for the first. A 5 in byte 7 has bits 0 and 2 set and
  // d is 6, so it means the first and third Saturday.
  for (int d = 0; d < 7 && 1u + unsigned(d) < n; ++d)
    if (p[1 + d] != 0) c.rules.push_back(CTvssHoliday::Weekday(p[1 + d], d, tvss::kHolWeekday));
  std::size_t at = 8;
  auto u16 = [&](std::size_t i) { return unsigned(p[i] | p[i + 1] << 8); };
  auto list = [&](std::size_t size, std::uint32_t flags) {
    // A blob that ends early is no error: the lists that are left stay empty.
    if (at + 4 > n) return;
    std::uint32_t count = std::uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | std::uint32_t(p[at + 3]) << 24);
    at += 4;
    // The count comes from the blob, so the loop also stops where no whole record fits before n.
    for (std::uint32_t k = 0; k < count && at + size <= n; ++k, at += size) {
      unsigned first = u16(at), last = u16(at + 2), month = p[at + 4], day = p[at + 5];
      // A record without a month or day is dropped, but the loop's increment still steps over it
      // and the following records stay aligned.
      if (month == 0 || day == 0) continue;
      // An irregular rest day keeps its first year in its date, as the
      // engine stores one.
      int year = flags == 0 ? int(first) : 0;
      // An irregular day with years 2026 to 2026 and date 12/30 becomes Date(2026, 12, 30, 0,
      // 2026, 2026). In the other two lists the first argument is 0 and the years only form the
      // range.
      c.rules.push_back(CTvssHoliday::Date(year, int(month), int(day), flags, int(first), int(last)));
    }
  };
  // The three calls share the position at, so they must stay in the order in which the blob holds
  // the lists.
  list(12, tvss::kHolNational);
  list(12, 0);
  list(8, tvss::kHolRelease);
  return c;
}

bool WriteCalendar(const std::string& folder, const CTvssCalendar& c) {
  try {
    tvss::tventryfile<CTvssCalendar> f;
    f.Open(folder + "/TVSSCAL.DAT", tvss::kEntryFileMode);
    tvss::tvfindex rec;
    rec.entry_no = 1;
    f.Write(1, c, rec);
    f.Commit();
    f.Close();
    return true;
  } catch (const tvss::tvexception&) {
    return false;
  }
}

tvss::tvtime Local(DWORD seconds) {
  tvss::tvtime t;
  // Zero seconds leaves the time unset, so a job without a begin or end does not get a date in
  // 1970.
  if (seconds != 0) t.SetNow(std::time_t(seconds));
  return t;
}

// One JOB<nnnnn> key as a schedule entry.
CTvssScheduleEntry Entry(const RegKey& k, bool second, std::uint16_t number) {
  CTvssScheduleEntry e;
  e.number_ = number;
  common::TVSS_SCHRULE w{};
  const DWORD period = Dword(k, "Period"), schedule = Dword(k, "Schedule");
  switch (period) {
    case 0: break;  // daily
    // The high word holds the weeks and the low word the weekday: 5 << 16 | 1 is weekday 1 in
    // weeks 1 and 3.
    case 1: w.flags = tvss::kRuleWeekday, w.date = (schedule & 0xFFFF0000u) | (schedule & 0xFFFF); break;
    // Only month and day are kept, without a year. Period 3 has the year in the high word: 2027 <<
    // 16 | 3 << 8 | 15 is 15 March 2027.
    case 2: w.date = schedule & 0xFFFF; break;
    case 3: w.date = schedule; break;
    default: w.date = 0; break;
  }
  int hour = 0, minute = 0;
  // Text that cannot be read leaves 0:00. "09:30" is packed as 9 << 16 | 30 << 8, the lowest byte
  // being the seconds.
  std::sscanf(Text(k, "Time", 6).c_str(), "%02d:%02d", &hour, &minute);
  w.time = std::uint32_t(hour & 0xFF) << 16 | std::uint32_t(minute & 0xFF) << 8;
  if (second) {
    DWORD repeat = 0;
    // The other Repeat values are required only when this one is present and not 0.
    if (OptDword(k, "Repeat", &repeat) && repeat != 0) {
      w.interval = Dword(k, "RepeatInterval");
      // The repeat word has two meanings, told apart by the flag: a number of runs, or an end
      // time. An end time of "18:30:00" is packed as 18 << 16 | 30 << 8.
      if (Dword(k, "RepeatEnd") == 0) {
        w.flags |= tvss::kRuleRepeatCount;
        w.repeat = Dword(k, "RepeatCount");
      } else {
        int h = 0, m = 0, s = 0;
        std::sscanf(Text(k, "RepeatEndTime", 10).c_str(), "%02d:%02d:%02d", &h, &m, &s);
        w.flags |= tvss::kRuleRepeatEnd;
        w.repeat = std::uint32_t(h & 0xFF) << 16 | std::uint32_t(m & 0xFF) << 8 | std::uint32_t(s & 0xFF);
      }
      if (Dword(k, "RepeatWatch") != 0) w.flags |= tvss::kRuleWatchAll;
    }
  }
  e.rules.push_back(tvss::DecodeRule(w, 1));
  e.flags |= Dword(k, "Holiday");
  e.begin_time = Local(Dword(k, "Begin"));
  e.end_time = Local(Dword(k, "End"));
  e.machine = Text(k, "WsName", 16);
  e.user = Text(k, "UserName", 41);
  // The value is not used, but the call makes a key without Output fail like one that lacks any
  // other required value.
  Dword(k, "Output");
  e.CTvssJob::flags = Dword(k, "Priority") | tvss::kJobWatchOutput;
  e.directory = Text(k, "Directory", 261);
  if (second) {
    e.queue = Text(k, "QueueName", 16);
    e.path = Text(k, "JobName", 521);
    e.parameters = Text(k, "JobParam", 521);
    e.title = Text(k, "Title", 33);
    DWORD deleted = 0;
    if (OptDword(k, "Deleted", &deleted) && deleted != 0) e.deletion_reserved = true;
  } else {
    e.queue = Text(k, "CompName", 16);
    // An empty name means this computer. It is cut to 15 bytes, the most the 16-byte field above
    // can give.
    if (e.queue.empty()) e.queue = platform::ComputerName().substr(0, 15);
    // The job path up to the first blank, the parameters after it; the
    // business name is the path's file name without its extension.
    std::string line = Text(k, "JobName", 521);
    // "/opt/jobs/nightly.sh -a b" gives the path /opt/jobs/nightly.sh, the parameters "-a b" and,
    // below, the title nightly. Without a blank the whole line is the path.
    std::size_t blank = line.find(' ');
    e.path = line.substr(0, blank);
    e.parameters = blank == std::string::npos ? "" : line.substr(blank + 1);
    std::size_t slash = e.path.find_last_of("/\\");
    std::string file = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    // A name without a dot is kept whole, since rfind then returns npos. The 32 bytes match the
    // second layout's Title, 33 with its terminator.
    e.title = file.substr(0, file.rfind('.')).substr(0, 32);
    DWORD refs = 0;
    // Anything in the high word marks the job as deleted; 0x10000 is the smallest such value.
    if (OptDword(k, "RefCount", &refs) && refs > 0xFFFF) e.deletion_reserved = true;
  }
  e.calendars.push_back(1);
  // Copies, so they must follow the lines that set machine and user.
  e.backlog_job.machine = e.machine;
  e.backlog_job.user = e.user;
  return e;
}

// Accepts JOB in either case followed by exactly five digits. The digits are checked before stoul,
// which therefore cannot throw.
bool IsJobKey(const std::string& name, unsigned* number) {
  if (name.size() != 8 || std::tolower(static_cast<unsigned char>(name[0])) != 'j' ||
      std::tolower(static_cast<unsigned char>(name[1])) != 'o' ||
      std::tolower(static_cast<unsigned char>(name[2])) != 'b')
    return false;
  for (std::size_t i = 3; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  *number = unsigned(std::stoul(name.substr(3)));
  return true;
}

// The JOB keys under parent into TVSSSCH.DAT; 0 or 1.
int ConvertJobs(const RegKey& parent, bool second, const std::string& folder) {
  try {
    tvss::tventryfile<CTvssScheduleEntry> f;
    f.Open(folder + "/TVSSSCH.DAT", tvss::kEntryFileMode);
    for (DWORD i = 0;; ++i) {
      std::string name;
      DWORD rc = parent.EnumKey(i, &name);
      if (rc == platform::ERROR_NO_MORE_ITEMS) break;
      if (rc != 0) return 1;
      unsigned number = 0;
      // Entry numbers are one above the key numbers, so JOB00000 becomes entry 1. JOB65534 is the
      // last that fits in 16 bits; higher ones are skipped.
      if (!IsJobKey(name, &number) || number + 1 > 0xFFFF) continue;
      RegKey k;
      if (k.Open(parent, name) != 0) return 1;
      DWORD kind = 0;
      // The second layout skips Type 1 and 2; the first skips Status values that give 1 or 2
      // without their two lowest bits, so 4 to 11. This comes before Entry, so a skipped key may
      // lack required values.
      if (second ? OptDword(k, "Type", &kind) && (kind == 1 || kind == 2)
                 : OptDword(k, "Status", &kind) && ((kind >> 2) == 1 || (kind >> 2) == 2))
        continue;
      CTvssScheduleEntry e = Entry(k, second, std::uint16_t(number + 1));
      tvss::tvfindex rec;
      rec.entry_no = std::uint16_t(number + 1);
      // The index record repeats the entry's deletion mark, so the two must be set alike.
      rec.deleted = e.deletion_reserved ? 1 : 0;
      f.Write(std::uint16_t(number + 1), e, rec);
    }
    // One commit for all jobs: an error at any key leaves the function before reaching it.
    f.Commit();
    f.Close();
    return 0;
  } catch (const Missing&) {
    return 1;
  } catch (const tvss::tvexception&) {
    return 1;
  }
}

std::string Blob(const RegKey& k) {
  DWORD type = 0;
  std::string data;
  // A missing value is not an error; it leads to a calendar without rules.
  if (k.QueryValue("Holiday", &type, &data) != 0) return {};
  return data;
}

int ConvertFirst(const std::string& folder) {
  RegKey old;
  DWORD rc = old.Open(RegRoot::LocalMachine, kOldServiceKey);
  // Nothing to convert counts as success, and no file is made.
  if (rc == platform::ERROR_FILE_NOT_FOUND) return 0;
  if (rc != 0) return 1;
  DWORD days = 0;
  (void)old.GetDword("SavePeriod", &days);  // missing counts as 0
  const std::string product = ProductKey();
  if (product.empty()) return 1;
  RegKey params;
  if (params.Create(RegRoot::LocalMachine, product + "\\TavoPlan\\Parameters") != 0 ||
      params.SetDword("SavePeriod", days) != 0)
    return 1;
  // The calendar and SavePeriod are already written when the jobs are read, so a result of 1 does
  // not mean that nothing has changed.
  if (!WriteCalendar(folder, Calendar(Blob(old)))) return 1;
  return ConvertJobs(old, false, folder);
}

int ConvertSecond(const std::string& folder) {
  const std::string product = ProductKey();
  if (product.empty()) return 1;
  RegKey plan;
  DWORD rc = plan.Open(RegRoot::LocalMachine, product + "\\TavoPlan");
  if (rc == platform::ERROR_FILE_NOT_FOUND) return 0;
  if (rc != 0) return 1;
  RegKey params;
  rc = params.Open(plan, "Parameters");
  if (rc == platform::ERROR_FILE_NOT_FOUND) return 0;
  if (rc != 0) return 1;
  if (!WriteCalendar(folder, Calendar(Blob(params)))) return 1;
  RegKey jobs;
  rc = jobs.Open(plan, "Job");
  if (rc == platform::ERROR_FILE_NOT_FOUND) {
    // No schedules: an empty schedule file.
    try {
      tvss::tventryfile<CTvssScheduleEntry> f;
      f.Open(folder + "/TVSSSCH.DAT", tvss::kEntryFileMode);
      f.Commit();
      f.Close();
    } catch (const tvss::tvexception&) {
      return 1;
    }
    return 0;
  }
  if (rc != 0) return 1;
  return ConvertJobs(jobs, true, folder);
}

// Deletes every subkey of k but those kept, each with all below it.
int DeleteSubkeys(RegKey& k, std::initializer_list<const char*> keep) {
  // The names are collected first, because deleting a key while counting through EnumKey would
  // shift the indexes and skip keys.
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    std::string name;
    DWORD rc = k.EnumKey(i, &name);
    if (rc == platform::ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) return 1;
    bool kept = false;
    for (const char* x : keep) kept |= platform::EqualsNoCase(name, x);
    if (!kept) names.push_back(name);
  }
  for (const auto& n : names)
    if (k.DeleteTree(n, true) != 0) return 1;
  return 0;
}

int RemoveFirst() {
  RegKey old;
  if (old.Open(RegRoot::LocalMachine, kOldServiceKey, platform::KEY_ALL_ACCESS) != 0) return 1;
  if (DeleteSubkeys(old, {"Security"}) != 0) return 1;
  // The results are ignored: a value that is already absent is no failure.
  for (const char* v : {"Holiday", "JobCount", "JobKeyUse", "SavePeriod"}) old.DeleteValue(v);
  return 0;
}

int RemoveSecond() {
  const std::string product = ProductKey();
  if (product.empty()) return 1;
  RegKey plan;
  if (plan.Open(RegRoot::LocalMachine, product + "\\TavoPlan", platform::KEY_ALL_ACCESS) != 0) return 1;
  RegKey params;
  // Only the calendar goes from Parameters; its other values, such as SavePeriod, stay. A missing
  // Parameters key is accepted.
  if (params.Open(plan, "Parameters", platform::KEY_ALL_ACCESS) == 0) params.DeleteValue("Holiday");
  return DeleteSubkeys(plan, {"DLLs", "Parameters"});
}

}  // namespace

int Run(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // At least a sign, a letter and a digit must follow the leading blanks, which makes the two
  // reads below valid.
  if (line.size() < i + 3 || (line[i] != '-' && line[i] != '/')) return 1;
  const char letter = char(std::toupper(static_cast<unsigned char>(line[i + 1])));
  const char digit = line[i + 2];
  if (digit != '1' && digit != '2') return 1;
  i += 3;
  // A removal takes no folder, and the rest of the line is ignored.
  if (letter == 'D') return digit == '1' ? RemoveFirst() : RemoveSecond();
  if (letter != 'R') return 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // The folder ends at the next blank or tab; anything after that is ignored.
  std::size_t end = line.find_first_of(" \t", i);
  std::string folder = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  if (folder.empty()) return 1;
  // The folder comes in CP932, as the command line does; the data files
  // are made where the system spells it.
  folder = platform::SystemPath(folder);
  return digit == '1' ? ConvertFirst(folder) : ConvertSecond(folder);
}

}  // namespace tvplanconv
