// The business menu's session on the operation service's client pipe, run
// on the GUI layer's call worker so that a service that stops answering
// never freezes the window: the connection attempts with the hello, one
// request and its reply (or, for the user list, its series of replies), the
// polite end. Replies and failures come back as signals on the window's
// thread.
//
// A reply is waited for as long as the service takes: how long the window
// waits is its own timers' business (they end the wait with a message and
// keep the session), and a late reply is handed over when it comes. Only a
// broken pipe or a failed read ends the session. A request sent while an
// earlier reply is still awaited is written once that reply has come.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <mutex>

#include "libs/common/clientpipe/session.h"
#include "platform/gui/call_worker.h"

namespace panel {

// A reply as read: its header and body.
clientpipe::Reply ReplyOf(const QByteArray& record);

class PanelLink : public QObject {
  Q_OBJECT

 public:
  using ChannelFactory = std::function<std::unique_ptr<clientpipe::ReplyChannel>()>;
  PanelLink(ChannelFactory factory, unsigned timeout_ms);
  ~PanelLink() override;

  // Each runs on the link's worker; the answer is a signal.
  void Connect(const std::string& pipe_name, const clientpipe::Hello& hello, int attempts, int pause_seconds);
  void Send(unsigned id, const QByteArray& body, bool series);
  void Close();
  bool open() const { return open_; }

 signals:
  void connected(bool ok);
  void replied(const QByteArray& record);
  // The pipe broke or a send failed: place and code for the detail text.
  void lost(int place, unsigned code);

 private:
  void DoConnect(std::string pipe, clientpipe::Hello hello, int attempts, int pause);
  void DoSend(unsigned id, QByteArray body, bool series);
  void Fail(int place, unsigned code);
  // Emits a signal on the window's thread (dropped once the link ends).
  void Tell(std::function<void()> emit_signal) { calls_.Post(std::move(emit_signal)); }
  // Makes the next attempt's channel and keeps it reachable for Interrupt.
  std::unique_ptr<clientpipe::ReplyChannel> NewChannel();
  ChannelFactory factory_;
  unsigned timeout_ms_;  // for writes
  std::mutex channel_mu_;
  clientpipe::ReplyChannel* channel_ = nullptr;  // the session's, under channel_mu_
  bool ending_ = false;                          // under channel_mu_
  std::unique_ptr<clientpipe::Session> session_;
  std::atomic<bool> open_{false};
  // Last: it ends first, after the polite end of the session.
  platform::gui::CallWorker calls_{nullptr};
};

}  // namespace panel
