/*
 * Moves box settings between job net records and the text fields of the designer's forms. The From
 * functions fill a form from a record; the Store functions check a form and write it back,
 * returning 0 or the number of the message to show. Records are written only once the checks have
 * passed, so refused input leaves them as they were. Job and branch boxes share StoreEndCodes for
 * their normal-end codes; jobs and recovery jobs share StoreTime and the output flag helpers. The
 * rest handles connector numbers, environment entries, the zoom value and boxes that change kind.
 */
#include "gui/tvdesigner/core/box_forms.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "gui/tvdesigner/core/batch_export.h"
#include "platform/text/text.h"

namespace designer {

using jobnet::BoxRecord;

namespace {

// One byte of the width is left for the terminator, matching ParseBoxBlock, which refuses a text
// that fills the whole width.
std::string Cut(const std::string& s, std::size_t width) { return std::string(platform::CutToBytes(s, width - 1)); }

bool Digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// At most eight digits, which is what 32 bits hold; this also keeps the zero padding in
// StoreEndCodes from going negative.
bool HexDigits(const std::string& s) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One end code as a number in its base; false when it is none.
bool EndCode(const std::string& s, bool decimal, long long* v) {
  if (decimal) {
    // Ten digits are enough for 2147483647 and keep atoll within its range; leading zeros count
    // towards the ten.
    if (!Digits(s) || s.size() > 10) return false;
    *v = std::atoll(s.c_str());
    return *v <= 2147483647LL;
  }
  if (!HexDigits(s)) return false;
  *v = std::strtoll(s.c_str(), nullptr, 16);
  // Eight digits can still exceed a signed 32-bit value: 7FFFFFFF passes, 80000000 does not.
  return *v <= 0x7FFFFFFFLL;
}

// CheckEndCodeRange and NormalizeEndCodes in one: 0, 65 or 670.
int StoreEndCodes(const std::string& low, const std::string& high, bool decimal, bool reversedOk, BoxRecord* r) {
  long long lo = 0, hi = 0;
  // A high code needs a low one. Both empty is accepted here and gives norvForm 0; StoreBranchForm
  // rules that case out before calling.
  if (low.empty() && !high.empty()) return 65;
  if (!low.empty() && !EndCode(low, decimal, &lo)) return 65;
  if (!high.empty() && !EndCode(high, decimal, &hi)) return 65;
  // 670 is separate from 65 so that the caller can accept a reversed range and store again with
  // reversedOk set. Low 10 and high 5 give 670 the first time and are then stored in that order.
  if (!high.empty() && hi < lo && !reversedOk) return 670;
  r->codeRadix = decimal ? 1 : 0;
  auto pad = [decimal](const std::string& s) {
    if (s.empty()) return s;
    if (decimal) {
      // Stored without leading zeros (one digit kept): 007 is 7.
      const std::size_t first = s.find_first_not_of('0');
      return first == std::string::npos ? std::string("0") : s.substr(first);
    }
    // Hexadecimal codes are padded to eight digits with their letter case kept: 1F becomes
    // 0000001F.
    std::string p = std::string(8 - s.size(), '0') + s;
    return p;
  };
  r->norvLow = pad(low);
  r->norvHigh = pad(high);
  // 0 means no codes, 1 a low code alone, 2 a low and a high code. The form readers show a code
  // text only when this value says it is in use.
  r->norvForm = low.empty() ? 0 : high.empty() ? 1 : 2;
  return 0;
}

// Hours and minutes of a time limit: 0, or 68.
int StoreTime(bool on, const std::string& hours, const std::string& minutes, std::int32_t* code, std::uint32_t* total) {
  // Text that is no number counts as 0, which matters only while the limit is off; with the limit
  // on it gives 68. The total is stored in both cases, so a switched-off limit keeps its hours and
  // minutes: 2 and 30 become 150.
  long h = Digits(hours) ? std::atol(hours.c_str()) : 0;
  long m = Digits(minutes) ? std::atol(minutes.c_str()) : 0;
  if (on && (h > 1000 || m > 59 || !Digits(hours) || !Digits(minutes))) return 68;
  *code = on ? 1 : 0;
  *total = static_cast<std::uint32_t>(h * 60 + m);
  return 0;
}

}  // namespace

// Exactly one of the append and overwrite bits is set, so a stored value never leaves the choice
// open. ReadOutFlags takes a value with neither bit as append.
std::uint32_t OutFlags(bool watch, bool append) {
  return (watch ? jobnet::kOutWatch : 0) | (append ? jobnet::kOutAppend : jobnet::kOutOverwrite);
}

void ReadOutFlags(std::uint32_t flags, bool* watch, bool* append) {
  *watch = (flags & jobnet::kOutWatch) != 0;
  *append = (flags & jobnet::kOutAppend) != 0 || !(flags & jobnet::kOutOverwrite);
}

bool IsToolJob(const BoxRecord& r, const char* command) {
  return r.Kind() == 0 && strcasecmp(r.exec.c_str(), command) == 0;
}

std::string JobNameFromCommand(const std::string& command) {
  std::string name = command;
  // A backslash may be the second byte of a double-byte character.
  std::size_t slash = platform::FindLastOf(name, "/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  // A path with no file part (a folder) names the box by the whole path.
  if (name.empty()) name = command;
  return Cut(name, jobnet::kWidthName);
}

// A separator in first place is kept, so /run gives / rather than an empty directory. A command
// without a separator gives an empty text.
std::string DirectoryOfCommand(const std::string& command) {
  const std::size_t slash = platform::FindLastOf(command, "/\\");
  return slash == std::string::npos ? std::string() : command.substr(0, slash == 0 ? 1 : slash);
}

JobBoxForm JobFormFrom(const BoxRecord& r) {
  JobBoxForm f;
  f.name = r.name;
  f.exec = r.exec;
  f.para = r.para;
  f.dir = r.dir;
  f.que = r.que;
  f.iconFile = r.iconfilename;
  f.iconId = r.icon_id;
  const JobRunForm run = RunFormOf(r);
  f.watch = run.watch;
  f.append = run.append;
  f.outfile = run.outfile;
  f.timeLimit = run.timeLimit;
  f.hours = run.hours;
  f.minutes = run.minutes;
  f.startMethod = run.startMethod;
  f.endRule = r.endcond == 1;
  f.decimal = r.codeRadix == 1;
  f.low = r.norvForm >= 1 ? r.norvLow : "";
  f.high = r.norvForm == 2 ? r.norvHigh : "";
  const std::string recExec = r.extension ? r.extension->rec_exec : "";
  auto is = [&](const char* c) { return strcasecmp(recExec.c_str(), c) == 0; };
  // Alert and mail have no errv value of their own. They are stored as recovery runs, and the
  // recovery command, compared without case, tells them apart from an ordinary recovery job.
  switch (r.errv) {
    case 1: f.action = EndAction::Terminate; break;
    case 2: f.action = EndAction::KillAll; break;
    case 5:
      f.action = is("TVALERT") ? EndAction::Alert : is("TVMAILER") ? EndAction::Mail : EndAction::TerminateRecovery;
      break;
    case 6:
      f.action = is("TVALERT") ? EndAction::Alert : is("TVMAILER") ? EndAction::Mail : EndAction::KillAllRecovery;
      break;
    default: f.action = EndAction::Continue; break;
  }
  // The bit alone is not enough: without an extension there is no recovery data to show.
  f.recoveryDefined = (r.kind & jobnet::kKindRecoveryDefined) && r.extension;
  if (r.extension) f.recovery = *r.extension;
  else f.recovery.rec_outFlags = jobnet::kOutOverwrite;
  return f;
}

// Runs the same check as StoreJobForm on a throwaway record, so the codes can be tested without
// changing the box.
int CheckJobEndCodes(const JobBoxForm& f) {
  if (!f.endRule) return 0;
  BoxRecord scratch;
  return StoreEndCodes(f.low, f.high, f.decimal, f.reversedRangeAccepted, &scratch);
}

// Works on a copy that replaces the record only at the end. When several fields are wrong, the
// order of the checks decides which message comes back: end codes, then command (60), recovery job
// (66) and time limit (68).
int StoreJobForm(const JobBoxForm& f, BoxRecord* r) {
  BoxRecord w = jobnet::CopyRecord(*r);
  w.name = Cut(f.name, jobnet::kWidthName);
  w.exec = Cut(f.exec, jobnet::kWidthText);
  w.para = Cut(f.para, jobnet::kWidthText);
  w.dir = Cut(f.dir, jobnet::kWidthText);
  w.que = Cut(f.que, jobnet::kWidthQueue);
  w.iconfilename = Cut(f.iconFile, jobnet::kWidthText);
  w.icon_id = f.iconId;
  w.endcond = f.endRule ? 1 : 0;
  if (f.endRule) {
    if (int m = StoreEndCodes(f.low, f.high, f.decimal, f.reversedRangeAccepted, &w)) return m;
  } else {
    w.codeRadix = f.decimal ? 1 : 0;
  }
  // The end codes are checked before the job name, as the dialog's OK does.
  if (f.exec.empty()) return 60;
  // EndAction values from 3 up run a recovery job; their kErrv entries below are 5 or 6. The
  // enum's order, this test and the table must change together.
  const bool recoveryAction = static_cast<int>(f.action) >= 3;
  if (f.endRule && recoveryAction) {
    // The mail and alert tools need parameters as well as a command; any other recovery job needs
    // only the command.
    bool tool = strcasecmp(f.recovery.rec_exec.c_str(), "TVMAILER") == 0 ||
                strcasecmp(f.recovery.rec_exec.c_str(), "TVALERT") == 0;
    if (!f.recoveryDefined || f.recovery.rec_exec.empty() || (tool && f.recovery.rec_para.empty())) return 66;
  }
  if (w.name.empty()) w.name = JobNameFromCommand(w.exec);
  static constexpr std::int32_t kErrv[] = {0, 1, 2, 5, 6, 5, 5};
  w.errv = kErrv[static_cast<int>(f.action)];
  // Only the two recovery bits are rebuilt from the form; the other kind bits of the record stay.
  w.kind &= ~(jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined);
  if (recoveryAction) w.kind |= jobnet::kKindRecoveryRun;
  if (f.recoveryDefined) {
    w.kind |= jobnet::kKindRecoveryDefined;
    w.Extension() = f.recovery;
  }
  w.outfile = Cut(f.outfile, jobnet::kWidthText);
  w.outFlags = OutFlags(f.watch, f.append);
  if (int m = StoreTime(f.timeLimit, f.hours, f.minutes, &w.maxtimecode, &w.maxtime)) return m;
  w.exectype = static_cast<std::uint16_t>(f.startMethod);
  *r = std::move(w);
  return 0;
}

// Converts copies of both texts and writes them back together, so a bad high code does not leave
// the low one in the new base. Hexadecimal 000000FF becomes 255, and 255 becomes 000000ff; an
// empty text stays empty.
int SwitchEndCodeTexts(std::string* low, std::string* high, bool* decimal, bool toDecimal) {
  if (*decimal == toDecimal) return 0;
  // Hexadecimal codes above 7FFFFFFF have no decimal form here, decimal
  // ones above 2147483647 no hexadecimal one.
  auto convert = [toDecimal](std::string& s) {
    if (s.empty()) return true;
    if (toDecimal) return HexDigits(s) && std::strtoll(s.c_str(), nullptr, 16) <= 0x7FFFFFFF && HexToDecimalText(s);
    return DecimalToHexText(s);
  };
  std::string l = *low, h = *high;
  if (!convert(l) || !convert(h)) return 65;
  *low = l;
  *high = h;
  *decimal = toDecimal;
  return 0;
}

int SwitchEndCodeBase(JobBoxForm& f, bool decimal) { return SwitchEndCodeTexts(&f.low, &f.high, &f.decimal, decimal); }

// Steps one field and keeps the pair within 0:00 to 1000:59, wrapping at both ends: a minute up
// from 1000:59 gives 0:00, a minute down from 0:00 gives 1000:59. Text that is no number counts as
// 1 before the step.
void StepTimeLimit(std::string* hours, std::string* minutes, bool minutesField, int delta) {
  auto value = [](const std::string& s) { return Digits(s) ? std::atol(s.c_str()) : 1L; };
  long h = value(*hours), m = value(*minutes);
  if (minutesField) {
    m += delta;
    // Passing the hour sets the minutes to 0 whatever the step: 0:55 plus 10 gives 1:00.
    if (m >= 60) {
      m = 0;
      h = h >= 1000 ? 0 : h + 1;
    } else if (m < 0) {
      m = 59;
      h = h >= 1 && h <= 1000 ? h - 1 : 1000;
    }
  } else {
    h += delta;
    if (h > 1000) h = 0;
    else if (h < 0) h = 1000;
  }
  *hours = std::to_string(h);
  *minutes = std::to_string(m);
}

namespace {

// The run fields of a box or of a recovery job, by reference.
struct RunFields {
  std::uint32_t& outFlags;
  std::string& outfile;
  std::int32_t& maxtimecode;
  std::uint32_t& maxtime;
  std::uint16_t& exectype;
};

JobRunForm ReadRun(std::uint32_t outFlags, const std::string& outfile, std::int32_t maxtimecode, std::uint32_t maxtime,
                   std::uint16_t exectype) {
  JobRunForm f;
  ReadOutFlags(outFlags, &f.watch, &f.append);
  f.outfile = outfile;
  f.timeLimit = maxtimecode == 1;
  f.hours = std::to_string(maxtime / 60);
  f.minutes = std::to_string(maxtime % 60);
  // A start method outside 0 to 2 is shown as 0.
  f.startMethod = exectype <= 2 ? exectype : 0;
  return f;
}

int StoreRun(const JobRunForm& f, const RunFields& r) {
  std::int32_t code = 0;
  std::uint32_t total = 0;
  // The time goes into locals first, so a 68 leaves every run field as it was.
  if (int m = StoreTime(f.timeLimit, f.hours, f.minutes, &code, &total)) return m;
  r.maxtimecode = code;
  r.maxtime = total;
  r.outFlags = OutFlags(f.watch, f.append);
  // An empty file name keeps the one already stored; StoreJobForm and StoreRecoveryForm store an
  // empty name as it is.
  if (!f.outfile.empty()) r.outfile = Cut(f.outfile, jobnet::kWidthText);
  r.exectype = static_cast<std::uint16_t>(std::clamp(f.startMethod, 0, 2));
  return 0;
}

RunFields FieldsOf(BoxRecord& r) { return {r.outFlags, r.outfile, r.maxtimecode, r.maxtime, r.exectype}; }
RunFields FieldsOf(jobnet::BoxExtension& e) {
  return {e.rec_outFlags, e.rec_outfile, e.rec_maxtimecode, e.rec_maxtime, e.rec_exectype};
}

}  // namespace

JobRunForm RunFormOf(const BoxRecord& r) {
  return ReadRun(r.outFlags, r.outfile, r.maxtimecode, r.maxtime, r.exectype);
}
JobRunForm RunFormOf(const jobnet::BoxExtension& e) {
  return ReadRun(e.rec_outFlags, e.rec_outfile, e.rec_maxtimecode, e.rec_maxtime, e.rec_exectype);
}
int StoreRunForm(const JobRunForm& f, BoxRecord* r) { return StoreRun(f, FieldsOf(*r)); }
int StoreRunForm(const JobRunForm& f, jobnet::BoxExtension* e) { return StoreRun(f, FieldsOf(*e)); }

RecoveryForm RecoveryFormFrom(const jobnet::BoxExtension& e) {
  RecoveryForm f;
  f.name = e.rec_name;
  f.exec = e.rec_exec;
  f.para = e.rec_para;
  f.dir = e.rec_dir;
  f.que = e.rec_que;
  const JobRunForm run = RunFormOf(e);
  f.outfile = run.outfile;
  f.watch = run.watch;
  // Differs from ReadOutFlags when neither output bit is set: here that reads as overwrite, there
  // as append.
  f.append = (e.rec_outFlags & jobnet::kOutAppend) != 0;
  f.timeLimit = run.timeLimit;
  f.hours = run.hours;
  f.minutes = run.minutes;
  f.startMethod = run.startMethod;
  return f;
}

int StoreRecoveryForm(const RecoveryForm& f, jobnet::BoxExtension* e) {
  if (f.exec.empty()) return 60;
  // Starting from the present extension keeps its reserved value, which the form does not carry.
  jobnet::BoxExtension w = *e;
  w.rec_name = Cut(f.name.empty() ? JobNameFromCommand(f.exec) : f.name, jobnet::kWidthName);
  w.rec_exec = Cut(f.exec, jobnet::kWidthText);
  w.rec_para = Cut(f.para, jobnet::kWidthText);
  w.rec_dir = Cut(f.dir, jobnet::kWidthText);
  w.rec_que = Cut(f.que, jobnet::kWidthQueue);
  w.rec_outfile = Cut(f.outfile, jobnet::kWidthText);
  w.rec_outFlags = OutFlags(f.watch, f.append);
  if (int m = StoreTime(f.timeLimit, f.hours, f.minutes, &w.rec_maxtimecode, &w.rec_maxtime)) return m;
  w.rec_exectype = static_cast<std::uint16_t>(f.startMethod);
  *e = std::move(w);
  return 0;
}

// A branch reuses job fields: para holds the variable, dir the value compared with, exec the file,
// and bit 0 of outFlags the empty-file choice. A record with no condition bit is shown as an
// end-code branch.
BranchForm BranchFormFrom(const BoxRecord& r) {
  BranchForm f;
  f.name = r.name.empty() ? std::string("条件分岐") : r.name;
  f.kind = (r.kind & jobnet::kKindBranchCode)    ? BranchKind::Code
           : (r.kind & jobnet::kKindBranchParam) ? BranchKind::Parameter
           : (r.kind & jobnet::kKindBranchFile)  ? BranchKind::File
                                                 : BranchKind::Code;
  f.decimal = r.codeRadix == 1;
  f.low = r.norvForm >= 1 ? r.norvLow : "";
  f.high = r.norvForm == 2 ? r.norvHigh : "";
  // Every condition's fields show what the box holds, whichever kind is
  // chosen, and OK stores them all again: a file named under the file kind
  // stays when the parameter kind is chosen.
  f.variable = r.para;
  f.value = r.dir;
  f.file = r.exec;
  f.emptyIsMissing = (r.outFlags & 1) != 0;
  return f;
}

int StoreBranchForm(const BranchForm& f, BoxRecord* r) {
  if (f.name.empty()) return 71;
  BoxRecord w = jobnet::CopyRecord(*r);
  // Drops every other kind bit; the switch below then adds exactly one condition bit.
  w.kind = jobnet::kKindBranch;
  w.name = Cut(f.name, jobnet::kWidthName);
  w.outFlags = f.emptyIsMissing ? 1 : 0;
  // Cleared first because only the end-code kind fills them again; the other two kinds store no
  // codes.
  w.norvLow.clear();
  w.norvHigh.clear();
  w.norvForm = 0;
  w.para = Cut(f.variable, jobnet::kWidthText);
  w.dir = Cut(f.value, jobnet::kWidthText);
  w.exec = Cut(f.file, jobnet::kWidthText);
  w.que.clear();
  switch (f.kind) {
    case BranchKind::Code:
      w.kind |= jobnet::kKindBranchCode;
      if (f.low.empty() && f.high.empty()) return 65;
      if (int m = StoreEndCodes(f.low, f.high, f.decimal, f.reversedRangeAccepted, &w)) return m;
      break;
    case BranchKind::Parameter:
      w.kind |= jobnet::kKindBranchParam;
      if (f.variable.empty() || f.value.empty()) return 70;
      // Set for the parameter kind only; the other kinds leave que empty.
      w.que = '=';
      break;
    case BranchKind::File:
      w.kind |= jobnet::kKindBranchFile;
      if (f.file.empty()) return 69;
      break;
  }
  w.codeRadix = f.decimal ? 1 : 0;
  *r = std::move(w);
  return 0;
}

ConnectorForm ConnectorFormFrom(const BoxRecord& r, const jobnet::JobNetModel& m, int maxJoinBox) {
  ConnectorForm f;
  f.from = (r.kind & jobnet::kKindFrom) != 0;
  if (!r.exec.empty()) {
    f.number = r.exec;
  } else {
    // The lowest number no box of this side carries; a join limit above 32
    // goes past what a 32-bit mask of numbers can tell.
    const std::uint32_t side = f.from ? jobnet::kKindFrom : jobnet::kKindTo;
    int n = 1;
    while (n <= maxJoinBox && m.FindConnectorBox(side, n) >= 0) ++n;
    // Every number taken: the field keeps its first value, and OK says 76.
    f.number = std::to_string(n <= maxJoinBox ? n : 1);
  }
  return f;
}

// All checks come before the first write. A number may be used once on each side, so a From and a
// To box can share it, and a box may keep its own number.
int StoreConnectorForm(const ConnectorForm& f, const jobnet::JobNetModel& m, int slot, int maxJoinBox, BoxRecord* r) {
  if (!Digits(f.number) || f.number.size() > 3) return 77;
  int n = std::atoi(f.number.c_str());
  if (n < 1 || n > maxJoinBox) return 77;
  std::uint32_t side = f.from ? jobnet::kKindFrom : jobnet::kKindTo;
  int other = m.FindConnectorBox(side, n);
  if (other >= 0 && other != slot) return 76;
  r->kind = side;
  // Rewritten from the parsed value, so 007 is stored as 7.
  r->name = r->exec = std::to_string(n);
  return 0;
}

// Adds the name and value as one "NAME = value" line, or replaces the line that has the same name.
// Leading spaces of the name are dropped, and the trimmed name goes back into the field even when
// the list turns out to be full.
int EnvironmentForm::Update() {
  std::size_t lead = name.find_first_not_of(' ');
  std::string n = lead == std::string::npos ? std::string() : name.substr(lead);
  if (n.empty()) return 82;
  if (value.empty()) return 83;
  name = n;
  std::string line = n + " = " + value;
  for (std::string& e : entries) {
    if (e == line) return 0;
    // The separator is part of the comparison, so A matches "A = 1" but not "AB = 1". Case counts.
    if (e.compare(0, n.size() + 3, n + " = ") == 0) {
      e = line;
      return 0;
    }
  }
  // Tested after the search, so an existing name can still be changed when the list holds 100
  // entries.
  if (entries.size() >= 100) return 84;
  entries.push_back(line);
  return 0;
}

void EnvironmentForm::Remove(int index) {
  // An index outside the list, such as -1, changes nothing.
  if (index >= 0 && index < static_cast<int>(entries.size())) entries.erase(entries.begin() + index);
}

// True when both fields are filled but their line, built as Update builds it, is not in the list,
// so the edit would be lost without an Update.
bool EnvironmentForm::PendingEdit() const {
  if (name.empty() || value.empty()) return false;
  std::size_t lead = name.find_first_not_of(' ');
  std::string line = (lead == std::string::npos ? std::string() : name.substr(lead)) + " = " + value;
  for (const std::string& e : entries) {
    if (e == line) return false;
  }
  return true;
}

// Typed text takes precedence over percent and must be 20 to 200; a refused text leaves percent
// unchanged. With no text, percent itself is checked.
int ZoomForm::Store() {
  if (!text.empty()) {
    if (!Digits(text)) return 72;
    int v = std::atoi(text.c_str());
    if (v < 20 || v > 200) return 72;
    percent = v;
    return 0;
  }
  return percent >= 20 && percent <= 200 ? 0 : 72;
}

void PrepareUndefinedBox(jobnet::BoxRecord& record, int currentKind) {
  const std::uint32_t shaped = jobnet::kKindBranch | jobnet::kKindFrom | jobnet::kKindTo;
  const std::uint32_t connector = jobnet::kKindFrom | jobnet::kKindTo;
  const std::uint32_t recovery = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  // Kind 3 leaves the record entirely as it is.
  if (currentKind == 3) return;
  if (currentKind == 5 || currentKind == 6) {
    // A connector can switch sides, dropping its other kind bits. Any other record keeps its kind
    // and only gets endcond 1.
    if (record.kind & connector) {
      record.kind = currentKind == 5 ? jobnet::kKindFrom : jobnet::kKindTo;
      record.endcond = 0;
    } else {
      record.endcond = 1;
    }
    return;
  }
  if (record.kind & shaped) {
    record.endcond = 1;
    return;
  }
  // For a record that is neither branch nor connector, only the recovery bits survive; an event
  // bit left from an earlier kind goes before the new one is set.
  record.kind &= recovery;
  if (currentKind == 1) record.kind |= jobnet::kKindEventSend;
  if (currentKind == 2) record.kind |= jobnet::kKindEventReceive;
  record.endcond = 0;
}

}  // namespace designer
