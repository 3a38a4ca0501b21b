#include "services/tvopsvc/api/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "libs/common/records/fields.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;

bool DefaultRights::Check(const std::string&, const std::string& user, DWORD* rights) {
  if (user.empty()) return false;
  if (user == "root" || user == "tavoadm") {
    *rights = common::kRightsAll;
    return true;
  }
  *rights = others_;
  return true;
}

bool IsServedRequestId(DWORD id) {
  auto in = [id](DWORD lo, DWORD hi) { return id >= lo && id <= hi; };
  return id == tvapi::WAITJOB || in(0x20004, 0x20009) || id == 0x3000b || id == 0x4000c || id == 0x50010 ||
         in(0x50012, 0x50017) || in(0x50019, 0x50020) || in(0x60022, 0x60026) || id == 0x60028 ||
         in(0x6002a, 0x60049) || in(0x60050, 0x60053) || in(0x70014, 0x70018) || id == 0x70051 || id == 0x70052;
}

TvapiSessionSock::TvapiSessionSock(DWORD id, platform::Socket socket, platform::AuthPeer peer,
                                   const SessionSettings* settings, RightsSource* rights)
    : socket_(std::move(socket)), peer_(std::move(peer)), settings_(settings), rights_(rights) {
  session_id = id;
  // Until a request names a user that passes the check, the session's user
  // is the one the connection proved; its rights word stays 0 until then.
  common::SetFieldText(user_name, peer_.user);
}

TvapiSessionSock::Identity TvapiSessionSock::SaveIdentity() const {
  Identity id{};
  std::memcpy(id.server_name, server_name, sizeof server_name);
  std::memcpy(id.user_name, user_name, sizeof user_name);
  std::memcpy(id.workstation_name, workstation_name, sizeof workstation_name);
  std::memcpy(id.program_name, program_name, sizeof program_name);
  std::memcpy(id.program_version, program_version, sizeof program_version);
  id.rights = rights;
  id.state = state;
  id.logon_timeout_flag = logon_timeout_flag;
  id.user_checked = user_checked;
  return id;
}

void TvapiSessionSock::RestoreIdentity(const Identity& id) {
  std::memcpy(server_name, id.server_name, sizeof server_name);
  std::memcpy(user_name, id.user_name, sizeof user_name);
  std::memcpy(workstation_name, id.workstation_name, sizeof workstation_name);
  std::memcpy(program_name, id.program_name, sizeof program_name);
  std::memcpy(program_version, id.program_version, sizeof program_version);
  rights = id.rights;
  state = id.state;
  logon_timeout_flag = id.logon_timeout_flag;
  user_checked = id.user_checked;
}

TvapiSessionSock::~TvapiSessionSock() { Close(); }

DWORD TvapiSessionSock::Connect(const std::string& target, WORD port) {
  platform::ConnectOptions options;
  options.retry = settings_->retry;
  platform::Socket s;
  DWORD e = platform::ConnectTcp(target, port, options, &s);
  if (e != 0) return e;
  // The server proves itself before anything of a request leaves.
  platform::AuthResult a = platform::AuthConnect(s.fd(), platform::kTavoService, settings_->recv_time_limit_ms);
  if (!a.ok()) return a.error;
  socket_ = std::move(s);
  inbox_begin_ = inbox_end_ = 0;
  return 0;
}

void TvapiSessionSock::Close() {
  socket_.Close();
  inbox_begin_ = inbox_end_ = 0;
  state = kSessionUnused;
}

DWORD TvapiSessionSock::Send(const void* buffer, std::size_t size) {
  DWORD e = platform::SendAll(socket_.fd(), buffer, size, settings_->recv_time_limit_ms);
  if (e != 0) state = kSessionUnused;
  return e;
}

// Reads exactly size bytes. The end of the connection is an error here
// (WSAEDISCON): a closed connection ends the session at once rather than
// being read as an all-zero header. A read that stays without data for
// timeout_ms is tried again ErrorRetry times, ErrorRetryInterval apart,
// each with the whole limit again; a session logged on with the logon
// time-out ends at its first time-out instead.
DWORD TvapiSessionSock::Recv(void* buffer, std::size_t size, DWORD timeout_ms) {
  std::memset(buffer, 0, size);
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = TakeReceived(p, size);
  const bool infinite = timeout_ms == platform::kInfinite;
  DWORD e = 0;
  for (DWORD retries = 0;; ++retries) {
    e = ReadPass(p, size, timeout_ms, &got);
    if (e != platform::WSAETIMEDOUT || infinite || logon_timeout_flag || retries >= settings_->retry.error_retry) break;
    if (settings_->retry.error_interval_ms != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(settings_->retry.error_interval_ms));
  }
  received = static_cast<DWORD>(got);
  if (e != 0) state = kSessionUnused;
  return e;
}

DWORD TvapiSessionSock::ReadPass(unsigned char* p, std::size_t size, DWORD timeout_ms, std::size_t* got_io) {
  std::size_t got = *got_io;
  DWORD e = 0;
  if (got < size && size - got >= sizeof inbox_) {
    // A large remainder goes straight into place.
    std::size_t more = 0;
    e = platform::RecvAll(socket_.fd(), p + got, size - got, timeout_ms, &more);
    got += more;
  } else if (got < size) {
    // Read into the session's own buffer: a request's header, sub-header
    // and data, sent together, come in one read instead of one per part.
    const bool infinite = timeout_ms == platform::kInfinite;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
    while (got < size) {
      DWORD left = timeout_ms;
      if (!infinite) {
        const auto now = std::chrono::steady_clock::now();
        left = now >= end
                   ? 0
                   : static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      }
      std::size_t n = 0;
      e = platform::RecvSome(socket_.fd(), inbox_, sizeof inbox_, left, &n);
      if (e != 0) break;
      if (n == 0) {
        e = platform::WSAEDISCON;
        break;
      }
      inbox_begin_ = 0;
      inbox_end_ = n;
      got += TakeReceived(p + got, size - got);
    }
  }
  *got_io = got;
  return e;
}

std::size_t TvapiSessionSock::TakeReceived(unsigned char* to, std::size_t size) {
  std::size_t n = std::min(size, inbox_end_ - inbox_begin_);
  if (n == 0) return 0;
  std::memcpy(to, inbox_ + inbox_begin_, n);
  inbox_begin_ += n;
  return n;
}

DWORD TvapiSessionSock::SetReceiveTimeout(DWORD ms) {
  current_timeout_ms_ = ms == 0 ? platform::kInfinite : ms;
  return 0;
}

DWORD TvapiSessionSock::ClearReceiveTimeout() {
  current_timeout_ms_ = platform::kInfinite;
  return 0;
}

DWORD TvapiSessionSock::CheckRequestId(const common::TVAPI_REQUEST_HEADER& h) {
  if (h.Mode != common::kTvapiModeApi && h.Mode != common::kTvapiModeDll) return common::tverr::kNoHandler;
  return IsServedRequestId(h.RequestId) ? 0 : common::tverr::kNoHandler;
}

DWORD TvapiSessionSock::CheckUser(const std::string& server, const std::string& named, std::string* account,
                                  DWORD* word_out) {
  // Account names compare without ASCII case (the client library sends
  // them upper-cased); the account's own spelling is kept.
  std::string user = named;
  if (platform::EqualsNoCase(named, peer_.user)) {
    user = peer_.user;
  } else if (!peer_is_service_account()) {
    refusal_ = "user \"" + named + "\" named by authenticated user \"" + peer_.user + "\"";
    return common::tverr::kRightsCheckFailed;
  }
  std::string store = server;
  bool use_named = !settings_->check_on_configured && !store.empty() && store != "." &&
                   (platform::EqualsNoCase(store, settings_->configured_server) ||
                    (settings_->own_name && settings_->own_name(store)));
  if (!use_named) store = settings_->configured_server;
  DWORD word = 0;
  if (rights_ == nullptr || !rights_->Check(store, user, &word)) {
    refusal_ = "rights check failed for user \"" + user + "\"";
    return common::tverr::kRightsCheckFailed;
  }
  *account = user;
  *word_out = word;
  return 0;
}

DWORD TvapiSessionSock::RetrieveRequestHeader() {
  refusal_.clear();
  DWORD wait = logon_timeout_flag ? settings_->logon_timeout_ms : current_timeout_ms_;
  DWORD e = Recv(&request, sizeof request, wait);
  if (e != 0) return e;
  e = CheckRequestId(request);
  if (e != 0) {
    // Not a request of this protocol: nothing more of it is read and the
    // session ends unanswered.
    refusal_ = "request id " + std::to_string(request.RequestId) + " mode " + std::to_string(request.Mode) +
               " outside the served set";
    state = kSessionUnused;
    return e;
  }
  mode = request.Mode;
  // A body that does not fit the buffer is refused before any of it is read.
  if (request.DataSize > common::kTvapiDataBufferSize) {
    refusal_ = "data size " + std::to_string(request.DataSize) + " above the buffer";
    state = kSessionUnused;
    return common::tverr::kParameter;
  }
  if (request.SubHeaderSize == 0) return 0;
  if (request.SubHeaderSize != common::kTvapiSubHeaderSize) {
    state = kSessionUnused;
    return kBadSubHeader;
  }
  common::TVAPI_SUB_HEADER sub{};
  e = Recv(&sub, sizeof sub, settings_->recv_time_limit_ms);
  if (e != 0) return e;
  if (!common::FieldTerminated(sub.ServerName) || !common::FieldTerminated(sub.UserName)) {
    refusal_ = "sub-header text without its terminator";
    state = kSessionUnused;
    return common::tverr::kParameter;
  }
  std::string server(common::FieldText(sub.ServerName));
  if (server == "." && settings_->configured_server.size() < sizeof server_name) server = settings_->configured_server;
  std::string user(common::FieldText(sub.UserName));
  if (user.empty()) user = peer_.user;
  std::string account;
  DWORD word = 0;
  e = CheckUser(server, user, &account, &word);
  if (e != 0) {
    state = kSessionUnused;
    return e;
  }
  common::SetFieldText(server_name, server);
  common::SetFieldText(user_name, account);
  rights = word;
  user_checked = true;
  return 0;
}

DWORD TvapiSessionSock::RetrieveRequestData(DWORD size) {
  if (size > sizeof data) {
    state = kSessionUnused;
    return common::tverr::kParameter;
  }
  if (size == 0) return 0;
  return Recv(data, size, settings_->recv_time_limit_ms);
}

void TvapiSessionSock::SetResponse(DWORD error, DWORD data_size) {
  response.ResponseId = request.RequestId | common::kTvapiResponseBit;
  response.Error = error;
  response.DataSize = data_size;
}

DWORD TvapiSessionSock::ReturnResponseHeader() {
  response.SecurityWord = rights;
  return Send(&response, sizeof response);
}

DWORD TvapiSessionSock::ReturnResponseData(DWORD size) {
  if (size == 0) return 0;
  if (size > sizeof data) {
    state = kSessionUnused;
    return common::tverr::kParameter;
  }
  return Send(data, size);
}

DWORD TvapiSessionSock::ReturnResponse() {
  if (response.DataSize > sizeof data) {
    // A handler never answers more than the buffer; send an error instead.
    response.Error = common::tverr::kParameter;
    response.DataSize = 0;
  }
  if (response.DataSize == 0) return ReturnResponseHeader();
  // The header and its data leave in one send: one segment and one wake of
  // the client instead of two. What the socket did not take at once is
  // sent after it as it can be.
  response.SecurityWord = rights;
  iovec parts[2] = {{&response, sizeof response}, {data, response.DataSize}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    state = kSessionUnused;
    return platform::WsaFromErrno(errno);
  }
  if (sent < sizeof response) {
    DWORD e = Send(reinterpret_cast<const char*>(&response) + sent, sizeof response - sent);
    if (e != 0) return e;
    sent = sizeof response;
  }
  const std::size_t data_sent = sent - sizeof response;
  if (data_sent >= response.DataSize) return 0;
  return Send(data + data_sent, response.DataSize - data_sent);
}

}  // namespace opsvc::api
