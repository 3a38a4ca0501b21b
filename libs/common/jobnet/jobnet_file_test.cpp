/*
 * Checks the job-net reader and writer with texts built in memory, comparing the resulting model,
 * the written bytes or the reported refusal. Lines and Header assemble small texts, while kSample
 * is in the writer's own form and so serves both as input and as expected output. A text goes
 * through ReadJobNetText into a JobNetModel, and in the round-trip tests through WriteJobNetText
 * back to text. Two tables run their rows under the designer's and the command's options, because
 * the two do not accept the same files. The file replacement test works on real files in a
 * temporary folder. Each test builds its own models, so the tests can run in any order.
 */
#include "libs/common/jobnet/jobnet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace jobnet {
namespace {

// Ends each entry with CR LF, the last one included, so an empty entry becomes an empty line and
// results can be joined with + and no separator. A text that must lack a line end, or hold a stray
// byte, is appended by hand in the tables below.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (auto l : lines) {
    s.append(l);
    s.append("\r\n");
  }
  return s;
}

// Returns a valid [NET_INFORMATION] section and the empty line after it, so callers add the next
// section directly. Just the version varies. The revision is 3 in each text built from it, which
// lets the damaged-file test tell an untouched model (77) from an overwritten one.
std::string Header(const char* version = "R6.00") {
  // The list holds string_views, one of them into a temporary std::string. The temporary lives
  // until the end of this full expression, and Lines has copied its bytes by then.
  return Lines({"[NET_INFORMATION]", std::string("  VERSION = ") + version, "  REVISION = 0003", "  STATUS = E",
                "  FILENAME = sample.jnt", ""});
}

// The written form of a job, a code branch deciding on it and a job on its
// true path: the writer's exact output.
const std::string kSample = Lines({
    "[NET_INFORMATION]",
    "  VERSION = R6.00",
    "  REVISION = 0003",
    "  STATUS = E",
    "  FILENAME = sample.jnt",
    "",
    "[NET_ENVIRONMENT]",
    "  WORKDIR = C:\\work",
    "  PAD = two trailing  ",
    "",
    "[EXECUTION]",
    "  BOX_NO = 3",
    "",
    "  #BOX = 1",
    "    form = #NORMAL",
    "    name = first",
    "    exec = step1.bat",
    "    outfilecode = #OUTFILE_NONSET",
    "    outfiletype = #OUTFILE_SYSTEM_OVERWRITE",
    "    maxtimecode = #MAXTIME_NONSET",
    "    maxtime = 0",
    "    exectype = 0",
    "    endcond = #ALLRIGHT",
    "    code = 16",
    "    errv = #CONTINUE",
    "    adr = 0,0",
    "    ref = 2",
    "",
    "  #BOX = 2",
    "    form = #DIVERGE",
    "    name = check",
    "    #DIV = 1",
    "    div_kind = #DIVKIND_CODE",
    "    div_code = 10",
    "    div_norv = 00000000",
    "    adr = 0,1",
    "    cond = 1",
    "    ref = 3(T)",
    "",
    "  #BOX = 3",
    "    form = #NORMAL",
    "    name = ジョブ三",
    "    exec = C:\\bin\\表.bat",
    "    para = -x 1",
    "    dir = C:\\bin",
    "    que = Q1",
    "    outfilecode = #OUTFILE_SET",
    "    outfiletype = #OUTFILE_USER_APPEND",
    "    outfile = C:\\out.txt",
    "    maxtimecode = #MAXTIME_SET",
    "    maxtime = 90",
    "    exectype = 2",
    "    endcond = #CONDEND",
    "    code = 10",
    "    norv = 0000000a - 00000014",
    "    errv = #TERMINATE_REC",
    "    rec_name = fix",
    "    rec_exec = fix.bat",
    "    rec_para = now",
    "    rec_outfilecode = #OUTFILE_NONSET",
    "    rec_outfiletype = #OUTFILE_SYSTEM_OVERWRITE",
    "    rec_maxtimecode = #MAXTIME_NONSET",
    "    rec_maxtime = 0",
    "    rec_exectype = 0",
    "    adr = 0,2",
    "    cond = 2(T)",
    "",
});

// Compares model fields with the text of kSample. Boxes and links count from 0 in the model and
// from 1 in the file: "#BOX = 2" is at(1), and "ref = 3(T)" is stored as index 2 with the
// kLinkTrue bit.
TEST(JobNetFile, SampleReadsIntoTheModel) {
  JobNetModel m;
  ReadResult r = ReadJobNetText(kSample, DesignerReadOptions(), m);
  // ASSERT stops the test here, since the at() calls further down need the three boxes. The fault
  // is cast because an enum class has no stream output of its own.
  ASSERT_TRUE(r.failure.ok()) << static_cast<int>(r.failure.fault) << " " << r.failure.key;
  EXPECT_EQ(m.revision, 3u);
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.version, "R6.00");
  ASSERT_EQ(m.environment.size(), 2u);
  EXPECT_EQ(m.environment[0], "WORKDIR = C:\\work");
  EXPECT_EQ(m.environment[1], "PAD = two trailing  ") << "a value keeps its trailing blanks";
  ASSERT_EQ(m.boxCount(), 3);
  const BoxRecord& branch = m.at(1).record;
  EXPECT_EQ(branch.kind, kKindBranch | kKindBranchCode);
  EXPECT_EQ(branch.codeRadix, 1);
  // The file holds "div_norv = 00000000", eight hexadecimal digits, and the model keeps the number
  // as short text without leading zeros.
  EXPECT_EQ(branch.norvLow, "0");
  ASSERT_EQ(branch.ref.size(), 1u);
  EXPECT_EQ(branch.ref[0], kLinkTrue | 2u);
  // The same link seen from its other end: box 3 says "cond = 2(T)", so index 1 is stored with the
  // same mark as in the branch's ref.
  EXPECT_EQ(m.at(2).record.cond[0], kLinkTrue | 1u);
  const BoxRecord& job = m.at(2).record;
  EXPECT_EQ(job.name, "ジョブ三");
  // The box has "code = 10", so the model holds decimal text although the file holds hexadecimal:
  // 0000000a becomes "10" and 00000014 becomes "20". The two ends joined by " - " give norvForm 2.
  EXPECT_EQ(job.norvLow, "10");
  EXPECT_EQ(job.norvHigh, "20");
  EXPECT_EQ(job.norvForm, 2);
  EXPECT_EQ(job.outFlags, kOutWatch | kOutAppend);
  EXPECT_EQ(job.errv, kErrTerminateRec);
  // The whole mask is compared, so "#NORMAL" must add no bit of its own. The two recovery bits are
  // all that this box's form, errv and rec_ lines may leave here.
  EXPECT_EQ(job.kind, kKindRecoveryRun | kKindRecoveryDefined);
  ASSERT_TRUE(job.extension);
  EXPECT_EQ(job.extension->rec_exec, "fix.bat");
  // At R6 "adr = 0,2" is row first, then column.
  EXPECT_EQ(m.at(2).layout.row, 0);
  EXPECT_EQ(m.at(2).layout.column, 2);
}

// Reads and writes with the options of the same caller, once for the designer and once for the
// command. A change to the writer's key order, blanks or defaults shows up here and needs the same
// change in kSample.
TEST(JobNetFile, WrittenTextReadsBackByteForByte) {
  for (bool designer : {true, false}) {
    JobNetModel m;
    ReadOptions ro = designer ? DesignerReadOptions() : ToolReadOptions();
    ASSERT_TRUE(ReadJobNetText(kSample, ro, m).failure.ok());
    WriteOptions wo = designer ? DesignerWriteOptions("sample.jnt") : ToolWriteOptions("sample.jnt");
    // With the designer's raise left on, REVISION would come out as 0004 and differ from the
    // sample's 0003.
    wo.raiseRevision = false;
    // STATUS is worked out anew on each write, so this also requires the sample net to count as
    // complete under both callers' rules. Otherwise the line would change from E to C.
    EXPECT_EQ(WriteJobNetText(m, wo), kSample) << (designer ? "designer" : "tool");
  }
}

TEST(JobNetFile, DesignerSaveRaisesRevisionAndSetsStatus) {
  JobNetModel m;
  ASSERT_TRUE(ReadJobNetText(kSample, DesignerReadOptions(), m).failure.ok());
  std::string text = WriteJobNetText(m, DesignerWriteOptions("sample.jnt"));
  EXPECT_NE(text.find("  REVISION = 0004\r\n"), std::string::npos);
  // The writer changes the model as well as the text, so a second save without reading again goes
  // on from 4, not from 3.
  EXPECT_EQ(m.revision, 4u);
  // REVISION has four digits, so 9999 is the highest value that fits. The writer must keep it
  // there and not go on to 10000, which the reader would refuse for its length.
  m.revision = 9999;
  text = WriteJobNetText(m, DesignerWriteOptions("sample.jnt"));
  EXPECT_NE(text.find("  REVISION = 9999\r\n"), std::string::npos);
  // One box without a name is enough to make the net incomplete: the text then says C and the
  // model's status goes from 2 to 1.
  m.at(0).record.name.clear();
  text = WriteJobNetText(m, DesignerWriteOptions("x.jnt"));
  EXPECT_NE(text.find("  STATUS = C\r\n"), std::string::npos);
  EXPECT_EQ(m.status, 1);
}

TEST(JobNetFile, EveryLevelReads) {
  struct Case {
    const char* version;
    std::string boxes;
    bool ok;
  };
  // Box 2 has a cond line but box 1 has no ref line, so the link is given from one end only. Its
  // "adr = 1,0" is column 1, row 0 at this level, which puts box 2 to the right of its predecessor
  // as the link check demands.
  const std::string r1 = Lines({"  BOX_NO = 2", "  #BOX = 1", "    exec = C:\\bin\\job1.exe", "    adr = 0,0",
                                "  #BOX = 2", "    exec = job2.exe", "    norv = -1 - 5", "    errv = #TERMINATE",
                                "    col = 1", "    adr = 1,0", "    cond = 1"});
  const std::string r2 =
      Lines({"  BOX_NO = 2", "  #BOX = 1", "    form = #EVENTSEND", "    name = a", "    exec = a.exe",
             "    rec_name = r", "    adr = 0,0", "    ref = 2", "  #BOX = 2", "    exec = b.exe", "    adr = 0,1"});
  // A connector pair: #FROM and #TO belong together through the same number in exec, here 1. The
  // text uses forms and an icon key that R3 does not accept, which the last table row relies on.
  const std::string r5 =
      Lines({"  BOX_NO = 2", "  #BOX = 1", "    form = #FROM", "    exec = 1", "    adr = 0,1", "  #BOX = 2",
             "    form = #TO", "    exec = 1", "    iconfilename = x.ico", "    adr = 1,0"});
  // The same body is read under several versions, so the VERSION line alone decides the outcome.
  // r2 passes as R2.00 and R3.00 and fails as R4.00, a level that does not exist for the reader.
  // "r6.00" shows that the letter may be small.
  const Case kCases[] = {
      {"R1.00", r1, true}, {"R2.00", r2, true},  {"R3.00", r2, true},  {"R5.00", r5, true},
      {"r6.00", r5, true}, {"R4.00", r2, false}, {"R3.00", r5, false},
  };
  for (const auto& c : kCases) {
    JobNetModel m;
    std::string text = Header(c.version) + "[EXECUTION]\r\n" + c.boxes;
    ReadResult r = ReadJobNetText(text, DesignerReadOptions(), m);
    EXPECT_EQ(r.failure.ok(), c.ok) << c.version << " " << static_cast<int>(r.failure.fault);
  }
  // R1: name and folder come from exec, adr is column then row, cond gives
  // the predecessors; written back as R6 with row first.
  JobNetModel m;
  ASSERT_TRUE(ReadJobNetText(Header("R1.00") + "[EXECUTION]\r\n" + r1, DesignerReadOptions(), m).failure.ok());
  EXPECT_EQ(m.at(0).record.name, "job1");
  EXPECT_EQ(m.at(0).record.dir, "C:\\bin");
  EXPECT_EQ(m.at(1).layout.column, 1);
  // The R1 text has no endcond line, yet the model must have it set. The designer's writer puts
  // out norv only with endcond set, so without this the end codes would be lost on a save.
  EXPECT_EQ(m.at(1).record.endcond, 1);
  EXPECT_EQ(m.at(1).record.norvLow, "-1");
  // Box 1 has no ref line, so this entry must have been filled in from "cond = 1" of box 2. The
  // reader completes a link at both ends.
  ASSERT_EQ(m.at(0).record.ref.size(), 1u);
  std::string out = WriteJobNetText(m, ToolWriteOptions("sample.jnt"));
  EXPECT_NE(out.find("    adr = 0,1\r\n    cond = 1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    norv = -1 - 5\r\n"), std::string::npos) << "a hexadecimal box's values as read\n" << out;
  // Later levels read no minus sign; the rest of the round trip with an end
  // code they read.
  m.at(1).record.norvLow = "1";
  out = WriteJobNetText(m, ToolWriteOptions("sample.jnt"));
  JobNetModel again;
  ReadResult back = ReadJobNetText(out, ToolReadOptions(), again);
  ASSERT_TRUE(back.failure.ok()) << static_cast<int>(back.failure.fault) << " " << back.failure.key << "\n" << out;
  // Compares a second write with the first, so nothing may be lost or changed by reading. It also
  // holds the command's options to keeping the revision: a raise would make the two texts differ.
  EXPECT_EQ(WriteJobNetText(again, ToolWriteOptions("sample.jnt")), out);
}

// The FROM box has no ref line in the input. The writer has to find the TO box with the same
// connector number, 4, and write that box's number: index 2 becomes "ref = 3".
TEST(JobNetFile, FromConnectorNamesItsToAndReadsBack) {
  std::string text = Header() + Lines({"[EXECUTION]", "  BOX_NO = 3", "  #BOX = 1", "    form = #NORMAL",
                                       "    name = a", "    exec = a", "    adr = 0,0", "    ref = 2", "  #BOX = 2",
                                       "    form = #FROM", "    exec = 4", "    adr = 0,1", "  #BOX = 3",
                                       "    form = #TO", "    exec = 4", "    adr = 1,0"});
  JobNetModel m;
  ASSERT_TRUE(ReadJobNetText(text, DesignerReadOptions(), m).failure.ok());
  std::string out = WriteJobNetText(m, DesignerWriteOptions("n.jnt"));
  EXPECT_NE(out.find("    form = #FROM\r\n    exec = 4\r\n    adr = 0,1\r\n    ref = 3\r\n"), std::string::npos) << out;
  JobNetModel again;
  // The TO box stands in column 0 and the FROM box in column 1. Taken as an ordinary link, the
  // written "ref = 3" would lead to an earlier column and be refused, so the read succeeds only if
  // the line is skipped.
  ASSERT_TRUE(ReadJobNetText(out, DesignerReadOptions(), again).failure.ok());
  EXPECT_TRUE(again.at(1).record.ref.empty()) << "a FROM box's ref line is ignored";
}

TEST(JobNetFile, LastLineWithoutLineEndAndCtrlZ) {
  std::string base = kSample.substr(0, kSample.size() - 4);  // without the final empty line's CR LF pair
  for (const std::string& text : {base, base + "\x1A"
                                               "garbage"}) {
    JobNetModel m;
    ASSERT_TRUE(ReadJobNetText(text, DesignerReadOptions(), m).failure.ok());
    EXPECT_EQ(m.boxCount(), 3);
    // Box 3's cond is the unended last line, and box 2's "ref = 3(T)" names the same link. It must
    // come out once, and the Ctrl-Z and the text after it must not become part of the value.
    EXPECT_EQ(m.at(2).record.cond.size(), 1u);
  }
}

// Row 25 lies outside the designer's default grid, so box 1 is deleted after reading. This is a
// success with droppedOffGrid set, not a failure, and callers have to look at the flag to learn
// that boxes are gone.
TEST(JobNetFile, BoxOffTheGridIsDroppedAndLinksRenumbered) {
  std::string text =
      Header() + Lines({"[EXECUTION]", "  BOX_NO = 3", "  #BOX = 1", "    name = a", "    exec = a", "    adr = 25,0",
                        "    ref = 3", "  #BOX = 2", "    name = b", "    exec = b", "    adr = 0,0", "    ref = 3",
                        "  #BOX = 3", "    name = c", "    exec = c", "    adr = 0,1"});
  JobNetModel m;
  ReadResult r = ReadJobNetText(text, DesignerReadOptions(), m);
  ASSERT_TRUE(r.failure.ok());
  EXPECT_TRUE(r.droppedOffGrid);
  ASSERT_EQ(m.boxCount(), 2);
  EXPECT_EQ(m.at(0).record.name, "b");
  ASSERT_EQ(m.at(0).record.ref.size(), 1u);
  // Box c was number 3, index 2. With box a deleted it moves to index 1, and b's ref must follow;
  // a stale 2 would point beyond the two boxes left.
  EXPECT_EQ(m.at(0).record.ref[0], 1u);
  ASSERT_EQ(m.at(1).record.cond.size(), 1u);
  // No cond line is in the text. Both a and b named c as successor, but a's end of the link went
  // with its box, so b at its new index 0 is the one predecessor.
  EXPECT_EQ(m.at(1).record.cond[0], 0u);
  // The command's grid is larger: the same file keeps all three.
  JobNetModel tool;
  // The command allows 40 rows, so row 25 is on its grid.
  ASSERT_TRUE(ReadJobNetText(text, ToolReadOptions(), tool).failure.ok());
  EXPECT_EQ(tool.boxCount(), 3);
}

TEST(JobNetFile, EnvironmentRedefinitionReplaces) {
  // The two names differ in case alone and count as one variable. The later line wins with its own
  // spelling, and the list must not grow. "BOX_NO = 0" shows that a net without boxes can be read.
  std::string text = Header() + Lines({"[NET_ENVIRONMENT]", "  ab = 1", "  AB = 2", "[EXECUTION]", "  BOX_NO = 0"});
  JobNetModel m;
  ASSERT_TRUE(ReadJobNetText(text, ToolReadOptions(), m).failure.ok());
  ASSERT_EQ(m.environment.size(), 1u);
  EXPECT_EQ(m.environment[0], "AB = 2");
}

// Damaged files: each reader's own error, never a crash, the model left
// as it was.
TEST(JobNetFile, DamagedFilesGiveEachCallersError) {
  const std::string exec = "[EXECUTION]\r\n";
  // A complete net of one box. Rows append further key lines, which still belong to box 1. Under
  // R1.00 its name line is itself the unknown key that the last row expects.
  const std::string box1 = Lines({"  BOX_NO = 1", "  #BOX = 1", "    name = a", "    exec = a", "    adr = 0,0"});
  struct Case {
    const char* what;
    std::string text;
    std::vector<int> designer;
    // 0 marks a text that the command reads without error while the designer refuses it; the
    // exectype rows use it.
    int tool;
  };
  // The first refusal ends the reading, so a row needs valid text up to the line it tests. "marks
  // at R2" names boxes 3 and 4, which do not exist, and still gets 1042 and not 1073, because
  // links are checked only after the last line. The NUL row passes the length 15 (12 characters,
  // the NUL, CR LF); without it the string would end at the NUL.
  const std::vector<Case> kCases = {
      {"empty file", "", {51}, 2011},
      {"key line first", Lines({"VERSION = R6.00"}), {51}, 1070},
      {"NUL byte", Header() + exec + std::string("  BOX_NO = 1\0\r\n", 15), {51}, 2011},
      {"lone CR", Header() + exec + "  BOX_NO = 1\r  #BOX = 1\r\n", {51}, 2011},
      {"bad lead byte", Header() + exec + "  BOX_NO = \x81\r\n", {51}, 2011},
      {"line without end", Header() + exec + std::string(64000, 'x'), {51}, 2011},
      {"key over 999", Header() + exec + std::string(1000, 'k') + " = 1\r\n", {51}, 2009},
      {"value over 999", Header() + exec + "  BOX_NO = " + std::string(1000, '1') + "\r\n", {51}, 2010},
      {"line without =", Header() + exec + Lines({"  BOX_NO = 1", "  #BOX = 1", "    exec"}), {53, 51}, 1019},
      {"version R4", Header("R4.00") + exec + box1, {55, 51}, 1007},
      {"revision too long", Lines({"[NET_INFORMATION]", "  REVISION = 12345"}), {55, 51}, 1009},
      {"repeated header key", Lines({"[NET_INFORMATION]", "  STATUS = C", "  STATUS = E"}), {55, 51}, 1011},
      {"environment before FILENAME",
       Lines({"[NET_INFORMATION]", "  VERSION = R6.00", "  REVISION = 1", "  STATUS = E", "[NET_ENVIRONMENT]"}),
       {55, 51},
       1002},
      {"environment after execution", Header() + exec + box1 + "[NET_ENVIRONMENT]\r\n", {53, 51}, 1002},
      {"missing execution", Header(), {51}, 1003},
      {"unknown section", Header() + "[OTHER]\r\n", {55, 51}, 1004},
      {"name over 32",
       Header() + exec + Lines({"  BOX_NO = 1", "  #BOX = 1", "    name = " + std::string(33, 'n')}),
       {53, 51},
       1048},
      {"exec over 255",
       Header() + exec + Lines({"  BOX_NO = 1", "  #BOX = 1", "    exec = " + std::string(257, 'e')}),
       {53, 51},
       1028},
      {"que over 15",
       Header() + exec + Lines({"  BOX_NO = 1", "  #BOX = 1", "    que = " + std::string(16, 'q')}),
       {53, 51},
       1052},
      {"box count above BOX_NO", Header() + exec + box1 + Lines({"  #BOX = 2", "    adr = 0,1"}), {53, 51}, 1026},
      {"box missing", Header() + exec + Lines({"  BOX_NO = 2", "  #BOX = 1", "    adr = 0,0"}), {51}, 1071},
      {"box without adr", Header() + exec + Lines({"  BOX_NO = 2", "  #BOX = 1", "  #BOX = 2"}), {53, 51}, 1027},
      {"two boxes one cell",
       Header() + exec + Lines({"  BOX_NO = 2", "  #BOX = 1", "    adr = 0,0", "  #BOX = 2", "    adr = 0,0"}),
       {51},
       1072},
      {"link to a missing box", Header() + exec + box1 + "    ref = 5\r\n", {51}, 1073},
      {"successor in the same column",
       Header() + exec +
           Lines({"  BOX_NO = 2", "  #BOX = 1", "    adr = 0,0", "    ref = 2", "  #BOX = 2", "    adr = 1,0"}),
       {51},
       1075},
      {"marks at R2", Header("R2.00") + exec + box1 + "    ref = 3(T),4(F)\r\n", {53, 51}, 1042},
      {"form of a later level", Header("R2.00") + exec + box1 + "    form = #DIVERGE\r\n", {53, 51}, 1046},
      {"duplicate key", Header() + exec + box1 + "    exec = b\r\n", {53, 51}, 1029},
      // code and div_code set one code base: either after the other is a
      // second definition of it, for both readers.
      {"code and div_code", Header() + exec + box1 + "    code = 10\r\n    div_code = 16\r\n", {53, 51}, 1081},
      {"div_code and code", Header() + exec + box1 + "    div_code = 16\r\n    code = 10\r\n", {53, 51}, 1057},
      {"bad norv", Header() + exec + box1 + "    endcond = #CONDEND\r\n    norv = 1-x\r\n", {53, 51}, 1034},
      {"negative adr", Header() + exec + Lines({"  BOX_NO = 1", "  #BOX = 1", "    adr = -1,0"}), {53, 51}, 1040},
      {"exectype 3 at R6", Header() + exec + box1 + "    exectype = 3\r\n", {53, 51}, 0},
      {"exectype at R2", Header("R2.00") + exec + box1 + "    exectype = 1\r\n    rec_exectype = x\r\n", {53, 51}, 0},
      {"rec_exectype at R1",
       Header("R1.00") + exec +
           Lines({"  BOX_NO = 1", "  #BOX = 1", "    exec = a", "    rec_exectype = 1", "    adr = 0,0"}),
       {53, 51},
       0},
      {"div_env without blanks", Header() + exec + box1 + "    div_env = A=B\r\n", {53, 51}, 1078},
      {"BOX_NO above the limit", Header() + exec + "  BOX_NO = 257\r\n", {53, 51}, 1022},
      {"key before BOX_NO", Header() + exec + "    exec = a\r\n", {53, 51}, 1029},
      {"unknown key", Header() + exec + box1 + "    color = red\r\n", {53, 51}, 1068},
      {"R1 unknown key", Header("R1.00") + exec + box1, {53, 51}, 1045},
  };
  for (const auto& c : kCases) {
    for (bool designer : {true, false}) {
      JobNetModel m;
      m.AddBox(3, 3);
      // Many rows hold one box themselves, so the box count alone could not show an overwritten
      // model. The value 77 differs from the revisions in the texts and settles it.
      m.revision = 77;
      ReadResult r = ReadJobNetText(c.text, designer ? DesignerReadOptions() : ToolReadOptions(), m);
      if (designer) {
        EXPECT_EQ(DesignerMessagesFor(r.failure), c.designer) << c.what;
      } else if (c.tool == 0) {
        EXPECT_TRUE(r.failure.ok()) << c.what << ": the command reads exectype unchecked";
        // The text was accepted and has replaced the model, so the checks for an untouched model
        // do not apply.
        continue;
      } else {
        EXPECT_EQ(ToolErrorFor(r.failure), c.tool) << c.what;
      }
      EXPECT_EQ(m.boxCount(), 1) << c.what;
      EXPECT_EQ(m.revision, 77u) << c.what;
    }
  }
}

TEST(JobNetFile, ReplaceFileAtomically) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/tvjobnet.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/NET.JNT";
  ASSERT_EQ(ReplaceFileAtomically(path, "old"), 0);
  ::chmod(path.c_str(), 0640);
  // The mode was set to 0640 just before, which differs from the usual mode of a new file. The
  // later stat can therefore tell a kept mode from a fresh one.
  ASSERT_EQ(ReplaceFileAtomically(path, kSample), 0);
  std::ifstream in(path, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, kSample);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The temporary file is made in the target's own folder, so a missing folder must come back as
  // an errno.
  EXPECT_NE(ReplaceFileAtomically(std::string(dir) + "/missing/NET.JNT", "x"), 0);
  // A new file gets the mode of any new file (0666 less the umask); a file
  // moved away first lends its mode through permissionsOf.
  const mode_t umaskBefore = ::umask(022);
  const std::string fresh = std::string(dir) + "/NEW.JNT", moved = std::string(dir) + "/OLD.BAK";
  ASSERT_EQ(ReplaceFileAtomically(fresh, "x"), 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(ReplaceFileAtomically(moved, "y"), 0);
  ::chmod(moved.c_str(), 0604);
  // The target exists at this point with mode 0644. The result has to be 0604, so permissionsOf
  // takes precedence over the mode of the file being replaced.
  ASSERT_EQ(ReplaceFileAtomically(fresh, "z", moved), 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  ::umask(umaskBefore);
  std::remove(fresh.c_str());
  std::remove(moved.c_str());
  JobNetModel m;
  // Path still holds kSample from the second replacement, so this covers reading from disk.
  ASSERT_TRUE(ReadJobNetFile(path, ToolReadOptions(), m).failure.ok());
  EXPECT_EQ(m.boxCount(), 3);
  EXPECT_EQ(ReadJobNetFile(std::string(dir) + "/none.jnt", ToolReadOptions(), m).failure.fault, ReadFault::OpenFailed);
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace jobnet

namespace jobnet {
namespace {

// The reader's grammar at its edges: header keys in any order, case kept for
// keys, sections and symbolic words, comments, the header and environment
// limits, end-code and link-list syntax, and what each level allows.
TEST(JobNetFile, GrammarEdgesAcceptAndRefuse) {
  const std::string exec = "[EXECUTION]\r\n";
  // Unlike the box in the damaged-file test, this one stops before adr. Each row that uses it adds
  // its own key lines and then, where the net is to be complete, the adr line.
  const std::string box1 = Lines({"  BOX_NO = 1", "  #BOX = 1", "    name = a", "    exec = a"});
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    // Set to false in a row that states the designer's result alone; the loop then leaves out the
    // command's reader. Rows that omit it are run for both.
    bool command = true;  // the command's reader agrees
  };
  std::string many;
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("1");
  std::string env;
  // The names E0 to E100 must differ, because a repeated name replaces the earlier entry and the
  // list would never reach 101.
  for (int i = 0; i < 101; ++i) env += "  E" + std::to_string(i) + " = v\r\n";
  // Several rows work as pairs. The refused norv values follow "endcond = #CONDEND", since without
  // it even "zz" is accepted at R6. In "second ref ignored" the line "ref = 9" names a box that
  // does not exist, so passing shows that a second ref is not even checked. "exectype = 9" passes
  // at R5, where the values are not limited as they are for the designer at R6.
  const std::vector<Case> kCases = {
      {"header order",
       Lines({"[NET_INFORMATION]", "  FILENAME = a.jnt", "  STATUS = C", "  REVISION = 0042", "  VERSION = r6.00"}) +
           exec + box1 + "    adr = 0,0\r\n",
       true},
      {"lower symbolic", Header() + exec + box1 + "    endcond = #condend\r\n    adr = 0,0\r\n", false},
      {"lower key", Header() + exec + box1 + "    ADR = 0,0\r\n", false},
      {"lower section", Header() + "[execution]\r\n" + box1 + "    adr = 0,0\r\n", false},
      {"comment", Header() + exec + box1 + "  ; note\r\n  // note\r\n    adr = 0,0\r\n", true},
      {"netfile",
       Lines({"[NET_INFORMATION]", "  NETFILE = x", "  VERSION = R6.00", "  REVISION = 1", "  STATUS = C",
              "  FILENAME = a"}) +
           exec + box1 + "    adr = 0,0\r\n",
       true},
      {"netfile twice",
       Lines({"[NET_INFORMATION]", "  NETFILE = x", "  NETFILE = x", "  VERSION = R6.00", "  REVISION = 1",
              "  STATUS = C", "  FILENAME = a"}) +
           exec + box1 + "    adr = 0,0\r\n",
       false},
      {"filename 256",
       Lines({"[NET_INFORMATION]", "  VERSION = R6.00", "  REVISION = 1", "  STATUS = C",
              "  FILENAME = " + std::string(256, 'f')}) +
           exec + box1 + "    adr = 0,0\r\n",
       false, false},
      {"env name 101",
       Header() + "[NET_ENVIRONMENT]\r\n  " + std::string(101, 'N') + " = v\r\n" + exec + box1 + "    adr = 0,0\r\n",
       false},
      {"env value 257",
       Header() + "[NET_ENVIRONMENT]\r\n  N = " + std::string(257, 'v') + "\r\n" + exec + box1 + "    adr = 0,0\r\n",
       false},
      {"env 101 entries", Header() + "[NET_ENVIRONMENT]\r\n" + env + exec + box1 + "    adr = 0,0\r\n", false},
      {"env empty value", Header() + "[NET_ENVIRONMENT]\r\n  N = \r\n" + exec + box1 + "    adr = 0,0\r\n", false},
      {"norv 10 chars", Header() + exec + box1 + "    endcond = #CONDEND\r\n    norv = 1234567890\r\n    adr = 0,0\r\n",
       false},
      {"norv tabs", Header() + exec + box1 + "    endcond = #CONDEND\r\n    norv = 1\t-\t2\r\n    adr = 0,0\r\n", true},
      {"norv unchecked without condend", Header() + exec + box1 + "    norv = zz\r\n    adr = 0,0\r\n", true},
      {"link list 257",
       Header() + exec +
           Lines({"  BOX_NO = 2", "  #BOX = 1", "    adr = 0,0", "    ref = " + many, "  #BOX = 2", "    adr = 0,1"}),
       false},
      {"second ref ignored",
       Header() + exec +
           Lines({"  BOX_NO = 2", "  #BOX = 1", "    adr = 0,0", "    ref = 2", "    ref = 9", "  #BOX = 2",
                  "    adr = 0,1"}),
       true},
      {"box number twice",
       Header() + exec + Lines({"  BOX_NO = 2", "  #BOX = 1", "    adr = 0,0", "  #BOX = 1", "    adr = 0,1"}), false},
      {"box 0", Header() + exec + Lines({"  BOX_NO = 2", "  #BOX = 0", "    adr = 0,0"}), false},
      {"BOX_NO empty", Header() + exec + "  BOX_NO = \r\n", true},
      {"revision 0 digits",
       Lines({"[NET_INFORMATION]", "  VERSION = R6.00", "  REVISION = x1", "  STATUS = C", "  FILENAME = a"}) + exec,
       false},
      {"status X",
       Lines({"[NET_INFORMATION]", "  VERSION = R6.00", "  REVISION = 1", "  STATUS = X", "  FILENAME = a"}) + exec,
       false},
      {"exectype anything at R5", Header("R5.00") + exec + box1 + "    exectype = 9\r\n    adr = 0,0\r\n", true},
      {"R1 negative norv",
       Header("R1.00") + exec + Lines({"  BOX_NO = 1", "  #BOX = 1", "    exec = a", "    norv = -1", "    adr = 0,0"}),
       true},
      {"R6 negative norv", Header() + exec + box1 + "    endcond = #CONDEND\r\n    norv = -1\r\n    adr = 0,0\r\n",
       false},
      {"div_env ok", Header() + exec + box1 + "    div_env = A = B\r\n    adr = 0,0\r\n", true},
      {"maxtime not decimal", Header() + exec + box1 + "    maxtime = x\r\n    adr = 0,0\r\n", false},
      {"icon_id at R3", Header("R3.00") + exec + box1 + "    icon_id = 1\r\n    adr = 0,0\r\n", false},
      {"ref marks at R3",
       Header("R3.00") + exec +
           Lines({"  BOX_NO = 3", "  #BOX = 1", "    adr = 0,0", "    ref = 2(T),3(F)", "  #BOX = 2", "    adr = 0,1",
                  "  #BOX = 3", "    adr = 1,1"}),
       true},
  };
  for (const auto& c : kCases) {
    for (bool designer : {true, false}) {
      if (!designer && !c.command) continue;
      JobNetModel m;
      ReadResult r = ReadJobNetText(c.text, designer ? DesignerReadOptions() : ToolReadOptions(), m);
      // Only acceptance is compared here, not the fault. A new refused row should therefore break
      // a single rule, or it may pass for another reason than the one it names.
      EXPECT_EQ(r.failure.ok(), c.ok) << c.what << (designer ? " designer" : " tool");
      if (std::string(c.what) == "header order" && r.failure.ok()) {
        // The digits are read as decimal in spite of the leading zeros; read as octal, 0042 would
        // give 34.
        EXPECT_EQ(m.revision, 42u) << "REVISION 0042";
      }
    }
  }
}
}  // namespace
}  // namespace jobnet
