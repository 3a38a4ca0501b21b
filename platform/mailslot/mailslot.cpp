// Mailslots. The reading end keeps a thread that moves every datagram from
// the socket into the slot's queue at once, so writers never stall on the
// small kernel queue of a datagram socket and the slot can count its
// messages. A slot's maximum size is published beside the sockets for the
// writers to check.
#include "platform/mailslot/mailslot.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>  // clocks (<chrono> itself has non-CP932 literals)
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/remote.h"
#include "platform/pipe/unc_name.h"
#include "platform/sync/sync.h"

namespace platform {

namespace {

DWORD Done(DWORD rc) {
  SetLastError(rc);
  return rc;
}

// Messages held in the slot's queue before the thread stops taking more
// from the socket (writers then wait, as for a full slot).
constexpr std::size_t kQueueLimit = 64u << 20;
// How long a writer waits for room in a full slot.
constexpr int kWriteWaitSeconds = 5;

std::string SlotFolder() { return MachineRunDir() + "/mailslot"; }
std::string LimitsFolder() { return MachineRunDir() + "/mailslot.limits"; }

std::string LimitsFileFor(const std::string& socket_path) {
  return LimitsFolder() + socket_path.substr(socket_path.rfind('/'));
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return a;
}

bool SlotAlive(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a = AddressOf(path);
  bool alive = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return alive;
}

// The published maximum of a slot, 0 when none is known.
DWORD ReadLimit(const std::string& socket_path) {
  std::ifstream in(LimitsFileFor(socket_path));
  unsigned long v = 0;
  if (!(in >> v)) return 0;
  return static_cast<DWORD>(v);
}

struct Message {
  std::vector<unsigned char> data;
  MailslotSender sender;
};

// A message written for another machine's sender begins with this mark,
// then u16 user length, the user, u16 host length, the host. The reader
// takes it as such only from a writer of the service account.
constexpr unsigned char kForwardMark[8] = {0x7F, 'T', 'V', 'F', 'W', 'D', '1', 0};
constexpr std::size_t kMaxForwardName = 255;

std::vector<unsigned char> ForwardEnvelope(const std::string& user, const std::string& host) {
  std::vector<unsigned char> e(kForwardMark, kForwardMark + sizeof kForwardMark);
  for (const std::string* t : {&user, &host}) {
    std::uint16_t n = static_cast<std::uint16_t>(t->size());
    e.push_back(static_cast<unsigned char>(n & 0xFF));
    e.push_back(static_cast<unsigned char>(n >> 8));
    e.insert(e.end(), t->begin(), t->end());
  }
  return e;
}

bool HasForwardMark(const std::vector<unsigned char>& d) {
  return d.size() >= sizeof kForwardMark && std::memcmp(d.data(), kForwardMark, sizeof kForwardMark) == 0;
}

// Takes the envelope off a message of the service account; false when it
// is damaged (the message is then dropped).
bool TakeEnvelope(Message* m) {
  std::size_t at = sizeof kForwardMark;
  std::string names[2];
  for (std::string& t : names) {
    if (at + 2 > m->data.size()) return false;
    std::size_t n = m->data[at] | (static_cast<std::size_t>(m->data[at + 1]) << 8);
    at += 2;
    if (n > kMaxForwardName || at + n > m->data.size()) return false;
    t.assign(reinterpret_cast<const char*>(m->data.data() + at), n);
    at += n;
  }
  if (names[0].empty() || names[0].find('\0') != std::string::npos || names[1].find('\0') != std::string::npos)
    return false;
  m->sender.user = std::move(names[0]);
  m->sender.host = std::move(names[1]);
  m->data.erase(m->data.begin(), m->data.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace

struct MailslotCore {
  ~MailslotCore() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    std::uint64_t one = 1;
    if (wake_fd.ok() && ::write(wake_fd.get(), &one, sizeof one) < 0) {
    }
    if (drain.joinable()) drain.join();
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
      ::unlink(LimitsFileFor(path).c_str());
    }
    // The socket and the wake-up descriptor close with the core.
  }

  void Drain() {
    for (;;) {
      bool room;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        room = queued < kQueueLimit;
      }
      pollfd p[2] = {{wake_fd.get(), POLLIN, 0}, {fd.get(), static_cast<short>(room ? POLLIN : 0), 0}};
      // Without room the queue is looked at again as readers take messages.
      if (::poll(p, 2, room ? -1 : 50) < 0 && errno != EINTR) continue;
      if ((p[0].revents & POLLIN) != 0) {
        std::uint64_t v;
        while (::read(wake_fd.get(), &v, sizeof v) > 0) {
        }
      }
      if ((p[1].revents & POLLIN) != 0) TakeAll();
    }
  }

  // Moves what the socket holds into the queue, in order. Readers call it
  // too, so that a message whose write has returned is always seen.
  void TakeAll() {
    std::lock_guard<std::mutex> take(take_mu);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (queued >= kQueueLimit) return;
      }
      ssize_t len = ::recv(fd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (len < 0) return;
      Message m;
      m.data.resize(static_cast<std::size_t>(len));
      iovec iov{m.data.data(), m.data.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd.get(), &h, MSG_DONTWAIT);
      if (n < 0) return;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred;
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          m.sender.pid = cred.pid;
          m.sender.uid = cred.uid;
        }
      }
      // A sender named by the service account's writer (hostd); anyone
      // else's message is taken as it stands, mark or not.
      if (IsServiceAccount(m.sender.uid) && HasForwardMark(m.data) && !TakeEnvelope(&m)) continue;
      std::lock_guard<std::mutex> lock(mu);
      // A writer that skipped the published limit gets nothing delivered.
      if (max_size != 0 && m.data.size() > max_size) continue;
      queued += m.data.size();
      queue.push_back(std::move(m));
      has_messages.Set();
    }
  }

  UniqueFd fd;
  UniqueFd wake_fd;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  DWORD max_size = 0;

  std::mutex take_mu;  // one taker at a time keeps the messages in order
  mutable std::mutex mu;
  DWORD read_timeout = 0;
  std::deque<Message> queue;
  std::size_t queued = 0;
  bool stopping = false;
  Event has_messages;  // set while the queue holds a message
  std::thread drain;
};

Mailslot::Mailslot() = default;
Mailslot::~Mailslot() = default;
Mailslot::Mailslot(Mailslot&&) noexcept = default;
Mailslot& Mailslot::operator=(Mailslot&&) noexcept = default;
void Mailslot::Close() { core_.reset(); }

DWORD CreateMailslot(const std::string& name, DWORD max_message_size, DWORD read_timeout, Mailslot* out) {
  if (out == nullptr) return Done(ERROR_INVALID_PARAMETER);
  out->Close();
  std::string host, slot;
  DWORD rc = SplitUncObjectPath(name, "mailslot", true, kMaxMailslotNameLength, &host, &slot);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (!host.empty()) return Done(ERROR_INVALID_NAME);  // slots are made on this machine
  if (!MakeSocketFolder(SlotFolder()) || !MakeSocketFolder(LimitsFolder())) {
    return Done(ERROR_PATH_NOT_FOUND);
  }
  auto core = std::make_shared<MailslotCore>();
  core->max_size = max_message_size;
  core->read_timeout = read_timeout;
  core->has_messages = CreateEvent(true, false);
  if (!core->has_messages) return Done(GetLastError());
  std::string path = UncObjectSocketPath(SlotFolder(), slot);
  core->fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!core->fd.ok()) return Done(Win32FromErrno(errno));
  sockaddr_un a = AddressOf(path);
  for (int attempt = 0;; ++attempt) {
    if (::bind(core->fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) return Done(Win32FromErrno(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Served by a live reader: the name is taken, unless an ordinary user's
    // socket squats on a name that root now serves.
    bool squat = ::geteuid() == 0 && st.st_uid != 0;
    if (S_ISSOCK(st.st_mode) && SlotAlive(path) && !squat) return Done(ERROR_ALREADY_EXISTS);
    if (::unlink(path.c_str()) != 0) return Done(ERROR_ACCESS_DENIED);
  }
  ::chmod(path.c_str(), 0666);  // every local user may write; the reader sees who did
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    core->dev = st.st_dev;
    core->ino = st.st_ino;
  }
  core->path = path;
  int on = 1;
  ::setsockopt(core->fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  {
    std::string limits = LimitsFileFor(path);
    std::string temp = limits + ".new";
    std::FILE* f = std::fopen(temp.c_str(), "we");
    if (f != nullptr) {
      std::fprintf(f, "%u\n", static_cast<unsigned>(max_message_size));
      std::fclose(f);
      ::chmod(temp.c_str(), 0644);
      std::rename(temp.c_str(), limits.c_str());
    }
  }
  core->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wake_fd.ok()) return Done(Win32FromErrno(errno));
  MailslotCore* raw = core.get();
  core->drain = std::thread([raw] { raw->Drain(); });
  out->core_ = std::move(core);
  return Done(ERROR_SUCCESS);
}

DWORD Mailslot::Read(void* buffer, DWORD size, DWORD* read, const Waitable* stop, MailslotSender* sender) {
  DWORD dummy = 0;
  if (read == nullptr) read = &dummy;
  *read = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (buffer == nullptr && size != 0) return Done(ERROR_INVALID_PARAMETER);
  DWORD timeout;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    timeout = core_->read_timeout;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    core_->TakeAll();
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (!core_->queue.empty()) {
        Message& m = core_->queue.front();
        if (m.data.size() > size) return Done(ERROR_INSUFFICIENT_BUFFER);
        if (!m.data.empty()) std::memcpy(buffer, m.data.data(), m.data.size());
        *read = static_cast<DWORD>(m.data.size());
        if (sender != nullptr) *sender = m.sender;
        bool was_full = core_->queued >= kQueueLimit;
        core_->queued -= m.data.size();
        core_->queue.pop_front();
        if (core_->queue.empty()) core_->has_messages.Reset();
        if (was_full) {
          std::uint64_t one = 1;
          if (::write(core_->wake_fd.get(), &one, sizeof one) < 0) {
          }
        }
        return Done(ERROR_SUCCESS);
      }
    }
    DWORD wait = timeout;
    if (timeout != MAILSLOT_WAIT_FOREVER) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return Done(ERROR_SEM_TIMEOUT);
      wait = static_cast<DWORD>(left);
    }
    DWORD got = stop != nullptr ? WaitForMultipleObjects({&core_->has_messages, stop}, false, wait)
                                : WaitForSingleObject(core_->has_messages, wait);
    if (got == WAIT_OBJECT_0 + 1) return Done(ERROR_OPERATION_ABORTED);
    if (got == WAIT_TIMEOUT) return Done(ERROR_SEM_TIMEOUT);
    if (got == WAIT_FAILED) return Done(GetLastError());
  }
}

DWORD Mailslot::GetInfo(DWORD* max_message_size, DWORD* next_size, DWORD* message_count, DWORD* read_timeout) const {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  core_->TakeAll();
  std::lock_guard<std::mutex> lock(core_->mu);
  if (max_message_size != nullptr) *max_message_size = core_->max_size;
  if (next_size != nullptr) {
    *next_size = core_->queue.empty() ? MAILSLOT_NO_MESSAGE : static_cast<DWORD>(core_->queue.front().data.size());
  }
  if (message_count != nullptr) *message_count = static_cast<DWORD>(core_->queue.size());
  if (read_timeout != nullptr) *read_timeout = core_->read_timeout;
  return Done(ERROR_SUCCESS);
}

DWORD Mailslot::SetReadTimeout(DWORD read_timeout) {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->read_timeout = read_timeout;
  return Done(ERROR_SUCCESS);
}

// --- writers ---

DWORD OpenMailslot(const std::string& name, MailslotWriter* out) {
  if (out == nullptr) return Done(ERROR_INVALID_PARAMETER);
  out->Close();
  std::string host, slot;
  DWORD rc = SplitUncObjectPath(name, "mailslot", true, kMaxMailslotNameLength, &host, &slot);
  if (rc != ERROR_SUCCESS) return Done(rc);
  std::string path = UncObjectSocketPath(SlotFolder(), slot);
  if (host.empty()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return Done(ERROR_FILE_NOT_FOUND);
    }
  } else if (host != "*" && !GetRemoteTransport()) {
    return Done(ERROR_BAD_NETPATH);
  }
  out->host_ = host;
  out->name_ = slot;
  out->path_ = path;
  return Done(ERROR_SUCCESS);
}

namespace {
// One datagram to a local slot; the published limit applies to the
// message itself (payload_size), not to an envelope before it.
DWORD WriteLocal(const std::string& path, const void* data, DWORD size, DWORD payload_size) {
  DWORD limit = ReadLimit(path);
  if (limit != 0 && payload_size > limit) return ERROR_INVALID_PARAMETER;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno);
  timeval tv{kWriteWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int want = static_cast<int>(size) + 4096;
  if (size > 65536 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
  sockaddr_un a = AddressOf(path);
  ssize_t n;
  do {
    n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n >= 0) return ERROR_SUCCESS;
  switch (err) {
    case ENOENT:
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;  // the reader is gone
    case EAGAIN: return ERROR_SEM_TIMEOUT;           // the slot stayed full
    case EMSGSIZE:
    case ENOBUFS: return ERROR_INVALID_PARAMETER;
    default: return Win32FromErrno(err);
  }
}
}  // namespace

DWORD MailslotWriter::Write(const void* data, DWORD size, DWORD* written) {
  DWORD dummy = 0;
  if (written == nullptr) written = &dummy;
  *written = 0;
  if (name_.empty()) return Done(ERROR_INVALID_HANDLE);
  if (data == nullptr && size != 0) return Done(ERROR_INVALID_PARAMETER);
  DWORD rc;
  if (host_.empty()) {
    rc = WriteLocal(path_, data, size, size);
  } else if (host_ == "*") {
    // A broadcast is a datagram: it counts as sent whoever listens.
    WriteLocal(path_, data, size, size);
    if (auto transport = GetRemoteTransport()) transport->WriteMailslot("*", name_, data, size);
    rc = ERROR_SUCCESS;
  } else {
    auto transport = GetRemoteTransport();
    rc = transport ? transport->WriteMailslot(host_, name_, data, size) : ERROR_BAD_NETPATH;
  }
  if (rc == ERROR_SUCCESS) *written = size;
  return Done(rc);
}

DWORD MailslotWriter::WriteFor(const void* data, DWORD size, const std::string& user, const std::string& host,
                               DWORD* written) {
  DWORD dummy = 0;
  if (written == nullptr) written = &dummy;
  *written = 0;
  if (name_.empty()) return Done(ERROR_INVALID_HANDLE);
  if (!host_.empty() || (data == nullptr && size != 0) || user.empty() || user.size() > kMaxForwardName ||
      host.size() > kMaxForwardName || user.find('\0') != std::string::npos || host.find('\0') != std::string::npos)
    return Done(ERROR_INVALID_PARAMETER);
  std::vector<unsigned char> d = ForwardEnvelope(user, host);
  const std::size_t head = d.size();
  d.resize(head + size);
  if (size != 0) std::memcpy(d.data() + head, data, size);
  DWORD rc = WriteLocal(path_, d.data(), static_cast<DWORD>(d.size()), size);
  if (rc == ERROR_SUCCESS) *written = size;
  return Done(rc);
}

}  // namespace platform
