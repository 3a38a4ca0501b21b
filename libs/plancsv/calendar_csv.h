// The calendar CSV file, one calendar per file: the Japanese form
// "[Version=4.0]" (3.0 read as well) and the English form "[Version=4.0E]"
// (3.0E read), a name line, the make-up-holiday line, an empty line, the
// column line and one record per rule. Rows that repeat the built-in
// national holidays are not kept; the built-in rules are appended after
// the file's own, so every calendar read carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/plancsv/event_csv.h"  // RowError

namespace tvcsv {

// Rule kinds (the wire holiday rule's second word).
inline constexpr std::uint32_t kCalRest = 0;
inline constexpr std::uint32_t kCalWeekly = 1;
inline constexpr std::uint32_t kCalNational = 16;
inline constexpr std::uint32_t kCalRelease = 32;
// Calendar flags.
inline constexpr std::uint16_t kCalNationalApply = 0x1;
inline constexpr std::uint16_t kCalMakeUp = 0x2;

struct CalendarRule {
  std::uint32_t years = 0;  // first << 16 | last, 0 no bound
  std::uint32_t kind = 0;
  std::uint32_t date = 0;  // month << 8 | day, or week bits << 16 | weekday
  bool operator==(const CalendarRule&) const = default;
};

struct CalendarFile {
  std::uint16_t number = 0;
  std::string name;  // at most 15 bytes
  std::uint16_t flags = 0;
  std::vector<CalendarRule> rules;
  bool operator==(const CalendarFile&) const = default;
};

// The built-in national-holiday rules (1994-2037, as the law has them),
// and the four fixed-date rules of earlier releases (matched, never added).
// A calendar that holds an earlier release's table keeps it: its rules
// that the present table lacks read as rules of the calendar's own.
const std::vector<CalendarRule>& NationalHolidays();
const std::vector<CalendarRule>& OldFixedHolidays();

std::string WriteCalendarCsv(const CalendarFile& calendar);
std::string WriteCalendarCsvEnglish(const CalendarFile& calendar);
// By the schedule manager's CSVMODE (CsvMode, schedule_csv.h): 0 Japanese,
// 1 English, any other value an empty file.
std::string WriteCalendarCsvForMode(int mode, const CalendarFile& calendar);

// The schedule manager's reading, where it goes beyond the command's: a
// Japanese file may start at its column line (no version, name or make-up
// line: it then replaces the current calendar), a rest or work day's years
// are held to 1994..2037, and each kind keeps at most its limit of rules
// (300 holidays counting the built-in ones, 100 rest days, 100 work days),
// the rest dropped with one warning per kind.
struct CalendarCsvOptions {
  bool manager = false;
};

struct [[nodiscard]] CalendarCsvResult {
  bool header_ok = false;  // false: not a calendar CSV file (or a name too long)
  // The name line read (its label right, the name 1..15 bytes); with a
  // versioned file false names the fault: name_too_long or a wrong label.
  bool name_ok = false;
  bool name_too_long = false;
  bool makeup_ok = false;   // the make-up line after the name read
  bool no_columns = false;  // the text ended before a column line

  int version = 0;          // 3, 4, 103, 104; 0 with headerless
  bool headerless = false;  // manager reading: the file began at its column line
  CalendarFile calendar;    // number 0
  std::vector<RowError> errors;
  // Manager reading of the Japanese form: the number of the first record
  // that gave an old fixed-date holiday (dropped; the reader asks whether
  // to go on with the holidays so updated), 0 with none.
  int old_fixed_record = 0;
  // Manager reading: a kind's limit warning, once per kind, in the order met.
  std::vector<std::string> warnings;
};

// Reads either form. Faulty records are listed in errors; the calendar
// then holds the good ones only and should not be registered.
CalendarCsvResult ReadCalendarCsv(const std::string& text, const CalendarCsvOptions& options = {});

// Wire forms: the registration record (without its size word) and one
// calendar of a list reply (after its size word), its rules as they come.
std::vector<std::uint8_t> EncodeCalendar(const CalendarFile& calendar);
bool DecodeCalendar(const std::uint8_t* p, std::size_t n, CalendarFile* calendar);

// The old per-year holiday entries of earlier releases (the Monday dates
// of 成人の日 and 体育の日 2000-2019 and of 海の日 and 敬老の日 2003-2019,
// 秋分の日 on 9/22 in 2012 and 2016, each with its last year 0), dropped
// without a word when a calendar is read.
const std::vector<CalendarRule>& OldPerYearHolidays();

// The schedule manager's reading of a calendar of a list reply. The
// calendar starts with the built-in national holidays; a weekday rule sets
// that weekday's weeks; a holiday equal to one it holds is passed over,
// one of the old fixed-date rules is dropped and asks for the conversion
// with its notice, one of the old per-year entries is dropped and asks for
// it silently; a work day with one year bound only is read for that year
// alone and asks for it silently (registering it again stores that year);
// a rest or work day whose date carries its year is read for that year.
// Each table keeps its limit (300 holidays with the built-in ones, 100
// rest days, 100 work days); the rest is ignored with one S012 warning per
// table.
struct ManagerCalendar {
  CalendarFile calendar;
  bool convert = false;  // to be registered again
  bool notice = false;   // with the conversion notice
  std::vector<std::string> warnings;
};
bool DecodeManagerCalendar(const std::uint8_t* p, std::size_t n, ManagerCalendar* out);

}  // namespace tvcsv
