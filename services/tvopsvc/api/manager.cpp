#include "services/tvopsvc/api/manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/fields.h"
#include "platform/auth/auth.h"
#include "platform/base/thread_ids.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "services/tvopsvc/service/trace_unit.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;

TvapiManagerEx::TvapiManagerEx(ManagerOptions options) : options_(std::move(options)) {
  if (options_.rights == nullptr) options_.rights = &default_rights_;
  handlers_[tvapi::LOGON] = [](TvapiManagerEx& m, TvapiSessionSock& s) { m.HandleLogon(s); };
  handlers_[tvapi::LOGOFF] = [](TvapiManagerEx& m, TvapiSessionSock& s) { m.HandleLogoff(s); };
}

TvapiManagerEx::~TvapiManagerEx() { Stop(); }

void TvapiManagerEx::SetHandler(DWORD id, Handler handler) { handlers_[id] = std::move(handler); }

void TvapiManagerEx::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

DWORD TvapiManagerEx::Start() {
  WORD port = options_.port;
  if (options_.any_port) port = 0;
  else if (port == 0) port = platform::ServicePort(platform::kTavoService, platform::kTavoFallbackPort);
  platform::ListenOptions lo;
  lo.address_be = options_.address_be;
  lo.backlog = options_.backlog <= 0 ? 10 : options_.backlog;
  lo.retry = options_.session.retry;
  lo.local = true;
  DWORD e = listener_.Listen(port, lo);
  if (e != 0) {
    Log("[TvapiManagerEx] " + std::string(listener_.failed_call()) + " on port " + std::to_string(port) +
        " failed: " + std::to_string(e));
    if (options_.listener_failed) options_.listener_failed(listener_.failed_call(), e, port);
    return e;
  }
  listen_thread_ = std::thread([this] { ListenLoop(); });
  return 0;
}

void TvapiManagerEx::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    stop_cv_.notify_all();
    slots_cv_.notify_all();
    // Threads waiting for a connection end now.
    for (Connection* c : idle_) Wake(c);
  }
  listener_.Stop();
  if (listen_thread_.joinable()) listen_thread_.join();
  for (auto& hook : stop_hooks_) hook();
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    waiting_.clear();  // never served: closed unanswered
    for (auto& c : connections_) {
      if (c->session != nullptr) c->session->Shutdown();
      else if (c->pending != nullptr) c->pending->ShutdownBoth();
      else if (c->has_next) c->next.ShutdownBoth();
    }
  }
  Reap(true);
  listener_.Close();
}

DWORD TvapiManagerEx::sessions_created() const {
  std::lock_guard<std::mutex> lock(sessions_lock_);
  return next_session_id_;
}

std::size_t TvapiManagerEx::open_sessions() const {
  std::lock_guard<std::mutex> lock(sessions_lock_);
  std::size_t n = 0;
  for (auto& c : connections_) {
    if (c->session != nullptr || c->pending != nullptr || c->has_next) ++n;
  }
  return n;
}

std::size_t TvapiManagerEx::threads_started() const {
  std::lock_guard<std::mutex> lock(sessions_lock_);
  return threads_started_;
}

std::size_t TvapiManagerEx::idle_threads() const {
  std::lock_guard<std::mutex> lock(sessions_lock_);
  return idle_.size();
}

bool TvapiManagerEx::WaitForThreads(std::size_t running, std::size_t idle, DWORD timeout_ms) const {
  std::unique_lock<std::mutex> lock(sessions_lock_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return running_ == running && idle_.size() == idle; });
}

// Joins the dispatcher threads that have ended (all of them when all),
// outside the lock, which an ending thread may still need on its way out.
void TvapiManagerEx::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    if (!all && ended_ == 0) return;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    ended_ = 0;
  }
  for (auto& c : ended)
    if (c->thread.joinable()) c->thread.join();
}

bool TvapiManagerEx::TakeSlot(std::uint32_t peer) {
  std::size_t& n = per_peer_[peer];
  if (n >= std::max<std::size_t>(options_.max_peer_connections, 1)) return false;
  ++n;
  ++connections_open_;
  return true;
}

void TvapiManagerEx::GiveSlot(std::uint32_t peer) {
  auto it = per_peer_.find(peer);
  if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  --connections_open_;
  slots_cv_.notify_all();
}

void TvapiManagerEx::ListenLoop() {
  const std::size_t most = std::max<std::size_t>(options_.max_connections, 1);
  bool paused = false, full = false;
  DWORD pause_ms = 50;
  std::uint32_t last_refused_peer = 0;
  while (!stopping_) {
    {
      // At the listener's limit the next callers wait in the backlog until
      // a connection ends.
      std::unique_lock<std::mutex> wait(sessions_lock_);
      if (connections_open_ >= most) {
        if (!full) {
          full = true;
          wait.unlock();
          Log("[TvapiManagerEx] " + std::to_string(most) + " connections open: the next ones wait until one ends");
          wait.lock();
        }
        slots_cv_.wait_for(wait, std::chrono::milliseconds(1000),
                           [&] { return stopping_.load() || connections_open_ < most; });
        if (connections_open_ >= most) {
          wait.unlock();
          Reap(false);
          continue;
        }
      }
      full = false;
    }
    // Waiting connections of peers that have a free slot again are served
    // first, in the order they came.
    std::vector<std::pair<platform::Socket, std::uint32_t>> ready;
    bool any_waiting = false;
    {
      std::lock_guard<std::mutex> lock(sessions_lock_);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        while (!it->second.empty() && connections_open_ < most && TakeSlot(it->first)) {
          ready.emplace_back(std::move(it->second.front()), it->first);
          it->second.pop_front();
        }
        it = it->second.empty() ? waiting_.erase(it) : std::next(it);
      }
      any_waiting = !waiting_.empty();
    }
    for (auto& [waited, from] : ready) HandOver(std::move(waited), from);
    platform::Socket sock;
    std::uint32_t peer = 0;
    WORD peer_port = 0;
    DWORD e = listener_.Accept(&sock, any_waiting ? 50 : 1000, &peer, &peer_port);
    Reap(false);
    if (e == platform::WSAETIMEDOUT) continue;
    if (e != 0) {
      if (stopping_ || listener_.stopped()) return;
      if (e == platform::WSAEBADF || e == platform::WSAENOTSOCK || e == platform::WSAEINVAL || !listener_.listening()) {
        // The listening socket itself is gone: it is closed and the
        // service told.
        Log("[TvapiManagerEx] accept failed: " + std::to_string(e));
        listener_.Close();
        if (options_.listener_failed) options_.listener_failed("accept()", e, listener_.port());
        return;
      }
      // No descriptor, buffer or memory just now (or an error the pending
      // connection brought): accepting pauses and goes on; the connections
      // in the backlog wait meanwhile.
      if (!paused) {
        paused = true;
        Log("[TvapiManagerEx] accept paused: " + std::to_string(e));
        if (options_.accept_paused) options_.accept_paused(e);
      }
      std::unique_lock<std::mutex> wait(sessions_lock_);
      slots_cv_.wait_for(wait, std::chrono::milliseconds(pause_ms), [this] { return stopping_.load(); });
      pause_ms = std::min<DWORD>(pause_ms * 2, 1000);
      continue;
    }
    if (paused) Log("[TvapiManagerEx] accepting again");
    paused = false;
    pause_ms = 50;
    bool taken, waits = false;
    {
      std::lock_guard<std::mutex> lock(sessions_lock_);
      taken = TakeSlot(peer);
      if (!taken) {
        // A burst of a peer's quick connections waits for its earlier ones
        // to end; silent ones beyond twice its share are not kept.
        std::list<platform::Socket>& queue = waiting_[peer];
        if (queue.size() < std::max<std::size_t>(options_.max_peer_connections, 1)) {
          queue.push_back(std::move(sock));
          waits = true;
        }
      }
    }
    if (waits) continue;
    if (!taken) {
      // One peer may not hold every thread: its connection beyond its
      // share and its waiting ones is closed unanswered.
      if (peer != last_refused_peer) {
        last_refused_peer = peer;
        Log("[TvapiManagerEx] connection refused: address " + platform::FormatIPv4(peer) + " has " +
            std::to_string(options_.max_peer_connections) + " connections open");
      }
      continue;
    }
    if (peer == last_refused_peer) last_refused_peer = 0;
    // The listener gives a caller of its local socket port 0, which no TCP
    // caller has: its session need not ask the socket what it is.
    const platform::AcceptedFrom from =
        peer_port == 0 ? platform::AcceptedFrom::kLocalSocket : platform::AcceptedFrom::kTcp;
    HandOver(std::move(sock), peer, from);  // NOLINT(bugprone-use-after-move): moved only on paths that continue
  }
}

void TvapiManagerEx::Wake(Connection* c) {
  std::atomic_ref<std::uint32_t>(c->wake_word).fetch_add(1, std::memory_order_release);
  platform::WakeByAddressAll(&c->wake_word);
}

bool TvapiManagerEx::HandOver(platform::Socket sock, std::uint32_t peer, platform::AcceptedFrom from) {
  {
    std::unique_lock<std::mutex> lock(sessions_lock_);
    if (!idle_.empty() && !stopping_) {
      // The thread that went idle last: its stack is the warmest.
      Connection* c = idle_.back();
      idle_.pop_back();
      c->next = std::move(sock);
      c->next_peer = peer;
      c->next_from = from;
      c->has_next = true;
      std::atomic_ref<std::uint32_t>(c->wake_word).fetch_add(1, std::memory_order_release);
      // Woken once the lock is free, the thread does not wait for it. Off
      // the idle list with a connection handed, it does not end meanwhile
      // (its entry stays until it has).
      lock.unlock();
      platform::WakeByAddressAll(&c->wake_word);
      return true;
    }
  }
  auto conn = std::make_unique<Connection>();
  conn->peer = peer;
  conn->from = from;
  Connection* raw = conn.get();
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    connections_.push_back(std::move(conn));
    ++threads_started_;
    ++running_;
  }
  // The thread starts outside the lock: starting one maps its stack, and
  // the dispatchers that take the lock on their way in and out would wait
  // behind it. Only this thread (and Stop, after joining it) reads
  // `thread`, so it may be set after the entry is listed. A start that
  // fails (no thread to be had just now) is tried again 100 ms later
  // until one starts or the server stops; the socket waits meanwhile.
  auto handover = std::make_shared<platform::Socket>(std::move(sock));
  for (;;) {
    try {
      raw->thread = std::thread([this, raw, handover]() { ThreadBody(raw, std::move(*handover)); });
      return true;
    } catch (const std::system_error&) {
      std::unique_lock<std::mutex> wait(sessions_lock_);
      if (stop_cv_.wait_for(wait, std::chrono::milliseconds(100), [this] { return stopping_.load(); })) {
        // Never served: the socket closes with the hand-over.
        raw->done = true;
        ++ended_;
        --running_;
        GiveSlot(peer);
        return false;
      }
    }
  }
}

void TvapiManagerEx::ThreadBody(Connection* conn, platform::Socket socket) {
  // A session thread serves callers under the service's own ids and never
  // takes on another's (work for a user runs on a thread of its own): the
  // ids the registry and the spare files ask at every call are read once.
  platform::FixedIdsScope fixed_ids;
  // Each connection takes the lock three times: as it is taken up (with
  // the hand-over's wake), as its session begins, and as it ends (its
  // share given back and the thread listed idle in one step).
  std::unique_lock<std::mutex> lock(sessions_lock_);
  std::unique_ptr<TvapiSessionSock> ended;
  for (;;) {
    conn->pending = &socket;
    lock.unlock();
    // The last connection's session goes here, outside the lock.
    ended.reset();
    ended = Dispatch(conn, socket);
    lock.lock();
    conn->pending = nullptr;
    conn->session = nullptr;
    // The connection's share of the listener and of its peer is given back
    // however the connection ended.
    GiveSlot(conn->peer);
    if (stopping_) break;
    idle_.push_back(conn);
    idle_cv_.notify_all();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.idle_thread_ms);
    while (!conn->has_next && !stopping_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      const std::uint32_t seen = conn->wake_word;
      lock.unlock();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      (void)platform::WaitOnAddress(&conn->wake_word, seen, static_cast<DWORD>(left));
      lock.lock();
    }
    if (!conn->has_next) {
      // No connection came (or the server stops): the thread ends. The
      // listener takes a thread off the idle list only as it hands it a
      // connection, so this one is still listed.
      idle_.erase(std::find(idle_.begin(), idle_.end(), conn));
      break;
    }
    socket = std::move(conn->next);
    conn->peer = conn->next_peer;
    conn->from = conn->next_from;
    conn->has_next = false;
  }
  conn->done = true;
  ++ended_;
  --running_;
  idle_cv_.notify_all();
  lock.unlock();
  ended.reset();
}

std::unique_ptr<TvapiSessionSock> TvapiManagerEx::Dispatch(Connection* conn, platform::Socket& socket) {
  if (stopping_) socket.ShutdownBoth();
  // Nothing of the protocol is read before the caller is known.
  platform::AuthPeer peer;
  platform::AuthResult auth =
      platform::AuthAcceptOn(socket.fd(), conn->from, platform::kTavoService, options_.auth_timeout_ms, &peer);
  if (!auth.ok()) {
    // Closed at once, not when the thread next takes a connection; no
    // longer listed first, so that a stop does not shut a closed or reused
    // descriptor.
    {
      std::lock_guard<std::mutex> lock(sessions_lock_);
      conn->pending = nullptr;
    }
    socket.Close();
    Log("[Dispatcher] connection refused: " + std::string(platform::AuthFailureText(auth.failure)) +
        (auth.detail.empty() ? "" : " (" + auth.detail + ")"));
    return nullptr;
  }
  std::unique_ptr<TvapiSessionSock> session;
  try {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    if (options_.allocating_session) options_.allocating_session();
    session = std::make_unique<TvapiSessionSock>(next_session_id_++, std::move(socket), peer, &options_.session,
                                                 options_.rights);
    conn->pending = nullptr;
    conn->session = session.get();
  } catch (const std::bad_alloc&) {
    // No memory for this session: only its connection ends; the thread
    // and every other session go on.
    {
      std::lock_guard<std::mutex> lock(sessions_lock_);
      conn->pending = nullptr;
    }
    Log("[Dispatcher] ----- Error TAVO_NOT_ENOUGH_MEMORY -----");
    socket.Close();
    return nullptr;
  }
  if (stopping_) session->Shutdown();
  TvapiSessionSock& s = *session;
  for (;;) {
    // The request's rights checks (the caller's, then the queue's) look at
    // the registry once, when the first of them asks.
    platform::RegistryStampScope registry_looks;
    std::memset(&s.response, 0, sizeof s.response);
    DWORD e = s.RetrieveRequestHeader();
    if (e == common::tverr::kRightsCheckFailed) {
      // The caller learns why it was refused; the session then ends.
      Log("[Dispatcher] request " + std::string(common::TvapiRequestNameOf(s.request.RequestId)) +
          " refused: " + s.refusal());
      Refuse(s, e);
      break;
    }
    if (e != 0) {
      if (!s.refusal().empty()) Log("[Dispatcher] session ended: " + s.refusal());
      // Only a logon's receive limit times the wait for a header out; the
      // close is reported whatever flag the session holds by then.
      if (e == platform::WSAETIMEDOUT && options_.logon_timed_out)
        options_.logon_timed_out(std::string(common::FieldText(s.program_name)));
      break;
    }
    TraceUnit trace_unit;  // the request's lines look at the trace settings once
    auto it = handlers_.find(s.request.RequestId);
    if (it == handlers_.end()) {
      // Served id whose handler is not installed: its data is read and the
      // default answer given.
      if (s.RetrieveRequestData(s.request.DataSize) != 0) break;
      Refuse(s, common::tverr::kNoHandler);
    } else {
      it->second(*this, s);
    }
    if (stopping_) break;
  }
  LogoffSession(s);
  // No longer listed before its descriptor closes, so that a stop does not
  // shut the descriptor as it closes, or after another connection reused it.
  {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    conn->session = nullptr;
  }
  s.Close();
  // The caller lets the session go once it is no longer listed.
  return session;
}

void TvapiManagerEx::Refuse(TvapiSessionSock& s, DWORD error) {
  s.SetResponse(error, 0);
  s.ReturnResponse();
}

void TvapiManagerEx::HandleLogon(TvapiSessionSock& s) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  if (s.request.DataSize < sizeof(common::TvapiLogonRequest)) {
    Refuse(s, common::tverr::kParameter);
    return;
  }
  common::TvapiLogonRequest req;
  std::memcpy(&req, s.data, sizeof req);
  if (!common::FieldTerminated(req.Server) || !common::FieldTerminated(req.User) ||
      !common::FieldTerminated(req.Computer) || !common::FieldTerminated(req.Program) ||
      !common::FieldTerminated(req.Version)) {
    Log("[LOGON] refused: text without its terminator");
    Refuse(s, common::tverr::kParameter);
    return;
  }
  std::string program(common::FieldText(req.Program));
  DWORD r = 0;
  if (program == "TavoPlan" && s.plan_gui_flag) r = kPlanGuiLoggedOn;
  if (program == "TvEnv" && s.env_tool_flag) r = kEnvToolLoggedOn;
  // The names are checked before any of them is taken: a refused LOGON
  // leaves the session as it was, with the user it had before.
  std::string server(common::FieldText(req.Server));
  if (server == "." && options_.session.configured_server.size() < sizeof s.server_name)
    server = options_.session.configured_server;
  std::string account;
  DWORD word = 0;
  if (r == 0) {
    std::string user(common::FieldText(req.User));
    if (user.empty()) user = s.peer().user;
    r = s.CheckUser(server, user, &account, &word);
    if (r != 0) Log("[LOGON] refused: " + s.refusal());
  }
  const TvapiSessionSock::Identity before = s.SaveIdentity();
  if (r == 0) {
    if (s.plan_gui_flag || s.env_tool_flag) LogoffSession(s);
    common::SetFieldText(s.server_name, server);
    common::SetFieldText(s.user_name, account);
    std::memcpy(s.workstation_name, req.Computer, sizeof req.Computer);
    std::memcpy(s.program_name, req.Program, sizeof req.Program);
    std::memcpy(s.program_version, req.Version, sizeof req.Version);
    s.state = kSessionUsed;
    s.logon_timeout_flag = req.TimeoutFlag != 0 ? 1 : 0;
    s.rights = word;
    s.user_checked = true;
  }
  if (r == 0 && program == "TavoPlan") {
    r = options_.plan != nullptr ? options_.plan->Connect(s) : kPlanGuiLoggedOn;
    if (r == 0) s.plan_gui_flag = 1;
  }
  if (r == 0 && program == "TvEnv") {
    std::lock_guard<std::mutex> lock(sessions_lock_);
    for (auto& c : connections_) {
      TvapiSessionSock* other = c->session;
      if (other == nullptr || other == &s) continue;
      if (other->env_tool_flag && other->state == kSessionUsed) {
        r = kEnvToolLoggedOn;
        break;
      }
    }
    if (r == 0) s.env_tool_flag = 1;
  }
  if (r == 0 && program == "TvEnv" && options_.env_tool_registry)
    options_.env_tool_registry(std::string(common::FieldText(s.user_name)),
                               std::string(common::FieldText(s.workstation_name)));
  if (r != 0) {
    s.RestoreIdentity(before);
    Refuse(s, r);
    return;
  }
  common::TvapiLogonReply reply{s.session_id.load(), s.rights};
  std::memcpy(s.data, &reply, sizeof reply);
  s.SetResponse(0, sizeof reply);
  // Each LOGON decides the wait for the next request anew: one without the
  // flag drops the limit an earlier LOGON of this connection set.
  if (s.logon_timeout_flag) s.SetReceiveTimeout(options_.session.logon_timeout_ms);
  else s.ClearReceiveTimeout();
  Log("[LOGON] user " + std::string(common::FieldText(s.user_name)) + " program " + program + " session " +
      std::to_string(s.session_id.load()));
  s.ReturnResponse();
}

void TvapiManagerEx::HandleLogoff(TvapiSessionSock& s) {
  if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
  s.state = kSessionUnused;
  LogoffSession(s);
  s.SetResponse(0, 0);
  s.ReturnResponse();
}

void TvapiManagerEx::LogoffSession(TvapiSessionSock& s) {
  if (s.plan_gui_flag) {
    if (options_.plan != nullptr) options_.plan->Disconnect(s);
    s.plan_gui_flag = 0;
  }
  s.env_tool_flag = 0;
  if (s.logon_timeout_flag) {
    s.ClearReceiveTimeout();
    s.logon_timeout_flag = 0;
  }
}

}  // namespace opsvc::api
