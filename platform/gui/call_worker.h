// The one worker that carries a window's calls to its server off the
// window's thread. A call runs on the worker's own thread, one after the
// other in the order they came; its result comes back on the window's
// thread. A server that stops answering therefore never freezes the
// window: it goes on painting, its timers tick and it can be closed.
//
// Two ways to call:
// - Submit(call, done): returns at once; done(result) runs later on the
//   window's thread, unless the worker was cancelled first.
// - Await(call): for logic written as a sequence of requests. The window's
//   thread runs its event loop until the call's result is there; user
//   input is held back meanwhile (also from the modal dialog the call was
//   made from) except for a modal dialog that opened during the wait (a
//   question the call asks through OnWindowThread).
//   Closing the window during the wait cancels the worker and closes it
//   once the call has ended.
// A call that must ask the user mid-way runs that part on the window's
// thread through OnWindowThread.
//
// Cancel() (also on closing the window during a wait, and in the
// destructor) drops every result not yet delivered, runs on_cancel (which
// unblocks a call waiting for its server, e.g. by closing the pipe) and
// runs no further call. The destructor waits for the running call to end,
// so no call outlives the worker; make the worker a member of its window
// declared after what its calls use.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>

class QWidget;

namespace platform::gui {

class CallWorker : public QObject {
 public:
  // window: whose input an Await holds back and whose close cancels.
  explicit CallWorker(QWidget* window);
  ~CallWorker() override;
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;

  // Runs on the worker's thread after Cancel(), before waiting for the
  // running call: unblock that call.
  std::function<void()> on_cancel;

  template <class F, class D>
  void Submit(F call, D done) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      Enqueue([this, call = std::move(call), done = std::move(done)]() mutable {
        call();
        Deliver([done = std::move(done)]() mutable { done(); });
      });
    } else {
      Enqueue([this, call = std::move(call), done = std::move(done)]() mutable {
        auto result = std::make_shared<R>(call());
        Deliver([done = std::move(done), result]() mutable { done(std::move(*result)); });
      });
    }
  }
  template <class F>
  void Submit(F call) {
    Submit(std::move(call), [] {});
  }

  // The call's result, run off the window's thread while the window's
  // event loop goes on. After Cancel() the call is not run and a
  // value-initialised result comes back. Window's thread only.
  template <class F>
  std::invoke_result_t<F> Await(F call) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      Wait([&] { call(); });
    } else {
      std::optional<R> result;
      Wait([&] { result.emplace(call()); });
      if (!result) return R{};
      return std::move(*result);
    }
  }

  // Runs f on the window's thread and gives its result. From the worker's
  // thread it waits until the window's thread has run f; after Cancel() f
  // is not run and a value-initialised result comes back. On the window's
  // thread it runs f at once.
  template <class F>
  std::invoke_result_t<F> OnWindowThread(F f) {
    using R = std::invoke_result_t<F>;
    if (!OnWorkerThread()) return f();
    if constexpr (std::is_void_v<R>) {
      RunOnWindow([&] { f(); });
    } else {
      std::optional<R> result;
      RunOnWindow([&] { result.emplace(f()); });
      if (!result) return R{};
      return std::move(*result);
    }
  }

  // From any thread: runs f later on the window's thread (in the order
  // posted, before the wake-up of an Await whose call posted it); dropped
  // when cancelled first. A call's progress reports go this way.
  void Post(std::function<void()> f) { Deliver(std::move(f)); }

  // Runs f after the calls queued before it and waits for it on the
  // calling thread without an event loop: a short step that must be done
  // before the window goes on (a new server, a disconnect at closing).
  // Nothing once cancelled.
  void Block(const std::function<void()>& f);

  // The end of a link that says goodbye: runs last after the calls queued
  // before it and waits for it on the calling thread (no event loop). No
  // result is delivered after it and no call runs after it.
  void Finish(const std::function<void()>& last);

  // Drops undelivered results, runs on_cancel and refuses further calls.
  void Cancel();
  bool cancelled() const;
  // A call is running or waiting to run.
  bool busy() const;
  // An Await is waiting on the window's thread.
  bool waiting() const { return waits_ > 0; }
  bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Enqueue(std::function<void()> task);
  // Posts f to the window's thread; dropped when cancelled before it runs.
  void Deliver(std::function<void()> f);
  void Wait(const std::function<void()>& call);
  void RunOnWindow(const std::function<void()>& f);
  void Loop();

  QPointer<QWidget> window_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // a call is on the worker's thread
  bool cancelled_ = false;
  bool stop_ = false;
  int waits_ = 0;  // nested Awaits on the window's thread
  // The modal dialog the first Await was called from (a command's own
  // dialog): its input is held back too.
  QPointer<QWidget> modal_at_start_;
  bool close_pending_ = false;  // the window was closed during a wait
  std::thread thread_;
};

}  // namespace platform::gui
