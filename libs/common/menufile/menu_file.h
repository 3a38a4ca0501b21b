// The business menu file (".tpn"): the menu in memory, one reader for every
// layout from Ver1. to Ver5. with each caller's rules as options, the
// Ver5.00 writer and the safe save. Used by the business menu GUI and the
// menu-file tools.
//
// Layout (CP932). One header line, then one record per item:
//
//   %%<path saved under>%%<count, 2 chars: "7d" for 7, "40">%%<icon display,
//   1>%%<wallpaper>%%<top margin, 3>%%<reserved A, 3>%%<reserved D, 3>%%
//   <reserved E, 3>%%<B, 1>%%<C, 1>%%<F, 1>%%<G, 1>%%Ver5.00 CR LF
//
//   <length>FF caption FF program FF parameters FF folder FF queue FF
//   description FF icon file FF icon index FF priority FF output flags FF
//   watch FF output file FF time limit on FF time limit (10 digits) FF end
//   notice FF confirm start FF start method FF image length FF <image bytes>
//   FF CR LF
//
// The record length counts the whole record. Its field is three characters,
// or four when the rest of the record is over 996 bytes (1000 never
// occurs); a value under 100 is two digits and a NUL. Layouts before Ver5.
// have no start method field; Ver1. and Ver2. give other meanings to some
// numbers (ReadMenuText converts them). The version is the last "%%" field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace menufile {

inline constexpr char kFormFeed = '\x0C';
inline constexpr std::size_t kRecordMax = 4100;    // a record, CR LF included
inline constexpr std::size_t kWriteCountMax = 99;  // what two count characters hold
inline constexpr std::size_t kFixedHeaderBytes = 54;
inline constexpr char kVersion[] = "Ver5.00";

struct MenuHeader {
  int icon_display = 1;
  std::string wallpaper;
  int top_margin = 0;
  int reserved_a = 0;
  int reserved_d = 0, reserved_e = 0;                                  // header fields 6 and 7
  int reserved_b = 0, reserved_c = 0, reserved_f = 0, reserved_g = 0;  // 8 to 11
};

struct MenuItem {
  std::string caption, program, parameters, folder, queue, description, icon_file;
  std::string icon_index = "0";
  int priority = 2;      // 0 REALTIME .. 3 IDLE
  int output_flags = 2;  // bit 0 keep, bit 1 overwrite, bit 2 append
  int watch = 0;
  std::string output_file;
  int time_limit_on = 0;
  std::uint32_t time_limit = 0;
  int end_notice = 4;
  int confirm_start = 0;
  int start_method = 0;  // 0 to 2
  std::string image;     // one ICO image entry; empty: none
};

struct Menu {
  MenuHeader header;
  std::vector<MenuItem> items;
};

// Layout codes, oldest first.
enum class Layout { kUnknown = 0, kVer1 = 1, kVer2, kVer3, kVer304, kVer310, kVer4, kVer5 };

// The layout of a version text ("Ver3.04", any case), kUnknown for others.
Layout LayoutOf(std::string_view version);

enum class ReadFault {
  kNone,
  kOpenFailed,  // detail: errno
  kReadFailed,  // detail: errno
  kEmpty,
  kNoHeaderStart,  // no leading "%%"
  kNoHeaderEnd,    // no CR LF within the header limit
  kUnknownVersion,
  kHeaderField,  // a header field longer than its limit
  kCountZero,
  kCountTooLarge,  // beyond the caller's item limit
  kNoRecords,      // nothing behind the header line
  kRecordLength,   // record: a length of 0, or one running past the file
  kRecordEnd,      // record: neither CR second-last nor LF last
  kRecordTooLong,  // record: over kRecordMax
  kRecordField,    // record: a field failing its check
  kRecordMissing,  // record: fewer records than the count
  kStartMethod,    // record: start method over 2 (the GUI's load error)
};

struct ReadFailure {
  ReadFault fault = ReadFault::kNone;
  int record = 0;  // 1-based position of the failing record
  int detail = 0;  // errno
  bool ok() const { return fault == ReadFault::kNone; }
};

// Where the GUI's reader and the bulk-replace command's reader differ.
struct ReadOptions {
  std::size_t max_items = 40;
  std::size_t header_max = 600;  // bytes of the header line
  std::size_t text_limit = 255;  // program, parameters, folder, icon file, output file
  std::size_t wallpaper_limit = 256;
  // Header fields read after the count: the GUI's rule (code 4: icon
  // display, wallpaper, top margin; codes 5 to 7 also reserved A) or the
  // tool's (3.04 and 5: up to the top margin; 3.10: also field 5; 4: also
  // fields 5 to 11).
  bool tool_header = false;
  // A record whose fourth byte is a blank (not only a NUL) after "997" to
  // "999" is one byte longer.
  bool blank_extends_length = true;
  // Start method: the GUI checks its first character is 0 to 2 (and fails
  // the load beyond); the tool only limits the field to 256 bytes and takes
  // values beyond 2 as 0.
  bool strict_start_method = true;
};

// The business menu GUI's message number for a refusal: 151 cannot open,
// 152 read error or start method, 180 no menu information, 181 bad header,
// 182 a bad record (ReadFailure::record names it).
int GuiMessageFor(const ReadFailure& failure);

// The business menu GUI's rules; its item limit is ButtonNum_MAX, never over
// kWriteCountMax (a larger count could not be written back).
ReadOptions GuiReadOptions(std::size_t button_num_max = 40);
// The bulk-replace command's rules.
ReadOptions ToolReadOptions();

// Reads a whole menu file text. On failure *menu is left as it was: a menu
// is read whole or not at all.
ReadFailure ReadMenuText(std::string_view text, const ReadOptions& options, Menu* menu);
// The paths given to the file functions here are the file system's
// (platform::SystemPath of a CP932 path); what the menu records hold
// stays CP932.
ReadFailure ReadMenuFile(const std::string& path, const ReadOptions& options, Menu* menu);

// Whether the items of a menu may start programs for the user who has it
// open. Decided once, when the menu is read, on the file the read opened,
// and kept with the menu: what its path names later (a link repointed, a
// file replaced) says nothing about what was read.
struct MenuTrust {
  bool may_run = false;
  std::string why;  // what was wrong, when may_run is false
  // A menu made in this program, never read from a file.
  static MenuTrust Own() { return {true, {}}; }
};

// ReadMenuFile that also decides, on the opened file itself, whether its
// menu may start programs for user uid (OpenedMenuFileTrusted). *trust is
// set only when the read succeeds.
ReadFailure ReadMenuFile(const std::string& path, const ReadOptions& options, Menu* menu, unsigned uid,
                         MenuTrust* trust);

// ---- Writing ----------------------------------------------------------------

// What the writers emit: the newest layout, or Ver4.00 (records without
// the start method field), which the S-model converter writes.
enum class WriteLayout { kVer5, kVer4 };

// Everything of an item's record after its length field.
std::size_t RecordRest(const MenuItem& item, WriteLayout layout = WriteLayout::kVer5);
// The record's length field as written: three or four characters.
std::string RecordLengthText(const MenuItem& item, WriteLayout layout = WriteLayout::kVer5);
// Size of the whole record.
std::size_t RecordSize(const MenuItem& item, WriteLayout layout = WriteLayout::kVer5);

// The text of menu saved under path. False (nothing made) for a menu
// without items or with more than kWriteCountMax, or an item whose record
// would pass kRecordMax.
bool WriteMenuText(const Menu& menu, std::string_view path, std::string* text, WriteLayout layout = WriteLayout::kVer5);

// "<path up to its last dot>.bak", or path + ".bak" without a dot in the
// file name.
std::string BackupPath(const std::string& path);

enum class SaveFault { kNone, kEmptyMenu, kBackup, kWrite, kReplace };
struct [[nodiscard]] SaveResult {
  SaveFault fault = SaveFault::kNone;
  int detail = 0;  // errno
  bool ok() const { return fault == SaveFault::kNone; }
};

// Saves menu over path: the old file (when there is one) is first copied to
// its backup name; the new text goes to a temporary file beside the target,
// is flushed to disk and then renamed over the target, so that the target
// is at every moment either the old file or the new one, never a part. On
// a failure the target stays as it was and the backup made for it is
// removed. The file is readable by all and writable by its owner only
// (menus start programs for the users who open them); when the caller is
// root, the old file's owner and group are kept.
SaveResult SaveMenuFile(const std::string& path, const Menu& menu, WriteLayout layout = WriteLayout::kVer5);

// Whether the open menu file fd may be used to start programs for user
// (uid): a regular file owned by user or root and writable by nobody else,
// lying (itself, not a link to it) in a folder owned by user or root that
// nobody else may change (a folder writable by others only when it is
// sticky). Everything is read from the open file and from the folder that
// holds it now, never from a path given by someone. why says what was
// wrong.
bool OpenedMenuFileTrusted(int fd, unsigned uid, std::string* why);

}  // namespace menufile
