/*
 * Runs the built tvp-reg through a shell and checks its exit codes, its output and what it leaves
 * in the registry. The tool runs as a process of its own, while the tests open the same registry
 * directly with RegKey; both find it through TAVO_MACHINE_ROOT. That gives a second view of the
 * stored bytes which does not depend on the tool's own printing. The tests cover a full export and
 * import, an import with defines and --keep, and a damaged registry file.
 */
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

// Arguments and output of the tool are UTF-8 (narrow literals are CP932).
#define U8(s) reinterpret_cast<const char*>(u8##s)

class TvpRegTest : public tvtest::MachineRootTest {
 protected:
  // Runs tvp-reg with a shell argument string; returns its exit code and
  // fills out with standard output and error.
  int Run(const std::string& args, std::string* out = nullptr) {
    // args reaches the shell as it is, so each caller does its own quoting; backslashes and '"'
    // are kept by single quotes. Standard error is merged into the output, which lets a test look
    // for messages in out.
    std::string cmd = "'" + BinDir() + "/tvp-reg' " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = ::pclose(p);
    if (out != nullptr) *out = text;
    // A tool ended by a signal gives -1, which matches none of the expected exit codes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Fills a registry with awkward names and data, exports it, imports the text into an empty machine
// root and expects a second export to be identical. The later checks read that second root, so
// they test what import wrote and not what set wrote.
TEST_F(TvpRegTest, SetQueryExportImportKeepEveryByte) {
  struct Case {
    const char* args;
    int code;
    const char* output;  // nullptr: not checked
  };
  // Run in order, as the queries need the sets above them. 0x1e comes back as 30, names are found
  // in another case, and 4294967296 is one more than a REG_DWORD holds. Code 1 stands for a key or
  // value that could not be opened or read, 2 for arguments that were not accepted.
  const Case kCases[] = {
      {U8("set 'HKLM\\SOFTWARE\\Halvik\\TAVO' PathName REG_SZ '/opt/ジョブ \"x\"'"), 0, ""},
      {"set 'HKLM\\SOFTWARE\\Halvik\\TAVO' Count REG_DWORD 0x1e", 0, ""},
      {"set 'HKLM\\SOFTWARE\\Halvik\\TAVO' Wide REG_QWORD 18446744073709551615", 0, ""},
      {"set 'HKLM\\SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1' MachineName REG_MULTI_SZ "
       "hex:53455256455230310000000000000000004142000000000000000000000000000000",
       0, ""},
      {U8("set 'HKLM\\SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1' Names REG_MULTI_SZ 'a b' ソフト"), 0, ""},
      {"set --restricted 'HKLM\\SOFTWARE\\Halvik\\TAVO\\LogDB' AuthStr REG_SZ 'p%w'", 0, ""},
      {"set 'HKLM\\SOFTWARE\\Halvik\\TAVO\\TavSecurity\\\"SYSTEM\\A/B' '*Everyone' REG_DWORD 2", 0, ""},
      {"query 'HKLM\\SOFTWARE\\Halvik\\TAVO' pathname", 0, U8("/opt/ジョブ \"x\"\n")},
      {"query 'hklm\\software\\halvik\\tavo' Count", 0, "30\n"},
      {"query 'HKLM\\SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1' Names", 0, U8("a b\nソフト\n")},
      {"query 'HKLM\\SOFTWARE\\Missing'", 1, nullptr},
      {"query 'HKLM\\SOFTWARE\\Halvik\\TAVO' Missing", 1, nullptr},
      {"query 'NOROOT\\SOFTWARE'", 1, nullptr},
      {"set 'HKLM\\SOFTWARE\\X' n REG_DWORD 4294967296", 2, nullptr},
      {"set 'HKLM\\SOFTWARE\\X' n REG_BINARY xyz", 2, nullptr},
      {"set 'HKLM\\SOFTWARE\\X' n REG_WHAT 1", 2, nullptr},
      {"frobnicate", 2, nullptr},
  };
  for (const Case& c : kCases) {
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.code) << c.args << "\n" << out;
    if (c.output != nullptr) {
      EXPECT_EQ(out, c.output) << c.args;
    }
    if (c.code == 1) {
      EXPECT_NE(out.find("error"), std::string::npos) << "no message: " << c.args;
    }
  }
  std::string exported;
  ASSERT_EQ(Run("export 'HKLM\\SOFTWARE'", &exported), 0) << exported;
  tvtest::WriteFile(tmp() + "/export.txt", exported);

  // Into another machine root, and back out the same.
  const std::string other = tmp() + "/other";
  // The new root must exist before the variable points to it. From then on both the tool and
  // RegKey in this process work on it.
  ASSERT_TRUE(MakeDirs(other));
  ::setenv("TAVO_MACHINE_ROOT", other.c_str(), 1);
  std::string out;
  ASSERT_EQ(Run("import '" + tmp() + "/export.txt'", &out), 0) << out;
  std::string again;
  ASSERT_EQ(Run("export 'HKLM\\SOFTWARE'", &again), 0);
  EXPECT_EQ(again, exported);
  RegKey q;
  ASSERT_EQ(q.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1"), ERROR_SUCCESS);
  std::string slots;
  DWORD type = 0;
  ASSERT_EQ(q.QueryValue("MachineName", &type, &slots), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_MULTI_SZ});
  // Two slots of 17 bytes: 8 characters and 9 NULs, then 2 characters and 15 NULs, 34 in all. The
  // first double NUL is at index 8 and not at 32, so DataText exports the value as hex. The length
  // is passed because the literal alone would end at its first NUL.
  EXPECT_EQ(slots, std::string("SERVER01\0\0\0\0\0\0\0\0\0AB\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 34));
  RegKey logdb;
  ASSERT_EQ(logdb.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\LogDB"), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(logdb.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_TRUE(info.restricted);

  // The second delete of the same value has to fail, which shows that the first one removed it.
  // JOBQUEUE still has Q1 below it, so the next line tests deleting a whole tree.
  EXPECT_EQ(Run("delete 'HKLM\\SOFTWARE\\Halvik\\TAVO' Count"), 0);
  EXPECT_EQ(Run("delete 'HKLM\\SOFTWARE\\Halvik\\TAVO' Count"), 1);
  EXPECT_EQ(Run("delete 'HKLM\\SOFTWARE\\Halvik\\TAVO\\JOBQUEUE'"), 0);
  EXPECT_EQ(q.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE"), ERROR_FILE_NOT_FOUND);

  tvtest::WriteFile(tmp() + "/bad.txt", "\"x\" REG_SZ \"before any key\"\n");
  EXPECT_EQ(Run("import '" + tmp() + "/bad.txt'", &out), 1);
  EXPECT_NE(out.find("line 1"), std::string::npos) << out;
}

// An installation's text: ${NAME} takes its value (quoted, so that '%' and
// '"' arrive as they are), --keep leaves what is there, a name without a
// value names its line and changes nothing after it.
TEST_F(TvpRegTest, ImportWithDefinesKeepsWhatIsThere) {
  tvtest::WriteFile(tmp() + "/install.txt", U8("[HKLM\\SOFTWARE\\Halvik\\TAVO]\n"
                                               "\"PathName\" REG_SZ \"${INSTALL}\"\n"
                                               "\"Log\" REG_SZ \"${INSTALL}/LOG/\"\n"
                                               "\"MaxJobNo\" REG_DWORD 3000\n"));
  // Must come before the import, so that --keep finds a MaxJobNo; PathName and Log do not exist
  // yet and are written.
  ASSERT_EQ(Run("set 'HKLM\\SOFTWARE\\Halvik\\TAVO' MaxJobNo REG_DWORD 5000"), 0);
  std::string out;
  ASSERT_EQ(Run(U8("import --define 'INSTALL=/opt/ジョブ 50% \"a\"' --keep '") + tmp() + "/install.txt'", &out), 0)
      << out;
  RegKey k;
  ASSERT_EQ(k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO"), ERROR_SUCCESS);
  std::string s;
  ASSERT_EQ(k.GetString("PathName", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "/opt/ジョブ 50% \"a\"");
  ASSERT_EQ(k.GetString("Log", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "/opt/ジョブ 50% \"a\"/LOG/");
  DWORD v = 0;
  ASSERT_EQ(k.GetDword("MaxJobNo", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 5000u) << "--keep leaves a value that is there";

  tvtest::WriteFile(tmp() + "/undefined.txt", "[HKLM\\SOFTWARE\\X]\n\"a\" REG_SZ \"${NOPE}\"\n");
  EXPECT_EQ(Run("import '" + tmp() + "/undefined.txt'", &out), 1);
  EXPECT_NE(out.find("line 2: ${NOPE} has no value"), std::string::npos) << out;
  EXPECT_EQ(k.Open(RegRoot::LocalMachine, "SOFTWARE\\X"), ERROR_SUCCESS) << "the key line before it was applied";
  EXPECT_EQ(k.GetString("a", &s), ERROR_FILE_NOT_FOUND);
}

// A damaged registry file is named once per process, on one line, however
// often the process opens it.
TEST_F(TvpRegTest, DamagedStoreIsNamedOnce) {
  ASSERT_EQ(Run("set 'HKLM\\SOFTWARE\\Halvik\\TAVO' A REG_SZ x"), 0);
  const std::string db = root() + "/registry.db";
  {
    std::string bytes = tvtest::ReadFile(db);
    ASSERT_GT(bytes.size(), 5000u);
    // Overwrites 200 bytes from offset 4096 with a pattern (00, 07, 0e, ...). The start of the
    // file, where SQLite keeps its header, stays as it was, and the size check above keeps the
    // range inside the file.
    for (std::size_t i = 4096; i < 4296; ++i) bytes[i] = static_cast<char>(i * 7);
    tvtest::WriteFile(db, bytes);
  }
  std::string out;
  EXPECT_NE(Run("export 'HKLM\\SOFTWARE'", &out), 0);
  // The report line, and the tool's own error naming it again at its end.
  std::size_t lines = 0;
  // Counts the message only at the start of a line, so the tool's own error, which has it further
  // along, does not count. The test after the loop covers a message at the very start of the
  // output, where no newline comes before it.
  for (std::size_t p = 0; (p = out.find("\nregistry database " + db + " is damaged", p)) != std::string::npos; ++p)
    ++lines;
  if (out.rfind("registry database " + db + " is damaged", 0) == 0) ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_EQ(out.find("\nPage 2"), std::string::npos) << "SQLite's lines are joined into one\n" << out;
}

}  // namespace
}  // namespace platform
