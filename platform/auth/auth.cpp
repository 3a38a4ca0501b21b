/*
 * Lets the two ends of a connection prove to each other which user runs them. Over the network the
 * server opens with a random nonce, the client answers with a MUNGE credential bound to that
 * nonce, its own nonce, the purpose and the server's address, and the server returns the same
 * binding in a credential of its own. On a local socket the kernel's peer credentials replace the
 * exchange. One Deadline spans the steps of a network handshake, so a slow step shortens the time
 * left for the next. Failures come back as an AuthResult with an error code, a reason and a detail
 * text.
 */
#include "platform/auth/auth.h"

#include <fcntl.h>
#include <munge.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>  // steady_clock (<chrono> itself does not build with CP932 literals)
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/machine.h"
#include "platform/error/error.h"

namespace platform {

namespace {

// An empty detail is replaced by the standard text of the failure, so a failed result has
// something to log.
AuthResult Fail(DWORD error, AuthFailure failure, std::string detail = {}) {
  AuthResult r;
  r.error = error;
  r.failure = failure;
  r.detail = detail.empty() ? AuthFailureText(failure) : std::move(detail);
  return r;
}

// Sorts a socket error into a reason: a timeout, a connection ended by the other side, or anything
// else as kIo. AuthConnect depends on kTruncated here to recognise a server that hung up on its
// credential.
AuthResult FromSocketError(DWORD e, const char* what) {
  std::string detail = std::string(what) + ": Windows Sockets error " + std::to_string(e);
  if (e == WSAETIMEDOUT) return Fail(e, AuthFailure::kTimeout, detail);
  if (e == WSAEDISCON) return Fail(e, AuthFailure::kTruncated, detail);
  return Fail(e, AuthFailure::kIo, detail);
}

// A MUNGE context that talks to TAVO_MUNGE_SOCKET when that is set (tests
// that need a second daemon with another key), else to the default socket.
class MungeContext {
 public:
  // Creation can fail and leave ctx_ null, so callers test get() before they use it. An empty
  // TAVO_MUNGE_SOCKET counts as not set.
  MungeContext() : ctx_(munge_ctx_create()) {
    const char* socket = std::getenv("TAVO_MUNGE_SOCKET");
    if (ctx_ != nullptr && socket != nullptr && socket[0] != '\0') {
      munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, socket);
    }
  }
  ~MungeContext() {
    if (ctx_ != nullptr) munge_ctx_destroy(ctx_);
  }
  // The destructor frees the context, so a copy would free it twice.
  MungeContext(const MungeContext&) = delete;
  MungeContext& operator=(const MungeContext&) = delete;
  munge_ctx_t get() const { return ctx_; }
  // The context's own text is preferred because it can say more about the last call; without one,
  // the general text of the code is used.
  std::string Error(munge_err_t e) const {
    const char* text = ctx_ != nullptr ? munge_ctx_strerror(ctx_) : nullptr;
    return text != nullptr ? text : munge_strerror(e);
  }

 private:
  munge_ctx_t ctx_;
};

// Writes the low byte first whatever the machine's byte order: 4096 becomes 00 10 00 00.
void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Each byte is widened before the shift; a top byte of 0x80 or more shifted by 24 as an int would
// run into the sign bit.
DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

void PutLe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}

WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

// Longest payload MakeCredential takes: its credential stays well inside
// the frame's 4096 bytes.
constexpr std::size_t kMaxPayload = 1024;

// One time limit for the several steps of a handshake.
class Deadline {
 public:
  // Counts on the steady clock, so setting the system time neither shortens nor stretches a
  // handshake.
  explicit Deadline(DWORD timeout_ms) : timeout_ms_(timeout_ms), start_(std::chrono::steady_clock::now()) {}
  // The milliseconds still to spend: of 5000 with 1200 gone, 3800. Once the limit has passed it
  // gives 0, since the unsigned difference would otherwise wrap to a very long wait. An infinite
  // limit stays infinite.
  DWORD Left() const {
    if (timeout_ms_ == kInfinite) return kInfinite;
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    return spent >= timeout_ms_ ? 0 : static_cast<DWORD>(timeout_ms_ - spent);
  }

 private:
  DWORD timeout_ms_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

const char* AuthFailureText(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::kNone: return "authenticated";
    case AuthFailure::kBadMagic: return "not a credential frame (no TVAU, TVOK or TVNC)";
    case AuthFailure::kBadLength: return "credential length outside 1 to 4096";
    case AuthFailure::kTruncated: return "connection ended inside the credential handshake";
    case AuthFailure::kTimeout: return "credential handshake not completed in time";
    case AuthFailure::kBadCredential: return "credential refused by MUNGE or holding no proof";
    case AuthFailure::kReplayed: return "credential replayed";
    case AuthFailure::kExpired: return "credential expired";
    case AuthFailure::kWrongPurpose: return "credential made for another service";
    case AuthFailure::kWrongNonce: return "credential made for another connection";
    case AuthFailure::kWrongServer: return "credential made for another server";
    case AuthFailure::kUnknownUser: return "credential's user unknown on this machine";
    case AuthFailure::kRefused: return "server refused the credential";
    case AuthFailure::kUntrustedServer: return "server not run by the service account";
    case AuthFailure::kNoDaemon: return "MUNGE daemon not reachable";
    case AuthFailure::kIo: return "socket error";
  }
  // No default in the switch, so a compiler can warn when a new failure has no text; this line
  // serves values outside the enumeration.
  return "unknown";
}

// ---- Proofs ---------------------------------------------------------------------

std::string EncodeAuthProof(const AuthBinding& b) {
  // The payload is this fixed header followed by the purpose text. Zeroed first, so that no stray
  // memory ends up in the credential.
  AuthProofHeader h{};
  std::memcpy(h.role, b.role == AuthRole::kClient ? kAuthRoleClient : kAuthRoleServer, 4);
  std::memcpy(h.server_nonce, b.server_nonce.data(), kAuthNonceSize);
  std::memcpy(h.client_nonce, b.client_nonce.data(), kAuthNonceSize);
  std::memcpy(h.server_address, &b.server_address_be, 4);
  // The port is written low byte first, while the address above is copied as it stands, in network
  // order.
  PutLe16(h.server_port_le, b.server_port);
  // The length field has 16 bits; MakeAuthProof bounds the purpose before it calls this.
  PutLe16(h.purpose_length_le, static_cast<WORD>(b.purpose.size()));
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  return out + b.purpose;
}

// The reverse of EncodeAuthProof. The binding is written only after length and role have been
// accepted, so a false result leaves it as it was.
bool DecodeAuthProof(std::string_view payload, AuthBinding* b) {
  if (payload.size() < sizeof(AuthProofHeader)) return false;
  AuthProofHeader h;
  std::memcpy(&h, payload.data(), sizeof h);
  std::size_t n = GetLe16(h.purpose_length_le);
  // The size must match exactly: bytes after the purpose make the payload invalid instead of being
  // ignored.
  if (n == 0 || n > kAuthMaxPurpose || payload.size() != sizeof h + n) return false;
  if (std::memcmp(h.role, kAuthRoleClient, 4) == 0) {
    b->role = AuthRole::kClient;
  } else if (std::memcmp(h.role, kAuthRoleServer, 4) == 0) {
    b->role = AuthRole::kServer;
  } else {
    return false;
  }
  std::memcpy(b->server_nonce.data(), h.server_nonce, kAuthNonceSize);
  std::memcpy(b->client_nonce.data(), h.client_nonce, kAuthNonceSize);
  std::memcpy(&b->server_address_be, h.server_address, 4);
  b->server_port = GetLe16(h.server_port_le);
  b->purpose.assign(payload.substr(sizeof h));
  return true;
}

// Wraps a payload of 1 to kMaxPayload bytes in a MUNGE credential, which records the uid and gid
// of this process along with it.
AuthResult MakeCredential(const std::string& payload, std::string* credential, int ttl_seconds) {
  credential->clear();
  if (payload.empty() || payload.size() > kMaxPayload) {
    return Fail(ERROR_INVALID_PARAMETER, AuthFailure::kBadCredential, "payload empty or too long");
  }
  MungeContext ctx;
  if (ctx.get() == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, AuthFailure::kNoDaemon);
  // Zero keeps MUNGE's own default lifetime.
  if (ttl_seconds != 0) munge_ctx_set(ctx.get(), MUNGE_OPT_TTL, ttl_seconds);
  char* cred = nullptr;
  munge_err_t e = munge_encode(&cred, ctx.get(), payload.data(), static_cast<int>(payload.size()));
  if (e != EMUNGE_SUCCESS) {
    // The text is taken before anything else uses the context. The credential may still be null
    // here, which free accepts.
    std::string detail = "munge_encode: " + ctx.Error(e);
    std::free(cred);
    // A daemon that cannot be reached gets its own reason, so that it is not mistaken for a
    // refused credential.
    if (e == EMUNGE_SOCKET) return Fail(ERROR_SERVICE_NOT_ACTIVE, AuthFailure::kNoDaemon, detail);
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, detail);
  }
  credential->assign(cred);
  std::free(cred);
  // The same limit ReadAuthFrame applies: a longer credential would be turned away by the other
  // end, so it fails here.
  if (credential->empty() || credential->size() > kAuthMaxCredential) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadLength, "credential too long for the frame");
  }
  return {};
}

// Checks the purpose by the limits DecodeAuthProof uses, so a proof the other side could not
// decode is never made.
AuthResult MakeAuthProof(const AuthBinding& binding, std::string* credential, int ttl_seconds) {
  credential->clear();
  if (binding.purpose.empty() || binding.purpose.size() > kAuthMaxPurpose) {
    return Fail(ERROR_INVALID_PARAMETER, AuthFailure::kWrongPurpose, "purpose empty or too long");
  }
  return MakeCredential(EncodeAuthProof(binding), credential, ttl_seconds);
}

// Has MUNGE verify a received credential and then unpacks the binding inside it. The maker is
// filled in last, so after a failure it is empty.
AuthResult OpenAuthProof(const std::string& sent, AuthBinding* binding, AuthPeer* maker) {
  *maker = AuthPeer{};
  // munge_encode writes text; a terminating NUL sent along is tolerated,
  // any other NUL makes the credential one MUNGE would read differently.
  std::string credential = sent;
  // Only one NUL is dropped: "abc" with one NUL passes as "abc", with two it is refused.
  if (!credential.empty() && credential.back() == '\0') credential.pop_back();
  if (credential.empty() || credential.find('\0') != std::string::npos) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, "credential holds a NUL byte");
  }
  MungeContext ctx;
  if (ctx.get() == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, AuthFailure::kNoDaemon);
  void* payload = nullptr;
  int payload_len = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // MUNGE can hand back a payload together with an error, such as an expired or replayed
  // credential, so it is copied and freed before the result is looked at.
  munge_err_t me = munge_decode(credential.c_str(), ctx.get(), &payload, &payload_len, &uid, &gid);
  std::string text;
  if (payload != nullptr && payload_len > 0) {
    text.assign(static_cast<const char*>(payload), static_cast<std::size_t>(payload_len));
  }
  std::free(payload);
  if (me != EMUNGE_SUCCESS) {
    std::string detail = "munge_decode: " + ctx.Error(me);
    switch (me) {
      case EMUNGE_CRED_REPLAYED: return Fail(ERROR_ACCESS_DENIED, AuthFailure::kReplayed, detail);
      case EMUNGE_CRED_EXPIRED:
      // Rewound means the credential's time lies ahead of this machine's clock. It shares
      // kExpired, so that reason can also point to clocks that disagree.
      case EMUNGE_CRED_REWOUND: return Fail(ERROR_ACCESS_DENIED, AuthFailure::kExpired, detail);
      case EMUNGE_SOCKET: return Fail(ERROR_SERVICE_NOT_ACTIVE, AuthFailure::kNoDaemon, detail);
      default: return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, detail);
    }
  }
  if (!DecodeAuthProof(text, binding)) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, "credential holds no proof of a connection");
  }
  // Identity comes from what MUNGE vouches for, not from the payload, which its maker can fill as
  // it likes.
  maker->uid = uid;
  maker->gid = gid;
  return {};
}

// ---- Frames ---------------------------------------------------------------------

AuthNonce NewAuthNonce() {
  AuthNonce n{};
  std::size_t got = 0;
  while (got < n.size()) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the nonce is full.
    ssize_t r = ::getrandom(n.data() + got, n.size() - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (errno != EINTR) {
      // The kernel's generator does not fail once seeded; a nonce that is
      // not random would be worse than none, so the process stops.
      std::abort();
    }
  }
  return n;
}

std::string BuildAuthOpening(const AuthNonce& nonce) {
  AuthOpening o{};
  std::memcpy(o.magic, kAuthOpening, 4);
  std::memcpy(o.nonce, nonce.data(), kAuthNonceSize);
  return std::string(reinterpret_cast<const char*>(&o), sizeof o);
}

// Reads the server's first message, and sets the nonce only once the magic has matched.
AuthResult ReadAuthOpening(int fd, DWORD timeout_ms, AuthNonce* nonce) {
  AuthOpening o{};
  DWORD e = RecvAll(fd, &o, sizeof o, timeout_ms);
  // Tested before FromSocketError, which would report an orderly close as kTruncated. A server
  // that closes this early has turned the caller away.
  if (e == WSAEDISCON || e == WSAECONNRESET)
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kRefused, "server closed before its nonce");
  if (e != 0) return FromSocketError(e, "waiting for the server's nonce");
  if (std::memcmp(o.magic, kAuthOpening, 4) != 0) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadMagic, "server did not open with TVNC");
  }
  std::memcpy(nonce->data(), o.nonce, kAuthNonceSize);
  return {};
}

// Magic, length and then the credential. A credential of 300 bytes gets the length bytes 2C 01 00
// 00.
std::string BuildAuthFrame(const std::string& credential, const char (&magic)[4]) {
  std::string frame(kAuthHeaderSize, '\0');
  std::memcpy(frame.data() + kAuthMagicOffset, magic, 4);
  PutLe32(reinterpret_cast<BYTE*>(frame.data() + kAuthLengthOffset), static_cast<DWORD>(credential.size()));
  frame += credential;
  return frame;
}

// Reads one frame under a single time limit: the credential gets whatever time the header left
// over.
AuthResult ReadAuthFrame(int fd, const char (&magic)[4], DWORD timeout_ms, std::string* credential) {
  Deadline deadline(timeout_ms);
  credential->clear();
  BYTE header[kAuthHeaderSize] = {};
  DWORD e = RecvAll(fd, header, sizeof header, deadline.Left());
  if (e != 0) return FromSocketError(e, "reading the credential frame header");
  if (std::memcmp(header + kAuthMagicOffset, magic, 4) != 0) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadMagic);
  }
  DWORD length = GetLe32(header + kAuthLengthOffset);
  // Checked before the buffer is sized, so a bad length cannot ask for a huge allocation.
  if (length == 0 || length > kAuthMaxCredential) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadLength,
                "credential length " + std::to_string(length) + " outside 1 to 4096");
  }
  credential->assign(length, '\0');
  e = RecvAll(fd, credential->data(), length, deadline.Left());
  if (e != 0) return FromSocketError(e, "reading the credential");
  return {};
}

// ---- The handshake ----------------------------------------------------------------

namespace {

// The checks both sides make of the other's proof: the role, the purpose,
// the nonces and the server.
AuthResult CheckBinding(const AuthBinding& got, const AuthBinding& want) {
  // The role keeps the two directions apart: without it, a client's own credential sent back to it
  // would match in every other field.
  if (got.role != want.role) {
    return Fail(
        ERROR_ACCESS_DENIED, AuthFailure::kBadCredential,
        got.role == AuthRole::kServer ? "a server's proof, not a client's" : "a client's proof, not a server's");
  }
  if (got.purpose != want.purpose) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kWrongPurpose,
                "credential made for \"" + got.purpose + "\", not for \"" + want.purpose + "\"");
  }
  // Only the client compares the client nonce, because only it knew that value beforehand; the
  // server first learns it from the proof.
  if (got.server_nonce != want.server_nonce ||
      (want.role == AuthRole::kServer && got.client_nonce != want.client_nonce)) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kWrongNonce);
  }
  if (got.server_address_be != want.server_address_be || got.server_port != want.server_port) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kWrongServer,
                "credential made for " + FormatIPv4(got.server_address_be) + ":" + std::to_string(got.server_port) +
                    ", not for " + FormatIPv4(want.server_address_be) + ":" + std::to_string(want.server_port));
  }
  return {};
}

// The server's half: send a nonce, read the client's credential, check it, then answer with its
// own. The peer is written only after the answer has been sent.
AuthResult ServerSide(int fd, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer) {
  Deadline deadline(timeout_ms);
  AuthBinding want;
  want.role = AuthRole::kClient;
  want.purpose = purpose;
  // The server as the client reached it: the local end of this connection.
  DWORD e = LocalAddress(fd, &want.server_address_be, &want.server_port);
  if (e != 0) return FromSocketError(e, "reading the connection's local address");
  // A new nonce for each connection is what ties the client's credential to this one.
  want.server_nonce = NewAuthNonce();
  std::string opening = BuildAuthOpening(want.server_nonce);
  e = SendAll(fd, opening.data(), opening.size(), deadline.Left());
  if (e != 0) return FromSocketError(e, "sending the nonce");

  std::string credential;
  AuthResult r = ReadAuthFrame(fd, kAuthMagic, deadline.Left(), &credential);
  if (!r.ok()) return r;
  AuthBinding got;
  AuthPeer maker;
  r = OpenAuthProof(credential, &got, &maker);
  if (!r.ok()) return r;
  // Taken from the proof itself, so this field says nothing about the client here; the answer
  // below carries it back.
  want.client_nonce = got.client_nonce;
  r = CheckBinding(got, want);
  if (!r.ok()) return r;
  maker.user = UserNameOf(maker.uid);
  // MUNGE reports a bare uid. One without an account here is refused, since callers are to get a
  // user name.
  if (maker.user.empty()) {
    return Fail(ERROR_NO_SUCH_USER, AuthFailure::kUnknownUser,
                "uid " + std::to_string(maker.uid) + " has no name on this machine");
  }

  // The checked binding goes back with only the role changed. The client finds its own nonce in it
  // and so knows that the answer belongs to this connection.
  AuthBinding answer = got;
  answer.role = AuthRole::kServer;
  std::string own;
  r = MakeAuthProof(answer, &own);
  if (!r.ok()) return r;
  std::string frame = BuildAuthFrame(own, kAuthAccepted);
  e = SendAll(fd, frame.data(), frame.size(), deadline.Left());
  if (e != 0) return FromSocketError(e, "sending TVOK");
  *peer = std::move(maker);
  return {};
}

}  // namespace

namespace {
// SO_PEERCRED gives the process, user and group the kernel recorded for the other end when the
// connection was set up, not as they may be now. The result in failed is set only on a false
// return.
bool ReadPeerCredentials(int fd, ucred* cred, AuthResult* failed) {
  socklen_t len = sizeof *cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0) {
    *failed = FromSocketError(WsaFromErrno(errno), "reading the local caller's credentials");
    return false;
  }
  return true;
}

// The other end of a local connection as the kernel knows it, from
// credentials already read.
AuthResult LocalPeerOf(const ucred& cred, AuthPeer* peer) {
  // Set before the name lookup, so they are filled even when the result is kUnknownUser;
  // AuthConnect makes use of that.
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->user = UserNameOf(cred.uid);
  if (peer->user.empty()) {
    return Fail(ERROR_NO_SUCH_USER, AuthFailure::kUnknownUser,
                "uid " + std::to_string(cred.uid) + " has no name on this machine");
  }
  return {};
}

AuthResult LocalPeer(int fd, AuthPeer* peer) {
  ucred cred{};
  AuthResult failed;
  if (!ReadPeerCredentials(fd, &cred, &failed)) return failed;
  return LocalPeerOf(cred, peer);
}
}  // namespace

// For callers that know which listener took the connection. A local one is settled by the kernel's
// credentials alone; everything else goes to the general overload.
AuthResult AuthAcceptOn(int fd, AcceptedFrom from, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer) {
  if (from != AcceptedFrom::kLocalSocket) return AuthAcceptOn(fd, purpose, timeout_ms, peer);
  *peer = AuthPeer{};
  // The kernel gives a local caller's credentials with its process; a
  // socket without a peer process (TCP gives none) is asked what it is.
  ucred cred{};
  AuthResult r;
  if (!ReadPeerCredentials(fd, &cred, &r)) return r;
  // Process id 0 means there is no peer process to name, so the socket's type decides the way
  // instead.
  if (cred.pid == 0) return AuthAcceptOn(fd, purpose, timeout_ms, peer);
  r = LocalPeerOf(cred, peer);
  // LocalPeerOf may have filled in the uid before it failed; a failed call must not leave half an
  // identity.
  if (!r.ok()) *peer = AuthPeer{};
  return r;
}

// Leaves the socket open whatever the outcome; closing it after a failure is up to the caller.
AuthResult AuthAcceptOn(int fd, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer) {
  *peer = AuthPeer{};
  // A caller at the listener's local socket is known by its credentials,
  // which no one can forge: no exchange, the protocol begins at once.
  AuthResult r = IsLocalStream(fd) ? LocalPeer(fd, peer) : ServerSide(fd, purpose, timeout_ms, peer);
  if (!r.ok()) *peer = AuthPeer{};
  return r;
}

// The same check for a Socket object, closed on failure so that no protocol can begin on it. The
// client may see only that close, which AuthConnect reports as refused.
AuthResult AuthAccept(Socket& socket, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer) {
  AuthResult r = AuthAcceptOn(socket.fd(), purpose, timeout_ms, peer);
  if (!r.ok()) socket.Close();
  return r;
}

// The client's half, which also makes sure that the service account runs the server. The server
// argument may be null when the caller does not need the identity.
AuthResult AuthConnect(int fd, const std::string& purpose, DWORD timeout_ms, AuthPeer* server) {
  Deadline deadline(timeout_ms);
  if (server != nullptr) *server = AuthPeer{};
  if (IsLocalStream(fd)) {
    // A server at its local socket is known by its credentials as it was
    // when it began to listen, as a pipe's server is.
    AuthPeer maker;
    AuthResult r = LocalPeer(fd, &maker);
    // Here the uid decides, so an account without a name is no failure. The uid is already set and
    // the user name stays empty.
    if (r.failure == AuthFailure::kUnknownUser) r = {};
    if (!r.ok()) return r;
    if (!IsServiceAccount(maker.uid)) {
      return Fail(ERROR_ACCESS_DENIED, AuthFailure::kUntrustedServer,
                  "local server runs as uid " + std::to_string(maker.uid) + ", not as the service account");
    }
    if (server != nullptr) *server = std::move(maker);
    return {};
  }
  AuthBinding mine;
  mine.role = AuthRole::kClient;
  mine.purpose = purpose;
  mine.client_nonce = NewAuthNonce();
  // The server as this client reached it: the far end of the connection.
  DWORD e = PeerAddress(fd, &mine.server_address_be, &mine.server_port);
  if (e != 0) return FromSocketError(e, "reading the connection's peer address");
  // The server speaks first: its nonce has to be in the binding before the proof is made.
  AuthResult r = ReadAuthOpening(fd, deadline.Left(), &mine.server_nonce);
  if (!r.ok()) return r;
  std::string credential;
  r = MakeAuthProof(mine, &credential);
  if (!r.ok()) return r;
  std::string frame = BuildAuthFrame(credential);
  e = SendAll(fd, frame.data(), frame.size(), deadline.Left());
  if (e != 0) return FromSocketError(e, "sending the credential frame");

  std::string answer;
  r = ReadAuthFrame(fd, kAuthAccepted, deadline.Left(), &answer);
  // The server sends no refusal message, it just ends the connection. An end or a reset while the
  // client waits for the answer therefore counts as a refusal.
  if (r.failure == AuthFailure::kTruncated || r.error == WSAECONNRESET) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kRefused);
  }
  if (r.failure == AuthFailure::kBadMagic) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kRefused, "server answered without TVOK");
  }
  if (!r.ok()) return r;
  AuthBinding got;
  AuthPeer maker;
  r = OpenAuthProof(answer, &got, &maker);
  if (!r.ok()) return r;
  // By now mine holds both nonces, so the answer must repeat this connection's values in full,
  // under the server's role.
  AuthBinding want = mine;
  want.role = AuthRole::kServer;
  r = CheckBinding(got, want);
  if (!r.ok()) return r;
  // A valid credential shows only who made it, and other users of the MUNGE domain can make one
  // too. The uid settles whether it came from the service.
  if (!IsServiceAccount(maker.uid)) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kUntrustedServer,
                "server's proof made by uid " + std::to_string(maker.uid) + ", not by the service account");
  }
  if (server != nullptr) {
    // Looked up for the caller's information; unlike on the server's side, an empty name is not an
    // error.
    maker.user = UserNameOf(maker.uid);
    *server = std::move(maker);
  }
  return {};
}

}  // namespace platform
