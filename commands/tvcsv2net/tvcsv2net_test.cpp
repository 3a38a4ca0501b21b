// tvcsv2net with its converter: the names it gives, the backups it takes,
// and nets that the job-net library reads back.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

const std::string kCsv =
    "# a chain with a side job\n"
    "ENV,DATA_DIR,/srv/data\n"
    "BOX,1,extract,/bin/extract,\"-a, -b\",/srv,,,,\n"
    "BOX,2,load,/bin/load,,,Q1,1,,\n"
    "BOX,3,,/bin/report,,,,1;2,,\n";

class Tvcsv2netTest : public tvtest::MachineRootTest {
 protected:
  std::string Program() const { return BinDir() + "/tvcsv2net"; }
  tvcmdtest::Result Run(const std::vector<std::string>& args) { return tvcmdtest::Run(Program(), args); }
  bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
};

TEST_F(Tvcsv2netTest, ConvertsToNetsTheLibraryReads) {
  tvtest::WriteFile(tmp() + "/net.csv", kCsv);
  auto r = Run({tmp() + "/net.csv"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("<CJ300>"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("処理ファイル件数"), std::string::npos) << r.out;  // one file: a plain report
  jobnet::JobNetModel m;
  ASSERT_TRUE(jobnet::ReadJobNetFile(tmp() + "/net.jnt", jobnet::ToolReadOptions(), m).failure.ok());
  ASSERT_EQ(m.boxCount(), 3);
  EXPECT_EQ(m.version, "R6.00");
  ASSERT_EQ(m.environment.size(), 1u);
  EXPECT_EQ(m.environment[0], "DATA_DIR = /srv/data");
  EXPECT_EQ(m.at(0).record.name, "extract");
  EXPECT_EQ(m.at(0).record.para, "-a, -b");
  EXPECT_EQ(m.at(1).record.que, "Q1");
  EXPECT_EQ(m.at(2).record.cond.size(), 2u);  // after both
  EXPECT_EQ(m.at(2).record.name, "/bin/report");
  EXPECT_TRUE(jobnet::IsNetComplete(m));
}

TEST_F(Tvcsv2netTest, NamesBackupsAndBadFiles) {
  std::string in = tmp() + "/in", out = tmp() + "/out";
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  for (const char* n : {"net.csv", "plain", "net.data"}) tvtest::WriteFile(in + "/" + n, kCsv);
  auto r = Run({in + "/*", out, "/A"});
  EXPECT_EQ(r.status, 0);
  for (const char* n : {"net.jnt", "plain.jnt", "net.data.jnt"}) EXPECT_TRUE(Exists(out + "/" + n)) << n;

  // An existing destination: /U backs it up first, /U with /O does not.
  tvtest::WriteFile(out + "/net.jnt", "old");
  Run({in + "/net.csv", out, "/u"});
  EXPECT_EQ(tvtest::ReadFile(out + "/net.bak"), "old");
  ::unlink((out + "/net.bak").c_str());
  tvtest::WriteFile(out + "/net.jnt", "old");
  Run({in + "/net.csv", out, "/U", "/O"});
  EXPECT_FALSE(Exists(out + "/net.bak"));
  EXPECT_NE(tvtest::ReadFile(out + "/net.jnt"), "old");

  // A CSV that cannot be converted leaves the destination as it was.
  tvtest::WriteFile(in + "/bad.csv", "BOX,1,a,/bin/a,,,,7,,\n");  // follows a missing box
  tvtest::WriteFile(out + "/bad.jnt", "keep");
  r = Run({in + "/bad.csv", out, "/O"});
  EXPECT_NE(r.out.find("not converted"), std::string::npos) << r.out;
  EXPECT_EQ(tvtest::ReadFile(out + "/bad.jnt"), "keep");

  struct Case {
    std::vector<std::string> args;
    const char* tag;
  };
  const Case kCases[] = {
      {{in + "/nothing*.csv"}, "<CJ077>"},
      {{in + "/net.csv", tmp() + "/no/such"}, "<CJ087>"},
  };
  for (const Case& c : kCases) {
    r = Run(c.args);
    EXPECT_NE(r.out.find(c.tag), std::string::npos) << c.tag << "\n" << r.out;
  }
}

// Names cross into the system's characters and back: a Japanese folder and
// file are found under the names the locale gives them (UTF-8 or EUC-JP on
// disk), the net's own name inside it is CP932, and a name found there is
// shown under the terminal rule. A file whose name has no faithful CP932
// form is refused, naming it, and nothing is written for it.
TEST_F(Tvcsv2netTest, NamesCrossAtTheSystemsCharacters) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const tvcmdtest::JobWord job;
  struct Case {
    const char* what;
    const char* locale;
    std::string folder, base;  // as the system names them; base + ".csv" is converted
    bool existing;             // a net of that name is there before (and kept: no answer)
    bool converted;
    std::string shown;     // in the output, "" for nothing to look for
    std::string own_name;  // FILENAME of the net (CP932)
  };
  const Case kCases[] = {
      {"UTF-8", "LC_ALL=C.UTF-8", job.utf8, job.utf8, false, true, "", job.cp932 + ".jnt"},
      {"EUC-JP", "LC_ALL=ja_JP.EUC-JP", job.euc, job.euc, false, true, "", job.cp932 + ".jnt"},
      // WAVE DASH would come back as the code of ～: another name.
      {"look-alike", "LC_ALL=C.UTF-8", "wave", tvcmdtest::U8(u8"a\u301Cb"), false, false,
       tvcmdtest::U8(u8"/wave/a\uFF5Eb.csv\n変換元ファイル名が誤っています。<CJ077>"), ""},
      // An existing net: the question names both files.
      {"control characters", "LC_ALL=C.UTF-8", "ctl", "a\x1b[2Jb", true, false,
       tvcmdtest::U8(u8"/ctl/a^[[2Jb.csv \n変換先ﾌｧｲﾙ名：") + tmp() + "/ctl/a^[[2Jb.jnt", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp() + "/" + c.folder;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    tvtest::WriteFile(dir + "/" + c.base + ".csv", kCsv);
    if (c.existing) tvtest::WriteFile(dir + "/" + c.base + ".jnt", "old");
    auto r = tvcmdtest::Run(Program(), {dir + "/*.csv"}, {c.locale});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    const std::string net = dir + "/" + c.base + ".jnt";
    if (c.existing) {
      EXPECT_EQ(tvtest::ReadFile(net), "old");
    } else if (!c.converted) {
      EXPECT_FALSE(Exists(net));
    } else {
      EXPECT_NE(tvtest::ReadFile(net).find("FILENAME = " + c.own_name + "\r\n"), std::string::npos);
    }
  }
}

}  // namespace
