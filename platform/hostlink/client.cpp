/*
 * Connects and authenticates to a hostd, then exchanges frames, reducing socket errors to a few
 * Win32 codes and keeping the cause in detail_. Call is Send followed by Receive. A failed
 * transfer closes the socket, because a frame cut short leaves no known start for the next one.
 */
#include "platform/hostlink/client.h"

#include "platform/auth/auth.h"
#include "platform/error/error.h"

namespace hostd {

DWORD HostConnection::Open(const std::string& machine, const ClientOptions& options) {
  Close();
  machine_ = machine;
  options_ = options;
  detail_.clear();
  // Drops leading pairs of backslashes, so "\\HOST" resolves as "HOST"; machine_ keeps the name as
  // given.
  std::string target = machine;
  while (target.size() > 2 && target.compare(0, 2, "\\\\") == 0) target.erase(0, 2);
  std::uint32_t address = 0;
  DWORD e = platform::ResolveIPv4(target, &address);
  if (e != 0) {
    detail_ = "cannot resolve " + target + ": " + std::to_string(e);
    return platform::ERROR_BAD_NETPATH;
  }
  platform::ConnectOptions co;
  co.retry = platform::RetrySettings{0, 0, 0, 0};
  co.timeout_ms = options.connect_timeout_ms;
  co.local_first = true;
  e = platform::ConnectTcp(address, HostdPort(), co, &socket_);
  if (e != 0) {
    detail_ = "cannot connect to hostd of " + target + " (" + platform::FormatIPv4(address) + "): " + std::to_string(e);
    return platform::ERROR_BAD_NETPATH;
  }
  platform::AuthResult auth = platform::AuthConnect(socket_.fd(), kPurpose, options.auth_timeout_ms);
  if (!auth.ok()) {
    detail_ = auth.detail;
    Close();
    // Tested before the refusal, so that a missing MUNGE daemon keeps its own code whatever
    // failure kind comes with it.
    if (auth.error == platform::ERROR_SERVICE_NOT_ACTIVE) return auth.error;
    if (auth.failure == platform::AuthFailure::kRefused) return platform::ERROR_ACCESS_DENIED;
    return platform::ERROR_BAD_NETPATH;
  }
  return 0;
}

DWORD HostConnection::Send(WORD op, std::string_view body) {
  if (!is_open()) return platform::ERROR_INVALID_HANDLE;
  DWORD e = SendFrame(socket_.fd(), op, 0, body, options_.call_timeout_ms);
  if (e != 0) {
    detail_ = "send: " + std::to_string(e);
    Close();
    // ERROR_INVALID_DATA here means a body over kMaxBody, which is the caller's mistake and not a
    // broken connection.
    return e == platform::ERROR_INVALID_DATA ? e : platform::ERROR_NETNAME_DELETED;
  }
  return 0;
}

DWORD HostConnection::Receive(Frame* frame, DWORD timeout_ms) {
  if (!is_open()) return platform::ERROR_INVALID_HANDLE;
  // timeout_ms limits only the wait for the header; once a frame has begun, its body gets
  // call_timeout_ms.
  DWORD e = RecvFrame(socket_.fd(), frame, timeout_ms, options_.call_timeout_ms);
  if (e != 0) {
    detail_ = "receive: " + std::to_string(e);
    Close();
    return e == platform::ERROR_INVALID_DATA ? e : platform::ERROR_NETNAME_DELETED;
  }
  return 0;
}

DWORD HostConnection::Call(WORD op, std::string_view body, Frame* reply) {
  DWORD e = Send(op, body);
  if (e != 0) return e;
  e = Receive(reply, options_.call_timeout_ms);
  if (e != 0) return e;
  if (reply->op != op) {
    // hostd answers a request it cannot read with operation 0 and the
    // reason as status, then closes.
    detail_ = "response to operation " + std::to_string(reply->op) + " with status " + std::to_string(reply->status);
    Close();
    // Operation 0 with status 0 gives no reason, so it counts as ERROR_INVALID_DATA, like a reply
    // to some other operation.
    return reply->op == 0 && reply->status != 0 ? reply->status : platform::ERROR_INVALID_DATA;
  }
  return 0;
}

}  // namespace hostd
