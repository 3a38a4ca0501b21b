#include "platform/gui/call_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include "platform/gui/testing/gui_testing.h"

namespace platform::gui {
namespace {

// A server call that waits until the test lets it go (or a few seconds
// pass, so that a fault fails the test instead of hanging it).
class Gate {
 public:
  void Pass() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // True when let go, false after the time-out.
  bool Block() {
    std::unique_lock<std::mutex> lock(m_);
    entered_ = true;
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
  }
  bool entered() {
    std::lock_guard<std::mutex> lock(m_);
    return entered_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
};

class CallWorkerTest : public ::testing::Test {
 protected:
  CallWorkerTest() : app_(testing::App()) { window.show(); }
  QApplication& app_;
  QWidget window;
};

TEST_F(CallWorkerTest, SubmittedCallsRunOffTheWindowsThreadInOrderAndAnswerOnIt) {
  CallWorker worker(&window);
  const auto gui = std::this_thread::get_id();
  std::vector<std::string> seen;
  std::atomic<bool> call_on_gui{false};
  for (int i = 0; i < 3; ++i)
    worker.Submit(
        [&, i] {
          if (std::this_thread::get_id() == gui) call_on_gui = true;
          return i * 10;
        },
        [&](int r) {
          EXPECT_EQ(std::this_thread::get_id(), gui);
          seen.push_back(std::to_string(r));
        });
  worker.Submit([] {}, [&] { seen.push_back("void"); });
  ASSERT_TRUE(testing::Eventually([&] { return seen.size() == 4; }, 5000));
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "10", "20", "void"}));
  EXPECT_FALSE(call_on_gui);
}

TEST_F(CallWorkerTest, TheWindowKeepsItsEventLoopWhileAnAwaitedCallWaitsAndInputIsHeldBack) {
  CallWorker worker(&window);
  auto* edit = new QLineEdit(&window);
  edit->show();
  Gate gate;
  int ticks = 0;
  bool passed_while_waiting = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    if (!gate.entered()) return;
    // Typing into the window while the call waits reaches nothing.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QCoreApplication::sendEvent(edit, &press);
    if (ticks >= 5) {
      passed_while_waiting = worker.busy();
      gate.Pass();
    }
  });
  timer.start(10);
  const int result = worker.Await([&] { return gate.Block() ? 7 : -1; });
  timer.stop();
  EXPECT_EQ(result, 7) << "the call timed out: the window's loop did not run while it waited";
  EXPECT_TRUE(passed_while_waiting);
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(edit->text(), "");
  // Without a wait the same key reaches the edit.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QCoreApplication::sendEvent(edit, &press);
  EXPECT_EQ(edit->text(), "a");
}

// A command's dialog that makes the call (a delete dialog sending each
// deletion) takes no input while it waits; a question the call opens does.
TEST_F(CallWorkerTest, TheDialogACallCameFromWaitsTooButTheCallsOwnQuestionTakesInput) {
  CallWorker worker(&window);
  QDialog command(&window);
  auto* field = new QLineEdit(&command);
  QString typed_in_question;
  QTimer::singleShot(0, &command, [&] {
    worker.Await([&] {
      worker.OnWindowThread([&] {
        // During the wait: the command's dialog is deaf, the question hears.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        QCoreApplication::sendEvent(field, &press);
        QDialog question(&command);
        auto* answer = new QLineEdit(&question);
        QTimer::singleShot(0, &question, [&] {
          QKeyEvent key(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b");
          QCoreApplication::sendEvent(answer, &key);
          typed_in_question = answer->text();
          question.accept();
        });
        question.exec();
      });
    });
    command.accept();
  });
  command.exec();
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(typed_in_question, "b");
}

TEST_F(CallWorkerTest, ACallAsksOnTheWindowsThreadMidWay) {
  CallWorker worker(&window);
  const auto gui = std::this_thread::get_id();
  const std::string answer = worker.Await([&] {
    EXPECT_NE(std::this_thread::get_id(), gui);
    return worker.OnWindowThread([&] {
      EXPECT_EQ(std::this_thread::get_id(), gui);
      return std::string("yes");
    });
  });
  EXPECT_EQ(answer, "yes");
  // On the window's thread it runs at once.
  EXPECT_EQ(worker.OnWindowThread([] { return 3; }), 3);
}

TEST_F(CallWorkerTest, ClosingTheWindowDuringAWaitCancelsTheCallAndClosesAfterIt) {
  CallWorker worker(&window);
  Gate gate;
  bool cancel_ran = false;
  worker.on_cancel = [&] {
    cancel_ran = true;
    gate.Pass();  // as closing the pipe unblocks a read
  };
  bool late_done = false;
  QTimer::singleShot(0, &window, [&] {
    ASSERT_TRUE(testing::Eventually([&] { return gate.entered(); }, 5000));
    window.close();
    // The window stays until the call has ended.
    EXPECT_TRUE(window.isVisible());
  });
  const bool let_go = worker.Await([&] { return gate.Block(); });
  EXPECT_TRUE(let_go) << "on_cancel did not unblock the call";
  EXPECT_TRUE(cancel_ran);
  EXPECT_TRUE(worker.cancelled());
  EXPECT_TRUE(testing::Eventually([&] { return !window.isVisible(); }, 5000));
  // A cancelled worker runs nothing more.
  bool ran = false;
  worker.Submit([&] { ran = true; }, [&] { late_done = true; });
  EXPECT_EQ(worker.Await([&] {
    ran = true;
    return 5;
  }),
            0);
  testing::Eventually([] { return false; }, 100);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(late_done);
}

// An Await queued behind a call that waits, and the window closed: the
// queued call never runs and its Await comes back.
TEST_F(CallWorkerTest, AnAwaitQueuedBehindAWaitingCallReturnsWhenTheWindowCloses) {
  CallWorker worker(&window);
  Gate gate;
  worker.on_cancel = [&] { gate.Pass(); };
  worker.Submit([&] { gate.Block(); });
  ASSERT_TRUE(testing::Eventually([&] { return gate.entered(); }, 5000));
  QTimer::singleShot(20, &window, [&] { window.close(); });
  bool ran = false;
  const int r = worker.Await([&] {
    ran = true;
    return 9;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(testing::Eventually([&] { return !window.isVisible(); }, 5000));
}

TEST_F(CallWorkerTest, NoCallOutlivesTheWorkerAndNoResultArrivesAfterIt) {
  Gate gate;
  std::atomic<bool> ended{false};
  bool delivered = false;
  {
    CallWorker worker(&window);
    worker.on_cancel = [&] { gate.Pass(); };
    worker.Submit(
        [&] {
          gate.Block();
          ended = true;
          return 1;
        },
        [&](int) { delivered = true; });
    worker.Submit([&] { delivered = true; });
    ASSERT_TRUE(testing::Eventually([&] { return gate.entered(); }, 5000));
  }
  // The running call ended before the worker went; its result and the
  // queued call were dropped.
  EXPECT_TRUE(ended);
  testing::Eventually([] { return false; }, 100);
  EXPECT_FALSE(delivered);
}

TEST_F(CallWorkerTest, WhatACallPostsArrivesBeforeItsAwaitReturns) {
  CallWorker worker(&window);
  std::vector<int> seen;
  worker.Await([&] {
    for (int i = 0; i < 3; ++i) worker.Post([&seen, i] { seen.push_back(i); });
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// The same when the call is over before the window's thread begins to
// wait: many short calls, each of which may win that race.
TEST_F(CallWorkerTest, WhatAShortCallPostsArrivesBeforeItsAwaitReturns) {
  CallWorker worker(&window);
  for (int round = 0; round < 2000; ++round) {
    int seen = 0;
    worker.Await([&] { worker.Post([&seen] { ++seen; }); });
    ASSERT_EQ(seen, 1) << "round " << round;
  }
}

TEST_F(CallWorkerTest, BlockAndFinishRunAfterTheQueuedCallsAndFinishEndsTheWorker) {
  CallWorker worker(&window);
  std::vector<std::string> order;  // written on the worker's thread only
  bool delivered = false;
  worker.Submit([&] { order.push_back("first"); }, [&] { delivered = true; });
  worker.Block([&] { order.push_back("block"); });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "block"}));
  worker.Submit([&] { order.push_back("queued"); }, [&] { delivered = true; });
  worker.Finish([&] { order.push_back("last"); });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "block", "queued", "last"}));
  // Nothing is delivered after the end, and nothing more runs.
  testing::Eventually([] { return false; }, 100);
  EXPECT_FALSE(delivered);
  worker.Submit([&] { order.push_back("late"); });
  worker.Block([&] { order.push_back("late"); });
  EXPECT_EQ(order.size(), 4u);
}

}  // namespace
}  // namespace platform::gui
