/*
 * Serves the client pipe with one listener thread and one thread per connection. Listen waits on a
 * pipe instance, moves it into a Connection and starts Serve, whose Element reads one record at a
 * time, picks a handler by its id and builds the reply in the same buffer. A hello settles the
 * user and opens the API session over which rights queries are then asked. The lock guards the
 * connection list and the stopping flag, which the listener and Stop share.
 */
#include "opsvc/client/client_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/records/api_headers.h"
#include "common/records/api_userinfo.h"
#include "common/records/client_pipe.h"
#include "common/records/fields.h"
#include "opsvc/api/connection_list.h"
#include "platform/error/error.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"

namespace opsvc::client {

namespace {

using common::kClientHeaderSize;

constexpr DWORD kUnexpectedResponse = 0xFFFF0206;  // result code: wrong API answer
constexpr DWORD kMonitorWrongId = 352;             // its detail on a monitor connection

// Requests of the client protocol that the service serves (the record-set
// and forwarded requests besides the hello and the rights query).
bool IsProtocolRequest(DWORD id) {
  static const DWORD kIds[] = {2,  3,  4,  5,  6,  8,  10, 11, 12, 13, 14, 15, 17, 18, 19, 21,
                               35, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 65, 66, 67, 68,
                               70, 71, 97, 98, 99, 100, 101, 102, 103};
  return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

// Reads the leading digits only: "07.20" gives 7, and text that starts with no digit gives 0.
DWORD Major(const std::string& v) {
  DWORD n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<DWORD>(c - '0');
  }
  return n;
}

}  // namespace

// The text comparison relies on zero-padded parts. Installed "07.20" accepts client "07.10" and
// refuses "07.02"; installed "06.50" compares majors, so "06.10" passes and "05.90" does not. A
// client without a version is refused in either case.
bool CheckClientVersion(const std::string& installed, const std::string& client) {
  if (client.empty()) return false;
  if (installed.compare("07.10") >= 0) return client.compare("07.10") >= 0;
  return Major(client) >= Major(installed);
}

// Held by pointer in the list, so its address stays fixed for the thread that works on it. The
// flag is atomic because that thread sets it while others read it.
struct ClientManager::Connection {
  platform::NamedPipe pipe;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

// One connection's record buffer and identity.
class Element {
 public:
  Element(const ClientPipeOptions& o, platform::NamedPipe& pipe) : o_(o), pipe_(pipe), session_(o.api) {
    rec_.assign(common::kClientRecordMax, 0);
  }
  // Runs on every way out of Run, while the pipe object still exists.
  ~Element() { session_.Logoff(); }

  // Serves requests until the client leaves or disconnects.
  void Run(const std::function<void(const std::string&)>& log) {
    platform::PipeClientInfo peer;
    if (pipe_.GetClient(&peer) != 0) return;
    // Uid 0 counts as the service account only when the peer has no host name.
    peer_root_ = peer.uid == 0 && peer.host.empty();
    peer_user_ = peer.user;
    // Until a hello changes it, the user is the pipe's peer.
    user_ = peer.user;
    for (;;) {
      session_.Clear();
      // Hello copies a whole record whatever length arrived, so a short one must find zeros here
      // and not bytes of the previous request or reply.
      std::fill(rec_.begin(), rec_.end(), 0);
      DWORD n = 0;
      DWORD rc = pipe_.Read(rec_.data(), static_cast<DWORD>(rec_.size()), &n);
      // The connection ends here, so the rest of an oversized record is never taken for a new
      // request.
      if (rc == platform::ERROR_MORE_DATA) {
        if (log) log("[ClientManager] record longer than 32012 bytes from " + peer_user_ + ": closed");
        return;
      }
      if (rc != 0) return;
      // A record too short for a header gets no reply, and the connection stays open.
      if (n < kClientHeaderSize) continue;
      common::TAV_CLIENT_HEADER h;
      std::memcpy(&h, rec_.data(), sizeof h);
      read_ = n;
      if (log)
        log("[ClientManager] request " + std::to_string(h.RecordId) + " tag " + tag_ + " version " +
            version_ + " user " + user_ + " (pipe peer " + peer_user_ + ") computer " + computer_);
      if (h.RecordId == common::TVLK_RECID_COM_DISCON) return;
      bool ok = true;
      if (h.RecordId == common::TVLK_RECID_COM_NAME) {
        ok = Hello(h, log);
      } else if (h.RecordId == common::TAVO_COM_SECURITYCHECK) {
        ok = SecurityCheck(log);
      } else if (IsProtocolRequest(h.RecordId)) {
        ok = Result(common::tverr::kNoHandler, 0);
      }
      // Handlers return false only when the reply could not be written; a refused request keeps
      // the connection.
      if (!ok) return;
    }
  }

 private:
  unsigned char* body() { return rec_.data() + kClientHeaderSize; }

  // Overwrites the request's header in the shared buffer, so handlers copy what they need from it
  // first.
  void SetHeader(DWORD id, LONG count, DWORD length) {
    common::TAV_CLIENT_HEADER h{id, count, length};
    std::memcpy(rec_.data(), &h, sizeof h);
  }
  // Sends reply_size_ bytes whatever length the header states; the last hello decides that size.
  bool Write() {
    DWORD w = 0;
    return pipe_.Write(rec_.data(), reply_size_, &w) == 0;
  }
  // The result reply 259: count -1, body code and detail.
  bool Result(DWORD code, DWORD detail) {
    SetHeader(common::TVLK_RECID_RSP_RESULT, -1, 8);
    std::memcpy(body(), &code, 4);
    std::memcpy(body() + 4, &detail, 4);
    return Write();
  }
  // The hello answer's body: the version of this release, the
  // installation kind and the configured server.
  void HelloBody() {
    // Clears the request out of the reply area, which also supplies the terminators for the text
    // copied below.
    std::memset(body(), 0, reply_size_ - kClientHeaderSize);
    std::memcpy(body(), common::kClientVersion, sizeof common::kClientVersion - 1);
    std::memcpy(body() + 8, &o_.install_kind, 4);
    // At most 15 characters fit the 16 bytes from offset 12, which keeps a final zero and ends the
    // body at 28, the length given in the hello answers.
    std::string server = o_.configured_server.substr(0, 15);
    std::memcpy(body() + 12, server.data(), server.size());
  }

  bool Hello(const common::TAV_CLIENT_HEADER& h,
             const std::function<void(const std::string&)>& log) {
    // Everything needed from the request is copied out before HelloBody overwrites the buffer.
    common::TAV_CLIENT_HELLO hello;
    std::memcpy(&hello, body(), sizeof hello);
    std::string claimed(common::FieldText(hello.UserName));
    std::string version(common::FieldText(hello.Version));
    std::string tag(common::FieldText(hello.ProgramTag));
    computer_ = std::string(common::FieldText(hello.ComputerName));
    server_ = std::string(common::FieldText(hello.ServerName));
    tag_ = tag;
    version_ = version;
    // A monitor answers with the size it asked for, within the record.
    const bool monitor = tag.size() >= 2 && tag[1] == 'W';
    reply_size_ = common::kClientReplySize;
    // The 0ull widens the sum, so a BodyLength near the DWORD maximum cannot wrap to a small size
    // before the clamp. Sums below 40 become 40.
    if (monitor)
      reply_size_ = static_cast<DWORD>(
          std::clamp<unsigned long long>(kClientHeaderSize + 0ull + h.BodyLength, 40,
                                         common::kClientRecordMax));
    // Who is calling is the pipe's peer; only the service account may act
    // for a user it names.
    if (!peer_root_ && !claimed.empty() && !platform::EqualsNoCase(claimed, peer_user_)) {
      if (log) log("[ClientManager] hello refused: user " + claimed + " named by " + peer_user_);
      HelloBody();
      SetHeader(common::kClientHelloRefused, static_cast<LONG>(common::tverr::kRightsCheckFailed), 0);
      return Write();
    }
    // A peer other than the service account has by now named itself or nobody, so its own spelling
    // from the pipe is used.
    user_ = peer_root_ && !claimed.empty() ? claimed : peer_user_;
    // Checked before the session is opened, so a refused version causes no logon.
    if (!CheckClientVersion(o_.installed_version, version)) {
      if (log) log("[ClientManager] O601 version " + version + " of " + tag + " refused");
      HelloBody();
      SetHeader(version.empty() ? common::kClientHelloRefused : common::kClientVersionRefused, 0, 28);
      return Write();
    }
    session_.SetIdentity(server_.empty() ? "." : server_, user_, computer_, tag, version);
    DWORD e = session_.Open(o_.api_target);
    HelloBody();
    if (e == 0) {
      permission_ = session_.rights;
      SetHeader(common::TVLK_RECID_RSP_NAME, static_cast<LONG>(permission_), 28);
      // Offset 28 is the first byte after the server name's field.
      if (!tag.empty() && tag[0] == 'S') body()[28] = static_cast<unsigned char>(o_.nqs_connector);
      return Write();
    }
    // TWTCH has W as its second letter, so this result goes out in the size the monitor asked for.
    if (e == api::kLogonWrongResponse && platform::EqualsNoCase(tag, "TWTCH"))
      return Result(kUnexpectedResponse, kMonitorWrongId);
    // Error 0xFFFF0501 becomes the reply id itself with count 0; other errors travel in the count
    // of a refused hello.
    SetHeader(e == 0xFFFF0501 ? 0xFFFF0501 : common::kClientHelloRefused,
              e == 0xFFFF0501 ? 0 : static_cast<LONG>(e), 0);
    return Write();
  }

  // Request 69: the rights of the caller (or, for the service account, of
  // the user or group it names) on a server or a queue, asked with
  // GETUSERINFO on the connection's session.
  bool SecurityCheck(const std::function<void(const std::string&)>& log) {
    common::TAV_CLIENT_HEADER h;
    std::memcpy(&h, rec_.data(), sizeof h);
    common::TAV_CLIENT_SECURITYCHECK q;
    std::memcpy(&q, body(), sizeof q);
    // Both the stated length and the bytes really read must cover the query, so a header claiming
    // more than was sent is rejected.
    if (h.BodyLength < sizeof q || read_ < kClientHeaderSize + sizeof q ||
        !common::FieldTerminated(q.ServerName) || !common::FieldTerminated(q.Name) ||
        !common::FieldTerminated(q.QueueName))
      return Result(common::tverr::kParameter, common::tverr::kParameter);
    std::string name(common::FieldText(q.Name));
    const bool group = q.GroupFlag == 1;
    // Only a user query falls back to the caller; an empty group name stays empty.
    if (name.empty() && !group) name = user_;
    // For a peer other than the service account, user_ is the peer itself, so neither groups nor
    // other users get past this point.
    if (!peer_root_ && (group || !platform::EqualsNoCase(name, user_))) {
      if (log)
        log("[ClientManager] rights query for " + std::string(group ? "group " : "user ") + name +
            " refused for " + peer_user_);
      return Result(common::tverr::kRightsCheckFailed, common::tverr::kRightsCheckFailed);
    }
    common::TvapiGetUserInfoRequest r{};
    std::string queue(common::FieldText(q.QueueName));
    // The queue field alone decides whether server rights or a single queue right is asked for.
    r.Wanted = queue.empty() ? common::kUserInfoServerRights : common::kUserInfoQueueRight;
    if (group) r.Wanted |= common::kUserInfoGroup;
    std::memcpy(r.ServerName, q.ServerName, sizeof r.ServerName);
    common::SetFieldText(r.Name, name);
    if (!queue.empty()) {
      // The queue field of the request is as wide as the client's.
      std::memcpy(r.QueueName, q.QueueName, sizeof r.QueueName);
    }
    session_.SetRequest(common::tvapi::GETUSERINFO, &r, sizeof r);
    DWORD e = session_.Transaction();
    // The server's own error, when it sent one, tells the client more than the general
    // communication error.
    if (e == common::tverr::kCommunication && session_.response.Error != 0) e = session_.response.Error;
    // The rights are read from bytes 4 to 7, so a shorter answer counts as a failed exchange.
    if (e == 0 && session_.response.DataSize < 8) e = common::tverr::kCommunication;
    if (e != 0) return Result(e, e);
    DWORD rights;
    std::memcpy(&rights, session_.data + 4, 4);
    SetHeader(common::TAVO_RSP_SECURITYCHECK, 0, 0);
    std::memcpy(body(), &rights, 4);
    return Write();
  }

  const ClientPipeOptions& o_;
  platform::NamedPipe& pipe_;
  api::TvapiClient session_;
  std::vector<unsigned char> rec_;
  DWORD reply_size_ = common::kClientReplySize;
  DWORD read_ = 0;
  DWORD permission_ = 0;
  bool peer_root_ = false;
  std::string peer_user_, user_, computer_, tag_, server_, version_;
};

}  // namespace

ClientManager::ClientManager(ClientPipeOptions options) : options_(std::move(options)) {}

ClientManager::~ClientManager() { Stop(); }

void ClientManager::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

namespace {
// Message mode keeps record boundaries, which lets Run treat each read as one request.
DWORD NewInstance(const std::string& name, platform::NamedPipe* out) {
  return platform::CreateNamedPipe("\\\\.\\pipe\\" + name, platform::PIPE_ACCESS_DUPLEX,
                                   platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                                   platform::PIPE_UNLIMITED_INSTANCES,
                                   static_cast<DWORD>(common::kClientRecordMax),
                                   static_cast<DWORD>(common::kClientRecordMax), 0, out);
}
}  // namespace

// The first instance is made on the caller's thread, so a failure is returned here and no listener
// is started.
DWORD ClientManager::Start() {
  platform::NamedPipe first;
  DWORD e = NewInstance(options_.pipe_name, &first);
  if (e != 0) {
    Log("[ClientManager] pipe " + options_.pipe_name + " cannot be made: " + std::to_string(e));
    return e;
  }
  listener_ = std::jthread([this, p = std::move(first)](std::stop_token stop) mutable {
    Listen(stop, std::move(p));
  });
  return 0;
}

void ClientManager::Listen(std::stop_token stop, platform::NamedPipe instance) {
  while (!stop.stop_requested()) {
    // The instance is empty after it was moved into a connection or closed on an error, and each
    // pass then makes a new one.
    if (!instance.valid()) {
      if (NewInstance(options_.pipe_name, &instance) != 0) {
        // Retried every 100 ms, as long as the service runs.
        if (!platform::SleepUnlessStopped(100, stop)) return;
        continue;
      }
    }
    DWORD rc = instance.Connect(platform::kInfinite, stop);
    if (stop.stop_requested()) return;
    // ERROR_PIPE_CONNECTED means the client arrived before the wait began, which is as good as
    // success.
    if (rc != 0 && rc != platform::ERROR_PIPE_CONNECTED) {
      instance.Close();
      continue;
    }
    Reap(false);
    auto conn = std::make_unique<Connection>();
    conn->pipe = std::move(instance);
    Connection* raw = conn.get();
    std::lock_guard<std::mutex> lock(lock_);
    // Tested under the lock that Stop sets it under, so no connection joins the list once stopping
    // has begun.
    if (stopping_) return;
    connections_.push_back(std::move(conn));
    // Started with the lock held, so nobody holding it can find a listed connection whose thread
    // is not yet assigned.
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

// The inner block destroys the Element, which refers to the pipe and logs its session off, before
// the pipe is closed.
void ClientManager::Serve(Connection* c) {
  {
    Element e(options_, c->pipe);
    e.Run(options_.log);
  }
  c->pipe.Close();
  // Set last, since the connection may be reaped once this is true.
  c->done = true;
}

void ClientManager::Reap(bool all) { api::ReapConnections(lock_, connections_, all); }

void ClientManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Joined without holding the lock, because the listener may be waiting for it to add a
  // connection. After the join the list can no longer grow.
  if (listener_.joinable()) {
    listener_.request_stop();
    listener_.join();
  }
  {
    // A closed instance ends the read its connection waits in.
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& c : connections_) c->pipe.Close();
  }
  Reap(true);
}

// Leaves out finished connections not yet reaped: three listed with one done gives 2.
std::size_t ClientManager::connections() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::size_t n = 0;
  for (auto& c : connections_) n += c->done ? 0 : 1;
  return n;
}

// Both functions keep the raw holder pointer, so the holder must outlive them. Options are made
// anew at each start.
ClientPipeSlots MakeClientPipeSlots(std::unique_ptr<ClientManager>* holder,
                                    std::function<ClientPipeOptions()> make_options) {
  ClientPipeSlots s;
  s.start = [holder, make_options]() -> DWORD {
    auto m = std::make_unique<ClientManager>(make_options());
    DWORD e = m->Start();
    // After a failed start the holder is left as it was.
    if (e != 0) return e;
    *holder = std::move(m);
    return 0;
  };
  s.stop = [holder]() {
    // Does nothing when no manager was started. The reset matters for a restart, because a stopped
    // manager keeps its stopping flag and a new one is needed.
    if (*holder) (*holder)->Stop();
    holder->reset();
  };
  return s;
}

}  // namespace opsvc::client
