// The normal job dialog's OK: which check answers first, and what a form
// that passes stores.
#include "gui/tvdesigner/core/box_forms.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

// Rows that break two rules show which check runs first: a bad or reversed end code answers before
// an empty command, and a missing recovery job before a bad time limit. A row that breaks a single
// rule shows which message that rule gives.
TEST(JobFormStoreTest, TheChecksAnswerInTheDialogsOrder) {
  struct Case {
    const char* what;
    JobBoxForm form;
    int message;
  };
  // Each row starts from a form that passes and changes only what it tests. The name field stays
  // empty throughout, and rows expecting 0 still store, so message 60 answers an empty exec, not
  // an empty name.
  auto form = [](auto change) {
    JobBoxForm f;
    f.exec = "/opt/batch/run.sh";
    change(f);
    return f;
  };
  const Case kCases[] = {
      {"a bad end code before an empty job name", form([](JobBoxForm& f) {
         f.exec.clear();
         f.endRule = true;
         f.decimal = true;
         f.low = "x";
       }),
       65},
      {"only a high end code before an empty job name", form([](JobBoxForm& f) {
         f.exec.clear();
         f.endRule = true;
         // The low code stays empty, and a high code alone is refused with 65. A low code alone is
         // fine, as the row "007" of the next test shows, and so are two empty codes.
         f.high = "1";
       }),
       65},
      {"a reversed range before an empty job name", form([](JobBoxForm& f) {
         f.exec.clear();
         f.endRule = true;
         f.decimal = true;
         // 9 to 1 is reversed, and reversedRangeAccepted keeps its default false, so the answer is
         // the question 670 instead of an error about the codes.
         f.low = "9";
         f.high = "1";
       }),
       670},
      {"an empty job name", form([](JobBoxForm& f) { f.exec.clear(); }), 60},
      {"end codes not checked while the rule is off", form([](JobBoxForm& f) {
         f.exec.clear();
         // endRule is still false, so "x" goes unchecked and the empty command is the first thing
         // found.
         f.low = "x";
       }),
       60},
      {"a recovery action without a recovery job", form([](JobBoxForm& f) {
         f.endRule = true;
         f.action = EndAction::KillAllRecovery;
       }),
       66},
      {"a recovery job before the time limit", form([](JobBoxForm& f) {
         f.endRule = true;
         // Mail needs a recovery job just as the recovery actions do. The 1001 hours below would
         // give 68 by themselves, so 66 proves the order of the two checks.
         f.action = EndAction::Mail;
         f.timeLimit = true;
         f.hours = "1001";
       }),
       66},
      {"1001 hours", form([](JobBoxForm& f) {
         f.timeLimit = true;
         f.hours = "1001";
       }),
       68},
      {"60 minutes", form([](JobBoxForm& f) {
         f.timeLimit = true;
         f.minutes = "60";
       }),
       68},
      {"1001 hours while the limit is off", form([](JobBoxForm& f) { f.hours = "1001"; }), 0},
      {"1000 hours 59 minutes", form([](JobBoxForm& f) {
         f.timeLimit = true;
         // The largest limit that is accepted; one more hour (1001) or one more minute (60) gives
         // 68 in the rows above.
         f.hours = "1000";
         f.minutes = "59";
       }),
       0},
      {"both end codes empty", form([](JobBoxForm& f) { f.endRule = true; }), 0},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r;
    EXPECT_EQ(StoreJobForm(c.form, &r), c.message) << c.what;
  }
}

// Both bases stop at the same value: 2147483647 is 7FFFFFFF and passes, while 2147483648 and
// 80000000 are refused with 65. Decimal codes are stored without leading zeros ("007" becomes "7",
// "000" becomes "0"); hexadecimal ones are padded to eight digits with their letter case kept
// ("ff" becomes "000000ff").
TEST(JobFormStoreTest, EndCodesAreStoredInTheirBaseWithinTheSignedRange) {
  struct Case {
    bool decimal;
    const char *low, *high;
    int message;
    const char *storedLow, *storedHigh;
  };
  const Case kCases[] = {
      {true, "007", "", 0, "7", ""},
      {true, "000", "0010", 0, "0", "10"},
      {true, "2147483647", "", 0, "2147483647", ""},
      {true, "2147483648", "", 65, "", ""},
      {false, "ff", "7FFFFFFF", 0, "000000ff", "7FFFFFFF"},
      {false, "80000000", "", 65, "", ""},
      {false, "1", "FFFFFFFF", 65, "", ""},
  };
  for (const Case& c : kCases) {
    JobBoxForm f;
    f.exec = "/opt/batch/run.sh";
    f.endRule = true;
    f.decimal = c.decimal;
    f.low = c.low;
    f.high = c.high;
    jobnet::BoxRecord r;
    EXPECT_EQ(StoreJobForm(f, &r), c.message) << c.low << " " << c.high;
    // Refused rows have no stored codes to compare; their empty strings only fill the table.
    if (c.message != 0) continue;
    EXPECT_EQ(r.norvLow, c.storedLow) << c.low;
    EXPECT_EQ(r.norvHigh, c.storedHigh) << c.high;
  }
}

TEST(JobNameTest, TheNameOfACommandPath) {
  struct Case {
    const char *command, *name;
  };
  const std::string longName(40, 'n');
  // 31 single bytes, then a double-byte character across the 32nd byte.
  const std::string split = std::string(31, 'a') + "\x8A\xBF" + "tail";
  // A dot that begins the file name starts no extension, so ".profile" stays whole. A path ending
  // in a slash has no file name, and the command comes back unchanged.
  const Case kCases[] = {
      {"/opt/batch/backup.exe", "backup"},
      {"/opt/batch/.profile", ".profile"},
      {"/opt/batch/", "/opt/batch/"},
      {"report", "report"},
  };
  for (const Case& c : kCases) EXPECT_EQ(JobNameFromCommand(c.command), c.name) << c.command;
  EXPECT_EQ(JobNameFromCommand("/x/" + longName), std::string(32, 'n'));
  // The character takes bytes 32 and 33. A cut at 32 would keep only its first half, so the name
  // ends one byte earlier, at 31.
  EXPECT_EQ(JobNameFromCommand("/x/" + split), std::string(31, 'a'));
}

// A CP932 name whose second byte is a backslash (表, ソ) is one character,
// never a folder separator: the name and the folder stay whole.
TEST(JobNameTest, ADoubleByteCharacterEndingInABackslashIsNoSeparator) {
  struct Case {
    const char *command, *name, *dir;
  };
  // The byte 5C counts as a separator only where it stands alone: in the third row the one after
  // "C:" splits the path, while the one after 83 belongs to a character. A bare file name gives an
  // empty folder.
  const Case kCases[] = {
      {"/srv/\x95\x5C\x8E\xA6.sh", "\x95\x5C\x8E\xA6", "/srv"},                          // /srv/表示.sh
      {"/srv/\x83\x5C\x83\x74\x83\x67/run.sh", "run", "/srv/\x83\x5C\x83\x74\x83\x67"},  // ソフト/run.sh
      {"C:\\\x83\x5C\x83\x74\x83\x67\\run.bat", "run", "C:\\\x83\x5C\x83\x74\x83\x67"},
      {"\x95\x5C.sh", "\x95\x5C", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(JobNameFromCommand(c.command), c.name) << c.command;
    EXPECT_EQ(DirectoryOfCommand(c.command), c.dir) << c.command;
  }
}

// The record keeps the parameter name in para, its value in dir and the file in exec. The form
// must load and store all three whichever condition is chosen, or switching the kind would lose
// what was entered for the others.
TEST(BranchFormTest, EachConditionsFieldsSurviveAnotherKind) {
  struct Case {
    const char* what;
    std::uint32_t kind;
  };
  const Case kCases[] = {
      {"end code", jobnet::kKindBranchCode},
      {"parameter", jobnet::kKindBranchParam},
      {"file", jobnet::kKindBranchFile},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r;
    r.kind = jobnet::kKindBranch | c.kind;
    r.name = "cond";
    r.para = "MODE";
    r.dir = "night";
    r.exec = "/srv/flags/ready";
    r.norvForm = 1;
    // The end-code row needs a low code, since StoreBranchForm answers 65 when it is missing.
    r.norvLow = "00000000";
    BranchForm f = BranchFormFrom(r);
    EXPECT_EQ(f.variable, "MODE") << c.what;
    EXPECT_EQ(f.value, "night") << c.what;
    EXPECT_EQ(f.file, "/srv/flags/ready") << c.what;
    jobnet::BoxRecord out = jobnet::CopyRecord(r);
    ASSERT_EQ(StoreBranchForm(f, &out), 0) << c.what;
    EXPECT_EQ(out.exec, "/srv/flags/ready") << c.what;
    EXPECT_EQ(out.para, "MODE") << c.what;
    EXPECT_EQ(out.dir, "night") << c.what;
  }
  // A new branch box: its name, the end-code kind and hexadecimal input.
  jobnet::BoxRecord fresh;
  // No condition bit is set beside the branch bit, and the name is empty, so the form has to
  // supply both defaults.
  fresh.kind = jobnet::kKindBranch;
  BranchForm f = BranchFormFrom(fresh);
  EXPECT_EQ(f.name, "\x8F\xF0\x8C\x8F\x95\xAA\x8A\xF2");  // 条件分岐 in CP932
  EXPECT_EQ(f.kind, BranchKind::Code);
  EXPECT_FALSE(f.decimal);
}

}  // namespace
}  // namespace designer

namespace designer {
namespace {

// A box without a business name is shaped by the kind list before its
// dialog opens.
TEST(UndefinedBoxTest, TheKindListShapesABoxNotYetDefined) {
  using namespace jobnet;
  struct Case {
    const char* what;
    std::uint32_t kind;
    int list;
    std::uint32_t kindAfter;
    int endcondAfter;
  };
  const Case kCases[] = {
      {"an event send box under the job kind", kKindEventSend, 0, 0, 0},
      {"a job under event send", 0, 1, kKindEventSend, 0},
      {"an event receive box under event send", kKindEventReceive, 1, kKindEventSend, 0},
      {"a job under event receive", 0, 2, kKindEventReceive, 0},
      {"the recovery bits stay", kKindEventSend | kKindRecoveryRun | kKindRecoveryDefined, 7,
       kKindRecoveryRun | kKindRecoveryDefined, 0},
      {"a branch under the job kind", kKindBranch, 0, kKindBranch, 1},
      {"a connector under string search", kKindTo, 4, kKindTo, 1},
      {"a connector TO under FROM", kKindTo, 5, kKindFrom, 0},
      {"a connector FROM under TO", kKindFrom, 6, kKindTo, 0},
      {"a job under FROM", 0, 5, 0, 1},
      {"anything under the branch kind", kKindEventReceive, 3, kKindEventReceive, 5},
  };
  for (const Case& c : kCases) {
    BoxRecord r;
    r.kind = c.kind;
    // 5 is a value the shaping does not set itself, so a 5 afterwards means endcond was left
    // alone, as under the branch kind (3), and a 0 or 1 means it was written.
    r.endcond = 5;
    PrepareUndefinedBox(r, c.list);
    EXPECT_EQ(r.kind, c.kindAfter) << c.what;
    EXPECT_EQ(r.endcond, c.endcondAfter) << c.what;
  }
}

}  // namespace
}  // namespace designer
