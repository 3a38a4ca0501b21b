// tvauditconv on operation-log files: the XML it writes validates with
// xmllint against the layout of LogRecords, quoted fields keep their
// commas and quotes, /M:A adds to an existing file (or creates one), a file
// that is not well-formed stays as it was, and the command-line errors.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

using tvcmdtest::U8;

constexpr char kSchema[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="LogRecords">
    <xs:complexType><xs:sequence>
      <xs:element name="Record" minOccurs="0" maxOccurs="unbounded">
        <xs:complexType>
          <xs:sequence>
            <xs:element name="User" type="xs:string"/>
            <xs:element name="Target" type="xs:string"/>
            <xs:element name="Action" type="xs:string"/>
            <xs:element name="Option" type="xs:string"/>
          </xs:sequence>
          <xs:attribute name="datetime" type="xs:string" use="required"/>
        </xs:complexType>
      </xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>
)";

class TvauditconvTest : public tvtest::MachineRootTest {
 protected:
  std::string Program() { return BinDir() + "/tvauditconv"; }
  tvcmdtest::Result Run(const std::vector<std::string>& args) { return tvcmdtest::Run(Program(), args); }
  // xmllint's verdict and its output (in UTF-8).
  int Lint(const std::string& xml, std::string* out) {
    tvtest::WriteFile(dir_.path() + "/layout.xsd", kSchema);
    tvcmdtest::Result r = tvcmdtest::Run("/usr/bin/xmllint", {"--noout", "--schema", dir_.path() + "/layout.xsd", xml});
    tvcmdtest::Result text = tvcmdtest::Run("/usr/bin/xmllint", {"--encode", "UTF-8", xml});
    *out = text.out;
    return r.status;
  }
  tvtest::TempDir dir_;
};

TEST_F(TvauditconvTest, WritesXmlThatValidatesAndAddsToIt) {
  const std::string log = dir_.path() + "/oper.LOG";
  // CP932 texts as the operation log holds them.
  tvtest::WriteFile(log, std::string("2026/12/15 10:00:01,tavouser,Q1,\x83\x57\x83\x87\x83\x75,\"a,b \"\"c\"\"\"\r\n") +
                             "\r\n2026/12/15 10:00:02,root,,stop\r\n");
  tvcmdtest::Result r = Run({log});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string xml = dir_.path() + "/oper.xml";
  std::string text;
  ASSERT_EQ(Lint(xml, &text), 0) << text;
  EXPECT_NE(tvtest::ReadFile(xml).find("encoding=\"Shift_JIS\""), std::string::npos);
  EXPECT_NE(text.find(U8(u8"<Record datetime=\"2026/12/15 10:00:01\">")), std::string::npos) << text;
  EXPECT_NE(text.find(U8(u8"<Action>ジョブ</Action>")), std::string::npos) << text;
  EXPECT_NE(text.find("<Option>a,b \"c\"</Option>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Action>stop</Action>"), std::string::npos) << text;
  EXPECT_TRUE(text.find("<Option/>") != std::string::npos || text.find("<Option></Option>") != std::string::npos)
      << text;

  // Added again: four records; a new conversion replaces them.
  r = Run({"-m:a", log});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(Lint(xml, &text), 0) << text;
  std::size_t count = 0;
  for (std::size_t p = 0; (p = text.find("<Record ", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 4u);
  r = Run({"/M:O", log});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(Lint(xml, &text), 0);
  count = 0;
  for (std::size_t p = 0; (p = text.find("<Record ", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u);

  // Into another folder, /M:A creating the file there.
  const std::string out = dir_.path() + "/out";
  ::mkdir(out.c_str(), 0755);
  r = Run({"/M:A", "/O:" + out, log, "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Lint(out + "/oper.xml", &text), 0) << text;

  // A broken existing file is left as it was.
  tvtest::WriteFile(xml, "<LogRecords><Record>");
  r = Run({"/M:A", log});
  EXPECT_EQ(r.status, 70) << r.out;
  EXPECT_EQ(r.out, U8(u8"ルートノードの設定でエラーが発生しました(-1)\n"));
  EXPECT_EQ(tvtest::ReadFile(xml), "<LogRecords><Record>");
}

// A log file and an output folder with Japanese names, given as a user
// types them: found and written under the names the system gives them.
TEST_F(TvauditconvTest, FilesAndFoldersWithJapaneseNames) {
  const std::string in_dir = dir_.path() + "/" + U8(u8"操作ログ");
  const std::string out_dir = dir_.path() + "/" + U8(u8"変換結果");
  ASSERT_EQ(::mkdir(in_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  const std::string log = in_dir + "/" + U8(u8"夜間操作.LOG");
  tvtest::WriteFile(log, "2026/12/15 10:00:02,root,,stop\r\n");
  const struct {
    std::vector<std::string> args;
    std::string xml;
  } cases[] = {
      {{log}, in_dir + "/" + U8(u8"夜間操作.xml")},
      {{"/O:" + out_dir, log}, out_dir + "/" + U8(u8"夜間操作.xml")},
  };
  for (const auto& c : cases) {
    tvcmdtest::Result r = Run(c.args);
    ASSERT_EQ(r.status, 0) << c.xml << "\n" << r.out;
    std::string text;
    EXPECT_EQ(Lint(c.xml, &text), 0) << c.xml << "\n" << text;
    EXPECT_NE(text.find("<Action>stop</Action>"), std::string::npos) << text;
  }
}

TEST_F(TvauditconvTest, CommandLineAndInputErrors) {
  const std::string log = dir_.path() + "/a.log";
  tvtest::WriteFile(log, "x,y,z,w,v\r\n");
  tvtest::WriteFile(dir_.path() + "/empty.log", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char8_t* text;
  };
  const Case kCases[] = {
      {{}, 50, u8"パラメータが不正です。\n"},
      {{"notes.txt"}, 50, u8"パラメータが不正です。\n"},
      {{"/M:X", log}, 50, u8"パラメータが不正です。\n"},
      {{"/Q", log}, 50, u8"パラメータが不正です。\n"},
      {{"/O:" + dir_.path() + "/nosuch", log}, 50, u8"出力先フォルダが存在しません。\n"},
      {{dir_.path() + "/empty.log"}, 20, u8"データがありません\n"},
      {{dir_.path() + "/missing.log"}, 20, nullptr},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.text != nullptr) {
      EXPECT_EQ(r.out, U8(c.text));
    }
  }
  tvcmdtest::Result r = Run({"/M", log});
  EXPECT_EQ(r.status, 0) << "/M without a colon is ignored\n" << r.out;
  r = Run({"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(U8(u8"使用方法：TVAUDITCONV.EXE"), 0), 0u) << r.out;
}

}  // namespace
