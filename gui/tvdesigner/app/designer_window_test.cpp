// The designer's main window offscreen (and once under Xvfb): a net of
// every box kind made through the frame and the dialogs' forms, saved and
// read back by the common reader; copy and paste between two designers;
// printing without a printer; dropped files; screenshots of it all.
#include "gui/tvdesigner/app/designer_window.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColor>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUndoStack>
#include <QUrl>

#include "gui/tvdesigner/app/file_choosers.h"
#include "gui/tvdesigner/core/box_icons.h"
#include "gui/tvdesigner/core/jobnet_document.h"
#include "gui/tvdesigner/ui/dialogs/alert_dialog.h"
#include "gui/tvdesigner/ui/dialogs/backup_batch_dialog.h"
#include "gui/tvdesigner/ui/dialogs/backup_dialog.h"
#include "gui/tvdesigner/ui/dialogs/box_dialogs.h"
#include "gui/tvdesigner/ui/dialogs/branch_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/computer_dialog.h"
#include "gui/tvdesigner/ui/dialogs/connector_dialog.h"
#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/environment_dialog.h"
#include "gui/tvdesigner/ui/dialogs/event_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/fixed_command_frame.h"
#include "gui/tvdesigner/ui/dialogs/job_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/job_run_fields.h"
#include "gui/tvdesigner/ui/dialogs/mail_dialog.h"
#include "gui/tvdesigner/ui/dialogs/param_confirm_dialog.h"
#include "gui/tvdesigner/ui/dialogs/recovery_dialog.h"
#include "gui/tvdesigner/ui/dialogs/service_control_dialog.h"
#include "gui/tvdesigner/ui/dialogs/settings_dialog.h"
#include "gui/tvdesigner/ui/dialogs/zoom_dialog.h"
#include "gui/tvdesigner/ui/view/diagram_view.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "libs/tvnetconv/tvnetconv.h"
#include "platform/gui/access_keys.h"
#include "platform/gui/gui.h"
#include "platform/gui/pickers.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace designer {
namespace {

namespace fs = std::filesystem;
namespace gt = platform::gui::testing;
using platform::gui::Answer;
using platform::gui::NumberedMessage;

// Gives the tests a scratch folder, recorded desktop effects and a ready window. A test sets its
// answers on effects_, pickers_, savePath_ or openPath_, drives a window from Make or a dialog
// built straight from a box record, then checks the document, the stored record and the messages
// effects_ collected. Answers have to stand before the command runs, because dialogs and questions
// are answered from inside the call that raises them. Windows and dialogs hold effects_ by
// reference, so they are locals of the test body and end before the fixture does.
class WindowTest : public ::testing::Test {
 protected:
  // The default answer is OK for a message that has just that button and Yes for a question. A
  // test therefore passes every confirmation unless it installs its own answer_message, and one
  // about refusal has to do so before the command runs.
  void SetUp() override {
    gt::App();
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tvdesigner-ui-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    effects_.answer_message = [](const NumberedMessage& m) {
      return m.buttons == platform::gui::Buttons::Ok ? Answer::Ok : Answer::Yes;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds and shows a window whose file choosers answer from the fixture. The hooks capture this
  // and read savePath_ and openPath_ when they are called, so a test may set either one after the
  // window exists. hooks.pickers stays null here; a test that needs the window itself to hand out
  // pickers builds its own window.
  std::unique_ptr<DesignerWindow> Make(DesignerSettings s = {}) {
    FileOptions files;
    files.tempFolder = dir_;
    files.convert = &TvConvertJNT;
    DesignerWindow::Hooks hooks;
    // An empty savePath_ stands for a cancelled dialog: the path is written either way, but false
    // is returned. chooseOpen follows the same rule with openPath_.
    hooks.chooseSave = [this](int, const std::string&, const std::string&, std::string* path) {
      *path = savePath_;
      return !savePath_.empty();
    };
    hooks.chooseOpen = [this](int, std::string* path) {
      *path = openPath_;
      return !openPath_.empty();
    };
    // Printing without a printer goes to this fixed name, which the print test opens again to look
    // at the bytes written.
    hooks.choosePdf = [this](std::string* path) {
      *path = dir_ + "/net.pdf";
      return true;
    };
    hooks.programPath = "/opt/tavo/bin/tvdesigner";
    // Settings are passed in rather than loaded, while the INI path lies in the scratch folder.
    // Windows made in one test share that path, and closing one writes it, which the window-place
    // test relies on when it loads the settings back.
    auto w = std::make_unique<DesignerWindow>(s, dir_ + "/TAVODESIGN.INI", files, effects_, hooks);
    w->resize(900, 520);
    w->show();
    return w;
  }

  // Answers the box dialogs with forms: a job of the given command, a
  // branch on the preceding job's end code.
  void AnswerDialogsWith(const std::string& name, const std::string& exec) {
    // name and exec are captured by value because the answer outlives this call. It stays
    // installed until a test replaces it or sets it to nullptr, so boxes made later without a new
    // call get the same name.
    effects_.answer_dialog = [name, exec](QDialog& d) {
      if (auto* job = dynamic_cast<JobBoxDialog*>(&d)) {
        // Most branches start from the form the dialog already shows and change a few fields, so
        // the defaults a new box gets reach the stored record and can be checked. The backup and
        // batch option forms and the search form start empty instead.
        JobBoxForm f = job->form();
        f.name = name;
        f.exec = exec;
        job->Fill(f);
        // The search half is filled on every JobBoxDialog, whether or not it is a search. A search
        // box needs both the text and the file, since OK refuses it with 73 or 74 when one is
        // empty.
        FindForm s;
        s.text = "error";
        s.file = "/var/log/app.log";
        job->FillFind(s);
      } else if (auto* alert = dynamic_cast<AlertDialog*>(&d)) {
        AlertForm f = alert->form();
        f.name = name;
        f.message = "job failed";
        f.level = 2;
        alert->Fill(f);
      } else if (auto* mail = dynamic_cast<MailDialog*>(&d)) {
        MailForm f = mail->form();
        f.name = name;
        f.to = "ops@example.org";
        f.from = "tavo@example.org";
        f.subject = "net";
        f.body = "done";
        mail->Fill(f);
      } else if (auto* ev = dynamic_cast<EventBoxDialog*>(&d)) {
        EventForm f = ev->form();
        f.name = name;
        f.eventId = "E01";
        ev->Fill(f);
      } else if (auto* svc = dynamic_cast<ServiceControlDialog*>(&d)) {
        // No name is filled in, so a service box keeps the business name its dialog proposes and
        // the name argument has no effect on it. Control 5 is stored as /C:status, which the
        // service test checks.
        ServiceControlForm f = svc->form();
        f.service = "Spooler";
        f.control = 5;
        svc->Fill(f);
      } else if (auto* backup = dynamic_cast<BackupDialog*>(&d)) {
        CabackupForm f;
        f.user = "backup";
        f.folder = "/srv/data";
        f.SetPool(true);
        f.pool = "POOL1";
        backup->Fill(f);
        // The business name belongs to the fixed-command frame and not to the command's own
        // options, so the frame's form is read, changed and filled separately. The batch branch
        // below does the same.
        JobBoxForm j = backup->frame().form();
        j.name = name;
        backup->frame().Fill(j, false);
      } else if (auto* batch = dynamic_cast<BackupBatchDialog*>(&d)) {
        CabatchForm f;
        f.script = "/srv/full.asx";
        batch->Fill(f);
        JobBoxForm j = batch->frame().form();
        j.name = name;
        batch->frame().Fill(j, false);
      } else if (auto* branch = dynamic_cast<BranchBoxDialog*>(&d)) {
        BranchForm f = branch->form();
        f.name = name;
        f.kind = BranchKind::Code;
        f.decimal = true;
        // The branch condition is the decimal end-code range 0 to 3, a range in ascending order,
        // so no question about a reversed range comes up.
        f.low = "0";
        f.high = "3";
        branch->Fill(f);
      }
      // Reached for every dialog, so a kind without a branch above, such as the connector dialog,
      // is accepted just as it opened. result() is returned and not a fixed Accepted: when the
      // dialog's own checks refuse OK, the caller sees a dialog that was not accepted.
      d.accept();
      return d.result();
    };
  }

  std::string dir_, savePath_, openPath_;
  // One recorder serves all windows and dialogs of a test, so its lists keep growing. Tests that
  // count messages, starts or help pages empty them just before the step they check.
  gt::RecordingEffects effects_;
  platform::gui::testing::FakePickers pickers_;
  // Answers every file request of the designer's dialogs by its kind
  // (OpenFileRequest), given the start; sets the fake as the pickers.
  void AnswerFiles(std::function<bool(int kind, std::string* path)> answer) {
    // A picker request carries no kind number, so the kind is found again by comparing its caption
    // and filters with those OpenFileRequest gives for the known kinds. The path starts as the
    // request's start name and is overwritten by the answer; returning false becomes nullopt, a
    // cancelled choice.
    pickers_.open_rule = [answer](const platform::gui::FileRequest& r) -> std::optional<std::string> {
      int kind = -1;
      // Caption and filters must both agree. A request that matches none of these kinds reaches
      // the answer as -1, so a new kind of file request has to be added to this list before a test
      // can tell it apart.
      for (int k : {0, 17, 20, 21, 22, 34})
        if (OpenFileRequest(k).caption == r.caption && OpenFileRequest(k).filters == r.filters) kind = k;
      std::string path = r.start;
      if (!answer(kind, &path)) return std::nullopt;
      return path;
    };
  }
  // A dialog made by the test takes the fake pickers, as the window's do.
  void Arm(QWidget& dialog) { SetDialogPickers(&dialog, &pickers_); }
};

// The box kinds of the tool bar's list, where each goes, and its command.
struct KindCase {
  int command;
  Cell cell;
  const char* name;
  // exec reaches a box only through JobBoxForm, so it matters for the job and search rows. For the
  // other tools it states the program the box is expected to end up with, although no form
  // supplies it.
  const char* exec;
};
// Twelve rows, one for each entry of BoxKindChoice, on twelve different cells. The connector rows
// have empty texts because the dialog answers have no branch that would use them.
const KindCase kKinds[] = {
    {kCmdKindJob, {0, 0}, "extract", "/bin/true"},
    {kCmdKindSend, {1, 0}, "send", "TVEMIT"},
    {kCmdKindReceive, {2, 0}, "receive", "TVCATCH"},
    {kCmdKindBranch, {0, 1}, "check", ""},
    {kCmdKindFind, {3, 0}, "find", "FIND"},
    {kCmdKindFrom, {0, 2}, "", ""},
    {kCmdKindTo, {4, 0}, "", ""},
    {kCmdKindMail, {5, 0}, "mail", "TVMAILER"},
    {kCmdKindAlert, {6, 0}, "alert", "TVALERT"},
    {kCmdKindService, {7, 0}, "service", "tvsvcctl2"},
    {kCmdKindCabatch, {8, 0}, "cabatch", "cabatch"},
    {kCmdKindBackup, {9, 0}, "backup", "ca_backup"},
};

// Makes the twelve boxes of kKinds plus two more jobs through the window's own commands, links
// them, saves, and reads the file with the library's reader into a separate model. What is checked
// after that comes from the file and not from the document still in memory. Layout zoom and undo
// are tried on the same net afterwards.
TEST_F(WindowTest, ANetOfEveryBoxKindMadeThroughTheFrameIsSavedAndReadBack) {
  auto w = Make();
  for (const KindCase& k : kKinds) {
    // The kind has to be chosen first, since CreateBoxAt makes a box of the kind listed, and the
    // answers have to be in place before it, since the dialog runs inside that call. A negative
    // slot would mean the cell stayed empty.
    w->Run(k.command);
    AnswerDialogsWith(k.name, k.exec);
    w->CreateBoxAt(k.cell);
    EXPECT_GE(w->document().SlotAt(k.cell), 0) << k.name;
  }
  // The loop leaves the kind list on the backup job, its last row, so it is put back on the plain
  // job before the two extra boxes are made.
  w->Run(kCmdKindJob);
  AnswerDialogsWith("load", "/bin/true");
  w->CreateBoxAt({0, 3});
  AnswerDialogsWith("retry", "/bin/true");
  w->CreateBoxAt({1, 2});
  JobNetDocument& doc = w->document();
  // Looks the slot up by cell at each use, so the checks below name grid positions and do not
  // depend on the order in which the boxes were made.
  auto at = [&](int r, int c) { return doc.SlotAt({r, c}); };
  w->ToggleLink(at(0, 0), at(0, 1));
  w->ToggleLink(at(0, 1), at(0, 2));     // the default side: true
  w->ToggleLink(at(0, 1), at(1, 2), 2);  // F held: false
  w->ToggleLink(at(4, 0), at(0, 3));
  // A link's kind is a set of bits. Both links out of the branch carry 0x10, the value a plain
  // link has alone in the clipboard test; the true side adds 0x02 and the false side 0x04.
  EXPECT_EQ(doc.model().GetLinkKind(at(0, 1), at(0, 2)), 0x10 | 0x02);
  EXPECT_EQ(doc.model().GetLinkKind(at(0, 1), at(1, 2)), 0x10 | 0x04);
  // The count is 12 boxes from kKinds plus load and retry. The number is padded with blanks to
  // three places, so 14 has one blank before it and an empty net shows two.
  EXPECT_EQ(w->PaneText(1430), QStringLiteral(" 14個"));
  doc.ClearSelection();
  gt::SaveScreenshot(w.get(), "designer_every_box_kind");

  savePath_ = dir_ + "/every.jnt";
  w->Run(kCmdSaveAs);
  EXPECT_EQ(w->currentPath(), savePath_);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("保存しました。"));
  jobnet::JobNetModel read;
  // The reader fills a fresh model and reports its outcome in failure. The assertion has to come
  // before the counts, which would mean nothing after a failed read.
  jobnet::ReadResult r = jobnet::ReadJobNetFile(savePath_, jobnet::DesignerReadOptions(), read);
  ASSERT_TRUE(r.failure.ok()) << static_cast<int>(r.failure.fault);
  EXPECT_EQ(read.boxCount(), 14);
  EXPECT_EQ(read.CountDivergeBoxes(), 1);
  EXPECT_EQ(read.CountBoxesOfKind(jobnet::kKindFrom), 1);
  EXPECT_EQ(read.CountBoxesOfKind(jobnet::kKindTo), 1);
  EXPECT_EQ(read.CountBoxesOfKind(jobnet::kKindEventSend), 1);
  // Program names are compared exactly, case included. Apart from FIND, the dialog answers never
  // pass these names on, so finding them in the file shows that the designer gave each tool box
  // its program by itself.
  for (const char* tool : {"FIND", "TVMAILER", "TVALERT", "tvsvcctl2", "cabatch", "ca_backup"}) {
    bool found = false;
    for (int i = 0; i < read.boxCount(); ++i) found |= read.at(i).record.exec == tool;
    EXPECT_TRUE(found) << tool;
  }

  // The layout display: zoomed, read-only unless edit mode.
  w->Run(kCmdZoom50);
  EXPECT_EQ(w->view().zoom(), 100) << "outside the layout display the zoom is only kept";
  w->Run(kCmdLayout);
  EXPECT_EQ(w->view().zoom(), 50);
  gt::SaveScreenshot(w.get(), "designer_layout_display");
  w->Run(kCmdLayout);
  EXPECT_EQ(w->view().zoom(), 100);

  // Undo in the frame takes back the last link.
  w->ToggleLink(at(2, 0), at(0, 3));
  EXPECT_NE(doc.model().GetLinkKind(at(2, 0), at(0, 3)), 0);
  w->Run(kCmdUndo);
  EXPECT_EQ(doc.model().GetLinkKind(at(2, 0), at(0, 3)), 0);
}

// An event box whose parameters hold a word that cannot be taken back is
// told so (67) as its dialog opens, which then shows what could be read;
// the time-out takes digits only, beside its unit.
TEST_F(WindowTest, AnEventBoxWithAnUnreadableWordOpensAfterMessage67) {
  struct Case {
    const char* para;
    // True when message 67 is expected. Both rows hold the same /T:30, so what differs between
    // them is the word after it.
    bool told;
  };
  for (const Case& c : {Case{"/T:30 ABCDE", true}, Case{"/T:30 A01", false}}) {
    auto w = Make();
    jobnet::BoxRecord r;
    r.name = "wait";
    r.kind = jobnet::kKindEventReceive;
    r.para = c.para;
    // CreateBox on the document bypasses the window's dialogs, so a record with any parameters can
    // be planted. The 0 it returns means success and is not a slot number: the cut test gets 0 for
    // all of its 200 boxes.
    ASSERT_EQ(w->document().CreateBox({0, 0}, std::move(r)), 0);
    effects_.messages.clear();
    int opened = 0;
    QString timeout, unit;
    effects_.answer_dialog = [&](QDialog& d) {
      if (auto* ev = dynamic_cast<EventBoxDialog*>(&d)) {
        ++opened;
        for (QLabel* l : ev->findChildren<QLabel*>()) {
          // The time-out field is reached through its label's buddy, the widget the label's access
          // key leads to, so this also checks that the label is tied to a line edit.
          if (l->text() == QStringLiteral("ﾀｲﾑｱｳﾄ時間(&P)：")) {
            auto* field = qobject_cast<QLineEdit*>(l->buddy());
            if (field == nullptr) continue;
            timeout = field->text();
            // The field opens with 30. The x is refused and the 9 is added at the end, which gives
            // the 309 expected below.
            QTest::keyClicks(field, QStringLiteral("x9"));
            timeout = field->text();
          }
          if (l->text() == QStringLiteral("秒")) unit = l->text();
        }
      }
      // Rejecting leaves the box as it was planted; what matters is the message and what the
      // dialog showed while it was open.
      d.reject();
      return d.result();
    };
    w->OpenBox(w->document().SlotAt({0, 0}));
    // The answer holds references to opened, timeout and unit, which end with this round of the
    // loop, so it is taken out before they go.
    effects_.answer_dialog = nullptr;
    EXPECT_EQ(opened, 1) << c.para;
    EXPECT_EQ(effects_.numbers(), c.told ? std::vector<int>{67} : std::vector<int>{}) << c.para;
    EXPECT_EQ(timeout, QStringLiteral("309")) << "digits only";
    EXPECT_EQ(unit, QStringLiteral("秒"));
  }
}

// The window hands its pickers to the box dialogs it opens; a window
// given none declines every choice.
TEST_F(WindowTest, TheBoxDialogsUseThePickersTheWindowWasGiven) {
  // Queue requests are answered and any other list counts as cancelled, so a wrong kind of request
  // would leave the queue field empty.
  pickers_.item_rule = [](const platform::gui::ItemRequest& r) -> std::optional<std::string> {
    if (r.list != platform::gui::ItemList::kQueues) return std::nullopt;
    return "WINQ";
  };
  for (bool given : {true, false}) {
    DesignerWindow::Hooks hooks;
    if (given) hooks.pickers = &pickers_;
    // Built by hand because Make never sets hooks.pickers. The second round leaves it null, and
    // the same click on the queue chooser has to store an empty queue.
    DesignerWindow w(DesignerSettings{}, dir_ + "/TAVODESIGN.INI", FileOptions{}, effects_, hooks);
    jobnet::BoxRecord r;
    r.name = "job";
    r.exec = "/bin/true";
    ASSERT_EQ(w.document().CreateBox({0, 0}, std::move(r)), 0);
    effects_.answer_dialog = [](QDialog& d) {
      if (auto* job = dynamic_cast<JobBoxDialog*>(&d)) job->BrowseQueue();
      d.accept();
      return d.result();
    };
    w.OpenBox(w.document().SlotAt({0, 0}));
    effects_.answer_dialog = nullptr;
    EXPECT_EQ(w.document().model().at(w.document().SlotAt({0, 0})).record.que, given ? "WINQ" : "") << given;
  }
}

// A Japanese name typed into the save dialog is the file system's own
// (UTF-8) name on disk, beside its icon companion, and the open dialog
// opens it again; the net keeps the name in the suite's CP932.
TEST_F(WindowTest, AJapaneseNameTypedInTheFileDialogsIsTheSystemsNameOnDisk) {
  const QString typed = QStringLiteral("夜間ネット.jnt");
  // An ASSERT inside a lambda returns from the lambda alone. That is why it returns nothing, and
  // why the dialog is still accepted by the caller afterwards.
  auto typeInto = [typed](QFileDialog* f) {
    auto* edit = f->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(typed);
  };
  FileOptions files;
  files.tempFolder = dir_;
  DesignerWindow::Hooks hooks;
  // The save chooser is the program's own BrowseSaveFile. Its QFileDialog comes to
  // effects_.answer_dialog, where the name is typed, while the open dialog further down runs its
  // own event loop and is served by on_open.
  hooks.chooseSave = [this](int form, const std::string& folder, const std::string& name, std::string* path) {
    return BrowseSaveFile(nullptr, effects_, folder, name, form, path);
  };
  platform::gui::DesktopPickers desktop;
  // The on_open callback captures nothing, so it reads the name from a static, which is set again
  // on each run.
  static QString typedName;
  typedName = typed;
  // The open dialog runs for real: the name is typed once it shows.
  desktop.on_open = [](QWidget* dialog) {
    // A timer of zero fires once the dialog's event loop runs, that is after it has been shown;
    // accepting it any earlier would come before that loop. With the dialog as context object the
    // call is dropped if the dialog has gone by then.
    QTimer::singleShot(0, dialog, [dialog] {
      auto* f = static_cast<QFileDialog*>(dialog);
      f->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(typedName);
      // QFileDialog declares accept protected, so it is called through the QDialog base, where it
      // is public. Being virtual, it still runs the file dialog's own version with its handling of
      // the typed name.
      static_cast<QDialog*>(f)->accept();
    });
  };
  hooks.chooseOpen = [&desktop](int kind, std::string* path) { return BrowseOpenFile(desktop, nullptr, kind, path); };
  DesignerWindow w(DesignerSettings{}, dir_ + "/TAVODESIGN.INI", files, effects_, hooks);
  w.show();
  w.Run(kCmdKindJob);
  AnswerDialogsWith("load", "/bin/true");
  w.CreateBoxAt({0, 0});
  // Replaces the job dialog's answer once the box exists, because from here on the dialog to come
  // is the file dialog. Anything else is rejected.
  effects_.answer_dialog = [&](QDialog& d) {
    auto* f = dynamic_cast<QFileDialog*>(&d);
    if (!f) return static_cast<int>(QDialog::Rejected);
    f->setDirectory(QString::fromStdString(dir_));
    typeInto(f);
    static_cast<QDialog*>(f)->accept();
    return f->result();
  };
  w.Run(kCmdSaveAs);
  EXPECT_EQ(w.PaneText(1410), QStringLiteral("保存しました。"));
  const std::string onDisk = dir_ + "/" + typed.toStdString();
  EXPECT_TRUE(fs::exists(onDisk)) << "the UTF-8 name";
  EXPECT_TRUE(fs::exists(dir_ + "/夜間ネット.jic")) << "the icon companion beside it";
  std::vector<std::string> names;
  // Looks at every name in the folder and not just the expected ones, so a second file written
  // under the raw CP932 bytes would show up as well.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  for (const std::string& n : names) {
    // Bytes that are not UTF-8 turn into replacement characters on the way in and come out
    // different, so a name that survives the round trip unchanged was UTF-8.
    EXPECT_TRUE(QString::fromUtf8(n).toUtf8().toStdString() == n && QString::fromUtf8(n).isValidUtf16())
        << "a name that is no UTF-8: " << n;
  }
  // Two spellings of one path are in play: the disk has UTF-8, while currentPath and the model's
  // fileName hold CP932. Comparing the window's path with onDisk itself would fail for this name.
  EXPECT_EQ(w.currentPath(), platform::gui::ToCp932(QString::fromStdString(onDisk))) << "the net keeps CP932";
  EXPECT_EQ(w.document().model().fileName, platform::gui::ToCp932(typed));

  effects_.answer_dialog = nullptr;
  w.Run(kCmdNew);
  EXPECT_EQ(w.document().model().boxCount(), 0);
  // The typed name has no folder, so it is looked up from the current directory, which is set for
  // the whole process.
  QDir::setCurrent(QString::fromStdString(dir_));
  w.Run(kCmdOpen);
  // effects_ was not cleared in this test, so the empty list covers the save, the new net and the
  // open together. The net had been saved, hence no question about keeping changes.
  EXPECT_EQ(effects_.numbers(), std::vector<int>{}) << "no B050: the file opens";
  EXPECT_EQ(w.document().model().boxCount(), 1);
  EXPECT_EQ(w.currentPath(), platform::gui::ToCp932(QString::fromStdString(onDisk)));
}

// Each menu item's shortcut column names the keys that run it, in the
// suite's "CTRL+" form.
TEST_F(WindowTest, MenuShortcutsReadAsTheirKeys) {
  auto w = Make();
  QMenu* file = nullptr;
  QStringList shortcuts;
  for (QAction* top : w->menuBar()->actions()) {
    // Walks the first level of each drop-down menu. An item's text keeps its shortcut after a tab;
    // items without one have no tab and are passed over. The file menu is recognised by its exit
    // item, since menu titles are not compared.
    if (top->menu() == nullptr) continue;
    for (QAction* a : top->menu()->actions()) {
      const int tab = a->text().indexOf('\t');
      if (tab < 0) continue;
      shortcuts << a->text().mid(tab + 1);
      if (a->text().startsWith(QStringLiteral("終了"))) file = top->menu();
    }
  }
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(shortcuts.contains("CTRL+F4")) << shortcuts.join(",").toStdString();
  for (const QString& s : shortcuts) {
    // Accepts an optional CTRL+ and then capitals and digits: CTRL+F4 and F5 pass, while Ctrl+F4
    // fails on its small letters.
    EXPECT_TRUE(QRegularExpression("^(CTRL\\+)?[A-Z0-9]+$").match(s).hasMatch() || s == "DEL") << s.toStdString();
  }
  // popup returns at once, unlike exec, so the menu is on screen while the picture is taken and is
  // hidden again by hand.
  file->popup(w->mapToGlobal(QPoint(0, 0)));
  EXPECT_TRUE(gt::SaveScreenshot(file, "designer_file_menu"));
  file->hide();
}

TEST_F(WindowTest, CutCopyAndPasteBetweenTwoDesigners) {
  // The clipboard belongs to the whole process, so boxes copied by an earlier test would enable
  // the paste command and spoil the first check.
  QApplication::clipboard()->clear();
  auto a = Make();
  auto b = Make();
  EXPECT_FALSE(b->CommandAction(kCmdPaste)->isEnabled()) << "nothing to paste";
  AnswerDialogsWith("one", "/bin/one");
  a->CreateBoxAt({0, 0});
  AnswerDialogsWith("two", "/bin/two");
  a->CreateBoxAt({0, 1});
  a->ToggleLink(a->document().SlotAt({0, 0}), a->document().SlotAt({0, 1}));
  // Slots 0 and 1 are the two boxes in the order they were made. The link between them is not
  // selected by itself; it goes along because both of its ends are in the selection.
  a->document().SelectSlots({0, 1});
  a->Run(kCmdCopy);
  EXPECT_EQ(a->PaneText(1410), QStringLiteral("選択されたジョブボックスをコピーしました。"));
  // The cursor is where the pasted block starts. The copied cells (0,0) and (0,1) keep their
  // distance and land on (3,3) and (3,4).
  b->view().SetCursor({3, 3});
  EXPECT_TRUE(b->CommandAction(kCmdPaste)->isEnabled()) << "the other designer's boxes are on the clipboard";
  b->Run(kCmdPaste);
  ASSERT_EQ(b->document().model().boxCount(), 2);
  int p = b->document().SlotAt({3, 3}), q = b->document().SlotAt({3, 4});
  ASSERT_GE(p, 0);
  ASSERT_GE(q, 0);
  EXPECT_EQ(b->document().model().GetLinkKind(p, q), 0x10);
  EXPECT_EQ(b->document().model().at(p).record.name, "one");
  // Pasting again onto the same cells asks 613 first.
  b->document().ClearSelection();
  b->Run(kCmdPaste);
  EXPECT_TRUE(effects_.Shown(613));
  // Question 613 got the default Yes, and the count stays at 2: the pasted boxes took the place of
  // those on the same cells and were not added to them.
  EXPECT_EQ(b->document().model().boxCount(), 2);
  // A cut asks 610, leaves the clipboard full and can be undone.
  a->document().SelectSlots({0});
  a->Run(kCmdCut);
  EXPECT_TRUE(effects_.Shown(610));
  EXPECT_EQ(a->document().model().boxCount(), 1);
  a->Run(kCmdUndo);
  EXPECT_EQ(a->document().model().boxCount(), 2);
  // Undoing the cut has to bring back the link that went with the box as well as the box itself.
  EXPECT_NE(a->document().model().GetLinkKind(a->document().SlotAt({0, 0}), a->document().SlotAt({0, 1})), 0);
}

// Cut and delete ask first (DelMes), say in the status pane what came of
// it, and refuse a selection too large to be kept for undo with 201.
TEST_F(WindowTest, CutAndDeleteSayWhatCameOfThem) {
  struct Case {
    const char* what;
    int command;
    bool yes;
    bool large;
    // Text expected in the first status pane; an empty text means the pane is not checked for that
    // row.
    const char* pane;
    int message;  // shown besides the question, or 0
    bool removed;
  };
  const Case kCases[] = {
      {"cut", kCmdCut, true, false, "選択されたボックスを切り取りました。", 0, true},
      {"delete", kCmdDelete, true, false, "選択されたボックスを削除しました。", 0, true},
      {"cut declined", kCmdCut, false, false, "選択されたボックスの切り取りを中止しました。", 0, false},
      {"delete declined", kCmdDelete, false, false, "選択されたボックスの削除を中止しました。", 0, false},
      {"cut too large", kCmdCut, true, true, "", 201, false},
      {"delete too large", kCmdDelete, true, true, "", 201, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    effects_.Clear();
    effects_.answer_message = [yes = c.yes](const NumberedMessage& m) {
      return m.buttons == platform::gui::Buttons::Ok ? Answer::Ok : yes ? Answer::Yes : Answer::No;
    };
    auto w = Make();
    // Each box carries 510 bytes of program and parameters, so 200 of them come to more than
    // 100,000 bytes and two to little more than 1,000. The large rows differ from the others in
    // this amount alone.
    const int boxes = c.large ? 200 : 2;
    for (int i = 0; i < boxes; ++i) {
      jobnet::BoxRecord r;
      r.name = "j" + std::to_string(i);
      r.exec = std::string(255, 'x');
      r.para = std::string(255, 'p');
      r.outFlags = 2;
      // Fills the grid column by column, 20 boxes to a column: box 25 goes to row 5, column 1, and
      // 200 boxes take ten columns.
      ASSERT_EQ(w->document().CreateBox({i % 20, i / 20}, std::move(r)), 0);
    }
    std::vector<int> all(static_cast<std::size_t>(boxes));
    for (int i = 0; i < boxes; ++i) all[static_cast<std::size_t>(i)] = i;
    w->document().SelectSlots(all);
    w->Run(c.command);
    // The question comes in the large rows too, and is answered Yes there. The refusal with 201
    // follows the answer, and the boxes stay.
    EXPECT_TRUE(effects_.Shown(c.command == kCmdCut ? 610 : 611));
    EXPECT_EQ(effects_.Shown(201), c.message == 201);
    EXPECT_EQ(w->document().model().boxCount(), c.removed ? 0 : boxes);
    if (*c.pane) {
      EXPECT_EQ(w->PaneText(1410), QString::fromUtf8(c.pane));
    }
  }
}

// Each of the four save commands has to stop at warning 21. savePath_ is set so that the save
// chooser would have answered: a missing file then shows that the command stopped by itself and
// was not merely cancelled.
TEST_F(WindowTest, SavingAnEmptyNetWarnsAndWritesNothing) {
  auto w = Make();
  savePath_ = dir_ + "/empty.jnt";
  for (int cmd : {kCmdSave, kCmdSaveAs, kCmdSaveBatch, kCmdSaveCsv}) {
    effects_.Clear();
    w->Run(cmd);
    EXPECT_EQ(effects_.numbers(), std::vector<int>{21}) << cmd;
  }
  EXPECT_FALSE(fs::exists(savePath_));
}

// Prints once at a zoom where the net fits its pages and once at 2000, where no cell does. Without
// a default printer both jobs go to the file choosePdf names.
TEST_F(WindowTest, PrintingWithoutAPrinterWritesAPdf) {
  auto w = Make();
  AnswerDialogsWith("one", "/bin/one");
  w->CreateBoxAt({0, 0});
  // The second box lies far from the first, so the printed area spans several rows and columns.
  w->CreateBoxAt({5, 10});
  int pages = w->Print(100);
  EXPECT_GE(pages, 1);
  EXPECT_FALSE(effects_.Shown(86));
  // Not one cell fits a page: the warning and one empty page.
  EXPECT_EQ(w->Print(2000), 1);
  EXPECT_TRUE(effects_.Shown(86));
  // On a machine with a default printer the output may go there, so the file is looked at just
  // when there is none. Its first four bytes are enough to know it for a PDF.
  if (QPrinterInfo::defaultPrinter().isNull()) {
    std::ifstream in(dir_ + "/net.pdf", std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, "%PDF");
  }
}

// Files dropped in box mode become the selection, the last one current,
// so the box commands that follow act on them and not on what was selected
// before; a drop outside the grid starts at row 0, column 0 whatever the
// cell cursor.
TEST_F(WindowTest, DroppedBoxesBecomeTheSelectionAndADropOutsideTheGridStartsAtTheCorner) {
  DesignerSettings s;
  // Box mode: dropped files become job boxes. With the default setting a dropped net is opened
  // instead, as the next test uses.
  s.dropOpensFile = false;
  auto w = Make(s);
  AnswerDialogsWith("old", "/bin/old");
  w->CreateBoxAt({3, 3});
  JobNetDocument& doc = w->document();
  doc.Select(doc.SlotAt({3, 3}), false);
  ASSERT_EQ(doc.SelectedSlots(), std::vector<int>{doc.SlotAt({3, 3})});
  w->DropFiles({0, 0}, {"/srv/jobs/a.sh", "/srv/jobs/b.sh"});
  std::vector<int> selected = doc.SelectedSlots();
  // The order of the selected slots is not part of what is promised, so both lists are sorted
  // before they are compared.
  std::sort(selected.begin(), selected.end());
  std::vector<int> dropped = {doc.SlotAt({0, 0}), doc.SlotAt({1, 0})};
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(selected, dropped) << "the earlier selection is left";
  EXPECT_EQ(doc.CurrentSlot(), doc.SlotAt({1, 0})) << "the last dropped box is current";
  w->DropFiles({0, 5}, {"/srv/jobs/c.sh"});
  // The second drop replaces the selection the first one left; it does not add to it.
  EXPECT_EQ(doc.SelectedSlots(), std::vector<int>{doc.SlotAt({0, 5})});
  EXPECT_EQ(doc.CurrentSlot(), doc.SlotAt({0, 5}));

  auto v = Make(s);
  // The cursor is put well away from the corner, so a drop that started at the cursor would put
  // its boxes at (4,6) and (5,6) and fail the checks below.
  v->view().SetCursor({4, 6});
  const QPoint outside(1, 1);
  // The point has to lie outside the grid, or the drop would be an ordinary one and the corner
  // rule would go untried.
  ASSERT_FALSE(v->view().CellAt(outside).has_value());
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile("/srv/jobs/d.sh"), QUrl::fromLocalFile("/srv/jobs/e.sh")});
  // Real events are sent to the viewport, the widget that receives drops in a scroll area, with
  // the enter event ahead of the drop as in a real drag. sendEvent delivers them at once, so the
  // boxes exist when it returns.
  QDragEnterEvent enter(outside, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->view().viewport(), &enter);
  QDropEvent drop(QPointF(outside), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->view().viewport(), &drop);
  ASSERT_EQ(v->document().model().boxCount(), 2);
  EXPECT_GE(v->document().SlotAt({0, 0}), 0) << "d starts at row 0, column 0";
  EXPECT_GE(v->document().SlotAt({1, 0}), 0) << "e below it";
}

// Three windows show the three ways a drop can go: files into boxes, a net into a second program
// because the present net has changes, and a drop in which one name is refused.
TEST_F(WindowTest, DroppedFilesBecomeBoxesOrOpenInASecondDesigner) {
  DesignerSettings s;
  s.dropOpensFile = false;
  auto w = Make(s);
  w->DropFiles({0, 0}, {"/srv/jobs/a.sh", "/srv/jobs/b.sh"});
  const jobnet::JobNetModel& m = w->document().model();
  ASSERT_EQ(m.boxCount(), 2);
  // The box name is the file name without its extension and the folder goes into dir:
  // /srv/jobs/b.sh gives b and /srv/jobs. The second file of the drop stands one row below the
  // first.
  EXPECT_EQ(m.at(w->document().SlotAt({1, 0})).record.name, "b");
  EXPECT_EQ(m.at(w->document().SlotAt({1, 0})).record.dir, "/srv/jobs");

  auto o = Make();
  AnswerDialogsWith("one", "/bin/one");
  o->CreateBoxAt({0, 0});  // the net is changed: a dropped net opens elsewhere
  o->DropFiles({2, 2}, {"/srv/nets/other.jnt"});
  // Question 617 is answered Yes by default. The start then reaches effects_, which records it, so
  // the program path from the hooks and its argument can be compared.
  EXPECT_TRUE(effects_.Shown(617));
  ASSERT_EQ(effects_.starts.size(), 1u);
  EXPECT_EQ(effects_.starts[0].program, "/opt/tavo/bin/tvdesigner");
  EXPECT_EQ(effects_.starts[0].args, std::vector<std::string>{"/srv/nets/other.jnt"});

  // Dropped on the view: a name with no faithful CP932 form is refused,
  // named, and the rest of the drop is taken.
  auto v = Make(s);
  v->show();
  QMimeData mime;
  mime.setUrls(
      {QUrl::fromLocalFile(QString::fromUtf8("/srv/jobs/wave\u301Cdash.sh")), QUrl::fromLocalFile("/srv/jobs/c.sh")});
  effects_.Clear();
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->view().viewport(), &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->view().viewport(), &drop);
  ASSERT_EQ(v->document().model().boxCount(), 1);
  // The accepted file takes the first cell although it came second in the drop: a refused name
  // leaves no gap.
  EXPECT_EQ(v->document().model().at(v->document().SlotAt({0, 0})).record.name, "c");
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages[0].text, "ファイル名に使用できない文字が含まれています。\n/srv/jobs/wave\u301Cdash.sh");
}

// A box keeps 255 bytes of program path: a dropped path of 256 bytes or
// more is refused by name and makes no box, the rest of the drop is taken.
// A drop that leaves one box selected puts the kind list on it and allows
// its details; two boxes selected do not.
TEST_F(WindowTest, ADroppedPathTooLongForTheJobNameIsRefusedAndOneBoxLeadsTheKindList) {
  DesignerSettings s;
  s.dropOpensFile = false;
  struct Case {
    const char* what;
    std::vector<std::string> files;
    int boxes;
    // How many files are refused, and so how many messages are expected, one for each.
    std::size_t refused;
    // Whether the details command is enabled afterwards, which needs exactly one box selected;
    // neither an empty net nor two dropped boxes allow it.
    bool details;
  };
  // The folder part takes 5 + 240 + 1 = 246 bytes, which leaves 9 for a name that just fits and 10
  // for one that is a byte too long.
  const std::string dir = "/srv/" + std::string(240, 'd') + "/";
  const std::string fits = dir + std::string(255 - dir.size(), 'f');                                  // 255 bytes
  const std::string over = dir + std::string(256 - dir.size(), 'o');                                  // 256 bytes
  // Eight double-byte characters after 246 single ones make 254 characters but 262 bytes, so a
  // limit counted in characters would wrongly let this path through.
  const std::string wide = dir + "\x83\x57\x83\x87\x83\x75\x83\x57\x83\x87\x83\x75\x83\x57\x83\x87";  // 262
  const Case kCases[] = {
      {"255 bytes fit", {fits}, 1, 0, true},
      {"256 bytes refused", {over}, 0, 1, false},
      {"double-byte name over the limit refused", {wide}, 0, 1, false},
      {"the refused one is left, the others taken", {over, "/srv/jobs/a.sh", "/srv/jobs/b.sh"}, 2, 1, false},
      {"one box of three left", {over, "/srv/jobs/a.sh", wide}, 1, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto w = Make(s);
    // Starts the list on another kind, so that finding it on the job afterwards is the work of the
    // drop.
    w->findChild<QComboBox*>(QStringLiteral("kinds"))->setCurrentIndex(kChoiceBranch);
    effects_.Clear();
    w->DropFiles({0, 0}, c.files);
    const jobnet::JobNetModel& m = w->document().model();
    ASSERT_EQ(m.boxCount(), c.boxes);
    for (int i = 0; i < m.boxCount(); ++i) {
      EXPECT_LT(m.at(i).record.exec.size(), 256u);
      // The stored program must equal one of the dropped paths in full. The size check alone would
      // also pass for a path cut off at 255 bytes.
      EXPECT_TRUE(std::find(c.files.begin(), c.files.end(), m.at(i).record.exec) != c.files.end())
          << "a box holds a dropped path whole: " << m.at(i).record.exec;
    }
    ASSERT_EQ(effects_.messages.size(), c.refused);
    for (const auto& msg : effects_.messages) {
      EXPECT_NE(msg.text.find("255"), std::string::npos) << msg.text;
      EXPECT_NE(msg.text.find(platform::gui::FromCp932(dir).toStdString()), std::string::npos) << "names the file";
    }
    EXPECT_EQ(w->CommandAction(kCmdDetails)->isEnabled(), c.details);
    if (c.boxes == 1) {
      EXPECT_EQ(w->currentKind(), kChoiceJob) << "the list follows the dropped job box";
    }
  }
}

// The command line goes in as CP932 whole or not at all: a name with no
// faithful form is refused by name, never swapped for a nearby one that
// might be another net on disk.
TEST_F(WindowTest, TheCommandLineIsTakenFaithfullyOrRefusedByName) {
  struct Case {
    const char* what;
    QStringList arguments;
    std::string server, path;
    // The whole line as the message repeats it, its arguments joined by blanks.
    const char* named;  // the refused line, or null
  };
  // The server name comes out in capitals. In the last row the unusable path makes the whole line
  // fall, so the server given with it is not taken either.
  const Case kCases[] = {
      {"server and net", {"-Server", "tvsrv", "/srv/nets/a.jnt"}, "TVSRV", "/srv/nets/a.jnt", nullptr},
      {"a Japanese name",
       {QString::fromUtf8("/srv/nets/業務.jnt")},
       "",
       platform::gui::ToCp932(QString::fromUtf8("/srv/nets/業務.jnt")),
       nullptr},
      {"a name without a faithful form",
       {QString::fromUtf8("/srv/nets/wave\u301Cdash.jnt")},
       "",
       "",
       "/srv/nets/wave\u301Cdash.jnt"},
      {"with a server switch",
       {"-S", "tvsrv", QString::fromUtf8("/srv/nets/wave\u301C.jnt")},
       "",
       "",
       "-S tvsrv /srv/nets/wave\u301C.jnt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    effects_.Clear();
    DesignerCommandLine line = ReadDesignerArguments(effects_, c.arguments);
    EXPECT_EQ(line.server, c.server);
    EXPECT_EQ(line.path, c.path);
    if (!c.named) {
      EXPECT_TRUE(effects_.messages.empty());
      // Nothing was refused in this row, so there is no message text to compare.
      continue;
    }
    ASSERT_EQ(effects_.messages.size(), 1u);
    EXPECT_EQ(effects_.messages[0].text, std::string("ファイル名に使用できない文字が含まれています。\n") + c.named);
  }
}

// On closing, WndPos keeps the window's normal place and size, also when it
// is closed maximised, so the next start opens where the user left it.
TEST_F(WindowTest, ClosingKeepsTheNormalPlaceOfTheWindow) {
  for (bool maximised : {false, true}) {
    SCOPED_TRACE(maximised ? "maximised" : "normal");
    auto w = Make();
    w->move(30, 40);
    w->resize(400, 300);
    // Lets the move and the new size take effect before they are read back as the place to be
    // kept.
    QApplication::processEvents();
    // pos() includes the window frame and size() does not; the two are combined here in the same
    // way the settings are expected to hold them.
    const QRect normal(w->pos(), w->size());
    if (maximised) {
      w->showMaximized();
      QApplication::processEvents();
      // Without a real maximise the second round would repeat the first and prove nothing about
      // keeping the normal size.
      ASSERT_NE(w->size(), normal.size()) << "the platform maximises";
    }
    ASSERT_TRUE(w->close());
    const DesignerSettings back = LoadDesignerSettings(dir_ + "/TAVODESIGN.INI");
    EXPECT_EQ(back.left, normal.left());
    EXPECT_EQ(back.top, normal.top());
    // The saved right edge is left plus the full width. QRect::right() would be one less, so the
    // difference is checked against 400 and not against the rectangle's own edge.
    EXPECT_EQ(back.right - back.left, 400);
    EXPECT_EQ(back.bottom - back.top, 300);
  }
}

// A net dropped on a changed designer opens in a second one whose command
// line names the file as the file system does, so a Japanese name comes
// back to the same file.
TEST_F(WindowTest, ASecondDesignerGetsTheDroppedNetsNameAsTheFileSystemSpellsIt) {
  const QString name = QString::fromUtf8("/srv/nets/夜間業務.jnt");
  const std::string cp932 = platform::gui::ToCp932(name);
  auto w = Make();
  AnswerDialogsWith("one", "/bin/one");
  w->CreateBoxAt({0, 0});
  effects_.Clear();
  // DropFiles takes names in CP932, as the designer holds them, while the started program's
  // argument has to be the UTF-8 name. Reading that argument back as a command line must give the
  // CP932 form again, which closes the circle.
  w->DropFiles({2, 2}, {cp932});
  ASSERT_EQ(effects_.starts.size(), 1u);
  ASSERT_EQ(effects_.starts[0].args.size(), 1u);
  EXPECT_EQ(effects_.starts[0].args[0], name.toStdString());
  effects_.messages.clear();
  const DesignerCommandLine line =
      ReadDesignerArguments(effects_, {QString::fromStdString(effects_.starts[0].args[0])});
  EXPECT_EQ(line.path, cp932);
  EXPECT_EQ(effects_.messages.size(), 0u);
}

// Goes through the dialogs one at a time, each built straight from a record without a window.
// Nearly all are shown, photographed and searched for labels that display their access key as
// text; many are then accepted with good or bad contents to see the parsed form, the rebuilt
// record or the number of the refusal.
TEST_F(WindowTest, EachDialogIsDrawnAndRefusesWhatItMust) {
  jobnet::BoxRecord job;
  job.name = "extract";
  job.exec = "/usr/local/bin/extract";
  job.endcond = 1;
  job.codeRadix = 1;
  job.norvForm = 2;
  job.norvLow = "0";
  job.norvHigh = "3";
  job.errv = 5;
  job.kind = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  // Extension() supplies the record's recovery part, which the recovery dialog further down takes
  // from job.extension by dereferencing it.
  job.Extension().rec_exec = "tvmailer";
  job.Extension().rec_para = "-to ops";
  JobBoxDialog jd(job, effects_, QStringLiteral("ジョブ詳細情報設定"));
  EXPECT_EQ(jd.form().action, EndAction::Mail) << "a tvmailer recovery shows as the mail action";
  jd.show();
  gt::SaveScreenshot(&jd, "dialog_normal_job");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&jd).join(" | ").toStdString(), "")
      << "dialog_normal_job: labels showing their key";
  JobBoxForm f = jd.form();
  f.exec.clear();
  jd.Fill(f);
  jd.accept();
  // A dialog's result is Rejected until OK goes through, so this says that accept refused and the
  // dialog is still open. The same object is therefore filled and tried again below.
  EXPECT_EQ(jd.result(), QDialog::Rejected);
  EXPECT_EQ(effects_.LastNumber(), 60);
  f.exec = "x";
  f.timeLimit = true;
  // One above 1000, the highest hour the up-down control gives.
  f.hours = "1001";
  jd.Fill(f);
  jd.accept();
  EXPECT_EQ(effects_.LastNumber(), 68);

  jobnet::BoxRecord findBox;
  findBox.exec = "FIND";
  findBox.para = "/C /I \"error\" /var/log/a.log";
  JobBoxDialog fd(findBox, effects_, QStringLiteral("文字列検索"), nullptr, true);
  EXPECT_EQ(fd.findForm().text, "error");
  fd.show();
  gt::SaveScreenshot(&fd, "dialog_string_search");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&fd).join(" | ").toStdString(), "")
      << "dialog_string_search: labels showing their key";
  fd.accept();
  EXPECT_EQ(fd.result(), QDialog::Accepted);
  // The search options were taken apart into the form at opening and are put together again on OK;
  // an untouched search must come out character for character the same.
  EXPECT_EQ(fd.record().para, "/C /I \"error\" /var/log/a.log");

  jobnet::BoxRecord branch;
  branch.kind = jobnet::kKindBranch | jobnet::kKindBranchCode;
  BranchBoxDialog bd(branch, effects_);
  EXPECT_EQ(bd.form().name, platform::gui::ToCp932(QStringLiteral("条件分岐"))) << "a new branch is named so";
  bd.show();
  gt::SaveScreenshot(&bd, "dialog_branch");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&bd).join(" | ").toStdString(), "")
      << "dialog_branch: labels showing their key";
  BranchForm bf = bd.form();
  // Just the high end code is changed and the low one stays as the dialog opened it; OK answers
  // 65, the message for an end code it cannot take.
  bf.high = "5";
  bd.Fill(bf);
  bd.accept();
  EXPECT_EQ(effects_.LastNumber(), 65);

  jobnet::JobNetModel m;
  int from = m.AddBox(0, 0, jobnet::kKindFrom);
  // A connector keeps its number as text in exec. With 1 taken by the box in the model, the new
  // FROM connector is offered 2.
  m.at(from).record.exec = "1";
  jobnet::BoxRecord conn;
  conn.kind = jobnet::kKindFrom;
  ConnectorDialog cd(conn, m, -1, 16, effects_);
  EXPECT_EQ(cd.form().number, "2");
  cd.show();
  gt::SaveScreenshot(&cd, "dialog_connector");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&cd).join(" | ").toStdString(), "")
      << "dialog_connector: labels showing their key";

  RecoveryDialog rd(*job.extension, effects_);
  rd.show();
  gt::SaveScreenshot(&rd, "dialog_recovery");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&rd).join(" | ").toStdString(), "")
      << "dialog_recovery: labels showing their key";

  EnvironmentForm ef;
  ef.entries = {"PATH = /bin", "MODE = night"};
  EnvironmentDialog ed(ef, effects_);
  ed.show();
  gt::SaveScreenshot(&ed, "dialog_environment");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&ed).join(" | ").toStdString(), "")
      << "dialog_environment: labels showing their key";

  SettingsDialog sd(SettingsForm{});
  sd.show();
  gt::SaveScreenshot(&sd, "dialog_settings");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&sd).join(" | ").toStdString(), "")
      << "dialog_settings: labels showing their key";

  jobnet::BoxRecord send;
  send.kind = jobnet::kKindEventSend;
  send.para = "/SERVER:HOST2 /Q:Q1 E01 \"all done\"";
  EventBoxDialog sendDialog(send, effects_);
  EXPECT_EQ(sendDialog.form().server, "HOST2");
  EXPECT_EQ(sendDialog.form().message, "all done");
  sendDialog.show();
  gt::SaveScreenshot(&sendDialog, "dialog_event_send");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&sendDialog).join(" | ").toStdString(), "")
      << "dialog_event_send: labels showing their key";
  sendDialog.accept();
  EXPECT_EQ(sendDialog.record().para, "/SERVER:HOST2 /Q:Q1 E01 \"all done\"") << "the long spelling is kept";
  jobnet::BoxRecord receive;
  receive.kind = jobnet::kKindEventReceive;
  EventBoxDialog receiveDialog(receive, effects_);
  receiveDialog.show();
  gt::SaveScreenshot(&receiveDialog, "dialog_event_receive");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&receiveDialog).join(" | ").toStdString(), "")
      << "dialog_event_receive: labels showing their key";
  receiveDialog.accept();
  EXPECT_EQ(effects_.LastNumber(), 62) << "no event ID";

  jobnet::BoxRecord alertBox;
  alertBox.exec = "TVALERT";
  alertBox.para = "/M /W \"late\"";
  AlertDialog ad(&alertBox, nullptr, effects_);
  EXPECT_EQ(ad.form().level, 1);
  ad.show();
  gt::SaveScreenshot(&ad, "dialog_alert");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&ad).join(" | ").toStdString(), "")
      << "dialog_alert: labels showing their key";

  jobnet::BoxRecord mailBox;
  mailBox.para = "/T:ops@example.org /F:tavo@example.org /S:\"net\" \"done\"";
  MailDialog md(&mailBox, nullptr, effects_);
  EXPECT_EQ(md.form().subject, "net");
  md.show();
  gt::SaveScreenshot(&md, "dialog_mail");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&md).join(" | ").toStdString(), "")
      << "dialog_mail: labels showing their key";

  jobnet::BoxRecord svc;
  svc.exec = "tvsvcctl2";
  svc.para = "/M:HOSTB /C:stop /R Spooler";
  ServiceControlDialog vd(svc, effects_);
  EXPECT_EQ(vd.form().machine, "HOSTB");
  // Controls are numbered: 1 is stop here, and the 5 that AnswerDialogsWith fills in is stored as
  // status.
  EXPECT_EQ(vd.form().control, 1);
  vd.show();
  gt::SaveScreenshot(&vd, "dialog_service_control");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&vd).join(" | ").toStdString(), "")
      << "dialog_service_control: labels showing their key";
  vd.accept();
  EXPECT_EQ(vd.result(), QDialog::Accepted);
  EXPECT_EQ(vd.record().para, "/M:HOSTB /C:stop /R Spooler");

  // The limit of 255 applies to the parameters alone. The program name shown in front of them does
  // not count, so 255 characters have no excess and 256 have an excess of 1.
  ParamConfirmDialog fits("cabatch", std::string(255, 'p'));
  EXPECT_EQ(fits.excess(), 0);
  EXPECT_TRUE(fits.shownText().startsWith(QStringLiteral("cabatch ppp")));
  fits.show();
  gt::SaveScreenshot(&fits, "dialog_parameter_confirmation");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&fits).join(" | ").toStdString(), "")
      << "dialog_parameter_confirmation: labels showing their key";
  ParamConfirmDialog over("cabatch", std::string(256, 'p'));
  EXPECT_EQ(over.excess(), 1);

  ZoomForm zf;
  ZoomDialog zd(zf, effects_);
  struct ZoomCase {
    QString text;
    bool accepted;
  };
  // Both ends of the range 20 to 200 are taken, while 19, 201, an empty text and letters are
  // refused with 72.
  for (const ZoomCase& c : {ZoomCase{"19", false}, ZoomCase{"201", false}, ZoomCase{"300", false}, ZoomCase{"", false},
                            ZoomCase{"ab", false}, ZoomCase{"20", true}, ZoomCase{"200", true}}) {
    effects_.messages.clear();
    // One dialog serves all rows, so its result is set back first; an acceptance from an earlier
    // row would otherwise still stand after a refusal.
    zd.setResult(QDialog::Rejected);
    zd.SetText(c.text);
    zd.accept();
    EXPECT_EQ(zd.result() == QDialog::Accepted, c.accepted) << c.text.toStdString();
    EXPECT_EQ(effects_.numbers(), c.accepted ? std::vector<int>{} : std::vector<int>{72}) << c.text.toStdString();
  }
  zd.SetText(QStringLiteral("300"));
  zd.show();
  gt::SaveScreenshot(&zd, "dialog_zoom");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&zd).join(" | ").toStdString(), "")
      << "dialog_zoom: labels showing their key";
}

// The two backup jobs' dialogs: a stored text opens into the options and
// rebuilds the same; the built text is confirmed (the password masked in
// what is shown), and a refused or too long text keeps the dialog open with
// the box untouched.
// The backup jobs' folder and script and the mail's message file reach
// their commands as typed: OK with WAVE DASH is refused naming the field,
// before any confirmation.
TEST_F(WindowTest, TheCommandDialogsRefuseAPathWithoutAFaithfulForm) {
  // Any confirmation would be accepted and recorded. The empty dialog list checked below therefore
  // shows that the refusal came before one was opened.
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  jobnet::BoxRecord backup;
  backup.exec = "ca_backup";
  backup.para = "-cahost \"SRV1\" -source \"HOST01\" -filesystem \"C:\\data\" -mediapool \"POOL1\"";
  jobnet::BoxRecord batch;
  jobnet::BoxRecord mail;
  mail.para = "/T:ops@example.org /F:tavo@example.org /S:\"net\" \"done\"";
  BackupDialog bd(backup, effects_);
  BackupBatchDialog bb(batch, effects_);
  MailDialog md(&mail, nullptr, effects_);
  // The message file field takes part just while its check box is on. The output file and the
  // branch's file are switched on in the same way further down, before the dialogs are tried.
  for (QCheckBox* c : md.findChildren<QCheckBox*>())
    if (c->text().startsWith(QStringLiteral("ﾒｯｾｰｼﾞﾌｧｲﾙの指定"))) c->setChecked(true);
  jobnet::BoxRecord branch;
  BranchBoxDialog br(branch, effects_);
  // A second batch dialog from the same record: the first is used for its script field and this
  // one for its output file, so each holds one refused text.
  BackupBatchDialog bo(batch, effects_);  // its output file watched
  for (QCheckBox* c : bo.findChildren<QCheckBox*>())
    if (c->text().startsWith(QStringLiteral("標準出力の監視"))) c->setChecked(true);
  for (QRadioButton* r : br.findChildren<QRadioButton*>())
    if (r->text().startsWith(QStringLiteral("ﾌｧｲﾙの存在"))) r->click();
  struct Case {
    QDialog* dialog;
    const char* field;
    const char* label;
  };
  const Case cases[] = {{&bd, "folder", "ﾊﾞｯｸｱｯﾌﾟ対象ﾌｫﾙﾀﾞ"},
                        {&bb, "script", "ｽｸﾘﾌﾟﾄﾌｧｲﾙ名"},
                        {&md, "messageFile", "ﾒｯｾｰｼﾞﾌｧｲﾙ名"},
                        {&br, "file", "ﾌｧｲﾙ"},
                        {&bo, "output", "ﾌｧｲﾙ名"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    c.dialog->show();
    auto* edit = c.dialog->findChild<QLineEdit*>(c.field);
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromUtf8("C:\\wave\u301Cdash"));
    effects_.Clear();
    c.dialog->accept();
    EXPECT_NE(c.dialog->result(), QDialog::Accepted);
    // effects_ was cleared after the dialog was shown and filled, so the dialogs and messages
    // counted here come from this OK alone.
    EXPECT_TRUE(effects_.dialogs.empty()) << "refused before any confirmation";
    ASSERT_EQ(effects_.messages.size(), 1u);
    EXPECT_EQ(effects_.messages[0].text,
              std::string(c.label) + "に使用できない文字が含まれています。\nC:\\wave\u301Cdash");
  }
}

TEST_F(WindowTest, TheBackupDialogsOpenConfirmAndStoreTheirCommands) {
  QString confirmed;
  bool confirm = true;
  // Serves the whole test: it keeps the text a confirmation showed in confirmed, and accepts or
  // rejects according to confirm, which the test switches between steps.
  effects_.answer_dialog = [&](QDialog& d) {
    if (auto* c = dynamic_cast<ParamConfirmDialog*>(&d)) confirmed = c->shownText();
    if (confirm) d.accept();
    else d.reject();
    return d.result();
  };
  jobnet::BoxRecord backup;
  backup.exec = "ca_backup";
  backup.para =
      "-cahost \"SRV1\" -source \"HOST01\" -username \"backup\" -password \"pw7\" "
      "-filesystem \"C:\\data\" -mediapool \"POOL1\" -waitForJobStatus";
  BackupDialog bd(backup, effects_);
  EXPECT_EQ(bd.form().host, "SRV1");
  EXPECT_TRUE(bd.form().poolOn);
  EXPECT_FALSE(bd.form().noWait);
  bd.show();
  gt::SaveScreenshot(&bd, "dialog_backup");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&bd).join(" | ").toStdString(), "")
      << "dialog_backup: labels showing their key";
  bd.accept();
  ASSERT_EQ(bd.result(), QDialog::Accepted);
  // The options are rebuilt in the same order and with the same quoting, password included; the
  // masking below is in the text shown and not in the record.
  EXPECT_EQ(bd.record().para, backup.para);
  EXPECT_TRUE(confirmed.contains(QStringLiteral("-password \"***\""))) << confirmed.toStdString();
  EXPECT_FALSE(confirmed.contains(QStringLiteral("pw7")));
  EXPECT_EQ(bd.record().outFlags, jobnet::kOutOverwrite) << "a new box's output overwrites";
  EXPECT_EQ(bd.record().norvHigh, "0");

  // Refused by the confirmation: the dialog stays, the fields trimmed.
  confirm = false;
  BackupDialog refused(backup, effects_);
  CabackupForm f = refused.form();
  // Blanks are trimmed from the fields before the confirmation is asked, so the dialog shows op2
  // even though the confirmation is then declined and the record is left alone.
  f.user = "  op2 ";
  refused.Fill(f);
  refused.accept();
  EXPECT_NE(refused.result(), QDialog::Accepted);
  EXPECT_EQ(refused.form().user, "op2");
  EXPECT_EQ(refused.record().para, backup.para);
  confirm = true;
  // Too long: only acknowledged, so refused whatever the answer.
  f.freeOn = true;
  // 250 characters in one option push the whole text over 255 bytes. confirm is true again here,
  // so the refusal cannot come from the answer.
  f.free = std::string(250, 'x');
  refused.Fill(f);
  refused.accept();
  EXPECT_NE(refused.result(), QDialog::Accepted);
  EXPECT_TRUE(confirmed.startsWith(QStringLiteral("ca_backup ")));
  f.user.clear();
  refused.Fill(f);
  refused.accept();
  EXPECT_EQ(effects_.LastNumber(), 114);

  jobnet::BoxRecord batch;
  batch.exec = "cabatch";
  batch.para = "/MODE=Submit /H=\"SRV1\" /S=\"C:\\s.asx\" /W /J";
  BackupBatchDialog cd(batch, effects_);
  EXPECT_EQ(cd.form().script, "C:\\s.asx");
  // The remembered script is shared by all batch dialogs of the process. Opening a box that has a
  // script is enough to set it, without OK.
  EXPECT_EQ(BackupBatchDialog::RememberedScript(), "C:\\s.asx");
  cd.show();
  gt::SaveScreenshot(&cd, "dialog_backup_batch");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&cd).join(" | ").toStdString(), "")
      << "dialog_backup_batch: labels showing their key";
  cd.accept();
  ASSERT_EQ(cd.result(), QDialog::Accepted);
  EXPECT_EQ(cd.record().para, batch.para);
  EXPECT_EQ(cd.record().outFlags, jobnet::kOutAppend) << "a new batch box's output appends";
  // A batch box that waits for its job gets a normal end-code range; the one below that does not
  // wait has norvForm 0.
  EXPECT_EQ(cd.record().norvForm, 2);

  jobnet::BoxRecord noWait;
  // /RS without a value switches the source replacement on with no name. OK stops at 112 until the
  // form gives one.
  noWait.para = "/S=a.asx /RS";
  BackupBatchDialog nd(noWait, effects_);
  EXPECT_TRUE(nd.form().noWait);
  nd.accept();
  EXPECT_EQ(effects_.LastNumber(), 112) << "a source replacement without a name";
  CabatchForm bf = nd.form();
  bf.source = "PC1";
  nd.Fill(bf);
  nd.accept();
  ASSERT_EQ(nd.result(), QDialog::Accepted);
  // The rebuilt text shows what is filled in for the box: the submit mode, * where no server was
  // named, and quotes around the script that had none.
  EXPECT_EQ(nd.record().para, "/MODE=Submit /H=* /S=\"a.asx\" /RS=\"PC1\"");
  EXPECT_EQ(nd.record().norvForm, 0) << "not waiting: no normal end-code range";
}

// The job dialog's "参照" buttons and the parameter field's file insert go
// through the designer's pickers: a chosen program names the box and sets
// its folder, a queue and folder replace their fields, a chosen file goes
// in place of the parameter selection.
// The "参照" buttons of a dialog, in the order they stand.
std::vector<QPushButton*> BrowseButtons(QWidget& w) {
  std::vector<QPushButton*> v;
  // The search covers the whole widget tree and compares the caption exactly. Tests pick buttons
  // by position in this list, so a browse button added to a dialog shifts the numbers of those
  // after it.
  for (QPushButton* b : w.findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("参照")) v.push_back(b);
  }
  return v;
}

// A click on a browse button travels through the fake picker's item_rule to the real
// ChooseComputerName, whose dialog then comes to answer_dialog, where pick decides. The whole
// chain between button and field is exercised this way, and not just the field.
TEST_F(WindowTest, TheBackupDialogsChooseComputersAndFiles) {
  // The computer chooser lists this computer and the server's machines;
  // the test picks one in it, or cancels.
  const std::vector<std::string> known = {"DESK01", "HOST02", "SRV9"};
  // The computer chosen in the next dialog; an empty one stands for cancelling.
  std::string pick = "HOST02";
  std::vector<std::string> offered;
  effects_.answer_dialog = [&](QDialog& d) {
    if (auto* c = dynamic_cast<ComputerNameDialog*>(&d)) {
      // Recorded before a choice is made, so it shows which name the dialog had marked from the
      // field's text.
      offered.push_back(c->chosen());
      // Choose fails for a name that is not in the list, which counts as a cancelled dialog. The
      // returned code decides, so the dialog's own accept need not run.
      if (pick.empty() || !c->Choose(pick)) return static_cast<int>(QDialog::Rejected);
      return static_cast<int>(QDialog::Accepted);
    }
    return static_cast<int>(QDialog::Rejected);
  };
  std::vector<QString> titles;
  pickers_.item_rule = [&](const platform::gui::ItemRequest& r) -> std::optional<std::string> {
    EXPECT_EQ(r.list, platform::gui::ItemList::kComputers);
    const QString title = QString::fromUtf8(r.caption);
    titles.push_back(title);
    // The name goes in as the field's current text and comes out as the choice. A cancelled dialog
    // returns nullopt, so the field is not written.
    std::string name = r.current;
    if (!ChooseComputerName(effects_, r.owner, title, known, &name)) return std::nullopt;
    return name;
  };
  std::vector<std::pair<int, std::string>> files;
  AnswerFiles([&](int kind, std::string* path) {
    files.emplace_back(kind, *path);
    *path = kind == 21 ? "/srv/scripts/full.asx" : "/srv/defs/job.def";
    return true;
  });

  jobnet::BoxRecord backup;
  backup.exec = "ca_backup";
  backup.para = "-cahost \"srv9\" -username \"op\" -filesystem \"/data\" -mediapool \"P1\" -f \"/old.def\"";
  BackupDialog bd(backup, effects_);
  Arm(bd);
  bd.show();
  std::vector<QPushButton*> b = BrowseButtons(bd);
  ASSERT_GE(b.size(), 3u);
  b[0]->click();  // the remote host: its name is chosen at opening
  // The field holds srv9 in small letters and the list has SRV9, so the match ignores case. The
  // source field below is empty and nothing is marked for it.
  EXPECT_EQ(offered.back(), "SRV9");
  b[1]->click();  // the source machine
  EXPECT_EQ(offered.back(), "");
  pick.clear();
  b[0]->click();  // cancelled: the field stays
  b[2]->click();  // the definition file, from its field
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], std::make_pair(0, std::string("/old.def")));
  // From here the dialog to come is the confirmation of the built command, which is accepted; the
  // chooser's answer would reject it.
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  bd.accept();
  ASSERT_EQ(bd.result(), QDialog::Accepted) << effects_.LastNumber();
  // HOST02 comes from the first click. The cancelled second click on the same button did not take
  // it away.
  EXPECT_NE(bd.record().para.find("-cahost \"HOST02\""), std::string::npos) << bd.record().para;
  EXPECT_NE(bd.record().para.find("-source \"HOST02\""), std::string::npos) << bd.record().para;
  EXPECT_NE(bd.record().para.find("-f \"/srv/defs/job.def\""), std::string::npos) << bd.record().para;

  // The batch dialog: the server and both replacements are computers (the
  // replacements' buttons only while checked), the script starts from the
  // remembered one and is remembered.
  pick = "DESK01";
  effects_.answer_dialog = [&](QDialog& d) {
    auto* c = dynamic_cast<ComputerNameDialog*>(&d);
    return static_cast<int>(c && c->Choose(pick) ? QDialog::Accepted : QDialog::Rejected);
  };
  // Sets the shared value by hand, so the test does not depend on which batch dialogs were opened
  // before it.
  BackupBatchDialog::RememberedScript() = "/srv/scripts/last.asx";
  jobnet::BoxRecord batch;
  batch.exec = "cabatch";
  BackupBatchDialog cd(batch, effects_);
  Arm(cd);
  cd.show();
  b = BrowseButtons(cd);
  ASSERT_GE(b.size(), 4u);
  EXPECT_FALSE(b[2]->isEnabled());
  EXPECT_FALSE(b[3]->isEnabled());
  b[0]->click();
  b[1]->click();
  EXPECT_EQ(files.back(), std::make_pair(21, std::string("/srv/scripts/last.asx")));
  EXPECT_EQ(BackupBatchDialog::RememberedScript(), "/srv/scripts/full.asx");
  // The first check box is the source replacement. Turning it on enables its browse button, so the
  // click below can fill the field.
  cd.findChildren<QCheckBox*>()[0]->click();
  EXPECT_TRUE(b[2]->isEnabled());
  pick = "SRV9";
  b[2]->click();
  gt::SaveScreenshot(&cd, "dialog_backup_batch_chosen");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&cd).join(" | ").toStdString(), "")
      << "dialog_backup_batch_chosen: labels showing their key";
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  cd.accept();
  ASSERT_EQ(cd.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_NE(cd.record().para.find("/H=\"DESK01\""), std::string::npos) << cd.record().para;
  EXPECT_NE(cd.record().para.find("/S=\"/srv/scripts/full.asx\""), std::string::npos) << cd.record().para;
  EXPECT_NE(cd.record().para.find("/RS=\"SRV9\""), std::string::npos) << cd.record().para;

  EXPECT_EQ(titles.back(), QStringLiteral("コンピュータ名を選択してください。"));
  // The service control's machine, under its own title.
  pick = "HOST02";
  effects_.answer_dialog = [&](QDialog& d) {
    auto* c = dynamic_cast<ComputerNameDialog*>(&d);
    // Returns whether pick was found in the list. When c is null, for any other dialog, the
    // conditional gives Rejected.
    return static_cast<int>(c && c->Choose(pick) ? QDialog::Accepted : QDialog::Rejected);
  };
  jobnet::BoxRecord svc;
  svc.exec = "tvsvcctl2";
  svc.para = "/C:stop Spooler";
  ServiceControlDialog sd(svc, effects_);
  Arm(sd);
  auto* machine = sd.findChild<QPushButton*>(QStringLiteral("browseMachine"));
  ASSERT_NE(machine, nullptr);
  machine->click();
  EXPECT_EQ(titles.back(), QStringLiteral("制御ﾏｼﾝ名を選択してください。"));
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  sd.accept();
  ASSERT_EQ(sd.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_NE(sd.record().para.find("/M:HOST02"), std::string::npos) << sd.record().para;

  ComputerNameDialog list(known, "host02", QStringLiteral("コンピュータ名を選択してください。"));
  EXPECT_EQ(list.chosen(), "HOST02") << "the field's name is chosen, case ignored";
  list.show();
  gt::SaveScreenshot(&list, "dialog_computer_name");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&list).join(" | ").toStdString(), "")
      << "dialog_computer_name: labels showing their key";
}

// Every "参照" button of the other dialogs fills its field through its
// chooser: files, folders, queues (an event send box's of its destination
// server).
TEST_F(WindowTest, EveryDialogsChoosersFillTheirFields) {
  std::vector<std::string> servers;
  AnswerFiles([](int kind, std::string* path) {
    *path = kind == 22 ? "/opt/batch/fix.sh" : "/srv/chosen.txt";
    return true;
  });
  pickers_.folder_rule = [](const platform::gui::FolderRequest&) { return std::optional<std::string>("/srv/work"); };
  pickers_.item_rule = [&](const platform::gui::ItemRequest& r) -> std::optional<std::string> {
    if (r.list != platform::gui::ItemList::kQueues) return std::nullopt;  // no computer chosen
    // Keeps the server whose queues were asked for, which tells the event boxes' requests apart.
    // Computer requests are declined, so those fields stay as they were.
    servers.push_back(r.server);
    return "PICKQ";
  };
  auto texts = [](QWidget& d) {
    // Collects the texts of all line edits without regard to which field holds which, so the
    // checks below ask whether the chosen value arrived in the dialog at all.
    std::set<QString> seen;
    for (QLineEdit* e : d.findChildren<QLineEdit*>()) seen.insert(e->text());
    return seen;
  };
  // Clicks every enabled browse button; the fields' texts afterwards.
  auto clickAll = [&](QDialog& d) {
    d.show();
    for (QPushButton* b : BrowseButtons(d)) {
      if (b->isEnabled()) b->click();
    }
    return texts(d);
  };

  RecoveryDialog rd(jobnet::BoxExtension{}, effects_);
  Arm(rd);
  std::set<QString> seen = clickAll(rd);
  // Four values from three choices: the chosen program also fills the business name with its file
  // name without extension.
  for (const char* want : {"/opt/batch/fix.sh", "fix", "/srv/work", "PICKQ"}) {
    EXPECT_TRUE(seen.count(QString::fromUtf8(want))) << "recovery " << want;
  }
  gt::SaveScreenshot(&rd, "dialog_recovery_chosen");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&rd).join(" | ").toStdString(), "")
      << "dialog_recovery_chosen: labels showing their key";

  jobnet::BoxRecord branch;
  branch.kind = jobnet::kKindBranch | jobnet::kKindBranchFile;
  BranchBoxDialog bd(branch, effects_);
  Arm(bd);
  EXPECT_TRUE(clickAll(bd).count(QStringLiteral("/srv/chosen.txt"))) << "the branch's file";

  jobnet::BoxRecord send;
  send.kind = jobnet::kKindEventSend;
  send.para = "/S:HOST2 E01";
  EventBoxDialog sd(send, effects_);
  Arm(sd);
  EXPECT_TRUE(clickAll(sd).count(QStringLiteral("PICKQ")));
  ASSERT_FALSE(servers.empty());
  EXPECT_EQ(servers.back(), "HOST2") << "the destination server's queues";
  jobnet::BoxRecord receive;
  receive.kind = jobnet::kKindEventReceive;
  EventBoxDialog rv(receive, effects_);
  Arm(rv);
  clickAll(rv);
  EXPECT_EQ(servers.back(), "") << "the working server's queues";

  // The event box's recovery job: its own dialog, defined on OK.
  jobnet::BoxRecord recv;
  recv.kind = jobnet::kKindEventReceive;
  // A receive box needs an event ID before its OK can succeed. With the abnormal-end rule and
  // action set as below, the recovery button is enabled.
  recv.para = "A01";
  recv.endcond = 1;
  recv.errv = 5;
  EventBoxDialog ed(recv, effects_);
  Arm(ed);
  ed.show();
  // The lambda is called on the spot, so the loop can return the button it finds and the variable
  // holds that pointer or null.
  auto* recoveryButton = [&]() -> QPushButton* {
    for (QPushButton* b : ed.findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("ﾘｶﾊﾞﾘ...")) return b;
    }
    return nullptr;
  }();
  ASSERT_NE(recoveryButton, nullptr);
  EXPECT_TRUE(recoveryButton->isEnabled());
  // The recovery dialog opens inside the button's click, so this answer runs nested in it: it
  // picks a program, accepts, and hands the result back. Any other dialog is rejected.
  effects_.answer_dialog = [](QDialog& d) {
    if (auto* r = dynamic_cast<RecoveryDialog*>(&d)) {
      for (QPushButton* b : BrowseButtons(*r)) {
        b->click();
        break;  // the program: it also gives the name
      }
      r->accept();
      return r->result();
    }
    return static_cast<int>(QDialog::Rejected);
  };
  recoveryButton->click();
  effects_.answer_dialog = nullptr;
  gt::SaveScreenshot(&ed, "dialog_event_receive_full");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&ed).join(" | ").toStdString(), "")
      << "dialog_event_receive_full: labels showing their key";
  ed.accept();
  ASSERT_EQ(ed.result(), QDialog::Accepted) << effects_.LastNumber();
  // The recovery dialog's OK alone does not change the event box; the bit and the extension are
  // checked in the record after the event dialog itself has been accepted.
  EXPECT_TRUE(ed.record().kind & jobnet::kKindRecoveryDefined);
  ASSERT_TRUE(ed.record().extension);
  EXPECT_EQ(ed.record().extension->rec_exec, "/opt/batch/fix.sh");

  jobnet::BoxRecord mailBox;
  mailBox.para = "/T:ops@example.org /F:tavo@example.org /S:\"net\" \"done\"";
  MailDialog md(&mailBox, nullptr, effects_);
  Arm(md);
  seen = clickAll(md);
  EXPECT_TRUE(seen.count(QStringLiteral("PICKQ")));
  EXPECT_FALSE(seen.count(QStringLiteral("/srv/chosen.txt"))) << "the message file's button waits for its check box";

  jobnet::BoxRecord alertBox;
  alertBox.exec = "TVALERT";
  AlertDialog ad(&alertBox, nullptr, effects_);
  Arm(ad);
  EXPECT_TRUE(clickAll(ad).count(QStringLiteral("PICKQ")));

  jobnet::BoxRecord find;
  find.exec = "FIND";
  JobBoxDialog fd(find, effects_, QStringLiteral("文字列検索ジョブ詳細情報設定"));
  Arm(fd);
  EXPECT_TRUE(clickAll(fd).count(QStringLiteral("/srv/chosen.txt"))) << "the search file";
  // Each of them has its help.
  for (QDialog* d : std::initializer_list<QDialog*>{&rd, &bd, &sd, &rv, &md, &ad}) {
    auto* box = d->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr) << d->windowTitle().toStdString();
    ASSERT_NE(box->button(QDialogButtonBox::Help), nullptr) << d->windowTitle().toStdString();
    effects_.help_pages.clear();
    box->button(QDialogButtonBox::Help)->click();
    ASSERT_EQ(effects_.help_pages.size(), 1u) << d->windowTitle().toStdString();
    EXPECT_EQ(effects_.help_pages[0].topic, 13342);
  }
}

// Every box dialog's help button reads ﾍﾙﾌﾟ, and where a dialog has a
// standard-output file field it has the room of the other fields.
TEST_F(WindowTest, EveryBoxDialogSaysHelpAlikeAndItsOutputFieldHasRoom) {
  // The mail and alert dialogs keep pointers to these records, so the records are declared before
  // the list of dialogs and are destroyed after it.
  jobnet::BoxRecord job, backup, batch, branch, service, mailBox, alertBox;
  backup.exec = "ca_backup";
  batch.exec = "cabatch";
  branch.kind = jobnet::kKindBranch;
  service.exec = "tvsvcctl2";
  alertBox.exec = "TVALERT";
  jobnet::BoxExtension extension;
  struct Case {
    std::unique_ptr<QDialog> dialog;
    // False for the branch, the one dialog in the list without a standard-output file.
    bool outputField;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<JobBoxDialog>(job, effects_, QStringLiteral("ジョブ詳細情報設定")), true});
  cases.push_back({std::make_unique<BackupDialog>(backup, effects_), true});
  cases.push_back({std::make_unique<BackupBatchDialog>(batch, effects_), true});
  cases.push_back({std::make_unique<ServiceControlDialog>(service, effects_), true});
  cases.push_back({std::make_unique<BranchBoxDialog>(branch, effects_), false});
  cases.push_back({std::make_unique<MailDialog>(&mailBox, nullptr, effects_), true});
  cases.push_back({std::make_unique<AlertDialog>(&alertBox, nullptr, effects_), true});
  cases.push_back({std::make_unique<RecoveryDialog>(extension, effects_), true});
  for (Case& c : cases) {
    QDialog& d = *c.dialog;
    d.show();
    // Lets the layout settle, because the width checked below is not final right after show.
    QApplication::processEvents();
    const std::string title = d.windowTitle().toStdString();
    auto* box = d.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr) << title;
    ASSERT_NE(box->button(QDialogButtonBox::Help), nullptr) << title;
    EXPECT_EQ(box->button(QDialogButtonBox::Help)->text(), QStringLiteral("ﾍﾙﾌﾟ")) << title;
    EXPECT_EQ(box->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("ｷｬﾝｾﾙ")) << title;
    if (!c.outputField) continue;
    QLineEdit* output = nullptr;
    for (QLabel* l : d.findChildren<QLabel*>()) {
      // The field is found through its label. With several labels of that beginning the last one
      // counts, which is the output file's.
      if (l->text().startsWith(QStringLiteral("ﾌｧｲﾙ名"))) output = qobject_cast<QLineEdit*>(l->buddy());
    }
    ASSERT_NE(output, nullptr) << title;
    EXPECT_GE(output->width(), 150) << title << ": the output file field is squeezed";
  }
  gt::SaveScreenshot(cases[1].dialog.get(), "dialog_backup_help_and_output");
}

// The alert and mail jobs run like any job: standard output, time limit
// and start method read back unchanged, a bad time limit stores nothing;
// as a recovery job into the rec_ fields.
TEST_F(WindowTest, TheAlertAndMailDialogsKeepHowTheJobRuns) {
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  jobnet::BoxRecord mail;
  mail.exec = "tvmailer";
  mail.para = "/T:ops@example.org /F:tavo@example.org /S:\"net\" \"done\"";
  mail.outFlags = jobnet::kOutWatch | jobnet::kOutAppend;
  mail.outfile = "/var/log/mail.out";
  mail.maxtimecode = 1;
  mail.maxtime = 90;
  mail.exectype = 1;
  // The dialog writes into the record it was given on OK, so it gets a copy and mail stays as the
  // standard to compare with.
  jobnet::BoxRecord edited = jobnet::CopyRecord(mail);
  MailDialog md(&edited, nullptr, effects_);
  md.show();
  gt::SaveScreenshot(&md, "dialog_mail_full");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&md).join(" | ").toStdString(), "")
      << "dialog_mail_full: labels showing their key";
  md.accept();
  ASSERT_EQ(md.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_EQ(edited.outFlags, mail.outFlags);
  EXPECT_EQ(edited.outfile, mail.outfile);
  EXPECT_EQ(edited.maxtimecode, 1);
  EXPECT_EQ(edited.maxtime, 90u);
  EXPECT_EQ(edited.exectype, 1);

  jobnet::BoxRecord alert;
  alert.exec = "TVALERT";
  alert.para = "/E \"late\"";
  AlertDialog ad(&alert, nullptr, effects_);
  auto* run = ad.findChild<JobRunFields*>();
  ASSERT_NE(run, nullptr);
  JobRunForm bad = run->Read();
  bad.timeLimit = true;
  // Refused with 68 before anything is written: the checks after it find the alert record's time
  // limit still at 0.
  bad.hours = "1001";
  run->Fill(bad);
  ad.accept();
  EXPECT_NE(ad.result(), QDialog::Accepted);
  EXPECT_EQ(effects_.LastNumber(), 68);
  EXPECT_EQ(alert.maxtimecode, 0) << "nothing stored";
  bad.hours = "2";
  bad.watch = true;
  bad.append = false;
  bad.outfile = "/var/log/alert.out";
  bad.startMethod = 2;
  run->Fill(bad);
  ad.accept();
  ASSERT_EQ(ad.result(), QDialog::Accepted);
  // Hours and minutes are stored as minutes in all, so 2 hours become 120.
  EXPECT_EQ(alert.maxtime, 120u);
  EXPECT_EQ(alert.outFlags, jobnet::kOutWatch | jobnet::kOutOverwrite);
  EXPECT_EQ(alert.outfile, "/var/log/alert.out");
  EXPECT_EQ(alert.exectype, 2);

  // As a job's recovery: the recovery fields.
  jobnet::BoxExtension recovery;
  // With no box and an extension instead, the same dialog edits a recovery job, and what it stores
  // goes to the fields that begin with rec_.
  AlertDialog rd(nullptr, &recovery, effects_);
  JobRunForm f = rd.findChild<JobRunFields*>()->Read();
  f.watch = true;
  f.outfile = "/var/log/rec.out";
  rd.findChild<JobRunFields*>()->Fill(f);
  AlertForm af = rd.form();
  af.message = "failed";
  rd.Fill(af);
  rd.accept();
  ASSERT_EQ(rd.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_EQ(recovery.rec_outfile, "/var/log/rec.out");
  EXPECT_TRUE(recovery.rec_outFlags & jobnet::kOutWatch);
}

// The program, its parameters and its folder reach the system as typed:
// OK with WAVE DASH in one is refused naming the field, and the dialog
// stays; the full-width tilde, a character of its own, is taken.
TEST_F(WindowTest, TheJobDialogRefusesAFieldWithoutAFaithfulForm) {
  struct Case {
    const char* field;
    const char* label;
  };
  // Object names of the line edits, beside the label the refusal has to quote. Each row starts
  // from a fresh dialog with a valid program, so the one doubtful text is the one typed.
  const Case cases[] = {{"program", "ｼﾞｮﾌﾞ名"}, {"parameters", "ﾊﾟﾗﾒｰﾀ"}, {"folder", "実行ﾃﾞｨﾚｸﾄﾘ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    jobnet::BoxRecord r;
    r.exec = "/bin/cat";
    JobBoxDialog d(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
    Arm(d);
    d.show();
    auto* edit = d.findChild<QLineEdit*>(QString::fromUtf8(c.field));
    ASSERT_NE(edit, nullptr);
    effects_.Clear();
    edit->setText(QString::fromUtf8("/tmp/wave\u301Cdash.txt"));
    // Another field's chooser leaves the typed text as it is.
    pickers_.item_rule = [](const platform::gui::ItemRequest&) { return std::optional<std::string>("BATCHQ"); };
    d.BrowseQueue();
    EXPECT_EQ(edit->text(), QString::fromUtf8("/tmp/wave\u301Cdash.txt"));
    d.accept();
    EXPECT_NE(d.result(), QDialog::Accepted);
    ASSERT_EQ(effects_.messages.size(), 1u);
    EXPECT_EQ(effects_.messages[0].text,
              std::string(c.label) + "に使用できない文字が含まれています。\n/tmp/wave\u301Cdash.txt");
    // The dialog is still open after the refusal, so the corrected text is tried in the same one.
    edit->setText(QString::fromUtf8("/tmp/wave\uFF5Edash.txt"));
    d.accept();
    ASSERT_EQ(d.result(), QDialog::Accepted) << effects_.LastNumber();
    const jobnet::BoxRecord& got = d.record();
    const std::string taken = std::string(c.field) == "program"      ? got.exec
                              : std::string(c.field) == "parameters" ? got.para
                                                                     : got.dir;
    // The literal is split after the bytes because a hex escape takes in all the hex digits that
    // follow, and the d and a of dash are such digits.
    EXPECT_EQ(taken,
              "/tmp/wave\x81\x60"
              "dash.txt");
  }
}

// The recovery job reaches the system as the job itself does.
TEST_F(WindowTest, TheRecoveryDialogRefusesAFieldWithoutAFaithfulForm) {
  struct Case {
    const char* field;
    const char* label;
  };
  const Case cases[] = {{"program", "ｼﾞｮﾌﾞ名"}, {"parameters", "ﾊﾟﾗﾒｰﾀ"}, {"folder", "実行ﾃﾞｨﾚｸﾄﾘ"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    RecoveryDialog d(jobnet::BoxExtension{}, effects_);
    d.show();
    // A recovery job needs a program. It is filled in here so that the parameter and folder rows
    // fail on the field they are about; the program row then overwrites it.
    d.findChild<QLineEdit*>("program")->setText("/bin/cat");
    auto* edit = d.findChild<QLineEdit*>(QString::fromUtf8(c.field));
    ASSERT_NE(edit, nullptr);
    effects_.Clear();
    edit->setText(QString::fromUtf8("/tmp/wave\u301Cdash.txt"));
    d.accept();
    EXPECT_NE(d.result(), QDialog::Accepted);
    ASSERT_EQ(effects_.messages.size(), 1u);
    EXPECT_EQ(effects_.messages[0].text,
              std::string(c.label) + "に使用できない文字が含まれています。\n/tmp/wave\u301Cdash.txt");
    edit->setText(QString::fromUtf8("/tmp/wave\uFF5Edash.txt"));
    d.accept();
    EXPECT_EQ(d.result(), QDialog::Accepted) << effects_.LastNumber();
  }
}

// A chosen file or folder of 256 bytes or more does not fit the field it
// was chosen for: it is refused by name and the field keeps its text;
// 255 bytes are taken whole.
TEST_F(WindowTest, AChosenPathTooLongForItsFieldIsRefusedByName) {
  // The dialogs' own effects_ is not what reports these refusals: they go through the effects set
  // for the whole process, so the recorder is installed there too.
  platform::gui::Effects::SetProcess(&effects_);
  struct Restore {
    // Runs on every way out of the test, a failed ASSERT included, so later tests do not meet a
    // pointer to this fixture's recorder.
    ~Restore() { platform::gui::Effects::SetProcess(nullptr); }
  } restore;
  // 5 + 200 + 1 = 206 bytes, which leaves 49 for a name that fits and 50 for one that does not.
  const std::string dir = "/srv/" + std::string(200, 'd') + "/";
  struct Case {
    const char* what;
    std::string chosen;
    bool taken;
  };
  const Case kCases[] = {
      {"255 bytes", dir + std::string(255 - dir.size(), 'p'), true},
      {"256 bytes", dir + std::string(256 - dir.size(), 'p'), false},
      {"double-byte, 256 bytes",
       dir + std::string(34, 'p') + "\x83\x57\x83\x87\x83\x75\x83\x57\x83\x87\x83\x75\x83\x57\x83\x87", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AnswerFiles([&](int, std::string* path) {
      *path = c.chosen;
      return true;
    });
    // The folder chooser gives the same path as the file chooser, so each round tries both fields
    // and a refused path raises two messages.
    pickers_.folder_rule = [&](const platform::gui::FolderRequest&) { return std::optional<std::string>(c.chosen); };
    jobnet::BoxRecord r;
    r.name = "keep";
    r.exec = "/bin/old";
    r.dir = "/srv/old";
    JobBoxDialog d(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
    Arm(d);
    d.show();
    effects_.Clear();
    d.BrowseJob();
    d.BrowseFolder();
    // OK still succeeds after a refusal, because the old program and folder are in their fields
    // and are stored again.
    d.accept();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    if (c.taken) {
      EXPECT_EQ(d.record().exec, c.chosen);
      EXPECT_EQ(d.record().dir, c.chosen);
      EXPECT_TRUE(effects_.messages.empty());
      continue;
    }
    EXPECT_EQ(d.record().exec, "/bin/old");
    EXPECT_EQ(d.record().dir, "/srv/old");
    ASSERT_EQ(effects_.messages.size(), 2u);
    for (const auto& m : effects_.messages) {
      EXPECT_EQ(m.text,
                "パス名が長すぎます。255バイトまで指定できます。\n" + platform::gui::FromCp932(c.chosen).toStdString());
    }
  }
}

// Two dialogs are opened from the same untouched record: the first shows what choosing a program
// and a queue fills in, the second the folder and the insertion of a file into the parameters.
TEST_F(WindowTest, TheJobDialogsChoosersFillItsFields) {
  std::vector<int> kinds;
  std::string starting;
  AnswerFiles([&](int kind, std::string* path) {
    kinds.push_back(kind);
    starting = *path;
    *path = kind == 22 ? "/opt/batch/nightly.sh" : "/srv/in/data.csv";
    return true;
  });
  pickers_.folder_rule = [](const platform::gui::FolderRequest&) { return std::optional<std::string>("/srv/work"); };
  pickers_.item_rule = [](const platform::gui::ItemRequest& r) -> std::optional<std::string> {
    if (r.list != platform::gui::ItemList::kQueues) return std::nullopt;
    EXPECT_EQ(r.current, "");
    return "BATCHQ";
  };
  jobnet::BoxRecord r;
  r.para = "-i X -v";
  JobBoxDialog d(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
  Arm(d);
  d.show();
  d.BrowseJob();
  d.BrowseQueue();
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.record().exec, "/opt/batch/nightly.sh");
  // The record had neither name nor folder, and both come from the chosen path: nightly from the
  // file name, /opt/batch from where it lies.
  EXPECT_EQ(d.record().name, "nightly") << "an empty business name comes from the program";
  EXPECT_EQ(d.record().dir, "/opt/batch");
  EXPECT_EQ(d.record().que, "BATCHQ");

  JobBoxDialog e(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
  Arm(e);
  e.show();
  e.BrowseFolder();
  auto* para = e.findChild<QLineEdit*>(QStringLiteral("parameters"));
  ASSERT_NE(para, nullptr);
  ASSERT_EQ(para->text(), QStringLiteral("-i X -v"));
  // Selects the X at position 3 of "-i X -v", so the inserted path replaces it and the blanks on
  // both sides stay.
  para->setSelection(3, 1);
  e.InsertFileIntoParameters();
  EXPECT_EQ(starting, " ") << "the insert starts from a blank name";
  EXPECT_EQ(para->text(), QStringLiteral("-i /srv/in/data.csv -v"));
  // The rest of the parameters stays as typed, a character without a
  // faithful form included.
  para->setText(QString::fromUtf8("-i \u301C"));
  // Nothing is selected now and the cursor stands before the last character, so the path goes in
  // between and nothing is replaced.
  para->setCursorPosition(3);
  e.InsertFileIntoParameters();
  EXPECT_EQ(para->text(), QString::fromUtf8("-i /srv/in/data.csv\u301C"));
  para->setText(QStringLiteral("-i /srv/in/data.csv -v"));
  // Declined: nothing changes.
  AnswerFiles([](int, std::string*) { return false; });
  e.InsertFileIntoParameters();
  EXPECT_EQ(para->text(), QStringLiteral("-i /srv/in/data.csv -v"));
  JobBoxForm f = e.form();
  f.exec = "/bin/true";
  e.Fill(f);
  e.accept();
  ASSERT_EQ(e.result(), QDialog::Accepted);
  EXPECT_EQ(e.record().dir, "/srv/work");
  EXPECT_EQ(kinds, (std::vector<int>{22, 0, 0}));
}

// The box-kind list stands in the tool bar where ComboPosition says,
// followed by a separator and preceded by one unless one (or the start)
// is there already.
TEST_F(WindowTest, TheBoxKindListStandsWhereComboPositionSays) {
  struct Case {
    // position is the setting, index the place where the list ends up, and entries the number of
    // items in the bar with the separators counted.
    int position, index, entries;
  };
  // The bar has 16 entries with the list and the separator after it. Position 1 gives 17 because
  // the item before is a button and a separator has to be added in front: button, separator, list
  // at index 2, separator. At position 4 a separator stands there already.
  const Case kCases[] = {{0, 0, 16}, {1, 2, 17}, {4, 5, 16}, {5, 7, 16}, {10, 13, 16}, {11, 15, 17}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.position);
    DesignerSettings s;
    s.comboPosition = c.position;
    auto w = Make(s);
    auto* bar = w->findChild<QToolBar*>(QStringLiteral("tools"));
    auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(kinds, nullptr);
    const QList<QAction*> items = bar->actions();
    ASSERT_EQ(items.size(), c.entries);
    int at = -1;
    for (int i = 0; i < items.size(); ++i) {
      // A widget in a tool bar is represented by an action, so its place is found by asking which
      // action leads to the list.
      if (bar->widgetForAction(items[i]) == kinds) at = i;
    }
    EXPECT_EQ(at, c.index);
    ASSERT_LT(at + 1, items.size());
    EXPECT_TRUE(items[at + 1]->isSeparator());
    if (at > 0) {
      EXPECT_TRUE(items[at - 1]->isSeparator());
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(kinds->isVisible()) << "inside the bar, not behind its overflow arrow";
    if (c.position == 10) gt::SaveScreenshot(w.get(), "designer_tool_bar");
  }
}

// Selecting one box moves the kind list to that box's kind; a job box not yet
// defined leaves a tool job in the list and turns only another shape of box
// back into the normal job.
TEST_F(WindowTest, TheKindListFollowsTheBoxSelectedAlone) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    const char* name;
    const char* exec;
    // The list entry shown before the box is selected, and the one expected after.
    int before, after;
  };
  // An empty name is what makes a box never defined: the row with tvmailer as program but no name
  // still counts as an undefined job, and the list goes from branch to job and not to mail.
  const Case kCases[] = {
      {"defined mail job", 0, "mail", "tvmailer", kChoiceJob, kChoiceMail},
      {"defined job", 0, "job", "/bin/true", kChoiceSend, kChoiceJob},
      {"event send never defined", jobnet::kKindEventSend, "", "", kChoiceJob, kChoiceSend},
      {"event receive never defined", jobnet::kKindEventReceive, "", "", kChoiceMail, kChoiceReceive},
      {"branch never defined", jobnet::kKindBranch | jobnet::kKindBranchCode, "", "", kChoiceAlert, kChoiceBranch},
      {"job never defined, a tool job listed", 0, "", "", kChoiceMail, kChoiceMail},
      {"job never defined, a search listed", 0, "", "", kChoiceFind, kChoiceFind},
      {"job never defined, event send listed", 0, "", "", kChoiceSend, kChoiceJob},
      {"job never defined, branch listed", 0, "", "tvmailer", kChoiceBranch, kChoiceJob},
      {"job never defined, TO listed", 0, "", "", kChoiceTo, kChoiceJob},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto w = Make();
    auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
    ASSERT_NE(kinds, nullptr);
    jobnet::BoxRecord r;
    r.kind = c.kind;
    r.name = c.name;
    r.exec = c.exec;
    ASSERT_EQ(w->document().CreateBox({1, 1}, std::move(r)), 0);
    // Selecting a box is what moves the list, so the selection is emptied first; the Select below
    // is then a real change.
    w->document().ClearSelection();
    kinds->setCurrentIndex(c.before);
    ASSERT_EQ(w->currentKind(), c.before);
    w->document().Select(w->document().SlotAt({1, 1}));
    EXPECT_EQ(w->currentKind(), c.after);
    EXPECT_EQ(kinds->currentIndex(), c.after);
  }
}

// CreateBoxDef 1 makes every new box a job and puts the kind list back on
// the job; 0 makes a box of the kind listed and leaves the list.
TEST_F(WindowTest, ProvisionalJobsMakeJobsAndPutTheListBackOnTheJob) {
  struct Case {
    int createBoxDef;
    int listed;
    std::uint32_t madeKind;  // Kind() of the box made
    int listedAfter;
  };
  // With CreateBoxDef 1 the listed branch or mail has no effect on the box, whose kind is 0 like
  // that of any job. The last two rows show the kind being followed and the list left alone.
  const Case kCases[] = {
      {1, kChoiceBranch, 0, kChoiceJob}, {1, kChoiceMail, 0, kChoiceJob},
      {1, kChoiceJob, 0, kChoiceJob},    {0, kChoiceBranch, jobnet::kKindBranch, kChoiceBranch},
      {0, kChoiceJob, 0, kChoiceJob},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "CreateBoxDef " << c.createBoxDef << ", listed " << c.listed);
    DesignerSettings s;
    s.createBoxDef = c.createBoxDef;
    auto w = Make(s);
    auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
    ASSERT_NE(kinds, nullptr);
    kinds->setCurrentIndex(c.listed);
    AnswerDialogsWith("made", "/bin/true");
    w->CreateBoxAt({2, 2});
    const int slot = w->document().SlotAt({2, 2});
    ASSERT_GE(slot, 0);
    EXPECT_EQ(w->document().model().at(slot).record.Kind(), c.madeKind);
    EXPECT_EQ(w->currentKind(), c.listedAfter);
    EXPECT_EQ(kinds->currentIndex(), c.listedAfter);
  }
}

// 参照 on the icon file: choosing the file the field already names keeps
// the icon chosen from it; another file starts again from its first icon.
TEST_F(WindowTest, BrowsingTheSameIconFileKeepsTheChosenIcon) {
  // Writes v into b at a given offset, n bytes with the lowest first, and lengthens the string
  // when it is too short. The records below can therefore be filled in any order.
  auto put = [](std::string& b, std::size_t at, std::uint32_t v, int n) {
    if (b.size() < at + n) b.resize(at + n, '\0');
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // A program file whose resources hold two 32 by 32 icons of 4 colour bits.
  std::string image(40, '\0');
  put(image, 0, 40, 4);
  put(image, 4, 32, 4);
  // An icon's image gives twice the picture's height, since colours and mask are stored one above
  // the other; 64 therefore means 32 rows.
  put(image, 8, 64, 4);
  put(image, 12, 1, 2);
  put(image, 14, 4, 2);
  image += std::string(64, '\x11');
  std::string f(0x400, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  // The section table follows the 4-byte signature, the 20-byte file header and the 224 bytes of
  // optional header: 0x80 + 24 + 224 = 0x178.
  const std::size_t nt = 0x80, table = nt + 24 + 224;
  put(f, 60, nt, 4);
  f.replace(nt, 4, std::string("PE\0\0", 4));
  put(f, nt + 4, 0x14c, 2);
  put(f, nt + 6, 2, 2);
  put(f, nt + 20, 224, 2);
  put(f, nt + 24, 0x10b, 2);
  f.replace(table, 5, ".text");
  f.replace(table + 40, 5, ".rsrc");
  // The resource section is loaded at 0x1000 and lies in the file at 0x400, right after f. An
  // address of 0x1000 + n is therefore found at file offset 0x400 + n, which is byte n of r.
  put(f, table + 40 + 12, 0x1000, 4);
  put(f, table + 40 + 20, 0x400, 4);
  std::string r(0x800, '\0');
  put(r, 14, 1, 2);
  put(r, 16, 3, 4);
  // The high bit marks an offset that leads to another directory and not to data; here it is the
  // list of icons at 0x20.
  put(r, 20, 0x80000020u, 4);
  put(r, 0x20 + 14, 2, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    // Each icon gets its own language directory, data entry and image: 0x100, 0x300 and 0x400 for
    // the first, 0x120, 0x310 and 0x400 plus the 104 bytes of an image for the second.
    const std::size_t lang = 0x100 + 0x20 * i, data = 0x300 + 16 * i, blob = 0x400 + image.size() * i;
    put(r, 0x20 + 16 + 8 * i, static_cast<std::uint32_t>(i + 1), 4);
    put(r, 0x20 + 20 + 8 * i, 0x80000000u | static_cast<std::uint32_t>(lang), 4);
    put(r, lang + 14, 1, 2);
    put(r, lang + 16, 0x411, 4);
    put(r, lang + 20, static_cast<std::uint32_t>(data), 4);
    // Directory offsets count from the start of the resources, but a data entry holds a load
    // address, hence the 0x1000 added here.
    put(r, data, static_cast<std::uint32_t>(0x1000 + blob), 4);
    put(r, data + 4, static_cast<std::uint32_t>(image.size()), 4);
    r.replace(blob, image.size(), image);
  }
  const std::string ico = dir_ + "/two.exe", other = dir_ + "/other.exe";
  std::ofstream(ico, std::ios::binary) << f + r;
  // Both files hold the same bytes, so the path is all that can tell the dialog whether the file
  // changed.
  std::ofstream(other, std::ios::binary) << f + r;
  struct Case {
    const char* what;
    std::string picked;
    int iconAfter;
  };
  const Case kCases[] = {
      {"the same file", ico, 1},
      {"another file", other, 0},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r;
    r.name = "icon";
    r.exec = "/bin/true";
    r.iconfilename = ico;
    // Icons count from 0, so this is the second one. Starting on it makes a fall back to the first
    // visible.
    r.icon_id = 1;
    JobBoxDialog jd(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
    Arm(jd);
    ASSERT_EQ(jd.iconCount(), 2) << c.what;
    ASSERT_EQ(jd.form().iconId, 1) << c.what;
    AnswerFiles([&c](int kind, std::string* path) {
      if (kind != 34) return false;
      *path = c.picked;
      return true;
    });
    QPushButton* browse = nullptr;
    // The button has no name of its own to search for, so it is found as the push button beside
    // the field that shows the icon file's path.
    for (QLineEdit* e : jd.findChildren<QLineEdit*>())
      if (e->text() == QString::fromStdString(ico)) browse = e->parentWidget()->findChild<QPushButton*>();
    ASSERT_NE(browse, nullptr) << c.what;
    browse->click();
    EXPECT_EQ(jd.form().iconId, c.iconAfter) << c.what;
    auto* list = jd.findChild<QComboBox*>();
    // The icon list is recognised by its 32 by 32 icons; the dialog's other lists hold text.
    for (QComboBox* b : jd.findChildren<QComboBox*>())
      if (b->iconSize() == QSize(32, 32)) list = b;
    EXPECT_EQ(list->currentIndex(), c.iconAfter) << c.what;
  }
}

// A box's icon from its icon file: offered in the job dialog's list,
// stored with the box and drawn in the diagram.
TEST_F(WindowTest, ABoxShowsTheIconOfItsIconFile) {
  // An icon file of one 32 by 32 image of 16 colours, all red.
  // Little-endian, n bytes; bytes past the value's four are zero.
  auto put = [](std::string& b, std::uint32_t v, int n) {
    // Shifting a 32-bit value by 32 or more is undefined, so the bytes past the fourth are written
    // as zero without a shift. That lets one call write the 16 unused bytes of a header.
    for (int i = 0; i < n; ++i) b.push_back(i < 4 ? static_cast<char>((v >> (8 * i)) & 0xFF) : '\0');
  };
  std::string image;
  put(image, 40, 4);
  put(image, 32, 4);
  put(image, 64, 4);
  put(image, 1, 2);
  put(image, 4, 2);
  put(image, 0, 4);
  // Size of the picture data: 32 * 32 pixels at half a byte are 512 bytes, and the mask has 32
  // rows of 4 bytes, which is 128, so 640 in all.
  put(image, 32 * 32 / 2 + 32 * 4, 4);
  put(image, 0, 16);
  put(image, 0x000000, 4);
  put(image, 0x00C01E1E, 4);  // colour 1
  for (int i = 2; i < 16; ++i) put(image, 0, 4);
  // Two pixels share a byte, and 0x11 is colour 1 twice, so the whole picture takes the one colour
  // set above. The zero mask after it hides no pixel.
  image += std::string(32 * 32 / 2, '\x11');
  image += std::string(32 * 4, '\0');
  std::string file;
  put(file, 0, 2);
  put(file, 1, 2);
  put(file, 1, 2);
  file += std::string("\x20\x20\x10\x00", 4);
  put(file, 1, 2);
  put(file, 4, 2);
  put(file, static_cast<std::uint32_t>(image.size()), 4);
  // Where the image starts: 6 bytes of file header and one 16-byte directory entry come before it.
  put(file, 22, 4);
  file += image;
  const std::string ico = dir_ + "/red.ico";
  std::ofstream(ico, std::ios::binary) << file;
  jobnet::BoxRecord r;
  r.name = "icon";
  r.exec = "/bin/true";
  r.iconfilename = ico;
  JobBoxDialog jd(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
  EXPECT_EQ(jd.iconCount(), 1);
  // The icon file field: passing through it, or naming no file, leaves the
  // list as it is; emptying it goes back to the job's own icons.
  QLineEdit* iconField = nullptr;
  for (QLineEdit* e : jd.findChildren<QLineEdit*>()) {
    if (e->text() == QString::fromStdString(ico)) iconField = e;
  }
  ASSERT_NE(iconField, nullptr);
  auto* iconList = jd.findChild<QComboBox*>(QString(), Qt::FindChildrenRecursively);
  for (QComboBox* c : jd.findChildren<QComboBox*>()) {
    if (c->iconSize() == QSize(32, 32)) iconList = c;
  }
  ASSERT_NE(iconList, nullptr);
  struct IconCase {
    const char* text;
    bool defaultIcon;
  };
  // The rows build on one another. The empty text means the field is not touched, the missing file
  // replaces its text, and "-" is a sign to clear it; just after the clearing does the list offer
  // the default icon.
  const IconCase kIconCases[] = {{"", false}, {"/no/such/file.ico", false}, {"-", true}};
  for (const IconCase& c : kIconCases) {
    if (*c.text) iconField->setText(QString::fromUtf8(c.text));
    if (*c.text == '-') iconField->clear();
    // Setting text from code does not raise this signal, so it is raised by hand to act as the
    // user leaving the field.
    emit iconField->editingFinished();
    EXPECT_EQ(iconList->findText(QStringLiteral("既定のｱｲｺﾝ")) >= 0, c.defaultIcon) << c.text;
  }
  DesignerSettings s;
  s.icon = true;
  s.iconDspMode = 1;
  auto w = Make(s);
  effects_.answer_dialog = [ico](QDialog& d) {
    if (auto* job = dynamic_cast<JobBoxDialog*>(&d)) {
      JobBoxForm f = job->form();
      f.name = "icon";
      f.exec = "/bin/true";
      f.iconFile = ico;
      job->Fill(f);
    }
    d.accept();
    return d.result();
  };
  w->CreateBoxAt({0, 0});
  int slot = w->document().SlotAt({0, 0});
  ASSERT_GE(slot, 0);
  // Creating the box and opening it again both go through the answer above, which names the icon
  // file each time.
  w->OpenBox(slot);  // the change reads the icon file
  const std::vector<std::uint8_t>& bits = w->document().model().at(slot).icon.bits;
  EXPECT_FALSE(bits.empty());
  EXPECT_FALSE(IconPicture(bits).isNull());
  gt::SaveScreenshot(w.get(), "designer_box_icon");
  // Palette and true-colour images are shown; other depths are not.
  std::vector<std::uint8_t> odd = bits;
  // Byte 14 is the low byte of the bits per pixel, after the 4-byte size, width and height and the
  // 2-byte plane count. A depth of 3 has no picture.
  odd[14] = 3;
  EXPECT_TRUE(IconPicture(odd).isNull());
  std::string truecolour;
  put(truecolour, 40, 4);
  put(truecolour, 32, 4);
  put(truecolour, 64, 4);
  put(truecolour, 1, 2);
  put(truecolour, 32, 2);
  put(truecolour, 0, 4);
  put(truecolour, 32 * 32 * 4 + 32 * 4, 4);
  put(truecolour, 0, 16);
  // Written lowest byte first this is 00, C0, 1E, FF: blue, green, red and opacity. It gives the
  // colour 1E C0 00 that the pixel below is compared with.
  for (int i = 0; i < 32 * 32; ++i) put(truecolour, 0xFF1EC000, 4);  // opaque green
  truecolour += std::string(32 * 4, '\0');
  const QImage shown = IconPicture(std::vector<std::uint8_t>(truecolour.begin(), truecolour.end()));
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown.size(), QSize(32, 32));
  EXPECT_EQ(QColor(shown.pixel(16, 16)), QColor(0x1E, 0xC0, 0x00));

  // A true-colour icon file (4,264 bytes of image) is listed with its
  // icon and no text; an icon file without a usable image (one of 16x16
  // only) lists the default icon.
  std::string file32;
  put(file32, 0, 2);
  put(file32, 1, 2);
  put(file32, 1, 2);
  file32 += std::string("\x20\x20\x00\x00", 4);
  put(file32, 1, 2);
  put(file32, 32, 2);
  put(file32, static_cast<std::uint32_t>(truecolour.size()), 4);
  put(file32, 22, 4);
  file32 += truecolour;
  const std::string ico32 = dir_ + "/green.ico";
  std::ofstream(ico32, std::ios::binary) << file32;
  std::string small = file;
  // Bytes 6 and 7 are the width and height in the directory entry, right after the 6-byte header.
  // The image itself still measures 32 by 32, so it is the directory that decides whether the file
  // has a usable icon.
  small[6] = small[7] = '\x10';
  const std::string ico16 = dir_ + "/small.ico";
  std::ofstream(ico16, std::ios::binary) << small;
  const QImage defaultIcon = BuiltInIconPicture(kIconJob);
  ASSERT_FALSE(defaultIcon.isNull());
  struct ListCase {
    std::string file;
    bool own;  // the file's own icon, else the default icon
  };
  for (const ListCase& c : {ListCase{ico32, true}, ListCase{ico16, false}}) {
    SCOPED_TRACE(c.file);
    jobnet::BoxRecord b;
    b.name = "icon";
    b.exec = "/bin/true";
    b.iconfilename = c.file;
    JobBoxDialog d(b, effects_, QStringLiteral("ジョブ詳細情報設定"));
    QComboBox* list = nullptr;
    for (QComboBox* x : d.findChildren<QComboBox*>()) {
      if (x->iconSize() == QSize(32, 32)) list = x;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->itemText(0).toStdString(), "") << "an entry is its icon alone";
    const QImage entry = list->itemIcon(0).pixmap(32, 32).toImage();
    ASSERT_FALSE(entry.isNull());
    if (c.own) {
      EXPECT_EQ(QColor(entry.pixel(16, 16)), QColor(0x1E, 0xC0, 0x00));
    } else {
      // The list may give the picture in another size or pixel format, so the built-in icon is
      // brought to the same size and both to the same format before they are compared.
      EXPECT_EQ(entry.convertToFormat(QImage::Format_ARGB32),
                defaultIcon.scaled(entry.size()).convertToFormat(QImage::Format_ARGB32));
    }
  }
}

// The line edits, check boxes and combo boxes of a dialog, by what they
// show or are labelled with.
template <typename W>
W* ByText(QWidget& d, const QString& text) {
  // Works for any widget type that has text(). The comparison is exact, so the & of an access key
  // has to be in the text asked for. Null when nothing matches.
  for (W* w : d.findChildren<W*>()) {
    if (w->text() == text) return w;
  }
  return nullptr;
}
// Finds a list by an entry it offers and not by the one it shows, so a test can find a list first
// and then check its current entry.
QComboBox* ComboShowing(QWidget& d, const QString& item) {
  for (QComboBox* c : d.findChildren<QComboBox*>()) {
    if (c->findText(item) >= 0) return c;
  }
  return nullptr;
}
// Returns the first field with that text. When two fields show the same value the order in the
// widget tree decides, so tests look for texts that are distinctive in the dialog.
QLineEdit* EditShowing(QWidget& d, const QString& text) {
  for (QLineEdit* e : d.findChildren<QLineEdit*>()) {
    if (e->text() == text) return e;
  }
  return nullptr;
}
// The button of an up-down control next to a field ("up" or "down").
QToolButton* UpDownButton(QWidget& d, int index, const char* which) {
  QList<QWidget*> controls;
  // Controls are counted in tree order from 0. An index past the last gives null and not a
  // failure, so callers assert on the pointer where they need it.
  for (QWidget* w : d.findChildren<QWidget*>(QStringLiteral("upDown"))) controls.push_back(w);
  if (index >= controls.size()) return nullptr;
  return controls[index]->findChild<QToolButton*>(QString::fromLatin1(which));
}
void FocusIn(QWidget* w) {
  // The event goes straight to the widget, so its reaction to getting the focus is tried without
  // an active window, and the real keyboard focus does not move.
  QFocusEvent e(QEvent::FocusIn);
  QApplication::sendEvent(w, &e);
}

// The service-control job: its options above the fixed-command frame, what
// a new box starts with, OK's checks and what it stores.
TEST_F(WindowTest, TheServiceControlDialogStoresItsJobAsTheFixedCommandFrameShowsIt) {
  // Accepts the dialogs raised from inside this one. The service dialog itself is driven by
  // calling accept on it, and does not pass through here.
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return d.result();
  };
  jobnet::BoxRecord fresh;
  fresh.exec = "tvsvcctl2";
  ServiceControlDialog d(fresh, effects_);
  d.show();
  gt::SaveScreenshot(&d, "dialog_service_control_new");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&d).join(" | ").toStdString(), "")
      << "dialog_service_control_new: labels showing their key";
  // A new box: named after the job, started under the service account,
  // the first control and no dependents, the time-out 10 and off.
  ASSERT_NE(EditShowing(d, QStringLiteral("ｻｰﾋﾞｽ制御")), nullptr) << "the business name";
  // The list is found by the start method that is not expected, and the text shown is then checked
  // to be the service account.
  QComboBox* start = ComboShowing(d, QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動"));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->currentText(), QStringLiteral("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"));
  EXPECT_EQ(ComboShowing(d, QStringLiteral("ｻｰﾋﾞｽを停止する"))->currentText(), QStringLiteral("ｻｰﾋﾞｽを開始する"));
  EXPECT_EQ(ComboShowing(d, QStringLiteral("このｻｰﾋﾞｽに依存するｻｰﾋﾞｽを制御する"))->currentIndex(), 0);
  auto* timeout = d.findChild<QLineEdit*>(QStringLiteral("responseTimeout"));
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->text(), QStringLiteral("10"));
  EXPECT_FALSE(timeout->isEnabled());
  for (const char* part :
       {"標準出力の監視(&O)：", "実行経過時間ﾀｲﾑｱｳﾄ(&K)：", "異常終了した場合の動作を指定する(&E)："}) {
    EXPECT_NE(ByText<QCheckBox>(d, QString::fromUtf8(part)), nullptr) << part;
  }
  EXPECT_NE(ComboShowing(d, QStringLiteral("全強制終了後ﾘｶﾊﾞﾘｼﾞｮﾌﾞを実行")), nullptr) << "the abnormal-end action";
  EXPECT_NE(ByText<QPushButton>(d, QStringLiteral("ﾘｶﾊﾞﾘ...")), nullptr);
  auto* help = ByText<QPushButton>(d, QStringLiteral("ﾍﾙﾌﾟ"));
  ASSERT_NE(help, nullptr);
  help->click();
  ASSERT_EQ(effects_.help_pages.size(), 1u);
  EXPECT_EQ(effects_.help_pages[0].topic, 13342);

  // No service: 103. The response time-out: 10 to 999 (104), an emptied
  // field is 10 again at once.
  d.accept();
  EXPECT_NE(d.result(), QDialog::Accepted);
  EXPECT_EQ(effects_.LastNumber(), 103);
  ServiceControlForm f = d.form();
  f.service = "Spooler";
  f.timeoutOn = true;
  f.timeout = "9";
  d.Fill(f);
  EXPECT_TRUE(timeout->isEnabled());
  d.accept();
  EXPECT_EQ(effects_.LastNumber(), 104);
  // Emptying the field puts 10 back at once, so the time-out cannot be left empty. The down button
  // then has nowhere to go, as 10 is the lowest value.
  timeout->selectAll();
  QTest::keyClick(timeout, Qt::Key_Backspace);
  EXPECT_EQ(timeout->text(), QStringLiteral("10"));
  QToolButton* down = UpDownButton(d, 0, "down");
  ASSERT_NE(down, nullptr);
  down->click();
  EXPECT_EQ(timeout->text(), QStringLiteral("10")) << "the up-down stops at 10";
  UpDownButton(d, 0, "up")->click();
  EXPECT_EQ(timeout->text(), QStringLiteral("11"));
  // A recovery action without its recovery job: 66.
  JobBoxForm job = d.frame().form();
  job.endRule = true;
  // This action runs a recovery job and none has been defined, hence 66. Killing the jobs without
  // a recovery, further down, is accepted.
  job.action = EndAction::KillAllRecovery;
  d.frame().Fill(job, false);
  d.accept();
  EXPECT_EQ(effects_.LastNumber(), 66);
  job.action = EndAction::KillAll;
  d.frame().Fill(job, false);
  // The highest time-out allowed, as the 9 tried above lies just below the lowest.
  timeout->setText(QStringLiteral("999"));
  effects_.Clear();
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted) << effects_.LastNumber();
  const jobnet::BoxRecord& r = d.record();
  EXPECT_EQ(r.para, "/C:start /T:999 Spooler");
  EXPECT_EQ(r.exec, "tvsvcctl2");
  EXPECT_EQ(r.name, platform::gui::ToCp932(QStringLiteral("ｻｰﾋﾞｽ制御")));
  EXPECT_EQ(r.exectype, 1);
  EXPECT_EQ(r.endcond, 1);
  EXPECT_EQ(r.errv, 2);
  EXPECT_EQ(r.codeRadix, 1);
  EXPECT_EQ(r.norvForm, 2);
  EXPECT_EQ(r.norvLow, "0");
  EXPECT_EQ(r.norvHigh, "10") << "the command ends normally with 0 to 10";
  EXPECT_EQ(r.outFlags, jobnet::kOutOverwrite) << "neither direction chosen: overwrite";

  // A stored job opens into both halves; an emptied business name is
  // stored as the job's own; a text beyond 255 bytes is told (105) and the
  // box keeps its parameters while the rest is stored.
  jobnet::BoxRecord stored;
  stored.exec = "tvsvcctl2";
  stored.name = "stop spooler";
  // Holds a bit of everything. The two backslashes before the machine name are dropped in the
  // form, and the quoted service name keeps its blank.
  stored.para = "/M:\\\\SRV1 /S /DA /C:stop /R /A /T:30 \"Print Spooler\"";
  stored.outFlags = jobnet::kOutWatch | jobnet::kOutAppend;
  stored.outfile = "/var/log/svc.out";
  stored.maxtimecode = 1;
  // 61 minutes open as 1 hour and 1 minute.
  stored.maxtime = 61;
  stored.exectype = 2;
  ServiceControlDialog e(stored, effects_);
  e.show();
  gt::SaveScreenshot(&e, "dialog_service_control_stored");
  EXPECT_EQ(e.form().machine, "SRV1");
  EXPECT_EQ(e.form().service, "Print Spooler");
  EXPECT_NE(EditShowing(e, QStringLiteral("/var/log/svc.out")), nullptr);
  EXPECT_TRUE(ByText<QRadioButton>(e, QStringLiteral("追加(&W)"))->isChecked());
  EXPECT_EQ(ComboShowing(e, QStringLiteral("指定なし"))->currentText(), QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動"));
  EXPECT_NE(EditShowing(e, QStringLiteral("1")), nullptr) << "an hour";
  EditShowing(e, QStringLiteral("stop spooler"))->clear();
  // Typing stops at 128 characters; a longer name chosen from the list is
  // taken whole (and can be shortened).
  QLineEdit* service = EditShowing(e, QStringLiteral("Print Spooler"));
  ASSERT_NE(service, nullptr);
  service->clear();
  QTest::keyClicks(service, QString(130, QLatin1Char('t')));
  EXPECT_EQ(service->text().size(), 128);
  ServiceControlForm g = e.form();
  // The length limit is on typing, so Fill may set a longer name, and Backspace then takes one
  // character off and does not cut the name to 128. The 250 left are under 255 bytes by
  // themselves; the options in front of them carry the text over the limit.
  g.service = std::string(251, 's');
  e.Fill(g);
  QTest::keyClick(service, Qt::Key_Backspace);
  EXPECT_EQ(service->text().size(), 250);
  effects_.Clear();
  e.accept();
  EXPECT_EQ(e.result(), QDialog::Accepted) << "the dialog ends all the same";
  EXPECT_EQ(effects_.numbers(), std::vector<int>{105});
  EXPECT_EQ(e.record().para, stored.para) << "the previous parameters stay";
  EXPECT_EQ(e.record().name, platform::gui::ToCp932(QStringLiteral("ｻｰﾋﾞｽ制御")));
  EXPECT_EQ(e.record().outFlags, jobnet::kOutWatch | jobnet::kOutAppend);
  EXPECT_EQ(e.record().maxtime, 61u);
  EXPECT_EQ(e.record().exectype, 2);

  // Made through the frame, a new box of the kind is stored so too.
  auto w = Make();
  w->Run(kCmdKindService);
  // Neither argument is used for a service box, which gets Spooler and control 5, the status
  // query. Start method, end codes and output flags are the dialog's own defaults.
  AnswerDialogsWith("svc", "tvsvcctl2");
  w->CreateBoxAt({0, 0});
  const int slot = w->document().SlotAt({0, 0});
  ASSERT_GE(slot, 0);
  const jobnet::BoxRecord& made = w->document().model().at(slot).record;
  EXPECT_EQ(made.para, "/C:status Spooler");
  EXPECT_EQ(made.exectype, 1);
  EXPECT_EQ(made.norvHigh, "10");
  EXPECT_EQ(made.outFlags, jobnet::kOutOverwrite);
}

// The time limit's hours and minutes share one up-down control: minutes
// wrap into hours, hours between 1000 and 0; the Up and Down keys step
// the field that has them.
TEST_F(WindowTest, TheTimeLimitsMinutesWrapIntoHours) {
  struct Case {
    const char *hours, *minutes;
    bool minutesField;
    int delta;
    const char *wantHours, *wantMinutes;
  };
  // The clock runs from 0:00 to 1000:59 and joins at its ends: a minute before 0:00 is 1000:59,
  // and a minute after that is 0:00 again. Stepping the hours leaves the minutes alone. In the
  // last row unreadable fields count as 1 each, so one minute more gives 1:02.
  const Case kCases[] = {
      {"0", "59", true, 1, "1", "0"},     {"1", "0", true, -1, "0", "59"},     {"0", "0", true, -1, "1000", "59"},
      {"1000", "59", true, 1, "0", "0"},  {"999", "59", true, 1, "1000", "0"}, {"1000", "0", false, 1, "0", "0"},
      {"0", "5", false, -1, "1000", "5"}, {"", "x", true, 1, "1", "2"},
  };
  for (const Case& c : kCases) {
    std::string h = c.hours, m = c.minutes;
    // Both texts are changed in place, since a step in the minutes may carry into the hours.
    StepTimeLimit(&h, &m, c.minutesField, c.delta);
    EXPECT_EQ(h, c.wantHours) << c.hours << ":" << c.minutes;
    EXPECT_EQ(m, c.wantMinutes) << c.hours << ":" << c.minutes;
  }

  jobnet::BoxRecord r;
  r.exec = "/bin/true";
  r.maxtimecode = 1;
  // Opens as 0:59, so that the first click on the up button crosses into the next hour.
  r.maxtime = 59;
  JobBoxDialog d(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
  d.show();
  QLineEdit* minutes = EditShowing(d, QStringLiteral("59"));
  QLineEdit* hours = EditShowing(d, QStringLiteral("0"));
  ASSERT_NE(minutes, nullptr);
  ASSERT_NE(hours, nullptr);
  QToolButton* up = UpDownButton(d, 0, "up");
  ASSERT_NE(up, nullptr);
  up->click();  // the minutes are served until the hours had the focus
  EXPECT_EQ(hours->text(), QStringLiteral("1"));
  EXPECT_EQ(minutes->text(), QStringLiteral("0"));
  QTest::keyClick(minutes, Qt::Key_Down);
  EXPECT_EQ(hours->text(), QStringLiteral("0"));
  EXPECT_EQ(minutes->text(), QStringLiteral("59"));
  // Tells the shared control that the hours are now the field to step. The next click takes them
  // from 0 to 1000 while the minutes stay at 59.
  FocusIn(hours);
  UpDownButton(d, 0, "down")->click();
  EXPECT_EQ(hours->text(), QStringLiteral("1000"));
  gt::SaveScreenshot(&d, "dialog_normal_job_time_limit");
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted) << effects_.LastNumber();
  // 1000 * 60 + 59 minutes.
  EXPECT_EQ(d.record().maxtime, 60059u);
  // The control follows the time limit's check box.
  JobBoxForm f = d.form();
  f.timeLimit = false;
  d.Fill(f);
  EXPECT_FALSE(up->parentWidget()->isEnabled());

  // The recovery job dialog has the same, and its groups follow their
  // check boxes.
  RecoveryDialog rd(jobnet::BoxExtension{}, effects_);
  rd.show();
  EXPECT_EQ(rd.windowTitle(), QStringLiteral("リカバリジョブ"));
  auto* watch = ByText<QCheckBox>(rd, QStringLiteral("標準出力の監視(&O)："));
  auto* limit = ByText<QCheckBox>(rd, QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ(&K)："));
  ASSERT_NE(watch, nullptr);
  ASSERT_NE(limit, nullptr);
  auto* append = ByText<QRadioButton>(rd, QStringLiteral("追加(&W)"));
  auto* overwrite = ByText<QRadioButton>(rd, QStringLiteral("上書き(&U)"));
  ASSERT_NE(append, nullptr);
  EXPECT_TRUE(overwrite->isChecked()) << "a new recovery job overwrites";
  QList<QPushButton*> browse;
  for (QPushButton* b : BrowseButtons(rd)) browse.push_back(b);
  // Four browse buttons in tree order, the output file's being the last, which the two checks of
  // browse.back() rely on.
  ASSERT_EQ(browse.size(), 4);
  EXPECT_FALSE(append->isEnabled());
  EXPECT_FALSE(browse.back()->isEnabled()) << "the output file's chooser";
  watch->click();
  EXPECT_TRUE(append->isEnabled());
  EXPECT_TRUE(browse.back()->isEnabled());
  QToolButton* recoveryUp = UpDownButton(rd, 0, "up");
  ASSERT_NE(recoveryUp, nullptr);
  EXPECT_FALSE(recoveryUp->parentWidget()->isEnabled());
  limit->click();
  EXPECT_TRUE(recoveryUp->parentWidget()->isEnabled());
  // From nothing, 61 steps of a minute come to 1:01, so the carry into the hours works in this
  // dialog too.
  for (int i = 0; i < 61; ++i) recoveryUp->click();
  gt::SaveScreenshot(&rd, "dialog_recovery_groups");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&rd).join(" | ").toStdString(), "")
      << "dialog_recovery_groups: labels showing their key";
  EXPECT_EQ(rd.runFields().Read().hours, "1");
  EXPECT_EQ(rd.runFields().Read().minutes, "1");
}

// The branch's decimal and hexadecimal radios convert the end codes typed,
// both ways, and refuse a code that has no form in the other base.
TEST_F(WindowTest, TheJobFieldNamesAnEmptyBoxAndTheOutputGroupFollowsItsCheck) {
  jobnet::BoxRecord r;
  r.outFlags = jobnet::kOutOverwrite;  // not watched
  JobBoxDialog d(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
  d.show();
  auto* watch = ByText<QCheckBox>(d, QStringLiteral("標準出力の監視(&O)："));
  ASSERT_NE(watch, nullptr);
  QPushButton* browse = nullptr;
  // Each match replaces the one before, so the last button in the group that holds the check box
  // is kept.
  for (QPushButton* b : watch->parentWidget()->findChildren<QPushButton*>()) browse = b;
  ASSERT_NE(browse, nullptr);
  EXPECT_FALSE(browse->isEnabled()) << "the output file's 参照 with the watch off";
  watch->setChecked(true);
  EXPECT_TRUE(browse->isEnabled());
  watch->setChecked(false);
  EXPECT_FALSE(browse->isEnabled());
  // Leaving the job field fills an empty business name.
  auto* execLabel = ByText<QLabel>(d, QStringLiteral("ｼﾞｮﾌﾞ名(&J)："));
  ASSERT_NE(execLabel, nullptr);
  ASSERT_NE(execLabel->buddy(), nullptr);
  // The label's buddy is a container here and not the field itself, so the line edit is looked for
  // inside it.
  auto* exec = execLabel->buddy()->findChild<QLineEdit*>();
  ASSERT_NE(exec, nullptr);
  exec->setText(QStringLiteral("/opt/batch/nightly.sh"));
  // Stands for the user leaving the field; setText alone does not raise the signal that fills the
  // empty business name.
  emit exec->editingFinished();
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_EQ(d.form().name, "nightly");
}

// The range 10 to 5 runs backwards, so OK asks 670. With No the job dialog stays open, the answer
// then closes it as cancelled, and the window has to report in its status pane that storing was
// given up.
TEST_F(WindowTest, AReversedRangeDeclinedSaysTheStoreStopped) {
  auto w = Make();
  effects_.answer_message = [](const NumberedMessage& m) { return m.number == 670 ? Answer::No : Answer::Ok; };
  bool refused = false;
  effects_.answer_dialog = [&refused](QDialog& d) {
    auto* job = dynamic_cast<JobBoxDialog*>(&d);
    if (!job) return static_cast<int>(QDialog::Rejected);
    JobBoxForm f = job->form();
    f.exec = "/opt/batch/run.sh";
    f.endRule = true;
    f.decimal = true;
    f.low = "10";
    f.high = "5";
    job->Fill(f);
    job->accept();  // 670 declined: the dialog stays
    // Read while the dialog is still alive, since it is gone once CreateBoxAt returns.
    refused = job->result() != QDialog::Accepted;
    return static_cast<int>(QDialog::Rejected);
  };
  w->CreateBoxAt({0, 0});
  EXPECT_TRUE(refused);
  EXPECT_TRUE(effects_.Shown(670));
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("保存を中止しました。"));
}

// Each row carries more than one mistake where it can, and the number shown tells which is checked
// first: the search text (73), the file (74), the end code (65) and last the length of the built
// command (75).
TEST_F(WindowTest, TheSearchDialogsChecksAnswerInItsOrder) {
  struct Case {
    const char* what;
    std::string text, file;
    const char* low;  // decimal; "x" is no number
    int message;
  };
  // 201 characters. With 64 of search text this makes 265 before any option is added, more than
  // the 255 a box keeps.
  const std::string longFile = "/" + std::string(200, 'f');
  const Case kCases[] = {
      {"no search text before a bad end code", "", "/var/log/a.log", "x", 73},
      {"no file before a bad end code", "error", "", "x", 74},
      {"a bad end code before too long a text", std::string(64, 't'), longFile, "x", 65},
      {"too long a text", std::string(64, 't'), longFile, "1", 75},
      {"stored", "error", "/var/log/a.log", "1", 0},
  };
  for (const Case& c : kCases) {
    effects_.messages.clear();
    jobnet::BoxRecord r;
    r.exec = "FIND";
    // Turns the end-code rule on with a decimal base, so that the low code is read and the x in it
    // can be refused.
    r.endcond = 1;
    r.codeRadix = 1;
    JobBoxDialog d(r, effects_, QStringLiteral("文字列検索"), nullptr, true);
    FindForm f;
    f.text = c.text;
    f.file = c.file;
    f.notMatching = f.count = f.lineNumbers = f.ignoreCase = true;
    d.FillFind(f);
    JobBoxForm jf = d.form();
    jf.low = c.low;
    d.Fill(jf);
    d.accept();
    EXPECT_EQ(effects_.LastNumber(), c.message) << c.what;
    EXPECT_EQ(d.result() == QDialog::Accepted, c.message == 0) << c.what;
  }
  // The search has no icon to choose.
  jobnet::BoxRecord r;
  r.exec = "FIND";
  JobBoxDialog d(r, effects_, QStringLiteral("文字列検索"), nullptr, true);
  d.show();
  for (QLabel* l : d.findChildren<QLabel*>()) {
    EXPECT_FALSE(l->text() == QStringLiteral("ｱｲｺﾝ(&I)：") && l->isVisible());
  }
}

// Every dialog here has a bad time limit from the start, so 68 can appear only when nothing ahead
// of it is refused. An empty exec shows that a refused OK wrote nothing into the record.
TEST_F(WindowTest, TheAlertAndMailChecksComeBeforeTheTimeLimit) {
  const auto badTime = [](QDialog& d) {
    auto* run = d.findChild<JobRunFields*>();
    JobRunForm f = run->Read();
    f.timeLimit = true;
    f.hours = "1001";
    run->Fill(f);
  };
  jobnet::BoxRecord alertBox;
  AlertDialog alert(&alertBox, nullptr, effects_);
  badTime(alert);
  alert.accept();
  EXPECT_EQ(effects_.LastNumber(), 92) << "the message before the time limit";
  EXPECT_TRUE(alertBox.exec.empty()) << "nothing stored";
  EXPECT_NE(ByText<QCheckBox>(alert, QStringLiteral("標準出力の監視(&D)：")), nullptr);
  EXPECT_NE(ByText<QRadioButton>(alert, QStringLiteral("追加(&A)")), nullptr);
  AlertForm af = alert.form();
  af.message = "failed";
  alert.Fill(af);
  alert.accept();
  EXPECT_EQ(effects_.LastNumber(), 68);
  EXPECT_TRUE(alertBox.exec.empty()) << "nothing stored while the time limit is refused";

  struct Case {
    const char* what;
    MailForm form;
    int message;
    // Null or an empty text means the focus is not checked for the row, since an empty field could
    // not be told from others by its text.
    const char* focused;  // the field's text, to find it
  };
  // Starts from a mail that passes all checks and applies one change, so each row has a single
  // mistake besides the time limit.
  auto mail = [](auto change) {
    MailForm f;
    f.to = "ops@example.org";
    f.from = "tavo@example.org";
    f.subject = "net";
    f.body = "failed";
    change(f);
    return f;
  };
  const Case kCases[] = {
      {"no To", mail([](MailForm& f) { f.to.clear(); }), 87, ""},
      {"no From", mail([](MailForm& f) { f.from.clear(); }), 88, ""},
      {"a body with a slash first", mail([](MailForm& f) { f.body = "/x"; }), 89, "/x"},
      {"a blank in Cc", mail([](MailForm& f) { f.cc = "a b"; }), 90, "a b"},
      {"a blank in From", mail([](MailForm& f) { f.from = "c d"; }), 90, "c d"},
      {"then the time limit", mail([](MailForm&) {}), 68, nullptr},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord box;
    MailDialog d(&box, nullptr, effects_);
    d.show();
    // Keyboard focus is given just inside the active window, so without this focusWidget could not
    // tell which field the refusal led to.
    QApplication::setActiveWindow(&d);
    badTime(d);
    d.Fill(c.form);
    d.accept();
    EXPECT_EQ(effects_.LastNumber(), c.message) << c.what;
    EXPECT_TRUE(box.exec.empty()) << c.what;
    if (c.focused && *c.focused) {
      auto* focus = qobject_cast<QLineEdit*>(QApplication::focusWidget());
      ASSERT_NE(focus, nullptr) << c.what;
      EXPECT_EQ(focus->text(), QString::fromUtf8(c.focused)) << c.what;
    }
  }
}

TEST_F(WindowTest, TheRecoveryParametersTakeABrowsedFileOnTheRightButton) {
  AnswerFiles([](int, std::string* path) {
    *path = "/srv/in/x.txt";
    return true;
  });
  jobnet::BoxExtension e;
  e.rec_exec = "/opt/batch/fix.sh";
  e.rec_para = "abc def";
  RecoveryDialog rd(e, effects_);
  Arm(rd);
  rd.show();
  auto* para = rd.findChild<QLineEdit*>(QStringLiteral("parameters"));
  ASSERT_NE(para, nullptr);
  QApplication::setActiveWindow(&rd);
  para->setFocus();
  ASSERT_TRUE(para->hasFocus());
  para->setCursorPosition(4);
  // Raises the right button's request directly and needs no mouse event. The cursor stands at 4,
  // before the d, so the chosen path goes in between "abc " and "def".
  emit para->customContextMenuRequested(QPoint(2, 2));
  EXPECT_EQ(para->text(), QStringLiteral("abc /srv/in/x.txtdef"));
  rd.accept();
  ASSERT_EQ(rd.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_EQ(rd.extension().rec_para, "abc /srv/in/x.txtdef");
}

// Follows two end codes through the base switch: 000000ff becomes 255 and back again, and the
// hexadecimal form always returns as eight small digits, so 7FFFFFFF comes back as 7fffffff.
TEST_F(WindowTest, TheBranchDialogsBaseSwitchConvertsTheEndCodes) {
  jobnet::BoxRecord branch;
  branch.kind = jobnet::kKindBranch | jobnet::kKindBranchCode;
  branch.name = "rc";
  branch.norvForm = 2;
  branch.norvLow = "000000ff";
  branch.norvHigh = "7FFFFFFF";
  BranchBoxDialog d(branch, effects_);
  d.show();
  QLineEdit* low = EditShowing(d, QStringLiteral("000000ff"));
  QLineEdit* high = EditShowing(d, QStringLiteral("7FFFFFFF"));
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  auto* decimal = ByText<QRadioButton>(d, QStringLiteral("10進入力(&E)"));
  auto* hex = ByText<QRadioButton>(d, QStringLiteral("16進入力(&H)"));
  decimal->click();
  EXPECT_EQ(low->text(), QStringLiteral("255"));
  EXPECT_EQ(high->text(), QStringLiteral("2147483647"));
  EXPECT_TRUE(decimal->isChecked());
  gt::SaveScreenshot(&d, "dialog_branch_decimal");
  hex->click();
  EXPECT_EQ(low->text(), QStringLiteral("000000ff"));
  EXPECT_EQ(high->text(), QStringLiteral("7fffffff"));
  // Above 7FFFFFFF: 65, the hexadecimal base and both texts kept.
  high->setText(QStringLiteral("80000000"));
  effects_.Clear();
  decimal->click();
  EXPECT_EQ(effects_.numbers(), std::vector<int>{65});
  EXPECT_TRUE(hex->isChecked());
  EXPECT_EQ(low->text(), QStringLiteral("000000ff"));
  EXPECT_EQ(high->text(), QStringLiteral("80000000"));
  // Stored in the base shown.
  high->setText(QStringLiteral("100"));
  decimal->click();
  EXPECT_EQ(high->text(), QStringLiteral("256"));
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted) << effects_.LastNumber();
  EXPECT_EQ(d.record().codeRadix, 1);
  EXPECT_EQ(d.record().norvLow, "255");
  EXPECT_EQ(d.record().norvHigh, "256");
}

// The small dialogs' captions and texts, and the settings dialog's
// groups with the note that the menu follows at the next start.
TEST_F(WindowTest, TheSmallDialogsShowTheirCaptionsAndGroups) {
  SettingsDialog sd(SettingsForm{});
  sd.show();
  std::vector<QString> groups;
  for (QGroupBox* g : sd.findChildren<QGroupBox*>()) groups.push_back(g->title());
  EXPECT_EQ(groups, (std::vector<QString>{QStringLiteral("ﾕｰｻﾞｲﾝﾀﾌｪｰｽ"), QStringLiteral("ﾄﾞﾗｯｸﾞ&&ﾄﾞﾛｯﾌﾟ操作"),
                                          QStringLiteral("ﾒﾆｭｰ表示")}));
  QGroupBox* menu = sd.findChildren<QGroupBox*>().back();
  EXPECT_NE(ByText<QLabel>(*menu, QStringLiteral("※TavoDesign再起動後に反映※")), nullptr);
  EXPECT_NE(ByText<QCheckBox>(*menu, QStringLiteral("ARCserve連携ﾒﾆｭｰ表示(&A)")), nullptr);
  QGroupBox* ui = sd.findChildren<QGroupBox*>().front();
  EXPECT_NE(ByText<QCheckBox>(*ui, QStringLiteral("ﾂｰﾙﾊﾞｰ表示(&T)")), nullptr);
  // The buttons from left to right: OK, ｷｬﾝｾﾙ, 既定値; OK is the default.
  QPushButton* ok = ByText<QPushButton>(sd, QStringLiteral("OK"));
  QPushButton* cancel = ByText<QPushButton>(sd, QStringLiteral("ｷｬﾝｾﾙ"));
  QPushButton* reset = ByText<QPushButton>(sd, QStringLiteral("既定値"));
  ASSERT_TRUE(ok && cancel && reset);
  // A button's own position counts from its parent, so all three are mapped to the dialog before
  // they are compared from left to right.
  EXPECT_LT(ok->mapTo(&sd, QPoint()).x(), cancel->mapTo(&sd, QPoint()).x());
  EXPECT_LT(cancel->mapTo(&sd, QPoint()).x(), reset->mapTo(&sd, QPoint()).x());
  EXPECT_TRUE(ok->isDefault());
  gt::SaveScreenshot(&sd, "dialog_settings_groups");
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&sd).join(" | ").toStdString(), "")
      << "dialog_settings_groups: labels showing their key";
  // The hidden extended mode keeps its value; "既定値" sets it.
  SettingsForm off;
  off.extended = false;
  off.backupMenu = false;
  SettingsDialog keep(off);
  keep.accept();
  EXPECT_FALSE(keep.form().extended);
  SettingsDialog defaults(off);
  defaults.Defaults();
  defaults.accept();
  EXPECT_TRUE(defaults.form().extended);
  EXPECT_TRUE(defaults.form().backupMenu);

  ZoomForm layoutZoom;
  ZoomDialog lz(layoutZoom, effects_);
  EXPECT_EQ(lz.windowTitle(), QStringLiteral("レイアウト画面倍率設定"));
  EXPECT_NE(ByText<QLabel>(lz, QStringLiteral("ﾚｲｱｳﾄ倍率設定(&S)")), nullptr);
  ZoomForm printZoom;
  printZoom.print = true;
  ZoomDialog pz(printZoom, effects_);
  EXPECT_EQ(pz.windowTitle(), QStringLiteral("印刷倍率設定"));
  EXPECT_NE(ByText<QLabel>(pz, QStringLiteral("印刷倍率設定(&S)")), nullptr);
  EnvironmentDialog ed(EnvironmentForm{}, effects_);
  EXPECT_EQ(ed.windowTitle(), QStringLiteral("ジョブネットワーク環境定義"));
  struct EventTitle {
    std::uint32_t kind;
    QString title;
  };
  for (const EventTitle& c : {EventTitle{jobnet::kKindEventReceive, QStringLiteral("イベント受信")},
                              EventTitle{jobnet::kKindEventSend, QStringLiteral("イベント送信")}}) {
    jobnet::BoxRecord box;
    box.kind = c.kind;
    EventBoxDialog eventDialog(box, effects_);
    EXPECT_EQ(eventDialog.windowTitle(), c.title);
    // The seven abnormal-end actions, the mail and the alert job last.
    QComboBox* actions = nullptr;
    for (QComboBox* b : eventDialog.findChildren<QComboBox*>())
      if (b->findText(QStringLiteral("継続")) == 0) actions = b;
    ASSERT_NE(actions, nullptr);
    ASSERT_EQ(actions->count(), 7);
    EXPECT_EQ(actions->itemText(5), QStringLiteral("ﾒｰﾙを送信"));
    EXPECT_EQ(actions->itemText(6), QStringLiteral("ｱﾗｰﾄを送信"));
  }
}

// A variable or value typed with WAVE DASH is refused naming it and kept
// out of the list; the full-width tilde is taken as it is.
TEST_F(WindowTest, TheEnvironmentDialogRefusesAnEntryWithoutAFaithfulForm) {
  struct Case {
    const char* name;
    const char* value;
    const char* refused;  // the field named, or null
  };
  // Two characters without a faithful form, one in the value and one in the name, and the
  // full-width tilde, which is taken.
  const Case cases[] = {
      {"MODE", "a\u301Cb", "値"},
      {"MODE\u2212X", "night", "変数"},
      {"MODE", "a\uFF5Eb", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EnvironmentDialog ed(EnvironmentForm{}, effects_);
    ed.show();
    const QList<QLineEdit*> edits = ed.findChildren<QLineEdit*>();
    ASSERT_EQ(edits.size(), 2);
    // The dialog has two line edits, the variable first and the value second, and the refusal has
    // to quote the text of the one at fault.
    edits[0]->setText(QString::fromUtf8(c.name));
    edits[1]->setText(QString::fromUtf8(c.value));
    effects_.Clear();
    ByText<QPushButton>(ed, QStringLiteral("更新"))->click();
    if (c.refused) {
      ASSERT_EQ(effects_.messages.size(), 1u);
      EXPECT_EQ(effects_.messages[0].text, std::string(c.refused) + "に使用できない文字が含まれています。\n" +
                                               (std::string(c.refused) == "値" ? c.value : c.name));
      EXPECT_TRUE(ed.form().entries.empty());
    } else {
      EXPECT_TRUE(effects_.messages.empty());
      // The literal is split because b is a hex digit and would otherwise be read as part of the
      // escape before it.
      EXPECT_EQ(ed.form().entries, std::vector<std::string>{"MODE = a\x81\x60"
                                                            "b"});
    }
  }
}

// The environment dialog: 更新 takes Enter; deleting an entry shows the
// one selected after it (the new last one after the last); both small
// dialogs say ｷｬﾝｾﾙ.
TEST_F(WindowTest, TheEnvironmentDialogShowsTheEntryLeftSelected) {
  EnvironmentForm ef;
  ef.entries = {"PATH = /bin", "MODE = night", "LANG = C"};
  EnvironmentDialog ed(ef, effects_);
  ed.show();
  QPushButton* update = ByText<QPushButton>(ed, QStringLiteral("更新"));
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->isDefault());
  auto* list = ed.findChild<QListWidget*>();
  ASSERT_NE(list, nullptr);
  auto fields = [&] {
    std::vector<QString> t;
    for (QLineEdit* e : ed.findChildren<QLineEdit*>()) t.push_back(e->text());
    return t;
  };
  struct Step {
    int select;
    std::vector<QString> shown;
    int left;
  };
  // Each step works on what the one before left. Deleting MODE brings LANG up to row 1; deleting
  // LANG leaves PATH as the last; deleting PATH empties list and fields.
  const Step kSteps[] = {
      {1, {QStringLiteral("LANG"), QStringLiteral("C")}, 2},     // the next entry moves up into its place
      {1, {QStringLiteral("PATH"), QStringLiteral("/bin")}, 1},  // the last: the new last one
      {0, {QString(), QString()}, 0},                            // the only one: nothing
  };
  for (const Step& s : kSteps) {
    list->setCurrentRow(s.select);
    ByText<QPushButton>(ed, QStringLiteral("削除"))->click();
    EXPECT_EQ(list->count(), s.left);
    EXPECT_EQ(fields(), s.shown) << s.left;
  }
  QPushButton* cancel = ByText<QPushButton>(ed, QStringLiteral("ｷｬﾝｾﾙ"));
  EXPECT_NE(cancel, nullptr);
  ZoomForm zf;
  ZoomDialog zd(zf, effects_);
  EXPECT_NE(ByText<QPushButton>(zd, QStringLiteral("ｷｬﾝｾﾙ")), nullptr);
}

// Before the first refresh (a status bar hidden from the start) the panes
// hold their layout texts.
TEST_F(WindowTest, StatusPanesStartWithTheirLayoutTexts) {
  DesignerSettings s;
  // A hidden status bar is not refreshed, so the panes still show their first texts: 000 boxes
  // here, where a refreshed empty net shows a 0 padded with blanks.
  s.statusBar = false;
  auto w = Make(s);
  struct Case {
    int id;
    const char* text;
  };
  const Case kCases[] = {
      {1410, "ﾚﾃﾞｨ"}, {1420, "Rev 0000"}, {1430, " 000個"}, {1440, " 作成完"}, {1450, " 0000年00月00日 00:00 "},
  };
  for (const Case& c : kCases) EXPECT_EQ(w->PaneText(c.id), QString::fromUtf8(c.text)) << c.id;
}

// Messages are captioned "TAVO メッセージ" and, while MessageStatus is on,
// echoed without their line breaks in the first status pane, also those a
// dialog raises; a new or empty net is never shown as complete.
TEST_F(WindowTest, MessagesAreEchoedInTheStatusPaneAndAnEmptyNetIsNotComplete) {
  DesignerSettings quiet;
  quiet.messageStatus = false;
  {
    // Never shown and given no INI path; the state pane must already call the empty net
    // unfinished.
    DesignerWindow hidden(DesignerSettings{}, std::string(), FileOptions{}, effects_);
    EXPECT_EQ(hidden.PaneText(1440), QStringLiteral("作成中 ")) << "before the window is shown";
  }
  auto w = Make();
  EXPECT_EQ(w->PaneText(1440), QStringLiteral("作成中 "));
  EXPECT_EQ(w->PaneText(1430), QStringLiteral("  0個"));
  int attempts = 0;
  effects_.answer_dialog = [&attempts](QDialog& d) {
    if (auto* job = dynamic_cast<JobBoxDialog*>(&d)) {
      JobBoxForm f = job->form();
      f.name = "one";
      // The first try leaves the program empty and provokes message 60; the same dialog is then
      // filled properly and accepted, so one box is made and one message echoed. attempts is
      // counted outside so that the provocation happens once, until it is set back to 0.
      f.exec = attempts++ == 0 ? "" : "/bin/true";
      job->Fill(f);
      job->accept();
      if (job->result() != QDialog::Accepted) {
        f.exec = "/bin/true";
        job->Fill(f);
        job->accept();
      }
    }
    return d.result();
  };
  w->CreateBoxAt({0, 0});
  ASSERT_TRUE(effects_.Shown(60));
  EXPECT_EQ(effects_.messages.front().caption, std::string("TAVO メッセージ"));
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ジョブ名が指定されていません。<B060>"))
      << "a dialog's message in the status pane";
  EXPECT_EQ(w->PaneText(1440), QStringLiteral("作成完 ")) << "one named job is a complete net";
  // This message has line breaks, so it shows that the echo joins its lines, which a one-line
  // message could not.
  EXPECT_EQ(
      EchoTextOf(DesignerMessage(52)),
      QStringLiteral(
          "ジョブネットワークの行数または列数が大き過ぎます。一部読み込めなかったジョブボックスがあります。<B052>"));
  // The changes are not kept (601 answered No): a new, empty net. The
  // question stands in the pane while it is asked.
  QString paneWhileAsked;
  effects_.answer_message = [&](const NumberedMessage& m) {
    // Read from inside the question, because by the time the command is done the pane holds
    // something else.
    if (m.number == 601) paneWhileAsked = w->PaneText(1410);
    return m.number == 601 ? Answer::No : Answer::Ok;
  };
  w->Run(kCmdNew);
  ASSERT_TRUE(effects_.Shown(601));
  EXPECT_TRUE(paneWhileAsked.endsWith(QStringLiteral("<B601>"))) << paneWhileAsked.toStdString();
  EXPECT_EQ(w->PaneText(1430), QStringLiteral("  0個"));
  EXPECT_EQ(w->PaneText(1440), QStringLiteral("作成中 "));
  w.reset();
  // MessageStatus off: the pane keeps its text.
  auto q = Make(quiet);
  effects_.Clear();
  // Starts the provocation over, so the quiet window meets the same message 60 and the one
  // difference is the setting.
  attempts = 0;
  q->CreateBoxAt({0, 0});
  ASSERT_TRUE(effects_.Shown(60));
  EXPECT_NE(q->PaneText(1410), QStringLiteral("ジョブ名が指定されていません。<B060>"));
}

// A net with boxes beyond the grid opens with warning 52 and the boxes
// that fit.
TEST_F(WindowTest, ANetWiderThanTheGridOpensWhatFitsWithWarning52) {
  // A document allowed 30 rows can hold a box in row 25. The window's own grid is lower, so
  // opening that file drops the box and keeps the one at the corner.
  jobnet::JobNetLimits tall;
  tall.rows = 30;
  JobNetDocument wide(tall);
  jobnet::BoxRecord a;
  a.name = "near";
  a.exec = "near.sh";
  jobnet::BoxRecord b = jobnet::CopyRecord(a);
  b.name = "far";
  ASSERT_EQ(wide.CreateBox({0, 0}, std::move(a)), 0);
  ASSERT_EQ(wide.CreateBox({25, 1}, std::move(b)), 0);
  // The saving code talks to its surroundings through this interface. Here messages go nowhere,
  // questions get Yes and no path is chosen, which is enough because the path is given.
  struct Quiet : FileDriverHost {
    void Message(int) override {}
    bool Ask(int) override { return true; }
    void Status(int) override {}
    bool ChooseOpenPath(int, std::string*) override { return false; }
    bool ChooseSavePath(int, const std::string&, const std::string&, std::string*) override { return false; }
  } host;
  std::string path = dir_ + "/wide.jnt";
  ASSERT_EQ(SaveJobNetFile(wide, host, &path, kSaveJobNet, FileOptions{}), 1);
  auto w = Make();
  openPath_ = path;
  w->Run(kCmdOpen);
  EXPECT_EQ(effects_.numbers(), std::vector<int>{52});
  EXPECT_EQ(w->document().model().boxCount(), 1);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ジョブネットファイルを読み込みました"));
  QApplication::processEvents();
  gt::SaveScreenshot(w.get(), "designer_wide_net_opened");
}

// An icon file that is there but holds no image of the icon size: the
// job dialog's OK tells it (85) and the box is stored without an image.
TEST_F(WindowTest, AnIconFileWithoutAUsableImageIsToldOnOk) {
  // An icon directory of one 48 by 48 entry.
  std::string file("\0\0\1\0\1\0", 6);
  file += std::string("\x30\x30\x10\x00\x01\x00\x04\x00", 8);
  // The entry's size and offset: a 40-byte image that starts after the 6-byte header and one
  // 16-byte entry. The entry names 48 by 48, so no image of the icon size is offered.
  const std::uint32_t size = 40, offset = 22;
  for (std::uint32_t v : {size, offset}) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  file += std::string(40, '\0');
  const std::string ico = dir_ + "/big.ico";
  std::ofstream(ico, std::ios::binary) << file;
  // Just a file that exists and holds no usable image counts as unreadable. A missing file, or a
  // program that carries no icons, falls back to the default icon and raises no message.
  EXPECT_FALSE(IconSourceReadable(ico, "", 0));
  EXPECT_TRUE(IconSourceReadable(dir_ + "/missing.ico", "", 0)) << "no such file: the default icon, no message";
  EXPECT_TRUE(IconSourceReadable("", "/bin/true", 0)) << "not a Windows program: the default icon";
  jobnet::BoxRecord r;
  r.name = "icon";
  r.exec = "/bin/true";
  r.iconfilename = ico;
  JobBoxDialog d(r, effects_, QStringLiteral("ジョブ詳細情報設定"));
  d.accept();
  // Message 85 informs and does not refuse: the dialog is accepted, and the record keeps the icon
  // file's name.
  ASSERT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(effects_.numbers(), std::vector<int>{85});
  EXPECT_EQ(effects_.messages.back().text, std::string("アイコンファイル情報の取得に失敗しました。<B085>"));
  EXPECT_EQ(d.record().iconfilename, ico);
}

// The choice of dialog is a plain function of the record and its context, so no window is needed.
// Event, branch and connector bits decide before the program name does; the name is compared
// without regard to case.
TEST(BoxDialogForTest, EachBoxGetsItsDialog) {
  struct Case {
    std::uint32_t kind;
    const char* exec;
    int currentKind;
    bool backup;
    int dialog;
  };
  const Case kCases[] = {
      {jobnet::kKindEventSend, "x", 0, true, 133},
      {jobnet::kKindEventReceive, "x", 0, true, 132},
      {jobnet::kKindBranch, "", 0, true, 136},
      {0, "find", 0, true, 138},
      {jobnet::kKindFrom, "1", 0, true, 143},
      {jobnet::kKindTo, "1", 0, true, 143},
      {0, "TVMAILER", 0, true, 10009},
      {0, "tvalert", 0, true, 10008},
      {0, "tvsvcctl2", 0, true, 30733},
      {0, "cabatch", 0, true, 3005},
      {0, "ca_backup", 0, true, 3016},
      {0, "ca_backup", 0, false, 131},
      {0, "run.sh", 7, true, 10009},
      {0, "run.sh", 0, true, 131},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r;
    r.kind = c.kind;
    r.exec = c.exec;
    BoxDialogContext ctx;
    ctx.currentKind = c.currentKind;
    ctx.backupMenu = c.backup;
    EXPECT_EQ(BoxDialogFor(r, ctx), c.dialog) << c.exec << " " << c.kind;
  }
}

}  // namespace
}  // namespace designer

namespace designer {
namespace {

// Keys on the box-kind list: Up and Down step through the kinds and stop
// at either end; Left, Right, Home, End, PageUp, PageDown and the
// Shift+arrow keys change nothing.
TEST_F(WindowTest, KindListKeysStepAndStopAtTheEnds) {
  struct Case {
    const char* what;
    int before;
    int key;
    Qt::KeyboardModifiers modifiers;
    int after;
  };
  // Only plain Up and Down move the list. Home, End and the page keys matter because a QComboBox
  // would by itself jump on them; the list has to swallow these, the side arrows and the shifted
  // keys.
  const Case kCases[] = {
      {"Down", kChoiceJob, Qt::Key_Down, Qt::NoModifier, kChoiceSend},
      {"Up", kChoiceSend, Qt::Key_Up, Qt::NoModifier, kChoiceJob},
      {"Up on the first", kChoiceJob, Qt::Key_Up, Qt::NoModifier, kChoiceJob},
      {"Down on the last", kChoiceService, Qt::Key_Down, Qt::NoModifier, kChoiceService},
      {"Left", kChoiceSend, Qt::Key_Left, Qt::NoModifier, kChoiceSend},
      {"Right", kChoiceSend, Qt::Key_Right, Qt::NoModifier, kChoiceSend},
      {"Shift+Up", kChoiceSend, Qt::Key_Up, Qt::ShiftModifier, kChoiceSend},
      {"Shift+Down", kChoiceSend, Qt::Key_Down, Qt::ShiftModifier, kChoiceSend},
      {"Shift+Left", kChoiceSend, Qt::Key_Left, Qt::ShiftModifier, kChoiceSend},
      {"Home", kChoiceSend, Qt::Key_Home, Qt::NoModifier, kChoiceSend},
      {"End", kChoiceSend, Qt::Key_End, Qt::NoModifier, kChoiceSend},
      {"PageUp", kChoiceSend, Qt::Key_PageUp, Qt::NoModifier, kChoiceSend},
      {"PageDown", kChoiceSend, Qt::Key_PageDown, Qt::NoModifier, kChoiceSend},
  };
  DesignerSettings s;
  s.backupMenu = false;
  auto w = Make(s);
  auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
  ASSERT_NE(kinds, nullptr);
  ASSERT_EQ(kinds->count(), kChoiceService + 1) << "without the backup kinds";
  for (const Case& c : kCases) {
    // Puts the list on the row's starting entry, so no row depends on where the one before it
    // ended.
    kinds->setCurrentIndex(c.before);
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
    // The key goes straight to the list, whatever has the focus. Entry and current kind are then
    // both checked, because the window has to follow the list as well.
    QApplication::sendEvent(kinds, &press);
    EXPECT_EQ(kinds->currentIndex(), c.after) << c.what;
    EXPECT_EQ(w->currentKind(), c.after) << c.what;
  }
}

}  // namespace
}  // namespace designer
