/*
 * Runs the client end of the API protocol over one TCP connection at a time. A request is prepared
 * in the shared request header and data buffer, sent as header then data, and its answer is read
 * back into response and that same buffer, so each answer overwrites the request data. Open wraps
 * a LOGON around the caller's prepared request, and Transaction builds on it or, for TUNNELING, on
 * the bare Connect. Receives pass through a read-ahead buffer that belongs to the current
 * connection and is emptied with it.
 */
#include "services/tvopsvc/api/client.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;

namespace {

template <std::size_t N>
void SetCut(char (&field)[N], const std::string& text) {
  // At most N - 1 bytes are kept, for example 15 in the 16-byte server_name, which leaves the last
  // byte for the terminator.
  common::SetFieldText(field, platform::CutToBytes(text, N - 1));
}

}  // namespace

TvapiClient::TvapiClient(ClientSettings settings) : settings_(std::move(settings)) {}

TvapiClient::~TvapiClient() { Close(); }

// The connection, the identity and the session values stay as they are.
void TvapiClient::Clear() {
  std::memset(data, 0, sizeof data);
  std::memset(&request, 0, sizeof request);
  std::memset(&response, 0, sizeof response);
}

void TvapiClient::SetIdentity(const std::string& server, const std::string& user, const std::string& workstation,
                              const std::string& program, const std::string& version) {
  SetCut(server_name, server);
  SetCut(user_name, user);
  SetCut(workstation_name, workstation);
  SetCut(program_name, program);
  SetCut(program_version, version);
}

bool TvapiClient::SetRequest(DWORD id, const void* body, DWORD size) {
  if (size > sizeof data) return false;
  request = common::TVAPI_REQUEST_HEADER{id, 0, size, common::kTvapiModeApi};
  // The body may lie inside data, hence memmove; a body that is data itself is already in place.
  if (size != 0 && body != data) std::memmove(data, body, size);
  return true;
}

DWORD TvapiClient::Connect(const std::string& target) {
  Close();
  WORD port =
      settings_.port != 0 ? settings_.port : platform::ServicePort(platform::kTavoService, platform::kTavoFallbackPort);
  platform::ConnectOptions o;
  o.retry = settings_.retry;
  o.local_first = true;
  platform::Socket s;
  DWORD e = platform::ConnectTcp(target, port, o, &s);
  if (e != 0) return e;
  platform::AuthResult a = platform::AuthConnect(s.fd(), platform::kTavoService, settings_.auth_timeout_ms);
  if (!a.ok()) return a.error;
  // The member takes the socket only after authentication succeeded, so connected() stays false
  // after either failure above.
  socket_ = std::move(s);
  return 0;
}

void TvapiClient::Close() {
  socket_.Close();
  // Unread bytes belong to the closed stream; kept, they would be taken for the start of the next
  // connection's first answer.
  ahead_at_ = ahead_end_ = 0;
}

DWORD TvapiClient::Send(const void* p, std::size_t n) {
  if (!socket_.valid()) return common::tverr::kCommunication;
  // One send gets the time that all receive tries together would have: 5000 ms with an error_retry
  // of 2 makes 15000 ms.
  DWORD e = platform::SendAll(socket_.fd(), p, n, settings_.recv_time_limit_ms * (settings_.retry.error_retry + 1));
  return e == 0 ? 0 : common::tverr::kCommunication;
}

// Each try waits RecvTimeLimit; a time-out is tried again ErrorRetry
// times, so a server that is still working (a long WAITJOB) is waited for.
std::size_t TvapiClient::TakeAhead(unsigned char* p, std::size_t n) {
  // With 10 bytes held, a read of 4 takes 4 and leaves 6; a read of 16 takes the 10 and the caller
  // fetches the rest.
  const std::size_t k = std::min(n, ahead_end_ - ahead_at_);
  if (k != 0) std::memcpy(p, ahead_.get() + ahead_at_, k);
  ahead_at_ += k;
  return k;
}

bool TvapiClient::ReadAhead() {
  if (!ahead_) ahead_ = std::make_unique<unsigned char[]>(kAheadSize);
  std::size_t n = 0;
  // Nothing there yet, or an end or error the waiting receive then reports.
  if (platform::RecvSome(socket_.fd(), ahead_.get(), kAheadSize, 0, &n) != 0 || n == 0) return false;
  // The new bytes overwrite the buffer from its start, so this may run only once TakeAhead has
  // drained it. Recv ensures that: it comes here only when TakeAhead gave less than was asked.
  ahead_at_ = 0;
  ahead_end_ = n;
  return true;
}

DWORD TvapiClient::Recv(void* p, std::size_t n) {
  if (!socket_.valid()) return common::tverr::kCommunication;
  auto* at = static_cast<unsigned char*>(p);
  std::size_t done = TakeAhead(at, n);
  // A short read takes, without waiting, whatever the connection holds
  // already: a long answer's small entries come many to a segment, and a
  // receive for each of their fields would cost more than the entries.
  if (done < n && n - done < kAheadSize && ReadAhead()) done += TakeAhead(at + done, n - done);
  if (done == n) return 0;
  for (DWORD tries = 0;; ++tries) {
    std::size_t got = 0;
    DWORD e = platform::RecvAll(socket_.fd(), at + done, n - done, settings_.recv_time_limit_ms, &got);
    // Bytes that arrived before a time-out count, so the next try continues behind them.
    done += got;
    if (e == 0) return 0;
    // Only time-outs are tried again; an error_retry of 2 allows three waits in all.
    if (e != platform::WSAETIMEDOUT || tries >= settings_.retry.error_retry) return common::tverr::kCommunication;
  }
}

DWORD TvapiClient::SendRequest() {
  // request is a public field and may have been filled without SetRequest, so the size is checked
  // again before data is read.
  if (request.DataSize > sizeof data) return common::tverr::kCommunication;
  DWORD e = Send(&request, sizeof request);
  if (e == 0 && request.DataSize != 0) e = Send(data, request.DataSize);
  return e;
}

DWORD TvapiClient::RecvResponseHeader() {
  // After a failed receive no field of the previous answer is left to be mistaken for this one's.
  std::memset(&response, 0, sizeof response);
  return Recv(&response, sizeof response);
}

DWORD TvapiClient::RecvResponseData(DWORD size) {
  // An error answer without data also returns 0 here; callers must still look at response.Error.
  if (size == 0 && response.DataSize == 0) return 0;
  DWORD n = size != 0 ? size : response.DataSize;
  if (n > sizeof data) {
    // The buffer cannot take it and the rest of the stream is unusable.
    Close();
    return common::tverr::kCommunication;
  }
  if (response.Error != 0) {
    // An error that carries data: the data is read all the same, so that
    // the connection stays in step for the next request.
    if (size == 0 && Recv(data, n) != 0) return common::tverr::kCommunication;
    return response.Error;
  }
  return Recv(data, n);
}

DWORD TvapiClient::SetRecvTimeout() {
  DWORD e = RecvResponseHeader();
  if (e != 0) return e;
  return RecvResponseData(0);
}

DWORD TvapiClient::Open(const std::string& target) {
  DWORD e = Connect(target);
  if (e != 0) return e;
  // The caller's prepared request survives the logon.
  common::TVAPI_REQUEST_HEADER kept = request;
  // SetRequest below overwrites both the header and the buffer. The size is capped because request
  // can be set directly.
  std::string kept_data(reinterpret_cast<const char*>(data), std::min<std::size_t>(kept.DataSize, sizeof data));
  common::TvapiLogonRequest logon{};
  std::memcpy(logon.Server, server_name, sizeof logon.Server);
  std::memcpy(logon.User, user_name, sizeof logon.User);
  std::memcpy(logon.Computer, workstation_name, sizeof logon.Computer);
  std::memcpy(logon.Program, program_name, sizeof logon.Program);
  std::memcpy(logon.Version, program_version, sizeof logon.Version);
  logon.TimeoutFlag = 0;
  SetRequest(tvapi::LOGON, &logon, sizeof logon);
  DWORD r = SendRequest();
  if (r == 0) r = SetRecvTimeout();
  // Only this program name, in any letter case, has the id of the answer checked.
  if (r == 0 && ::strcasecmp(std::string(common::FieldText(program_name)).c_str(), "TavoWatch") == 0 &&
      response.ResponseId != (tvapi::LOGON | common::kTvapiResponseBit))
    r = kLogonWrongResponse;
  // A refusal without data came through as 0 and is picked up here.
  if (r == 0) r = response.Error;
  if (r == 0 && response.DataSize >= sizeof(common::TvapiLogonReply)) {
    common::TvapiLogonReply reply;
    std::memcpy(&reply, data, sizeof reply);
    session_id = reply.SessionId;
    rights = reply.SecurityWord;
  }
  if (r != 0) Close();
  // The request is restored on failure too, while response keeps what the LOGON left in it.
  request = kept;
  std::memcpy(data, kept_data.data(), kept_data.size());
  return r;
}

// Replaces any prepared request and its data. The outcome of the LOGOFF is ignored, since the
// connection is closed either way.
void TvapiClient::Logoff() {
  if (connected()) {
    DWORD id = session_id;
    SetRequest(tvapi::LOGOFF, &id, 4);
    if (SendRequest() == 0) SetRecvTimeout();
  }
  Close();
}

DWORD TvapiClient::Transaction(const std::string* target) {
  if (target != nullptr) {
    if (request.RequestId == tvapi::TUNNELING) {
      std::function<void()> retake;
      if (settings_.release_during_connect) retake = settings_.release_during_connect();
      DWORD e = Connect(*target);
      // Runs before the error check, so the lock is held again on both paths; the exchange itself
      // then runs under it.
      if (retake) retake();
      if (e != 0) return e;
    } else {
      DWORD e = Open(*target);
      if (e != 0) return e;
    }
  }
  DWORD e = SendRequest();
  if (e == 0) e = SetRecvTimeout();
  if (e != 0) {
    if (target != nullptr) Close();
    // An error answer that carried data arrives here as its own code: the caller gets
    // kCommunication and finds the server's code in response.Error. Without data, the code is
    // returned directly at the end.
    response.Error = e;
    return common::tverr::kCommunication;
  }
  if (target != nullptr) Close();
  return response.Error;
}

DWORD TvapiClient::SendTunneling(const std::string& target, DWORD code, const void* payload, DWORD size) {
  if (size > sizeof data - 4) return common::tverr::kParameter;
  // The payload moves before the code is written, because it may itself start in data, where the
  // code would overwrite its first 4 bytes.
  std::memmove(data + 4, payload, size);
  std::memcpy(data, &code, 4);
  request = common::TVAPI_REQUEST_HEADER{tvapi::TUNNELING, 0, size + 4, common::kTvapiModeApi};
  // If the connect fails no answer is read, and an earlier answer's size would otherwise remain.
  response.DataSize = 0;
  return Transaction(&target);
}

}  // namespace opsvc::api
