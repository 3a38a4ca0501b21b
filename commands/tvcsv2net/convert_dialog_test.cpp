/*
 * Tests the conversion at two levels. StartConversion is called directly with a Recorder, whose
 * hooks note the message numbers and write a small file in place of a real conversion. The dialog
 * tests build the whole window with RecordingEffects, fill the fields, click buttons found by
 * their text and then look at the last message; where a net was converted through the real
 * library, most of them read it back. Choosers and the about box are answered by the answer_dialog
 * callback, which runs while that dialog is still alive.
 */
#include "commands/tvcsv2net/convert_dialog.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <QAction>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "libs/common/jobnet/jobnet_csv.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "platform/base/machine.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace tvcsv2net {
namespace {

namespace fs = std::filesystem;

// Answers StartConversion's hooks with fixed values and records what it was asked. The hooks
// capture this, so a Recorder must outlive the StartHooks it returns.
struct Recorder {
  std::vector<int> shown;
  bool answer = true;
  int result = 1;
  std::vector<std::pair<std::string, std::string>> converted;
  StartHooks Hooks() {
    StartHooks h;
    h.show = [this](int, int n) {
      shown.push_back(n);
      // The same answer goes back for plain notices and for questions; StartConversion looks at it
      // only for the question 400.
      return answer;
    };
    h.convert = [this](const std::string& s, const std::string& d) {
      converted.emplace_back(s, d);
      // The file is written whatever result is set, so a successful case leaves a real destination
      // behind for the checks that follow it.
      std::ofstream(d) << "converted";
      return result;
    };
    h.computer = "THISHOST";
    h.shareToPath = &ShareToLocalPath;
    return h;
  }
};

TEST(ConvertDialogTest, StartChecksTheNamesAndReportsTheResult) {
  char tmpl[] = "/tmp/tvcsv2net-dlg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Only the file's existence matters here, because the convert hook never reads the source.
  std::ofstream(dir + "/net.csv") << "[INFO],\"VERSION=R6.00\"\r\n";
  struct Case {
    const char* what;
    std::string source, destination;
    std::vector<int> shown;
    Field focus;
  };
  // The cases follow the order of StartConversion's checks, each getting past the one before:
  // source empty, source missing, destination empty, folder missing, wrong extension. The last
  // finds no n.jnt yet, so 300 comes without the question 400; the file its hook writes is the
  // existing destination needed after the loop.
  const Case kCases[] = {
      {"no source", "", dir + "/n.jnt", {75}, Field::Source},
      {"missing source", dir + "/none.csv", dir + "/n.jnt", {77}, Field::Source},
      {"no destination", dir + "/net.csv", "", {76}, Field::Destination},
      {"no such folder", dir + "/net.csv", dir + "/nowhere/n.jnt", {87}, Field::Destination},
      {"not a job net", dir + "/net.csv", dir + "/x.txt", {78}, Field::Destination},
      {"converted", dir + "/net.csv", dir + "/n.jnt", {300}, Field::None},
  };
  for (const Case& c : kCases) {
    Recorder r;
    EXPECT_EQ(StartConversion(c.source, c.destination, r.Hooks()), c.focus) << c.what;
    EXPECT_EQ(r.shown, c.shown) << c.what;
  }
  // An existing destination: asked first, backed up, then replaced.
  Recorder no;
  no.answer = false;
  // After a No only the question has been shown, and the conversion hook has not been reached.
  EXPECT_EQ(StartConversion(dir + "/net.csv", dir + "/n.jnt", no.Hooks()), Field::None);
  EXPECT_EQ(no.shown, std::vector<int>{400});
  EXPECT_TRUE(no.converted.empty());
  Recorder yes;
  // Any result but 1 means not converted, so 304 follows the question. The backup is made before
  // the conversion and is there all the same.
  yes.result = 0;
  StartConversion(dir + "/net.csv", dir + "/n.jnt", yes.Hooks());
  EXPECT_EQ(yes.shown, (std::vector<int>{400, 304})) << "the library did not convert";
  EXPECT_TRUE(fs::exists(dir + "/n.bak"));
  fs::remove_all(dir);
}

TEST(ConvertDialogTest, TheProposedDestinationEndsInJnt) {
  EXPECT_EQ(ProposedDestination("/a/net.csv"), "/a/net.jnt");
  EXPECT_EQ(ProposedDestination("/a/net"), "/a/net.jnt");
  EXPECT_EQ(ProposedDestination("/a/net.data"), "/a/net.data.jnt");
}

namespace gt = platform::gui::testing;

// A net of two linked jobs in the designer's CSV layout.
void WriteNetCsv(const std::string& path) {
  jobnet::JobNetModel m;
  // The first pass makes the job "extract", the second "load". Readers of the converted file later
  // expect exactly these two boxes.
  for (int c = 0; c < 2; ++c) {
    int slot = m.AddBox(0, c);
    m.at(slot).layout.state = jobnet::kStatePlaced;
    m.at(slot).record.name = c ? "load" : "extract";
    m.at(slot).record.exec = c ? "/opt/load.sh" : "/opt/extract.sh";
    m.at(slot).record.outFlags = jobnet::kOutOverwrite;
  }
  m.ChangeLink(0, 1, jobnet::kLinkOpAdd | jobnet::kLinkOpSort, 0);
  jobnet::CsvWriteOptions o;
  // The name inside the CSV text is net.jnt whatever path the text is written to; the tests read
  // the net from the destination they gave to the dialog.
  o.fileName = "net.jnt";
  std::ofstream(path, std::ios::binary) << jobnet::BuildJobNetCsv(m, o).text;
}

// Compares the whole text, including an ampersand mnemonic, and returns the first match or null,
// so callers assert on the result before they click. Both choosers' buttons read 参照, and this
// would find only one of them.
QPushButton* ButtonOf(QDialog* d, const QString& text) {
  for (QPushButton* b : d->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Share paths of this computer in the dialog go through the real share
// table: a share whose folder has lower-case letters and a blank in its
// name leads to that folder as it is (a case-sensitive file system has no
// upper-case twin of it), where the net is converted; a share of another
// computer or an unknown share stays as typed. The dialog's context menu
// holds the version entry, whose about box names the program and the
// installed version.
class ConvertDialogShareTest : public tvtest::MachineRootTest {};

TEST_F(ConvertDialogShareTest, AShareOfThisComputerLeadsToItsFolderInItsOwnCase) {
  // The application object has to exist before a widget is created.
  gt::App();
  // Mixed case and a blank are the point of this name: a lookup that changed the case would lead
  // to a folder that does not exist.
  const std::string folder = tmp() + "/Srv/Daily Nets";
  fs::create_directories(folder);
  WriteNetCsv(folder + "/Night.csv");
  platform::ShareInfo share;
  share.name = "NETS";
  share.path = folder;
  ASSERT_EQ(platform::NetShareAdd("", share), 0u);
  platform::RegKey product;
  ASSERT_EQ(product.Create(platform::RegRoot::LocalMachine, platform::kProductKey), 0u);
  ASSERT_EQ(product.SetString("CurrentVersion", "07.10"), 0u);
  // Upper case, the form in which RunConvertDialog passes the computer's name.
  const std::string host = platform::UpperAscii(platform::ComputerName());

  struct Case {
    std::string path;
    bool converted;
    std::string local;
  };
  // The second case writes both the computer and the share in lower case and must still find the
  // share, with the folder in its stored spelling. The last two must fail.
  const Case kCases[] = {
      {"\\\\" + host + "\\NETS\\Night.csv", true, folder + "/Night.csv"},
      {"\\\\" + platform::LowerAscii(host) + "\\nets\\Night.csv", true, folder + "/Night.csv"},
      {"\\\\OTHERHOST\\NETS\\Night.csv", false, ""},
      {"\\\\" + host + "\\NOSUCH\\Night.csv", false, ""},
  };
  for (const Case& c : kCases) {
    std::string p = c.path;
    EXPECT_EQ(ShareToLocalPath(&p), c.converted) << c.path;
    // A failed conversion has to leave the path exactly as it was given.
    EXPECT_EQ(p, c.converted ? c.local : c.path);
  }

  gt::RecordingEffects effects;
  QString version_shown;
  // The label's text is copied here because the about box is destroyed as soon as the menu entry's
  // handler returns.
  effects.answer_dialog = [&](QDialog& about) {
    if (auto* v = about.findChild<QLabel*>("version")) version_shown = v->text();
    return static_cast<int>(QDialog::Accepted);
  };
  auto d = MakeConvertDialog(effects, host, "/opt/tavo/bin/TAVO.CHM");
  d->show();
  QList<QLineEdit*> fields = d->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  // The lower-case computer name goes through the dialog's own prefix test, which ignores case,
  // before the share table is asked.
  fields[0]->setText(QString::fromStdString("\\\\" + platform::LowerAscii(host) + "\\NETS\\Night.csv"));
  // This file does not exist yet. Its share still has to become the local folder, since the folder
  // check looks for a directory on the file system.
  fields[1]->setText(QString::fromStdString("\\\\" + host + "\\NETS\\Night.jnt"));
  gt::SaveScreenshot(d.get(), "tvcsv2net_dialog_share");
  ASSERT_NE(ButtonOf(d.get(), QStringLiteral("開始")), nullptr);
  ButtonOf(d.get(), QStringLiteral("開始"))->click();
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(effects.messages.back().number, 300) << effects.messages.back().text;
  // Reading the net from the local folder proves that the destination, too, was taken through the
  // share.
  jobnet::JobNetModel read;
  EXPECT_EQ(jobnet::ReadJobNetFile(folder + "/Night.jnt", jobnet::DesignerReadOptions(), read).failure.fault,
            jobnet::ReadFault::None);
  EXPECT_EQ(read.boxCount(), 2);
  EXPECT_FALSE(fs::exists(platform::UpperAscii(folder))) << "no upper-case twin";

  QAction* about = nullptr;
  // The separator is among the actions as well, so the entry is picked by its text and not by its
  // position.
  for (QAction* a : d->actions())
    if (a->text() == QStringLiteral("ﾊﾞｰｼﾞｮﾝ情報 (&A)...")) about = a;
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(d->contextMenuPolicy(), Qt::ActionsContextMenu);
  // The handler runs inside trigger, so the about box has been answered by the next line.
  about->trigger();
  ASSERT_FALSE(effects.dialogs.empty());
  EXPECT_EQ(effects.dialogs.back(), QStringLiteral("tvcsv2netのﾊﾞｰｼﾞｮﾝ情報"));
  EXPECT_EQ(version_shown, QStringLiteral("Version 07.10"));
}

// The dialog offscreen: the source chooser proposes the destination, Start
// converts through the library and says so, help opens its topic.
TEST(ConvertDialogTest, TheDialogChoosesConvertsAndHelps) {
  gt::App();
  char tmpl[] = "/tmp/tvcsv2net-win-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  WriteNetCsv(dir + "/net.csv");
  gt::RecordingEffects effects;
  std::vector<QString> choosers;
  // Plays the user: a file chooser gets the CSV file selected and is accepted, any other dialog is
  // rejected.
  effects.answer_dialog = [&](QDialog& d) {
    auto* f = dynamic_cast<QFileDialog*>(&d);
    if (!f) return static_cast<int>(QDialog::Rejected);
    choosers.push_back(f->windowTitle());
    f->selectFile(QString::fromStdString(dir + "/net.csv"));
    return static_cast<int>(QDialog::Accepted);
  };
  auto d = MakeConvertDialog(effects, "THISHOST", "/opt/tavo/bin/TAVO.CHM");
  d->show();
  auto button = [&](const QString& text, int nth = 0) -> QPushButton* {
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      // nth is counted down only for buttons whose text matches, because && stops before it
      // otherwise. With nth 0 the first match is returned, with 1 the second.
      if (b->text() == text && nth-- == 0) return b;
    }
    return nullptr;
  };
  ASSERT_NE(button(QStringLiteral("参照")), nullptr);
  button(QStringLiteral("参照"))->click();
  ASSERT_EQ(choosers.size(), 1u);
  // The title shows that the first 参照 button belongs to the source, which the dialog creates
  // before the destination's.
  EXPECT_EQ(choosers[0], QStringLiteral("変換元ファイル指定"));
  QList<QLineEdit*> fields = d->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  bool proposed = false;
  // Either field may hold the proposal, so this check does not depend on the order in which
  // findChildren lists them.
  for (QLineEdit* e : fields) proposed |= e->text() == QString::fromStdString(dir + "/net.jnt");
  EXPECT_TRUE(proposed) << "the destination follows the source";
  gt::SaveScreenshot(d.get(), "tvcsv2net_dialog");
  button(QStringLiteral("ﾍﾙﾌﾟ(&H)"))->click();
  ASSERT_EQ(effects.help_pages.size(), 1u);
  EXPECT_EQ(effects.help_pages[0].file, QStringLiteral("/opt/tavo/bin/TAVO.CHM"));
  EXPECT_EQ(effects.help_pages[0].topic, 16000);
  // Start: converted and said so; the job net reads back.
  button(QStringLiteral("開始"))->click();
  // The click calls the handler directly, so the conversion and its message are finished when it
  // returns.
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(effects.messages.back().number, 300);
  jobnet::JobNetModel read;
  EXPECT_EQ(jobnet::ReadJobNetFile(dir + "/net.jnt", jobnet::DesignerReadOptions(), read).failure.fault,
            jobnet::ReadFault::None);
  EXPECT_EQ(read.boxCount(), 2);
  fs::remove_all(dir);
}

// The destination chooser: a name typed without an extension is taken as
// a job-net file, so that Start accepts it and converts into it.
TEST(ConvertDialogTest, TheDestinationChooserAddsTheJobNetExtension) {
  gt::App();
  char tmpl[] = "/tmp/tvcsv2net-dest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  WriteNetCsv(dir + "/net.csv");
  gt::RecordingEffects effects;
  std::vector<QString> suffixes;
  effects.answer_dialog = [&](QDialog& d) {
    auto* f = dynamic_cast<QFileDialog*>(&d);
    if (!f) return static_cast<int>(QDialog::Rejected);
    // Rejecting every other chooser keeps suffixes empty if the wrong button was clicked, and the
    // check after the click then fails.
    if (f->windowTitle() != QStringLiteral("変換先ファイル指定")) return static_cast<int>(QDialog::Rejected);
    suffixes.push_back(f->defaultSuffix());
    // The name has no extension here; the chooser's default suffix has to turn "nightly" into
    // "nightly.jnt".
    f->selectFile(QString::fromStdString(dir + "/nightly"));
    return static_cast<int>(QDialog::Accepted);
  };
  auto d = MakeConvertDialog(effects, "THISHOST", "/opt/tavo/bin/TAVO.CHM");
  d->show();
  std::vector<QPushButton*> browse;
  QPushButton* start = nullptr;
  for (QPushButton* b : d->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("参照")) browse.push_back(b);
    if (b->text() == QStringLiteral("開始")) start = b;
  }
  ASSERT_EQ(browse.size(), 2u);
  ASSERT_NE(start, nullptr);
  QList<QLineEdit*> fields = d->findChildren<QLineEdit*>();
  ASSERT_EQ(fields.size(), 2);
  // The second 参照 button is the destination's, as the dialog creates it after the source's.
  browse[1]->click();
  ASSERT_EQ(suffixes, std::vector<QString>{QStringLiteral("jnt")});
  // Only the chooser has filled a field so far, so the one with text is the destination and the
  // other must be the source.
  QLineEdit* dest = nullptr;
  for (QLineEdit* e : fields)
    if (!e->text().isEmpty()) dest = e;
  ASSERT_NE(dest, nullptr) << "the chosen name went into a field";
  EXPECT_EQ(dest->text(), QString::fromStdString(dir + "/nightly.jnt"));
  for (QLineEdit* e : fields)
    if (e != dest) e->setText(QString::fromStdString(dir + "/net.csv"));
  start->click();
  ASSERT_FALSE(effects.messages.empty());
  EXPECT_EQ(effects.messages.back().number, 300);
  EXPECT_TRUE(fs::exists(dir + "/nightly.jnt"));
  fs::remove_all(dir);
}

// The fields' names reach the system as typed: a Japanese name is found
// under the name the system gives it (UTF-8 here) and the net is written
// there; a name with WAVE DASH, which CP932 holds only as ～, is refused
// naming it, and nothing is converted.
TEST(ConvertDialogTest, NamesReachTheSystemAsTyped) {
  gt::App();
  char tmpl[] = "/tmp/tvcsv2net-seam-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string job = platform::Utf8FromCp932("\x83\x57\x83\x87\x83\x75");  // ジョブ
  WriteNetCsv(dir + "/" + job + ".csv");
  WriteNetCsv(dir + "/wave.csv");
  // One pass of the dialog: the two field texts, the number and text expected in the last message,
  // and the file that must have been written, if any.
  struct Case {
    const char* what;
    QString source, destination;
    int number;       // the last message's, 0 for a refusal without one
    QString refusal;  // in the refusal's text
    std::string written;
  };
  const QString q = QString::fromStdString(dir);
  // wave.csv exists, so the third case can be refused only for its destination. The full-width
  // look-alikes differ from the typed names by a single character, which a loose conversion would
  // replace silently.
  const Case kCases[] = {
      {"Japanese",
       q + "/" + QString::fromStdString(job) + ".csv",
       q + "/" + QString::fromStdString(job) + ".jnt",
       300,
       {},
       dir + "/" + job + ".jnt"},
      {"look-alike source", q + QStringLiteral("/wave\u301C.csv"), q + "/x.jnt", 0,
       QStringLiteral("変換元ﾌｧｲﾙ名に使用できない文字が含まれています。\n") + q + QStringLiteral("/wave\u301C.csv"),
       ""},
      {"look-alike destination", q + "/wave.csv", q + QStringLiteral("/wave\u301C.jnt"), 0,
       QStringLiteral("変換先ﾌｧｲﾙ名に使用できない文字が含まれています。"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // New effects and a new dialog for each case, so a message left by an earlier one cannot
    // satisfy the checks.
    gt::RecordingEffects effects;
    auto d = MakeConvertDialog(effects, "THISHOST", "/opt/tavo/bin/TAVO.CHM");
    d->show();
    QList<QLineEdit*> fields = d->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    // Relies on findChildren listing the source field first, in the order in which the dialog
    // creates them.
    fields[0]->setText(c.source);
    fields[1]->setText(c.destination);
    ASSERT_NE(ButtonOf(d.get(), QStringLiteral("開始")), nullptr);
    ButtonOf(d.get(), QStringLiteral("開始"))->click();
    ASSERT_FALSE(effects.messages.empty());
    EXPECT_EQ(effects.messages.back().number, c.number) << effects.messages.back().text;
    // Searched for as a part of the message, so the destination's case can give the first sentence
    // alone while the source's case also expects the refused name.
    EXPECT_NE(QString::fromStdString(effects.messages.back().text).indexOf(c.refusal), -1)
        << effects.messages.back().text;
    if (!c.written.empty()) {
      jobnet::JobNetModel read;
      EXPECT_EQ(jobnet::ReadJobNetFile(c.written, jobnet::DesignerReadOptions(), read).failure.fault,
                jobnet::ReadFault::None);
    }
    // Nothing under the look-alike's names.
    EXPECT_FALSE(fs::exists(dir + "/x.jnt"));
    // The bytes 81 60 are the CP932 form that WAVE DASH would fall back to. A job net under that
    // name would mean that the strict check had let the typed name through changed.
    EXPECT_FALSE(fs::exists(dir + platform::Utf8FromCp932("/wave\x81\x60.jnt")));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvcsv2net
