// tvcsv2net with its converter: the names it gives, the backups it takes,
// and nets that the job-net library reads back.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "tests/support/machine_root.h"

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

}  // namespace
