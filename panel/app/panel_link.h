// The business menu's session on the operation service's client pipe, run
// on a thread of its own so that a service that stops answering never
// freezes the window: the connection attempts with the hello, one request
// and its reply (or, for the user list, its series of replies), the polite
// end. Replies and failures come back as signals on the window's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QThread>

#include "common/clientpipe/session.h"

namespace panel {

// A reply as read: its header and body.
clientpipe::Reply ReplyOf(const QByteArray& record);

class PanelLink : public QObject {
  Q_OBJECT

 public:
  using ChannelFactory = std::function<std::unique_ptr<clientpipe::ReplyChannel>()>;
  PanelLink(ChannelFactory factory, unsigned timeout_ms);
  ~PanelLink() override;

  // Each runs on the link's thread; the answer is a signal.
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
  ChannelFactory factory_;
  unsigned timeout_ms_;
  std::unique_ptr<clientpipe::Session> session_;
  QThread thread_;
  QObject worker_;
  std::atomic<bool> open_{false};
};

}  // namespace panel
