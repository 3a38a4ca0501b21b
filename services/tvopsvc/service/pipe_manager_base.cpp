/*
 * Accepts named-pipe clients on listener threads and passes them to virtual handlers along two
 * separate paths. Start leads through StartListener and ServerThread to HandleConnection and
 * OnRequest, using raw gateway handles and, when parallel, detached workers that are only counted.
 * StartServing leads through ServeLoop and Admit to ServeConnection, using owned pipe objects and
 * workers kept in a list to be joined. Both paths guard their lists with mu_. Stop takes those
 * lists out under the lock but joins without it, because ending threads need it too; OnRequest and
 * ServeConnection also run outside it.
 */
#include "services/tvopsvc/service/pipe_manager_base.h"

#include <memory>
#include <new>
#include <system_error>

#include "platform/error/error.h"
#include "platform/socket/socket.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/trace.h"

namespace opsvc {

namespace {

constexpr DWORD kOpenDuplex = 3;
constexpr DWORD kOpenOverlapped = 0x40000000;
constexpr DWORD kMessageMode = 6;  // message type, message read mode, blocking

// The close-after-handling flag of the connection handled on this thread.
thread_local bool* t_close_flag = nullptr;

void SleepMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Cuts the handle to 32 bits to fit the %08x of the trace lines; the result must not be turned
// back into a handle.
unsigned HandleBits(TVG_HANDLE h) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h)); }

}  // namespace

PipeManagerBase::PipeManagerBase() = default;

// The derived part is already destroyed here, so Stop and the handlers resolve to this class's
// versions. Detached workers still use this object, hence the wait without a limit even when Stop
// ran earlier.
PipeManagerBase::~PipeManagerBase() {
  if (running()) Stop();
  WaitWorkers(platform::kInfinite);
}

DWORD PipeManagerBase::OnRequest(TVG_HANDLE, TVG_OVERLAPPED*) { return 0; }
// Passes on the pipe alone: a subclass that needs the caller or the idle limit overrides this one
// instead of OnConnection.
void PipeManagerBase::ServeConnection(PipeConnection& connection) { OnConnection(&connection.pipe); }
void PipeManagerBase::OnConnection(platform::NamedPipe*) {}
void PipeManagerBase::OnRefused(const std::string&) {}
void PipeManagerBase::OnRefusedOn(const std::string&, const std::string& who) { OnRefused(who); }
void PipeManagerBase::OnNoWorker(const std::string&) {}
void PipeManagerBase::OnCreateFailed(DWORD) {}

bool PipeManagerBase::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

// The mode flags are set before the listener thread exists, because ServerThread reads them
// without the lock. Clearing stopping_ lets a stopped server start again. The lock is dropped
// before StartListener, which takes the same non-recursive mutex.
DWORD PipeManagerBase::Start(const char* name, bool overlapped, bool parallel) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = name != nullptr ? std::string(name).substr(0, 260) : std::string();
    overlapped_ = overlapped;
    parallel_ = parallel;
    stopping_ = false;
  }
  DWORD rc = StartListener(name_);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
  }
  return rc;
}

// The entry goes into the list before its thread starts, since the thread gets a pointer to it;
// list nodes keep their address, even when Stop splices them away. A failed thread start is tried
// 100 times with 100 ms between, so the caller may block for about 10 s before it gets the last
// error.
DWORD PipeManagerBase::StartListener(const std::string& name) {
  std::unique_lock<std::mutex> lock(mu_);
  listeners_.emplace_back();
  Listener* l = &listeners_.back();
  DWORD last = platform::ERROR_NOT_ENOUGH_MEMORY;
  for (int i = 0; i < 100; ++i) {
    try {
      l->thread = std::thread([this, l, name] { ServerThread(l, name); });
      return 0;
    } catch (const std::system_error& e) {
      last = platform::Win32FromErrno(e.code().value());
    }
    lock.unlock();
    SleepMs(100);
    // Held again while the thread is assigned, so Stop cannot look at a half-set entry.
    lock.lock();
  }
  listeners_.pop_back();
  return last;
}

DWORD PipeManagerBase::Stop() {
  std::list<Listener> ended;
  std::list<ServeListener> serve_ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Closing the handles is what wakes a listener blocked in a connect or in a serial handler;
    // stopping_ is already set, so it then leaves its loop.
    for (Listener& l : listeners_) {
      if (l.waiting != nullptr) TvgCloseHandle(l.waiting);
      if (l.handling != nullptr) TvgCloseHandle(l.handling);
      l.waiting = l.handling = nullptr;
    }
    ended.splice(ended.end(), listeners_);
    for (ServeListener& l : serve_listeners_) {
      // The stop request comes before the close, so that a Connect ended by the close finds the
      // stop already requested.
      l.thread.request_stop();
      if (l.waiting != nullptr) l.waiting->Close();
    }
    serve_ended.splice(serve_ended.end(), serve_listeners_);
    // Ends reads that workers are blocked in; without it the joins below could wait as long as a
    // client stays silent.
    for (Connection& c : connections_) c.pipe.Close();
  }
  for (Listener& l : ended) {
    if (l.thread.joinable()) l.thread.join();
  }
  // The listeners first, so that no connection is added after the list is
  // taken; then the workers, whose pipes are closed already.
  for (ServeListener& l : serve_ended) {
    if (l.thread.joinable()) l.thread.join();
  }
  std::list<Connection> served;
  {
    std::lock_guard<std::mutex> lock(mu_);
    served.splice(served.end(), connections_);
  }
  for (Connection& c : served) {
    if (c.thread.joinable()) c.thread.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  return 0;
}

// On false *out is untouched. The service flag needs an empty host as well as the right uid, so a
// remote peer does not get it.
bool GetPipeCaller(const platform::NamedPipe& pipe, PipeCaller* out) {
  platform::PipeClientInfo peer;
  if (pipe.GetClient(&peer) != 0 || peer.user.empty()) return false;
  out->user = peer.user;
  out->host = peer.host;
  out->service = peer.host.empty() && platform::IsPipeServiceAccount(peer.uid);
  return true;
}

// Case does not count: a caller "u1" may name "U1" or "", but "u2" only when it is the service
// account.
bool MayActFor(const PipeCaller& caller, const std::string& user) {
  return caller.service || user.empty() || platform::EqualsNoCase(user, caller.user);
}

DWORD PipeManagerBase::NewInstance(const std::string& name, const PipeServingRules& rules, platform::NamedPipe* out) {
  return platform::CreateNamedPipe(
      name, platform::PIPE_ACCESS_DUPLEX, platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
      platform::PIPE_UNLIMITED_INSTANCES, rules.buffer_size, rules.buffer_size, 0, out, rules.pipe);
}

DWORD PipeManagerBase::StartServing(const std::string& name, PipeServingRules rules) {
  return StartServing(std::vector<std::string>{name}, std::move(rules));
}

DWORD PipeManagerBase::StartServing(const std::vector<std::string>& names, PipeServingRules rules,
                                    std::string* failed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A call while listeners exist changes nothing and still returns 0: the new names and rules
    // are ignored until Stop has emptied the list.
    if (!serve_listeners_.empty()) return 0;
    // With several names only the last is kept, for pipe_name() and the exception trace; each
    // listener has its own copy of the name it serves.
    name_ = names.empty() ? std::string() : names.back().substr(0, 260);
    parallel_ = true;
    stopping_ = false;
    gate_ = rules.places.total == 0 ? nullptr : std::make_unique<platform::ConnectionGate>(rules.places);
  }
  // The first instances, when the start must fail for a name that cannot
  // be served; they are closed again when one of them fails.
  std::vector<platform::NamedPipe> first(names.size());
  if (rules.first_instance_at_start) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      DWORD e = NewInstance(names[i], rules, &first[i]);
      if (e != 0) {
        if (failed != nullptr) *failed = names[i];
        return e;
      }
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ServeListener* l = &serve_listeners_.emplace_back();
    l->name = names[i];
    DWORD last = platform::ERROR_NOT_ENOUGH_MEMORY;
    bool started = false;
    for (int tries = 0; tries < 100 && !started; ++tries) {
      try {
        // The rules are copied, as the thread outlives this call. The lambda is mutable because it
        // moves the instance out of its capture.
        l->thread = std::jthread([this, l, rules, p = std::move(first[i])](std::stop_token st) mutable {
          ServeLoop(st, l, rules, std::move(p));
        });
        started = true;
      } catch (const std::system_error& e) {
        last = platform::Win32FromErrno(e.code().value());
        lock.unlock();
        SleepMs(100);
        lock.lock();
      }
    }
    // The entry without a thread is removed first, then the lock is released because Stop takes
    // it.
    if (!started) {
      serve_listeners_.pop_back();
      lock.unlock();
      Stop();  // the listeners already started
      return last;
    }
  }
  running_ = true;
  return 0;
}

// Owns one unconnected instance at a time. Stop can reach it through self->waiting, which is set
// only around Connect because the instance is moved away afterwards.
void PipeManagerBase::ServeLoop(std::stop_token stop, ServeListener* self, PipeServingRules rules,
                                platform::NamedPipe instance) {
  while (!stop.stop_requested()) {
    if (!instance.valid()) {
      DWORD r = NewInstance(self->name, rules, &instance);
      if (r != 0) {
        OnCreateFailed(r);
        if (!platform::SleepUnlessStopped(100, stop)) return;
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under the lock Stop holds while requesting the stop: either Stop sees the waiting
      // instance and closes it, or this line sees the request.
      if (stop.stop_requested()) return;
      self->waiting = &instance;
    }
    DWORD rc = instance.Connect(platform::kInfinite, stop);
    {
      std::lock_guard<std::mutex> lock(mu_);
      self->waiting = nullptr;
    }
    if (stop.stop_requested()) return;
    // ERROR_PIPE_CONNECTED is a success: the client arrived between the making of the instance and
    // the Connect.
    if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) {
      instance.Close();
      continue;
    }
    // A one-node list, so that the later splice moves the connection without changing its address;
    // the gate's callback and the worker both keep pointers into it.
    std::list<Connection> next(1);
    Connection* c = &next.front();
    c->pipe = std::move(instance);
    c->idle_ms = rules.idle_ms;
    // The next instance exists while this client is admitted and served,
    // so that a client arriving meanwhile waits for it instead of finding
    // no pipe (made again at the top when this fails).
    if (NewInstance(self->name, rules, &instance) != 0) instance.Close();
    if (!Admit(c, self->name)) continue;  // the place goes before the pipe closes
    std::lock_guard<std::mutex> lock(mu_);
    // Stop closes the listed connections under this lock. One that gets here later is not listed
    // but dropped, so no worker starts that Stop has not reached.
    if (stop.stop_requested()) return;
    // Finished connections are collected only here and in Stop, so their entries stay until the
    // next client is admitted.
    ReapConnections();
    connections_.splice(connections_.end(), next);
    try {
      // Started with mu_ held: a worker that finishes at once waits for the lock before setting
      // done, so nobody sees done before c->thread is assigned.
      c->thread = std::thread([this, c] {
        try {
          ServeConnection(*c);
        } catch (...) {
          TraceWrite("[PipeManagerBase] *** Err *** 要求の処理で例外 pipename=%s", name_.c_str());
        }
        c->place.Release();  // before the pipe it may close goes
        // The close shares the lock with Stop's closing of the same pipe. Setting done is the last
        // use of *c, which may be erased once this thread is joined.
        std::lock_guard<std::mutex> g(mu_);
        c->pipe.Close();
        c->done = true;
      });
    } catch (const std::system_error&) {
      // No worker: the client is dropped rather than left hanging.
      OnNoWorker(self->name);
      c->place.Release();
      c->pipe.Close();
      c->done = true;
    }
  }
}

// Runs on the listener thread without mu_. Without a gate everybody is let in and c->caller stays
// empty.
bool PipeManagerBase::Admit(Connection* c, const std::string& name) {
  if (gate_ == nullptr) return true;
  if (!GetPipeCaller(c->pipe, &c->caller)) return false;  // closed with c
  // A remote user is not the local user of the same name.
  const std::string who = c->caller.host.empty() ? c->caller.user : c->caller.user + "@" + c->caller.host;
  // Taking a place may close another connection's pipe (its worker then
  // ends at its read); closing is safe beside that worker's own calls.
  platform::NamedPipe* target = &c->pipe;
  c->place = gate_->Admit([target] { target->Close(); });
  if (!c->place || !c->place.Identify(who, c->caller.service)) {
    OnRefusedOn(name, who);
    return false;
  }
  return true;
}

// Joining under mu_ cannot deadlock, because a worker sets done in its last locked section and
// needs the lock no more.
void PipeManagerBase::ReapConnections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t PipeManagerBase::ServingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const Connection& c : connections_) n += c.done ? 0 : 1;
  return n;
}

// Each round makes one instance, waits for its client and hands it on. A serial server makes the
// next instance only after the handler returns; a parallel one as soon as the worker is started.
void PipeManagerBase::ServerThread(Listener* self, std::string name) {
  for (;;) {
    TraceWrite("[PipeManagerBase] パイプの作成を開始 CreateNamedPipe pipename=%s", name.c_str());
    DWORD open_mode = kOpenDuplex | (overlapped_ ? kOpenOverlapped : 0);
    TVG_HANDLE h =
        TvgCreateNamedPipe(name.c_str(), open_mode, kMessageMode, 255, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
    if (h == TVG_INVALID_HANDLE) {
      TraceWrite("[PipeManagerBase] *** Err *** パイプの作成に失敗 CreateNamedPipe pipename=%s errno=%u", name.c_str(),
                 TvgGetLastError());
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      SleepMs(100);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stop has already run and could not know this handle, so it is closed here.
      if (stopping_) {
        TvgCloseHandle(h);
        return;
      }
      self->waiting = h;
    }
    TraceWrite("[PipeManagerBase] パイプの作成に成功 CreateNamedPipe pipename=%s hPipe=0x%08x", name.c_str(),
               HandleBits(h));
    bool connected = false;
    for (;;) {
      TraceWrite("[PipeManagerBase] パイプの接続を開始 ConnectNamedPipe pipename=%s hPipe=0x%08x", name.c_str(),
                 HandleBits(h));
      if (TvgConnectNamedPipe(h, nullptr) || TvgGetLastError() == platform::ERROR_PIPE_CONNECTED) {
        connected = true;
        break;
      }
      DWORD err = TvgGetLastError();
      TraceWrite("[PipeManagerBase] *** Err *** パイプの接続に失敗 ConnectNamedPipe pipename=%s errno=%u", name.c_str(),
                 err);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;  // Stop closed the instance
      }
      if (err == platform::ERROR_INVALID_HANDLE) break;  // closed under us: make a new one
      SleepMs(100);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // From here the handle belongs to the handler. A serial server moves it to handling within
      // the same locked section, so Stop does not miss it in between.
      self->waiting = nullptr;
      if (stopping_) {
        if (connected) TvgCloseHandle(h);
        return;
      }
      if (connected && !parallel_) self->handling = h;
    }
    if (!connected) continue;
    TraceWrite("[PipeManagerBase] パイプの接続に成功 ConnectNamedPipe pipename=%s hPipe=0x%08x", name.c_str(),
               HandleBits(h));
    if (!parallel_) {
      HandleConnection(h);
      std::lock_guard<std::mutex> lock(mu_);
      self->handling = nullptr;
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the thread exists, so WaitWorkers cannot see zero while a worker is about
      // to start.
      ++workers_;
    }
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
      try {
        std::thread([this, h] {
          HandleConnection(h);
          std::lock_guard<std::mutex> lock(mu_);
          --workers_;
          // Notified under the lock: a waiter in the destructor cannot go on and destroy the
          // condition variable before this call is over.
          workers_cv_.notify_all();
        }).detach();
        started = true;
      } catch (const std::system_error&) {
        SleepMs(100);
      }
    }
    if (!started) {
      // No worker: the client is dropped rather than left hanging.
      Disconnect(h, nullptr);
      std::lock_guard<std::mutex> lock(mu_);
      --workers_;
      workers_cv_.notify_all();
    }
  }
}

// The event and the overlapped block live on this stack frame, so a handler must finish its
// overlapped I/O before OnRequest returns, even if it keeps the pipe. iop is null when the server
// is not overlapped.
void PipeManagerBase::HandleConnection(TVG_HANDLE pipe) {
  std::unique_ptr<platform::Event> ev;
  TVG_OVERLAPPED io{};
  TVG_OVERLAPPED* iop = nullptr;
  if (overlapped_) {
    ev = std::make_unique<platform::Event>(platform::CreateEvent(true, false));
    io.hEvent = ev.get();
    iop = &io;
  }
  bool close = true;
  // Saved and put back because the flag is a local of this call; the thread's pointer must not
  // outlive it.
  bool* saved = t_close_flag;
  t_close_flag = &close;
  try {
    OnRequest(pipe, iop);
  } catch (...) {
    TraceWrite("[PipeManagerBase] *** Err *** 要求の処理で例外 hPipe=0x%08x", HandleBits(pipe));
  }
  t_close_flag = saved;
  if (close) {
    // A disconnect discards what the client has not read yet, so the flush first waits for the
    // reply to be taken.
    TvgFlushFileBuffers(pipe);
    TraceWrite("[PipeManagerBase] パイプの切断を開始 DisconnectNamedPipe 2 hPipe=0x%08x", HandleBits(pipe));
    TvgDisconnectNamedPipe(pipe);
    TraceWrite("[PipeManagerBase] パイプの切断を終了 DisconnectNamedPipe 2 hPipe=0x%08x", HandleBits(pipe));
    TraceWrite("[PipeManagerBase] パイプのハンドルのクローズを開始 CloseHandle 2 hPipe=0x%08x", HandleBits(pipe));
    TvgCloseHandle(pipe);
    TraceWrite("[PipeManagerBase] パイプのハンドルのクローズを終了 CloseHandle 2 hPipe=0x%08x", HandleBits(pipe));
  }
}

// Does nothing on a thread that is not inside HandleConnection, such as one the handler started
// itself.
void PipeManagerBase::SetCloseAfterHandling(bool close) {
  if (t_close_flag != nullptr) *t_close_flag = close;
}

// *read is set only on success. With a null io the first error is returned as it is, pending
// included.
DWORD PipeManagerBase::ReadRequest(TVG_HANDLE pipe, void* buffer, DWORD size, TVG_OVERLAPPED* io, DWORD* read) {
  for (;;) {
    uint32_t got = 0;
    if (TvgReadFile(pipe, buffer, size, &got, nullptr)) {
      if (read != nullptr) *read = got;
      return 0;
    }
    DWORD err = TvgGetLastError();
    if (err != platform::ERROR_IO_PENDING || io == nullptr) return err;
    if (TvgGetOverlappedResult(pipe, io, &got, 1)) {
      if (read != nullptr) *read = got;
      return 0;
    }
    err = TvgGetLastError();
    if (err != platform::ERROR_IO_INCOMPLETE && err != platform::ERROR_IO_PENDING) return err;
  }
}

// For instances that HandleConnection does not close, such as one a handler kept. io_event must
// point to a platform::Event; it is closed but not freed.
void PipeManagerBase::Disconnect(TVG_HANDLE pipe, void* io_event) {
  TvgFlushFileBuffers(pipe);
  TvgDisconnectNamedPipe(pipe);
  TvgCloseHandle(pipe);
  if (io_event != nullptr) static_cast<platform::Event*>(io_event)->Close();
}

// Counts the workers of Start only; connections of StartServing are counted by ServingCount.
std::size_t PipeManagerBase::ActiveWorkers() {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

// A timeout of 0 just tests the present state. Stop does not wait for these workers, so callers
// that need them gone call this too.
bool PipeManagerBase::WaitWorkers(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  auto none = [&] { return workers_ == 0; };
  if (timeout_ms == platform::kInfinite) {
    workers_cv_.wait(lock, none);
    return true;
  }
  return workers_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), none);
}

}  // namespace opsvc
