// The job queue selection dialog: load pictures, typed names, the OK
// check, bad arguments, and the dialog itself under the offscreen platform
// against a server without queues.
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "libs/tvdialogs/queue_dialog.h"
#include "libs/tvdialogs/queue_picker.h"
#include "platform/gui/testing/recording_effects.h"

namespace tvdialogs {
void SetQueueDialogHook(void (*hook)(void*));
namespace {

TEST(QueuePicker, LoadLevels) {
  struct Case {
    std::uint32_t condition;
    std::int32_t max;
    std::uint32_t running;
    int level;
  };
  const Case kCases[] = {{0, -1, 50, 0}, {0, 10, 7, 0},  {0, 10, 8, 1}, {0, 10, 9, 1},
                         {0, 10, 10, 2}, {0, 10, 12, 2}, {1, 10, 0, 3}, {1, -1, 0, 3}};
  for (const Case& c : kCases) EXPECT_EQ(LoadLevel(c.condition, c.max, c.running), c.level);
}

TEST(QueuePicker, TypedNamesAndTheOkCheck) {
  QueuePicker p;
  p.SetQueues({{"qb"}, {"QA"}, {""}, {"ZZ"}});
  ASSERT_EQ(p.queues().size(), 3u) << "queues without a name are left out";
  EXPECT_EQ(p.queues()[0].name, "QA");
  EXPECT_EQ(p.PrefixMatch("q"), 0);
  EXPECT_EQ(p.Accept("q"), -1) << "a prefix alone is no queue";
  EXPECT_EQ(p.Accept("QB"), 1);
  EXPECT_EQ(p.Accept("zz"), 2);
  // A typed name longer than a queue's field is no queue, never the one its
  // first 15 bytes name.
  p.SetQueues({{"W2LONGQUEUENAME"}, {"\x83\x4c\x83\x85\x81\x5b\x96\xbc\x82\xcc\x92\xb7\x82\xa2"}});
  EXPECT_EQ(p.Accept("W2LONGQUEUENAMEXYZ"), -1);
  EXPECT_EQ(p.Accept("\x83\x4c\x83\x85\x81\x5b\x96\xbc\x82\xcc\x92\xb7\x82\xa2\x83\x4c"), -1);
  EXPECT_EQ(p.Accept("W2LONGQUEUENAME"), 0);
  EXPECT_EQ(QueueMessage(801, 0, "L"), "指定したジョブキューは存在しません。<L801>");
  EXPECT_EQ(QueueMessage(801, 1, "L"), "指定したジョブキューは存在しません。");
}

// Bad arguments show no dialog; mode 0 says so with "(2)", mode 1 keeps
// quiet.
TEST(QueueDialog, BadArgumentsShowNoDialog) {
  platform::gui::testing::RecordingEffects effects;
  platform::gui::Effects::SetProcess(&effects);
  char q[16] = {};
  EXPECT_EQ(OpenJobQueDlgEx(nullptr, "S", "S", q, 6, 0), 2);
  EXPECT_EQ(OpenJobQueDlgEx(nullptr, "S", "S", nullptr, 1, 0), 2);
  EXPECT_EQ(OpenJobQueDlgEx(nullptr, "", "S", q, 1, 0), 2);
  EXPECT_TRUE(effects.dialogs.empty());
  ASSERT_EQ(effects.messages.size(), 3u);
  EXPECT_EQ(effects.messages[0].text, "ジョブキューの一覧を取得出来ません。\n(2)");
  EXPECT_EQ(effects.messages[0].caption, "TAVO メッセージ");
  effects.Clear();
  EXPECT_EQ(OpenJobQueDlgEx(nullptr, "S", "S", q, 6, 1), 2);
  EXPECT_TRUE(effects.messages.empty());
  platform::gui::Effects::SetProcess(nullptr);
}

TEST(QueueDialog, ServerWithoutQueuesOnlyCancels) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static const char* argv[] = {"tvdialogs_test", nullptr};
  auto* app = new QApplication(argc, const_cast<char**>(argv));
  // No instance is active here: the listing fails or finds nothing; either
  // way the dialog ends without a choice and the buffer keeps its text.
  SetQueueDialogHook(
      [](void* d) { QTimer::singleShot(200, static_cast<QDialog*>(d), [d] { static_cast<QDialog*>(d)->done(0); }); });
  char q[16] = "KEEP";
  const int rc = OpenJobQueDlgEx(nullptr, "NOSUCHHOST", "NOSUCHHOST", q, 1, 1);
  EXPECT_NE(rc, 1);
  EXPECT_STREQ(q, "KEEP");
  SetQueueDialogHook(nullptr);
  delete app;
}

// The controls stand at their places in dialog units of the dialog's font
// (a quarter of the average letter width across, an eighth of the height
// down): the name field over the list on the left, the five buttons one
// under the other on the right.
std::map<std::string, QRect> g_places;
QSize g_size;
int g_base_x = 0, g_base_y = 0;
QString g_typed;

TEST(QueueDialog, TheControlsStandAtTheirPlaces) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static const char* argv[] = {"tvdialogs_test", nullptr};
  auto* app = new QApplication(argc, const_cast<char**>(argv));
  SetQueueDialogHook([](void* p) {
    auto* d = static_cast<QDialog*>(p);
    const QFontMetrics fm(d->font());
    g_base_x = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    g_base_y = fm.height();
    for (const char* name : {"label", "name", "queues", "ok", "cancel", "refresh", "related", "help"})
      if (auto* w = d->findChild<QWidget*>(name)) g_places[name] = w->geometry();
    g_size = d->size();
    // The name holds 15 CP932 bytes: the eighth full-width letter does not go in.
    if (auto* edit = d->findChild<QLineEdit*>("name")) {
      edit->clear();
      for (int i = 0; i < 8; ++i) edit->insert(QString::fromUtf8("漢"));
      g_typed = edit->text();
    }
    QTimer::singleShot(0, d, [d] { d->done(0); });
  });
  char q[16] = "";
  OpenJobQueDlgEx(nullptr, "NOSUCHHOST", "NOSUCHHOST", q, 1, 1);
  SetQueueDialogHook(nullptr);
  delete app;
  auto px = [](int x, int y, int w, int h) {
    return QRect(x * g_base_x / 4, y * g_base_y / 8, w * g_base_x / 4, h * g_base_y / 8);
  };
  const std::pair<const char*, QRect> kPlaces[] = {
      {"label", px(9, 6, 73, 8)},       {"name", px(8, 15, 101, 12)},    {"queues", px(8, 30, 101, 57)},
      {"ok", px(121, 6, 48, 14)},       {"cancel", px(121, 23, 48, 14)}, {"refresh", px(121, 40, 48, 14)},
      {"related", px(121, 57, 48, 14)}, {"help", px(121, 74, 48, 14)},
  };
  ASSERT_GT(g_base_x, 0);
  for (const auto& [name, place] : kPlaces) {
    ASSERT_TRUE(g_places.count(name)) << name;
    EXPECT_EQ(g_places[name], place) << name;
  }
  EXPECT_EQ(g_size, px(0, 0, 176, 92).size());
  EXPECT_EQ(g_typed, QString::fromUtf8("漢").repeated(7));
}

}  // namespace
}  // namespace tvdialogs
