/*
 * Turns a snapshot of the program's state into one set of disabled bits per menu, and reads those
 * bits back to tell whether a command is enabled or a whole menu is greyed. Each menu pairs a
 * table of ids, whose index is the bit number, with a predicate that says when an id is off.
 * MasksFor runs Mask over the pairs, and GreyedMenusOf and Enabled rely on the same order of ids.
 * Nothing is kept between calls, so masks are only as current as the CommandState they came from.
 */
#include "gui/tvpanelgui/core/command_rules.h"

#include <initializer_list>
#include <iterator>

namespace panel {
namespace {

// Bit positions of each menu's commands.
constexpr int kFileBits[] = {kNew, kOpen, kSave, kSaveAs, 0, kInitialMenu, kExit};
constexpr int kEditBits[] = {kUndo, kCut, kCopy, kPaste, kDelete, kAdd, kModify, kExtended};
constexpr int kSettingsBits[] = {kEnvironment, kUserInfo, kEditMode};
constexpr int kHelpBits[] = {kHelpContents, kHelpKeyword, 0, kAbout};

// A 0 in a table marks a position without a command; its bit is set so that a menu with every
// command off equals the full constant in GreyedMenusOf.
template <std::size_t N>
std::uint32_t Mask(const int (&ids)[N], bool (*off)(int, const CommandState&), const CommandState& s) {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (ids[i] == 0 || off(ids[i], s)) m |= 1u << i;
  return m;
}

// Online, never connected since start: only Exit, Connect and Help.
bool Waiting(const CommandState& s) { return s.online && !s.connected && !s.started; }

bool FileOff(int id, const CommandState& s) {
  if (Waiting(s)) return id != kExit;
  switch (id) {
    case kNew:
    case kSave:
    case kSaveAs: return !s.edit_mode;
    case kInitialMenu:
      return !s.online || !s.connected || !s.has_initial_menu || s.initial_menu_failed ||
             (s.level == 0 && s.at_initial_menu);
    default: return false;
  }
}

bool EditOff(int id, const CommandState& s) {
  if (!s.edit_mode || Waiting(s)) return true;
  switch (id) {
    case kUndo: return !s.has_last_op;
    case kCut:
    case kCopy:
    case kDelete:
    case kModify: return !s.has_selection;
    case kPaste: return !s.clipboard || s.full;
    case kAdd: return s.full;
    default: return false;  // extended information: the menu's own values
  }
}

bool SettingsOff(int id, const CommandState& s) {
  if (Waiting(s)) return true;
  switch (id) {
    case kUserInfo: return !s.online || !s.connected || s.edit_right == 0;
    // A negative right switches this off but leaves kUserInfo on, which tests for exactly 0.
    case kEditMode: return s.edit_right <= 0;
    default: return false;
  }
}

bool HelpOff(int, const CommandState&) { return false; }

}  // namespace

CommandMasks MasksFor(const CommandState& s) {
  CommandMasks m;
  m.file = Mask(kFileBits, FileOff, s);
  m.edit = Mask(kEditBits, EditOff, s);
  m.settings = Mask(kSettingsBits, SettingsOff, s);
  m.help = Mask(kHelpBits, HelpOff, s);
  if (Waiting(s)) m.bar |= 1;
  if (Waiting(s) || s.level == 0) m.bar |= 2;
  m.connect = s.online && !s.connected ? 0 : 1;
  return m;
}

// The constants cover one bit per table entry (7, 8 and 4), so a table that grows needs a wider
// one. Help's mask is 4, its placeholder bit alone, because HelpOff refuses nothing.
GreyedMenus GreyedMenusOf(const CommandMasks& m) {
  GreyedMenus g;
  g.file = (m.file & 0x7F) == 0x7F;
  g.edit = (m.edit & 0xFF) == 0xFF;
  g.settings = (m.settings & 1) != 0;
  g.help = (m.help & 0xF) == 0xF;
  return g;
}

bool Enabled(const CommandMasks& m, int id) {
  auto bit = [&](const auto& ids, std::uint32_t mask) -> int {
    for (std::size_t i = 0; i < std::size(ids); ++i)
      if (ids[i] == id) return (mask >> i) & 1u ? 0 : 1;
    return -1;
  };
  // bit gives -1 for an id outside its table, so the first table that knows the id decides;
  // kConnect is in none of them and has its own mask.
  for (int r : {bit(kFileBits, m.file), bit(kEditBits, m.edit), bit(kSettingsBits, m.settings), bit(kHelpBits, m.help)})
    if (r >= 0) return r == 1;
  if (id == kConnect) return (m.connect & 1) == 0;
  return true;
}

}  // namespace panel
