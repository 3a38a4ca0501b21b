/*
 * Keeps the list of open windows in the user's registry between sessions. SaveWindows clears the
 * old key and writes one numbered subkey per window, then the count; LoadWindows walks the numbers
 * backwards and rebuilds the structs from the stored values. The format and parse functions work
 * as pairs and have to change together.
 */
#include "gui/tvplanner/core/window_store.h"

#include <cstdio>

#include "platform/registry/registry.h"

namespace planner {
using platform::DWORD;

namespace {

constexpr char kKey[] = "Software\\Halvik\\TAVO\\tvplanner\\MDIInfo";

// Opens root\path, making the keys that are missing.
bool OpenOrCreate(const std::string& path, platform::RegKey* key) {
  if (key->Open(platform::RegRoot::CurrentUser, path, platform::KEY_ALL_ACCESS) == 0) return true;
  return key->Create(platform::RegRoot::CurrentUser, path) == 0;
}

}  // namespace

std::string WindowSizeText(const SavedWindow& w) {
  char b[96];
  std::snprintf(b, sizeof b, "%d,%d,%d,%d,%ld", w.left, w.top, w.width, w.height, w.state);
  return b;
}

std::string WindowInfoText(const SavedWindow& w) {
  char b[64];
  if (w.kind == kWindowDateList)
    std::snprintf(b, sizeof b, "DAY:%u,%u,%u,%d", w.date >> 16, (w.date >> 8) & 0xFF, w.date & 0xFF, w.weekday);
  else
    std::snprintf(b, sizeof b, "%s:0,0,0,0",
                  w.kind == kWindowAllList     ? "ALL"
                  : w.kind == kWindowEventList ? "EVT"
                                               : "OTR");
  return b;
}

bool ParseWindowSize(const std::string& text, SavedWindow* w) {
  int l, t, wd, h;
  long s;
  char end;
  // The extra %c catches trailing text: five numbers alone give 5, while "1,2,3,4,5,6" also reads
  // a comma and gives 6. Nothing is stored in w until the text has passed.
  if (std::sscanf(text.c_str(), "%d,%d,%d,%d,%ld%c", &l, &t, &wd, &h, &s, &end) != 5) return false;
  w->left = l, w->top = t, w->width = wd, w->height = h, w->state = s;
  return true;
}

bool ParseWindowInfo(const std::string& text, SavedWindow* w) {
  unsigned y, m, d;
  int wd;
  char end;
  if (std::sscanf(text.c_str(), "DAY:%u,%u,%u,%d%c", &y, &m, &d, &wd, &end) != 4) return false;
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  w->date = y << 16 | m << 8 | d;
  w->weekday = wd;
  return true;
}

bool SaveWindows(const std::vector<SavedWindow>& topmost_first) {
  platform::RegKey parent;
  if (!OpenOrCreate("Software\\Halvik\\TAVO\\tvplanner", &parent)) return false;
  // Removing the whole tree first keeps subkeys of a longer earlier list from staying behind; the
  // key is then made anew below.
  parent.DeleteTree("MDIInfo", true);
  platform::RegKey key;
  if (!OpenOrCreate(kKey, &key)) return false;
  DWORD stored = 0;
  for (const SavedWindow& w : topmost_first) {
    platform::RegKey sub;
    if (sub.Create(key, std::to_string(stored + 1)) != 0) break;
    if (sub.SetString("SIZE", WindowSizeText(w)) != 0 || sub.SetDword("FLG", DWORD(w.kind)) != 0 ||
        sub.SetString("INFO", WindowInfoText(w)) != 0)
      break;
    ++stored;
  }
  // Written last, from the windows stored whole: a subkey left half written by a break lies beyond
  // Num and is not loaded.
  return key.SetDword("Num", stored) == 0;
}

std::vector<SavedWindow> LoadWindows() {
  std::vector<SavedWindow> out;
  platform::RegKey key;
  if (key.Open(platform::RegRoot::CurrentUser, kKey) != 0) return out;
  DWORD type = 0, num = 0, size = sizeof num;
  if (key.QueryValue("Num", &type, &num, &size) != 0 || type != platform::REG_DWORD) return out;
  // n is unsigned, so the test n >= 1 ends the loop before it could wrap; a Num of 0 yields no
  // window.
  for (DWORD n = num; n >= 1; --n) {
    platform::RegKey sub;
    if (sub.Open(key, std::to_string(n)) != 0) continue;
    SavedWindow w;
    DWORD kind = 0, ksize = sizeof kind;
    std::string text;
    if (sub.QueryValue("FLG", &type, &kind, &ksize) != 0 || type != platform::REG_DWORD) continue;
    if (sub.QueryValue("SIZE", &type, &text) != 0 || !ParseWindowSize(text.c_str(), &w)) continue;
    w.kind = int(kind);
    // INFO is read only for a date list; the other kinds keep date and weekday at 0.
    if (w.kind == kWindowDateList && (sub.QueryValue("INFO", &type, &text) != 0 || !ParseWindowInfo(text.c_str(), &w)))
      continue;
    out.push_back(w);
  }
  return out;
}

}  // namespace planner
