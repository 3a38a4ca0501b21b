/*
 * Runs the parameter text of both commands through parse, check and build, and compares the form
 * fields, message numbers and rebuilt text with literal values. The option tests are mostly tables
 * whose rows start from a fresh form, or a copy of one valid form, so no row depends on another.
 * The last two tests go one step further and store a job box form into a record, where the command
 * fixes the program, output direction and end codes. A form or record reused inside a test carries
 * its earlier state on, so the order of those steps matters.
 */
#include "gui/tvdesigner/core/backup_params.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

// Rebuilding gives an equal string only because the text already has its options in the order the
// builder writes them and quotes their values.
TEST(CabackupParamsTest, AFullTextOpensIntoItsFieldsAndRebuildsTheSame) {
  const std::string para =
      "-cahost \"SRV1\" -source \"HOST01\" -username \"backup\" -filesystem \"C:\\data\" -mediapool \"POOL1\" "
      "-waitForJobStatus";
  CabackupForm f;
  ParseCabackupCommand(para, &f);
  EXPECT_EQ(f.host, "SRV1");
  EXPECT_EQ(f.source, "HOST01");
  EXPECT_EQ(f.user, "backup");
  EXPECT_EQ(f.folder, "C:\\data");
  EXPECT_TRUE(f.poolOn);
  EXPECT_EQ(f.pool, "POOL1");
  EXPECT_FALSE(f.noWait);
  EXPECT_FALSE(f.freeOn);
  EXPECT_EQ(CheckCabackupForm(f), 0);
  EXPECT_EQ(BuildCabackupCommand(f), para);
}

// The user name loses its outer blanks, an empty source becomes an unquoted localhost, and an
// empty host leaves out "-cahost". The line break in "a\r\nb" turns into one blank.
TEST(CabackupParamsTest, BuildWritesLocalhostMasksThePasswordAndJoinsFreeLines) {
  CabackupForm f;
  f.user = " backup ";
  f.folder = "C:\\data";
  f.SetGroup(true);
  f.group = "GRP1";
  EXPECT_EQ(BuildCabackupCommand(f),
            "-source localhost -username \"backup\" -filesystem \"C:\\data\" -group \"GRP1\" -waitForJobStatus");
  // Four characters give four stars, so the masked copy still shows the password's length.
  f.password = "s3cr";
  f.noWait = true;
  f.freeOn = true;
  f.free = "a\r\nb";
  EXPECT_EQ(BuildCabackupCommand(f, true),
            "-source localhost -username \"backup\" -password \"****\" -filesystem \"C:\\data\" -group \"GRP1\" a b");
  EXPECT_NE(BuildCabackupCommand(f).find("\"s3cr\""), std::string::npos);
}

TEST(CabackupParamsTest, ParsingTakesFirstOptionsAndKeepsPoolAndGroupApart) {
  struct Case {
    const char* para;
    std::string host, user, group, tape, pool, free;
    bool groupOn, tapeOn, poolOn, noWait;
  };
  // The first use of an option wins, and so does the first of group and pool: after "-group G1"
  // both the pool and a later tape are dropped, and neither lands in the free text. "-cahost
  // -source X" takes "-source" as the host, which leaves X as free text. Unknown words stay free
  // text with their quotes. A host of 20 letters is cut to 15.
  const Case kCases[] = {
      {"/USERNAME backup", "", "backup", "", "", "", "", false, false, false, true},
      {"-group G1 -mediapool P1", "", "", "G1", "", "", "", true, false, false, true},
      {"-mediapool P1 -group G1 -tape T1", "", "", "", "", "P1", "", false, false, true, true},
      {"-group G1 -mediapool P1 -tape T1", "", "", "G1", "", "", "", true, false, false, true},
      {"-username a -username b", "", "a", "", "", "", "", false, false, false, true},
      {"-source X -cahost", "", "", "", "", "", "", false, false, false, true},
      {"-cahost -source X", "-source", "", "", "", "", "X", false, false, false, true},
      {"-x 1 \"-y z\"", "", "", "", "", "", "-x 1 \"-y z\"", false, false, false, true},
      {"\"-username op1\" -WAITFORJOBSTATUS", "", "op1", "", "", "", "", false, false, false, false},
      {"-cahost ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO", "", "", "", "", "", false, false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.para);
    CabackupForm f;
    ParseCabackupCommand(c.para, &f);
    EXPECT_EQ(f.host, c.host);
    EXPECT_EQ(f.user, c.user);
    EXPECT_EQ(f.group, c.group);
    EXPECT_EQ(f.tape, c.tape);
    EXPECT_EQ(f.pool, c.pool);
    EXPECT_EQ(f.free, c.free);
    EXPECT_EQ(f.freeOn, !c.free.empty());
    EXPECT_EQ(f.groupOn, c.groupOn);
    EXPECT_EQ(f.tapeOn, c.tapeOn);
    EXPECT_EQ(f.poolOn, c.poolOn);
    EXPECT_EQ(f.noWait, c.noWait);
  }
  // The table has no source column, so the row with a trailing "-cahost" is parsed again here to
  // show that the source before it survives.
  CabackupForm source;
  ParseCabackupCommand("-source X -cahost", &source);
  EXPECT_EQ(source.source, "X");
  // An empty text leaves noWait false, while a text that merely lacks "-waitForJobStatus", such as
  // "-username a -username b", sets it.
  CabackupForm empty;
  ParseCabackupCommand("", &empty);
  EXPECT_FALSE(empty.noWait);  // the template's state
}

TEST(CabackupParamsTest, OkRefusesIncompleteOptions) {
  // The valid form needs just a user and one destination, here a tape; a row makes one change to a
  // copy, so the message can be traced to that change.
  CabackupForm good;
  good.user = "backup";
  good.SetTape(true);
  good.tape = "T1";
  struct Case {
    const char* what;
    void (*change)(CabackupForm&);
    int message;
  };
  const Case kCases[] = {
      {"no user", [](CabackupForm& f) { f.user = "  "; }, 114},
      {"empty pool", [](CabackupForm& f) { f.SetPool(true); }, 117},
      {"empty group", [](CabackupForm& f) { f.SetGroup(true); }, 115},
      {"empty tape", [](CabackupForm& f) { f.tape.clear(); }, 116},
      {"empty definition file", [](CabackupForm& f) { f.fileOn = true; }, 118},
      {"empty free options", [](CabackupForm& f) { f.freeOn = true; }, 113},
      {"no destination",
       [](CabackupForm& f) {
         // A definition file alone does not count as a destination, hence 120 although its name is
         // filled in.
         f.tapeOn = false;
         f.fileOn = true;
         f.file = "d.def";
       },
       120},
      {"quote in folder", [](CabackupForm& f) { f.folder = "C:\\\"x"; }, 119},
      {"quote in unchecked group is fine", [](CabackupForm& f) { f.group = "\""; }, 0},
      {"free options are a destination",
       [](CabackupForm& f) {
         // Free options replace the destination, and quotes are accepted in them, unlike in the
         // folder field.
         f.tapeOn = false;
         f.freeOn = true;
         f.free = "\"q\"";
       },
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CabackupForm f = good;
    c.change(f);
    EXPECT_EQ(CheckCabackupForm(f), c.message);
  }
}

TEST(CabatchParamsTest, ATextOpensAndRebuildsAndTheServerDefaultsToStar) {
  const std::string para = "/MODE=Submit /H=\"SRV1\" /S=\"C:\\s.asx\" /W /J";
  CabatchForm f;
  std::string remembered;
  ParseCabatchCommand(para, &f, &remembered);
  EXPECT_EQ(f.server, "SRV1");
  EXPECT_EQ(f.script, "C:\\s.asx");
  EXPECT_EQ(remembered, "C:\\s.asx");
  EXPECT_FALSE(f.noWait);
  EXPECT_FALSE(f.freeOn);
  EXPECT_EQ(BuildCabatchCommand(f), para);
  // A star is written without quotes, noWait drops "/W /J", and the line break between the free
  // options becomes a blank.
  f.server = "*";
  f.noWait = true;
  f.replaceDest = true;
  f.dest = "PC2";
  f.freeOn = true;
  f.free = "/X\n/Y";
  EXPECT_EQ(BuildCabatchCommand(f), "/MODE=Submit /H=* /S=\"C:\\s.asx\" /RD=\"PC2\" /X /Y");
  // An empty server is written just like the star, so the two cannot be told apart in the built
  // text.
  f.server.clear();
  f.freeOn = false;
  EXPECT_EQ(BuildCabatchCommand(f), "/MODE=Submit /H=* /S=\"C:\\s.asx\" /RD=\"PC2\"");
}

TEST(CabatchParamsTest, ParsingFollowsTheOptionRules) {
  struct Case {
    const char* para;
    std::string server, script, source, free;
    bool replaceSource, noWait;
  };
  // "/H" without a value gives the star, but a text with no "/H" leaves the server empty. Names
  // match whole and in either case, with "/" or "-": "/HX" is free text, "-rs=PC1" is the source.
  // A "/MODE" value is swallowed, not kept as free text. An empty "/S" still counts as the first
  // one, so "/S /S=b.asx" leaves the script empty. "/J" alone is enough to clear noWait.
  const Case kCases[] = {
      {"/H", "*", "", "", "", false, true},
      {"/H=", "*", "", "", "", false, true},
      {"/H=\"\"", "*", "", "", "", false, true},
      {"/H=A /H=B", "A", "", "", "", false, true},
      {"/RS", "", "", "", "", true, true},
      {"-rs=PC1", "", "", "PC1", "", true, true},
      {"/J", "", "", "", "", false, false},
      {"/MODE=Restore /MODEX /HX", "", "", "", "/MODEX /HX", false, true},
      {"/S=a.asx /S=b.asx", "", "a.asx", "", "", false, true},
      {"/S /S=b.asx", "", "", "", "", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.para);
    CabatchForm f;
    ParseCabatchCommand(c.para, &f);
    EXPECT_EQ(f.server, c.server);
    EXPECT_EQ(f.script, c.script);
    EXPECT_EQ(f.source, c.source);
    EXPECT_EQ(f.free, c.free);
    EXPECT_EQ(f.freeOn, !c.free.empty());
    EXPECT_EQ(f.replaceSource, c.replaceSource);
    EXPECT_EQ(f.noWait, c.noWait);
  }
  // "/RS" without a name checks the box but leaves its field empty, which is refused with 112
  // until a name is given.
  CabatchForm f;
  ParseCabatchCommand("/RS", &f);
  f.script = "s.asx";
  EXPECT_EQ(CheckCabatchForm(f), 112);
  f.source = "PC1";
  EXPECT_EQ(CheckCabatchForm(f), 0);
  f.script.clear();
  EXPECT_EQ(CheckCabatchForm(f), 111);
  f.script = "a\"b";
  EXPECT_EQ(CheckCabatchForm(f), 119);
}

TEST(FixedCommandJobTest, TheLowerHalfStoresTheCommandsEndCodesAndDirections) {
  // With no direction chosen, ca_backup falls back to overwrite and cabatch to append. The empty
  // job name is replaced by one that contains the command in brackets.
  jobnet::BoxRecord r;
  JobBoxForm job = JobFormFrom(r);
  ASSERT_EQ(StoreFixedCommandJob(FixedCommand::Cabackup, job, false, true, "-source localhost", &r), 0);
  EXPECT_EQ(r.exec, "ca_backup");
  EXPECT_EQ(r.para, "-source localhost");
  EXPECT_NE(r.name.find("(ca_backup)"), std::string::npos);
  EXPECT_EQ(r.outFlags, jobnet::kOutOverwrite);
  EXPECT_EQ(r.norvForm, 2);
  EXPECT_EQ(r.norvLow, "0");
  EXPECT_EQ(r.norvHigh, "2147483647");
  EXPECT_EQ(r.codeRadix, 1);

  jobnet::BoxRecord b;
  // A marker value shows that storing a cabatch job that does not wait leaves the old upper bound
  // alone.
  b.norvHigh = "untouched";
  ASSERT_EQ(StoreFixedCommandJob(FixedCommand::Cabatch, JobFormFrom(b), false, true, "/MODE=Submit", &b), 0);
  EXPECT_EQ(b.exec, "cabatch");
  EXPECT_EQ(b.outFlags, jobnet::kOutAppend);
  EXPECT_EQ(b.norvForm, 0);
  EXPECT_EQ(b.norvHigh, "untouched");
  // Storing into the same record with waiting on now does set the end codes, with "0" as the upper
  // bound.
  ASSERT_EQ(StoreFixedCommandJob(FixedCommand::Cabatch, JobFormFrom(b), false, false, "/MODE=Submit", &b), 0);
  EXPECT_EQ(b.norvForm, 2);
  EXPECT_EQ(b.norvHigh, "0");

  // An abnormal-end action that needs a recovery job refuses without one,
  // and only while the action is checked.
  JobBoxForm recovery = JobFormFrom(r);
  recovery.action = EndAction::KillAllRecovery;
  recovery.endRule = true;
  // The copy is taken before the refused store, to show that a return of 66 leaves the parameter
  // text as it was.
  const jobnet::BoxRecord before = jobnet::CopyRecord(r);
  EXPECT_EQ(StoreFixedCommandJob(FixedCommand::Cabackup, recovery, true, false, "x", &r), 66);
  EXPECT_EQ(r.para, before.para);
  // The recovery action stays selected but its box is off, so the store succeeds with endcond 0
  // and errv 6.
  recovery.endRule = false;
  EXPECT_EQ(StoreFixedCommandJob(FixedCommand::Cabackup, recovery, true, false, "x", &r), 0);
  EXPECT_EQ(r.endcond, 0);
  EXPECT_EQ(r.errv, 6);
}

TEST(FixedCommandStoreTest, EachCommandChecksItsTimeLimitAndRecoveryInItsOrder) {
  struct Case {
    FixedCommand which;
    int message;
  };
  // Both the time limit and the recovery action are bad in this form, so the message returned
  // shows which check comes first: the time limit for cabatch, the recovery job for the other two.
  const Case kCases[] = {
      {FixedCommand::Cabatch, 68},
      {FixedCommand::Cabackup, 66},
      {FixedCommand::ServiceControl, 66},
  };
  for (const Case& c : kCases) {
    JobBoxForm f;
    f.endRule = true;
    f.action = EndAction::TerminateRecovery;  // no recovery job defined
    f.timeLimit = true;
    f.hours = "1001";
    jobnet::BoxRecord r;
    EXPECT_EQ(StoreFixedCommandJob(c.which, f, true, false, "x", &r), c.message) << static_cast<int>(c.which);
  }
}

}  // namespace
}  // namespace designer
