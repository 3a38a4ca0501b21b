// The job status pipe "TavoJobStatusP": a serial server (one instance at a
// time, message mode) that hands every connected instance to
// JobManager::OnRequest until the client goes away. The job manager checks
// each sender itself (the peer's user from the pipe), so the server works
// on the pipe object rather than on a gateway handle.
#pragma once

#include <mutex>
#include <thread>

#include "opsvc/jobs/job_manager.h"
#include "platform/pipe/pipe.h"

namespace opsvc {

// How long a client of the status pipe may stay connected without sending
// its notice before it is dropped (milliseconds).
inline constexpr DWORD kStatusSilentPeerMs = 5000;

class JobStatusPipe {
 public:
  explicit JobStatusPipe(JobManager& jobs) : jobs_(jobs) {}
  ~JobStatusPipe() { Stop(); }
  JobStatusPipe(const JobStatusPipe&) = delete;
  JobStatusPipe& operator=(const JobStatusPipe&) = delete;

  // Makes the first instance (so that a failure is reported here) and
  // starts the listener thread; 0 or the pipe error.
  DWORD Start();
  // Ends the wait or the connection being handled and joins the thread.
  void Stop();
  bool running() const { return thread_.joinable(); }
  // Connections handled so far (traces, tests).
  unsigned long connections() const { return connections_; }

 private:
  DWORD MakeInstance(platform::NamedPipe* pipe);
  void Listen(std::stop_token stop, platform::NamedPipe first);

  JobManager& jobs_;
  std::jthread thread_;
  std::mutex mu_;
  platform::NamedPipe* current_ = nullptr;  // under mu_
  std::atomic<unsigned long> connections_{0};
};

}  // namespace opsvc
