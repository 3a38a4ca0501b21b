// The client side of hostd's protocol (platform/hostlink/protocol.h): an authenticated
// connection to hostd of another machine, for the remote transports of
// pipes, mailslots and the registry.
#pragma once

#include <string>
#include <string_view>

#include "platform/hostlink/protocol.h"
#include "platform/socket/socket.h"

namespace hostd {

struct ClientOptions {
  DWORD connect_timeout_ms = 10000;
  DWORD auth_timeout_ms = 10000;
  // Limit of one call's send and of the wait for its response.
  DWORD call_timeout_ms = 60000;
};

class HostConnection {
 public:
  HostConnection() = default;
  HostConnection(HostConnection&&) = default;
  HostConnection& operator=(HostConnection&&) = default;

  // Resolves machine (the machine's hosts table first), connects to its
  // hostd port (HostdPort()) and authenticates. ERROR_BAD_NETPATH when the
  // machine cannot be found or reached, ERROR_ACCESS_DENIED when hostd
  // refuses the credential, ERROR_SERVICE_NOT_ACTIVE without a MUNGE daemon.
  DWORD Open(const std::string& machine, const ClientOptions& options = {});

  // One request and its response. 0 with the response in *reply (its
  // status is the operation's result), ERROR_NETNAME_DELETED when the
  // connection broke or timed out, ERROR_INVALID_DATA when hostd answered
  // with something that is no response to this request. Any failure
  // closes the connection.
  DWORD Call(WORD op, std::string_view body, Frame* reply);

  // The frame-level pieces, for the pipe relay that follows kOpPipeOpen.
  DWORD Send(WORD op, std::string_view body);
  DWORD Receive(Frame* frame, DWORD timeout_ms);

  bool is_open() const { return socket_.valid(); }
  // Shuts the connection down from another thread: a call under way ends
  // with ERROR_NETNAME_DELETED. The owner still closes it.
  void Interrupt() const { socket_.ShutdownBoth(); }
  int fd() const { return socket_.fd(); }
  void Close() { socket_.Close(); }
  const std::string& machine() const { return machine_; }
  // The Windows Sockets or authentication detail of the last failure.
  const std::string& last_error_detail() const { return detail_; }

 private:
  platform::Socket socket_;
  std::string machine_;
  ClientOptions options_{};
  std::string detail_;
};

}  // namespace hostd
