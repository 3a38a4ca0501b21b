#include "services/tvplansvc/host/listener.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "libs/tvsec/tvsec.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/text/text.h"

namespace tvss {

struct TvssListener::Session {
  CTvssCom com;
  std::uint32_t rights = 0;
  bool holds_slot = false;  // the one schedule manager session
  std::string peer_user, peer_host;
  uid_t peer_uid = uid_t(-1);
  platform::ConnectionGate::Place place;
};

namespace {

constexpr std::size_t kMaxClients = 65535;
constexpr std::size_t kMaxConnectBody = 1024;

bool DefaultRights(const std::string& user, std::uint32_t* rights) {
  std::string server = platform::ComputerName();
  return TavSecurityCheck(nullptr, server.c_str(), 0, 0, user.c_str(), nullptr, rights) == 1;
}

std::string Who(const CTvssCom& c) {
  char text[400];
  std::snprintf(text, sizeof text, "[USER=%s\\%s, WS=%s, AP=%s, APVER=%s]\r\n", c.domain.c_str(), c.user.c_str(),
                c.computer.c_str(), c.client_kind.c_str(), c.client_version.c_str());
  return text;
}

}  // namespace

bool ClientVersionAccepted(const std::string& kind, const std::string& client_version,
                           const std::string& service_version) {
  std::string c = client_version.substr(0, 2), s = service_version.substr(0, 2);
  if (c.size() < 2 || s.size() < 2) return c == s;
  if (c == s) return true;
  if (kind == "TVAPI") return s == "06" && c == "05";
  return s[0] == '0' && s[1] >= '4' && c == "03";
}

void ReadPipeLimits(const std::function<bool(const char* name, std::uint32_t* value)>& read, ListenerOptions* o) {
  std::uint32_t v = 0;
  if (read("PipeMaxConnections", &v) && v >= 8 && v <= 4096) o->max_connections = v;
  if (read("PipeMaxConnectionsPerUser", &v) && v >= 1 && v <= 4096) o->max_user_connections = v;
  if (read("PipeIdleTimeOut", &v) && v >= 1 && v <= 86400) o->idle_timeout_ms = v * 1000;
  if (o->max_user_connections > o->max_connections) o->max_user_connections = o->max_connections;
}

TvssListener::TvssListener(CTvssDLLs& plugins, ListenerOptions options)
    : plugins_(plugins),
      options_(std::move(options)),
      gate_(std::make_unique<platform::ConnectionGate>(
          platform::ConnectionGate::Limits{options_.max_connections, options_.max_user_connections})) {
  if (!options_.rights) options_.rights = DefaultRights;
}

TvssListener::~TvssListener() { Stop(); }

std::uint32_t TvssListener::Start() {
  stop_ = platform::CreateEvent(true, false);
  ready_ = platform::CreateEvent(true, false);
  if (!stop_ || !ready_) return kErrObject;
  try {
    thread_ = std::thread([this] { ListenerThread(); });
  } catch (...) {
    stop_.Close();
    return kErrThread;
  }
  return 0;
}

bool TvssListener::WaitReady(std::uint32_t ms) {
  if (!ready_) return false;
  return platform::WaitForSingleObject(ready_, ms) == platform::WAIT_OBJECT_0;
}

void TvssListener::Stop() {
  if (!stop_) return;
  stop_.Set();
  if (thread_.joinable()) thread_.join();
  // Every session's waits end on the stop event; the plug-ins are freed
  // only after the last session thread has left them.
  std::unique_lock lock(list_mutex_);
  done_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  stop_.Close();
}

std::size_t TvssListener::sessions() const {
  std::lock_guard lock(list_mutex_);
  return clients_.size();
}

void TvssListener::ListenerThread() {
  if (options_.console) platform::ConsoleWrite(stderr, "接続できます...\n");
  if (log_ != nullptr) log_->Trace(1, "ﾛｸﾞ出力開始---\r\n");
  for (;;) {
    std::shared_ptr<Session> s = Accept();
    if (!s) {
      if (stop_.IsSet()) break;
      continue;
    }
    {
      std::lock_guard lock(list_mutex_);
      ++active_;
    }
    try {
      std::thread([this, s] { ClientThread(s); }).detach();
    } catch (...) {
      s->place.Release();
      s->com.Disconnect();
      std::lock_guard lock(list_mutex_);
      --pending_[s->peer_uid];
      --active_;
      done_.notify_all();
    }
  }
}

// A connected client and who it is; what it says is read on its own thread.
std::shared_ptr<TvssListener::Session> TvssListener::Accept() {
  auto s = std::make_shared<Session>();
  s->com.SetExitEvent(&stop_);
  s->com.SetLog(log_);
  if (!s->com.CreatePipe(options_.pipe_name)) {
    // Another instance may be briefly in the way; the next try is paced by
    // the stop event so that a failing pipe does not spin.
    platform::WaitForSingleObject(stop_, 100);
    return nullptr;
  }
  ready_.Set();
  if (!s->com.Connect()) {
    s->com.Close();
    return nullptr;
  }
  platform::PipeClientInfo peer;
  if (s->com.pipe()->GetClient(&peer) != 0) {
    s->com.Disconnect();
    return nullptr;
  }
  s->peer_user = peer.user;
  s->peer_host = peer.host;
  s->peer_uid = peer.uid;
  // Taking a place may close another session's pipe: its waits end and
  // its thread closes the session.
  s->place = gate_->Admit([raw = s.get()] { raw->com.pipe()->Close(); });
  const std::string key = s->peer_host.empty() ? s->peer_user : s->peer_user + "@" + s->peer_host;
  if (!s->place || !s->place.Identify(key, s->peer_host.empty() && platform::IsPipeServiceAccount(s->peer_uid))) {
    if (log_ != nullptr) log_->Trace(3, "接続過多[USER=%s]\r\n", s->peer_user.c_str());
    s->com.Disconnect();
    return nullptr;
  }
  std::lock_guard lock(list_mutex_);
  std::size_t& waiting = pending_[s->peer_uid];
  if (waiting >= kMaxPendingPerPeer) {
    if (log_ != nullptr) log_->Trace(3, "接続過多[USER=%s]\r\n", s->peer_user.c_str());
    s->place.Release();
    s->com.Disconnect();
    return nullptr;
  }
  ++waiting;
  return s;
}

bool TvssListener::Handshake(const std::shared_ptr<Session>& s) {
  common::TVSS_HEADER h{};
  if (!s->com.ReceiveHeader(&h, options_.connect_timeout_ms)) return false;
  if (h.RecordId == common::TVSS_RECID_SECURITY_CHECK) {
    SecurityCheckLegacy(*s);
    return false;
  }
  if (h.RecordId != common::TVSS_RECID_CONNECT) return false;
  std::uint32_t rights = 0;
  bool send = true;
  std::int32_t result = IdentityCheck(s, &rights, &send);
  if (!send) return false;
  if (log_ != nullptr) log_->Trace(5, "応答送信[ID=TAVOｾｷｭﾘﾃｨﾁｪｯｸ, ERROR=%d]\r\n", result);
  std::uint8_t reply[10] = {};
  std::memcpy(reply, &rights, 4);
  std::strncpy(reinterpret_cast<char*>(reply + 4), options_.version.c_str(), 5);
  if (!s->com.SendRecord(common::TVSS_RECID_CONNECT_REPLY, 10, result, reply)) {
    if (log_ != nullptr) log_->Trace(3, "応答送信失敗\r\n");
    return false;
  }
  if (result != common::kTvssConnectAccepted) return false;
  s->rights = rights;
  return true;
}

bool TvssListener::SecurityCheckLegacy(Session& s) {
  if (log_ != nullptr) log_->Trace(5, "要求受信[ID=TAVOｾｷｭﾘﾃｨﾁｪｯｸ(V1/V2)]\r\n");
  std::uint32_t waiting = s.com.AvailableBytes();
  // The declared size says which form it is; what is waiting may still be
  // on its way.
  std::int32_t size = s.com.current.DataSize;
  bool v2 = size > 17 || waiting > 17;
  std::uint8_t body[76];
  if (!s.com.ReceiveData(v2 ? 76 : 17, body)) return false;
  if (v2) {
    if (log_ != nullptr) log_->Trace(5, "応答送信[ID=TAVOｾｷｭﾘﾃｨﾁｪｯｸ(V2), ERROR=%d]\r\n", 11);
    // The reply says 8 data bytes and carries 8: the version, its NUL and
    // two zero bytes.
    std::uint8_t data[8] = {};
    std::strncpy(reinterpret_cast<char*>(data), options_.version.c_str(), 5);
    if (!s.com.SendRecord(5001, 8, 0, data)) {
      if (log_ != nullptr) log_->Trace(3, "応答送信失敗\r\n");
      return false;
    }
    return true;
  }
  if (log_ != nullptr) log_->Trace(5, "応答送信[ID=TAVOｾｷｭﾘﾃｨﾁｪｯｸ(V1), ERROR=%d]\r\n", 11);
  if (!s.com.SendHeader(5001, 0, 0)) {
    if (log_ != nullptr) log_->Trace(3, "応答送信失敗\r\n");
    return false;
  }
  return true;
}

std::int32_t TvssListener::IdentityCheck(const std::shared_ptr<Session>& session, std::uint32_t* rights,
                                         bool* send_reply) {
  Session& s = *session;
  *rights = 0;
  if (log_ != nullptr) log_->Trace(5, "要求受信[ID=TAVOｾｷｭﾘﾃｨﾁｪｯｸ]\r\n");
  std::int32_t size = s.com.current.DataSize;
  if (size < 0 || std::size_t(size) > kMaxConnectBody) {
    *send_reply = false;
    return common::kTvssConnectRefused;
  }
  std::vector<char> body(std::size_t(size) + 1, '\0');
  if (size > 0 && !s.com.ReceiveData(std::size_t(size), body.data())) {
    *send_reply = false;
    return common::kTvssConnectRefused;
  }
  std::string parts[5];
  std::size_t at = 0;
  for (auto& p : parts) {
    if (at >= std::size_t(size)) break;
    p = std::string(body.data() + at, strnlen(body.data() + at, std::size_t(size) - at));
    at += p.size() + 1;
  }
  CTvssCom& c = s.com;
  c.user = parts[0];
  c.domain = parts[1];
  c.computer = parts[2];
  c.client_kind = parts[3];
  c.client_version = parts[4];
  if (log_ != nullptr) log_->Trace(5, "要求受信%s", Who(c).c_str());
  if (!ClientVersionAccepted(c.client_kind, c.client_version, options_.version)) return common::kTvssConnectBadVersion;

  // The caller is the connection's account. The service account's own
  // local processes relay users they authenticated; anyone else must name
  // themselves.
  const bool local = s.peer_host.empty();
  const bool relay = local && platform::IsPipeServiceAccount(s.peer_uid);
  if (c.user.empty()) return common::kTvssConnectRefused;
  if (!relay && !platform::EqualsNoCase(c.user, s.peer_user)) {
    if (log_ != nullptr) log_->Trace(3, "利用者不一致[USER=%s, PEER=%s]\r\n", c.user.c_str(), s.peer_user.c_str());
    return common::kTvssConnectRefused;
  }
  if (!relay) {
    c.user = s.peer_user;
    if (!local) c.computer = s.peer_host;
  } else if (platform::EqualsNoCase(c.user, s.peer_user)) {
    // The service account naming itself (the manager sends the name in
    // capitals): its entries carry the name as the system spells it, as
    // those of the schedule commands do.
    c.user = s.peer_user;
  }
  // "SYSTEM" and the service account's own name act for everybody; only
  // the service account's processes may use them.
  c.service_account =
      relay && (platform::EqualsNoCase(c.user, "SYSTEM") || platform::EqualsNoCase(c.user, s.peer_user));
  std::uint32_t word = 0;
  if (!options_.rights(c.user, &word)) return common::kTvssConnectRefused;
  *rights = word;
  if (!c.service_account && (word & TAV_RIGHT_SCHEDULE) == 0) {
    if (log_ != nullptr) log_->Trace(3, "権限なし%s", Who(c).c_str());
    return common::kTvssConnectRefused;
  }
  if (c.client_kind == "TVSCH") {
    std::lock_guard lock(list_mutex_);
    for (const auto& other : clients_) {
      if (other->holds_slot) {
        if (log_ != nullptr) log_->Trace(5, "他ｸﾗｲｱﾝﾄ接続中%s", Who(other->com).c_str());
        return common::kTvssConnectBusy;
      }
    }
    // Only an administrator takes the slot; a plain user's manager session
    // runs beside it without locking others out.
    if (c.service_account || (word & TAV_RIGHT_CONTROL) != 0) {
      s.holds_slot = true;
      // Listed now, so that a second manager racing this one sees it.
      clients_.push_back(session);
    }
  }
  return common::kTvssConnectAccepted;
}

void TvssListener::Unlist(const Session* s) {
  clients_.remove_if([&](const std::shared_ptr<Session>& x) { return x.get() == s; });
}

void TvssListener::ClientThread(std::shared_ptr<Session> s) {
  const bool open = Handshake(s);
  {
    std::lock_guard lock(list_mutex_);
    if (--pending_[s->peer_uid] == 0) pending_.erase(s->peer_uid);
    if (!open) Unlist(s.get());
    else if (!s->holds_slot && clients_.size() < kMaxClients) clients_.push_back(s);
  }
  if (open) {
    if (log_ != nullptr) log_->Trace(5, "ｸﾗｲｱﾝﾄ接続%s", Who(s->com).c_str());
    for (;;) {
      common::TVSS_HEADER h{};
      if (!s->com.ReceiveHeader(&h, options_.idle_timeout_ms)) break;
      if (h.RecordId == common::TVSS_RECID_DISCONNECT) {
        s->com.SendHeader(common::TVSS_RECID_DISCONNECT_REPLY, 0, 0);
        break;
      }
      int rc = plugins_.Dispatch(&s->com);
      if (rc == 16) break;
      if (rc == 1) {
        if (!s->com.DrainData() || !s->com.SendHeader(0, 0, 1)) break;
      }
    }
  }
  s->place.Release();
  s->com.Disconnect();
  if (open && log_ != nullptr) log_->Trace(5, "ｸﾗｲｱﾝﾄ切断%s", Who(s->com).c_str());
  std::lock_guard lock(list_mutex_);
  Unlist(s.get());
  --active_;
  done_.notify_all();
}

}  // namespace tvss
