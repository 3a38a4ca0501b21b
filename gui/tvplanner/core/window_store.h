// The windows the schedule manager reopens after connecting: each MDI
// child's place, state and kind, kept under the user's own registry key
// Software\Halvik\TAVO\tvplanner\MDIInfo (value Num, subkeys "1".. with
// SIZE, FLG and INFO; "1" is the topmost window at the time of saving).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace planner {

// Window kinds (FLG).
inline constexpr int kWindowAllList = 1;
inline constexpr int kWindowDateList = 2;
inline constexpr int kWindowEventList = 3;
// Window states (SIZE's fifth number).
inline constexpr long kWindowMinimised = 0x20000000L;
inline constexpr long kWindowMaximised = 0x1000000L;

struct SavedWindow {
  int left = 0, top = 0, width = 0, height = 0;
  long state = 0;
  int kind = 0;
  std::uint32_t date = 0;  // a date list's day, year<<16|month<<8|day
  int weekday = 0;         // of that day, 0 Sunday
  bool operator==(const SavedWindow&) const = default;
};

// The stored texts: SIZE "left,top,width,height,state"; INFO
// "DAY:y,m,d,weekday" for a date list, "ALL:0,0,0,0" or "EVT:0,0,0,0"
// for the other two kinds, "OTR:0,0,0,0" for anything else.
std::string WindowSizeText(const SavedWindow& w);
std::string WindowInfoText(const SavedWindow& w);
bool ParseWindowSize(const std::string& text, SavedWindow* w);
bool ParseWindowInfo(const std::string& text, SavedWindow* w);

// Replaces the stored windows (topmost first); false when the key could
// not be made. Writing stops at the first value that fails, and Num counts
// the windows stored whole.
bool SaveWindows(const std::vector<SavedWindow>& topmost_first);
// The stored windows in the order they are reopened: the bottom one first,
// so the topmost ends on top. A window without its kind or place is left
// out, and so is a date list whose day does not read.
std::vector<SavedWindow> LoadWindows();

}  // namespace planner
