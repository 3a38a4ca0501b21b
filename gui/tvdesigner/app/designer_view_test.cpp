// The diagram's mouse and keyboard through the main window offscreen:
// dragging moves or (Ctrl at the release) copies the selection and a drag
// let go outside the window is cancelled; a drag beyond the edge scrolls
// with its page pause; the move command places the selection with the
// keys or a click; the multiple link operation; the box menu with the
// layout display's search mode and the box search; the print preview with
// its zoom button and the printer set-up.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QUndoStack>

#include "gui/tvdesigner/app/designer_window.h"
#include "gui/tvdesigner/app/file_choosers.h"
#include "gui/tvdesigner/core/box_icons.h"
#include "gui/tvdesigner/core/box_search.h"
#include "gui/tvdesigner/core/designer_settings.h"
#include "gui/tvdesigner/core/test_nets.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/job_box_dialog.h"
#include "gui/tvdesigner/ui/dialogs/zoom_dialog.h"
#include "gui/tvdesigner/ui/view/diagram_painter.h"
#include "gui/tvdesigner/ui/view/diagram_print.h"
#include "gui/tvdesigner/ui/view/diagram_view.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace designer {
namespace {

namespace fs = std::filesystem;
namespace gt = platform::gui::testing;

QAction* ActionOf(DesignerWindow& w, int id) { return w.CommandAction(id); }

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gt::App();
    char tmpl[] = "/tmp/tvdesigner-view-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<DesignerWindow> Make(DesignerSettings s = {}) {
    FileOptions files;
    files.tempFolder = dir_;
    auto w = std::make_unique<DesignerWindow>(s, std::string(), files, effects_);
    w->resize(900, 520);
    w->show();
    return w;
  }
  // A job box with a name (defined) or without.
  static void Box(DesignerWindow& w, Cell c, const char* name, std::uint32_t kind = 0, const char* exec = "") {
    jobnet::BoxRecord r;
    r.name = name;
    r.kind = kind;
    r.exec = exec;
    r.outFlags = jobnet::kOutOverwrite;
    ASSERT_EQ(w.document().CreateBox(c, std::move(r)), 0);
  }
  static void Mouse(DiagramView& v, QEvent::Type type, QPoint at, Qt::MouseButton button,
                    Qt::KeyboardModifiers mods = {}) {
    QWidget* port = v.viewport();
    Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    if (type == QEvent::MouseMove && button == Qt::NoButton) buttons = Qt::NoButton;
    QMouseEvent e(type, QPointF(at), QPointF(port->mapToGlobal(at)), button, buttons, mods);
    QApplication::sendEvent(port, &e);
  }
  static void Key(DiagramView& v, int key, QEvent::Type type = QEvent::KeyPress, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent e(type, key, mods);
    QApplication::sendEvent(&v, &e);
  }
  // A drag from one cell's centre to another's.
  static void Drag(DiagramView& v, Cell from, QPoint to, Qt::KeyboardModifiers atRelease = {}) {
    const QPoint a = v.CellCenter(from);
    Mouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
    Mouse(v, QEvent::MouseMove, a + QPoint(8, 8), Qt::LeftButton);
    Mouse(v, QEvent::MouseMove, to, Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonRelease, to, Qt::LeftButton, atRelease);
  }

  std::string dir_;
  gt::RecordingEffects effects_;
};

// A move or copy let go inside the window but beyond the grid's last
// cells has no target: it is cancelled as outside the window.
// A press on the box selected alone puts the box-kind list back on its
// kind; a press on one of several selected boxes leaves the list.
TEST_F(ViewTest, APressOnTheBoxSelectedAloneMakesTheKindListFollowIt) {
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "one of two");
    auto w = Make();
    Box(*w, {1, 1}, "mail", 0, "tvmailer");
    Box(*w, {2, 1}, "job", 0, "/bin/true");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    if (alone) doc.Select(doc.SlotAt({1, 1}));
    else doc.SelectSlots({doc.SlotAt({1, 1}), doc.SlotAt({2, 1})});
    auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
    ASSERT_NE(kinds, nullptr);
    kinds->setCurrentIndex(kChoiceBranch);
    ASSERT_EQ(w->currentKind(), kChoiceBranch);
    Mouse(v, QEvent::MouseButtonPress, v.CellCenter({1, 1}), Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({1, 1}), Qt::LeftButton);
    EXPECT_EQ(w->currentKind(), alone ? kChoiceMail : kChoiceBranch);
    EXPECT_EQ(doc.SelectedSlots().size(), alone ? 1u : 2u) << "the selection stays";
  }
}

TEST_F(ViewTest, ADragLetGoBeyondTheGridIsCancelled) {
  struct Case {
    Qt::KeyboardModifiers atRelease;
    const char* pane;
  };
  const Case kCases[] = {{{}, "ボックスの移動を中止しました。"},
                         {Qt::ControlModifier, "ボックスの貼り付けを中止しました。"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pane);
    DesignerSettings s;
    s.limits.rows = 3;
    s.limits.cols = 4;
    auto w = Make(s);
    Box(*w, {0, 0}, "a");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    doc.Select(doc.SlotAt({0, 0}));
    const QPoint beyond = v.CellCenter({2, 3}) + QPoint(v.CellCenter({0, 1}).x() - v.CellCenter({0, 0}).x(), 0) * 2;
    ASSERT_LT(beyond.x(), v.viewport()->width()) << "the grid must end inside the window";
    Drag(v, {0, 0}, beyond, c.atRelease);
    EXPECT_EQ(doc.model().boxCount(), 1);
    EXPECT_GE(doc.SlotAt({0, 0}), 0) << "the box stays";
    EXPECT_EQ(w->PaneText(1410), QString::fromUtf8(c.pane));
  }
}

TEST_F(ViewTest, DraggingMovesCopiesWithCtrlAndCancelsOutsideTheWindow) {
  auto w = Make();
  Box(*w, {0, 0}, "a");
  Box(*w, {1, 0}, "b");
  JobNetDocument& doc = w->document();
  DiagramView& v = w->view();
  w->Run(kCmdEditMode);  // no layout display: nothing happens
  EXPECT_FALSE(w->searchMode());

  // A drag from an empty cell selects the boxes of the rectangle.
  const QPoint corner = v.CellCenter({2, 1});
  Mouse(v, QEvent::MouseButtonPress, corner, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, v.CellCenter({0, 0}), Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({0, 0}), Qt::LeftButton);
  EXPECT_EQ(doc.SelectedSlots().size(), 2u);

  // Moved by two columns; the status pane tells while the drag runs.
  const QPoint a = v.CellCenter({0, 0});
  Mouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, a + QPoint(8, 0), Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, v.CellCenter({0, 2}), Qt::LeftButton);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスを移動します。"));
  Key(v, Qt::Key_Control, QEvent::KeyPress, Qt::ControlModifier);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスを貼り付けます。"));
  gt::SaveScreenshot(w.get(), "designer_drag_copy");
  Key(v, Qt::Key_Control, QEvent::KeyRelease);
  Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({0, 2}), Qt::LeftButton);
  EXPECT_GE(doc.SlotAt({0, 2}), 0);
  EXPECT_GE(doc.SlotAt({1, 2}), 0);
  EXPECT_LT(doc.SlotAt({0, 0}), 0);
  EXPECT_EQ(doc.model().boxCount(), 2);

  // Ctrl held at the release copies, whatever was held before.
  Drag(v, {0, 2}, v.CellCenter({0, 4}), Qt::ControlModifier);
  EXPECT_EQ(doc.model().boxCount(), 4);
  EXPECT_GE(doc.SlotAt({0, 2}), 0);
  EXPECT_GE(doc.SlotAt({1, 4}), 0);
  EXPECT_EQ(QString::fromUtf8(doc.model().at(doc.SlotAt({1, 4})).record.name.c_str()), "b");
  doc.undoStack().undo();
  EXPECT_EQ(doc.model().boxCount(), 2);

  // Let go outside the window: nothing moves.
  doc.Select(doc.SlotAt({0, 2}));
  Drag(v, {0, 2}, QPoint(-20, 40));
  EXPECT_GE(doc.SlotAt({0, 2}), 0);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスの移動を中止しました。"));
  Drag(v, {0, 2}, QPoint(-20, 40), Qt::ControlModifier);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスの貼り付けを中止しました。"));
  EXPECT_EQ(doc.model().boxCount(), 2);
  // The window losing the activation ends a running drag: nothing moves.
  const QPoint b = v.CellCenter({0, 2});
  Mouse(v, QEvent::MouseButtonPress, b, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, b + QPoint(8, 0), Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, v.CellCenter({3, 6}), Qt::LeftButton);
  v.CancelDrag();
  Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({3, 6}), Qt::LeftButton);
  EXPECT_GE(doc.SlotAt({0, 2}), 0);
  EXPECT_LT(doc.SlotAt({3, 6}), 0);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスの移動を中止しました。"));
}

// A drag let go on the cell it started from: a copy is a paste over the
// boxes themselves and asks 613 first (No keeps them, Yes pastes); a move
// moves nothing. Neither leaves the drag's own text in the status pane.
TEST_F(ViewTest, ADragLetGoOnItsOwnCellAsksBeforeACopyAndEndsItsStatusText) {
  struct Case {
    Qt::KeyboardModifiers atRelease;
    platform::gui::Answer answer;
    std::vector<int> asked;
    const char* status;
  };
  const Case cases[] = {
      {Qt::ControlModifier, platform::gui::Answer::No, {613}, "ボックスの貼り付けを中止しました。"},
      {Qt::ControlModifier, platform::gui::Answer::Yes, {613}, "ボックスを貼り付けました。"},
      {{}, platform::gui::Answer::Yes, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atRelease == Qt::ControlModifier ? "copy" : "move");
    auto w = Make();
    Box(*w, {0, 0}, "a");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    doc.Select(doc.SlotAt({0, 0}));
    effects_.Clear();
    effects_.answer_message = [&c](const platform::gui::NumberedMessage&) { return c.answer; };
    Drag(v, {0, 0}, v.CellCenter({0, 0}) + QPoint(3, 3), c.atRelease);
    EXPECT_EQ(effects_.numbers(), c.asked);
    EXPECT_EQ(w->PaneText(1410).toStdString(), c.status);
    EXPECT_EQ(doc.model().boxCount(), 1);
    EXPECT_GE(doc.SlotAt({0, 0}), 0);
    EXPECT_EQ(doc.model().at(doc.SlotAt({0, 0})).record.name, "a");
  }
}

TEST_F(ViewTest, ClicksSelectLinkAndExtendTheRange) {
  auto w = Make();
  Box(*w, {0, 0}, "a");
  Box(*w, {1, 0}, "b");
  Box(*w, {0, 1}, "c");
  Box(*w, {2, 2}, "d");
  JobNetDocument& doc = w->document();
  DiagramView& v = w->view();
  auto at = [&](Cell c) { return doc.SlotAt(c); };
  auto click = [&](Cell c, Qt::KeyboardModifiers mods = {}) {
    Mouse(v, QEvent::MouseButtonPress, v.CellCenter(c), Qt::LeftButton, mods);
    Mouse(v, QEvent::MouseButtonRelease, v.CellCenter(c), Qt::LeftButton, mods);
  };
  // One box selected, a click on a box of another column links them.
  click({0, 0});
  EXPECT_EQ(doc.SelectedSlots(), std::vector<int>{at({0, 0})});
  click({0, 1});
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 1})), 0x10);
  EXPECT_TRUE(doc.SelectedSlots().empty());
  EXPECT_EQ(v.cursor(), (Cell{0, 1}));
  // Again from the same box: unlinked.
  click({0, 0});
  click({0, 1});
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 1})), 0);
  // The same column: the clicked box is selected instead.
  click({0, 0});
  click({1, 0});
  EXPECT_EQ(doc.SelectedSlots(), std::vector<int>{at({1, 0})});
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({1, 0})), 0);
  // Shift+click spans the range from the anchor; Shift+arrow extends it.
  click({0, 0});
  click({1, 1}, Qt::ShiftModifier);
  EXPECT_EQ(doc.SelectedSlots().size(), 3u);
  Key(v, Qt::Key_Down, QEvent::KeyPress, Qt::ShiftModifier);
  Key(v, Qt::Key_Right, QEvent::KeyPress, Qt::ShiftModifier);
  EXPECT_EQ(doc.SelectedSlots().size(), 4u);
  // Ctrl+click takes a box out and puts it back.
  click({2, 2}, Qt::ControlModifier);
  EXPECT_EQ(doc.SelectedSlots().size(), 3u);
  click({2, 2}, Qt::ControlModifier);
  EXPECT_EQ(doc.SelectedSlots().size(), 4u);
  // Alt+Shift links the selection to an unselected box in one step.
  click({3, 3});  // an empty cell: nothing selected
  EXPECT_TRUE(doc.SelectedSlots().empty());
  click({0, 0});
  click({1, 0}, Qt::ControlModifier);
  click({0, 1}, Qt::AltModifier | Qt::ShiftModifier);
  EXPECT_NE(doc.model().GetLinkKind(at({0, 0}), at({0, 1})), 0);
  EXPECT_NE(doc.model().GetLinkKind(at({1, 0}), at({0, 1})), 0);
  click({0, 1}, Qt::AltModifier | Qt::ControlModifier);
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 1})), 0);
}

// A box just made or just edited is left unselected: the next click on a
// box of another column selects that box and draws no line. A box whose
// dialog was cancelled stays selected, and that click links the two.
TEST_F(ViewTest, ABoxJustMadeOrEditedIsNotTheStartOfALink) {
  struct Case {
    const char* what;
    bool onBox;   // double-click the box at (0, 0), else the empty cell
    bool accept;  // the box dialog's answer
    bool linked;  // the click on (0, 1) that follows links (0, 0) to it
  };
  const Case kCases[] = {
      {"a box just made", false, true, false},
      {"a box just edited", true, true, false},
      {"a box whose dialog was cancelled", true, false, true},
  };
  for (const Case& c : kCases) {
    auto w = Make();
    if (c.onBox) Box(*w, {0, 0}, "a");
    Box(*w, {0, 1}, "c");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    effects_.answer_dialog = [&c](QDialog& d) {
      if (auto* job = dynamic_cast<JobBoxDialog*>(&d)) {
        JobBoxForm f = job->form();
        f.name = "made";
        f.exec = "/bin/true";
        job->Fill(f);
      }
      if (c.accept) d.accept();
      else d.reject();
      return d.result();
    };
    const QPoint p = v.CellCenter({0, 0});
    Mouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonDblClick, p, Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton);
    const int made = doc.SlotAt({0, 0});
    ASSERT_GE(made, 0) << c.what;
    EXPECT_EQ(v.cursor(), (Cell{0, 0})) << c.what;
    const QPoint q = v.CellCenter({0, 1});
    Mouse(v, QEvent::MouseButtonPress, q, Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonRelease, q, Qt::LeftButton);
    EXPECT_EQ(doc.model().GetLinkKind(made, doc.SlotAt({0, 1})) != 0, c.linked) << c.what;
    if (!c.linked) {
      EXPECT_EQ(doc.SelectedSlots(), std::vector<int>{doc.SlotAt({0, 1})}) << c.what;
    }
    effects_.answer_dialog = nullptr;
  }
}

// A double click opens a selected box or makes a box on an empty cell;
// with Shift or Ctrl it does nothing more than its first click, and on a
// box its first click linked to (and left unselected) it is one more press.
TEST_F(ViewTest, ADoubleClickOpensOrMakesOnlyWithoutShiftOrCtrl) {
  struct Case {
    const char* what;
    Cell at;
    bool selectFirst;  // (0, 0) selected before the double click
    bool linkFirst;    // a plain click on (0, 1) first, linking (0, 0) to it
    Qt::KeyboardModifiers mods;
    int opened, made;
  };
  const Case kCases[] = {
      {"empty cell", {2, 2}, false, false, {}, 0, 1},
      {"empty cell, Ctrl", {2, 2}, false, false, Qt::ControlModifier, 0, 0},
      {"empty cell, Shift", {2, 2}, false, false, Qt::ShiftModifier, 0, 0},
      {"selected box", {0, 0}, true, false, {}, 1, 0},
      {"selected box, Ctrl", {0, 0}, true, false, Qt::ControlModifier, 0, 0},
      {"selected box, Shift", {0, 0}, true, false, Qt::ShiftModifier, 0, 0},
      {"box just linked to", {0, 1}, true, true, {}, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto w = Make();
    Box(*w, {0, 0}, "a");
    Box(*w, {0, 1}, "b");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    int opened = 0, made = 0;
    QObject::connect(&v, &DiagramView::boxActivated, [&] { ++opened; });
    QObject::connect(&v, &DiagramView::createRequested, [&] { ++made; });
    if (c.selectFirst) doc.Select(doc.SlotAt({0, 0}));
    const QPoint p = v.CellCenter(c.at);
    if (c.linkFirst) {
      Mouse(v, QEvent::MouseButtonPress, p, Qt::LeftButton);
      Mouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton);
      ASSERT_NE(doc.model().GetLinkKind(doc.SlotAt({0, 0}), doc.SlotAt({0, 1})), 0);
    }
    Mouse(v, QEvent::MouseButtonDblClick, p, Qt::LeftButton, c.mods);
    Mouse(v, QEvent::MouseButtonRelease, p, Qt::LeftButton, c.mods);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(made, c.made);
    if (c.linkFirst) {
      EXPECT_NE(doc.model().GetLinkKind(doc.SlotAt({0, 0}), doc.SlotAt({0, 1})), 0) << "the link stays";
      EXPECT_EQ(doc.SelectedSlots(), std::vector<int>{doc.SlotAt({0, 1})}) << "the press selected the box";
    }
  }
}

TEST_F(ViewTest, ADragBeyondTheEdgeScrollsAndPausesAfterAPage) {
  DesignerSettings s;
  s.mouseScrollTime = 5;
  s.pageStopTime = 5000;
  auto w = Make(s);
  w->resize(420, 300);
  QApplication::processEvents();
  DiagramView& v = w->view();
  QScrollBar* bar = v.horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const int page = std::max(1, bar->pageStep() / bar->singleStep());
  const QPoint a = v.CellCenter({0, 0});
  Mouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, QPoint(v.viewport()->width() + 30, a.y()), Qt::LeftButton);
  // One page of lines, then the pause holds it.
  QTest::qWait(page * 5 + 400);
  EXPECT_EQ(bar->value(), std::min(bar->maximum(), page * bar->singleStep()));
  Mouse(v, QEvent::MouseButtonRelease, QPoint(v.viewport()->width() + 30, a.y()), Qt::LeftButton);

  // Without a pause it runs to the end; the pointer back inside stops it.
  v.SetAutoScroll(5, 0);
  bar->setValue(0);
  Mouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, QPoint(v.viewport()->width() + 30, a.y()), Qt::LeftButton);
  QTest::qWait(page * 5 + 400);
  EXPECT_GT(bar->value(), page * bar->singleStep());
  Mouse(v, QEvent::MouseMove, QPoint(40, a.y()), Qt::LeftButton);
  const int held = bar->value();
  QTest::qWait(60);
  EXPECT_EQ(bar->value(), held);
  Mouse(v, QEvent::MouseButtonRelease, QPoint(40, a.y()), Qt::LeftButton);
  // The left edge scrolls back.
  Mouse(v, QEvent::MouseButtonPress, QPoint(40, a.y()), Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, QPoint(-10, a.y()), Qt::LeftButton);
  QTest::qWait(60);
  EXPECT_LT(bar->value(), held);
  Mouse(v, QEvent::MouseButtonRelease, QPoint(-10, a.y()), Qt::LeftButton);
}

TEST_F(ViewTest, TheMoveCommandPlacesTheSelectionByKeysOrAClick) {
  auto w = Make();
  Box(*w, {0, 0}, "a");
  Box(*w, {1, 1}, "b");
  JobNetDocument& doc = w->document();
  DiagramView& v = w->view();
  doc.SelectSlots({doc.SlotAt({0, 0}), doc.SlotAt({1, 1})});
  w->Run(kCmdMove);
  ASSERT_TRUE(v.menuMoving());
  Key(v, Qt::Key_Right);
  Key(v, Qt::Key_Right);
  Key(v, Qt::Key_Down);
  Key(v, Qt::Key_Up);
  Key(v, Qt::Key_Up);  // would leave the grid: stays
  ASSERT_TRUE(v.moveTarget());
  EXPECT_EQ(*v.moveTarget(), (Cell{0, 2}));
  gt::SaveScreenshot(w.get(), "designer_menu_move");
  Key(v, Qt::Key_Return);
  EXPECT_FALSE(v.menuMoving());
  EXPECT_GE(doc.SlotAt({0, 2}), 0);
  EXPECT_GE(doc.SlotAt({1, 3}), 0);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスを移動しました。"));

  // Esc cancels; so does a click outside the grid.
  w->Run(kCmdMove);
  Key(v, Qt::Key_Right);
  Key(v, Qt::Key_Escape);
  EXPECT_GE(doc.SlotAt({0, 2}), 0);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスの移動を中止しました。"));
  w->Run(kCmdMove);
  Mouse(v, QEvent::MouseButtonPress, QPoint(-5, -5), Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, QPoint(-5, -5), Qt::LeftButton);
  EXPECT_FALSE(v.menuMoving());
  EXPECT_GE(doc.SlotAt({0, 2}), 0);

  // The pointer carries the rectangle; a click sets its top-left corner.
  w->Run(kCmdMove);
  Mouse(v, QEvent::MouseMove, v.CellCenter({3, 5}), Qt::NoButton);
  EXPECT_EQ(*v.moveTarget(), (Cell{3, 5}));
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({4, 6}), Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({4, 6}), Qt::LeftButton);
  EXPECT_GE(doc.SlotAt({4, 6}), 0);
  EXPECT_GE(doc.SlotAt({5, 7}), 0);
  doc.undoStack().undo();
  EXPECT_GE(doc.SlotAt({0, 2}), 0);

  // Nothing selected: no move.
  doc.ClearSelection();
  w->Run(kCmdMove);
  EXPECT_FALSE(v.menuMoving());
}

// The move command's rectangle goes where the button is released: a press
// on one cell and a release on another place it at the release; a release
// outside the grid cancels the move.
TEST_F(ViewTest, TheMoveCommandPlacesAtTheRelease) {
  struct Case {
    const char* what;
    Cell press;
    std::optional<Cell> release;  // none: outside the grid
    Cell boxAfter;
  };
  const Case kCases[] = {
      {"released on another cell", {2, 2}, Cell{3, 4}, {3, 4}},
      {"released on the pressed cell", {2, 3}, Cell{2, 3}, {2, 3}},
      {"released outside", {2, 2}, std::nullopt, {0, 0}},
  };
  for (const Case& c : kCases) {
    auto w = Make();
    Box(*w, {0, 0}, "a");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    doc.SelectSlots({doc.SlotAt({0, 0})});
    w->Run(kCmdMove);
    ASSERT_TRUE(v.menuMoving()) << c.what;
    Mouse(v, QEvent::MouseButtonPress, v.CellCenter(c.press), Qt::LeftButton);
    EXPECT_TRUE(v.menuMoving()) << c.what << ": the press alone places nothing";
    const QPoint at = c.release ? v.CellCenter(*c.release) : QPoint(-5, -5);
    Mouse(v, QEvent::MouseMove, at, Qt::LeftButton);
    Mouse(v, QEvent::MouseButtonRelease, at, Qt::LeftButton);
    EXPECT_FALSE(v.menuMoving()) << c.what;
    EXPECT_GE(doc.SlotAt(c.boxAfter), 0) << c.what;
    if (!c.release) {
      EXPECT_EQ(w->PaneText(1410), QStringLiteral("ボックスの移動を中止しました。")) << c.what;
    }
  }
}

TEST_F(ViewTest, TheMultipleLinkOperationLinksTheSelectionInOneUndo) {
  auto w = Make();
  Box(*w, {0, 0}, "a");
  Box(*w, {1, 0}, "b");
  Box(*w, {0, 1}, "c");
  Box(*w, {0, 2}, "p");
  JobNetDocument& doc = w->document();
  DiagramView& v = w->view();
  auto at = [&](Cell c) { return doc.SlotAt(c); };
  w->Run(kCmdMultiLink);
  // Without a selection a Ctrl-click links and toggles nothing.
  doc.ClearSelection();
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({0, 2}), Qt::LeftButton, Qt::ControlModifier);
  EXPECT_TRUE(doc.SelectedSlots().empty());
  doc.SelectSlots({at({0, 0}), at({1, 0})});
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({0, 2}), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_NE(doc.model().GetLinkKind(at({0, 0}), at({0, 2})), 0);
  EXPECT_NE(doc.model().GetLinkKind(at({1, 0}), at({0, 2})), 0);
  doc.undoStack().undo();
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 2})), 0);
  EXPECT_EQ(doc.model().GetLinkKind(at({1, 0}), at({0, 2})), 0);
  doc.undoStack().redo();
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({0, 2}), Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 2})), 0);
  EXPECT_EQ(doc.model().GetLinkKind(at({1, 0}), at({0, 2})), 0);

  // A link the rules refuse: its message, and no link; in the multiple
  // operation the pair is skipped without one.
  jobnet::BoxRecord to;
  to.kind = jobnet::kKindTo;
  to.exec = "1";
  ASSERT_EQ(doc.CreateBox({2, 3}, std::move(to)), 0);
  w->ToggleLink(at({0, 0}), at({2, 3}));
  EXPECT_TRUE(effects_.Shown(26));
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({2, 3})), 0);
  effects_.Clear();
  doc.SelectSlots({at({0, 0}), at({1, 0})});
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({2, 3}), Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_TRUE(effects_.messages.empty());
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({2, 3})), 0);

  // Back to range selection: Ctrl toggles again.
  w->Run(kCmdRangeSelect);
  doc.SelectSlots({at({0, 0}), at({1, 0})});
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({0, 1}), Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(doc.SelectedSlots().size(), 3u);
}

TEST_F(ViewTest, ABranchLinkTakesTheSideOfItsKeyOrTheDefault) {
  DesignerSettings s;
  s.popupMenu = true;
  auto w = Make(s);
  Box(*w, {0, 0}, "check", jobnet::kKindBranch | jobnet::kKindBranchCode);
  Box(*w, {0, 1}, "a");
  Box(*w, {1, 1}, "b");
  Box(*w, {2, 1}, "c");
  Box(*w, {3, 1}, "d");
  Box(*w, {4, 1}, "e");
  JobNetDocument& doc = w->document();
  DiagramView& v = w->view();
  auto at = [&](Cell c) { return doc.SlotAt(c); };
  // With the branch alone selected, a click on a box links the two.
  auto clickFromBranch = [&](Cell c, Qt::KeyboardModifiers more = {}) {
    doc.Select(at({0, 0}));
    Mouse(v, QEvent::MouseButtonPress, v.CellCenter(c), Qt::LeftButton, more);
    Mouse(v, QEvent::MouseButtonRelease, v.CellCenter(c), Qt::LeftButton);
    EXPECT_TRUE(doc.SelectedSlots().empty()) << "the link leaves nothing selected";
  };
  w->Run(kCmdBranchFalse);
  EXPECT_FALSE(w->branchLinkTrue());
  clickFromBranch({0, 1});
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 1})) & 0x06, 0x04) << "the default: false";
  Key(v, Qt::Key_T);
  clickFromBranch({1, 1});  // T without Ctrl counts for nothing
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({1, 1})) & 0x06, 0x02) << "the default is taken: the free side";
  w->Run(kCmdBranchTrue);
  clickFromBranch({2, 1}, Qt::ControlModifier);  // Ctrl with T held
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({2, 1})) & 0x06, 0x02);
  Key(v, Qt::Key_T, QEvent::KeyRelease);
  clickFromBranch({2, 1});  // again: unlinked
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({2, 1})), 0);
  Key(v, Qt::Key_F);
  clickFromBranch({2, 1}, Qt::ControlModifier);
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({2, 1})) & 0x06, 0x04);
  Key(v, Qt::Key_F, QEvent::KeyRelease);
  // No key, with both sides taken: the default side, true.
  clickFromBranch({3, 1});
  EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({3, 1})) & 0x06, 0x02);
}

// A new operator links a branch to its two successors with plain clicks:
// the first link takes the default side, the second the other one, for
// either default, each with its own label.
TEST_F(ViewTest, ABranchsSecondLinkWithoutAKeyIsItsOtherPath) {
  for (const bool defaultTrue : {true, false}) {
    SCOPED_TRACE(defaultTrue ? "default true" : "default false");
    DesignerSettings s;
    s.popupMenu = true;
    auto w = Make(s);
    Box(*w, {0, 0}, "check", jobnet::kKindBranch | jobnet::kKindBranchCode);
    Box(*w, {0, 1}, "yes");
    Box(*w, {1, 1}, "no");
    JobNetDocument& doc = w->document();
    DiagramView& v = w->view();
    auto at = [&](Cell c) { return doc.SlotAt(c); };
    w->Run(defaultTrue ? kCmdBranchTrue : kCmdBranchFalse);
    for (Cell c : {Cell{0, 1}, Cell{1, 1}}) {
      doc.Select(at({0, 0}));
      Mouse(v, QEvent::MouseButtonPress, v.CellCenter(c), Qt::LeftButton);
      Mouse(v, QEvent::MouseButtonRelease, v.CellCenter(c), Qt::LeftButton);
    }
    const int first = defaultTrue ? 0x02 : 0x04, second = defaultTrue ? 0x04 : 0x02;
    EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({0, 1})) & 0x06, first);
    EXPECT_EQ(doc.model().GetLinkKind(at({0, 0}), at({1, 1})) & 0x06, second);
    doc.ClearSelection();
    if (defaultTrue) gt::SaveScreenshot(w.get(), "designer_branch_two_links");
  }
}

TEST_F(ViewTest, TheSearchModeMarksTheBoxesOfEachSearch) {
  DesignerSettings s;
  s.popupMenu = true;
  auto w = Make(s);
  Box(*w, {0, 0}, "extract");
  Box(*w, {1, 0}, "");  // being made
  Box(*w, {0, 1}, "check", jobnet::kKindBranch | jobnet::kKindBranchCode);
  Box(*w, {1, 1}, "send", jobnet::kKindEventSend);
  Box(*w, {2, 0}, "retry", jobnet::kKindRecoveryRun);  // asks for a recovery job it lacks
  Box(*w, {0, 2}, "grep", 0, "find");
  JobNetDocument& doc = w->document();
  DiagramView& v = w->view();
  ASSERT_NE(w->boxMenu(), nullptr);

  // A right click shows the box menu; without the layout display its zoom
  // and search parts are grayed.
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({3, 3}), Qt::RightButton);
  EXPECT_TRUE(w->boxMenu()->isVisible());
  EXPECT_FALSE(ActionOf(*w, kSearchBranch)->isEnabled());
  EXPECT_FALSE(ActionOf(*w, kCmdEditMode)->isEnabled());
  EXPECT_TRUE(ActionOf(*w, kCmdDeselect)->isEnabled());
  gt::SaveScreenshot(w->boxMenu(), "designer_box_menu");
  w->boxMenu()->hide();

  // Layout display in edit mode, then search mode: editing goes away.
  w->Run(kCmdLayout);
  ASSERT_TRUE(w->layoutDisplay());
  EXPECT_FALSE(v.readOnly());
  EXPECT_TRUE(ActionOf(*w, kCmdEditMode)->isEnabled());
  w->Run(kCmdEditMode);
  ASSERT_TRUE(w->searchMode());
  EXPECT_TRUE(v.readOnly());
  for (int id : std::initializer_list<int>{kCmdNew, kCmdSave, kCmdCut, kCmdMove, kCmdEnvironment, kCmdKindBranch,
                                           kCmdDeselect}) {
    EXPECT_FALSE(ActionOf(*w, id)->isEnabled()) << id;
  }
  for (int id :
       std::initializer_list<int>{kCmdImportCsv, kCmdExit, kCmdPrint, kCmdIconsOnly, kSearchBranch, kCmdSettings}) {
    EXPECT_TRUE(ActionOf(*w, id)->isEnabled()) << id;
  }

  // Branches, plus the box that lacks its recovery job.
  w->Run(kSearchBranch);
  std::vector<char> marks = v.searchMarks();
  ASSERT_EQ(marks.size(), 6u);
  EXPECT_TRUE(marks[doc.SlotAt({0, 1})]);
  EXPECT_TRUE(marks[doc.SlotAt({2, 0})]);
  EXPECT_FALSE(marks[doc.SlotAt({0, 0})]);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("条件分岐ﾎﾞｯｸｽ : 2 個みつかりました。"));
  gt::SaveScreenshot(w.get(), "designer_layout_search");
  w->Run(kSearchDefined);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("作成完ｼﾞｮﾌﾞﾎﾞｯｸｽ : 5 個みつかりました。"));
  w->Run(kSearchClear);
  EXPECT_EQ(w->PaneText(1410), QStringLiteral("現在 6 個のジョブボックスが登録されています。"));
  for (char m : v.searchMarks()) EXPECT_FALSE(m);

  // Entered in search mode, the icons-only view is grayed as well.
  w->Run(kCmdLayout);
  EXPECT_FALSE(w->layoutDisplay());
  EXPECT_FALSE(v.readOnly());
  EXPECT_TRUE(ActionOf(*w, kCmdCut)->isEnabled() || doc.SelectedSlots().empty());
  w->Run(kCmdLayout);
  EXPECT_TRUE(w->searchMode());
  EXPECT_FALSE(ActionOf(*w, kCmdIconsOnly)->isEnabled());
  w->Run(kCmdEditMode);
  EXPECT_FALSE(v.readOnly());
}

TEST(BoxSearchTest, EachSearchFindsItsClass) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    const char* exec;
    std::vector<int> found;
  };
  const Case cases[] = {
      {"job", 0, "", {kSearchDefined, kSearchJob}},
      {"", 0, "", {kSearchUndefined}},
      {"rec",
       jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined,
       "",
       {kSearchDefined, kSearchRecovery, kSearchJob}},
      {"send", jobnet::kKindEventSend, "", {kSearchDefined, kSearchEventSend}},
      {"recv", jobnet::kKindEventReceive, "", {kSearchDefined, kSearchEventReceive}},
      {"", jobnet::kKindBranch, "", {kSearchUndefined, kSearchBranch}},
      {"grep", 0, "Find", {kSearchDefined, kSearchJob, kSearchFind}},
      {"", jobnet::kKindFrom, "", {kSearchUndefined, kSearchFrom}},
      {"", jobnet::kKindTo, "", {kSearchUndefined, kSearchTo}},
  };
  for (const Case& c : cases) {
    jobnet::BoxRecord r;
    r.name = c.name;
    r.kind = c.kind;
    r.exec = c.exec;
    for (int id = kSearchDefined; id <= kSearchTo; ++id) {
      const bool want = std::find(c.found.begin(), c.found.end(), id) != c.found.end();
      EXPECT_EQ(MatchesSearch(r, id), want) << c.name << " " << c.kind << " " << id;
    }
  }
}

TEST_F(ViewTest, TheKindListTakesUpAndDownAndGivesTheFocusBack) {
  DesignerSettings s;
  s.backupMenu = false;
  auto w = Make(s);
  w->activateWindow();
  auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
  ASSERT_NE(kinds, nullptr);
  EXPECT_EQ(kinds->count(), 10);
  EXPECT_EQ(kinds->itemText(5), QStringLiteral("-O 結合子FROM"));
  kinds->setFocus();
  auto key = [&](int k) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(kinds, &e);
  };
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  EXPECT_EQ(w->currentKind(), 2);
  key(Qt::Key_Up);
  EXPECT_EQ(w->currentKind(), 1);
  kinds->setCurrentIndex(9);
  key(Qt::Key_Down);  // the last kind stays
  EXPECT_EQ(w->currentKind(), 9);
  key(Qt::Key_Escape);
  EXPECT_TRUE(w->view().hasFocus() || QApplication::focusWidget() == nullptr);
  // The version dialog: title, version and its "了解" button.
  QString about;
  bool agreed = false;
  effects_.answer_dialog = [&](QDialog& d) {
    about = d.windowTitle();
    for (QPushButton* b : d.findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("了解")) {
        b->click();
        agreed = true;
      }
    }
    return d.result();
  };
  w->Run(kCmdAbout);
  EXPECT_EQ(about, QStringLiteral("バージョン情報"));
  EXPECT_TRUE(agreed);
  effects_.answer_dialog = nullptr;
  // Help: the suite's help file beside the program, the designer's topic.
  DesignerHelpFile() = QStringLiteral("/opt/tavo/bin/TAVO.CHM");
  w->Run(kCmdHelp);
  ASSERT_FALSE(effects_.help_pages.empty());
  EXPECT_EQ(effects_.help_pages.back().file, QStringLiteral("/opt/tavo/bin/TAVO.CHM"));
  EXPECT_EQ(effects_.help_pages.back().topic, 13000);
  EXPECT_FALSE(kinds->view()->isVisible());
}

TEST_F(ViewTest, AKindCommandMovesTheListOnlyWhileTheToolBarIsShown) {
  DesignerSettings s;
  s.toolBar = false;
  auto w = Make(s);
  auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
  ASSERT_NE(kinds, nullptr);
  w->Run(kCmdKindMail);
  EXPECT_EQ(w->currentKind(), 7);
  EXPECT_EQ(kinds->currentIndex(), 0) << "the hidden list keeps the earlier kind";
  kinds->parentWidget()->show();
  EXPECT_EQ(kinds->currentIndex(), 0);
  w->Run(kCmdKindBranch);
  EXPECT_EQ(kinds->currentIndex(), 3);
  EXPECT_EQ(w->currentKind(), 3);
}

TEST_F(ViewTest, TheHelpMenuAndTheKeysOfTheFileCommands) {
  auto w = Make();
  QMenu* help = w->menuBar()->actions().back()->menu();
  ASSERT_NE(help, nullptr);
  QStringList items;
  for (QAction* a : help->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(items, (QStringList{QStringLiteral("目次(&C)..."), QStringLiteral("ｷｰﾜｰﾄﾞで検索(&S)..."),
                                QStringLiteral("-"), QStringLiteral("ﾊﾞｰｼﾞｮﾝ情報(&A)...")}));
  DesignerHelpFile() = QStringLiteral("/opt/tavo/bin/TAVO.CHM");
  w->Run(kCmdHelpKeyword);
  ASSERT_FALSE(effects_.help_pages.empty());
  EXPECT_EQ(effects_.help_pages.back().topic, 0) << "the index, not a topic";
  // Only the accelerator table's keys: saving and printing have none.
  struct Case {
    int command;
    QKeySequence key;
  };
  const Case kCases[] = {
      {kCmdSave, {}},
      {kCmdPrint, {}},
      {kCmdExit, QKeySequence(Qt::CTRL | Qt::Key_F4)},
      {kCmdDelete, QKeySequence(Qt::Key_Delete)},
  };
  for (const Case& c : kCases) EXPECT_EQ(ActionOf(*w, c.command)->shortcut(), c.key) << c.command;
}

TEST_F(ViewTest, ADefinedBoxOpensItsOwnDialogWhateverKindTheListShows) {
  auto w = Make();
  Box(*w, {0, 0}, "nightly", 0, "/opt/batch/nightly.sh");
  w->Run(kCmdKindMail);
  QString opened;
  effects_.answer_dialog = [&](QDialog& d) {
    opened = d.windowTitle();
    return static_cast<int>(QDialog::Rejected);
  };
  w->OpenBox(w->document().SlotAt({0, 0}));
  EXPECT_EQ(opened, QStringLiteral("ジョブ詳細情報設定"));
  EXPECT_EQ(w->currentKind(), kChoiceJob) << "the list follows the box";
  EXPECT_EQ(w->document().model().at(0).record.exec, "/opt/batch/nightly.sh");
  // Selecting a defined box alone makes the list follow it as well; a box
  // not yet defined leaves the list as it is.
  Box(*w, {0, 1}, "mail", 0, "tvmailer");
  Box(*w, {0, 2}, "");
  DiagramView& v = w->view();
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({0, 1}), Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({0, 1}), Qt::LeftButton);
  EXPECT_EQ(w->currentKind(), kChoiceMail);
  w->document().Select(w->document().SlotAt({0, 2}));
  EXPECT_EQ(w->currentKind(), kChoiceMail);
}

// A box not yet defined opens the dialog of the kind the list shows: an
// event box made under one kind becomes a job or the other event kind; a
// branch stays a branch; a cancelled dialog leaves the box as it was.
TEST_F(ViewTest, ABoxNotYetDefinedOpensTheDialogOfTheListsKind) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    int command;
    const char* title;
  };
  const Case kCases[] = {
      {"event send under job", jobnet::kKindEventSend, kCmdKindJob, "ジョブ詳細情報設定"},
      {"event send under receive", jobnet::kKindEventSend, kCmdKindReceive, "イベント受信"},
      {"job under send", 0, kCmdKindSend, "イベント送信"},
      {"branch under job", jobnet::kKindBranch, kCmdKindJob, "分岐処理"},
  };
  for (const Case& c : kCases) {
    auto w = Make();
    Box(*w, {0, 0}, "", c.kind);
    w->Run(c.command);
    QString opened;
    effects_.answer_dialog = [&](QDialog& d) {
      opened = d.windowTitle();
      return static_cast<int>(QDialog::Rejected);
    };
    w->OpenBox(w->document().SlotAt({0, 0}));
    EXPECT_EQ(opened.toStdString(), c.title) << c.what;
    EXPECT_EQ(w->document().model().at(0).record.kind, c.kind) << c.what << ": cancelled, the box is as it was";
  }
}

TEST_F(ViewTest, AFullNetRefusesANewBoxBeforeItsDialogOpens) {
  DesignerSettings s;
  s.limits.maxBox = 2;
  s.limits.maxDivBox = 1;
  auto w = Make(s);
  Box(*w, {0, 0}, "check", jobnet::kKindBranch | jobnet::kKindBranchCode);
  w->Run(kCmdKindBranch);
  w->CreateBoxAt({1, 0});
  EXPECT_TRUE(effects_.Shown(2));
  EXPECT_TRUE(effects_.dialogs.empty()) << "no dialog for a box that cannot be made";
  w->Run(kCmdKindJob);
  Box(*w, {2, 0}, "b");
  effects_.Clear();
  w->CreateBoxAt({3, 0});
  EXPECT_TRUE(effects_.Shown(1));
  EXPECT_TRUE(effects_.dialogs.empty());
  EXPECT_EQ(w->document().model().boxCount(), 2);
}

TEST(BoxIconTest, EachBoxGetsItsBuiltInIcon) {
  struct Case {
    std::uint32_t kind;
    const char* exec;
    const char* para;
    bool backupMenu;
    int icon;
  };
  const Case cases[] = {
      {jobnet::kKindEventSend, "FIND", "", true, kIconEventSend},
      {jobnet::kKindEventReceive, "", "", true, kIconEventReceive},
      {jobnet::kKindBranch | jobnet::kKindBranchCode, "", "", true, kIconNone},
      {0, "find", "", true, kIconFind},
      {0, "TVMAILER", "", true, kIconMail},
      {0, "tvalert", "", true, kIconAlert},
      {0, "tvsvcctl2", "", true, kIconServiceStart},
      {0, "tvsvcctl2", "SRV Spooler /C:stop /C:start", true, kIconServiceStop},
      {0, "tvsvcctl2", "SRV Spooler -C:start /C:stop", true, kIconServiceStart},
      {0, "tvsvcctl2", "SRV Spooler \"/c:PAUSE\"", true, kIconServicePause},
      {0, "tvsvcctl2", "/C:continue", true, kIconServiceContinue},
      {0, "tvsvcctl2", "/C:reboot", true, kIconServiceReboot},
      {0, "tvsvcctl2", "/C:status", true, kIconServiceStatus},
      {0, "tvsvcctl2", "/C:auto", true, kIconServiceAuto},
      {0, "tvsvcctl2", "/C:manual", true, kIconServiceManual},
      {0, "tvsvcctl2", "/C:disable", true, kIconServiceDisable},
      {0, "tvsvcctl2", "/C:stopped", true, kIconServiceStart},
      {0, "cabatch", "", true, kIconBackupBatch},
      {0, "ca_backup", "", true, kIconBackup},
      {0, "ca_backup", "", false, kIconJob},
      {jobnet::kKindFrom, "1", "", true, kIconJob},
      {0, "/opt/run.sh", "", true, kIconJob},
  };
  for (const Case& c : cases) {
    jobnet::BoxRecord r;
    r.kind = c.kind;
    r.exec = c.exec;
    r.para = c.para;
    EXPECT_EQ(BuiltInIcon(r, c.backupMenu), c.icon) << c.exec << " " << c.para;
  }
}

TEST_F(ViewTest, IconsShowForJobsAndNeverForBranchesOrConnectors) {
  DesignerSettings s;
  s.icon = true;
  s.iconDspMode = 0;
  auto w = Make(s);
  Box(*w, {0, 0}, "send", jobnet::kKindEventSend);
  Box(*w, {1, 0}, "mail", 0, "tvmailer");
  Box(*w, {2, 0}, "stop", 0, "tvsvcctl2");
  Box(*w, {0, 1}, "check", jobnet::kKindBranch | jobnet::kKindBranchCode);
  jobnet::BoxRecord from;
  from.kind = jobnet::kKindFrom;
  from.exec = "1";
  ASSERT_EQ(w->document().CreateBox({1, 1}, std::move(from)), 0);
  QApplication::processEvents();
  gt::SaveScreenshot(w.get(), "designer_icons_only");
  w->Run(kCmdIconsAndNames);
  QApplication::processEvents();
  gt::SaveScreenshot(w.get(), "designer_icons_and_names");
  // A job's cell shows a picture; a branch in icon-only mode only its outline.
  w->Run(kCmdIconsOnly);
  DiagramView& v = w->view();
  QImage shot = v.viewport()->grab().toImage();
  auto colours = [&](Cell c) {
    QRect r = v.layout().CellRect(c).adjusted(4, 4, -4, -4);
    std::set<QRgb> seen;
    for (int y = r.top(); y < r.bottom(); ++y)
      for (int x = r.left(); x < r.right(); ++x) seen.insert(shot.pixel(x, y));
    return seen.size();
  };
  EXPECT_GT(colours({1, 0}), 3u) << "the mail job's icon";
  EXPECT_LE(colours({0, 1}), 3u) << "a branch shows no icon and no text";
}

TEST_F(ViewTest, TheSaveChooserOfEachForm) {
  struct Case {
    int form;
    const char* title;
    const char* suffix;
    const char* filter;
  };
  const Case cases[] = {{65, "ジョブネットファイルの保存", "jnt", "ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ(*.jnt)"},
                        {66, "ＴＶＳ形式で保存", "bat", "TVSﾌｧｲﾙ(*.bat)"},
                        {68, "ＣＳＶ形式で保存", "csv", "CSVﾌｧｲﾙ(*.csv)"},
                        {0, "ファイルの保存", "", "すべてのﾌｧｲﾙ(*.*)"}};
  for (const Case& c : cases) {
    QString title, suffix, folder;
    QStringList filters;
    effects_.answer_dialog = [&](QDialog& d) {
      auto* f = dynamic_cast<QFileDialog*>(&d);
      if (!f) return static_cast<int>(QDialog::Rejected);
      title = f->windowTitle();
      suffix = f->defaultSuffix();
      folder = f->directory().absolutePath();
      filters = f->nameFilters();
      f->selectFile(QString::fromStdString(dir_ + "/chosen"));
      static_cast<QDialog*>(f)->done(QDialog::Accepted);
      return static_cast<int>(QDialog::Accepted);
    };
    std::string path;
    // Another machine's folder is dropped: the dialog starts elsewhere.
    ASSERT_TRUE(BrowseSaveFile(nullptr, effects_, "\\\\OTHERPC\\nets", "n", c.form, &path));
    EXPECT_EQ(title, QString::fromUtf8(c.title));
    EXPECT_EQ(suffix, QString::fromUtf8(c.suffix));
    ASSERT_EQ(filters.size(), 1) << c.form;
    EXPECT_TRUE(filters.front().startsWith(QString::fromUtf8(c.filter))) << filters.front().toStdString();
    EXPECT_FALSE(folder.contains(QStringLiteral("OTHERPC")));
    EXPECT_NE(path.find("/chosen"), std::string::npos);
    ASSERT_TRUE(BrowseSaveFile(nullptr, effects_, dir_, "n", c.form, &path));
    EXPECT_EQ(folder.toStdString(), dir_);
  }
  effects_.answer_dialog = nullptr;
  std::string path;
  EXPECT_FALSE(BrowseSaveFile(nullptr, effects_, dir_, "n", 65, &path)) << "cancelled";

  // Save over an existing file: the dialog takes the name at once, with no
  // question of its own (the writer asks 651 after it).
  const std::string existing = dir_ + "/old.jnt";
  { std::ofstream(existing) << "x"; }
  QStringList questions;
  effects_.answer_dialog = [&](QDialog& d) {
    auto* f = dynamic_cast<QFileDialog*>(&d);
    if (!f) return static_cast<int>(QDialog::Rejected);
    f->show();
    f->selectFile(QString::fromStdString(existing));
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        questions << box->text();
        box->done(QMessageBox::No);
      }
    });
    static_cast<QDialog*>(f)->accept();
    QApplication::processEvents();
    return f->result();
  };
  ASSERT_TRUE(BrowseSaveFile(nullptr, effects_, dir_, "old.jnt", 65, &path));
  EXPECT_TRUE(questions.isEmpty()) << questions.join(" ").toStdString();
  EXPECT_EQ(path, existing);
  effects_.answer_dialog = nullptr;
}

TEST(PrintPagesTest, PagesRunFromTheFirstCellToTheFurthestBoxes) {
  jobnet::JobNetModel m;
  DiagramLayout l;  // 80 x 24 boxes, gaps 15, margins 15: pitches 95 and 39
  // An empty net: one page.
  PrintPages p = LayOutPages(m, l, QSizeF(500, 400));
  EXPECT_FALSE(p.tooSmall);
  EXPECT_EQ(p.count(), 1);
  EXPECT_EQ(p.cellsAcross, 5) << "15 + 4 * 95 + 80 + 7 = 482 fits 500, the fifth cell's corner does not";
  EXPECT_EQ(p.cellsDown, 10);
  // Boxes inside the first page's cells: one page, whatever the grid's size.
  auto box = [&m](int row, int column) {
    auto b = std::make_unique<jobnet::Box>();
    b->layout.row = row;
    b->layout.column = column;
    b->layout.state = jobnet::kStatePlaced;
    m.boxes.push_back(std::move(b));
  };
  box(9, 4);
  EXPECT_EQ(LayOutPages(m, l, QSizeF(500, 400)).count(), 1);
  box(10, 5);  // one cell further both ways: a second page across and down
  p = LayOutPages(m, l, QSizeF(500, 400));
  EXPECT_EQ(p.pagesAcross, 2);
  EXPECT_EQ(p.pagesDown, 2);
  // Not one cell fits.
  EXPECT_TRUE(LayOutPages(m, l, QSizeF(100, 400)).tooSmall);
}

// A page too small for one cell is printed empty: the warning says why,
// and no header counts a page of nothing.
TEST(PrintedPageTest, APageTooSmallForOneCellIsEmpty) {
  gt::App();
  JobNetDocument doc({});
  jobnet::BoxRecord job;
  job.name = "JOB";
  job.exec = "job.sh";
  ASSERT_EQ(doc.CreateBox({0, 0}, std::move(job)), 0);
  // One inch square at 600 dpi, zoom 200: 30 layout pixels, less than a
  // margin and a box.
  QImage page(600, 600, QImage::Format_RGB32);
  page.setDotsPerMeterX(qRound(600 / 0.0254));
  page.setDotsPerMeterY(qRound(600 / 0.0254));
  page.fill(Qt::white);
  PrintPages pages;
  {
    QPainter p(&page);
    EXPECT_EQ(DrawPrintPage(p, page, doc.model(), DiagramLayout{}, DrawOptionsFrom(DesignerSettings{}), 200,
                            QStringLiteral("/srv/nets/small.jnt"), 1, &pages),
              1);
  }
  EXPECT_TRUE(pages.tooSmall);
  int inked = 0;
  for (int y = 0; y < page.height(); ++y)
    for (int x = 0; x < page.width(); ++x) inked += page.pixel(x, y) != qRgb(255, 255, 255);
  EXPECT_EQ(inked, 0) << "nothing is drawn on the page";
}

// A net of a branch whose TRUE link goes to a job with a recovery job, and
// whose FALSE link goes to a second job.
void BuildBranchAndRecovery(JobNetDocument& doc) {
  jobnet::BoxRecord branch;
  branch.name = "IF";
  branch.kind = jobnet::kKindBranch | jobnet::kKindBranchCode;
  branch.norvForm = 1;
  branch.norvLow = "00000000";
  ASSERT_EQ(doc.CreateBox({0, 0}, std::move(branch)), 0);
  jobnet::BoxRecord job;
  job.name = "JOB";
  job.exec = "job.sh";
  job.endcond = 1;
  job.errv = 5;
  job.kind = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  job.Extension().rec_exec = "fix.sh";
  ASSERT_EQ(doc.CreateBox({0, 1}, std::move(job)), 0);
  jobnet::BoxRecord other;
  other.name = "ELSE";
  other.exec = "else.sh";
  ASSERT_EQ(doc.CreateBox({1, 1}, std::move(other)), 0);
  ASSERT_EQ(doc.AddLink(doc.SlotAt({0, 0}), doc.SlotAt({0, 1}), jobnet::kLinkBitTrue), 0);
  ASSERT_EQ(doc.AddLink(doc.SlotAt({0, 0}), doc.SlotAt({1, 1}), jobnet::kLinkBitFalse), 0);
}

// The bounding box of the pixels of an image area that pass a test.
QRect PixelsWhere(const QImage& image, QRect area, const std::function<bool(QColor)>& test) {
  QRect found;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (test(image.pixelColor(x, y))) found |= QRect(x, y, 1, 1);
    }
  }
  return found;
}
int CountPixels(const QImage& image, QRect area, const std::function<bool(QColor)>& test) {
  int n = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += test(image.pixelColor(x, y));
  }
  return n;
}
bool Blue(QColor c) { return c.blue() > 150 && c.red() < 110 && c.green() < 110; }
bool Black(QColor c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; }
bool Red(QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }

// A printed page as the printer receives it (drawn on a 600 dpi image of
// four by three inches): the link labels in proportion to the captions,
// in front of the box they reach into, and the recovery job's strip red.
TEST(PrintedPageTest, LabelsPrintAtTheCaptionsScaleAndTheRecoveryStripRed) {
  gt::App();
  JobNetDocument doc({});
  BuildBranchAndRecovery(doc);
  QImage page(2400, 1800, QImage::Format_RGB32);
  page.setDotsPerMeterX(qRound(600 / 0.0254));
  page.setDotsPerMeterY(qRound(600 / 0.0254));
  page.fill(Qt::white);
  DiagramLayout layout;  // 80 x 24 boxes, gaps and margins 15
  DrawOptions options = DrawOptionsFrom(DesignerSettings{});
  {
    QPainter p(&page);
    EXPECT_EQ(DrawPrintPage(p, page, doc.model(), layout, options, 100, QStringLiteral("/srv/nets/print.jnt"), 1), 1);
  }
  page.save(gt::ScreenshotFolder() + QStringLiteral("/designer_printed_page.png"));
  // One layout pixel prints as 1/60 inch: 10 pixels here. The header line
  // stands above the grid; find the grid's top from the branch's box.
  const int unit = 10;
  const QRect job = layout.CellRect({0, 1});
  // The job box's top edge: the first row black across the right half of
  // the box (the label may stand in front of its left end).
  int top = -1;
  for (int y = 0; y < page.height() && top < 0; ++y) {
    const QRect row((job.left() + job.width() / 2) * unit, y, (job.width() / 2 - 2) * unit, 1);
    if (CountPixels(page, row, Black) == row.width()) top = y;
  }
  ASSERT_GT(top, 0);
  const QRect box(job.left() * unit, top, job.width() * unit, job.height() * unit);
  // The caption "JOB" inside the box, right of the strip.
  const QRect caption = PixelsWhere(page, box.adjusted(8 * unit, 3 * unit, -3 * unit, -3 * unit), Black);
  ASSERT_FALSE(caption.isEmpty()) << "the job's caption";
  // The TRUE label stands right of the branch, above its link line, and
  // clear of the job's box.
  const QRect labelArea(layout.CellRect({0, 0}).right() * unit, top - 14 * unit, 40 * unit, 14 * unit);
  const QRect label = PixelsWhere(page, labelArea, Blue);
  ASSERT_FALSE(label.isEmpty()) << "the TRUE label";
  EXPECT_LT(label.height(), caption.height())
      << "a label is three quarters of a caption: " << label.height() << " against " << caption.height();
  EXPECT_GT(label.height() * 2, caption.height());
  EXPECT_EQ(CountPixels(page, box.adjusted(2 * unit, 0, -2 * unit, -12 * unit), Blue), 0)
      << "the label stands over the box it leads to";
  EXPECT_LT(label.bottom(), top) << "the label ends above the box";
  // The recovery strip along the box's inner left edge, three pixels of
  // 1/60 inch wide.
  const QRect strip = PixelsWhere(page, box, Red);
  ASSERT_FALSE(strip.isEmpty()) << "the recovery strip is red";
  EXPECT_NEAR(strip.width(), 3 * unit, unit);
  EXPECT_GT(strip.height(), box.height() * 3 / 4);
  EXPECT_LT(strip.left() - box.left(), 2 * unit);
  // The header names the file.
  EXPECT_GT(CountPixels(page, QRect(0, 0, page.width(), top - 20 * unit), Black), 0);
}

bool Green(QColor c) { return c.green() > 200 && c.red() < 80 && c.blue() < 80; }

// The current box's dotted green mark runs along the box's own outline,
// whatever its shape, on the screen and in print alike; a branch drawn as
// an octagon stays inside its cell.
TEST(BoxDrawingTest, TheCurrentMarkFollowsEachShapeAndTheOctagonStaysInItsCell) {
  gt::App();
  struct Case {
    const char* what;
    std::uint32_t kind;
    int divZoom;
    bool circle;
    const char* emptyCorners;  // corners of its bounds the outline leaves: Left, Right, or both
    bool printing = false;
  };
  const Case kCases[] = {
      {"job", 0, 20, false, ""},
      {"diamond", jobnet::kKindBranch, 20, false, "LR"},
      {"octagon", jobnet::kKindBranch, -20, false, "LR"},
      {"connector FROM", jobnet::kKindFrom, 20, false, "L"},
      {"connector TO", jobnet::kKindTo, 20, false, "R"},
      {"connector circle", jobnet::kKindTo, 20, true, "LR"},
      {"job printed", 0, 20, false, "", true},
      {"diamond printed", jobnet::kKindBranch, 20, false, "LR", true},
  };
  for (const Case& c : kCases) {
    JobNetDocument doc({});
    doc.CreateBox({1, 1}, testnets::Job("B", "b.sh", c.kind));
    doc.modelForWriting().at(0).layout.state = jobnet::kStateCurrent;
    DiagramLayout layout;
    layout.divZoom = c.divZoom;
    DrawOptions options = DrawOptionsFrom(DesignerSettings{});
    options.dots = false;
    options.circleConnectors = c.circle;
    options.printing = c.printing;
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      QPainter p(&image);
      PaintNet(p, doc.model(), layout, options);
    }
    const QRect cell = layout.CellRect({1, 1});
    QRect bounds = cell;
    if (c.kind == jobnet::kKindBranch && c.divZoom > 0) {
      const int ox = c.divZoom * layout.gapX / 100, oy = c.divZoom * layout.gapY / 100;
      bounds = cell.adjusted(-ox, -oy, ox, oy);
    } else if (c.kind & (jobnet::kKindFrom | jobnet::kKindTo)) {
      bounds = QRect(cell.center().x() - cell.height() / 2, cell.top(), cell.height(), cell.height());
    }
    const QRect green = PixelsWhere(image, image.rect(), Green);
    ASSERT_FALSE(green.isEmpty()) << c.what << ": no current mark";
    EXPECT_LE(std::abs(green.left() - bounds.left()), 1) << c.what;
    EXPECT_LE(std::abs(green.top() - bounds.top()), 1) << c.what;
    EXPECT_LE(std::abs(green.right() - bounds.right()), 1) << c.what;
    EXPECT_LE(std::abs(green.bottom() - bounds.bottom()), 1) << c.what;
    std::vector<QPoint> corners;
    if (std::strchr(c.emptyCorners, 'L')) corners.insert(corners.end(), {bounds.topLeft(), bounds.bottomLeft()});
    if (std::strchr(c.emptyCorners, 'R')) corners.insert(corners.end(), {bounds.topRight(), bounds.bottomRight()});
    {
      for (QPoint corner : corners) {
        EXPECT_EQ(CountPixels(image, QRect(corner - QPoint(1, 1), QSize(3, 3)), Green), 0)
            << c.what << ": the mark stands at a corner of its bounds";
      }
    }
    if (c.divZoom < 0) {
      const QRect outline = PixelsWhere(image, image.rect(), Black);
      EXPECT_TRUE(cell.adjusted(-1, -1, 1, 1).contains(outline)) << c.what << ": the octagon leaves its cell";
    }
    image.save(gt::ScreenshotFolder() + QStringLiteral("/designer_current_mark_%1.png").arg(&c - kCases));
  }
}

// Every box is filled with the window's colour (a selected one with the
// highlight colour) and carries no mark of its kind; a link is one plain
// segment that ends at its successor's side.
TEST(BoxDrawingTest, BoxesTakeTheWindowColourAndLinksEndPlain) {
  gt::App();
  struct Case {
    const char* what;
    std::uint32_t kind;
    const char* exec;
    bool selected;
  };
  const Case kCases[] = {
      {"job", 0, "job.sh", false},
      {"tool job", 0, "tvmailer", false},
      {"event send", jobnet::kKindEventSend, "", false},
      {"event receive", jobnet::kKindEventReceive, "", false},
      {"branch", jobnet::kKindBranch, "", false},
      {"connector", jobnet::kKindTo, "", false},
      {"selected job", 0, "job.sh", true},
      {"selected event send", jobnet::kKindEventSend, "", true},
  };
  const QPalette palette = QApplication::palette();
  for (const Case& c : kCases) {
    JobNetDocument doc({});
    ASSERT_GE(doc.CreateBox({1, 1}, testnets::Job("", c.exec, c.kind)), 0);
    ASSERT_GE(doc.CreateBox({1, 3}, testnets::Job("", "next.sh")), 0);
    ASSERT_EQ(doc.AddLink(doc.SlotAt({1, 1}), doc.SlotAt({1, 3})), 0);
    doc.ClearSelection();
    if (c.selected) doc.modelForWriting().at(doc.SlotAt({1, 1})).layout.state = jobnet::kStateMarked;
    DiagramLayout layout;
    DrawOptions options = DrawOptionsFrom(DesignerSettings{});
    options.dots = false;
    QImage image(500, 120, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    {
      QPainter p(&image);
      PaintNet(p, doc.model(), layout, options);
    }
    image.save(gt::ScreenshotFolder() + QStringLiteral("/designer_box_fill_%1.png").arg(&c - kCases));
    const QRect cell = layout.CellRect({1, 1});
    const QColor fill = palette.color(c.selected ? QPalette::Highlight : QPalette::Base);
    // The corners inside the outline, where a kind's flag would stand, and
    // the middle of the box (the caption is empty).
    const int inset = 4;
    // (A connector shows its number in its middle.)
    std::vector<QPoint> inside{(c.kind & jobnet::kKindTo) ? QPoint(cell.center().x() - 8, cell.top() + inset)
                                                          : cell.center()};
    if (!(c.kind & jobnet::kKindTo)) {
      inside.push_back(QPoint(cell.center().x() - 4, cell.top() + inset));
      inside.push_back(QPoint(cell.center().x() + 4, cell.bottom() - inset));
    }
    for (QPoint at : inside) {
      EXPECT_EQ(image.pixelColor(at), fill) << c.what << " at " << at.x() << "," << at.y();
    }
    if (!(c.kind & (jobnet::kKindBranch | jobnet::kKindTo))) {
      for (QPoint at :
           {QPoint(cell.left() + inset, cell.top() + inset), QPoint(cell.right() - inset, cell.top() + inset)}) {
        EXPECT_EQ(image.pixelColor(at), fill) << c.what << ": a mark in the corner at " << at.x() << "," << at.y();
      }
    }
    // Nothing of the link off its line in front of the successor.
    const QRect next = layout.CellRect({1, 3});
    const QRect beside(next.left() - 10, next.center().y() - 6, 9, 12);
    EXPECT_EQ(CountPixels(image, beside.adjusted(0, 0, 0, -7), Black), 0) << c.what << ": an arrow head";
    EXPECT_EQ(CountPixels(image, beside.adjusted(0, 7, 0, 0), Black), 0) << c.what << ": an arrow head";
  }
}

// A box's caption: its business name, or with business names off its
// file's name without folder or extension.
TEST(BoxDrawingTest, TheCaptionOfEachBoxAndSetting) {
  struct Case {
    const char* what;
    std::uint32_t kind;
    const char* name;
    const char* exec;
    bool business;
    const char* caption;  // UTF-8
  };
  const Case kCases[] = {
      {"business name", 0, "DAILY", "/opt/jobs/daily.sh", true, "DAILY"},
      {"file name", 0, "DAILY", "/opt/jobs/daily.sh", false, "daily"},
      {"no extension", 0, "RUN", "/opt/v1.2/run", false, "run"},
      {"a Windows path", 0, "X", "C:\\jobs\\x.bat", false, "x"},
      {"a name from its dot", 0, "P", "/etc/.profile", false, ".profile"},
      // 0x95 0x5C is one character whose second byte is that of "\\".
      {"a double-byte name", 0, "H", "/jobs/\x95\x5C.sh", false, "表"},
      {"a branch on a code", jobnet::kKindBranch, "IF", "", false, ""},
      {"a branch on a file", jobnet::kKindBranch, "IF", "/data/in.csv", false, "in"},
      {"a branch by name", jobnet::kKindBranch, "IF", "/data/in.csv", true, "IF"},
      {"a connector", jobnet::kKindTo, "3", "3", false, "3"},
  };
  for (const Case& c : kCases) {
    jobnet::BoxRecord r = testnets::Job(c.name, c.exec, c.kind);
    EXPECT_EQ(BoxCaption(r, c.business).toStdString(), c.caption) << c.what;
  }
}

// A caption that fits stands in the middle of its box; a longer one starts
// at the box's left edge and is cut at its right, with no ellipsis.
TEST(BoxDrawingTest, ALongCaptionStartsAtTheLeftAndIsCut) {
  gt::App();
  struct Case {
    const char* what;
    const char* name;
    std::uint32_t kind;
    bool centred;
    int shift;  // the caption's room starts that much further right
  };
  const std::uint32_t recovery = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  const char* kLong = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const Case kCases[] = {
      {"short", "AB", 0, true, 0},
      {"long", kLong, 0, false, 0},
      {"long, a recovery job asked for", kLong, recovery, false, 3},
  };
  for (const Case& c : kCases) {
    JobNetDocument doc({});
    ASSERT_GE(doc.CreateBox({1, 1}, testnets::Job(c.name, "x.sh", c.kind)), 0);
    doc.ClearSelection();
    DiagramLayout layout;
    DrawOptions options = DrawOptionsFrom(DesignerSettings{});
    options.dots = false;
    QImage image(300, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      QPainter p(&image);
      PaintNet(p, doc.model(), layout, options);
    }
    const QRect cell = layout.CellRect({1, 1});
    const QRect text = PixelsWhere(image, cell.adjusted(2, 2, -2, -2), Black);
    ASSERT_FALSE(text.isEmpty()) << c.what;
    if (c.centred) {
      EXPECT_LE(std::abs((text.left() - cell.left()) - (cell.right() - text.right())), 2) << c.what;
    } else {
      EXPECT_LE(text.left() - cell.left(), 5) << c.what << ": starts at the left";
      EXPECT_GE(text.right(), cell.right() - 5) << c.what << ": runs to the right edge";
      // The name's own letters up to the edge, not an ellipsis: the same
      // text drawn from the left and cut there gives the same pixels.
      QImage whole(image.size(), QImage::Format_RGB32);
      whole.fill(Qt::white);
      const QRect area = cell.adjusted(2 + c.shift, 2, -2, -2);
      {
        QPainter p(&whole);
        p.setClipRect(area);
        p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromUtf8(c.name));
      }
      const QRect inside = cell.adjusted(3, 3, -3, -3);
      EXPECT_EQ(image.copy(inside), whole.copy(inside)) << c.what << ": not the name's own letters";
    }
  }
}

// A branch link that starts at the top (3) or the bottom (4) with a stub
// rises or falls straight to the level of its successor, then runs across.
TEST(BoxDrawingTest, AStubRunsToTheSuccessorsLevelAndTheLineStraightAcross) {
  gt::App();
  JobNetDocument doc({});
  jobnet::BoxRecord branch = testnets::Job("IF", "", jobnet::kKindBranch);
  ASSERT_GE(doc.CreateBox({2, 0}, std::move(branch)), 0);
  ASSERT_GE(doc.CreateBox({0, 1}, testnets::Job("UP", "up.sh")), 0);
  ASSERT_GE(doc.CreateBox({4, 1}, testnets::Job("DOWN", "down.sh")), 0);
  ASSERT_EQ(doc.AddLink(doc.SlotAt({2, 0}), doc.SlotAt({0, 1}), jobnet::kLinkBitTrue), 0);
  ASSERT_EQ(doc.AddLink(doc.SlotAt({2, 0}), doc.SlotAt({4, 1}), jobnet::kLinkBitFalse), 0);
  doc.ClearSelection();
  DiagramLayout layout;
  DrawOptions options = DrawOptionsFrom(DesignerSettings{});
  options.dots = false;
  options.linkLabels = false;
  options.trueLinePos = 3;
  options.falseLinePos = 4;
  QImage image(400, 260, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    PaintNet(p, doc.model(), layout, options);
  }
  image.save(gt::ScreenshotFolder() + QStringLiteral("/designer_link_stubs.png"));
  const QRect from = layout.CellRect({2, 0});
  struct Case {
    const char* what;
    QRect to;
    int level;  // where the line meets the successor
    std::function<bool(QColor)> colour;
  };
  const QRect up = layout.CellRect({0, 1}), down = layout.CellRect({4, 1});
  const Case kCases[] = {
      {"true, from the top", up, up.center().y() - layout.boxPen, Blue},
      {"false, from the bottom", down, down.center().y() + layout.boxPen, Red},
  };
  for (const Case& c : kCases) {
    const int x = from.center().x();
    const int top = std::min(c.level, from.top()), bottom = std::max(c.level, from.bottom());
    const QRect stub(x - 1, c.level < from.top() ? top : from.bottom() + 1, 3,
                     c.level < from.top() ? from.top() - top : bottom - from.bottom());
    EXPECT_GE(CountPixels(image, stub, c.colour), stub.height() - 2) << c.what << ": the stub";
    const QRect across(x + 3, c.level, c.to.left() - 10 - (x + 3), 1);
    EXPECT_EQ(CountPixels(image, across, c.colour), across.width()) << c.what << ": the line across";
  }
}

// A selection drag shows a dotted band around the cells it spans, a third
// of a gap clear of them; the band goes with the release.
TEST_F(ViewTest, ASelectionDragShowsItsBandUntilTheRelease) {
  DesignerSettings s;
  s.dotMap = false;
  auto w = Make(s);
  Box(*w, {1, 1}, "A");
  w->document().ClearSelection();
  QApplication::processEvents();
  DiagramView& v = w->view();
  const DiagramLayout& l = v.layout();
  const QPoint a = v.CellCenter({0, 0}), b = v.CellCenter({2, 2});
  Mouse(v, QEvent::MouseButtonPress, a, Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, a + QPoint(8, 8), Qt::LeftButton);
  Mouse(v, QEvent::MouseMove, b, Qt::LeftButton);
  QApplication::processEvents();
  QImage shot = v.viewport()->grab().toImage();
  gt::SaveScreenshot(w.get(), "designer_selection_band");
  const QRect first = l.CellRect({0, 0}), last = l.CellRect({2, 2});
  const int left = first.left() - l.gapX / 3, top = first.top() - l.gapY / 3;
  const int right = last.left() + last.width() + l.gapX / 3 - 1, bottom = last.top() + last.height() + l.gapY / 3 - 1;
  // Its four sides, dotted: about every other pixel dark.
  struct Side {
    const char* what;
    QRect line;
  };
  const Side kSides[] = {
      {"top", QRect(left + 2, top, right - left - 4, 1)},
      {"bottom", QRect(left + 2, bottom, right - left - 4, 1)},
      {"left", QRect(left, top + 2, 1, bottom - top - 4)},
      {"right", QRect(right, top + 2, 1, bottom - top - 4)},
  };
  for (const Side& side : kSides) {
    const int length = std::max(side.line.width(), side.line.height());
    const int dark = CountPixels(shot, side.line, Black);
    EXPECT_GT(dark, length / 4) << side.what;
    EXPECT_LT(dark, length * 3 / 4) << side.what << ": dotted, not solid";
  }
  EXPECT_EQ(w->document().SelectedSlots().size(), 1u);
  Mouse(v, QEvent::MouseButtonRelease, b, Qt::LeftButton);
  QApplication::processEvents();
  shot = v.viewport()->grab().toImage();
  EXPECT_EQ(CountPixels(shot, kSides[0].line, Black), 0) << "the band stays after the release";
}

// A scroll bar with nothing to scroll is shown disabled, never hidden; one
// with something to scroll is enabled.
TEST_F(ViewTest, AScrollBarWithNothingToScrollStaysDisabled) {
  struct Case {
    const char* what;
    int rows, cols;
    bool vertical, horizontal;  // enabled
  };
  const Case kCases[] = {
      {"the whole grid shows", 3, 4, false, false},
      {"too many columns", 3, 32, false, true},
      {"too many rows", 40, 4, true, false},
  };
  for (const Case& c : kCases) {
    DesignerSettings s;
    s.limits.rows = c.rows;
    s.limits.cols = c.cols;
    auto w = Make(s);
    QApplication::processEvents();
    DiagramView& v = w->view();
    EXPECT_TRUE(v.verticalScrollBar()->isVisible()) << c.what;
    EXPECT_TRUE(v.horizontalScrollBar()->isVisible()) << c.what;
    EXPECT_EQ(v.verticalScrollBar()->isEnabled(), c.vertical) << c.what;
    EXPECT_EQ(v.horizontalScrollBar()->isEnabled(), c.horizontal) << c.what;
  }
}

// The bars move by whole cells: wherever the thumb stands, the first
// visible row and column show whole just after the margins, a page is the
// whole cells shown, and at the end the last column and row show.
TEST_F(ViewTest, TheBarsScrollByWholeCells) {
  auto w = Make();
  w->resize(700, 420);
  QApplication::processEvents();
  DiagramView& v = w->view();
  const DiagramLayout& l = v.layout();
  QScrollBar* across = v.horizontalScrollBar();
  QScrollBar* down = v.verticalScrollBar();
  ASSERT_GT(across->maximum(), 1);
  ASSERT_GT(down->maximum(), 1);
  const QPoint home = l.CellRect({0, 0}).center();
  struct Case {
    const char* what;
    int column, row;
  };
  const Case kCases[] = {{"one on", 1, 1}, {"a few on", 3, 2}, {"at the end", across->maximum(), down->maximum()}};
  for (const Case& c : kCases) {
    across->setValue(c.column);
    down->setValue(c.row);
    EXPECT_EQ(v.CellCenter({c.row, c.column}), home) << c.what;
  }
  // At the end the last cells show, at least in part.
  EXPECT_LT(v.CellCenter({l.rows - 1, l.cols - 1}).x() - l.CellRect({0, 0}).width() / 2, v.viewport()->width());
  EXPECT_LT(v.CellCenter({l.rows - 1, l.cols - 1}).y() - l.CellRect({0, 0}).height() / 2, v.viewport()->height());
  // A page is the columns that show whole.
  across->setValue(0);
  int whole = 0;
  while (l.CellRect({0, whole}).right() < v.viewport()->width()) ++whole;
  EXPECT_NEAR(across->pageStep(), whole, 1);
  across->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(across->value(), across->pageStep());
  EXPECT_EQ(v.CellCenter({down->value(), across->value()}), home);
}

// On the screen too a link label reaching into the next column stands
// clear of the box there, above it, whole.
TEST_F(ViewTest, ALinkLabelStandsClearOfTheNextBox) {
  auto w = Make();
  BuildBranchAndRecovery(w->document());
  QApplication::processEvents();
  DiagramView& v = w->view();
  QImage shot = v.viewport()->grab().toImage();
  gt::SaveScreenshot(w.get(), "designer_link_labels");
  const QRect job = v.layout().CellRect({0, 1});
  EXPECT_EQ(CountPixels(shot, job.adjusted(5, 1, -2, -job.height() / 2), Blue), 0) << "the TRUE label over the job";
  const QRect above(v.layout().CellRect({0, 0}).right(), job.top() - 20, job.width(), 20);
  EXPECT_GT(CountPixels(shot, above, Blue), 0) << "the TRUE label above the job";
  // The FALSE label below the link line, in its red.
  const QRect falseArea(v.layout().CellRect({0, 0}).right(), job.top(), 40, job.height() + 15);
  EXPECT_GT(CountPixels(shot, falseArea, Red), 0);
}

TEST_F(ViewTest, TheFontSettingsMakeTheCaptionFontAndTheBoxSize) {
  struct Case {
    const char* font;  // the [Font] section's lines
    double points;     // 0: the window font's own size
    bool bold, italic, underline;
  };
  const Case kCases[] = {
      {"", 0, false, false, false},
      {"Height=24\r\n", 18, false, false, false},
      {"Height=-24\r\n", 18, false, false, false},
      {"Weight=700\r\nItalic=1\r\nUnderline=1\r\n", 0, true, true, true},
  };
  int plainWidth = 0;
  for (const Case& c : kCases) {
    const std::string ini = dir_ + "/TAVODESIGN.INI";
    std::ofstream(ini) << "[Font]\r\n" << c.font;
    auto w = Make(LoadDesignerSettings(ini));
    const QFont f = w->view().options().font;
    EXPECT_DOUBLE_EQ(f.pointSizeF(), c.points > 0 ? c.points : w->font().pointSizeF()) << c.font;
    EXPECT_EQ(f.bold(), c.bold) << c.font;
    EXPECT_EQ(f.italic(), c.italic) << c.font;
    EXPECT_EQ(f.underline(), c.underline) << c.font;
    const int width = w->view().layout().CellRect({0, 0}).width();
    if (!plainWidth) {
      plainWidth = width;
    } else if (c.points > 0) {
      EXPECT_GT(width, plainWidth) << "a bigger caption font widens the boxes: " << c.font;
    }
  }
}

TEST_F(ViewTest, ThePreviewAsksTheZoomAgainAndTheSetUpKeepsItsPrinter) {
  auto w = Make();
  Box(*w, {0, 0}, "a");
  Box(*w, {6, 12}, "b");
  int zooms = 0, previews = 0, pages = 0;
  effects_.answer_dialog = [&](QDialog& d) {
    if (auto* z = dynamic_cast<ZoomDialog*>(&d)) {
      ++zooms;
      z->SetText(zooms == 1 ? QStringLiteral("200") : QStringLiteral("50"));
      d.accept();
      return static_cast<int>(d.result());
    }
    if (auto* p = dynamic_cast<QPrintPreviewDialog*>(&d)) {
      ++previews;
      auto* widget = p->findChild<QPrintPreviewWidget*>();
      widget->updatePreview();
      pages = widget->pageCount();
      if (previews == 1) {
        p->resize(800, 600);
        p->show();
        QApplication::processEvents();
        gt::SaveScreenshot(p, "designer_print_preview");
        // "倍率(&Z)...": closes and starts again with a new zoom.
        auto* zoom = p->findChild<QAction*>(QStringLiteral("printZoom"));
        EXPECT_NE(zoom, nullptr);
        if (zoom) zoom->trigger();
        return p->result();
      }
      return static_cast<int>(QDialog::Rejected);
    }
    if (dynamic_cast<QPrintDialog*>(&d)) return static_cast<int>(QDialog::Rejected);
    return static_cast<int>(QDialog::Rejected);
  };
  w->Run(kCmdPreview);
  EXPECT_EQ(zooms, 2);
  EXPECT_EQ(previews, 2);
  EXPECT_GE(pages, 1);

  // A cancelled set-up keeps no printer; an accepted one is kept.
  w->Run(kCmdPrinterSetup);
  EXPECT_EQ(w->printer(), nullptr);
  effects_.answer_dialog = [](QDialog& d) {
    d.accept();
    return static_cast<int>(d.result());
  };
  w->Run(kCmdPrinterSetup);
  EXPECT_NE(w->printer(), nullptr);
}

// The check of the zoom commands follows the command chosen; they stand in
// a sub-menu, the View menu's second item; the backup kinds stand after a
// separator; the kind list is 25 asterisks and a fifth wide; the preview
// has its eight labelled buttons.
TEST_F(ViewTest, TheZoomCommandsTheMenusTheKindListAndThePreviewButtons) {
  DesignerSettings s;
  s.zoom = 100;
  s.zoomSize = 100;
  auto w = Make(s);
  const int zooms[] = {kCmdZoomDefault, kCmdZoom100, kCmdZoom75, kCmdZoom50, kCmdZoomChoose};
  auto checked = [&] {
    std::vector<int> on;
    for (int i = 0; i < 5; ++i)
      if (ActionOf(*w, zooms[i])->isChecked()) on.push_back(i);
    return on;
  };
  EXPECT_EQ(checked(), std::vector<int>{0}) << "the stored zoom is the default: 既定値";
  w->Run(kCmdZoom100);
  EXPECT_EQ(checked(), std::vector<int>{1}) << "100% chosen, though it is the default too";
  effects_.answer_dialog = [](QDialog& d) {
    if (auto* z = dynamic_cast<ZoomDialog*>(&d)) z->SetText(QStringLiteral("100"));
    d.accept();
    return static_cast<int>(d.result());
  };
  w->Run(kCmdZoomChoose);
  EXPECT_EQ(checked(), std::vector<int>{4}) << "指定 with 100";
  w->Run(kCmdZoomDefault);
  EXPECT_EQ(checked(), std::vector<int>{0});

  QMenu* view = nullptr;
  QMenu* settingsMenu = nullptr;
  for (QAction* a : w->menuBar()->actions()) {
    if (a->text() == QStringLiteral("表示(&V)")) view = a->menu();
    if (a->text() == QStringLiteral("設定(&S)")) settingsMenu = a->menu();
  }
  ASSERT_NE(view, nullptr);
  ASSERT_NE(settingsMenu, nullptr);
  ASSERT_GE(view->actions().size(), 2);
  EXPECT_EQ(view->actions()[0], ActionOf(*w, kCmdLayout));
  QMenu* zoom = view->actions()[1]->menu();
  ASSERT_NE(zoom, nullptr);
  const QList<QAction*> zoomList = zoom->actions();
  std::vector<QAction*> zoomItems(zoomList.begin(), zoomList.end());
  EXPECT_EQ(zoomItems,
            (std::vector<QAction*>{ActionOf(*w, kCmdZoomDefault), ActionOf(*w, kCmdZoom100), ActionOf(*w, kCmdZoom75),
                                   ActionOf(*w, kCmdZoom50), ActionOf(*w, kCmdZoomChoose)}));
  const QList<QAction*> items = settingsMenu->actions();
  const int backup = static_cast<int>(items.indexOf(ActionOf(*w, kCmdKindCabatch)));
  ASSERT_GT(backup, 0);
  EXPECT_TRUE(items[backup - 1]->isSeparator()) << "a separator before the backup kinds";
  EXPECT_EQ(items[backup - 2], ActionOf(*w, kCmdKindService));

  auto* kinds = w->findChild<QComboBox*>(QStringLiteral("kinds"));
  ASSERT_NE(kinds, nullptr);
  EXPECT_EQ(kinds->width(), QFontMetrics(kinds->font()).horizontalAdvance(QString(25, QLatin1Char('*'))) * 6 / 5);

  QStringList buttons;
  effects_.answer_dialog = [&](QDialog& d) {
    if (auto* z = dynamic_cast<ZoomDialog*>(&d)) {
      z->SetText(QStringLiteral("100"));
      d.accept();
      return static_cast<int>(d.result());
    }
    if (auto* p = dynamic_cast<QPrintPreviewDialog*>(&d)) {
      for (QToolBar* bar : p->findChildren<QToolBar*>())
        for (QAction* a : bar->actions())
          if (a->isVisible()) buttons << a->text();
      p->resize(800, 600);
      p->show();
      QApplication::processEvents();
      gt::SaveScreenshot(p, "designer_print_preview_buttons");
    }
    return static_cast<int>(QDialog::Rejected);
  };
  w->Run(kCmdPreview);
  EXPECT_EQ(
      buttons.join(QStringLiteral(" | ")).toStdString(),
      "印刷(&P)... | 次ﾍﾟｰｼﾞ(&N) | 前ﾍﾟｰｼﾞ(&V) | 2ﾍﾟｰｼﾞ(&T) | ｽﾞｰﾑ ｲﾝ(&I) | ｽﾞｰﾑ ｱｳﾄ(&O) | 倍率(&Z)... | 閉じる(&C)");
}

}  // namespace
}  // namespace designer

namespace designer {
namespace {

// The layout display in search mode takes only Enter, Space and the
// arrows: Esc leaves the box picked there picked.
TEST_F(ViewTest, EscInTheSearchDisplayKeepsThePickedBox) {
  auto w = Make();
  Box(*w, {0, 0}, "A", 0, "a.sh");
  Box(*w, {0, 1}, "B", 0, "b.sh");
  DiagramView& v = w->view();
  w->Run(kCmdLayout);
  w->Run(kCmdEditMode);
  ASSERT_TRUE(v.readOnly());
  Mouse(v, QEvent::MouseButtonPress, v.CellCenter({0, 1}), Qt::LeftButton);
  Mouse(v, QEvent::MouseButtonRelease, v.CellCenter({0, 1}), Qt::LeftButton);
  ASSERT_EQ(w->document().SelectedSlots(), (std::vector<int>{w->document().SlotAt({0, 1})}));
  Key(v, Qt::Key_Escape);
  EXPECT_EQ(w->document().SelectedSlots(), (std::vector<int>{w->document().SlotAt({0, 1})}));
}

}  // namespace
}  // namespace designer
