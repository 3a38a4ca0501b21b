/*
 * Checks the path functions with tables of cases, many of them holding "表" or "ソ", whose second
 * byte is the backslash's 0x5C. The splitting, joining and parsing tests need no set-up. The tests
 * of ToLocalPath and ToSystemPath install resolvers of their own, and their fixture takes these
 * out again because they are shared by the whole process. Two tests depend on their surroundings:
 * one needs TAVO_BIN_DIR to name the folder of this test program, the other a system character set
 * of UTF-8.
 */
#include "platform/path/path.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/text/text.h"

// Narrow literals are CP932 here: "表" is 95 5C and "ソ" 83 5C.
namespace platform {
namespace {

TEST(Path, SplitOnBothSeparatorsWithShiftJisNames) {
  struct Case {
    const char* path;
    const char* drive;
    const char* folder;
    const char* name;
    const char* ext;
  };
  // The rows mix both separators, periods inside folder names, a drive without a separator and
  // names whose last byte is 0x5C. In "daily.run.bat" only the last period starts the extension.
  const Case kCases[] = {
      {"C:\\表\\ソ.txt", "C:", "\\表\\", "ソ", ".txt"},
      {"C:/表/ソ.txt", "C:", "/表/", "ソ", ".txt"},
      {"表\\", "", "表\\", "", ""},
      {"表", "", "", "表", ""},
      {"ソ", "", "", "ソ", ""},
      {"\\\\HOST\\share\\daily.run.bat", "", "\\\\HOST\\share\\", "daily.run", ".bat"},
      {"/opt/tavo/bin/tvopsvc", "", "/opt/tavo/bin/", "tvopsvc", ""},
      {"D:ジョブ.表", "D:", "", "ジョブ", ".表"},
      {"dir.x\\file", "", "dir.x\\", "file", ""},
      {".profile", "", "", "", ".profile"},
      {"", "", "", "", ""},
  };
  for (const auto& c : kCases) {
    PathParts p = SplitPath(c.path);
    EXPECT_EQ(p.drive, c.drive) << c.path;
    EXPECT_EQ(p.folder, c.folder) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.ext, c.ext) << c.path;
    // The four parts must add up to the input again, so no byte may be lost or counted twice.
    EXPECT_EQ(std::string(p.drive) + std::string(p.folder) + std::string(p.name) + std::string(p.ext), c.path);
  }
}

TEST(Path, FolderAndFileNameParts) {
  struct Case {
    const char* path;
    const char* folder;
    const char* file;
    bool ends_with_separator;
  };
  const Case kCases[] = {
      {"C:\\TAVO\\表", "C:\\TAVO\\", "表", false},  // trail 0x5C is no separator
      {"C:\\TAVO\\ソ\\", "C:\\TAVO\\ソ\\", "", true},
      {"/var/lib/tavo/x.ini", "/var/lib/tavo/", "x.ini", false},
      {"plain", "", "plain", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FolderPart(c.path), c.folder) << c.path;
    // The two functions agree here because no file name in this table has more than one period.
    // For "daily.run.bat" they differ ("daily" against "daily.run"), so such names belong in the
    // table below.
    EXPECT_EQ(CommandBaseName(c.path), SplitPath(c.file).name) << c.path;
    EXPECT_EQ(FileNamePart(c.path), c.file) << c.path;
    EXPECT_EQ(EndsWithSeparator(c.path), c.ends_with_separator) << c.path;
  }
  struct NameCase {
    const char* path;
    const char* base;
  };
  // "D:ソ.exe" needs the colon to count as a separator, and "dir.d\" must give "" rather than
  // "dir".
  const NameCase kNames[] = {
      {"C:\\jobs\\daily.run.bat", "daily"}, {"daily", "daily"},        {"D:ソ.exe", "ソ"},
      {"\\\\H\\s\\表.a.b", "表"},           {"/opt/x/tvsub", "tvsub"}, {"dir.d\\", ""},
  };
  for (const auto& c : kNames) EXPECT_EQ(CommandBaseName(c.path), c.base) << c.path;
  // Both final separators go, a lone root stays, and the 0x5C that ends "表" is not stripped.
  EXPECT_EQ(StripTrailingSeparators("/a/b//"), "/a/b");
  EXPECT_EQ(StripTrailingSeparators("/"), "/");
  EXPECT_EQ(StripTrailingSeparators("表"), "表");
}

TEST(Path, JoinAddsOneSlashWhereNeeded) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // The rows cover a separator on neither side, on one side and on both, then an empty side. An
  // existing backslash is kept as the joint, so "C:\TAVO\" and "QUE" get no '/' between them.
  const Case kCases[] = {
      {"/opt/tavo", "TAVO.INI", "/opt/tavo/TAVO.INI"},
      {"/opt/tavo/", "TAVO.INI", "/opt/tavo/TAVO.INI"},
      {"/opt/tavo/", "/LOG", "/opt/tavo/LOG"},
      {"C:\\TAVO\\", "QUE", "C:\\TAVO\\QUE"},
      {"/data/表", "x", "/data/表/x"},  // 表 ends in 0x5C but is not a separator
      {"", "x", "x"},
      {"/a", "", "/a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(JoinPath("/opt/tavo", "LOG", "TVOPSVC.LOG"), "/opt/tavo/LOG/TVOPSVC.LOG");
  // Only the backslashes behind "LOG" and "表" change; the 0x5C bytes inside the two characters
  // stay.
  EXPECT_EQ(ToSlashes("LOG\\表\\ソ.log"), "LOG/表/ソ.log");
}

TEST(Path, ParseWindowsPaths) {
  struct Case {
    const char* path;
    PathKind kind;
    char drive;
    const char* host;
    const char* share;
    const char* rest;
  };
  // Fields that a kind does not use are expected empty, or 0 for the drive. The drive letter keeps
  // its case, as the 'd' row shows.
  const Case kCases[] = {
      {"C:\\x\\y", PathKind::kDrive, 'C', "", "", "x\\y"},
      {"d:表\\ソ", PathKind::kDrive, 'd', "", "", "表\\ソ"},
      {"\\\\HOST\\share\\x\\y", PathKind::kUnc, 0, "HOST", "share", "x\\y"},
      {"//host/表/ソ", PathKind::kUnc, 0, "host", "表", "ソ"},
      {"\\\\HOST", PathKind::kUnc, 0, "HOST", "", ""},
      {"\\\\.\\pipe\\tavoCLN", PathKind::kDevice, 0, "", "", "pipe\\tavoCLN"},
      {"\\x\\y", PathKind::kRooted, 0, "", "", "x\\y"},
      {"/x/y", PathKind::kRooted, 0, "", "", "x/y"},
      {"LOG\\TAVODLL.log", PathKind::kRelative, 0, "", "", "LOG\\TAVODLL.log"},
  };
  for (const auto& c : kCases) {
    // The views in w point into c.path, a literal, so they stay valid for the checks.
    WindowsPath w = ParseWindowsPath(c.path);
    EXPECT_EQ(w.kind, c.kind) << c.path;
    EXPECT_EQ(w.drive, c.drive) << c.path;
    EXPECT_EQ(w.host, c.host) << c.path;
    EXPECT_EQ(w.share, c.share) << c.path;
    EXPECT_EQ(w.rest, c.rest) << c.path;
  }
}

// Setting nullptr leaves an empty resolver, which ToLocalPath answers with its own error. Without
// this, a resolver from one test would still be there in WithoutTablesOnlyLocalFormsResolve if
// that ran later in the same process.
class LocalPathTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDriveResolver(nullptr);
    SetShareResolver(nullptr);
  }
};

TEST_F(LocalPathTest, WithoutTablesOnlyLocalFormsResolve) {
  struct Case {
    const char* path;
    DWORD err;
    const char* local;
  };
  // Rooted and relative paths need no resolver, and the device and empty paths are refused before
  // one is looked up; only the drive and share rows fail for lack of one.
  const Case kCases[] = {
      {"\\var\\lib\\表\\x", ERROR_SUCCESS, "/var/lib/表/x"},
      {"LOG\\ソ.log", ERROR_SUCCESS, "LOG/ソ.log"},
      {"C:\\x", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\HOST\\share\\x", ERROR_BAD_NETPATH, ""},
      {"\\\\.\\pipe\\x", ERROR_BAD_PATHNAME, ""},
      {"", ERROR_INVALID_NAME, ""},
  };
  for (const auto& c : kCases) {
    std::string local;
    EXPECT_EQ(ToLocalPath(c.path, &local), c.err) << c.path;
    EXPECT_EQ(local, c.local) << c.path;
  }
}

TEST_F(LocalPathTest, DriveAndShareGoThroughTheTables) {
  SetDriveResolver([](char letter, std::string* folder) -> DWORD {
    // The letter arrives as written, so the resolver itself has to take both cases.
    if (letter != 'C' && letter != 'c') return ERROR_PATH_NOT_FOUND;
    *folder = "/srv/c";
    return ERROR_SUCCESS;
  });
  SetShareResolver([](std::string_view host, std::string_view share, std::string* folder) -> DWORD {
    // The host is tested first, so the OTHER row gives ERROR_BAD_NETPATH although its share name
    // is a known one. This folder ends in '/' and the drive's does not, so both ways of joining
    // are covered.
    if (host != "THIS") return ERROR_BAD_NETPATH;
    if (share != "TAVSOUT$") return ERROR_BAD_NET_NAME;
    *folder = "/srv/stdout/";
    return ERROR_SUCCESS;
  });
  struct Case {
    const char* path;
    DWORD err;
    const char* local;
  };
  // "C:\" has nothing below the root, so the folder comes back unchanged. In
  // "\\THIS\TAVSOUT$\..\..\etc\passwd" both ".." find nothing to remove, which leaves etc/passwd
  // below /srv/stdout/. "\\THIS" fails in ToLocalPath before the resolver is asked.
  const Case kCases[] = {
      {"C:\\TAVO\\表\\ソ.txt", ERROR_SUCCESS, "/srv/c/TAVO/表/ソ.txt"},
      {"c:/x/", ERROR_SUCCESS, "/srv/c/x/"},
      {"C:\\", ERROR_SUCCESS, "/srv/c"},
      {"E:\\x", ERROR_PATH_NOT_FOUND, ""},
      {"\\\\THIS\\TAVSOUT$\\1.out", ERROR_SUCCESS, "/srv/stdout/1.out"},
      {"\\\\OTHER\\TAVSOUT$\\1.out", ERROR_BAD_NETPATH, ""},
      {"\\\\THIS\\NOPE\\1.out", ERROR_BAD_NET_NAME, ""},
      {"\\\\THIS", ERROR_BAD_NET_NAME, ""},
      // ".." never climbs above the share or drive folder.
      {"\\\\THIS\\TAVSOUT$\\..\\..\\etc\\passwd", ERROR_SUCCESS, "/srv/stdout/etc/passwd"},
      {"C:\\a\\.\\b\\..\\..\\..\\c", ERROR_SUCCESS, "/srv/c/c"},
  };
  for (const auto& c : kCases) {
    std::string local;
    EXPECT_EQ(ToLocalPath(c.path, &local), c.err) << c.path;
    EXPECT_EQ(local, c.local) << c.path;
  }
}

TEST(Path, ProgramFolderAndDerivedNames) {
  const char* bin_env = std::getenv("TAVO_BIN_DIR");
  // Stops the test here, since a null pointer must not reach realpath as a path.
  ASSERT_NE(bin_env, nullptr);
  char* real = ::realpath(bin_env, nullptr);  // the kernel's path has no links
  ASSERT_NE(real, nullptr);
  const std::string bin = real;
  std::free(real);
  EXPECT_EQ(ProgramFolder(), bin);
  // The program file must be built under this very name; the derived names below are its
  // upper-case form.
  EXPECT_EQ(ProgramBaseName(), "tvp_path_test");
  EXPECT_EQ(ProgramPath(), bin + "/tvp_path_test");
  EXPECT_EQ(ProgramDerivedPath("LOG", ".LOG"), bin + "/LOG/TVP_PATH_TEST.LOG");
  EXPECT_EQ(ProgramDerivedPath("", ".INI"), bin + "/TVP_PATH_TEST.INI");
  // This code is linked into the program, so its module is the program.
  EXPECT_EQ(ModulePath(reinterpret_cast<const void*>(&ProgramFolder)), ProgramPath());
  // A function of a shared library gives that library's file.
  std::string libc = ModulePath(reinterpret_cast<const void*>(&::getpid));
  // ModulePath follows links, so this holds where libc.so.6 is the library file itself and not a
  // link to another name.
  EXPECT_EQ(FileNamePart(libc), "libc.so.6") << libc;
  EXPECT_EQ(libc[0], '/');
}

}  // namespace
// A setting's path as the system opens it: its CP932 name in the system's
// set, found through the tables as ToLocalPath finds it; a name the set
// has no form for is refused, never opened as another.
TEST_F(LocalPathTest, SystemPathsCarryTheSystemsNames) {
  // The expected names below are UTF-8 bytes, so under another character set the rows would fail
  // for no fault of the path code.
  ASSERT_EQ(SystemCodeset(), "UTF-8") << "the test runs under a UTF-8 or plain locale";
  SetShareResolver([](std::string_view host, std::string_view share, std::string* folder) -> DWORD {
    if (host != "THIS" || share != "OUT") return ERROR_BAD_NET_NAME;
    *folder = "/srv/out/";
    return ERROR_SUCCESS;
  });
  struct Case {
    std::string path;
    DWORD err;
    std::string system;
  };
  // A u8 literal has the type char8_t, which std::string does not take, so its bytes are
  // reinterpreted as char.
  auto u8 = [](const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); };
  // The paths spell their CP932 bytes out as escapes. In the share row the final backslash
  // survives as '/', giving /srv/out/標準/.
  const Case kCases[] = {
      {"/var/log/tavo/", ERROR_SUCCESS, "/var/log/tavo/"},
      {"/var/lib/\x95\x5c\x8e\xa6/", ERROR_SUCCESS, u8(u8"/var/lib/表示/")},  // a trail byte 0x5C stays
      {"\\\\THIS\\OUT\\\x95\x57\x8f\x80\\", ERROR_SUCCESS, u8(u8"/srv/out/標準/")},
      {"\\\\THIS\\NONE\\x", ERROR_BAD_NET_NAME, ""},
      {"/var/\x85\x40/", ERROR_NO_UNICODE_TRANSLATION, ""},  // no character at 0x8540
      {"", ERROR_INVALID_NAME, ""},
  };
  for (const auto& c : kCases) {
    // Starts filled, so the error rows prove that ToSystemPath empties its output when it fails.
    std::string system = "left over";
    EXPECT_EQ(ToSystemPath(c.path, &system), c.err) << c.path;
    EXPECT_EQ(system, c.system) << c.path;
  }
}

}  // namespace platform
