// The console's windows offscreen with the real box plug-ins, without a
// server: a diagram of every box kind, editing by mouse and commands with
// undo, the line property dialog, and plug-ins that are missing or fail.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWhatsThis>
#include <set>

#include "gui/tvevconsole/core/print_layout.h"
#include "gui/tvevconsole/core/test_prompts.h"
#include "gui/tvevconsole/tests/diagram_mouse.h"
#include "gui/tvevconsole/ui/def_prop_dialog.h"
#include "gui/tvevconsole/ui/diagram_print.h"
#include "gui/tvevconsole/ui/diagram_scene.h"
#include "gui/tvevconsole/ui/diagram_view.h"
#include "gui/tvevconsole/ui/env_dialog.h"
#include "gui/tvevconsole/ui/line_dialog.h"
#include "gui/tvevconsole/ui/line_item.h"
#include "gui/tvevconsole/ui/log_view.h"
#include "gui/tvevconsole/ui/main_frame.h"
#include "gui/tvevconsole/ui/server_dialogs.h"
#include "libs/common/evdef/event_definition.h"
#include "libs/common/records/event_manager.h"
#include "platform/gui/access_keys.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/gui/up_down_edit.h"
#include "platform/registry/product.h"
#include "tests/support/machine_root.h"

namespace evconsole {
namespace {

using platform::gui::FromCp932;
using platform::gui::ToCp932;
using platform::gui::testing::Eventually;

// The build's program folder, where the plug-ins and libraries are.
std::string BinDir() {
  const char* b = std::getenv("TAVO_BIN_DIR");
  return b ? b : "";
}

QPointF CellPoint(int c, int r) { return QPointF(kCell * c + 30, kCell * r + 30); }
Point Cell(int c, int r) { return {kCell * c + 20, kCell * r + 20}; }

// A server in memory: each whole request is answered with result 0, the
// file id and the payload answer gives.
Transport AnsweringServer(
    std::function<std::string(std::uint32_t code, const std::string& payload, std::uint32_t* file_id)> answer) {
  struct Wire {
    std::map<std::uint32_t, std::string> in, out;
    std::uint32_t next = 1;
  };
  auto wire = std::make_shared<Wire>();
  Transport t;
  t.connect = [wire](const std::string&, std::uint32_t* c) {
    *c = wire->next++;
    return 0u;
  };
  t.send = [wire, answer](std::uint32_t c, const void* d, std::uint32_t n) {
    std::string& s = wire->in[c];
    s.append(static_cast<const char*>(d), n);
    std::uint32_t len = 0;
    std::memcpy(&len, s.data(), 4);
    if (s.size() < 4 + len) return 0u;
    common::SdsvcMsgHeader h;
    std::memcpy(&h, s.data() + 4, sizeof h);
    const std::string payload = s.substr(4 + sizeof h, len - sizeof h);
    s.erase(0, 4 + len);
    common::SdsvcMsgHeader r{};
    std::uint32_t file_id = 0;
    const std::string body = answer(h.Code, payload, &file_id);
    r.FileID = file_id;
    const std::uint32_t size = std::uint32_t(sizeof r + body.size());
    wire->out[c].append(reinterpret_cast<const char*>(&size), 4);
    wire->out[c].append(reinterpret_cast<const char*>(&r), sizeof r);
    wire->out[c] += body;
    return 0u;
  };
  t.recv = [wire](std::uint32_t c, void* d, std::uint32_t n, std::uint32_t* got) {
    std::string& b = wire->out[c];
    *got = std::uint32_t(std::min<std::size_t>(n, b.size()));
    std::memcpy(d, b.data(), *got);
    b.erase(0, *got);
    return 0u;
  };
  t.close = [](std::uint32_t) {};
  return t;
}

class ConsoleUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::gui::testing::App();
    host_.SetModuleDir(BinDir() + "/");
    BindIcons(host_, icons_);
    ASSERT_TRUE(host_.Start()) << prompts_.Last();
    ASSERT_EQ(icons_.size(), 8u) << "each plug-in's first icon, bound with it";
    FrameOptions o;
    o.icons = &icons_;
    o.me = {"TESTER", "TESTPC", "TESTPC"};
    o.transport.connect = [](const std::string&, std::uint32_t*) { return 0x70000002u; };
    o.start_workers = false;
    o.edit_box = [this](CBoxItemProp& b, bool editable, bool) {
      sheets_++;
      if (sheet_run_ && !sheet_run_()) return false;
      if (!sheet_ok_) return false;
      b.def.properties = {"value"};
      if (sheet_edit_) sheet_edit_(b);
      return editable;
    };
    o.show_menu = [this](QMenu& m) {
      if (menu_run_) return menu_run_(m);
      menu_.clear();
      submenus_.clear();
      for (QAction* a : m.actions()) {
        if (a->isSeparator()) continue;
        menu_.push_back(a->text().section('\t', 0, 0) + (a->isEnabled() ? "" : "-"));
        if (a->menu()) submenus_.push_back(QString::number(a->menu()->actions().size()));
      }
      // The entry pick_ of the first submenu chosen.
      if (pick_ >= 0 && !m.actions().isEmpty() && m.actions()[0]->menu())
        m.actions()[0]->menu()->actions().value(pick_)->trigger();
    };
    frame_ = std::make_unique<CMainFrame>(host_, effects_, o);
    frame_->doc().rights = 0x557;
    frame_->show();
  }
  CEveDrivData& NewDefinition() {
    frame_->Run(kCmdNew);
    EXPECT_NE(frame_->doc().Current(), nullptr);
    return *frame_->doc().Current();
  }
  // A box through the create-box command at a cell, as a user makes it.
  void Create(int kind, int type, int c, int r) {
    Click(CellPoint(c, r));
    frame_->Run(host_.CommandOf(kind, type));
  }
  // The mouse, as the system delivers it.
  CEveDrivView* View() const { return frame_->diagram(); }
  testing::DiagramMouse Mouse() const { return testing::DiagramMouse(frame_->diagram()); }
  void Click(QPointF p, Qt::KeyboardModifiers m = {}) { Mouse().Click(p, m); }
  // A box or cell alone, without joining it to what was selected.
  void Select(QPointF p) {
    Click(CellPoint(10, 4));
    Click(p);
  }
  std::string Boxes(const CEveDrivData& d) {
    std::string s;
    for (const auto& [n, b] : d.Boxes()) s += std::to_string(b.def.x) + "," + std::to_string(b.def.y) + ";";
    return s + std::to_string(d.Lines().size());
  }

  RecordingPrompts prompts_;
  CDLLProc host_{prompts_};
  CMapIconRes icons_;
  platform::gui::testing::RecordingEffects effects_;
  std::unique_ptr<CMainFrame> frame_;
  int sheets_ = 0;
  bool sheet_ok_ = true;
  std::function<void(CBoxItemProp&)> sheet_edit_;  // what the sheet changes
  QStringList menu_;                               // the last context menu's items, "-" after a greyed one
  QStringList submenus_;                           // the number of entries of each of its submenus
  int pick_ = -1;
  std::function<void(QMenu&)> menu_run_;  // in place of the above: the menu shown and worked
  std::function<bool()> sheet_run_;       // a sheet shown and answered; false: cancelled
};

// A box just made is selected for its sheet, not picked by the operator:
// the next click on another box selects that box and draws no line; two
// boxes picked by clicks are joined as before.
TEST_F(ConsoleUiTest, ABoxJustMadeIsNotTheStartOfALine) {
  CEveDrivData& d = NewDefinition();
  const CBoxDllAddr ev = host_.EventBoxes().front(), act = host_.ActionBoxes().front();
  Create(ev.kind, ev.type, 0, 0);
  Create(act.kind, act.type, 3, 0);
  ASSERT_EQ(d.Boxes().size(), 2u) << prompts_.Last();
  const int e = d.FindBoxAt(Cell(0, 0))->def.number;
  const int a = d.FindBoxAt(Cell(3, 0))->def.number;
  ASSERT_EQ(d.CurrentBox(), a) << "the new box is selected for its sheet";
  Click(CellPoint(0, 0));
  EXPECT_EQ(d.Lines().size(), 0u) << "no line from the box just made";
  EXPECT_EQ(d.CurrentBox(), e);
  Click(CellPoint(3, 0));
  EXPECT_GE(d.LineFromTo(e, a), 0) << "a box picked by a click, then another: a line";
}

// While the window waits for the server the wait cursor shows; once the
// answer is in (here: no server) it is gone again.
TEST_F(ConsoleUiTest, TheWindowShowsTheWaitCursorWhileItWaitsForTheServer) {
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.start_workers = false;
  std::promise<void> looked;
  std::shared_future<void> seen = looked.get_future().share();
  o.transport.connect = [seen](const std::string&, std::uint32_t*) {
    seen.wait_for(std::chrono::seconds(10));
    return 0x70000002u;
  };
  CMainFrame frame(host_, effects_, o);
  frame.show();
  bool waiting = false;
  QTimer::singleShot(0, &frame, [&] {
    const QCursor* c = QApplication::overrideCursor();
    waiting = c && c->shape() == Qt::WaitCursor;
    looked.set_value();
  });
  EXPECT_FALSE(frame.ConnectServer("NOSERVER"));
  EXPECT_TRUE(waiting);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ConsoleUiTest, EveryBoxKindIsDrawnWithItsIcon) {
  ASSERT_EQ(host_.EventBoxes().size(), 6u);
  ASSERT_EQ(host_.ActionBoxes().size(), 2u);
  EXPECT_EQ(frame_->StatusTexts().mid(0, 3),
            (QStringList{"Rev 0000", QStringLiteral(" 000個"), QString(12, QChar(0x3000))}));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}年\\d\\d月\\d\\d日 \\d\\d:\\d\\d$"))
                  .match(frame_->StatusTexts()[3])
                  .hasMatch())
      << frame_->StatusTexts()[3].toStdString();
  CEveDrivData& d = NewDefinition();
  int c = 0;
  for (const auto* list : {&host_.EventBoxes(), &host_.ActionBoxes()})
    for (const CBoxDllAddr& b : *list) {
      Create(b.kind, b.type, c % 4 * 3, c / 4 * 3);
      ++c;
    }
  ASSERT_EQ(d.Boxes().size(), 8u) << prompts_.Last();
  EXPECT_EQ(sheets_, 8) << "each new box opens its sheet";
  EXPECT_EQ(frame_->StatusTexts().mid(0, 3),
            (QStringList{"Rev 0000", QStringLiteral(" 008個"), QStringLiteral("編集中")}));
  // Names: the plug-in's default name for each kind; icons from the plug-ins.
  for (const auto& [n, b] : d.Boxes()) {
    EXPECT_FALSE(b.def.name.empty());
    ASSERT_FALSE(frame_->diagram()->diagram()->Box(n) == nullptr);
    EXPECT_FALSE(frame_->diagram()->diagram()->Box(n)->icon().isNull()) << b.def.name;
  }
  // An icon file without an icon at the box's index: the plug-in's first.
  const int first = d.FindBoxAt(Cell(0, 0))->def.number;
  const qint64 plugin_icon = frame_->diagram()->diagram()->Box(first)->icon().cacheKey();
  sheet_edit_ = [](CBoxItemProp& b) {
    b.def.icon_file = "/nonexistent/box.ico";
    b.def.icon = 3;
  };
  d.SelectBox(first, false);
  frame_->Run(kCmdItemProperties);
  sheet_edit_ = nullptr;
  ASSERT_EQ(d.Box(first)->def.icon_file, "/nonexistent/box.ico");
  EXPECT_EQ(frame_->diagram()->diagram()->Box(first)->icon().cacheKey(), plugin_icon);
  // A line from the first event box to the first action box.
  const int ev = d.FindBoxAt(Cell(0, 0))->def.number;
  const int act = d.FindBoxAt(Cell(6, 3))->def.number;  // the job-submission box
  frame_->Run(kCmdCreateLine);
  Mouse().Drag(CellPoint(0, 0), CellPoint(6, 3));
  ASSERT_GE(d.LineFromTo(ev, act), 0);
  d.ClearSelection();
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_box_kinds"));
}

// Each file and index is loaded once and kept; 200 icons at most; a
// missing index adds nothing. A box whose icon cannot be had shows its
// plug-in's first icon.
// A box's name is written under it in the diagram's font at 10 points
// (a line's label at 9), whole in its band: measured by the ink it leaves.
TEST_F(ConsoleUiTest, ABoxNameIsWrittenUnderItInTenPoints) {
  CEveDrivData& d = NewDefinition();
  sheet_edit_ = [](CBoxItemProp& b) { b.def.name = "Hy|Hy"; };
  Create(evdef::kEventBox, 2, 0, 0);  // the box at (20, 20)
  sheet_edit_ = nullptr;
  ASSERT_EQ(d.FindBoxAt(Cell(0, 0))->def.name, "Hy|Hy");
  d.ClearSelection();
  QApplication::processEvents();
  CEveDrivView* view = frame_->diagram();
  const QImage img = view->viewport()->grab().toImage();
  int top = -1, bottom = -1;
  for (int y = 61; y < 61 + 30; ++y)
    for (int x = 0; x < 100; ++x)
      if (qGray(img.pixel(view->mapFromScene(QPointF(x, y)))) < 128) {
        if (top < 0) top = y;
        bottom = y;
      }
  ASSERT_GE(top, 0) << "no name under the box";
  const QFont f = DiagramFont(kBoxNamePoints);
  EXPECT_EQ(f.pointSize(), 10);
  EXPECT_EQ(f.families().value(0), QStringLiteral("ＭＳ Ｐゴシック"));
  EXPECT_EQ(DiagramFont(9).weight(), QFont::Normal);
  const int ink = QFontMetrics(f).tightBoundingRect(QStringLiteral("Hy|Hy")).height();
  EXPECT_NEAR(bottom - top + 1, ink, 1) << "the name's capitals are as tall as 10 points make them";
  const QRectF band = view->diagram()->Box(d.FindBoxAt(Cell(0, 0))->def.number)->boundingRect();
  EXPECT_GE(band.height(), kBoxSize + QFontMetrics(f).height()) << "the band holds the name whole";
}

// The marks of the diagram: a light grey 3 by 3 dot in every empty cell; a
// black dotted cursor round a marked empty cell; for a box selection the
// focus box alone has its name highlighted and a cursor that inverts the
// pixels round it, the other selected boxes their names written plainly.
TEST_F(ConsoleUiTest, TheSelectionMarksFollowTheFocus) {
  CEveDrivData& d = NewDefinition();
  CEveDrivView* view = frame_->diagram();
  auto shot = [&] {
    QApplication::processEvents();
    return view->viewport()->grab().toImage();
  };
  auto at = [&](const QImage& img, int x, int y) { return img.pixelColor(view->mapFromScene(QPointF(x, y))); };
  const QColor grey(0xC0, 0xC0, 0xC0), black(0, 0, 0);
  const QColor highlight = QApplication::palette().color(QPalette::Highlight);
  // How many pixels of the edge from (x, y) to (x + 39, y) have the colour.
  auto edge = [&](const QImage& img, int x, int y, QColor colour) {
    int n = 0;
    for (int i = 0; i < kBoxSize; ++i) n += at(img, x + i, y) == colour;
    return n;
  };
  QImage img = shot();
  for (const Point dot : {Point{40, 40}, Point{120, 40}, Point{200, 120}}) {
    EXPECT_EQ(at(img, dot.x, dot.y), grey) << dot.x << "," << dot.y;
    EXPECT_EQ(at(img, dot.x + 2, dot.y + 2), grey) << "3 by 3";
    EXPECT_NE(at(img, dot.x + 3, dot.y), grey);
  }
  // The marked cell (1, 1): a black dotted square round it.
  Click(CellPoint(1, 1));
  ASSERT_EQ(d.SelMode(), kSelPoint);
  img = shot();
  EXPECT_GE(edge(img, 100, 100, black), 10) << "dotted, in black";
  EXPECT_LT(edge(img, 100, 100, black), kBoxSize);
  // Two boxes, the second one the focus.
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 2, 0);
  const int a = d.FindBoxAt(Cell(0, 0))->def.number, b = d.FindBoxAt(Cell(2, 0))->def.number;
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0), Qt::ControlModifier);
  ASSERT_EQ(d.SelectedBoxes().size(), 2u);
  ASSERT_EQ(d.CurrentBox(), b);
  img = shot();
  EXPECT_NE(at(img, 40, 40), grey) << "no dot in a cell a box covers";
  auto highlighted_in_band = [&](int box_left) {
    int n = 0;
    for (int y = 62; y < 72; ++y)
      for (int x = box_left - 20; x < box_left + 60; ++x) n += at(img, x, y) == highlight;
    return n;
  };
  EXPECT_GT(highlighted_in_band(180), 20) << "the focus box's name is highlighted";
  EXPECT_EQ(highlighted_in_band(20), 0) << "another selected box's name is written plainly";
  (void)a;
  // The focus box is filled with the highlight colour; its cursor inverts it.
  const QColor inverted(255 - highlight.red(), 255 - highlight.green(), 255 - highlight.blue());
  EXPECT_GE(edge(img, 180, 20, inverted), 10) << "the focus box's cursor inverts what it crosses";
  EXPECT_EQ(edge(img, 20, 20, inverted), 0) << "no cursor on the other box";
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_selection_marks"));
}

// The drawing order: boxes, then lines (over the boxes), the selected line
// over every other one, then the box names.
TEST_F(ConsoleUiTest, LinesLieOverBoxesAndTheSelectedLineOverTheOthers) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);   // (20, 20)
  Create(evdef::kActionBox, 2, 1, 0);  // (100, 20): the line across it
  Create(evdef::kActionBox, 2, 2, 0);  // (180, 20)
  Create(evdef::kEventBox, 2, 0, 2);   // (20, 180)
  Create(evdef::kActionBox, 2, 2, 2);  // (180, 180)
  auto box = [&](int c, int r) { return d.FindBoxAt(Cell(c, r))->def.number; };
  // Across the middle box; and two lines that cross at (120, 120).
  ASSERT_TRUE(d.CreateLine(box(0, 0), box(2, 0)));
  ASSERT_TRUE(d.CreateLine(box(0, 0), box(2, 2)));
  ASSERT_TRUE(d.CreateLine(box(0, 2), box(2, 0)));
  const int first = d.LineFromTo(box(0, 0), box(2, 2)), second = d.LineFromTo(box(0, 2), box(2, 0));
  d.ClearSelection();
  CEveDrivView* view = frame_->diagram();
  auto shot = [&] {
    QApplication::processEvents();
    return view->viewport()->grab().toImage();
  };
  auto at = [&](const QImage& img, int x, int y) { return img.pixelColor(view->mapFromScene(QPointF(x, y))); };
  const QColor black(0, 0, 0), red(255, 0, 0);
  QImage img = shot();
  EXPECT_EQ(at(img, 102, 40), black) << "the line runs over the box it crosses";
  // Where the two lines cross, the selected one shows, whichever came first.
  auto crossing = [&](const QImage& i, QColor c) {
    int n = 0;
    for (int y = 117; y <= 123; ++y)
      for (int x = 117; x <= 123; ++x) n += at(i, x, y) == c;
    return n;
  };
  for (const int selected : {first, second}) {
    d.SelectLine(selected);
    img = shot();
    EXPECT_GE(crossing(img, red), 3) << "line " << selected;
    EXPECT_EQ(at(img, 120, 120), red) << "line " << selected << " lies over the other at the crossing";
  }
}

TEST_F(ConsoleUiTest, TheIconCacheKeepsAtMostTwoHundredIcons) {
  tvtest::TempDir dir;
  QImage image(16, 16, QImage::Format_RGB32);
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    image.fill(QColor(i, 255 - i, 7));
    files.push_back(dir.path() + "/icon" + std::to_string(i) + ".png");
    ASSERT_TRUE(image.save(QString::fromStdString(files.back()), "PNG"));
  }
  CMapIconRes cache;
  QIcon icon, again;
  EXPECT_EQ(cache.Get(files[0], 1, &icon), CMapIconRes::Result::kMissing) << "a png holds one image";
  EXPECT_EQ(cache.Get(dir.path() + "/none.png", 0, &icon), CMapIconRes::Result::kMissing);
  EXPECT_EQ(cache.size(), 0u) << "a missing icon adds no entry";
  ASSERT_EQ(cache.Get(files[0], 0, &icon), CMapIconRes::Result::kOk);
  ::unlink(files[0].c_str());
  ASSERT_EQ(cache.Get(files[0], 0, &again), CMapIconRes::Result::kOk) << "the second request does not touch the file";
  EXPECT_EQ(again.cacheKey(), icon.cacheKey());
  // Two spellings of one file are two entries.
  ASSERT_EQ(cache.Get(dir.path() + "/./icon1.png", 0, &icon), CMapIconRes::Result::kOk);
  for (std::size_t i = 1; i < 199; ++i) ASSERT_EQ(cache.Get(files[i], 0, &icon), CMapIconRes::Result::kOk) << i;
  ASSERT_EQ(cache.size(), 200u);
  EXPECT_EQ(cache.Get(files[199], 0, &icon), CMapIconRes::Result::kFull);
  EXPECT_EQ(cache.Get(files[5], 0, &icon), CMapIconRes::Result::kOk) << "every cached key still answers";
  EXPECT_EQ(cache.size(), 200u);

  // The frame's cache full: a box naming another icon file gets the
  // plug-in's first icon, after the message.
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  const int box = d.FindBoxAt(Cell(0, 0))->def.number;
  const qint64 plugin_icon = frame_->diagram()->diagram()->Box(box)->icon().cacheKey();
  for (int i = 0, k = 1; icons_.size() < CMapIconRes::kMaxIcons; ++i) {
    // Spellings of the same files ("/./icon1.png", "/././icon1.png", ...).
    std::string spelled = dir.path() + "/";
    for (int j = 0; j < k; ++j) spelled += "./";
    ASSERT_EQ(icons_.Get(spelled + "icon" + std::to_string(1 + i % 198) + ".png", 0, &icon), CMapIconRes::Result::kOk);
    if (i % 198 == 197) ++k;
  }
  effects_.messages.clear();
  sheet_edit_ = [&](CBoxItemProp& b) { b.def.icon_file = files[199]; };
  frame_->Run(kCmdItemProperties);
  ASSERT_EQ(d.Box(box)->def.icon_file, files[199]);
  ASSERT_FALSE(effects_.messages.empty());
  EXPECT_EQ(effects_.messages.back().text,
            std::string("最大アイコン登録数を超えました。デフォルトアイコンに変更します"));
  EXPECT_EQ(frame_->diagram()->diagram()->Box(box)->icon().cacheKey(), plugin_icon);
  // Shown again (another definition, then this one): the default icon,
  // without the message.
  const std::uint32_t id = d.id();
  NewDefinition();
  effects_.messages.clear();
  frame_->doc().SelectDef(id);
  ASSERT_EQ(frame_->doc().Current(), &d);
  EXPECT_EQ(frame_->diagram()->diagram()->Box(box)->icon().cacheKey(), plugin_icon);
  EXPECT_TRUE(effects_.messages.empty()) << effects_.messages.front().text;
}

// What the diagram shows of a line, read from its pixels: the ends on the
// edges the boxes face, black without a condition, blue with a complete
// one (its label too), red while selected; dotted for OR.
TEST_F(ConsoleUiTest, LinesAreDrawnBetweenTheFacingEdgesInTheirColours) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);   // (20, 20)
  Create(evdef::kActionBox, 2, 2, 2);  // (180, 180)
  Create(evdef::kActionBox, 1, 0, 2);  // (20, 180), below the first
  const int a = d.FindBoxAt(Cell(0, 0))->def.number, b = d.FindBoxAt(Cell(2, 2))->def.number,
            c = d.FindBoxAt(Cell(0, 2))->def.number;
  ASSERT_TRUE(d.CreateLine(a, b));
  ASSERT_TRUE(d.CreateLine(a, c));
  const int slant = d.LineFromTo(a, b), upright = d.LineFromTo(a, c);
  d.ClearSelection();
  CEveDrivView* view = frame_->diagram();
  auto shot = [&] {
    QApplication::processEvents();
    return view->viewport()->grab().toImage();
  };
  auto at = [&](const QImage& img, int x, int y) { return img.pixelColor(view->mapFromScene(QPointF(x, y))); };
  // The rows of the slant line (from (60, 40) to (180, 200)) that show its colour.
  auto rows_in = [&](const QImage& img, QColor colour) {
    int n = 0;
    for (int y = 42; y < 186; ++y) {
      const int x = 60 + (y - 40) * 120 / 160;
      for (int dx = -1; dx <= 1; ++dx)
        if (at(img, x + dx, y) == colour) {
          ++n;
          break;
        }
    }
    return n;
  };
  const QColor black(0, 0, 0), blue(0, 0, 255), red(255, 0, 0);
  QImage img = shot();
  EXPECT_EQ(at(img, 70, 53), black) << "from the right edge at the box's centre height";
  EXPECT_NE(at(img, 70, 70), black) << "not from the corner towards the centre";
  EXPECT_EQ(at(img, 175, 194), black) << "the arrow head's triangle at the tip";
  EXPECT_EQ(at(img, 40, 120), black) << "the upright line between the bottom and the top edge";
  EXPECT_GE(rows_in(img, black), 140);
  // A complete condition (exit value == 0), its label shown.
  effects_.answer_dialog = [](QDialog& dialog) {
    auto& lp = dynamic_cast<CLinePropDialog&>(dialog);
    LineForm f = lp.form();
    f.item = 1;
    f.op = 1;
    f.compare = QStringLiteral("0");
    f.entry_base = 1;
    f.text_on = true;
    lp.SetForm(f);
    lp.accept();
    return lp.result();
  };
  d.SelectLine(slant);
  frame_->Run(kCmdItemProperties);
  ASSERT_EQ(d.Line(slant)->def.op, 1);
  d.ClearSelection();
  img = shot();
  EXPECT_EQ(at(img, 70, 53), blue);
  EXPECT_EQ(at(img, 40, 120), black) << "the other line has no condition";
  const QRect label = frame_->diagram()->diagram()->Line(slant)->LabelRect();
  ASSERT_FALSE(label.isEmpty());
  EXPECT_LE(label.bottom(), 120) << "above the middle of the line";
  EXPECT_NEAR(label.center().x(), 120, 2);
  auto count = [&](const QImage& i, const QRect& r, QColor colour) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        // Text is smoothed: a pixel leaning towards the colour counts.
        const QColor p = at(i, x, y);
        n += std::abs(p.red() - colour.red()) < 90 && std::abs(p.green() - colour.green()) < 90 &&
             std::abs(p.blue() - colour.blue()) < 90;
      }
    return n;
  };
  EXPECT_GT(count(img, label, blue), 20) << "the label in the line's colour";
  // Selected: the line red, its label still blue.
  d.SelectLine(slant);
  img = shot();
  EXPECT_EQ(at(img, 70, 53), red);
  EXPECT_GT(count(img, label, blue), 20);
  EXPECT_GE(rows_in(img, red), 140) << "solid for AND";
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_line_colours"));
  // OR: dotted, fewer than two rows in three coloured.
  ASSERT_TRUE(d.SetSelectedLineRule(0));
  d.SelectLine(slant);
  img = shot();
  const int dotted = rows_in(img, red);
  EXPECT_GT(dotted, 20);
  EXPECT_LT(dotted, 100);
  (void)upright;
}

TEST_F(ConsoleUiTest, TheTreeShowsStatesOffersMenusAndRenamesInPlace) {
  CEDrivTreeView* tree = frame_->tree();
  EXPECT_EQ(tree->root()->text(0), QStringLiteral("TAVO/tvevconsole")) << "until connected";
  tree->RightClick(tree->root(), {});
  EXPECT_EQ(menu_, (QStringList{QStringLiteral("新規作成(&N)"), QStringLiteral("最新の情報に更新(&R)")}));

  CEveDrivData& a = NewDefinition();
  CEveDrivData& b = NewDefinition();
  EXPECT_EQ(b.name(), ToCp932(QStringLiteral("新規作成1"))) << "a new name is numbered";
  QTreeWidgetItem* item = tree->ItemOf(b.id());
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->icon(0).isNull());
  EXPECT_EQ(CEDrivTreeView::ImageForState(b), CEDrivTreeView::kEditingImage);
  // The state pictures, the system's error icon for a state it does not know.
  b.SetDefStatus(kActive);
  EXPECT_EQ(CEDrivTreeView::ImageForState(b), CEDrivTreeView::kRunningImage);
  b.SetDefStatus(kEditedElsewhere);
  EXPECT_EQ(CEDrivTreeView::ImageForState(b), CEDrivTreeView::kOtherEditingImage);
  b.SetDefStatus(2);
  EXPECT_EQ(CEDrivTreeView::ImageForState(b), CEDrivTreeView::kUnknownImage);
  b.SetDefStatus(kNew);

  // A definition's menu: what a new empty definition in edit allows.
  tree->RightClick(item, {});
  EXPECT_EQ(frame_->doc().Current(), &b) << "the right click selects";
  EXPECT_EQ(menu_, (QStringList{QStringLiteral("実行(&A)"), QStringLiteral("停止(&B)-"), QStringLiteral("編集(&E)"),
                                QStringLiteral("再表示(&R)-"), QStringLiteral("保存(&S)"), QStringLiteral("削除(&D)"),
                                QStringLiteral("名前の変更(&M)"), QStringLiteral("プロパティ(&P)...")}));

  // Renaming in place: refused names keep the old one, with the reason.
  struct Case {
    QString typed;
    QString message;
  } cases[] = {
      {QString(), QStringLiteral("イベント定義名が指定されていません")},
      {QString(129, QChar('x')), QStringLiteral("イベント定義名が長すぎます")},
      {QStringLiteral("a;b"), QStringLiteral("イベント定義名に不正な文字が含まれています")},
      {FromCp932(a.name()), QStringLiteral("名前が重複します")},
  };
  for (const Case& c : cases) {
    effects_.messages.clear();
    item->setText(0, c.typed);
    ASSERT_FALSE(effects_.messages.empty()) << c.message.toStdString();
    EXPECT_EQ(QString::fromStdString(effects_.messages.back().text), c.message);
    EXPECT_EQ(b.name(), ToCp932(QStringLiteral("新規作成1")));
    EXPECT_EQ(item->text(0), QStringLiteral("新規作成1"));
  }
  item->setText(0, QString(128, QChar('n')));
  EXPECT_EQ(b.name(), std::string(128, 'n')) << "128 bytes are taken";
  EXPECT_TRUE(b.IsNameChanged());

  // The label edit, typed into: it holds 128 bytes of the name as stored
  // (64 double-byte characters), and a longer name a definition already
  // has is shown whole, can be shortened but not lengthened, and is
  // refused with the reason until it fits.
  const auto label_edit = [&]() -> QLineEdit* {
    tree->editItem(item, 0);
    const QList<QLineEdit*> edits = tree->viewport()->findChildren<QLineEdit*>();
    return edits.isEmpty() ? nullptr : edits.back();
  };
  const auto key = [](QWidget* w, int k, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
  };
  struct Label {
    std::string name;  // CP932, as the definition holds it
    QString typed;     // typed at the end
    bool grows;        // the typed text is taken
  } labels[] = {
      {std::string(127, 'n'), "x", true},
      {std::string(128, 'n'), "x", false},
      {ToCp932(QString(63, QChar(0x591C))), QString(QChar(0x591C)), true},  // 夜: 126 bytes, then 128
      {ToCp932(QString(63, QChar(0x591C))) + "n", QString(QChar(0x591C)), false},
      {std::string(150, 'l'), "x", false},
  };
  for (const Label& l : labels) {
    b.SetName(l.name);
    tree->UpdateDef(b.id());
    QLineEdit* edit = label_edit();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(ToCp932(edit->text()), l.name) << "shown whole: " << l.name.size() << " bytes";
    edit->end(false);
    key(edit, 0, l.typed);
    EXPECT_EQ(ToCp932(edit->text()).size(), l.grows ? l.name.size() + ToCp932(l.typed).size() : l.name.size())
        << l.name.size() << " bytes";
    key(edit, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed edit goes
  }
  // The longer name, shortened but still too long: refused, kept whole.
  QLineEdit* edit = label_edit();
  ASSERT_NE(edit, nullptr);
  edit->end(false);
  key(edit, Qt::Key_Backspace);
  EXPECT_EQ(edit->text().size(), 149);
  effects_.messages.clear();
  key(edit, Qt::Key_Return);
  QCoreApplication::processEvents();  // the edit's text is handed over after the key
  ASSERT_FALSE(effects_.messages.empty());
  EXPECT_EQ(QString::fromStdString(effects_.messages.back().text), QStringLiteral("イベント定義名が長すぎます"));
  EXPECT_EQ(b.name(), std::string(150, 'l'));
  EXPECT_EQ(item->text(0), QString(150, QChar('l')));

  // A double click on a definition opens its properties; on the root it
  // only selects the root, and no definition is current.
  effects_.dialogs.clear();
  tree->DoubleClick(item);
  EXPECT_EQ(effects_.dialogs, (std::vector<QString>{QStringLiteral("ｲﾍﾞﾝﾄ定義ﾌﾟﾛﾊﾟﾃｨ")}));
  tree->DoubleClick(tree->root());
  EXPECT_EQ(frame_->doc().Current(), nullptr);

  // Deleting the current definition selects the next one.
  const std::uint32_t gone = a.id(), other = b.id();
  tree->SelectDef(gone);
  effects_.answer_message = [](const platform::gui::NumberedMessage&) { return platform::gui::Answer::Yes; };
  frame_->Run(kCmdDelete);
  EXPECT_EQ(tree->ItemOf(gone), nullptr);
  ASSERT_NE(frame_->doc().Current(), nullptr);
  EXPECT_EQ(frame_->doc().Current()->id(), other);
  EXPECT_EQ(tree->currentItem(), tree->ItemOf(other));
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_tree"));
}

// Definitions go into the tree in name order as they come (as a sort
// puts them), are found by id after a renumbering and a removal, and share
// the picture of their state.
TEST(DefTreeTest, DefinitionsGoInTheirPlaceAndAreFoundById) {
  platform::gui::testing::App();
  RecordingPrompts prompts;
  CCommuServ link(Transport{}, {"U", "PC", "R"}, nullptr);
  CSigDeskClientDoc doc(link, prompts, {}, {"U", "PC", "R"});
  CEDrivTreeView tree(doc);
  const std::pair<const char*, std::uint32_t> kDefs[] = {{"m", 1}, {"c", 2}, {"x", 3}, {"a", 4}, {"B", 5}, {"c2", 6}};
  for (const auto& [name, id] : kDefs) {
    auto d = std::make_unique<CEveDrivData>(prompts, EditHooks{});
    d->SetName(name);
    d->SetServerInfo(id, kStopped, 1, "", "");
    doc.Map().Add(std::move(d), true);
    tree.AddDef(id);
  }
  auto order = [&] {
    QStringList names;
    for (int i = 0; i < tree.root()->childCount(); ++i) names << tree.root()->child(i)->text(0);
    return names;
  };
  const QStringList sorted = order();
  ASSERT_EQ(sorted.size(), 6);
  EXPECT_NE(sorted.front(), "m") << "not in the order they came";
  tree.Sort();
  EXPECT_EQ(order(), sorted) << "the order a sort gives";
  tree.AddDef(2);
  EXPECT_EQ(order(), sorted) << "a definition there already is updated, not added";

  EXPECT_EQ(tree.ItemOf(1)->icon(0).cacheKey(), tree.ItemOf(2)->icon(0).cacheKey()) << "one picture per state";
  doc.Map().Find(1)->SetDefStatus(kActive);
  tree.UpdateDef(1);
  EXPECT_EQ(tree.ItemOf(1)->text(1), QStringLiteral("実行中"));
  EXPECT_NE(tree.ItemOf(1)->icon(0).cacheKey(), tree.ItemOf(2)->icon(0).cacheKey());

  tree.Renumber(4, 40);
  EXPECT_EQ(tree.ItemOf(4), nullptr);
  ASSERT_NE(tree.ItemOf(40), nullptr);
  EXPECT_EQ(tree.ItemOf(40)->text(0), "a");
  tree.RemoveDef(3);
  EXPECT_EQ(tree.ItemOf(3), nullptr);
  QStringList left = sorted;
  left.removeAll("x");
  EXPECT_EQ(order(), left);
  EXPECT_EQ(tree.ItemOf(0), nullptr) << "the root is no definition";
}

// The tool bar: its buttons in order, 16 x 16 pictures without texts,
// the tips; the menus' items; the prompts in the status bar.
TEST_F(ConsoleUiTest, TheToolBarAndMenusHoldTheConsolesCommands) {
  QToolBar* bar = frame_->findChild<QToolBar*>(QStringLiteral("tool_bar"));
  ASSERT_NE(bar, nullptr);
  std::vector<int> ids;
  for (QAction* a : bar->actions()) ids.push_back(a->isSeparator() ? 0 : a->data().toInt());
  EXPECT_EQ(ids, (std::vector<int>{57600, 32806, 32791, 32820, 0, 32804, 0,     32839, 32838, 32835, 32788, 32794, 0,
                                   32828, 32827, 32826, 32823, 0, 32845, 32843, 0,     57607, 0,     57669}));
  EXPECT_EQ(bar->iconSize(), QSize(16, 16));
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonIconOnly);
  QApplication::processEvents();
  std::set<qint64> pictures;
  for (QAction* a : bar->actions()) {
    if (a->isSeparator()) continue;
    ASSERT_FALSE(a->icon().isNull()) << a->data().toInt();
    const QImage pic = a->icon().pixmap(16, 16).toImage();
    int drawn = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) drawn += qAlpha(pic.pixel(x, y)) > 0;
    EXPECT_GT(drawn, 12) << "a picture for " << a->data().toInt();
    pictures.insert(a->icon().cacheKey());
    QWidget* button = bar->widgetForAction(a);
    ASSERT_NE(button, nullptr);
    EXPECT_LT(button->width(), 40) << "a picture, not the text, for " << a->data().toInt();
  }
  EXPECT_EQ(pictures.size(), 18u) << "each button its own picture";
  auto tip = [&](int id) { return frame_->commands().Action(id)->toolTip(); };
  EXPECT_EQ(tip(32843), QStringLiteral("論理線の任意削除"));
  EXPECT_EQ(tip(32838), QStringLiteral("ｲﾍﾞﾝﾄ定義途中実行"));
  EXPECT_EQ(tip(57600), QStringLiteral("新規ｲﾍﾞﾝﾄ定義"));
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(bar, "evconsole_tool_bar"));
  // A prompt in the status bar while the item is under the mouse.
  auto enter = [](QWidget* w) {
    QEnterEvent e(QPointF(4, 4), QPointF(4, 4), w->mapToGlobal(QPointF(4, 4)));
    QApplication::sendEvent(w, &e);
  };
  enter(bar->widgetForAction(frame_->commands().Action(kCmdRunFromMiddle)));
  EXPECT_EQ(frame_->statusBar()->currentMessage(), QStringLiteral("ｲﾍﾞﾝﾄ定義を途中から実行"));
  enter(bar->widgetForAction(frame_->commands().Action(kCmdNew)));
  EXPECT_EQ(frame_->statusBar()->currentMessage(), QStringLiteral("新規にｲﾍﾞﾝﾄ定義を作成"));
  EXPECT_EQ(frame_->commands().Action(kCmdEnv)->statusTip(), QStringLiteral("ｸﾗｲｱﾝﾄの環境を設定"));

  // The menus, item by item.
  auto items = [](QMenu* m) {
    QStringList l;
    for (QAction* a : m->actions()) l << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return l;
  };
  QStringList titles;
  std::vector<QStringList> menus;
  for (QAction* a : frame_->menuBar()->actions()) {
    titles << a->text();
    menus.push_back(items(a->menu()));
  }
  EXPECT_EQ(titles,
            (QStringList{QStringLiteral("ﾌｧｲﾙ(&F)"), QStringLiteral("操作(&A)"), QStringLiteral("編集(&E)"),
                         QStringLiteral("表示(&V)"), QStringLiteral("ｵﾌﾟｼｮﾝ(&O)"), QStringLiteral("ﾍﾙﾌﾟ(&H)")}));
  ASSERT_EQ(menus.size(), 6u);
  EXPECT_EQ(menus[0], (QStringList{QStringLiteral("再接続(&C)..."), "-", QStringLiteral("新規作成(&N)\tCTRL+N"), "-",
                                   QStringLiteral("保存(&S)"), QStringLiteral("削除(&D)"),
                                   QStringLiteral("名前の変更(&M)"), QStringLiteral("ｲﾝﾎﾟｰﾄ(&I)..."), "-",
                                   QStringLiteral("印刷(&P)...\tCTRL+P"), QStringLiteral("印刷ﾌﾟﾚﾋﾞｭｰ(&V)"),
                                   QStringLiteral("ﾌﾟﾘﾝﾀの設定(&R)..."), "-", QStringLiteral("ｱﾌﾟﾘｹｰｼｮﾝの終了(&X)")}));
  EXPECT_EQ(menus[1],
            (QStringList{QStringLiteral("最新の情報に更新(&N)\tCTRL+R"), "-", QStringLiteral("実行(&A)"),
                         QStringLiteral("停止(&B)"), QStringLiteral("編集(&E)"), QStringLiteral("再表示(&R)")}));
  EXPECT_EQ(items(frame_->menuBar()->actions()[1]->menu()->actions()[2]->menu()),
            (QStringList{QStringLiteral("先頭から実行(&T)"), QStringLiteral("途中から実行(&H)")}));
  EXPECT_EQ(menus[2], (QStringList{QStringLiteral("元に戻す(&U)\tCTRL+Z"), "-", QStringLiteral("切り取り(&T)\tCTRL+X"),
                                   QStringLiteral("ｺﾋﾟｰ(&C)\tCTRL+C"), QStringLiteral("貼り付け(&P)\tCTRL+V"),
                                   QStringLiteral("削除(&D)\tDEL"), "-", QStringLiteral("移動(&M)"), "-",
                                   QStringLiteral("論理線作成(&L)"), QStringLiteral("論理線任意削除(&E)")}));
  EXPECT_EQ(menus[3], (QStringList{QStringLiteral("ﾂｰﾙ ﾊﾞｰ(&T)"), QStringLiteral("ｽﾃｰﾀｽ ﾊﾞｰ(&S)"), "-",
                                   QStringLiteral("ﾎﾞｯｸｽ名(&B)")}));
  EXPECT_EQ(menus[4], (QStringList{QStringLiteral("ｸﾗｲｱﾝﾄ環境設定(&E)...")}));
  EXPECT_EQ(menus[5], (QStringList{QStringLiteral("ﾄﾋﾟｯｸの検索(&H)")}));
  // The menus show no pictures.
  EXPECT_FALSE(frame_->commands().Action(kCmdSave)->isIconVisibleInMenu());
}

// The window's keys: Tab and Shift+Tab (F6, Shift+F6) cycle the panes;
// the editing keys and Alt+Backspace act in the diagram pane; while a
// label is edited every key goes to its edit; Shift+F1 and a click open
// the help.
TEST_F(ConsoleUiTest, TheWindowsKeysCycleThePanesAndEditTheDiagram) {
  frame_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame_.get()));
  CEveDrivData& d = NewDefinition();
  QLineEdit* label = frame_->tree()->findChild<QLineEdit*>();
  ASSERT_NE(label, nullptr) << "the new definition's label is edited";
  ASSERT_TRUE(frame_->tree()->EditingLabel());
  // The label takes 128 bytes, never half a double-byte character more.
  label->clear();
  for (int i = 0; i < 65; ++i) {
    QKeyEvent typed(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(0x591C)));  // 夜, two bytes
    QApplication::sendEvent(label, &typed);
  }
  EXPECT_EQ(label->text(), QString(64, QChar(0x591C)));
  // In the label's edit Delete and Tab reach the edit, not the window.
  label->setText(QStringLiteral("abc"));
  label->setCursorPosition(0);
  QTest::keyClick(label, Qt::Key_Delete);
  EXPECT_EQ(label->text(), QStringLiteral("bc"));
  QTest::keyClick(label, Qt::Key_N, Qt::ControlModifier);
  EXPECT_EQ(frame_->doc().Map().All().size(), 1u) << "Ctrl+N makes no definition while the label is edited";
  QTest::keyClick(label, Qt::Key_Return);
  QApplication::processEvents();  // the edit ends queued
  ASSERT_FALSE(frame_->tree()->EditingLabel());
  EXPECT_EQ(d.name(), "bc");

  // Tab: tree, diagram, log, tree; Shift+Tab back.
  frame_->tree()->setFocus();
  QApplication::processEvents();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(View()->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(frame_->findChild<CSigDeskLogView*>()->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(frame_->tree()->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(frame_->findChild<CSigDeskLogView*>()->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_TRUE(View()->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_F6);
  EXPECT_TRUE(frame_->findChild<CSigDeskLogView*>()->hasFocus());

  // The editing keys in the diagram pane.
  Create(evdef::kEventBox, 2, 0, 0);
  ASSERT_EQ(d.Boxes().size(), 1u);
  View()->setFocus();
  QApplication::processEvents();
  QTest::keyClick(View(), Qt::Key_Backspace, Qt::AltModifier);
  EXPECT_TRUE(d.Boxes().empty()) << "Alt+Backspace undoes the new box";
  Create(evdef::kEventBox, 2, 0, 0);
  QTest::keyClick(View(), Qt::Key_Insert, Qt::ControlModifier);
  EXPECT_FALSE(frame_->doc().clipboard.Empty()) << "Ctrl+Insert copies";
  Click(CellPoint(2, 1));
  QTest::keyClick(View(), Qt::Key_Insert, Qt::ShiftModifier);
  EXPECT_EQ(d.Boxes().size(), 2u) << "Shift+Insert pastes";
  Select(CellPoint(2, 1));
  QTest::keyClick(View(), Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_EQ(d.Boxes().size(), 1u) << "Shift+Delete cuts";
  effects_.answer_message = [](const platform::gui::NumberedMessage&) { return platform::gui::Answer::Yes; };
  Select(CellPoint(0, 0));
  QTest::keyClick(View(), Qt::Key_Delete);
  EXPECT_TRUE(d.Boxes().empty()) << "Delete deletes, asking first";
  QTest::keyClick(View(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(d.Boxes().size(), 1u) << "Ctrl+Z";
  // Copy in another pane copies nothing.
  frame_->doc().clipboard = CAryCopyBox();
  Select(CellPoint(0, 0));
  frame_->tree()->setFocus();
  QApplication::processEvents();
  QTest::keyClick(frame_->tree(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(frame_->doc().clipboard.Empty()) << "the tree is the active pane";
  View()->setFocus();
  QApplication::processEvents();
  QTest::keyClick(View(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_FALSE(frame_->doc().clipboard.Empty());

  // Shift+F1: the next click opens the help's contents.
  effects_.help_pages.clear();
  QTest::keyClick(View(), Qt::Key_F1, Qt::ShiftModifier);
  EXPECT_TRUE(QWhatsThis::inWhatsThisMode());
  QTest::mouseClick(frame_->tree()->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_FALSE(QWhatsThis::inWhatsThisMode());
  EXPECT_EQ(effects_.help_pages.size(), 1u);
}

// The tree, the status bar and the diagram follow what the definition
// announces of itself, whoever changed it (a server's answer, the mouse, the
// property dialog).
TEST_F(ConsoleUiTest, TheViewsFollowWhatTheDefinitionAnnounces) {
  CEveDrivData& d = NewDefinition();
  QTreeWidgetItem* item = frame_->tree()->ItemOf(d.id());
  ASSERT_NE(item, nullptr);
  QApplication::processEvents();  // the new label's edit
  frame_->tree()->closePersistentEditor(item, 0);
  EXPECT_EQ(item->text(1), QStringLiteral("新規作成"));
  Create(evdef::kEventBox, 2, 0, 0);
  EXPECT_EQ(frame_->StatusTexts()[1], QStringLiteral(" 001個"));
  // A copy by the mouse alone: the count follows.
  const testing::DiagramMouse m = Mouse();
  m.Press(CellPoint(0, 0));
  m.MoveTo(CellPoint(0, 1));
  m.MoveTo(CellPoint(0, 2), Qt::ControlModifier);
  m.Release(CellPoint(0, 2), Qt::ControlModifier);
  ASSERT_EQ(d.Boxes().size(), 2u);
  EXPECT_EQ(frame_->StatusTexts()[1], QStringLiteral(" 002個"));
  // The state as a server's answer sets it.
  d.SetEditing(false);
  d.SetDefStatus(kActive);
  EXPECT_EQ(item->text(1), QStringLiteral("実行中"));
  EXPECT_EQ(frame_->StatusTexts()[2], QStringLiteral("実行中"));
  d.SetDefStatus(kStopped);
  EXPECT_EQ(item->text(1), QStringLiteral("停止"));
  EXPECT_EQ(frame_->StatusTexts()[2], QStringLiteral("停止"));
  // A new name and retry settings from the property dialog.
  d.SetEditing(true);
  effects_.answer_dialog = [](QDialog& dialog) {
    auto& p = dynamic_cast<CEDrivPropDialog&>(dialog);
    p.name()->setText(QStringLiteral("夜間"));
    p.interval()->setText(QStringLiteral("30"));
    p.accept();
    return p.result();
  };
  frame_->Run(kCmdDefProperties);
  EXPECT_EQ(d.name(), ToCp932(QStringLiteral("夜間")));
  EXPECT_EQ(item->text(0), QStringLiteral("夜間")) << "the tree heard the rename";
  EXPECT_EQ(d.retry_ms(), 30000u);
  EXPECT_TRUE(d.IsModified());
}

// A server in the test's process, speaking the event manager protocol on
// fake connections: the rights, a list of stopped definitions, their texts
// (each after a short wait); which threads connect is noted.
class FakeServer {
 public:
  explicit FakeServer(int definitions) : count_(definitions) {
    evdef::EventDefinition d;
    evdef::BuildSaveText(d, &text_);
  }
  Transport Link() {
    Transport t;
    t.connect = [this](const std::string&, std::uint32_t* c) {
      std::lock_guard l(m_);
      threads_.push_back(std::this_thread::get_id());
      *c = ++next_;
      return 0u;
    };
    t.send = [this](std::uint32_t c, const void* data, std::uint32_t n) {
      const std::string in(static_cast<const char*>(data), n);
      std::uint32_t code = 0;
      std::memcpy(&code, in.data() + 4, 4);
      std::string payload;
      std::uint32_t file_id = 0;
      if (code == 23) file_id = 0x557;
      if (code == 13)
        for (int i = 0; i < count_; ++i) {
          common::EvDefinitionRecord r{};
          std::snprintf(r.FileName, sizeof r.FileName, "def%02d", i);
          r.FileID = 100 + i;
          r.FileTime = 1;
          payload.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
      if (code == 16) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        payload = text_ + std::string(1, '\0');
      }
      std::string out(4 + common::kEvHeaderSize, '\0');
      const std::uint32_t size = std::uint32_t(common::kEvHeaderSize + payload.size());
      std::memcpy(out.data(), &size, 4);
      std::memcpy(out.data() + 4, &code, 4);
      std::memcpy(out.data() + 4 + 8, &file_id, 4);
      std::lock_guard l(m_);
      replies_[c] = out + payload;
      return 0u;
    };
    t.recv = [this](std::uint32_t c, void* data, std::uint32_t n, std::uint32_t* got) {
      std::lock_guard l(m_);
      std::string& r = replies_[c];
      *got = std::min<std::uint32_t>(n, std::uint32_t(r.size()));
      std::memcpy(data, r.data(), *got);
      r.erase(0, *got);
      return 0u;
    };
    t.close = [this](std::uint32_t c) {
      std::lock_guard l(m_);
      replies_.erase(c);
    };
    return t;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard l(m_);
    return threads_;
  }

 private:
  int count_;
  std::string text_;
  std::mutex m_;
  std::uint32_t next_ = 0;
  std::map<std::uint32_t, std::string> replies_;
  std::vector<std::thread::id> threads_;
};

// The window's calls to the server run off its thread: it goes on
// painting and running its timers meanwhile, and the progress of a load
// steps without the window pumping its events.
TEST_F(ConsoleUiTest, TheServersCallsRunOffTheWindowsThread) {
  FakeServer server(24);
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.transport = server.Link();
  o.start_workers = false;
  CMainFrame f(host_, effects_, o);
  f.show();
  int ticks = 0;
  std::set<int> steps;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    ++ticks;
    for (QProgressBar* bar : f.findChildren<QProgressBar*>())
      if (bar->isVisible()) steps.insert(bar->value());
  });
  watch.start(5);
  ASSERT_TRUE(f.ConnectTo("FAKE")) << prompts_.Last();
  watch.stop();
  EXPECT_EQ(f.doc().Map().All().size(), 24u);
  ASSERT_FALSE(server.threads().empty());
  for (std::thread::id t : server.threads())
    EXPECT_NE(t, std::this_thread::get_id()) << "a connection from the window's thread";
  EXPECT_GT(ticks, 3) << "the window's timers ran while it waited";
  EXPECT_GE(steps.size(), 2u) << "the progress bar stepped";
  EXPECT_TRUE(f.findChildren<QProgressBar*>().isEmpty()) << "and went";
  CCommuServ::ResetShared();
}

// No timer runs before the first connection; each connection sets the
// clock (5 s), the keep-alive and, while the log is updated automatically,
// the log fetch. The client environment dialog starts the log fetch when
// it is turned on, restarts it when its interval changes and ends it when
// it is turned off. The log rows come back through the trace's steps.
TEST_F(ConsoleUiTest, TheTimersRunFromTheFirstConnectionAsTheSettingsAsk) {
  FakeServer server(2);
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.transport = server.Link();
  std::mutex m;
  std::vector<std::string> traced;
  o.transport.trace = [&](const std::string& line) {
    std::lock_guard l(m);
    traced.push_back(line);
  };
  auto was_traced = [&](const std::string& line) {
    std::lock_guard l(m);
    return std::find(traced.begin(), traced.end(), line) != traced.end();
  };
  o.settings.update_log = 0;
  o.settings.log_interval_ms = 15000;
  o.settings.keep_alive_ms = 30000;
  CMainFrame f(host_, effects_, o);
  f.show();
  for (int timer : {10, 11, 13}) EXPECT_EQ(f.TimerPeriod(timer), 0) << "before connecting: timer " << timer;
  EXPECT_EQ(f.StatusTexts()[3], QStringLiteral("0000年00月00日 00:00"));
  ASSERT_TRUE(f.ConnectTo("FAKE")) << prompts_.Last();
  EXPECT_EQ(f.TimerPeriod(11), 5000);
  EXPECT_EQ(f.TimerPeriod(13), 30000);
  EXPECT_EQ(f.TimerPeriod(10), 0) << "the log is not updated automatically";
  EXPECT_TRUE(Eventually([&] {
    QApplication::processEvents();
    return was_traced("GetMessage from LogThread Update LogView");
  })) << "the connection's fetch from the beginning came back";
  EXPECT_FALSE(was_traced("PostThreadMessage to LogThread")) << "no periodic fetch was asked";
  struct Step {
    const char* name;
    bool on;
    int seconds;
    int period;  // timer 10's period afterwards, 0 while it does not run
  } kSteps[] = {
      {"turned on with its interval", true, 15, 15000},
      {"another interval", true, 40, 40000},
      {"turned off", false, 40, 0},
      {"nothing changed while off", false, 40, 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    effects_.answer_dialog = [&](QDialog& dialog) {
      auto& e = dynamic_cast<CEnvDialog&>(dialog);
      e.auto_update()->setChecked(s.on);
      e.interval()->setText(QString::number(s.seconds));
      e.accept();
      return e.result();
    };
    f.Run(kCmdEnv);
    EXPECT_EQ(f.TimerPeriod(10), s.period);
  }
  // An unchanged dialog leaves a running fetch to its turn.
  effects_.answer_dialog = [&](QDialog& dialog) {
    auto& e = dynamic_cast<CEnvDialog&>(dialog);
    e.auto_update()->setChecked(true);
    e.interval()->setText(QStringLiteral("20"));
    e.accept();
    return e.result();
  };
  f.Run(kCmdEnv);
  ASSERT_EQ(f.TimerPeriod(10), 20000);
  QTest::qWait(300);
  const int left = f.TimerRemaining(10);
  f.Run(kCmdEnv);
  EXPECT_LT(f.TimerRemaining(10), left + 100) << "not restarted";
  CCommuServ::ResetShared();
}

// A log fetch that cannot reach the server says so once, as the window's
// own requests do, and not again on each later turn while the server
// stays away.
TEST_F(ConsoleUiTest, ALostServerIsToldOnceByTheLogFetch) {
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.transport.connect = [](const std::string&, std::uint32_t*) { return 0x70000002u; };
  CMainFrame f(host_, effects_, o);
  f.show();
  effects_.messages.clear();
  for (int i = 0; i < 3; ++i) f.PollLogNow(false);
  EXPECT_TRUE(Eventually([&] {
    QApplication::processEvents();
    return !effects_.messages.empty();
  }));
  QTest::qWait(300);
  ASSERT_EQ(effects_.messages.size(), 1u);
  MessageKind icon;
  EXPECT_EQ(effects_.messages.front().text, FromCp932(CCommuServ::ServerErrorText(0x70000002, &icon)).toStdString());
  CCommuServ::ResetShared();
}

TEST_F(ConsoleUiTest, TheWindowTreePaneAndLogColumnsComeBackAsTheyWereLeft) {
  tvtest::TempDir dir;
  FrameOptions o;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.start_workers = false;
  o.settings_file = dir.path() + "/tvevconsole.ini";
  o.settings.window[0] = 30, o.settings.window[1] = 40, o.settings.window[2] = 1030, o.settings.window[3] = 740;
  o.settings.tree_cx = 260, o.settings.tree_cy = 420;
  o.settings.log_columns[0] = 150, o.settings.log_columns[1] = 120, o.settings.log_columns[2] = 0,
  o.settings.log_columns[3] = 90;
  {
    CMainFrame f(host_, effects_, o);
    f.show();
    QApplication::processEvents();
    EXPECT_EQ(f.geometry(), QRect(30, 40, 1000, 700));
    EXPECT_EQ(f.tree()->width(), 260);
    EXPECT_EQ(f.tree()->height(), 420);
    EXPECT_EQ(f.log()->columnWidth(0), 150);
    EXPECT_EQ(f.log()->columnWidth(2), 32 * f.log()->CharWidth()) << "0 keeps the column's default";
    f.log()->setColumnWidth(1, 111);
    f.setGeometry(50, 60, 900, 650);
    // The bars shown and hidden by their commands, checked as they are.
    f.Run(kCmdToolBar);
    f.Run(kCmdStatusBar);
    EXPECT_FALSE(f.commands().Action(kCmdToolBar)->isChecked());
    EXPECT_FALSE(f.statusBar()->isVisible());
    f.Run(kCmdStatusBar);
    EXPECT_TRUE(f.statusBar()->isVisible());
    EXPECT_TRUE(f.commands().Action(kCmdStatusBar)->isChecked());
    // F6 and Shift+F6: the tree, the diagram and the log in a cycle.
    f.activateWindow();
    QApplication::setActiveWindow(&f);
    f.tree()->setFocus();
    QApplication::processEvents();
    const std::vector<QWidget*> forward = {f.diagram(), f.log(), f.tree()};
    for (QWidget* w : forward) {
      f.Run(kCmdNextPane);
      QApplication::processEvents();
      EXPECT_TRUE(w->hasFocus()) << w->metaObject()->className();
    }
    f.Run(kCmdPreviousPane);
    QApplication::processEvents();
    EXPECT_TRUE(f.log()->hasFocus());
    // F1 and the help menu open the console's help file.
    effects_.help_pages.clear();
    f.Run(kCmdHelp);
    f.Run(kCmdHelpTopics);
    ASSERT_EQ(effects_.help_pages.size(), 2u);
    EXPECT_EQ(effects_.help_pages[0].file, FromCp932(host_.help_file_path));
    QApplication::processEvents();
    ASSERT_TRUE(f.close());
  }
  ConsoleSettings back;
  ASSERT_TRUE(back.Load(o.settings_file));
  EXPECT_EQ(back.tool_bar, 0u);
  EXPECT_EQ(back.status_bar, 1u);
  EXPECT_EQ(std::vector<int>(back.window, back.window + 4), (std::vector<int>{50, 60, 950, 710}));
  EXPECT_EQ(back.tree_cx, 260);
  EXPECT_EQ(back.log_columns[1], 111);
  // An empty rectangle, or one off the top or left, is not used; a tree
  // pane without a size is 200 by 500.
  FrameOptions fresh = o;
  fresh.settings_file.clear();
  fresh.settings.window[0] = -5;
  fresh.settings.tree_cx = 0;
  CMainFrame g(host_, effects_, fresh);
  g.show();
  QApplication::processEvents();
  EXPECT_NE(g.geometry().left(), -5);
  EXPECT_EQ(g.tree()->width(), 200);
  EXPECT_EQ(g.tree()->height(), 500);
  // A rectangle with its corners swapped is taken once set right.
  FrameOptions swapped = o;
  swapped.settings_file.clear();
  swapped.settings.window[0] = 1030, swapped.settings.window[1] = 740, swapped.settings.window[2] = 30,
  swapped.settings.window[3] = 40;
  CMainFrame h(host_, effects_, swapped);
  h.show();
  QApplication::processEvents();
  EXPECT_EQ(h.geometry(), QRect(30, 40, 1000, 700));
}

TEST_F(ConsoleUiTest, EachDefinitionKeepsItsScrollAndAnOpenedBoxIsScrolledIntoView) {
  frame_->resize(700, 560);
  QApplication::processEvents();
  CEveDrivView* view = frame_->diagram();
  QScrollBar* h = view->horizontalScrollBar();
  QScrollBar* v = view->verticalScrollBar();
  ASSERT_GT(h->maximum(), 400);
  ASSERT_GT(v->maximum(), 200);
  CEveDrivData& a = NewDefinition();
  Create(evdef::kActionBox, 2, 14, 9);  // the command box
  ASSERT_EQ(a.Boxes().size(), 1u);
  const int far = a.Boxes().begin()->first;
  // A point outside on both axes becomes the view's top-left corner; one
  // inside moves nothing.
  frame_->ScrollToShow({1100, 700});
  const int sx = std::min(1100, h->maximum()), sy = std::min(700, v->maximum());
  EXPECT_EQ(h->value(), sx);
  EXPECT_EQ(v->value(), sy);
  frame_->ScrollToShow({sx + 10, sy + 10});
  EXPECT_EQ(h->value(), sx);
  EXPECT_EQ(v->value(), sy);

  CEveDrivData& b = NewDefinition();
  EXPECT_EQ(h->value(), 0) << "another definition opens at its top-left corner";
  EXPECT_EQ(v->value(), 0);
  frame_->tree()->SelectDef(a.id());
  EXPECT_EQ(h->value(), sx) << "and the first comes back where it was";
  EXPECT_EQ(v->value(), sy);

  // A log row's box of a definition not edited here is selected and shown.
  frame_->tree()->SelectDef(b.id());
  a.SetEditing(false);
  a.SetDefStatus(kStopped);
  ASSERT_TRUE(frame_->doc().ShowBox(a.id(), far));
  EXPECT_EQ(frame_->doc().Current(), &a);
  EXPECT_EQ(a.CurrentBox(), far);
  const QPoint at = view->mapFromScene(QPointF(a.Box(far)->def.x, a.Box(far)->def.y));
  EXPECT_TRUE(view->viewport()->rect().contains(at)) << at.x() << "," << at.y();
}

// A log row opened on a definition edited here shows that definition and
// selects nothing in it; one not edited here selects the row's box, and a
// box or a definition the console does not have opens nothing.
TEST_F(ConsoleUiTest, ALogRowOfADefinitionEditedHereSelectsNoBox) {
  CEveDrivData& a = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  ASSERT_EQ(a.Boxes().size(), 1u);
  const int box = a.Boxes().begin()->first;
  a.ClearSelection();
  CEveDrivData& b = NewDefinition();
  ASSERT_EQ(frame_->doc().Current(), &b);
  ASSERT_TRUE(a.IsEditing());
  EXPECT_TRUE(frame_->doc().ShowBox(a.id(), box));
  EXPECT_EQ(frame_->doc().Current(), &a);
  EXPECT_EQ(a.SelMode(), kSelNone) << "nothing selected in a definition edited here";
  frame_->tree()->SelectDef(b.id());
  a.SetEditing(false);
  a.SetDefStatus(kStopped);
  EXPECT_FALSE(frame_->doc().ShowBox(a.id(), box + 100)) << "a box it does not have";
  EXPECT_EQ(frame_->doc().Current(), &a) << "the definition is shown all the same";
  EXPECT_FALSE(frame_->doc().ShowBox(a.id() + 12345, box)) << "a definition it does not have";
  EXPECT_EQ(frame_->doc().Current(), &a);
}

// The connected server's name is kept in capitals with its double-byte
// characters as they are: "テスト" (whose second bytes read as "e", "X"
// and "g") stays テスト in the caption and in the list kept for the next
// start.
TEST_F(ConsoleUiTest, AServerNameWithDoubleByteCharactersIsKeptWhole) {
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.start_workers = false;
  // A server that grants 0x103 and lists nothing.
  o.transport = AnsweringServer([](std::uint32_t code, const std::string&, std::uint32_t* file_id) {
    if (code == 23) *file_id = 0x103;
    return std::string();
  });
  tvtest::TempDir dir;
  o.settings_file = dir.path() + "/tvevconsole.ini";
  const std::string name = "\x83\x65\x83\x58\x83\x67";  // テスト
  {
    CMainFrame f(host_, effects_, o);
    f.show();
    ASSERT_TRUE(f.ConnectTo(name));
    EXPECT_EQ(f.windowTitle(), QStringLiteral("TAVO/tvevconsole - テスト "));
    ASSERT_TRUE(f.close());
  }
  ConsoleSettings back;
  ASSERT_TRUE(back.Load(o.settings_file));
  EXPECT_EQ(back.before_server, name);
  EXPECT_EQ(back.servers, (std::vector<std::string>{name}));
  CCommuServ::ResetShared();
}

// The import: the connection dialog offers the servers used so far but the
// connected one (in any case); the import dialog lists the other server's
// definitions in byte order; the rows chosen come in as new definitions of
// this console, numbered where the name is taken here; none chosen, none
// comes.
TEST_F(ConsoleUiTest, TheImportOffersOtherServersAndBringsInTheRowsChosen) {
  std::string text;
  {
    CEveDrivData one(prompts_, {});
    one.InitDefinition(nullptr, "", "");
    ASSERT_TRUE(one.AddBox(evdef::kEventBox, 2, {20, 20}, "ev", {"p"}));
    ASSERT_TRUE(one.BuildSaveText(&text));
  }
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.start_workers = false;
  o.settings.servers = {"home", "OTHER", "beta"};
  // Every server lists zeta, alpha and mid.
  o.transport = AnsweringServer([&](std::uint32_t code, const std::string&, std::uint32_t* file_id) {
    std::string body;
    if (code == 23) *file_id = 0x103;
    if (code == 13) {
      std::uint32_t id = 1;
      for (const char* name : {"zeta", "alpha", "mid"}) {
        common::EvDefinitionRecord r{};
        std::snprintf(r.FileName, sizeof r.FileName, "%s", name);
        r.FileID = id++;
        r.FileTime = 1;
        body.append(reinterpret_cast<const char*>(&r), sizeof r);
      }
    }
    if (code == 16) body = text + std::string(1, '\0');
    return body;
  });
  CMainFrame f(host_, effects_, o);
  f.show();
  ASSERT_TRUE(f.ConnectTo("HOME"));
  ASSERT_EQ(f.doc().Map().All().size(), 3u);
  struct Case {
    std::vector<int> rows;
    std::vector<std::string> imported;
  } cases[] = {
      {{0, 2}, {"alpha1", "zeta1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    QStringList offered, listed;
    effects_.answer_dialog = [&](QDialog& d) {
      if (auto* connect = dynamic_cast<CConnectDialog*>(&d)) {
        for (int i = 0; i < connect->servers()->count(); ++i) offered << connect->servers()->itemText(i);
        connect->SetServer(QStringLiteral("OTHER"));
        return int(QDialog::Accepted);
      }
      if (auto* pick = dynamic_cast<CEDrivImportDialog*>(&d)) {
        for (int i = 0; i < pick->list()->count(); ++i) listed << pick->list()->item(i)->text();
        pick->Select(c.rows);
        return int(QDialog::Accepted);
      }
      return int(QDialog::Rejected);
    };
    const std::size_t before = f.doc().Map().All().size();
    f.Run(kCmdImport);
    EXPECT_EQ(offered, (QStringList{"OTHER", "beta"})) << "the connected server is not offered";
    EXPECT_EQ(listed, (QStringList{"alpha", "mid", "zeta"}));
    EXPECT_EQ(f.doc().Map().All().size(), before + c.imported.size());
    for (const std::string& name : c.imported) {
      const CEveDrivData* d = f.doc().Map().FindByName(name);
      ASSERT_NE(d, nullptr) << name;
      EXPECT_EQ(d->State(), kNew);
      EXPECT_TRUE(d->IsEditing());
    }
  }
  effects_.answer_dialog = nullptr;
  effects_.answer_message = [](const platform::gui::NumberedMessage&) { return platform::gui::Answer::No; };
  f.close();
  CCommuServ::ResetShared();
}

TEST_F(ConsoleUiTest, ADragPastTheViewsEdgeScrollsACellAtATime) {
  frame_->resize(700, 560);
  QApplication::processEvents();
  CEveDrivView* view = frame_->diagram();
  const testing::DiagramMouse m = Mouse();
  QScrollBar* h = view->horizontalScrollBar();
  QScrollBar* v = view->verticalScrollBar();
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);  // selected as it is made
  ASSERT_EQ(d.Boxes().size(), 1u);
  const QPoint right(view->viewport()->width() + 5, 10), below(10, view->viewport()->height() + 5);
  EXPECT_FALSE(view->AutoScroll(right)) << "no drag, no scrolling";
  m.Press(CellPoint(0, 0));  // the selected box: a press that drags it
  m.MoveTo(CellPoint(1, 0));
  ASSERT_EQ(view->mode(), CEveDrivView::kDrag);
  EXPECT_EQ(view->AutoScrollStep(QPoint(10, 10)), QPoint());
  EXPECT_EQ(view->AutoScrollStep(QPoint(-1, -1)), QPoint(-kCell, -kCell));
  // Out of the view: the outline goes, the refused cursor; the next move
  // outside starts the scrolling, which steps a cell about every 150 ms.
  m.MoveTo(right);
  EXPECT_EQ(view->drag_state(), CEveDrivView::kLeft);
  EXPECT_FALSE(view->outline().has_value());
  EXPECT_EQ(m.Cursor(), Qt::ForbiddenCursor);
  EXPECT_FALSE(view->auto_scrolling());
  m.MoveTo(right);
  EXPECT_TRUE(view->auto_scrolling());
  QCursor::setPos(view->viewport()->mapToGlobal(right));
  ASSERT_TRUE(Eventually([&] { return h->value() >= kCell; }, 2000)) << "the timer scrolls";
  view->AutoScroll(QPoint(-5, 10));
  view->AutoScroll(QPoint(-5, 10));
  view->AutoScroll(QPoint(-5, 10));
  EXPECT_EQ(h->value(), 0) << "never before the diagram's left edge";
  ASSERT_TRUE(view->AutoScroll(below));
  EXPECT_EQ(v->value(), kCell);
  // Back in the view: the next move shows the outline again.
  m.MoveTo(CellPoint(2, 3));
  EXPECT_EQ(view->drag_state(), CEveDrivView::kBack);
  EXPECT_FALSE(view->auto_scrolling());
  m.MoveTo(CellPoint(2, 3));
  EXPECT_EQ(view->drag_state(), CEveDrivView::kShown);
  EXPECT_TRUE(view->outline().has_value());
  // The drag ends where the mouse is, on the scrolled diagram.
  m.Release(CellPoint(2, 3));
  EXPECT_NE(d.FindBoxAt(Cell(2, 3)), nullptr);
  EXPECT_EQ(view->mode(), CEveDrivView::kIdle);
  EXPECT_FALSE(view->AutoScroll(right));
  // Released outside the view, a drag changes nothing.
  const std::string before = Boxes(d);
  Select(CellPoint(2, 3));
  m.Press(CellPoint(2, 3));
  m.MoveTo(CellPoint(3, 3));
  ASSERT_EQ(view->mode(), CEveDrivView::kDrag);
  m.MoveTo(right);
  m.Release(right);
  EXPECT_EQ(Boxes(d), before);
  EXPECT_EQ(view->mode(), CEveDrivView::kIdle);
  EXPECT_EQ(m.Cursor(), Qt::ArrowCursor);
}

TEST_F(ConsoleUiTest, TheDiagramsMenusFollowWhatTheRightButtonMeets) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 2, 0);
  const testing::DiagramMouse m = Mouse();
  const int ev = d.FindBoxAt(Cell(0, 0))->def.number, act = d.FindBoxAt(Cell(2, 0))->def.number;
  ASSERT_TRUE(d.CreateLine(ev, act));
  // Inside a selection of both boxes (the action box, the event box added
  // with Ctrl): the box alone, and its menu.
  Select(CellPoint(2, 0));
  Click(CellPoint(0, 0), Qt::ControlModifier);
  ASSERT_EQ(d.SelMode(), kSelBoxes);
  ASSERT_EQ(d.SelectedBoxes().size(), 2u);
  m.RightClick(CellPoint(0, 0));
  EXPECT_EQ(d.SelMode(), kSelBox);
  EXPECT_EQ(d.CurrentBox(), ev);
  EXPECT_EQ(menu_, (QStringList{QStringLiteral("プロパティ(&R)..."), QStringLiteral("切り取り(&T)"),
                                QStringLiteral("ｺﾋﾟｰ(&C)"), QStringLiteral("貼り付け(&P)-")}));
  m.RightClick(CellPoint(2, 0));
  EXPECT_EQ(menu_,
            (QStringList{QStringLiteral("プロパティ(&R)..."), QStringLiteral("即時実行(&E)-"),
                         QStringLiteral("切り取り(&T)"), QStringLiteral("ｺﾋﾟｰ(&C)"), QStringLiteral("貼り付け(&P)-")}))
      << "not running";
  frame_->Run(kCmdCopy);
  m.RightClick(CellPoint(2, 0));
  EXPECT_EQ(menu_.back(), QStringLiteral("貼り付け(&P)")) << "something to paste";
  m.RightClick(QPointF(120, 40));  // on the line
  EXPECT_EQ(d.SelMode(), kSelLine);
  EXPECT_EQ(menu_,
            (QStringList{QStringLiteral("プロパティ(&P)..."), QStringLiteral("強制遷移(&T)-"),
                         QStringLiteral("AND条件(&A)-"), QStringLiteral("OR条件(&O)"), QStringLiteral("削除(&D)")}));
  m.RightClick(CellPoint(5, 5));
  EXPECT_EQ(d.SelMode(), kSelPoint);
  EXPECT_EQ(menu_, (QStringList{QStringLiteral("ｲﾍﾞﾝﾄ作成"), QStringLiteral("ｱｸｼｮﾝ作成"),
                                QStringLiteral("全て選択(&A)"), QStringLiteral("貼り付け(&P)")}));
  EXPECT_EQ(submenus_,
            (QStringList{QString::number(host_.EventBoxes().size()), QString::number(host_.ActionBoxes().size())}));
  // The first event kind from the menu: a box at the cell.
  pick_ = 0;
  m.RightClick(CellPoint(5, 5));
  pick_ = -1;
  ASSERT_NE(d.FindBoxAt(Cell(5, 5)), nullptr);
  EXPECT_EQ(d.FindBoxAt(Cell(5, 5))->def.kind, host_.EventBoxes()[0].kind);
  EXPECT_EQ(d.FindBoxAt(Cell(5, 5))->def.type, host_.EventBoxes()[0].type);
  // The right button during a gesture only ends it.
  menu_.clear();
  m.Press(CellPoint(7, 5));
  m.MoveTo(CellPoint(9, 3));
  ASSERT_TRUE(View()->rubber_band());
  m.RightClick(CellPoint(9, 3));
  EXPECT_FALSE(View()->rubber_band());
  EXPECT_TRUE(menu_.isEmpty());
  m.Release(CellPoint(9, 3));
  // Outside the edit the box menus grey the edits; the empty cell has no menu.
  d.SetEditing(false);
  m.RightClick(CellPoint(0, 0));
  EXPECT_EQ(menu_, (QStringList{QStringLiteral("プロパティ(&R)..."), QStringLiteral("切り取り(&T)-"),
                                QStringLiteral("ｺﾋﾟｰ(&C)-"), QStringLiteral("貼り付け(&P)-")}));
  menu_.clear();
  m.RightClick(CellPoint(5, 4));
  EXPECT_TRUE(menu_.isEmpty());
}

// Running, stopping and the live operations take the run right; an empty
// definition may be run and is refused with its message, sending nothing.
TEST_F(ConsoleUiTest, RunAndStopTakeTheRunRight) {
  CEveDrivData& d = NewDefinition();
  frame_->UpdateCommands();
  auto enabled = [&](int id) { return frame_->commands().Action(id)->isEnabled(); };
  EXPECT_TRUE(enabled(kCmdRunFromStart)) << "stopped or new, even empty";
  EXPECT_TRUE(enabled(kCmdRunFromMiddle));
  EXPECT_FALSE(enabled(kCmdStop));
  effects_.messages.clear();
  frame_->Run(kCmdRunFromStart);
  ASSERT_FALSE(effects_.messages.empty());
  EXPECT_EQ(effects_.messages.back().text, std::string("このイベント定義は実行できません"));
  EXPECT_EQ(d.State(), kNew);
  // Running (as the server reported it) with and without the right.
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 2, 0);
  const int ev = d.FindBoxAt(Cell(0, 0))->def.number, act = d.FindBoxAt(Cell(2, 0))->def.number;
  ASSERT_TRUE(d.CreateLine(ev, act));
  d.SetEditing(false);
  d.SetDefStatus(kActive);
  d.SelectLine(d.LineFromTo(ev, act));
  frame_->UpdateCommands();
  EXPECT_FALSE(enabled(kCmdRunFromStart));
  EXPECT_TRUE(enabled(kCmdStop));
  EXPECT_TRUE(enabled(kCmdRedisplay));
  EXPECT_TRUE(enabled(kCmdForce)) << "a line out of an event box";
  for (std::uint32_t rights : {0x1u, 0x3u, 0x013u}) {
    frame_->doc().rights = rights;
    d.SelectLine(d.LineFromTo(ev, act));
    frame_->UpdateCommands();
    for (int id : {kCmdRunFromStart, kCmdRunFromMiddle, kCmdStop, kCmdRedisplay, kCmdForce})
      EXPECT_FALSE(enabled(id)) << id << " with rights " << rights;
  }
  frame_->doc().rights = 0x557;
  d.SetDefStatus(kStopped);
  frame_->UpdateCommands();
  EXPECT_TRUE(enabled(kCmdRunFromStart));
  frame_->doc().rights = 0x3;
  frame_->UpdateCommands();
  EXPECT_FALSE(enabled(kCmdRunFromStart));
  frame_->tree()->RightClick(frame_->tree()->ItemOf(d.id()), {});
  ASSERT_FALSE(menu_.isEmpty());
  EXPECT_EQ(menu_.front(), QStringLiteral("実行(&A)-")) << "the run submenu greyed";
}

TEST_F(ConsoleUiTest, TheConnectionDialogOffersTheServersUsedAndThoseThatAnswer) {
  std::vector<std::string> answering;
  CConnectDialog dlg(QStringLiteral("接続ｻｰﾊﾞ設定"), {"beta", "ALPHA", "Own"}, "OWN", [&] { return answering; });
  std::vector<QString> warned;
  dlg.warn = [&](const QString& why) { warned.push_back(why); };
  auto items = [&] {
    QStringList l;
    for (int i = 0; i < dlg.servers()->count(); ++i) l << dlg.servers()->itemText(i);
    return l;
  };
  EXPECT_EQ(items(), (QStringList{"ALPHA", "beta"})) << "the connected server is left out, whatever its case";
  EXPECT_EQ(dlg.server(), "ALPHA") << "without a name given, the first in sorted order is chosen";
  QLabel* label = nullptr;
  for (QLabel* l : dlg.findChildren<QLabel*>())
    if (l->text() == QStringLiteral("接続ｻｰﾊﾞ(&M)")) label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->buddy(), dlg.servers()) << "Alt+M leads to the server's name";
  CConnectDialog none(QStringLiteral("接続ｻｰﾊﾞ設定"), {}, "", [] { return std::vector<std::string>{}; });
  EXPECT_EQ(none.servers()->count(), 0);
  EXPECT_EQ(none.server(), "") << "no server used yet: the dialog opens empty";
  // No answer: an empty list and the message; the name can still be typed.
  dlg.Search();
  EXPECT_TRUE(items().isEmpty());
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], QStringLiteral("接続サーバリストが取得できませんでした"));
  answering = {"ZETA", "own", "GAMMA"};
  dlg.Search();
  EXPECT_EQ(items(), (QStringList{"GAMMA", "ZETA"}));
  EXPECT_EQ(dlg.server(), "GAMMA") << "the first in order is chosen";
  // A longer name given (a settings file edited by hand) is shown whole,
  // never cut into another server's name: OK refuses it until it is
  // shortened, and typing cannot lengthen it.
  dlg.SetServer("averyveryverylongname");
  EXPECT_EQ(dlg.server(), "AVERYVERYVERYLONGNAME");
  QLineEdit* typed_name = dlg.servers()->lineEdit();
  typed_name->end(false);
  QTest::keyClick(typed_name, Qt::Key_X);
  EXPECT_EQ(dlg.servers()->currentText(), QStringLiteral("averyveryverylongname")) << "no longer than it was";
  warned.clear();
  dlg.setResult(QDialog::Rejected);
  dlg.accept();
  EXPECT_EQ(dlg.result(), int(QDialog::Rejected)) << "still open";
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], QStringLiteral("15 文字以内で入力してください。"));
  for (int i = 0; i < 6; ++i) QTest::keyClick(typed_name, Qt::Key_Backspace);
  EXPECT_EQ(dlg.server(), "AVERYVERYVERYLO");
  dlg.accept();
  EXPECT_EQ(dlg.result(), int(QDialog::Accepted)) << "15 bytes are taken";
  EXPECT_EQ(warned.size(), 1u);
  // Fifteen bytes can be typed, never half a double-byte character more.
  dlg.SetServer(QString());
  for (QChar c : QStringLiteral("サーバ名がとても長い")) {
    QKeyEvent typed(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(dlg.servers()->lineEdit(), &typed);
  }
  EXPECT_EQ(dlg.servers()->currentText(), QStringLiteral("サーバ名がとて")) << "seven characters, 14 bytes";
  EXPECT_EQ(dlg.server(), ToCp932(QStringLiteral("サーバ名がとて")));
}

TEST_F(ConsoleUiTest, TheSearchForServersShowsTheProgressDialogWhileItRuns) {
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.start_workers = false;
  o.discover = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::vector<std::string>{"ZED", "ALPHA"};
  };
  CMainFrame f(host_, effects_, o);
  f.show();
  std::set<QString> seen;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QDialog* d : f.findChildren<QDialog*>())
      if (d->isVisible()) seen.insert(d->windowTitle());
  });
  QString chosen;
  effects_.answer_dialog = [&](QDialog& d) {
    if (auto* c = dynamic_cast<CConnectDialog*>(&d)) {
      watch.start(5);
      c->Search();
      watch.stop();
      chosen = c->servers()->currentText();
    }
    return int(QDialog::Rejected);
  };
  f.Run(kCmdImport);
  EXPECT_EQ(chosen, QStringLiteral("ALPHA"));
  EXPECT_EQ(seen.count(QStringLiteral("イベントマネージャ - 情報取得中")), 1u) << "the progress dialog stood";
  for (QDialog* d : f.findChildren<QDialog*>())
    EXPECT_NE(d->windowTitle(), QStringLiteral("イベントマネージャ - 情報取得中")) << "and went";
}

TEST_F(ConsoleUiTest, TheSessionsEndEndsEveryEdit) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  ASSERT_TRUE(d.IsModified());
  const std::uint32_t id = d.id();
  effects_.messages.clear();
  frame_->SessionEnding();  // the question to save is answered No
  ASSERT_FALSE(effects_.messages.empty());
  EXPECT_NE(QString::fromStdString(effects_.messages.front().text).indexOf(QStringLiteral("まだ保存されていません")),
            -1);
  EXPECT_EQ(frame_->doc().Map().Find(id), nullptr) << "the unsaved new definition is dropped";
}

TEST_F(ConsoleUiTest, MouseAndCommandEditsUndo) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 2, 0);
  const testing::DiagramMouse m = Mouse();
  const std::string two = Boxes(d);
  // Drag the selected action box two cells down: the dotted outline of
  // the box follows the mouse, the move cursor; undo brings it back.
  m.Press(CellPoint(2, 0));
  // Less than the drag distance across and less than it down is no drag,
  // however far the two go together.
  const qreal near = QApplication::startDragDistance() - 1;
  m.MoveTo(CellPoint(2, 0) + QPointF(near, near));
  EXPECT_NE(View()->mode(), CEveDrivView::kDrag) << "a move inside the drag distance began a drag";
  m.MoveTo(CellPoint(2, 1));
  ASSERT_EQ(View()->mode(), CEveDrivView::kDrag);
  EXPECT_EQ(m.Cursor(), Qt::SizeAllCursor);
  m.MoveTo(CellPoint(2, 2));
  ASSERT_TRUE(View()->outline().has_value());
  EXPECT_EQ(*View()->outline(), QRect(Cell(2, 1).x, Cell(2, 1).y, kBoxSize, kBoxSize))
      << "the box moved as far as the mouse since the drag began";
  m.Release(CellPoint(2, 2));
  EXPECT_NE(d.FindBoxAt(Cell(2, 2)), nullptr);
  EXPECT_FALSE(View()->outline().has_value());
  frame_->UpdateCommands();
  frame_->Run(kCmdUndo);
  EXPECT_EQ(Boxes(d), two);
  // Ctrl during the drag shows the copy cursor; released with Ctrl held,
  // the box is copied.
  Select(CellPoint(0, 0));
  m.Press(CellPoint(0, 0));
  m.MoveTo(CellPoint(0, 2));
  EXPECT_EQ(m.Cursor(), Qt::SizeAllCursor);
  // Ctrl alone, with the mouse still, switches the cursor at once.
  QTest::keyPress(View(), Qt::Key_Control, Qt::ControlModifier);
  EXPECT_EQ(m.Cursor(), Qt::DragCopyCursor) << "Ctrl pressed: the copy cursor before the next move";
  QTest::keyRelease(View(), Qt::Key_Control);
  EXPECT_EQ(m.Cursor(), Qt::SizeAllCursor) << "Ctrl released: the move cursor again";
  m.MoveTo(CellPoint(0, 4), Qt::ControlModifier);
  EXPECT_EQ(m.Cursor(), Qt::DragCopyCursor);
  m.Release(CellPoint(0, 4), Qt::ControlModifier);
  ASSERT_NE(d.FindBoxAt(Cell(0, 4)), nullptr);
  EXPECT_NE(d.FindBoxAt(Cell(0, 0)), nullptr);
  EXPECT_EQ(d.FindBoxAt(Cell(0, 4))->def.name, d.FindBoxAt(Cell(0, 0))->def.name + ToCp932(QStringLiteral("ｺﾋﾟｰ1")));
  frame_->Run(kCmdUndo);
  EXPECT_EQ(Boxes(d), two);
  // With the tree the active pane the editing commands rest, whatever the
  // diagram holds selected.
  Select(CellPoint(2, 0));
  frame_->UpdateCommands();
  ASSERT_TRUE(frame_->commands().Action(kCmdCopy)->isEnabled());
  frame_->Run(kCmdPreviousPane);  // from the diagram to the tree
  frame_->UpdateCommands();
  EXPECT_FALSE(frame_->commands().Action(kCmdCopy)->isEnabled());
  EXPECT_FALSE(frame_->commands().Action(kCmdDeleteSel)->isEnabled());
  EXPECT_TRUE(frame_->commands().Action(kCmdPrint)->isEnabled()) << "printing works from any pane";
  frame_->Run(kCmdNextPane);  // back to the diagram
  // Copy and paste through the commands.
  Select(CellPoint(2, 0));
  frame_->Run(kCmdCopy);
  Click(CellPoint(5, 5));
  frame_->UpdateCommands();
  EXPECT_TRUE(frame_->commands().Action(kCmdPaste)->isEnabled());
  frame_->Run(kCmdPaste);
  EXPECT_NE(d.FindBoxAt(Cell(5, 5)), nullptr);
  frame_->Run(kCmdUndo);
  EXPECT_EQ(Boxes(d), two);
  // Delete asks; a declined question keeps the box.
  Select(CellPoint(2, 0));
  frame_->Run(kCmdDeleteSel);
  EXPECT_NE(d.FindBoxAt(Cell(2, 0)), nullptr);
  effects_.answer_message = [](const platform::gui::NumberedMessage&) { return platform::gui::Answer::Yes; };
  Select(CellPoint(2, 0));
  frame_->Run(kCmdDeleteSel);
  EXPECT_EQ(d.FindBoxAt(Cell(2, 0)), nullptr);
  frame_->Run(kCmdUndo);
  EXPECT_EQ(Boxes(d), two);
  // A cancelled sheet leaves no box.
  sheet_ok_ = false;
  Create(evdef::kActionBox, 1, 7, 7);
  EXPECT_EQ(Boxes(d), two);
  // Editing commands need the diagram to be edited here.
  d.SetEditing(false);
  Click(CellPoint(0, 0));
  frame_->UpdateCommands();
  EXPECT_FALSE(frame_->commands().Action(kCmdCopy)->isEnabled());
  EXPECT_FALSE(frame_->commands().Action(kCmdUndo)->isEnabled());
}

// With one box selected a click on another box joins them by a line, or
// removes the line between them whichever way it runs.
TEST_F(ConsoleUiTest, AClickOnASecondBoxJoinsOrPartsTheTwo) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 2, 0);
  const int a = d.FindBoxAt(Cell(0, 0))->def.number, b = d.FindBoxAt(Cell(2, 0))->def.number;
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0));
  ASSERT_EQ(d.Lines().size(), 1u);
  EXPECT_GE(d.LineFromTo(a, b), 0);
  frame_->Run(kCmdUndo);
  EXPECT_TRUE(d.Lines().empty()) << "one undo entry";
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0));
  ASSERT_GE(d.LineFromTo(a, b), 0);
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0));
  EXPECT_TRUE(d.Lines().empty()) << "A then B again removes A to B";
  EXPECT_EQ(d.SelMode(), kSelNone);
  frame_->Run(kCmdUndo);
  EXPECT_GE(d.LineFromTo(a, b), 0) << "the removal undone";
  // Only B to A: A then B removes it.
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0));
  ASSERT_TRUE(d.Lines().empty());
  Select(CellPoint(2, 0));
  Click(CellPoint(0, 0));
  ASSERT_GE(d.LineFromTo(b, a), 0);
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0));
  EXPECT_TRUE(d.Lines().empty());
  // A click on the same box again, or a press on a line, joins nothing.
  Select(CellPoint(0, 0));
  Click(CellPoint(0, 0));
  EXPECT_TRUE(d.Lines().empty());
  // Without the edit lock a click only selects; a double click still
  // opens the box's properties.
  d.SetEditing(false);
  Select(CellPoint(0, 0));
  Click(CellPoint(2, 0));
  EXPECT_TRUE(d.Lines().empty());
  EXPECT_EQ(d.CurrentBox(), b);
  const int sheets = sheets_;
  Mouse().DoubleClick(CellPoint(0, 0));
  EXPECT_EQ(sheets_, sheets + 1);
  EXPECT_TRUE(d.Lines().empty());
}

// The line command: a press on a box, a drag with a dotted line from its
// centre, the release on another box; the mode ends after each line.
TEST_F(ConsoleUiTest, TheLineCommandDrawsALineFromBoxToBox) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 3, 1);
  const testing::DiagramMouse m = Mouse();
  CEveDrivView* view = View();
  const int a = d.FindBoxAt(Cell(0, 0))->def.number, b = d.FindBoxAt(Cell(3, 1))->def.number;
  frame_->UpdateCommands();
  ASSERT_TRUE(frame_->commands().Action(kCmdCreateLine)->isEnabled());
  frame_->Run(kCmdCreateLine);
  EXPECT_EQ(view->mode(), CEveDrivView::kLineArmed);
  EXPECT_EQ(d.SelMode(), kSelNone);
  EXPECT_EQ(m.Cursor(), Qt::CrossCursor);
  m.Press(CellPoint(0, 0));
  EXPECT_EQ(d.CurrentBox(), a);
  m.MoveTo(CellPoint(2, 2));
  ASSERT_EQ(view->mode(), CEveDrivView::kLineDraw);
  ASSERT_TRUE(view->preview().has_value());
  const QPoint centre(Cell(0, 0).x + kBoxSize / 2, Cell(0, 0).y + kBoxSize / 2);
  EXPECT_EQ(view->preview()->p1(), centre);
  EXPECT_EQ(view->preview()->p2(), CellPoint(2, 2).toPoint());
  // The dotted line is drawn: dark pixels along its middle.
  const QImage shot = view->viewport()->grab().toImage();
  int dark = 0;
  for (int i = 40; i <= 60; ++i) {
    const QPointF at = QPointF(centre) + (CellPoint(2, 2) - QPointF(centre)) * (i / 100.0);
    if (qGray(shot.pixel(m.At(at))) < 64) ++dark;
  }
  EXPECT_GT(dark, 3) << "the line preview";
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_line_preview"));
  // Out of the view and back.
  const QPoint out(view->viewport()->width() + 5, 20);
  m.MoveTo(out);
  EXPECT_FALSE(view->preview().has_value());
  EXPECT_EQ(m.Cursor(), Qt::ForbiddenCursor);
  m.MoveTo(CellPoint(3, 1));
  m.MoveTo(CellPoint(3, 1));
  EXPECT_TRUE(view->preview().has_value());
  EXPECT_EQ(m.Cursor(), Qt::CrossCursor);
  m.Release(CellPoint(3, 1));
  ASSERT_GE(d.LineFromTo(a, b), 0);
  EXPECT_EQ(view->mode(), CEveDrivView::kIdle);
  EXPECT_EQ(m.Cursor(), Qt::ArrowCursor);
  frame_->Run(kCmdUndo);
  ASSERT_TRUE(d.Lines().empty());
  // Released on an empty cell or outside the view: no line, the mode ends.
  for (bool outside : {false, true}) {
    frame_->Run(kCmdCreateLine);
    m.Press(CellPoint(0, 0));
    m.MoveTo(CellPoint(2, 2));
    if (outside) m.MoveTo(out);
    if (outside) m.Release(out);
    else m.Release(CellPoint(2, 2));
    EXPECT_TRUE(d.Lines().empty()) << outside;
    EXPECT_EQ(view->mode(), CEveDrivView::kIdle) << outside;
  }
  // A press on no box ends the mode; a click on a box and another click
  // draws no line either.
  frame_->Run(kCmdCreateLine);
  Click(CellPoint(5, 3));
  EXPECT_EQ(view->mode(), CEveDrivView::kIdle);
  frame_->Run(kCmdCreateLine);
  Click(CellPoint(0, 0));
  Click(CellPoint(3, 1));
  EXPECT_TRUE(d.Lines().empty());
  view->CancelMode();
  // Without the edit lock nothing is drawn.
  d.SetEditing(false);
  Select(CellPoint(0, 0));
  m.Press(CellPoint(0, 0));
  m.MoveTo(CellPoint(3, 3));
  EXPECT_EQ(view->mode(), CEveDrivView::kIdle);
  m.Release(CellPoint(3, 3));
  EXPECT_NE(d.FindBoxAt(Cell(0, 0)), nullptr);
}

// Alt+Shift joins every selected box to the box clicked, Alt+Ctrl parts
// them, each as one undo entry.
TEST_F(ConsoleUiTest, AltClicksConnectAndDisconnectEverySelectedBox) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kEventBox, 2, 0, 2);
  Create(evdef::kActionBox, 2, 3, 1);
  const int e1 = d.FindBoxAt(Cell(0, 0))->def.number, e2 = d.FindBoxAt(Cell(0, 2))->def.number;
  const int act = d.FindBoxAt(Cell(3, 1))->def.number;
  auto select_both = [&] {
    Select(CellPoint(0, 0));
    Click(CellPoint(0, 2), Qt::ControlModifier);
    ASSERT_EQ(d.SelectedBoxes().size(), 2u);
  };
  select_both();
  Click(CellPoint(0, 2), Qt::AltModifier | Qt::ShiftModifier);
  EXPECT_TRUE(d.Lines().empty()) << "not to a box of the selection";
  Click(CellPoint(3, 1), Qt::AltModifier | Qt::ShiftModifier);
  ASSERT_EQ(d.Lines().size(), 2u);
  EXPECT_GE(d.LineFromTo(e1, act), 0);
  EXPECT_GE(d.LineFromTo(e2, act), 0);
  frame_->Run(kCmdUndo);
  EXPECT_TRUE(d.Lines().empty());
  select_both();
  Click(CellPoint(3, 1), Qt::AltModifier | Qt::ShiftModifier);
  ASSERT_EQ(d.Lines().size(), 2u);
  Click(CellPoint(3, 1), Qt::AltModifier | Qt::ControlModifier);
  EXPECT_TRUE(d.Lines().empty());
  frame_->Run(kCmdUndo);
  EXPECT_EQ(d.Lines().size(), 2u);
}

// A drag that would put some boxes off the diagram asks; Cancel leaves the
// diagram as it was and the undo entry before.
TEST_F(ConsoleUiTest, AMoveOffTheDiagramAsksFirst) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 1);
  Create(evdef::kActionBox, 2, 2, 1);
  const testing::DiagramMouse m = Mouse();
  const std::string before = Boxes(d);
  Select(CellPoint(0, 1));
  Click(CellPoint(2, 1), Qt::ControlModifier);
  ASSERT_EQ(d.SelMode(), kSelBoxes);
  effects_.messages.clear();
  m.Press(CellPoint(2, 1));
  m.MoveTo(CellPoint(1, 1));
  m.MoveTo(CellPoint(0, 1));
  m.Release(CellPoint(0, 1));
  ASSERT_FALSE(effects_.messages.empty());
  EXPECT_EQ(effects_.messages.back().text, std::string("一部、移動ボックスが枠外にでます、移動してもよろしいですか？"));
  EXPECT_EQ(Boxes(d), before);
  frame_->Run(kCmdUndo);
  EXPECT_EQ(d.Boxes().size(), 1u) << "the undo is still the last box's creation";
  // A drag onto another box asks once.
  Create(evdef::kActionBox, 2, 2, 1);
  Create(evdef::kActionBox, 2, 4, 1);
  effects_.messages.clear();
  Select(CellPoint(2, 1));
  m.Press(CellPoint(2, 1));
  m.MoveTo(CellPoint(3, 1));
  m.MoveTo(CellPoint(4, 1));
  m.Release(CellPoint(4, 1));
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages.back().text, std::string("ボックスが上書きされます、移動してもよろしいですか？"));
  EXPECT_NE(d.FindBoxAt(Cell(2, 1)), nullptr);
}

// A drag released beyond the diagram's edge, where a wide window shows
// the ground past the last column, moves or copies nothing and asks
// nothing: the drag must end inside the diagram.
TEST_F(ConsoleUiTest, ADragReleasedPastTheDiagramsEdgeChangesNothing) {
  frame_->resize(kCanvasWidth + 400, kCanvasHeight + 300);
  QApplication::processEvents();
  CEveDrivView* view = frame_->diagram();
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 12, 1);
  Create(evdef::kActionBox, 2, 14, 1);
  const testing::DiagramMouse m = Mouse();
  const QPointF past(kCanvasWidth + 50, CellPoint(14, 1).y());
  ASSERT_LT(m.At(past).x(), view->viewport()->width() - 30) << "the ground past the diagram is in the view";
  for (Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
    SCOPED_TRACE(mods == Qt::ControlModifier ? "copying drag" : "moving drag");
    Select(CellPoint(12, 1));
    Click(CellPoint(14, 1), Qt::ControlModifier);
    ASSERT_EQ(d.SelMode(), kSelBoxes);
    const std::string before = Boxes(d);
    effects_.messages.clear();
    m.Press(CellPoint(14, 1));
    m.MoveTo(CellPoint(14, 2));  // the drag has begun; Ctrl from here on makes it a copy
    m.MoveTo(past, mods);
    m.Release(past, mods);
    EXPECT_TRUE(effects_.messages.empty()) << effects_.messages.front().text;
    EXPECT_EQ(Boxes(d), before);
  }
}

TEST_F(ConsoleUiTest, TheKeyboardMovesTheSelectedBoxes) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 1, 0);
  QWidget* w = frame_->diagram();
  const int a = d.FindBoxAt(Cell(0, 0))->def.number, b = d.FindBoxAt(Cell(1, 0))->def.number;
  Select(CellPoint(0, 0));
  // The arrows select cell by cell; Shift+Right the range from the anchor.
  QTest::keyClick(w, Qt::Key_Down);
  EXPECT_EQ(d.SelMode(), kSelPoint);
  EXPECT_EQ(d.SelPoint(), Cell(0, 1));
  QTest::keyClick(w, Qt::Key_Up);
  EXPECT_EQ(d.CurrentBox(), a);
  QTest::keyClick(w, Qt::Key_Right, Qt::ShiftModifier);
  ASSERT_EQ(d.SelMode(), kSelBoxes);
  EXPECT_EQ(d.CurrentBox(), b);
  frame_->UpdateCommands();
  ASSERT_TRUE(frame_->commands().Action(kCmdMove)->isEnabled());
  frame_->Run(kCmdMove);
  EXPECT_EQ(Mouse().Cursor(), Qt::SizeAllCursor);
  for (int id : {kCmdCut, kCmdCopy, kCmdDeleteSel, kCmdUndo, kCmdSelectAll, kCmdMove})
    EXPECT_FALSE(frame_->commands().Action(id)->isEnabled()) << id << ": no edit while the keys move boxes";
  QTest::keyClick(w, Qt::Key_Down);
  QTest::keyClick(w, Qt::Key_Down);
  // The dotted outline of both boxes two cells down, 5 pixels wider; the
  // boxes where they stand.
  const QImage shot = frame_->diagram()->viewport()->grab().toImage();
  const QPoint corner = Mouse().At(QPointF(Cell(0, 2).x - 5, Cell(0, 2).y - 5));
  const int width = kCell + kBoxSize + 10;
  int dark = 0, gap = 0;
  for (int x = corner.x() + 2; x < corner.x() + width - 2; ++x) {
    if (qGray(shot.pixel(x, corner.y())) < 64) ++dark;
    if (x > corner.x() + kBoxSize + 10 && x < corner.x() + kCell && qGray(shot.pixel(x, corner.y())) < 64) ++gap;
  }
  EXPECT_GT(dark, width / 4) << "the outline's top edge (dotted)";
  EXPECT_GT(gap, 5) << "one outline across the space between the boxes";
  int left = 0;
  for (int y = corner.y() + 2; y < corner.y() + kBoxSize + 8; ++y)
    if (qGray(shot.pixel(corner.x(), y)) < 64) ++left;
  EXPECT_GT(left, kBoxSize / 4) << "its left edge";
  EXPECT_NE(d.FindBoxAt(Cell(0, 0)), nullptr);
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_keyboard_move"));
  QTest::keyClick(w, Qt::Key_Return);
  EXPECT_NE(d.FindBoxAt(Cell(0, 2)), nullptr);
  EXPECT_NE(d.FindBoxAt(Cell(1, 2)), nullptr);
  EXPECT_EQ(d.FindBoxAt(Cell(0, 0)), nullptr);
  EXPECT_EQ(Mouse().Cursor(), Qt::ArrowCursor);
  frame_->Run(kCmdUndo);
  ASSERT_NE(d.FindBoxAt(Cell(0, 0)), nullptr);
  // During a keyboard move a click places the boxes at the clicked cell;
  // the right button gives up.
  Select(CellPoint(1, 0));
  frame_->Run(kCmdMove);
  QTest::keyClick(w, Qt::Key_Down);
  Click(CellPoint(4, 3));
  EXPECT_NE(d.FindBoxAt(Cell(4, 3)), nullptr);
  EXPECT_EQ(d.FindBoxAt(Cell(1, 0)), nullptr);
  frame_->UpdateCommands();
  frame_->Run(kCmdUndo);
  Select(CellPoint(1, 0));
  frame_->Run(kCmdMove);
  QTest::keyClick(w, Qt::Key_Right);
  Mouse().RightClick(CellPoint(6, 3));
  EXPECT_NE(d.FindBoxAt(Cell(1, 0)), nullptr);
  EXPECT_EQ(d.FindBoxAt(Cell(2, 0)), nullptr);
  EXPECT_EQ(d.SelMode(), kSelNone) << "the move given up, deselected";
  EXPECT_TRUE(View()->Idle());
  // Enter on an empty cell: the cell's menu; Escape deselects a box.
  Select(CellPoint(3, 3));
  menu_.clear();
  QTest::keyClick(w, Qt::Key_Return);
  EXPECT_EQ(menu_.value(0), QStringLiteral("ｲﾍﾞﾝﾄ作成"));
  Select(CellPoint(0, 0));
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_EQ(d.SelMode(), kSelNone);
  QTest::keyClick(w, Qt::Key_Left);
  EXPECT_EQ(d.CurrentBox(), a) << "nothing selected: the saved point, no step";
  // The caret leaving the view across its right edge scrolls it.
  QScrollBar* h = View()->horizontalScrollBar();
  ASSERT_EQ(h->value(), 0);
  const int columns = View()->viewport()->width() / kCell;
  for (int i = 0; i < columns; ++i) QTest::keyClick(w, Qt::Key_Right);
  EXPECT_GT(h->value(), 0);
  const QPoint caret = Mouse().At(QPointF(d.SelPoint().x, d.SelPoint().y));
  EXPECT_TRUE(View()->viewport()->rect().contains(QRect(caret, QSize(kBoxSize, kBoxSize))));
  // Files dropped on the diagram of a definition edited here.
  const QPoint cell = frame_->diagram()->mapFromScene(CellPoint(5, 5));
  ASSERT_TRUE(frame_->DropFiles({QStringLiteral("/jobs/nightly.sh")}, cell, false));
  ASSERT_NE(d.FindBoxAt(Cell(5, 5)), nullptr);
  EXPECT_EQ(d.FindBoxAt(Cell(5, 5))->def.name, "nightly");
  // A name with no faithful CP932 form is refused, named, and adds nothing.
  effects_.messages.clear();
  EXPECT_FALSE(frame_->DropFiles({QString::fromUtf8("/jobs/wave\u301Cdash.sh")},
                                 frame_->diagram()->mapFromScene(CellPoint(7, 5)), false));
  EXPECT_EQ(d.FindBoxAt(Cell(7, 5)), nullptr);
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages[0].text, "ファイル名に使用できない文字が含まれています。\n/jobs/wave\u301Cdash.sh");
  d.SetEditing(false);
  EXPECT_FALSE(
      frame_->DropFiles({QStringLiteral("/jobs/other.sh")}, frame_->diagram()->mapFromScene(CellPoint(6, 5)), false));
}

TEST_F(ConsoleUiTest, TheLineDialogStoresTheConditionByItsName) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 1, 0, 0);  // the event-log box: its type is a choice
  Create(evdef::kActionBox, 2, 2, 0);
  ASSERT_TRUE(d.CreateLine(d.FindBoxAt(Cell(0, 0))->def.number, d.FindBoxAt(Cell(2, 0))->def.number));
  const int line = d.Lines().begin()->first;
  struct Case {
    LineForm form;
    bool ok;
    std::string stored;
  };
  LineForm choice;
  choice.item = 4;  // 種別
  choice.op = 1;
  choice.compare = QStringLiteral("警告");
  choice.text_on = true;
  LineForm number;
  number.item = 1;
  number.op = 3;
  number.compare = QStringLiteral("1F");
  number.entry_base = 0;
  LineForm bad = number;
  bad.compare = QStringLiteral("zz");
  LineForm no_value = number;
  no_value.compare.clear();
  LineForm spaced = number;
  spaced.compare = QStringLiteral(" 1F ");  // kept without its spaces
  const Case kCases[] = {
      {choice, true, "2"}, {number, true, "31"}, {bad, false, ""}, {no_value, false, ""}, {spaced, true, "31"}};
  for (const Case& c : kCases) {
    effects_.answer_dialog = [&](QDialog& dialog) {
      auto& lp = dynamic_cast<CLinePropDialog&>(dialog);
      lp.SetForm(c.form);
      lp.accept();
      return lp.result();
    };
    d.SelectLine(line);
    EXPECT_EQ(d.EditLineProperties(), c.ok) << c.form.compare.toStdString();
    EXPECT_EQ(d.SelMode(), kSelNone) << "the line is deselected, OK or not";
    if (c.ok) {
      EXPECT_EQ(d.Line(line)->def.compare, c.stored);
    }
  }
  d.SelectLine(line);
  effects_.answer_dialog = [&](QDialog& dialog) {
    dynamic_cast<CLinePropDialog&>(dialog).SetForm(choice);
    return int(QDialog::Accepted);
  };
  ASSERT_TRUE(d.EditLineProperties());
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_line_condition"));
}

// A number name with neither operator nor value is a name without a
// condition: OK takes it (an empty value is accepted unchanged), and an
// operator still needs its value.
TEST_F(ConsoleUiTest, ANumberNameWithoutAConditionIsTakenByOk) {
  const std::vector<ConditionName> names = ConditionNames(evdef::kEventBox, 1);  // 1: the exit value, 4: 種別
  struct Case {
    const char* what;
    int item = 1;
    int op;
    const char* typed;
    int base;
    bool ok;
    const char* stored;
  } cases[] = {
      {"no operator, no value", 1, 0, "", 0, true, ""},
      {"no operator, no value, decimal", 1, 0, "", 1, true, ""},
      {"FF typed in hexadecimal", 1, 1, "FF", 0, true, "255"},
      {"an operator without its value", 1, 1, "", 0, false, "kept"},
      {"a value without its operator", 1, 0, "12", 1, false, "kept"},
      {"a choice name without an operator", 4, 0, "", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CLineItemProp line;
    line.def.compare = "kept";
    LineForm f;
    f.item = c.item;
    f.op = c.op;
    f.compare = QString::fromLatin1(c.typed);
    f.entry_base = c.base;
    QString why;
    EXPECT_EQ(CLinePropDialog::Apply(f, names, &line, &why), c.ok) << why.toStdString();
    EXPECT_EQ(line.def.compare, c.stored);
  }
  // The dialog itself closes with OK on the name alone.
  CBoxItemProp eventlog;
  eventlog.def.kind = evdef::kEventBox;
  eventlog.def.type = 1;
  CLineItemProp line;
  CLinePropDialog dlg(line, eventlog, true, &host_.Common());
  std::vector<QString> warned;
  dlg.warn = [&](const QString& why) { warned.push_back(why); };
  for (int item : {1, 4}) {
    SCOPED_TRACE(item);
    emit dlg.names()->activated(item);
    dlg.setResult(0);
    dlg.accept();
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_TRUE(warned.empty()) << warned.front().toStdString();
  }
}

// The comment keeps at most 128 CP932 bytes: more is refused with the
// dialog's message, never cut; a longer comment the line already holds is
// shown whole and kept when nobody touched it.
TEST_F(ConsoleUiTest, TheLineCommentIsRefusedOverItsBytesNeverCut) {
  CBoxItemProp source;
  source.def.kind = evdef::kActionBox;
  source.def.type = 2;
  const std::string stored(200, 'a');                               // written by hand or an older writer
  const std::string kanji64 = ToCp932(QString(64, QChar(0x591C)));  // 夜: 128 bytes
  struct Case {
    const char* what;
    std::string before, typed;
    bool ok;
  };
  const Case kCases[] = {
      {"128 bytes fit", "", kanji64, true},
      {"129 bytes are refused", "", kanji64 + "a", false},
      {"65 full-width characters are refused", "", kanji64 + ToCp932(QString(QChar(0x591C))), false},
      {"a long stored comment left alone stays whole", stored, stored, true},
      {"a long stored comment changed must fit", stored, stored + "b", false},
  };
  for (const Case& c : kCases) {
    CLineItemProp line;
    line.def.description = c.before;
    LineForm f;
    f.description = FromCp932(c.typed);
    QString why;
    EXPECT_EQ(CLinePropDialog::Apply(f, {}, &line, &why), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(line.def.description, c.typed) << c.what;
    } else {
      EXPECT_EQ(why, QStringLiteral("入力項目が不適切です")) << c.what;
      EXPECT_EQ(line.def.description, c.before) << c.what << ": the record is left as it was";
    }
  }
  // The dialog shows the stored comment whole, and OK keeps it.
  CLineItemProp line;
  line.def.description = stored;
  CLinePropDialog dlg(line, source, true, &host_.Common());
  std::vector<QString> warned;
  dlg.warn = [&](const QString& why) { warned.push_back(why); };
  EXPECT_EQ(dlg.description_edit()->text().size(), 200);
  dlg.accept();
  EXPECT_TRUE(warned.empty());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  CLineItemProp out = line;
  QString why;
  ASSERT_TRUE(CLinePropDialog::Apply(dlg.form(), ConditionNames(source.def.kind, source.def.type), &out, &why));
  EXPECT_EQ(out.def.description, stored);
  // Over the limit the comment can be shortened key by key; once it fits,
  // the limit holds again.
  const auto key = [&](Qt::Key k, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(dlg.description_edit(), &press);
    return dlg.description_edit()->text().size();
  };
  dlg.description_edit()->setFocus();
  dlg.description_edit()->end(false);
  EXPECT_EQ(key(Qt::Key_Backspace, {}), 199);
  for (int i = 0; i < 71; ++i) key(Qt::Key_Backspace, {});
  EXPECT_EQ(key(Qt::Key_A, QStringLiteral("a")), 128) << "the limit again";
  // Changed and still too long: the dialog stays open with the message.
  CLinePropDialog again(line, source, true, &host_.Common());
  again.warn = [&](const QString& why) { warned.push_back(why); };
  again.description_edit()->setText(FromCp932(stored + "b"));
  again.accept();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], QStringLiteral("入力項目が不適切です"));
  EXPECT_NE(again.result(), QDialog::Accepted);
}

TEST_F(ConsoleUiTest, TheLineDialogsValueFollowsTheChosenName) {
  CBoxItemProp eventlog;
  eventlog.def.kind = evdef::kEventBox;
  eventlog.def.type = 1;  // the event-log box
  CLineItemProp line;
  CLinePropDialog dlg(line, eventlog, true, &host_.Common());
  // The frames in their order: the comment, the condition, the label.
  QStringList frames;
  for (QGroupBox* g : dlg.findChildren<QGroupBox*>()) frames << g->title();
  EXPECT_EQ(frames,
            (QStringList{QStringLiteral("表示項目"), QStringLiteral("遷移条件設定"), QStringLiteral("表示設定")}));
  EXPECT_TRUE(dlg.findChildren<QRadioButton*>().size() == 2) << "only the entry base is chosen by radios";
  std::vector<QString> warned;
  dlg.warn = [&](const QString& why) { warned.push_back(why); };
  EXPECT_FALSE(dlg.operators()->isEnabled()) << "no name, no operator";
  // The labels of the operator and the value rest with their controls.
  auto label = [&](const QString& text) {
    for (QLabel* l : dlg.findChildren<QLabel*>())
      if (l->text() == text) return l;
    return static_cast<QLabel*>(nullptr);
  };
  QLabel* op_label = label(QStringLiteral("条件(&C)"));
  QLabel* value_label = label(QStringLiteral("値(&V)"));
  ASSERT_TRUE(op_label && value_label);
  EXPECT_FALSE(op_label->isEnabled());
  EXPECT_FALSE(value_label->isEnabled());
  emit dlg.names()->activated(1);
  EXPECT_TRUE(op_label->isEnabled());
  EXPECT_TRUE(value_label->isEnabled());
  emit dlg.names()->activated(0);
  EXPECT_FALSE(op_label->isEnabled());
  EXPECT_FALSE(value_label->isEnabled());
  // The exit value, a number typed in hexadecimal: FF is stored as 255;
  // the other base shows 255; G in hexadecimal cannot be switched.
  LineForm f;
  f.item = 1;
  f.op = 1;
  f.compare = "ff";
  f.entry_base = 0;
  dlg.SetForm(f);
  EXPECT_EQ(dlg.operators()->count(), 7);
  CLineItemProp out;
  QString why;
  ASSERT_TRUE(CLinePropDialog::Apply(dlg.form(), ConditionNames(evdef::kEventBox, 1), &out, &why)) << why.toStdString();
  EXPECT_EQ(out.def.compare, "255");
  LineForm long_comment = dlg.form();
  long_comment.description = QString(100, QChar(0x591C));  // 夜, two bytes each
  CLineItemProp commented;
  EXPECT_FALSE(CLinePropDialog::Apply(long_comment, ConditionNames(evdef::kEventBox, 1), &commented, &why))
      << "a comment over 128 bytes is refused, never cut";
  // The comment and a text value take their bytes as typed, never half a
  // double-byte character more.
  const auto type_kanji = [](QLineEdit* edit, int count) {
    edit->clear();
    for (int i = 0; i < count; ++i) {
      QKeyEvent typed(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(0x591C)));  // 夜, two bytes
      QApplication::sendEvent(edit, &typed);
    }
    return edit->text().size();
  };
  EXPECT_EQ(type_kanji(dlg.description_edit(), 65), 64);
  dlg.base()->button(1)->click();
  EXPECT_EQ(dlg.value_edit()->text(), "255");
  EXPECT_EQ(dlg.form().entry_base, 1);
  dlg.base()->button(0)->click();
  EXPECT_EQ(dlg.value_edit()->text(), "FF");
  dlg.value_edit()->setText("G");
  dlg.base()->button(1)->click();
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back(), QStringLiteral("入力項目が不適切です"));
  EXPECT_EQ(dlg.form().entry_base, 0) << "the base stays";
  // Another name: the operator back to empty, the value emptied.
  emit dlg.names()->activated(4);  // 種別: a choice of its values
  EXPECT_EQ(dlg.operators()->currentIndex(), 0);
  EXPECT_TRUE(dlg.value_edit()->text().isEmpty());
  EXPECT_EQ(dlg.value_list()->count(), 5);
  EXPECT_EQ(dlg.value_list()->currentIndex(), 0) << "a name's own values: the first is chosen";
  EXPECT_EQ(dlg.value_list()->currentText(), QStringLiteral("情報"));
  // A name with suggestions offers what the plug-in lists for it (from
  // the server's lists), and takes a typed value too.
  dlg.SetSuggestions([](int name_index) {
    return name_index == 1 ? std::vector<std::string>{"Disk", "Application"} : std::vector<std::string>{};
  });
  emit dlg.names()->activated(2);  // ソース
  EXPECT_EQ(dlg.value_list()->count(), 2);
  EXPECT_EQ(dlg.value_list()->itemText(0), QStringLiteral("Application")) << "the suggestions are sorted";
  EXPECT_TRUE(dlg.value_list()->isEditable());
  EXPECT_EQ(dlg.value_list()->currentIndex(), -1) << "the server's values are offered, none chosen";
  EXPECT_TRUE(dlg.value_list()->currentText().isEmpty());
  EXPECT_TRUE(dlg.form().compare.isEmpty()) << "OK keeps no value the operator did not choose";
  // Suggestions that arrive later keep what was typed, and choose none.
  dlg.value_list()->setEditText(QStringLiteral("Disk"));
  dlg.SetSuggestions([](int) { return std::vector<std::string>{"Zeta", "Alpha"}; });
  EXPECT_EQ(dlg.value_list()->itemText(0), QStringLiteral("Alpha"));
  EXPECT_EQ(dlg.value_list()->currentText(), QStringLiteral("Disk"));
  emit dlg.names()->activated(3);  // 分類, the same kind: emptied again
  EXPECT_EQ(dlg.value_list()->currentIndex(), -1);
  EXPECT_TRUE(dlg.value_list()->currentText().isEmpty());
  emit dlg.names()->activated(2);
  const ConditionName source_name = ConditionNames(evdef::kEventBox, 1)[1];
  ASSERT_GT(source_name.limit, 0);
  EXPECT_EQ(dlg.value_list()->lineEdit()->maxLength(), source_name.limit) << "typed up to the name's longest value";
  // A line whose name the box no longer publishes: no name is shown, and
  // OK waits without a message until one (or none) is chosen.
  LineForm stale;
  stale.item = dlg.names()->count();
  stale.op = 1;
  stale.compare = "1";
  dlg.SetForm(stale);
  EXPECT_EQ(dlg.names()->currentIndex(), -1);
  EXPECT_FALSE(dlg.operators()->isEnabled());
  EXPECT_FALSE(dlg.value_edit()->isVisible() && dlg.value_edit()->isEnabled());
  warned.clear();
  dlg.setResult(QDialog::Rejected);
  dlg.accept();
  EXPECT_EQ(dlg.result(), int(QDialog::Rejected));
  EXPECT_TRUE(warned.empty());
  // A decimal name refuses a letter on OK, and takes an empty value.
  f = LineForm{};
  f.item = 5;  // イベントID
  f.op = 1;
  f.compare = "12a";
  dlg.SetForm(f);
  warned.clear();
  dlg.accept();
  EXPECT_EQ(dlg.result(), int(QDialog::Rejected));
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back(), QStringLiteral("入力項目が不適切です"));
  emit dlg.names()->activated(6);  // ユーザ: a text of 40 bytes
  EXPECT_EQ(type_kanji(dlg.value_edit(), 21), 20);
  // The occurrence count is offered for lines from an event box only.
  EXPECT_EQ(dlg.text_kind()->count(), 3);
  EXPECT_EQ(dlg.text_kind()->itemText(2), QStringLiteral("イベント発生カウント"));
  CBoxItemProp command;
  command.def.kind = evdef::kActionBox;
  command.def.type = 2;
  CLinePropDialog from_action(line, command, true, &host_.Common());
  EXPECT_EQ(from_action.text_kind()->count(), 2);
  // A file name is browsed for: 256 bytes are taken, 257 refused.
  CBoxItemProp fileupdate;
  fileupdate.def.kind = evdef::kEventBox;
  fileupdate.def.type = 3;
  CLinePropDialog files(line, fileupdate, true, &host_.Common());
  std::string chosen;
  files.browse = [&] { return chosen; };
  files.warn = [&](const QString& why) { warned.push_back(why); };
  EXPECT_FALSE(files.browse_button()->isEnabled()) << "no name chosen";
  emit files.names()->activated(2);  // ファイル名
  EXPECT_TRUE(files.browse_button()->isEnabled());
  chosen = "/" + std::string(255, 'f');
  files.Browse();
  EXPECT_EQ(files.value_edit()->text().size(), 256);
  chosen += "g";
  warned.clear();
  files.Browse();
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back(), QStringLiteral("指定ファイル名が長すぎます"));
  EXPECT_EQ(files.value_edit()->text().size(), 256) << "the value stays";
}

// Every label naming an access key ("値(&V)", "間隔(&S)", "終了値範囲(&L)")
// shows it underlined, also where its field is a row of several controls.
TEST_F(ConsoleUiTest, EveryDialogsLabelsUnderlineTheirKeys) {
  auto literal = [](QWidget& d) {
    d.show();
    std::string shown = platform::gui::LabelsShowingTheirKey(&d).join(" | ").toStdString();
    d.hide();
    return shown;
  };
  CBoxItemProp eventlog;
  eventlog.def.kind = evdef::kEventBox;
  eventlog.def.type = 1;
  CLineItemProp line;
  CLinePropDialog lines(line, eventlog, true, &host_.Common());
  EXPECT_EQ(literal(lines), "") << "the line dialog";
  ConsoleSettings set;
  CEnvDialog env(set, host_.Common());
  EXPECT_EQ(literal(env), "") << "the environment dialog";
  // The date's "以降を表示" beside it, enabled with it.
  QLabel* after = nullptr;
  for (QLabel* l : env.findChildren<QLabel*>())
    if (l->text() == QStringLiteral("以降を表示")) after = l;
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->isEnabled()) << "the date filter starts off";
  env.date_on()->setChecked(true);
  EXPECT_TRUE(after->isEnabled());
  CEDrivImportDialog import(QStringLiteral("OTHER"), {"a", "b"});
  EXPECT_EQ(literal(import), "") << "the import dialog";
  QLabel* target = nullptr;
  for (QLabel* l : import.findChildren<QLabel*>())
    if (l->text() == QStringLiteral("ｲﾝﾎﾟｰﾄ対象(&O)")) target = l;
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->buddy(), import.list()) << "Alt+O leads to the list";
  CConnectDialog connect(QStringLiteral("接続ｻｰﾊﾞ設定"), {"beta"}, "OWN", [] { return std::vector<std::string>{}; });
  EXPECT_EQ(literal(connect), "") << "the connection dialog";
  NewDefinition();
  std::string props = "not run";
  effects_.answer_dialog = [&](QDialog& d) {
    props = literal(d);
    return int(QDialog::Rejected);
  };
  frame_->Run(kCmdDefProperties);
  EXPECT_EQ(props, "") << "the definition's properties";
  // The button that cancels each dialog.
  auto cancel = [](QWidget& d) {
    for (QDialogButtonBox* box : d.findChildren<QDialogButtonBox*>())
      for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::RejectRole) return b->text();
    return QString();
  };
  EXPECT_EQ(cancel(lines), QStringLiteral("ｷｬﾝｾﾙ"));
  EXPECT_EQ(cancel(env), QStringLiteral("ｷｬﾝｾﾙ"));
  EXPECT_EQ(cancel(connect), QStringLiteral("ｷｬﾝｾﾙ"));
  EXPECT_EQ(cancel(import), QStringLiteral("閉じる(&C)"));
  QString props_cancel;
  effects_.answer_dialog = [&](QDialog& d) {
    props_cancel = cancel(d);
    return int(QDialog::Rejected);
  };
  frame_->Run(kCmdDefProperties);
  EXPECT_EQ(props_cancel, QStringLiteral("ｷｬﾝｾﾙ"));
  // The import asks for its server in the connection dialog.
  QString import_title;
  effects_.answer_dialog = [&](QDialog& d) {
    if (import_title.isEmpty()) import_title = d.windowTitle();
    return int(QDialog::Rejected);
  };
  frame_->Run(kCmdImport);
  EXPECT_EQ(import_title, QStringLiteral("接続ｻｰﾊﾞ設定"));
}

// The definition's name holds 128 bytes: 128 half-width characters or 64
// full-width ones are typed whole, the character past them is not taken;
// a longer name the definition already has is shown and kept as it is.
TEST_F(ConsoleUiTest, TheDefinitionsNameTakesOneHundredTwentyEightBytes) {
  CEveDrivData& d = NewDefinition();
  struct Case {
    const char* name;
    QString typed;
    QString kept;
  } kCases[] = {
      {"half-width", QString(129, QLatin1Char('a')), QString(128, QLatin1Char('a'))},
      {"full-width", QString(65, QChar(0x6708)), QString(64, QChar(0x6708))},  // 月
      {"mixed, a full-width character across the limit", QString(127, QLatin1Char('b')) + QChar(0x6708),
       QString(127, QLatin1Char('b'))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CEDrivPropDialog p(d, frame_->doc().Map(), true, "TESTER", "TESTPC", host_.Common());
    p.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
    p.name()->setFocus();
    p.name()->selectAll();
    QTest::keyClick(p.name(), Qt::Key_Delete);
    for (QChar ch : c.typed) {
      // As an input method hands over a character: a key press with its text.
      QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(p.name(), &key);
    }
    EXPECT_EQ(p.name()->text(), c.kept);
    p.hide();
  }
  // A name of 150 bytes from the server opens and stays whole.
  const std::string long_name = std::string(150, 'x');
  d.SetName(long_name);
  CEDrivPropDialog p(d, frame_->doc().Map(), true, "TESTER", "TESTPC", host_.Common());
  EXPECT_EQ(ToCp932(p.name()->text()), long_name);
  EXPECT_EQ(p.form().name, long_name);
}

// A definition this console may not edit opens its properties read-only:
// the name, the retry settings and their labels are greyed, the status and
// OK stay as they are.
TEST_F(ConsoleUiTest, AReadOnlyDefinitionsPropertiesGreyTheirLabelsToo) {
  CEveDrivData& d = NewDefinition();
  CEDrivPropDialog p(d, frame_->doc().Map(), false, "TESTER", "TESTPC", host_.Common());
  p.show();
  const QStringList greyed = {QStringLiteral("名称(&E)"), QStringLiteral("回数(&N)"), QStringLiteral("回"),
                              QStringLiteral("間隔(&S)")};
  int seen = 0;
  for (QLabel* l : p.findChildren<QLabel*>()) {
    if (greyed.contains(l->text())) {
      ++seen;
      EXPECT_FALSE(l->isEnabled()) << l->text().toStdString();
    } else {
      EXPECT_TRUE(l->isEnabled()) << l->text().toStdString();
    }
  }
  EXPECT_EQ(seen, greyed.size());
  EXPECT_FALSE(p.name()->isEnabled());
  for (QPushButton* b : p.findChildren<QPushButton*>()) EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
  p.hide();
}

TEST_F(ConsoleUiTest, ThePropertyAndEnvironmentDialogsTakeTheirValues) {
  CEveDrivData& d = NewDefinition();
  // A refused name keeps the dialog open with its message; a good one is taken.
  int runs = 0;
  effects_.answer_dialog = [&](QDialog& dialog) {
    auto& p = dynamic_cast<CEDrivPropDialog&>(dialog);
    DefPropsForm f = p.form();
    f.name = "";
    p.SetForm(f);
    p.accept();
    EXPECT_EQ(p.result(), 0) << "still open";
    f.name = ToCp932(QStringLiteral("月次"));
    f.interval = "3";
    f.unit = 0;
    p.SetForm(f);
    p.accept();
    ++runs;
    return p.result();
  };
  frame_->Run(kCmdDefProperties);
  ASSERT_EQ(runs, 1);
  EXPECT_EQ(effects_.messages.front().text, std::string("イベント定義名が指定されていません"));
  EXPECT_EQ(FromCp932(d.name()), QStringLiteral("月次"));
  EXPECT_EQ(d.retry_ms(), 180000u);
  EXPECT_EQ(frame_->tree()->ItemOf(d.id())->text(0), QStringLiteral("月次"));
  // The environment: 200 rows, no automatic update, other users' lines.
  effects_.answer_dialog = [&](QDialog& dialog) {
    auto& e = dynamic_cast<CEnvDialog&>(dialog);
    e.rows()->setText(QStringLiteral("200"));
    e.auto_update()->setChecked(false);
    e.accept();
    return e.result();
  };
  frame_->Run(kCmdEnv);
  std::string text;
  for (int i = 0; i < 250; ++i) text += std::to_string(1000 + i) + ";SVR;;;;;;;;server;line;;\n";
  frame_->log()->AddLogRows(text, 250);
  EXPECT_EQ(frame_->log()->topLevelItemCount(), 200) << "the oldest rows go";
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_log_view"));
}

// The time, the target and the action of a log row show whole: 発生時刻
// holds the date and time beside the row's picture, 対象 the longest
// target, 動作 the longest action text.
TEST_F(ConsoleUiTest, TheLogsTimeTargetAndActionColumnsShowTheirWholeTexts) {
  CSigDeskLogView* log = frame_->log();
  frame_->resize(1100, 700);
  const std::string action = ToCp932(QStringLiteral("コマンド実行 アクションが実行されました。（終了コード：0）"));
  const std::string target = ToCp932(QStringLiteral("夜間バッチ処理の受注ファイル更新監視ボックス"));
  std::string text;
  for (int i = 0; i < 3; ++i)
    text += std::to_string(1765432100 + i) + ";SVR;;;;;;;;" + target + ";" + action + ";comment;\n";
  log->AddLogRows(text, 3);
  QApplication::processEvents();
  ASSERT_EQ(log->topLevelItemCount(), 3);
  QTreeWidgetItem* row = log->topLevelItem(2);
  const QFontMetrics fm(log->font());
  const int icon =
      log->iconSize().isValid() ? log->iconSize().width() : log->style()->pixelMetric(QStyle::PM_SmallIconSize);
  EXPECT_GE(log->columnWidth(0), fm.horizontalAdvance(row->text(0)) + icon) << row->text(0).toStdString();
  EXPECT_GE(log->columnWidth(1), fm.horizontalAdvance(row->text(1))) << row->text(1).toStdString();
  EXPECT_GE(log->columnWidth(2), fm.horizontalAdvance(row->text(2))) << row->text(2).toStdString();
  EXPECT_EQ(row->text(2), QStringLiteral("コマンド実行 アクションが実行されました。（終了コード：0）"));
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_log_columns"));
}

// A definition saved for its run, with a line whose number the save
// changes while every box keeps its own: the line is still drawn.
TEST_F(ConsoleUiTest, ALineRenumberedByTheSaveOfARunIsStillDrawn) {
  // Kinds whose sheet's value is all they need, so that the save goes on.
  auto complete = [&](const std::vector<CBoxDllAddr>& list) -> const CBoxDllAddr* {
    for (const CBoxDllAddr& k : list) {
      CBoxItemProp b;
      b.def.kind = k.kind;
      b.def.type = k.type;
      b.def.properties = {"value"};
      if (host_.HasRequired(b)) return &k;
    }
    return nullptr;
  };
  const CBoxDllAddr* ev_kind = complete(host_.EventBoxes());
  const CBoxDllAddr* act_kind = complete(host_.ActionBoxes());
  ASSERT_NE(ev_kind, nullptr);
  ASSERT_NE(act_kind, nullptr);
  const CBoxDllAddr& ev = *ev_kind;
  const CBoxDllAddr& act = *act_kind;
  CEveDrivData& d = NewDefinition();
  Create(ev.kind, ev.type, 0, 0);
  Create(act.kind, act.type, 6, 0);
  Create(act.kind, act.type, 3, 3);
  const int a = d.FindBoxAt(Cell(0, 0))->def.number, b = d.FindBoxAt(Cell(6, 0))->def.number;
  frame_->Run(kCmdCreateLine);
  Mouse().Drag(CellPoint(0, 0), CellPoint(6, 0));
  ASSERT_GE(d.LineFromTo(a, b), 0) << prompts_.Last();
  d.SelectBox(d.FindBoxAt(Cell(3, 3))->def.number, false);
  d.DeleteSelection(true);
  d.ClearSelection();
  std::string text;
  ASSERT_TRUE(d.BuildSaveText(&text)) << (effects_.messages.empty() ? std::string() : effects_.messages.back().text);
  const int line = d.LineFromTo(d.FindBoxAt(Cell(0, 0))->def.number, d.FindBoxAt(Cell(6, 0))->def.number);
  ASSERT_GE(line, 0);
  DiagramScene* scene = frame_->diagram()->diagram();
  ASSERT_NE(scene->Line(line), nullptr) << "the scene has the line under its new number";
  EXPECT_FALSE(scene->Line(line)->boundingRect().isEmpty());
  int line_items = 0;
  for (QGraphicsItem* item : scene->items()) line_items += dynamic_cast<LineItem*>(item) != nullptr;
  EXPECT_EQ(line_items, 1) << "and no item of the old number";
  // Drawn: dark pixels along the middle of the line.
  LineEnds e;
  ASSERT_TRUE(d.LineEndsOf(line, &e));
  const QImage img = frame_->diagram()->viewport()->grab().toImage();
  const QPoint mid = frame_->diagram()->mapFromScene(QPointF((e.start.x + e.end.x) / 2.0, (e.start.y + e.end.y) / 2.0));
  int dark = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    const QColor c = img.pixelColor(mid.x(), mid.y() + dy);
    dark += c.red() < 100 && c.green() < 100;
  }
  EXPECT_GE(dark, 1) << "the line at " << mid.x() << "," << mid.y();
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_line_after_save"));
}

// A box's row opens its box once, by a double click, Enter or Space on the
// selected row; a server row opens nothing.
TEST_F(ConsoleUiTest, ALogRowOpensItsBoxOnceByDoubleClickEnterOrSpace) {
  CSigDeskLogView* log = frame_->log();
  log->ClearRows();
  log->filter = LogFilter{};
  log->filter.bits = 16;  // every user's rows
  log->AddLogRows(
      "1765432100;SVR;;;;;;;;server;started;;\n"
      "1765432101;EVT;0;7;3;;ops;;;watch;fired;;\n"
      "1765432102;ACT;0;7;5;;ops;;;run;ended;;\n",
      3);
  QApplication::processEvents();
  ASSERT_EQ(log->topLevelItemCount(), 3);
  std::vector<std::pair<std::uint32_t, int>> opened;
  log->show_box = [&](std::uint32_t def, int box) { opened.emplace_back(def, box); };
  struct Case {
    const char* how;
    int row;
    std::vector<std::pair<std::uint32_t, int>> want;
  };
  const Case kCases[] = {
      {"double click", 0, {}}, {"double click", 1, {{7u, 3}}}, {"double click", 2, {{7u, 5}}},
      {"Enter", 0, {}},        {"Enter", 1, {{7u, 3}}},        {"Space", 2, {{7u, 5}}},
      {"Space", 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.how << " on row " << c.row);
    opened.clear();
    QTreeWidgetItem* item = log->topLevelItem(c.row);
    log->setCurrentItem(item);
    if (std::string(c.how) == "double click") {
      const QPoint at = log->visualItemRect(item).center();
      for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                             QEvent::MouseButtonRelease}) {
        QMouseEvent e(t, QPointF(at), QPointF(log->viewport()->mapToGlobal(at)), Qt::LeftButton,
                      t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(log->viewport(), &e);
      }
    } else {
      QTest::keyClick(log, std::string(c.how) == "Enter" ? Qt::Key_Return : Qt::Key_Space);
    }
    EXPECT_EQ(opened, c.want);
  }
}

// The newest row stays in sight above the horizontal scroll bar, which the
// wide comment column brings; the date filter holds for the server's rows.
TEST_F(ConsoleUiTest, TheLogViewShowsItsNewestRowAboveTheScrollBar) {
  CSigDeskLogView* log = frame_->log();
  frame_->resize(900, 600);
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += std::to_string(1700000000 + i) + ";SVR;;;;;;;;server;line " + std::to_string(i) + ";" +
            std::string(200, 'c') + ";\n";
  // Rows come in batches as the log thread fetches them.
  for (std::size_t at = 0, n = 0; at < text.size(); at = n + 1) {
    n = text.find('\n', at);
    log->AddLogRows(text.substr(at, n - at + 1), 1);
    if (at == 0) QApplication::processEvents();
  }
  QApplication::processEvents();
  ASSERT_EQ(log->topLevelItemCount(), 60);
  ASSERT_TRUE(log->horizontalScrollBar()->isVisible()) << "the comment column is wider than the pane";
  QTreeWidgetItem* newest = log->topLevelItem(59);
  EXPECT_EQ(newest->text(2), QStringLiteral("line 59"));
  const QRect shown = log->visualItemRect(newest);
  EXPECT_GE(shown.top(), 0);
  EXPECT_LE(shown.bottom(), log->viewport()->rect().bottom())
      << shown.top() << "+" << shown.height() << " in " << log->viewport()->height();
  // No lines: nothing changes, nothing scrolls.
  const int scrolled = log->verticalScrollBar()->value();
  log->AddLogRows("", 0);
  EXPECT_EQ(log->topLevelItemCount(), 60);
  EXPECT_EQ(log->verticalScrollBar()->value(), scrolled);
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_log_newest_row"));
  // From a date on: the older server rows are left out too.
  log->ClearRows();
  log->filter.bits = 8;
  log->filter.from = 1700000030;
  log->AddLogRows(text, 60);
  ASSERT_EQ(log->topLevelItemCount(), 30);
  EXPECT_EQ(log->topLevelItem(0)->text(2), QStringLiteral("line 30"));
}

// The retry interval is checked in the unit it was typed in before the
// unit changes (the box common library's number check), then converted.
TEST_F(ConsoleUiTest, TheDefinitionDialogChecksTheIntervalBeforeAUnitChange) {
  CEveDrivData& d = NewDefinition();
  struct Step {
    QString typed;    // the interval typed, in seconds
    Qt::Key key;      // on the unit list: Up to minutes, Down to milliseconds
    QString shown;    // the interval afterwards
    int unit;         // the unit afterwards
    QString message;  // the message of a refusal
  } steps[] = {
      {QStringLiteral("999999"), Qt::Key_Down, QStringLiteral("999999000"), 2, {}},
      {QStringLiteral("999999"), Qt::Key_Up, QStringLiteral("16666"), 0, {}},
      {QStringLiteral("90"), Qt::Key_Up, QStringLiteral("1"), 0, {}},  // the remainder dropped
      {QString(), Qt::Key_Down, QString(), 1, QStringLiteral("リトライ間隔が未入力です")},
      {QStringLiteral("1x"), Qt::Key_Down, QStringLiteral("1x"), 1, QStringLiteral("リトライ間隔が不正です")},
      {QStringLiteral("0999"), Qt::Key_Up, QStringLiteral("0999"), 1, QStringLiteral("リトライ間隔が範囲外です")},
  };
  for (const Step& st : steps) {
    effects_.messages.clear();
    effects_.answer_dialog = [&](QDialog& dialog) {
      auto& p = dynamic_cast<CEDrivPropDialog&>(dialog);
      p.show();
      EXPECT_EQ(p.unit()->currentIndex(), 1) << "seconds";
      p.interval()->setFocus();
      p.interval()->selectAll();
      QTest::keyClick(p.interval(), Qt::Key_Backspace);
      QTest::keyClicks(p.interval(), st.typed);
      p.unit()->setFocus();
      QTest::keyClick(p.unit(), st.key);
      EXPECT_EQ(p.interval()->text(), st.shown) << st.typed.toStdString();
      EXPECT_EQ(p.unit()->currentIndex(), st.unit) << st.typed.toStdString();
      if (!st.message.isEmpty()) {
        EXPECT_EQ(p.focusWidget(), p.interval()) << "the focus on the interval";
      }
      p.hide();
      return int(QDialog::Rejected);
    };
    frame_->Run(kCmdDefProperties);
    if (st.message.isEmpty()) {
      EXPECT_TRUE(effects_.messages.empty()) << effects_.messages.front().text;
    } else {
      ASSERT_EQ(effects_.messages.size(), 1u) << st.typed.toStdString();
      EXPECT_EQ(QString::fromStdString(effects_.messages.back().text), st.message);
    }
  }
  // OK with a leading zero stays in the dialog with the range message.
  effects_.messages.clear();
  effects_.answer_dialog = [&](QDialog& dialog) {
    auto& p = dynamic_cast<CEDrivPropDialog&>(dialog);
    p.interval()->setText(QStringLiteral("0999"));
    p.accept();
    EXPECT_EQ(p.result(), 0) << "still open";
    p.interval()->setText(QStringLiteral("999"));
    p.accept();
    return p.result();
  };
  frame_->Run(kCmdDefProperties);
  ASSERT_FALSE(effects_.messages.empty());
  EXPECT_EQ(effects_.messages.front().text, std::string("リトライ間隔が範囲外です"));
  EXPECT_EQ(d.retry_ms(), 999000u);
}

// The retry count is a typed field of at most four digits with arrows
// that step it within 0 to 1000; OK refuses a count out of range with
// the field's message and the focus in it, and takes one within.
TEST_F(ConsoleUiTest, TheDefinitionDialogsRetryCountIsTypedAndChecked) {
  CEveDrivData& d = NewDefinition();
  struct Step {
    QString typed;
    QString shown;    // what the field holds after typing
    QString message;  // "" when OK takes it
    std::uint32_t stored;
  } steps[] = {
      {QStringLiteral("1000"), QStringLiteral("1000"), {}, 1000},
      {QStringLiteral("12345"), QStringLiteral("1234"), QStringLiteral("0 から 1000 までの整数を入力してください。"),
       0},
      {QStringLiteral("1001"), QStringLiteral("1001"), QStringLiteral("0 から 1000 までの整数を入力してください。"), 0},
      {QStringLiteral("7x"), QStringLiteral("7"), {}, 7},
      {QStringLiteral("0"), QStringLiteral("0"), {}, 0},
      {QString(), QString(), QStringLiteral("正の整数を入力してください。"), 0},
  };
  for (const Step& st : steps) {
    d.SetRetry(5, 10000, 1);
    effects_.messages.clear();
    effects_.answer_dialog = [&](QDialog& dialog) {
      auto& p = dynamic_cast<CEDrivPropDialog&>(dialog);
      p.show();
      QLineEdit* count = p.count()->edit();
      EXPECT_EQ(count->text(), QStringLiteral("5"));
      count->setFocus();
      count->selectAll();
      QTest::keyClick(count, Qt::Key_Backspace);
      QTest::keyClicks(count, st.typed);
      EXPECT_EQ(count->text(), st.shown) << st.typed.toStdString();
      p.accept();
      if (!st.message.isEmpty()) {
        EXPECT_EQ(p.result(), 0) << "still open";
        p.name()->setFocus();  // moved away, so that OK's focus shows
        p.accept();
        EXPECT_TRUE(p.focusWidget() == count || p.focusWidget() == p.count()) << "the focus on the count";
      }
      p.hide();
      return p.result();
    };
    frame_->Run(kCmdDefProperties);
    if (st.message.isEmpty()) {
      EXPECT_TRUE(effects_.messages.empty()) << st.typed.toStdString();
      EXPECT_EQ(d.retry_count(), st.stored) << st.typed.toStdString();
    } else {
      ASSERT_EQ(effects_.messages.size(), 2u) << "each OK says why: " << st.typed.toStdString();
      EXPECT_EQ(QString::fromStdString(effects_.messages.back().text), st.message);
      EXPECT_EQ(d.retry_count(), 5u) << "kept";
    }
  }
  // The arrows stop at the range's ends.
  effects_.answer_dialog = [&](QDialog& dialog) {
    auto& p = dynamic_cast<CEDrivPropDialog&>(dialog);
    p.count()->edit()->setText(QStringLiteral("999"));
    p.count()->stepBy(5);
    EXPECT_EQ(p.count()->edit()->text(), QStringLiteral("1000"));
    p.count()->edit()->setText(QStringLiteral("1"));
    p.count()->stepBy(-5);
    EXPECT_EQ(p.count()->edit()->text(), QStringLiteral("0"));
    return int(QDialog::Rejected);
  };
  frame_->Run(kCmdDefProperties);
}

TEST_F(ConsoleUiTest, TheEnvironmentDialogChecksAndConvertsTheExitValues) {
  ConsoleSettings set;
  set.log_hex = 1;  // decimal
  CEnvDialog e(set, host_.Common());
  std::vector<QString> warned;
  e.warn = [&](const QString& why) { warned.push_back(why); };
  e.exit_filter()->setChecked(true);
  // Decimal 255 shown in hexadecimal is FF, and back.
  e.low()->setText("255");
  e.high()->setText("4294967295");
  e.hex()->click();
  EXPECT_EQ(e.low()->text(), "FF");
  EXPECT_EQ(e.high()->text(), "FFFFFFFF");
  e.decimal()->click();
  EXPECT_EQ(e.low()->text(), "255");
  e.hex()->click();
  // Hexadecimal FFFFFFFF to 0: the high end below the low one.
  e.low()->setText("FFFFFFFF");
  e.high()->setText("0");
  ConsoleSettings out = set;
  QString why;
  EXPECT_FALSE(e.Take(&out, &why));
  EXPECT_EQ(why, QStringLiteral("終了値が不正です"));
  // An empty low value: the switch to decimal is refused, hexadecimal stays.
  e.low()->clear();
  e.decimal()->click();
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.back(), QStringLiteral("終了値が未入力です"));
  EXPECT_TRUE(e.hex()->isChecked());
  EXPECT_EQ(e.high()->text(), "0");
  struct Case {
    QString low, high;
    QString message;
  } cases[] = {
      {"1G", "2", QStringLiteral("終了値が不正です")},
      {"1", "100000000", QStringLiteral("終了値が範囲外です")},
      {"0", "0", QString()},
  };
  for (const Case& c : cases) {
    e.low()->setText(c.low);
    e.high()->setText(c.high);
    why.clear();
    EXPECT_EQ(e.Take(&out, &why), c.message.isEmpty()) << c.low.toStdString();
    EXPECT_EQ(why, c.message) << c.low.toStdString();
  }
  EXPECT_EQ(out.log_filter & 1, 1u);
  EXPECT_EQ(out.log_hex, 0u) << "entered in hexadecimal";
  // Dates before 2001 or after 2037 are refused.
  e.date_on()->setChecked(true);
  for (const char* year : {"2000", "2038"}) {
    e.year()->setText(year);
    e.month()->setText("1");
    e.day()->setText("1");
    why.clear();
    EXPECT_FALSE(e.Take(&out, &why)) << year;
    EXPECT_EQ(why, QStringLiteral("日付が範囲外です")) << year;
  }
  e.date_on()->setChecked(false);

  // The save button with only the exit-value filter: its keys and no date.
  tvtest::TempDir dir;
  const std::string file = dir.path() + "/tvevconsole.ini";
  out.update_log = 1;
  out.log_filter = 1;
  ASSERT_TRUE(out.SaveEnv(file));
  std::ifstream in(file);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* key : {"UpdateLog=", "LogRowMax=", "UpdLogInterval=", "LogFilter=1",
                          "LogFilRetVal1=", "LogFilRetVal2=", "LogFilRetValHex="})
    EXPECT_NE(saved.find(key), std::string::npos) << key;
  EXPECT_EQ(saved.find("LogFilterDate"), std::string::npos);
}

// The rows, the interval and the date are edits: what is typed is checked
// on OK in the dialog's order, each refusal with its message and the
// focus on its edit, and nothing is taken then.
TEST_F(ConsoleUiTest, TheEnvironmentDialogRefusesRowsIntervalsAndDatesOutOfRange) {
  struct Case {
    const char* name;
    QString rows, interval;
    bool auto_update;
    const char *year, *month, *day;  // the date filter on when year is set
    QString message;
    const char* focus;  // "rows", "interval", "year", "month", "day"
  } kCases[] = {
      {"rows 99", "99", "20", true, nullptr, nullptr, nullptr, QStringLiteral("ログ行数が範囲外です"), "rows"},
      {"rows 501", "501", "20", true, nullptr, nullptr, nullptr, QStringLiteral("ログ行数が範囲外です"), "rows"},
      {"rows 0100", "0100", "20", true, nullptr, nullptr, nullptr, QStringLiteral("ログ行数が範囲外です"), "rows"},
      {"rows empty", "", "20", true, nullptr, nullptr, nullptr, QStringLiteral("ログ行数が未入力です"), "rows"},
      {"rows not a number", "1a", "20", true, nullptr, nullptr, nullptr, QStringLiteral("ログ行数が不正です"), "rows"},
      {"rows 100", "100", "20", true, nullptr, nullptr, nullptr, QString(), nullptr},
      {"rows 500", "500", "20", true, nullptr, nullptr, nullptr, QString(), nullptr},
      {"interval 9", "100", "9", true, nullptr, nullptr, nullptr, QStringLiteral("ログ更新間隔が範囲外です"),
       "interval"},
      {"interval empty", "100", "", true, nullptr, nullptr, nullptr, QStringLiteral("ログ更新間隔が未入力です"),
       "interval"},
      {"interval x", "100", "x", true, nullptr, nullptr, nullptr, QStringLiteral("ログ更新間隔が不正です"), "interval"},
      {"interval 9999", "100", "9999", true, nullptr, nullptr, nullptr, QString(), nullptr},
      {"interval empty while off", "100", "", false, nullptr, nullptr, nullptr, QString(), nullptr},
      {"rows before interval", "99", "9", true, nullptr, nullptr, nullptr, QStringLiteral("ログ行数が範囲外です"),
       "rows"},
      {"2004-02-29", "100", "20", true, "2004", "2", "29", QString(), nullptr},
      {"2005-02-29", "100", "20", true, "2005", "2", "29", QStringLiteral("日付が範囲外です"), "day"},
      {"2000-01-01", "100", "20", true, "2000", "1", "1", QStringLiteral("日付が範囲外です"), "year"},
      {"2038-01-01", "100", "20", true, "2038", "1", "1", QStringLiteral("日付が範囲外です"), "year"},
      {"month 13", "100", "20", true, "2010", "13", "1", QStringLiteral("日付が範囲外です"), "month"},
      {"day 31 of April", "100", "20", true, "2010", "4", "31", QStringLiteral("日付が範囲外です"), "day"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ConsoleSettings set;
    set.log_row_max = 300;
    set.log_interval_ms = 30000;
    CEnvDialog e(set, host_.Common());
    std::vector<QString> warned;
    e.warn = [&](const QString& why) { warned.push_back(why); };
    e.show();
    e.rows()->setText(c.rows);
    e.auto_update()->setChecked(c.auto_update);
    e.interval()->setText(c.interval);
    if (c.year) {
      e.date_on()->setChecked(true);
      e.year()->setText(c.year);
      e.month()->setText(c.month);
      e.day()->setText(c.day);
    }
    e.accept();
    if (c.message.isEmpty()) {
      EXPECT_TRUE(warned.empty());
      EXPECT_EQ(e.result(), QDialog::Accepted);
      ConsoleSettings out = set;
      QString why;
      ASSERT_TRUE(e.Take(&out, &why));
      EXPECT_EQ(out.log_row_max, c.rows.toUInt());
      EXPECT_EQ(out.log_interval_ms, c.auto_update ? c.interval.toUInt() * 1000 : 30000u) << "kept while off";
      if (c.year) {
        const QDate day = QDateTime::fromSecsSinceEpoch(out.log_filter_date).date();
        EXPECT_EQ(day, QDate(QString(c.year).toInt(), QString(c.month).toInt(), QString(c.day).toInt()));
      }
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0], c.message);
      EXPECT_NE(e.result(), QDialog::Accepted) << "the dialog stays open";
      QLineEdit* focus = std::string(c.focus) == "rows"       ? e.rows()
                         : std::string(c.focus) == "interval" ? e.interval()
                         : std::string(c.focus) == "year"     ? e.year()
                         : std::string(c.focus) == "month"    ? e.month()
                                                              : e.day();
      EXPECT_EQ(e.focusWidget(), focus);
    }
    e.hide();
  }
}

// What an operator types into the field a label leads to (its access key)
// is what OK checks: 99 rows or a 9-second interval typed in are refused,
// never turned into the nearest value the field allows.
TEST_F(ConsoleUiTest, TypedRowsAndIntervalsOutOfRangeAreRefusedNotAdjusted) {
  struct Case {
    const char* label;
    const char* typed;
    QString message;
  } kCases[] = {
      {"表示ﾛｸﾞ行数(&R)", "99", QStringLiteral("ログ行数が範囲外です")},
      {"表示ﾛｸﾞ行数(&R)", "501", QStringLiteral("ログ行数が範囲外です")},
      {"ﾛｸﾞ更新間隔(&I)", "9", QStringLiteral("ログ更新間隔が範囲外です")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    ConsoleSettings set;
    set.update_log = 1;
    set.log_row_max = 300;
    set.log_interval_ms = 30000;
    CEnvDialog e(set, host_.Common());
    std::vector<QString> warned;
    e.warn = [&](const QString& why) { warned.push_back(why); };
    e.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&e));
    QWidget* field = nullptr;
    for (QLabel* l : e.findChildren<QLabel*>())
      if (l->text() == QString::fromUtf8(c.label)) field = l->buddy();
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, c.typed);
    e.accept();
    EXPECT_NE(e.result(), QDialog::Accepted);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], c.message);
    e.hide();
  }
}

// The up-downs step within their ranges; the date's serves the date edit
// that last had the focus, the day's range following year and month.
TEST_F(ConsoleUiTest, TheEnvironmentDialogsUpDownsStepWithinTheirRanges) {
  ConsoleSettings set;
  set.log_row_max = 500;
  set.log_interval_ms = 10000;
  set.log_filter = 8;
  set.log_filter_date = QDateTime(QDate(2037, 2, 28), QTime(0, 0)).toSecsSinceEpoch();
  CEnvDialog e(set, host_.Common());
  e.show();
  e.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&e));
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(&e, "evconsole_env_dialog"));
  // OK, ｷｬﾝｾﾙ, 保存(&P) from left to right.
  std::vector<std::pair<int, QString>> order;
  for (QPushButton* b : e.findChildren<QPushButton*>()) order.emplace_back(b->mapTo(&e, QPoint(0, 0)).x(), b->text());
  std::sort(order.begin(), order.end());
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].second, QStringLiteral("OK"));
  EXPECT_EQ(order[1].second, QStringLiteral("ｷｬﾝｾﾙ"));
  EXPECT_EQ(order[2].second, QStringLiteral("保存(&P)"));
  EXPECT_EQ(e.rows()->text(), "500");
  EXPECT_EQ(e.rows()->maxLength(), 3);
  EXPECT_EQ(e.interval()->maxLength(), 4);
  e.rows_up()->click();
  EXPECT_EQ(e.rows()->text(), "500") << "500 is the top";
  e.rows()->setText("99");
  e.rows_up()->click();
  EXPECT_EQ(e.rows()->text(), "100");
  e.interval_up()->click();
  EXPECT_EQ(e.interval()->text(), "11");
  struct Step {
    QLineEdit* focus;
    QToolButton* button;
    const char* year;
    const char* month;
    const char* day;
  } kSteps[] = {
      {e.day(), e.date_up(), "2037", "2", "28"},     // February 2037 has 28 days
      {e.year(), e.date_up(), "2037", "2", "28"},    // 2037 is the last year
      {e.year(), e.date_down(), "2036", "2", "28"},  // a leap year
      {e.day(), e.date_up(), "2036", "2", "29"},    {e.month(), e.date_down(), "2036", "1", "29"},
  };
  for (const Step& s : kSteps) {
    s.focus->setFocus();
    QApplication::processEvents();
    s.button->click();
    EXPECT_EQ(e.year()->text(), s.year);
    EXPECT_EQ(e.month()->text(), s.month);
    EXPECT_EQ(e.day()->text(), s.day);
  }
  e.hide();
}

// A key sent as the system sends it: a fresh press, or an auto-repeat of
// a key held down.
void SendKey(QWidget* to, int key, bool repeat) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral("\r"), repeat);
  QApplication::sendEvent(to, &press);
}

// The form menu opens on the right button's press; a Return held in the
// view (the key that opened the menu) repeats into whatever opens next. A
// menu item is chosen, and a box's sheet confirmed, only by a click or key
// of the operator's own.
TEST_F(ConsoleUiTest, OnlyTheOperatorsOwnClickOrKeyChoosesAMenuItemOrConfirmsASheet) {
  CEveDrivData& d = NewDefinition();
  Click(CellPoint(1, 1));
  ASSERT_EQ(d.SelMode(), kSelPoint);
  struct Step {
    const char* name;
    std::function<void(QMenu&, QAction*)> act;
    int boxes;  // boxes afterwards
  } kMenuSteps[] = {
      {"the opening button released over the item",
       [](QMenu& m, QAction* a) { QTest::mouseRelease(&m, Qt::RightButton, {}, m.actionGeometry(a).center()); }, 0},
      {"a held Return repeating on the item",
       [](QMenu& m, QAction* a) {
         m.setActiveAction(a);
         SendKey(&m, Qt::Key_Return, true);
       },
       0},
      {"a click of its own",
       [](QMenu& m, QAction* a) { QTest::mouseClick(&m, Qt::LeftButton, {}, m.actionGeometry(a).center()); }, 1},
  };
  bool sheet_shown = false;
  int held_left_open = 0;
  sheet_run_ = [&] {
    // The sheet: a held Return leaves it open, the operator's own Return
    // confirms it.
    QDialog sheet;
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &sheet);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &sheet, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &sheet, &QDialog::reject);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    sheet.show();
    sheet_shown = true;
    SendKey(&sheet, Qt::Key_Return, true);
    if (sheet.isVisible() && sheet.result() != QDialog::Accepted) ++held_left_open;
    SendKey(&sheet, Qt::Key_Return, false);
    return sheet.result() == QDialog::Accepted;
  };
  for (const Step& s : kMenuSteps) {
    SCOPED_TRACE(s.name);
    bool shown = false;
    menu_run_ = [&](QMenu& m) {
      ASSERT_FALSE(m.actions().isEmpty());
      QMenu* events = m.actions()[0]->menu();
      ASSERT_NE(events, nullptr) << "the event boxes' submenu";
      events->popup(QPoint(200, 200));
      ASSERT_TRUE(QTest::qWaitForWindowExposed(events));
      shown = true;
      s.act(*events, events->actions().value(0));
      events->close();
    };
    Click(CellPoint(1, 1));
    Mouse().RightClick(CellPoint(1, 1));
    EXPECT_TRUE(shown);
    EXPECT_EQ(int(d.Boxes().size()), s.boxes);
  }
  EXPECT_TRUE(sheet_shown);
  EXPECT_EQ(held_left_open, 1) << "the held Return left the sheet open";
  EXPECT_EQ(sheets_, 1) << "one sheet, for the item clicked";
}

// The pages of a PDF file Qt wrote.
int PdfPages(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  return static_cast<int>(QString::fromLatin1(f.readAll()).count(QRegularExpression("/Type\\s*/Page[^s]")));
}

TEST_F(ConsoleUiTest, TheDiagramPrintsToAPdfWithoutAPrinter) {
  // Nothing to print without a definition: no dialog, nothing written.
  frame_->UpdateCommands();
  EXPECT_FALSE(frame_->commands().Action(kCmdPrint)->isEnabled());
  EXPECT_FALSE(frame_->commands().Action(kCmdPrintPreview)->isEnabled());
  EXPECT_FALSE(frame_->PrintCurrent());
  EXPECT_FALSE(frame_->PreviewCurrent());
  EXPECT_TRUE(effects_.dialogs.empty());

  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 1, 0);
  d.SelectAll();  // the marks stay off the paper (looked at in the file)
  const QString one = platform::gui::testing::ScreenshotFolder() + "/evconsole_print_one_page.pdf";
  const QString wide = platform::gui::testing::ScreenshotFolder() + "/evconsole_print_pages.pdf";
  QFile::remove(one);
  QFile::remove(wide);
  QString target;
  // The file dialog when no printer is attached; a printer's dialog is sent
  // to a file as well, so that the test never reaches a real printer.
  effects_.answer_dialog = [&](QDialog& dialog) {
    if (auto* f = dynamic_cast<QFileDialog*>(&dialog)) {
      f->selectFile(target);
    } else if (auto* p = dynamic_cast<QPrintDialog*>(&dialog)) {
      p->printer()->setOutputFormat(QPrinter::PdfFormat);
      p->printer()->setOutputFileName(target);
    } else {
      return int(QDialog::Rejected);
    }
    dialog.accept();
    return dialog.result();
  };
  target = one;
  frame_->UpdateCommands();
  ASSERT_TRUE(frame_->commands().Action(kCmdPrint)->isEnabled());
  frame_->Run(kCmdPrint);
  EXPECT_EQ(frame_->printed_pages(), 1);
  EXPECT_EQ(PdfPages(one), 1);
  // A box in the last cell of the canvas takes the diagram past one page.
  Create(evdef::kActionBox, 2, kColumns - 1, kRows - 1);
  target = wide;
  frame_->Run(kCmdPrint);
  EXPECT_GT(frame_->printed_pages(), 1);
  EXPECT_EQ(PdfPages(wide), frame_->printed_pages());
  EXPECT_EQ(effects_.dialogs.size(), 2u);

  // A cancelled dialog prints nothing.
  effects_.answer_dialog = nullptr;
  EXPECT_FALSE(frame_->PrintCurrent());
  EXPECT_EQ(frame_->printed_pages(), 0);

  // The preview draws the pages when it is shown.
  effects_.answer_dialog = [&](QDialog& dialog) {
    EXPECT_NE(dynamic_cast<QPrintPreviewDialog*>(&dialog), nullptr);
    dialog.show();
    platform::gui::testing::Eventually([&] { return frame_->printed_pages() > 0; }, 5000);
    dialog.hide();
    return int(QDialog::Rejected);
  };
  frame_->Run(kCmdPrintPreview);
  EXPECT_GT(frame_->printed_pages(), 1);
  EXPECT_EQ(effects_.dialogs.back(), QStringLiteral("印刷ﾌﾟﾚﾋﾞｭｰ"));
}

// The page's header lies under the diagram: where the header reaches into
// the first row of cells (10 points at a screen of 288 dots per inch, the
// page at the same resolution, so a box's 20-pixel margin is shorter than
// the header), every pixel the diagram paints shows as the diagram alone
// paints it.
// Hiding the names hides the line labels too, on screen and on paper; the
// line itself stays.
TEST_F(ConsoleUiTest, HiddenNamesHideTheLineLabelsOnScreenAndPaper) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);   // (20, 20)
  Create(evdef::kActionBox, 2, 3, 0);  // (260, 20)
  ASSERT_TRUE(d.CreateLine(d.FindBoxAt(Cell(0, 0))->def.number, d.FindBoxAt(Cell(3, 0))->def.number));
  const int line = d.Lines().begin()->first;
  effects_.answer_dialog = [&](QDialog& dialog) {
    auto& lp = dynamic_cast<CLinePropDialog&>(dialog);
    LineForm f = lp.form();
    f.text_on = true;
    f.text_kind = 1;  // the comment
    f.description = QStringLiteral("WWWWWW");
    lp.SetForm(f);
    return int(QDialog::Accepted);
  };
  d.SelectLine(line);
  ASSERT_TRUE(d.EditLineProperties());
  d.ClearSelection();
  DiagramScene& scene = *frame_->diagram()->diagram();
  const QRect label = scene.Line(line)->LabelRect();
  ASSERT_FALSE(label.isEmpty());
  CEveDrivView* view = frame_->diagram();
  // Dark pixels of the label, above the line's own row.
  const auto ink = [&](bool paper) {
    QImage img;
    if (paper) {
      img = QImage(kCanvasWidth, kCanvasHeight, QImage::Format_RGB32);
      img.fill(Qt::white);
      QPainter p(&img);
      scene.SetPrinting(true);
      scene.render(&p, QRectF(0, 0, kCanvasWidth, kCanvasHeight), QRectF(0, 0, kCanvasWidth, kCanvasHeight));
      scene.SetPrinting(false);
    } else {
      QApplication::processEvents();
      img = view->viewport()->grab().toImage();
    }
    int n = 0;
    for (int y = label.top(); y < label.bottom() - 1; ++y)
      for (int x = label.left(); x <= label.right(); ++x) {
        const QPoint at = paper ? QPoint(x, y) : view->mapFromScene(QPointF(x, y));
        n += qGray(img.pixel(at)) < 128;
      }
    return n;
  };
  EXPECT_GT(ink(false), 0) << "names shown: the label on screen";
  EXPECT_GT(ink(true), 0) << "names shown: the label on paper";
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_line_label_shown"));
  frame_->Run(kCmdBoxNames);
  EXPECT_EQ(ink(false), 0) << "names hidden: no label on screen";
  EXPECT_EQ(ink(true), 0) << "names hidden: no label on paper";
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_line_label_hidden"));
  frame_->Run(kCmdBoxNames);
  EXPECT_GT(ink(false), 0) << "names shown again";
}

TEST_F(ConsoleUiTest, ThePrintedHeaderNeverHidesTheDiagram) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 0, 0);
  Create(evdef::kActionBox, 2, 2, 0);
  ASSERT_TRUE(d.CreateLine(d.FindBoxAt(Cell(0, 0))->def.number, d.FindBoxAt(Cell(2, 0))->def.number));
  d.ClearSelection();
  constexpr int kDpi = 288;
  const PrintPages pages = LayOutPrintPages(GetDiagramExtent(d), 1, 1, 800, 600);
  DiagramScene& scene = *frame_->diagram()->diagram();
  const auto paint = [&](bool header) {
    QImage image(pages.page_width(), pages.page_height(), QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(int(kDpi / 0.0254));
    image.setDotsPerMeterY(int(kDpi / 0.0254));
    image.fill(Qt::transparent);
    QPainter p(&image);
    if (header) {
      PaintPrintedPage(p, scene, pages, 1, QStringLiteral("WWWWWWWWWWWWWWWWWWWW"), kDpi);
    } else {
      scene.SetPrinting(true);
      scene.render(&p, QRectF(0, 0, pages.page_width(), pages.page_height()),
                   QRectF(0, 0, pages.page_width(), pages.page_height()), Qt::IgnoreAspectRatio);
      scene.SetPrinting(false);
    }
    return image;
  };
  const QImage with = paint(true), alone = paint(false);
  int drawn = 0, hidden = 0, header = 0;
  for (int y = 0; y < kCell; ++y)
    for (int x = 0; x < pages.page_width(); ++x) {
      const QRgb a = alone.pixel(x, y), w = with.pixel(x, y);
      if (qAlpha(a) == 255) {
        ++drawn;
        if (w != a) ++hidden;
      } else if (qAlpha(a) == 0 && qAlpha(w) != 0) {
        ++header;
      }
    }
  EXPECT_GT(drawn, 0) << "the first row shows boxes and the line";
  EXPECT_GT(header, 0) << "the header is printed";
  EXPECT_EQ(hidden, 0) << "pixels of the diagram the header covered";
  EXPECT_FALSE(scene.printing()) << "the view's marks come back";
}

TEST_F(ConsoleUiTest, TheRubberBandSelectsTheBoxesItCovers) {
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 1, 1);
  Create(evdef::kActionBox, 2, 3, 1);
  Create(evdef::kActionBox, 2, 3, 3);
  Create(evdef::kActionBox, 2, 8, 4);
  const std::string before = Boxes(d);
  const int far_box = d.FindBoxAt(Cell(3, 3))->def.number;
  CEveDrivView& v = *frame_->diagram();
  const testing::DiagramMouse m = Mouse();
  // From an empty cell to the third box: the three boxes in between, the
  // focus on the farthest; the dotted band shows while the mouse is down.
  m.Press(CellPoint(0, 0));
  m.MoveTo(CellPoint(3, 3));
  ASSERT_TRUE(v.rubber_band());
  EXPECT_TRUE(frame_->diagram()->diagram()->band().has_value());
  EXPECT_EQ(m.Cursor(), Qt::ArrowCursor);
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_rubber_band"));
  m.Release(CellPoint(3, 3));
  EXPECT_FALSE(v.rubber_band());
  EXPECT_FALSE(frame_->diagram()->diagram()->band().has_value());
  EXPECT_EQ(d.SelMode(), kSelBoxes);
  EXPECT_EQ(d.SelectedBoxes().size(), 3u);
  EXPECT_EQ(d.CurrentBox(), far_box);
  EXPECT_EQ(Boxes(d), before) << "a rubber band moves nothing";
  // Backwards over empty cells only: the caret at the anchor.
  m.Press(CellPoint(7, 4));
  m.MoveTo(CellPoint(5, 6));
  m.Release(CellPoint(5, 6));
  EXPECT_EQ(d.SelMode(), kSelPoint);
  EXPECT_EQ(d.SelPoint(), Cell(7, 4));
  // From a box that was not selected: a drag of up to two boxes' width
  // keeps it alone, a farther one draws a band from it.
  m.Press(CellPoint(1, 1));
  m.MoveTo(QPointF(kCell * 1 + 20 + 2 * kBoxSize, kCell * 1 + 30));
  EXPECT_FALSE(v.rubber_band());
  EXPECT_EQ(v.mode(), CEveDrivView::kIdle);
  m.MoveTo(QPointF(kCell * 1 + 21 + 2 * kBoxSize, kCell * 1 + 30));
  EXPECT_TRUE(v.rubber_band());
  m.MoveTo(CellPoint(3, 1));
  m.Release(CellPoint(3, 1));
  EXPECT_EQ(d.SelectedBoxes().size(), 2u);
  EXPECT_EQ(Boxes(d), before);
  // Pressing on the selected boxes drags them all.
  m.Press(CellPoint(3, 1));
  m.MoveTo(CellPoint(3, 5));
  EXPECT_FALSE(v.rubber_band());
  m.Release(CellPoint(3, 5));
  EXPECT_NE(d.FindBoxAt(Cell(1, 5)), nullptr);
  EXPECT_NE(d.FindBoxAt(Cell(3, 5)), nullptr);
  frame_->Run(kCmdUndo);
  EXPECT_EQ(Boxes(d), before);
  // Shift extends from the anchor to the click; Ctrl adds and takes out.
  Select(CellPoint(1, 1));
  Click(CellPoint(3, 3), Qt::ShiftModifier);
  EXPECT_EQ(d.SelectedBoxes().size(), 3u);
  Click(CellPoint(3, 1), Qt::ControlModifier);
  EXPECT_EQ(d.SelectedBoxes().size(), 2u);
  EXPECT_FALSE(d.IsSelected(d.FindBoxAt(Cell(3, 1))->def.number));
  Click(CellPoint(6, 2), Qt::ControlModifier);
  EXPECT_EQ(d.SelectedBoxes().size(), 2u) << "beside every box Ctrl changes nothing";
  // Without the edit lock no band starts.
  d.SetEditing(false);
  m.Press(CellPoint(0, 0));
  m.MoveTo(CellPoint(3, 3));
  EXPECT_FALSE(v.rubber_band());
  m.Release(CellPoint(3, 3));
}

TEST(PluginHostTest, AMissingOrBrokenPluginStopsTheStartWithItsMessage) {
  platform::gui::testing::App();
  tvtest::TempDir dir;
  const std::string bin = BinDir() + "/";
  for (const char* lib : {"libtvevsocket.so", "libtvboxcommon.so", "libtvevform.so", "tvbox-timer.so", "libtvbox29.so"})
    if (::access((bin + lib).c_str(), F_OK) == 0) ::symlink((bin + lib).c_str(), (dir.path() + "/" + lib).c_str());
  // A plug-in with all thirty functions whose own icons are not there:
  // the timer's library under a name without icons.
  ::symlink((bin + "tvbox-timer.so").c_str(), (dir.path() + "/tvbox-noicon.so").c_str());
  struct Case {
    const char* list;
    bool ok;
    const char* message;
  } kCases[] = {
      {"e;2;timer;tvbox-timer.so\n", true, ""},
      {"; a comment\n\ne;2;timer;tvbox-timer.so\nx;9;ignored;none.so\n", true, ""},
      {"e;2;timer;tvbox-timer.so\na;7;gone;tvbox-missing.so\n", false, "DLLのロードに失敗しました"},
      {"a;7;not a box;libtvevform.so\n", false, "DLLの初期化に失敗しました"},
      {"e;2;timer;tvbox-timer.so\ne;9;no icon;tvbox-noicon.so\n", false, "DLLの初期化に失敗しました"},
  };
  for (const Case& c : kCases) {
    std::ofstream(dir.path() + "/TvEDLLLst.ini") << c.list;
    RecordingPrompts prompts;
    CDLLProc host(prompts);
    CMapIconRes icons;
    BindIcons(host, icons);
    host.SetModuleDir(dir.path() + "/");
    EXPECT_EQ(host.Start(), c.ok) << c.list;
    EXPECT_EQ(FromCp932(prompts.Last()), QString::fromUtf8(c.message)) << c.list;
    EXPECT_EQ(icons.size(), std::size_t(host.EventBoxes().size() + host.ActionBoxes().size())) << c.list;
  }
  {
    // The settings come first: the trace they switch on holds why a
    // plug-in did not bind.
    std::ofstream(dir.path() + "/TvEDLLLst.ini") << "a;7;gone;tvbox-missing.so\n";
    RecordingPrompts prompts;
    CDLLProc host(prompts);
    host.SetModuleDir(dir.path() + "/");
    int asked = 0;
    EXPECT_FALSE(host.Start([&](int* trace_switch) {
      ++asked;
      *trace_switch = 1;
      return true;
    }));
    EXPECT_EQ(asked, 1);
    const std::string trace = tvtest::ReadFile(dir.path() + "/tvevconsoleCli.log");
    EXPECT_NE(trace.find("SigDeskClient Trace Start"), std::string::npos) << trace;
    EXPECT_NE(trace.find("tvbox-missing.so"), std::string::npos) << trace;
    ::unlink((dir.path() + "/tvevconsoleCli.log").c_str());
    // Settings that cannot be read end the start before any library.
    RecordingPrompts quiet;
    CDLLProc stopped(quiet);
    stopped.SetModuleDir(dir.path() + "/");
    EXPECT_FALSE(stopped.Start([](int*) { return false; }));
    EXPECT_TRUE(quiet.Last().empty()) << "the settings reader shows its own message";
  }
  ::unlink((dir.path() + "/TvEDLLLst.ini").c_str());
  RecordingPrompts prompts;
  CDLLProc host(prompts);
  host.SetModuleDir(dir.path() + "/");
  EXPECT_FALSE(host.Start());
  EXPECT_EQ(FromCp932(prompts.Last()), QStringLiteral("DLLリストファイルの読み込みに失敗しました"));
}

// The focus box's name is highlighted as wide as the text, which may pass
// the band of twice the box width. A rename repaints the area the old
// highlight covered and the area the new one takes, and a repaint of any
// part of the highlight writes the name there again.
TEST_F(ConsoleUiTest, ARenamedFocusBoxRepaintsItsWholeHighlightedName) {
  CEveDrivData& d = NewDefinition();
  const std::string wide = "WWWWWWWWWWWWWWWWWWWWWWWW", narrow = "W";
  sheet_edit_ = [&](CBoxItemProp& b) { b.def.name = wide; };
  Create(evdef::kEventBox, 2, 5, 2);  // the box at (420, 180)
  const int n = d.FindBoxAt(Cell(5, 2))->def.number;
  Select(CellPoint(5, 2));
  ASSERT_EQ(d.CurrentBox(), n);
  QApplication::processEvents();
  const QFontMetrics fm(DiagramFont(kBoxNamePoints));
  // Centred under the box: from the centre less half the text width to the
  // centre plus half of it and one.
  auto highlight = [&](const std::string& name) {
    const int w = fm.horizontalAdvance(QString::fromStdString(name)), cx = 420 + kBoxSize / 2;
    const int half = w / 2;  // whole pixels, as the item rounds
    return QRectF(QPointF(cx - half, 180 + kBoxSize), QPointF(cx + half + 1, 180 + kBoxSize + fm.height()));
  };
  ASSERT_GT(highlight(wide).width(), 2.0 * kBoxSize) << "the name must pass the band";
  DiagramScene* scene = View()->diagram();
  const BoxItem* item = scene->Box(n);
  EXPECT_TRUE(item->sceneBoundingRect().contains(highlight(wide)))
      << "a repaint of the highlight's ends must write the name there";
  QRegion repainted;
  QObject::connect(scene, &QGraphicsScene::changed, scene, [&](const QList<QRectF>& rects) {
    for (const QRectF& r : rects) repainted += r.toAlignedRect();
  });
  struct Step {
    std::string to, was;
  };
  for (const Step& s : {Step{narrow, wide}, Step{wide, narrow}}) {
    repainted = QRegion();
    sheet_edit_ = [&](CBoxItemProp& b) { b.def.name = s.to; };
    frame_->Run(kCmdItemProperties);
    ASSERT_EQ(d.Box(n)->def.name, s.to);
    ASSERT_EQ(d.CurrentBox(), n) << "the box stays the focus";
    QApplication::processEvents();
    for (const QRectF& r : {highlight(s.was), highlight(s.to)})
      EXPECT_TRUE((QRegion(r.toAlignedRect()) - repainted).isEmpty())
          << s.was << " -> " << s.to << ": " << r.left() << "," << r.top() << " " << r.width() << "x" << r.height();
  }
  sheet_edit_ = nullptr;
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_wide_focus_name"));
}

// A reconnection to a server whose definition list cannot be had goes
// back to the server before: its definitions, its name at the root and in
// the caption, and its result log fetched again from the beginning (the
// log view was emptied for the new server and would otherwise stay empty
// of everything before the next periodic fetch).
TEST_F(ConsoleUiTest, AReconnectionThatFallsBackFetchesTheLogAgainFromItsBeginning) {
  FakeServer server(2);
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.transport = server.Link();
  // The server EMPTY answers the rights but not the definition list.
  std::mutex m;
  std::map<std::uint32_t, std::string> named;
  std::vector<std::string> traced;
  const auto connect = o.transport.connect;
  const auto send = o.transport.send;
  o.transport.connect = [&, connect](const std::string& name, std::uint32_t* c) {
    const std::uint32_t rc = connect(name, c);
    std::lock_guard l(m);
    named[*c] = name;
    return rc;
  };
  o.transport.send = [&, send](std::uint32_t c, const void* data, std::uint32_t n) {
    std::uint32_t code = 0;
    std::memcpy(&code, static_cast<const char*>(data) + 4, 4);
    {
      std::lock_guard l(m);
      if (named[c] == "EMPTY" && code == 13) return 0x70000002u;
    }
    return send(c, data, n);
  };
  o.transport.trace = [&](const std::string& line) {
    std::lock_guard l(m);
    traced.push_back(line);
  };
  const auto full_fetches = [&] {
    std::lock_guard l(m);
    return std::count(traced.begin(), traced.end(), std::string("LogThread UpdLogFromServer nGetLogTime = 0"));
  };
  o.settings.update_log = 0;
  CMainFrame f(host_, effects_, o);
  f.show();
  ASSERT_TRUE(f.ConnectTo("fake")) << prompts_.Last();
  ASSERT_TRUE(Eventually([&] {
    QApplication::processEvents();
    return full_fetches() == 1;
  })) << "the connection's fetch from the beginning";
  effects_.messages.clear();
  EXPECT_FALSE(f.ConnectTo("EMPTY")) << "the new server is not connected";
  std::vector<std::string> told;
  for (const auto& msg : effects_.messages) told.push_back(msg.text);
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "再接続サーバのイベント定義用ディレクトリにイベント定義ファイルが存在しない可能性があります、"
                      "現サーバへ再接続します"),
            told.end());
  EXPECT_EQ(CCommuServ::GetServerName(), "fake");
  EXPECT_EQ(f.doc().Map().All().size(), 2u) << "the definitions of the server before";
  EXPECT_EQ(f.windowTitle(), QStringLiteral("TAVO/tvevconsole - FAKE "));
  EXPECT_EQ(f.tree()->root()->text(0), QStringLiteral("FAKE"));
  EXPECT_TRUE(Eventually([&] {
    QApplication::processEvents();
    return full_fetches() == 2;
  })) << "the log of the server before, fetched again from its beginning";
  CCommuServ::ResetShared();
}

// The diagram scrolls by whole cells: a scroll bar's arrow and a click
// beside its handle each move it one cell (80 pixels), whatever the size
// of the window, also after it was resized.
TEST_F(ConsoleUiTest, TheDiagramScrollsOneCellPerLineAndPerPage) {
  NewDefinition();
  struct Size {
    int w, h;
  } kSizes[] = {{700, 500}, {900, 560}, {520, 420}};
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    frame_->resize(size.w, size.h);
    QApplication::processEvents();
    for (QScrollBar* bar : {View()->horizontalScrollBar(), View()->verticalScrollBar()}) {
      ASSERT_GT(bar->maximum(), 2 * kCell) << "the canvas is larger than the view";
      for (auto action : {QAbstractSlider::SliderSingleStepAdd, QAbstractSlider::SliderPageStepAdd}) {
        bar->setValue(0);
        bar->triggerAction(action);
        EXPECT_EQ(bar->value(), kCell) << (bar == View()->horizontalScrollBar() ? "across" : "down") << ", action "
                                       << int(action);
      }
      bar->setValue(0);
    }
  }
  View()->horizontalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
  View()->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  QApplication::processEvents();
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_scrolled_one_cell"));
}

// The tool bar's check in the view menu says whether the bar is shown,
// also when the bar was hidden from the window's own bar menu (a right
// click on the bar); the menu item then brings it back at once.
TEST_F(ConsoleUiTest, TheToolBarsCheckFollowsTheBarAsShown) {
  QToolBar* bar = frame_->findChild<QToolBar*>(QStringLiteral("tool_bar"));
  ASSERT_NE(bar, nullptr);
  ASSERT_FALSE(bar->isHidden());
  QAction* check = frame_->commands().Action(kCmdToolBar);
  std::unique_ptr<QMenu> bars(frame_->createPopupMenu());
  ASSERT_NE(bars, nullptr);
  QAction* own = nullptr;
  for (QAction* a : bars->actions())
    if (a == bar->toggleViewAction()) own = a;
  ASSERT_NE(own, nullptr) << "the window's bar menu offers the tool bar";
  own->trigger();
  ASSERT_TRUE(bar->isHidden());
  frame_->Run(kCmdRefresh);  // any command brings the menus up to date
  EXPECT_FALSE(check->isChecked()) << "the bar is hidden";
  frame_->Run(kCmdToolBar);
  EXPECT_FALSE(bar->isHidden()) << "one choice of the item shows the bar again";
  EXPECT_TRUE(check->isChecked());
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_tool_bar_shown_again"));
  frame_->Run(kCmdToolBar);
  EXPECT_TRUE(bar->isHidden());
  EXPECT_FALSE(check->isChecked());
}

// In a window wider than the diagram, a point right of its last column
// is in the view but on no cell: a drag (moving or copying) released
// there, and a click that ends a keyboard move there, change nothing and
// ask nothing, even when some of the boxes would still land on the
// diagram.
TEST_F(ConsoleUiTest, ABoxDragOrKeyMoveEndedPastTheDiagramsEdgeChangesNothing) {
  frame_->resize(1800, 900);
  QApplication::processEvents();
  ASSERT_GT(View()->viewport()->width(), kCanvasWidth + 80) << "the view reaches past the diagram";
  CEveDrivData& d = NewDefinition();
  Create(evdef::kEventBox, 2, 5, 1);
  Create(evdef::kActionBox, 2, 12, 1);
  const testing::DiagramMouse m = Mouse();
  const std::string before = Boxes(d);
  const QPointF past(kCanvasWidth + 50, kCell * 1 + 30);
  struct Case {
    const char* name;
    Qt::KeyboardModifiers mods;
    bool keyboard;
  } kCases[] = {
      {"a moving drag", {}, false},
      {"a copying drag", Qt::ControlModifier, false},
      {"a keyboard move's click", {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Select(CellPoint(5, 1));
    Click(CellPoint(12, 1), Qt::ControlModifier);
    ASSERT_EQ(d.SelMode(), kSelBoxes);
    effects_.messages.clear();
    if (c.keyboard) {
      frame_->Run(kCmdMove);
      Click(past);
    } else {
      m.Press(CellPoint(12, 1));
      m.MoveTo(CellPoint(13, 1));  // Ctrl is taken once the drag is under way
      ASSERT_EQ(View()->mode(), CEveDrivView::kDrag);
      m.MoveTo(past, c.mods);
      m.Release(past, c.mods);
    }
    EXPECT_TRUE(effects_.messages.empty()) << effects_.messages.front().text;
    EXPECT_EQ(Boxes(d), before);
    EXPECT_TRUE(View()->Idle());
  }
  ASSERT_TRUE(platform::gui::testing::SaveScreenshot(frame_.get(), "evconsole_drag_past_the_diagram"));
}

// The rights the named server gives decide the connection: neither use
// bit refuses it with the message and keeps the connection before; use
// without the update bit connects with "(参照)" at the end of the caption.
TEST_F(ConsoleUiTest, TheServersRightsDecideTheConnectionAndTheCaption) {
  FakeServer server(1);
  FrameOptions o;
  o.icons = &icons_;
  o.me = {"TESTER", "TESTPC", "TESTPC"};
  o.transport = server.Link();
  // The rights word each server answers (the fake's own 0x557 otherwise),
  // written over the reply's header as it is read.
  const std::map<std::string, std::uint32_t> kRights = {{"NORIGHT", 0x100}, {"viewer", 0x001}};
  struct Conn {
    std::string server;
    std::uint32_t code = 0;
    std::uint32_t read = 0;
  };
  std::mutex m;
  std::map<std::uint32_t, Conn> conns;
  const auto connect = o.transport.connect;
  const auto send = o.transport.send;
  const auto recv = o.transport.recv;
  o.transport.connect = [&, connect](const std::string& name, std::uint32_t* c) {
    const std::uint32_t rc = connect(name, c);
    std::lock_guard l(m);
    conns[*c] = Conn{name};
    return rc;
  };
  o.transport.send = [&, send](std::uint32_t c, const void* data, std::uint32_t n) {
    {
      std::lock_guard l(m);
      std::memcpy(&conns[c].code, static_cast<const char*>(data) + 4, 4);
      conns[c].read = 0;
    }
    return send(c, data, n);
  };
  o.transport.recv = [&, recv](std::uint32_t c, void* data, std::uint32_t n, std::uint32_t* got) {
    const std::uint32_t rc = recv(c, data, n, got);
    std::lock_guard l(m);
    Conn& k = conns[c];
    const auto it = kRights.find(k.server);
    if (k.code == 23 && it != kRights.end()) {
      const std::uint32_t rights = it->second;
      for (std::uint32_t i = 0; i < *got; ++i) {
        const std::uint32_t at = k.read + i;
        if (at >= 12 && at < 16) static_cast<char*>(data)[i] = char((rights >> (8 * (at - 12))) & 0xFF);
      }
    }
    k.read += *got;
    return rc;
  };
  CMainFrame f(host_, effects_, o);
  f.show();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("TAVO/tvevconsole")) << "until connected";
  ASSERT_TRUE(f.ConnectTo("fake")) << prompts_.Last();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("TAVO/tvevconsole - FAKE "));
  effects_.messages.clear();
  EXPECT_FALSE(f.ConnectTo("NORIGHT"));
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages.front().text, "使用権限がありません");
  EXPECT_EQ(CCommuServ::GetServerName(), "fake") << "the connection before stays";
  EXPECT_EQ(f.windowTitle(), QStringLiteral("TAVO/tvevconsole - FAKE "));
  EXPECT_EQ(f.doc().Map().All().size(), 1u);
  ASSERT_TRUE(f.ConnectTo("viewer")) << prompts_.Last();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("TAVO/tvevconsole - VIEWER (参照)"));
  EXPECT_EQ(f.tree()->root()->text(0), QStringLiteral("VIEWER"));
  CCommuServ::ResetShared();
}

// A definition's tree menu by its state: 編集 is checked while the
// definition is edited here and greyed where no edit can begin; 保存 and
// 名前の変更 rest unless it is edited here; 削除 rests for a stopped,
// running or elsewhere-edited definition this console does not edit; the
// run submenu rests unless the definition may run, 停止 and 再表示 unless
// it runs. A user without the update right may neither edit nor run.
TEST_F(ConsoleUiTest, TheTreesDefinitionMenuFollowsTheDefinitionsState) {
  CEveDrivData& d = NewDefinition();
  CEDrivTreeView* tree = frame_->tree();
  QTreeWidgetItem* item = tree->ItemOf(d.id());
  ASSERT_NE(item, nullptr);
  bool edit_checked = false;
  menu_run_ = [&](QMenu& m) {
    menu_.clear();
    for (QAction* a : m.actions()) {
      if (a->isSeparator()) continue;
      menu_.push_back(a->text().section('\t', 0, 0) + (a->isEnabled() ? "" : "-"));
      if (a->data().toInt() == kCmdEdit) edit_checked = a->isChecked();
    }
  };
  const auto S = [](const char* s) { return QString::fromUtf8(s); };
  struct Case {
    const char* name;
    int state;
    bool editing;
    std::uint32_t rights;
    bool checked;
    QStringList items;
  } kCases[] = {
      {"stopped, edited here",
       kStopped,
       true,
       0x557,
       true,
       {S("実行(&A)"), S("停止(&B)-"), S("編集(&E)"), S("再表示(&R)-"), S("保存(&S)"), S("削除(&D)"),
        S("名前の変更(&M)"), S("プロパティ(&P)...")}},
      {"stopped, not edited here",
       kStopped,
       false,
       0x557,
       false,
       {S("実行(&A)"), S("停止(&B)-"), S("編集(&E)"), S("再表示(&R)-"), S("保存(&S)-"), S("削除(&D)-"),
        S("名前の変更(&M)-"), S("プロパティ(&P)...")}},
      {"running",
       kActive,
       false,
       0x557,
       false,
       {S("実行(&A)-"), S("停止(&B)"), S("編集(&E)"), S("再表示(&R)"), S("保存(&S)-"), S("削除(&D)-"),
        S("名前の変更(&M)-"), S("プロパティ(&P)...")}},
      {"edited by another user",
       kEditedElsewhere,
       false,
       0x557,
       false,
       {S("実行(&A)-"), S("停止(&B)-"), S("編集(&E)-"), S("再表示(&R)-"), S("保存(&S)-"), S("削除(&D)-"),
        S("名前の変更(&M)-"), S("プロパティ(&P)...")}},
      {"stopped, without the update right",
       kStopped,
       false,
       0x457,
       false,
       {S("実行(&A)-"), S("停止(&B)-"), S("編集(&E)-"), S("再表示(&R)-"), S("保存(&S)-"), S("削除(&D)-"),
        S("名前の変更(&M)-"), S("プロパティ(&P)...")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    frame_->doc().rights = c.rights;
    d.SetDefStatus(c.state);
    d.SetEditing(c.editing);
    tree->RightClick(item, {});
    EXPECT_EQ(menu_.join(" ").toStdString(), c.items.join(" ").toStdString());
    EXPECT_EQ(edit_checked, c.checked);
  }
  menu_run_ = nullptr;
  d.SetDefStatus(kNew);
  d.SetEditing(true);
  frame_->doc().rights = 0x557;
}

class SuitePathsTest : public tvtest::MachineRootTest {};

TEST_F(SuitePathsTest, TheSuitesFolderNamesItsLibraryAndSettingsFile) {
  RecordingPrompts prompts;
  CDLLProc host(prompts);
  host.SetModuleDir(install_dir() + "/");
  EXPECT_FALSE(host.InitSuitePaths()) << "no installation is recorded";
  EXPECT_EQ(FromCp932(prompts.Last()), QStringLiteral("クライアント使用ファイル名の取得に失敗しました"));
  ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
  ASSERT_TRUE(host.InitSuitePaths()) << prompts.Last();
  EXPECT_EQ(host.api_library_path, install_dir() + "/libTAVO.so");
  EXPECT_EQ(host.SuiteIniPath(), install_dir() + "/TAVO.INI");
  EXPECT_EQ(host.help_file_path, install_dir() + "/tvevconsole.html");
}

}  // namespace
}  // namespace evconsole
