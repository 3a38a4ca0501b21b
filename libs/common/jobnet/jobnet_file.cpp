/*
 * Reads the text form of a job net into a JobNetModel and turns a failed read into message numbers
 * for two kinds of caller. ReadJobNetFile loads the bytes and hands them to ReadJobNetText, which
 * runs a Reader over them: lines are split into key and value, passed to the handler of the
 * current section, and stored in a private model. Links wait until the last line is read, because
 * they can name boxes that come later. The caller's model is replaced once the whole text has
 * passed; the first fault stops the read and leaves that model as it was.
 */
#include "libs/common/jobnet/jobnet_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "platform/text/text.h"

namespace jobnet {
namespace {

// Longest key and longest value a line may carry, counted after SplitKeyValueLine has trimmed them
// when trimming is on.
constexpr std::size_t kLineFieldLimit = 999;
// Counts the two line-end bytes as well, so a line may hold 63998 bytes of its own.
constexpr std::size_t kReadPiece = 64000;
constexpr std::size_t kEnvEntries = 100;
constexpr std::size_t kEnvName = 100;
constexpr std::size_t kEnvValue = 256;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The empty string is not a number here. Callers rely on that to refuse an empty list item or
// coordinate before converting it.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view TrimTrailing(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view TrimLeading(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// What each [EXECUTION] key may carry, and the bulk-replace command's
// numbers for it: duplicate or misplaced, too long, bad value (0 = none).
enum class Field { None, Name, Text, Queue };
// The level is the number taken from the VERSION line; a key is accepted from minLevel upward. The
// three numbers are used by ToolErrorFor, while field selects the length limit BoxKey applies.
struct KeyRule {
  const char* key;
  int minLevel;
  Field field;
  int dupNo, longNo, badNo;
};
// A new key needs a row here and a branch in BoxKey; with the row alone it passes the level test
// and then fails as KeyUnknown at the end of BoxKey. dupNo has to be nonzero, since ToolErrorFor
// returns it without a fallback and 0 means no error.
constexpr KeyRule kKeyRules[] = {
    {"exec", 1, Field::Text, 1029, 1028, 0},
    {"para", 1, Field::Text, 1031, 1030, 0},
    {"cond", 1, Field::None, 1033, 0, 1032},
    {"norv", 1, Field::None, 1035, 0, 1034},
    {"errv", 1, Field::None, 1038, 0, 1037},
    {"adr", 1, Field::None, 1041, 0, 1039},
    {"ref", 1, Field::None, 1043, 0, 1042},
    {"form", 2, Field::None, 1047, 0, 1046},
    {"name", 2, Field::Name, 1049, 1048, 0},
    {"dir", 2, Field::Text, 1051, 1050, 0},
    {"que", 2, Field::Queue, 1053, 1052, 0},
    {"endcond", 2, Field::None, 1055, 0, 1054},
    {"code", 2, Field::None, 1057, 0, 1056},
    {"rec_name", 2, Field::Name, 1059, 1058, 0},
    {"rec_exec", 2, Field::Text, 1061, 1060, 0},
    {"rec_para", 2, Field::Text, 1063, 1062, 0},
    {"rec_dir", 2, Field::Text, 1065, 1064, 0},
    {"rec_que", 2, Field::Queue, 1067, 1066, 0},
    {"#DIV", 3, Field::None, 1085, 0, 0},
    {"div_kind", 3, Field::None, 1079, 0, 1078},
    {"div_code", 3, Field::None, 1081, 0, 1080},
    {"div_norv", 3, Field::None, 1083, 0, 1082},
    {"div_env", 3, Field::None, 1084, 0, 1078},
    {"div_file", 3, Field::Text, 1085, 1085, 1085},
    {"outfilecode", 3, Field::None, 1085, 0, 1078},
    {"outfiletype", 3, Field::None, 1085, 0, 1078},
    {"outfile", 3, Field::Text, 1085, 1085, 1078},
    {"maxtimecode", 3, Field::None, 1085, 0, 1078},
    {"maxtime", 3, Field::None, 1085, 0, 1078},
    {"exectype", 3, Field::None, 1085, 0, 1078},
    {"rec_outfilecode", 3, Field::None, 1085, 0, 1078},
    {"rec_outfiletype", 3, Field::None, 1085, 0, 1078},
    {"rec_outfile", 3, Field::Text, 1085, 1085, 1078},
    {"rec_maxtimecode", 3, Field::None, 1085, 0, 1078},
    {"rec_maxtime", 3, Field::None, 1085, 0, 1078},
    {"rec_exectype", 3, Field::None, 1085, 0, 1078},
    {"iconfilename", 5, Field::Text, 1085, 1085, 1085},
    {"icon_id", 5, Field::None, 1085, 0, 1085},
};

// Matching is exact and case-sensitive. The result points into the static table, so it stays
// valid; nullptr means the key has no rule, which is also the answer for an empty key.
const KeyRule* FindRule(std::string_view key) {
  for (const auto& r : kKeyRules)
    if (key == r.key) return &r;
  return nullptr;
}

// Keys an R1 file may carry inside a box; Execution accepts them there and stores nothing.
bool IsR1Ignored(std::string_view key) { return key == "col" || key == "typ" || key == "refn" || key == "refp"; }

// The number is the 1-based box number as written in the file; Finish turns it into a 0-based
// index.
struct LinkItem {
  int number;
  LinkEntry mark;
};

// "n,n(T),n(F)" with blanks around each number; marks from R3.
bool ParseLinkList(std::string_view v, int level, std::size_t maxItems, std::vector<LinkItem>* out) {
  // On failure the list may hold the items read so far, so the result counts only when true is
  // returned. At R3, "3, 5(T)" gives 3 without a mark and 5 with kLinkTrue.
  out->clear();
  std::size_t pos = 0;
  while (true) {
    std::size_t end = v.find(',', pos);
    std::string_view item = v.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    item = TrimTrailing(TrimLeading(item));
    LinkEntry mark = 0;
    // Below R3 the mark stays attached and the digit test then refuses the item. The size test
    // asks for at least one character before the mark, so a bare "(T)" is refused too.
    if (level >= 3 && item.size() > 3) {
      std::string_view tail = item.substr(item.size() - 3);
      if (tail == "(T)") mark = kLinkTrue;
      if (tail == "(F)") mark = kLinkFalse;
      if (mark) item.remove_suffix(3);
    }
    // Nine digits at most keep the number inside an int. An empty item fails here, which rules out
    // "3,", ",3" and an empty value; a blank between number and mark, as in "5 (T)", fails as
    // well.
    if (!AllDigits(item) || item.size() > 9) return false;
    out->push_back({std::atoi(std::string(item).c_str()), mark});
    if (out->size() > maxItems) return false;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return true;
}

// One value or "low - high", each 1 to 9 hexadecimal digits (R1: a
// leading minus allowed).
bool ParseNormalValue(std::string_view v, bool allowMinus, std::string* low, std::string* high) {
  // Reads one number at p and moves p behind it. The sign is copied into the result but does not
  // count toward the nine digits.
  auto take = [&](std::size_t& p, std::string* out) {
    std::size_t start = p;
    if (allowMinus && p < v.size() && v[p] == '-') ++p;
    std::size_t digits = p;
    while (p < v.size() && IsHex(v[p])) ++p;
    if (p == digits || p - digits > 9) return false;
    *out = std::string(v.substr(start, p - start));
    return true;
  };
  // "1F - 2A" gives low "1F" and high "2A", while "1F" alone leaves high empty, which is how the
  // caller tells a single value from a range. "1F -" fails because a number must follow the
  // separator, and anything after the second number fails the last test.
  std::size_t p = 0;
  high->clear();
  if (!take(p, low)) return false;
  while (p < v.size() && IsBlank(v[p])) ++p;
  if (p == v.size()) return true;
  if (v[p] != '-') return false;
  ++p;
  while (p < v.size() && IsBlank(v[p])) ++p;
  if (!take(p, high)) return false;
  return p == v.size();
}

// The reader's state while one text is read.
class Reader {
 public:
  // Keeps a reference to the options, so they must outlive the reader.
  explicit Reader(const ReadOptions& o) : opt_(o) {}

  ReadFailure Run(std::string_view text);
  JobNetModel& model() { return m_; }

 private:
  // Per-box notes needed during the read but not kept in the model. The links stay here as plain
  // numbers until Finish can check them against every box's position.
  struct BoxState {
    bool defined = false;
    bool adrSeen = false;
    std::vector<LinkItem> links;  // R1 predecessors, later successors
  };

  // Records where the reader stood at the moment of the fault: section, level and the 1-based box
  // number, or 0 when no box is open. DesignerMessagesFor depends on that section and ToolErrorFor
  // on the key and level.
  ReadFailure Fail(ReadFault f, std::string key = {}) {
    ReadFailure r;
    r.fault = f;
    r.section = section_;
    r.key = std::move(key);
    r.box = cur_ >= 0 ? cur_ + 1 : 0;
    r.level = level_;
    return r;
  }
  ReadFailure Line(std::string_view raw);
  ReadFailure SectionLine(std::string_view key);
  ReadFailure Information(const std::string& key, const std::string& value);
  ReadFailure Environment(std::string_view raw, const std::string& key, const std::string& value);
  ReadFailure Execution(const std::string& key, const std::string& value);
  ReadFailure BoxKey(const KeyRule& rule, const std::string& key, const std::string& value);
  ReadFailure Finish();
  std::size_t Limit(Field f) const {
    switch (f) {
      case Field::Name: return kWidthName - 1;
      case Field::Queue: return kWidthQueue - 1;
      case Field::Text: return opt_.textLimit;
      case Field::None: break;
    }
    return kLineFieldLimit;
  }
  // Needs an open box; Execution makes sure of that before it calls BoxKey.
  BoxRecord& Rec() { return m_.at(cur_).record; }
  // Creates the recovery part of a box at the first rec_ key that needs it. The overwrite default
  // is set at creation and not later, so it depends on which key comes first: rec_name can bring
  // it in, whereas rec_outfiletype creates the part without it and sets its own flags.
  BoxExtension& Ext(bool textKey) {
    BoxRecord& r = Rec();
    if (!r.extension) {
      r.Extension();
      if (textKey && (level_ == 2 || opt_.recoveryOverwriteAnyLevel)) r.extension->rec_outFlags = kOutOverwrite;
    }
    return *r.extension;
  }

  const ReadOptions& opt_;
  JobNetModel m_;  // filled here, moved to the caller's on success
  Section section_ = Section::None;
  bool sawInformation_ = false, sawEnvironment_ = false, sawExecution_ = false;
  std::set<std::string> infoSeen_;
  int level_ = 0;
  // Declared number of boxes; -1 until BOX_NO has been read, since 0 is a valid count.
  int boxNo_ = -1;
  // Index of the box being read, -1 before the first #BOX and again during Finish.
  int cur_ = -1;
  std::vector<BoxState> boxes_;
  std::set<std::string> keysSeen_;
  // What the current box has shown so far. These flags make key order matter: endcond affects a
  // later norv, div_kind a later div_norv, and name a later exec. They are reset at each accepted
  // #BOX.
  bool endcondCondEnd_ = false, divKindCode_ = false, nameSeen_ = false, refSeen_ = false;
};

ReadFailure Reader::Run(std::string_view text) {
  if (text.empty()) return Fail(ReadFault::Empty);
  if (text.find('\0') != std::string_view::npos) return Fail(ReadFault::NulByte);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Only CR LF ends a line. A lone CR stays in the line and is refused by SplitKeyValueLine as a
    // bad byte.
    std::size_t end = text.find("\r\n", pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      // The 0x1A end mark is honoured in the last, unterminated piece alone; what follows it there
      // is dropped. If nothing stands before it, the piece becomes an empty line and is skipped.
      std::size_t z = line.find('\x1A');
      if (z != std::string_view::npos) line = line.substr(0, z);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      pos = end + 2;
    }
    if (line.size() + 2 > kReadPiece) return Fail(ReadFault::LineTooLong);
    if (auto f = Line(line); !f.ok()) return f;
  }
  return Finish();
}

ReadFailure Reader::Line(std::string_view raw) {
  std::string key, value;
  // Types 9 to 11 are faults, 0 is a comment line, 1 a key with a value, and 2 a line without "=".
  int type = SplitKeyValueLine(raw, &key, &value);
  switch (type) {
    case 9: return Fail(ReadFault::KeyTooLong);
    case 10: return Fail(ReadFault::ValueTooLong);
    case 11: return Fail(ReadFault::BadByte);
    case 0: return {};
    default: break;
  }
  // A line without "=" is a blank line, a section header, or an error of the current section.
  // Before the first section every such line goes to SectionLine, which decides between a header
  // and a stray key.
  if (type == 2) {
    if (key.empty()) return {};
    if (key.front() == '[' || section_ == Section::None) return SectionLine(key);
  }
  switch (section_) {
    case Section::None: return Fail(ReadFault::KeyOutsideSection);
    case Section::Information:
      if (type == 2) return Fail(ReadFault::InformationEmpty);
      return Information(key, value);
    case Section::Environment:
      if (type == 2) return Fail(ReadFault::EnvironmentEmpty);
      return Environment(raw, key, value);
    case Section::Execution:
      if (type == 2) return Fail(ReadFault::ExecutionEmptyKey, key);
      return Execution(key, value);
  }
  return {};
}

ReadFailure Reader::SectionLine(std::string_view key) {
  // Both later sections require these four keys. NETFILE may be left out.
  const bool headerDone = infoSeen_.count("VERSION") && infoSeen_.count("REVISION") && infoSeen_.count("STATUS") &&
                          infoSeen_.count("FILENAME");
  if (key == "[NET_INFORMATION]") {
    if (sawInformation_ || sawEnvironment_ || sawExecution_) return Fail(ReadFault::InformationNotFirst);
    sawInformation_ = true;
    section_ = Section::Information;
    infoSeen_.clear();
    return {};
  }
  if (key == "[NET_ENVIRONMENT]") {
    // Must come straight from the information section, so a second environment section or one
    // after [EXECUTION] is refused by the same test.
    if (section_ != Section::Information || !headerDone) return Fail(ReadFault::EnvironmentMisplaced);
    sawEnvironment_ = true;
    section_ = Section::Environment;
    return {};
  }
  if (key == "[EXECUTION]") {
    // May follow either the information or the environment section, which makes the environment
    // optional.
    if (!sawInformation_ || sawExecution_ || !headerDone) return Fail(ReadFault::ExecutionMisplaced);
    sawExecution_ = true;
    section_ = Section::Execution;
    return {};
  }
  if (section_ == Section::None && key.front() != '[') return Fail(ReadFault::KeyOutsideSection);
  return Fail(ReadFault::UnknownSection);
}

ReadFailure Reader::Information(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return Fail(ReadFault::InformationEmpty);
  static const char* const kKeys[] = {"VERSION", "REVISION", "STATUS", "FILENAME", "NETFILE"};
  bool known = false;
  for (const char* k : kKeys) known = known || key == k;
  if (!known) return Fail(ReadFault::InformationUnknownKey, key);
  // The key is noted before its value is checked. That is harmless to the header test, because a
  // bad value ends the read.
  if (!infoSeen_.insert(key).second) return Fail(ReadFault::InformationDuplicate, key);
  if (key == "VERSION") {
    static const struct {
      const char* prefix;
      int level;
    } kLevels[] = {{"R1.", 1}, {"R2.", 2}, {"R3.", 3}, {"R5.", 5}, {"R6.", 6}};
    // Just the prefix decides, without regard to case: "r3.1" gives level 3. A prefix that is not
    // listed, such as "R4.", leaves level_ at 0 and fails. The level found here governs the keys,
    // words and link direction of the execution section.
    for (const auto& l : kLevels)
      if (platform::StartsWithNoCase(value, l.prefix)) level_ = l.level;
    if (level_ == 0) return Fail(ReadFault::VersionUnsupported);
    m_.version = value;
  } else if (key == "REVISION") {
    // At most four characters, all digits, so the conversion cannot overflow.
    if (value.size() > 4) return Fail(ReadFault::RevisionLength);
    if (!AllDigits(value)) return Fail(ReadFault::RevisionDigits);
    m_.revision = static_cast<std::uint32_t>(std::atoi(value.c_str()));
  } else if (key == "STATUS") {
    if (value != "C" && value != "E") return Fail(ReadFault::StatusBad);
    m_.status = value == "E" ? 2 : 1;
  } else if (key == "FILENAME") {
    if (value.size() > opt_.fileNameLimit) return Fail(ReadFault::FileNameBad);
    m_.fileName = value;
  }
  return {};
}

ReadFailure Reader::Environment(std::string_view raw, const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return Fail(ReadFault::EnvironmentEmpty);
  // Key and value are measured in their trimmed form. The count is tested before looking for an
  // entry of the same name, so once 100 are held a line that would replace one is refused too.
  if (m_.environment.size() >= kEnvEntries || key.size() > kEnvName || value.size() > kEnvValue)
    return Fail(ReadFault::EnvironmentLimit);
  // Split again keeping the value as written: one blank before "=" and one
  // after it are dropped.
  std::string_view line = TrimLeading(raw);
  // An "=" is certain to be found, since lines without one were turned away in Line. Given "A =
  // b", the trimmed value would be "b", but the entry kept is "A =  b" with the second blank
  // intact.
  std::size_t eq = line.find('=');
  std::string_view name = line.substr(0, eq);
  std::string_view val = line.substr(eq + 1);
  if (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (!val.empty() && val.front() == ' ') val.remove_prefix(1);
  std::string entry = std::string(name) + " = " + std::string(val);
  for (auto& e : m_.environment) {
    // The name was cut at the first "=" and so contains none; the first " = " in an entry is
    // therefore its separator. Names that differ only in case count as one, and the later line
    // takes the earlier one's place in the list.
    std::string_view other = std::string_view(e).substr(0, e.find(" = "));
    if (platform::EqualsNoCase(other, name)) {
      e = entry;
      return {};
    }
  }
  m_.environment.push_back(std::move(entry));
  return {};
}

ReadFailure Reader::Execution(const std::string& key, const std::string& value) {
  if (key.empty()) return Fail(ReadFault::ExecutionEmptyKey);
  if (key == "BOX_NO") {
    // BOX_NO is accepted once. #BOX and the keys of a box depend on the storage set up here, so
    // they are refused until it has been read.
    if (boxNo_ >= 0) return Fail(ReadFault::BoxNoDuplicate);
    if (!value.empty() && !AllDigits(value)) return Fail(ReadFault::BoxNoDigits);
    // An empty value counts as 0 boxes, and Finish accepts a net with none.
    long n = value.empty() ? 0 : std::strtol(value.c_str(), nullptr, 10);
    if (value.size() > 9 || n > opt_.limits.maxBox) return Fail(ReadFault::BoxNoLimit);
    boxNo_ = static_cast<int>(n);
    boxes_.assign(static_cast<std::size_t>(boxNo_), {});
    m_.FreeAllBoxes();
    // All boxes are created up front, so #BOX entries can come in any order. Each stays undefined
    // until its own #BOX arrives, and Finish refuses the net if one did not.
    for (int i = 0; i < boxNo_; ++i) {
      m_.AddBox(0, 0);
      m_.at(i).layout.state = 0;
      m_.at(i).layout.boxNo = 0;
    }
    return {};
  }
  if (key == "#BOX") {
    // The box before must have had its adr, because Finish compares positions.
    if (boxNo_ < 0 || (cur_ >= 0 && !boxes_[static_cast<std::size_t>(cur_)].adrSeen))
      return Fail(ReadFault::BoxMisplaced);
    if (value.empty() || value == "0") return Fail(ReadFault::BoxZero);
    if (!AllDigits(value)) return Fail(ReadFault::BoxDigits);
    // Ten or more digits are not converted but replaced by the largest int, so they end at the
    // limit test instead of overflowing.
    long n = value.size() > 9 ? 0x7FFFFFFF : std::strtol(value.c_str(), nullptr, 10);
    if (n == 0) return Fail(ReadFault::BoxZero);
    if (n > opt_.limits.maxBox) return Fail(ReadFault::BoxLimit);
    // A number above BOX_NO shares the fault of a repeated one: with BOX_NO=3, #BOX=4 gives
    // BoxDuplicate. The range test must stand first, as it keeps the index inside boxes_.
    if (n > boxNo_ || boxes_[static_cast<std::size_t>(n - 1)].defined) return Fail(ReadFault::BoxDuplicate);
    cur_ = static_cast<int>(n - 1);
    boxes_[static_cast<std::size_t>(cur_)].defined = true;
    keysSeen_.clear();
    endcondCondEnd_ = divKindCode_ = nameSeen_ = refSeen_ = false;
    Box& b = m_.at(cur_);
    b.layout.boxNo = static_cast<int>(n);
    // Overwrite is the default until outfiletype or div_kind changes it.
    b.record.outFlags = kOutOverwrite;
    return {};
  }
  // The command ignores exectype and rec_exectype, unchecked, in every file
  // but an R6 one.
  if ((key == "exectype" || key == "rec_exectype") && opt_.exectypeOnlyR6 && level_ != 6) return {};
  const KeyRule* rule = FindRule(key);
  // R1 has faults of its own for unknown and misplaced keys, and its ignored keys have no rule in
  // the table, so they must be handled before the rule is tested.
  if (level_ == 1) {
    if (IsR1Ignored(key)) {
      if (boxNo_ < 0 || cur_ < 0) return Fail(ReadFault::R1KeyMisplaced, key);
      return {};
    }
    if (!rule || rule->minLevel > 1) return Fail(ReadFault::R1KeyUnknown, key);
  } else if (!rule || rule->minLevel > level_) {
    return Fail(ReadFault::KeyUnknown, key);
  }
  // A known key before the first #BOX is reported as a duplicate; the tool uses one number for
  // both cases.
  if (boxNo_ < 0 || cur_ < 0) return Fail(ReadFault::KeyDuplicate, key);
  return BoxKey(*rule, key, value);
}

ReadFailure Reader::BoxKey(const KeyRule& rule, const std::string& key, const std::string& v) {
  // Values are stored as the lines arrive, so a later key sees what earlier ones left in the
  // record. Several branches below build on that order.
  BoxRecord& r = Rec();
  BoxState& st = boxes_[static_cast<std::size_t>(cur_)];
  if (key == "#DIV") return {};
  // A repeated ref is skipped before the duplicate test, so the first one stands and the others
  // are not even parsed.
  if (key == "ref" && refSeen_) return {};
  // code and div_code fill one slot.
  std::string slot = key == "div_code" ? "code" : key;
  if (!keysSeen_.insert(slot).second) return Fail(ReadFault::KeyDuplicate, key);
  if (rule.field != Field::None && v.size() > Limit(rule.field)) return Fail(ReadFault::KeyTooLongValue, key);
  auto bad = [&] { return Fail(ReadFault::KeyBadValue, key); };
  // Takes 0 to 4294967295 and leaves the target untouched on failure. The digit count is limited
  // first; 4294967296 has ten digits as well and is stopped by the range test.
  auto number = [&](std::uint32_t* out) {
    if (!AllDigits(v) || v.size() > 10) return false;
    unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (n > 0xFFFFFFFFull) return false;
    *out = static_cast<std::uint32_t>(n);
    return true;
  };
  // Stores the normal end value or range. With check set a malformed value is refused; otherwise
  // it is taken as it stands, because the box was not set to judge by code. A leading minus is
  // accepted at R1 alone.
  auto normal = [&](bool check) -> bool {
    std::string low, high;
    if (!ParseNormalValue(v, level_ == 1, &low, &high)) {
      if (check) return false;
      low = v;  // unchecked: kept as written
      high.clear();
    }
    // The file holds hexadecimal digits whatever the radix. With "code=10" read earlier in the
    // box, "1F - 2A" is stored as "31" and "42"; code must therefore come before norv or div_norv.
    if (r.codeRadix == 1) {
      auto dec = [](const std::string& h) { return std::to_string(std::strtoul(h.c_str(), nullptr, 16)); };
      low = dec(low);
      if (!high.empty()) high = dec(high);
    }
    r.norvLow = low;
    r.norvHigh = high;
    r.norvForm = high.empty() ? 1 : 2;
    return true;
  };
  auto output_type = [&](std::uint32_t* flags) {
    if (v == "#OUTFILE_SYSTEM_OVERWRITE" || v == "#OUTFILE_USER_OVERWRITE") {
      *flags |= kOutOverwrite;
    } else if (v == "#OUTFILE_SYSTEM_APPEND" || v == "#OUTFILE_USER_APPEND") {
      *flags = (*flags & ~kOutOverwrite) | kOutAppend;
    } else {
      return false;
    }
    return true;
  };
  auto output_code = [&](std::uint32_t* flags) {
    if (v == "#OUTFILE_SET") *flags |= kOutWatch;
    else if (v != "#OUTFILE_NONSET") return false;
    return true;
  };
  auto time_code = [&](std::int32_t* code) {
    if (v == "#MAXTIME_SET") *code = 1;
    else if (v == "#MAXTIME_NONSET") *code = 0;
    else return false;
    return true;
  };
  // With exectypeOnlyR6 set, Execution has already dropped this key below R6, so the number form
  // here applies to R6 files. Without it, R3 and R5 accept any text and store nothing, and R6
  // takes 0, 1 or 2.
  auto exec_type = [&](std::uint16_t* out) {
    if (opt_.exectypeOnlyR6) {
      std::uint32_t n = 0;
      if (!number(&n)) return false;
      *out = static_cast<std::uint16_t>(n);
      return true;
    }
    if (level_ != 6) return true;  // anything at R3 and R5; kept 0
    if (v != "0" && v != "1" && v != "2") return false;
    *out = static_cast<std::uint16_t>(v[0] - '0');
    return true;
  };

  if (key == "form") {
    static const struct {
      const char* word;
      std::uint32_t kind;
      int level;
    } kForms[] = {{"#NORMAL", 0, 2},
                  {"#EVENTSEND", kKindEventSend, 2},
                  {"#EVENTREC", kKindEventReceive, 2},
                  {"#DIVERGE", kKindBranch, 3},
                  {"#FROM", kKindFrom, 5},
                  {"#TO", kKindTo, 5}};
    for (const auto& f : kForms) {
      // A word counts from its own level on: #FROM and #TO are bad values in an R3 file.
      if (v == f.word && level_ >= f.level) {
        // Replaces the bits under kKindMask and leaves the other kind bits alone.
        r.kind = (r.kind & ~kKindMask) | f.kind;
        return {};
      }
    }
    return bad();
  }
  if (key == "name") {
    r.name = v;
    nameSeen_ = true;
    return {};
  }
  if (key == "exec") {
    r.exec = v;
    // The box name comes from the program's file name without folder and extension:
    // "C:\jobs\load.bat" gives "load". A dot in first place does not start an extension, so
    // ".setup" stays whole. A name that is too long is cut here, whereas a name key that is too
    // long is refused.
    std::size_t slash = platform::FindLastOf(v, "\\/");
    std::string file = slash == std::string::npos ? v : v.substr(slash + 1);
    std::size_t dot = file.rfind('.');
    if (dot != std::string::npos && dot > 0) file.resize(dot);
    file = std::string(platform::CutToBytes(file, kWidthName - 1));
    if (level_ == 1) {
      // R1 has no name, dir or que keys, so name and folder are both taken from the program path.
      r.name = file;
      r.dir = slash == std::string::npos ? std::string()
                                         : std::string(platform::CutToBytes(v.substr(0, slash), kWidthText - 1));
      r.que.clear();
      r.codeRadix = 0;
    } else if (!nameSeen_ && r.Kind() != kKindFrom && r.Kind() != kKindTo) {
      // Applies while no name key has been read; a name that comes later overwrites it. The kind
      // tested here comes from form, which must precede exec for a connector to get its number as
      // name.
      r.name = file;
    } else if (!nameSeen_) {
      r.name = v;  // a connector shows its number
    }
    return {};
  }
  if (key == "para") {
    r.para = v;
    return {};
  }
  if (key == "dir") {
    r.dir = v;
    return {};
  }
  if (key == "que") {
    r.que = v;
    return {};
  }
  if (key == "endcond") {
    if (v == "#ALLRIGHT") r.endcond = 0;
    else if (v == "#CONDEND") r.endcond = 1, endcondCondEnd_ = true;
    else return bad();
    return {};
  }
  if (key == "code" || key == "div_code") {
    if (v == "10") r.codeRadix = 1;
    else if (v == "16") r.codeRadix = 0;
    else return bad();
    return {};
  }
  if (key == "norv") {
    if (!normal(endcondCondEnd_)) return bad();
    // R1 has no endcond key; giving a normal value is what turns the condition on.
    if (level_ == 1) r.endcond = 1;
    return {};
  }
  if (key == "div_norv") {
    if (!normal(divKindCode_)) return bad();
    return {};
  }
  if (key == "errv") {
    struct Word {
      const char* word;
      std::int32_t errv;
      int level;
    };
    static const Word kWords[] = {{"#TERMINATE", kErrTerminate, 1},
                                  {"#ALLKILL", kErrAllKill, 1},
                                  {"#CONTINUE", kErrContinue, 2},
                                  {"#TERMINATE_REC", kErrTerminateRec, 2},
                                  {"#ALLKILL_REC", kErrAllKillRec, 2}};
    for (const auto& w : kWords) {
      if (v == w.word && level_ >= w.level) {
        r.errv = w.errv;
        // The two recovery words also mark the box as running its recovery.
        if (w.errv == kErrTerminateRec || w.errv == kErrAllKillRec) r.kind |= kKindRecoveryRun;
        return {};
      }
    }
    return bad();
  }
  if (key == "adr") {
    // Two numbers with blanks allowed around them. A third one, as in "1,2,3", leaves "2,3" for
    // the second half, which fails the digit test.
    std::size_t comma = v.find(',');
    if (comma == std::string::npos) return bad();
    auto num = [](std::string_view s, long* out) {
      s = TrimTrailing(TrimLeading(s));
      bool neg = !s.empty() && s.front() == '-';
      if (neg) s.remove_prefix(1);
      if (!AllDigits(s) || s.size() > 9) return false;
      *out = std::strtol(std::string(s).c_str(), nullptr, 10) * (neg ? -1 : 1);
      return true;
    };
    long a = 0, b = 0;
    if (!num(std::string_view(v).substr(0, comma), &a) || !num(std::string_view(v).substr(comma + 1), &b)) return bad();
    // A well-formed negative coordinate has a fault of its own, separate from text that is no
    // number.
    if (a < 0 || b < 0) return Fail(ReadFault::AdrNegative, key);
    Box& box = m_.at(cur_);
    // R1 writes the column first, later levels the row: "2,5" is column 2, row 5 at R1 and row 2,
    // column 5 from R2 on.
    if (level_ == 1) box.layout.column = static_cast<int>(a), box.layout.row = static_cast<int>(b);
    else box.layout.row = static_cast<int>(a), box.layout.column = static_cast<int>(b);
    st.adrSeen = true;
    return {};
  }
  if (key == "cond") {
    // Links are read from one side, cond at R1 and ref afterwards. The other key is accepted
    // unread, and Finish derives that side itself.
    if (level_ != 1) return {};
    if (!ParseLinkList(v, level_, static_cast<std::size_t>(opt_.limits.maxBox), &st.links)) return bad();
    return {};
  }
  if (key == "ref") {
    refSeen_ = true;
    // A box of kind kKindFrom keeps no successors from its ref line; form has to come first for
    // this to take effect.
    if (level_ == 1 || r.Kind() == kKindFrom) return {};
    if (!ParseLinkList(v, level_, static_cast<std::size_t>(opt_.limits.maxBox), &st.links)) return bad();
    return {};
  }
  if (key == "rec_name") {
    // Even an empty value creates the recovery part, with its overwrite default where that
    // applies.
    if (!v.empty()) Ext(true).rec_name = v;
    else Ext(true);
    return {};
  }
  if (key == "rec_exec") {
    auto& e = Ext(true);
    // A recovery counts as defined once it has a program to run; the other rec_ keys do not set
    // this bit.
    if (!v.empty()) e.rec_exec = v, r.kind |= kKindRecoveryDefined;
    return {};
  }
  if (key == "rec_para") {
    Ext(true).rec_para = v;
    return {};
  }
  if (key == "rec_dir") {
    Ext(true).rec_dir = v;
    return {};
  }
  if (key == "rec_que") {
    Ext(true).rec_que = v;
    return {};
  }
  if (key == "div_kind") {
    if (v == "#DIVKIND_CODE") r.kind |= kKindBranchCode, divKindCode_ = true;
    else if (v == "#DIVKIND_ENV") r.kind |= kKindBranchParam;
    else if (v == "#DIVKIND_FILE") r.kind |= kKindBranchFile, r.outFlags = 0;
    else if (v == "#DIVKIND_FILE0") r.kind |= kKindBranchFile, r.outFlags = 1;
    else return bad();
    return {};
  }
  if (key == "div_env") {
    // A branch on a parameter borrows the fields of a normal box: "LANG = ja" puts "LANG" in para,
    // "=" in que and "ja" in dir. The two halves are measured one by one, which is why the table
    // gives this key no length field.
    std::size_t eq = v.find(" = ");
    if (eq == std::string::npos) return bad();
    std::string name = v.substr(0, eq), value = v.substr(eq + 3);
    if (name.size() > opt_.textLimit || value.size() > opt_.textLimit) return bad();
    r.para = name;
    r.que = "=";
    r.dir = value;
    return {};
  }
  if (key == "div_file") {
    // The file a branch looks at is kept where a normal box has its program.
    r.exec = v;
    return {};
  }
  if (key == "outfilecode") return output_code(&r.outFlags) ? ReadFailure{} : bad();
  if (key == "outfiletype") return output_type(&r.outFlags) ? ReadFailure{} : bad();
  if (key == "outfile") {
    r.outfile = v;
    return {};
  }
  if (key == "maxtimecode") return time_code(&r.maxtimecode) ? ReadFailure{} : bad();
  if (key == "maxtime") return number(&r.maxtime) ? ReadFailure{} : bad();
  if (key == "exectype") return exec_type(&r.exectype) ? ReadFailure{} : bad();
  if (key == "rec_outfilecode") return output_code(&Ext(false).rec_outFlags) ? ReadFailure{} : bad();
  if (key == "rec_outfiletype") return output_type(&Ext(false).rec_outFlags) ? ReadFailure{} : bad();
  if (key == "rec_outfile") {
    Ext(false).rec_outfile = v;
    return {};
  }
  if (key == "rec_maxtimecode") return time_code(&Ext(false).rec_maxtimecode) ? ReadFailure{} : bad();
  if (key == "rec_maxtime") return number(&Ext(false).rec_maxtime) ? ReadFailure{} : bad();
  if (key == "rec_exectype") return exec_type(&Ext(false).rec_exectype) ? ReadFailure{} : bad();
  if (key == "iconfilename") {
    r.iconfilename = v;
    return {};
  }
  if (key == "icon_id") {
    std::uint32_t n = 0;
    // The stored field is signed, so the upper half of the unsigned range is refused before the
    // cast.
    if (!number(&n) || n > 0x7FFFFFFF) return bad();
    r.icon_id = static_cast<std::int32_t>(n);
    return {};
  }
  return Fail(ReadFault::KeyUnknown, key);
}

ReadFailure Reader::Finish() {
  // Cleared so that faults found here carry no section and no box; they concern the net as a
  // whole.
  section_ = Section::None;
  cur_ = -1;
  if (!sawExecution_ || boxNo_ < 0) return Fail(ReadFault::MissingExecution);
  for (int i = 0; i < boxNo_; ++i) {
    if (!boxes_[static_cast<std::size_t>(i)].defined) return Fail(ReadFault::BoxMissing);
  }
  // Two boxes may not share a cell. Positions are settled by now, which the link test below needs
  // too.
  std::set<std::pair<int, int>> cells;
  for (int i = 0; i < boxNo_; ++i) {
    const auto& l = m_.at(i).layout;
    if (!cells.insert({l.row, l.column}).second) return Fail(ReadFault::SameCell);
  }
  for (int i = 0; i < boxNo_; ++i) {
    for (const auto& item : boxes_[static_cast<std::size_t>(i)].links) {
      if (item.number < 1 || item.number > boxNo_) return Fail(ReadFault::LinkUnknownBox);
      int other = m_.at(item.number - 1).layout.column;
      int mine = m_.at(i).layout.column;
      // Links must run toward higher columns: an R1 predecessor lies in a lower column, a later
      // successor in a higher one. This also rules out a box linked to itself and any cycle.
      if (level_ == 1 && other >= mine) return Fail(ReadFault::PredecessorNotBefore);
      if (level_ != 1 && other <= mine) return Fail(ReadFault::SuccessorNotAfter);
    }
  }
  // Both sides of every link, in file order.
  for (int i = 0; i < boxNo_; ++i) {
    // Kept apart from the checks above so that the records are filled once every link is known to
    // be valid. From R2 on, box 1 with ref "2" puts index 1 in its own ref and index 0 in the cond
    // of box 2, with the same mark on both sides.
    for (const auto& item : boxes_[static_cast<std::size_t>(i)].links) {
      int o = item.number - 1;
      BoxRecord& me = m_.at(i).record;
      BoxRecord& other = m_.at(o).record;
      std::vector<LinkEntry>& mine = level_ == 1 ? me.cond : me.ref;
      std::vector<LinkEntry>& theirs = level_ == 1 ? other.ref : other.cond;
      // Tested for both lists, since a box named by many others can fill up without a long list of
      // its own.
      if (mine.size() >= kMaxLinks || theirs.size() >= kMaxLinks) return Fail(ReadFault::TooManyLinks);
      mine.push_back(item.mark | static_cast<LinkEntry>(o));
      theirs.push_back(item.mark | static_cast<LinkEntry>(i));
    }
  }
  return {};
}

}  // namespace

// Other settings keep the defaults of ReadOptions.
ReadOptions DesignerReadOptions(const JobNetLimits& limits) {
  ReadOptions o;
  o.limits = limits;
  return o;
}

// Differs from the designer's settings in three ways: fixed limits, exectype honoured in R6 files
// alone, and the overwrite default for recovery output at every level.
ReadOptions ToolReadOptions() {
  ReadOptions o;
  o.limits.maxBox = 256;
  o.limits.cols = 64;  // the flow axis
  o.limits.rows = 40;
  o.textLimit = 256;
  o.fileNameLimit = 256;
  o.exectypeOnlyR6 = true;
  o.recoveryOverwriteAnyLevel = true;
  return o;
}

// Returns 0 for a comment, 1 for key and value, 2 for a line without "=", 9 for a key and 10 for a
// value that is too long, and 11 for a bad byte. The first "=" splits, so "para=a=b" gives "para"
// and "a=b". Key and value stay untouched on 11 and are empty on 0, 9 and 10.
int SplitKeyValueLine(std::string_view line, std::string* key, std::string* value, bool trim) {
  // Every byte must be a character: no NUL, no CR (the line end was cut
  // off already), 0x80 and above only as katakana or a lead byte with its
  // trail byte.
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == 0 || c == '\r') return 11;
    if (c >= 0x80) {
      if (platform::IsHalfWidthKatakana(c)) continue;
      if (platform::IsLeadByte(c) && i + 1 < line.size() &&
          platform::IsTrailByte(static_cast<unsigned char>(line[i + 1]))) {
        // Steps over the trail byte so that it is not judged as a character by itself.
        ++i;
        continue;
      }
      return 11;
    }
  }
  std::string_view s = TrimLeading(line);
  key->clear();
  value->clear();
  // Comes after the byte check, so a bad byte inside a comment fails the line too.
  if ((!s.empty() && s.front() == ';') || s.substr(0, 2) == "//") return 0;
  std::size_t eq = s.find('=');
  if (eq == std::string_view::npos) {
    std::string_view k = trim ? TrimTrailing(s) : s;
    if (k.size() > kLineFieldLimit) return 9;
    *key = std::string(k);
    return 2;
  }
  std::string_view k = s.substr(0, eq);
  std::string_view v = s.substr(eq + 1);
  if (trim) {
    k = TrimTrailing(k);
    v = TrimTrailing(TrimLeading(v));
  }
  if (k.size() > kLineFieldLimit) return 9;
  if (v.size() > kLineFieldLimit) return 10;
  *key = std::string(k);
  *value = std::string(v);
  return 1;
}

ReadResult ReadJobNetText(std::string_view text, const ReadOptions& options, JobNetModel& model) {
  ReadResult result;
  Reader reader(options);
  result.failure = reader.Run(text);
  if (!result.failure.ok()) return result;
  JobNetModel& read = reader.model();
  // Boxes outside the grid are marked and then deleted with their links.
  for (int i = read.boxCount() - 1; i >= 0; --i) {
    BoxLayout& l = read.at(i).layout;
    // Valid cells run from 0 to one below the limit: with 64 columns, column 63 stays and column
    // 64 is dropped. Negative positions were refused while reading adr.
    bool inside = l.column < options.limits.cols && l.row < options.limits.rows;
    l.state = inside ? kStatePlaced : kStateMarked;
  }
  // Runs from the last box down, so removing one does not shift those still to be visited.
  // Dropping boxes is not a failure; the caller learns of it through droppedOffGrid.
  for (int i = read.boxCount() - 1; i >= 0; --i) {
    if (read.at(i).layout.state == kStateMarked) {
      read.DeleteBox(i);
      result.droppedOffGrid = true;
    }
  }
  // The limits in the options govern the read, while the model keeps its own, saved here and put
  // back at the end.
  JobNetLimits limits = model.limits;
  model.FreeAllBoxes();
  model.environment = std::move(read.environment);
  model.boxes = std::move(read.boxes);
  model.revision = read.revision;
  model.status = read.status;
  model.version = std::move(read.version);
  model.fileName = std::move(read.fileName);
  model.limits = limits;
  return result;
}

ReadResult ReadJobNetFile(const std::string& path, const ReadOptions& options, JobNetModel& model) {
  // Binary mode keeps the CR LF pairs, which Run needs to find the line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ReadResult r;
    r.failure.fault = ReadFault::OpenFailed;
    // Must not be 0, because ToolErrorFor returns this detail as its result and 0 there means no
    // error.
    r.failure.detail = errno ? errno : ENOENT;
    return r;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ReadJobNetText(text, options, model);
}

// Numbers in the order they are listed. Faults of the file or of the finished net give 51 alone;
// others put the number of the section being read first, so a bad REVISION gives 55 and then 51. A
// misplaced header counts toward the section it was found in.
std::vector<int> DesignerMessagesFor(const ReadFailure& f) {
  switch (f.fault) {
    case ReadFault::None: return {};
    case ReadFault::OpenFailed:
    case ReadFault::Empty:
    case ReadFault::NulByte:
    case ReadFault::LineTooLong:
    case ReadFault::KeyTooLong:
    case ReadFault::ValueTooLong:
    case ReadFault::BadByte:
    case ReadFault::MissingExecution:
    case ReadFault::BoxMissing:
    case ReadFault::SameCell:
    case ReadFault::LinkUnknownBox:
    case ReadFault::PredecessorNotBefore:
    case ReadFault::SuccessorNotAfter:
    case ReadFault::TooManyLinks: return {51};
    default: break;
  }
  switch (f.section) {
    case Section::Information: return {55, 51};
    case Section::Environment: return {54, 51};
    case Section::Execution: return {53, 51};
    case Section::None: break;
  }
  return {51};
}

int ToolErrorFor(const ReadFailure& f) {
  // Null for faults without a key and for keys outside the table, so each use below tests it
  // first.
  const KeyRule* rule = FindRule(f.key);
  switch (f.fault) {
    case ReadFault::None: return 0;
    case ReadFault::OpenFailed: return f.detail;
    case ReadFault::Empty: return 2011;  // nothing to read
    case ReadFault::NulByte:
    case ReadFault::LineTooLong: return 2011;
    case ReadFault::KeyTooLong: return 2009;
    case ReadFault::ValueTooLong: return 2010;
    case ReadFault::BadByte: return 2011;
    case ReadFault::InformationNotFirst: return 1001;
    case ReadFault::EnvironmentMisplaced: return 1002;
    case ReadFault::ExecutionMisplaced:
    case ReadFault::MissingExecution: return 1003;
    case ReadFault::UnknownSection: return 1004;
    case ReadFault::InformationEmpty: return 1005;
    case ReadFault::InformationDuplicate:
      if (f.key == "VERSION") return 1006;
      if (f.key == "REVISION") return 1008;
      if (f.key == "STATUS") return 1011;
      if (f.key == "FILENAME") return 1013;
      return 1015;
    case ReadFault::VersionUnsupported: return 1007;
    case ReadFault::RevisionLength: return 1009;
    case ReadFault::RevisionDigits: return 1010;
    case ReadFault::StatusBad: return 1012;
    case ReadFault::FileNameBad: return 1014;
    case ReadFault::InformationUnknownKey: return 1016;
    case ReadFault::EnvironmentEmpty: return 1017;
    case ReadFault::EnvironmentLimit: return 1018;
    case ReadFault::ExecutionEmptyKey: return 1019;
    case ReadFault::BoxNoDuplicate: return 1020;
    case ReadFault::BoxNoDigits: return 1021;
    case ReadFault::BoxNoLimit: return 1022;
    case ReadFault::BoxDigits: return 1023;
    case ReadFault::BoxLimit: return 1024;
    case ReadFault::BoxZero: return 1025;
    case ReadFault::BoxDuplicate: return 1026;
    case ReadFault::BoxMisplaced: return 1027;
    case ReadFault::R1KeyMisplaced: return 1044;
    case ReadFault::R1KeyUnknown: return 1045;
    case ReadFault::KeyUnknown: return 1068;
    case ReadFault::KeyOutsideSection: return 1070;
    case ReadFault::KeyDuplicate: return rule ? rule->dupNo : 1068;
    // A rule without a number of its own falls back to 1085 here and to 1078 for bad values. A
    // second "name" in a box gives 1049, one that is too long 1048.
    case ReadFault::KeyTooLongValue: return rule && rule->longNo ? rule->longNo : 1085;
    case ReadFault::KeyBadValue:
      // The one key whose bad-value number depends on the level, which the single number in the
      // table cannot express.
      if (f.key == "errv") return f.level == 1 ? 1036 : 1037;
      return rule && rule->badNo ? rule->badNo : 1078;
    case ReadFault::AdrNegative: return 1040;
    case ReadFault::BoxMissing: return 1071;
    case ReadFault::SameCell: return 1072;
    case ReadFault::LinkUnknownBox:
    case ReadFault::TooManyLinks: return 1073;
    case ReadFault::PredecessorNotBefore: return 1074;
    case ReadFault::SuccessorNotAfter: return 1075;
  }
  return 1068;
}

}  // namespace jobnet
