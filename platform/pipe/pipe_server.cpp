// Server instances: one listening socket per pipe name in this process,
// whose acceptor thread answers every new connection's hello and hands the
// connection to a free instance, or answers "busy".
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>  // durations and clocks (<chrono> itself has non-CP932 literals)
#include <cstring>
#include <map>

#include "platform/base/machine.h"
#include "platform/base/passwd_names.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/pipe_internal.h"
#include "platform/pipe/pipe_wire.h"
#include "platform/pipe/unc_name.h"
#include "platform/sync/sync.h"

namespace platform {

namespace {

namespace w = pipewire;

// Sets the last error as well as returning the code, so a caller may use either; success
// overwrites an older error with ERROR_SUCCESS.
DWORD Done(DWORD rc) {
  SetLastError(rc);
  return rc;
}

// Built on first use, so code that runs during the start-up of other globals finds it ready. Locks
// are taken in the order registry, then a name's mu, then an instance's mu.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::weak_ptr<PipeShared>>& Registry() {
  // Allocated and never freed, so a name torn down late in process exit still finds the map. It
  // holds weak references: an entry does not keep its name alive.
  static auto* names = new std::map<std::string, std::weak_ptr<PipeShared>>();
  return *names;
}

// fork waits while another thread holds the names' lock, so that a child
// made by fork of a serving process can make pipes of its own.
struct RegistryForkHooks {
  // The three hooks run before the fork, in the parent and in the child. One lock before the fork
  // is thus matched by one unlock in each process's own copy of the mutex.
  RegistryForkHooks() {
    ::pthread_atfork([] { RegistryMutex().lock(); }, [] { RegistryMutex().unlock(); },
                     [] { RegistryMutex().unlock(); });
  }
};
// Constructed at start-up, which registers the hooks once for the life of the process.
const RegistryForkHooks g_registry_fork_hooks;

// A hello must arrive this soon after the connection.
constexpr auto kHelloTime = std::chrono::seconds(5);

// Asked at every connection: the passwd file's answers are kept while it
// stays the same file.
std::string UserOfUid(uid_t uid) {
  std::string name = UserNameOf(uid);
  // A uid without a passwd entry is shown as its number, for example "1234", so a local client's
  // user is not left empty.
  return name.empty() ? std::to_string(uid) : name;
}

uid_t UidOfUser(const std::string& user) {
  // The result of a failed look-up is -1 and not this initial 0, since 0 would make an unknown
  // user look like root.
  uid_t uid = 0;
  return UidOfName(user, &uid) ? uid : static_cast<uid_t>(-1);
}

// Never blocks the acceptor: MSG_DONTWAIT gives up on a full socket and MSG_NOSIGNAL keeps a
// vanished client from raising SIGPIPE. Just an interrupted send is repeated; other failures are
// dropped, and a client that is gone shows up on its socket later.
void SendVerdict(int fd, DWORD status, DWORD timeout, bool message_type) {
  unsigned char v[w::kVerdictSize] = {};
  w::Put32(v + w::kVerdictMagicOff, w::kVerdictMagic);
  w::Put32(v + w::kVerdictStatusOff, status);
  w::Put32(v + w::kVerdictTimeoutOff, timeout);
  w::Put32(v + w::kVerdictTypeOff, message_type ? PIPE_TYPE_MESSAGE : 0);
  ssize_t n;
  do {
    n = ::send(fd, v, sizeof v, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

// The path must be shorter than sun_path. The zeroed structure supplies the terminating null,
// which the memcpy does not copy.
sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return a;
}

// True when a live server answers on the socket file.
bool SocketAlive(const std::string& path) {
  sockaddr_un a = AddressOf(path);
  // connect fails with EPROTOTYPE when the file belongs to a socket of the other type, so both are
  // tried. For a byte-type pipe, SOCK_SEQPACKET gives EPROTOTYPE and SOCK_STREAM then connects. A
  // refused connection means a leftover file and ends the loop with false.
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return false;
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, because closing the socket below may change errno.
    int err = errno;
    if (rc == 0) {
      // The probe hello lets the other side's acceptor drop this connection as soon as it reads
      // it, instead of keeping it until the hello deadline.
      unsigned char hello[w::kHelloSize] = {};
      w::Put32(hello + w::kHelloMagicOff, w::kHelloMagic);
      w::Put16(hello + w::kHelloVersionOff, w::kVersion);
      w::Put16(hello + w::kHelloKindOff, w::kKindProbe);
      ::send(fd.get(), hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
      return true;
    }
    fd = UniqueFd();
    if (err != EPROTOTYPE) return err == EAGAIN;  // a full backlog is alive too
  }
  return false;
}

// A connection whose hello has not fully arrived.
struct PendingHello {
  UniqueFd fd;
  std::chrono::steady_clock::time_point deadline;
  // Bytes of the hello received so far; on a byte-type pipe it may arrive in several pieces.
  std::vector<unsigned char> got;
};

// An opened client of a name with a first-message limit: held here until
// its first message is there (then queued for an instance) or dropped at
// the deadline.
struct GatedClient {
  UniqueFd fd;
  std::chrono::steady_clock::time_point deadline;
  // Settled when the client opened and handed on unchanged to the instance that later takes it.
  PipeClientInfo info;
};

// Clients of one user a gated name holds at most (waiting for their first
// message or for an instance), and clients of all users who are not the
// service account; more are answered "busy". The service account's own
// clients are always taken, so no other user can crowd them out.
constexpr std::size_t kMaxGatedPerUser = 4;
// Counts all clients outside the service account together, so many users with a few connections
// each are limited too.
constexpr std::size_t kMaxGatedOthers = 64;

}  // namespace

// --- the name ---

void PipeShared::Wake() {
  // Adds one to the eventfd counter, which ends the acceptor's poll. Several wakes may merge into
  // one round; that is enough, since a round looks at the current state of the instances.
  std::uint64_t one = 1;
  ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
  (void)n;
}

// The caller holds mu, which guards the list of instances; each instance's own lock is taken
// inside it. Code that needs both must keep this order or it can deadlock with the acceptor.
bool PipeShared::AnyFreeLocked() const {
  for (PipeCore* c : instances) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (!c->closed && c->state == PipeState::kListening) return true;
  }
  return false;
}

// Runs when the last reference to the name goes. The order matters: stopping is set before the
// wake, the thread is joined before its descriptors are closed, and the registry lock is taken
// last. Whoever drops that reference must therefore not hold the registry lock.
PipeShared::~PipeShared() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  // A name being torn down refuses new connections at once, so that a
  // creator of the same name does not take it for a live server.
  if (listen_fd.ok()) ::shutdown(listen_fd.get(), SHUT_RDWR);
  // Not joinable when creation failed before the thread was started; then there is nobody to wake
  // or wait for.
  if (acceptor.joinable()) {
    Wake();
    acceptor.join();
  }
  {
    // Removing the file and freeing the name is one step for the other
    // creators of this process.
    std::lock_guard<std::mutex> reg(RegistryMutex());
    auto it = Registry().find(key);
    // A new server of the same name may have registered already. Its entry has not expired and
    // must stay; an expired one belongs to a name that is gone.
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
    struct stat st {};
    // The device and inode recorded after the bind show whether the file is still this server's
    // own. If a successor has replaced the socket file, the numbers differ and its file is left in
    // place.
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
    listen_fd = UniqueFd();
  }
  wake_fd = UniqueFd();
}

// The four lists belong to this thread alone and need no lock; mu is taken just for stopping and
// the instances. A connection starts in pending and then is closed, becomes a waiter, goes
// straight to an instance, or passes through gated and queued. Each round rebuilds the poll list
// in the order wake, listen, pending, waiters, gated, and the code after the poll relies on that
// order.
void PipeShared::AcceptorLoop() {
  std::vector<PendingHello> pending;
  std::vector<UniqueFd> waiters;    // clients in WaitNamedPipe
  std::vector<GatedClient> gated;   // opened, first message not there yet
  std::vector<GatedClient> queued;  // first message there, no free instance yet
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_fd.get(), POLLIN, 0});
    fds.push_back({listen_fd.get(), POLLIN, 0});
    for (auto& p : pending) fds.push_back({p.fd.get(), POLLIN, 0});
    for (const UniqueFd& f : waiters) fds.push_back({f.get(), POLLIN, 0});
    // With 3 pending hellos and 2 waiters this is 7: entries 2 to 4 are hellos, 5 and 6 waiters,
    // and gated clients start at 7.
    const std::size_t gated_base = fds.size();
    for (auto& g : gated) fds.push_back({g.fd.get(), POLLIN, 0});
    // Without deadlines the poll sleeps until a descriptor has news. Queued clients are not polled
    // and have no deadline; they wait for a round in which an instance is free.
    int timeout = -1;
    auto now = std::chrono::steady_clock::now();
    auto sooner = [&](std::chrono::steady_clock::time_point deadline) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // The cast cuts off part of a millisecond, so one is added: with 0.4 ms left it gives 0, and
      // the poll waits 1 ms instead of spinning with a zero time-out.
      int t = ms < 0 ? 0 : static_cast<int>(ms) + 1;
      if (timeout < 0 || t < timeout) timeout = t;
    };
    for (auto& p : pending) sooner(p.deadline);
    for (auto& g : gated) sooner(g.deadline);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) continue;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t v;
      // The first read resets the counter to zero, and the next fails at once because the eventfd
      // is non-blocking. An unread counter would make every later poll return immediately.
      while (::read(wake_fd.get(), &v, sizeof v) > 0) {
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      for (;;) {
        // Takes all connections that are waiting; the listening socket is non-blocking, so an
        // empty backlog ends the loop.
        UniqueFd c(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!c.ok()) break;
        pending.push_back({std::move(c), std::chrono::steady_clock::now() + kHelloTime, {}});
      }
    }

    // Hellos. Indexes into fds start after the two fixed entries.
    std::vector<PendingHello> still;
    std::size_t base = 2;
    // How many hellos the poll covered. Connections accepted above are in pending but not in fds,
    // and waiters still has its polled size here. It must be computed before the loop below adds
    // waiters.
    std::size_t polled_pending = gated_base - 2 - waiters.size();
    now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      PendingHello& p = pending[i];
      // A connection accepted in this round counts as not ready and is kept; if its hello is
      // already there, the next poll returns at once.
      bool ready = i < polled_pending && (fds[base + i].revents & (POLLIN | POLLHUP | POLLERR));
      if (!ready) {
        if (now >= p.deadline) {
          p.fd = UniqueFd();
        } else {
          still.push_back(std::move(p));
        }
        continue;
      }
      unsigned char buf[w::kHelloSize];
      std::size_t want = w::kHelloSize - p.got.size();
      // A stream may carry the client's first data right behind the hello, so no more than the
      // missing bytes are taken: with 10 missing, at most 10 are read and the rest stays for the
      // instance.
      ssize_t r = ::recv(p.fd.get(), buf, message_type ? sizeof buf : want, MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        still.push_back(std::move(p));
        continue;
      }
      if (r <= 0) {
        p.fd = UniqueFd();
        continue;
      }
      p.got.insert(p.got.end(), buf, buf + r);
      // On a message-type pipe the hello is one packet, so a short one can never be completed by a
      // later receive.
      if (message_type && p.got.size() != w::kHelloSize) {
        p.fd = UniqueFd();
        continue;
      }
      if (p.got.size() < w::kHelloSize) {
        still.push_back(std::move(p));
        continue;
      }
      const unsigned char* h = p.got.data();
      if (w::Get32(h + w::kHelloMagicOff) != w::kHelloMagic || w::Get16(h + w::kHelloVersionOff) != w::kVersion) {
        p.fd = UniqueFd();
        continue;
      }
      std::uint16_t kind = w::Get16(h + w::kHelloKindOff);
      // The successful connect was already the answer SocketAlive wanted, so no verdict is sent.
      if (kind == w::kKindProbe) {
        p.fd = UniqueFd();
        continue;
      }
      // A free instance is answered with success and the connection ends. Otherwise
      // ERROR_IO_PENDING tells the client it is being kept, and a second verdict follows at the
      // end of the round in which an instance is free.
      if (kind == w::kKindWait) {
        std::lock_guard<std::mutex> lock(mu);
        if (AnyFreeLocked()) {
          SendVerdict(p.fd.get(), ERROR_SUCCESS, default_timeout, message_type);
          p.fd = UniqueFd();
        } else {
          SendVerdict(p.fd.get(), ERROR_IO_PENDING, default_timeout, message_type);
          waiters.push_back(std::move(p.fd));
        }
        continue;
      }
      if (kind != w::kKindOpen) {
        p.fd = UniqueFd();
        continue;
      }

      // Who is calling: the socket's peer, or the user hostd vouches for.
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, so a client cannot choose them in its hello.
      if (::getsockopt(p.fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        p.fd = UniqueFd();
        continue;
      }
      PipeClientInfo info;
      info.pid = cred.pid;
      info.uid = cred.uid;
      DWORD access = w::Get32(h + w::kHelloAccessOff);
      bool refused = false;
      if ((w::Get32(h + w::kHelloFlagsOff) & w::kFlagIdentity) != 0) {
        std::uint32_t ulen = w::Get32(h + w::kHelloUserLenOff);
        // The length is checked before the name is copied, so the copy stays inside the user field
        // of the hello.
        if (!PipeMayActForOthers(cred.uid) || ulen == 0 || ulen > w::kUserField) {
          refused = true;  // only root may speak for another user
        } else {
          info.user.assign(reinterpret_cast<const char*>(h + w::kHelloUserOff), ulen);
          const char* host = reinterpret_cast<const char*>(h + w::kHelloHostOff);
          // The host may fill its whole field without a terminating null; strnlen stops at the
          // field's end.
          info.host.assign(host, ::strnlen(host, w::kHostField));
          // The connecting process merely speaks for the user, so its pid is not reported as the
          // client's.
          info.pid = 0;
          info.uid = UidOfUser(info.user);
          // A null inside the name would make it read as a shorter, different name wherever it is
          // used as a C string.
          if (info.user.find('\0') != std::string::npos) refused = true;
        }
      } else {
        info.user = UserOfUid(cred.uid);
      }
      // The host is filled in for vouched clients alone, so a local client without the identity
      // flag passes this check.
      if (!info.host.empty() && reject_remote) refused = true;
      // A name of the service's own traffic refuses other clients at once.
      if (!refused && rules.may_connect && !rules.may_connect(info)) refused = true;
      // The client's access must fit the pipe's direction.
      if ((access & kPipeAccessRead) != 0 && (open_mode & PIPE_ACCESS_OUTBOUND) == 0) refused = true;
      // Directions are named from the server's side: a client that writes needs an inbound pipe,
      // and one that reads needs an outbound pipe.
      if ((access & kPipeAccessWrite) != 0 && (open_mode & PIPE_ACCESS_INBOUND) == 0) refused = true;
      if (refused) {
        SendVerdict(p.fd.get(), ERROR_ACCESS_DENIED, default_timeout, message_type);
        p.fd = UniqueFd();
        continue;
      }

      if (rules.first_message_ms != 0) {
        // The client is told it is connected and is held until its first
        // message is there; only then does it take an instance.
        if (!IsPipeServiceAccount(info.uid)) {
          std::size_t mine = 0, others = 0;
          // Clients in both lists count, so sending a first message does not free a place. With 3
          // gated and 1 queued, a user's fifth open is answered "busy"; a place comes back when a
          // client is dropped or handed to an instance.
          for (const auto* list : {&gated, &queued}) {
            for (const GatedClient& g : *list) {
              if (g.info.uid == info.uid) ++mine;
              if (!IsPipeServiceAccount(g.info.uid)) ++others;
            }
          }
          if (mine >= kMaxGatedPerUser || others >= kMaxGatedOthers) {
            SendVerdict(p.fd.get(), ERROR_PIPE_BUSY, default_timeout, message_type);
            p.fd = UniqueFd();
            continue;
          }
        }
        SendVerdict(p.fd.get(), ERROR_SUCCESS, default_timeout, message_type);
        gated.push_back({std::move(p.fd), now + std::chrono::milliseconds(rules.first_message_ms), info});
        continue;
      }
      // Held over the check, the verdict and the hand-over, so that Disconnect and
      // PipeDetachInstance, which need the same lock, cannot change the instances in between.
      std::lock_guard<std::mutex> lock(mu);
      if (!AnyFreeLocked()) {
        SendVerdict(p.fd.get(), ERROR_PIPE_BUSY, default_timeout, message_type);
        p.fd = UniqueFd();
        continue;
      }
      // The verdict goes out before the server can write on the socket.
      SendVerdict(p.fd.get(), ERROR_SUCCESS, default_timeout, message_type);
      if (!HandOverLocked(p.fd, info)) p.fd = UniqueFd();
    }
    pending = std::move(still);

    // Gated clients: a first message queues the client for an instance; a
    // client silent until its deadline, or gone, is dropped.
    std::vector<GatedClient> silent;
    for (std::size_t i = 0; i < gated.size(); ++i) {
      GatedClient& g = gated[i];
      // Clients gated earlier in this round stand behind the polled ones, so their index is past
      // the end of fds and they count as having no news yet.
      std::size_t at = gated_base + i;
      short ev = at < fds.size() && fds[at].fd == g.fd.get() ? fds[at].revents : 0;
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char b;
        // Peeks, so the byte stays for the instance's first read. A client that sent its message
        // and then closed still gives a byte here and is queued, though poll also reports the
        // hang-up.
        ssize_t r = ::recv(g.fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0) {
          queued.push_back(std::move(g));
        } else {
          g.fd = UniqueFd();  // went away without a word
        }
        continue;
      }
      if (now >= g.deadline) {
        g.fd = UniqueFd();
        continue;
      }
      silent.push_back(std::move(g));
    }
    gated = std::move(silent);
    if (!queued.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      // Served in order of arrival, stopping at the first one that finds no instance. With 3
      // queued and 1 free, one is handed over and erased and the other two move up.
      std::size_t given = 0;
      while (given < queued.size() && HandOverLocked(queued[given].fd, queued[given].info)) ++given;
      queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(given));
    }

    // Waiters: drop those that gave up, answer all when an instance is free.
    std::vector<UniqueFd> keep;
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      // A waiter added in this round can land on an index that belongs to a gated client, which is
      // why the descriptor is compared before its events are trusted.
      std::size_t at = 2 + polled_pending + i;
      bool gone =
          at < fds.size() && fds[at].fd == waiters[i].get() && (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      // A waiter has nothing more to send after its hello, so any event on its socket is taken as
      // giving up.
      if (gone) {
        waiters[i] = UniqueFd();
      } else {
        keep.push_back(std::move(waiters[i]));
      }
    }
    waiters = std::move(keep);
    if (!waiters.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      if (AnyFreeLocked()) {
        // No instance is reserved. With three waiters and one free instance all three hear
        // success, and those that open too late get "busy" and have to wait again.
        for (const UniqueFd& f : waiters) SendVerdict(f.get(), ERROR_SUCCESS, default_timeout, message_type);
        waiters.clear();
      }
    }
  }
  // What is still held closes with its list.
}

// The caller holds mu. Takes over the descriptor and returns true, or returns false and leaves it
// with the caller when no instance is listening.
bool PipeShared::HandOverLocked(UniqueFd& fd, const PipeClientInfo& info) {
  PipeCore* pick = nullptr;
  for (PipeCore* c : instances) {
    std::lock_guard<std::mutex> cl(c->mu);
    if (c->closed || c->state != PipeState::kListening) continue;
    bool waiting = c->pending_connect || c->connect_waiters > 0;
    // The first listening instance is kept as a fallback, and one whose server is waiting in a
    // connect replaces it and ends the search. With A idle and B waiting, B gets the client, so
    // the waiting server is not passed over.
    if (pick == nullptr || waiting) pick = c;
    if (waiting) break;
  }
  if (pick == nullptr) return false;
  PipeIoOpPtr op;
  {
    std::lock_guard<std::mutex> cl(pick->mu);
    pick->sock = std::make_shared<PipeSock>(fd.release());
    pick->state = PipeState::kConnected;
    // Stays false until a Connect or a pending overlapped connect has told the server about this
    // client.
    pick->connect_reported = false;
    pick->client = info;
    // Unread bytes of an earlier client must not reach the reader of the new one.
    pick->rest.clear();
    pick->rest_off = 0;
    if (pick->pending_connect) {
      // Taken out under the lock, so no one else can complete it, and completed below once the
      // instance's lock is released.
      op = std::move(pick->pending_connect);
      pick->pending_connect.reset();
      pick->connect_reported = true;
    }
    pick->cv.notify_all();
  }
  if (op) CompletePipeOp(op, ERROR_SUCCESS, 0);
  return true;
}

// Returns the name's reference instead of dropping it here: the last one runs ~PipeShared, which
// joins the acceptor and takes the registry lock, so the caller should let it go without holding
// locks. A second call finds no reference and returns null.
std::shared_ptr<PipeShared> PipeDetachInstance(PipeCore& core) {
  std::shared_ptr<PipeShared> shared;
  {
    // This lock is released before the name's lock is taken, since the acceptor takes them in the
    // opposite order.
    std::lock_guard<std::mutex> lock(core.mu);
    shared = std::move(core.shared);
    core.shared.reset();
  }
  if (!shared) return shared;
  std::lock_guard<std::mutex> lock(shared->mu);
  auto& list = shared->instances;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == &core) {
      list.erase(it);
      break;
    }
  }
  return shared;
}

// --- creation ---

DWORD CreateNamedPipe(const std::string& path, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                      DWORD in_size, DWORD default_timeout_ms, NamedPipe* out) {
  return CreateNamedPipe(path, open_mode, pipe_mode, max_instances, out_size, in_size, default_timeout_ms, out,
                         PipeServerRules{});
}

DWORD CreateNamedPipe(const std::string& path, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                      DWORD in_size, DWORD default_timeout_ms, NamedPipe* out, const PipeServerRules& rules) {
  (void)out_size;
  (void)in_size;
  if (out == nullptr) return Done(ERROR_INVALID_PARAMETER);
  // Closed before the arguments are checked, so a failed call also leaves the handle closed. It
  // also comes before the registry lock, which tearing down a name needs itself.
  out->Close();
  PipePath where;
  DWORD rc = ParsePipePath(path, &where);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (!where.host.empty()) return Done(ERROR_INVALID_NAME);  // servers are local
  DWORD direction = open_mode & PIPE_ACCESS_DUPLEX;
  constexpr DWORD kKnownOpen = PIPE_ACCESS_DUPLEX | PIPE_FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_FILE_FLAG_OVERLAPPED |
                               PIPE_FILE_FLAG_WRITE_THROUGH;
  constexpr DWORD kKnownMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
  // Unknown bits are refused rather than ignored, and at least one direction must be given.
  if (direction == 0 || (open_mode & ~kKnownOpen) != 0 || (pipe_mode & ~kKnownMode) != 0) {
    return Done(ERROR_INVALID_PARAMETER);
  }
  bool message_type = (pipe_mode & PIPE_TYPE_MESSAGE) != 0;
  if ((pipe_mode & PIPE_READMODE_MESSAGE) != 0 && !message_type) {
    return Done(ERROR_INVALID_PARAMETER);
  }
  if (max_instances < 1 || max_instances > PIPE_UNLIMITED_INSTANCES) {
    return Done(ERROR_INVALID_PARAMETER);
  }

  // The folded name is the key, so spellings that differ in case share one server.
  std::string key = FoldPipeName(where.name);
  // Both are let go only after the registry lock: dropping the last
  // reference to a name takes that lock again.
  std::shared_ptr<PipeShared> shared;
  std::shared_ptr<PipeShared> made;
  {
    // Held until the name is registered, so of two threads creating the same new name one makes it
    // and the other finds it.
    std::lock_guard<std::mutex> reg(RegistryMutex());
    auto it = Registry().find(key);
    // Gives null as soon as the last reference is gone, even if the old name's destructor is still
    // running; a new server is then made.
    if (it != Registry().end()) shared = it->second.lock();
    if (shared) {
      // Later instances must repeat the type, limit and direction of the first. The time-out, the
      // remote setting and the rules are taken from the first creation and are not compared.
      if ((open_mode & PIPE_FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 || shared->message_type != message_type ||
          shared->max_instances != max_instances || shared->open_mode != direction) {
        return Done(ERROR_ACCESS_DENIED);
      }
      std::lock_guard<std::mutex> lock(shared->mu);
      if (max_instances != PIPE_UNLIMITED_INSTANCES && shared->instances.size() >= max_instances) {
        return Done(ERROR_PIPE_BUSY);
      }
    } else {
      std::string folder = MachineRunDir() + "/pipe";
      if (!MakeSocketFolder(folder)) return Done(ERROR_PATH_NOT_FOUND);
      made = std::make_shared<PipeShared>();
      made->key = key;
      made->message_type = message_type;
      made->reject_remote = (pipe_mode & PIPE_REJECT_REMOTE_CLIENTS) != 0;
      made->open_mode = direction;
      made->max_instances = max_instances;
      made->default_timeout = default_timeout_ms;
      made->rules = rules;
      std::string file = PipeSocketPath(where.name);
      made->listen_fd =
          UniqueFd(::socket(AF_UNIX, (message_type ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!made->listen_fd.ok()) return Done(Win32FromErrno(errno));
      const int fd = made->listen_fd.get();
      sockaddr_un a = AddressOf(file);
      bool bound = false;
      // At most one retry: an address in use leads to a look at the file, its removal and a second
      // bind. A file that vanished in between simply leads to that second bind, and any other
      // failure returns, so the code after the loop has a bound socket.
      for (int attempt = 0; attempt < 2 && !bound; ++attempt) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          bound = true;
          break;
        }
        if (errno != EADDRINUSE || attempt > 0) return Done(Win32FromErrno(errno));
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) continue;
        // A live server of another process holds the name, unless it is an
        // ordinary user's socket squatting on a name that root now serves.
        bool squat = ::geteuid() == 0 && !IsPipeServiceAccount(st.st_uid);
        // A socket file without an answering server is a leftover and is removed below, as is a
        // file of another kind.
        if (S_ISSOCK(st.st_mode) && SocketAlive(file) && !squat) {
          return Done(ERROR_ACCESS_DENIED);
        }
        if (::unlink(file.c_str()) != 0) return Done(ERROR_ACCESS_DENIED);
      }
      // Every local user may connect; servers check who did.
      ::chmod(file.c_str(), 0666);
      struct stat st {};
      // Remembered so that the destructor can tell its own socket file from one that replaced it.
      if (::lstat(file.c_str(), &st) == 0) {
        made->dev = st.st_dev;
        made->ino = st.st_ino;
      }
      // Set only after the bind. A creation refused earlier has an empty path, and its destructor
      // leaves the other server's file alone.
      made->path = file;
      if (::listen(fd, 128) != 0) return Done(Win32FromErrno(errno));
      made->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!made->wake_fd.ok()) return Done(Win32FromErrno(errno));
      // A plain pointer on purpose: a shared reference held by the thread would keep the name
      // alive for ever, and the destructor that stops the thread would never run. The join in the
      // destructor keeps the pointer valid.
      PipeShared* raw = made.get();
      made->acceptor = std::thread([raw] { raw->AcceptorLoop(); });
      Registry()[key] = made;
      shared = std::move(made);
    }
  }

  PipeCorePtr core = NewPipeCore();
  core->server = true;
  core->message_type = message_type;
  core->read_message = (pipe_mode & PIPE_READMODE_MESSAGE) != 0;
  core->nowait = (pipe_mode & PIPE_NOWAIT) != 0;
  core->overlapped = (open_mode & PIPE_FILE_FLAG_OVERLAPPED) != 0;
  core->can_read = (direction & PIPE_ACCESS_INBOUND) != 0;
  core->can_write = (direction & PIPE_ACCESS_OUTBOUND) != 0;
  // Free from the start: a client may be connected before the server calls Connect, which then
  // reports ERROR_PIPE_CONNECTED.
  core->state = PipeState::kListening;
  // Instances hold the strong references; the name lives as long as one of them does.
  core->shared = shared;
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    // Checked again because the registry lock was released. With a limit of 2 and one instance,
    // two threads can both pass the first check; the first to get here makes it 2 and the other
    // gets ERROR_PIPE_BUSY.
    if (max_instances != PIPE_UNLIMITED_INSTANCES && shared->instances.size() >= max_instances) {
      return Done(ERROR_PIPE_BUSY);
    }
    // A plain pointer, which PipeDetachInstance has to remove before the instance is destroyed.
    shared->instances.push_back(core.get());
  }
  shared->Wake();  // a free instance for clients waiting in WaitNamedPipe
  PipeAccess::Set(out, std::move(core));
  return Done(ERROR_SUCCESS);
}

// --- connecting ---

DWORD NamedPipe::Connect(DWORD timeout_ms, std::stop_token stop) {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->server) return Done(ERROR_INVALID_FUNCTION);
  std::shared_ptr<PipeShared> shared;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    shared = core_->shared;
  }
  if (!shared) return Done(ERROR_INVALID_HANDLE);
  bool freed = false;
  {
    // The name's lock comes first, as in HandOverLocked; the reference was copied above so that
    // the instance's lock need not be held while waiting for this one.
    std::lock_guard<std::mutex> sl(shared->mu);
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->closed) return Done(ERROR_INVALID_HANDLE);
    if (core_->state == PipeState::kConnected) {
      core_->connect_reported = true;
      return Done(ERROR_PIPE_CONNECTED);
    }
    // After Disconnect an instance stays out of use until this step makes it free again; the wake
    // below then lets the acceptor serve queued clients and waiters.
    if (core_->state == PipeState::kDisconnected) {
      core_->state = PipeState::kListening;
      freed = true;
    }
    // Makes HandOverLocked prefer this instance while a thread waits on it.
    ++core_->connect_waiters;
  }
  if (freed) shared->Wake();
  std::unique_lock<std::mutex> lock(core_->mu);
  // Tested before sleeping, so a client that arrived after the locks above were released is not
  // missed.
  auto ready = [&] { return core_->closed || core_->state == PipeState::kConnected; };
  bool ok;
  if (timeout_ms == kInfinite) {
    ok = core_->cv.wait(lock, stop, ready);
  } else {
    ok = core_->cv.wait_for(lock, stop, std::chrono::milliseconds(timeout_ms), ready);
  }
  // Lowered before any return, so the count stays right on a time-out, a stop and a close alike.
  --core_->connect_waiters;
  // A close also ends the wait with ok set, so it has to be ruled out before success is reported.
  if (core_->closed) return Done(ERROR_INVALID_HANDLE);
  if (ok) {
    core_->connect_reported = true;
    return Done(ERROR_SUCCESS);
  }
  // The instance keeps listening after a time-out or stop, and a later client can still be taken.
  return Done(stop.stop_requested() ? ERROR_OPERATION_ABORTED : ERROR_SEM_TIMEOUT);
}

DWORD NamedPipe::Connect(DWORD timeout_ms, const Waitable* stop) {
  if (stop == nullptr) return Connect(timeout_ms, std::stop_token{});
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->server) return Done(ERROR_INVALID_FUNCTION);
  // An overlapped connect on a private event, waited for with the stop.
  Event done = CreateEvent(true, false);
  if (!done) return Done(GetLastError());
  PipeOverlapped ov;
  ov.event = &done;
  DWORD rc = StartConnect(&ov);
  // Anything but pending is already final, such as ERROR_PIPE_CONNECTED when the client came
  // first.
  if (rc != ERROR_IO_PENDING) return Done(rc);
  DWORD got = WaitForMultipleObjects({&done, stop}, false, timeout_ms);
  if (got != WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Withdrawn so that the acceptor cannot pick it up for a later client. The comparison leaves a
    // different operation alone if this one has already been taken.
    if (core_->pending_connect == ov.op) core_->pending_connect.reset();
  }
  // A client may have come in the same moment; its connection stands.
  CompletePipeOp(ov.op, got == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : ERROR_SEM_TIMEOUT, 0);
  DWORD bytes = 0;
  // Waits for the operation to finish, because ov and done live on this stack frame and must not
  // be used after the return.
  rc = GetOverlappedResult(&ov, &bytes, true);
  return Done(rc);
}

DWORD NamedPipe::ConnectOverlapped(PipeOverlapped* ov) {
  if (ov == nullptr) return Connect();
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->server) return Done(ERROR_INVALID_FUNCTION);
  if (ov->event != nullptr) ov->event->Reset();
  // A handle opened without the overlapped flag connects synchronously; the result is still stored
  // in ov, so callers can read it the same way.
  if (!core_->overlapped) {
    DWORD rc = Connect();
    MakeDonePipeOp(ov, rc, 0);
    return Done(rc);
  }
  return Done(StartConnect(ov));
}

// Callers have checked the handle and that ov is not null. Both ov and its event must outlive the
// operation, which keeps plain pointers to them.
DWORD NamedPipe::StartConnect(PipeOverlapped* ov) {
  std::shared_ptr<PipeShared> shared;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    shared = core_->shared;
  }
  if (!shared) return Done(ERROR_INVALID_HANDLE);
  bool freed = false;
  {
    std::lock_guard<std::mutex> sl(shared->mu);
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->closed) return Done(ERROR_INVALID_HANDLE);
    if (core_->state == PipeState::kConnected) {
      core_->connect_reported = true;
      MakeDonePipeOp(ov, ERROR_PIPE_CONNECTED, 0);
      return Done(ERROR_PIPE_CONNECTED);
    }
    // One pending connect per instance; a second would replace the first, which then could not be
    // completed.
    if (core_->pending_connect) return Done(ERROR_PIPE_LISTENING);
    if (core_->state == PipeState::kDisconnected) {
      core_->state = PipeState::kListening;
      freed = true;
    }
    auto op = std::make_shared<PipeIoOp>();
    op->kind = PipeIoOp::kConnect;
    op->ov = ov;
    op->event = ov->event;
    ov->op = op;
    // Filled in before the operation is published in pending_connect, since the acceptor may
    // complete it as soon as the locks are released.
    ov->status = ERROR_IO_PENDING;
    ov->bytes = 0;
    core_->pending_connect = op;
  }
  if (freed) shared->Wake();
  return Done(ERROR_IO_PENDING);
}

DWORD NamedPipe::Disconnect() {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->server) return Done(ERROR_INVALID_FUNCTION);
  PipeUnwatch(*core_);
  PipeSockPtr sock;
  std::vector<PipeIoOpPtr> ops;
  {
    // The order is read_mu, write_mu, the name's lock, then the instance's lock. The block that
    // copies shared releases the instance's lock first, so the name's lock is not taken inside it.
    std::lock_guard<std::mutex> rl(core_->read_mu);
    std::lock_guard<std::mutex> wl(core_->write_mu);
    std::shared_ptr<PipeShared> shared;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->closed) return Done(ERROR_INVALID_HANDLE);
      shared = core_->shared;
    }
    std::unique_lock<std::mutex> sl;
    if (shared) sl = std::unique_lock<std::mutex>(shared->mu);
    std::lock_guard<std::mutex> lock(core_->mu);
    sock = std::move(core_->sock);
    core_->sock.reset();
    // Not listening yet: clients keep getting "busy" from this instance until the server connects
    // again.
    core_->state = PipeState::kDisconnected;
    core_->connect_reported = false;
    core_->client = PipeClientInfo{};
    core_->rest.clear();
    core_->rest_off = 0;
    // Collected under the lock and completed after it is released, so a completion does not run
    // while these locks are held.
    for (auto* p : {&core_->pending_read, &core_->pending_write, &core_->pending_connect}) {
      if (*p) ops.push_back(std::move(*p));
      p->reset();
    }
  }
  PipeUnwatch(*core_);
  for (auto& op : ops) CompletePipeOp(op, ERROR_PIPE_NOT_CONNECTED, 0);
  // Ends the connection for the peer even if another thread still holds a reference to the socket.
  // Data already sent can still be read by the peer before it sees the end.
  if (sock) ::shutdown(sock->fd, SHUT_RDWR);
  return Done(ERROR_SUCCESS);
}

DWORD NamedPipe::CurrentInstances(DWORD* count) const {
  if (count != nullptr) *count = 0;
  if (!core_ || !core_->server) return Done(ERROR_INVALID_HANDLE);
  std::shared_ptr<PipeShared> shared;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    shared = core_->shared;
  }
  if (!shared) return Done(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> sl(shared->mu);
  // Counts this process's instances of the name whatever their state, connected and disconnected
  // ones included.
  if (count != nullptr) *count = static_cast<DWORD>(shared->instances.size());
  return Done(ERROR_SUCCESS);
}

DWORD NamedPipe::GetClient(PipeClientInfo* info) const {
  if (!core_ || !core_->server) return Done(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->closed) return Done(ERROR_INVALID_HANDLE);
  if (core_->state != PipeState::kConnected) return Done(ERROR_PIPE_NOT_CONNECTED);
  // A copy made under the lock, so a Disconnect that clears the client cannot change it while the
  // caller reads it.
  if (info != nullptr) *info = core_->client;
  return Done(ERROR_SUCCESS);
}

DWORD NamedPipe::ClientProcessId(DWORD* pid) const {
  PipeClientInfo info;
  DWORD rc = GetClient(&info);
  // Zero on failure, but also on success for a client that root vouched for, so the return code
  // has to be checked.
  if (pid != nullptr) *pid = rc == ERROR_SUCCESS ? static_cast<DWORD>(info.pid) : 0;
  return rc;
}

DWORD NamedPipe::ClientUserName(std::string* user) const {
  PipeClientInfo info;
  DWORD rc = GetClient(&info);
  // Cleared on failure, so the name of an earlier client does not linger in the caller's string.
  if (user != nullptr) *user = rc == ERROR_SUCCESS ? info.user : std::string();
  return rc;
}

}  // namespace platform
