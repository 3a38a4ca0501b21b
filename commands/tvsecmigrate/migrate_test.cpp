#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/base/machine.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace {

using platform::RegKey;
using platform::RegRoot;

class MigrateTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    tvtest::WriteFile(install_dir() + "/TAVO.INI", "[CONTROL]\nSM=1\n");
  }
  // Runs the command in a UTF-8 locale, where its CP932 line is shown as UTF-8.
  int Run(const std::string& args, std::string* out) {
    std::string cmd = "LC_ALL=C.UTF-8 " + BinDir() + "/tvsecmigrate " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[256];
    out->clear();
    while (std::fgets(buf, sizeof buf, p) != nullptr) *out += buf;
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static bool Exists(const std::string& path) {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, path) == 0;
  }
  const std::string v1_ = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\TavSecurity";
  const std::string v2_ = std::string(platform::kProductKey) + "\\TavSecurity";
};

TEST_F(MigrateTest, OptionsSelectTheModeAndTheLineTellsTheOutcome) {
  struct Case {
    std::string args;
    bool old_store;  // an old store exists before the run
    int status;
    const char* line;  // the output begins with it
    bool old_left;     // the old store exists afterwards
    bool converted;    // its account reached the new store
  };
  // An argument that is not an option, and "/?", change nothing: a typing
  // mistake must not convert and delete the old store.
  const Case kCases[] = {
      {"", true, 0, "［セキュリティ情報］変換に成功しました。\n", false, true},
      {"-c", true, 0, "［セキュリティ情報］変換に成功しました。\n", true, true},
      {"-C", true, 0, "［セキュリティ情報］変換に成功しました。\n", true, true},
      {"-D", true, 0, "［セキュリティ情報］削除に成功しました。\n", false, false},
      {"-d", false, 0, "［セキュリティ情報］削除に成功しました。\n", false, false},
      {"-x", true, 1, "パラメータの指定が誤っています。\n旧形式の", true, false},
      {"-d -c", true, 1, "パラメータの指定が誤っています。\n", true, false},
      {"'/?'", true, 0, "旧形式のセキュリティ情報を現在の形式に変換します\n使い方：", true, false},
  };
  const std::string computer = platform::ComputerName();
  for (const Case& c : kCases) {
    RegKey root;
    ASSERT_EQ(root.Open(RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS), 0u);
    root.DeleteTree(v1_, true);
    root.DeleteTree(v2_, true);
    if (c.old_store) {
      RegKey k;
      ASSERT_EQ(k.Create(RegRoot::LocalMachine, v1_ + "\\ann\\Control"), 0u);
    }
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.status) << c.args;
    EXPECT_EQ(out.rfind(platform::Utf8FromCp932(c.line), 0), 0u) << c.args << "\n" << out;
    EXPECT_EQ(Exists(v1_), c.old_left) << c.args;
    RegKey users;
    platform::DWORD word = 0;
    bool has = users.Open(RegRoot::LocalMachine, v2_ + "\\\"SYSTEM\\" + computer + "\\Users") == 0 &&
               users.GetDword("ann", &word) == 0;
    EXPECT_EQ(has, c.converted) << c.args;
    if (has) {
      EXPECT_EQ(word, 0x100u);
    }
    // A conversion makes the server's own queue give everyone the queue right.
    const bool converts = c.status == 0 && c.args != "-D" && c.args != "-d" && c.args != "'/?'";
    EXPECT_EQ(Exists(v2_ + "\\" + computer + "\\" + computer + "\\Users"), converts) << c.args;
  }
}

}  // namespace
