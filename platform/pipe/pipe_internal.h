// Inner parts of the pipe layer shared by its source files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe.h"

namespace platform {

// An open socket; closed when the last user lets go, so that a thread that
// is blocked on it never sees its number reused.
struct PipeSock {
  explicit PipeSock(int f) : fd(f) {}
  ~PipeSock();
  PipeSock(const PipeSock&) = delete;
  PipeSock& operator=(const PipeSock&) = delete;
  int fd;
  // The receive time-out the socket carries (SO_RCVTIMEO), 0 for none yet,
  // kInfinite for a socket that never carries one (its receives do not
  // block); set once, under the core's read_mu, and read by Close without
  // it.
  std::atomic<DWORD> rcv_timeout_ms{0};
};
using PipeSockPtr = std::shared_ptr<PipeSock>;

// One overlapped operation in flight.
struct PipeIoOp {
  enum Kind { kRead, kWrite, kConnect };
  Kind kind = kRead;
  void* buffer = nullptr;
  const void* data = nullptr;
  DWORD size = 0;
  DWORD progress = 0;  // bytes of a byte-mode write already sent
  PipeOverlapped* ov = nullptr;
  Event* event = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DWORD status = 0;
  DWORD bytes = 0;
};
using PipeIoOpPtr = std::shared_ptr<PipeIoOp>;

// Marks the operation done, copies its result into the caller's record and
// sets the caller's event.
void CompletePipeOp(const PipeIoOpPtr& op, DWORD status, DWORD bytes);
// A record for an operation that is complete already.
PipeIoOpPtr MakeDonePipeOp(PipeOverlapped* ov, DWORD status, DWORD bytes);

struct PipeShared;

enum class PipeState { kListening, kConnected, kDisconnected };

struct PipeCore {
  // Locks, always taken in this order: read_mu, write_mu, the name's
  // PipeShared::mu, mu.
  std::mutex read_mu;   // the message rest and every receive
  std::mutex write_mu;  // every send
  std::mutex mu;        // the fields below
  std::condition_variable_any cv;

  std::uint64_t id = 0;  // key of the overlapped-completion watcher
  PipeSockPtr sock;      // the connection, null when there is none
  bool server = false;
  bool message_type = false;
  bool read_message = false;
  bool nowait = false;
  bool overlapped = false;
  bool can_read = true;
  bool can_write = true;
  bool closed = false;

  // The rest of a message that a short read left (read_mu).
  std::vector<unsigned char> rest;
  std::size_t rest_off = 0;

  // Server instances.
  std::shared_ptr<PipeShared> shared;
  PipeState state = PipeState::kListening;
  bool connect_reported = false;
  int connect_waiters = 0;  // threads blocked in Connect
  PipeClientInfo client;

  PipeIoOpPtr pending_read;
  PipeIoOpPtr pending_write;
  PipeIoOpPtr pending_connect;
  int watched_fd = -1;  // the socket the watcher knows for this core
};
using PipeCorePtr = std::shared_ptr<PipeCore>;

// The instances of one pipe name in this process, behind one listening
// socket whose acceptor thread hands clients to free instances.
struct PipeShared {
  ~PipeShared();
  std::string key;   // folded name
  std::string path;  // socket file
  dev_t dev = 0;
  ino_t ino = 0;
  bool message_type = false;
  bool reject_remote = false;
  DWORD open_mode = 0;
  DWORD max_instances = 0;
  DWORD default_timeout = 0;
  PipeServerRules rules;
  UniqueFd listen_fd;
  UniqueFd wake_fd;

  std::mutex mu;
  std::vector<PipeCore*> instances;
  bool stopping = false;
  std::thread acceptor;

  // Wakes the acceptor (an instance became free, or stop).
  void Wake();
  bool AnyFreeLocked() const;
  void AcceptorLoop();
  // Gives an accepted client to a free instance (under mu), which then
  // owns fd; false when every instance is taken (fd is left as it was).
  bool HandOverLocked(UniqueFd& fd, const PipeClientInfo& info);
};

// Gives NamedPipe's private core to the source files.
struct PipeAccess {
  static const PipeCorePtr& Core(const NamedPipe& p) { return p.core_; }
  static void Set(NamedPipe* p, PipeCorePtr core) { p->core_ = std::move(core); }
};

// Non-blocking transfers. `again` is set when nothing could be done yet.
// With `*waited` true on entry, the first receive of a read in message read
// mode waits as long as the socket's receive time-out lets it; `*waited`
// stays true only when it did, and `again` then means the time-out passed.
DWORD PipeTryRead(PipeCore& c, const PipeSockPtr& s, void* buffer, DWORD size, DWORD* read, bool* again,
                  bool* waited = nullptr);
DWORD PipeTryWrite(PipeCore& c, const PipeSockPtr& s, const void* data, DWORD size, DWORD* progress, bool* again);

// Overlapped completion: watches the sockets with pending reads and writes.
void PipeWatch(const PipeCorePtr& core);
void PipeUnwatch(PipeCore& core);

// Ends the server instance's part in its name (on close); the caller drops
// the returned name after letting go of the instance's locks.
std::shared_ptr<PipeShared> PipeDetachInstance(PipeCore& core);

// Folds ASCII letters to lower case, skipping CP932 trail bytes.
std::string FoldPipeName(const std::string& name);

// The uids allowed to connect on behalf of another user (root, and the
// account named by TAVO_HOSTD_USER when set).
bool PipeMayActForOthers(uid_t uid);

// Client side of the connection hello; used by open, wait and hostd's open.
struct [[nodiscard]] PipeHelloResult {
  PipeSockPtr sock;
  bool message_type = false;
  DWORD default_timeout = 0;
  DWORD status = 0;
};
DWORD PipeHello(const std::string& name, std::uint16_t kind, DWORD access, const PipeClientInfo* acting_for,
                PipeHelloResult* out);
// Reads a verdict, waiting up to `timeout_ms` (kInfinite = no limit).
DWORD PipeReadVerdict(const PipeHelloResult& conn, DWORD timeout_ms, DWORD* status, DWORD* default_timeout,
                      DWORD* type);

PipeCorePtr NewPipeCore();

}  // namespace platform
