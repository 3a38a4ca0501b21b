// The authenticated start of every TCP connection of the suite. The client
// sends its credential frame; the server decodes the credential with the
// machine's MUNGE daemon, answers "TVOK" and learns who is calling, or
// closes the connection. The protocol of the connection follows unchanged.
//
// Credential frame (client to server), little-endian:
//   offset 0  4 bytes  "TVAU"
//   offset 4  u32      N, the credential's length, 1 to 4096
//   offset 8  N bytes  the credential as munge_encode writes it (text)
// Answer (server to client) on success: the 4 bytes "TVOK".
//
// The credential's payload names the purpose of the connection (the TCP
// service it is made for, such as "tvhostd"); the server accepts only its
// own purpose, so a credential captured on its way to one service is
// worthless for another, and MUNGE refuses any credential seen twice.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/base/types.h"
#include "platform/socket/socket.h"

namespace platform {

inline constexpr char kAuthMagic[4] = {'T', 'V', 'A', 'U'};
inline constexpr char kAuthAccepted[4] = {'T', 'V', 'O', 'K'};
inline constexpr std::size_t kAuthHeaderSize = 8;
inline constexpr std::size_t kAuthMagicOffset = 0;
inline constexpr std::size_t kAuthLengthOffset = 4;
inline constexpr std::size_t kAuthCredentialOffset = 8;
inline constexpr DWORD kAuthMaxCredential = 4096;
// Longest purpose a credential carries.
inline constexpr std::size_t kAuthMaxPurpose = 64;

struct AuthFrameHeader {
  char magic[4];
  BYTE length_le[4];
};
static_assert(sizeof(AuthFrameHeader) == kAuthHeaderSize);
static_assert(offsetof(AuthFrameHeader, magic) == kAuthMagicOffset);
static_assert(offsetof(AuthFrameHeader, length_le) == kAuthLengthOffset);

// Who is calling, as the credential proves it.
struct AuthPeer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string user;  // the uid's name on this machine
};

enum class AuthFailure {
  kNone,
  kBadMagic,      // the first 4 bytes are not "TVAU"
  kBadLength,     // N is 0 or above 4096
  kTruncated,     // the connection ended inside the frame
  kTimeout,       // the frame or the answer did not come in time
  kBadCredential, // MUNGE could not decode it (forged, damaged, other key)
  kReplayed,      // the credential was decoded before
  kExpired,       // its time to live is over (or it claims a future time)
  kWrongPurpose,  // made for another service
  kUnknownUser,   // its uid has no name on this machine
  kRefused,       // client: the server closed without "TVOK"
  kNoDaemon,      // the MUNGE daemon is not reachable
  kIo,            // another socket error
};

// Short English text of a failure, for logs and test messages.
const char* AuthFailureText(AuthFailure failure);

struct AuthResult {
  // 0, or: ERROR_INVALID_DATA (bad magic, bad length, wrong frame),
  // WSAEDISCON (truncated), WSAETIMEDOUT, ERROR_ACCESS_DENIED (credential
  // refused, replayed, expired, wrong purpose, server refused),
  // ERROR_NO_SUCH_USER, ERROR_SERVICE_NOT_ACTIVE (no MUNGE daemon), or the
  // socket's own error.
  DWORD error = 0;
  AuthFailure failure = AuthFailure::kNone;
  std::string detail;  // what went wrong, with MUNGE's own text where it has one
  bool ok() const { return error == 0; }
};

// Server side: reads the frame within timeout_ms (the whole frame, so a
// silent or slow client cannot hold the thread), decodes it, checks its
// purpose and answers "TVOK". On any failure the socket is closed before
// the result returns.
AuthResult AuthAccept(Socket& socket, const std::string& purpose, DWORD timeout_ms,
                      AuthPeer* peer);

// Client side: makes a credential for purpose, sends the frame and waits
// up to timeout_ms for "TVOK".
AuthResult AuthConnect(int fd, const std::string& purpose, DWORD timeout_ms);

// The pieces, for tools and tests: a fresh credential for purpose
// (ttl_seconds 0 takes the daemon's default), and the frame around it.
AuthResult MakeCredential(const std::string& purpose, std::string* credential,
                          int ttl_seconds = 0);
std::string BuildAuthFrame(const std::string& credential);

// The user's name for a uid on this machine, "" when none. The answers of
// /etc/passwd are kept while that file and /etc/nsswitch.conf stay the same
// files (see PasswdNames); any other uid is asked of the name service.
std::string UserNameOf(uid_t uid);

// The passwd file's uid -> name table, for a name service that consults
// the file first for users ("passwd: files ..."). Both files are checked
// on every look-up (device, inode, size, modification and change times):
// any change, a replacement or an edit in place, reads them again. A uid
// the file does not hold, or a name service that does not start with the
// file, is left to the name service itself.
class PasswdNames {
 public:
  PasswdNames(std::string passwd_path, std::string nsswitch_path);
  ~PasswdNames();
  PasswdNames(const PasswdNames&) = delete;
  PasswdNames& operator=(const PasswdNames&) = delete;
  // True with *name when the file answers for uid; false when the name
  // service is to be asked.
  bool Lookup(uid_t uid, std::string* name);

 private:
  struct State;
  State* state_;
};

}  // namespace platform
