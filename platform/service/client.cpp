// Client side of the service control manager: one connection per opened
// manager (the local control socket or hostd of another machine), shared by
// the handles opened through it.
#include <mutex>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/hostlink/protocol.h"
#include "platform/service/scm_wire.h"
#include "platform/service/service.h"
#include "platform/socket/socket.h"

namespace platform {

namespace service_detail {

// Starts wait for the services depended on and for the program to take the
// start, so a call may take a while; a manager that answers nothing within
// this is taken as gone.
constexpr DWORD kCallTimeoutMs = 300000;

// Handles hold this through a shared_ptr, so the connection lasts until the last manager, service
// or lock handle made over it lets go. What Call returns speaks for the transport alone; the
// manager's own verdict is in reply->status and must be checked separately.
class Channel {
 public:
  virtual ~Channel() = default;
  // One request and its response: 0 with *reply, or the transport's error.
  virtual DWORD Call(WORD op, std::string_view body, hostd::Frame* reply) = 0;
};

namespace {

// The mutex is held from the send until the response is in, so that each response pairs with its
// request. Threads that use different handles of one connection therefore wait for each other, for
// as long as a slow start takes.
class LocalChannel : public Channel {
 public:
  explicit LocalChannel(int fd) : socket_(fd) {}
  DWORD Call(WORD op, std::string_view body, hostd::Frame* reply) override {
    std::lock_guard lock(mutex_);
    if (!socket_.valid()) return RPC_S_SERVER_UNAVAILABLE;
    DWORD e = hostd::SendFrame(socket_.fd(), op, 0, body, kCallTimeoutMs);
    if (e == 0) e = hostd::RecvFrame(socket_.fd(), reply, kCallTimeoutMs, kCallTimeoutMs);
    // A response that carries another op means the two sides are out of step, so it counts as a
    // broken connection like a failed send or receive.
    if (e == 0 && reply->op != op) e = ERROR_INVALID_DATA;
    // After a timeout the response may still arrive, and the next call would read it as its own.
    // Closing the socket rules that out: every later call stops at the valid() check with the same
    // RPC_S_SERVER_UNAVAILABLE.
    if (e != 0) {
      socket_.Close();
      return RPC_S_SERVER_UNAVAILABLE;
    }
    return 0;
  }

 private:
  std::mutex mutex_;
  Socket socket_;
};

// Allows one call at a time, like the local channel, but reports a connection that is no longer
// open as ERROR_NETNAME_DELETED. ScHandle::Close has to know both codes.
class RemoteChannel : public Channel {
 public:
  explicit RemoteChannel(hostd::HostConnection connection) : connection_(std::move(connection)) {}
  DWORD Call(WORD op, std::string_view body, hostd::Frame* reply) override {
    std::lock_guard lock(mutex_);
    if (!connection_.is_open()) return ERROR_NETNAME_DELETED;
    return connection_.Call(op, body, reply);
  }

 private:
  std::mutex mutex_;
  hostd::HostConnection connection_;
};

}  // namespace
}  // namespace service_detail

namespace {

using scm_wire::Op;

// The public functions return through here, so the last error is set on success too (to 0) and
// matches the returned value. The internal helpers and ScHandle::Close leave it alone.
DWORD Done(DWORD e) {
  SetLastError(e);
  return e;
}

// Sends a request on the handle's connection; the response's status, with
// its body in *reply.
DWORD Request(const ScHandle& h, WORD op, std::string_view body, std::string* reply = nullptr) {
  // Two layers of error share the return value: a transport error comes back at once with *reply
  // untouched, otherwise the status does. The body is handed over even when the status is an
  // error, which StatusRequest relies on.
  if (!h.valid() || !h.channel()) return ERROR_INVALID_HANDLE;
  hostd::Frame frame;
  DWORD e = h.channel()->Call(op, body, &frame);
  if (e != 0) return e;
  if (reply != nullptr) *reply = std::move(frame.body);
  return frame.status;
}

bool IsKind(const ScHandle& h, ScHandle::Kind kind) { return h.valid() && h.kind() == kind; }

// *id is written before the body is known to be well formed, so callers use it only after a result
// of 0.
DWORD ReadHandle(const std::string& body, std::uint64_t* id) {
  hostd::BodyReader r(body);
  *id = r.U64();
  return r.Done() ? 0 : ERROR_INVALID_DATA;
}

}  // namespace

ScHandle::ScHandle() = default;
ScHandle::~ScHandle() { Close(); }
// The source is left as kNone, so its destructor sends nothing and the manager's handle is closed
// once, by the new owner.
ScHandle::ScHandle(ScHandle&& o) noexcept
    : channel_(std::move(o.channel_)), kind_(o.kind_), id_(o.id_), machine_(std::move(o.machine_)) {
  o.kind_ = Kind::kNone;
  o.id_ = 0;
}
ScHandle& ScHandle::operator=(ScHandle&& o) noexcept {
  // Without this test a self-assignment would close the very handle it is meant to keep.
  if (this != &o) {
    Close();
    channel_ = std::move(o.channel_);
    kind_ = o.kind_;
    id_ = o.id_;
    machine_ = std::move(o.machine_);
    o.kind_ = Kind::kNone;
    o.id_ = 0;
  }
  return *this;
}
ScHandle::ScHandle(std::shared_ptr<service_detail::Channel> channel, Kind kind, std::uint64_t id, std::string machine)
    : channel_(std::move(channel)), kind_(kind), id_(id), machine_(std::move(machine)) {}

// Whatever the manager answers, the object ends up empty, so a failed close can't be tried again
// and a second call gets ERROR_INVALID_HANDLE. The destructor comes through here as well, so
// letting a handle go out of scope can send a request and wait for its response.
DWORD ScHandle::Close() {
  if (kind_ == Kind::kNone) return ERROR_INVALID_HANDLE;
  hostd::BodyWriter w;
  w.U64(id_);
  DWORD e = Request(*this, Op::kOpScmClose, w.str());
  // A connection that broke took the handle with it.
  if (e == RPC_S_SERVER_UNAVAILABLE || e == ERROR_NETNAME_DELETED) e = 0;
  channel_.reset();
  kind_ = Kind::kNone;
  id_ = 0;
  return e;
}

// Closes what *out held before anything else, so after any failure *out is empty rather than still
// on the old manager.
DWORD OpenSCManager(const std::string& machine, const std::string& database, DWORD access, ScHandle* out) {
  out->Close();
  if (!database.empty() && database != "ServicesActive") {
    return Done(ERROR_DATABASE_DOES_NOT_EXIST);
  }
  // Leading pairs of backslashes are dropped: \\alpha becomes alpha, and a name without them stays
  // as it is.
  std::string host = machine;
  while (host.size() >= 2 && host.compare(0, 2, "\\\\") == 0) host.erase(0, 2);
  std::shared_ptr<service_detail::Channel> channel;
  std::string shown;
  // On this branch shown stays empty, so machine() of a local handle, and of those opened from it,
  // is "" even when the caller gave the machine's own name.
  if (IsOwnMachineName(host)) {
    DWORD e = 0;
    int fd = scm_wire::ConnectLocal(scm_wire::ControlSocketPath(), &e);
    if (fd < 0) return Done(e);
    channel = std::make_shared<service_detail::LocalChannel>(fd);
  } else {
    hostd::HostConnection connection;
    hostd::ClientOptions options;
    options.call_timeout_ms = service_detail::kCallTimeoutMs;
    DWORD e = connection.Open(host, options);
    if (e != 0) return Done(e);
    channel = std::make_shared<service_detail::RemoteChannel>(std::move(connection));
    shown = host;
  }
  hostd::BodyWriter w;
  w.U32(access);
  hostd::Frame frame;
  DWORD e = channel->Call(Op::kOpScmOpenManager, w.str(), &frame);
  if (e != 0) return Done(e);
  // No handle has the channel yet, so returning here also drops the connection just made.
  if (frame.status != 0) return Done(frame.status);
  std::uint64_t id = 0;
  if ((e = ReadHandle(frame.body, &id)) != 0) return Done(e);
  *out = ScHandle(std::move(channel), ScHandle::Kind::kManager, id, shown);
  return Done(0);
}

// out must not be the manager handle itself: it is closed first, and the kind check would then
// fail.
DWORD OpenService(const ScHandle& manager, const std::string& service_name, DWORD access, ScHandle* out) {
  out->Close();
  if (!IsKind(manager, ScHandle::Kind::kManager)) return Done(ERROR_INVALID_HANDLE);
  hostd::BodyWriter w;
  w.U64(manager.id()).Bytes(service_name).U32(access);
  std::string reply;
  DWORD e = Request(manager, Op::kOpScmOpenService, w.str(), &reply);
  std::uint64_t id = 0;
  if (e == 0) e = ReadHandle(reply, &id);
  // The new handle shares the manager's channel instead of connecting again, so closing the
  // manager handle doesn't end the connection under it.
  if (e == 0) *out = ScHandle(manager.channel(), ScHandle::Kind::kService, id, manager.machine());
  return Done(e);
}

// The access mask goes before the configuration here, but after the name in OpenService; the order
// of the fields is part of the protocol.
DWORD CreateService(const ScHandle& manager, const ServiceConfig& config, DWORD access, ScHandle* out) {
  out->Close();
  if (!IsKind(manager, ScHandle::Kind::kManager)) return Done(ERROR_INVALID_HANDLE);
  hostd::BodyWriter w;
  w.U64(manager.id()).U32(access);
  scm_wire::PutConfig(w, config);
  std::string reply;
  DWORD e = Request(manager, Op::kOpScmCreate, w.str(), &reply);
  std::uint64_t id = 0;
  if (e == 0) e = ReadHandle(reply, &id);
  if (e == 0) *out = ScHandle(manager.channel(), ScHandle::Kind::kService, id, manager.machine());
  return Done(e);
}

namespace {
// Checks the kind for all calls on a service, so callers may build the body first; with a wrong
// handle it is thrown away unsent.
DWORD ServiceRequest(const ScHandle& service, WORD op, hostd::BodyWriter& w, std::string* reply = nullptr) {
  if (!IsKind(service, ScHandle::Kind::kService)) return ERROR_INVALID_HANDLE;
  return Request(service, op, w.str(), reply);
}
}  // namespace

DWORD DeleteService(const ScHandle& service) {
  hostd::BodyWriter w;
  w.U64(service.id());
  return Done(ServiceRequest(service, Op::kOpScmDelete, w));
}

// An absent string and one set to "" put the same bytes in the body, and only the mask tells them
// apart. With display_name set to "" and nothing else, the mask is kChangeDisplayName alone. The
// three numeric fields have no bit and are sent as the caller set them.
DWORD ChangeServiceConfig(const ScHandle& service, const ServiceConfigChange& c) {
  DWORD mask = 0;
  if (c.binary_path) mask |= scm_wire::kChangeBinaryPath;
  if (c.load_order_group) mask |= scm_wire::kChangeGroup;
  if (c.dependencies) mask |= scm_wire::kChangeDependencies;
  if (c.service_start_name) mask |= scm_wire::kChangeAccount;
  if (c.display_name) mask |= scm_wire::kChangeDisplayName;
  hostd::BodyWriter w;
  w.U64(service.id())
      .U32(c.service_type)
      .U32(c.start_type)
      .U32(c.error_control)
      .U32(mask)
      .Bytes(c.binary_path.value_or(""))
      .Bytes(c.load_order_group.value_or(""))
      .Bytes(scm_wire::JoinNames(c.dependencies.value_or(std::vector<std::string>{})))
      .Bytes(c.service_start_name.value_or(""))
      .Bytes(c.display_name.value_or(""));
  return Done(ServiceRequest(service, Op::kOpScmChangeConfig, w));
}

// The lock is a handle like the others, so its destructor gives it up if UnlockServiceDatabase is
// never called.
DWORD LockServiceDatabase(const ScHandle& manager, ScHandle* lock) {
  lock->Close();
  if (!IsKind(manager, ScHandle::Kind::kManager)) return Done(ERROR_INVALID_HANDLE);
  hostd::BodyWriter w;
  w.U64(manager.id());
  std::string reply;
  DWORD e = Request(manager, Op::kOpScmLock, w.str(), &reply);
  std::uint64_t id = 0;
  if (e == 0) e = ReadHandle(reply, &id);
  if (e == 0) *lock = ScHandle(manager.channel(), ScHandle::Kind::kLock, id, manager.machine());
  return Done(e);
}

// The kind check keeps a manager or service handle from being closed by mistake, and makes a
// second unlock return ERROR_INVALID_SERVICE_LOCK.
DWORD UnlockServiceDatabase(ScHandle* lock) {
  if (!IsKind(*lock, ScHandle::Kind::kLock)) return Done(ERROR_INVALID_SERVICE_LOCK);
  return Done(lock->Close());
}

// The count goes ahead of the strings: for {"a", "b"} the body is the id, 2, "a", "b".
DWORD StartService(const ScHandle& service, const std::vector<std::string>& args) {
  hostd::BodyWriter w;
  w.U64(service.id()).U32(static_cast<DWORD>(args.size()));
  for (const auto& a : args) w.Bytes(a);
  return Done(ServiceRequest(service, Op::kOpScmStart, w));
}

namespace {
DWORD StatusRequest(const ScHandle& service, WORD op, hostd::BodyWriter& w, SERVICE_STATUS_PROCESS* status) {
  std::string reply;
  DWORD e = ServiceRequest(service, op, w, &reply);
  // Tests the body and not e, because a refused request may still carry the service's status.
  // *status is then filled although an error is returned; with an empty body it is left as it was.
  if (!reply.empty()) {
    hostd::BodyReader r(reply);
    SERVICE_STATUS_PROCESS s = scm_wire::GetStatus(r);
    if (!r.Done()) return ERROR_INVALID_DATA;
    *status = s;
  }
  return e;
}
}  // namespace

DWORD ControlService(const ScHandle& service, DWORD control, SERVICE_STATUS* status) {
  hostd::BodyWriter w;
  w.U64(service.id()).U32(control);
  SERVICE_STATUS_PROCESS s;
  DWORD e = StatusRequest(service, Op::kOpScmControl, w, &s);
  if (status != nullptr) *status = static_cast<const SERVICE_STATUS&>(s);
  return Done(e);
}

DWORD QueryServiceStatusEx(const ScHandle& service, SERVICE_STATUS_PROCESS* status) {
  hostd::BodyWriter w;
  w.U64(service.id());
  return Done(StatusRequest(service, Op::kOpScmQueryStatus, w, status));
}

// Copies the SERVICE_STATUS part only on success. QueryServiceStatusEx has already set the last
// error, so Done isn't needed again.
DWORD QueryServiceStatus(const ScHandle& service, SERVICE_STATUS* status) {
  SERVICE_STATUS_PROCESS s;
  DWORD e = QueryServiceStatusEx(service, &s);
  if (e == 0) *status = static_cast<const SERVICE_STATUS&>(s);
  return e;
}

DWORD QueryServiceConfig(const ScHandle& service, ServiceConfig* config) {
  hostd::BodyWriter w;
  w.U64(service.id());
  std::string reply;
  DWORD e = ServiceRequest(service, Op::kOpScmQueryConfig, w, &reply);
  if (e == 0) {
    hostd::BodyReader r(reply);
    // Decoded into a local first, so a malformed response leaves the caller's *config unchanged.
    ServiceConfig c = scm_wire::GetConfig(r);
    if (!r.Done()) return Done(ERROR_INVALID_DATA);
    *config = std::move(c);
  }
  return Done(e);
}

namespace {
// Takes the request's result so that both enumerations can end in one call. On success the list
// replaces what *out held, and on any error *out is untouched.
DWORD ListReply(DWORD e, const std::string& reply, std::vector<ENUM_SERVICE_STATUS>* out) {
  if (e != 0) return e;
  hostd::BodyReader r(reply);
  auto list = scm_wire::GetList(r);
  if (!r.Done()) return ERROR_INVALID_DATA;
  *out = std::move(list);
  return 0;
}
}  // namespace

DWORD EnumServicesStatus(const ScHandle& manager, DWORD service_type, DWORD service_state,
                         std::vector<ENUM_SERVICE_STATUS>* services) {
  if (!IsKind(manager, ScHandle::Kind::kManager)) return Done(ERROR_INVALID_HANDLE);
  hostd::BodyWriter w;
  w.U64(manager.id()).U32(service_type).U32(service_state);
  std::string reply;
  DWORD e = Request(manager, Op::kOpScmEnumServices, w.str(), &reply);
  return Done(ListReply(e, reply, services));
}

DWORD EnumDependentServices(const ScHandle& service, DWORD service_state, std::vector<ENUM_SERVICE_STATUS>* services) {
  hostd::BodyWriter w;
  w.U64(service.id()).U32(service_state);
  std::string reply;
  DWORD e = ServiceRequest(service, Op::kOpScmEnumDependents, w, &reply);
  return Done(ListReply(e, reply, services));
}

namespace {
// Serves both directions of the name look-up, which differ in the op alone: one name goes out and
// one comes back.
DWORD NameRequest(const ScHandle& manager, WORD op, const std::string& name, std::string* out) {
  if (!IsKind(manager, ScHandle::Kind::kManager)) return ERROR_INVALID_HANDLE;
  hostd::BodyWriter w;
  w.U64(manager.id()).Bytes(name);
  std::string reply;
  DWORD e = Request(manager, op, w.str(), &reply);
  if (e != 0) return e;
  hostd::BodyReader r(reply);
  std::string v = r.Bytes();
  if (!r.Done()) return ERROR_INVALID_DATA;
  *out = std::move(v);
  return 0;
}
}  // namespace

DWORD GetServiceDisplayName(const ScHandle& manager, const std::string& service_name, std::string* display_name) {
  return Done(NameRequest(manager, Op::kOpScmDisplayName, service_name, display_name));
}

DWORD GetServiceKeyName(const ScHandle& manager, const std::string& display_name, std::string* service_name) {
  return Done(NameRequest(manager, Op::kOpScmKeyName, display_name, service_name));
}

// Accepts a handle of any kind, a lock included, and unlike ScHandle::Close sets the last error.
DWORD CloseServiceHandle(ScHandle* handle) { return Done(handle->Close()); }

}  // namespace platform
