/*
 * Carries pipe, mailslot and registry calls for other machines over connections to their hostd.
 * Pipe and mailslot operations open a HostConnection of their own, while a RemoteRegistry keeps
 * one and lets one call at a time use it. An opened pipe becomes a local socket pair: the caller
 * gets one end, and a Relays thread moves data between the other end and the connection until
 * either side ends. Results come in two layers: a failure of the connection itself is returned
 * first, then the status in the other machine's reply.
 */
#include "platform/hostlink/transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/remote.h"
#include "platform/registry/remote.h"

namespace hostd {

namespace {

using namespace platform;

// Relays between the local end the pipe layer holds and the connection to
// the other machine's hostd, one thread per open remote pipe. The threads
// end with either side, or when the process ends (the set's destructor
// wakes and joins them).
class Relays {
 public:
  static Relays& Get() {
    static Relays relays;
    return relays;
  }
  ~Relays() {
    std::uint64_t one = 1;
    // No relay reads the eventfd, so it stays readable after this one write and wakes every thread
    // polling it. It has to come before the joins below, or they would wait for idle relays.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    std::list<std::unique_ptr<Relay>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(relays_);
    }
    all.clear();
  }

  // Takes over both the connection and the local socket. Finished relays are collected here, so
  // one that ends stays in the list until the next Start or the destructor.
  void Start(HostConnection conn, Socket local, bool message) {
    Reap();
    auto r = std::make_unique<Relay>();
    r->conn = std::move(conn);
    r->local = std::move(local);
    r->message = message;
    Relay* raw = r.get();
    // Held until the thread is stored: a relay that ends at once may already have set done, but
    // Reap cannot destroy it while its thread member is still being assigned. The raw pointer
    // stays good because the list holds the Relay by unique_ptr.
    std::lock_guard lock(mutex_);
    relays_.push_back(std::move(r));
    raw->thread = std::thread([this, raw] { Run(raw); });
  }

 private:
  struct Relay {
    HostConnection conn;
    Socket local;
    bool message = false;
    std::atomic<bool> done{false};
    std::thread thread;
    // Joins before the members go, so the thread never works on a destroyed connection or socket.
    ~Relay() {
      if (thread.joinable()) thread.join();
    }
  };

  Relays() : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {}

  void Reap() {
    // Declared before the lock and so destroyed after it: the joins in ~Relay run with the mutex
    // already released.
    std::list<std::unique_ptr<Relay>> finished;
    std::lock_guard lock(mutex_);
    if (owner_ != ::getpid()) {
      // A forked child holds copies of its parent's relays whose threads do
      // not run here and whose descriptors may already be reused: forget
      // them without touching them.
      for (auto& r : relays_) (void)r.release();
      relays_.clear();
      owner_ = ::getpid();
    }
    for (auto it = relays_.begin(); it != relays_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Run(Relay* r) {
    // Only the destructor makes the third descriptor readable. POLLRDHUP on the local end reports
    // that the pipe layer closed or shut down its side.
    pollfd p[3] = {{r->local.fd(), POLLIN | POLLRDHUP, 0}, {r->conn.fd(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    std::string buf;
    for (;;) {
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents != 0) break;
      if (p[0].revents != 0 && !FromLocal(r, p[0].revents, &buf)) break;
      if (p[1].revents != 0) {
        Frame f;
        // A frame is taken whole, and one with an op other than kOpPipeData ends the relay.
        if (r->conn.Receive(&f, 30000) != 0 || f.op != kOpPipeData) break;
        if (SendAll(r->local.fd(), f.body.data(), f.body.size(), 60000) != 0) break;
      }
    }
    r->local.ShutdownBoth();  // the pipe layer sees the pipe end
    r->conn.Close();
    // Set last, when the thread has nothing left to do but return, so the join that Reap causes is
    // short.
    r->done.store(true);
  }

  // One message (or the bytes there) from the local end to the connection.
  static bool FromLocal(Relay* r, short revents, std::string* buf) {
    // For a byte pipe this is the most one frame takes: 150000 waiting bytes need at least three
    // frames, of 65536, 65536 and 18928.
    std::size_t size = 64 * 1024;
    if (r->message) {
      // The whole message's length, without taking it.
      ssize_t n = ::recv(r->local.fd(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      // Zero is either an empty message or the end of the socket; the hangup bits tell them apart.
      // Messages still queued at a hangup give n > 0 and are sent first.
      if (n == 0 && (revents & (POLLHUP | POLLRDHUP)) != 0) return false;
      size = static_cast<std::size_t>(n);
      // An oversized message ends the relay, since cutting it or splitting it over frames would
      // break the message boundary.
      if (size > kMaxBody) return false;
    }
    buf->resize(size);
    ssize_t n = ::recv(r->local.fd(), buf->data(), size, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    // On a byte pipe zero bytes is end of file; on a message pipe an empty message is passed on as
    // an empty frame unless the other end hung up.
    if (n == 0 && (!r->message || (revents & (POLLHUP | POLLRDHUP)) != 0)) return false;
    return r->conn.Send(kOpPipeData, std::string_view(buf->data(), static_cast<std::size_t>(n))) == 0;
  }

  platform::UniqueFd stop_fd_;
  // The process the relays belong to; Reap compares it with getpid() to notice a fork.
  pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::list<std::unique_ptr<Relay>> relays_;
};

class PipeTransport : public RemoteTransport {
 public:
  DWORD OpenPipe(const std::string& host, const std::string& name, DWORD access, RemotePipeEnd* out) override {
    HostConnection c;
    DWORD rc = c.Open(host);
    if (rc != 0) return rc;
    Frame reply;
    rc = c.Call(kOpPipeOpen, BodyWriter().Bytes(name).U32(access).Bytes(ComputerName()).str(), &reply);
    if (rc != 0) return rc;
    if (reply.status != 0) return reply.status;
    BodyReader r(reply.body);
    // The two reads happen in the order written, which is the order of the fields in the reply.
    DWORD type = r.U32(), timeout = r.U32();
    if (!r.Done()) return ERROR_INVALID_DATA;
    bool message = (type & PIPE_TYPE_MESSAGE) != 0;
    int sv[2];
    // SOCK_SEQPACKET keeps each write a separate record, which FromLocal needs to measure and take
    // one message at a time.
    if (::socketpair(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, sv) != 0) {
      return Win32FromErrno(errno);
    }
    // Room for the largest message a frame carries.
    int size = static_cast<int>(kMaxBody + 4096);
    for (int fd : sv) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The caller now owns sv[0] and the relay gets sv[1]. Nothing is put into out before the last
    // failure return.
    out->fd = sv[0];
    out->message_type = message;
    out->default_timeout = timeout;
    Relays::Get().Start(std::move(c), Socket(sv[1]), message);
    return 0;
  }

  DWORD WaitPipe(const std::string& host, const std::string& name, DWORD timeout_ms) override {
    HostConnection c;
    ClientOptions o;
    // The call waits 60000 longer than the remote wait, so the other machine's own timeout answer
    // can arrive first: 5000 gives 65000. From 540000 up the call has no limit of its own.
    if (timeout_ms != kInfinite && timeout_ms < 540000) o.call_timeout_ms = timeout_ms + 60000;
    else o.call_timeout_ms = kInfinite;
    DWORD rc = c.Open(host, o);
    if (rc != 0) return rc;
    Frame reply;
    rc = c.Call(kOpPipeWait, BodyWriter().Bytes(name).U32(timeout_ms).str(), &reply);
    return rc != 0 ? rc : reply.status;
  }

  DWORD WriteMailslot(const std::string& host, const std::string& name, const void* data, DWORD size) override {
    std::string message(static_cast<const char*>(data), size);
    if (host != "*") return WriteOne(host, name, message);
    // Broadcast: every other machine of the hosts table; like the
    // system's broadcast it reports nothing about single machines.
    for (const HostsEntry& e : ReadHostsTable()) {
      // The table may list this machine by name or only by address, so both are checked.
      if (IsOwnMachineName(e.name) || IsOwnMachineName(FormatIPv4(e.address_be))) continue;
      // Machines are tried one after another and the result is dropped, so one that fails does not
      // stop the rest.
      WriteOne(FormatIPv4(e.address_be), name, message);
    }
    return 0;
  }

 private:
  static DWORD WriteOne(const std::string& host, const std::string& name, const std::string& message) {
    HostConnection c;
    DWORD rc = c.Open(host);
    if (rc != 0) return rc;
    Frame reply;
    rc = c.Call(kOpMailslotWrite, BodyWriter().Bytes(name).Bytes(message).str(), &reply);
    return rc != 0 ? rc : reply.status;
  }
};

// The registry of another machine, one connection per ConnectRegistry,
// shared by the keys opened through it. ModifyValue is a read and a write
// there, not one transaction.
class RemoteRegistry : public RegistryBackend {
 public:
  // Has to succeed before other methods are used, since they all send over this connection.
  DWORD Open(const std::string& machine) { return conn_.Open(machine); }

  DWORD Root(RegRoot root, bool create, std::uint64_t* id) override {
    return Id(Call(kOpRegRoot, BodyWriter().U32(static_cast<DWORD>(root)).U32(create ? 1 : 0)), id);
  }
  DWORD OpenKey(std::uint64_t parent, std::string_view subkey, DWORD access, std::uint64_t* id) override {
    return Id(Call(kOpRegOpenKey, BodyWriter().U64(parent).Bytes(subkey).U32(access)), id);
  }
  DWORD CreateKey(std::uint64_t parent, std::string_view subkey, DWORD options, DWORD access, std::uint64_t* id,
                  DWORD* disposition) override {
    Result r = Call(kOpRegCreateKey, BodyWriter().U64(parent).Bytes(subkey).U32(options).U32(access));
    if (r.rc != 0) return r.rc;
    BodyReader b(r.body);
    *id = b.U64();
    // Read even when the caller wants no disposition; otherwise Done() would see bytes left over
    // and fail a good reply.
    DWORD d = b.U32();
    if (disposition != nullptr) *disposition = d;
    return b.Done() ? 0 : ERROR_INVALID_DATA;
  }
  DWORD GetValue(std::uint64_t key, std::string_view name, DWORD* type, std::string* data) override {
    Result r = Call(kOpRegGetValue, BodyWriter().U64(key).Bytes(name));
    // ERROR_MORE_DATA still comes with a body, so it is decoded and the code returned along with
    // the data.
    if (r.rc != 0 && r.rc != ERROR_MORE_DATA) return r.rc;
    BodyReader b(r.body);
    DWORD t = b.U32();
    std::string d = b.Bytes();
    if (!b.Done()) return ERROR_INVALID_DATA;
    if (type != nullptr) *type = t;
    if (data != nullptr) *data = std::move(d);
    return r.rc;
  }
  DWORD SetValue(std::uint64_t key, std::string_view name, DWORD type, std::string_view data) override {
    return Call(kOpRegSetValue, BodyWriter().U64(key).Bytes(name).U32(type).Bytes(data)).rc;
  }
  DWORD ModifyValue(std::uint64_t key, std::string_view name,
                    const std::function<DWORD(bool exists, DWORD& type, std::string& data)>& change) override {
    DWORD type = REG_NONE;
    std::string data;
    DWORD rc = GetValue(key, name, &type, &data);
    // A missing value is a normal start for change, which then sees exists false, REG_NONE and
    // empty data. Other codes, ERROR_MORE_DATA among them, stop here, so partial data is never
    // changed and written back.
    if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) return rc;
    bool exists = rc == 0;
    if (!exists) type = REG_NONE, data.clear();
    // Runs without mutex_, which is taken separately for the read and the write; other calls on
    // this connection can come in between.
    rc = change(exists, type, data);
    if (rc != 0) return rc;
    return SetValue(key, name, type, data);
  }
  DWORD DeleteValue(std::uint64_t key, std::string_view name) override {
    return Call(kOpRegDeleteValue, BodyWriter().U64(key).Bytes(name)).rc;
  }
  DWORD DeleteKey(std::uint64_t key, std::string_view subkey) override {
    return Call(kOpRegDeleteKey, BodyWriter().U64(key).Bytes(subkey)).rc;
  }
  DWORD DeleteTree(std::uint64_t key, std::string_view subkey, bool missing_ok) override {
    return Call(kOpRegDeleteTree, BodyWriter().U64(key).Bytes(subkey).U32(missing_ok ? 1 : 0)).rc;
  }
  DWORD EnumKey(std::uint64_t key, DWORD index, std::string* name) override {
    Result r = Call(kOpRegEnumKey, BodyWriter().U64(key).U32(index));
    if (r.rc != 0) return r.rc;
    BodyReader b(r.body);
    *name = b.Bytes();
    return b.Done() ? 0 : ERROR_INVALID_DATA;
  }
  DWORD EnumValue(std::uint64_t key, DWORD index, std::string* name, DWORD* type, std::string* data) override {
    Result r = Call(kOpRegEnumValue, BodyWriter().U64(key).U32(index));
    if (r.rc != 0 && r.rc != ERROR_MORE_DATA) return r.rc;
    BodyReader b(r.body);
    std::string n = b.Bytes();
    DWORD t = b.U32();
    std::string d = b.Bytes();
    if (!b.Done()) return ERROR_INVALID_DATA;
    if (name != nullptr) *name = std::move(n);
    if (type != nullptr) *type = t;
    if (data != nullptr) *data = std::move(d);
    return r.rc;
  }
  DWORD QueryInfo(std::uint64_t key, RegKeyInfo* info) override {
    Result r = Call(kOpRegQueryInfo, BodyWriter().U64(key));
    if (r.rc != 0) return r.rc;
    BodyReader b(r.body);
    // The fields are read in wire order, so these statements must not be reordered. The contents
    // of info count only when 0 is returned.
    info->subkeys = b.U32();
    info->max_subkey_length = b.U32();
    info->values = b.U32();
    info->max_value_name_length = b.U32();
    info->max_value_data_length = b.U32();
    info->last_write_time = static_cast<std::int64_t>(b.U64());
    info->restricted = b.U32() != 0;
    return b.Done() ? 0 : ERROR_INVALID_DATA;
  }
  DWORD Flush(std::uint64_t key) override { return Call(kOpRegFlush, BodyWriter().U64(key)).rc; }
  DWORD KeyPath(std::uint64_t key, std::string* path) override {
    Result r = Call(kOpRegKeyPath, BodyWriter().U64(key));
    if (r.rc != 0) return r.rc;
    BodyReader b(r.body);
    *path = b.Bytes();
    return b.Done() ? 0 : ERROR_INVALID_DATA;
  }
  void CloseKey(std::uint64_t key) override { Call(kOpRegCloseKey, BodyWriter().U64(key)); }

 private:
  struct Result {
    DWORD rc;
    std::string body;
  };
  Result Call(WORD op, const BodyWriter& body) {
    // Held from request to reply, so that threads sharing the connection cannot mix their frames
    // or take each other's answers.
    std::lock_guard lock(mutex_);
    Frame reply;
    DWORD rc = conn_.Call(op, body.str(), &reply);
    if (rc != 0) return {rc, {}};
    // The body is kept even with a nonzero status; GetValue and EnumValue need it for
    // ERROR_MORE_DATA.
    return {reply.status, std::move(reply.body)};
  }
  // Decodes a reply that is a single key id. The id counts only when 0 is returned, as it is
  // stored before the length check.
  static DWORD Id(const Result& r, std::uint64_t* id) {
    if (r.rc != 0) return r.rc;
    BodyReader b(r.body);
    *id = b.U64();
    return b.Done() ? 0 : ERROR_INVALID_DATA;
  }

  std::mutex mutex_;
  HostConnection conn_;
};

}  // namespace

void InstallRemoteTransports() {
  Relays::Get();  // made before any relay starts, so destroyed after them
  SetRemoteTransport(std::make_shared<PipeTransport>());
  SetRemoteRegistryTransport([](const std::string& machine, std::shared_ptr<RegistryBackend>* out) {
    auto reg = std::make_shared<RemoteRegistry>();
    DWORD rc = reg->Open(machine);
    if (rc != 0) return rc;
    *out = std::move(reg);
    // Spelled as a DWORD because both returns of the lambda must have the same type as rc.
    return DWORD{0};
  });
}

}  // namespace hostd
