// The file and folder pickers: the conversion switch of TAVO.INI, the
// network form of chosen programs and folders (mapped drives, this
// computer's shares), the initial folder, the check of a typed folder, and
// both dialogs under the offscreen platform with screenshots.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include "platform/text/text.h"

#include "libs/tvdialogs/file_pickers.h"
#include "libs/tvdialogs/library_pickers.h"
#include "libs/tvdialogs/path_choice.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"
#include "tests/support/qt_app.h"

namespace tvdialogs {
// Declared here because the pickers' header offers only the C interface.
void SetPickerHook(void (*hook)(QDialog*));
namespace {

void App() { tvtest::TestApp(); }
QString ShotDir() { return tvtest::ScreenshotDir(); }

// A machine with the product key, a share TOOLS of <tmp>/tools and the
// caller's drive Z: mapped to \\srv\share.
class PickerTest : public tvtest::MachineRootTest {
 protected:
  // The base set-up comes first, as install_dir() and tmp() are used below. The computer name is
  // fixed to HOSTA so that expected paths such as \\HOSTA\TOOLS do not depend on the machine that
  // runs the tests.
  void SetUp() override {
    MachineRootTest::SetUp();
    ::setenv("TAVO_COMPUTER_NAME", "HOSTA", 1);
    platform::RegKey product;
    ASSERT_EQ(product.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO"), 0u);
    // AutoUncOn looks for TAVO.INI in the folder registered here, the one SetIni writes to.
    ASSERT_EQ(product.SetString("PathName", install_dir()), 0u);
    ASSERT_EQ(product.SetString("CurrentVersion", "07.20"), 0u);
    tools_ = tmp() + "/tools";
    ASSERT_EQ(::mkdir(tools_.c_str(), 0755), 0);
    // sub is a folder below the share and run.sh a plain file in it: as a typed folder the first
    // must be accepted and the second refused.
    ASSERT_EQ(::mkdir((tools_ + "/sub").c_str(), 0755), 0);
    tvtest::WriteFile(tools_ + "/run.sh", "#!/bin/sh\n");
    auto store = platform::RegistryShareStore();
    platform::ShareInfo share;
    share.name = "TOOLS";
    share.path = tools_;
    ASSERT_EQ(platform::NetShareAdd(*store, "", share), 0u);
    platform::RegKey drive;
    ASSERT_EQ(drive.Create(platform::RegRoot::CurrentUser, "Network\\Z"), 0u);
    ASSERT_EQ(drive.SetString("RemotePath", "\\\\srv\\share"), 0u);
  }
  void TearDown() override {
    ::unsetenv("TAVO_COMPUTER_NAME");
    // Hook and effects are process-wide, and a failed ASSERT leaves a test body early, so both are
    // reset here.
    SetPickerHook(nullptr);
    platform::gui::Effects::SetProcess(nullptr);
    MachineRootTest::TearDown();
  }
  // An empty text still creates the file; the switch is then absent and the conversion on.
  void SetIni(const std::string& text) { tvtest::WriteFile(install_dir() + "/TAVO.INI", text); }
  std::string tools_;
};

TEST_F(PickerTest, DisableAutoUncOnlyByOn) {
  struct Case {
    const char* ini;
    int32_t on;
  };
  // ON gives 0 in upper or lower case, and section and key are matched without regard to case too.
  // OFF, 1, a missing key and an empty file leave the conversion on.
  const Case kCases[] = {{"[Control]\r\nDisableAutoUNC=ON\r\n", 0},  {"[CONTROL]\r\ndisableautounc=on\r\n", 0},
                         {"[Control]\r\nDisableAutoUNC=OFF\r\n", 1}, {"[Control]\r\nDisableAutoUNC=1\r\n", 1},
                         {"[Control]\r\nSERVER_NAME=HOSTA\r\n", 1},  {"", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ini);
    SetIni(c.ini);
    // Starting from -1 shows that success writes 0 and does not just leave the value alone.
    int32_t error = -1;
    EXPECT_EQ(TavoGetAutoUNC(&error), c.on);
    EXPECT_EQ(error, 0);
  }
  // Without the product's folder the conversion is on and the error told.
  platform::RegKey software;
  ASSERT_EQ(software.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik", platform::KEY_ALL_ACCESS), 0u);
  ASSERT_EQ(software.DeleteTree("TAVO"), 0u);
  // The file asks for no conversion, so the result 1 below can only come from the failed folder
  // lookup, which ends AutoUncOn before the file is read.
  SetIni("[Control]\r\nDisableAutoUNC=ON\r\n");
  int32_t error = 0;
  EXPECT_EQ(TavoGetAutoUNC(&error), 1);
  EXPECT_NE(error, 0);
  EXPECT_EQ(TavoGetOSVersion(), 1);
}

TEST_F(PickerTest, NetworkFormsOfProgramsAndFolders) {
  struct Case {
    std::string chosen;
    bool folder;
    bool auto_unc;
    std::string result;
  };
  // Each row gives chosen, folder, auto_unc and result. The elsewhere paths need not exist: no
  // share covers them, so they come back as given. "/" travels as "/dummy.tmp", finds no share and
  // is cut back to "/". The row for the root of Z: shows the closing separator dropped after the
  // remote name.
  const Case kCases[] = {
      {"Z:\\bin\\a.exe", false, true, "\\\\srv\\share\\bin\\a.exe"},
      {"Z:\\bin\\a.exe", false, false, "Z:\\bin\\a.exe"},
      {tools_ + "/run.sh", false, true, "\\\\HOSTA\\TOOLS\\run.sh"},
      {tools_ + "/run.sh", false, false, tools_ + "/run.sh"},
      {tmp() + "/elsewhere/x.sh", false, true, tmp() + "/elsewhere/x.sh"},
      {tools_, true, true, "\\\\HOSTA\\TOOLS"},
      {tools_ + "/", true, true, "\\\\HOSTA\\TOOLS"},
      {tools_ + "/sub", true, true, "\\\\HOSTA\\TOOLS\\sub"},
      {tools_ + "/sub", true, false, tools_ + "/sub"},
      {"Z:\\", true, true, "\\\\srv\\share"},
      {"Z:\\data\\", true, true, "\\\\srv\\share\\data"},
      {"/", true, true, "/"},
      {tmp() + "/elsewhere", true, true, tmp() + "/elsewhere"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(c.folder ? NetworkFolderForm(c.chosen, c.auto_unc, true) : NetworkFileForm(c.chosen, c.auto_unc, true),
              c.result);
  }
  // A long remote path is cut to 256 bytes, never inside a double-byte
  // character.
  platform::RegKey drive;
  ASSERT_EQ(drive.Create(platform::RegRoot::CurrentUser, "Network\\Y"), 0u);
  // The remote name has 206 bytes, and the backslash after "Y:" makes 207. Of the 49 bytes left up
  // to 256, 24 double-byte characters take 48, so the cut falls at 255; uncut, the path would have
  // 287.
  ASSERT_EQ(drive.SetString("RemotePath", "\\\\srv\\" + std::string(200, 'r')), 0u);
  std::string rest = "Y:\\";
  for (int i = 0; i < 40; ++i) rest += "\x83\x65";  // テ
  const std::string cut = NetworkFileForm(rest, true, true);
  EXPECT_LE(cut.size(), 256u);
  EXPECT_GE(cut.size(), 255u);
  // 207 bytes come before the first double-byte character, so an even remainder means that none
  // was split.
  EXPECT_EQ((cut.size() - 207) % 2, 0u) << "ends on a whole character";
}

TEST_F(PickerTest, InitialFolderAndTypedFolderCheck) {
  // This computer's name is matched without regard to case, and its share path becomes the local
  // folder. Another computer's path is kept with nt and dropped without it.
  EXPECT_EQ(InitialFolder("\\\\HOSTA\\TOOLS\\sub", true), tools_ + "/sub");
  EXPECT_EQ(InitialFolder("\\\\hosta\\TOOLS", true), tools_);
  EXPECT_EQ(InitialFolder("\\\\OTHER\\x", true), "\\\\OTHER\\x");
  EXPECT_EQ(InitialFolder("\\\\OTHER\\x", false), "");
  EXPECT_EQ(InitialFolder(tools_, true), tools_);

  FolderPick pick(tools_);
  struct Case {
    std::string typed;
    FolderPick::Outcome outcome;
    std::string text;
  };
  // Ok() remembers nothing: the empty text after the accepted sub still gives tools_. A plain file
  // is refused like a missing folder, and both refusals carry the initial folder.
  const Case kCases[] = {{tools_ + "/sub", FolderPick::Outcome::kAccepted, tools_ + "/sub"},
                         {"", FolderPick::Outcome::kRestored, tools_},
                         {tools_ + "/none", FolderPick::Outcome::kRefused, tools_},
                         {tools_ + "/run.sh", FolderPick::Outcome::kRefused, tools_}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    const auto a = pick.Ok(c.typed);
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.text, c.text);
  }
  // A selection in the tree, unlike an accepted text, moves the remembered folder.
  pick.Selected(tools_ + "/sub");
  EXPECT_EQ(pick.Ok("").text, tools_ + "/sub") << "an empty text puts the last selection back";

  // A folder named in Japanese: the typed text is CP932, the folder on
  // disk is named as the system spells it.
  const std::string japanese = tools_ + "/\x8f\x6f\x97\xcd";  // 出力 in CP932
  // The folder is created through SystemPath, the same conversion Ok() applies before it looks on
  // disk, while the answer keeps the CP932 bytes.
  ASSERT_EQ(::mkdir(platform::SystemPath(japanese).c_str(), 0755), 0);
  const auto a = pick.Ok(japanese);
  EXPECT_EQ(a.outcome, FolderPick::Outcome::kAccepted);
  EXPECT_EQ(a.text, japanese);
}

TEST_F(PickerTest, FilterPairs) {
  const auto def = FilterPairs(nullptr);
  // TavoJobReference relies on this count when it limits the index of the default filter to 0 or
  // 1.
  ASSERT_EQ(def.size(), 2u);
  EXPECT_EQ(def[0].second, "*.com;*.exe;*.bat;*.cmd;*.jnt");
  EXPECT_EQ(def[1].second, "*.*");
  // The literal's own NUL follows the last "\0" and so serves as the empty text that closes the
  // list.
  const char given[] = "Scripts\0*.sh\0All\0*.*\0";
  const auto two = FilterPairs(given);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, "Scripts");
  EXPECT_EQ(two[1].second, "*.*");
  // The label is followed directly by the closing NUL, so its patterns are empty and no pair
  // results.
  const char dangling[] = "Label only\0";
  EXPECT_TRUE(FilterPairs(dangling).empty());
}

// A global, because the hook is a plain function pointer and its lambda cannot capture.
std::string g_pick_file;
TEST_F(PickerTest, ProgramPickerReturnsTheSharePathAndCancelGivesZero) {
  App();
  SetIni("");
  g_pick_file = tools_ + "/run.sh";
  // The hook runs before exec(), so the work waits in a timer that fires inside the dialog's event
  // loop. The nested timer lets that loop run between typing the name and accepting it.
  SetPickerHook([](QDialog* d) {
    QTimer::singleShot(100, d, [d] {
      auto* f = static_cast<QFileDialog*>(d);
      f->setDirectory(QString::fromStdString(g_pick_file.substr(0, g_pick_file.rfind('/'))));
      // Typed into the name field, as a user would.
      if (auto* name = f->findChild<QLineEdit*>("fileNameEdit")) name->setText(QString::fromStdString(g_pick_file));
      QTimer::singleShot(300, d, [d] {
        platform::gui::GrabToPng(d, ShotDir() + "/picker_program.png");
        // QFileDialog makes accept() protected, so it is called through the QDialog pointer.
        d->accept();
        // Should the dialog refuse the name, it ends without a choice.
        QTimer::singleShot(2000, d, [d] { d->reject(); });
      });
    });
  });
  char path[261] = "KEEP";
  // Index 5 with the default filter becomes 1, the "*.*" pair, which matches run.sh where the
  // program patterns would not.
  ASSERT_EQ(TavoJobReference(nullptr, path, nullptr, nullptr, 5), 1);
  EXPECT_STREQ(path, "\\\\HOSTA\\TOOLS\\run.sh");
  EXPECT_TRUE(QFile::exists(ShotDir() + "/picker_program.png"));

  SetPickerHook([](QDialog* d) { QTimer::singleShot(100, d, [d] { d->reject(); }); });
  // The marker shows that a cancelled call leaves the caller's buffer alone.
  std::strcpy(path, "KEEP");
  EXPECT_EQ(TavoJobReference(nullptr, path, "Title", nullptr, 0), 0);
  EXPECT_STREQ(path, "KEEP");
}

TEST_F(PickerTest, FolderPickerRefusesAMissingFolderAndStaysOpen) {
  App();
  SetIni("");
  platform::gui::testing::RecordingEffects effects;
  // The warning lands in effects.messages, where it is counted after the dialog has closed.
  platform::gui::Effects::SetProcess(&effects);
  const std::vector<platform::gui::NumberedMessage>& shown = effects.messages;
  // Static for the same reason as g_pick_file is global: the lambda has no captures.
  static std::string missing, sub;
  static bool stayed_open = false;
  missing = tools_ + "/none";
  sub = tools_ + "/sub";
  stayed_open = false;
  SetPickerHook([](QDialog* d) {
    QTimer::singleShot(200, d, [d] {
      // The folder picker has a single line edit, as its drive list is not editable.
      auto* edit = d->findChild<QLineEdit*>();
      QPushButton* ok = nullptr;
      for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "OK") ok = b;
      edit->setText(QString::fromStdString(missing));
      // click() runs OnOk() before it returns, so the next line sees the outcome: an accepted
      // folder would have hidden the dialog. The refusal also puts the initial folder back into
      // the edit, so sub has to be typed after it.
      ok->click();
      stayed_open = d->isVisible();
      edit->setText(QString::fromStdString(sub));
      platform::gui::GrabToPng(d, ShotDir() + "/picker_folder.png");
      ok->click();
    });
  });
  // The initial folder is this computer's share path.
  char path[261] = "\\\\HOSTA\\TOOLS";
  // The dialog starts at tools_, the local folder of the share. The accepted tools_/sub goes back
  // through that share and comes out as \\HOSTA\TOOLS\sub.
  ASSERT_NE(TavoGetDirectory(nullptr, path), 0);
  EXPECT_TRUE(stayed_open);
  // Two clicks give one message: only the missing folder warns.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "指定内容に誤りがあります。");
  EXPECT_STREQ(path, "\\\\HOSTA\\TOOLS\\sub");
  EXPECT_TRUE(QFile::exists(ShotDir() + "/picker_folder.png"));
}

// The shared seam's requests reach the library's dialogs whole: caption,
// every filter in order and the one selected first; a folder request's
// start is where the folder picker opens. Cancelled requests give nothing.
struct SeenDialog {
  QString title;
  QStringList filters;
  QString selected;
  QString folder;
};
// Filled by the hook while a dialog is open and read once the request has returned.
SeenDialog g_seen;
TEST_F(PickerTest, LibraryPickersCarryTheRequestIntoTheDialogs) {
  App();
  SetIni("");
  SetPickerHook([](QDialog* d) {
    // The empty braces clear what the previous dialog left, so a stale filter or folder cannot
    // satisfy a later check.
    g_seen = {d->windowTitle(), {}, {}, {}};
    // The cast tells the two pickers apart: a file dialog has filters to note, the folder picker
    // an edit that holds its start.
    if (auto* f = qobject_cast<QFileDialog*>(d)) {
      g_seen.filters = f->nameFilters();
      g_seen.selected = f->selectedNameFilter();
    } else if (auto* edit = d->findChild<QLineEdit*>()) {
      g_seen.folder = edit->text();
    }
    // A zero timer waits until exec() runs its loop and then cancels, which is why each request
    // below yields nullopt.
    QTimer::singleShot(0, d, [d] { d->reject(); });
  });
  using platform::gui::FileRequest;
  struct Case {
    const char* name;
    FileRequest request;
    QString title;
    QStringList filters;
    int selected;
  };
  // A label's own pattern list is rebuilt in Qt's form: "(*.exe;*.bat)" is expected back as "
  // (*.exe *.bat)" and "(*.*)" as " (*)".
  const std::vector<Case> cases = {
      {"programs, every file first",
       {nullptr, "ジョブ参照", "", {{"全てのﾌｧｲﾙ(*.*)", "*.*"}, {"実行ﾌｧｲﾙ(*.exe;*.bat)", "*.exe;*.bat"}}, 0, ""},
       "ジョブ参照",
       {"全てのﾌｧｲﾙ (*)", "実行ﾌｧｲﾙ (*.exe *.bat)"},
       0},
      {"second filter selected",
       {nullptr, "アイコンファイル", "", {{"ｱｲｺﾝﾌｧｲﾙ(*.ico)", "*.ico"}, {"すべてのﾌｧｲﾙ(*.*)", "*.*"}}, 1, ""},
       "アイコンファイル",
       {"ｱｲｺﾝﾌｧｲﾙ (*.ico)", "すべてのﾌｧｲﾙ (*)"},
       1},
      {"no filters: the library's default", {nullptr, "開く", "", {}, 0, ""}, "開く", {}, -1},
  };
  LibraryPickers pickers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickers.OpenFile(c.request), std::nullopt);
    EXPECT_EQ(g_seen.title, c.title);
    // -1 marks the case without filters, where the library's default pairs appear and only the
    // title is compared.
    if (c.selected < 0) continue;
    EXPECT_EQ(g_seen.filters, c.filters);
    EXPECT_EQ(g_seen.selected, c.filters.value(c.selected));
  }
  // A local start is no network path, so InitialFolder passes it on unchanged.
  EXPECT_EQ(pickers.Folder({nullptr, "", tools_ + "/sub"}), std::nullopt);
  EXPECT_EQ(g_seen.folder.toStdString(), tools_ + "/sub") << "the folder picker opens at the start";
}

// A program or folder whose name has no faithful CP932 form (WAVE DASH
// as Japanese input on Linux types it) is refused naming it, never handed
// back as its look-alike: the program picker ends as cancelled, the folder
// picker stays open. The look-alike's own name (～) is chosen as it is.
std::string g_wave_path;
bool g_wave_stayed_open = false;
TEST_F(PickerTest, ANameWithoutAFaithfulFormIsRefusedNotSwapped) {
  App();
  // With the conversion off, a chosen path comes back in its local form, so the result below
  // starts with tools_ and not with the share's name.
  SetIni("[Control]\r\nDisableAutoUNC=ON\r\n");
  platform::gui::testing::RecordingEffects effects;
  platform::gui::Effects::SetProcess(&effects);
  // The two names differ only in U+301C and U+FF5E. The second is expected back as the CP932 bytes
  // 81 60; the first has no form that would convert back to itself.
  const std::string wave = tools_ + "/wave\u301Cdash";
  const std::string fullwidth = tools_ + "/wave\uFF5Edash";
  ASSERT_EQ(::mkdir(wave.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(fullwidth.c_str(), 0755), 0);
  tvtest::WriteFile(wave + "/run.sh", "#!/bin/sh\n");
  tvtest::WriteFile(fullwidth + "/run.sh", "#!/bin/sh\n");
  LibraryPickers pickers;
  // Serves both names, and without captures it converts to the hook's function pointer. The late
  // reject() is bound to d and lapses with it when accept() succeeds; otherwise it ends exec().
  auto choose_file = [](QDialog* d) {
    QTimer::singleShot(100, d, [d] {
      auto* f = static_cast<QFileDialog*>(d);
      const QString path = QString::fromStdString(g_wave_path);
      f->setDirectory(path.left(path.lastIndexOf('/')));
      if (auto* name = f->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
      QTimer::singleShot(300, d, [d] {
        d->accept();
        QTimer::singleShot(2000, d, [d] { d->reject(); });
      });
    });
  };
  g_wave_path = wave + "/run.sh";
  SetPickerHook(choose_file);
  EXPECT_EQ(pickers.OpenFile({nullptr, "ジョブ参照", "", {}, 0, ""}), std::nullopt);
  // The file exists, so the dialog itself can accept it; the refusal and its message come from the
  // CP932 check after exec().
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "ファイル名に使用できない文字が含まれています。\n" + g_wave_path);
  g_wave_path = fullwidth + "/run.sh";
  // The literal is split after \x60 because the "da" of "dash" would be read as further hex digits
  // of the escape.
  EXPECT_EQ(pickers.OpenFile({nullptr, "ジョブ参照", "", {}, 0, ""}), tools_ +
                                                                          "/wave\x81\x60"
                                                                          "dash/run.sh");

  // Cleared so that the count below covers the folder picker alone.
  effects.Clear();
  g_wave_path = wave;
  g_wave_stayed_open = false;
  SetPickerHook([](QDialog* d) {
    QTimer::singleShot(200, d, [d] {
      auto* edit = d->findChild<QLineEdit*>();
      QPushButton* ok = nullptr;
      for (auto* b : d->findChildren<QPushButton*>())
        if (b->text() == "OK") ok = b;
      edit->setText(QString::fromStdString(g_wave_path));
      ok->click();
      // Read right after the click, when OnOk() has already finished. The reject() that follows is
      // needed to end a dialog that a refusal keeps open.
      g_wave_stayed_open = d->isVisible();
      d->reject();
    });
  });
  EXPECT_EQ(pickers.Folder({nullptr, "", tools_}), std::nullopt);
  EXPECT_TRUE(g_wave_stayed_open);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "ファイル名に使用できない文字が含まれています。\n" + wave);
  platform::gui::Effects::SetProcess(nullptr);
}

}  // namespace
}  // namespace tvdialogs
