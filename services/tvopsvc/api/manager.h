// TvapiManagerEx: the API server of the operation service. It listens on
// service "tavo" (7011 without an entry), authenticates every connection
// before reading anything of the protocol, serves each connection on a
// dispatcher thread of its own and hands each request to the handler of
// its id. LOGON and LOGOFF are served here; the other requests plug in
// through SetHandler.
//
// Connections, and with them dispatcher threads, are capped for the
// listener and for each peer address, so that callers who never present a
// credential cannot take every thread or descriptor of the service; a
// shortage of descriptors or memory at accept makes the listener pause
// and go on, never end.
//
// A dispatcher thread whose connection ended waits a while (idle_thread_ms)
// for the next accepted connection before it ends: every API call is a
// connection of its own, and making and ending a thread (its stack mapped,
// then unmapped with a TLB flush on every core) for each would cost more
// than serving the call. At no time does a thread serve two connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket/socket.h"
#include "services/tvopsvc/api/session.h"

namespace opsvc::api {

// Result codes of LOGON of their own.
inline constexpr DWORD kPlanGuiLoggedOn = 0x6200000C;
inline constexpr DWORD kEnvToolLoggedOn = 0xFFFF0501;

// Connects and disconnects the schedule GUI's schedule-service connection;
// one such connection for the whole service.
class PlanConnector {
 public:
  virtual ~PlanConnector() = default;
  virtual DWORD Connect(TvapiSessionSock& session) = 0;
  virtual void Disconnect(TvapiSessionSock& session) = 0;
};

struct ManagerOptions {
  WORD port = 0;          // 0: the port of service "tavo"
  bool any_port = false;  // tests: take a free port
  std::uint32_t address_be = 0;
  int backlog = 10;
  DWORD auth_timeout_ms = 10000;
  // How long a dispatcher thread without a connection waits for the next
  // one before it ends.
  DWORD idle_thread_ms = 10000;
  // Connections served at one time: by the whole listener (more wait in
  // the backlog until one ends) and from one peer address (as many more
  // wait, accepted, until one of the peer's ends; beyond that they are
  // closed at once).
  std::size_t max_connections = 256;
  std::size_t max_peer_connections = 64;
  SessionSettings session;
  RightsSource* rights = nullptr;  // null: DefaultRights
  PlanConnector* plan = nullptr;   // null: schedule GUI logons refused
  // Operation-log and trace line sink; may be empty.
  std::function<void(const std::string&)> log;
  // The listener could not be made (call "socket()", "bind()", "listen()")
  // or an accept failed while serving ("accept()": the listener is then
  // closed and the service is to stop). May be empty.
  std::function<void(const char* call, DWORD error, WORD port)> listener_failed;
  // Accepting paused on a shortage (descriptors, memory) with this error;
  // called once for each pause. May be empty.
  std::function<void(DWORD error)> accept_paused;
  // A session logged on with the time-out flag stayed silent past the
  // logon time-out; its program name. May be empty.
  std::function<void(const std::string& program)> logon_timed_out;
  // Called as a session is about to be allocated; a test makes it throw
  // std::bad_alloc to stand for a shortage. May be empty.
  std::function<void()> allocating_session;
  // Writes TvEnvUserName / TvEnvCompName; may be empty.
  std::function<void(const std::string& user, const std::string& workstation)> env_tool_registry;
};

class TvapiManagerEx {
 public:
  using Handler = std::function<void(TvapiManagerEx&, TvapiSessionSock&)>;

  explicit TvapiManagerEx(ManagerOptions options);
  ~TvapiManagerEx();
  TvapiManagerEx(const TvapiManagerEx&) = delete;
  TvapiManagerEx& operator=(const TvapiManagerEx&) = delete;

  // Binds, listens and starts the listener thread. 0 or the socket error.
  DWORD Start();
  // Stops accepting, ends every session and joins every thread.
  void Stop();
  WORD port() const { return listener_.port(); }

  // Installs the handler of a served id (before Start).
  void SetHandler(DWORD id, Handler handler);

  // Called by Stop before the sessions are ended (wakes long waits).
  void AddStopHook(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

  // Counters for the service's traces and the tests.
  DWORD sessions_created() const;
  std::size_t open_sessions() const;
  // Dispatcher threads started so far, and those now waiting for a
  // connection.
  std::size_t threads_started() const;
  std::size_t idle_threads() const;
  // Waits until exactly `running` dispatcher threads run, `idle` of them
  // waiting for a connection; false after timeout_ms.
  bool WaitForThreads(std::size_t running, std::size_t idle, DWORD timeout_ms) const;

  void Log(const std::string& line) const;
  const ManagerOptions& options() const { return options_; }

  // Answers the current request with error and no data.
  static void Refuse(TvapiSessionSock& session, DWORD error);

 private:
  // One dispatcher thread and the connection it serves, if any.
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};        // the thread has ended
    TvapiSessionSock* session = nullptr;  // under sessions_lock_
    platform::Socket* pending = nullptr;  // before the session exists
    // Hand-over of the next connection to an idle thread (under
    // sessions_lock_): the listener moves the socket in and wakes it.
    platform::Socket next;
    std::uint32_t next_peer = 0;
    platform::AcceptedFrom next_from = platform::AcceptedFrom::kUnknown;
    bool has_next = false;
    std::uint32_t peer = 0;  // address of the connection served
    // Which of the listener's sockets it came from (kUnknown: ask it).
    platform::AcceptedFrom from = platform::AcceptedFrom::kUnknown;
    // The idle thread sleeps on this word; the listener and a stop change
    // it under sessions_lock_ and wake the thread. A condition variable
    // would hand the woken thread the lock marked as contended, so that
    // its next unlock made a wake call for no one, once a connection.
    std::uint32_t wake_word = 0;
  };

  void ListenLoop();
  // Gives the accepted socket to an idle dispatcher thread or starts a new
  // one; false when no thread could be had before the server stopped.
  // Wakes an idle thread (under sessions_lock_).
  static void Wake(Connection* c);
  bool HandOver(platform::Socket sock, std::uint32_t peer,
                platform::AcceptedFrom from = platform::AcceptedFrom::kUnknown);
  void ThreadBody(Connection* conn, platform::Socket first);
  // Serves one connection; the session it made (if any), closed, still
  // listed in conn until the caller takes it off under the lock.
  std::unique_ptr<TvapiSessionSock> Dispatch(Connection* conn, platform::Socket& socket);
  // Counts an accepted connection from peer; false (nothing counted) when
  // that peer has its most already. Under sessions_lock_.
  bool TakeSlot(std::uint32_t peer);
  void GiveSlot(std::uint32_t peer);
  void HandleLogon(TvapiSessionSock& s);
  void HandleLogoff(TvapiSessionSock& s);
  void LogoffSession(TvapiSessionSock& s);
  void Reap(bool all);

  ManagerOptions options_;
  DefaultRights default_rights_;
  platform::TcpListener listener_;
  std::thread listen_thread_;
  std::map<DWORD, Handler> handlers_;
  std::vector<std::function<void()>> stop_hooks_;

  mutable std::mutex sessions_lock_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> idle_;  // waiting for a connection, newest last
  std::size_t threads_started_ = 0;
  std::size_t ended_ = 0;                    // ended threads not yet joined
  std::size_t running_ = 0;                  // threads started and not ended
  mutable std::condition_variable idle_cv_;  // a thread went idle or ended
  DWORD next_session_id_ = 0;
  std::size_t connections_open_ = 0;  // accepted and not yet ended
  std::map<std::uint32_t, std::size_t> per_peer_;
  // Connections of a peer beyond its share, accepted and waiting (as many
  // as its share) for one of its connections to end; more are closed.
  std::map<std::uint32_t, std::list<platform::Socket>> waiting_;
  std::condition_variable slots_cv_;  // a connection ended (or stop)
  std::atomic<bool> stopping_{false};
  std::condition_variable stop_cv_;  // wakes the listener's retry pause
};

}  // namespace opsvc::api
