// The monitor frame's command table without widgets: the popups of the
// main menu and their items (texts and prompts), the accelerators, the
// tool bar, and the program-wide enable table with its connected and
// disconnected templates and the entries a menu switch changes.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace monitor {

// Command numbers of the frame (menu items, tool-bar buttons, accelerators).
namespace cmd {
inline constexpr int kSubmit = 500, kAbort = 501, kRefresh = 502, kDetail = 503, kSearch = 504, kPrint = 505,
                     kCascade = 506, kTileHorizontal = 507, kTileVertical = 508, kHelpContents = 509, kConnect = 510,
                     kNetView = 512, kStdout = 513, kPrinterSetup = 514, kEnvironment = 515, kColumns = 516,
                     kHelpKeyword = 518, kCsv = 521, kPause = 522, kResume = 523, kStopRepeat = 524,
                     kContinueRepeat = 525, kDelete = 526, kHold = 527, kRelease = 528, kMoveToTop = 529, kGantt = 530,
                     kJobInfo = 531, kReconnect = 532, kHiddenList = 533, kHide = 534, kShow = 535,
                     kSearchAllQueues = 536, kAbout = 57664, kExit = 57665;
}

// The popups of the menu bar. JobControl and QueueControl share the
// second place, DisplayWithHidden and Display the third.
enum class Popup { File, JobControl, QueueControl, DisplayWithHidden, Display, Settings, Window, Help };

struct MenuCommand {
  int id;
  const char* text;    // menu text ("\t" then the accelerator's name)
  const char* prompt;  // the message pane's text, "\n" then the tool tip
};

// The popup's title, as the menu bar shows it.
const char* PopupTitle(Popup p);
// The popup's items in order; 0 is a separator.
const std::vector<int>& PopupItems(Popup p);
// The item of a command (null for a number that has none).
const MenuCommand* FindCommand(int id);
// The prompt's message-pane part and its tool tip (after the line break).
std::string PromptText(int id);
std::string ToolTipText(int id);
// The tool bar's buttons in order; 0 is a separator.
const std::vector<int>& ToolBarItems();

struct Accelerator {
  const char* key;  // as a key sequence reads it ("Ctrl+F", "F5")
  int id;
};
const std::vector<Accelerator>& Accelerators();

// The caption of the connect item that stands in the menu bar while the
// monitor is disconnected.
const char* ConnectCaption();

// One byte per command 500..536: 1 enabled. The frame's update handler
// reads the entries of the tracked commands; every other command is
// always enabled.
class CommandEnable {
 public:
  static constexpr int kFirst = 500, kLast = 536;
  CommandEnable() { ApplyTemplate(false, false); }
  // True for the commands whose enabling the table decides.
  static bool Tracked(int id);
  // The table's entry (false outside 500..536).
  bool Entry(int id) const;
  void Set(int id, bool on);
  // Whether a menu item or button of the command is enabled now.
  bool Enabled(int id) const { return !Tracked(id) || Entry(id); }
  // The connected template (entry 500 cleared without the submission
  // right) or the disconnected one.
  void ApplyTemplate(bool connected, bool may_submit);
  // The entries the menu switch changes: for a queue list or a job list
  // while connected, or those of the disconnected menus.
  void SwitchMenu(bool connected, bool queue_list, bool hidden_mode);
  // "0"/"1" per entry from 500 to 536 (for traces and tests).
  std::string Bits() const;

 private:
  std::array<unsigned char, kLast - kFirst + 1> on_{};
};

}  // namespace monitor
