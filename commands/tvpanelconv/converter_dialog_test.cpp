// The converter's dialog form: the start button's refusals and the
// messages of damaged sources (the target left alone), an existing target
// kept or replaced with its backup, sources typed as this computer's
// network path, the browse buttons' fields, and the dialog itself under
// the offscreen platform with a screenshot.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>

#include "commands/tvpanelconv/converter_dialog.h"
#include "commands/tvpanelconv/dialog_logic.h"
#include "commands/tvpanelconv/smodel_test_records.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/gui/gui.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/qt_app.h"

namespace tvpanelconv {
namespace {

// Widgets need a QApplication, so the tests that build a dialog call this first; those that only
// use the logic do without.
void App() { tvtest::TestApp(); }
QString ShotDir() { return tvtest::ScreenshotDir(); }

// One reported message. The overwrite question is recorded in the same form as 400/0, so a single
// list holds questions and messages in their order.
struct Shown {
  int number;
  int item;
};
bool operator==(const Shown& a, const Shown& b) { return a.number == b.number && a.item == b.item; }
// Lets a failed comparison print 208/2 instead of raw bytes.
void PrintTo(const Shown& s, std::ostream* os) { *os << s.number << "/" << s.item; }

// Gives each test a folder with one valid source, a.mnu, shared as MENUS on a computer named
// HOSTA, so the same file can be reached by its local and its network path.
class ConverterDialogTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ::setenv("TAVO_COMPUTER_NAME", "HOSTA", 1);
    menus_ = tmp() + "/menus";
    std::filesystem::create_directories(menus_);
    tvtest::WriteFile(menus_ + "/a.mnu", HeaderRecord() + Item("A", 'J', "FIRST"));
    auto store = platform::RegistryShareStore();
    platform::ShareInfo share;
    share.name = "MENUS";
    share.path = menus_;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // share.
    ASSERT_EQ(platform::NetShareAdd(*store, "", share), 0u);
  }
  void TearDown() override {
    ::unsetenv("TAVO_COMPUTER_NAME");
    MachineRootTest::TearDown();
  }
  // Runs the logic without a dialog. The list is cleared first, so each expectation covers exactly
  // one start; yes is the answer given if the overwrite question comes.
  DialogFocus Start(const DialogFields& f, bool yes = true) {
    shown.clear();
    DialogHooks h;
    h.show = [this](int n, int item) { shown.push_back({n, item}); };
    h.overwrite = [this, yes] {
      // Recording the question shows both that it was asked and that it came before the final
      // message.
      shown.push_back({400, 0});
      return yes;
    };
    return StartConversion(f, {}, h);
  }
  // The fixed folder shows up in the converted program path: item A becomes D:\RUN\A.
  DialogFields Fields(const std::string& source, const std::string& target) {
    DialogFields f;
    f.source = source;
    f.target = target;
    f.folder = "D:\\RUN";
    return f;
  }
  std::string menus_;
  std::vector<Shown> shown;
};

// A name refused before reading gives one message and the edit to return to. Damage found while
// reading gives two, the cause and then 301, and no focus.
TEST_F(ConverterDialogTest, RefusalsAndDamagedSources) {
  tvtest::WriteFile(menus_ + "/empty.mnu", "");
  tvtest::WriteFile(menus_ + "/header.mnu", HeaderRecord(' ', "99") + Item("A", 'J'));
  // The first item is valid, so 208 has to carry item 2 and not merely the first item read.
  tvtest::WriteFile(menus_ + "/item.mnu", HeaderRecord() + Item("A", 'J') + Item("B", 'Q'));
  struct Case {
    const char* name;
    std::string source, target;
    DialogFocus focus;
    std::vector<Shown> shown;
  };
  // Shared by the cases and never created, so a stray 400 in the list would mean that something
  // had been written.
  const std::string out = tmp() + "/out.tpn";
  // The source is checked before the target, so the two target cases need a source that exists.
  // The unmapped share keeps its network path, which cannot be opened, and ends as a missing
  // source.
  const std::vector<Case> kCases = {
      {"no source", "", out, DialogFocus::kSource, {{202, 0}}},
      {"missing source", menus_ + "/none.mnu", out, DialogFocus::kSource, {{204, 0}}},
      {"no target", menus_ + "/a.mnu", "", DialogFocus::kTarget, {{203, 0}}},
      {"target without .tpn", menus_ + "/a.mnu", tmp() + "/out.txt", DialogFocus::kTarget, {{205, 0}}},
      {"empty source", menus_ + "/empty.mnu", out, DialogFocus::kNone, {{206, 0}, {301, 0}}},
      {"bad header", menus_ + "/header.mnu", out, DialogFocus::kNone, {{207, 0}, {301, 0}}},
      {"bad second item", menus_ + "/item.mnu", out, DialogFocus::kNone, {{208, 2}, {301, 0}}},
      {"another computer's share, unmapped", "\\\\OTHER\\x\\a.mnu", out, DialogFocus::kSource, {{204, 0}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Start(Fields(c.source, c.target)), c.focus);
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(std::filesystem::exists(out)) << "no target is written";
  }
  // The item number ends up inside the text that the user reads.
  EXPECT_EQ(platform::gui::FromCp932(MessageText(208, 2)), QString("2 番目の項目テキスト情報が誤っています。<SM208>"));
}

// Each step builds on the files left by the one before: first a new target, then "No", then "Yes",
// then a backup that fails.
TEST_F(ConverterDialogTest, ConvertsAndAsksBeforeReplacing) {
  // The upper-case extension must be accepted, as the check for .tpn ignores case.
  const std::string target = tmp() + "/OUT.TPN";
  EXPECT_EQ(Start(Fields(menus_ + "/a.mnu", target)), DialogFocus::kNone);
  // No 400 here, since the target does not exist yet.
  EXPECT_EQ(shown, (std::vector<Shown>{{300, 0}}));
  const std::string first = tvtest::ReadFile(target);
  EXPECT_NE(first.find("%%Ver4.00\r\n"), std::string::npos);
  menufile::Menu m;
  ASSERT_TRUE(menufile::ReadMenuFile(target, menufile::ToolReadOptions(), &m).ok());
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].program, "D:\\RUN\\A");

  // The source has to differ now, or a kept target could not be told from a replaced one.
  tvtest::WriteFile(menus_ + "/a.mnu", HeaderRecord() + Item("A", 'J', "CHANGED"));
  EXPECT_EQ(Start(Fields(menus_ + "/a.mnu", target), false), DialogFocus::kNone);
  // "No" ends the start silently: neither 300 nor 301 follows.
  EXPECT_EQ(shown, (std::vector<Shown>{{400, 0}}));
  EXPECT_EQ(tvtest::ReadFile(target), first) << "No keeps the target";
  EXPECT_EQ(Start(Fields(menus_ + "/a.mnu", target), true), DialogFocus::kNone);
  EXPECT_EQ(shown, (std::vector<Shown>{{400, 0}, {300, 0}}));
  EXPECT_EQ(tvtest::ReadFile(tmp() + "/OUT.bak"), first) << "Yes keeps the old target as the backup";
  ASSERT_TRUE(menufile::ReadMenuFile(target, menufile::ToolReadOptions(), &m).ok());
  EXPECT_EQ(m.items[0].caption, "CHANGED");

  // The backup cannot be made (its name is taken by a folder): 211 ends
  // the start, the target stays, and no second message follows.
  const std::string before = tvtest::ReadFile(target);
  // The backup file of the previous step must go first, because a folder cannot be created over
  // it. The folder is given content so that it cannot simply be removed or renamed over.
  std::filesystem::remove(tmp() + "/OUT.bak");
  std::filesystem::create_directories(tmp() + "/OUT.bak/kept");
  EXPECT_EQ(Start(Fields(menus_ + "/a.mnu", target), true), DialogFocus::kNone);
  EXPECT_EQ(shown, (std::vector<Shown>{{400, 0}, {211, 0}}));
  EXPECT_EQ(tvtest::ReadFile(target), before);

  // Typed as this computer's network paths: opened through the share.
  EXPECT_EQ(Start(Fields("\\\\hosta\\MENUS\\a.mnu", "\\\\HOSTA\\MENUS\\net.tpn")), DialogFocus::kNone);
  EXPECT_EQ(shown, (std::vector<Shown>{{300, 0}}));
  // Looked up by its local path, which shows that the share led to the real folder.
  EXPECT_TRUE(std::filesystem::exists(menus_ + "/net.tpn"));
}

TEST_F(ConverterDialogTest, NetworkPathsOfTypedAndChosenFiles) {
  // Maps drive M to \\OTHER\x. OpenablePath puts the drive in place of that prefix, so
  // \\OTHER\x\a.mnu becomes M:\a.mnu.
  platform::RegKey drive;
  ASSERT_EQ(drive.Create(platform::RegRoot::CurrentUser, "Network\\M"), 0u);
  ASSERT_EQ(drive.SetString("RemotePath", "\\\\OTHER\\x"), 0u);
  EXPECT_EQ(OpenablePath("\\\\OTHER\\x\\a.mnu"), "M:\\a.mnu");
  // No mapped drive covers this share, so the path comes back unchanged.
  EXPECT_EQ(OpenablePath("\\\\OTHER\\y\\a.mnu"), "\\\\OTHER\\y\\a.mnu");
  EXPECT_EQ(OpenablePath("\\\\HOSTA\\MENUS\\a.mnu"), menus_ + "/a.mnu");
  // An extension is replaced only if it is a dot and three characters after the last separator;
  // otherwise .tpn is appended. In /x.y/menu the dot belongs to the folder, so the whole name
  // stays.
  EXPECT_EQ(TargetFor("\\\\H\\S\\a.mnu"), "\\\\H\\S\\a.tpn");
  EXPECT_EQ(TargetFor("/x/menu"), "/x/menu.tpn");
  EXPECT_EQ(TargetFor("/x.y/menu"), "/x.y/menu.tpn");

  DialogFields f;
  SourceChosen(menus_ + "/a.mnu", &f);
  EXPECT_EQ(f.source, "\\\\HOSTA\\MENUS\\a.mnu");
  EXPECT_EQ(f.target, "\\\\HOSTA\\MENUS\\a.tpn");
  EXPECT_EQ(f.folder, "\\\\HOSTA\\MENUS");
  // This folder lies outside the share, so both fields keep local paths. It does not exist either:
  // choosing a target only works on the names.
  TargetChosen(tmp() + "/elsewhere/b.tpn", &f);
  EXPECT_EQ(f.target, tmp() + "/elsewhere/b.tpn");
  EXPECT_EQ(f.folder, tmp() + "/elsewhere");
}

// Walks one dialog through an empty start, a browse and a successful start. texts is never
// cleared, so its size counts the messages since the dialog was built.
TEST_F(ConverterDialogTest, TheDialogBrowsesConvertsAndShowsItsMessages) {
  App();
  std::vector<Shown> boxes;
  std::vector<QString> texts;
  ConverterDialog::Hooks hooks;
  hooks.show = [&](int n, const QString& text, MessageIcon) {
    boxes.push_back({n, 0});
    texts.push_back(text);
  };
  hooks.ask = [](const QString&) { return true; };
  const std::string source = menus_ + "/a.mnu";
  // The box answers with a local path, while the edits are expected to show the network form.
  hooks.pick_source = [&](const QString&) { return QString::fromStdString(source); };
  ConverterDialog d(hooks);
  d.show();
  EXPECT_EQ(d.windowTitle(), "tvpanelconv");
  EXPECT_TRUE(d.otherItems()->isChecked());
  // All edits are still empty, so only the missing source is reported.
  d.Start();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "変換元ファイル名を入力してください。<SM202>");
  d.BrowseSource();
  EXPECT_EQ(d.source()->text(), "\\\\HOSTA\\MENUS\\a.mnu");
  EXPECT_EQ(d.target()->text(), "\\\\HOSTA\\MENUS\\a.tpn");
  EXPECT_EQ(d.folder()->text(), "\\\\HOSTA\\MENUS");
  // Taken after the browse, so the picture shows filled edits.
  EXPECT_TRUE(platform::gui::GrabToPng(&d, ShotDir() + "/tvpanelconv_dialog.png"));
  d.Start();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "変換を終了しました。<SM300>");
  menufile::Menu m;
  ASSERT_TRUE(menufile::ReadMenuFile(menus_ + "/a.tpn", menufile::ToolReadOptions(), &m).ok());
  // The program path is built on the folder that the browse filled in, network form included.
  EXPECT_EQ(m.items[0].program, "\\\\HOSTA\\MENUS\\A");

  // The source and the target hold 256 bytes: 200 double-byte characters
  // are cut to 128, 256 single-byte ones stay whole.
  struct Typed {
    QString text;
    std::size_t bytes;
  };
  // U+65E5 takes two bytes in CP932, so 200 of them are 400 bytes before the cut. The short name
  // comes last and must pass whole after the long ones.
  const Typed kTyped[] = {{QString(200, QChar(0x65E5)), 256}, {QString(256, QChar('a')), 256}, {"a.mnu", 5}};
  // The folder edit is left out because it has no byte limit, only the 256 characters of
  // setMaxLength.
  for (QLineEdit* e : {d.source(), d.target()}) {
    for (const Typed& t : kTyped) {
      e->setText(t.text);
      EXPECT_EQ(platform::gui::ToCp932(e->text()).size(), t.bytes) << t.text.size();
    }
  }
}

// The names reach the system as typed: a Japanese source chosen in a
// Japanese folder is found under the name the system gives it (UTF-8 here)
// and its menu written beside it; a name with WAVE DASH, which CP932 holds
// only as ～, is refused naming it, chosen or typed, and nothing is made.
TEST_F(ConverterDialogTest, NamesReachTheSystemAsTyped) {
  App();
  // Given as CP932 bytes and converted, since the file system of the test holds UTF-8 names.
  const std::string job = platform::Utf8FromCp932("\x83\x57\x83\x87\x83\x75");  // ジョブ
  const std::string folder = tmp() + "/" + job;
  std::filesystem::create_directories(folder);
  tvtest::WriteFile(folder + "/" + job + ".mnu", HeaderRecord() + Item("A", 'J', "FIRST"));
  // The plain name lets the typed case pass the source and fail on its target alone.
  tvtest::WriteFile(folder + "/wave.mnu", HeaderRecord() + Item("A", 'J', "FIRST"));
  const QString q = QString::fromStdString(folder);
  struct Case {
    const char* what;
    QString chosen;        // by the source's browse button
    QString typed_target;  // then typed over the target, when not empty
    QString said;          // among the messages
    std::string written;   // made, "" for nothing
  };
  const Case kCases[] = {
      {"Japanese",
       q + "/" + QString::fromStdString(job) + ".mnu",
       {},
       "変換を終了しました。<SM300>",
       folder + "/" + job + ".tpn"},
      {"look-alike chosen",
       q + QStringLiteral("/wave\u301C.mnu"),
       {},
       "ファイル名に使用できない文字が含まれています。\n" + q + QStringLiteral("/wave\u301C.mnu"),
       ""},
      {"look-alike typed", q + "/wave.mnu", q + QStringLiteral("/wave\u301C.tpn"),
       "変換先ﾌｧｲﾙ名に使用できない文字が含まれています。\n" + q + QStringLiteral("/wave\u301C.tpn"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<QString> texts;
    ConverterDialog::Hooks hooks;
    hooks.show = [&](int, const QString& text, MessageIcon) { texts.push_back(text); };
    hooks.ask = [](const QString&) { return true; };
    hooks.pick_source = [&](const QString&) { return c.chosen; };
    ConverterDialog d(hooks);
    d.show();
    d.BrowseSource();
    // Has to follow the browse, which fills the target itself and would overwrite the typed name.
    if (!c.typed_target.isEmpty()) d.target()->setText(c.typed_target);
    d.Start();
    // Searched for anywhere in the list: after a refused choice the edits are still empty, so
    // Start adds the missing-source message behind the refusal.
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.said), texts.end()) << texts.back().toStdString();
    if (!c.written.empty()) {
      menufile::Menu m;
      EXPECT_TRUE(menufile::ReadMenuFile(c.written, menufile::ToolReadOptions(), &m).ok());
    }
    // Neither the target that the browse proposed nor, below, the one with the look-alike ～ that a
    // lossy conversion would give may exist.
    EXPECT_FALSE(std::filesystem::exists(folder + "/wave.tpn"));
    EXPECT_FALSE(std::filesystem::exists(folder + platform::Utf8FromCp932("/wave\x81\x60.tpn")));
  }
}

}  // namespace
}  // namespace tvpanelconv
