// The launcher bar without widgets: its geometry, the selection, the
// window's place and on-top state per server in the user's registry, the
// texts of its title, version and server choice dialogs, and the menus.
#pragma once

#include <string>
#include <vector>

#include "gui/tvlauncher/startup.h"

namespace launcher {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool Contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct BarLayout {
  std::vector<Rect> icons;  // one per member of the icon set
  std::vector<Rect> labels;
  int width = 0;
  int height = 0;
  Rect strip;  // the status strip, in client coordinates
};
// s: icon pitch; label_widths: one per icon; label_height, caption_height
// in pixels.
BarLayout ComputeLayout(unsigned pitch, const std::vector<int>& label_widths, int label_height, int caption_height);
int BarWidth(unsigned pitch, int icons);
// The icon (position in the set) under a point: an icon or its label;
// -1 elsewhere.
int HitTest(const BarLayout& layout, int x, int y);

// The selection moved by Left (-1) or Right (+1) within count icons,
// without wrapping.
int MoveSelection(int selection, int step, int count);

// HKCU\Software\Halvik\tvlauncher\<server>: AlwaysOnTop, PosX, PosY.
struct BarPlace {
  bool key = false;  // the server's key exists or was made
  bool on_top = false;
  bool has_position = false;
  int x = 0, y = 0;
};
BarPlace LoadBarPlace(const std::string& server);
// Writes the three values; stops at the first that cannot be written.
bool SaveBarPlace(const std::string& server, bool on_top, int x, int y);
// The default place: the start position, pushed back inside the desktop
// at its bottom and right edges.
void FitIntoDesktop(int* x, int* y, int width, int height, const Rect& desktop);

// Texts.
std::string TitleText(bool minimised, const std::string& current_server);
std::string StatusText(const std::string& current_server);  // "" when no name
std::string VersionLine(bool super_mode);
std::string ServerLine(const StartupState& s);
std::string WebAddress(const std::string& server);
// The server choice: empty when it needs no dialog (the given name is
// the answer); otherwise the two names to offer.
bool NeedsServerChoice(const StartupState& s);

// Menu commands.
enum Command {
  kHelpOfIcon = 40003,
  kToggleOnTop = 40004,
  kKeywordSearch = 40005,
  kExit = 40008,
  kContents = 40009,
  kKeywordSearchSys = 40010,
  kHelpUsage = 40011,
  kVersion = 40012,
  kWebClient = 40013,
};
struct MenuItem {
  int command;  // 0: separator
  std::string text;
};
// The pop-up of an icon (index 0 to 5) or, with icon -1, of the empty
// part; the on-top variant ticks 40004.
std::vector<MenuItem> PopupMenu(int icon, bool on_top);
std::vector<MenuItem> HelpMenu();  // the system menu's "ヘルプ(&H)"

// The help page of an icon or the contents: file and topic.
struct HelpTarget {
  std::string file;
  int topic = 0;
};
HelpTarget HelpFor(int icon, const StartupState& s);  // icon -1: contents

}  // namespace launcher
