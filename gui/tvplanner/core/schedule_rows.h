// The rows of the schedule lists: one per registered entry in the list of
// all registrations, one per planned run in the list of a date; the user
// filter, the sort orders and the texts of every column (UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gui/tvplanner/core/plan_client.h"

namespace planner {

// Kind of a rule: 0 daily, 1 weekly, 2 monthly by day, 3 yearly, 4 one
// date, 5 month end.
int RuleKind(const common::TVSS_SCHRULE& r);

struct ScheduleListRow {
  tvcsv::ScheduleRow entry;   // the registered entry (its first rule: the row's)
  std::uint32_t rule_no = 0;  // date lists: the run's rule
  int kind = 0;
  std::string time;                    // "HH:MM"
  std::uint16_t status = 0, type = 0;  // date lists
  bool date_list = false;
  bool other_user = false;  // drawn grey
  std::uint32_t date = 0;   // date lists: the list's date
  // The row's identity: the entry, and in a date list the run (rule, time
  // and kind of run).
  std::uint64_t Key() const {
    if (!date_list) return entry.number;
    const std::uint32_t t = TimeWord();
    return std::uint64_t(entry.number) << 40 | std::uint64_t(rule_no & 0xFFFF) << 24 |
           std::uint64_t(((t >> 16) & 0xFF) * 60 + ((t >> 8) & 0xFF)) << 8 | type;
  }
  std::uint32_t TimeWord() const;
};

// The user filter: role 0 all, 1 only the user's own (others hidden), 2
// observer or administrator; an administrator sees everybody's as his.
struct UserFilter {
  int role = 0;
  bool admin = false;
  std::string user;  // the logged-on user
  // Another user's entry, shown grey or hidden.
  bool IsOtherUsers(const std::string& name) const;
};

struct RowSet {
  std::vector<ScheduleListRow> rows;
  int registered = 0;  // entries counted (hidden ones included)
};

// The list of all registrations: entries reserved for deletion left out,
// others' hidden for role 1; sorted daily, weekly, monthly, yearly, month
// end, then one-off dates by date, each by time.
RowSet RegisteredRows(const std::vector<tvcsv::ScheduleRow>& entries, const UserFilter& filter);
// The runs of a date joined with their entries (runs of an entry or rule
// the list does not hold are skipped), by run time.
RowSet DateRows(const std::vector<DayRun>& runs, const std::vector<tvcsv::ScheduleRow>& entries, std::uint32_t date,
                const UserFilter& filter);

// Column texts, 0 to 14 (14 only in date lists), as the lists show and
// print them. time_priority: [TIMEINTERVAL] TIMEPRIORITY is "ON".
inline constexpr int kColumnCount = 15;
std::string ColumnText(const ScheduleListRow& row, int column, bool time_priority);
const char* ColumnTitle(int column);
// Column widths in characters, one table for every list window and for
// printing: the built-in widths until the settings or a header drag change
// them (1..255).
int ColumnWidth(int column);
void SetColumnWidth(int column, int chars);
void ResetColumnWidths();
// The widest a header drag makes a column (business and job name 32,
// queue and machine 15, user 20, the others their built-in width).
int ColumnMaxWidth(int column);

// UTF-8 of a CP932 text from the wire.
std::string Utf8(const std::string& cp932);
std::string Cp932(const std::string& utf8);

}  // namespace planner
