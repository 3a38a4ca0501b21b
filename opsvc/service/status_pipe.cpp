#include "opsvc/service/status_pipe.h"

#include <string>

#include "common/records/names.h"
#include "opsvc/service/pipe_manager_base.h"
#include "opsvc/service/trace.h"
#include "platform/error/error.h"

namespace opsvc {

DWORD JobStatusPipe::MakeInstance(platform::NamedPipe* pipe) {
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  // Every local user may send (a job's own event notices come from the
  // job's process), but the one instance goes only to a client whose
  // notice is there: one that connects and says nothing is dropped and
  // never keeps the engines' notices out.
  platform::PipeServerRules rules;
  rules.first_message_ms = kStatusSilentPeerMs;
  return platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                   platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1,
                                   kPipeBufferSize, kPipeBufferSize, 0, pipe, rules);
}

DWORD JobStatusPipe::Start() {
  if (thread_.joinable()) return 0;
  platform::NamedPipe first;
  DWORD r = MakeInstance(&first);
  if (r != 0) {
    TraceWrite("[JobManager] ステータスパイプ作成失敗 (%u)", r);
    return r;
  }
  thread_ = std::jthread([this, p = std::move(first)](std::stop_token st) mutable {
    Listen(st, std::move(p));
  });
  return 0;
}

void JobStatusPipe::Listen(std::stop_token stop, platform::NamedPipe pipe) {
  while (!stop.stop_requested()) {
    if (!pipe.valid()) {
      DWORD r = MakeInstance(&pipe);
      if (r != 0) {
        TraceWrite("[JobManager] ステータスパイプ作成失敗 (%u)", r);
        // The name may still be held by the instance just closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = &pipe;
    }
    DWORD c = pipe.Connect(platform::kInfinite, stop);
    bool served = c == 0 || c == platform::ERROR_PIPE_CONNECTED;
    if (served) {
      ++connections_;
      // The service account's engines may send one notice after another;
      // any other sender has its one message read and is let go, so that
      // it cannot hold the instance by going silent after it.
      platform::PipeClientInfo peer;
      bool service = pipe.GetClient(&peer) == 0 && platform::IsPipeServiceAccount(peer.uid);
      while (!stop.stop_requested() && jobs_.OnRequest(pipe) == 0 && service) {
      }
      // The instance stays for the next engine: while it is busy a sender
      // waits for it (pipe busy) instead of finding no pipe of that name
      // and sleeping before its next try.
      if (pipe.Disconnect() != 0) served = false;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      current_ = nullptr;
    }
    if (!served) pipe.Close();
  }
}

void JobStatusPipe::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    // A connection being read ends as a broken pipe.
    std::lock_guard<std::mutex> g(mu_);
    if (current_ != nullptr) current_->Close();
  }
  thread_.join();
}

}  // namespace opsvc
