/*
 * Checks the batch text BuildJobNetBatch makes from job nets built in memory, and the two
 * converters for exit code text. Boxes are placed by row and column, joined with ChangeLink, and
 * the result is compared as text: whole for the worked example and the single-job rows, in parts
 * for the writing order and the parameter branch. The expected lines rest on IF ERRORLEVEL n being
 * true for n and above, so a range needs one test at its low bound and one just past its high
 * bound.
 */
#include "gui/tvdesigner/core/batch_export.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

using jobnet::JobNetModel;

// Returns the slot, which the tests need for links and for later changes to the record. Output is
// set to overwrite; a test that wants another direction sets outFlags afterwards.
int Add(JobNetModel& m, int row, int col, const std::string& name, const std::string& exec, std::uint32_t kind = 0) {
  int s = m.AddBox(row, col, kind);
  m.at(s).record.name = name;
  m.at(s).record.exec = exec;
  m.at(s).record.outFlags = jobnet::kOutOverwrite;
  return s;
}

TEST(BatchExportTest, TheWorkedExampleIsWrittenLineForLine) {
  JobNetModel m;
  // The blanks around the equals sign must go: cmd would make the one before it part of the
  // variable's name.
  m.environment.push_back("WORKDIR = C:\\jobs");
  int extract = Add(m, 0, 0, "Extract", "extract.exe");
  m.at(extract).record.para = "-d 1";
  m.at(extract).record.dir = "C:\\jobs";
  m.at(extract).record.que = "Q1";
  int check = Add(m, 0, 1, "Check", "", jobnet::kKindBranch | jobnet::kKindBranchCode);
  jobnet::BoxRecord& c = m.at(check).record;
  // Radix 1 reads the bounds as decimal and form 2 as a range. For 0 to 3 the tests are "not 0 or
  // above" and "4 or above", both leading to the false side.
  c.codeRadix = 1;
  c.norvForm = 2;
  c.norvLow = "0";
  c.norvHigh = "3";
  int load = Add(m, 0, 2, "Load", "load.exe");
  m.at(load).record.outFlags = jobnet::kOutWatch | jobnet::kOutOverwrite;
  m.at(load).record.outfile = "load.log";
  int retry = Add(m, 1, 2, "Retry", "retry.exe");
  jobnet::BoxRecord& r = m.at(retry).record;
  // Retry has 0 as its single normal code. Any other code jumps to the RECOVERY1 block, which runs
  // the Cleanup job set in the extension.
  r.kind = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  r.errv = jobnet::kErrTerminateRec;
  r.endcond = 1;
  r.norvForm = 1;
  r.norvLow = "0";
  r.codeRadix = 1;
  r.Extension().rec_name = "Cleanup";
  r.Extension().rec_exec = "cleanup.bat";
  // The link into the branch carries no bit; the two leaving it carry true or false, which decides
  // the label each job is written under.
  m.ChangeLink(extract, check, jobnet::kLinkOpAdd | jobnet::kLinkOpSort, 0);
  m.ChangeLink(check, load, jobnet::kLinkOpAdd | jobnet::kLinkOpSort, jobnet::kLinkBitTrue);
  m.ChangeLink(check, retry, jobnet::kLinkOpAdd | jobnet::kLinkOpSort, jobnet::kLinkBitFalse);
  BatchExport b = BuildJobNetBatch(m, "nightly.bat");
  ASSERT_TRUE(b.ok);
  // Extract comes before a branch, so it gets the name .000 of its own and tvexitcode fetches its
  // code ahead of the tests. Load and Retry end the net and carry .999, the name asked for in the
  // last line. The recovery block stands behind a GOTO, so it is reached only by its label.
  EXPECT_EQ(b.text,
            "SET WORKDIR=C:\\jobs\r\n"
            "tvsubmit /C:nightly%_TAVO_CURJOBNO%.000,nightly%_TAVO_CURJOBNO%.999 /Q:Q1 /W:C:\\jobs /T:Extract "
            "extract.exe -d 1\r\n"
            "tvexitcode nightly%_TAVO_CURJOBNO%.000\r\n"
            "IF NOT ERRORLEVEL 0 GOTO DIVFALSE0\r\n"
            "IF ERRORLEVEL 4 GOTO DIVFALSE0\r\n"
            "IF ERRORLEVEL 0 GOTO DIVTRUE0\r\n"
            ":DIVTRUE0\r\n"
            "tvsubmit /C:nightly%_TAVO_CURJOBNO%.999 /T:Load /O:load.log load.exe\r\n"
            "GOTO RETJOB00\r\n"
            ":DIVFALSE0\r\n"
            "tvsubmit /C:nightly%_TAVO_CURJOBNO%.999 /T:Retry retry.exe\r\n"
            "IF NOT ERRORLEVEL 0 GOTO RECOVERY1\r\n"
            "IF ERRORLEVEL 1 GOTO RECOVERY1\r\n"
            "GOTO RETJOB00\r\n"
            ":RETJOB00\r\n"
            "GOTO TAVO_END\r\n"
            ":RECOVERY1\r\n"
            "tvsubmit /T:Cleanup cleanup.bat\r\n"
            "GOTO TAVO_END\r\n"
            ":TAVO_END\r\n"
            "tvexitcode nightly%_TAVO_CURJOBNO%.999\r\n");
  EXPECT_FALSE(b.invalidRange);
}

TEST(BatchExportTest, JobLinesOptionsQuotingAndRanges) {
  struct Case {
    const char* what;
    // Changes the record of the net's one box before the batch is built.
    std::function<void(jobnet::BoxRecord&)> set;
    const char* line;  // the job's line and its tests
    bool invalid;
  };
  const Case kCases[] = {
      {"one box", [](jobnet::BoxRecord&) {}, "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one one.sh\r\n", false},
      {"overwrite without watch", [](jobnet::BoxRecord& r) { r.outFlags = jobnet::kOutOverwrite; },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one one.sh\r\n", false},
      {"watch without a file", [](jobnet::BoxRecord& r) { r.outFlags = jobnet::kOutWatch | jobnet::kOutOverwrite; },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one /O one.sh\r\n", false},
      {"blanks are quoted, parameters never",
       [](jobnet::BoxRecord& r) {
         // Queue, directory and command are quoted for their blanks. The parameters go out as
         // typed, since quotes would join x and y into one argument.
         r.que = "my q";
         r.dir = "/a b";
         r.exec = "run it.sh";
         r.para = "x y";
       },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /Q:\"my q\" /W:\"/a b\" /T:one \"run it.sh\" x y\r\n", false},
      {"hexadecimal range",
       [](jobnet::BoxRecord& r) {
         // The radix keeps its default, under which the bounds are hexadecimal: 1F is 31, so the
         // upper test stands at 32.
         r.endcond = 1;
         r.errv = 1;
         r.norvForm = 2;
         r.norvLow = "0";
         r.norvHigh = "1F";
       },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one one.sh\r\nIF NOT ERRORLEVEL 0 GOTO TAVO_END\r\n"
       "IF ERRORLEVEL 32 GOTO TAVO_END\r\n",
       false},
      {"negative low bound",
       [](jobnet::BoxRecord& r) {
         // A low bound below 0 sets invalidRange and leaves out both tests, the one for the high
         // bound 300 included.
         r.endcond = 1;
         r.errv = 1;
         r.codeRadix = 1;
         r.norvForm = 2;
         r.norvLow = "-5";
         r.norvHigh = "300";
       },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one one.sh\r\n", true},
      {"high bound beyond 32 bits",
       [](jobnet::BoxRecord& r) {
         // The high bound does not fit a signed 32-bit number. The test is written at 2147483648,
         // one past the largest such number, and the range is still reported as invalid.
         r.endcond = 1;
         r.errv = 2;
         r.codeRadix = 1;
         r.norvForm = 2;
         r.norvLow = "0";
         r.norvHigh = "4294967295";
       },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one one.sh\r\nIF NOT ERRORLEVEL 0 GOTO TAVO_END\r\n"
       "IF ERRORLEVEL 2147483648 GOTO TAVO_END\r\n",
       true},
      {"end rule without an action",
       [](jobnet::BoxRecord& r) {
         // errv keeps its default, so there is no action to jump to and the normal code 5 produces
         // no test.
         r.endcond = 1;
         r.norvForm = 1;
         r.norvLow = "5";
       },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one one.sh\r\n", false},
      {"time-out and start method",
       [](jobnet::BoxRecord& r) {
         // maxtimecode and maxtime together give /L:30, and exectype 2 gives /K:L; both stand
         // before the command.
         r.maxtimecode = 1;
         r.maxtime = 30;
         r.exectype = 2;
       },
       "tvsubmit /C:b%_TAVO_CURJOBNO%.999 /T:one /L:30 /K:L one.sh\r\n", false},
  };
  for (const Case& c : kCases) {
    JobNetModel m;
    int s = Add(m, 0, 0, "one", "one.sh");
    // Takes back the overwrite bit set by Add, so the first row covers a box without direction
    // bits.
    m.at(s).record.outFlags = 0;
    c.set(m.at(s).record);
    BatchExport b = BuildJobNetBatch(m, "/out/b");
    // A lone job is also the last one, so it takes .999 and no .000 appears. Only the file name of
    // "/out/b" goes into the job names.
    EXPECT_EQ(b.text, std::string(c.line) + "GOTO TAVO_END\r\n:TAVO_END\r\ntvexitcode b%_TAVO_CURJOBNO%.999\r\n")
        << c.what;
    EXPECT_EQ(b.invalidRange, c.invalid) << c.what;
  }
}

TEST(BatchExportTest, TwoChainsAreWrittenColumnByColumnAndAParameterBranchTestsItsVariable) {
  JobNetModel m;
  int a = Add(m, 0, 0, "A", "a");
  int b = Add(m, 0, 1, "B", "b");
  int c = Add(m, 1, 0, "C", "c");
  int d = Add(m, 1, 1, "D", "d");
  // Two separate rows, A to B and C to D. Both jobs of the first column must be written before the
  // second column begins, which gives A, C, B, D.
  m.ChangeLink(a, b, 5, 0);
  m.ChangeLink(c, d, 5, 0);
  std::string t = BuildJobNetBatch(m, "x.bat").text;
  EXPECT_LT(t.find("/T:A"), t.find("/T:C"));
  EXPECT_LT(t.find("/T:C"), t.find("/T:B"));
  EXPECT_LT(t.find("/T:B"), t.find("/T:D"));

  JobNetModel p;
  int j = Add(p, 0, 0, "J", "j");
  int br = Add(p, 0, 1, "P", "", jobnet::kKindBranch | jobnet::kKindBranchParam);
  // The variable stands between dollar signs here and between percent signs in the batch; dir
  // holds the value it is compared with.
  p.at(br).record.para = "$MODE$";
  p.at(br).record.dir = "on line";
  int yes = Add(p, 0, 2, "Y", "y");
  p.ChangeLink(j, br, 5, 0);
  // No false link is added, so a value that does not match has to go to RETJOB00 instead of a
  // false label.
  p.ChangeLink(br, yes, 5, jobnet::kLinkBitTrue);
  std::string u = BuildJobNetBatch(p, "x.bat").text;
  EXPECT_NE(u.find("IF NOT %MODE%==\"on line\" GOTO RETJOB00\r\nIF %MODE%==\"on line\" GOTO DIVTRUE0\r\n"),
            std::string::npos)
      << u;
  // The job before a parameter branch is still asked for its exit code, ahead of the comparison.
  EXPECT_NE(u.find("tvexitcode x%_TAVO_CURJOBNO%.000\r\nIF NOT"), std::string::npos) << u;
}

TEST(BatchExportTest, EndCodeTextConversions) {
  struct Case {
    const char* in;
    bool hexOk;
    const char* asDecimal;
    bool decOk;
    const char* asHex;
  };
  // The text is converted in place, and a refused text must stay as it was. "10" is 16 when read
  // as hexadecimal and 0000000a, filled up to eight digits, when read as decimal.
  const Case kCases[] = {
      {"1F", true, "31", false, "1F"},
      {"10", true, "16", true, "0000000a"},
      {"2147483647", true, "2147483647" /*unused*/, true, "7fffffff"},
      {"x1", false, "x1", false, "x1"},
      {"-1", false, "-1", false, "-1"},
  };
  for (const Case& c : kCases) {
    std::string h = c.in;
    EXPECT_EQ(HexToDecimalText(h), c.hexOk) << c.in;
    // Read as hexadecimal, this text needs more than 32 bits; only the return value is checked for
    // it here.
    if (std::string(c.in) != "2147483647") {
      EXPECT_EQ(h, c.asDecimal) << c.in;
    }
    // A new copy, because the first conversion may have rewritten h.
    std::string d = c.in;
    EXPECT_EQ(DecimalToHexText(d), c.decOk) << c.in;
    EXPECT_EQ(d, c.asHex) << c.in;
  }
  // As hexadecimal this is 2^32 + 1, so 1 is what remains.
  std::string wrap = "100000001";
  ASSERT_TRUE(HexToDecimalText(wrap));
  EXPECT_EQ(wrap, "1") << "taken modulo 2^32";
}

}  // namespace
}  // namespace designer
