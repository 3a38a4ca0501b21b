/*
 * Holds the rules behind the form of a menu item: deriving caption and folder from a program path,
 * repairing values out of range, reading and stepping the time fields, fetching the icon image and
 * checking the item. ItemFromDroppedFile combines the derivations with default values and an icon.
 * File tests go through SystemFile, which resolves the path on the side, so the item keeps the
 * path as it was written.
 */
#include "gui/tvpanelgui/core/item_form.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "libs/common/menufile/icon_image.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace panel {
namespace {

std::size_t LastSeparator(const std::string& p) {
  // A CP932 trail byte can equal a backslash but not a slash, so only the backslash needs the
  // platform search. Each npos is handled first because std::max would choose it as the larger
  // position.
  const std::size_t a = platform::FindLastChar(p, '\\');
  const std::size_t b = p.find_last_of('/');
  if (a == std::string::npos) return b;
  if (b == std::string::npos) return a;
  return std::max(a, b);
}

// One character that is not a digit, a minus sign included, makes the whole field 0. Too large a
// number is capped: 1500 hours become 1000 and 75 minutes become 59.
int Field(const std::string& text, int over, int cap) {
  if (text.empty()) return 0;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return v >= over ? cap : static_cast<int>(v);
}

// Exactly one of bits 2 and 4 must be set. With both or neither the result is plain 2, which also
// drops bit 1: 5 stays 5, while 6 and 1 become 2.
int OneOfOverwriteAppend(int flags) {
  flags &= 7;
  const bool overwrite = (flags & 2) != 0, append = (flags & 4) != 0;
  return overwrite == append ? 2 : flags;
}

}  // namespace

std::string CaptionFromProgram(const std::string& program) {
  const std::size_t sep = LastSeparator(program);
  std::string name = sep == std::string::npos ? program : program.substr(sep + 1);
  // Removes a drive without a separator, so "C:run.exe" gives "run".
  if (name.size() >= 2 && name[1] == ':' && sep == std::string::npos) name = name.substr(2);
  const std::size_t dot = platform::FindLastChar(name, '.');
  if (dot != std::string::npos) name.resize(dot);
  // A name that is only an extension, such as ".cfg", is empty by now; the whole program text
  // serves instead.
  if (name.empty()) name = program;
  std::size_t cut = 0, chars = 0;
  while (cut < name.size() && chars < 80) {
    cut = platform::NextChar(name, cut);
    ++chars;
  }
  name.resize(std::min(cut, name.size()));
  return name;
}

std::string FolderFromProgram(const std::string& program) {
  const std::size_t sep = LastSeparator(program);
  const bool drive = program.size() >= 2 && std::isalpha(static_cast<unsigned char>(program[0])) && program[1] == ':';
  if (sep == std::string::npos) return drive ? program.substr(0, 2) + "\\" : std::string();
  std::string folder = program.substr(0, sep);
  // Keeps the separator for a drive's root: "C:\run.exe" gives "C:\", because "C:" alone means the
  // drive's current folder.
  if (drive && folder.size() == 2) return folder + program[sep];
  return folder;
}

void RepairForDialog(menufile::MenuItem& m) {
  if (m.priority < 0 || m.priority > 4) m.priority = 2;
  if (m.start_method > 3 || m.start_method < 0) m.start_method = 0;
  m.output_flags = OneOfOverwriteAppend(m.output_flags);
  if (m.time_limit_on < 0 || m.time_limit_on > 2) m.time_limit_on = 0;
  m.end_notice = OneOfOverwriteAppend(m.end_notice);
}

int HoursField(const std::string& text) { return Field(text, 1001, 1000); }
int MinutesField(const std::string& text) { return Field(text, 60, 59); }

TimeFields UpDownStep(TimeFields t, bool on_minutes, int delta) {
  if (on_minutes) {
    const int position = t.minutes + delta;
    // Passing either end sets the minutes to that end's opposite and drops any excess: 55 + 10
    // gives 0, not 5, with the hour raised. Stepping down from 0:00 gives 1000:59.
    if (position >= 60) {
      t.minutes = 0;
      t.hours = t.hours < 0 ? 1 : t.hours >= 1000 ? 0 : t.hours + 1;
    } else if (position <= -1) {
      t.minutes = 59;
      t.hours = t.hours <= 0 ? 1000 : t.hours - 1;
    } else {
      t.minutes = position;
    }
    return t;
  }
  const int position = t.hours + delta;
  t.hours = position >= 1001 ? 0 : position <= -1 ? 1000 : position;
  return t;
}

menufile::MenuItem ItemFromDroppedFile(const std::string& path) {
  menufile::MenuItem m;
  m.program = path;
  m.icon_index = '0';
  m.priority = 2;
  m.output_flags = 2;
  m.watch = 1;
  m.end_notice = 0;
  m.caption = CaptionFromProgram(path);
  m.folder = FolderFromProgram(path);
  std::string image;
  // A failed icon does not reject the file; the item is returned without an image.
  if (IconImageFor(m, 0, &image)) m.image = image;
  return m;
}

std::string LocalFile(const std::string& path) {
  std::string local;
  // Only paths that begin with two backslashes are translated, and one that fails to translate is
  // used unchanged.
  if (path.starts_with("\\\\") && platform::ToLocalPath(path, &local) == 0) return local;
  return path;
}

std::string SystemFile(const std::string& path) { return platform::SystemPath(LocalFile(path)); }

// True with an empty image means there is no icon and nothing to report; false means the caller
// has an error to show. Callers therefore have to look at both the result and the image.
bool IconImageFor(const menufile::MenuItem& item, int index, std::string* image) {
  image->clear();
  const std::string source = SystemFile(item.icon_file.empty() ? item.program : item.icon_file);
  if (source.empty()) return true;
  // An icon file that cannot be read is the user's mistake (message 51);
  // a program that is not here (another machine's path) just has no icon.
  if (::access(source.c_str(), R_OK) != 0) return item.icon_file.empty();
  // A Windows executable without the icon asked for is reported; any other
  // file without icons (a script, an icon file of another type) simply has
  // none.
  const int kind = menufile::ProbeProgramFile(source);
  const bool executable =
      kind == menufile::kProgramPe || kind == menufile::kProgramPeNoIcons || kind == menufile::kProgramNe;
  const int count = menufile::CountIcons(source);
  if (count <= 0) return !executable;
  // An index past the source's icons is the first icon's.
  if (index < 0 || index >= count) index = 0;
  if (!menufile::ExtractIcon(source, index, image)) {
    image->clear();
    return false;
  }
  return true;
}

int CheckItemForOk(const menufile::MenuItem& item) {
  // Only an empty program is refused. A path that does not exist on this machine passes, in line
  // with IconImageFor, while a named icon file must be readable.
  if (item.program.empty()) return 153;
  if (!item.icon_file.empty() && ::access(SystemFile(item.icon_file).c_str(), R_OK) != 0) return 154;
  return 0;
}

}  // namespace panel
