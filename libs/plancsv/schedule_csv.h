// The schedule CSV file: one schedule entry per line in the Japanese form
// ("[Version=5.0]" written; 4.0, 3.0 and the oldest form without a version
// line read), one line per rule in the
// English form ("[Version=5.0E]" written; 4.0E and 3.0E read). The rows
// carry the schedule pipe's entry image, so a row is what is registered.
// tvplancsv uses it now and the schedule manager later.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/common/records/schedule_records.h"
#include "libs/plancsv/event_csv.h"  // RowError

namespace tvcsv {

// Rule flags (the wire rule's second word).
inline constexpr std::uint32_t kRuleWeekly = 0x1;
inline constexpr std::uint32_t kRuleWorkingDays = 0x10;
inline constexpr std::uint32_t kRuleBackwards = 0x20;
inline constexpr std::uint32_t kRuleCount = 0x100;
inline constexpr std::uint32_t kRuleUntil = 0x200;
inline constexpr std::uint32_t kRuleWatchAll = 0x1000;
// Entry flags.
inline constexpr std::uint32_t kEntryShiftMask = 0x3;
inline constexpr std::uint32_t kEntryShiftOnce = 0x100;
using common::kEntryCalendarOr;  // "OR": a rest day when any calendar marks it
inline constexpr std::uint32_t kEntryReserved = 0x80000000u;
// Notice flags.
inline constexpr std::uint32_t kNoticeMissed = 0x4;
inline constexpr std::uint32_t kNoticeStart = 0x8;
inline constexpr std::uint32_t kNoticeStartError = 0x10;
inline constexpr std::uint32_t kNoticeEnd = 0x20;
inline constexpr std::uint32_t kNoticeMissedJob = 0x1000000;

struct CsvJob {
  std::uint32_t flags = 2;    // bits 0-1 priority, 0x100 output saved, 0x1000 overwrite
  std::uint32_t timeout = 0;  // minutes
  std::uint16_t start_mode = 0;
  std::string title, path, parameters, directory, queue, output;
  bool operator==(const CsvJob&) const = default;
};

struct ScheduleRow {
  std::uint32_t number = 0;  // written; never read back
  std::vector<common::TVSS_SCHRULE> rules;
  std::uint32_t flags = 0;
  std::uint32_t begin = 0, end = 0;  // year<<16|month<<8|day, 0 none
  std::vector<std::uint16_t> calendars;
  CsvJob job;
  std::string user, machine;  // written; never registered
  std::vector<std::string> names;
  std::uint32_t notice = 0;
  CsvJob missed;  // meaningful with kNoticeMissedJob
  // Written only, for a run of a date list that the schedule manager
  // saves: 1 a run changed once ("一時変更"), 2 a run made at once
  // ("即時実行"); ran: the run is over ("*" before its times).
  std::uint8_t run_type = 0;
  bool ran = false;
  bool operator==(const ScheduleRow& o) const;
};

// The calendars of the server, by number and name.
using CalendarNames = std::vector<std::pair<std::uint16_t, std::string>>;

// Column 37 (振替実行ｵﾌﾟｼｮﾝ), shared by both programs: each writes its own
// word for "all" (tvplancsv "すべて", the schedule manager "全て") and
// both read either word as all and "１回のみ" as once; any other value is
// once for the manager's reading and all for the command's.
enum class ShiftOptionWriter { kCommand, kManager };
std::string ShiftOptionText(std::uint32_t entry_flags, ShiftOptionWriter writer);
bool ShiftOptionOnce(const std::string& value, bool manager);

// The whole file in the Japanese form 5.0, or in the English form 5.0E.
// Entries reserved for deletion are left out (the manager keeps those of
// runs that are over). The command leaves the period out for an entry
// with any rule on a specific date; the manager (its writer, and the
// English form) only when the first rule is one, or for a changed run or
// a run made at once.
std::string WriteScheduleCsv(const std::vector<ScheduleRow>& rows, const CalendarNames& calendars,
                             ShiftOptionWriter writer = ShiftOptionWriter::kCommand);
std::string WriteScheduleCsvEnglish(const std::vector<ScheduleRow>& rows, const CalendarNames& calendars);

// The form the schedule manager writes (its words, column 37 "全て"):
// CSVMODE of section CONTROL of its tvplan.ini, 0 (the default) Japanese,
// 1 English. With any other value a save writes an empty file.
int CsvMode(const std::string& ini_path);
std::string WriteScheduleCsvForMode(int mode, const std::vector<ScheduleRow>& rows, const CalendarNames& calendars);

// The schedule manager's reading of a file, where it is kinder than the
// command's: an empty queue takes the connected server's name (its first
// 15 characters); an empty start date, or one before today, becomes today,
// and an end date before the start then leaves the entry without end; of
// more than ten exclusive or calendar names the first ten are taken; a
// calendar name the server does not hold, or an empty calendar column,
// gives the default calendar (no default calendar: the line is faulty).
struct ManagerReading {
  bool on = false;
  std::string server;
  std::uint32_t today = 0;  // year<<16|month<<8|day
  std::uint16_t default_calendar = 0;
};

struct ScheduleCsvOptions {
  std::string queue;  // not empty: replaces the queue of every entry's job
  std::size_t max_rules = 200;
  ManagerReading manager{};  // off: the command's reading
};

struct [[nodiscard]] ScheduleCsvResult {
  bool header_ok = false;  // false: the file is not a schedule CSV file
  int version = 0;         // 1 the oldest form, 3, 4, 5 (Japanese), 103, 104, 105 (English)
  std::vector<ScheduleRow> rows;
  std::vector<int> row_records;  // the record number of each row kept
  // column: the column's position from 1 (Japanese form) or 0; an entry
  // marked as already run ("*" before its times) is refused with column -1.
  std::vector<RowError> errors;
};

// Reads either form (the first line tells which). Every line is checked
// whole before its row is kept, so a refused line contributes nothing.
// Calendar names are looked up in calendars without regard to case; a
// name that is not there is dropped.
ScheduleCsvResult ReadScheduleCsv(const std::string& text, const CalendarNames& calendars,
                                  const ScheduleCsvOptions& options = {});

// The wire forms: the registration body of one entry (without the u16
// count and size), and one entry of a list reply (after its u16 size).
std::vector<std::uint8_t> EncodeScheduleRow(const ScheduleRow& row);
bool DecodeScheduleRow(const std::uint8_t* p, std::size_t n, ScheduleRow* row);

}  // namespace tvcsv
