// The listener both pipe servers of this folder share (the client pipes
// and the legacy API pipe): one thread per pipe name that keeps an
// instance waiting, hands each connected client to the server's handler on
// a thread of its own, and the list of connections that Stop ends.
//
// PipeCaller is who sits at the other end: the pipe's peer (SO_PEERCRED,
// or the remote user hostd vouched for), never a name a record carries.
//
// Every name of one listener shares one connection gate: a user holds at
// most limits.per_user connections, the listener limits.total; when all
// are taken, the oldest connection of the user who holds the most gives
// way (the service account's are never taken). A connection waits at most
// limits.idle_ms for each record it reads.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "platform/pipe/pipe.h"
#include "platform/socket/gate.h"

namespace opsvc::client {

using platform::DWORD;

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

struct PipeLimits {
  std::size_t total = 256;
  std::size_t per_user = 32;
  DWORD idle_ms = 20 * 60000;
};

struct PipeConnection {
  platform::NamedPipe pipe;
  PipeCaller caller;
  DWORD idle_ms = platform::kInfinite;
  platform::ConnectionGate::Place place;
  std::thread thread;
  std::atomic<bool> done{false};

  // The next record within the idle limit: the read's result, 121 when
  // nothing came in time.
  DWORD ReadNext(void* buffer, DWORD size, DWORD* read) { return pipe.ReadWithin(buffer, size, read, idle_ms); }
};

struct PipeListenerHandlers {
  std::function<void(PipeConnection&)> serve;
};

class PipeListener {
 public:
  // tag names the server in trace lines; buffer is the pipe's buffer size.
  PipeListener(std::string tag, DWORD buffer, std::function<void(const std::string&)> log, PipeLimits limits = {});
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Creates the first instance of \\.\pipe\name and starts its listener;
  // may be called for several names. 0, or the pipe's error (5 when another
  // process serves the name).
  DWORD Listen(const std::string& name, PipeListenerHandlers handlers);
  // Ends every listener and every connection (a closed instance ends the
  // read its connection waits in) and joins their threads.
  void Stop();
  std::size_t connections() const;
  const PipeLimits& limits() const { return limits_; }

 private:
  struct Listener {
    std::string name;
    PipeListenerHandlers handlers;
    std::jthread thread;
  };
  DWORD NewInstance(const std::string& name, platform::NamedPipe* out) const;
  void Loop(std::stop_token stop, Listener* self, platform::NamedPipe instance);
  void Serve(PipeConnection* c, const PipeListenerHandlers& h);
  void Reap(bool all);

  std::string tag_;
  DWORD buffer_;
  std::function<void(const std::string&)> log_;
  PipeLimits limits_;
  platform::ConnectionGate gate_;
  std::list<Listener> listeners_;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<PipeConnection>> connections_;
  bool stopping_ = false;
};

}  // namespace opsvc::client
