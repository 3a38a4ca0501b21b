// tvboxcommon bound by name as the console binds it: its checks, lines
// and scrambler (texts of the system: this file is compiled CP932).
#include <dlfcn.h>
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "gui/boxes/framework/plugin_loader.h"
#include "gui/boxes/framework/testing/box_testing.h"
#include "platform/netapi/netapi.h"
#include "tests/support/machine_root.h"

namespace tvbox {
namespace {

// Binds the library by name for each test, which then calls through the pointers in fn_. A failed
// ASSERT in SetUp makes gtest skip the test body, so no test calls a pointer that is still null.
class BoxCommonTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    BindFailure why;
    ASSERT_TRUE(LoadBoxCommon(LibraryPath(testing::BinDir(), "tvboxcommon.dll"), &fn_, &why)) << why.Describe();
  }
  BoxCommonExports fn_;
};

TEST_F(BoxCommonTest, PathNames) {
  struct Case {
    std::string path;
    int want;
  };
  // The length limit is inclusive: 256 bytes pass, 257 give 3. A digit is no drive, and a second
  // colon is refused. The last row needs this file compiled as CP932, where the second byte of 表
  // is 0x5C, the code of a backslash.
  const Case cases[] = {
      {"C:\\work\\job.bat", 0},
      {"1:\\x", 2},
      {"C:\\a:b", 2},
      {"a;b.txt", 2},
      {"", 1},
      {"/opt/jobs/run.sh", 0},
      {"/opt/a|b", 2},
      {"x*.txt", 2},
      {std::string(256, 'a'), 0},
      {std::string(257, 'a'), 3},
      {"C:\\ﾃｽﾄ\\表示.bat", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(fn_.ChkFPathName(&c.path), c.want) << c.path;
}

TEST_F(BoxCommonTest, APathIsMeasuredInItsNetworkForm) {
  // A folder shared under a long name: the path fits, its network form
  // (\\COMPUTER\share\...) does not.
  std::string folder = tmp() + "/s";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  platform::ShareInfo share;
  share.name = std::string(80, 'S');
  share.path = folder;
  ASSERT_EQ(platform::NetShareAdd("", share), 0u);
  // Makes the path 251 bytes long; folder must not exceed 250 bytes or the unsigned subtraction
  // wraps. With a 20-byte folder the name has 230 bytes, and the network form has 314 (four
  // backslashes, the 80-byte share, the name) plus the computer name.
  const std::string inside = folder + "/" + std::string(250 - folder.size(), 'f');
  ASSERT_LE(inside.size(), 256u);
  EXPECT_EQ(fn_.ChkFPathName(&inside), 3);
}

TEST_F(BoxCommonTest, Numbers) {
  struct Case {
    std::string text;
    std::uint32_t max;
    int num, hex;
  };
  // One max serves both bases. 100 is 64 in hexadecimal, so "100" is the limit itself in decimal
  // but has a digit too many in hexadecimal, and "64" passes in both. "007" fails in decimal for
  // its leading zeros, in hexadecimal for its length.
  const Case cases[] = {
      {"", 100, 1, 1},
      {"100", 100, 0, 3},
      {"101", 100, 3, 3},
      {"007", 100, 3, 3},
      {"64", 100, 0, 0},
      {"1000", 100, 3, 3},
      {"1a", 100, 2, 0},
      {"x1", 100, 2, 2},
      {"4294967295", 0xFFFFFFFFu, 0, 3},
      {"ffffffff", 0xFFFFFFFFu, 2, 0},
      {"12345678901", 0xFFFFFFFFu, 3, 3},
      {"FF", 0xFF, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fn_.ChkNumStr(&c.text, c.max), c.num) << c.text;
    EXPECT_EQ(fn_.ChkHexStr(&c.text, c.max), c.hex) << c.text;
    std::uint32_t v = 7;
    EXPECT_EQ(fn_.ChkValDeciHex(&c.text, c.max, 0, &v), c.num);
    EXPECT_EQ(fn_.ChkValDeciHex(&c.text, c.max, 1, nullptr), c.hex);
  }
  std::uint32_t v = 0;
  const std::string ff = "fF";
  EXPECT_EQ(fn_.ChkValDeciHex(&ff, 0xFFFF, 1, &v), 0);
  EXPECT_EQ(v, 255u);
  EXPECT_EQ(fn_.ChkValDeciHex(&ff, 0xFFFF, 2, &v), 99);

  struct Conv {
    std::string in;
    int base;
    bool ok;
    std::string out;
  };
  const Conv convs[] = {{"255", 0, true, "FF"},   {"ff", 1, true, "255"},
                        {"", 0, true, "kept"},    {"4294967295", 0, true, "FFFFFFFF"},
                        {"12", 2, false, "kept"}, {"zz", 1, false, "kept"}};
  for (const Conv& c : convs) {
    // Filled beforehand to tell an output left alone from one written: the empty input reports
    // true yet keeps it.
    std::string out = "kept";
    EXPECT_EQ(fn_.ConvStrDeciHex(&out, &c.in, c.base), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  for (const char* good : {"", "0a", "FFee00"}) {
    const std::string t = good;
    EXPECT_TRUE(fn_.ChkByteStr(&t)) << good;
  }
  for (const char* bad : {"0", "0g", "abc"}) {
    const std::string t = bad;
    EXPECT_FALSE(fn_.ChkByteStr(&t)) << bad;
  }
}

TEST_F(BoxCommonTest, LinesAndTheScrambler) {
  std::string text = "abc\ndef";
  EXPECT_EQ(fn_.strTakeALine(&text), "abc");
  EXPECT_EQ(text, "def");
  // Without a line feed the last piece is not handed out; a caller has to pick up the rest from
  // text itself.
  EXPECT_EQ(fn_.strTakeALine(&text), "");
  EXPECT_EQ(text, "def");

  char out[600] = {};
  EXPECT_EQ(fn_.EM_encode("abcd", out), 8);
  EXPECT_EQ(std::string(out).size(), 8u);
  char back[300] = {};
  EXPECT_EQ(fn_.EM_decode(out, back), 4);
  EXPECT_STREQ(back, "abcd");
  // The server unscrambles what the console scrambled.
  void* server = ::dlopen((testing::BinDir() + "/libtvevserver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(server, nullptr) << ::dlerror();
  // Taken from the server library's handle: fn_ holds the console side's function of the same name
  // and would only prove that library against itself.
  auto decode = reinterpret_cast<EmDecodeFn>(::dlsym(server, "EM_decode"));
  ASSERT_NE(decode, nullptr);
  char scrambled[600] = {};
  ASSERT_EQ(fn_.EM_encode("s3cret value", scrambled), 24);
  char plain[300] = {};
  EXPECT_EQ(decode(scrambled, plain), 12);
  EXPECT_STREQ(plain, "s3cret value");

  char untouched[4] = {'x', 'y', 0, 0};
  // Not even a terminator is written for an empty text, so a caller must go by the 0 returned.
  EXPECT_EQ(fn_.EM_encode("", untouched), 0);
  EXPECT_EQ(untouched[0], 'x');
}

// The scrambled form: eight lower-case hexadecimal digits per group of four
// bytes, the group's mixing value chosen afresh each call, so one text
// scrambles differently from call to call and still comes back.
TEST_F(BoxCommonTest, TheScrambledFormAndItsLength) {
  struct Case {
    std::size_t plain;
    int digits;
  };
  // A started group counts in full: 5 bytes make two groups and 16 digits, 256 bytes make 64
  // groups and 512 digits, which fit out with their terminator.
  for (const Case c : {Case{1, 8}, Case{4, 8}, Case{5, 16}, Case{256, 512}}) {
    const std::string plain(c.plain, 'k');
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      char out[520] = {};
      ASSERT_EQ(fn_.EM_encode(plain.c_str(), out), c.digits) << c.plain;
      const std::string s(out);
      ASSERT_EQ(s.size(), std::size_t(c.digits));
      EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
      char back[300] = {};
      EXPECT_EQ(fn_.EM_decode(out, back), int(c.plain));
      EXPECT_EQ(back, plain);
      seen.insert(s);
    }
    // Two different forms among the 20 are enough, as a mixing value may repeat by chance.
    EXPECT_GT(seen.size(), 1u) << c.plain << " bytes scrambled the same every time";
  }
}

}  // namespace
}  // namespace tvbox
