/*
 * Turns a job-net model into CSV text and reads such text back. The writer puts out the
 * information, environment and count lines, the column header, one line per box and one line per
 * link; version 300 has only its own header, boxes and links. The reader splits each line into
 * fields, fills the model box by box and then adds the links, which name boxes by index and so
 * must follow them. Version 300 lines are first rearranged into the version 600 field order, so
 * both layouts share one box parser. The first error stops the read and empties the model of boxes
 * and environment.
 */
#include "libs/common/jobnet/jobnet_csv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/text/text.h"

namespace jobnet {
namespace {

constexpr const char* kCrLf = "\r\n";

// The words of one coded field in the three wordings.
struct Words {
  const char* japanese;
  const char* english;
  const char* digits;
  // Japanese is the fallback for a wording that is neither English nor Digits.
  const char* In(CsvWording w) const {
    return w == CsvWording::English ? english : w == CsvWording::Digits ? digits : japanese;
  }
  // The reader does not ask which wording a file uses: each field may match any of the three, so a
  // file with mixed wordings is read too.
  bool Matches(std::string_view v) const { return v == japanese || v == english || v == digits; }
};

const Words kWordNormal{"通常ｼﾞｮﾌﾞ", "NORMAL", "0"};
const Words kWordSend{"ｲﾍﾞﾝﾄ送信", "E_SND", "1"};
const Words kWordReceive{"ｲﾍﾞﾝﾄ受信", "E_RCV", "2"};
const Words kWordBranch{"条件分岐", "DIV", "3"};
const Words kWordFrom{"結合子FROM", "FROM", "4"};
const Words kWordTo{"結合子TO", "TO", "5"};
const Words kWatchOn{"有", "ON", "1"};
const Words kWatchOff{"無", "OFF", "0"};
const Words kOutOver{"上書き", "OVER", "1"};
const Words kWordAppend{"追加", "APPEND", "2"};
const Words kRadixDec{"10進", "DEC", "10"};
const Words kRadixHex{"16進", "HEX", "16"};
// The order matters twice: ErrWord indexes the first three entries directly by the action value,
// and ErrValue takes the value from kErrValues at the same index. An entry added or moved here
// needs the same change there.
const Words kErrWords[] = {
    {"継続", "CONT", "0"},
    {"他のｼﾞｮﾌﾞの終了を待って終了", "TERM", "1"},
    {"全強制終了", "KILL", "2"},
    {"他のｼﾞｮﾌﾞの終了を待ってﾘｶﾊﾞﾘｼﾞｮﾌﾞの実行", "TERM_REC", "3"},
    {"全強制終了を待ってﾘｶﾊﾞﾘｼﾞｮﾌﾞの実行", "KILL_REC", "4"},
};
constexpr std::int32_t kErrValues[] = {kErrContinue, kErrTerminate, kErrAllKill, kErrTerminateRec, kErrAllKillRec};
const Words kCondCode{"先行ｼﾞｮﾌﾞの終了ｺｰﾄﾞで指定", "CODE", "1"};
const Words kCondEnv{"投入ﾊﾟﾗﾒｰﾀ･置換ﾊﾟﾗﾒｰﾀで指定", "ENV", "2"};
const Words kCondFile{"ﾌｧｲﾙの存在で指定", "FILE", "3"};
const Words kCondFile0{"ﾌｧｲﾙの存在で指定(ｻｲｽﾞ0含む)", "FILE0", "4"};
const Words kSuffixDec{"(10進)", "(DEC)", "(10)"};
const Words kSuffixHex{"(16進)", "(HEX)", "(16)"};

// Positions 31 to 33 are the same in every wording.
constexpr const char* kEndOn = "有";
constexpr const char* kEndOff = "無";
constexpr const char* kStartService = "ｻｰﾋﾞｽ";
constexpr const char* kStartLogon = "ﾛｸﾞｵﾝ";
constexpr const char* kStartDefault = "-----";

// With the icon, end and start columns that follow, this makes the 33 columns that WriteBoxLine
// fills and Reader::Box reads by fixed position, so a new column in the middle shifts both.
constexpr const char* kHeadCommon =
    "BOX1,BOX2,行列,ｼﾞｮﾌﾞ種別,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ名,ﾃﾞｨﾚｸﾄﾘ名,ｷｭｰ名"
    ",標準監視,標準出力ﾌｧｲﾙ名,指定ｺｰﾄﾞ,実行経過時間ﾀｲﾑｱｳﾄ"
    ",正常終了値,入力ｺｰﾄﾞ,異常終了時動作"
    ",ﾘｶﾊﾞﾘ業務名,ﾘｶﾊﾞﾘｼﾞｮﾌﾞ名,ﾘｶﾊﾞﾘﾊﾟﾗﾒｰﾀ名,ﾘｶﾊﾞﾘﾃﾞｨﾚｸﾄﾘ名,ﾘｶﾊﾞﾘｷｭｰ名"
    ",ﾘｶﾊﾞﾘ標準監視,ﾘｶﾊﾞﾘ標準出力名,ﾘｶﾊﾞﾘ指定ｺｰﾄﾞ,ﾘｶﾊﾞﾘ実行経過時間ﾀｲﾑｱｳﾄ"
    ",分岐区別,条件の種類,指定条件";
constexpr const char* kHeadIcon = ",ｱｲｺﾝﾘｿｰｽID,ｱｲｺﾝﾌｧｲﾙ名";
constexpr const char* kHeadEnd = ",終了判別";
constexpr const char* kHeadStart = ",ｼﾞｮﾌﾞ起動方式,ﾘｶﾊﾞﾘｼﾞｮﾌﾞ起動方式";
// 25 columns: no cell, no watch columns, and nothing after the branch condition. IsJobNetCsv and
// ReadJobNetCsv recognise the layout by this exact text.
constexpr const char* kHead300 =
    "BOX1,BOX2,ｼﾞｮﾌﾞ種別,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ名,ﾃﾞｨﾚｸﾄﾘ名,ｷｭｰ名"
    ",標準出力ﾌｧｲﾙ名,指定ｺｰﾄﾞ,実行経過時間ﾀｲﾑｱｳﾄ"
    ",正常終了値,入力ｺｰﾄﾞ,異常終了時動作"
    ",ﾘｶﾊﾞﾘ業務名,ﾘｶﾊﾞﾘｼﾞｮﾌﾞ名,ﾘｶﾊﾞﾘﾊﾟﾗﾒｰﾀ名,ﾘｶﾊﾞﾘﾃﾞｨﾚｸﾄﾘ名,ﾘｶﾊﾞﾘｷｭｰ名"
    ",ﾘｶﾊﾞﾘ標準出力名,ﾘｶﾊﾞﾘ指定ｺｰﾄﾞ,ﾘｶﾊﾞﾘ実行経過時間ﾀｲﾑｱｳﾄ"
    ",分岐区別,条件の種類,指定条件";

// Both kind bits and the extension must be there. The writers dereference the extension only after
// this test.
bool HasRecovery(const BoxRecord& r) {
  return (r.kind & kKindRecoveryRun) && (r.kind & kKindRecoveryDefined) && r.extension;
}

// Escapes a text for a quoted field: say "hi" becomes say ""hi"". It moves by whole characters, so
// a byte inside a multi-byte character is never taken for a quote.
std::string Doubled(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i = platform::NextChar(s, i)) {
    std::size_t n = platform::CharLength(s, i);
    if (n == 1 && s[i] == '"') out += "\"\"";
    else out.append(s.substr(i, n));
  }
  return out;
}

// Collects the fields of one line and sets the commas between them. Text doubles the quotes in its
// argument; Quoted does not, so it suits fixed words, numbers and strings that were doubled
// before.
class LineWriter {
 public:
  void Quoted(std::string_view raw) { Field("\"" + std::string(raw) + "\""); }
  void Text(std::string_view s) { Quoted(Doubled(s)); }
  void Empty(int n = 1) {
    for (int i = 0; i < n; ++i) Quoted("");
  }
  void Raw(std::string_view s) { Field(std::string(s)); }
  std::string Take() {
    std::string s = std::move(line_);
    // A moved-from string has no specified content, so it is cleared before the writer starts on
    // another line.
    line_.clear();
    first_ = true;
    return s + kCrLf;
  }

 private:
  void Field(const std::string& f) {
    if (!first_) line_ += ',';
    line_ += f;
    first_ = false;
  }
  std::string line_;
  bool first_ = true;
};

// The tests run in order and the first bit that matches decides. A kind above 3 with none of these
// bits gives null, which WriteBoxLine turns into an empty field.
const Words* KindWords(std::uint32_t kind) {
  if (kind <= 3) return &kWordNormal;
  if (kind & kKindEventSend) return &kWordSend;
  if (kind & kKindEventReceive) return &kWordReceive;
  if (kind & kKindBranch) return &kWordBranch;
  if (kind & kKindFrom) return &kWordFrom;
  if (kind & kKindTo) return &kWordTo;
  return nullptr;
}

// Overwrite wins when both bits are set, and neither bit gives an empty word. Reader::OutFlags
// tests in the same order.
const char* OutputModeWord(std::uint32_t flags, CsvWording w) {
  if (flags & kOutOverwrite) return kOutOver.In(w);
  if (flags & kOutAppend) return kWordAppend.In(w);
  return "";
}

// Values 0 to 2 index the word table. Above that, version 300 compares with kErrTerminateRec,
// while the others test bits: 5 has both 0x01 and 0x04 and gives "TERM_REC", 6 lacks 0x01 and
// gives "KILL_REC". The version 300 branch uses the Japanese word whatever the wording.
const char* ErrWord(std::int32_t errv, CsvWording w, bool v300) {
  if (errv >= 0 && errv <= 2) return kErrWords[errv].In(w);
  if (v300) return errv == kErrTerminateRec ? kErrWords[3].japanese : kErrWords[4].japanese;
  return (errv & 0x01) && (errv & 0x04) ? kErrWords[3].In(w) : kErrWords[4].In(w);
}

// Form 0 is no value, form 1 the low value alone, and other forms a range such as "0 - 10". The
// blanks around the dash count, because Reader::NormalEnd splits at exactly " - ".
std::string NormalEndValue(const BoxRecord& r) {
  if (r.norvForm == 0) return {};
  if (r.norvForm == 1) return r.norvLow;
  return r.norvLow + " - " + r.norvHigh;
}

// Only code 1 writes a number. The empty field written otherwise is read back as code 0, so a
// limit of 0 minutes stays distinct from no limit.
std::string Minutes(std::int32_t code, std::uint32_t minutes) {
  return code == 1 ? std::to_string(minutes) : std::string();
}

const char* StartWord(std::uint16_t t) { return t == 1 ? kStartService : t == 2 ? kStartLogon : kStartDefault; }

// In a file branch outFlags is no output mode: non-zero selects the plain file test, and 0 the one
// that counts files of size 0 as well. Reader::Condition stores 1 or 0 to match.
const Words& ConditionWords(const BoxRecord& r) {
  if (r.kind & kKindBranchCode) return kCondCode;
  if (r.kind & kKindBranchParam) return kCondEnv;
  return r.outFlags != 0 ? kCondFile : kCondFile0;
}

// An end code carries its radix as a suffix: a single 0 in decimal becomes "0 - (DEC)" in English,
// a range "0 - 10(DEC)". Parameter and file texts leave here with their quotes doubled already, so
// the callers must pass the result to Quoted; Text would double them again.
std::string ConditionText(const BoxRecord& r, CsvWording w) {
  if (r.kind & kKindBranchCode) {
    std::string v;
    if (r.norvForm == 1) v = r.norvLow + " - ";
    else if (r.norvForm != 0) v = r.norvLow + " - " + r.norvHigh;
    return v + (r.codeRadix == 1 ? kSuffixDec.In(w) : kSuffixHex.In(w));
  }
  if (r.kind & kKindBranchParam) return Doubled(r.para) + "=" + Doubled(r.dir);
  return Doubled(r.exec);
}

// The texts, output and time-out of a job or of its recovery job: the
// same nine columns in both places of a box line.
struct JobTexts {
  // These are references into the record or its extension, so a JobTexts must not outlive them.
  // WriteBoxLine builds it as a temporary for a single JobPart call.
  const std::string &name, &exec, &para, &dir, &que;
  std::uint32_t outFlags;
  const std::string& outfile;
  std::int32_t maxtimecode;
  std::uint32_t maxtime;
};

void JobPart(LineWriter& l, const JobTexts& j, CsvWording w) {
  for (const std::string* t : {&j.name, &j.exec, &j.para, &j.dir, &j.que}) l.Text(*t);
  l.Quoted((j.outFlags & kOutWatch) ? kWatchOn.In(w) : kWatchOff.In(w));
  l.Text(j.outfile);
  l.Quoted(OutputModeWord(j.outFlags, w));
  l.Quoted(Minutes(j.maxtimecode, j.maxtime));
}

// Whatever the kind, the branches below fill the same fields up to position 29, counted from 0, so
// that the end rule lands at 30 and the start method at 31. A changed Empty count in one branch
// would shift everything after it for that kind.
void WriteBoxLine(const Box& box, int index, const CsvWriteOptions& o, std::string* out) {
  const BoxRecord& r = box.record;
  const CsvWording w = o.wording;
  const bool v56 = o.version == 500 || o.version == 600;
  LineWriter l;
  l.Quoted(std::to_string(index));
  l.Empty();
  l.Quoted("(" + std::to_string(box.layout.row) + "," + std::to_string(box.layout.column) + ")");
  const Words* kw = KindWords(r.kind);
  l.Quoted(kw ? kw->In(w) : "");
  const bool connector = v56 && (r.kind & (kKindFrom | kKindTo));
  const bool branch = !connector && (r.kind & kKindBranch);
  const bool rec = HasRecovery(r);
  if (connector) {
    l.Empty();
    l.Text(r.exec);
    // The connector's text stands at position 5, where a job has its command; 24 empty fields then
    // cover positions 6 to 29.
    l.Empty(30 - 6);
  } else if (branch) {
    l.Text(r.name);
    // 21 empty fields cover positions 5 to 25, which puts the condition word at 26 and its text at
    // 27, where Reader::Box looks for them.
    l.Empty(26 - 5);
    l.Quoted(ConditionWords(r).In(w));
    l.Quoted(ConditionText(r, w));
    l.Empty(2);
  } else {
    JobPart(l, {r.name, r.exec, r.para, r.dir, r.que, r.outFlags, r.outfile, r.maxtimecode, r.maxtime}, w);
    l.Quoted(r.codeRadix == 1 ? kRadixDec.In(w) : kRadixHex.In(w));
    l.Quoted(NormalEndValue(r));
    l.Quoted(ErrWord(r.errv, w, false));
    if (rec) {
      const BoxExtension& e = *r.extension;
      JobPart(l,
              {e.rec_name, e.rec_exec, e.rec_para, e.rec_dir, e.rec_que, e.rec_outFlags, e.rec_outfile,
               e.rec_maxtimecode, e.rec_maxtime},
              w);
    } else {
      l.Empty(9);
    }
    // Positions 25 to 27 belong to the branch condition and stay empty for a job.
    l.Empty(3);
    l.Quoted(r.icon_id > 0 ? std::to_string(r.icon_id) : std::string());
    l.Text(r.iconfilename);
  }
  l.Quoted(r.endcond != 0 ? kEndOn : kEndOff);
  l.Quoted(StartWord(r.exectype));
  // This field also works as a signal: the reader takes a job line with more than 32 fields as one
  // with a recovery job, so it must not be written, even empty, when there is none.
  if (rec) l.Quoted(StartWord(r.extension->rec_exectype));
  *out += l.Take();
}

// Writes the 25 fields of the old layout, in Japanese only. A kind that matches none of the tests,
// such as a connector, gets an empty kind word and is written in the job columns.
void WriteBoxLine300(const Box& box, int index, std::string* out) {
  const BoxRecord& r = box.record;
  const CsvWording w = CsvWording::Japanese;
  LineWriter l;
  l.Quoted(std::to_string(index));
  l.Empty();
  const bool branch = (r.kind & kKindBranch) != 0;
  const char* kind = "";
  if (r.kind == 0 || r.kind == 3) kind = kWordNormal.japanese;
  else if (r.kind == kKindEventSend) kind = kWordSend.japanese;
  else if (r.kind == kKindEventReceive) kind = kWordReceive.japanese;
  else if (branch) kind = kWordBranch.japanese;
  l.Quoted(kind);
  l.Text(r.name);
  if (branch) {
    l.Empty(23 - 4);
    l.Quoted(ConditionWords(r).japanese);
    l.Quoted(ConditionText(r, w));
  } else {
    l.Text(r.exec);
    l.Text(r.para);
    l.Text(r.dir);
    l.Text(r.que);
    l.Text(r.outfile);
    // The layout has no watch column, so the mode is written only when the output is watched, and
    // From300 takes a non-empty mode to mean that watching is on.
    l.Quoted((r.outFlags & kOutWatch) ? OutputModeWord(r.outFlags, w) : "");
    l.Quoted(Minutes(r.maxtimecode, r.maxtime));
    l.Quoted(r.codeRadix == 1 ? kRadixDec.japanese : kRadixHex.japanese);
    l.Quoted(NormalEndValue(r));
    l.Quoted(ErrWord(r.errv, w, true));
    if (HasRecovery(r)) {
      const BoxExtension& e = *r.extension;
      l.Text(e.rec_name);
      l.Text(e.rec_exec);
      l.Text(e.rec_para);
      l.Text(e.rec_dir);
      l.Text(e.rec_que);
      l.Text(e.rec_outfile);
      l.Quoted((e.rec_outFlags & kOutWatch) ? OutputModeWord(e.rec_outFlags, w) : "");
      l.Quoted(Minutes(e.rec_maxtimecode, e.rec_maxtime));
    } else {
      l.Empty(8);
    }
    l.Empty(3);
  }
  *out += l.Take();
}

// Writes "0,2(T)" for a link from box 0 to box 2 on the true path. The quotes keep the comma
// inside a single field, and a line of one field is how the reader tells a link from a box.
void WriteLinkLines(const JobNetModel& model, int boxes, std::string* out) {
  for (int i = 0; i < boxes; ++i) {
    for (LinkEntry e : model.at(i).record.ref) {
      std::string f = std::to_string(i) + "," + std::to_string(e & kLinkIndexMask);
      if (e & kLinkTrue) f += "(T)";
      else if (e & kLinkFalse) f += "(F)";
      *out += "\"" + f + "\"" + kCrLf;
    }
  }
}

}  // namespace

CsvWriteResult BuildJobNetCsv(const JobNetModel& model, const CsvWriteOptions& o) {
  CsvWriteResult result;
  std::string& out = result.text;
  int count = model.boxCount();
  // The test for a negative index lets an empty model through: with a count of 0 the last index is
  // -1, and nothing is dropped.
  auto dashed = [&](int i) { return i >= 0 && (model.at(i).layout.state & kStateDashed) != 0; };
  if (o.version == 300) {
    int lines = dashed(count - 1) ? count - 1 : count;
    out += kHead300;
    out += kCrLf;
    for (int i = 0; i < lines; ++i) WriteBoxLine300(model.at(i), i, &out);
    WriteLinkLines(model, lines, &out);
    result.boxesWritten = lines;
    return result;
  }
  // A dashed last box is left out; a dashed box before it is counted but
  // gets no line.
  int counted = dashed(count - 1) ? count - 1 : count;
  // With four boxes of which the last two are dashed, counted is 3 and lines is 2: BOX_NO says 3,
  // but two box lines follow.
  int lines = dashed(counted - 1) ? counted - 1 : counted;
  const char* version = o.version == 600 ? "R6.00" : o.version == 500 ? "R5.00" : "R3.00";
  char revision[16];
  std::snprintf(revision, sizeof revision, "%04u", model.revision);
  LineWriter l;
  l.Raw("[INFO]");
  l.Quoted(std::string("VERSION=") + version);
  l.Quoted(std::string("REVISION=") + revision);
  l.Quoted(std::string("STATUS=") + (model.IsJobNetComplete(false) ? "E" : "C"));
  l.Quoted("FILENAME=" + o.fileName);
  out += l.Take();
  out += "[ENV],";
  for (std::size_t i = 0; i < model.environment.size(); ++i) {
    if (i) out += ',';
    // "NAME = value" is kept as NAME=value, the form the reader splits.
    std::string e = model.environment[i];
    std::size_t eq = e.find('=');
    std::string name(platform::TrimBlanks(std::string_view(e).substr(0, eq)));
    std::string value = eq == std::string::npos ? std::string() : e.substr(eq + 1);
    // Only one blank after "=" goes, the one that belongs to the " = " form; further leading
    // blanks are part of the value. An entry without "=" is written as its name with an empty
    // value.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out += "\"" + name + "=" + value + "\"";
  }
  out += kCrLf;
  out += "[EXEC],\"BOX_NO=" + std::to_string(counted) + "\"" + kCrLf;
  out += kHeadCommon;
  if (o.version == 500 || o.version == 600) out += kHeadIcon;
  out += kHeadEnd;
  if (o.version == 600) out += kHeadStart;
  out += kCrLf;
  for (int i = 0; i < lines; ++i) WriteBoxLine(model.at(i), i, o, &out);
  WriteLinkLines(model, counted, &out);
  result.boxesWritten = lines;
  return result;
}

// ---- reading ----

namespace {}  // namespace

// Splits at commas outside quotes. Quotes may open anywhere in a field, and a doubled quote inside
// them stands for one: "a""b",c gives a"b and c. A multi-byte character is copied whole. An empty
// line gives one empty field, and the result is false when a quote is still open at the end of the
// line.
bool SplitCsvFields(std::string_view line, std::vector<std::string>* out) {
  out->clear();
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = platform::CharLength(line, i);
    char c = line[i];
    if (n > 1) {
      field.append(line.substr(i, n));
    } else if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field.push_back('"');
        // Skips the first quote of the pair; the common step at the end of the loop skips the
        // second.
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out->push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
    i += n;
  }
  out->push_back(std::move(field));
  return !quoted;
}

namespace {

// Holds the state of one read: the model being filled, whether long texts are cut or refused, and
// the result. Its methods return false after Fail has stored the reason; the line number is added
// by ReadJobNetCsv, which alone knows it.
struct Reader {
  JobNetModel& model;
  bool cut;
  CsvReadResult result;

  bool Fail(std::string why) {
    result.problem = std::move(why);
    return false;
  }
  // The width includes one byte that the text may not use, so a width of 33 takes 32 bytes. A
  // longer text is cut or fails, as the caller of ReadJobNetCsv chose.
  bool Text(const std::string& v, std::size_t width, const char* what, std::string* out) {
    if (v.size() > width - 1) {
      if (!cut) return Fail(std::string(what) + " is too long");
      *out = std::string(platform::CutToBytes(v, width - 1));
      return true;
    }
    *out = v;
    return true;
  }
  // Accepts a decimal number with blanks around it, but neither an empty text nor one with other
  // characters after the digits. A sign is allowed, so callers that need zero or more test for it
  // themselves.
  static bool Number(std::string_view s, long* v) {
    std::string t(platform::TrimBlanks(s));
    if (t.empty()) return false;
    char* end = nullptr;
    *v = std::strtol(t.c_str(), &end, 10);
    return *end == '\0';
  }
  bool KindOf(const std::string& w, std::uint32_t* kind) {
    if (kWordNormal.Matches(w)) *kind = 0;
    else if (kWordSend.Matches(w)) *kind = kKindEventSend;
    else if (kWordReceive.Matches(w)) *kind = kKindEventReceive;
    else if (kWordBranch.Matches(w)) *kind = kKindBranch;
    else if (kWordFrom.Matches(w)) *kind = kKindFrom;
    else if (kWordTo.Matches(w)) *kind = kKindTo;
    else return Fail("unknown job kind " + w);
    return true;
  }
  // Words that match nothing are no error here: an unknown watch word means off, and an unknown
  // mode sets no mode bit.
  static std::uint32_t OutFlags(const std::string& watch, const std::string& mode) {
    std::uint32_t f = kWatchOn.Matches(watch) ? kOutWatch : 0;
    if (kOutOver.Matches(mode)) f |= kOutOverwrite;
    else if (kWordAppend.Matches(mode)) f |= kOutAppend;
    return f;
  }
  bool Minutes(const std::string& v, std::int32_t* code, std::uint32_t* minutes) {
    if (v.empty()) {
      *code = 0;
      *minutes = 0;
      return true;
    }
    long m = 0;
    if (!Number(v, &m) || m < 0) return Fail("time-out " + v);
    *code = 1;
    *minutes = static_cast<std::uint32_t>(m);
    return true;
  }
  bool ErrValue(const std::string& v, std::int32_t* errv) {
    if (v.empty()) {
      *errv = kErrContinue;
      return true;
    }
    for (std::size_t i = 0; i < std::size(kErrWords); ++i) {
      if (kErrWords[i].Matches(v)) {
        *errv = kErrValues[i];
        return true;
      }
    }
    return Fail("abnormal-end action " + v);
  }
  static std::uint16_t StartOf(const std::string& v) { return v == kStartService ? 1 : v == kStartLogon ? 2 : 0; }
  // "0 - 10" gives low 0, high 10 and form 2; "5" gives form 1; an empty text gives form 0. The
  // form follows from the texts alone, so it is set after both have been stored.
  bool NormalEnd(const std::string& v, BoxRecord* r) {
    std::size_t dash = v.find(" - ");
    std::string low = dash == std::string::npos ? v : v.substr(0, dash);
    std::string high = dash == std::string::npos ? std::string() : v.substr(dash + 3);
    if (!Text(low, kWidthCode, "normal-end value", &r->norvLow) ||
        !Text(high, kWidthCode, "normal-end value", &r->norvHigh)) {
      return false;
    }
    r->norvForm = v.empty() ? 0 : !r->norvHigh.empty() ? 2 : 1;
    return true;
  }
  // Reverses ConditionText. For "0 - 10(DEC)" the suffix goes first and sets the radix, and
  // NormalEnd splits the rest into 0 and 10. The single value "0 - (DEC)" leaves "0 - ", whose
  // open dash is dropped before the split.
  bool Condition(const std::string& word, const std::string& text, BoxRecord* r) {
    if (kCondCode.Matches(word)) {
      r->kind |= kKindBranchCode;
      std::string v = text;
      r->codeRadix = 0;
      for (const Words* s : {&kSuffixDec, &kSuffixHex}) {
        for (const char* suffix : {s->japanese, s->english, s->digits}) {
          std::string_view sv(suffix);
          if (v.size() >= sv.size() && v.compare(v.size() - sv.size(), sv.size(), sv) == 0) {
            v.resize(v.size() - sv.size());
            r->codeRadix = s == &kSuffixDec ? 1 : 0;
            // Leaves both loops at once; running through them without a match means the radix is
            // missing, which is an error.
            goto found;
          }
        }
      }
      return Fail("end-code condition without its radix: " + text);
    found:
      if (v.size() >= 3 && v.compare(v.size() - 3, 3, " - ") == 0) v.resize(v.size() - 3);
      return NormalEnd(v, r);
    }
    if (kCondEnv.Matches(word)) {
      r->kind |= kKindBranchParam;
      // The first "=" separates the two, so the value may contain further ones but the variable
      // may not.
      std::size_t eq = text.find('=');
      if (eq == std::string::npos) return Fail("parameter condition without \"=\": " + text);
      r->que = "=";
      return Text(text.substr(0, eq), kWidthText, "variable", &r->para) &&
             Text(text.substr(eq + 1), kWidthText, "value", &r->dir);
    }
    if (kCondFile.Matches(word) || kCondFile0.Matches(word)) {
      r->kind |= kKindBranchFile;
      r->outFlags = kCondFile.Matches(word) ? 1 : 0;
      return Text(text, kWidthText, "file", &r->exec);
    }
    return Fail("unknown branch condition " + word);
  }

  // f holds one box line of the layouts with a cell (version 600 order).
  bool Box(const std::vector<std::string>& f, int index) {
    // Position 30, the end rule, is the last one read without a test of its own; the start methods
    // behind it may be absent.
    if (f.size() < 31) return Fail("box line with " + std::to_string(f.size()) + " fields");
    long n = 0;
    // Box numbers must count up from 0 without gaps, because the link lines use them as indexes
    // into the model.
    if (!Number(f[0], &n) || n != index) return Fail("box number " + f[0] + " out of order");
    long row = 0, col = 0;
    std::string cell = f[2];
    if (cell.size() < 5 || cell.front() != '(' || cell.back() != ')') return Fail("cell " + cell);
    std::size_t comma = cell.find(',');
    // In "(12,3)" the comma is at 3: the row is the two characters from 1, and the column is the 6
    // - 3 - 2 = 1 character from 4.
    if (comma == std::string::npos || !Number(cell.substr(1, comma - 1), &row) ||
        !Number(cell.substr(comma + 1, cell.size() - comma - 2), &col) || row < 0 || col < 0) {
      return Fail("cell " + cell);
    }
    if (row >= model.limits.rows || col >= model.limits.cols) return Fail("cell " + cell + " lies off the grid");
    if (model.FindBoxAtCell(static_cast<int>(row), static_cast<int>(col)) >= 0) return Fail("two boxes in " + cell);
    std::uint32_t kind = 0;
    if (!KindOf(f[3], &kind)) return false;
    int slot = model.AddBox(static_cast<int>(row), static_cast<int>(col), kind);
    BoxRecord& r = model.at(slot).record;
    r.endcond = f[30] == kEndOn ? 1 : 0;
    r.exectype = f.size() > 31 ? StartOf(f[31]) : 0;
    if (kind & (kKindFrom | kKindTo)) {
      if (!Text(f[5], kWidthText, "connector number", &r.exec)) return false;
      // A connector has a single text, which serves as both command and name; the remaining fields
      // are not read.
      r.name = r.exec;
      return true;
    }
    if (!Text(f[4], kWidthName, "name", &r.name)) return false;
    if (kind & kKindBranch) return Condition(f[26], f[27], &r);
    if (!Text(f[5], kWidthText, "job", &r.exec) || !Text(f[6], kWidthText, "parameters", &r.para) ||
        !Text(f[7], kWidthText, "folder", &r.dir) || !Text(f[8], kWidthQueue, "queue", &r.que) ||
        !Text(f[10], kWidthText, "output file", &r.outfile)) {
      return false;
    }
    r.outFlags = OutFlags(f[9], f[11]);
    if (!Minutes(f[12], &r.maxtimecode, &r.maxtime)) return false;
    r.codeRadix = kRadixDec.Matches(f[13]) ? 1 : 0;
    if (!NormalEnd(f[14], &r) || !ErrValue(f[15], &r.errv)) return false;
    // A recovery action sets the run bit even on a line without a recovery job. The defined bit is
    // set only below, together with the extension, and HasRecovery asks for both.
    if (r.errv == kErrTerminateRec || r.errv == kErrAllKillRec) r.kind |= kKindRecoveryRun;
    // A recovery job is there exactly when the line has its start method
    // (field 33); its texts may all be empty.
    if (f.size() > 32) {
      r.kind |= kKindRecoveryDefined | kKindRecoveryRun;
      BoxExtension& e = r.Extension();
      if (!Text(f[16], kWidthName, "recovery name", &e.rec_name) ||
          !Text(f[17], kWidthText, "recovery job", &e.rec_exec) ||
          !Text(f[18], kWidthText, "recovery parameters", &e.rec_para) ||
          !Text(f[19], kWidthText, "recovery folder", &e.rec_dir) ||
          !Text(f[20], kWidthQueue, "recovery queue", &e.rec_que) ||
          !Text(f[22], kWidthText, "recovery output file", &e.rec_outfile) ||
          !Minutes(f[24], &e.rec_maxtimecode, &e.rec_maxtime)) {
        return false;
      }
      e.rec_outFlags = OutFlags(f[21], f[23]);
      e.rec_exectype = StartOf(f[32]);
    }
    long id = 0;
    // An empty or unreadable icon number is no error and leaves icon_id as AddBox set it.
    if (Number(f[28], &id)) r.icon_id = static_cast<std::int32_t>(id);
    return Text(f[29], kWidthText, "icon file", &r.iconfilename);
  }

  // A version 300 line: shifted into the version 600 order without a cell.
  std::vector<std::string> From300(const std::vector<std::string>& f) {
    std::vector<std::string> g(33);
    g[0] = f[0];
    g[3] = f[2];
    for (int i = 3; i <= 7; ++i) g[i + 1] = f[i];  // name, exec, para, dir, que
    g[10] = f[8];
    g[11] = f[9];
    g[9] = f[9].empty() ? kWatchOff.japanese : kWatchOn.japanese;
    // Each field moves up by two here: the time-out from 10 to 12, the recovery queue from 18 to
    // 20.
    for (int i = 10; i <= 18; ++i) g[i + 2] = f[i];  // time-out .. recovery queue
    g[22] = f[19];
    g[23] = f[20];
    g[21] = f[20].empty() ? kWatchOff.japanese : kWatchOn.japanese;
    g[24] = f[21];
    g[25] = f[22];
    g[26] = f[23];
    g[27] = f[24];
    // The old layout knows no end rule: a normal-end value implies it.
    g[30] = f[12].empty() ? kEndOff : kEndOn;
    g[31] = kStartDefault;
    // Position 32 stands for a recovery job, so it stays only when the line has a recovery name or
    // command; otherwise the line shrinks to 32 fields and Box reads none.
    if (!f[14].empty() || !f[15].empty()) g[32] = kStartDefault;
    else g.resize(32);
    return g;
  }

  // Takes "0,2(T)" apart from the right: the path mark first, then the two indexes around the
  // comma. Both boxes must exist already, and a link from a box to itself is refused.
  bool Link(const std::string& field) {
    std::string t = field;
    int bits = 0;
    if (t.size() > 3 && t.compare(t.size() - 3, 3, "(T)") == 0) bits = kLinkBitTrue;
    else if (t.size() > 3 && t.compare(t.size() - 3, 3, "(F)") == 0) bits = kLinkBitFalse;
    if (bits) t.resize(t.size() - 3);
    std::size_t comma = t.find(',');
    long a = 0, b = 0;
    if (comma == std::string::npos || !Number(t.substr(0, comma), &a) || !Number(t.substr(comma + 1), &b) || a < 0 ||
        b < 0 || a >= model.boxCount() || b >= model.boxCount() || a == b) {
      return Fail("link " + field);
    }
    if (!model.ChangeLink(static_cast<int>(a), static_cast<int>(b), kLinkOpAdd | kLinkOpSort, bits)) {
      return Fail("link " + field + " refused");
    }
    return true;
  }

  // Version 300 nets carry no cells: each box goes one column after its
  // last predecessor, in the first free row.
  void Place300(const std::vector<std::pair<int, int>>& links) {
    int n = model.boxCount();
    std::vector<int> column(static_cast<std::size_t>(n), 0);
    for (int round = 0; round < n; ++round) {
      bool changed = false;
      for (auto [a, b] : links) {
        if (column[static_cast<std::size_t>(b)] <= column[static_cast<std::size_t>(a)]) {
          column[static_cast<std::size_t>(b)] = column[static_cast<std::size_t>(a)] + 1;
          changed = true;
        }
      }
      if (!changed) break;
    }
    std::map<int, int> nextRow;
    for (int i = 0; i < n; ++i) {
      BoxLayout& l = model.at(i).layout;
      // Boxes beyond the grid's width share the last column, and nextRow gives them separate rows
      // there.
      l.column = std::min(column[static_cast<std::size_t>(i)], model.limits.cols - 1);
      l.row = nextRow[l.column]++;
    }
  }
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lines are views into the text, which must outlive them. Empty lines are kept so that an
// index plus one is the line number for errors. A line feed ends the line even inside quotes.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view l = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

bool IsJobNetCsv(std::string_view text) { return StartsWith(text, "[INFO],") || StartsWith(text, kHead300); }

// Fills the model in file order and returns the reason and line number when something does not
// fit. Box is given the current box count as the expected number, so the model should hold no
// boxes when the read starts.
CsvReadResult ReadJobNetCsv(std::string_view text, JobNetModel& model, bool cutToWidth) {
  Reader rd{model, cutToWidth, {}};
  std::vector<std::string_view> lines = Lines(text);
  std::vector<std::string> f;
  std::size_t i = 0;
  auto fail = [&](std::size_t line) {
    rd.result.line = static_cast<int>(line + 1);
    model.FreeAllBoxes();
    model.environment.clear();
    return rd.result;
  };
  const bool v300 = !lines.empty() && lines[0] == kHead300;
  // -1 stands for no BOX_NO, as in a version 300 file, and switches off the comparison at the end.
  long declared = -1;
  if (!v300) {
    for (; i < lines.size() && !StartsWith(lines[i], "BOX1,"); ++i) {
      if (lines[i].empty()) continue;
      if (!SplitCsvFields(lines[i], &f)) {
        rd.Fail("unclosed quote");
        return fail(i);
      }
      if (f[0] == "[INFO]") {
        for (std::size_t k = 1; k < f.size(); ++k) {
          std::size_t eq = f[k].find('=');
          std::string key = f[k].substr(0, eq), value = eq == std::string::npos ? "" : f[k].substr(eq + 1);
          long v = 0;
          if (key == "VERSION") model.version = value;
          else if (key == "REVISION" && Reader::Number(value, &v) && v >= 0 && v <= 9999)
            model.revision = static_cast<std::uint32_t>(v);
          else if (key == "STATUS") model.status = value == "E" ? 2 : 1;
          else if (key == "FILENAME") model.fileName = value;
        }
      } else if (f[0] == "[ENV]") {
        for (std::size_t k = 1; k < f.size(); ++k) {
          if (f[k].empty()) continue;
          std::size_t eq = f[k].find('=');
          // The name must have 1 to 100 bytes and the value at most 256, and the net takes no more
          // than 100 entries.
          if (eq == 0 || eq == std::string::npos || eq > 100 || f[k].size() - eq - 1 > 256 ||
              model.environment.size() >= 100) {
            rd.Fail("environment entry " + f[k]);
            return fail(i);
          }
          model.environment.push_back(f[k].substr(0, eq) + " = " + f[k].substr(eq + 1));
        }
      } else if (f[0] == "[EXEC]") {
        if (f.size() < 2 || !StartsWith(f[1], "BOX_NO=") || !Reader::Number(f[1].substr(7), &declared)) {
          rd.Fail("[EXEC] without BOX_NO");
          return fail(i);
        }
      } else {
        rd.Fail("unknown line before the column header");
        return fail(i);
      }
    }
    if (i == lines.size()) {
      rd.Fail("no column header");
      return fail(i);
    }
  }
  ++i;  // the column header
  std::vector<std::pair<int, int>> links;
  bool inLinks = false;
  for (; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (!SplitCsvFields(lines[i], &f)) {
      rd.Fail("unclosed quote");
      return fail(i);
    }
    if (f.size() == 1) {
      inLinks = true;
      if (v300) {
        // Cells come after the links: remember them first.
        std::string t = f[0];
        std::size_t comma = t.find(',');
        long a = 0, b = 0;
        std::string right = comma == std::string::npos ? "" : t.substr(comma + 1);
        // Drops the three characters of a path mark, since only the indexes matter for placing;
        // Link reads the mark in the second pass.
        if (right.size() > 3 && right[right.size() - 1] == ')') right.resize(right.size() - 3);
        if (comma == std::string::npos || !Reader::Number(t.substr(0, comma), &a) || !Reader::Number(right, &b) ||
            a < 0 || b < 0 || a >= model.boxCount() || b >= model.boxCount()) {
          rd.Fail("link " + f[0]);
          return fail(i);
        }
        links.emplace_back(static_cast<int>(a), static_cast<int>(b));
        continue;
      }
      if (!rd.Link(f[0])) return fail(i);
      continue;
    }
    if (inLinks) {
      rd.Fail("box line after the links");
      return fail(i);
    }
    if (model.boxCount() >= model.limits.maxBox) {
      rd.Fail("more than " + std::to_string(model.limits.maxBox) + " boxes");
      return fail(i);
    }
    if (v300) {
      if (f.size() < 25) {
        rd.Fail("box line with " + std::to_string(f.size()) + " fields");
        return fail(i);
      }
      std::vector<std::string> g = rd.From300(f);
      // A free cell for now; Place300 puts it after its predecessors.
      int n = model.boxCount();
      // Numbers the cells row by row, so no two boxes share one and Box's test for an occupied
      // cell passes. With 10 columns, box 12 gets "(1,2)".
      g[2] = "(" + std::to_string(n / model.limits.cols) + "," + std::to_string(n % model.limits.cols) + ")";
      // Connectors are job lines without a kind word there.
      if (g[3].empty()) g[3] = kWordNormal.japanese;
      if (!rd.Box(g, model.boxCount())) return fail(i);
    } else if (!rd.Box(f, model.boxCount())) {
      return fail(i);
    }
  }
  if (v300) {
    rd.Place300(links);
    // Goes through the lines a second time, now that the boxes have their final cells, and skips
    // everything but the links. Working from the lines again keeps the line number at hand for an
    // error.
    for (std::size_t k = 1; k < lines.size(); ++k) {
      if (!SplitCsvFields(lines[k], &f) || f.size() != 1 || f[0].empty()) continue;
      if (!rd.Link(f[0])) return fail(k);
    }
  }
  if (model.boxCount() == 0) {
    rd.Fail("no box");
    return fail(i);
  }
  // Fewer lines than declared are accepted, because the writer counts a dashed box that gets no
  // line; more are an error.
  if (declared >= 0 && declared < model.boxCount()) {
    rd.Fail("more box lines than BOX_NO");
    return fail(i);
  }
  rd.result.ok = true;
  return rd.result;
}

}  // namespace jobnet
