// Sessions of the client library: the process-wide list of open sessions
// under one lock, the TCP connect with its retries and the credential handshake,
// send and receive, and the framing of one request and its response.
#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/TAVO/internal.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace tavo {

namespace {

// Size of a session's receive buffer.
constexpr std::size_t kInboxSize = 4096;

// Purpose of the credential frame on the API port.
constexpr char kAuthPurpose[] = "tavo";
constexpr DWORD kAuthTimeoutMs = 30000;
// Limit for one attempt, not for the whole connect: ConnectWithRetries may spend it several times,
// with pauses between.
constexpr DWORD kConnectTryTimeoutMs = 30000;

// Guards the list, the use counts and the logon fields of sessions. It is not held during a
// connect, so a slow server does not block other threads.
std::mutex g_list_lock;
// The pointers do not own: a session is put in by EnterSession, then taken out and deleted by the
// last LeaveSession.
std::list<Session*> g_sessions;  // in the order they were opened

std::string Field(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Builds a session without connecting it. Null and empty arguments count as not given and leave
// the value that is already there.
std::unique_ptr<Session> NewSession(const char* server, const char* user, const char* program, const char* version,
                                    const char* address) {
  auto s = std::make_unique<Session>();
  std::string given_user = Field(user);
  if (!given_user.empty()) s->user = PermittedUserName(given_user);
  FillClientIdentity(&s->user, &s->own_server, &s->computer);
  s->target = Field(server);
  // Without a server name the client's own server is the target, which is why the lookups for an
  // empty name compare target with own_server.
  if (s->target.empty()) s->target = s->own_server;
  // In this mode the target also stands in as own server, so the sub-header carries its name and a
  // later call without a name finds this session.
  if (SuperMode()) s->own_server = s->target;
  if (program != nullptr && *program) s->program = program;
  if (version != nullptr && *version) s->version = version;
  if (address != nullptr && *address) s->address = address;
  // The lookups compare this id, so a session is reused only by the thread that opened it.
  s->thread = CallerThreadId();
  return s;
}

WORD ApiPort() {
  // A port in TAVO.INI wins over the services database, so that several
  // installations (and tests) can share one host.
  DWORD port = IniInt(SuiteIniPath(), "TAVOSocket", "Port", 0);
  // Values outside 1 to 65535 are ignored: both a missing entry (0) and 70000 fall through to the
  // services lookup.
  if (port > 0 && port < 65536) return static_cast<WORD>(port);
  return platform::ServicePort(common::kServiceApi, common::kServiceApiPort);
}

}  // namespace

// Returns a connected session that the caller must give back with LeaveSession, or null on
// failure. A reused session goes up one in its use count; a new one starts at 1.
Session* EnterSession(const char* server, const char* user, const char* program, const char* version,
                      const char* address, DWORD* session_id) {
  std::string name = Field(server);
  pid_t me = CallerThreadId();
  // A null pointer or kReuseSession allows sharing; any other value forces a connection of its
  // own.
  if (session_id == nullptr || *session_id == kReuseSession) {
    std::lock_guard<std::mutex> lock(g_list_lock);
    for (Session* s : g_sessions) {
      // A broken session may have unread or lost bytes in its stream, so it is passed over and a
      // new one is opened.
      if (s->thread != me || s->broken) continue;
      // With a server name, target, user and address must all match, ignoring case; without one, a
      // session to the own server will do.
      bool match = !name.empty()
                       ? platform::EqualsNoCase(s->target, name) && platform::EqualsNoCase(s->user, Field(user)) &&
                             platform::EqualsNoCase(s->address, Field(address))
                       : platform::EqualsNoCase(s->target, s->own_server);
      if (match) {
        ++s->use_count;
        if (session_id != nullptr) *session_id = s->session_id;
        return s;
      }
    }
  }
  // The lock is free from here until the session is listed. No other thread can add a match
  // meanwhile, since the search accepts sessions of the calling thread alone.
  std::unique_ptr<Session> s = NewSession(server, user, program, version, address);
  if (s->target.empty()) {
    DebugLog("no server name for the session");
    return nullptr;
  }
  DWORD e = Connect(*s);
  if (e != 0) {
    DebugLog("connect to %s failed (%u)", s->target.c_str(), e);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_list_lock);
  s->use_count = 1;
  // The listed flag, together with a nonzero session id, later tells FinishReply that the
  // connection is worth keeping in step.
  s->listed = true;
  g_sessions.push_back(s.get());
  if (session_id != nullptr) *session_id = s->session_id;
  // Ownership leaves the unique_ptr here; the earlier returns let it destroy the session.
  return s.release();
}

void LeaveSession(Session* session) {
  if (session == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    // Nested uses share one connection: after two EnterSession calls the first leave takes the
    // count from 2 to 1 and returns, the second closes.
    if (--session->use_count > 0) return;
    // Taken out under the same lock as the count, so no lookup can find the session while it is
    // being closed and deleted.
    g_sessions.remove(session);
  }
  // A request without data and without an answer still reaches the server.
  if (!session->broken && session->holds_request) FlushHeld(*session);
  session->sock.Close();
  delete session;
}

// The session is not put in the list, so no lookup can share it and the caller owns it outright.
// Unlike EnterSession it returns the connect error, and out is set on success alone.
DWORD OpenPrivateSession(const char* server, std::unique_ptr<Session>* out) {
  std::unique_ptr<Session> s = NewSession(server, nullptr, nullptr, nullptr, nullptr);
  if (s->target.empty()) return platform::WSAHOST_NOT_FOUND;
  DWORD e = Connect(*s);
  if (e != 0) {
    DebugLog("connect to %s failed (%u)", s->target.c_str(), e);
    return e;
  }
  *out = std::move(s);
  return 0;
}

// Finds a listed session by its id without raising the use count, so the pointer is good only
// while someone else still holds a use.
Session* FindLogonSession(const char* server, const char* user, const char* address, DWORD session_id) {
  std::string name = Field(server);
  pid_t me = CallerThreadId();
  std::lock_guard<std::mutex> lock(g_list_lock);
  for (Session* s : g_sessions) {
    if (s->thread != me || s->session_id != session_id) continue;
    // The id must fit in any case; a null or empty user or address here matches every session,
    // while EnterSession compares them strictly.
    bool match = !name.empty()
                     ? platform::EqualsNoCase(s->target, name) &&
                           (user == nullptr || !*user || platform::EqualsNoCase(s->user, PermittedUserName(user))) &&
                           (address == nullptr || !*address || platform::EqualsNoCase(s->address, address))
                     : platform::EqualsNoCase(s->target, s->own_server);
    if (match) return s;
  }
  return nullptr;
}

// The lookups compare user and address, so a change here also decides which later calls will find
// this session.
void SetSessionLogonFields(Session* s, const char* user, const char* program, const char* version,
                           const char* address) {
  std::lock_guard<std::mutex> lock(g_list_lock);
  if (user != nullptr && *user) s->user = PermittedUserName(user);
  if (program != nullptr && *program) s->program = program;
  if (version != nullptr && *version) s->version = version;
  if (address != nullptr && *address) s->address = address;
}

void SetSessionUserAndComputer(Session* s, std::string_view user, std::string_view computer) {
  std::lock_guard<std::mutex> lock(g_list_lock);
  if (!user.empty()) s->user = PermittedUserName(user);
  if (!computer.empty()) s->computer = std::string(computer);
}

// Both values change how later calls behave: a nonzero security word makes SendRequestHeader leave
// out the sub-header, and a nonzero id lets FinishReply keep a listed connection.
void SetSessionLogon(Session* s, DWORD session_id, DWORD security) {
  std::lock_guard<std::mutex> lock(g_list_lock);
  s->session_id = session_id;
  s->security = security;
}

// ---- Connect ------------------------------------------------------------------

DWORD ConnectWithRetries(const platform::RetrySettings& retry, const std::function<DWORD()>& try_connect,
                         const std::function<void(DWORD ms)>& pause, DWORD* tries) {
  // The two kinds of failure have separate budgets, so there are at most 1 + use_retry +
  // error_retry attempts. With error_retry 2, errors of that kind allow three attempts and two
  // pauses; the third failure is returned.
  DWORD errors = 0, uses = 0, count = 0;
  for (;;) {
    ++count;
    // Set before the attempt, so the count is right on every way out.
    if (tries != nullptr) *tries = count;
    DWORD e = try_connect();
    if (e == 0) return 0;
    platform::RetryClass c =
        platform::ClassifySocketError(platform::RetryRule::kClientLibrary, platform::SocketOp::kConnect, e);
    // The classifier can count a nonzero code as success, and the loop then ends as if connected.
    if (c == platform::RetryClass::kSuccess) return 0;
    if (c == platform::RetryClass::kUseRetry) {
      if (++uses > retry.use_retry) return e;
      pause(retry.use_interval_ms);
    } else if (c == platform::RetryClass::kErrorRetry) {
      if (++errors > retry.error_retry) return e;
      pause(retry.error_interval_ms);
    } else {
      return e;
    }
  }
}

DWORD Connect(Session& s) {
  // Port 0 means not resolved yet. The port is set after the address, so a failed lookup is tried
  // again, while a later connect of the same session reuses both.
  if (s.port == 0) {
    DWORD e = platform::ResolveIPv4(s.target, &s.address_be);
    if (e != 0) return e;
    s.port = ApiPort();
  }
  platform::ConnectOptions options;
  options.rule = platform::RetryRule::kClientLibrary;
  options.retry = platform::RetrySettings{0, 0, 0, 0};  // the loop below retries
  options.timeout_ms = kConnectTryTimeoutMs;
  options.local_first = true;
  const std::uint32_t address = s.address_be;
  const WORD port = s.port;
  DWORD e = ConnectWithRetries(
      Settings().retry,
      [&]() -> DWORD {
        DWORD r = platform::ConnectTcp(address, port, options, &s.sock);
        if (r != 0) {
          DebugLog("connect to %s:%u failed (%u)", platform::FormatIPv4(address).c_str(), port, r);
        }
        return r;
      },
      [](DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
  if (e != 0) {
    // Drops whatever the last attempt left in the socket, so the validity checks in send and
    // receive refuse the session.
    s.sock.Reset();
    return e;
  }
  // Both ends prove themselves before anything of a request leaves: a
  // server that cannot is a connection that failed.
  platform::AuthResult auth = platform::AuthConnect(s.sock.fd(), kAuthPurpose, kAuthTimeoutMs);
  if (!auth.ok()) {
    DebugLog("credential handshake with %s failed: %s", s.target.c_str(), auth.detail.c_str());
    s.sock.Reset();
    // A handshake timeout is reported as a connect timeout, any other failure as a refused
    // connection; the detail goes to the debug log alone.
    return auth.error == platform::WSAETIMEDOUT ? 10060 : platform::WSAECONNREFUSED;
  }
  // Bytes held or buffered for an earlier connection do not belong in the new stream, so both
  // buffers start empty.
  s.held.clear();
  s.holds_request = false;
  s.inbox_begin = s.inbox_end = 0;
  return 0;
}

// ---- Send and receive ---------------------------------------------------------

namespace {
// Sends what is held, then data, in one write.
DWORD SendWithHeld(Session& s, const void* data, std::size_t size) {
  if (!s.sock.valid() || s.broken) return 0x60000002;
  DWORD e = 0;
  if (s.held.empty()) {
    e = platform::SendAll(s.sock.fd(), data, size);
  } else {
    // Joining the queued header and the data lets them leave in one write; with nothing held, the
    // caller's buffer is sent without a copy.
    s.held.append(static_cast<const char*>(data), size);
    e = platform::SendAll(s.sock.fd(), s.held.data(), s.held.size());
    s.held.clear();
    s.holds_request = false;
  }
  // After a failed send it is unknown how much the server got, so the stream cannot be continued.
  if (e != 0) {
    s.broken = true;
    return 0x60000002;
  }
  return 0;
}

}  // namespace

DWORD FlushHeld(Session& s) {
  if (s.held.empty()) return 0;
  return SendWithHeld(s, nullptr, 0);
}

// An empty send returns without flushing, so the header of a request without data stays held until
// Receive or LeaveSession pushes it out.
DWORD SendData(Session& s, const void* data, std::size_t size) {
  if (!s.sock.valid() || s.broken) return 0x60000002;
  if (size == 0) return 0;
  return SendWithHeld(s, data, size);
}

namespace {
// Builds the header in a buffer with room for both parts and appends it to held. Nothing reaches
// the network here, so success does not mean the server has seen the request.
DWORD SendHeader(Session& s, DWORD id, DWORD data_size, DWORD mode, bool sub) {
  common::TVAPI_REQUEST_HEADER h = common::MakeTvapiRequestHeader(id, data_size, mode, sub);
  unsigned char buf[common::kTvapiRequestHeaderSize + common::kTvapiSubHeaderSize] = {};
  std::memcpy(buf, &h, sizeof h);
  std::size_t n = sizeof h;
  if (sub) {
    common::TVAPI_SUB_HEADER sh{};
    // CopyCut is given the field size, so a longer name is cut to fit the fixed layout.
    platform::CopyCut(sh.ServerName, sizeof sh.ServerName, s.own_server);
    platform::CopyCut(sh.UserName, sizeof sh.UserName, s.user);
    std::memcpy(buf + n, &sh, sizeof sh);
    n += sizeof sh;
  }
  TraceLine("request %s id=%#x sub=%u size=%u mode=%u", common::TvapiRequestNameOf(id), id, h.SubHeaderSize, data_size,
            mode);
  if (!s.sock.valid() || s.broken) return 0x60000002;
  s.held.append(reinterpret_cast<const char*>(buf), n);
  s.holds_request = true;
  return 0;
}
}  // namespace

DWORD SendRequestHeader(Session& s, DWORD id, DWORD data_size, DWORD mode) {
  // While the security word is 0 the server is told own server and user in a sub-header with each
  // request; once it is set, the plain header goes alone.
  return SendHeader(s, id, data_size, mode, s.security == 0);
}

DWORD SendBareHeader(Session& s, DWORD id, DWORD data_size, DWORD mode) {
  return SendHeader(s, id, data_size, mode, false);
}

// Fills exactly size bytes or returns a platform error; ReceiveData turns that into the library's
// code and marks the session broken.
DWORD Receive(Session& s, void* data, std::size_t size) {
  if (!s.sock.valid()) return platform::WSAENOTCONN;
  // The request may still be held here; waiting without sending it would mean waiting for an
  // answer to a question not asked.
  if (!s.held.empty() && FlushHeld(s) != 0) return platform::WSAECONNRESET;
  DWORD seconds = IniInt(InstallFolder().empty() ? std::string() : SuiteIniPath(), "TAVOSocket", "RecvTimeout", 0);
  // Zero means wait without limit. Values above 2000000 seconds are capped at 2000000000 ms,
  // because the multiplication could overflow 32 bits. The limit applies to each receive, not to
  // the whole message.
  DWORD timeout = seconds == 0 ? platform::kInfinite : (seconds > 2000000 ? 2000000000u : seconds * 1000u);
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    // Bytes left from an earlier receive come first in the stream, so they are used up before the
    // socket is read again.
    if (s.inbox_begin < s.inbox_end) {
      std::size_t n = std::min(size - got, s.inbox_end - s.inbox_begin);
      std::memcpy(p + got, s.inbox.data() + s.inbox_begin, n);
      s.inbox_begin += n;
      got += n;
      continue;
    }
    s.inbox_begin = s.inbox_end = 0;
    // A large remainder is read straight into place; a small one through
    // the inbox, which takes whatever else has already come.
    const bool direct = size - got >= kInboxSize;
    if (!direct && s.inbox.size() < kInboxSize) s.inbox.resize(kInboxSize);
    char* into = direct ? p + got : s.inbox.data();
    // With an empty inbox, a 10000-byte read goes direct. If 8000 bytes come, the remaining 2000
    // are under 4096, so the next receive fills the inbox, and what exceeds them waits for the
    // next call.
    std::size_t want = direct ? std::min<std::size_t>(size - got, 65536) : kInboxSize;
    std::size_t n = 0;
    DWORD e = platform::RecvSome(s.sock.fd(), into, want, timeout, &n);
    if (e == platform::WSAETIMEDOUT || e == platform::ERROR_WAIT_TIMEOUT) return 10060;
    if (e != 0) return e;
    if (n == 0) return platform::WSAEDISCON;  // closed before every byte came
    if (direct) {
      got += n;
    } else {
      // Progress is not counted yet; the next pass copies from the inbox and adds to got.
      s.inbox_end = n;
    }
  }
  return 0;
}

DWORD ReceiveData(Session& s, void* data, std::size_t size) {
  if (s.broken) return 0x60000002;
  DWORD e = Receive(s, data, size);
  if (e != 0) {
    DebugLog("receive from %s failed (%u)", s.target.c_str(), e);
    // Part of the message may already be consumed, even after a mere timeout, so the position in
    // the stream is lost and later calls fail at once.
    s.broken = true;
    return 0x60000002;
  }
  return 0;
}

DWORD DiscardData(Session& s, std::size_t size) {
  char buf[4096];
  while (size > 0) {
    // Reads in steps of the buffer size: 10000 bytes go as 4096, 4096 and 1808.
    std::size_t n = std::min(size, sizeof buf);
    DWORD e = ReceiveData(s, buf, n);
    if (e != 0) return e;
    size -= n;
  }
  return 0;
}

DWORD ReceiveResponseHeader(Session& s, DWORD* data_size) {
  common::TVAPI_RESPONSE_HEADER h{};
  DWORD e = ReceiveData(s, &h, sizeof h);
  if (e != 0) return e;
  TraceLine("response %s id=%#x error=%#x size=%u security=%#x", common::TvapiRequestNameOf(h.ResponseId), h.ResponseId,
            h.Error, h.DataSize, h.SecurityWord);
  // The first nonzero security word is kept and later ones are ignored; from then on requests go
  // without the sub-header.
  if (s.security == 0 && h.SecurityWord != 0) {
    std::lock_guard<std::mutex> lock(g_list_lock);
    s.security = h.SecurityWord;
  }
  if (h.Error != 0) {
    // Data announced with an error is never read: the stream cannot be
    // trusted to stay in step, so the connection is not used again.
    if (h.DataSize != 0) s.broken = true;
    // The server's own error code is returned unchanged and data_size is not written, so callers
    // must not use it after a failure.
    return h.Error;
  }
  if (data_size != nullptr) *data_size = h.DataSize;
  return 0;
}

// One full exchange up to the response header. A caller that passes reply_size takes over the duty
// to read that many bytes or call FinishReply; with null, unwanted data is dealt with here.
DWORD Request(Session& s, DWORD id, DWORD mode, const void* data, DWORD size, DWORD* reply_size) {
  DWORD e = SendRequestHeader(s, id, size, mode);
  if (e == 0) e = SendData(s, data, size);
  if (e != 0) return e;
  DWORD announced = 0;
  e = ReceiveResponseHeader(s, &announced);
  if (e != 0) return e;
  if (reply_size != nullptr) {
    *reply_size = announced;
  } else if (announced != 0) {
    FinishReply(s, announced);
  }
  return 0;
}

DWORD RequestFixedReply(Session& s, DWORD id, DWORD mode, const void* data, DWORD size, void* out, DWORD want) {
  DWORD announced = 0;
  DWORD e = Request(s, id, mode, data, size, &announced);
  if (e != 0) return e;
  // The first test also protects the unsigned subtraction in the second: 8 announced with 12
  // wanted would wrap to a huge number. With 16 announced, 12 are read and 4 discarded.
  if (announced < want || announced - want > common::kTvapiDataBufferSize) {
    DebugLog("reply of %#x announces %u bytes, expected %u", id, announced, want);
    s.broken = true;
    return 0x60000002;
  }
  e = ReceiveData(s, out, want);
  // The whole announced reply is read, so that one shorter than it said
  // is seen as the failure it is.
  if (e == 0) e = DiscardData(s, announced - want);
  return e;
}

// Settles reply bytes nobody wants. A listed, logged-on session reads them away and stays usable;
// any other is marked broken, so it is not reused.
void FinishReply(Session& s, std::size_t unread) {
  if (unread == 0) return;
  if (s.listed && s.session_id != 0) {
    // A logged-on connection serves later calls: keep it in step.
    if (DiscardData(s, unread) != 0) s.broken = true;
  } else {
    s.broken = true;  // closed when the call leaves it
  }
}

}  // namespace tavo
