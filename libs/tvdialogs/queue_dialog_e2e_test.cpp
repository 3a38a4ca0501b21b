// The job queue selection dialog against the real operation service of an
// instance with several queues: every queue listed, the related machines
// of the chosen one, help, the name check on OK, and the caller's caption
// of mode 2.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "libs/TAVO/tavo.h"
#include "libs/tvdialogs/queue_dialog.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "tests/support/instance.h"
#include "tests/support/queue_info.h"

namespace tvdialogs {
void SetQueueDialogHook(void (*hook)(void*));
}

namespace {

namespace gt = platform::gui::testing;

std::function<void(QDialog*)> g_drive;

QStringList Texts(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

class QueueDialogServerTest : public tvtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    gt::App();
    AddQueue("QA");
    AddQueue("qb");
    AddQueue("NIGHT");
    platform::gui::Effects::SetProcess(&effects_);
    // The dialog itself runs for real; the related machines' window is
    // looked at and closed.
    effects_.answer_dialog = [this](QDialog& d) {
      if (d.windowTitle() == "ｼﾞｮﾌﾞｷｭｰ参照") return d.exec();
      related_queue_ = d.findChild<QLabel*>("queue")->text();
      related_ = Texts(d.findChild<QListWidget*>("machines"));
      return 0;
    };
    tvdialogs::SetQueueDialogHook([](void* d) { g_drive(static_cast<QDialog*>(d)); });
  }
  void TearDown() override {
    tvdialogs::SetQueueDialogHook(nullptr);
    platform::gui::Effects::SetProcess(nullptr);
    InstanceTest::TearDown();
  }
  void AddQueue(const char* name) {
    tagTAV_JOBQUEUEINFO q = tvtest::LocalQueueInfo(instance().server_name(), name, 10);
    ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  }
  gt::RecordingEffects effects_;
  QString related_queue_;
  QStringList related_;
};

TEST_F(QueueDialogServerTest, ListsEveryQueueShowsItsMachinesAndChecksTheName) {
  const QString server = QString::fromStdString(instance().server_name());
  QStringList listed;
  g_drive = [&](QDialog* d) {
    auto* list = d->findChild<QListWidget*>("queues");
    auto* edit = d->findChild<QLineEdit*>("name");
    ASSERT_TRUE(gt::Eventually([&] { return list->count() >= 4; }));
    listed = Texts(list);
    gt::SaveScreenshot(d, "queue_dialog");
    // Typing selects the first queue it begins and leaves the typed text;
    // a selection made in the list, by mouse or by keys, puts its name in
    // the edit.
    edit->clear();
    QTest::keyClicks(edit, "n");
    ASSERT_NE(list->currentItem(), nullptr);
    EXPECT_EQ(list->currentItem()->text(), "NIGHT");
    EXPECT_EQ(edit->text(), "n");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_NE(list->currentItem(), nullptr);
    EXPECT_NE(list->currentItem()->text(), "NIGHT");
    EXPECT_EQ(edit->text(), list->currentItem()->text()) << "a selection by keys";
    // The related machines of the selected queue.
    list->setCurrentRow(static_cast<int>(listed.indexOf("NIGHT")));
    d->findChild<QPushButton*>("related")->click();
    d->findChild<QPushButton*>("help")->click();
    // A prefix alone is no queue: OK warns and the dialog stays.
    edit->setText("q");
    for (QPushButton* b : d->findChildren<QPushButton*>())
      if (b->text() == "OK") b->click();
    ASSERT_TRUE(d->isVisible());
    edit->setText("QB");
    for (QPushButton* b : d->findChildren<QPushButton*>())
      if (b->text() == "OK") b->click();
  };
  char queue[16] = "";
  EXPECT_EQ(OpenJobQueDlgEx(nullptr, instance().server_name().c_str(), instance().server_name().c_str(), queue, 2, 0),
            1);
  EXPECT_STREQ(queue, "qb") << "the queue's own spelling";
  for (const char* q : {"QA", "qb", "NIGHT"})
    EXPECT_TRUE(listed.contains(q)) << q << " of " << listed.join(",").toStdString();
  EXPECT_GE(listed.size(), 4) << "the server's own queue too";
  EXPECT_EQ(related_queue_, "NIGHT");
  EXPECT_EQ(related_, QStringList{server});
  ASSERT_EQ(effects_.help_pages.size(), 1u);
  EXPECT_EQ(effects_.help_pages[0].topic, 10913);
  EXPECT_TRUE(effects_.help_pages[0].file.endsWith("/TAVO.CHM"));
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages[0].text, "指定したジョブキューは存在しません。<M801>");
  EXPECT_EQ(effects_.messages[0].caption, "TAVO メッセージ");
}

TEST_F(QueueDialogServerTest, TheCallersCaptionAndCancel) {
  g_drive = [&](QDialog* d) {
    auto* list = d->findChild<QListWidget*>("queues");
    ASSERT_TRUE(gt::Eventually([&] { return list->count() >= 4; }));
    list->setCurrentItem(nullptr);
    list->clearSelection();
    d->findChild<QPushButton*>("related")->click();  // nothing selected
    d->done(0);
  };
  char queue[16] = "KEEP";
  const std::string caption = "\x96\xe9\x8a\xd4\x83\x6f\x83\x62\x83\x60";  // 夜間バッチ (CP932)
  EXPECT_EQ(_TavoDispQueueDialog(instance().server_name().c_str(), nullptr, queue, caption.c_str()), 0x6000000eu);
  EXPECT_STREQ(queue, "KEEP");
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages[0].text, "リストボックス内のジョブキューが選択されていません。");
  EXPECT_EQ(effects_.messages[0].caption, "夜間バッチ");
  EXPECT_TRUE(related_.isEmpty());

  // Without a caption (mode 1) the same message has the library's caption.
  effects_.Clear();
  EXPECT_EQ(_TavoDispQueueDialog(instance().server_name().c_str(), nullptr, queue, ""), 0x6000000eu);
  ASSERT_EQ(effects_.messages.size(), 1u);
  EXPECT_EQ(effects_.messages[0].caption, "TAVO メッセージ");
}

}  // namespace
