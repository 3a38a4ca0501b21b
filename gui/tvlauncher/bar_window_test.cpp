// The launcher bar under the offscreen platform: geometry and hit tests,
// the place and on-top state kept per server, keys and double clicks that
// start the programs, the minimised title, the web client with the server
// choice, and screenshots of the bar and its dialogs.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTest>

#include <sys/stat.h>

#include <fstream>

#include "gui/tvlauncher/bar_window.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace launcher {
namespace {

void App() { platform::gui::testing::App(); }
QString ShotDir() { return platform::gui::testing::ScreenshotFolder(); }

// With a pitch of 70 the expected side margin is 23 and the icons are 32 wide, so they start at
// 23, 93, 163, 233 and 303 and the width is 280 + 46 + 32 = 358. Labels are centred under their
// icons: the third, 50 wide, starts at 163 + 16 - 25 = 154.
TEST(LauncherBarLayout, GeometryAndHits) {
  const BarLayout l = ComputeLayout(70, {40, 30, 50, 60, 20}, 12, 20);
  EXPECT_EQ(l.width, 4 * 70 + 2 * 23 + 32);
  EXPECT_EQ(l.height, 2 * 20 + 12 + 49);
  ASSERT_EQ(l.icons.size(), 5u);
  EXPECT_EQ(l.icons[2].x, 23 + 140);
  EXPECT_EQ(l.icons[2].y, 2);
  EXPECT_EQ(l.labels[2].x, 23 + 140 + 16 - 25);
  EXPECT_EQ(l.labels[2].y, 35);
  EXPECT_EQ(l.strip.h, 26);
  struct Case {
    int x, y, hit;
  };
  // (23,2) and (54,33) are the first and last pixels of icon 0, as the far edges 55 and 34 are
  // excluded. (154,40) lies left of icon 2 but on its wider label. (60,10) is in the gap before
  // icon 1 at 93, (5,10) in the margin, and the last point on the strip.
  const Case kCases[] = {{23, 2, 0},   {54, 33, 0}, {23 + 70 + 10, 10, 1},   {23 + 140 - 9, 40, 2},
                         {60, 10, -1}, {5, 10, -1}, {100, l.strip.y + 5, -1}};
  for (const Case& c : kCases) EXPECT_EQ(HitTest(l, c.x, c.y), c.hit) << c.x << "," << c.y;
  EXPECT_EQ(MoveSelection(0, -1, 5), 0);
  EXPECT_EQ(MoveSelection(4, 1, 5), 4);
  EXPECT_EQ(MoveSelection(2, 1, 5), 3);
}

// The product named in the server line depends on both generation and product form: form 2 gives
// one name at generation 7 and another at 2, form 0 a third text. The exit texts of the two menu
// variants differ by one space, and both spellings are pinned.
TEST(LauncherBarTexts, VersionServerTitleAndMenus) {
  StartupState s;
  s.server_version = "07.20";
  s.generation = 7;
  s.product_form = 2;
  EXPECT_EQ(ServerLine(s), "接続先: ORVEX/TAVO Ver07.20");
  s.generation = 2;
  EXPECT_EQ(ServerLine(s), "接続先: ORV/TAVO Ver07.20");
  s.product_form = 0;
  EXPECT_EQ(ServerLine(s), "接続先: TAVO/ジョブ運用管理 Ver07.20");
  EXPECT_EQ(VersionLine(true), "Version 07.20 (S)");
  EXPECT_EQ(TitleText(true, "SRV01"), "ORVEX/TAVO - SRV01");
  EXPECT_EQ(TitleText(false, "SRV01"), "ORVEX/TAVO");
  EXPECT_EQ(WebAddress("SRV01"), "http://SRV01/tavo_web");
  EXPECT_EQ(PopupMenu(3, true).back().text, "TAVOﾗｳﾝﾁｬの終了(&X)");
  EXPECT_EQ(PopupMenu(3, false).back().text, "TAVO ﾗｳﾝﾁｬの終了(&X)");
  // In a Qt menu the part after the tab is shown in the shortcut column.
  EXPECT_EQ(PopupMenu(1, false)[1].text, "TavoPlan のﾍﾙﾌﾟ(&H)\tf･2");
  EXPECT_EQ(PopupMenu(-1, false)[2].command, kContents);
}

// Each test gets a fresh state and recording effects. The window copies the state when it is
// built, so a test must change state before it calls Bar().
class BarTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    App();
    state.install_folder = state.client_folder = "/inst/";
    state.given_server = state.current_server = "SRV01";
    state.generation = 7;
    state.server_version = "07.20";
    state.product_form = 2;
  }
  std::unique_ptr<BarWindow> Bar(int x = 10, int y = 10) {
    auto b = std::make_unique<BarWindow>(state, effects, x, y);
    b->show();
    return b;
  }
  static QPoint Center(const Rect& r) { return QPoint(r.x + r.w / 2, r.y + r.h / 2); }
  StartupState state;
  platform::gui::testing::RecordingEffects effects;
  // References into effects, so they follow it in declaration order and show each recorded call
  // without copying.
  const std::vector<platform::gui::ProgramStart>& started = effects.starts;
  const std::vector<QString>& urls = effects.urls;
  const std::vector<platform::gui::NumberedMessage>& shown = effects.messages;
};

// Three stages share one registry key: a first bar saves its place, a second one reads it back and
// is closed minimised, and then the stored value is changed by hand.
TEST_F(BarTest, PlaceIsKeptPerServerAndNotWhenMinimised) {
  const QRect desk = QApplication::primaryScreen()->availableGeometry();
  {
    auto bar = Bar(desk.right() + 500, desk.bottom() + 500);
    EXPECT_LE(bar->x() + bar->layout().width, desk.x() + desk.width()) << "pushed back inside";
    EXPECT_LE(bar->y() + bar->layout().height, desk.y() + desk.height());
    bar->RunCommand(kToggleOnTop, 0);
    EXPECT_TRUE(bar->onTop());
    // Moved off the desktop on purpose, to show below that a saved place is not fitted as the
    // start position is.
    bar->move(-300, 5000);
    bar->close();
  }
  platform::RegKey key;
  ASSERT_EQ(key.Open(platform::RegRoot::CurrentUser, "Software\\Halvik\\tvlauncher\\SRV01", platform::KEY_ALL_ACCESS),
            0u);
  DWORD v = 0;
  ASSERT_EQ(key.GetDword("AlwaysOnTop", &v), 0u);
  EXPECT_EQ(v, 1u);
  {
    auto bar = Bar();
    EXPECT_TRUE(bar->onTop());
    EXPECT_EQ(bar->x(), -300) << "the saved place even outside the desktop";
    EXPECT_EQ(bar->y(), 5000);
    // This switches on-top off in the window while the registry still holds 1, so a save at the
    // minimised close would show up as 0.
    bar->RunCommand(kToggleOnTop, 0);
    bar->showMinimized();
    QApplication::processEvents();
    ASSERT_TRUE(bar->isMinimized());
    {
      EXPECT_EQ(bar->windowTitle(), "ORVEX/TAVO - SRV01");
      bar->close();
      ASSERT_EQ(key.GetDword("AlwaysOnTop", &v), 0u);
      EXPECT_EQ(v, 1u) << "closing while minimised saves nothing";
    }
  }
  // Another server has a place of its own; a value other than 0 or 1 is 0.
  ASSERT_EQ(key.SetDword("AlwaysOnTop", 7), 0u);
  EXPECT_FALSE(LoadBarPlace("SRV01").on_top);
  EXPECT_FALSE(LoadBarPlace("SRV02").has_position);
}

TEST_F(BarTest, KeysAndDoubleClicksStartThePrograms) {
  auto bar = Bar();
  ASSERT_EQ(bar->iconSet().size(), 5u);
  QTest::keyClick(bar.get(), Qt::Key_Left);
  EXPECT_EQ(bar->selection(), 0) << "no wrap at the first icon";
  // Six steps from 0 give 1, 2, 3, 4, 4, 4: the last two have no effect with five icons.
  for (int i = 0; i < 6; ++i) QTest::keyClick(bar.get(), Qt::Key_Right);
  EXPECT_EQ(bar->selection(), 4) << "no wrap at the last icon";
  QTest::keyClick(bar.get(), Qt::Key_Return);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "/inst/tvenv");
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"-SERVER", "SRV01", "-ORV"}));

  // A double click on a label starts its program, on the strip nothing.
  QTest::mouseDClick(bar.get(), Qt::LeftButton, {}, Center(bar->layout().labels[3]));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].program, "/inst/tvdesigner");
  QTest::mouseDClick(bar.get(), Qt::LeftButton, {}, Center(bar->layout().strip));
  // Five pixels left of icon 1 and above the labels is the gap between two icons, so this double
  // click hits nothing, like the one on the strip.
  QTest::mouseDClick(bar.get(), Qt::LeftButton, {}, QPoint(bar->layout().icons[1].x - 5, 10));
  EXPECT_EQ(started.size(), 2u);
  // A single click selects without starting anything.
  QTest::mouseClick(bar.get(), Qt::LeftButton, {}, Center(bar->layout().icons[2]));
  EXPECT_EQ(bar->selection(), 2);

  // A program that does not start: its warning, and the bar stays.
  effects.start_result = 2;
  bar->StartAt(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, std::string("アプリケーション: TavoPlan を起動できません。<E104>"));
  EXPECT_TRUE(bar->isVisible());
  bar->RunCommand(kExit, 0);
  EXPECT_FALSE(bar->isVisible());
}

// The bar starts the installation's own program for real, with its
// switches as separate arguments; one that anybody may change is refused.
TEST_F(BarTest, TheInstallationsOwnProgramStartsWithItsSwitches) {
  const std::string folder = tmp() + "/inst/";
  ::mkdir(folder.c_str(), 0755);
  const std::string out = tmp() + "/args.txt";
  std::ofstream(folder + "tvmonitor") << "#!/bin/sh\necho \"$@\" > " << out << "\n";
  // The stream creates the script without the execute permission, so it is added here. The folder
  // and the script can be written by their owner only, which the first start depends on.
  ASSERT_EQ(::chmod((folder + "tvmonitor").c_str(), 0755), 0);
  state.install_folder = state.client_folder = folder;
  effects.really_start = true;
  auto bar = Bar();
  bar->StartAt(0);
  // The shell creates the output file before echo fills it, so waiting for the file alone could
  // find it empty; a non-empty line is awaited instead.
  ASSERT_TRUE(platform::gui::testing::Eventually([&] {
    std::ifstream f(out);
    std::string line;
    return std::getline(f, line) && !line.empty();
  }));
  std::ifstream f(out);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "-SERVER SRV01");
  EXPECT_TRUE(shown.empty());
  // 0757 adds write permission for others. The program is otherwise unchanged, so the one message
  // comes from this alone.
  ASSERT_EQ(::chmod((folder + "tvmonitor").c_str(), 0757), 0);
  bar->StartAt(0);
  ASSERT_EQ(shown.size(), 1u) << "anybody may change it: not started";
}

// Without the setting a call to DesktopChanged keeps the width. Once the setting exists, the
// reading is triggered through a real font change instead, which covers the way through
// changeEvent.
TEST_F(BarTest, ADesktopChangeReadsThePitchAgain) {
  auto bar = Bar();
  const int width = bar->layout().width;
  EXPECT_EQ(width, BarWidth(70, 5));
  bar->DesktopChanged();
  EXPECT_EQ(bar->layout().width, width) << "no setting: nothing changes";
  platform::RegKey desk;
  ASSERT_EQ(desk.Create(platform::RegRoot::CurrentUser, "Control Panel\\Desktop"), 0u);
  ASSERT_EQ(desk.SetString("IconSpacing", "90"), 0u);
  QFont f = bar->font();
  f.setPointSize(f.pointSize() + 1);
  bar->setFont(f);
  EXPECT_EQ(bar->layout().width, BarWidth(90, 5));
  EXPECT_EQ(bar->width(), BarWidth(90, 5));
  // At pitch 90 the margin is 30 instead of 23, so the second icon starts at 120.
  EXPECT_EQ(bar->layout().icons[1].x, 30 + 90);
}

TEST_F(BarTest, WebClientAsksWhichServerOnlyAfterANameChange) {
  {
    auto bar = Bar();
    bar->RunCommand(kWebClient, 0);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], "http://SRV01/tavo_web");
  }
  // Now the given and the current name differ, which is what calls for the dialog. Bars already
  // built keep their own copy of the state, hence the new one below.
  state.current_server = "SRV01-NODE";
  // Plays the user: the given name must come first and be preselected, then the other is marked
  // and OK clicked. The click runs the dialog's own handler, so the chosen name and the accepted
  // result come from the real code.
  effects.answer_dialog = [](QDialog& d) {
    auto buttons = d.findChildren<QRadioButton*>();
    EXPECT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons[0]->isChecked());
    EXPECT_EQ(buttons[0]->text(), "SRV01");
    buttons[1]->setChecked(true);
    for (auto* b : d.findChildren<QPushButton*>())
      if (b->text() == "OK") b->click();
    return d.result();
  };
  auto bar = Bar();
  bar->RunCommand(kWebClient, 0);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[1], "http://SRV01-NODE/tavo_web");
  // Rejects without touching a button; the number of addresses must stay at 2.
  effects.answer_dialog = [](QDialog&) { return static_cast<int>(QDialog::Rejected); };
  auto cancelled = Bar();
  cancelled->RunCommand(kWebClient, 0);
  EXPECT_EQ(urls.size(), 2u) << "cancelled: nothing";
}

// The status strip: a black line across its top, and 3 pixels in from
// each side a sunken frame, black at the top and left, white at the right
// and bottom, on the button face; the icons' part in the window colour.
TEST_F(BarTest, TheStripIsFramedThreePixelsInFromEachSide) {
  auto bar = Bar();
  QApplication::processEvents();
  const QImage img = bar->grab().toImage();
  const Rect& st = bar->layout().strip;
  // Right and bottom are the last pixels inside the strip, hence the -1. The sample column lies
  // ten pixels in and the sample row at half height, away from the corners where black and white
  // lines meet.
  const int left = st.x, top = st.y, right = st.x + st.w - 1, bottom = st.y + st.h - 1;
  const int midY = top + st.h / 2, x = left + 10;
  struct Case {
    const char* what;
    int x, y;
    QColor colour;
  };
  const QColor face = bar->palette().color(QPalette::Button);
  const Case kCases[] = {
      {"the strip's top line", x, top, Qt::black},
      {"the frame's top", x, top + 3, Qt::black},
      {"the frame's left", left + 3, midY, Qt::black},
      {"the frame's right", right - 3, midY, Qt::white},
      {"the frame's bottom", x, bottom - 3, Qt::white},
      {"inside the frame", x, top + 5, face},
      {"outside the frame, right", right - 1, midY, face},
      {"outside the frame, bottom", x, bottom - 1, face},
      {"above the strip", x, top - 2, bar->palette().color(QPalette::Base)},
  };
  for (const Case& c : kCases) {
    // Comparing rgb() values leaves out how each QColor is stored, which would make equal colours
    // differ.
    EXPECT_EQ(img.pixelColor(c.x, c.y).rgb(), c.colour.rgb()) << c.what << " at " << c.x << "," << c.y;
  }
}

TEST_F(BarTest, Screenshots) {
  // The console adds a sixth icon to the usual five. The differing server name gives the choice
  // dialog two distinct entries.
  state.console_present = true;
  state.console_folder = "/console/";
  state.current_server = "SRV01-NODE";
  state.super_mode = true;
  auto bar = Bar();
  EXPECT_EQ(bar->iconSet().size(), 6u);
  QTest::keyClick(bar.get(), Qt::Key_Right);
  QApplication::processEvents();
  EXPECT_TRUE(platform::gui::GrabToPng(bar.get(), ShotDir() + "/launcher_bar.png"));
  QString chosen;
  // The dialogs and the menu are children of the bar but owned here. Being declared after the bar
  // they are destroyed before it, so the bar does not delete them a second time.
  std::unique_ptr<QDialog> choice(bar->MakeServerChoiceDialog(&chosen));
  choice->show();
  EXPECT_TRUE(platform::gui::GrabToPng(choice.get(), ShotDir() + "/launcher_server_choice.png"));
  std::unique_ptr<QDialog> version(bar->MakeVersionDialog());
  version->show();
  bool found = false;
  for (auto* l : version->findChildren<QLabel*>()) found = found || l->text() == "接続先: ORVEX/TAVO Ver07.20";
  EXPECT_TRUE(found);
  EXPECT_TRUE(platform::gui::GrabToPng(version.get(), ShotDir() + "/launcher_version.png"));
  std::unique_ptr<QMenu> menu(bar->BuildMenu(3));
  ASSERT_EQ(menu->actions().size(), 6);
  EXPECT_EQ(menu->actions()[1]->text(), "TavoDesign のﾍﾙﾌﾟ(&H)\tf･2");
  menu->adjustSize();
  menu->show();
  EXPECT_TRUE(platform::gui::GrabToPng(menu.get(), ShotDir() + "/launcher_menu.png"));
}

}  // namespace
}  // namespace launcher
