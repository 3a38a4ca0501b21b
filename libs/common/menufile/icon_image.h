// Icon images of menu items, taken from an icon file (".ico") or from the
// icon resources of a Windows executable (32-bit "PE" or 16-bit "NE"):
// the image bytes (bitmap header, colour table, colour and mask bits) as
// an icon file or resource holds them. The display's icon size is 32 by 32
// with true colour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/common/menufile/menu_file.h"

namespace menufile {

inline constexpr int kIconSize = 32;
inline constexpr int kMaxIcons = 100;
// Colour bits of the display (planes x bits per pixel) icons are fitted to.
inline constexpr int kDisplayBits = 32;

// Result codes of the program-file readers.
enum ProgramCode : int {
  kProgramPe = 0,             // a 32-bit executable
  kProgramPeNoIcons = 1,      // a 32-bit executable without icon resources
  kProgramNe = 2,             // a 16-bit executable (also one without resources)
  kProgramNotExecutable = 3,  // no "MZ", or neither "NE" nor "PE" at the new header
  kProgramBadTable = -1,      // a resource table that breaks its rules
  kProgramUnreadable = -2,    // the file cannot be opened or read
  kProgramBeyondWindow = -9,  // a structure beyond the first 32 KB where it must lie
};

// Which icon images of a program file are usable: those that fit the
// display (the windows that show them), or every image of the system size
// with one plane, whatever its colours (the bulk change of menu files,
// which numbers a program's icons as the menu's own reader does).
enum class IconFit { kDisplay, kSize };

// The rules of one kind of caller where they differ: the window of a
// program's resource section its directories must lie in, and whether an
// icon file's entry of 256 colours or more (colour count 0) fits the
// display, and the largest image taken. The menu windows and the bulk
// change of menu files keep the defaults, an image being embedded in a
// menu record; the job-net designer reads 64 KB of the section, takes
// such an entry only as its icon file's last resort, and keeps an image
// of any size the window holds (a true-colour 32x32 icon is 4,264 bytes),
// its net file naming only the icon's source and number.
struct IconRules {
  std::size_t resource_window = 32 * 1024;
  bool deep_icon_entries_fit = true;
  std::size_t image_max = kRecordMax;
};
inline constexpr IconRules kMenuIconRules{};
inline constexpr IconRules kDesignerIconRules{64 * 1024, false, 64 * 1024};

struct IconPlace {
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

// The icons of a program file. Program files are never read whole: the
// headers and the section table must lie in the file's first 32 KB, the
// resource directories in the resource section's first window (32 KB,
// or as the rules give it), else kProgramBeyondWindow. An icon fits when it has the system size and more
// than 3 colour bits (the display's are more than 3); the first icon of
// the system size with fewer colours is kept as the fall-back.
struct ProgramIcons {
  int code = kProgramNotExecutable;
  std::vector<IconPlace> fitting{};  // in resource order, at most kMaxIcons
  bool has_fallback = false;
  IconPlace fallback{};
  // The icons shown for the file: the fitting ones, or the fall-back
  // alone when none fits.
  int count() const { return !fitting.empty() ? static_cast<int>(fitting.size()) : has_fallback ? 1 : 0; }
  // Icon n: the n-th fitting one, else the fall-back; false when neither.
  bool Locate(int n, IconPlace* place) const;
};
// With IconFit::kSize every usable image is numbered, also one too large
// for a menu record; its place is found but it is never extracted.
ProgramIcons ReadProgramIcons(const std::string& path, IconFit fit = IconFit::kDisplay,
                              const IconRules& rules = kMenuIconRules);
// What a file is (kProgramPe, kProgramNe, kProgramNotExecutable, or a
// failure code) without reading its icons.
int ProbeProgramFile(const std::string& path);

// The usable icons of a file: 1 for an icon file of type 1, the icon
// images of the system size in an executable (at most kMaxIcons), 0 for
// anything else or a file that cannot be read.
int CountIcons(const std::string& path, IconFit fit = IconFit::kDisplay, const IconRules& rules = kMenuIconRules);
// The image of icon number index (from 0); false when there is none or it
// is larger than the rules take (what a menu record holds, by default). An icon file gives its first entry
// of the system size that fits the display, else its last entry when that
// has the system size.
bool ExtractIcon(const std::string& path, int index, std::string* image, IconFit fit = IconFit::kDisplay,
                 const IconRules& rules = kMenuIconRules);

// Refreshes an item's icon index and image from its icon file or, without
// one, its program, counting a program's icons by size alone: the index
// drops to 0 when the source has fewer icons or names another file than
// was read (icon_file_read, program_read); the image is that icon's, or
// none when it cannot be taken (too large for a record, a source name of
// fewer than five characters). When the item has no source here (none
// named, another machine's path, a file that cannot be read or holds no
// icon) it keeps the image and index it was read with.
void RefreshIcon(MenuItem& item, const std::string& icon_file_read, const std::string& program_read);

}  // namespace menufile
