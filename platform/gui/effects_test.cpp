// The effects seam: the recording fake answers as told and keeps what was
// asked; the checked program start refuses what the installation does not
// own and waits for what it started, so no zombie stays; the page printer
// draws the core's pages and hears a cancel between them.
#include "platform/gui/effects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPdfWriter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/gui/page_printer.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/process/program_check.h"

namespace platform::gui {
namespace {

TEST(Effects, TheRecordingFakeAnswersAsToldAndKeepsWhatWasAsked) {
  testing::App();
  testing::RecordingEffects fake;
  QDialog d;
  d.setWindowTitle("dlg");
  EXPECT_EQ(fake.RunDialog(d), QDialog::Rejected);
  fake.answer_dialog = [](QDialog&) { return QDialog::Accepted; };
  EXPECT_EQ(fake.RunDialog(d), QDialog::Accepted);
  EXPECT_EQ(fake.dialogs, (std::vector<QString>{"dlg", "dlg"}));
  const StringTable t("cap", "<L%03d>", {{5, "x<L%03d>"}});
  EXPECT_TRUE(fake.Confirm(nullptr, t.Message(5, MessageKind::Warning)));
  EXPECT_FALSE(fake.Confirm(nullptr, t.Message(5, MessageKind::Question)));
  EXPECT_FALSE(fake.Confirm(nullptr, t.Message(5, MessageKind::Question, Buttons::YesNo)));
  fake.answer_message = [](const NumberedMessage&) { return Answer::Yes; };
  EXPECT_TRUE(fake.Confirm(nullptr, t.Message(5, MessageKind::Question, Buttons::YesNo)));
  EXPECT_EQ(fake.numbers(), (std::vector<int>{5, 5, 5, 5}));
  std::int64_t pid = 0;
  EXPECT_EQ(fake.StartProgram({"/opt/x", {"-a"}}, &pid), 0u);
  EXPECT_TRUE(fake.StopProgram(pid));
  EXPECT_FALSE(fake.StopProgram(pid)) << "stopped already";
  fake.OpenHelp({"/x/TAVO.CHM", 11000});
  EXPECT_EQ(HelpUrl(fake.help_pages.at(0)), "file:///x/TAVO.CHM#11000");
}

// The desktop's box shows the message as described, its default button the
// one the message names: the one Enter presses.
TEST(Effects, TheDesktopsBoxShowsTheMessageWithItsDefaultButton) {
  testing::App();
  struct Case {
    Buttons buttons;
    Answer default_button;
  } cases[] = {
      {Buttons::YesNo, Answer::No},           {Buttons::YesNo, Answer::Yes}, {Buttons::OkCancel, Answer::Cancel},
      {Buttons::YesNoCancel, Answer::Cancel}, {Buttons::Ok, Answer::Ok},
  };
  DesktopEffects desktop;
  for (const Case& c : cases) {
    NumberedMessage m = PlainMessage("確認", "続けますか？", MessageKind::Question, c.buttons);
    m.default_button = c.default_button;
    QString title, text;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      timer.stop();
      title = box->windowTitle();
      text = box->text();
      // What Enter would press.
      if (box->defaultButton() != nullptr) box->defaultButton()->click();
      else box->reject();
    });
    timer.start(10);
    const Answer a = desktop.ShowMessage(nullptr, m);
    EXPECT_EQ(a, c.default_button) << int(c.buttons);
    EXPECT_EQ(title, QString::fromUtf8("確認"));
    EXPECT_EQ(text, QString::fromUtf8("続けますか？"));
  }
}

// A line too wide for the box is broken after a "。" or "、" that keeps
// each part within it, never inside a word; a short line stays whole.
TEST(Effects, TheDesktopsBoxBreaksALongLineAtItsPunctuation) {
  testing::App();
  struct Case {
    const char* what;
    QString text;
    QString shown;
  } const cases[] = {
      {"a short line", QString::fromUtf8("続けますか？"), QString::fromUtf8("続けますか？")},
      {"two sentences wider than the box",
       QString::fromUtf8("初期表示メニューが登録されていません。初期表示メニューを登録してください。<M011>"),
       QString::fromUtf8("初期表示メニューが登録されていません。\n初期表示メニューを登録してください。<M011>")},
      {"no place to break", QString::fromUtf8("長").repeated(60), QString::fromUtf8("長").repeated(60)},
  };
  DesktopEffects desktop;
  for (const Case& c : cases) {
    QString text;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      timer.stop();
      text = box->text();
      box->reject();
    });
    timer.start(10);
    desktop.ShowMessage(nullptr, PlainMessage(QString::fromUtf8("確認"), c.text, MessageKind::Warning, Buttons::Ok));
    EXPECT_EQ(text, c.shown) << c.what;
  }
}

TEST(ProgramStart, OnlyTheInstallationsOwnProgramsAndEachIsWaitedFor) {
  testing::App();
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  ::chmod(folder.c_str(), 0755);
  const std::string program = folder + "/tvtool";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\nexit 3\n";
  }
  ::chmod(program.c_str(), 0755);
  const std::string writable = folder + "/tvopen";
  {
    std::ofstream f(writable);
    f << "#!/bin/sh\nexit 0\n";
  }
  ::chmod(writable.c_str(), 0777);
  struct Case {
    std::string program;
    DWORD result;
  };
  const Case kCases[] = {{"tvtool", 2}, {folder + "/missing", 2}, {writable, 5}, {program, 0}};
  for (const Case& c : kCases) EXPECT_EQ(platform::CheckInstalledProgram(c.program), c.result) << c.program;

  ProgramStarter starter;
  EXPECT_NE(starter.Start({"sh", {"-c", "true"}}), 0u) << "never from the search path";
  DWORD code = 99;
  std::int64_t pid = 0;
  ASSERT_EQ(starter.Start({program, {}, "", false, [&](DWORD c) { code = c; }}, &pid), 0u);
  ASSERT_TRUE(testing::Eventually([&] { return code != 99; }));
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(starter.Running().empty());
  // Waited for: no zombie is left.
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
  // A program the user named in the settings comes from the search path.
  bool ended = false;
  ASSERT_EQ(starter.Start({"sleep", {"30"}, "", true, [&](DWORD) { ended = true; }}, &pid), 0u);
  EXPECT_TRUE(starter.Stop(pid));
  EXPECT_FALSE(starter.Stop(pid + 100000)) << "only what it started";
  ASSERT_TRUE(testing::Eventually([&] { return ended; }));
}

TEST(PagePrinter, DrawsEveryPageAndStopsAtACancel) {
  testing::App();
  QTemporaryDir dir;
  std::vector<Page> pages(5);
  for (int i = 0; i < 5; ++i) pages[i].texts.push_back({0, 0, 0, "page " + std::to_string(i + 1)});
  PrintSetup setup{10, 10, 10, QFont("monospace", 9)};
  {
    QPdfWriter pdf(dir.filePath("all.pdf"));
    EXPECT_GT(MeasurePages(pdf, setup).lines, 20);
    PagePrinter p(&pdf, nullptr, setup);
    EXPECT_EQ(p.PrintAll(pages), PagePrinter::Outcome::kPrinted);
    EXPECT_EQ(p.printed(), 5);
  }
  // A long print: one page per turn of the event loop, so a cancel made
  // between two turns stops it there.
  std::vector<Page> many(200, pages[0]);
  QPdfWriter pdf(dir.filePath("cut.pdf"));
  PagePrinter p(&pdf, nullptr, setup);
  std::optional<PagePrinter::Outcome> outcome;
  p.Start(many, [&](PagePrinter::Outcome o) { outcome = o; });
  EXPECT_TRUE(p.running());
  for (int turns = 0; p.printed() < 2 && turns < 1000; ++turns) QCoreApplication::processEvents();
  p.Cancel();
  ASSERT_TRUE(testing::Eventually([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, PagePrinter::Outcome::kCancelled);
  EXPECT_LT(p.printed(), 200);
  EXPECT_FALSE(p.running());
}

}  // namespace
}  // namespace platform::gui
