// The service control manager of this machine, run inside hostd (or inside
// a test): the service database (platform/hostd/scm/database.h), the running
// services and their processes, the local control socket that clients and
// service programs reach (platform/service/scm_wire.h), and the requests
// that come from other machines through hostd's TCP port.
//
// A service program is started as its account with three environment
// variables: the socket, a one-time token and its name. It attaches its
// control and status channels with the token, from the process started, and
// receives its start parameters. A process that ends without having reported
// SERVICE_STOPPED is reported stopped with Win32 exit code
// ERROR_PROCESS_ABORTED and its process exit code as the service-specific
// exit code.
//
// Rights: administrators (uid 0, members of group tavoadm, the owner of the
// machine root) get every right; everybody else may connect, list, and
// query status and configuration.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"
#include "platform/hostd/scm/database.h"
#include "platform/service/service.h"
#include "platform/socket/socket.h"

namespace hostd {
struct Frame;
}

namespace hostd::scm {

struct Caller {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string user;
  std::vector<gid_t> groups;
  pid_t pid = 0;        // local callers
  bool remote = false;  // came through hostd's TCP port
  bool admin = false;
};

// The caller's rights from uid and groups (computes admin).
Caller MakeCaller(uid_t uid, gid_t gid, const std::string& user, std::vector<gid_t> groups, bool remote, pid_t pid);

struct ManagerOptions {
  std::string socket_path;              // empty: <machine root>/run/hostd.scm
  DWORD start_timeout_ms = 30000;       // program to take the start
  DWORD control_timeout_ms = 30000;     // handler to return
  DWORD dependency_timeout_ms = 60000;  // a dependency to reach running
  DWORD stop_timeout_ms = 20000;        // each service at manager stop
  bool start_automatic = true;          // start type 2 services at Start
};

class ServiceManager;

// One client connection's handles (and the database lock it may hold).
class ClientSession {
 public:
  ClientSession(ServiceManager* manager, Caller caller);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  const Caller& caller() const { return caller_; }

 private:
  friend class ServiceManager;
  struct Entry {
    platform::ScHandle::Kind kind;
    DWORD access = 0;
    std::string key;  // folded service name
  };
  ServiceManager* manager_;
  Caller caller_;
  std::uint64_t id_;
  std::map<std::uint64_t, Entry> handles_;
  std::uint64_t next_ = 1;

  // The handle id when it is of kind and holds right (an access bit): 0 with
  // *e set, or ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED. The manager's
  // mutex is held.
  DWORD Held(std::uint64_t id, platform::ScHandle::Kind kind, DWORD right, Entry** e);
  // Adds a handle; the reply that carries its id. The manager's mutex is
  // held.
  std::string Add(platform::ScHandle::Kind kind, DWORD access, std::string key = {});
};

class ServiceManager {
 public:
  ServiceManager();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Listens on the control socket, removes services left marked for delete
  // and starts the automatic services (in dependency order, on a thread of
  // their own).
  DWORD Start(const ManagerOptions& options = {});
  // Waits until the automatic start is over; false on time-out.
  bool WaitAutomaticStart(DWORD timeout_ms);
  // Stops the running services in the reverse of their start order
  // (shutdown control where accepted, else stop; then they are ended), then
  // closes the socket and ends every connection.
  void Stop();

  // A client request (op in scm_wire's client range): the response status
  // and body.
  DWORD Handle(ClientSession& session, const Frame& request, std::string* reply);

  const std::string& socket_path() const { return socket_path_; }

 private:
  friend class ClientSession;
  struct Runtime;
  struct Connection;

  void AcceptLoop(std::stop_token stop);
  void Serve(Connection* c);
  void ServeAttach(Connection* c, const Frame& first);
  void MonitorLoop(std::stop_token stop);
  void AutomaticStart();
  void ReleaseSession(ClientSession* session);

  // Helpers below run with mutex_ held unless they say otherwise.
  std::shared_ptr<Runtime> RuntimeOf(const StoredService& s);
  std::shared_ptr<Runtime> FindRuntime(const std::string& key);
  platform::SERVICE_STATUS_PROCESS StatusOf(const StoredService& s);
  bool LockedByOther(const ClientSession* session) const;
  // A change to the service (delete, configuration, start):
  // ERROR_SERVICE_MARKED_FOR_DELETE, then ERROR_SERVICE_DATABASE_LOCKED
  // while a session other than this one (none: the manager itself) holds
  // the database lock.
  DWORD Changeable(const Runtime& rt, const ClientSession* session) const;
  void TryRemove(const std::string& key);
  std::vector<std::string> StartOrder(const std::vector<StoredService>& all) const;
  std::vector<std::string> Dependents(const std::string& key, const std::vector<StoredService>& all) const;
  DWORD CheckConfig(const StoredService& s, const std::vector<StoredService>& all, bool creating) const;
  DWORD StartLocked(std::unique_lock<std::mutex>& lock, const std::string& name, const std::vector<std::string>& args,
                    const ClientSession* session, std::set<std::string>* visiting);
  DWORD Launch(std::unique_lock<std::mutex>& lock, const StoredService& s, const std::vector<std::string>& args);
  // Sends a control to the service's program; takes the lock off while
  // waiting for the handler.
  DWORD SendControl(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Runtime>& rt, DWORD control);
  void Wake();

  // A request on a service handle past the checks every such request
  // makes: the mutex, held until the answer is made, the handle and the
  // service's record.
  struct ServiceRequest {
    std::unique_lock<std::mutex> lock;
    ClientSession::Entry* handle = nullptr;
    StoredService service;
  };
  // Takes the mutex, then checks that id is a service handle of s holding
  // right and loads the service it names: ERROR_INVALID_HANDLE,
  // ERROR_ACCESS_DENIED or the load's error, in that order. The request's
  // body has been read whole before.
  DWORD BeginServiceRequest(ClientSession& s, std::uint64_t id, DWORD right, ServiceRequest* q);
  // The same for a request whose body is the service handle alone:
  // ERROR_INVALID_DATA, before the mutex is taken, for any other body.
  DWORD BeginServiceRequest(ClientSession& s, const Frame& f, DWORD right, ServiceRequest* q);
  // A new handle of s on the service, counted on its runtime: the reply
  // that carries its id.
  std::string AddServiceHandle(ClientSession& s, const StoredService& st, DWORD granted);

  DWORD OpOpenService(ClientSession& s, const Frame& f, std::string* reply);
  DWORD OpCreate(ClientSession& s, const Frame& f, std::string* reply);
  DWORD OpChangeConfig(ClientSession& s, const Frame& f);
  DWORD OpStart(ClientSession& s, const Frame& f);
  DWORD OpControl(ClientSession& s, const Frame& f, std::string* reply);
  DWORD OpEnum(ClientSession& s, const Frame& f, std::string* reply, bool dependents);

  ManagerOptions options_;
  std::string socket_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Runtime>> runtimes_;  // by folded name
  std::vector<std::shared_ptr<Runtime>> retired_;             // deleted, process still ending
  std::uint64_t lock_owner_ = 0;                              // session id, 0: unlocked
  std::uint64_t next_session_ = 1;
  bool stopping_ = false;
  bool auto_done_ = false;
  platform::UniqueFd wake_fd_;
  platform::Socket listener_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::mutex connections_mutex_;
  std::jthread accept_thread_;
  std::jthread monitor_thread_;
  std::jthread auto_thread_;
  bool started_ = false;
};

}  // namespace hostd::scm
