/*
 * Reads the text of a job net into an EngineNet and checks it. EngineReader::Run cuts the text
 * into lines, and Line passes each to the handler of the section in force; the first nonzero code
 * ends the reading and is returned. Many codes are a base value plus a box number or position,
 * which tells the caller where the fault is. Boxes are filled in the order of their #BOX lines,
 * then validated, and at the end the box numbers in their links are replaced by indexes.
 */
#include "libs/common/jobnet/engine_net.h"

#include <cstdlib>
#include <set>

#include "platform/text/text.h"

namespace jobnet {
namespace {

// A line must be shorter than this: 1023 bytes are accepted, 1024 are not.
constexpr std::size_t kLineMax = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The first word: up to a blank or tab; a double-quoted part may hold
// blanks and loses its quotes.
std::string FirstWord(std::string_view s) {
  // Quotes switch blanks on and off as separators wherever they stand: "a b"c d gives a bc. A
  // quote that isn't closed takes the rest of the text.
  s = SkipBlanks(s);
  std::string w;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    w.push_back(c);
  }
  return w;
}

// Ten digits can't overflow 64 bits but can exceed 32, so callers check the range themselves. On
// failure *out keeps its old value.
bool Decimal(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

// Eight digits fill 32 bits exactly, so the length limit is also the overflow check. 1F becomes 1
// * 16 + 15 = 31.
bool Hex(std::string_view s, std::uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  std::uint32_t n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    n = n * 16 + static_cast<std::uint32_t>(d);
  }
  *out = n;
  return true;
}

std::string Upper(std::string_view s) { return platform::UpperAscii(s); }

enum class Sec { Before, Information, Environment, Execution, Other };

// Holds the position in the text's structure between lines: the section, the current box and the
// keys seen so far. Nothing resets these fields, so one reader serves one text.
class EngineReader {
 public:
  explicit EngineReader(EngineNet* net) : net_(*net) {}

  std::uint32_t Run(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find_first_of("\r\n", pos);
      std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (end == std::string_view::npos) {
        pos = text.size();
      } else {
        pos = end + 1;
        // A carriage return with its line feed counts as one line end; either of them alone ends a
        // line too.
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
      }
      // Tested before comments are skipped, so an overlong comment line also fails the read.
      if (line.size() >= kLineMax) return kNetErrRead;
      if (line.empty() || line.front() == ';') continue;
      if (std::uint32_t e = Line(line)) return e;
    }
    if (std::uint32_t e = Header("")) return e;  // the end closes the last section
    // Still false when the text had no [NET_INFORMATION] header, as its checks then never ran.
    if (!infoDone_) return kNetErrMissing;
    // Also catches a text without an [EXECUTION] section, where no box count was read. After such
    // a section the boxes are checked a second time, which is harmless because the values CheckJob
    // fills in pass unchanged.
    if (std::uint32_t e = Validate()) return e;
    return Link();
  }

 private:
  std::uint32_t Line(std::string_view line) {
    std::string_view t = SkipBlanks(line);
    // The bracket test comes before the search for '=', so a bracketed line is a header even if it
    // contains one. Header gets the line with its leading blanks and compares it whole, so an
    // indented header isn't recognised.
    if (!t.empty() && t.front() == '[' && t.find(']') != std::string_view::npos) return Header(line);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return 0;
    std::string key = Upper(FirstWord(line.substr(0, eq)));
    // The environment handler decides about its names itself, from the raw line, since FirstWord
    // would cut a name or value at a blank.
    if (key.empty() && section_ != Sec::Environment) return 0;
    std::string_view after = line.substr(eq + 1);
    switch (section_) {
      case Sec::Information: return Information(key, FirstWord(after));
      case Sec::Environment: return Environment(line, eq);
      // The value is passed on whole because commands and parameters may hold blanks; Execution
      // takes the first word where it wants a keyword.
      case Sec::Execution: return Execution(key, std::string(SkipBlanks(after)));
      default: return 0;
    }
  }

  // Closes the section in force, then opens the next. An empty line stands for the end of the
  // text: Run skips empty lines, so that value can't come from the text itself. Leaving the
  // information section needs a version, the complete status and a version from the list, which
  // means the later sections can rely on all three.
  std::uint32_t Header(std::string_view line) {
    const bool known = platform::EqualsNoCase(line, "[NET_INFORMATION]") ||
                       platform::EqualsNoCase(line, "[NET_ENVIRONMENT]") || platform::EqualsNoCase(line, "[EXECUTION]");
    // The section that ends; a header the reader does not know leaves the
    // current one in force.
    if (section_ == Sec::Information) {
      if (!seen_.count("VERSION")) return kNetErrMissing;
      if (!net_.complete) return kNetErrNotComplete;
      static const char* const kVersions[] = {"R1.00", "R2.00", "R3.00", "R4.00", "R5.00", "R6.00"};
      bool ok = false;
      for (const char* v : kVersions) ok = ok || net_.version == v;
      if (!ok) return kNetErrVersion;
      infoDone_ = true;
    } else if (section_ == Sec::Execution && (known || line.empty())) {
      if (std::uint32_t e = Validate()) return e;
    }
    if (line.empty()) return 0;
    // The information section can be entered once, as the first one; before it, other headers and
    // their lines have no effect.
    if (platform::EqualsNoCase(line, "[NET_INFORMATION]") && section_ == Sec::Before) {
      section_ = Sec::Information;
    } else if (section_ == Sec::Before) {
      // lines before the information are ignored
    } else if (platform::EqualsNoCase(line, "[NET_ENVIRONMENT]")) {
      section_ = Sec::Environment;
    } else if (platform::EqualsNoCase(line, "[EXECUTION]")) {
      section_ = Sec::Execution;
    }
    return 0;
  }

  // Unknown keys are ignored, and a known key may appear once. The keys collected in seen_ also
  // tell Header whether VERSION was given at all. A status other than exactly E leaves the net
  // incomplete, which Header refuses.
  std::uint32_t Information(const std::string& key, const std::string& value) {
    static const char* const kKeys[] = {"VERSION", "STATUS", "REVISION", "FILENAME", "NETNAME"};
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) return 0;
    if (!seen_.insert(key).second) return kNetErrKeyTwice;
    if (key == "VERSION") net_.version = value;
    else if (key == "STATUS") net_.complete = value == "E";
    else if (key == "FILENAME") net_.fileName = value;
    else if (key == "NETNAME") net_.netName = value;
    else {
      std::uint64_t n = 0;
      // Decimal lets ten digits through, so 4294967296 and above must be stopped here before the
      // cast to 32 bits.
      if (!Decimal(value, &n) || n > 0xFFFFFFFFull) return kNetErrNoMemory;
      net_.revision = static_cast<std::uint32_t>(n);
    }
    return 0;
  }

  std::uint32_t Environment(std::string_view line, std::size_t eq) {
    std::string_view name = SkipBlanks(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    // Leading blanks were skipped; one blank before "=" and one after go.
    if (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    // One blank is dropped and further ones belong to the value: "A =  x" gives the name A and the
    // value " x".
    if (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (name.empty()) return 0;
    // A repeated name, compared without case, takes the new value but keeps its place and its
    // first spelling.
    for (auto& e : net_.environment) {
      if (platform::EqualsNoCase(e.first, name)) {
        e.second = std::string(value);
        return 0;
      }
    }
    net_.environment.emplace_back(std::string(name), std::string(value));
    return 0;
  }

  // BOX_NO must come first because it sizes the box list. Each #BOX line then moves on to the next
  // box, and the keys after it belong to that box until the next #BOX. Unknown keys are ignored
  // once BOX_NO has been read.
  std::uint32_t Execution(const std::string& key, const std::string& v) {
    if (key == "BOX_NO") {
      if (boxNoSeen_) return kNetErrKeyTwice;
      std::uint64_t n = 0;
      if (!Decimal(v, &n) || n > 65535) return kNetErrNoMemory;
      boxNoSeen_ = true;
      // All boxes are created at once, so later #BOX lines just fill them and the list doesn't
      // grow.
      net_.boxes.assign(static_cast<std::size_t>(n), {});
      return 0;
    }
    if (!boxNoSeen_) return kNetErrMissing;
    if (key == "#BOX") {
      ++boxLines_;
      pos_ = boxLines_ - 1;
      // Repeated keys are counted per box, so the set starts afresh.
      keys_.clear();
      // With BOX_NO=1 and two #BOX lines the second has position 1, outside the list. It is still
      // counted, and Validate then reports kNetErrBoxCount + 2.
      if (pos_ >= static_cast<int>(net_.boxes.size())) return 0;  // the count check fails later
      std::uint64_t n = 0;
      if (!Decimal(v, &n) || n > 65535) return kNetErrNoMemory;
      for (int i = 0; i < pos_; ++i)
        if (net_.boxes[static_cast<std::size_t>(i)].number == n) return kNetErrBoxTwice + static_cast<std::uint32_t>(n);
      Box().number = static_cast<std::uint16_t>(n);
      return 0;
    }
    if (pos_ >= static_cast<int>(net_.boxes.size())) return 0;      // an extra box's keys
    const std::uint32_t at = static_cast<std::uint32_t>(pos_ + 1);  // position plus 1 (0 before a box)
    if (key == "#DIV") {
      if (pos_ < 0) return kNetErrMissing;
      EngineBox& b = Box();
      // A nonzero branch value both marks a branching box and shows that #DIV was already given,
      // which is why 0 is outside the accepted range of 1 to 512.
      if (b.branch != 0) return kNetErrKeyTwice + b.number;
      std::uint64_t n = 0;
      if (!Decimal(v, &n)) return kNetErrNoMemory;
      if (n < 1 || n > 512) return kNetErrRange + b.number;
      b.branch = static_cast<std::uint16_t>(n);
      ++net_.divergeCount;
      return 0;
    }
    static const char* const kJobKeys[] = {"EXEC",
                                           "PARA",
                                           "NAME",
                                           "DIR",
                                           "QUE",
                                           "OUTFILECODE",
                                           "OUTFILETYPE",
                                           "OUTFILE",
                                           "MAXTIMECODE",
                                           "MAXTIME",
                                           "EXECTYPE",
                                           "ENDCOND",
                                           "NORV",
                                           "ERRV",
                                           "REC_NAME",
                                           "REC_EXEC",
                                           "REC_PARA",
                                           "REC_DIR",
                                           "REC_QUE",
                                           "REC_OUTFILECODE",
                                           "REC_OUTFILETYPE",
                                           "REC_OUTFILE",
                                           "REC_MAXTIMECODE",
                                           "REC_MAXTIME",
                                           "REC_EXECTYPE"};
    static const char* const kBranchKeys[] = {"DIV_KIND", "DIV_NORV", "DIV_ENV", "DIV_FILE"};
    bool jobKey = false, branchKey = false;
    for (const char* k : kJobKeys) jobKey = jobKey || key == k;
    for (const char* k : kBranchKeys) branchKey = branchKey || key == k;
    bool common = key == "COND" || key == "REF" || key == "FORM";
    if (!jobKey && !branchKey && !common) return 0;
    if (pos_ < 0) {
      if (key == "EXEC" || key == "REC_NAME" || key == "REC_EXEC") return kNetErrMissing + 1;
      return kNetErrMissing;
    }
    EngineBox& b = Box();
    // A branching box runs no job of its own, so of the job keys it takes just NAME. The branch
    // keys below need the #DIV line before them. Both errors carry the box's position, not its
    // number.
    if (jobKey && b.branch != 0 && key != "NAME") return kNetErrMissing + at;
    if (branchKey && b.branch == 0) return kNetErrMissing + at;
    const std::uint32_t n = b.number;
    auto once = [&]() { return keys_.insert(key).second; };
    // The set of keys catches a repeat after an empty value, which the field alone wouldn't show.
    // Limits are in bytes, and nothing is stored when the value is too long.
    auto text = [&](std::string* field, std::size_t limit) -> std::uint32_t {
      if (!field->empty() || !once()) return kNetErrKeyTwice + n;
      if (v.size() > limit) return kNetErrRange + n;
      *field = v;
      return 0;
    };
    // The field itself records the repeat here: a second line is refused once the first has stored
    // something other than 0.
    auto word = [&](std::uint8_t* field, std::uint8_t value) -> std::uint32_t {
      if (*field != 0) return kNetErrKeyTwice + n;
      *field = value;
      return 0;
    };
    // The limit is exclusive, so MAXTIME goes up to 60059 and EXECTYPE up to 2.
    auto number = [&](std::uint64_t limit, std::uint64_t* out) -> std::uint32_t {
      if (!once()) return kNetErrKeyTwice + n;
      std::string w = FirstWord(v);
      if (!Decimal(w, out)) return kNetErrNoMemory;
      if (*out >= limit) return kNetErrRange + n;
      return 0;
    };
    std::string w = Upper(FirstWord(v));
    auto outputType = [&]() -> std::uint8_t {
      if (w == "#OUTFILE_SYSTEM_APPEND") return 2;
      if (w == "#OUTFILE_USER_OVERWRITE") return 3;
      if (w == "#OUTFILE_USER_APPEND") return 4;
      return 1;
    };
    const bool rec = key.rfind("REC_", 0) == 0;
    // The REC_ keys fill the recovery job with the same code: REC_EXEC is stripped to EXEC and
    // stored in b.recovery.
    EngineJob& job = rec ? b.recovery : b.job;
    std::string base = rec ? key.substr(4) : key;
    if (key == "REC_NAME" || key == "NAME") return text(&job.name, 32);
    if (base == "EXEC") return text(&job.command, 260);
    if (base == "PARA") return text(&job.parameters, 260);
    if (base == "DIR") return text(&job.folder, 260);
    if (base == "QUE") return text(&job.queue, rec ? 32 : 15);
    if (base == "OUTFILE") return text(&job.outputFile, 262);
    if (key == "DIV_FILE") return text(&b.branchFile, 262);
    if (base == "OUTFILECODE") return word(&job.outputCode, w == "#OUTFILE_SET" ? 1 : 0);
    if (base == "OUTFILETYPE") return word(&job.outputType, outputType());
    if (base == "MAXTIMECODE") return word(&job.timeLimitCode, w == "#MAXTIME_SET" ? 1 : 0);
    if (key == "ENDCOND") {
      if (v.size() > 260) return kNetErrRange + n;
      return word(&b.endCondition, w == "#ALLRIGHT" ? 1 : 0);
    }
    // An unknown word means no action. The two _REC actions make Validate demand a usable recovery
    // job.
    if (key == "ERRV") {
      std::uint8_t a = w == "#TERMINATE"       ? kActTerminate
                       : w == "#ALLKILL"       ? kActAllKill
                       : w == "#TERMINATE_REC" ? kActTerminateRec
                       : w == "#ALLKILL_REC"   ? kActAllKillRec
                                               : kActNone;
      return word(&b.errorAction, a);
    }
    if (key == "DIV_KIND") {
      std::uint8_t k = w == "#DIVKIND_ENV"     ? kDivEnv
                       : w == "#DIVKIND_FILE"  ? kDivFile
                       : w == "#DIVKIND_FILE0" ? kDivFile0
                                               : kDivCode;
      return word(&b.divKind, k);
    }
    if (key == "FORM") {
      // FORM has its own flag because an unknown word gives Normal, and a repeat must be noticed
      // after that too.
      if (b.formSet) return kNetErrKeyTwice + n;
      b.formSet = true;
      b.form = w == "#EVENTSEND"  ? BoxForm::EventSend
               : w == "#EVENTREC" ? BoxForm::EventReceive
               : w == "#DIVERGE"  ? BoxForm::Diverge
               : w == "#FROM"     ? BoxForm::From
               : w == "#TO"       ? BoxForm::To
                                  : BoxForm::Normal;
      return 0;
    }
    if (base == "MAXTIME") {
      std::uint64_t t = 0;
      if (std::uint32_t e = number(60060, &t)) return e;
      job.timeLimit = static_cast<std::uint32_t>(t);
      return 0;
    }
    if (base == "EXECTYPE") {
      std::uint64_t t = 0;
      if (std::uint32_t e = number(3, &t)) return e;
      job.startMethod = static_cast<std::uint16_t>(t);
      return 0;
    }
    if (key == "COND" || key == "REF") {
      // Comparing as text orders the versions correctly because Header has already limited them to
      // six values of the same shape.
      if (key == "REF" && !(net_.version >= "R3.00")) return 0;  // before R3 the successors are not read
      if (!once()) return kNetErrKeyTwice + n;
      std::vector<EngineLink>& list = key == "COND" ? b.cond : b.ref;
      std::string item;
      bool quoted = false;
      // Turns the collected item into a link: leading digits are the box number, and (F) anywhere
      // in the item sets the flag. "3(F), 5" gives 3 with the flag and 5 without. The entry holds
      // a box number until Link replaces it.
      auto flush = [&]() -> std::uint32_t {
        if (item.empty()) return 0;
        std::size_t digits = 0;
        while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') ++digits;
        std::uint64_t num = 0;
        if (!Decimal(item.substr(0, digits), &num) || num == 0 || num > 65535) return kNetErrNoMemory;
        list.push_back({static_cast<std::uint16_t>(num), item.find("(F)") != std::string::npos});
        item.clear();
        return 0;
      };
      for (char c : v) {
        if (c == '"') {
          quoted = !quoted;
          continue;
        }
        // Quoted separators stay in the item, so "3 (F)" in quotes is one link; without the
        // quotes, (F) would be an item with no number and fail.
        if (!quoted && (IsBlank(c) || c == ',')) {
          if (std::uint32_t e = flush()) return e;
          continue;
        }
        item.push_back(c);
      }
      // The last item has no separator after it and is still waiting here.
      return flush();
    }
    // One value or a hexadecimal range, both ends included: 10-1F is stored as 16 to 31, and 5 as
    // 5 to 5. The key may be repeated, and each line adds a range.
    if (key == "NORV" || key == "DIV_NORV") {
      std::size_t minus = v.find('-');
      std::uint32_t low = 0, high = 0;
      if (!Hex(FirstWord(v.substr(0, minus)), &low)) return kNetErrNoMemory;
      high = low;
      if (minus != std::string::npos && !Hex(FirstWord(v.substr(minus + 1)), &high)) return kNetErrNoMemory;
      if (high < low) return kNetErrMissing + at;
      b.ranges.emplace_back(low, high);
      return 0;
    }
    if (key == "DIV_ENV") {
      // This is the second '=' of the line; the first one ended the key. One blank on either side
      // of it is dropped, as in the environment section.
      std::size_t eq = v.find('=');
      if (eq == std::string::npos) return kNetErrMissing + at;
      std::string name = v.substr(0, eq), value = v.substr(eq + 1);
      if (!name.empty() && name.back() == ' ') name.pop_back();
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (!once()) return kNetErrKeyTwice + n;
      b.divName = name;
      b.divValue = value;
      return 0;
    }
    return 0;
  }

  // Fills in defaults as well as checking, so the job may change. A missing name is taken from the
  // command, cut to 32 bytes. Output settings are cleared first if output isn't switched on, so a
  // user file type without a file is an error just when it would be used.
  std::uint32_t CheckJob(EngineJob& j, std::uint32_t n) {
    if (j.command.empty()) return kNetErrMissing + n;
    if (j.name.empty()) j.name = std::string(platform::CutToBytes(j.command, 32));
    if (j.outputCode == 0) {
      j.outputType = 0;
      j.outputFile.clear();
    }
    if ((j.outputType == 3 || j.outputType == 4) && j.outputFile.empty()) return kNetErrMissing + n;
    if (j.timeLimitCode == 0) j.timeLimit = 0;
    return 0;
  }

  // Runs when the execution section closes and again at the end of the text. The count is compared
  // first, so the loop deals with boxes that each had a #BOX line; a number of 0 is refused.
  std::uint32_t Validate() {
    if (!boxNoSeen_ || net_.boxes.empty()) return kNetErrMissing;
    if (boxLines_ != static_cast<int>(net_.boxes.size()))
      return kNetErrBoxCount + static_cast<std::uint32_t>(boxLines_);
    for (EngineBox& b : net_.boxes) {
      if (b.number == 0) return kNetErrMissing;
      if (b.branch == 0) {
        if (std::uint32_t e = CheckJob(b.job, b.number)) return e;
        // Recovery keys are left unchecked when the error action doesn't use them.
        if (b.errorAction == kActTerminateRec || b.errorAction == kActAllKillRec) {
          if (std::uint32_t e = CheckJob(b.recovery, b.number)) return e;
        }
      } else {
        // A branch needs the operand of its own kind: predecessors for a code, a variable name for
        // an environment test, a file for the two file kinds.
        bool ok = (b.divKind == kDivCode && !b.cond.empty()) || (b.divKind == kDivEnv && !b.divName.empty()) ||
                  ((b.divKind == kDivFile || b.divKind == kDivFile0) && !b.branchFile.empty());
        if (!ok) return kNetErrMissing + b.number;
        if (b.job.name.empty()) b.job.name = "条件分岐";
      }
    }
    return 0;
  }

  // Replaces box numbers by list indexes in place: with boxes 10 and 20, a link to 20 becomes 1.
  // It must run once, after all boxes are known, since a second pass would take the indexes for
  // numbers.
  std::uint32_t Link() {
    for (EngineBox& b : net_.boxes) {
      for (auto* list : {&b.cond, &b.ref}) {
        for (EngineLink& l : *list) {
          int i = FindBoxIndex(net_, l.box);
          if (i < 0) return kNetErrNoSuchBox + l.box;
          l.box = static_cast<std::uint16_t>(i);
        }
      }
    }
    return 0;
  }

  // Needs pos_ to be inside the list; callers check for a missing #BOX line and for extra boxes
  // first.
  EngineBox& Box() { return net_.boxes[static_cast<std::size_t>(pos_)]; }

  EngineNet& net_;
  Sec section_ = Sec::Before;
  bool infoDone_ = false;
  std::set<std::string> seen_;
  bool boxNoSeen_ = false;
  int boxLines_ = 0;
  // Index of the current box, -1 before the first #BOX line. It can run past the end of the list
  // when there are more #BOX lines than BOX_NO announced.
  int pos_ = -1;
  std::set<std::string> keys_;
};

}  // namespace

// Returns 0 on success. The net is emptied first, and after an error it holds whatever had been
// read up to then.
std::uint32_t ReadEngineJobNet(std::string_view text, EngineNet* net) {
  *net = EngineNet{};
  EngineReader reader(net);
  return reader.Run(text);
}

int FindBoxIndex(const EngineNet& net, std::uint32_t number) {
  // Nets numbered 1, 2, 3 in order are answered without a search. Requiring at least 1 keeps
  // number - 1 from wrapping around for 0.
  if (number >= 1 && number <= net.boxes.size() && net.boxes[number - 1].number == number)
    return static_cast<int>(number - 1);
  for (std::size_t i = 0; i < net.boxes.size(); ++i)
    if (net.boxes[i].number == number) return static_cast<int>(i);
  return -1;
}

}  // namespace jobnet
