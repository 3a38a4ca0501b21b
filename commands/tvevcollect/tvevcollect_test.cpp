// tvevcollect on a test machine root: the archive that unzip lists with
// the collected entries (registry export, matched files, the folder
// listing, the files of a folder named in a settings file), created 0600,
// secrets left out, links neither copied nor written through; option and
// list-file errors.
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

// The name prefix the collector gives a file copied from folder.
std::string NamePrefixOf(std::string folder) {
  for (char& c : folder) {
    if (c == ':') c = '&';
    else if (c == '\\' || c == '/') c = '!';
    else if (c == '%') c = '$';
  }
  return folder;
}

class TvevcollectTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ev_ = dir_.path() + "/ev/";
    ::mkdir(ev_.c_str(), 0755);
    ::mkdir((ev_ + "log").c_str(), 0755);
    ::mkdir((ev_ + "trace").c_str(), 0755);
    platform::RegKey svc;
    ASSERT_EQ(svc.Create(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\TVEVSVC"), 0u);
    ASSERT_EQ(svc.SetString("ImagePath", "\"" + ev_ + "tvevsvc\""), 0u);
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\EVTEST\\Sub"), 0u);
    ASSERT_EQ(k.SetString("Path", "C:\\ev \"x\""), 0u);
    ASSERT_EQ(k.SetString("DbPassword", "s3cret-reg"), 0u);
    ASSERT_EQ(k.SetDword("Port", 0x1234), 0u);
    tvtest::WriteFile(ev_ + "log/a.log", "alpha\n");
    tvtest::WriteFile(ev_ + "log/b.txt", "not matched\n");
    ::symlink("/etc/passwd", (ev_ + "log/link.log").c_str());
    tvtest::WriteFile(ev_ + "trace/t1.trc", "trace\n");
    tvtest::WriteFile(ev_ + "tvevsvc.ini", "[TRACE]\r\nFolder=" + ev_ + "trace\r\n[DB]\r\nPassword=s3cret-ini\r\n");
    tvtest::WriteFile(ev_ + "tvevcollect.lst",
                      "[SYSTEM]\r\nCOLLECT=NO\r\n[REGISTRY]\r\nKEY0=HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVTEST\r\n"
                      "KEY2=HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\NotRead\r\n"
                      "[DATA]\r\nFILE0=%TAVOEVDIR%log/*.log\r\nFILE1=%TAVOEVDIR%tvevsvc.ini\r\nDIR0=%TAVOEVDIR%log\r\n"
                      "[INIFILE0]\r\nINI=%TAVOEVDIR%tvevsvc.ini\r\nINISECTION0=TRACE\r\n");
  }
  tvcmdtest::Result Run(const std::vector<std::string>& args) {
    return tvcmdtest::Run(BinDir() + "/tvevcollect", args, {"TAVO_COMPUTER_NAME=EVHOST"});
  }
  tvtest::TempDir dir_;
  std::string ev_;
};

TEST_F(TvevcollectTest, ArchiveListsTheEntriesWithoutSecretsOrLinks) {
  const std::string work = dir_.path() + "/work";
  const std::string out = dir_.path() + "/diag";
  tvcmdtest::Result r = Run({"/R", "/W", work, out});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string zip = out + ".ZIP";
  struct stat st {};
  ASSERT_EQ(::lstat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  tvcmdtest::Result list = tvcmdtest::Run("/usr/bin/unzip", {"-l", zip});
  ASSERT_EQ(list.status, 0) << list.out;
  for (const std::string& entry : {std::string("EVHOST/EVTEST.REG"), std::string("EVHOST/$TAVOEVDIR$log!a.log"),
                                   std::string("EVHOST/$TAVOEVDIR$log.TXT"), std::string("EVHOST/tvevsvc.ini")})
    EXPECT_NE(list.out.find(entry), std::string::npos) << entry << "\n" << list.out;
  EXPECT_EQ(list.out.find("link.log"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("b.txt"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("t1.trc"), std::string::npos) << "the folder named in the settings file\n" << list.out;
  EXPECT_TRUE(tvcmdtest::Run("/usr/bin/unzip", {"-tq", zip}).status == 0);
  tvcmdtest::Result all = tvcmdtest::Run("/usr/bin/unzip", {"-p", zip});
  EXPECT_EQ(all.out.find("s3cret"), std::string::npos) << all.out;
  tvcmdtest::Result reg = tvcmdtest::Run("/usr/bin/unzip", {"-p", zip, "EVHOST/EVTEST.REG"});
  EXPECT_EQ(reg.out.rfind("REGEDIT4\r\n", 0), 0u) << reg.out;
  EXPECT_NE(reg.out.find("\"Path\"=\"C:\\\\ev \"x\"\""), std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("\"Port\"=dword:00001234"), std::string::npos) << reg.out;
  EXPECT_NE(reg.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVTEST\\Sub]"), std::string::npos) << reg.out;
  EXPECT_FALSE(::access((work + "/EVHOST").c_str(), F_OK) == 0) << "work files removed";

  // An archive name that is a link is not written through.
  const std::string linked = dir_.path() + "/linked";
  ::symlink((dir_.path() + "/elsewhere").c_str(), (linked + ".ZIP").c_str());
  r = Run({"/R", "/W", work, linked});
  EXPECT_EQ(r.status, 256 - 6) << r.out;
  EXPECT_NE(::access((dir_.path() + "/elsewhere").c_str(), F_OK), 0);
}

// Each value type as the export writes it: strings and expandable
// strings as their text (backslashes doubled, quotes and variables left
// as they are), a 32-bit number as dword:, a multi-string as hex(7):,
// anything else as hex:, each value on one line; a key holding a value
// over 1,024 bytes is skipped whole, its subkeys with it, and said so.
TEST_F(TvevcollectTest, RegistryValuesAreWrittenAsTheirTypesSayAndAnOversizedKeyIsSkippedWhole) {
  platform::RegKey k;
  ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\EVTYPES"), 0u);
  ASSERT_EQ(k.SetString("Home", "%TAVOEVDIR%\\log", platform::REG_EXPAND_SZ), 0u);
  ASSERT_EQ(k.SetString("Said", "a \"b\" c"), 0u);
  ASSERT_EQ(k.SetDword("Count", 0xabc), 0u);
  ASSERT_EQ(k.SetMultiString("Names", {"a", "b"}), 0u);
  const std::string blob(300, '\x5a');
  ASSERT_EQ(k.SetValue("Blob", platform::REG_BINARY, blob.data(), 300), 0u);
  const unsigned char be[4] = {0, 0, 1, 2};
  ASSERT_EQ(k.SetValue("Big", platform::REG_DWORD_BIG_ENDIAN, be, 4), 0u);
  ASSERT_EQ(k.SetValue("Nothing", platform::REG_NONE, nullptr, 0), 0u);
  const std::string limit(1024, '\x01');
  ASSERT_EQ(k.SetValue("AtTheLimit", platform::REG_BINARY, limit.data(), 1024), 0u);
  platform::RegKey big, below;
  ASSERT_EQ(big.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\EVBIG"), 0u);
  ASSERT_EQ(big.SetDword("Fine", 1), 0u);
  ASSERT_EQ(below.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\EVBIG\\Deep"), 0u);
  const std::string huge(2000, '\x7f');
  ASSERT_EQ(below.SetValue("Huge", platform::REG_BINARY, huge.data(), 2000), 0u);
  tvtest::WriteFile(ev_ + "tvevcollect.lst",
                    "[SYSTEM]\r\nCOLLECT=NO\r\n[REGISTRY]\r\nKEY0=HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVTYPES\r\n"
                    "KEY1=HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVBIG\r\nKEY2=HKEY_NOWHERE\\X\r\n");
  const std::string out = dir_.path() + "/types";
  tvcmdtest::Result r = Run({"/V", out});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string reg = tvtest::ReadFile(out + "/EVHOST/EVTYPES.REG");
  std::string hex300 = "5a";
  for (int i = 1; i < 300; ++i) hex300 += ",5a";
  std::string hex1024 = "01";
  for (int i = 1; i < 1024; ++i) hex1024 += ",01";
  const std::string want =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVTYPES]\r\n"
      "\"Home\"=\"%TAVOEVDIR%\\\\log\"\r\n"
      "\"Said\"=\"a \"b\" c\"\r\n"
      "\"Count\"=dword:00000abc\r\n"
      "\"Names\"=hex(7):61,00,62,00,00\r\n"
      "\"Blob\"=hex:" +
      hex300 +
      "\r\n"
      "\"Big\"=hex:00,00,01,02\r\n"
      "\"Nothing\"=hex:\r\n"
      "\"AtTheLimit\"=hex:" +
      hex1024 + "\r\n";
  EXPECT_EQ(reg, want);
  EXPECT_NE(::access((out + "/EVHOST/EVBIG.REG").c_str(), F_OK), 0) << "skipped whole";
  EXPECT_NE(r.out.find("Skipped [HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVBIG] (234)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Skipped [HKEY_NOWHERE\\X] (2)"), std::string::npos) << "an unknown root\n" << r.out;
  EXPECT_NE(r.out.find("Saving [HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\EVTYPES] into \""), std::string::npos) << r.out;
}

// A DIR entry whose folder is missing still gives its listing file, empty,
// and the entries after it are listed; only an output file that cannot be
// made is reported as such.
TEST_F(TvevcollectTest, AMissingFolderGivesAnEmptyListing) {
  tvtest::WriteFile(ev_ + "tvevcollect.lst",
                    "[SYSTEM]\r\nCOLLECT=NO\r\n[DATA]\r\nDIR0=%TAVOEVDIR%gone\r\nDIR1=%TAVOEVDIR%log\r\n");
  const std::string out = dir_.path() + "/listing";
  tvcmdtest::Result r = Run({"/V", out});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("出力ファイルが開けません"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Saving file list of \"" + ev_ + "gone\"."), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((out + "/EVHOST/$TAVOEVDIR$gone.TXT").c_str(), &st), 0) << r.out;
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(tvtest::ReadFile(out + "/EVHOST/$TAVOEVDIR$log.TXT").find(ev_ + "log/a.log"), std::string::npos);
}

// A settings file that cannot be read ends its INIFILE section only: the
// folder named by the next section's settings file is still copied.
TEST_F(TvevcollectTest, AnUnreadableSettingsFileEndsItsSectionOnly) {
  tvtest::WriteFile(ev_ + "tvevcollect.lst",
                    "[SYSTEM]\r\nCOLLECT=NO\r\n[INIFILE0]\r\nINI=%TAVOEVDIR%missing.ini\r\nINISECTION0=TRACE\r\n"
                    "[INIFILE1]\r\nINI=%TAVOEVDIR%tvevsvc.ini\r\nINISECTION0=TRACE\r\n");
  const std::string out = dir_.path() + "/inifiles";
  tvcmdtest::Result r = Run({out});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tvtest::ReadFile(out + "/EVHOST/" + NamePrefixOf(ev_ + "trace/") + "t1.trc"), "trace\n") << r.out;
}

// Without /V each step of a machine (and the packing) is a progress step
// "処理中です。 [n/total]", and every step and entry turns the mark that
// follows it; with /V the mode report names the event manager's own
// server setting when no machines are given.
TEST_F(TvevcollectTest, ProgressStepsAndTheModeReport) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> steps;
  };
  const std::string out = dir_.path() + "/progress";
  const Case kCases[] = {
      {"folder mode: four steps", {out}, {tvcmdtest::U8(u8"\r処理中です。 [1/4]\t "), "[2/4]", "[3/4]", "[4/4]"}},
      {"ZIP mode: and the packing",
       {"/R", "/W", dir_.path() + "/work", out},
       {"[1/5]", "[4/5]", tvcmdtest::U8(u8"\r処理中です。 [5/5]\t ")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tvcmdtest::Result r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::size_t at = 0;
    for (const std::string& step : c.steps) {
      at = r.out.find(step, at);
      EXPECT_NE(at, std::string::npos) << step << "\n" << r.out;
      if (at == std::string::npos) break;
    }
    EXPECT_NE(r.out.find("\b\b*-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\b\b-*"), std::string::npos) << r.out;
  }

  tvtest::WriteFile(ev_ + "tvevsvc.ini", "[SERVER_NAME]\r\nControl=EVSRV\r\n");
  tvcmdtest::Result r = Run({"/V", out});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"サーバ名   = EVSRV\n")), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(tvcmdtest::U8(u8"処理中です。")), std::string::npos) << "no progress line with /V";
  EXPECT_NE(::access((out + "/EVHOST").c_str(), F_OK), -1) << "the machine collected is still this one";
}

TEST_F(TvevcollectTest, FolderModeAndErrors) {
  const std::string out = dir_.path() + "/folder";
  tvcmdtest::Result r = Run({"/V", out});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tvtest::ReadFile(out + "/EVHOST/$TAVOEVDIR$log!a.log"), "alpha\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case kCases[] = {
      {{"/X"}, 256 - 2},
      {{"out", "/?"}, 256 - 2},
      {{"/L", dir_.path() + "/none.lst", out}, 256 - 9},
      {{"/S", "OTHERHOST", out}, 256 - 3},
      {{"/S", "../x", out}, 256 - 3},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result x = Run(c.args);
    EXPECT_EQ(x.status, c.status) << c.args[0] << "\n" << x.out;
  }
  r = Run({"/?"});
  EXPECT_EQ(r.status, 0);
}

using tvcmdtest::U8;

// A UTF-8 text in EUC-JP, as a terminal of that locale shows it.
std::string EucJp(const std::string& utf8) {
  iconv_t cd = ::iconv_open("EUC-JP", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "(no EUC-JP)";
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* to = out.data();
  std::size_t left = utf8.size(), room = out.size();
  ::iconv(cd, &in, &left, &to, &room);
  ::iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

// The event manager's folder, registered in CP932, is found under the name
// the locale gives it (UTF-8 or EUC-JP on disk) and what its list file
// names is collected from there; a list-file name without a form in the
// locale's set is passed over naming it; what is shown of a user's text
// passes the terminal rule.
TEST_F(TvevcollectTest, NamesCrossAtTheSystemsCharacters) {
  TV_REQUIRE(tvtest::HasLocale("ja_JP.EUC-JP")) << "no locale ja_JP.EUC-JP (scripts/setup makes it)";
  const std::string cp932_job = "\x83\x57\x83\x87\x83\x75";  // ジョブ
  const std::string collected = "/EVHOST/$TAVOEVDIR$log!a.log";
  struct Case {
    const char* what;
    const char* locale;
    std::string folder;             // the event manager's, as the system names it ("": the fixture's)
    std::string more;               // a further line of the list file's [DATA] (CP932)
    std::vector<std::string> args;  // before the output folder
    int status;
    std::string said;  // in the output
  };
  const Case kCases[] = {
      {"UTF-8", "LC_ALL=C.UTF-8", U8(u8"ジョブ"), "", {"/V"}, 0, ""},
      {"EUC-JP", "LC_ALL=ja_JP.EUC-JP", "\xA5\xB8\xA5\xE7\xA5\xD6", "", {"/V"}, 0, ""},
      // ① has no EUC-JP form.
      {"no form in EUC-JP",
       "LC_ALL=ja_JP.EUC-JP",
       "euc",
       "FILE1=%TAVOEVDIR%log/\x87\x40.log\r\n",
       {"/V"},
       0,
       EucJp(U8(u8"エラー：文字コードを変換できません。 \"%TAVOEVDIR%log/")) + "?.log\"."},
      {"control characters", "LC_ALL=C.UTF-8", "", "", {"/S", "a\x1b[2J"}, 256 - 3, "Can't connect server. (A^[[2J))"},
      // What is typed with a look-alike never reaches the system.
      {"look-alike", "LC_ALL=C.UTF-8", "", "", {"/W", U8(u8"/tmp/wave\u301C")}, 50, ""},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string ev = ev_;
    if (!c.folder.empty()) {
      ev = dir_.path() + "/" + c.folder + "/";
      ASSERT_EQ(::mkdir(ev.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((ev + "log").c_str(), 0755), 0);
      tvtest::WriteFile(ev + "log/a.log", "alpha\n");
      tvtest::WriteFile(ev + "tvevcollect.lst",
                        "[SYSTEM]\r\nCOLLECT=NO\r\n[DATA]\r\nFILE0=%TAVOEVDIR%log/*.log\r\n" + c.more);
      // The registration holds the folder in CP932.
      const std::string folder = c.folder == "euc" ? "euc" : cp932_job;
      platform::RegKey svc;
      ASSERT_EQ(svc.Create(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\TVEVSVC"), 0u);
      ASSERT_EQ(svc.SetString("ImagePath", "\"" + dir_.path() + "/" + folder + "/tvevsvc\""), 0u);
    }
    const std::string out = dir_.path() + "/out" + std::to_string(++n);
    std::vector<std::string> args = c.args;
    args.push_back(out);
    tvcmdtest::Result r = tvcmdtest::Run(BinDir() + "/tvevcollect", args, {"TAVO_COMPUTER_NAME=EVHOST", c.locale});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(tvtest::ReadFile(out + collected), "alpha\n") << r.out;
    }
  }
}

}  // namespace
