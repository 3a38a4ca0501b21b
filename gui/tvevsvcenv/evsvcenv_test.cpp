// tvevsvcenv's rules without widgets, over a host and message boxes of the
// test's own (this file's texts are UTF-8, as the utility's are).
#include "gui/tvevsvcenv/evsvcenv.h"

#include <gtest/gtest.h>

#include "gui/tvevsvcenv/evsvcenv_fakes.h"

#include "platform/ini/ini.h"

namespace evsvcenv {
namespace {

// The tests below cut and replace pieces of this text by their exact spelling and length, and
// expect its 500 and 3 back, so a change here has to be followed there.
const char kIni[] =
    "[LOGPATH]\r\nDATALOG=D:\\EM\\LOG\\\r\n[OUTPATH]\r\nOUTLOG=D:\\EM\\TVEV\\\r\n[LOGKEEPLINE]\r\nLOGKEEPLINE=500\r\n"
    "[RETRY]\r\nCOUNT=3\r\n[WAITCOUNT]\r\nWAIT=10\r\n";

TEST(EvSvcEnvTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool help, version, error;
  };
  // Switches match in either case and after "/" or "-". A word without a switch before it is
  // passed over, as in the row that begins with srv01. The 19 letters A to S are cut to 15, ending
  // at O, and an error empties a server name already read.
  const Case cases[] = {
      {{"/server", "srv01"}, "srv01", false, false, false},
      {{"-S", "srv01"}, "srv01", false, false, false},
      {{"/S"}, "", false, false, true},
      {{"/X"}, "", false, false, true},
      {{"/?x"}, "", false, false, true},
      {{"/V", "/?"}, "", true, true, false},
      {{"/version"}, "", false, true, false},
      {{"srv01", "/s", "ABCDEFGHIJKLMNOPQRS"}, "ABCDEFGHIJKLMNO", false, false, false},
      {{"/S", "srv01", "/X"}, "", false, false, true},
  };
  for (const Case& c : cases) {
    const CommandLine l = ParseCommandLine(c.args);
    EXPECT_EQ(l.server, c.server) << c.args[0];
    EXPECT_EQ(l.help, c.help) << c.args[0];
    EXPECT_EQ(l.version, c.version) << c.args[0];
    EXPECT_EQ(l.error, c.error) << c.args[0];
  }
}

TEST(EvSvcEnvTest, SelectingAServerChecksTheNameTheRightsAndTheService) {
  struct Case {
    std::string typed;
    DWORD rights;
    bool unreachable;
    std::string image;
    std::vector<int> shown;
    bool selected;
  };
  // The rows follow the order of the checks. Rows that must stop early still carry the image
  // "x\y", which has a folder part, so that a 110 cannot come from the image. Rights 0x003 bring
  // message 116 and yet select the server.
  const Case cases[] = {
      {"srv01", 0x103, false, "D:\\EM\\bin\\tvevsvc.exe", {}, true},
      {"", 0x103, false, "x\\y", {109}, false},
      {"\\\\SRV01", 0x103, false, "x\\y", {114}, false},
      {"srv01", 0x103, true, "x\\y", {126}, false},
      {"srv01", 0, false, "x\\y", {119}, false},
      {"srv01", 0x003, false, "D:\\EM\\bin\\tvevsvc.exe", {116}, true},
      {"srv01", 0x103, false, "", {110}, false},
      {"srv01", 0x103, false, "tvevsvc.exe", {110}, false},
  };
  for (const Case& c : cases) {
    FakeHost host;
    FakeUi ui;
    host.rights = c.rights;
    host.unreachable = c.unreachable;
    host.image = c.image;
    Selection s;
    EXPECT_EQ(SelectServer(host, ui, c.typed, &s), c.selected) << c.typed;
    EXPECT_EQ(ui.Ids(), c.shown) << c.typed;
    if (c.selected) {
      EXPECT_EQ(s.server, "SRV01");
      EXPECT_EQ(s.folder, "D:\\EM\\bin\\");
      EXPECT_EQ(s.rights, c.rights == 0x003 ? kRightLook : kRightChange | kRightLook);
      // One entry in capitals shows that the name typed as srv01 is raised before the registry is
      // asked, and that it is asked once.
      EXPECT_EQ(host.images_asked, std::vector<std::string>{"SRV01"});
    }
  }
  // The quotes and the argument after them are dropped, while the space inside the quotes stays
  // part of the folder.
  EXPECT_EQ(FolderOfImage("\"/opt/tavo ev/tvevsvc\" -console"), "/opt/tavo ev/");
  EXPECT_EQ(FolderOfImage("/opt/ev/tvevsvc"), "/opt/ev/");
}

TEST(EvSvcEnvTest, SearchAddsNewNamesOnce) {
  FakeHost host;
  host.found = {"SRV01", "SRV02", "srv01"};
  std::string error;
  // The known SRV01 is not added again, but srv01 is, because names are compared with regard to
  // case.
  EXPECT_EQ(SearchServers(host, {"SRV01"}, &error), (std::vector<std::string>{"SRV01", "SRV02", "srv01"}));
  host.found = {};
  EXPECT_EQ(SearchServers(host, {"A"}, &error), std::vector<std::string>{"A"});
  host.library = false;
  // A failed discovery gives back the list it was handed and tells of the failure through error
  // alone.
  EXPECT_EQ(SearchServers(host, {"A"}, &error), std::vector<std::string>{"A"});
  EXPECT_EQ(error, kDllInitFailed);
}

TEST(EvSvcEnvTest, TheSettingsFileIsReachedThroughTheServersShare) {
  FakeHost host;
  Selection s{"SRV02", "D:\\EM\\bin\\", 0x103};
  // SRV02 is not the fake's computer name THISPC, so the location is remote, and the drive D:
  // turns into the share D$.
  Location l = Locate(host, s);
  EXPECT_TRUE(l.remote);
  EXPECT_EQ(l.local_path, "D:\\EM\\bin\\tvevsvc.ini");
  EXPECT_EQ(l.share_path, "\\\\SRV02\\D$\\EM\\bin\\tvevsvc.ini");
  EXPECT_EQ(DefaultFolder(s.folder, "LOG"), "D:\\EM\\binLOG");
  EXPECT_EQ(DefaultFolder(s.folder, "TVEV"), "D:\\EM\\binTVEV");

  // A folder of this system: the share whose folder holds it, the longest.
  host.shares = {{"ROOT", "/"}, {"TAVO", "/opt/tavo"}, {"OTHER", "/opt/other"}};
  Selection p{"THISPC", "/opt/tavo/ev/", 0x103};
  l = Locate(host, p);
  EXPECT_FALSE(l.remote);
  EXPECT_EQ(l.local_path, "/opt/tavo/ev/tvevsvc.ini");
  // Both "/" and "/opt/tavo" hold the folder. The longer one wins, and what is left below it, ev,
  // follows the share name.
  EXPECT_EQ(l.share_path, "\\\\THISPC\\TAVO\\ev\\tvevsvc.ini");
  host.shares = {{"ROOT", "/"}};
  EXPECT_EQ(Locate(host, p).share_path, "\\\\THISPC\\ROOT\\opt\\tavo\\ev\\tvevsvc.ini");
  // No share holds the folder: the hidden share of the root, with the
  // folder in its share form for the file picker.
  for (const auto& shares : {std::vector<std::pair<std::string, std::string>>{{"NEAR", "/opt/ta"}},
                             std::vector<std::pair<std::string, std::string>>{}}) {
    // "/opt/ta" begins the text of "/opt/tavo/ev/" but is no parent folder of it, so a match has
    // to end at a separator. The empty list must give the same result.
    host.shares = shares;
    l = Locate(host, p);
    EXPECT_EQ(l.share_path, "\\\\THISPC\\C$\\opt\\tavo\\ev\\tvevsvc.ini");
    EXPECT_EQ(l.share_folder, "\\\\THISPC\\C$\\opt\\tavo\\ev\\");
  }
}

TEST(EvSvcEnvTest, ReadingNeedsEverySectionAndValue) {
  Selection s{"SRV02", "D:\\EM\\bin\\", 0x103};
  const std::string path = "\\\\SRV02\\D$\\EM\\bin\\tvevsvc.ini";
  struct Case {
    std::string text;
    bool held;
    int result;
  };
  std::string no_retry = kIni;
  // The renamed section leaves its key in the file, so 112 comes from the section not being found.
  no_retry.replace(no_retry.find("[RETRY]"), 7, "[RETRYX]");
  std::string empty_log = kIni;
  // Here the key DATALOG stays with nothing after it: an empty value is refused like a missing
  // one.
  empty_log.replace(empty_log.find("D:\\EM\\LOG\\"), 10, "");
  std::string lower = kIni;
  // Section names are matched with regard to case, so [waitcount] does not stand in for
  // [WAITCOUNT].
  lower.replace(lower.find("[WAITCOUNT]"), 11, "[waitcount]");
  const Case cases[] = {
      {kIni, false, 0}, {no_retry, false, 112}, {empty_log, false, 112}, {lower, false, 112}, {kIni, true, 103}};
  for (const Case& c : cases) {
    FakeHost host;
    host.files[path] = c.text;
    // The text of this row is complete, which leaves the open file as the one reason for 103.
    if (c.held) host.held.insert(path);
    Settings st;
    EXPECT_EQ(ReadSettings(host, Locate(host, s), s, &st), c.result);
    if (c.result == 0) {
      EXPECT_EQ(st.log_folder, "D:\\EM\\LOG\\");
      EXPECT_EQ(st.def_folder, "D:\\EM\\TVEV\\");
      EXPECT_EQ(st.lines, 500u);
    }
  }

  // A file not there: asked whether to pick one.
  FakeHost host;
  FakeUi ui;
  Location where;
  Settings st;
  ui.answers = {Answer::No};
  EXPECT_FALSE(OpenSettings(
      host, ui, s, [](const std::string&) { return std::string("x"); }, &where, &st));
  EXPECT_EQ(ui.asked, std::vector<int>{111});
  host.files["/picked/tvevsvc.ini"] = kIni;
  // The first call used up its answer, and a question with none left would be cancelled.
  ui.answers = {Answer::Yes};
  std::string start;
  EXPECT_TRUE(OpenSettings(
      host, ui, s,
      [&](const std::string& f) {
        // Keeps the folder the picker is started in, which is expected below in its share form and
        // not as the server's local path.
        start = f;
        return std::string("/picked/tvevsvc.ini");
      },
      &where, &st));
  EXPECT_EQ(start, "\\\\SRV02\\D$\\EM\\bin\\");
  // A picked path is taken as it is, without being turned into a share path.
  EXPECT_EQ(where.share_path, "/picked/tvevsvc.ini");
  EXPECT_EQ(st.lines, 500u);
}

class SettingsFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.files[path] = kIni;
    // One folder ends in a separator and the others do not. The fake matches them exactly, so the
    // form has to ask for a folder as typed, before it adds a closing separator for the file.
    host.folders = {"C:\\EM\\LOG", "C:\\EM\\DEF\\", "/var/ev/log"};
  }
  // Each form is filled by really reading the fake's file, so the file must be in place before the
  // call. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  SettingsForm Form(DWORD rights = 0x103) {
    Selection s{"SRV02", "D:\\EM\\bin\\", rights};
    Location l = Locate(host, s);
    Settings st;
    EXPECT_EQ(ReadSettings(host, l, s, &st), 0);
    return SettingsForm(s, l, st);
  }
  std::string Written(const char* section, const char* key) {
    platform::IniFile ini;
    // Indexing the map creates an empty file if the path is gone, so this must not be called while
    // a test relies on the file being absent.
    ini.SetText(host.files[path]);
    return ini.GetString(section, key, "");
  }
  FakeHost host;
  FakeUi ui;
  // Has to equal the share path Locate builds for the Selection in Form, or reading would not find
  // the file.
  const std::string path = "\\\\SRV02\\D$\\EM\\bin\\tvevsvc.ini";
};

TEST_F(SettingsFormTest, EditingEnablesOkAndTheSpinWraps) {
  SettingsForm f = Form();
  EXPECT_FALSE(f.ok_enabled);
  EXPECT_EQ(f.log_folder, "D:\\EM\\LOG\\");
  EXPECT_EQ(f.lines, "500");
  f.Changed();
  EXPECT_TRUE(f.ok_enabled);
  // The count runs from 1 to 50000 and wraps at both ends: 50000 plus 1 gives 1, and 1 minus 1
  // gives 50000.
  f.lines = "50000";
  f.StepLines(1);
  EXPECT_EQ(f.lines, "1");
  f.StepLines(-1);
  EXPECT_EQ(f.lines, "50000");

  SettingsForm d = Form();
  // Declining the question leaves the fields and the disabled OK alone; accepting it loads the
  // defaults and enables OK without a call to Changed.
  ui.answers = {Answer::No};
  d.Defaults(ui);
  EXPECT_EQ(d.lines, "500");
  EXPECT_FALSE(d.ok_enabled);
  ui.answers = {Answer::Yes};
  d.Defaults(ui);
  EXPECT_EQ(d.lines, "1000");
  EXPECT_EQ(d.log_folder, "D:\\EM\\binLOG");
  EXPECT_EQ(d.def_folder, "D:\\EM\\binTVEV");
  EXPECT_TRUE(d.ok_enabled);

  // A path of 257 characters is refused with 104 and the field keeps its text. The flag chooses
  // the field: false, used next, sets def_folder.
  d.Browsed(ui, true, std::string(257, 'x'));
  EXPECT_EQ(ui.Ids().back(), 104);
  EXPECT_EQ(d.log_folder, "D:\\EM\\binLOG");
  d.Browsed(ui, false, "\\\\SRV02\\D$\\EM\\DEF");
  EXPECT_EQ(d.def_folder, "\\\\SRV02\\D$\\EM\\DEF");
  // Browsing starts at the folder of the settings file, not at the folder chosen just before.
  EXPECT_EQ(d.BrowseStart(), "\\\\SRV02\\D$\\EM\\bin\\");

  // The three levels of rights: 0x003 opens the form for reference, 0x103 for changes, and 0
  // closes it at once, although the file itself was read without trouble.
  EXPECT_TRUE(Form(0x003).reference());
  EXPECT_FALSE(Form(0x103).reference());
  EXPECT_TRUE(Form(0).closes_at_once());
}

TEST_F(SettingsFormTest, OkChecksAskesAndWritesTheThreeValues) {
  struct Case {
    const char* what;
    std::string log, def, lines;
    std::vector<Answer> answers;
    std::vector<int> shown;
    SettingsForm::Outcome outcome;
    bool written;
  };
  using O = SettingsForm::Outcome;
  // The refused rows prepare no answer, since their message comes instead of a question. Cancel
  // keeps the dialog open while No closes it, both without writing. The counts 0 and 50001 lie
  // just outside the range, and 1 and 50000 are its ends.
  const Case cases[] = {
      {"empty", "", "C:\\EM\\DEF\\", "10", {}, {105}, O::kStay, false},
      {"no log folder", "C:\\NO", "C:\\EM\\DEF\\", "10", {}, {129}, O::kStay, false},
      {"no definition folder", "C:\\EM\\LOG", "C:\\NO", "10", {}, {130}, O::kStay, false},
      {"count 0", "C:\\EM\\LOG", "C:\\EM\\DEF\\", "0", {}, {901}, O::kStay, false},
      {"count 50001", "C:\\EM\\LOG", "C:\\EM\\DEF\\", "50001", {}, {901}, O::kStay, false},
      {"cancelled", "C:\\EM\\LOG", "C:\\EM\\DEF\\", "10", {Answer::Cancel}, {}, O::kStay, false},
      {"answered no", "C:\\EM\\LOG", "C:\\EM\\DEF\\", "10", {Answer::No}, {}, O::kClose, false},
      {"written", "C:\\EM\\LOG", "C:\\EM\\DEF\\", "50000", {Answer::Yes}, {115}, O::kClose, true},
      {"a folder of this system", "/var/ev/log", "C:\\EM\\DEF\\", "1", {Answer::Yes}, {115}, O::kClose, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier row may have written the file, so it is restored before Form reads it.
    host.files[path] = kIni;
    ui = FakeUi{};
    SettingsForm f = Form();
    f.log_folder = c.log;
    f.def_folder = c.def;
    f.lines = c.lines;
    ui.answers = c.answers;
    EXPECT_EQ(f.Ok(host, ui), c.outcome);
    EXPECT_EQ(ui.Ids(), c.shown);
    // The whole text is compared, so a row that expects a write must carry values other than those
    // of kIni.
    EXPECT_EQ(host.files[path] != kIni, c.written);
    if (c.written) {
      // A folder gets its closing separator; one that has it stays.
      EXPECT_EQ(Written("LOGPATH", "DATALOG"), c.log == "C:\\EM\\LOG" ? "C:\\EM\\LOG\\" : "/var/ev/log/");
      EXPECT_EQ(Written("OUTPATH", "OUTLOG"), "C:\\EM\\DEF\\");
      EXPECT_EQ(Written("LOGKEEPLINE", "LOGKEEPLINE"), c.lines);
      EXPECT_EQ(Written("RETRY", "COUNT"), "3");  // the rest of the file stays
      EXPECT_EQ(ui.shown.back().second, "SRV02");
    }
  }
}

TEST_F(SettingsFormTest, OkAtTheMomentOfWritingChecksTheFileAndTheRights) {
  SettingsForm f = Form();
  f.log_folder = "C:\\EM\\LOG";
  f.def_folder = "C:\\EM\\DEF\\";
  // The right to change is gone: 120, nothing written.
  host.rights = kRightLook;
  // The form still holds the rights it was made with, 0x103, so 120 shows that the host is asked
  // again after the Yes.
  ui.answers = {Answer::Yes};
  EXPECT_EQ(f.Ok(host, ui), SettingsForm::Outcome::kClose);
  EXPECT_EQ(ui.Ids(), std::vector<int>{120});
  EXPECT_EQ(host.files[path], kIni);
  // The client API cannot reach its server: closed without a message.
  host.rights = 0x103;
  host.unreachable = true;
  ui = FakeUi{};
  ui.answers = {Answer::Yes};
  EXPECT_EQ(f.Ok(host, ui), SettingsForm::Outcome::kClose);
  EXPECT_TRUE(ui.Ids().empty());
  // Left set, this would close the form before the writes that the next step counts.
  host.unreachable = false;
  // The second write fails: 113 with its code, the first value stays.
  ui = FakeUi{};
  ui.answers = {Answer::Yes};
  // The count starts afresh so that fail_write 2 means the second write of this Ok.
  host.writes = 0;
  host.fail_write = 2;
  EXPECT_EQ(f.Ok(host, ui), SettingsForm::Outcome::kClose);
  ASSERT_EQ(ui.Ids(), std::vector<int>{113});
  EXPECT_EQ(ui.shown[0].second, "5");
  // The values are written one at a time and nothing is rolled back: the log folder is the new
  // one, while the definition folder is still that of kIni.
  EXPECT_EQ(Written("LOGPATH", "DATALOG"), "C:\\EM\\LOG\\");
  EXPECT_EQ(Written("OUTPATH", "OUTLOG"), "D:\\EM\\TVEV\\");
  // The file has gone: 107.
  host.files.erase(path);
  ui = FakeUi{};
  ui.answers = {Answer::Yes};
  EXPECT_EQ(f.Ok(host, ui), SettingsForm::Outcome::kClose);
  // The rights are back to 0x103 here, so the missing file alone accounts for the message.
  EXPECT_EQ(ui.Ids(), std::vector<int>{107});
}

}  // namespace
}  // namespace evsvcenv
