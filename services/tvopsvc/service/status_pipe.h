// The job status pipe "TavoJobStatusP" (message mode): several instances
// wait for clients at once, each on a thread of its own. A connection of
// the service account's engines, which carry notice after notice, goes to
// one reader thread that serves all of them together: it wakes when any of
// them has a message, hands each notice to the job manager and goes on to
// the next one without a thread switch, so a notice costs no wake-up of a
// thread of its own and no contention between threads that answer. A
// connection on which a service-to-service request comes (those may take
// long) leaves the reader for a thread of its own, as does any other
// sender, whose one message is read and answered there. The job manager
// queues each notice for the one status processor. A notice of another
// machine's engine is answered once the processor has made its log record
// durable (on the reader's connections the processor hands the answer
// back to the reader): an engine forgets a notice once answered, and the
// jobs of another machine cannot be taken back from their process records
// after a kill, as this machine's are (whose notices are answered at once). An engine sends a job's next
// notice only after the answer, so every job's notices stay in order, and
// a slow or silent client holds only its own instance. The job manager
// checks each sender itself (the peer's user from the pipe), so the server
// works on the pipe object rather than on a gateway handle.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe.h"
#include "services/tvopsvc/jobs/job_manager.h"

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
  // The notices of other machines' engines are answered once their log
  // records are durable; with this on (tests), those of this machine's too.
  // Set before Start.
  void AnswerAllOnceDurable(bool on) { durable_answers_for_all_ = on; }

 private:
  struct Server {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  // Start's steps under mu_: the first instance, the reader and its thread.
  DWORD Open();
  DWORD MakeInstance(platform::NamedPipe* pipe);
  // Under mu_: a thread for one more instance, made already.
  void Spawn(platform::NamedPipe pipe);
  // Under mu_: a thread of its own for a connection that leaves the reader
  // with a request read from it already.
  void SpawnHanded(platform::NamedPipe pipe, std::vector<BYTE> first);
  void Serve(std::stop_token stop, platform::NamedPipe pipe, Server* self);
  void ServeHanded(std::stop_token stop, platform::NamedPipe pipe, std::vector<BYTE> first, Server* self);
  // Serves one connected client until it goes away, stays idle too long or
  // the stop comes.
  void Converse(std::stop_token stop, platform::NamedPipe& pipe);
  // Gives an engine's connection to the reader (counted in busy_ until the
  // reader lets it go).
  void Keep(platform::NamedPipe pipe);
  // Under mu_: wakes the reader for new connections, answers or the stop.
  void WakeReader();
  void ReadLoop(std::stop_token stop);

  JobManager& jobs_;
  std::mutex mu_;
  std::list<Server> servers_;                // under mu_
  std::set<platform::NamedPipe*> open_;      // instances in use, under mu_
  std::size_t waiting_ = 0;                  // instances waiting for a client, under mu_
  std::size_t busy_ = 0;                     // instances serving a client, under mu_
  bool stopping_ = false;                    // under mu_
  std::vector<platform::NamedPipe> handed_;  // for the reader to take up, under mu_
  // Answers of the reader's connections whose notices are durable now (or
  // not: durable false), for the reader to write, under mu_.
  struct Answer {
    std::uint64_t connection;
    common::TvStatusAck ack;
    bool durable;
  };
  std::vector<Answer> answers_;
  bool durable_answers_for_all_ = false;
  bool AnswersOnceDurable(platform::NamedPipe& pipe);
  platform::UniqueFd epoll_fd_;  // the reader's wait
  platform::UniqueFd wake_fd_;   // an eventfd: new connections, or the stop
  std::jthread reader_;
  std::atomic<bool> running_{false};
  std::atomic<unsigned long> connections_{0};
};

}  // namespace opsvc
