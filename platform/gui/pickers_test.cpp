// What a picker request becomes in the desktop's dialogs (caption, start
// folder, filters and the selected one, open or save), and the test fake
// answering from its script.
#include "platform/gui/pickers.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/gui/gui.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace platform::gui {
namespace {

// Each case fills a fresh QFileDialog through SetUpFileDialog and reads its properties back. No
// dialog is run, so the settings are checked apart from the path handling in the tests below.
TEST(PickersTest, FileRequestsCarryCaptionStartAndFiltersIntoTheDialog) {
  testing::App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = dir.path().toStdString();
  // The second case starts at this file and still expects the dialog to stand in its folder, so
  // the file must exist before the cases run.
  std::ofstream(folder + "/menu.tpn") << "x";
  struct Case {
    const char* name;
    FileRequest request;
    bool save;
    QStringList filters;
    QString selected;
    QString directory;
    QString suffix;
    // Cases that leave this out expect the overwrite question to stay on, the open ones included.
    // Only the CSV save, whose request ends in false, turns it off.
    bool asks_overwrite = true;
  };
  const FileFilter menu{"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "*.tpn"};
  const FileFilter all{"すべてのﾌｧｲﾙ(*.*)", "*.*"};
  // Two patterns joined by a semicolon: the dialog is expected to list them with a space instead,
  // as "(*.com *.exe)", which is the separator Qt's name filters use.
  const FileFilter programs{"実行ﾌｧｲﾙ(*.com;*.exe)", "*.com;*.exe"};
  // The filter index counts from zero: 1 in {programs, all} selects the second, while 5 in a list
  // of two falls back to the first. A label that lacks its patterns gets them appended, so "CSV"
  // with "*.csv" becomes "CSV (*.csv)".
  const std::vector<Case> cases = {
      {"open, second filter first",
       {nullptr, "アイコンファイル", folder, {programs, all}, 1, ""},
       false,
       {"実行ﾌｧｲﾙ(*.com *.exe)", "すべてのﾌｧｲﾙ(*.*)"},
       "すべてのﾌｧｲﾙ(*.*)",
       dir.path(),
       ""},
      {"save starting at a file",
       {nullptr, "メニュー登録ファイルの保存", folder + "/menu.tpn", {menu, all}, 0, "tpn"},
       true,
       {"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "すべてのﾌｧｲﾙ(*.*)"},
       "ﾒﾆｭｰﾌｧｲﾙ(*.tpn)",
       dir.path(),
       "tpn"},
      {"no filters: every file", {nullptr, "開く", folder, {}, 0, ""}, false, {}, {}, dir.path(), ""},
      {"save where the program asks before overwriting",
       {nullptr, "ＣＳＶ形式で保存", folder, {all}, 0, "csv", false},
       true,
       {"すべてのﾌｧｲﾙ(*.*)"},
       "すべてのﾌｧｲﾙ(*.*)",
       dir.path(),
       "csv",
       false},
      {"an index past the filters keeps the first; a label without its patterns",
       {nullptr, "開く", folder, {menu, {"CSV", "*.csv"}}, 5, ""},
       false,
       {"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "CSV (*.csv)"},
       "ﾒﾆｭｰﾌｧｲﾙ(*.tpn)",
       dir.path(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFileDialog d;
    SetUpFileDialog(d, c.request, c.save);
    EXPECT_EQ(d.windowTitle().toStdString(), c.request.caption);
    EXPECT_EQ(d.acceptMode(), c.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (!c.filters.isEmpty()) {
      EXPECT_EQ(d.nameFilters(), c.filters);
      EXPECT_EQ(d.selectedNameFilter(), c.selected);
    }
    // The temporary folder may be reached through a symbolic link, so both sides are resolved
    // before they are compared.
    EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(c.directory).canonicalPath());
    EXPECT_EQ(d.defaultSuffix(), c.suffix);
    // The Qt option is the negative one (do not confirm), hence the inversion.
    EXPECT_EQ(!d.testOption(QFileDialog::DontConfirmOverwrite), c.asks_overwrite);
  }
}

TEST(PickersTest, TheDesktopPickersGiveTheChosenPathInCp932) {
  testing::App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  DesktopPickers pickers;
  // Static storage lets the lambdas below read the path without capturing it.
  static QString chosen;
  chosen = dir.filePath("out.tpn");
  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    // The hook only queues the answer. The zero timer fires from an event loop after the hook has
    // returned, so the dialog is answered while it runs and not while it is being opened.
    QTimer::singleShot(0, d, [d] {
      d->selectFile(chosen);
      // QFileDialog makes accept() protected but QDialog has it public. The call is virtual, so
      // the file dialog's own accept() still runs.
      static_cast<QDialog*>(d)->accept();
    });
  };
  FileRequest save{nullptr, "保存", dir.path().toStdString(), {{"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "*.tpn"}}, 0, "tpn"};
  // For an ASCII path the UTF-8 and CP932 bytes are the same, so toStdString() can serve as the
  // expected value.
  EXPECT_EQ(pickers.SaveFile(save), chosen.toStdString());

  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QDialog*>(w);
    QTimer::singleShot(0, d, [d] { d->reject(); });
  };
  // A rejected dialog yields no value at all, which differs from an empty path.
  EXPECT_EQ(pickers.Folder({nullptr, "ディレクトリ参照", dir.path().toStdString()}), std::nullopt);

  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->comboBoxItems(), QStringList({"HOSTA", "HOSTB"}));
    EXPECT_EQ(d->textValue(), "HOSTB") << "the current item first";
    QTimer::singleShot(0, d, [d] { d->accept(); });
  };
  ItemRequest computer;
  computer.list = ItemList::kComputers;
  computer.caption = "コンピュータ名を選択してください。";
  computer.items = {"HOSTA", "HOSTB"};
  computer.current = "HOSTB";
  // The dialog is accepted untouched, so the answer is the preselected item, although HOSTB is
  // second in the list.
  EXPECT_EQ(pickers.Item(computer), "HOSTB");
}

// A chosen path reaches the program as the file system names it: a
// character whose CP932 code reads back as a look-alike is refused, the
// path named, and the pick ends as cancelled; the look-alike itself (the
// full-width forms) is a file name of its own and passes.
TEST(PickersTest, AChosenPathWithoutAFaithfulFormIsRefusedNamingIt) {
  testing::App();
  testing::RecordingEffects effects;
  // Refusals are reported through the process-wide effects, so the recorder has to be installed
  // before the first ChosenPath call.
  Effects::SetProcess(&effects);
  struct Case {
    const char* path;
    std::optional<std::string> cp932;
  };
  // Some expected literals are split after a hex escape because \x takes every hex digit that
  // follows: joined up, \x60 would swallow the "da" of "dash".
  const std::vector<Case> cases = {
      {"/tmp/wave\u301Cdash.txt", std::nullopt},  // WAVE DASH
      {"/tmp/a\u2016b", std::nullopt},            // ‖
      {"/tmp/a\u2212b", std::nullopt},            // −
      {"/tmp/\u00A2\u00A3\u00AC", std::nullopt},  // ¢ £ ¬
      {"/tmp/a\u2014b", std::nullopt},            // —
      {"/tmp/\u00A5\u203E", std::nullopt},        // ¥ ‾
      {"/tmp/wave\uFF5Edash.txt",
       "/tmp/wave\x81\x60"
       "dash.txt"},  // ～
      {"/tmp/a\u2225b",
       "/tmp/a\x81\x61"
       "b"},                                                         // ∥
      {"/tmp/\u30B8\u30E7\u30D6", "/tmp/\x83\x57\x83\x87\x83\x75"},  // ジョブ
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Messages are counted per case, so those of the case before must go first.
    effects.Clear();
    const QString path = QString::fromUtf8(c.path);
    EXPECT_EQ(ChosenPath(nullptr, path), c.cp932);
    // This asks whether a value is expected, not whether it is empty: the last case expects "" and
    // therefore no message.
    if (c.cp932) {
      EXPECT_TRUE(effects.messages.empty());
    } else {
      ASSERT_EQ(effects.messages.size(), 1u);
      // The message shows the path in its original Unicode form, since the refused character has
      // no faithful CP932 one.
      EXPECT_EQ(TextOf(effects.messages[0]), QStringLiteral("ファイル名に使用できない文字が含まれています。\n") + path);
      EXPECT_EQ(effects.messages[0].kind, MessageKind::Warning);
    }
  }

  // Through the desktop's save dialog: the typed name is refused, not
  // turned into wave～dash.txt.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  effects.Clear();
  DesktopPickers pickers;
  static QString chosen;
  chosen = dir.filePath(QString::fromUtf8("wave\u301Cdash.txt"));
  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    QTimer::singleShot(0, d, [d] {
      d->selectFile(chosen);
      static_cast<QDialog*>(d)->accept();
    });
  };
  EXPECT_EQ(pickers.SaveFile({nullptr, "保存", dir.path().toStdString(), {}, 0, ""}), std::nullopt);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_TRUE(TextOf(effects.messages[0]).endsWith(chosen));
  // The recorder is a local of this test, so it is taken out before it is destroyed.
  Effects::SetProcess(nullptr);
}

// A form's fields that reach the system as typed: the first without a
// faithful form is named with its text; the others pass.
TEST(PickersTest, TheFirstUnfaithfulFieldIsNamed) {
  // The third field is unfaithful too (U+2212), yet only the second appears in the text: the
  // search ends at the first hit, in the order given.
  EXPECT_EQ(
      UnfaithfulField(
          {{"ｺﾏﾝﾄﾞ", "/bin/cat"}, {"ﾊﾟﾗﾒｰﾀ", QString::fromUtf8("a\u301Cb")}, {"ﾃﾞｨﾚｸﾄﾘ", QString::fromUtf8("\u2212")}}),
      QString::fromUtf8("ﾊﾟﾗﾒｰﾀに使用できない文字が含まれています。\na\u301Cb"));
  // An empty result means that every field passed; an empty field counts as faithful.
  EXPECT_EQ(UnfaithfulField({{"ｺﾏﾝﾄﾞ", QString::fromUtf8("/tmp/\uFF5E")}, {"ﾃﾞｨﾚｸﾄﾘ", ""}}), QString());
}

TEST(PickersTest, TheFakeAnswersInOrderAndKeepsEveryRequest) {
  testing::FakePickers fake;
  // An answer takes one of three forms: a path, nullopt for a cancel, or a function of the
  // request's start folder, which turns "/s3" into "/s3/x".
  fake.open_answers = {"/a", std::nullopt,
                       testing::FakePickers::Scripted([](const std::string& s) { return s + "/x"; })};
  Pickers& p = fake;
  EXPECT_EQ(p.OpenFile({nullptr, "one", "/s1", {}, 0, ""}), "/a");
  EXPECT_EQ(p.OpenFile({nullptr, "two", "/s2", {}, 0, ""}), std::nullopt);
  EXPECT_EQ(p.OpenFile({nullptr, "three", "/s3", {}, 0, ""}), "/s3/x");
  EXPECT_EQ(p.OpenFile({nullptr, "four", "/s4", {}, 0, ""}), std::nullopt) << "the script ran out: cancelled";
  // The fourth request is recorded as well, although no answer was left for it.
  ASSERT_EQ(fake.opened.size(), 4u);
  EXPECT_EQ(fake.opened[1].caption, "two");
  EXPECT_TRUE(fake.saved.empty()) << "each kind has its own script and record";
}

}  // namespace
}  // namespace platform::gui
