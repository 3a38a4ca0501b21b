// The business menu's settings: TAVOPANEL.INI beside the program (read at
// start, the window and [ENV] values written back at exit), the few keys
// of TAVO.INI it reads, and its command line.
#pragma once

#include <string>
#include <vector>

namespace panel {

// The values of [ENV] that the environment dialog edits and the operation
// service may keep for the user (and [ENV_INT], the dialog's defaults).
struct PanelEnv {
  int tool_bar = 1, status_bar = 1, exe_info = 1;
  int size_tate = 100, size_yoko = 100;    // button height, width
  int stance_tate = 32, stance_yoko = 32;  // vertical, horizontal spacing
  int title = 1;                           // captions broken into lines
  int red = 255, green = 255, blue = 255;  // view background
  bool operator==(const PanelEnv&) const = default;
};

// [ENV_max_mini]: bounds of the sizes and the array sizes.
struct PanelLimits {
  int button_num_max = 40;  // items of one menu
  int size_tate_max = 200, size_yoko_max = 200;
  int stance_tate_max = 400, stance_yoko_max = 400;
  int size_tate_min = 34, size_yoko_min = 34;
  int stance_tate_min = 0, stance_yoko_min = 0;
  int file_nest_max = 8;
};

// [ENV_PLACE]: 1 maximised, 2 normal, 3 minimised, and the normal rectangle.
struct Placement {
  int show_cmd = 2;
  int left = 0, top = 0, right = 700, bottom = 600;
  bool operator==(const Placement&) const = default;
};

struct PanelOptions {
  bool online = true;
  bool status_width = true;    // keep a scroll bar's width free in the layout
  bool para_file = true;       // parameters from a file list in the item dialog
  bool box_exec_check = true;  // each item's own confirm-start flag
  bool popup_menu = false;
  int page_stop_time = 0;      // ms, after each screenful of drag scrolling
  int mouse_scroll_time = 50;  // ms per row of drag scrolling
  bool bmp_drag_drop = false;
  int timeout = 50;  // seconds for the first answer at start
  int sleep = 0;     // seconds between connection attempts at start
};

struct PanelSettings {
  std::string folder;  // the program's folder, "/" at its end
  PanelLimits limits;
  PanelEnv env;          // [ENV]
  PanelEnv env_default;  // [ENV_INT]
  bool main_menu_move_info = false;
  PanelOptions options;
  Placement place;
  bool vexo = true;  // the extended mode, on at every start
  // The File menu's recently used menu files, newest first, at most
  // kRecentFiles; kept in [Recent File List] File1.. of TAVOPANEL.INI.
  std::vector<std::string> recent;
  // TAVO.INI
  std::string home_server;  // [Control] SERVER_NAME, upper case, 15 at most
  int env_timeout = 50;     // [ENV] TimeOut, seconds
  int retry = 3;            // [ENV] Retry
  int attempts() const { return retry > 5 ? 5 : retry; }
  std::string panel_ini() const { return folder + "TAVOPANEL.INI"; }
  std::string suite_ini() const { return folder + "TAVO.INI"; }
};

// The system icon size and border width the bounds of the button size
// follow (a button holds its icon and two borders).
inline constexpr int kIconSide = 32;
inline constexpr int kBorder = 1;
// The most items a menu can hold: the file's count field has two
// characters, so a larger ButtonNum_MAX could not be written back.
inline constexpr int kButtonNumCap = 99;

inline constexpr int kRecentFiles = 4;

// Puts path first in the recent-file list (moving it when it is there
// already) and drops what goes past kRecentFiles.
void AddRecentFile(std::vector<std::string>* recent, const std::string& path);

// Reads both INI files of folder (missing files or keys: the defaults).
PanelSettings LoadSettings(const std::string& folder);
// Writes back what the program keeps at exit: [ENV] and [ENV_PLACE] when
// write_env (local mode or not connected), [Option] VEXO and the
// recent-file list always.
bool WriteExitSettings(const PanelSettings& settings, bool write_env);

// Applies the bounds to a size value: outside min..max gives the default.
int Bounded(int value, int min, int max, int fallback);

struct CommandLine {
  std::string server;     // upper case; empty: none named
  std::string menu_file;  // a menu file to show first
};
// "-Server NAME PATH" or "-S NAME PATH" (any case), the whole line perhaps
// in double quotes; without the option the line is the menu file.
CommandLine ParseCommandLine(const std::string& line);

// Characters the dialog bar's number field takes.
int NumberFieldDigits(int button_num_max);

}  // namespace panel
