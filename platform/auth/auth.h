// The authenticated start of every TCP connection of the suite: both ends
// prove who they are with MUNGE, bound to this one connection, before the
// protocol of the connection follows unchanged.
//
//   server -> client  opening: "TVNC", 32 bytes of a fresh random nonce
//   client -> server  frame:   "TVAU", u32 N (1 to 4096), N bytes of a MUNGE
//                              credential over the client's proof
//   server -> client  answer:  "TVOK", u32 N (1 to 4096), N bytes of a MUNGE
//                              credential over the server's proof
// (lengths little-endian). A proof (AuthBinding) names who makes it (the
// client or the server), the server's nonce, a nonce of the client's own,
// the server's address and port as the client connected to them, and the
// purpose of the connection (the TCP service: "tavo", "tvevrelay",
// "tvhostd", ...).
//
// The server refuses a credential MUNGE cannot decode, a replayed or an
// expired one, another purpose, another connection's nonce and a proof made
// for another server (its address and port are the local end of the
// accepted connection); it then closes without an answer. The client
// accepts the server's proof only when it was made by the service account
// (root, or the account TAVO_HOSTD_USER names) and echoes both nonces and
// the server it connected to. So a frame captured on one connection is
// worth nothing on another, a program that took a port while the service
// was down learns nothing the real service would accept, and a relay
// between a client and the real server is refused by both.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/passwd_names.h"
#include "platform/base/types.h"
#include "platform/socket/socket.h"

namespace platform {

inline constexpr char kAuthOpening[4] = {'T', 'V', 'N', 'C'};
inline constexpr char kAuthMagic[4] = {'T', 'V', 'A', 'U'};
inline constexpr char kAuthAccepted[4] = {'T', 'V', 'O', 'K'};
inline constexpr std::size_t kAuthNonceSize = 32;
inline constexpr std::size_t kAuthHeaderSize = 8;
inline constexpr std::size_t kAuthMagicOffset = 0;
inline constexpr std::size_t kAuthLengthOffset = 4;
inline constexpr std::size_t kAuthCredentialOffset = 8;
inline constexpr DWORD kAuthMaxCredential = 4096;
// Longest purpose a proof carries.
inline constexpr std::size_t kAuthMaxPurpose = 64;

using AuthNonce = std::array<BYTE, kAuthNonceSize>;

// The server's opening.
struct AuthOpening {
  char magic[4];
  BYTE nonce[kAuthNonceSize];
};
static_assert(sizeof(AuthOpening) == 36);
static_assert(offsetof(AuthOpening, nonce) == 4);

// The header of the client's frame and of the server's answer.
struct AuthFrameHeader {
  char magic[4];
  BYTE length_le[4];
};
static_assert(sizeof(AuthFrameHeader) == kAuthHeaderSize);
static_assert(offsetof(AuthFrameHeader, magic) == kAuthMagicOffset);
static_assert(offsetof(AuthFrameHeader, length_le) == kAuthLengthOffset);

// The payload of a credential (a proof), little-endian, followed by the
// purpose's bytes.
inline constexpr char kAuthRoleClient[4] = {'T', 'V', 'C', 'L'};
inline constexpr char kAuthRoleServer[4] = {'T', 'V', 'S', 'V'};
struct AuthProofHeader {
  char role[4];  // kAuthRoleClient or kAuthRoleServer
  BYTE server_nonce[kAuthNonceSize];
  BYTE client_nonce[kAuthNonceSize];
  BYTE server_address[4];  // IPv4, network order
  BYTE server_port_le[2];
  BYTE purpose_length_le[2];  // 1 to kAuthMaxPurpose
};
static_assert(sizeof(AuthProofHeader) == 76);
static_assert(offsetof(AuthProofHeader, server_nonce) == 4);
static_assert(offsetof(AuthProofHeader, client_nonce) == 36);
static_assert(offsetof(AuthProofHeader, server_address) == 68);
static_assert(offsetof(AuthProofHeader, server_port_le) == 72);
static_assert(offsetof(AuthProofHeader, purpose_length_le) == 74);

enum class AuthRole { kClient, kServer };

// What a proof binds the credential to.
struct AuthBinding {
  AuthRole role = AuthRole::kClient;
  AuthNonce server_nonce{};
  AuthNonce client_nonce{};
  std::uint32_t server_address_be = 0;
  WORD server_port = 0;
  std::string purpose;
  bool operator==(const AuthBinding&) const = default;
};

std::string EncodeAuthProof(const AuthBinding& binding);
// false for anything but a proof of the layout above.
bool DecodeAuthProof(std::string_view payload, AuthBinding* binding);

// Who made a credential, as MUNGE proves it.
struct AuthPeer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string user;  // the uid's name on this machine
};

enum class AuthFailure {
  kNone,
  kBadMagic,         // the frame does not start with "TVAU" (or the opening with "TVNC")
  kBadLength,        // N is 0 or above 4096
  kTruncated,        // the connection ended inside the handshake
  kTimeout,          // a step of the handshake did not come in time
  kBadCredential,    // MUNGE could not decode it, or it holds no proof of this side
  kReplayed,         // the credential was decoded before
  kExpired,          // its time to live is over (or it claims a future time)
  kWrongPurpose,     // made for another service
  kWrongNonce,       // made for another connection
  kWrongServer,      // made for another server (address or port)
  kUnknownUser,      // its uid has no name on this machine
  kRefused,          // client: the server closed, or answered without "TVOK"
  kUntrustedServer,  // client: the server's proof is not the service account's
  kNoDaemon,         // the MUNGE daemon is not reachable
  kIo,               // another socket error
};

// Short English text of a failure, for logs and test messages.
const char* AuthFailureText(AuthFailure failure);

struct [[nodiscard]] AuthResult {
  // 0, or: ERROR_INVALID_DATA (bad magic, bad length), WSAEDISCON
  // (truncated), WSAETIMEDOUT, ERROR_ACCESS_DENIED (credential refused,
  // replayed, expired, wrong purpose, nonce or server, server refused or
  // not trusted), ERROR_NO_SUCH_USER, ERROR_SERVICE_NOT_ACTIVE (no MUNGE
  // daemon), or the socket's own error.
  DWORD error = 0;
  AuthFailure failure = AuthFailure::kNone;
  std::string detail;  // what went wrong, with MUNGE's own text where it has one
  bool ok() const { return error == 0; }
};

// Server side: sends the opening, reads the client's frame, checks it and
// answers with the server's proof, all within timeout_ms (a silent or slow
// client cannot hold the thread). On any failure the socket is closed
// before the result returns, without an answer.
AuthResult AuthAccept(Socket& socket, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer);
// The same on a descriptor that the caller closes on a failure itself:
// for a server whose stop may shut the connection down from another
// thread, which must learn of the close under its own lock first.
AuthResult AuthAcceptOn(int fd, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer);
// Where the connection came from, as the listener that accepted it knows.
enum class AcceptedFrom { kUnknown, kTcp, kLocalSocket };
// The same for a connection whose listener says where it came from: the
// socket is not asked again. A connection said to come from the local
// socket whose credentials the kernel does not give (no peer process) is
// asked after all, so that a wrong word never passes a TCP caller without
// the exchange.
AuthResult AuthAcceptOn(int fd, AcceptedFrom from, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer);

// Client side, on a connected socket: reads the opening, sends the frame
// and checks the server's answer within timeout_ms. *server (optional)
// receives the server's user. Nothing but the frame is sent before the
// server has proven itself; on a failure the caller sends nothing more.
AuthResult AuthConnect(int fd, const std::string& purpose, DWORD timeout_ms, AuthPeer* server = nullptr);

// The steps of the handshake, which AuthAccept and AuthConnect are made
// of; tools and tests' fakes use them to speak (or break) the handshake.
AuthNonce NewAuthNonce();
std::string BuildAuthOpening(const AuthNonce& nonce);
AuthResult ReadAuthOpening(int fd, DWORD timeout_ms, AuthNonce* nonce);
// The client's frame ("TVAU") or the server's answer ("TVOK") around a
// credential.
std::string BuildAuthFrame(const std::string& credential, const char (&magic)[4] = kAuthMagic);
// Reads a frame of magic; the credential as sent.
AuthResult ReadAuthFrame(int fd, const char (&magic)[4], DWORD timeout_ms, std::string* credential);
// A credential over binding's proof (ttl_seconds 0 takes the daemon's
// default), and the reverse: MUNGE's decoding, who made it and the proof
// it holds (kBadCredential when it holds none).
AuthResult MakeAuthProof(const AuthBinding& binding, std::string* credential, int ttl_seconds = 0);
AuthResult OpenAuthProof(const std::string& credential, AuthBinding* binding, AuthPeer* maker);
// A credential over any payload (1 to 1024 bytes): a probe of the daemon,
// and tests' forgeries.
AuthResult MakeCredential(const std::string& payload, std::string* credential, int ttl_seconds = 0);

}  // namespace platform
