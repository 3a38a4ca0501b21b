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
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "outside/tvgateway/tvgateway.h"
#include "platform/base/types.h"

namespace opsvc {

using platform::DWORD;

inline constexpr DWORD kPipeBufferSize = 32012;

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
  virtual DWORD OnRequest(TVG_HANDLE pipe, TVG_OVERLAPPED* io) = 0;

  bool running() const;
  const std::string& pipe_name() const { return name_; }

  // Reads one message into buffer; 0 or the system error. The byte count
  // is not returned: callers rely on their records' fixed layouts.
  DWORD ReadRequest(TVG_HANDLE pipe, void* buffer, DWORD size, TVG_OVERLAPPED* io,
                    DWORD* read = nullptr);
  // Flush, disconnect and close the instance, then close the event.
  static void Disconnect(TVG_HANDLE pipe, void* io_event);

  // Workers (parallel connections) still running.
  std::size_t ActiveWorkers();
  // Waits until no worker runs or timeout_ms passed; true when none runs.
  bool WaitWorkers(DWORD timeout_ms);

 protected:
  // Called by OnRequest: false keeps the instance open after the handler
  // returns (the handler then owns it). The flag belongs to the connection
  // being handled on the calling thread, so parallel handlers never see
  // each other's choice.
  void SetCloseAfterHandling(bool close);
  // Runs the listener body for another pipe name on a thread of its own,
  // stopped by Stop like the main listener (servers with several names).
  DWORD StartListener(const std::string& name);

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
};

}  // namespace opsvc
