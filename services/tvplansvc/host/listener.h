// The listener of the schedule pipe "tvschsvc" and its client sessions: a
// client opens a session with record 5002 and then sends requests, each
// offered to the plug-ins.
//
// Who the client is comes from the connection, never from the record: the
// pipe peer's account locally, or the remote user hostd authenticated. The
// user named in 5002 must be that account; only the service account's
// processes (the operation service relaying an API user it authenticated)
// may name another user. A session opens only for a user whose rights word
// holds the schedule right, so a user without it can neither read nor
// change schedules. The one schedule manager slot (kind "TVSCH") is held
// only by an administrator (the control right, or the service account).
//
// The listener thread only accepts: each connection gets its own thread at
// once, which reads the connect record within connect_timeout_ms, so a
// client that connects and stays silent holds nobody else up. A peer may
// have at most kMaxPendingPerPeer connections that have not sent their
// connect record yet; more are closed at once.
//
// Every connection passes a connection gate: max_connections in all, of
// them at most max_user_connections of one peer (the service account is
// not limited); when all are taken, the oldest connection of the peer who
// holds the most gives way. An open session that sends no request for
// idle_timeout_ms is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "libs/plancommon/channel.h"
#include "platform/pipe/pipe.h"
#include "platform/socket/gate.h"
#include "platform/sync/sync.h"
#include "services/tvplansvc/host/plugin_host.h"

namespace tvss {

// The rights word of a user on this machine; 0 when the check failed.
using RightsCheckFn = std::function<bool(const std::string& user, std::uint32_t* rights)>;

struct ListenerOptions {
  std::string pipe_name = kSchedulePipe;
  std::string version = "07.20";             // the service's version
  bool console = false;                      // write the ready line to the error stream
  RightsCheckFn rights;                      // TavSecurityCheck on this computer by default
  std::uint32_t connect_timeout_ms = 30000;  // for the session's first record
  std::size_t max_connections = 256;
  std::size_t max_user_connections = 32;
  std::uint32_t idle_timeout_ms = 20 * 60000;  // between requests of a session
};

// The limits of the service's parameters ("PipeMaxConnections",
// "PipeMaxConnectionsPerUser", "PipeIdleTimeOut" in seconds) over those of
// options; values out of range keep them.
void ReadPipeLimits(const std::function<bool(const char* name, std::uint32_t* value)>& read, ListenerOptions* options);

inline constexpr std::size_t kMaxPendingPerPeer = 32;

// The identity a 5002 record asks for and the connection it came on.
struct ConnectIdentity {
  std::string user, server, workstation, kind, version;
};

// The version rule of the connect record: true when a client of this kind
// and version may talk to a service of service_version.
bool ClientVersionAccepted(const std::string& kind, const std::string& client_version,
                           const std::string& service_version);

class TvssListener {
 public:
  TvssListener(CTvssDLLs& plugins, ListenerOptions options);
  ~TvssListener();

  // 0; kErrObject when the stop event cannot be made; kErrThread when the
  // thread cannot start.
  std::uint32_t Start();
  // Ends the listener and every session; waits for the session threads, so
  // no session is inside a plug-in afterwards.
  void Stop();
  bool WaitReady(std::uint32_t ms);
  void SetLog(TvssTraceLog* log) { log_ = log; }
  std::size_t sessions() const;

 private:
  struct Session;
  void ListenerThread();
  std::shared_ptr<Session> Accept();
  // The session's first record: the connect record answered (true when the
  // session is open), or the legacy check answered, or nothing usable.
  bool Handshake(const std::shared_ptr<Session>& s);
  bool SecurityCheckLegacy(Session& s);
  std::int32_t IdentityCheck(const std::shared_ptr<Session>& s, std::uint32_t* rights, bool* send_reply);
  void ClientThread(std::shared_ptr<Session> s);
  void Unlist(const Session* s);

  CTvssDLLs& plugins_;
  ListenerOptions options_;
  platform::Event stop_;
  platform::Event ready_;
  std::thread thread_;
  TvssTraceLog* log_ = nullptr;
  mutable std::mutex list_mutex_;
  std::list<std::shared_ptr<Session>> clients_;
  std::condition_variable done_;
  std::size_t active_ = 0;                // session threads still running
  std::map<uid_t, std::size_t> pending_;  // connections before their connect record
  std::unique_ptr<platform::ConnectionGate> gate_;
};

}  // namespace tvss
