// The temporary change of one planned run of a date list: what the dialog
// asks for (run it now, cancel it, or move it to another date and time),
// and the checks its OK makes before the request is sent.
#pragma once

#include <cstdint>
#include <ctime>

#include "gui/tvplanner/core/plan_client.h"

namespace planner {

struct ChangeForm {
  enum Action { kMove = 0, kRunNow = 1, kCancel = 2 } action = kRunNow;
  std::uint32_t date = 0;  // kMove: year<<16|month<<8|day as typed (parts may be out of range)
  int hour = 0, minute = 0;
};

// The action selected when the dialog opens: [SpotChgDlg] DefaultTab 1
// run now, 2 cancel, 3 change (anything else: run now).
ChangeForm::Action DefaultAction(int default_tab);

// What the checks know of the chosen run.
struct SpotRun {
  std::uint32_t list_date = 0;  // the date list's date
  std::uint16_t status = 0;     // bit 0: submitted
  // Its repetition, from its rule: interval in seconds (0 none), an end
  // time (hour<<16|minute<<8|second) or a number of runs.
  std::uint32_t interval = 0;
  bool until = false;
  std::uint32_t end = 0, count = 0;
};
SpotRun SpotRunOf(std::uint32_t list_date, std::uint16_t status, const common::TVSS_SCHRULE& rule);

// Fields a failed check puts the focus on.
enum class SpotField { kNone, kYear, kMonth, kDay, kMinute };

// OK's checks, in the dialog's order: the confirmation question
// ([SpotChgDlg] ConfirmDlg), a cancel of a submitted run or of a past
// date's run (68), a move to an impossible date, to the past or to less
// than five minutes from now (48), and with [TIMEINTERVAL] ONEDAY repeats
// that would run past midnight. Messages and questions go to notify.
// true: the request may be sent; else *focus names the field to correct.
bool CheckSpotChange(const ChangeForm& f, const SpotRun& run, std::time_t now, bool one_day, bool confirm,
                     const Notify& notify, SpotField* focus);

// Whether the repeats of a run starting at `start` seconds after midnight
// would start on the next day.
bool RepeatsCrossMidnight(const SpotRun& run, int start);

}  // namespace planner
