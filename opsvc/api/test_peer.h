// Test helpers for the API server's tests: a raw protocol client that
// authenticates as this process or as uid 65534 ("nobody"), and a job
// source holding fixed records.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/records/api_headers.h"
#include "common/records/fields.h"
#include "opsvc/api/jobs.h"
#include "platform/auth/auth.h"
#include "platform/socket/socket.h"

namespace opsvc::api::testing {

// A credential for purpose made by a child process running as uid 65534.
inline std::string CredentialOfNobody(const char* purpose = "tavo") {
  int fds[2];
  if (::pipe(fds) != 0) return "";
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

inline bool MungeRunning() {
  std::string c;
  return platform::MakeCredential("probe", &c).ok();
}

class RawClient {
 public:
  // as_nobody: authenticate as uid 65534, else as this process.
  RawClient(WORD port, bool as_nobody = false) {
    platform::ConnectOptions o;
    if (platform::ConnectTcp("127.0.0.1", port, o, &sock_) != 0) return;
    if (!as_nobody) {
      ok_ = platform::AuthConnect(sock_.fd(), "tavo", 10000).ok();
      return;
    }
    std::string frame = platform::BuildAuthFrame(CredentialOfNobody());
    char answer[4] = {};
    ok_ = platform::SendAll(sock_.fd(), frame.data(), frame.size(), 10000) == 0 &&
          platform::RecvAll(sock_.fd(), answer, 4, 10000) == 0 &&
          std::memcmp(answer, platform::kAuthAccepted, 4) == 0;
  }
  bool authenticated() const { return ok_; }

  // One request with a sub-header naming user (none when user is null).
  DWORD Send(DWORD id, const std::string& data, const char* user = nullptr) {
    std::string out;
    common::TVAPI_REQUEST_HEADER h{id, user ? 57u : 0u, static_cast<DWORD>(data.size()), 1};
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    if (user != nullptr) {
      common::TVAPI_SUB_HEADER sub{};
      common::SetFieldText(sub.ServerName, ".");
      common::SetFieldText(sub.UserName, user);
      out.append(reinterpret_cast<const char*>(&sub), sizeof sub);
    }
    out += data;
    return platform::SendAll(sock_.fd(), out.data(), out.size(), 10000);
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

 private:
  platform::Socket sock_;
  bool ok_ = false;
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
