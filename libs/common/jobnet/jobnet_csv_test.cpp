/*
 * Checks the job-net CSV writer and reader against each other and against fixed text. Small models
 * are built in memory and exported through BuildJobNetCsv, then either split into lines and fields
 * for comparison with literal strings or fed to ReadJobNetCsv and compared with the source net.
 * Sample gives a four-box net for exact output, layout differences and damaged input; EveryKind
 * gives a wider net for the round trip. Expected positions rest on the layout: in the marker
 * layouts box lines begin at index 4, in the version 300 layout at index 1.
 */
#include "libs/common/jobnet/jobnet_csv.h"

#include <gtest/gtest.h>

#include "libs/common/jobnet/jobnet_file.h"

namespace jobnet {
namespace {

// The net of the format's worked example: a job, a branch on its end code
// (decimal 0 to 3), a true and a false successor.
JobNetModel Sample() {
  JobNetModel m;
  m.revision = 3;
  // The blanks around the equals sign are dropped on export: the expected line reads
  // WORKDIR=C:\work.
  m.environment.push_back("WORKDIR = C:\\work");
  int a = m.AddBox(0, 0);
  BoxRecord& r = m.at(a).record;
  r.name = "Step1";
  r.exec = "prog1.exe";
  r.para = "-a";
  r.dir = "C:\\work";
  r.que = "Q1";
  r.outFlags = kOutWatch | kOutOverwrite;
  r.outfile = "out1.txt";
  r.codeRadix = 1;
  r.norvForm = 1;
  r.norvLow = "0";
  r.errv = kErrTerminate;
  r.exectype = 1;
  r.endcond = 1;
  int b = m.AddBox(0, 1, kKindBranch | kKindBranchCode);
  BoxRecord& d = m.at(b).record;
  d.name = "Check";
  // For a branch, radix and range end up together in one condition text, here "0 - 3(10進)", while
  // the job columns for radix and normal end stay empty.
  d.codeRadix = 1;
  d.norvForm = 2;
  d.norvLow = "0";
  d.norvHigh = "3";
  int c = m.AddBox(0, 2);
  m.at(c).record.name = "Step2";
  m.at(c).record.exec = "prog2.exe";
  int e = m.AddBox(1, 2);
  m.at(e).record.name = "Step3";
  m.at(e).record.exec = "prog3.exe";
  m.ChangeLink(a, b, kLinkOpAdd | kLinkOpSort, 0);
  m.ChangeLink(b, c, kLinkOpAdd | kLinkOpSort, kLinkBitTrue);
  m.ChangeLink(b, e, kLinkOpAdd | kLinkOpSort, kLinkBitFalse);
  return m;
}

// Needs CR LF after every line, the last one too, since each step skips two characters past the
// match. The final CR LF adds no empty entry: "a\r\nb\r\n" gives two lines.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(JobNetCsvTest, TheWorkedExampleIsWrittenByteForByte) {
  JobNetModel m = Sample();
  CsvWriteResult w = BuildJobNetCsv(m, {600, CsvWording::Japanese, "sample.jnt"});
  // Asserted before the split because LinesOf relies on this ending.
  ASSERT_EQ(w.text.substr(w.text.size() - 2), "\r\n");
  std::vector<std::string> l = LinesOf(w.text);
  // Three marker lines and the column header, then four boxes, then three links; so boxes are l[4]
  // to l[7] and links l[8] to l[10].
  ASSERT_EQ(l.size(), 4u + 4u + 3u);
  EXPECT_EQ(l[0], "[INFO],\"VERSION=R6.00\",\"REVISION=0003\",\"STATUS=E\",\"FILENAME=sample.jnt\"");
  EXPECT_EQ(l[1], "[ENV],\"WORKDIR=C:\\work\"");
  EXPECT_EQ(l[2], "[EXEC],\"BOX_NO=4\"");
  EXPECT_EQ(std::count(l[3].begin(), l[3].end(), ','), 32);
  EXPECT_EQ(l[4],
            "\"0\",\"\",\"(0,0)\",\"通常ｼﾞｮﾌﾞ\",\"Step1\",\"prog1.exe\",\"-a\",\"C:\\work\",\"Q1\",\"有\","
            "\"out1.txt\",\"上書き\",\"\",\"10進\",\"0\",\"他のｼﾞｮﾌﾞの終了を待って終了\",\"\",\"\",\"\",\"\",\"\","
            "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"有\",\"ｻｰﾋﾞｽ\"");
  EXPECT_EQ(l[5],
            "\"1\",\"\",\"(0,1)\",\"条件分岐\",\"Check\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\","
            "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"先行ｼﾞｮﾌﾞの終了ｺｰﾄﾞで指定\",\"0 - 3(10進)\",\"\","
            "\"\",\"無\",\"-----\"");
  EXPECT_EQ(l[8], "\"0,1\"");
  EXPECT_EQ(l[9], "\"1,2(T)\"");
  EXPECT_EQ(l[10], "\"1,3(F)\"");
  EXPECT_EQ(m.revision, 3u) << "the export does not advance the revision";
}

TEST(JobNetCsvTest, HeaderWidthAndVersionFollowTheSetting) {
  JobNetModel m = Sample();
  struct Case {
    int version;
    const char* info;
    long commas;
  };
  // Commas are one fewer than labels: 33, 31 and 29 labels give 32, 30 and 28. Version 400 stands
  // for any unlisted number and must come out as R3.00.
  const Case kCases[] = {{600, "R6.00", 32}, {500, "R5.00", 30}, {400, "R3.00", 28}};
  for (const Case& c : kCases) {
    std::vector<std::string> l = LinesOf(BuildJobNetCsv(m, {c.version, CsvWording::Japanese, "x.jnt"}).text);
    EXPECT_NE(l[0].find(c.info), std::string::npos) << c.version;
    EXPECT_EQ(std::count(l[3].begin(), l[3].end(), ','), c.commas) << c.version;
  }
  // No marker line comes before the header in this layout, so the header must start at offset 0.
  std::string v300 = BuildJobNetCsv(m, {300, CsvWording::Japanese, ""}).text;
  EXPECT_EQ(v300.rfind("BOX1,BOX2,ｼﾞｮﾌﾞ種別,", 0), 0u);
}

// Every kind of box, a recovery job, quotes in texts, both file branches
// and a parameter branch, connectors: exported and read back in each
// wording, the net is the same.
JobNetModel EveryKind() {
  JobNetModel m;
  m.revision = 7;
  m.environment.push_back("MODE = night run");
  int job = m.AddBox(0, 0);
  BoxRecord& j = m.at(job).record;
  j.name = "say \"hi\"";
  j.exec = "run.bat";
  j.para = "a,b";
  j.outFlags = kOutWatch | kOutAppend;
  j.outfile = "o.log";
  j.maxtimecode = 1;
  // The minutes survive the round trip only because maxtimecode is switched on; the CSV does not
  // carry them for a box whose time-out is off.
  j.maxtime = 90;
  j.endcond = 1;
  j.norvForm = 2;
  j.norvLow = "0";
  j.norvHigh = "1F";
  j.errv = kErrAllKillRec;
  j.kind = kKindRecoveryRun | kKindRecoveryDefined;
  j.exectype = 2;
  j.icon_id = 3;
  j.iconfilename = "icons.ico";
  BoxExtension& e = j.Extension();
  e.rec_name = "fix";
  e.rec_exec = "fix.bat";
  e.rec_outFlags = kOutWatch | kOutOverwrite;
  e.rec_exectype = 1;
  int send = m.AddBox(1, 0, kKindEventSend);
  m.at(send).record.name = "send";
  m.at(send).record.exec = "tvevsend";
  int recv = m.AddBox(2, 0, kKindEventReceive);
  m.at(recv).record.name = "recv";
  m.at(recv).record.exec = "tvevwait";
  int env = m.AddBox(0, 1, kKindBranch | kKindBranchParam);
  m.at(env).record.name = "env";
  m.at(env).record.para = "$MODE$";
  m.at(env).record.dir = "on";
  m.at(env).record.que = "=";
  int file = m.AddBox(1, 1, kKindBranch | kKindBranchFile);
  m.at(file).record.name = "file";
  m.at(file).record.exec = "C:\\flag";
  // One file branch has this flag set and the next leaves outFlags at its default, so both forms
  // go through the round trip.
  m.at(file).record.outFlags = 1;
  int file0 = m.AddBox(2, 1, kKindBranch | kKindBranchFile);
  m.at(file0).record.name = "file0";
  m.at(file0).record.exec = "C:\\flag0";
  int from = m.AddBox(0, 2, kKindFrom);
  // The 600 layout writes a FROM box's name column empty and keeps exec, so name and exec hold the
  // same text here; a differing name would not be found in its column on reading.
  m.at(from).record.exec = m.at(from).record.name = "1";
  int to = m.AddBox(3, 0, kKindTo);
  m.at(to).record.exec = m.at(to).record.name = "1";
  m.ChangeLink(job, env, kLinkOpAdd | kLinkOpSort, 0);
  m.ChangeLink(env, from, kLinkOpAdd | kLinkOpSort, kLinkBitTrue);
  m.ChangeLink(send, file, kLinkOpAdd | kLinkOpSort, 0);
  m.ChangeLink(recv, file0, kLinkOpAdd | kLinkOpSort, 0);
  return m;
}

TEST(JobNetCsvTest, AnExportedNetReadsBackTheSameInEveryWording) {
  JobNetModel m = EveryKind();
  // The nets are compared as job-net file text, written with the same options both times, so a
  // difference can come only from the model. What that file does not hold is not compared.
  std::string jnt = WriteJobNetText(m, ToolWriteOptions("n.jnt"));
  for (CsvWording w : {CsvWording::Japanese, CsvWording::English, CsvWording::Digits}) {
    std::string csv = BuildJobNetCsv(m, {600, w, "n.jnt"}).text;
    ASSERT_TRUE(IsJobNetCsv(csv));
    JobNetModel back;
    CsvReadResult r = ReadJobNetCsv(csv, back);
    ASSERT_TRUE(r.ok) << static_cast<int>(w) << ": line " << r.line << ": " << r.problem;
    EXPECT_EQ(back.revision, 7u);
    EXPECT_EQ(WriteJobNetText(back, ToolWriteOptions("n.jnt")), jnt) << static_cast<int>(w);
  }
}

TEST(JobNetCsvTest, BadInputNamesItsLineAndLeavesNoBoxes) {
  std::string good = BuildJobNetCsv(Sample(), {600, CsvWording::Japanese, ""}).text;
  struct Case {
    const char* what;
    std::string text;
  };
  std::string badKind = good;
  // Just the first match is replaced, and the length is taken in bytes from the same literal, so
  // the fields around it stay intact.
  badKind.replace(badKind.find("条件分岐"), std::string("条件分岐").size(), "???");
  // Well formed, but the net has only boxes 0 to 3, so index 9 names none.
  std::string badLink = good + "\"0,9\"\r\n";
  std::string offGrid = good;
  offGrid.replace(offGrid.find("(0,2)"), 5, "(0,99)");
  std::string unclosed = good;
  // One extra quote leaves an odd number on that line, so some field cannot close.
  unclosed.insert(unclosed.find("\"Step2\""), "\"");
  const Case kCases[] = {{"kind", badKind},
                         {"link", badLink},
                         {"off grid", offGrid},
                         {"quote", unclosed},
                         {"no header", "[INFO],\"VERSION=R6.00\"\r\n"}};
  for (const Case& c : kCases) {
    JobNetModel back;
    CsvReadResult r = ReadJobNetCsv(c.text, back);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_GT(r.line, 0) << c.what;
    EXPECT_FALSE(r.problem.empty()) << c.what;
    // In the link case four good box lines come before the fault, so a zero count here means a
    // late failure must not leave earlier boxes in the model.
    EXPECT_EQ(back.boxCount(), 0) << c.what;
  }
}

TEST(JobNetCsvTest, AVersion300ExportReadsBackWithItsLinks) {
  JobNetModel m = Sample();
  std::string csv = BuildJobNetCsv(m, {300, CsvWording::Japanese, ""}).text;
  JobNetModel back;
  CsvReadResult r = ReadJobNetCsv(csv, back);
  ASSERT_TRUE(r.ok) << r.line << ": " << r.problem;
  ASSERT_EQ(back.boxCount(), 4);
  // The true link must read back as 0x12 and the false one as 0x14, so the branch sides survive
  // the old layout as well.
  EXPECT_EQ(back.GetLinkKind(1, 2), 0x10 | 0x02);
  EXPECT_EQ(back.GetLinkKind(1, 3), 0x10 | 0x04);
  // This layout stores no cells, so only the order is checked: a successor must land in a later
  // column than its predecessor.
  EXPECT_LT(back.at(0).layout.column, back.at(1).layout.column);
}

}  // namespace
}  // namespace jobnet

namespace jobnet {
namespace {

std::vector<std::string> FieldsOf(const std::string& line) {
  std::vector<std::string> f;
  // EXPECT is used because gtest's ASSERT macros work only in functions returning void.
  EXPECT_TRUE(SplitCsvFields(line, &f)) << line;
  return f;
}

// The box lines at their edges: recovery fields only with the extension,
// connector lines per layout, quotes, end-code texts, the old layout's
// output mode, trailing dashed boxes and false links.
TEST(JobNetCsvTest, BoxLineEdgesPerLayout) {
  {
    JobNetModel m;
    m.environment.push_back("Q = say \"x\"");
    int a = m.AddBox(0, 0);
    m.at(a).record.name = "A\"B";
    m.at(a).record.kind = kKindRecoveryRun | kKindRecoveryDefined;
    int b = m.AddBox(1, 0);
    m.at(b).record.name = "b";
    m.at(b).record.kind = kKindRecoveryRun | kKindRecoveryDefined;
    // Both boxes carry the same recovery flags; calling Extension() on this one alone makes the
    // difference between 32 and 33 fields.
    m.at(b).record.Extension().rec_name = "r";
    std::string csv = BuildJobNetCsv(m, {600, CsvWording::Japanese, ""}).text;
    std::vector<std::string> l = LinesOf(csv);
    // Quotes inside an [ENV] entry are written single, whereas the box name below has them
    // doubled.
    EXPECT_EQ(l[1], "[ENV],\"Q=say \"x\"\"");
    EXPECT_NE(l[4].find("\"A\"\"B\""), std::string::npos) << l[4];
    EXPECT_EQ(FieldsOf(l[4]).size(), 32u) << "no extension: no recovery fields";
    EXPECT_EQ(FieldsOf(l[5]).size(), 33u) << "extension: its start method too";
    EXPECT_EQ(FieldsOf(l[5])[16], "r");
  }
  {
    JobNetModel m;
    int from = m.AddBox(0, 0, kKindFrom);
    m.at(from).record.exec = "1";
    m.at(from).record.name = "named";
    for (int v : {600, 500, 400, 300}) {
      std::vector<std::string> l = LinesOf(BuildJobNetCsv(m, {v, CsvWording::Japanese, ""}).text);
      // The box is at index 4 even though this net has no environment entries, so the [ENV] line
      // is written regardless.
      std::vector<std::string> f = FieldsOf(l[v == 300 ? 1 : 4]);
      if (v == 300) {
        EXPECT_EQ(f[2], "") << v;
        // Without the cell column the name moves from field 4 to field 3.
        EXPECT_EQ(f[3], "named") << v;
      } else {
        EXPECT_EQ(f[3], "結合子FROM") << v;
        EXPECT_EQ(f[4], v == 400 ? "named" : "") << v;
        EXPECT_EQ(f[5], "1") << v;
      }
    }
  }
  {
    JobNetModel m;
    int j = m.AddBox(0, 0);
    m.at(j).record.norvForm = 1;
    m.at(j).record.norvLow = "5";
    m.at(j).record.outFlags = kOutOverwrite;
    int d = m.AddBox(0, 1, kKindBranch | kKindBranchCode);
    m.at(d).record.norvForm = 1;
    m.at(d).record.norvLow = "5";
    std::vector<std::string> l = LinesOf(BuildJobNetCsv(m, {600, CsvWording::Japanese, ""}).text);
    EXPECT_EQ(FieldsOf(l[4])[14], "5");
    EXPECT_EQ(FieldsOf(l[4])[11], "上書き");
    // Form 1 has a lower bound alone, so the text stops after the dash; form 2 in the worked
    // example gave "0 - 3". The radix was left at its default, which prints as 16進.
    EXPECT_EQ(FieldsOf(l[5])[27], "5 - (16進)");
    std::vector<std::string> o = LinesOf(BuildJobNetCsv(m, {300, CsvWording::Japanese, ""}).text);
    EXPECT_EQ(FieldsOf(o[1])[9], "") << "no watch flag: no output mode";
  }
  {
    JobNetModel m;
    // Row i % 3, column i / 3 * 2: box 4 lands in (1,2) and box 12 in (0,8), so no two boxes share
    // a cell.
    for (int i = 0; i < 13; ++i) m.AddBox(i % 3, i / 3 * 2);
    m.ChangeLink(4, 12, kLinkOpAdd | kLinkOpSort, kLinkBitFalse);
    m.at(11).layout.state |= kStateDashed;
    m.at(12).layout.state |= kStateDashed;
    CsvWriteResult r = BuildJobNetCsv(m, {600, CsvWording::Japanese, ""});
    EXPECT_NE(r.text.find("[EXEC],\"BOX_NO=12\"\r\n"), std::string::npos);
    // With the last two boxes dashed, the 600 layout writes 11 box lines and the 300 layout 12.
    EXPECT_EQ(r.boxesWritten, 11);
    CsvWriteResult o = BuildJobNetCsv(m, {300, CsvWording::Japanese, ""});
    EXPECT_EQ(o.boxesWritten, 12);
    m.at(12).layout.state &= ~kStateDashed;
    // Box 11 is still dashed, yet the link keeps index 12: indexes are not closed up. The CR LF on
    // both sides makes the match a whole line.
    EXPECT_NE(BuildJobNetCsv(m, {600, CsvWording::Japanese, ""}).text.find("\r\n\"4,12(F)\"\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace jobnet
