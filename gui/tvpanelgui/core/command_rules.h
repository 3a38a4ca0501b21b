// The business menu's commands by id and which of them are enabled. The
// frame keeps one bit set per top-level menu (a set bit disables); here the
// bits follow from the state of the program, so every operation ends by
// recomputing them instead of switching single bits.
#pragma once

#include <cstdint>

namespace panel {

enum Command : int {
  kNew = 1101,
  kOpen = 1102,
  kSave = 1103,
  kSaveAs = 1104,
  kInitialMenu = 1106,
  kExit = 1107,
  kUndo = 1111,
  kCut = 1112,
  kCopy = 1113,
  kPaste = 1114,
  kDelete = 1115,
  kAdd = 1116,
  kModify = 1117,
  kExtended = 1118,
  kEnvironment = 1121,
  kUserInfo = 1122,
  kEditMode = 1123,
  kConnect = 1130,
  kHelpContents = 1141,
  kHelpKeyword = 1142,
  kAbout = 1144,
  kBulkChange = 1250,
  kParaFile = 1251,
};

struct CommandState {
  bool online = true;
  bool connected = false;  // the session is up (online mode)
  bool started = false;    // the start sequence has completed once
  bool edit_mode = false;
  int edit_right = 1;  // 1 may edit, 0 run only, negative refused
  bool has_selection = false;
  bool has_last_op = false;
  bool clipboard = false;  // the clipboard holds an item
  bool full = false;
  int count = 0;
  int level = 0;
  bool has_initial_menu = false;     // the user has an initial menu file
  bool at_initial_menu = false;      // level 0 shows it
  bool initial_menu_failed = false;  // it could not be read when last asked for
};

// The masks of the frame (bit n: the n-th command of its menu disabled).
struct CommandMasks {
  std::uint32_t file = 0, edit = 0, settings = 0, help = 0, bar = 0, connect = 0;
};

CommandMasks MasksFor(const CommandState& s);
// Whether a command is enabled under the masks (1201 and the rest: always).
bool Enabled(const CommandMasks& m, int id);
// Which top-level menus are greyed: File and Edit when every one of their
// commands is off, Settings when its first command (the environment) is,
// Help when all of its are.
struct GreyedMenus {
  bool file = false, edit = false, settings = false, help = false;
};
GreyedMenus GreyedMenusOf(const CommandMasks& m);
// Dialog bar: the number field (bit 0) and the back button (bit 1).
inline bool NumberFieldEnabled(const CommandMasks& m) { return (m.bar & 1) == 0; }
inline bool BackButtonEnabled(const CommandMasks& m) { return (m.bar & 2) == 0; }

}  // namespace panel
