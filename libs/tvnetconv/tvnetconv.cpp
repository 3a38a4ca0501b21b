/*
 * Turns one CSV file into one job-net file. TvNetConvert reads the source whole and fills a
 * JobNetModel in one of two ways: the designer's export goes to the shared CSV reader, other text
 * to Converter::Build, which parses the records, then places the boxes and last links them. The
 * model is written out as text under the destination's file name, and the destination is replaced
 * as the final step, so an earlier failure leaves it alone. Converter carries the state of the
 * run: the switches, the line being read and the problem from which the closing message is made.
 */
#include "libs/tvnetconv/tvnetconv.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/common/jobnet/jobnet_csv.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "libs/common/jobnet/jobnet_model.h"
#include "platform/text/text.h"

namespace {

// Cuts blanks and tabs at both ends. A string of nothing else is caught first, because substr from
// npos would throw.
std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The whole trimmed item must be a decimal number. "12x" is refused although *v is already 12 by
// then, so *v counts only after a true result.
bool Number(const std::string& s, long* v) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  char* end = nullptr;
  *v = std::strtol(t.c_str(), &end, 10);
  return *end == '\0';
}

struct Converter {
  std::string source;
  std::uint32_t switches = 0;
  int line_no = 0;
  std::string problem;

  // text: a path in the system's characters and the converter's words;
  // shown in the terminal's characters under the terminal rule.
  void Say(const std::string& text) const {
    if (!(switches & TVNETCONV_QUIET)) {
      std::fflush(stdout);
      platform::ConsoleWrite(stdout, platform::TerminalSafe(platform::Cp932FromSystem(text)) + "\n");
    }
  }
  bool Fail(const std::string& why) {
    problem = why;
    return false;
  }
  // A text item cut to its field; too long is an error unless defaults are set.
  bool Text(const std::string& value, std::size_t width, const char* what, std::string* out) {
    std::string v = Trim(value);
    // The width includes the closing zero: a width of 20 would leave room for 19 bytes.
    if (v.size() > width - 1) {
      if (!(switches & TVNETCONV_SET_DEFAULTS)) return Fail(std::string(what) + " is too long");
      v = std::string(platform::CutToBytes(v, width - 1));
    }
    *out = v;
    return true;
  }

  bool Build(const std::string& text, jobnet::JobNetModel* model) {
    // One BOX record as read, before it has a place in the model. A row or column of -1 leaves the
    // choice to the placing step.
    struct Row {
      long number;
      std::vector<long> after;
      long row = -1, column = -1;
      std::string name, exec, para, dir, que;
    };
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    std::vector<std::string> f;
    while (std::getline(in, line)) {
      ++line_no;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Trim(line).empty() || Trim(line)[0] == '#') continue;
      if (!jobnet::SplitCsvFields(line, &f)) return Fail("unclosed quote");
      std::string kind = platform::UpperAscii(Trim(f[0]));
      if (kind == "ENV") {
        if (f.size() < 3 || Trim(f[1]).empty()) return Fail("environment entry without a name");
        std::string entry = Trim(f[1]) + " = " + Trim(f[2]);
        // The limit covers the joined entry, so the three bytes of " = " count as well.
        if (entry.size() > 360) return Fail("environment entry is too long");
        model->environment.push_back(entry);
        continue;
      }
      if (kind != "BOX") return Fail("unknown record " + kind);
      // Missing fields at the end become empty ones, so "BOX,1,,cmd" is a full record and f[9]
      // exists; surplus fields are dropped.
      f.resize(10);
      Row r;
      if (!Number(f[1], &r.number) || r.number <= 0) return Fail("box number");
      for (const Row& o : rows)
        if (o.number == r.number) return Fail("box number used twice");
      if (!Text(f[2], jobnet::kWidthName, "name", &r.name) || !Text(f[3], jobnet::kWidthText, "command", &r.exec) ||
          !Text(f[4], jobnet::kWidthText, "parameters", &r.para) || !Text(f[5], jobnet::kWidthText, "folder", &r.dir) ||
          !Text(f[6], jobnet::kWidthQueue, "queue", &r.que)) {
        return false;
      }
      if (r.exec.empty()) return Fail("box without a command");
      std::string preds = f[7];
      for (char& c : preds)
        if (c == ';') c = ' ';
      std::istringstream p(preds);
      for (std::string w; p >> w;) {
        long v = 0;
        if (!Number(w, &v)) return Fail("predecessor " + w);
        r.after.push_back(v);
      }
      long v = 0;
      // An empty, malformed or negative item is no error here: the box is then placed
      // automatically.
      if (Number(f[8], &v)) r.row = v;
      if (Number(f[9], &v)) r.column = v;
      rows.push_back(std::move(r));
    }
    if (rows.empty()) return Fail("no box");
    if (rows.size() > 256) return Fail("more than 256 boxes");
    // Problems from here on concern the net as a whole, so their message names no line.
    line_no = 0;
    // Place the boxes: one column after their last predecessor.
    std::map<long, std::size_t> by_number;
    for (std::size_t i = 0; i < rows.size(); ++i) by_number[rows[i].number] = i;
    std::vector<int> slot(rows.size(), -1);
    std::map<long, int> used_rows;  // column -> next free row
    std::size_t placed = 0;
    // A box is placed once its predecessors are, whatever the order of the records. Each pass
    // places at least one box unless the rest wait for each other: a chain 1, 2, 3 listed as 3, 2,
    // 1 takes three passes. With at most 256 boxes 257 passes suffice, and what is unplaced
    // afterwards belongs to a circle, or follows one; a box that follows itself is the smallest
    // case.
    for (int pass = 0; pass < 257 && placed < rows.size(); ++pass) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (slot[i] >= 0) continue;
        Row& r = rows[i];
        long column = 0;
        bool ready = true;
        for (long a : r.after) {
          auto it = by_number.find(a);
          if (it == by_number.end()) return Fail("box " + std::to_string(r.number) + " follows a missing box");
          if (slot[it->second] < 0) ready = false;
          else column = std::max<long>(column, model->at(slot[it->second]).layout.column + 1);
        }
        if (!ready) continue;
        // A column given in the record may lie further right than needed but not further left:
        // with the last predecessor in column 2, column 3 or more is accepted.
        if (r.column >= 0) {
          if (r.column < column) return Fail("box " + std::to_string(r.number) + " stands before a predecessor");
          column = r.column;
        }
        long row = r.row >= 0 ? r.row : used_rows[column];
        // Tested while both are still long, before the casts to int below could change a large
        // number.
        if (row >= 40 || column >= 64) return Fail("box " + std::to_string(r.number) + " lies off the grid");
        if (model->FindBoxAtCell(static_cast<int>(row), static_cast<int>(column)) >= 0)
          return Fail("two boxes in one place");
        // The next automatic row lies below the lowest box so far: after a box in row 5 the next
        // one goes to row 6, even if rows 0 to 4 are free.
        used_rows[column] = static_cast<int>(std::max<long>(used_rows[column], row + 1));
        int s = model->AddBox(static_cast<int>(row), static_cast<int>(column));
        jobnet::BoxRecord& b = model->at(s).record;
        b.name = r.name.empty() ? std::string(platform::CutToBytes(r.exec, jobnet::kWidthName - 1)) : r.name;
        b.exec = r.exec;
        b.para = r.para;
        b.dir = r.dir;
        b.que = r.que;
        slot[i] = s;
        ++placed;
      }
    }
    if (placed < rows.size()) return Fail("boxes follow each other in a circle");
    // Links wait until each box has a slot, and come before SortBoxes because slot[] holds the
    // positions that AddBox gave.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (long a : rows[i].after) {
        if (!model->ChangeLink(slot[by_number[a]], slot[i], jobnet::kLinkOpAdd, 0)) return Fail("link refused");
      }
    }
    model->SortBoxes(2, true);
    return true;
  }
};

}  // namespace

extern "C" int32_t TvNetConvert(void* owner, const char* source, const char* destination, int32_t one,
                                uint32_t switches) {
  (void)owner;
  if (!source || !destination || one != 1) return TVNETCONV_NOT_CONVERTED;
  Converter c;
  c.source = source;
  c.switches = switches;
  std::ifstream in(source, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  jobnet::JobNetModel model;
  model.limits = jobnet::ToolReadOptions().limits;
  if (jobnet::IsJobNetCsv(text)) model.limits = {};  // the designer's grid
  model.version = "R6.00";
  model.revision = 1;
  // A file that cannot be opened leaves the stream failed without end-of-file. Reading through the
  // buffer iterators does not change the stream's state, so an opened file, even an empty one,
  // passes.
  if (!in.good() && !in.eof()) c.problem = "cannot be read";
  // The designer's CSV export (with its [INFO] line or the old column
  // header) goes through the one job-net CSV reader; anything else is the
  // record form of this library.
  bool built = false;
  if (c.problem.empty() && jobnet::IsJobNetCsv(text)) {
    jobnet::CsvReadResult r = jobnet::ReadJobNetCsv(text, model, (switches & TVNETCONV_SET_DEFAULTS) != 0);
    built = r.ok;
    if (!r.ok) {
      c.problem = r.problem;
      c.line_no = r.line;
    }
  } else if (c.problem.empty()) {
    built = c.Build(text, &model);
  }
  if (!built) {
    // Gives for example "jobs.csv:3: box number; not converted". This switch silences just this
    // message; TVNETCONV_QUIET, tested in Say, silences those about the destination too.
    if (!(switches & TVNETCONV_QUIET_SKIPS)) {
      c.Say(std::string(source) + (c.line_no ? ":" + std::to_string(c.line_no) : std::string()) + ": " + c.problem +
            "; not converted");
    }
    return TVNETCONV_NOT_CONVERTED;
  }
  std::string dest = destination;
  std::string name = dest.substr(dest.rfind('/') == std::string::npos ? 0 : dest.rfind('/') + 1);
  // The net's own name is CP932 inside it, and must be the file's name.
  std::string cp932_name;
  if (!platform::SystemToCp932(name, &cp932_name)) {
    c.Say(dest + ": its name has no CP932 form; not converted");
    return TVNETCONV_NOT_CONVERTED;
  }
  std::string out = jobnet::WriteJobNetText(model, jobnet::ToolWriteOptions(cp932_name));
  if (jobnet::ReplaceFileAtomically(dest, out) != 0) {
    c.Say(dest + ": cannot be written; not converted");
    return TVNETCONV_NOT_CONVERTED;
  }
  return TVNETCONV_CONVERTED;
}

// The designer's CSV import calls the converter by this name with the
// values 1 and 7; 7 asks for nothing beyond a plain conversion (switch 0x08,
// defaults for invalid items, is not among its bits).
extern "C" int32_t TvConvertJNT(void* owner, const char* source, const char* destination, int32_t one, int32_t mode) {
  (void)mode;
  // Without the defaults switch an overlong item stops the conversion instead of being cut, and
  // the result is the one sign of it.
  return TvNetConvert(owner, source, destination, one, TVNETCONV_QUIET);
}
