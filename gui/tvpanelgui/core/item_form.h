// The item property dialog's rules without widgets: values made from the
// program path, the repair of stored values when an item is opened, the
// time-limit fields, a new item made from a dropped file, the icon taken
// for an item, and the checks of OK.
#pragma once

#include <string>

#include "libs/common/menufile/menu_file.h"

namespace panel {

// The program's file name without folder and extension (the program text
// itself when that is empty), at most 80 characters.
std::string CaptionFromProgram(const std::string& program);
// The program's drive and folder without its trailing separator; a drive
// alone keeps its separator ("X:\"), a root folder alone gives "".
std::string FolderFromProgram(const std::string& program);

// Values repaired as the dialog opens an item: priority outside 0..4 gives
// 2 (4 shows as none chosen), start method above 3 gives 0, output flags
// and end notice keep bits 0 to 2 with exactly one of bits 1 and 2 (else
// 2), time limit on outside 0..2 gives 0.
void RepairForDialog(menufile::MenuItem& item);

// The hours and minutes fields: not a number gives 0; hours above 1000
// give 1000, minutes of 60 or more give 59.
int HoursField(const std::string& text);
int MinutesField(const std::string& text);

// One step of the up-down control beside the time fields: bound to the
// minutes it carries into the hours (60 gives 0 and one hour more, 1000
// wrapping to 0; -1 gives 59 and one hour less, 0 wrapping to 1000);
// bound to the hours it wraps 1001 to 0 and -1 to 1000.
struct TimeFields {
  int hours = 0, minutes = 0;
  bool operator==(const TimeFields&) const = default;
};
TimeFields UpDownStep(TimeFields now, bool on_minutes, int delta);

// A network path of a share of this computer as the local path it names
// (menus, programs and icon files are often kept under their network
// paths); any other path unchanged.
std::string LocalFile(const std::string& path);
// The same path as the file system spells it (the system's character
// set): what every stat, open, read and save of the menu is given. A
// program started keeps LocalFile's form, as the start converts it.
std::string SystemFile(const std::string& path);

// The values an item takes when a program file is dropped on the menu.
menufile::MenuItem ItemFromDroppedFile(const std::string& path);

// The stored icon image for icon number index of the icon file or, without
// one, the program; empty when the source has none (an index past its
// icons takes the first). false (message 51 in the dialog): the icon file
// could not be read, a Windows executable has no icon, or the icon wanted
// could not be taken.
bool IconImageFor(const menufile::MenuItem& item, int index, std::string* image);

// The checks of OK, in their order: the message to show, 0 when the item
// may be stored (153 no program, 154 an icon file that cannot be opened).
int CheckItemForOk(const menufile::MenuItem& item);

}  // namespace panel
