// Tests' side of a client pipe for the launcher's probe: a scripted
// server that answers each connection's hello with one step, and the
// hello replies it sends.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/client_pipe.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"

namespace launcher {

using Bytes = std::vector<unsigned char>;

// A reply of the client pipe's hello: id, status, version, product form,
// the server's own name; size bytes (4012 as the service sends).
inline Bytes Reply(DWORD id, const std::string& version, const std::string& name, DWORD form = 0,
                   std::size_t size = common::kClientReplySize, DWORD status = 0) {
  common::TAV_CLIENT_HEADER h{id, static_cast<common::LONG>(status), common::kClientHelloReplySize};
  common::TAV_CLIENT_HELLO_REPLY b{};
  // The fields filled to their whole width (no NUL needed), as a server may.
  std::memcpy(b.Version, version.data(), std::min(version.size(), sizeof b.Version));
  b.InstallKind = form;
  std::memcpy(b.ServerName, name.data(), std::min(name.size(), sizeof b.ServerName));
  Bytes r(std::max<std::size_t>(size, sizeof h + sizeof b), 0);
  std::memcpy(r.data(), &h, sizeof h);
  std::memcpy(r.data() + sizeof h, &b, sizeof b);
  r.resize(size);
  return r;
}

// The server side of a client pipe: one scripted step per connection.
class HelloPipe {
 public:
  enum class Kind { kReply, kSilent, kCloseWithoutReply };
  struct Step {
    Kind kind = Kind::kReply;
    Bytes reply;
  };
  HelloPipe(std::string name, std::vector<Step> steps) : steps_(std::move(steps)) {
    EXPECT_EQ(platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                        platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 32012, 32012,
                                        0, &pipe_),
              0u);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~HelloPipe() {
    thread_.request_stop();
    thread_.join();
  }
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  platform::NamedPipe& pipe() { return pipe_; }

 private:
  void Serve(std::stop_token stop) {
    for (const Step& step : steps_) {
      DWORD rc = pipe_.Connect(30000, stop);
      if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) return;
      Bytes in(32012);
      DWORD n = 0;
      if (pipe_.Read(in.data(), static_cast<DWORD>(in.size()), &n) == 0) {
        in.resize(n);
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(in);
      }
      if (step.kind == Kind::kReply) {
        DWORD w = 0;
        (void)pipe_.Write(step.reply.data(), static_cast<DWORD>(step.reply.size()), &w);
        // Until the client has read and closed its end.
        Bytes more(16);
        (void)pipe_.Read(more.data(), 16, &n);
      } else if (step.kind == Kind::kSilent) {
        Bytes more(16);
        (void)pipe_.Read(more.data(), 16, &n);  // returns once the client gives up
      }
      pipe_.Disconnect();
      if (stop.stop_requested()) return;
    }
  }
  std::vector<Step> steps_;
  platform::NamedPipe pipe_;
  std::mutex mu_;
  std::vector<Bytes> requests_;
  std::jthread thread_;
};

}  // namespace launcher
