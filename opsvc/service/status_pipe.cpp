#include "opsvc/service/status_pipe.h"

#include <poll.h>

#include <string>

#include "common/records/names.h"
#include "opsvc/service/pipe_manager_base.h"
#include "opsvc/service/trace.h"
#include "platform/error/error.h"

namespace opsvc {

namespace {

// A wait for the next message is looked at this often, so that a stop or a
// connection closed under it is seen even when its wake-up was missed.
constexpr int kWaitSliceMs = 200;

// Waits until the next message (or the client's going away) is there;
// false after kStatusIdlePeerMs without one, or on a stop.
bool WaitNextMessage(const std::stop_token& stop, platform::NamedPipe& pipe) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusIdlePeerMs);
  while (!stop.stop_requested()) {
    int fd = pipe.native_handle();
    if (fd < 0) return false;  // closed by the stop
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, kWaitSliceMs);
    if (n > 0) return true;  // a message, or the end the next read reports
    if (n < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return false;
}

}  // namespace

DWORD JobStatusPipe::MakeInstance(platform::NamedPipe* pipe) {
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  // Every local user may send (a job's own event notices come from the
  // job's process), but an instance goes only to a client whose notice is
  // there: one that connects and says nothing is dropped and never takes
  // an instance from the engines.
  platform::PipeServerRules rules;
  rules.first_message_ms = kStatusSilentPeerMs;
  return platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                   platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                                   static_cast<DWORD>(kStatusMaxInstances), kPipeBufferSize,
                                   kPipeBufferSize, 0, pipe, rules);
}

DWORD JobStatusPipe::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return 0;
  platform::NamedPipe first;
  DWORD r = MakeInstance(&first);
  if (r != 0) {
    TraceWrite("[JobManager] ステータスパイプ作成失敗 (%u)", r);
    return r;
  }
  stopping_ = false;
  running_ = true;
  Spawn(std::move(first));
  return 0;
}

void JobStatusPipe::Spawn(platform::NamedPipe pipe) {
  // Threads whose instance went are joined here (each has finished or is
  // about to: `done` is its last step).
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (it->done) {
      it->thread.join();
      it = servers_.erase(it);
    } else {
      ++it;
    }
  }
  Server& s = servers_.emplace_back();
  Server* self = &s;
  s.thread = std::jthread([this, self, p = std::move(pipe)](std::stop_token st) mutable {
    Serve(st, std::move(p), self);
  });
}

std::size_t JobStatusPipe::serving() {
  std::lock_guard<std::mutex> g(mu_);
  return busy_;
}

void JobStatusPipe::Serve(std::stop_token stop, platform::NamedPipe pipe, Server* self) {
  while (!stop.stop_requested()) {
    if (!pipe.valid()) {
      DWORD r = MakeInstance(&pipe);
      if (r != 0) {
        TraceWrite("[JobManager] ステータスパイプ作成失敗 (%u)", r);
        // The name may still be held by an instance just closed, or all
        // instances are in use: this thread goes when others wait.
        {
          std::lock_guard<std::mutex> g(mu_);
          if (waiting_ > 0 || stopping_) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) break;
      open_.insert(&pipe);
      ++waiting_;
    }
    DWORD c = pipe.Connect(platform::kInfinite, stop);
    bool served = c == 0 || c == platform::ERROR_PIPE_CONNECTED;
    {
      std::lock_guard<std::mutex> g(mu_);
      --waiting_;
      if (served) {
        ++busy_;
        // Every other instance may be serving: one more waits for the
        // next client, up to the limit. It is made before this client is
        // served, so the name always has an instance: the last one's going
        // (this one closed on a failed answer) would drop the clients
        // waiting for an instance with it.
        std::size_t live = 0;
        for (const auto& s : servers_) live += s.done ? 0 : 1;
        if (waiting_ == 0 && !stopping_ && live < kStatusMaxInstances) {
          platform::NamedPipe next;
          if (MakeInstance(&next) == 0) Spawn(std::move(next));
        }
      }
    }
    if (served) {
      ++connections_;
      Converse(stop, pipe);
      // The instance stays for the next client: while all are busy a
      // sender waits for one (pipe busy) instead of finding no pipe of
      // that name and sleeping before its next try.
      if (pipe.Disconnect() != 0) served = false;
    }
    bool leave;
    {
      std::lock_guard<std::mutex> g(mu_);
      open_.erase(&pipe);
      if (served) --busy_;
      // Enough instances wait without this one: it goes.
      leave = waiting_ >= kStatusSpareInstances;
    }
    if (!served || leave) pipe.Close();
    if (leave) break;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    open_.erase(&pipe);
  }
  pipe.Close();
  self->done = true;
}

void JobStatusPipe::Converse(std::stop_token stop, platform::NamedPipe& pipe) {
  // The service account's engines send notice after notice on one
  // connection; any other sender has its one message read and is let go,
  // so that it cannot hold the instance by going silent after it.
  platform::PipeClientInfo peer;
  bool service = pipe.GetClient(&peer) == 0 && platform::IsPipeServiceAccount(peer.uid);
  while (!stop.stop_requested()) {
    if (jobs_.OnRequest(pipe) != 0 || !service) return;
    if (!WaitNextMessage(stop, pipe)) return;
  }
}

void JobStatusPipe::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    stopping_ = true;
    for (auto& s : servers_) s.thread.request_stop();
    // A connection being read ends as a broken pipe.
    for (platform::NamedPipe* p : open_) p->Close();
  }
  // No thread is made any more (stopping_), so the list stays as it is.
  for (auto& s : servers_) {
    if (s.thread.joinable()) s.thread.join();
  }
  std::lock_guard<std::mutex> g(mu_);
  servers_.clear();
  open_.clear();
  waiting_ = busy_ = 0;
  running_ = false;
}

}  // namespace opsvc
