// The search condition dialog without its widgets: what the operator typed
// and checked, validated into a SearchCondition in the dialog's order with
// the dialog's message numbers; the history of the text conditions in
// tavowatch.ini [History]; the 284-byte condition record of the layout
// files; and the lines of the condition display dialog.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/search.h"

namespace monitor {

// Texts are CP932, as the lists' are.
struct SearchForm {
  struct Text {
    bool on = false;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct When {
    bool on = false;
    bool date_only = false, time_only = false;
    std::string month, day, hour, minute;
    int compare = 0;  // 0 のみ, 1 から, 2 まで
    bool operator==(const When&) const = default;
  };
  Text business, job_name, queue, user, runner, submitter;
  When start, end;
  bool elapsed_on = false;
  std::string hours, minutes, seconds;
  int elapsed_compare = 0;  // 0 のみ, 1 以上, 2 以下
  bool state_on = false;
  int state = 0;
  bool priority_on = false;
  int priority = 2;
  bool scheduled_only = false;
  bool method_on = false;
  int method = 0;
  bool end_code_on = false;
  std::string end_low, end_high;
  bool operator==(const SearchForm&) const = default;
};

struct [[nodiscard]] FormResult {
  SearchCondition condition;
  int message = 0;  // 0: valid, else the message to show
};

// today: the typed month and day belong to the latest such date not
// after it (ConditionYear).
FormResult BuildCondition(const SearchForm& form, ListType type, const CalendarDay& today);

// A date or time field as the dialog checks it when the focus leaves it:
// 0 when valid, else message 115 (month), 116 (day) or 4.
enum class DateField { Month, Day, Hour, ElapsedHours, Minute };
int CheckDateField(DateField field, const std::string& text);
// Whether a change to the field may stand while it is typed: false when it
// makes the text a number outside the field's range (the change is then
// undone); any other text waits for the check on leaving.
bool DateFieldKeeps(DateField field, const std::string& text);
// The range the up-down control steps a field within: the day up to the
// days of the month in month_text (29 for February, 31 when the month is
// no valid month); the others their valid range.
std::pair<int, int> UpDownRange(DateField field, const std::string& month_text);

// The form pre-filled from a selected record (or today without one).
SearchForm FormFromJob(const JobEntry* job, std::time_t now);
SearchForm FormFromQueueJob(const QueueEntry* job, std::time_t now);

// History: five texts per condition, newest first.
enum class HistoryKind { Business, Job, Queue, User, Runner, Submitter };
std::vector<std::string> ReadHistory(const std::string& ini, HistoryKind kind);
// Puts a text first unless a kept text begins with it (case-insensitive).
void AddHistory(const std::string& ini, HistoryKind kind, const std::string& text);
// Records the texts of a valid form.
void RememberForm(const std::string& ini, const SearchForm& form);

// The 284-byte record (link words 0). Decoding checks every mode and
// length against the record, so a damaged layout file gives no condition.
std::array<unsigned char, 284> EncodeCondition(const SearchCondition& c);
// The record's month and day texts belong to the latest such date not
// after today.
std::optional<SearchCondition> DecodeCondition(const unsigned char* rec, const CalendarDay& today);

// The lines of the condition display dialog for one condition (CP932).
std::vector<std::string> ConditionLines(const SearchCondition& c, ListType type);

}  // namespace monitor
