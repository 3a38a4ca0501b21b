// The base of every named-pipe server of the service: a listener thread
// that creates one instance at a time, waits for a client and hands the
// connected instance to OnRequest, on the listener thread (serial) or on a
// worker thread of its own (parallel), then flushes, disconnects and closes
// it. Every pipe call goes through the pipe gateway library.
//
// Stop ends the listeners: it closes the instance each one waits on (and
// the one a serial server is handling), which ends the wait, and joins the
// listener threads. Workers of a parallel server finish their handler;
// a subclass whose handler touches its own members calls WaitWorkers in
// its destructor.
//
// Servers whose callers must be checked serve through StartServing
// instead: platform pipes of one or several names under admission rules
// (who may connect, the first-message limit, connection places per user
// and in all, the idle limit of each read), one listener per name keeping
// an instance waiting, one worker per admitted connection, handled by
// ServeConnection. Their Stop also closes the connections being served and
// waits for their workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "libs/tvgateway/tvgateway.h"
#include "platform/base/types.h"
#include "platform/pipe/pipe.h"
#include "platform/socket/gate.h"

namespace opsvc {

using platform::DWORD;

inline constexpr DWORD kPipeBufferSize = 32012;

// Who sits at the other end of a served connection: the pipe's peer
// (SO_PEERCRED, or the remote user hostd vouched for), never a name a
// record carries.
struct PipeCaller {
  std::string user;
  std::string host;      // "" for a local peer
  bool service = false;  // a local peer running as the service account
};

// The peer of a connected instance; false when the pipe cannot tell.
bool GetPipeCaller(const platform::NamedPipe& pipe, PipeCaller* out);

// Whether caller may name user in a record: the service account may name
// anybody, everybody else only himself (an empty name means the caller).
bool MayActFor(const PipeCaller& caller, const std::string& user);

// One connection admitted by StartServing, as its worker sees it.
struct PipeConnection {
  platform::NamedPipe pipe;
  // Known when the server has places (PipeServingRules::places).
  PipeCaller caller;
  // The longest wait for each record (PipeServingRules::idle_ms).
  DWORD idle_ms = platform::kInfinite;

  // The next record within the idle limit: the read's result, 121 when
  // nothing came in time.
  DWORD ReadNext(void* buffer, DWORD size, DWORD* read) { return pipe.ReadWithin(buffer, size, read, idle_ms); }
};

// How a server of StartServing admits its callers.
struct PipeServingRules {
  // Who may connect and the first-message limit, kept by the pipe layer
  // for the name: a refused caller never takes an instance.
  platform::PipeServerRules pipe;
  // Output and input buffer size of every instance.
  DWORD buffer_size = kPipeBufferSize;
  // total 0: no places. Else every connection takes a place of a gate of
  // these limits once it is connected; a caller whose identity cannot be
  // read, or who holds per_user places already, is dropped (OnRefused).
  // The service account (local only) is never limited.
  // Every name of one server shares the gate. A connection whose caller
  // cannot be read is dropped.
  platform::ConnectionGate::Limits places{0, 0};
  // How long a connection may wait for each record it reads with
  // PipeConnection::ReadNext (kInfinite: no limit).
  DWORD idle_ms = platform::kInfinite;
  // true: StartServing makes the first instance of every name itself and
  // fails with its error (5 when another process serves the name), leaving
  // nothing listening. false: the listener makes it, retrying every 100 ms.
  bool first_instance_at_start = false;
};

class PipeManagerBase {
 public:
  PipeManagerBase();
  virtual ~PipeManagerBase();
  PipeManagerBase(const PipeManagerBase&) = delete;
  PipeManagerBase& operator=(const PipeManagerBase&) = delete;

  // name: "\\.\pipe\x" (up to 260 bytes). 0, or the system error when no
  // listener thread could be started.
  virtual DWORD Start(const char* name, bool overlapped, bool parallel);
  virtual DWORD Stop();
  // Handles one connected instance: reads requests with ReadRequest and
  // writes replies through the gateway. The result is a parallel worker's
  // exit code and ignored for serial servers.
  // A server that only uses StartServing leaves it: the default returns 0.
  virtual DWORD OnRequest(TVG_HANDLE pipe, TVG_OVERLAPPED* io);

  bool running() const;
  const std::string& pipe_name() const { return name_; }

  // Reads one message into buffer; 0 or the system error. The byte count
  // is not returned: callers rely on their records' fixed layouts.
  DWORD ReadRequest(TVG_HANDLE pipe, void* buffer, DWORD size, TVG_OVERLAPPED* io, DWORD* read = nullptr);
  // Flush, disconnect and close the instance, then close the event.
  static void Disconnect(TVG_HANDLE pipe, void* io_event);

  // Workers (parallel connections) still running.
  std::size_t ActiveWorkers();
  // Waits until no worker runs or timeout_ms passed; true when none runs.
  bool WaitWorkers(DWORD timeout_ms);
  // Connections of StartServing being served now.
  std::size_t ServingCount() const;

 protected:
  // Called by OnRequest: false keeps the instance open after the handler
  // returns (the handler then owns it). The flag belongs to the connection
  // being handled on the calling thread, so parallel handlers never see
  // each other's choice.
  void SetCloseAfterHandling(bool close);
  // Runs the listener body for another pipe name on a thread of its own,
  // stopped by Stop like the main listener (servers with several names).
  DWORD StartListener(const std::string& name);

  // Serves `name` on platform pipes under `rules`, one worker per admitted
  // connection calling ServeConnection. The listener makes instances again
  // every 100 ms while the name cannot be made. 0, or the system error
  // when no listener thread could be started.
  DWORD StartServing(const std::string& name, PipeServingRules rules);
  // The same for several names ("\\.\pipe\x" each), one listener each,
  // under one set of rules and one gate. With first_instance_at_start a
  // name whose first instance cannot be made fails the start; *failed
  // (when given) then names it.
  DWORD StartServing(const std::vector<std::string>& names, PipeServingRules rules, std::string* failed = nullptr);
  // Handles one admitted connection; the base closes the pipe afterwards.
  // The default hands the pipe to OnConnection.
  virtual void ServeConnection(PipeConnection& connection);
  virtual void OnConnection(platform::NamedPipe* pipe);
  // A connected caller who got no place: `who` is user[@host].
  virtual void OnRefused(const std::string& who);
  // The same with the pipe name it came on; the default calls OnRefused.
  virtual void OnRefusedOn(const std::string& name, const std::string& who);
  // An admitted caller of `name` was dropped: no worker thread could be
  // started for it.
  virtual void OnNoWorker(const std::string& name);
  // An instance of the name could not be made (retried after 100 ms).
  virtual void OnCreateFailed(DWORD error);

 private:
  struct Listener {
    std::thread thread;
    TVG_HANDLE waiting = nullptr;   // the instance waiting for a client
    TVG_HANDLE handling = nullptr;  // serial: the instance being handled
  };
  void ServerThread(Listener* self, std::string name);
  void HandleConnection(TVG_HANDLE pipe);

  std::string name_;
  bool overlapped_ = false;
  bool parallel_ = false;
  bool running_ = false;
  bool stopping_ = false;
  mutable std::mutex mu_;
  std::condition_variable workers_cv_;
  std::size_t workers_ = 0;
  std::list<Listener> listeners_;

  // StartServing's listeners (one per name) and connections.
  struct ServeListener {
    std::string name;
    std::jthread thread;
    platform::NamedPipe* waiting = nullptr;  // the instance waiting for a client
  };
  struct Connection : PipeConnection {
    platform::ConnectionGate::Place place;  // released before the pipe closes
    std::thread thread;
    bool done = false;  // under mu_
  };
  static DWORD NewInstance(const std::string& name, const PipeServingRules& rules, platform::NamedPipe* out);
  void ServeLoop(std::stop_token stop, ServeListener* self, PipeServingRules rules, platform::NamedPipe instance);
  bool Admit(Connection* c, const std::string& name);
  void ReapConnections();  // under mu_
  std::list<ServeListener> serve_listeners_;
  std::list<Connection> connections_;
  std::unique_ptr<platform::ConnectionGate> gate_;
};

}  // namespace opsvc
