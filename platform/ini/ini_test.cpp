#include "platform/ini/ini.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "tests/support/machine_root.h"

// Narrow literals are CP932 in this binary.
namespace platform {
namespace {

// A settings file as people and programs leave them: comments, blank
// lines, odd spacing, lines that do not parse, duplicates, CP932 names.
// "@" stands for the line end so that the file can be tried with both.
const char kSample[] =
    "; suite settings@"
    "orphan=before any section@"
    "[Control]@"
    "SERVER_NAME = jobsrv01  @"
    "Mode=\"super\"@"
    "Quoted='a b'@"
    "Half=\"open@"
    "Empty=@"
    "NoEquals@"
    "=no key@"
    "; Trace=hidden@"
    "server_name=second@"
    "[ Debug ]@"
    "Trace=API2@"
    "Trace2_Size=0x10@"
    "[broken@"
    "AfterBroken=still debug@"
    "[ジョブ]@"
    "表=ソ\\x@"
    "[control]@"
    "Later=not seen@";

std::string WithEol(const char* text, const char* eol) {
  std::string r;
  for (const char* p = text; *p; ++p) {
    if (*p == '@') r += eol;
    else r += *p;
  }
  return r;
}

class IniTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }
  tvtest::TempDir dir_;
};

TEST_F(IniTest, ReadsAsTheProfileCallsDo) {
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    const char* want;
  };
  const Case kCases[] = {
      {"Control", "SERVER_NAME", "", "jobsrv01"},  // blanks trimmed
      {"CONTROL", "server_name", "", "jobsrv01"},  // case ignored; first key wins
      {"Control", "MODE", "", "super"},            // quotes removed
      {"Control", "Quoted", "", "a b"},
      {"Control", "Half", "", "\"open"},            // unmatched quote stays
      {"Control", "Empty", "dflt", ""},             // present but empty: no default
      {"Control", "NoEquals", "dflt", "dflt"},      // unparsable lines are skipped
      {"Control", "Missing", "dflt  ", "dflt"},     // default's trailing blanks go
      {"Control", "; Trace", "none", "none"},       // comments are never keys
      {"Control", "Later", "none", "none"},         // a later duplicate section is not read
      {"debug", "TRACE", "", "API2"},               // "[ Debug ]"
      {"Debug", "AfterBroken", "", "still debug"},  // "[broken" does not open a section
      {"ジョブ", "表", "", "ソ\\x"},                // CP932 bytes as they are
      {"", "orphan", "none", "none"},
      {"Nothing", "Trace", "", ""},
  };
  for (const char* eol : {"\r\n", "\n"}) {
    const std::string path = File("TAVO.INI");
    tvtest::WriteFile(path, WithEol(kSample, eol));
    for (const auto& c : kCases) {
      char buf[64];
      DWORD n = GetPrivateProfileString(c.section, c.key, c.def, buf, sizeof buf, path.c_str());
      EXPECT_STREQ(buf, c.want) << c.section << "/" << c.key;
      EXPECT_EQ(n, std::strlen(c.want)) << c.section << "/" << c.key;
    }
  }
}

TEST_F(IniTest, ValuesAreCutToTheBuffer) {
  const std::string path = File("x.ini");
  tvtest::WriteFile(path, "[S]\r\nA=ABCDEFGHIJ\r\nJ=表示テスト\r\nN=SERVER-NAME-LONGER-THAN-15\r\n");
  struct Case {
    const char* key;
    DWORD size;
    const char* want;
    DWORD ret;
  };
  const Case kCases[] = {
      {"A", 8, "ABCDEFG", 7}, {"A", 11, "ABCDEFGHIJ", 10},
      {"A", 1, "", 0},        {"J", 4, "表", 2},  // 示 would be split: dropped whole
      {"J", 5, "表示", 4},    {"N", 16, "SERVER-NAME-LON", 15},
  };
  for (const auto& c : kCases) {
    char buf[32];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(GetPrivateProfileString("S", c.key, "", buf, c.size, path.c_str()), c.ret) << c.key << c.size;
    EXPECT_STREQ(buf, c.want) << c.key << c.size;
  }
  char untouched = 'z';
  EXPECT_EQ(GetPrivateProfileString("S", "A", "", &untouched, 0, path.c_str()), 0u);
  EXPECT_EQ(untouched, 'z');

  IniFile ini;
  ASSERT_EQ(ini.Load(path), ERROR_SUCCESS);
  EXPECT_EQ(ini.GetString("s", "j", "", 4), "表");
}

TEST_F(IniTest, IntegerReads) {
  const std::string path = File("TVOPSVC.INI");
  tvtest::WriteFile(path,
                    "[Socket]\n"
                    "Dec=12\nNeg=-5\nHex=0x1F\nHexUpper=0XfF\nPlus= +7\nTail=12ab\nWord=ab\n"
                    "Empty=\nQuoted=\"42\"\nBig=4294967297\nMinusOne=-1\n");
  struct Case {
    const char* key;
    int def;
    UINT want;
  };
  const Case kCases[] = {
      {"Dec", 1, 12},
      {"Neg", 1, static_cast<UINT>(-5)},
      {"Hex", 1, 31},
      {"HexUpper", 1, 255},
      {"Plus", 1, 7},
      {"Tail", 1, 12},
      {"Word", 1, 0},
      {"Empty", 9, 9},
      {"Quoted", 1, 42},
      {"Big", 1, 1},  // wraps at 32 bits
      {"MinusOne", 5, static_cast<UINT>(-1)},
      {"Missing", -1, static_cast<UINT>(-1)},
  };
  for (const auto& c : kCases) EXPECT_EQ(GetPrivateProfileInt("socket", c.key, c.def, path.c_str()), c.want) << c.key;
}

// The strings of a double-NUL list, and whether it really ended in two NULs
// within n + 2 bytes.
std::vector<std::string> ListOf(const char* buf, DWORD n) {
  std::vector<std::string> items;
  const char* p = buf;
  while (p < buf + n && *p) {
    items.emplace_back(p);
    p += items.back().size() + 1;
  }
  return items;
}

TEST_F(IniTest, EnumeratesSectionsAndKeys) {
  const std::string path = File("TAVO.INI");
  tvtest::WriteFile(path, WithEol(kSample, "\r\n"));
  using List = std::vector<std::string>;
  char buf[256];

  DWORD n = GetPrivateProfileSectionNames(buf, sizeof buf, path.c_str());
  EXPECT_EQ(ListOf(buf, n), (List{"Control", "Debug", "ジョブ"}));
  EXPECT_EQ(buf[n], '\0');

  n = GetPrivateProfileString(nullptr, "ignored", "", buf, sizeof buf, path.c_str());
  EXPECT_EQ(ListOf(buf, n), (List{"Control", "Debug", "ジョブ"}));

  n = GetPrivateProfileString("control", nullptr, "", buf, sizeof buf, path.c_str());
  EXPECT_EQ(ListOf(buf, n), (List{"SERVER_NAME", "Mode", "Quoted", "Half", "Empty"}));

  n = GetPrivateProfileSection("DEBUG", buf, sizeof buf, path.c_str());
  EXPECT_EQ(ListOf(buf, n), (List{"Trace=API2", "Trace2_Size=0x10", "AfterBroken=still debug"}));

  // Too small: the last string is cut, two NULs follow, the result is size - 2.
  std::memset(buf, 'z', sizeof buf);
  n = GetPrivateProfileSectionNames(buf, 12, path.c_str());
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(buf, 12), std::string("Control\0De\0\0", 12));
  n = GetPrivateProfileSectionNames(buf, 15, path.c_str());  // "ジョブ" would be split
  EXPECT_EQ(n, 13u);
  EXPECT_EQ(std::string(buf, 15), std::string("Control\0Debug\0\0", 15));

  // An empty list gives the default.
  n = GetPrivateProfileString("Nothing", nullptr, "dflt", buf, sizeof buf, path.c_str());
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(buf, "dflt");
}

TEST_F(IniTest, MissingFileGivesDefaults) {
  const std::string path = File("absent.ini");
  char buf[16] = "zzzz";
  EXPECT_EQ(GetPrivateProfileString("Control", "SERVER_NAME", "NOTHING", buf, sizeof buf, path.c_str()), 7u);
  EXPECT_STREQ(buf, "NOTHING");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetPrivateProfileInt("Env", "SetDef", 1, path.c_str()), 1u);
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(GetPrivateProfileSectionNames(buf, sizeof buf, path.c_str()), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(GetPrivateProfileSection("Env", buf, sizeof buf, path.c_str()), 0u);
  EXPECT_EQ(buf[0], '\0');

  IniFile ini;
  EXPECT_EQ(ini.Load(path), ERROR_SUCCESS);
  EXPECT_FALSE(ini.exists());
  EXPECT_TRUE(ini.SectionNames().empty());
}

TEST_F(IniTest, WritesKeepEveryOtherByte) {
  const std::string path = File("TVOPSVC.INI");
  const char kStart[] =
      "; service settings\n"
      "\n"
      "[Env]\n"
      "  Logoff = NO   \n"
      "junk line\n"
      "SetDef=1\n"
      "\n"
      "; trace switches\n"
      "[Debug]\n"
      "Trace=ON\n"
      "[ジョブ]\n"
      "表=ソ\n";
  tvtest::WriteFile(path, kStart);
  struct Step {
    const char* section;
    const char* key;
    const char* value;
    const char* file;  // the whole file afterwards
  };
  const Step kSteps[] = {
      // Replace a value: only that line changes, the key keeps its spelling.
      {"env", "LOGOFF", "YES",
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nSetDef=1\n\n; trace switches\n"
       "[Debug]\nTrace=ON\n[ジョブ]\n表=ソ\n"},
      // A new key goes after the section's last entry, before blank lines.
      {"Env", "Error_Mode", "NO",
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nSetDef=1\nError_Mode=NO\n\n"
       "; trace switches\n[Debug]\nTrace=ON\n[ジョブ]\n表=ソ\n"},
      // A new section is appended with the file's own line ends.
      {"Socket", "Listen", "10",
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nSetDef=1\nError_Mode=NO\n\n"
       "; trace switches\n[Debug]\nTrace=ON\n[ジョブ]\n表=ソ\n[Socket]\nListen=10\n"},
      {"ジョブ", "表", "ソ\\表",
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nSetDef=1\nError_Mode=NO\n\n"
       "; trace switches\n[Debug]\nTrace=ON\n[ジョブ]\n表=ソ\\表\n[Socket]\nListen=10\n"},
      // A null value deletes the key.
      {"Env", "SetDef", nullptr,
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nError_Mode=NO\n\n"
       "; trace switches\n[Debug]\nTrace=ON\n[ジョブ]\n表=ソ\\表\n[Socket]\nListen=10\n"},
      // A null key deletes the section with its lines.
      {"DEBUG", nullptr, nullptr,
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nError_Mode=NO\n\n"
       "; trace switches\n[ジョブ]\n表=ソ\\表\n[Socket]\nListen=10\n"},
      // Deleting what is not there changes nothing.
      {"Debug", "Trace", nullptr,
       "; service settings\n\n[Env]\nLogoff=YES\njunk line\nError_Mode=NO\n\n"
       "; trace switches\n[ジョブ]\n表=ソ\\表\n[Socket]\nListen=10\n"},
  };
  for (const auto& s : kSteps) {
    ASSERT_TRUE(WritePrivateProfileString(s.section, s.key, s.value, path.c_str())) << s.section << GetLastError();
    EXPECT_EQ(tvtest::ReadFile(path), s.file) << s.section << "/" << (s.key ? s.key : "-");
  }
  IniFile ini;
  ASSERT_EQ(ini.Load(path), ERROR_SUCCESS);
  EXPECT_EQ(ini.GetString("Env", "Logoff"), "YES");
  EXPECT_EQ(ini.GetString("ジョブ", "表"), "ソ\\表");
}

TEST_F(IniTest, WriteCreatesFilesAndReplacesThemWhole) {
  const std::string path = File("tvlauncher.ini");
  ASSERT_TRUE(WritePrivateProfileString("CONTROL", "MODE", "NORMAL", path.c_str()));
  ASSERT_TRUE(WritePrivateProfileString("CONTROL", "Quorin", "0", path.c_str()));
  EXPECT_EQ(tvtest::ReadFile(path), "[CONTROL]\r\nMODE=NORMAL\r\nQuorin=0\r\n");

  // A CRLF file without a final line end gets one before the new lines.
  const std::string crlf = File("crlf.ini");
  tvtest::WriteFile(crlf, "[A]\r\nx=1");
  ASSERT_TRUE(WritePrivateProfileString("A", "y", "2", crlf.c_str()));
  ASSERT_TRUE(WritePrivateProfileString("B", "z", "3", crlf.c_str()));
  EXPECT_EQ(tvtest::ReadFile(crlf), "[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n");

  // The mode of the old file is kept and no temporary file stays behind.
  ASSERT_EQ(::chmod(crlf.c_str(), 0640), 0);
  ASSERT_TRUE(WritePrivateProfileString("B", "z", "4", crlf.c_str()));
  struct stat st {};
  ASSERT_EQ(::stat(crlf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"crlf.ini", "tvlauncher.ini"}));
}

TEST_F(IniTest, WriteRefusesWhatWouldNotReadBack) {
  const std::string path = File("x.ini");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    const char* file;
    DWORD err;
  };
  const std::string missing_dir = File("no/such/x.ini");
  const Case kCases[] = {
      {nullptr, "k", "v", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S", "k", "v", nullptr, ERROR_INVALID_PARAMETER},
      {"S", "k", "two\r\nlines", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S\n[X]", "k", "v", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S", "a=b", "v", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S", "", "v", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S", ";k", "v", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S]", "k", "v", path.c_str(), ERROR_INVALID_PARAMETER},
      {"S", "k", "v", missing_dir.c_str(), ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, c.file))
        << (c.section ? c.section : "-") << "/" << (c.key ? c.key : "-");
    EXPECT_EQ(GetLastError(), c.err) << (c.section ? c.section : "-");
  }
  EXPECT_EQ(tvtest::ReadFile(path), "");  // nothing was created
}

TEST_F(IniTest, ReadsSeeEveryChange) {
  // Reads keep parsed files; every kind of change must still show.
  const std::string path = File("TAVO.INI");
  for (int i = 0; i < 20; ++i) {
    std::string v = std::to_string(i % 10);
    if (i % 2 == 0) {
      ASSERT_TRUE(WritePrivateProfileString("Debug", "Trace2", v.c_str(), path.c_str()));
    } else {
      tvtest::WriteFile(path, "[Debug]\r\nTrace2=" + v + "\r\n");  // same size, in place
    }
    EXPECT_EQ(GetPrivateProfileInt("Debug", "Trace2", -1, path.c_str()), static_cast<UINT>(i % 10));
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(GetPrivateProfileInt("Debug", "Trace2", -1, path.c_str()), static_cast<UINT>(-1));

  // A copy of a parsed file stands on its own.
  tvtest::WriteFile(path, "[ジョブ]\n表=ソ\n");
  IniFile copy;
  {
    IniFile original;
    ASSERT_EQ(original.Load(path), ERROR_SUCCESS);
    copy = original;
  }
  EXPECT_EQ(copy.GetString("ジョブ", "表"), "ソ");
}

TEST_F(IniTest, ConcurrentWritersLoseNothing) {
  const std::string path = File("shared.ini");
  constexpr int kThreads = 8, kKeys = 20;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "K" + std::to_string(t) + "_" + std::to_string(k);
        WritePrivateProfileString("Section", key.c_str(), std::to_string(k).c_str(), path.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  IniFile ini;
  ASSERT_EQ(ini.Load(path), ERROR_SUCCESS);
  EXPECT_EQ(ini.KeyNames("Section").size(), static_cast<std::size_t>(kThreads * kKeys));
  EXPECT_EQ(ini.GetInt("Section", "K7_19", -1), 19u);
}

// Anyone may open the settings file's folder, or the file itself, read-only
// and hold a flock on it: neither holds a write back. A lock file someone
// else planted is waited for within a bound and then refused, never for
// ever; a link planted in its place is refused and its target left alone.
TEST_F(IniTest, LocksOthersCanTakeHoldNoWriteBack) {
  enum class Hold { kFolder, kFile, kPlantedLockFree, kPlantedLockHeld, kPlantedLink };
  struct Case {
    const char* name;
    Hold hold;
    DWORD want;
  };
  const Case cases[] = {
      {"flock on the folder", Hold::kFolder, ERROR_SUCCESS},
      {"flock on the settings file", Hold::kFile, ERROR_SUCCESS},
      {"someone else's lock file, free", Hold::kPlantedLockFree, ERROR_SUCCESS},
      {"someone else's lock file, held", Hold::kPlantedLockHeld, ERROR_SHARING_VIOLATION},
      {"a link in the lock file's place", Hold::kPlantedLink, ERROR_SHARING_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tvtest::TempDir dir;
    const std::string path = dir.path() + "/TVOPSVC.INI";
    const std::string lock = dir.path() + "/.TVOPSVC.INI.lock";
    const std::string victim = dir.path() + "/victim";
    tvtest::WriteFile(path, "[Control]\r\nA=1\r\n");
    tvtest::WriteFile(victim, "keep");
    UniqueFd held;
    switch (c.hold) {
      case Hold::kFolder: held = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); break;
      case Hold::kFile: held = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); break;
      case Hold::kPlantedLockFree:
      case Hold::kPlantedLockHeld:
        tvtest::WriteFile(lock, "");
        ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
        if (c.hold == Hold::kPlantedLockHeld) held = UniqueFd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        break;
      case Hold::kPlantedLink: ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0); break;
    }
    if (c.hold == Hold::kFolder || c.hold == Hold::kFile || c.hold == Hold::kPlantedLockHeld) {
      ASSERT_GE(held.get(), 0);
      ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    }
    std::atomic<bool> done{false};
    DWORD got = 0;
    std::thread write([&] {
      got = WritePrivateProfileString("Control", "A", "2", path.c_str()) ? ERROR_SUCCESS : GetLastError();
      done = true;
    });
    for (int ms = 0; !done && ms < 20000; ms += 10) ::usleep(10000);
    const bool ended = done;
    held = UniqueFd();  // lets a write that waited end
    write.join();
    EXPECT_TRUE(ended) << "the write waited for the lock";
    EXPECT_EQ(got, c.want);
    IniFile ini;
    ASSERT_EQ(ini.Load(path), ERROR_SUCCESS);
    EXPECT_EQ(ini.GetInt("Control", "A", -1), c.want == ERROR_SUCCESS ? 2u : 1u);
    EXPECT_EQ(tvtest::ReadFile(victim), "keep");
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// What a process writes to its standard error while fn runs.
std::string Stderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  UniqueFd saved(::fcntl(2, F_DUPFD_CLOEXEC, 0));
  FILE* tmp = std::tmpfile();
  ::dup2(::fileno(tmp), 2);
  fn();
  std::fflush(stderr);
  ::dup2(saved.get(), 2);
  saved = UniqueFd();
  std::string out;
  std::rewind(tmp);
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// A file that is no settings file (a crash left zeros or garbage in it) is
// named once with what is wrong; its readable keys are still read, the
// rest take their defaults, and a sound file says nothing.
TEST_F(IniTest, DamagedFileIsNamedOnceWithWhatIsWrong) {
  const std::string bad = File("TAVO.INI");
  tvtest::WriteFile(bad, std::string("[Control]\r\nSERVER_NAME=HOST1\r\n") + std::string("\0\0\x7\xff", 4) + "\r\n");
  std::string said = Stderr([&] {
    char buf[64] = {};
    for (int i = 0; i < 3; ++i) {
      GetPrivateProfileString("Control", "SERVER_NAME", "", buf, sizeof buf, bad.c_str());
      EXPECT_STREQ(buf, "HOST1");
      IniFile ini;
      (void)ini.Load(bad);
      EXPECT_NE(ini.damage().find("0x00) at byte 30"), std::string::npos) << ini.damage();
    }
  });
  EXPECT_EQ(said, "settings file " + bad +
                      " is damaged: a control byte (0x00) at byte 30, where a settings file holds text; its "
                      "values that cannot be read take their defaults\n");
  const std::string good = File("good.ini");
  tvtest::WriteFile(good, "[A]\tkey=\x1A\r\n");
  said = Stderr([&] {
    IniFile ini;
    (void)ini.Load(good);
    EXPECT_EQ(ini.damage(), "");
  });
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace platform
