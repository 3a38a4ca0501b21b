// The job status pipe "TavoJobStatusP" (message mode): several instances
// served at once, each by a thread of its own that hands its connected
// instance to the job manager message after message until the client goes
// away. The job manager acknowledges each notice and queues it for the one
// status processor in the order of the acknowledgements, so connections
// served side by side keep every job's notices in order, and a slow or
// silent client holds only its own instance. The job manager checks each
// sender itself (the peer's user from the pipe), so the server works on
// the pipe object rather than on a gateway handle.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "opsvc/jobs/job_manager.h"
#include "platform/pipe/pipe.h"

namespace opsvc {

// How long a client of the status pipe may stay connected without sending
// its notice before it is dropped (milliseconds).
inline constexpr DWORD kStatusSilentPeerMs = 5000;
// How long an engine's connection may stay idle between two notices before
// the service lets it go (the engines reuse theirs for a shorter time).
inline constexpr DWORD kStatusIdlePeerMs = 60000;
// Instances kept waiting for the next client, and the most served at once.
inline constexpr std::size_t kStatusSpareInstances = 2;
inline constexpr std::size_t kStatusMaxInstances = 128;

class JobStatusPipe {
 public:
  explicit JobStatusPipe(JobManager& jobs) : jobs_(jobs) {}
  ~JobStatusPipe() { Stop(); }
  JobStatusPipe(const JobStatusPipe&) = delete;
  JobStatusPipe& operator=(const JobStatusPipe&) = delete;

  // Makes the first instance (so that a failure is reported here) and
  // starts its thread; 0 or the pipe error.
  DWORD Start();
  // Ends the waits and the connections being handled and joins the threads.
  void Stop();
  bool running() const { return running_; }
  // Connections handled so far (traces, tests).
  unsigned long connections() const { return connections_; }
  // Connections being served at this moment (tests).
  std::size_t serving();

 private:
  struct Server {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  DWORD MakeInstance(platform::NamedPipe* pipe);
  // Under mu_: a thread for one more instance, made already.
  void Spawn(platform::NamedPipe pipe);
  void Serve(std::stop_token stop, platform::NamedPipe pipe, Server* self);
  // Serves one connected client until it goes away, stays idle too long or
  // the stop comes.
  void Converse(std::stop_token stop, platform::NamedPipe& pipe);

  JobManager& jobs_;
  std::mutex mu_;
  std::list<Server> servers_;             // under mu_
  std::set<platform::NamedPipe*> open_;   // instances in use, under mu_
  std::size_t waiting_ = 0;               // instances waiting for a client, under mu_
  std::size_t busy_ = 0;                  // instances serving a client, under mu_
  bool stopping_ = false;                 // under mu_
  std::atomic<bool> running_{false};
  std::atomic<unsigned long> connections_{0};
};

}  // namespace opsvc
