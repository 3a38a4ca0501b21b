#include "services/tvopsvc/service/status_pipe.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "services/tvopsvc/service/pipe_manager_base.h"
#include "services/tvopsvc/service/trace.h"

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

// The most readiness reports the reader takes from one wait.
constexpr int kReaderEvents = 64;

}  // namespace

DWORD JobStatusPipe::MakeInstance(platform::NamedPipe* pipe) {
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  // Every local user may send (a job's own event notices come from the
  // job's process), but an instance goes only to a client whose notice is
  // there: one that connects and says nothing is dropped and never takes
  // an instance from the engines.
  platform::PipeServerRules rules;
  rules.first_message_ms = kStatusSilentPeerMs;
  return platform::CreateNamedPipe(
      name, platform::PIPE_ACCESS_DUPLEX, platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
      static_cast<DWORD>(kStatusMaxInstances), kPipeBufferSize, kPipeBufferSize, 0, pipe, rules);
}

DWORD JobStatusPipe::Start() {
  // The engines' notices on the reader's connections are answered once
  // their log records are durable: the processor hands the answers back
  // here, and the reader, which owns the connections, writes them. The
  // processor calls the sink under its own lock and the sink takes mu_, so
  // the sink is set and taken away with mu_ not held; it hands nothing on
  // until running_.
  jobs_.SetAnswerSink([this](std::uint64_t connection, const common::TvStatusAck& ack, bool durable) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_ || stopping_) return;
    answers_.push_back(Answer{connection, ack, durable});
    WakeReader();
  });
  DWORD r = Open();
  if (r != 0) jobs_.SetAnswerSink(nullptr);
  return r;
}

DWORD JobStatusPipe::Open() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return 0;
  platform::NamedPipe first;
  DWORD r = MakeInstance(&first);
  if (r != 0) {
    TraceWrite("[JobManager] ステータスパイプ作成失敗 (%u)", r);
    return r;
  }
  epoll_fd_ = platform::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wake_fd_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the wake-up; connections count from 1
  if (!epoll_fd_.ok() || !wake_fd_.ok() || ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0) {
    DWORD e = platform::Win32FromErrno(errno);
    TraceWrite("[JobManager] ステータスパイプ作成失敗 (%u)", e);
    epoll_fd_ = platform::UniqueFd();
    wake_fd_ = platform::UniqueFd();
    return e;
  }
  stopping_ = false;
  running_ = true;
  answers_.clear();
  reader_ = std::jthread([this](std::stop_token st) { ReadLoop(st); });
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
  s.thread =
      std::jthread([this, self, p = std::move(pipe)](std::stop_token st) mutable { Serve(st, std::move(p), self); });
}

void JobStatusPipe::SpawnHanded(platform::NamedPipe pipe, std::vector<BYTE> first) {
  Server& s = servers_.emplace_back();
  Server* self = &s;
  s.thread = std::jthread([this, self, p = std::move(pipe), m = std::move(first)](std::stop_token st) mutable {
    ServeHanded(st, std::move(p), std::move(m), self);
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
    bool kept = false;
    if (served) {
      ++connections_;
      platform::PipeClientInfo peer;
      if (pipe.GetClient(&peer) == 0 && platform::IsPipeServiceAccount(peer.uid)) {
        // An engine's connection: served by the reader from here on, and
        // this thread waits on a new instance (or goes, when enough wait).
        {
          std::lock_guard<std::mutex> g(mu_);
          open_.erase(&pipe);
        }
        Keep(std::move(pipe));
        kept = true;
      } else {
        Converse(stop, pipe);
        // The instance stays for the next client: while all are busy a
        // sender waits for one (pipe busy) instead of finding no pipe of
        // that name and sleeping before its next try.
        if (pipe.Disconnect() != 0) served = false;
      }
    }
    bool leave;
    {
      std::lock_guard<std::mutex> g(mu_);
      open_.erase(&pipe);
      if (served && !kept) --busy_;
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

void JobStatusPipe::ServeHanded(std::stop_token stop, platform::NamedPipe pipe, std::vector<BYTE> first, Server* self) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stopping_) open_.insert(&pipe);
  }
  if (!stop.stop_requested() && pipe.valid()) {
    JobManager::AnswerOnceDurable(AnswersOnceDurable(pipe));
    jobs_.DoDispatch(first.data(), static_cast<DWORD>(first.size()), &pipe);
    JobManager::AnswerOnceDurable(false);
    if (WaitNextMessage(stop, pipe)) Converse(stop, pipe);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    open_.erase(&pipe);
    --busy_;
  }
  pipe.Close();
  self->done = true;
}

bool JobStatusPipe::AnswersOnceDurable(platform::NamedPipe& pipe) {
  if (durable_answers_for_all_) return true;
  // An engine of another machine (through hostd): the restarted service
  // cannot take its jobs back from their process records as it takes
  // this machine's, so a notice answered before it is durable would be
  // lost to a kill. This machine's engines are answered at once.
  platform::PipeClientInfo peer;
  return pipe.GetClient(&peer) == 0 && !peer.host.empty();
}

void JobStatusPipe::Keep(platform::NamedPipe pipe) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) {
    --busy_;
    pipe.Close();
    return;
  }
  handed_.push_back(std::move(pipe));
  WakeReader();
}

void JobStatusPipe::WakeReader() {
  std::uint64_t one = 1;
  ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  (void)n;  // a full counter wakes the reader all the same
}

void JobStatusPipe::ReadLoop(std::stop_token stop) {
  struct Kept {
    platform::NamedPipe pipe;
    int fd = -1;
    std::chrono::steady_clock::time_point last;
    bool durable_answers = false;  // its notices are answered once durable
  };
  std::map<std::uint64_t, Kept> kept;
  std::uint64_t next_id = 1;
  // Lets a connection go: its instance goes with it (the waiting ones stay
  // for the next clients).
  auto drop = [&](std::map<std::uint64_t, Kept>::iterator it) {
    if (it->second.pipe.valid()) {
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
      it->second.pipe.Disconnect();
    }
    it->second.pipe.Close();
    kept.erase(it);
    std::lock_guard<std::mutex> g(mu_);
    --busy_;
  };
  alignas(8) BYTE buffer[common::kStatusMessageMaxRead];
  epoll_event evs[kReaderEvents];
  auto next_sweep = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitSliceMs);
  while (!stop.stop_requested()) {
    int n = ::epoll_wait(epoll_fd_.get(), evs, kReaderEvents, kWaitSliceMs);
    if (n < 0 && errno != EINTR) break;
    // The notices of one round wake the status processor once, after it.
    jobs_.HoldProcessorWake();
    for (int i = 0; i < n && !stop.stop_requested(); ++i) {
      std::uint64_t id = evs[i].data.u64;
      if (id == 0) {
        std::uint64_t count = 0;
        ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
        (void)r;
        std::vector<platform::NamedPipe> fresh;
        std::vector<Answer> answers;
        {
          std::lock_guard<std::mutex> g(mu_);
          fresh.swap(handed_);
          answers.swap(answers_);
        }
        for (const Answer& a : answers) {
          auto at = kept.find(a.connection);
          if (at == kept.end()) continue;  // the engine went: it sends again
          DWORD written = 0;
          // Not durable: the connection goes, and the engine sends again.
          if (!a.durable || at->second.pipe.Write(&a.ack, sizeof a.ack, &written) != 0 || written != sizeof a.ack)
            drop(at);
        }
        for (auto& p : fresh) {
          // Reads that never block: the reader reads only what is there.
          int fd = p.native_handle();
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = next_id;
          if (fd < 0 || p.SetReadMode(platform::PIPE_READMODE_MESSAGE | platform::PIPE_NOWAIT) != 0 ||
              ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            p.Close();
            std::lock_guard<std::mutex> g(mu_);
            --busy_;
            continue;
          }
          bool durable = AnswersOnceDurable(p);
          kept.emplace(next_id++, Kept{std::move(p), fd, std::chrono::steady_clock::now(), durable});
        }
        continue;
      }
      auto it = kept.find(id);
      if (it == kept.end()) continue;
      Kept& c = it->second;
      DWORD got = 0;
      DWORD r = c.pipe.Read(buffer, sizeof buffer, &got);
      if (r == platform::ERROR_NO_DATA) continue;  // nothing after all
      if (r != 0) {
        drop(it);  // gone, broken, or a message longer than any notice
        continue;
      }
      c.last = std::chrono::steady_clock::now();
      DWORD code = 0;
      if (got >= 4) std::memcpy(&code, buffer, 4);
      if (common::IsServiceRequest(code)) {
        // A request may take long (a job start, a remote machine): its
        // connection goes on on a thread of its own, so that the other
        // engines' notices are not held up meanwhile.
        ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c.fd, nullptr);
        platform::NamedPipe p = std::move(c.pipe);
        kept.erase(it);
        (void)p.SetReadMode(platform::PIPE_READMODE_MESSAGE);
        std::vector<BYTE> first(buffer, buffer + got);
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
          --busy_;
          p.Close();
        } else {
          SpawnHanded(std::move(p), std::move(first));
        }
        continue;
      }
      JobManager::AnswerLater(c.durable_answers ? id : 0);
      jobs_.DoDispatch(buffer, got, &c.pipe);
      JobManager::AnswerLater(0);
      // A failed answer closes the connection (the engine sends again).
      if (!c.pipe.valid()) drop(it);
    }
    jobs_.ReleaseProcessorWake();
    auto now = std::chrono::steady_clock::now();
    if (now >= next_sweep) {
      next_sweep = now + std::chrono::milliseconds(kWaitSliceMs);
      for (auto it = kept.begin(); it != kept.end();) {
        auto here = it++;
        if (now - here->second.last > std::chrono::milliseconds(kStatusIdlePeerMs)) drop(here);
      }
    }
  }
  while (!kept.empty()) drop(kept.begin());
}

void JobStatusPipe::Converse(std::stop_token stop, platform::NamedPipe& pipe) {
  // The service account's engines send notice after notice on one
  // connection; any other sender has its one message read and is let go,
  // so that it cannot hold the instance by going silent after it.
  platform::PipeClientInfo peer;
  bool service = pipe.GetClient(&peer) == 0 && platform::IsPipeServiceAccount(peer.uid);
  // As on the reader's connections.
  JobManager::AnswerOnceDurable(AnswersOnceDurable(pipe));
  while (!stop.stop_requested()) {
    if (jobs_.OnRequest(pipe) != 0 || !service) break;
    if (!WaitNextMessage(stop, pipe)) break;
  }
  JobManager::AnswerOnceDurable(false);
}

void JobStatusPipe::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    stopping_ = true;
    answers_.clear();
    for (auto& s : servers_) s.thread.request_stop();
    // A connection being read ends as a broken pipe.
    for (platform::NamedPipe* p : open_) p->Close();
    reader_.request_stop();
    WakeReader();
  }
  // No answer is handed here any more (those owed go with their
  // connections: the engines send those notices again).
  jobs_.SetAnswerSink(nullptr);
  // The reader lets its connections go; it makes no thread once stopping_.
  if (reader_.joinable()) reader_.join();
  // No thread is made any more (stopping_), so the list stays as it is.
  for (auto& s : servers_) {
    if (s.thread.joinable()) s.thread.join();
  }
  std::lock_guard<std::mutex> g(mu_);
  servers_.clear();
  open_.clear();
  for (auto& p : handed_) p.Close();
  handed_.clear();
  epoll_fd_ = platform::UniqueFd();
  wake_fd_ = platform::UniqueFd();
  waiting_ = busy_ = 0;
  running_ = false;
}

}  // namespace opsvc
