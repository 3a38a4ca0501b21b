// Job nets on a real instance: the net job runs its boxes as derived jobs
// of the service and ends with the code of its boxes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "tests/support/instance.h"

namespace {

// Upper bound for each wait on a job's end. It is shorter than the 120 seconds the sleeper script
// below would sleep, so a wait cannot succeed just because that sleep ran out by itself.
constexpr TAVO_DWORD kWaitMs = 90000;

// The boxes are small shell scripts that leave marker files in the instance's directory, and the
// tests learn from those files which boxes ran. Scripts, markers and nets of one test share that
// directory, so a name used twice in a test would mix up the results of two boxes.
class JobNetRunTest : public tvtest::InstanceTest {
 protected:
  // Returns the full path because the nets put it straight into EXEC. The `#!/bin/sh` line and
  // mode 0755 let the file be started by that path alone.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The "ran." prefix keeps the marker apart from the script, so writing `l1.sh` does not make
  // `Ran("l1")` true.
  std::string Marker(const std::string& name) { return instance().dir() + "/ran." + name; }
  // Tests existence only. A marker shows that its box started, not that it ended, so a false
  // result proves a skipped box only once the net has ended.
  bool Ran(const std::string& name) { return ::access(Marker(name).c_str(), F_OK) == 0; }
  // A box that leaves its marker and ends with `code`.
  std::string Job(const std::string& name, int code) {
    // The marker is touched before the exit, so a box that ends with a nonzero code still counts
    // as run. Calling this only writes the script; nothing runs until a net names it.
    return Script(name + ".sh", "touch " + Marker(name) + "\nexit " + std::to_string(code) + "\n");
  }
  // Writes the net definition with CRLF line ends. `env` is pasted as it stands, so each of its
  // lines must bring its own "\r\n", and `count` must equal the number of Box() texts in `boxes`,
  // since nothing here derives it.
  std::string Net(const std::string& name, const std::string& env, const std::string& boxes, int count) {
    std::string path = instance().dir() + "/" + name + ".jnt";
    tvtest::WriteFile(path,
                      "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0001\r\n  STATUS = E\r\n"
                      "  FILENAME = " +
                          name + ".jnt\r\n\r\n[NET_ENVIRONMENT]\r\n" + env +
                          "\r\n[EXECUTION]\r\n  BOX_NO = " + std::to_string(count) + "\r\n" + boxes);
    return path;
  }
  // `keys` takes no line end after its last key, because one is added here; keys within it are
  // joined with "\r\n". `n` is the number that COND and REF of other boxes refer to.
  static std::string Box(int n, const std::string& keys) {
    return "  #BOX = " + std::to_string(n) + "\r\n" + keys + "\r\n";
  }
  // Submits the net and waits for its end.
  JOBINFO RunNet(const std::string& path, TAVO_DWORD* job_no, const std::string& params = "") {
    // Zeroing the structure first is what terminates the strings below: strncpy copies at most
    // size - 1 bytes and adds no terminator to a text that fills them. A longer path would be cut
    // without an error.
    THROWINFO t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    std::strncpy(t.szCommand, path.c_str(), sizeof t.szCommand - 1);
    std::strncpy(t.szParameters, params.c_str(), sizeof t.szParameters - 1);
    std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
    JOBINFO info{};
    info.dwSize = sizeof info;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed
    // submission is therefore recorded and the wait still follows, with whatever number `*job_no`
    // holds.
    EXPECT_EQ(TavoThrowJob(".", &t, job_no), 0u);
    EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(*job_no), &info, kWaitMs), 0u) << instance().ServiceLog();
    return info;
  }
};

TEST_F(JobNetRunTest, NetsRunTheirBoxesAndEndWithTheirCodes) {
  // `ran` and `skipped` name markers, not box numbers. `code` is the net's own exit code, which
  // need not be that of a box that failed along the way.
  struct Case {
    const char* name;
    std::string env, boxes;
    int count;
    TAVO_DWORD status;
    TAVO_LONG code;
    std::vector<std::string> ran, skipped;
  };
  // Building the table writes the scripts of all cases before the first net runs, so marker names
  // must differ across cases too. In "branch by code", c1 ends with 3, which matches DIV_NORV = 3:
  // box 3 (COND = 2) runs, box 4 (COND = 2(F)) does not, and the net ends with ct's 0, not c1's 3.
  // The last case differs from "terminate on an abnormal end" in having no ERRV: n1 ends with 5,
  // n2 still runs and the net ends with 0.
  const std::vector<Case> kCases = {
      {"linear",
       "",
       Box(1, "    EXEC = " + Job("l1", 0)) + Box(2, "    EXEC = " + Job("l2", 0) + "\r\n    COND = 1") +
           Box(3, "    EXEC = " + Job("l3", 4) + "\r\n    COND = 2"),
       3,
       common::kJobStatusFinished,
       4,
       {"l1", "l2", "l3"},
       {}},
      {"branch by code",
       "",
       Box(1, "    EXEC = " + Job("c1", 3)) +
           Box(2,
               "    #DIV = 1\r\n    DIV_KIND = #DIVKIND_CODE\r\n    DIV_NORV = 3\r\n    COND = 1\r\n    REF = 3,4(F)") +
           Box(3, "    EXEC = " + Job("ct", 0) + "\r\n    COND = 2") +
           Box(4, "    EXEC = " + Job("cf", 0) + "\r\n    COND = 2(F)"),
       4,
       common::kJobStatusFinished,
       0,
       {"c1", "ct"},
       {"cf"}},
      {"branch by parameter",
       "  MODE = fast\r\n",
       Box(1, "    #DIV = 1\r\n    DIV_KIND = #DIVKIND_ENV\r\n    DIV_ENV = %MODE% = slow\r\n    REF = 2,3(F)") +
           Box(2, "    EXEC = " + Job("pt", 0) + "\r\n    COND = 1") +
           Box(3, "    EXEC = " + Job("pf", 0) + "\r\n    COND = 1(F)"),
       3,
       common::kJobStatusFinished,
       0,
       {"pf"},
       {"pt"}},
      {"branch by file",
       "",
       Box(1, "    #DIV = 1\r\n    DIV_KIND = #DIVKIND_FILE\r\n    DIV_FILE = " + Job("exists", 0) +
                  "\r\n    REF = 2,3(F)") +
           Box(2, "    EXEC = " + Job("ft", 0) + "\r\n    COND = 1") +
           Box(3, "    EXEC = " + Job("ff", 0) + "\r\n    COND = 1(F)"),
       3,
       common::kJobStatusFinished,
       0,
       {"ft"},
       {"ff"}},
      {"connector pair",
       "",
       Box(1, "    EXEC = " + Job("k1", 0)) + Box(2, "    FORM = #FROM\r\n    EXEC = 1\r\n    COND = 1") +
           Box(3, "    FORM = #TO\r\n    EXEC = 1") + Box(4, "    EXEC = " + Job("k2", 0) + "\r\n    COND = 1"),
       4,
       common::kJobStatusFinished,
       0,
       {"k1", "k2"},
       {}},
      {"terminate on an abnormal end",
       "",
       Box(1, "    EXEC = " + Job("t1", 9) + "\r\n    NORV = 0\r\n    ERRV = #TERMINATE") +
           Box(2, "    EXEC = " + Job("t2", 0) + "\r\n    COND = 1"),
       2,
       common::kJobStatusFinished,
       9,
       {"t1"},
       {"t2"}},
      {"recovery job",
       "",
       Box(1, "    EXEC = " + Job("r1", 5) +
                  "\r\n    NORV = 0\r\n    ERRV = #TERMINATE_REC\r\n    REC_EXEC = " + Job("rfix", 0)) +
           Box(2, "    EXEC = " + Job("r2", 0) + "\r\n    COND = 1"),
       2,
       common::kJobStatusFinished,
       5,
       {"r1", "rfix"},
       {"r2"}},
      {"continue after an abnormal end",
       "",
       Box(1, "    EXEC = " + Job("n1", 5) + "\r\n    NORV = 0") +
           Box(2, "    EXEC = " + Job("n2", 0) + "\r\n    COND = 1"),
       2,
       common::kJobStatusFinished,
       0,
       {"n1", "n2"},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TAVO_DWORD job_no = 0;
    // The file name comes from the case's index (net0, net1 and so on), as the case names contain
    // spaces. The pointer subtraction needs `c` to be a reference into the vector; a copy would
    // break it.
    JOBINFO info =
        RunNet(Net(std::string("net") + std::to_string(&c - kCases.data()), c.env, c.boxes, c.count), &job_no);
    EXPECT_EQ(info.dwStatus, c.status);
    EXPECT_EQ(info.lExitCode, c.code);
    for (const auto& r : c.ran) EXPECT_TRUE(Ran(r)) << r;
    for (const auto& s : c.skipped) EXPECT_FALSE(Ran(s)) << s;
  }
}

// A branch compares its texts after the job's variables in both forms and
// the net's own words (%1 the net's first parameter); a box's parameters
// get the net's words too.
TEST_F(JobNetRunTest, BranchesAndBoxesSeeTheNetsWordsAndVariables) {
  std::string echo = Script("words.sh", "echo \"$1\" > " + Marker("words") + "\n");
  // COND names a box, not a branch: boxes 5 and 6 depend on box 4, although that box is #DIV = 2.
  // Box 7 has no COND, so it runs whichever way the branches go.
  std::string boxes =
      Box(1, "    #DIV = 1\r\n    DIV_KIND = #DIVKIND_ENV\r\n    DIV_ENV = %1 = slow\r\n    REF = 2,3(F)") +
      Box(2, "    EXEC = " + Job("wt", 0) + "\r\n    COND = 1") +
      Box(3, "    EXEC = " + Job("wf", 0) + "\r\n    COND = 1(F)") +
      Box(4, "    #DIV = 2\r\n    DIV_KIND = #DIVKIND_ENV\r\n    DIV_ENV = $NETMODE$ = fast\r\n    REF = 5,6(F)") +
      Box(5, "    EXEC = " + Job("dt", 0) + "\r\n    COND = 4") +
      Box(6, "    EXEC = " + Job("df", 0) + "\r\n    COND = 4(F)") + Box(7, "    EXEC = " + echo + "\r\n    PARA = %1");
  TAVO_DWORD job_no = 0;
  JOBINFO info = RunNet(Net("networds", "  NETMODE = fast\r\n", boxes, 7), &job_no, "slow");
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished);
  EXPECT_EQ(info.lExitCode, 0);
  EXPECT_TRUE(Ran("wt"));
  EXPECT_FALSE(Ran("wf"));
  EXPECT_TRUE(Ran("dt"));
  EXPECT_FALSE(Ran("df"));
  // The newline comes from echo; the text before it is the "slow" given to RunNet, passed on
  // through PARA = %1.
  EXPECT_EQ(tvtest::ReadFile(Marker("words")), "slow\n");
}

// The branch notice carries the net's branch results to the job log: the
// summary word (branch k evaluated bit 2k-2, true bit 2k-1) and the count
// of branch boxes.
TEST_F(JobNetRunTest, BranchResultsReachTheJobLog) {
  // Both branch boxes have COND = 1 and so judge b1's code 3. Branch 1 expects 3 and is true,
  // setting bits 0 and 1 (0x3); branch 2 expects 4 and is false, setting only bit 2 (0x4).
  // Together they give 0x7.
  std::string net = Net("branches", "",
                        Box(1, "    EXEC = " + Job("b1", 3)) +
                            Box(2,
                                "    #DIV = 1\r\n    DIV_KIND = #DIVKIND_CODE\r\n    DIV_NORV = 3\r\n"
                                "    COND = 1\r\n    REF = 3") +
                            Box(3,
                                "    #DIV = 2\r\n    DIV_KIND = #DIVKIND_CODE\r\n    DIV_NORV = 4\r\n"
                                "    COND = 1\r\n    REF = 4,5(F)") +
                            Box(4, "    EXEC = " + Job("bt", 0) + "\r\n    COND = 3") +
                            Box(5, "    EXEC = " + Job("bf", 0) + "\r\n    COND = 3(F)"),
                        5);
  TAVO_DWORD job_no = 0;
  JOBINFO info = RunNet(net, &job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished);
  EXPECT_TRUE(Ran("bf"));
  EXPECT_FALSE(Ran("bt"));
  common::tagTAV_LOGINFO rec{};
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(job_no), &rec), 0u);
  EXPECT_EQ(rec.ConditionResult, 0x7u) << "branch 1 evaluated and true, branch 2 evaluated and false";
  EXPECT_EQ(rec.ConditionCode, 2u) << "two branch boxes";
}

TEST_F(JobNetRunTest, NetInsideANetAndKillReachesTheBoxes) {
  // The inner net's path is used as an ordinary EXEC. It ends with 2, but the outer box sets no
  // NORV or ERRV, and box 2 is still expected to run.
  std::string inner = Net("inner", "", Box(1, "    EXEC = " + Job("i1", 2)), 1);
  TAVO_DWORD job_no = 0;
  JOBINFO info = RunNet(
      Net("outer", "", Box(1, "    EXEC = " + inner) + Box(2, "    EXEC = " + Job("o2", 0) + "\r\n    COND = 1"), 2),
      &job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished);
  EXPECT_TRUE(Ran("i1"));
  EXPECT_TRUE(Ran("o2"));

  // The marker comes first because exec never returns to the script. With exec the sleep takes
  // over the shell's process, so no separate child is left to outlive it.
  std::string sleeper = Script("sleeper.sh", "touch " + Marker("sleeping") + "\nexec sleep 120\n");
  THROWINFO t{};
  t.dwSize = sizeof t;
  std::string net = Net("killed", "", Box(1, "    EXEC = " + sleeper), 1);
  std::strncpy(t.szCommand, net.c_str(), sizeof t.szCommand - 1);
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  // Polls for up to 60 seconds (600 times 100 ms). The kill must wait for the marker, or it could
  // hit the net before its box had started and prove nothing about the box.
  for (int i = 0; i < 600 && !Ran("sleeping"); ++i) ::usleep(100000);
  ASSERT_TRUE(Ran("sleeping")) << instance().ServiceLog();
  ASSERT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0u);
  // Clears the result of the outer net, so that the status checked below can come only from this
  // wait.
  info = JOBINFO{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
}

}  // namespace

namespace {

// A stop (CONTROLJOB 7) lets the running box end and starts no other; the
// continuation (8) runs as a new job only the boxes that had not run. Then
// each mode on the ended net, which is neither queued nor running, answers
// its own code.
TEST_F(JobNetRunTest, StopAndContinueANetThenEachModeOnAnEndedJob) {
  const std::string go = instance().dir() + "/go";
  // Appends instead of touching, so the marker counts runs: one run leaves "x\n", a second would
  // leave "x\nx\n".
  auto counter = [&](const std::string& name) { return Script(name + ".sh", "echo x >> " + Marker(name) + "\n"); };
  // Box 2 reports its start and then holds until the `go` file exists, which keeps the net in the
  // middle of its chain while the stop is sent.
  std::string waiter =
      Script("b2.sh", "echo x >> " + Marker("b2") + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n");
  std::string net = Net("stopped", "",
                        Box(1, "    EXEC = " + counter("b1")) + Box(2, "    EXEC = " + waiter + "\r\n    COND = 1") +
                            Box(3, "    EXEC = " + counter("b3") + "\r\n    COND = 2"),
                        3);
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, net.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  for (int i = 0; i < 600 && !Ran("b2"); ++i) ::usleep(100000);
  ASSERT_TRUE(Ran("b2")) << instance().ServiceLog();
  // The stop has to come before `go` is written. In the other order box 2 could end and box 3
  // start before the stop arrived.
  EXPECT_EQ(TavoControlJob(".", 7, static_cast<TAVO_LONG>(job_no)), 0u) << "stop of a running net";
  tvtest::WriteFile(go, "");
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  EXPECT_FALSE(Ran("b3")) << "a stopped net started its next box";

  // Neither queued nor running now, and nothing runs: every mode's code.
  struct Case {
    TAVO_DWORD mode;
    TAVO_DWORD code;
  };
  // Mode 8 is left out because it succeeds on this stopped net and would start box 3; it is tried
  // separately below. Modes 0 and 3 share one code.
  const Case kCases[] = {{0, 0x60000010u}, {1, 0x60000014u}, {2, 0x60000015u}, {3, 0x60000010u},
                         {4, 0x60000027u}, {5, 0x60000028u}, {6, 0x60000029u}, {7, 0x6000000Au}};
  for (const Case& c : kCases)
    EXPECT_EQ(TavoControlJob(".", c.mode, static_cast<TAVO_LONG>(job_no)), c.code) << "mode " << c.mode;
  EXPECT_EQ(TavoControlJob(".", 8, 999999), 0x6000000Au) << "continue of a job the log does not know";

  // The continuation runs box 3 only, in a job of its own.
  EXPECT_EQ(TavoControlJob(".", 8, static_cast<TAVO_LONG>(job_no)), 0u);
  // The call hands back no number for the new job, so the test polls box 3's marker, for up to 90
  // seconds, instead of waiting on a job.
  for (int i = 0; i < 900 && !Ran("b3"); ++i) ::usleep(100000);
  EXPECT_TRUE(Ran("b3")) << instance().ServiceLog();
  // These checks follow box 3's marker because box 3 comes last in the chain. `go` still exists,
  // so a repeated box 2 would not hang but show up as a second line.
  EXPECT_EQ(tvtest::ReadFile(Marker("b1")), "x\n") << "box 1 ran again";
  EXPECT_EQ(tvtest::ReadFile(Marker("b2")), "x\n") << "box 2 ran again";
}

}  // namespace
