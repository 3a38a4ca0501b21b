// The layout files of the monitor's dependent windows, beside the
// program: tvlkdwnd.env (detail windows: placement, creation time, the
// parent JobEntry of 256 bytes), tvlkswnd.env / tvlkswndq.env (search
// windows: placement, creation time, source time, their 284-byte
// conditions), tvlkgwnd.env (the Gantt chart) and tvlkndwnd.env (the
// hidden-job list window). All numbers 32-bit little-endian; each file
// begins with its record count.
//
// Readers never trust the count: they stop at the first record that the
// file does not hold whole or that does not decode, and a condition count
// is bounded by the bytes that follow. Writers put the whole file beside
// the old one and rename it into place, so a torn write leaves the old file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"
#include "gui/tvmonitor/core/search.h"

namespace monitor {

inline constexpr DWORD kStateMinimised = 0x20000000;
inline constexpr DWORD kStateMaximised = 0x01000000;
inline constexpr DWORD kStateHidden = 0x08000000;

struct Placement {
  DWORD state = 0;
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Placement&) const = default;
};
// "%d,%d,%d,%d,%ld" of tavowatch.ini [WinSize]; false when it does not parse.
bool ParsePlacement(const std::string& text, Placement* p);
std::string FormatPlacement(const Placement& p);

struct DetailLayout {
  Placement place;
  DWORD created = 0;
  JobEntry parent;
};
struct SearchLayout {
  Placement place;
  DWORD created = 0;
  DWORD source = 0;  // 0: the monitor window of the list type
  std::vector<SearchCondition> conditions;
};
struct GanttLayout {
  Placement place;
  DWORD created = 0;
  DWORD source = 0;
};
struct HiddenLayout {
  Placement place;
  DWORD created = 0;
};

// JobEntry as its fixed 256 bytes (texts cut to their fields).
std::array<unsigned char, 256> EncodeJobEntry(const JobEntry& j);
bool DecodeJobEntry(const unsigned char* rec, JobEntry* j);

bool SaveDetailLayout(const std::string& path, const std::vector<DetailLayout>& windows);
std::vector<DetailLayout> LoadDetailLayout(const std::string& path);
bool SaveSearchLayout(const std::string& path, std::vector<SearchLayout> windows);
// today: the day the conditions' month and day texts are placed before.
std::vector<SearchLayout> LoadSearchLayout(const std::string& path, const CalendarDay& today);
bool SaveGanttLayout(const std::string& path, const GanttLayout* window);
bool LoadGanttLayout(const std::string& path, GanttLayout* window);
bool SaveHiddenLayout(const std::string& path, const HiddenLayout& window);
bool LoadHiddenLayout(const std::string& path, HiddenLayout* window);

}  // namespace monitor
