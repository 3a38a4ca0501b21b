/*
 * Runs the engine's reader on job-net texts and compares the returned code or the filled EngineNet
 * with what is expected. One table pairs damaged texts with their error codes, a hand-written net
 * covers tolerant parsing and defaults, and a net written from the designer's JobNetModel checks
 * that the engine reads what the designer writes.
 */
#include "libs/common/jobnet/engine_net.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/common/jobnet/jobnet_file.h"

namespace jobnet {
namespace {

// Supplies the header, so a case spells out only its version, status and [EXECUTION] keys; the
// values go in unchecked, wrong ones included.
std::string Net(const std::string& version, const std::string& status, const std::string& exec) {
  return "[NET_INFORMATION]\r\n  VERSION = " + version + "\r\n  STATUS = " + status +
         "\r\n  REVISION = 7\r\n\r\n[EXECUTION]\r\n" + exec;
}

// Two job boxes and one link, readable as it stands, so a case that damages only the header or
// adds a line gets its result from that change alone.
const std::string kTwo = "BOX_NO=2\r\n#BOX=1\r\nEXEC=a.sh\r\n#BOX=2\r\nEXEC=b.sh\r\nCOND=1\r\n";

// Codes with a low part are compared in full: BOX_NO=3 with four #BOX lines expects
// kNetErrBoxCount + 4, the lines found, and #BOX=5 given twice expects kNetErrBoxTwice + 5. The
// low part is not always the number after #BOX: EXEC inside branch box 2 expects kNetErrMissing +
// 1.
TEST(EngineJobNet, ErrorsOfDamagedNets) {
  const std::string forty(40, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t want;
  };
  // The last two cases stand on either side of the line limit: "X=" and 1021 characters make 1023,
  // which is read; one more makes 1024 and gives kNetErrRead.
  const Case kCases[] = {
      {"readable", Net("R6.00", "E", kTwo), 0},
      {"not complete", Net("R6.00", "C", kTwo), kNetErrNotComplete},
      {"version R7", Net("R7.00", "E", kTwo), kNetErrVersion},
      {"version in lower case", Net("r6.00", "E", kTwo), kNetErrVersion},
      {"R4 is read here", Net("R4.00", "E", kTwo), 0},
      {"no information", "[EXECUTION]\r\nBOX_NO=1\r\n", kNetErrMissing},
      {"no version", "[NET_INFORMATION]\r\nSTATUS=E\r\n[EXECUTION]\r\n" + kTwo, kNetErrMissing},
      {"bad revision", "[NET_INFORMATION]\r\nVERSION=R6.00\r\nSTATUS=E\r\nREVISION=x\r\n", kNetErrNoMemory},
      {"key twice", "[NET_INFORMATION]\r\nVERSION=R6.00\r\nVERSION=R6.00\r\n", kNetErrKeyTwice},
      {"four boxes for three",
       Net("R6.00", "E",
           "BOX_NO=3\r\n#BOX=1\r\nEXEC=a\r\n#BOX=2\r\nEXEC=a\r\n#BOX=3\r\nEXEC=a\r\n#BOX=4\r\nEXEC=a\r\n"),
       kNetErrBoxCount + 4},
      {"two boxes for three", Net("R6.00", "E", "BOX_NO=3\r\n#BOX=1\r\nEXEC=a\r\n#BOX=2\r\nEXEC=a\r\n"),
       kNetErrBoxCount + 2},
      {"box number twice", Net("R6.00", "E", "BOX_NO=2\r\n#BOX=5\r\nEXEC=a\r\n#BOX=5\r\nEXEC=a\r\n"),
       kNetErrBoxTwice + 5},
      {"no exec", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=9\r\nPARA=a\r\n"), kNetErrMissing + 9},
      {"exec before a box", Net("R6.00", "E", "BOX_NO=1\r\nEXEC=a\r\n"), kNetErrMissing + 1},
      {"key before BOX_NO", Net("R6.00", "E", "#BOX=1\r\n"), kNetErrMissing},
      {"reversed range", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=1\r\nEXEC=a\r\nNORV=A-0\r\n"), kNetErrMissing + 1},
      {"link to a missing box", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=1\r\nEXEC=a\r\nCOND=4\r\n"), kNetErrNoSuchBox + 4},
      {"link item 0", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=1\r\nEXEC=a\r\nCOND=0\r\n"), kNetErrNoMemory},
      {"name too long", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=3\r\nEXEC=a\r\nNAME=" + std::string(33, 'n') + "\r\n"),
       kNetErrRange + 3},
      {"time limit too large", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=3\r\nEXEC=a\r\nMAXTIME=60060\r\n"),
       kNetErrRange + 3},
      {"branch without its key", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=2\r\n#DIV=1\r\nDIV_KIND=#DIVKIND_ENV\r\n"),
       kNetErrMissing + 2},
      {"branch number too large", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=2\r\n#DIV=513\r\n"), kNetErrRange + 2},
      {"job key in a branch", Net("R6.00", "E", "BOX_NO=1\r\n#BOX=2\r\n#DIV=1\r\nEXEC=a\r\n"), kNetErrMissing + 1},
      {"user output without a file",
       Net("R6.00", "E",
           "BOX_NO=1\r\n#BOX=2\r\nEXEC=a\r\nOUTFILECODE=#OUTFILE_SET\r\nOUTFILETYPE=#OUTFILE_USER_APPEND\r\n"),
       kNetErrMissing + 2},
      {"1023 characters", Net("R6.00", "E", kTwo + "X=" + std::string(1021, 'p') + "\r\n"), 0},
      {"1024 characters", Net("R6.00", "E", kTwo + "X=" + std::string(1022, 'p') + "\r\n"), kNetErrRead},
  };
  for (const auto& c : kCases) {
    EngineNet net;
    EXPECT_EQ(ReadEngineJobNet(c.text, &net), c.want) << c.what;
  }
}

TEST(EngineJobNet, KeysLinksRangesAndDefaults) {
  // Line ends are LF except for a lone CR after the version, and keys and section names come in
  // both cases.
  std::string text =
      "; comment\n[NET_INFORMATION]\nversion = R3.00 trailing\rSTATUS=E\n"
      "[net_environment]\n  WORK = /tmp/a  \n[execution]\n BOX_NO = 3\n"
      "#BOX=1\nEXEC=" +
      std::string(40, 'x') +
      "\nNORV=0-A\nNORV=10\nREF=2, 3(F)\n"
      "#BOX=2\nname=\"two words\"\n#DIV=1\nDIV_KIND=#DIVKIND_CODE\nCOND=1\nDIV_NORV=0\n"
      "#BOX=3\nEXEC=c.sh\nERRV=#ALLKILL_REC\nREC_EXEC=fix.sh\nCOND=1(F)\n";
  EngineNet net;
  ASSERT_EQ(ReadEngineJobNet(text, &net), 0u);
  ASSERT_EQ(net.boxes.size(), 3u);
  // The version ends at the first blank, while the environment value below keeps its trailing
  // blanks.
  EXPECT_EQ(net.version, "R3.00");
  ASSERT_EQ(net.environment.size(), 1u);
  EXPECT_EQ(net.environment[0].second, "/tmp/a  ");
  const EngineBox& a = net.boxes[0];
  // Box 1 has no NAME, so the name comes from EXEC, cut from 40 to 32 characters.
  EXPECT_EQ(a.job.name, std::string(32, 'x'));
  ASSERT_EQ(a.ranges.size(), 2u);
  // Codes without a radix key are hexadecimal: 0-A becomes 0 to 10, and a lone 10 becomes 16 to
  // 16.
  EXPECT_EQ(a.ranges[0], std::make_pair(0u, 10u));
  EXPECT_EQ(a.ranges[1], std::make_pair(16u, 16u));
  ASSERT_EQ(a.ref.size(), 2u);
  EXPECT_FALSE(a.ref[0].falsePath);
  EXPECT_TRUE(a.ref[1].falsePath);
  EXPECT_EQ(a.ref[1].box, 2);
  EXPECT_EQ(net.boxes[1].job.name, "\"two words\"") << "the value keeps its text";
  EXPECT_EQ(net.boxes[1].branch, 1);
  EXPECT_EQ(net.boxes[2].errorAction, kActAllKillRec);
  EXPECT_EQ(net.boxes[2].recovery.name, "fix.sh");
  // REF is not read before R3.
  text.replace(text.find("R3.00"), 5, "R2.00");
  // The same net is filled again, so the empty ref also shows that the first read's boxes are
  // gone.
  ASSERT_EQ(ReadEngineJobNet(text, &net), 0u);
  EXPECT_TRUE(net.boxes[0].ref.empty());
}

// The designer's written net is what the engine runs.
TEST(EngineJobNet, ReadsTheWrittenForm) {
  JobNetModel m;
  int a = m.AddBox(0, 0), b = m.AddBox(0, 1), c = m.AddBox(0, 2);
  m.at(a).record.name = "a";
  m.at(a).record.exec = "a.sh";
  m.at(b).record.kind = kKindBranch | kKindBranchCode;
  m.at(b).record.name = "if";
  m.at(b).record.norvForm = 1;
  m.at(b).record.norvLow = "0";
  m.at(c).record.name = "c";
  m.at(c).record.exec = "c.sh";
  m.ChangeLink(a, b, kLinkOpAdd, 0);
  m.ChangeLink(b, c, kLinkOpAdd, kLinkBitTrue);
  std::string text = WriteJobNetText(m, DesignerWriteOptions("n.jnt"));
  EngineNet net;
  ASSERT_EQ(ReadEngineJobNet(text, &net), 0u) << text;
  ASSERT_EQ(net.boxes.size(), 3u);
  EXPECT_EQ(net.boxes[1].branch, 1);
  EXPECT_EQ(net.boxes[1].divKind, kDivCode);
  EXPECT_EQ(net.divergeCount, 1);
  ASSERT_EQ(net.boxes[2].cond.size(), 1u);
  // The link names the branch by its index, 1, and the designer's true path arrives as falsePath
  // false.
  EXPECT_EQ(net.boxes[2].cond[0].box, 1);
  EXPECT_FALSE(net.boxes[2].cond[0].falsePath);
}

}  // namespace
}  // namespace jobnet
