// The monitor's list and chart windows offscreen: the mark cell's
// pictures, a start error in red also on a selected row, updated rows in
// the colour the settings choose, the text of an empty list, fixed and
// bounded column widths, and the Gantt chart's rows, bars, day change and
// scale switch; screenshots of both.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QImage>
#include <QMdiArea>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include "gui/tvmonitor/ui/windows/child_windows.h"
#include "gui/tvmonitor/ui/windows/gantt_window.h"
#include "gui/tvmonitor/ui/windows/list_models.h"
#include "gui/tvmonitor/ui/windows/row_pictures.h"
#include "platform/gui/row_model.h"
#include "platform/gui/testing/gui_testing.h"

namespace monitor {
namespace {

namespace testing = platform::gui::testing;

JobEntry Job(DWORD no, int state, std::uint16_t kind = 0, DWORD start = 0, DWORD end = 0) {
  JobEntry j;
  j.job_no = no;
  j.state = state;
  j.kind = kind;
  j.start = start;
  j.end = end;
  j.business = "biz" + std::to_string(no);
  return j;
}

// Pixels of an image for which the test holds.
template <class Test>
int Count(const QImage& img, Test test) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (test(img.pixelColor(x, y))) ++n;
  return n;
}
bool Dark(const QColor& c) { return c.lightness() < 100; }
bool Red(const QColor& c) { return c.red() > 200 && c.green() < 90 && c.blue() < 90; }

TEST(MonitorLists, MarksColoursEmptyTextAndWidths) {
  testing::App();
  JobModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  UpdateLook look{0, 1};  // blue background
  ListWindow w(WindowKind::kMonitor, ListType::Jobs, 1, &model, &look, DefaultColumns(ListType::Jobs));
  w.resize(900, 300);
  w.show();
  // The empty list says so; so does an empty queue list.
  QImage empty = w.view()->viewport()->grab().toImage();
  EXPECT_GT(Count(empty, Dark), 20);
  {
    QueueModel queues;
    ListWindow q(WindowKind::kMonitor, ListType::Queue, 1, &queues, &look, DefaultColumns(ListType::Queue));
    q.resize(900, 300);
    q.show();
    QCoreApplication::processEvents();
    EXPECT_GT(Count(q.view()->viewport()->grab().toImage(), Dark), 20) << "an empty queue list is blank";
  }

  JobEntry net = Job(1, 1, 0x1005);
  net.output_file = "J1";
  JobEntry error = Job(2, 3);
  JobEntry running = Job(3, 0);
  running.marks = 0x8000;
  model.Refresh({net, error, running});
  ASSERT_EQ(w.columns()->rowCount(), 3);
  // The mark cell: job net and kept output.
  const int bits = w.columns()->index(0, 0).data(kMarksRole).toInt();
  EXPECT_EQ(bits, (1 << static_cast<int>(JobMark::kNet)) | (1 << static_cast<int>(JobMark::kOut)));
  EXPECT_EQ(w.columns()->index(1, 0).data(kMarksRole).toInt(), 1 << static_cast<int>(JobMark::kNml));
  // The start error is red even when selected; the updated row is blue.
  w.view()->selectionModel()->select(w.columns()->index(1, 0),
                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const QImage img = w.view()->viewport()->grab().toImage();
  EXPECT_GT(Count(img, Red), 5) << "起動ｴﾗｰ in red";
  EXPECT_GT(Count(img, [](const QColor& c) { return c == UpdateColor(0); }), 500) << "the updated row's background";
  testing::SaveScreenshot(&w, "monitor_list_rows");

  // A fixed column keeps its width; a resizable one stays within its range.
  QHeaderView* h = w.view()->header();
  const int cw = w.view()->CharWidth();
  EXPECT_EQ(h->sectionSize(0), 4 * cw) << "mark cell";
  EXPECT_EQ(h->sectionResizeMode(2), QHeaderView::Fixed) << "日付";
  int changed_kind = -1, changed_width = -1;
  w.view()->on_width = [&](int kind, int width) {
    changed_kind = kind;
    changed_width = width;
  };
  h->resizeSection(1, 99 * cw);  // 業務名: at most 32 characters
  EXPECT_EQ(h->sectionSize(1), 33 * cw);
  EXPECT_EQ(changed_kind, 0);
  EXPECT_EQ(changed_width, 32);
  h->resizeSection(1, 2 * cw);  // at least its title's length
  EXPECT_EQ(changed_width, WidthRange(0).first);
}

// Every text of a fixed column fits its width in the list's font, digits
// included (a job number has ten); a list wider than its window scrolls
// sideways to its last column.
TEST(MonitorLists, FixedColumnsHoldTheirTextsAndAWideListScrolls) {
  testing::App();
  for (ListType type : {ListType::Jobs, ListType::Queue}) {
    SCOPED_TRACE(static_cast<int>(type));
    JobModel jobs;
    QueueModel queued;
    JobEntry j = Job(4000000000u, 1, 0, 1765432100, 1765435700);
    j.elapsed = 3600;
    j.end_code = 4294967295u;
    jobs.Refresh({j});
    QueueEntry q;
    q.job_no = 4000000000u;
    q.state = 0;
    q.queue = "Q1";
    queued.Refresh({q});
    UpdateLook look{};
    QAbstractItemModel* model = type == ListType::Jobs ? static_cast<QAbstractItemModel*>(&jobs) : &queued;
    ListWindow w(WindowKind::kMonitor, type, 1, model, &look, DefaultColumns(type));
    w.resize(360, 200);
    w.show();
    QHeaderView* h = w.view()->header();
    const QFontMetrics fm(w.view()->font());
    for (int c = 1; c < h->count(); ++c) {
      const int kind = w.columns()->index(0, c).data(kKindRole).toInt();
      if (Resizable(kind)) continue;
      const QString text = w.columns()->index(0, c).data().toString();
      EXPECT_GE(h->sectionSize(c), fm.horizontalAdvance(text) + 2)
          << "column " << kind << " '" << text.toStdString() << "'";
    }
    ASSERT_TRUE(testing::Eventually([&] { return w.view()->horizontalScrollBar()->isVisible(); }, 2000));
    w.view()->horizontalScrollBar()->setValue(w.view()->horizontalScrollBar()->maximum());
    const int last = h->count() - 1;
    EXPECT_LE(h->sectionViewportPosition(last) + h->sectionSize(last), w.view()->viewport()->width());
    if (type == ListType::Queue) testing::SaveScreenshot(&w, "monitor_queue_scrolled");
  }
}

// An updated row by [ENV] UpdateType: 0 its text in the chosen colour on
// white, 1 the chosen background, 2 white with a line of the chosen
// colour along the row's bottom; a row not updated has none of it.
TEST(MonitorLists, UpdatedRowsAsUpdateTypeSays) {
  testing::App();
  struct Case {
    int type;
    int min_pixels, max_pixels;  // of the chosen colour in the row
  };
  const int kWidth = 900;
  const Case kCases[] = {
      {0, 5, kWidth / 2},           // text strokes only
      {1, 4 * kWidth, 1 << 30},     // the whole row
      {2, kWidth / 2, 2 * kWidth},  // one line
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    JobModel model;
    UpdateLook look{2, c.type};
    ListWindow w(WindowKind::kMonitor, ListType::Jobs, 1, &model, &look, DefaultColumns(ListType::Jobs));
    w.resize(kWidth + 40, 200);
    w.show();
    JobEntry plain = Job(1, 1);
    JobEntry updated = Job(2, 1);
    updated.marks = 0x8001;
    model.Refresh({plain, updated});
    w.view()->setCurrentIndex({});
    w.view()->clearSelection();
    const QImage img = w.view()->viewport()->grab().toImage();
    const QRect first = w.view()->visualRect(w.columns()->index(0, 1));
    const QRect second = w.view()->visualRect(w.columns()->index(1, 1));
    const auto in_row = [&](const QRect& row) { return img.copy(0, row.top(), img.width(), row.height()); };
    const auto chosen = [](const QColor& x) { return x == UpdateColor(2); };
    const int n = Count(in_row(second), chosen);
    EXPECT_GE(n, c.min_pixels);
    EXPECT_LE(n, c.max_pixels);
    EXPECT_EQ(Count(in_row(first), chosen), 0) << "a row not updated";
    testing::SaveScreenshot(&w, QString("monitor_list_update_type_%1").arg(c.type));
  }
}

// The list window by the lists' own rules with real key and mouse events:
// PageDown moves by V - 1 entries, Shift selects what the keys pass over,
// Ctrl and Shift clicks, the bar's page of half a window and its end that
// brings the last entry to the top row; a refresh keeps the place.
TEST(MonitorLists, KeysClicksAndTheBarFollowTheListsRules) {
  testing::App();
  JobModel model;
  UpdateLook look;
  ListWindow w(WindowKind::kMonitor, ListType::Jobs, 1, &model, &look, DefaultColumns(ListType::Jobs));
  std::vector<JobEntry> jobs;
  for (DWORD i = 1; i <= 40; ++i) jobs.push_back(Job(i, 1));
  model.Refresh(jobs);
  w.resize(700, 260);
  w.show();
  QCoreApplication::processEvents();
  ListView* v = w.view();
  const int rows = v->VisibleRows();
  ASSERT_GE(rows, 4);
  using platform::gui::RowKey;
  const auto selected = [&] { return platform::gui::SelectedKeys(v); };
  const auto current = [&]() -> RowKey {
    RowKey k = 0;
    return platform::gui::CurrentKey(v, &k) ? k : 0;
  };
  // The business name in the window's first row is what the operator
  // reads at the top.
  const auto first_shown = [&] { return v->indexAt(QPoint(5, 2)).siblingAtColumn(1).data().toString(); };
  const auto click = [&](int entry, Qt::KeyboardModifiers m = Qt::NoModifier) {
    const QRect r = v->visualRect(w.columns()->index(entry - 1, 1));
    ASSERT_TRUE(r.isValid()) << entry;
    QTest::mouseClick(v->viewport(), Qt::LeftButton, m, r.center());
  };

  click(1);
  EXPECT_EQ(selected(), std::vector<RowKey>{1});
  QTest::keyClick(v, Qt::Key_PageDown);
  EXPECT_EQ(current(), RowKey(rows)) << "V - 1 entries on";
  EXPECT_EQ(selected(), std::vector<RowKey>{RowKey(rows)});
  EXPECT_EQ(v->TopEntry(), rows);
  EXPECT_EQ(first_shown(), QString("biz%1").arg(rows));
  QTest::keyClick(v, Qt::Key_PageDown, Qt::ShiftModifier);
  std::vector<RowKey> passed;
  for (int e = rows; e <= 2 * rows - 1; ++e) passed.push_back(RowKey(e));
  EXPECT_EQ(selected(), passed) << "Shift selects every entry passed over";
  EXPECT_EQ(current(), RowKey(2 * rows - 1));
  QTest::keyClick(v, Qt::Key_Down);
  EXPECT_EQ(selected(), std::vector<RowKey>{RowKey(2 * rows)}) << "without Shift one entry again";

  // Clicks: Ctrl adds, Shift selects from the current entry.
  v->verticalScrollBar()->setValue(0);
  click(2);
  click(4, Qt::ControlModifier);
  EXPECT_EQ(selected(), (std::vector<RowKey>{2, 4}));
  click(1);
  click(3, Qt::ShiftModifier);
  EXPECT_EQ(selected(), (std::vector<RowKey>{1, 2, 3}));
  EXPECT_EQ(current(), 3u);

  // The bar: a page is half a window, its end shows the last entry in the
  // top row; the selection stays.
  v->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(v->TopEntry(), 1 + rows / 2);
  v->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_EQ(v->TopEntry(), 40);
  EXPECT_EQ(first_shown(), QString("biz40"));
  EXPECT_EQ(selected(), (std::vector<RowKey>{1, 2, 3}));
  // A cycle with more jobs keeps the window where it is.
  jobs.push_back(Job(41, 0));
  model.Refresh(jobs);
  QCoreApplication::processEvents();
  EXPECT_EQ(v->TopEntry(), 40);
  // Down on the last entry, at the window's last full row, brings it to
  // the top row; new rows followed show the last ones above an empty row.
  v->verticalScrollBar()->setValue(41 - rows);
  click(41);
  QTest::keyClick(v, Qt::Key_Down);
  EXPECT_EQ(current(), 41u);
  EXPECT_EQ(v->TopEntry(), 41);
  v->FollowEnd();
  EXPECT_EQ(v->TopEntry(), 41 - (rows - 1) + 1);
}

TEST(MonitorGantt, RowsBarsDaysAndScales) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  testing::App();
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 10;
  tm.tm_hour = 9;
  tm.tm_isdst = -1;
  const std::time_t nine = mktime(&tm);
  JobModel model;
  UpdateLook look;
  QMdiArea area;
  auto* list = new ListWindow(WindowKind::kMonitor, ListType::Jobs, 1, &model, &look, DefaultColumns(ListType::Jobs));
  area.addSubWindow(list);
  model.Refresh({Job(1, 1, 0, nine, nine + 3600), Job(2, 0, 0, nine + 7200), Job(3, 3, 0, nine + 600, nine + 600),
                 Job(4, 12, 0, nine + 900), Job(5, 2, 0, nine - 86400 * 2, nine - 86400 * 2 + 60)});
  auto* g = new GanttWindow(2, list, [&](platform::gui::RowKey k) { return model.Find(k); });
  area.addSubWindow(g);
  area.resize(1000, 400);
  area.show();
  g->resize(900, 300);
  g->show();
  GanttChart* c = g->chart();
  c->Open({0, false, 0}, nine, static_cast<DWORD>(nine + 4 * 3600));
  EXPECT_EQ(g->windowTitle(), QString::fromUtf8("ガントチャート - ［%1］").arg(list->windowTitle()));
  EXPECT_EQ(c->rowKeys(), (std::vector<platform::gui::RowKey>{1, 2, 3, 4})) << "the old job has no row";
  EXPECT_EQ(c->DayText(), QString::fromUtf8("2024年05月10日"));
  const QRect ended = c->BarRect(0), running = c->BarRect(1);
  EXPECT_EQ(ended.left(), 9 * 48);
  EXPECT_EQ(ended.right(), 10 * 48);
  EXPECT_EQ(running.left(), 11 * 48);
  EXPECT_EQ(running.right(), 13 * 48) << "to the server time";
  EXPECT_EQ(c->BarRect(2).width(), 2) << "a start error is a one-pixel bar";
  EXPECT_TRUE(c->BarRect(3).isEmpty()) << "no information: a start mark only";
  testing::SaveScreenshot(g, "monitor_gantt_unit");
  // Four rows fit: Down leaves them where they are.
  c->KeyPressed(Qt::Key_Down, false);
  EXPECT_EQ(c->top_row(), 0);
  // The wide scale keeps the time at the left edge.
  c->KeyPressed(Qt::Key_Right, false);
  c->KeyPressed(Qt::Key_Right, false);
  const int narrow = c->offset();
  ASSERT_GT(narrow, 0);
  c->SwitchRuler();
  EXPECT_EQ(c->ruler_type(), 1);
  EXPECT_EQ(c->offset(), narrow * 2);
  EXPECT_EQ(c->BarRect(0).left(), 9 * 96 - c->offset());
  // The next day has none of these jobs (the server's time is still on
  // this day), the day before none either.
  c->MoveDay(1);
  EXPECT_EQ(c->DayText(), QString::fromUtf8("2024年05月11日"));
  EXPECT_TRUE(c->rowKeys().empty());
  c->KeyPressed(Qt::Key_Left, true);
  c->KeyPressed(Qt::Key_Left, true);
  EXPECT_EQ(c->DayText(), QString::fromUtf8("2024年05月09日"));
  EXPECT_TRUE(c->rowKeys().empty());
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace monitor
