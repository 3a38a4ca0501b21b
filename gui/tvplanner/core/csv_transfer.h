// CSV transfer from the schedule manager: saving the registered schedules,
// a calendar or the event starts, and loading them with the manager's
// rules (libs/plancsv's manager reading): a faulty record is reported with
// its number and the user chooses to go on or stop; what was registered
// before a stop stays; a summary closes a finished load.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gui/tvplanner/core/plan_client.h"
#include "gui/tvplanner/core/schedule_rows.h"

namespace planner {

// Transfer kinds.
enum class CsvKind { kSaveSchedules = 1250, kLoadSchedules, kSaveCalendar, kLoadCalendar, kSaveEvents, kLoadEvents };

struct CsvContext {
  PlanClient* client = nullptr;
  Notify notify;
  std::string server;                                     // the connected server (its queue name)
  std::vector<tvcsv::CalendarFile>* calendars = nullptr;  // the server's calendars, kept up to date
  std::uint16_t default_calendar = 0;                     // the current calendar
  std::time_t now = 0;
  int csv_mode = 0;                      // [CONTROL] CSVMODE
  std::function<void()> registered_one;  // after each event start a load registers
};

// The most calendars the manager holds.
inline constexpr std::size_t kMaxLoadedCalendars = 50;

// The most event starts a service holds.
inline constexpr int kMaxEventStarts = 200;

// What a save of a date list writes: one entry per run shown, with the
// run's rule at its time, marked as a run changed once or made at once,
// and as over when it was submitted.
std::vector<tvcsv::ScheduleRow> DateListEntries(const std::vector<ScheduleListRow>& rows);

// What a schedule save of the list of all registrations writes: the
// entries that list may show its user. For role 1 another user's entries
// are hidden from the list, and so they never reach him through a file
// either; observers and administrators see everybody's and save them.
std::vector<tvcsv::ScheduleRow> ListedEntries(const std::vector<tvcsv::ScheduleRow>& entries, const UserFilter& filter);

// The save dialog's line under its data kind for schedule data: what the
// save writes, the front list's rows. A date list's runs (date packed as
// year << 16 | month << 8 | day) are named as such, with the word that
// they are not the registrations and that loading them with 新規登録
// would replace every registration.
std::string SaveScopeText(bool date_list, std::uint32_t date, std::size_t count);

// Writes a saved CSV file (the path as the file system spells it) and
// gives 0, 206 (the file cannot be opened for writing) or 205 (the write
// failed). Where the folder lets the user make a file beside it, the text
// goes to a fresh temporary file that then takes the target's place with
// the target's mode, so a failed write leaves the old content whole; a
// target the user may not write is refused even so. Where the folder does
// not (or the target is a link, has other links, belongs to someone else
// or is no plain file), the target is overwritten in place as the user
// may, and a failed write there can leave part of the text.
int WriteSavedFile(const std::string& path, const std::string& text);

// The text of a save (empty with a CSVMODE other than 0 and 1); message
// 402 and false when there is nothing to save.
bool SaveSchedulesText(const CsvContext& c, const std::vector<tvcsv::ScheduleRow>& entries, std::string* text);
std::string SaveCalendarText(const CsvContext& c, const tvcsv::CalendarFile& calendar);
// The message after a save was written: 403, or none (0) when the CSV
// form setting names no form, so a schedule or calendar save made the
// file empty.
int SavedMessage(const CsvContext& c, CsvKind kind);
std::string SaveEventsText(const std::vector<tvcsv::EventStartRow>& rows);

// Loads: 0 when the load did not start (the reason told); otherwise 1
// with the summary shown, also after a stop at a faulty record the user
// did not go on from, a refused registration or the service's limit.
// *registered: entries registered.
int LoadSchedules(const CsvContext& c, const std::string& text, bool new_registration, int* registered = nullptr);
int LoadCalendar(const CsvContext& c, const std::string& text);
int LoadEvents(const CsvContext& c, const std::string& text, bool new_registration, int* registered = nullptr);

}  // namespace planner
