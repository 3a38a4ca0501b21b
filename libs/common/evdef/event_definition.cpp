/*
 * Turns an event definition, boxes joined by lines, into save text and back. BuildSaveText checks
 * the definition, renumbers it with Renumber and writes the general records, then the boxes, then
 * the lines. ReadText cuts such a text into records and hands them by their letter to ReadBox and
 * ReadLine. Boxes must come before the lines that join them, because a line is taken only when
 * both its ends are already in the definition. The remaining functions convert compare values
 * between their shown and stored forms and handle property lines, box names, file names and icon
 * checks.
 */
#include "libs/common/evdef/event_definition.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "libs/common/evdef/box_properties.h"
#include "libs/common/evdef/em_scramble.h"
#include "libs/common/evdef/icon_file.h"
#include "libs/tvevform/tvevform.h"
#include "platform/text/text.h"

namespace evdef {
namespace {

using tvevform::FormatRecData;
using tvevform::FormatRecHeader;

std::string JoinNumbers(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) {
    if (!out.empty()) out += ',';
    out += std::to_string(n);
  }
  return out;
}

// The reverse of JoinNumbers. An empty text gives no numbers, an empty piece between commas reads
// as 0 and a trailing comma adds nothing: "1,,3" gives 1, 0, 3 and "1," gives just 1.
std::vector<int> SplitNumbers(const std::string& text) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::atoi(text.substr(pos, comma - pos).c_str()));
    pos = comma + 1;
  }
  return out;
}

bool HasLineFeed(const std::string& s) { return s.find('\n') != std::string::npos; }

// Whether a line's condition names a published name of its source box: 0
// (no condition) or 1 up to the number of names the box's type publishes.
// A type this suite does not build publishes names nobody here knows, so
// only a negative number is refused for it.
bool NamesPublishedName(const DefBox& source, std::int32_t item) {
  if (item < 0) return false;
  const auto names = evbox::PublishedNames(source.kind == kEventBox, source.type);
  return names.empty() || static_cast<std::size_t>(item) <= names.size();
}

// Appends to out only after all parts have been formatted, so a refused box leaves the text as it
// was. ReadBox takes the parts back in the same order: header, the two number lists, the common
// data, then the box's own properties.
bool WriteBox(const DefBox& box, std::string* out) {
  if (box.name.find(';') != std::string::npos || box.name.size() > kMaxBoxName) return false;
  std::string own;
  for (const std::string& p : box.properties) {
    // A property is stored as one line of the record; a line feed inside it would make it read
    // back as two.
    if (HasLineFeed(p)) return false;
    own += ';' + p + '\n';
  }
  const CommonBoxData& c = box.common;
  if (HasLineFeed(c.comment) || HasLineFeed(box.icon_file) || HasLineFeed(box.name)) return false;
  std::string common, header, lists, list;
  if (!FormatRecData(common, "%d%u%d%u%d%d%s%d",
                     {c.delay_on, c.delay_ms, c.delay_unit, c.poll_ms, c.poll_unit, c.comment_on,
                      std::string_view(c.comment), c.sound_on})) {
    return false;
  }
  // The id holds the box type number in two digits and the box number in
  // four; a number beyond them would be read back as another box.
  if (box.type < 0 || box.type > 99 || box.number < 0 || box.number > 9999) return false;
  const std::string tag = box.Tag();
  if (!FormatRecHeader(header, "%s%d%d%n%d%d%d%s",
                       {std::string_view(tag), box.x, box.y, std::string_view(box.name), box.icon, box.valid,
                        box.end_on_error, std::string_view(box.icon_file)})) {
    return false;
  }
  // These lists come from Renumber, which rebuilds them from the lines, so they match the box
  // numbers being written.
  const std::string sources = JoinNumbers(box.sources), dests = JoinNumbers(box.destinations);
  if (!FormatRecData(list, "%s%s", {std::string_view(sources), std::string_view(dests)})) {
    return false;
  }
  *out += header + list + common + own;
  return true;
}

bool WriteLine(const DefLine& line, std::string* out) {
  if (HasLineFeed(line.description) || HasLineFeed(line.compare)) return false;
  char tag[16];
  // Line number 3 gives the tag "L99990003"; ReadLine parses the 9999 but does not compare it.
  std::snprintf(tag, sizeof tag, "L%04d%04d", 9999, line.number);
  std::string header, data;
  if (!FormatRecHeader(
          header, "%S%d%d%s%d",
          {std::string_view(tag), line.text_on, line.text_kind, std::string_view(line.description), line.entry_base})) {
    return false;
  }
  if (!FormatRecData(data, "%d%d%d%d%d%s",
                     {line.from, line.to, line.and_rule, line.item, line.op, std::string_view(line.compare)})) {
    return false;
  }
  *out += header + data;
  return true;
}

// Renumbers boxes 0..n-1 in number order and lines after them; line ends
// follow their boxes. False when a line names a box that is not there.
bool Renumber(EventDefinition& def) {
  // Sorting first makes a box's index equal to its new number, which the loops below and
  // BuildSaveText rely on when they use a line's end as an index.
  std::stable_sort(def.boxes.begin(), def.boxes.end(),
                   [](const DefBox& a, const DefBox& b) { return a.number < b.number; });
  std::map<int, int> renamed;
  for (std::size_t i = 0; i < def.boxes.size(); ++i) {
    renamed[def.boxes[i].number] = static_cast<int>(i);
    def.boxes[i].number = static_cast<int>(i);
    // The old lists still hold old numbers, so they are emptied here and filled again from the
    // lines below.
    def.boxes[i].sources.clear();
    def.boxes[i].destinations.clear();
  }
  int next = static_cast<int>(def.boxes.size());
  for (DefLine& line : def.lines) {
    auto from = renamed.find(line.from), to = renamed.find(line.to);
    if (from == renamed.end() || to == renamed.end()) return false;
    line.from = from->second;
    line.to = to->second;
    line.number = next++;
    def.boxes[line.to].sources.push_back(line.from);
    def.boxes[line.from].destinations.push_back(line.to);
  }
  return true;
}

// Adds the box to def only when the whole record reads and its number is still free; of two boxes
// with the same number the first one read stays. Key and rest are copies, so the caller's strings
// are not used up.
bool ReadBox(int kind, std::string key, std::string rest, EventDefinition* def) {
  DefBox box;
  box.kind = kind;
  std::string tag;
  if (!tvevform::SpreadRecHeader(
          key, "%s%d%d%n%d%d%d%s",
          {&tag, &box.x, &box.y, &box.name, &box.icon, &box.valid, &box.end_on_error, &box.icon_file})) {
    return false;
  }
  char letter = 0;
  int type = 0, pair = 0, number = 0;
  // The tag must be one letter, two digits of type, two more digits and four digits of number, as
  // DefBox::Tag writes it. Without the length check a longer tag would pass, since sscanf ignores
  // what follows the last field.
  if (tag.size() != 9 || std::sscanf(tag.c_str(), "%c%02d%02d%04d", &letter, &type, &pair, &number) != 4) {
    return false;
  }
  box.type = type;
  box.number = number;
  std::string sources, dests;
  CommonBoxData& c = box.common;
  if (!tvevform::SpreadRecData(rest, "%s%s", {&sources, &dests}) ||
      !tvevform::SpreadRecData(rest, "%d%u%d%u%d%d%s%d",
                               {&c.delay_on, &c.delay_ms, &c.delay_unit, &c.poll_ms, &c.poll_unit, &c.comment_on,
                                &c.comment, &c.sound_on})) {
    return false;
  }
  box.sources = SplitNumbers(sources);
  box.destinations = SplitNumbers(dests);
  // The record holds no count of the box's own properties: whatever is left after the common data
  // is taken as one property per line until nothing remains.
  while (!rest.empty()) {
    std::string p;
    if (!tvevform::SpreadRecData(rest, "%s", {&p})) return false;
    box.properties.push_back(std::move(p));
  }
  if (def->FindBox(box.number)) return false;
  // BuildSaveText refuses two boxes with one name, so a name already taken gets a number here: a
  // second "Start" becomes "Start1".
  box.name = MakeUniqueBoxName(box.name, "", [def](const std::string& n) {
    return std::any_of(def->boxes.begin(), def->boxes.end(), [&](const DefBox& b) { return b.name == n; });
  });
  def->boxes.push_back(std::move(box));
  return true;
}

// Adds a line only if both its boxes were read before it, its condition fits the source box and
// its number is free among the boxes and lines in numbers_in_use. A line to a box that was
// filtered out or failed to read is therefore dropped as well.
bool ReadLine(std::string key, std::string rest, EventDefinition* def, const std::set<int>& numbers_in_use) {
  DefLine line;
  std::string tag;
  if (!tvevform::SpreadRecHeader(key, "%s%d%d%s%d",
                                 {&tag, &line.text_on, &line.text_kind, &line.description, &line.entry_base}) ||
      !tvevform::SpreadRecData(rest, "%d%d%d%d%d%s",
                               {&line.from, &line.to, &line.and_rule, &line.item, &line.op, &line.compare})) {
    return false;
  }
  char letter = 0;
  int constant = 0;
  if (std::sscanf(tag.c_str(), "%c%04d%04d", &letter, &constant, &line.number) != 3) return false;
  const DefBox* source = def->FindBox(line.from);
  if (!source || !def->FindBox(line.to)) return false;
  if (!NamesPublishedName(*source, line.item)) return false;
  if (numbers_in_use.count(line.number)) return false;
  // Every line into one box carries the rule of the first one read.
  for (const DefLine& other : def->lines) {
    if (other.to == line.to) {
      line.and_rule = other.and_rule;
      break;
    }
  }
  def->lines.push_back(std::move(line));
  return true;
}

}  // namespace

// An event box of type 5 with number 12 gives "E05990012". Nine characters come out only while the
// type fits two digits and the number four, which WriteBox checks before it calls this.
std::string DefBox::Tag() const {
  char tag[32];
  std::snprintf(tag, sizeof tag, "%c%02d%02d%04d", kind == kEventBox ? 'E' : 'A', type, 99, number);
  return tag;
}

// The letter, the type and the fixed 99 without the box number, so boxes of one kind and type
// share a key: "E0599" for the example in Tag.
std::string DefBox::ModuleKey() const { return Tag().substr(0, 5); }

const DefBox* EventDefinition::FindBox(int number) const {
  for (const DefBox& b : boxes) {
    if (b.number == number) return &b;
  }
  return nullptr;
}

// Changes def as well as writing it: the boxes are sorted, boxes and lines get new numbers and the
// source and destination lists are rebuilt, and this stays so even if a later step refuses the
// definition. Out is appended to only on success.
BuildResult BuildSaveText(EventDefinition& def, std::string* out) {
  if (def.boxes.empty()) return BuildResult::kNoBox;
  std::set<std::string> names;
  for (const DefBox& b : def.boxes) {
    if (!names.insert(b.name).second) return BuildResult::kDuplicateName;
  }
  if (def.boxes.size() > static_cast<std::size_t>(kMaxBoxes) ||
      def.boxes.size() + def.lines.size() > static_cast<std::size_t>(kMaxItems)) {
    return BuildResult::kBadItem;
  }
  // Has to come before the check of the conditions, which uses the line's from as an index into
  // boxes.
  if (!Renumber(def)) return BuildResult::kBadItem;
  for (const DefLine& l : def.lines) {
    if (!NamesPublishedName(def.boxes[static_cast<std::size_t>(l.from)], l.item)) return BuildResult::kBadItem;
  }
  if (HasLineFeed(def.version) || HasLineFeed(def.application)) return BuildResult::kBadItem;

  std::string text, rec;
  const std::int32_t items = static_cast<std::int32_t>(def.boxes.size() + def.lines.size());
  // One chain of steps: each comma first adds the finished record to text and then formats the
  // next one into rec, and the first failure ends the chain. The last record is still in rec
  // afterwards and is added below.
  const bool headers =
      FormatRecHeader(rec, "%S%s", {std::string_view("G00000000"), std::string_view(def.version)}) &&
      (text += rec, FormatRecHeader(rec, "%S%u", {std::string_view("G00010000"), def.save_count})) &&
      (text += rec, FormatRecHeader(rec, "%S%s", {std::string_view("G00020000"), std::string_view(def.application)})) &&
      (text += rec, FormatRecHeader(rec, "%S%s", {std::string_view("G00030000"), std::string_view()})) &&
      (text += rec, FormatRecHeader(rec, "%S%d", {std::string_view("G00040000"), items})) &&
      (text += rec, FormatRecHeader(rec, "%S%u%u%d",
                                    {std::string_view("P00000000"), def.retry_count, def.retry_ms, def.retry_unit}));
  if (!headers) return BuildResult::kBadItem;
  text += rec;
  for (const DefBox& b : def.boxes) {
    if (!WriteBox(b, &text)) return BuildResult::kBadItem;
  }
  for (const DefLine& l : def.lines) {
    if (!WriteLine(l, &text)) return BuildResult::kBadItem;
  }
  *out += text;
  return BuildResult::kOk;
}

// Adds what it reads to def, so after a result other than kOk def may hold part of the text. A box
// or line that does not read is left out and reading goes on, while an unknown letter or too many
// items ends it.
ReadResult ReadText(std::string text, EventDefinition* def, const BoxTypeFilter& filter) {
  std::set<int> numbers_in_use;
  for (;;) {
    std::string record;
    if (!tvevform::CutRecord(record, text)) return ReadResult::kMemory;
    if (record.empty()) return text.empty() ? ReadResult::kOk : ReadResult::kMemory;
    // Checked ahead of the record's kind, so once the definition is full any further record, even
    // a general one, counts as damage.
    if (def->boxes.size() + def->lines.size() >= static_cast<std::size_t>(kMaxItems)) {
      return ReadResult::kDamaged;
    }
    // The retry record is the "P" record whose tag is all zeros; the
    // split leaves a "P" record's key as it was, so the tag is taken here.
    const bool retry_record =
        record.compare(0, 9, "P00000000") == 0 && (record.size() == 9 || record[9] == ';' || record[9] == '\n');
    std::string key, rest;
    const int letter = tvevform::DivideRecord(record, key, rest);
    if (letter == 0) return ReadResult::kMemory;
    switch (letter) {
      case 'E':
      case 'A': {
        if (def->boxes.size() >= static_cast<std::size_t>(kMaxBoxes)) return ReadResult::kDamaged;
        const int kind = letter == 'E' ? kEventBox : kActionBox;
        // The type is taken from the key before the box is parsed, so that the filter can skip it
        // early. An empty filter lets all types through.
        const int type = key.size() >= 3 ? std::atoi(key.substr(1, 2).c_str()) : 0;
        if (filter && !filter(kind, type)) break;
        if (ReadBox(kind, key, rest, def)) numbers_in_use.insert(def->boxes.back().number);
        break;
      }
      case 'G':
        if (key == "G00010000") {
          const long long v = std::strtoll(rest.c_str(), nullptr, 10);
          // Clamped before the cast, because a negative count would otherwise turn into a huge
          // unsigned one.
          def->save_count = static_cast<std::uint32_t>(std::clamp<long long>(v, 0, kMaxNumber));
        } else if (key == "G00000000") {
          def->version = rest;
        } else if (key == "G00020000") {
          def->application = rest;
        }
        break;
      case 'L':
        if (ReadLine(key, rest, def, numbers_in_use)) numbers_in_use.insert(def->lines.back().number);
        break;
      case 'P':
        // Only the all-zero key is the retry record; any other is not read.
        if (!retry_record) break;
        if (!tvevform::SpreadRecHeader(rest, "%u%u%d", {&def->retry_count, &def->retry_ms, &def->retry_unit})) {
          return ReadResult::kMemory;
        }
        def->retry_read = true;
        // Remembers how many boxes had been taken when the retry record came, which its position
        // in the text decides.
        def->retry_after_boxes = def->boxes.size();
        break;
      default: return ReadResult::kDamaged;
    }
  }
}

// Returns the number of leading bytes that hold records. "G1\n;v\n  " gives 6, as the blanks after
// the second line feed begin no record; a zero byte or 0x1A inside a line ends the count just
// before it.
std::size_t RecordsLength(std::string_view text) {
  std::size_t at = 0;
  // A record's line begins with its kind's letter, a further line of it
  // with the separator: a line that begins otherwise (blanks, with or
  // without a line end) ends the records.
  const auto record_line = [](char c) { return c == ';' || (c >= 'A' && c <= 'Z'); };
  while (at < text.size() && record_line(text[at])) {
    std::size_t end = at;
    while (end < text.size() && text[end] != '\n' && text[end] != '\0' && text[end] != '\x1a') ++end;
    if (end < text.size() && text[end] != '\n') return end;  // the text's end mark
    at = end < text.size() ? end + 1 : end;
  }
  return at;
}

// Tries the name itself, then the name with prefix and 1 to 224 behind it. If all are taken it
// returns the name unchanged, so a caller that needs a unique one must check the result.
std::string MakeUniqueBoxName(const std::string& name, const std::string& prefix,
                              const std::function<bool(const std::string&)>& in_use) {
  if (!in_use(name)) return name;
  for (int n = 1; n <= 224; ++n) {
    const std::string tail = prefix + std::to_string(n);
    if (tail.size() >= kMaxBoxName) break;
    // The name is shortened rather than the tail, so the number stays whole and the result keeps
    // within kMaxBoxName bytes.
    std::string candidate = std::string(platform::CutToBytes(name, kMaxBoxName - tail.size())) + tail;
    if (!in_use(candidate)) return candidate;
  }
  return name;
}

// Returns false for a value that cannot be stored and leaves stored as it was. Choices are stored
// by position counted from 1, so the second choice becomes "2"; numbers are stored in decimal
// whatever base they were entered in.
bool EncodeCompare(CompareKind kind, const std::string& shown, int entry_base, const std::vector<std::string>& choices,
                   std::string* stored) {
  switch (kind) {
    case CompareKind::kChoice:
      for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == shown) {
          *stored = std::to_string(i + 1);
          return true;
        }
      }
      return false;
    case CompareKind::kSecret: {
      if (shown.empty()) {
        stored->clear();
        return true;
      }
      char out[kScrambleMaxText + 1] = {};
      if (ScrambleText(shown.c_str(), out) < 0) return false;
      *stored = out;
      return true;
    }
    case CompareKind::kNumber: {
      if (shown.empty()) return false;
      const char* begin = shown.c_str();
      // An entry base of 0 means hexadecimal, with or without the prefix: "0x1F" and "1F" both
      // store "31". The prefix alone is not cut off and fails the check for leftover characters
      // below.
      if (entry_base == 0 && shown.size() > 2 && shown[0] == '0' && (shown[1] == 'x' || shown[1] == 'X')) begin += 2;
      // strtoull would accept a sign or leading blanks and turn "-1" into a very large number, so
      // these are refused first.
      if (*begin == '\0' || *begin == '-' || *begin == '+' || *begin == ' ') return false;
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it, so an old error would look like a
      // new one.
      errno = 0;
      const unsigned long long v = std::strtoull(begin, &end, entry_base == 0 ? 16 : 10);
      if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
      *stored = std::to_string(v);
      return true;
    }
    case CompareKind::kText: break;
  }
  *stored = shown;
  return true;
}

std::string DecodeCompare(CompareKind kind, const std::string& stored, int entry_base,
                          const std::vector<std::string>& choices) {
  switch (kind) {
    case CompareKind::kChoice: {
      // The stored position read as a number (0 when it holds no digit);
      // position 0 shows the first value, a position beyond the list none.
      const long n = std::strtol(stored.c_str(), nullptr, 10);
      // Positions count from 1: "3" shows choices[2]. A negative one is also mapped to index 0
      // here but gives an empty text through the n >= 0 test below.
      const std::size_t at = n <= 0 ? 0 : static_cast<std::size_t>(n - 1);
      return n >= 0 && at < choices.size() ? choices[at] : std::string();
    }
    case CompareKind::kSecret: {
      // A longer text could overrun the buffer below, which has room for the 256 characters that
      // 512 digits give, plus a zero byte.
      if (stored.size() > kScrambleMaxText) return stored;
      char out[kScrambleMaxText / 2 + 1] = {};
      UnscrambleText(stored.c_str(), out);
      return std::string(out, ::strnlen(out, kScrambleMaxPlain));
    }
    case CompareKind::kNumber: {
      // Only values entered in hexadecimal are converted: "255" shows as "FF", without a prefix. A
      // stored text that is no plain number of at most 32 bits is shown as it stands.
      if (entry_base != 0 || stored.empty()) return stored;
      char* end = nullptr;
      const unsigned long long v = std::strtoull(stored.c_str(), &end, 10);
      if (*end != '\0' || v > 0xFFFFFFFFull) return stored;
      char hex[16];
      std::snprintf(hex, sizeof hex, "%llX", v);
      return hex;
    }
    case CompareKind::kText: break;
  }
  return stored;
}

// Both numbers are padded with zeros: definition 42 and box 7 give "000000042_007.tmp". The widths
// are minimums, so larger numbers make the name longer instead of being cut.
std::string ExtraDataFileName(std::uint32_t definition_id, int box_number) {
  char name[40];
  std::snprintf(name, sizeof name, "%09u_%03d.tmp", definition_id, box_number);
  return name;
}

std::string PropertyLines(const DefBox& box) {
  std::string out;
  for (const std::string& p : box.properties) out += ';' + p + '\n';
  return out;
}

// The reverse of PropertyLines. The list is emptied first, so on false it holds the properties
// read before the bad line.
bool PropertiesFromLines(std::string lines, std::vector<std::string>* properties) {
  properties->clear();
  while (!lines.empty()) {
    if (lines[0] != ';') return false;
    std::string p;
    if (!tvevform::SpreadRecData(lines, "%s", {&p})) return false;
    properties->push_back(std::move(p));
  }
  return true;
}

// Returns the first icon file that IconFileAllowed refuses, or an empty text when none is refused.
// It looks only at lines that begin with E or A; property lines begin with the separator, so their
// contents are not mistaken for a box.
std::string DisallowedIconFile(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || (line[0] != 'E' && line[0] != 'A')) continue;
    std::string tag, name, icon_file;
    std::int32_t x = 0, y = 0, icon = 0, valid = 0, end_on_error = 0;
    if (!tvevform::SpreadRecHeader(line, "%s%d%d%n%d%d%d%s",
                                   {&tag, &x, &y, &name, &icon, &valid, &end_on_error, &icon_file}))
      continue;  // no box a reader would take
    if (!IconFileAllowed(icon_file)) return icon_file;
  }
  return "";
}

}  // namespace evdef
