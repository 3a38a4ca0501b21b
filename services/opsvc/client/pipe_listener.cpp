#include "services/opsvc/client/pipe_listener.h"

#include "platform/error/error.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"
#include "services/opsvc/api/connection_list.h"

namespace opsvc::client {

bool GetPipeCaller(const platform::NamedPipe& pipe, PipeCaller* out) {
  platform::PipeClientInfo peer;
  if (pipe.GetClient(&peer) != 0 || peer.user.empty()) return false;
  out->user = peer.user;
  out->host = peer.host;
  out->service = peer.host.empty() && platform::IsPipeServiceAccount(peer.uid);
  return true;
}

bool MayActFor(const PipeCaller& caller, const std::string& user) {
  return caller.service || user.empty() || platform::EqualsNoCase(user, caller.user);
}

namespace {
// Who a place of the gate belongs to: a remote user is not the local user
// of the same name.
std::string GateKey(const PipeCaller& c) { return c.host.empty() ? c.user : c.user + "@" + c.host; }
}  // namespace

PipeListener::PipeListener(std::string tag, DWORD buffer, std::function<void(const std::string&)> log,
                           PipeLimits limits)
    : tag_(std::move(tag)),
      buffer_(buffer),
      log_(std::move(log)),
      limits_(limits),
      gate_(platform::ConnectionGate::Limits{limits.total, limits.per_user}) {}

PipeListener::~PipeListener() { Stop(); }

DWORD PipeListener::NewInstance(const std::string& name, platform::NamedPipe* out) const {
  return platform::CreateNamedPipe("\\\\.\\pipe\\" + name, platform::PIPE_ACCESS_DUPLEX,
                                   platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                                   platform::PIPE_UNLIMITED_INSTANCES, buffer_, buffer_, 0, out);
}

DWORD PipeListener::Listen(const std::string& name, PipeListenerHandlers handlers) {
  platform::NamedPipe first;
  DWORD e = NewInstance(name, &first);
  if (e != 0) {
    if (log_) log_("[" + tag_ + "] pipe " + name + " cannot be made: " + std::to_string(e));
    return e;
  }
  std::lock_guard<std::mutex> lock(lock_);
  if (stopping_) return platform::ERROR_INVALID_HANDLE;
  Listener& l = listeners_.emplace_back();
  l.name = name;
  l.handlers = std::move(handlers);
  l.thread = std::jthread(
      [this, self = &l, p = std::move(first)](std::stop_token stop) mutable { Loop(stop, self, std::move(p)); });
  return 0;
}

void PipeListener::Loop(std::stop_token stop, Listener* self, platform::NamedPipe instance) {
  while (!stop.stop_requested()) {
    if (!instance.valid()) {
      if (NewInstance(self->name, &instance) != 0) {
        // Retried every 100 ms, as long as the service runs.
        if (!platform::SleepUnlessStopped(100, stop)) return;
        continue;
      }
    }
    DWORD rc = instance.Connect(platform::kInfinite, stop);
    if (stop.stop_requested()) return;
    if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) {
      instance.Close();
      continue;
    }
    Reap(false);
    auto conn = std::make_unique<PipeConnection>();
    conn->pipe = std::move(instance);
    // The next instance exists while this client is served, so that a
    // client arriving meanwhile waits for it instead of finding no pipe.
    if (NewInstance(self->name, &instance) != 0) instance.Close();
    PipeConnection* raw = conn.get();
    if (!GetPipeCaller(raw->pipe, &raw->caller)) continue;  // closed with conn
    raw->idle_ms = limits_.idle_ms;
    // Taking a place may close another connection's pipe (its thread then
    // ends at its read); closing is safe beside that thread's own calls.
    raw->place = gate_.Admit([raw] { raw->pipe.Close(); });
    if (!raw->place || !raw->place.Identify(GateKey(raw->caller), raw->caller.service)) {
      if (log_)
        log_("[" + tag_ + "] too many connections of " + GateKey(raw->caller) + " on " + self->name + ": refused");
      continue;
    }
    // Listed and given its thread under one lock: Reap never sees the
    // connection before its thread is stored, however soon it ends.
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return;
    PipeConnection& listed = *connections_.emplace_back(std::move(conn));
    try {
      listed.thread = std::thread([this, raw, self] { Serve(raw, self->handlers); });
    } catch (...) {
      if (log_) log_("[" + tag_ + "] no thread for a client of " + self->name);
      listed.place.Release();
      listed.pipe.Close();
      listed.done = true;
    }
  }
}

void PipeListener::Serve(PipeConnection* c, const PipeListenerHandlers& h) {
  if (h.serve) h.serve(*c);
  c->place.Release();  // before anything of c may go away
  c->pipe.Close();
  c->done = true;
}

void PipeListener::Reap(bool all) { api::ReapConnections(lock_, connections_, all); }

void PipeListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (Listener& l : listeners_) {
    if (!l.thread.joinable()) continue;
    l.thread.request_stop();
    l.thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& c : connections_) c->pipe.Close();
  }
  Reap(true);
}

std::size_t PipeListener::connections() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::size_t n = 0;
  for (auto& c : connections_) n += c->done ? 0 : 1;
  return n;
}

}  // namespace opsvc::client
