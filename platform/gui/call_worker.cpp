#include "platform/gui/call_worker.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

namespace platform::gui {

namespace {

bool IsUserInput(QEvent::Type t) {
  switch (t) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease: return true;
    default: return false;
  }
}

}  // namespace

CallWorker::CallWorker(QWidget* window) : window_(window), thread_([this] { Loop(); }) {}

CallWorker::~CallWorker() {
  Cancel();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CallWorker::Cancel() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // Dropped outside the lock: an Await's call wakes its waiting loop as it goes.
  dropped.clear();
  if (on_cancel) on_cancel();
}

bool CallWorker::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool CallWorker::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ || !queue_.empty();
}

void CallWorker::Block(const std::function<void()>& f) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    queue_.push_back([this, &f, &done] {
      f();
      std::lock_guard<std::mutex> lock(mutex_);
      done = true;
      cv_.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  // A Cancel meanwhile clears the queue: then f may never run.
  cv_.wait(lock, [&] { return done || (cancelled_ && !running_ && queue_.empty()); });
}

void CallWorker::Finish(const std::function<void()>& last) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    queue_.push_back([this, &last, &done] {
      {
        // What the calls before it post is dropped from here on.
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
      }
      last();
      std::lock_guard<std::mutex> lock(mutex_);
      done = true;
      cv_.notify_all();
    });
  }
  cv_.notify_all();
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return done; });
  dropped.swap(queue_);
  lock.unlock();
}

void CallWorker::Enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void CallWorker::Deliver(std::function<void()> f) {
  QMetaObject::invokeMethod(
      this,
      [this, f = std::move(f)]() mutable {
        if (!cancelled()) f();
      },
      Qt::QueuedConnection);
}

void CallWorker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    task();
    task = nullptr;  // what the call captured goes on this thread
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

void CallWorker::Wait(const std::function<void()>& call) {
  struct State {
    bool woken = false;  // window's thread only
    QEventLoop loop;
  };
  auto state = std::make_shared<State>();
  // Wakes the waiting loop when the call goes: after it ran, or dropped
  // unrun by a cancel. The wake-up is posted after whatever the call
  // posted, and the wait ends only when it is handled, so those arrive
  // first even when the call ended before the wait began.
  struct Wake {
    // Spelt out: clang 14 builds no aggregate from make_shared's parentheses.
    Wake(CallWorker* w, std::shared_ptr<State> s) : worker(w), state(std::move(s)) {}
    CallWorker* worker;
    std::shared_ptr<State> state;
    ~Wake() {
      QMetaObject::invokeMethod(
          worker,
          [s = state] {
            s->woken = true;
            s->loop.quit();
          },
          Qt::QueuedConnection);
    }
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    queue_.push_back([&call, wake = std::make_shared<Wake>(this, state)] { call(); });
  }
  cv_.notify_all();
  if (waits_++ == 0) {
    modal_at_start_ = QApplication::activeModalWidget();
    qApp->installEventFilter(this);
  }
  while (!state->woken) state->loop.exec();
  if (--waits_ == 0) {
    qApp->removeEventFilter(this);
    if (close_pending_) {
      close_pending_ = false;
      if (window_)
        QTimer::singleShot(0, window_.data(), [w = window_] {
          if (w) w->close();
        });
    }
  }
}

void CallWorker::RunOnWindow(const std::function<void()>& f) {
  struct State {
    bool started = false, done = false;
  };
  auto state = std::make_shared<State>();
  QMetaObject::invokeMethod(
      this,
      [this, &f, state] {
        {
          // Not run once cancelled: the worker's thread has stopped waiting.
          std::lock_guard<std::mutex> lock(mutex_);
          if (cancelled_) return;
          state->started = true;
        }
        f();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          state->done = true;
        }
        cv_.notify_all();
      },
      Qt::QueuedConnection);
  // Once f has started the worker's thread waits for its end even when
  // cancelled meanwhile: f uses this frame.
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return state->done || (cancelled_ && !state->started); });
}

bool CallWorker::eventFilter(QObject* watched, QEvent* event) {
  if (waits_ == 0) return false;
  if (event->type() == QEvent::Close && window_ && watched == window_.data()) {
    // The window stays until the call has ended; the call is cancelled.
    event->ignore();
    close_pending_ = true;
    Cancel();
    return true;
  }
  // Input reaches only a modal dialog opened during the wait (Qt keeps it
  // from the other windows itself), never the dialog the call came from.
  if (IsUserInput(event->type())) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == modal_at_start_.data()) return true;
  }
  return false;
}

}  // namespace platform::gui
