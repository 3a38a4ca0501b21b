// An event definition as its definition file holds it, and the codec of that
// file (records of the tvevform syntax, one line feed per line):
//   G00000000;<version>  G00010000;<save count>  G00020000;<application name>
//   G00030000;           G00040000;<boxes + lines>
//   P00000000;<retry count>;<retry interval ms>;<interval unit>
//   box records "E|A<type:2>99<number:4>;x;y;<name %n>;<icon>;<valid>;<end on
//     error>;<icon file>", data lines: sources, destinations (comma lists),
//     eight common elements, the box type's own properties
//   line records "L9999<number:4>;<text switch>;<text kind>;<description>;
//     <entry base>", data lines: source, destination, start rule, condition
//     item, operator, compare value
// The console's save and the server's load both go through this codec.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace evdef {

inline constexpr int kMaxBoxes = 128;
inline constexpr int kMaxItems = 9999;
inline constexpr int kMaxNumber = 9999;
inline constexpr std::size_t kMaxBoxName = 64;

enum BoxKind : int { kEventBox = 1, kActionBox = 2 };

// The eight common elements of every box ("%d%u%d%u%d%d%s%d").
struct CommonBoxData {
  std::int32_t delay_on = 0;
  std::uint32_t delay_ms = 0;
  std::int32_t delay_unit = 2;
  std::uint32_t poll_ms = 0;
  std::int32_t poll_unit = 1;
  std::int32_t comment_on = 0;
  std::string comment;
  std::int32_t sound_on = 0;
};

struct DefBox {
  int kind = kEventBox;
  int type = 0;     // box type number, two digits
  int number = -1;  // box number, four digits
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string name;  // written verbatim: never holds ';'
  std::int32_t icon = 0;
  std::int32_t valid = 1;
  // Element 6: 1 when an error ends the event (error choice 0).
  std::int32_t end_on_error = 1;
  std::string icon_file;
  std::vector<int> sources;       // read back for information only
  std::vector<int> destinations;  // read back for information only
  CommonBoxData common;
  std::vector<std::string> properties;  // the box type's own elements

  // The first five characters of the tag: the name of the box's
  // server-side module ("E0199" ...).
  std::string ModuleKey() const;
  std::string Tag() const;
};

struct DefLine {
  int number = -1;
  std::int32_t text_on = 0;
  std::int32_t text_kind = 0;  // 0 condition, 1 description, 2 occurrence count
  std::string description;
  std::int32_t entry_base = 0;  // 0 hexadecimal, 1 decimal
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int32_t and_rule = 1;  // 1 all incoming lines, 0 any one
  std::int32_t item = 0;      // published-name number, 0 none
  std::int32_t op = 0;        // 0 none, 1 ==, 2 !=, 3 >, 4 <, 5 >=, 6 <=
  std::string compare;        // stored form, as the caller encoded it
};

struct EventDefinition {
  std::string version = "1.0";
  std::uint32_t save_count = 0;
  std::string application;
  // The start-retry record "P00000000": a new definition's values. Read
  // back, retry_read says whether the text had the record at all and
  // retry_after_boxes how many boxes came before it (the last one read).
  std::uint32_t retry_count = 5;
  std::uint32_t retry_ms = 10000;
  std::int32_t retry_unit = 1;
  bool retry_read = false;
  std::size_t retry_after_boxes = 0;
  std::vector<DefBox> boxes;  // box number order after a build
  std::vector<DefLine> lines;

  const DefBox* FindBox(int number) const;
};

enum class BuildResult {
  kOk,
  kNoBox,          // "ボックスがありません"
  kDuplicateName,  // "表示名の重複があります"
  kBadItem,        // "保存データ作成に失敗しました": a name with ';', a line feed in a value,
                   // a line to a missing box, a condition beyond its source box's
                   // published names, too many items
};

// Renumbers the boxes 0..n-1 in number order and the lines n, n+1, ...,
// rewriting the lines' ends, then appends the save text to out.
BuildResult BuildSaveText(EventDefinition& def, std::string* out);

enum class ReadResult {
  kOk,
  kMemory,   // "メモリ不足のため処理に失敗しました": an empty first element, a bad P record
  kDamaged,  // "イベント定義に異常があります": an unknown record, too many boxes or items
};

// Box types that can be read; others are left out with their lines. None
// accepts every type.
using BoxTypeFilter = std::function<bool(int kind, int type)>;

// Reads a definition text. The first structural fault ends reading; the
// boxes and lines read so far stay in def. A line whose condition names no
// published name of its source box is left out, as one to a missing box. A box whose display name is
// already used gets the smallest free suffix number (MakeUniqueBoxName).
ReadResult ReadText(std::string text, EventDefinition* def, const BoxTypeFilter& filter = {});

// The length of the records a definition text holds: its lines from the
// start up to the first line that begins with neither a record's letter
// (A-Z) nor the separator ';' (an empty line, blanks), or the first NUL or
// 0x1A, whether or not the last line has its line end. What follows is no part of the definition; a record
// of an unknown kind still is (ReadText finds it damaged).
std::size_t RecordsLength(std::string_view text);

// ---- names, compare values and extra-data files ----

// A display name made unique among the names in_use reports: name + prefix +
// the smallest number 1 to 224 that is free, the name cut (never inside a
// double-byte character) so that the whole stays within 64 bytes. A free
// name comes back unchanged; after 224 tries the name stays as it was.
std::string MakeUniqueBoxName(const std::string& name, const std::string& prefix,
                              const std::function<bool(const std::string&)>& in_use);

// What a line's condition item offers, for its compare value: a list of
// values (the stored value is the 1-based position), a secret (stored
// scrambled), a number (stored as an unsigned decimal number whatever the
// entry base) or a plain text.
enum class CompareKind { kText, kChoice, kSecret, kNumber };

// The stored form of an entered compare value. A choice takes the position
// (1 for the first value) in shown; a number its entry base (0 hexadecimal,
// 1 decimal). False when the value cannot be stored that way (an unknown
// choice, not a number, a secret that cannot be scrambled).
bool EncodeCompare(CompareKind kind, const std::string& shown, int entry_base, const std::vector<std::string>& choices,
                   std::string* stored);
// The value as the line dialog shows it; a stored form that does not fit
// the kind comes back as it is, except a choice: position 0 (or no number)
// is the first value and a position beyond the values is none.
std::string DecodeCompare(CompareKind kind, const std::string& stored, int entry_base,
                          const std::vector<std::string>& choices);

// The name of a box's extra-data file before the definition has given it
// one: "%09u_%03u.tmp" from the definition id and the box number.
std::string ExtraDataFileName(std::uint32_t definition_id, int box_number);

// A box's own properties as the property lines its plug-in reads (OpenProp),
// and back from the lines its plug-in wrote (FormProp). False when a line
// does not begin with ';'.
std::string PropertyLines(const DefBox& box);
bool PropertiesFromLines(std::string lines, std::vector<std::string>* properties);

}  // namespace evdef
