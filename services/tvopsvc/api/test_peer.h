// Test helpers for the API server's tests: a raw protocol client that
// authenticates as this process or as uid 65534 ("nobody") or not at all,
// a store of the server's log lines, and a job source holding fixed records.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/socket/socket.h"
#include "services/tvopsvc/api/jobs.h"

namespace opsvc::api::testing {

// A credential for purpose made by a child process running as uid 65534.
inline std::string CredentialOfNobody(const char* purpose = "tavo") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string c;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0 && platform::MakeCredential(purpose, &c).ok()) {
      ssize_t n = ::write(fds[1], c.data(), c.size());
      (void)n;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The client's side of the credential handshake on fd, made by a child
// process running as uid 65534; true when the server accepted it.
inline bool HandshakeAsNobody(int fd, const char* purpose = "tavo") {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && platform::AuthConnect(fd, purpose, 10000).ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool MungeRunning() {
  std::string c;
  return platform::MakeCredential("probe", &c).ok();
}

class RawClient {
 public:
  // How the connection authenticates before any request.
  // kLocal: through the server's local socket, known by the kernel as
  // this process's user.
  enum class Auth { kNone = 0, kSelf = 1, kNobody = 2, kLocal = 3 };

  // as_nobody: authenticate as uid 65534, else as this process.
  RawClient(WORD port, bool as_nobody = false) : RawClient(port, as_nobody ? Auth::kNobody : Auth::kSelf) {}
  RawClient(WORD port, Auth auth) {
    platform::ConnectOptions o;
    if (auth == Auth::kLocal) {
      if (platform::ConnectLocalStream(port, &sock_) != 0) return;
    } else if (platform::ConnectTcp("127.0.0.1", port, o, &sock_) != 0) {
      return;
    }
    connected_ = true;
    if (auth == Auth::kNone) {
      // The server opens every connection with its nonce; what follows is
      // the server's answer to what this client sends instead of a frame.
      platform::AuthNonce nonce;
      (void)platform::ReadAuthOpening(sock_.fd(), 10000, &nonce);
    } else if (auth == Auth::kSelf) {
      ok_ = platform::AuthConnect(sock_.fd(), "tavo", 10000).ok();
    } else if (auth == Auth::kNobody) {
      ok_ = HandshakeAsNobody(sock_.fd());
    } else if (auth == Auth::kLocal) {
      ok_ = platform::IsLocalStream(sock_.fd()) && platform::AuthConnect(sock_.fd(), "tavo", 10000).ok();
    }
  }
  bool connected() const { return connected_; }
  bool authenticated() const { return ok_; }

  DWORD SendRaw(const void* p, std::size_t n) { return platform::SendAll(sock_.fd(), p, n, 10000); }

  // One request with a sub-header naming user (none when user is null).
  DWORD Send(DWORD id, const std::string& data, const char* user = nullptr) { return SendWithMode(id, data, 1, user); }
  DWORD SendWithMode(DWORD id, const std::string& data, DWORD mode, const char* user) {
    std::string out;
    common::TVAPI_REQUEST_HEADER h{id, user ? 57u : 0u, static_cast<DWORD>(data.size()), mode};
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    if (user != nullptr) {
      common::TVAPI_SUB_HEADER sub{};
      common::SetFieldText(sub.ServerName, ".");
      common::SetFieldText(sub.UserName, user);
      out.append(reinterpret_cast<const char*>(&sub), sizeof sub);
    }
    out += data;
    return SendRaw(out.data(), out.size());
  }

  DWORD Receive(common::TVAPI_RESPONSE_HEADER* h, std::string* data = nullptr) {
    DWORD e = platform::RecvAll(sock_.fd(), h, sizeof *h, 10000);
    if (data) data->clear();
    if (e != 0 || h->DataSize == 0) return e;
    std::string d(h->DataSize, '\0');
    e = platform::RecvAll(sock_.fd(), d.data(), d.size(), 10000);
    if (data) *data = d;
    return e;
  }

  // True when the server closes the connection without answering (an end
  // of stream, or a reset when the server left unread bytes behind).
  bool ClosedWithoutAnswer() {
    char b;
    std::size_t got = 0;
    DWORD e = platform::RecvSome(sock_.fd(), &b, 1, 10000, &got);
    if (e == platform::WSAETIMEDOUT) return false;
    return e != 0 || got == 0;
  }

 private:
  platform::Socket sock_;
  bool connected_ = false;
  bool ok_ = false;
};

// The log lines a server writes, kept for the test to search.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(lock_);
      lines_.push_back(line);
    };
  }
  // True when some line holds part.
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Jobs by number, with their owners; every job is active unless ended.
class FixedJobs : public JobSource {
 public:
  void Add(DWORD job_no, const std::string& user, DWORD status = 0) {
    std::lock_guard<std::mutex> lock(lock_);
    common::tagTAV_LOGINFO r{};
    r.JobNo = static_cast<decltype(r.JobNo)>(job_no);
    r.Status = status;
    common::SetFieldText(r.UserName, user);
    jobs_[job_no] = r;
  }
  DWORD FindJob(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) override {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = jobs_.find(job_no);
    if (it == jobs_.end()) return kJobNotLogged;
    *record = it->second;
    *active = !(it->second.Status >= 1 && it->second.Status <= 3);
    return 0;
  }

 private:
  std::mutex lock_;
  std::map<DWORD, common::tagTAV_LOGINFO> jobs_;
};

}  // namespace opsvc::api::testing
