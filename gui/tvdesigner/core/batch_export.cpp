/*
 * Turns a job net model into the text of a Windows batch file, with tvsubmit lines for the jobs
 * and IF and GOTO lines for the branches. Boxes are put in order by position, then each unwritten
 * job is written with its branch chains, and the recursion marks boxes as written so that later
 * turns skip them. Normal flow collects in one string and recovery blocks in another, joined at
 * the end behind a GOTO that skips the recovery part. Counters shared by the whole run number the
 * labels and track how many branches still have to read a job's end code.
 */
#include "gui/tvdesigner/core/batch_export.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/text/text.h"

namespace designer {

using jobnet::JobNetModel;
using jobnet::LinkEntry;

// Changes the text only on success; an empty text or a non-hex character returns false and leaves
// it alone. Only the low 32 bits are kept, so "1FFFFFFFF" gives "4294967295", the same as
// "FFFFFFFF".
bool HexToDecimalText(std::string& text) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = ((v << 4) | static_cast<std::uint64_t>(d)) & 0xFFFFFFFFull;
  }
  text = std::to_string(v);
  return true;
}

// Accepts plain digits up to 2147483647 and pads to eight lower-case hex digits: "255" becomes
// "000000ff". The limit of ten digits keeps the number within what atoll can hold. On false the
// text is unchanged.
bool DecimalToHexText(std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  long long v = std::atoll(text.c_str());
  if (v < 0 || v > 2147483647LL) return false;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08llx", v);
  text = buf;
  return true;
}

namespace {

constexpr const char* kEol = "\r\n";

std::string QuoteIfBlank(const std::string& v) { return v.find(' ') == std::string::npos ? v : "\"" + v + "\""; }

// Good for one Build call, since the written marks, counters and collected text are not reset. It
// keeps a reference to the model, which must outlive it.
class BatchWriter {
 public:
  BatchWriter(const JobNetModel& m, const std::string& outputName) : m_(m) {
    std::string base = outputName;
    // The folder goes first, so that a dot in a folder name is not taken for the extension.
    // "C:\out\night.bat" becomes "night", followed by the job number variable that the batch
    // expands at run time.
    std::size_t slash = platform::FindLastOf(base, "/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    b_ = base + "%_TAVO_CURJOBNO%";
    n_ = m.boxCount();
    // A dashed last box is left out by lowering n_. Links can still point at it, which is why link
    // targets are compared with n_ throughout.
    if (n_ > 0 && (m.at(n_ - 1).layout.state & jobnet::kStateDashed)) --n_;
    written_.assign(static_cast<std::size_t>(n_), false);
    readers_.assign(static_cast<std::size_t>(n_), 0);
    // Counted after n_ is final, because the successor lookup uses it. WriteBranch counts these
    // numbers down.
    for (int i = 0; i < n_; ++i) readers_[static_cast<std::size_t>(i)] = static_cast<int>(BranchSuccessors(i).size());
  }

  BatchExport Build() {
    for (const std::string& e : m_.environment) {
      std::string line = e;
      std::size_t eq = line.find(" = ");
      // "A = b" becomes "SET A=b", since SET would take the blank before the equals sign as part
      // of the variable's name. Only the first " = " is changed.
      if (eq != std::string::npos) line.replace(eq, 3, "=");
      main_ += "SET " + line + kEol;
    }
    // WriteTop can write boxes ahead of their turn, so the mark is tested again for each box.
    // Connectors produce no lines of their own.
    for (int i : Order()) {
      if (IsConnector(i) || Written(i)) continue;
      WriteTop(i);
    }
    BatchExport out;
    out.text = main_;
    if (!out.text.empty() && out.text.compare(out.text.size() - 2, 2, kEol) != 0) out.text += kEol;
    // Without this jump a normal run would fall into the recovery blocks that follow.
    out.text += std::string("GOTO TAVO_END") + kEol;
    out.text += recovery_;
    out.text += std::string(":TAVO_END") + kEol;
    out.text += "tvexitcode " + Code(999) + kEol;
    out.invalidRange = invalid_;
    out.ok = true;
    return out;
  }

 private:
  const jobnet::BoxRecord& R(int i) const { return m_.at(i).record; }
  bool IsBranch(int i) const { return (R(i).kind & jobnet::kKindBranch) != 0; }
  bool IsFrom(int i) const { return (R(i).kind & jobnet::kKindFrom) != 0; }
  bool IsTo(int i) const { return (R(i).kind & jobnet::kKindTo) != 0; }
  bool IsConnector(int i) const { return IsFrom(i) || IsTo(i); }
  bool IsJob(int i) const { return !IsBranch(i) && !IsConnector(i); }
  bool HasRecovery(int i) const {
    return (R(i).kind & jobnet::kKindRecoveryRun) && (R(i).kind & jobnet::kKindRecoveryDefined);
  }
  bool Written(int i) const { return written_[static_cast<std::size_t>(i)]; }
  // Box 7 with the base "night" gives "night%_TAVO_CURJOBNO%.007". Number 999 is the shared one
  // for the whole batch, which the final tvexitcode line uses.
  std::string Code(int n) const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", n);
    return b_ + "." + buf;
  }
  // The other half of a connector pair, found by the same connector number; negative when there is
  // none or when it is the dashed box left out.
  int Partner(int connector) const {
    std::uint32_t other = IsFrom(connector) ? jobnet::kKindTo : jobnet::kKindFrom;
    int s = m_.FindConnectorBox(other, jobnet::ConnectorNumber(R(connector)));
    return s < n_ ? s : -1;
  }
  // Successor slots, a FROM box standing for the successors of its TO box.
  std::vector<int> Successors(int i) const {
    std::vector<int> out;
    for (LinkEntry e : R(i).ref) {
      int s = static_cast<int>(e & jobnet::kLinkIndexMask);
      if (s >= n_) continue;
      if (IsFrom(s)) {
        int to = Partner(s);
        if (to >= 0) {
          for (LinkEntry t : R(to).ref) {
            int x = static_cast<int>(t & jobnet::kLinkIndexMask);
            if (x < n_) out.push_back(x);
          }
        }
      } else {
        out.push_back(s);
      }
    }
    return out;
  }
  std::vector<int> BranchSuccessors(int i) const {
    std::vector<int> out;
    for (int s : Successors(i)) {
      if (IsBranch(s)) out.push_back(s);
    }
    return out;
  }
  // The first predecessor, a TO box standing for its FROM box's first.
  int FirstPredecessor(int i) const {
    for (int guard = 0; guard < n_ && !R(i).cond.empty(); ++guard) {
      int p = static_cast<int>(R(i).cond.front() & jobnet::kLinkIndexMask);
      if (!IsTo(p)) return p;
      int from = Partner(p);
      if (from < 0 || R(from).cond.empty()) return -1;
      return static_cast<int>(R(from).cond.front() & jobnet::kLinkIndexMask);
    }
    return -1;
  }
  // Walks back over chained branches to the job whose end code they test: for job 2, branch 3,
  // branch 4, the answer for 4 is 2. The guard ends the walk after n_ steps, even if the links
  // form a circle.
  int TestedJob(int branch) const {
    int p = FirstPredecessor(branch);
    for (int guard = 0; p >= 0 && guard < n_; ++guard) {
      if (IsJob(p)) return p;
      p = FirstPredecessor(p);
    }
    return -1;
  }

  // The boxes in the order they are written: by column, then row, after
  // the boxes behind a TO box took the place of its FROM box.
  std::vector<int> Order() const {
    // Positions are copied because the moves below serve only the sorting; the model's layout
    // stays as it is.
    std::vector<int> col(static_cast<std::size_t>(n_)), row(static_cast<std::size_t>(n_));
    for (int i = 0; i < n_; ++i) {
      col[static_cast<std::size_t>(i)] = m_.at(i).layout.column;
      row[static_cast<std::size_t>(i)] = m_.at(i).layout.row;
    }
    std::map<int, std::vector<int>> movedUnder;
    for (int number = 1; number <= m_.limits.maxJoinBox; ++number) {
      int from = m_.FindConnectorBox(jobnet::kKindFrom, number);
      int to = m_.FindConnectorBox(jobnet::kKindTo, number);
      if (from < 0 || to < 0 || from >= n_ || to >= n_) continue;
      // The extra 1 puts the column right behind the TO box onto the FROM box's column. With FROM
      // at column 5, row 2 and TO at column 1, row 6, the shift is 3 and -4, so a box at column 2,
      // row 6 moves to column 5, row 2.
      int dc = col[static_cast<std::size_t>(from)] - col[static_cast<std::size_t>(to)] - 1;
      int dr = row[static_cast<std::size_t>(from)] - row[static_cast<std::size_t>(to)];
      // Boxes are moved only to the right; a FROM box at or left of its TO box causes no shift.
      if (col[static_cast<std::size_t>(from)] <= col[static_cast<std::size_t>(to)]) continue;
      std::vector<bool> moved(static_cast<std::size_t>(n_), false);
      // Collects everything reachable behind the TO box; the moved marks keep a box from being
      // shifted twice and end the walk on circular links.
      std::vector<int> todo{to}, reached;
      while (!todo.empty()) {
        int x = todo.back();
        todo.pop_back();
        for (LinkEntry e : R(x).ref) {
          int s = static_cast<int>(e & jobnet::kLinkIndexMask);
          if (s >= n_ || moved[static_cast<std::size_t>(s)]) continue;
          moved[static_cast<std::size_t>(s)] = true;
          reached.push_back(s);
          todo.push_back(s);
        }
      }
      // A reached FROM box may already have had boxes placed under it by a lower connector number.
      // Those have to shift along with it, or they would stay at its old position.
      std::vector<int> all = reached;
      for (int x : reached) {
        auto it = movedUnder.find(x);
        if (it == movedUnder.end()) continue;
        for (int y : it->second) {
          if (!moved[static_cast<std::size_t>(y)]) {
            moved[static_cast<std::size_t>(y)] = true;
            all.push_back(y);
          }
        }
      }
      for (int x : all) {
        col[static_cast<std::size_t>(x)] += dc;
        row[static_cast<std::size_t>(x)] += dr;
      }
      movedUnder[from] = all;
    }
    std::vector<int> order(static_cast<std::size_t>(n_));
    for (int i = 0; i < n_; ++i) order[static_cast<std::size_t>(i)] = i;
    // Sorts by column first and by row within a column.
    for (std::size_t a = 0; a < order.size(); ++a) {
      for (std::size_t b = a + 1; b < order.size(); ++b) {
        int ca = col[static_cast<std::size_t>(order[a])], cb = col[static_cast<std::size_t>(order[b])];
        int ra = row[static_cast<std::size_t>(order[a])], rb = row[static_cast<std::size_t>(order[b])];
        if (cb < ca || (cb == ca && rb < ra)) std::swap(order[a], order[b]);
      }
    }
    return order;
  }

  // Normal-end bounds by the rules of the tests; false when no test.
  bool Bounds(const jobnet::BoxRecord& r, std::string* low, std::string* high) {
    std::string lo = r.norvLow, hi = r.norvHigh.empty() ? r.norvLow : r.norvHigh;
    if (lo.empty()) return false;
    if (r.codeRadix == 0) {
      HexToDecimalText(lo);
      HexToDecimalText(hi);
    }
    auto value = [this](std::string& t) {
      // The text is cut to 32 bits and read as signed, so "4294967295" becomes -1. A negative
      // bound is replaced by 2147483647 and reported through the invalid flag, while the export
      // goes on.
      auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoll(t.c_str(), nullptr, 10)));
      if (v < 0) {
        t = "2147483647";
        invalid_ = true;
        v = 2147483647;
      } else {
        t = std::to_string(v);
      }
      return v;
    };
    std::int32_t l = value(lo), h = value(hi);
    // A reversed range such as 5 to 3 yields no test. Below, the sum is made in 64 bits, so
    // 2147483647 can become 2147483648 without overflow.
    if (h < l) return false;
    *low = lo;
    *high = std::to_string(static_cast<std::uint64_t>(static_cast<std::uint32_t>(h)) + 1);
    return true;
  }

  // Nothing is written unless the watch flag is set, and overwrite wins if append is set too.
  // Without a file name the bare option remains.
  std::string OutputOption(std::uint32_t flags, const std::string& file) const {
    if (!(flags & jobnet::kOutWatch)) return {};
    if (flags & jobnet::kOutOverwrite) return file.empty() ? " /O" : " /O:" + QuoteIfBlank(file);
    if (flags & jobnet::kOutAppend) return file.empty() ? " /A" : " /A:" + QuoteIfBlank(file);
    return {};
  }
  static std::string Option(const char* o, const std::string& v) {
    return v.empty() ? std::string() : std::string(" ") + o + QuoteIfBlank(v);
  }
  static std::string StartOption(std::uint16_t t) { return t == 1 ? " /K:S" : t == 2 ? " /K:L" : ""; }

  // The lines go to the given string, but a recovery block, if needed, goes to recovery_ and
  // leaves only its label here.
  void WriteJob(int i, std::string* out) {
    written_[static_cast<std::size_t>(i)] = true;
    const jobnet::BoxRecord& r = R(i);
    // A job that fails its end code test jumps to the end of the batch, unless it has a recovery
    // block to go to.
    std::string label = "TAVO_END";
    if (HasRecovery(i) && r.extension && r.endcond != 0) label = OpenRecovery(i);
    std::string line = "tvsubmit";
    std::vector<int> branches = BranchSuccessors(i);
    // A job with branches gets its own code name for them to read, plus the shared 999. Otherwise
    // 999 is given to a job with an error action and a recovery, or to one with neither successors
    // nor recovery.
    if (!branches.empty()) line += " /C:" + Code(i) + "," + Code(999);
    else if (r.errv != 0 && HasRecovery(i)) line += " /C:" + Code(999);
    else if (Successors(i).empty() && !HasRecovery(i)) line += " /C:" + Code(999);
    line += Option("/Q:", r.que) + Option("/W:", r.dir) + Option("/T:", r.name);
    line += OutputOption(r.outFlags, r.outfile);
    if (r.maxtimecode == 1) line += " /L:" + std::to_string(r.maxtime);
    line += StartOption(r.exectype);
    line += " " + QuoteIfBlank(r.exec);
    // Appended without added quotes, since quoting the whole text would join several parameters
    // into one.
    if (!r.para.empty()) line += " " + r.para;
    *out += line + kEol;
    std::string low, high;
    // Codes below the low bound or above the high one leave the normal path. Bounds runs last in
    // the condition, so jobs without an end check cannot set the invalid flag.
    if (r.endcond != 0 && r.errv != 0 && Bounds(r, &low, &high)) {
      *out += "IF NOT ERRORLEVEL " + low + " GOTO " + label + kEol;
      *out += "IF ERRORLEVEL " + high + " GOTO " + label + kEol;
    }
  }

  // The caller must have checked that the extension exists, as it is dereferenced at once. Labels
  // count up from RECOVERY1 in the order the jobs are written.
  std::string OpenRecovery(int i) {
    const jobnet::BoxExtension& e = *R(i).extension;
    std::string label = "RECOVERY" + std::to_string(++recoveries_);
    recovery_ += ":" + label + kEol;
    // The jump here skips the branches behind the job, so one tvexitcode line is written for each
    // of them in their place.
    for (std::size_t k = 0; k < BranchSuccessors(i).size(); ++k) recovery_ += "tvexitcode " + Code(i) + kEol;
    std::string line = "tvsubmit" + Option("/Q:", e.rec_que) + Option("/W:", e.rec_dir) + Option("/T:", e.rec_name);
    line += OutputOption(e.rec_outFlags, e.rec_outfile);
    if (e.rec_maxtimecode == 1) line += " /L:" + std::to_string(e.rec_maxtime);
    line += StartOption(e.rec_exectype);
    line += " " + QuoteIfBlank(e.rec_exec);
    if (!e.rec_para.empty()) line += " " + e.rec_para;
    recovery_ += line + kEol;
    // Keeps this block from running on into the next recovery block.
    recovery_ += std::string("GOTO TAVO_END") + kEol;
    return label;
  }

  // Outside branch blocks: the box, its branch chains, and what follows a
  // FROM box among its successors; plain successors wait for their turn.
  void WriteTop(int i) {
    WriteJob(i, &main_);
    WriteChains(i);
    for (LinkEntry e : R(i).ref) {
      int s = static_cast<int>(e & jobnet::kLinkIndexMask);
      if (s >= n_ || !IsFrom(s)) continue;
      int to = Partner(s);
      if (to < 0) continue;
      for (LinkEntry t : R(to).ref) {
        int x = static_cast<int>(t & jobnet::kLinkIndexMask);
        if (x < n_ && !Written(x) && IsJob(x)) WriteTop(x);
      }
    }
  }

  void WriteChains(int job) {
    for (int b : BranchSuccessors(job)) {
      if (Written(b)) continue;
      // Built before WriteBranch raises the counter: job 3 with four branches already written
      // gives "RETJOB34". The label line follows the whole chain, so its paths come back here and
      // the next branch of the job gets its turn.
      std::string ret = "RETJOB" + std::to_string(job) + std::to_string(branches_);
      WriteBranch(b, ret);
      main_ += ":" + ret + kEol;
    }
  }

  // Inside a path: the box, its chains, then its other successors depth
  // first (below a branch every box has one predecessor).
  void WriteNode(int i) {
    if (Written(i)) return;
    WriteJob(i, &main_);
    WriteChains(i);
    for (int s : Successors(i)) {
      if (!Written(s) && !IsBranch(s) && !IsConnector(s)) WriteNode(s);
    }
  }

  void WriteBranch(int b, const std::string& ret) {
    // Taken before nested branches raise the counter, so both labels of this branch share one
    // number.
    const int n = branches_++;
    written_[static_cast<std::size_t>(b)] = true;
    const jobnet::BoxRecord& r = R(b);
    int first = FirstPredecessor(b);
    // Only a branch directly behind the job counts down, matching how the readers were counted; a
    // chained branch has another branch as its first predecessor.
    if (first >= 0 && IsJob(first) && readers_[static_cast<std::size_t>(first)] > 0) {
      --readers_[static_cast<std::size_t>(first)];
    }
    int tested = TestedJob(b);
    int codeOf = tested >= 0 ? tested : 0;
    bool nested = !BranchSuccessors(b).empty();
    // With two direct branches the count goes 2, 1, 0: the first, if it tests the end code, writes
    // the /U form and the second the plain one. A branch with further branches behind it is never
    // the last reader here.
    bool last = tested >= 0 && readers_[static_cast<std::size_t>(tested)] == 0 && !nested;
    if (last) main_ += "tvexitcode " + Code(codeOf) + kEol;
    else if (r.kind & jobnet::kKindBranchCode) main_ += "tvexitcode /U " + Code(codeOf) + kEol;
    int trueTarget = -1, falseTarget = -1;
    for (LinkEntry e : r.ref) {
      int s = static_cast<int>(e & jobnet::kLinkIndexMask);
      if ((e & jobnet::kLinkTrue) && trueTarget < 0) trueTarget = s;
      if ((e & jobnet::kLinkFalse) && falseTarget < 0) falseTarget = s;
    }
    // A side without a target jumps straight to the return label.
    const std::string t = trueTarget >= 0 ? "DIVTRUE" + std::to_string(n) : ret;
    const std::string f = falseTarget >= 0 ? "DIVFALSE" + std::to_string(n) : ret;
    if (r.kind & jobnet::kKindBranchCode) {
      std::string low, high;
      if (Bounds(r, &low, &high)) {
        // The order matters because ERRORLEVEL tests mean "at least". For 0 to 4, the lines send
        // codes below 0 and from 5 up to the false side, and only then does "at least 0" mean the
        // true side.
        main_ += "IF NOT ERRORLEVEL " + low + " GOTO " + f + kEol;
        main_ += "IF ERRORLEVEL " + high + " GOTO " + f + kEol;
        main_ += "IF ERRORLEVEL " + low + " GOTO " + t + kEol;
      }
    } else if (r.kind & jobnet::kKindBranchParam) {
      std::string v = QuoteIfBlank(r.para);
      // Turns "$DAY$" into "%DAY%", so that the batch expands it as a variable. Only the first and
      // last characters are looked at.
      if (!v.empty() && v.front() == '$') v.front() = '%';
      if (!v.empty() && v.back() == '$') v.back() = '%';
      std::string w = QuoteIfBlank(r.dir);
      main_ += "IF NOT " + v + "==" + w + " GOTO " + f + kEol;
      main_ += "IF " + v + "==" + w + " GOTO " + t + kEol;
    } else if ((r.kind & jobnet::kKindBranchFile) && r.outFlags == 1) {
      // Results 1 to 254 of tvfilesize take the true side; 0 and anything from 255 up take the
      // false side.
      main_ += "tvfilesize /C " + QuoteIfBlank(r.exec) + kEol;
      main_ += "IF NOT ERRORLEVEL 1 GOTO " + f + kEol;
      main_ += "IF ERRORLEVEL 255 GOTO " + f + kEol;
      main_ += "IF ERRORLEVEL 1 GOTO " + t + kEol;
    } else if ((r.kind & jobnet::kKindBranchFile) && r.outFlags == 0) {
      main_ += "IF NOT EXIST " + QuoteIfBlank(r.exec) + " GOTO " + f + kEol;
      main_ += "IF EXIST " + QuoteIfBlank(r.exec) + " GOTO " + t + kEol;
    }
    // Each path that has a target ends in a GOTO to the return label, which stops the true block
    // from running into the false one.
    for (auto [target, label] : {std::pair{trueTarget, t}, std::pair{falseTarget, f}}) {
      if (target < 0) continue;
      main_ += ":" + label + kEol;
      int start = target;
      // A path that begins with a FROM box continues at the first unwritten box behind its TO box;
      // if there is none, only the label and the GOTO are written.
      if (IsFrom(start)) {
        int to = Partner(start);
        start = -1;
        if (to >= 0) {
          for (LinkEntry e : R(to).ref) {
            int x = static_cast<int>(e & jobnet::kLinkIndexMask);
            if (x < n_ && !Written(x)) {
              start = x;
              break;
            }
          }
        }
      }
      if (start >= 0 && !Written(start)) {
        if (IsBranch(start)) {
          WriteBranch(start, ret);  // chained: the same return label
        } else if (IsJob(start)) {
          // The plain tvexitcode held back above for a branch with nested ones is written here, at
          // the start of a path that leads to a job, once no direct reader is left.
          if (nested && tested >= 0 && readers_[static_cast<std::size_t>(tested)] == 0) {
            main_ += "tvexitcode " + Code(codeOf) + kEol;
          }
          WriteNode(start);
        }
      }
      main_ += "GOTO " + ret + kEol;
    }
  }

  const JobNetModel& m_;
  std::string b_;
  int n_ = 0;
  std::vector<bool> written_;
  // Per box, the number of branches directly behind it that have not been written yet.
  std::vector<int> readers_;
  int recoveries_ = 0;
  int branches_ = 0;
  bool invalid_ = false;
  std::string main_, recovery_;
};

}  // namespace

// A new writer for each call starts the label numbers afresh, so exporting an unchanged model
// twice under one name gives the same text.
BatchExport BuildJobNetBatch(const JobNetModel& model, const std::string& outputName) {
  return BatchWriter(model, outputName).Build();
}

}  // namespace designer
