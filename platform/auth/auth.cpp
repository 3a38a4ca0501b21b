#include "platform/auth/auth.h"

#include <munge.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>  // steady_clock (<chrono> itself does not build with CP932 literals)
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/base/file_stamp.h"
#include "platform/error/error.h"

namespace platform {

namespace {

AuthResult Fail(DWORD error, AuthFailure failure, std::string detail = {}) {
  AuthResult r;
  r.error = error;
  r.failure = failure;
  r.detail = detail.empty() ? AuthFailureText(failure) : std::move(detail);
  return r;
}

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
  MungeContext() : ctx_(munge_ctx_create()) {
    const char* socket = std::getenv("TAVO_MUNGE_SOCKET");
    if (ctx_ != nullptr && socket != nullptr && socket[0] != '\0') {
      munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, socket);
    }
  }
  ~MungeContext() {
    if (ctx_ != nullptr) munge_ctx_destroy(ctx_);
  }
  MungeContext(const MungeContext&) = delete;
  MungeContext& operator=(const MungeContext&) = delete;
  munge_ctx_t get() const { return ctx_; }
  std::string Error(munge_err_t e) const {
    const char* text = ctx_ != nullptr ? munge_ctx_strerror(ctx_) : nullptr;
    return text != nullptr ? text : munge_strerror(e);
  }

 private:
  munge_ctx_t ctx_;
};

void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

DWORD GetLe32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
         static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

}  // namespace

const char* AuthFailureText(AuthFailure failure) {
  switch (failure) {
    case AuthFailure::kNone: return "authenticated";
    case AuthFailure::kBadMagic: return "not a credential frame (no TVAU)";
    case AuthFailure::kBadLength: return "credential length outside 1 to 4096";
    case AuthFailure::kTruncated: return "connection ended inside the credential frame";
    case AuthFailure::kTimeout: return "credential frame or answer not received in time";
    case AuthFailure::kBadCredential: return "credential refused by MUNGE";
    case AuthFailure::kReplayed: return "credential replayed";
    case AuthFailure::kExpired: return "credential expired";
    case AuthFailure::kWrongPurpose: return "credential made for another service";
    case AuthFailure::kUnknownUser: return "credential's user unknown on this machine";
    case AuthFailure::kRefused: return "server refused the credential";
    case AuthFailure::kNoDaemon: return "MUNGE daemon not reachable";
    case AuthFailure::kIo: return "socket error";
  }
  return "unknown";
}

namespace {

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// True when the "passwd:" line of nsswitch.conf names "files" first.
bool FilesFirst(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool first = false;
  while (std::getline(lines, line)) {
    std::string_view l = TrimBlanks(line);
    if (l.rfind("passwd:", 0) != 0) continue;
    l = TrimBlanks(l.substr(7));
    std::size_t end = l.find_first_of(" \t[#");
    first = l.substr(0, end) == "files";  // the last such line counts
  }
  return first;
}

// The passwd file's entries as the file source reads them: blank and
// comment lines skipped, the first line of a uid answers for it. false for
// a file with any line this reading might take otherwise than the name
// service does (not exactly seven fields, a uid that is not plain decimal
// digits, entries of the old "+"/"-" forms): then the name service answers.
bool ParsePasswd(const std::string& text, std::unordered_map<uid_t, std::string>* names) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = line;
    std::size_t lead = l.find_first_not_of(" \t\r\f\v");
    if (lead == std::string_view::npos || l[lead] == '#') continue;
    l = l.substr(lead);
    if (l.front() == '+' || l.front() == '-') return false;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = l.find(':', start);
      fields.push_back(l.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() != 7 || fields[0].empty() || fields[2].empty() || fields[2].size() > 10 ||
        fields[2].find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    unsigned long long id = std::stoull(std::string(fields[2]));
    if (id > 0xFFFFFFFEull) return false;
    names->emplace(static_cast<uid_t>(id), std::string(fields[0]));
  }
  return true;
}

}  // namespace

struct PasswdNames::State {
  std::string passwd_path, nsswitch_path;
  std::mutex lock;
  FileStamp passwd_stamp, nsswitch_stamp;
  bool nsswitch_read = false, passwd_read = false;
  bool files_first = false;
  bool usable = false;  // the table reads the file as the name service does
  std::unordered_map<uid_t, std::string> names;
};

PasswdNames::PasswdNames(std::string passwd_path, std::string nsswitch_path)
    : state_(new State) {
  state_->passwd_path = std::move(passwd_path);
  state_->nsswitch_path = std::move(nsswitch_path);
}

PasswdNames::~PasswdNames() { delete state_; }

bool PasswdNames::Lookup(uid_t uid, std::string* name) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  // Each stamp is taken before its file is read: a change during the read
  // leaves a stamp that the next look-up finds different.
  FileStamp ns = FileStamp::Of(s.nsswitch_path);
  if (!s.nsswitch_read || ns != s.nsswitch_stamp) {
    std::string text;
    s.files_first = ns.exists && ReadText(s.nsswitch_path, &text) && FilesFirst(text);
    s.nsswitch_stamp = ns;
    s.nsswitch_read = true;
  }
  if (!s.files_first) return false;
  FileStamp pw = FileStamp::Of(s.passwd_path);
  if (!s.passwd_read || pw != s.passwd_stamp) {
    s.names.clear();
    std::string text;
    s.usable = pw.exists && ReadText(s.passwd_path, &text) && ParsePasswd(text, &s.names);
    if (!s.usable) s.names.clear();
    s.passwd_stamp = pw;
    s.passwd_read = true;
  }
  if (!s.usable) return false;
  auto it = s.names.find(uid);
  if (it == s.names.end()) return false;
  *name = it->second;
  return true;
}

std::string UserNameOf(uid_t uid) {
  static PasswdNames* files = new PasswdNames("/etc/passwd", "/etc/nsswitch.conf");
  std::string name;
  if (files->Lookup(uid, &name)) return name;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < 65536) {
    buf.resize(buf.size() * 2);
  }
  return found != nullptr && found->pw_name != nullptr ? found->pw_name : "";
}

AuthResult MakeCredential(const std::string& purpose, std::string* credential, int ttl_seconds) {
  credential->clear();
  if (purpose.empty() || purpose.size() > kAuthMaxPurpose) {
    return Fail(ERROR_INVALID_PARAMETER, AuthFailure::kWrongPurpose, "purpose empty or too long");
  }
  MungeContext ctx;
  if (ctx.get() == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, AuthFailure::kNoDaemon);
  if (ttl_seconds != 0) munge_ctx_set(ctx.get(), MUNGE_OPT_TTL, ttl_seconds);
  char* cred = nullptr;
  munge_err_t e = munge_encode(&cred, ctx.get(), purpose.data(), static_cast<int>(purpose.size()));
  if (e != EMUNGE_SUCCESS) {
    std::string detail = "munge_encode: " + ctx.Error(e);
    std::free(cred);
    if (e == EMUNGE_SOCKET) return Fail(ERROR_SERVICE_NOT_ACTIVE, AuthFailure::kNoDaemon, detail);
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, detail);
  }
  credential->assign(cred);
  std::free(cred);
  if (credential->empty() || credential->size() > kAuthMaxCredential) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadLength, "credential too long for the frame");
  }
  return {};
}

std::string BuildAuthFrame(const std::string& credential) {
  std::string frame(kAuthHeaderSize, '\0');
  std::memcpy(frame.data() + kAuthMagicOffset, kAuthMagic, 4);
  PutLe32(reinterpret_cast<BYTE*>(frame.data() + kAuthLengthOffset),
          static_cast<DWORD>(credential.size()));
  frame += credential;
  return frame;
}

AuthResult AuthConnect(int fd, const std::string& purpose, DWORD timeout_ms) {
  std::string credential;
  AuthResult made = MakeCredential(purpose, &credential);
  if (!made.ok()) return made;
  std::string frame = BuildAuthFrame(credential);
  DWORD e = SendAll(fd, frame.data(), frame.size(), timeout_ms);
  if (e != 0) return FromSocketError(e, "sending the credential frame");
  char answer[4] = {};
  std::size_t got = 0;
  e = RecvAll(fd, answer, sizeof answer, timeout_ms, &got);
  if (e == WSAEDISCON || e == WSAECONNRESET) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kRefused);
  }
  if (e != 0) return FromSocketError(e, "waiting for TVOK");
  if (std::memcmp(answer, kAuthAccepted, 4) != 0) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kRefused, "server answered without TVOK");
  }
  return {};
}

namespace {

AuthResult ReadAndCheck(int fd, const std::string& purpose, DWORD timeout_ms, AuthPeer* peer) {
  // One deadline for the whole frame: header and credential together.
  auto start = std::chrono::steady_clock::now();
  auto left = [&]() -> DWORD {
    if (timeout_ms == kInfinite) return kInfinite;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    return spent >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent);
  };

  BYTE header[kAuthHeaderSize] = {};
  DWORD e = RecvAll(fd, header, sizeof header, left());
  if (e != 0) return FromSocketError(e, "reading the credential frame header");
  if (std::memcmp(header + kAuthMagicOffset, kAuthMagic, 4) != 0) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadMagic);
  }
  DWORD length = GetLe32(header + kAuthLengthOffset);
  if (length == 0 || length > kAuthMaxCredential) {
    return Fail(ERROR_INVALID_DATA, AuthFailure::kBadLength,
                "credential length " + std::to_string(length) + " outside 1 to 4096");
  }
  std::string credential(length, '\0');
  e = RecvAll(fd, credential.data(), length, left());
  if (e != 0) return FromSocketError(e, "reading the credential");
  // munge_encode writes text; a terminating NUL sent along is tolerated,
  // any other NUL makes the credential one MUNGE would read differently.
  if (credential.back() == '\0') credential.pop_back();
  if (credential.empty() || credential.find('\0') != std::string::npos) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, "credential holds a NUL byte");
  }

  MungeContext ctx;
  if (ctx.get() == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, AuthFailure::kNoDaemon);
  void* payload = nullptr;
  int payload_len = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  munge_err_t me = munge_decode(credential.c_str(), ctx.get(), &payload, &payload_len, &uid, &gid);
  std::string got_purpose;
  if (payload != nullptr && payload_len > 0) {
    got_purpose.assign(static_cast<const char*>(payload), static_cast<std::size_t>(payload_len));
  }
  std::free(payload);
  if (me != EMUNGE_SUCCESS) {
    std::string detail = "munge_decode: " + ctx.Error(me);
    switch (me) {
      case EMUNGE_CRED_REPLAYED:
        return Fail(ERROR_ACCESS_DENIED, AuthFailure::kReplayed, detail);
      case EMUNGE_CRED_EXPIRED:
      case EMUNGE_CRED_REWOUND:
        return Fail(ERROR_ACCESS_DENIED, AuthFailure::kExpired, detail);
      case EMUNGE_SOCKET:
        return Fail(ERROR_SERVICE_NOT_ACTIVE, AuthFailure::kNoDaemon, detail);
      default:
        return Fail(ERROR_ACCESS_DENIED, AuthFailure::kBadCredential, detail);
    }
  }
  if (got_purpose != purpose) {
    return Fail(ERROR_ACCESS_DENIED, AuthFailure::kWrongPurpose,
                "credential made for \"" + got_purpose.substr(0, kAuthMaxPurpose) +
                    "\", not for \"" + purpose + "\"");
  }
  std::string user = UserNameOf(uid);
  if (user.empty()) {
    return Fail(ERROR_NO_SUCH_USER, AuthFailure::kUnknownUser,
                "uid " + std::to_string(uid) + " has no name on this machine");
  }
  e = SendAll(fd, kAuthAccepted, sizeof kAuthAccepted, left());
  if (e != 0) return FromSocketError(e, "sending TVOK");
  peer->uid = uid;
  peer->gid = gid;
  peer->user = std::move(user);
  return {};
}

}  // namespace

AuthResult AuthAccept(Socket& socket, const std::string& purpose, DWORD timeout_ms,
                      AuthPeer* peer) {
  *peer = AuthPeer{};
  AuthResult r = ReadAndCheck(socket.fd(), purpose, timeout_ms, peer);
  if (!r.ok()) {
    *peer = AuthPeer{};
    socket.Close();
  }
  return r;
}

}  // namespace platform
