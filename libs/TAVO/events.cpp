// Sending events to the relay of a server (TCP with the credential frame,
// then the relay's pipe) and waiting for events delivered on this machine.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/event_message.h"
#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/hostlink/transport.h"
#include "platform/mailslot/mailslot.h"
#include "platform/path/path.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/remote.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

using namespace tavo;
using common::TV_EVENT_MESSAGE;

namespace {

constexpr DWORD kAuthTimeoutMs = 10000;

void EventTrace(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void EventTrace(DWORD level, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  TavoWriteEventTrace(level, text);
}

// Copies a caller's text of at most max characters into a field.
void CopyText(char* field, const char* text, std::size_t max) {
  std::size_t n = strnlen(text, max);
  std::memcpy(field, text, n);
}

bool IdChar(unsigned char c) {
  return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool ValidId(const char* id, bool allow_star) {
  std::size_t n = strnlen(id, 5);
  if (n >= 5) return false;
  if (allow_star && n == 1 && id[0] == '*') return true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IdChar(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// The TCP port of the relay: [EventInfo] Port of TAVO.INI, then of
// TVOPSVC.INI, else the services database, else 7001.
WORD RelayPort() {
  DWORD port = IniInt(SuiteIniPath(), "EventInfo", "Port", 0);
  if (port == 0 && !OpsvcIniPath().empty()) port = IniInt(OpsvcIniPath(), "EventInfo", "Port", 0);
  if (port > 0 && port < 65536) return static_cast<WORD>(port);
  return platform::ServicePort(platform::kEvRelayService, platform::kEvRelayFallbackPort);
}

DWORD LimitMs(DWORD seconds) {
  if (seconds == 0 || seconds >= 2147483u) return platform::kInfinite;
  return seconds * 1000u;
}

// Stamps a buffer once: every retry of one call carries the same time and
// sequence number.
void Stamp(char* buf, std::size_t size, bool stamping, const EventSettings& s, bool pipe) {
  if (!stamping) return;
  std::size_t at;
  if (size >= common::kEventFullStampedSize) {
    at = 1200;
  } else if (size >= common::kEventBasicStampedSize && size < common::kEventFullSize) {
    at = common::kEventShortTimeOffset;
  } else {
    return;
  }
  if (common::LoadLe16(buf + at) != 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  ::localtime_r(&ts.tv_sec, &lt);
  common::EventTime t{static_cast<WORD>(lt.tm_year + 1900), static_cast<WORD>(lt.tm_mon + 1),
                      static_cast<WORD>(lt.tm_wday),        static_cast<WORD>(lt.tm_mday),
                      static_cast<WORD>(lt.tm_hour),        static_cast<WORD>(lt.tm_min),
                      static_cast<WORD>(lt.tm_sec),         static_cast<WORD>(ts.tv_nsec / 1000000)};
  std::memcpy(buf + at, &t, sizeof t);
  DWORD seq = pipe ? GetSeqCount(s.api_retry, s.api_interval_ms) : GetSeqCount(s.error_retry, s.error_interval_ms);
  common::StoreLe32(buf + at + 16, seq);
}

// Pipes and mailslots of other machines go through their hostd; a host
// program that set its own transport keeps it.
void EnsureRemoteTransport() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!platform::GetRemoteTransport()) hostd::InstallRemoteTransports();
  });
}

DWORD CheckAnswer(const char* a) {
  if (a[3] != '\0') return common::kEventErrorTransfer;
  if (platform::EqualsNoCase(std::string_view(a, 3), "ACK")) return 0;
  if (platform::EqualsNoCase(std::string_view(a, 3), "NAC")) return common::kEventErrorRefused;
  return common::kEventErrorTransfer;
}

// *sent is set once the whole record went out: from then on the relay may
// have it, whatever the answer.
DWORD SendToServerViaSock(char* buf, std::size_t size, bool stamping, const EventSettings& s, bool* sent) {
  if (buf == nullptr || size == 0) return common::kEventErrorTransfer;
  std::string server(buf, strnlen(buf, 16));
  std::uint32_t addr = 0;
  DWORD e = platform::ResolveIPv4(server, &addr);
  if (e != 0) return e;
  platform::ConnectOptions options;
  options.rule = platform::RetryRule::kClientLibrary;
  options.retry = platform::RetrySettings{0, 0, 0, 0};
  options.timeout_ms = 30000;
  options.local_first = true;
  platform::Socket sock;
  e = platform::ConnectTcp(addr, RelayPort(), options, &sock);
  if (e != 0) return e;
  platform::AuthResult auth = platform::AuthConnect(sock.fd(), platform::kEvRelayService, kAuthTimeoutMs);
  if (!auth.ok()) {
    EventTrace(1, "TavoSendEvent: credential refused by %s: %s", server.c_str(), auth.detail.c_str());
    return platform::WSAECONNREFUSED;
  }
  Stamp(buf, size, stamping, s, false);
  const DWORD limit = LimitMs(s.recv_time_limit);
  if ((e = platform::SendAll(sock.fd(), buf, size, 30000)) != 0) return e;
  *sent = true;
  char answer[4] = {};
  e = platform::RecvAll(sock.fd(), answer, 4, limit);
  if (e == platform::WSAEDISCON) return common::kEventErrorTransfer;
  if (e != 0) return e;
  DWORD result = CheckAnswer(answer);
  if (result == common::kEventErrorTransfer) return result;
  // Closing handshake: the relay closes first.
  DWORD h = sock.ShutdownSend();
  if (h == 0) {
    char more[4];
    std::size_t n = 0;
    h = platform::RecvSome(sock.fd(), more, sizeof more, limit, &n);
  }
  sock.ShutdownBoth();
  DWORD c = sock.Close();
  if (result == common::kEventErrorRefused) return c != 0 ? c : result;
  if (h != 0) return h;
  return c != 0 ? c : 0;
}

DWORD SendToServerViaPipe(char* buf, std::size_t size, bool stamping, const EventSettings& s) {
  if (buf == nullptr || size == 0) return common::kEventErrorTransfer;
  std::string server(buf, strnlen(buf, 16));
  platform::NamedPipe pipe;
  std::string name = "\\\\" + server + "\\pipe\\" + common::kPipeEventServer;
  EnsureRemoteTransport();
  if (DWORD e = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                        platform::PIPE_FILE_FLAG_OVERLAPPED, &pipe);
      e != 0) {
    EventTrace(1, "TavoSendEvent: %s not opened (%u)", name.c_str(), e);
    return common::kEventErrorTransfer;
  }
  platform::Event io = platform::CreateEvent(true, false);
  if (!io) return common::kEventErrorTransfer;
  Stamp(buf, size, stamping, s, true);
  platform::PipeOverlapped ov;
  ov.event = &io;
  DWORD n = 0;
  DWORD e = pipe.WriteOverlapped(buf, static_cast<DWORD>(size), &n, &ov);
  if (e == platform::ERROR_IO_PENDING) e = pipe.WaitOverlapped(&ov, &n, platform::INFINITE, nullptr);
  if (e != 0) return common::kEventErrorTransfer;
  char answer[4] = {};
  platform::PipeOverlapped rv;
  rv.event = &io;
  e = pipe.ReadOverlapped(answer, 4, &n, &rv);
  if (e == platform::ERROR_IO_PENDING) {
    e = pipe.WaitOverlapped(&rv, &n, LimitMs(s.recv_time_limit), nullptr);
    if (e == 121) pipe.CancelIo();
  }
  if (e != 0 || n != 4) return common::kEventErrorTransfer;
  DWORD result = CheckAnswer(answer);
  pipe.Close();
  return result;
}

bool TransientSocketError(DWORD e) {
  switch (e) {
    case 10004:
    case 10024:
    case 10035:
    case 10050:
    case 10051:
    case 10054:
    case 10055:
    case 10060:
    case 10061: return true;
    default: return false;
  }
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

DWORD SendEvent(const char* server, const char* machine, const char* id, const char* message, const void* param,
                bool full) {
  EventTrace(0, "TavoSendEvent%s start", full ? "Ex" : "");
  char own_server[64] = {};
  TAVO_LONG job = 0;
  DWORD ctx = TavoCurrentJobNo(own_server, &job);
  if (ctx == 0x60000003 || own_server[0] == '\0') {
    EventTrace(1, "TavoSendEvent: no server name");
    return common::kEventErrorNoServer;
  }
  const bool is_job = ctx == 0;
  TV_EVENT_MESSAGE m{};
  auto bad = [](const char* what) {
    EventTrace(1, "TavoSendEvent: %s", what);
    return common::kEventErrorArgument;
  };
  // A name that cannot be read is refused; only a null or empty one takes
  // the default.
  if (server != nullptr && !MemoryAccessible(server, 1, false)) return bad("server not readable");
  if (machine != nullptr && !MemoryAccessible(machine, 1, false)) return bad("machine not readable");
  if (server == nullptr || server[0] == '\0') {
    CopyText(m.caToTavoServer, own_server, 15);
  } else {
    if (!MemoryAccessible(server, 16, false)) return bad("server not readable");
    CopyText(m.caToTavoServer, server, 15);
  }
  if (machine == nullptr || machine[0] == '\0') {
    std::memcpy(m.caToWorkMachine, common::kEventEveryMachine, 15);
  } else {
    if (!MemoryAccessible(machine, 16, false)) return bad("machine not readable");
    CopyText(m.caToWorkMachine, machine, 15);
  }
  if (id == nullptr || !MemoryAccessible(id, 5, false)) return bad("event id not readable");
  if (!ValidId(id, false)) return bad("event id refused");
  std::memcpy(m.caEventID, "    ", 4);
  std::memcpy(m.caEventID, id, strnlen(id, 4));
  std::memset(m.caMessage, ' ', 64);
  if (message != nullptr) {
    if (!MemoryAccessible(message, 65, false)) return bad("message not readable");
    std::memcpy(m.caMessage, message, strnlen(message, 64));
  }
  CopyText(m.caFromTavoServer, own_server, 15);
  CopyText(m.caFromWorkMachine, platform::ComputerName().c_str(), 15);
  std::string user;
  if (is_job) {
    std::string claimed;
    if (GetEnv(common::kEnvUserName, &claimed, 127) && !claimed.empty()) user = PermittedUserName(claimed);
  } else {
    user = RealUserName();
  }
  if (user.size() <= 39) CopyText(m.caFromUserName, user.c_str(), 39);
  if (full && param != nullptr) {
    if (!MemoryAccessible(param, common::kEventParamLen, false)) return bad("parameters not readable");
    std::memcpy(m.caParam, param, common::kEventParamLen);
  }

  EventSettings s = ReadEventSettings();
  const bool stamping = Settings().stamping;
  std::size_t size = full ? (stamping ? common::kEventFullStampedSize : common::kEventFullSize)
                          : (stamping ? common::kEventBasicStampedSize : common::kEventBasicSize);
  char buf[common::kEventMessageSize] = {};
  std::memcpy(buf, &m, stamping ? (full ? common::kEventFullSize : common::kEventBasicSize) : size);

  DWORD r = common::kEventErrorTransfer;
  bool tcp_nac = false;
  // A stamped record that went out whole and got no answer may have been
  // delivered (the relay died before it answered). Its copies carry the
  // same stamp, so the relay delivers one of them once and acknowledges
  // the rest: the copies go on, past the error retries, for as long as an
  // answer may take, so that a relay that restarts meanwhile still answers
  // and the caller is not told that a delivered event was not.
  bool unanswered = false;
  timespec unanswered_since{};
  auto answer_may_come = [&] {
    if (!stamping || !unanswered) return false;
    const DWORD limit = LimitMs(s.recv_time_limit) == platform::kInfinite ? 30000u : LimitMs(s.recv_time_limit);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent =
        (now.tv_sec - unanswered_since.tv_sec) * 1000ll + (now.tv_nsec - unanswered_since.tv_nsec) / 1000000;
    return spent < static_cast<long long>(limit);
  };
  {
    DWORD errors = 0, uses = 0;
    for (;;) {
      bool sent = false;
      r = SendToServerViaSock(buf, size, stamping, s, &sent);
      if (r == 0) {
        EventTrace(0, "TavoSendEvent: %.4s sent by TCP", m.caEventID);
        return 0;
      }
      if (r == common::kEventErrorRefused) {
        unanswered = false;  // an answer: this copy was not taken
      } else if (sent && !unanswered) {
        unanswered = true;
        ::clock_gettime(CLOCK_MONOTONIC, &unanswered_since);
      }
      if (r == common::kEventErrorRefused && !stamping) {
        tcp_nac = true;
        break;
      }
      if (TransientSocketError(r) || r == common::kEventErrorRefused || answer_may_come()) {
        const bool counted_out = ++errors > s.error_retry;
        if (counted_out && !answer_may_come()) break;
        Sleep(counted_out && s.error_interval_ms < 100 ? 100 : s.error_interval_ms);
      } else if (r == 10048) {
        if (++uses > s.use_retry) break;
        Sleep(s.use_interval_ms);
      } else {
        break;
      }
    }
    EventTrace(1, "TavoSendEvent: TCP failed (%u)", r);
  }
  if (s.pipe != 0 && !tcp_nac) {
    DWORD tries = 0;
    for (;;) {
      r = SendToServerViaPipe(buf, size, stamping, s);
      if (r == 0) {
        EventTrace(0, "TavoSendEvent: %.4s sent by pipe", m.caEventID);
        return 0;
      }
      if (r == common::kEventErrorRefused && !stamping) break;
      if (++tries > s.api_retry) break;
      Sleep(s.api_interval_ms);
    }
    EventTrace(1, "TavoSendEvent: pipe failed (%u)", r);
  }
  if (unanswered) {
    EventTrace(1, "TavoSendEvent: %.4s went out but no answer came: it may have been delivered", m.caEventID);
  }
  return common::kEventErrorTransfer;
}

// ---- Receiving -----------------------------------------------------------------

// Names in the global namespace on platforms that separate logons (the
// prefix is ignored here, where every process shares one namespace).
std::string GlobalName(const std::string& name) { return TavoEventNamespaceSeparated() ? "Global\\" + name : name; }

// The delivery area, mapped read-only. The relay alone writes it; a file
// that anyone else could have written is not read. The view holds the
// waiters' lock on the file (event_message.h), so that a relay that stops
// leaves the file to us and the next relay writes into the same file.
struct AreaView {
  // code: the identifier waited for, as the area's locks name it.
  explicit AreaView(std::uint32_t code) : id_code(code) {}
  platform::FileMapping mapping;
  platform::MappedView view;
  // The area's file.
  platform::UniqueFd area_file;
  ino_t inode = 0;
  // The user's own reader file, when he has one; declared after the area's
  // file, so that it is closed first.
  platform::UniqueFd reader_file;
  // The view and the mapping go first; then the reader file, then the
  // area's file (the members, in reverse order).
  ~AreaView() {
    view.Unmap();
    mapping.Close();
  }
  int fd() const { return area_file.get(); }
  // Where the read byte and presence are held: the user's own reader file,
  // else the area's file.
  int locks() const { return reader_file.ok() ? reader_file.get() : area_file.get(); }
  // This user's reader file (event_message.h), or none when the name is
  // not his own file.
  static platform::UniqueFd OpenReaderFile() {
    const std::string path =
        platform::JoinPath(platform::JoinPath(platform::MachineRunDir(), "evrelay", common::kEventReadersFolder),
                           std::to_string(::geteuid()));
    platform::UniqueFd r(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!r.ok()) return {};
    struct stat st {};
    if (::fstat(r.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 077) != 0) {
      return {};
    }
    return r;
  }
  static std::string Path() { return platform::JoinPath(platform::MachineRunDir(), "evrelay", common::kMapEvent); }
  // False when there is no area or no relay holds it.
  bool Open() {
    area_file = platform::UniqueFd(::open(Path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!area_file.ok()) return false;
    struct stat st {};
    if (::fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & 022) != 0 || st.st_size < static_cast<off_t>(common::kEventAreaSize)) {
      return false;
    }
    inode = st.st_ino;
    // Our lock first, then the relay's: a relay that stops in between
    // either sees us and keeps the file, or we see it gone.
    if (!common::SetEventAreaLock(fd(), F_RDLCK, common::kEventAreaWaiterLock)) return false;
    if (!RelayRuns()) return false;
    mapping = platform::CreateFileMapping(fd(), platform::PAGE_READONLY, 0);
    if (!mapping) return false;
    view = platform::MapViewOfFile(mapping, platform::FILE_MAP_READ, 0, 0);
    if (!view) return false;
    reader_file = OpenReaderFile();
    return true;
  }
  bool RelayRuns() const { return common::EventAreaLockHeld(fd(), F_RDLCK, common::kEventAreaRelayLock); }
  // Between two calls the view keeps its read byte but not the waiters'
  // lock: a relay that stops meanwhile removes its area as it would with
  // no waiter, and the next call then finds no relay as a new one would.
  void Park() { common::SetEventAreaLock(fd(), F_UNLCK, common::kEventAreaWaiterLock); }
  // False when the view is no longer the area of a relay: the area is gone
  // or replaced and no relay holds it.
  bool Resume() {
    if (!common::SetEventAreaLock(fd(), F_RDLCK, common::kEventAreaWaiterLock)) return false;
    if (RelayRuns()) return true;
    struct stat st {};
    return ::stat(Path().c_str(), &st) == 0 && st.st_ino == inode;
  }
  // True when the area's name now leads to another file (a relay that
  // could not take ours up made a new one).
  bool Replaced() const {
    struct stat st {};
    return ::stat(Path().c_str(), &st) == 0 && st.st_ino != inode;
  }
  const volatile std::uint32_t* Sequence() const {
    return static_cast<const std::uint32_t*>(view.data()) + common::kEventAreaSequenceOffset / 4;
  }
  std::uint32_t Load() const { return common::EventAreaSequence(view.data()).load(std::memory_order_acquire); }
  // The read byte of the write after sequence s (event_message.h): held,
  // the relay writes over that write only once this waiter has read it.
  bool HoldReadSlot(std::uint32_t s) {
    const long at = common::EventAreaReadSlot(id_code, s);
    if (held >= 0 && held != at) common::SetEventAreaLock(locks(), F_UNLCK, held);
    held = -1;
    if (!common::WaitEventAreaLock(locks(), F_RDLCK, at)) return false;
    held = at;
    return true;
  }
  // Tells the relay that we wait, once the read byte is held. A read lock:
  // other waiters of the identifier, whoever they are, hold it too.
  bool ShowPresence() {
    present = common::WaitEventAreaLock(locks(), F_RDLCK, common::EventAreaPresence(id_code));
    return present;
  }
  // Moves the read byte from the last sequence to s: the new one first, so
  // that no write slips past in between.
  void MoveReadSlot(std::uint32_t s) {
    const long at = common::EventAreaReadSlot(id_code, s);
    if (at == held) return;
    const long old = held;
    if (common::WaitEventAreaLock(locks(), F_RDLCK, at)) {
      held = at;
    } else {
      held = -1;
    }
    if (old >= 0) common::SetEventAreaLock(locks(), F_UNLCK, old);
  }
  // The sequence to wait from, with its read byte held: a stable one that
  // no write passed while the byte was taken. A write its relay never ended
  // counts as the sequence before it, which the next relay takes it back to.
  std::uint32_t SettleStart() {
    for (;;) {
      std::uint32_t s = Load();
      if ((s & 1u) != 0) {
        if (RelayRuns()) {
          ::sched_yield();  // a write under way ends at once
          continue;
        }
        s -= 1u;
      }
      HoldReadSlot(s);
      const std::uint32_t now = Load();
      if (now == s || (now == (s | 1u) && !RelayRuns())) return s;
    }
  }
  std::uint32_t id_code = 0;
  long held = -1;
  bool present = false;
};

// A waiter's place between two calls. A program that waits in a loop (a
// job step, the event manager's receive box) is between two calls for a
// moment, with no presence and no read byte held: an event the relay writes
// then, counted for the waiter it saw a moment before, would reach nobody.
// A call leaves its place (the area view with its read byte, the presence
// and the sequence it has taken up to) to the next call of this process for
// the same identifier on the same area, which goes on from there; a place
// no call takes up again within kKeepPlaceMs is given back, so that the
// relay neither waits for it nor counts it as a waiter after that.
constexpr auto kKeepPlaceMs = std::chrono::milliseconds(1000);

struct Place {
  std::string key;  // area file and identifier
  std::unique_ptr<AreaView> area;
  platform::Event presence;
  std::uint32_t seen = 0;
  std::chrono::steady_clock::time_point until{};
  std::thread::id owner;  // the thread whose call left it
};

class Places {
 public:
  // Made once and never destroyed: the giver-back may outlive every static.
  static Places& Get() {
    static Places* places = new Places();
    return *places;
  }

  // The place this thread left, else any of the key: several threads that
  // wait for one identifier each go on from where they were (another's
  // place may be behind or ahead of theirs).
  bool Take(const std::string& key, Place* out) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = places_.end();
    for (auto it = places_.begin(); it != places_.end(); ++it) {
      if (it->key != key) continue;
      if (found == places_.end()) found = it;
      if (it->owner == std::this_thread::get_id()) {
        found = it;
        break;
      }
    }
    if (found == places_.end()) return false;
    *out = std::move(*found);
    places_.erase(found);
    return true;
  }

  // Never fails: a place that cannot be kept is given back at once.
  void Leave(Place place) noexcept {
    place.area->Park();
    std::lock_guard<std::mutex> hold(lock_);
    if (exiting_) return;
    try {
      // Set under the lock, so that the list stays in the order of its ends.
      place.until = std::chrono::steady_clock::now() + kKeepPlaceMs;
      place.owner = std::this_thread::get_id();
      places_.push_back(std::move(place));
      if (giving_back_) return;
      KeepLibraryLoaded();
      std::thread([this] { GiveBack(); }).detach();
      giving_back_ = true;
    } catch (...) {
      if (!giving_back_) places_.clear();  // no thread to give them back
    }
  }

 private:
  Places() {
    // A child of a fork has no giver-back, and its views share their
    // descriptions (and so the read bytes) with the parent's: it lets the
    // places go, which leaves the parent's locks as they are.
    ::pthread_atfork([] { Get().lock_.lock(); }, [] { Get().lock_.unlock(); },
                     [] {
                       Places& p = Get();
                       p.lock_.unlock();
                       p.places_.clear();
                       p.giving_back_ = false;
                     });
  }

  // The giver-back's code must stay mapped while it runs, also when the
  // program unloads the module that brought this library in.
  // Once the process exits, what the places hold goes with it: the
  // giver-back touches nothing more (the objects it would close may be
  // gone by then).
  void KeepLibraryLoaded() {
    if (prepared_) return;
    prepared_ = true;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&TavoReceiveEvent), &info) != 0 && info.dli_fname != nullptr) {
      (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    std::atexit([] {
      Places& p = Get();
      std::lock_guard<std::mutex> hold(p.lock_);
      p.exiting_ = true;
    });
  }

  // Closes what a place holds under the lock, so that an exit waits for a
  // close under way.
  void GiveBack() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!places_.empty() && !exiting_) {
      const auto first = places_.front().until;
      if (std::chrono::steady_clock::now() < first) {
        wake_.wait_until(hold, first);
        continue;
      }
      places_.pop_front();
    }
    giving_back_ = false;
  }

  std::mutex lock_;
  std::condition_variable wake_;  // only its time-outs: nothing notifies it
  std::list<Place> places_;
  bool giving_back_ = false;
  bool prepared_ = false;
  bool exiting_ = false;
};

DWORD SendNotice(const std::string& server, const common::TvEventWaitNotice& notice) {
  DWORD route = 1;
  {
    platform::RegKey key;
    if (key.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO") != 0 ||
        key.GetDword("RouteOfJobInfoSend", &route) != 0) {
      route = 1;
    }
  }
  const bool local = server.empty() || platform::EqualsNoCase(server, platform::ComputerName());
  const std::string host = local ? "." : server;
  if (!local) EnsureRemoteTransport();
  std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  if (route != 2) {
    std::string name = "\\\\" + host + "\\pipe\\" + common::kPipeJobStatus;
    bool opened = false;
    for (int i = 0; i < 10; ++i) {
      platform::NamedPipe pipe;
      if (platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe) == 0) {
        opened = true;
        (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
        DWORD w = 0;
        if (pipe.Write(&notice, sizeof notice, &w) == 0) {
          (void)pipe.Flush();
          return 0;
        }
        DebugLog("event-wait notice not written to %s", name.c_str());
        break;
      }
      Sleep(static_cast<DWORD>(gen() % 500));
    }
    if (!opened) DebugLog("event-wait notice: %s not opened in 10 tries", name.c_str());
    if (route == 1) return common::kEventErrorTransfer;
  }
  std::string slot = "\\\\" + host + "\\mailslot\\" + common::kMailslotJobStatus;
  for (int pass = 0; pass < 10; ++pass) {
    platform::MailslotWriter w;
    bool opened = false;
    for (int i = 0; i < 10 && !opened; ++i) {
      opened = platform::OpenMailslot(slot, &w) == 0;
      if (!opened) Sleep(500);
    }
    if (!opened) continue;
    for (int i = 0; i < 10; ++i) {
      DWORD n = 0;
      if (w.Write(&notice, sizeof notice, &n) == 0) return 0;
      Sleep(500);
    }
  }
  DebugLog("event-wait notice not sent");
  return common::kEventErrorTransfer;
}

DWORD TavoNotifyEventWait(const std::string& server, DWORD job, DWORD state, const char* id) {
  common::TvEventWaitNotice n{};
  common::StoreLe32(n.dwKind,
                    state == common::kEventWaitStateWaiting ? common::TAVO_MAILID_EVENT : common::TAVO_MAILID_RECEIVE);
  common::StoreLe32(n.dwJobNo, job);
  common::StoreLe32(n.dwState, state);
  std::memcpy(n.szEventId, id, strnlen(id, 7));
  if (SendNotice(server, n) == 0) return 0;
  return SendNotice("", n) == 0 ? 0 : common::kEventErrorTransfer;
}

void CopyOut(char* out, const char* field, std::size_t width) {
  if (out == nullptr) return;
  std::memcpy(out, field, width);
  out[width - 1] = '\0';
}

DWORD ReceiveEvent(const char* id, char* from_server, char* from_machine, char* from_user, char* message,
                   char* received_id, TAVO_LONG timeout) {
  EventTrace(0, "TavoReceiveEvent start");
  // The identifier is read for its five bytes, as the sender reads it.
  if (id == nullptr || !MemoryAccessible(id, 5, false)) return common::kEventErrorArgument;
  struct Out {
    char* p;
    std::size_t n;
  } outs[] = {{from_server, 16}, {from_machine, 16}, {from_user, 41}, {message, 65}, {received_id, 5}};
  for (const Out& o : outs) {
    if (o.p != nullptr && !MemoryAccessible(o.p, o.n, true)) return common::kEventErrorArgument;
  }
  char server[64] = {};
  TAVO_LONG job = 0;
  const bool is_job = TavoCurrentJobNo(server, &job) == 0 && server[0] != '\0';
  if (is_job) TavoNotifyEventWait(server, static_cast<DWORD>(job), common::kEventWaitStateWaiting, id);

  std::string want;
  bool valid = true;
  if (std::strcmp(id, "*") == 0) {
    want = "*";
  } else if (ValidId(id, false)) {
    want = std::string(id, strnlen(id, 4));
    want.resize(4, ' ');
  } else {
    valid = false;
  }
  const std::uint32_t code = common::EventAreaIdCode(want.c_str());
  Place place;
  if (valid && Places::Get().Take(AreaView::Path() + '\n' + want, &place)) {
    if (place.area->Resume()) {
      EventTrace(0, "TavoReceiveEvent: going on from the last wait for %s", want.c_str());
    } else {
      // Its relay is gone. A new relay's area is taken up from its start,
      // as a waiter in a call does (below); with none the call is a new one.
      auto fresh = std::make_unique<AreaView>(code);
      if (place.area->Replaced() && fresh->Open()) {
        place.area = std::move(fresh);
        place.seen = 0;
        place.area->HoldReadSlot(0);
        place.area->ShowPresence();
        EventTrace(0, "TavoReceiveEvent: the relay's new area is waited on");
      } else {
        place = Place{};
      }
    }
  }
  if (!place.area) {
    place.area = std::make_unique<AreaView>(code);
    if (!place.area->Open()) {
      EventTrace(1, "TavoReceiveEvent: the relay's delivery area is not there");
      return common::kEventErrorTransfer;
    }
    if (!valid) return common::kEventErrorArgument;
    place.key = AreaView::Path() + '\n' + want;
    // The wait is on the area's sequence word, which only the relay writes.
    // The word is read, and its read byte held, before the presence is
    // there: the relay counts an event as delivered once it sees the
    // presence, so every write from then on must wake us, and the relay
    // writes over none of them before we have read it (within its bound).
    place.seen = place.area->SettleStart();
    if (!place.area->ShowPresence()) {
      EventTrace(1, "TavoReceiveEvent: presence not shown (%d)", errno);
      return common::kEventErrorTransfer;
    }
    // The waiter event that says so by name as well; waiters of one
    // identifier share it, whoever made it first. A name someone else
    // holds shut does not stop the wait: the relay goes by the presence
    // above.
    const platform::SyncSecurity shared{0666};
    place.presence =
        platform::CreateEvent(true, false, GlobalName(std::string(common::kEventWaiterPrefix) + want), &shared);
    if (!place.presence) {
      EventTrace(0, "TavoReceiveEvent: waiter event not made (%u), waiting on", platform::GetLastError());
    }
  }
  std::unique_ptr<AreaView>& area = place.area;
  std::uint32_t& seen = place.seen;
  EventTrace(0, "TavoReceiveEvent: waiting for %s (%d s)", want.c_str(), static_cast<int>(timeout));
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    DWORD wait = platform::INFINITE;
    if (timeout >= 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long spent = (now.tv_sec - start.tv_sec) * 1000ll + (now.tv_nsec - start.tv_nsec) / 1000000;
      long long left = static_cast<long long>(timeout) * 1000 - spent;
      wait = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    // Slices of a second, shorter while no relay holds our file: a relay
    // that restarts on a new file is followed, well before the relay
    // writes into it (it gives the waiters of the old file that long).
    const DWORD most = area->RelayRuns() ? 1000 : 50;
    const DWORD slice = wait > most ? most : wait;
    DWORD w = platform::WaitOnAddress(area->Sequence(), seen, slice);
    if (w != platform::WAIT_TIMEOUT && (area->Load() & 1u) != 0 && !area->RelayRuns()) {
      // A write its relay did not end: the next relay takes it back, or
      // makes a new area. Meanwhile this is a wait that came to nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      w = platform::WAIT_TIMEOUT;
    }
    if (w == platform::WAIT_TIMEOUT) {
      // Also at the end of the wait: what the new area holds was counted
      // as delivered to us.
      bool moved = false;
      if (area->Replaced()) {
        auto fresh = std::make_unique<AreaView>(code);
        if (fresh->Open()) {
          // A new area starts at 0, and our presence was there all along:
          // a write into it before we got here was counted as delivered to
          // us, so it is read, not taken for the starting point.
          area = std::move(fresh);
          seen = 0;
          area->HoldReadSlot(0);
          area->ShowPresence();
          moved = true;
          EventTrace(0, "TavoReceiveEvent: the relay's new area is waited on");
        }
      }
      if (slice == wait && !moved) {
        EventTrace(0, "TavoReceiveEvent: time-out");
        Places::Get().Leave(std::move(place));
        return common::kEventErrorTimeout;
      }
      continue;
    }
    const std::uint32_t now = common::EventAreaSequence(area->view.data()).load(std::memory_order_acquire);
    if (now == seen) continue;  // woken without a write
    if ((now & 1u) != 0) {
      ::sched_yield();  // the relay is writing; its write ends at once
      continue;
    }
    TV_EVENT_MESSAGE m{};
    std::uint32_t read_at = now;
    if (!common::EventAreaRead(area->view.data(), &m, 1000, &read_at)) continue;
    // Every write wakes every waiter: only an event of the awaited
    // identifier ends the wait; for another one, the wait goes on from the
    // write that was read. Either way the read byte moves on to that write.
    area->MoveReadSlot(read_at);
    seen = read_at;
    if (want != "*" && std::memcmp(m.caEventID, want.data(), 4) != 0) continue;
    CopyOut(from_server, m.caFromTavoServer, 16);
    CopyOut(from_machine, m.caFromWorkMachine, 16);
    CopyOut(from_user, m.caFromUserName, 41);
    CopyOut(message, m.caMessage, 65);
    CopyOut(received_id, m.caEventID, 5);
    char got[5] = {};
    std::memcpy(got, m.caEventID, 4);
    EventTrace(0, "TavoReceiveEvent: received %s", got);
    Places::Get().Leave(std::move(place));
    if (is_job) TavoNotifyEventWait(server, static_cast<DWORD>(job), common::kEventWaitStateReceived, got);
    return 0;
  }
}

}  // namespace

extern "C" {

TAVO_DWORD _TavoSendEvent(const char* server, const char* machine, const char* id, const char* message) {
  return Guarded([&] { return SendEvent(server, machine, id, message, nullptr, false); });
}
TAVO_DWORD TavoSendEvent(const char* server, const char* machine, const char* id, const char* message) {
  return _TavoSendEvent(server, machine, id, message);
}
TAVO_DWORD TavoSendEventEx(const char* server, const char* machine, const char* id, const char* message,
                           const void* param) {
  return Guarded([&] { return SendEvent(server, machine, id, message, param, true); });
}

TAVO_DWORD _TavoReceiveEvent(const char* id, char* from_server, char* from_machine, char* from_user, char* message,
                             char* received_id, TAVO_LONG timeout) {
  return Guarded([&] { return ReceiveEvent(id, from_server, from_machine, from_user, message, received_id, timeout); });
}
TAVO_DWORD TavoReceiveEvent(const char* id, char* from_server, char* from_machine, char* from_user, char* message,
                            char* received_id, TAVO_LONG timeout) {
  return _TavoReceiveEvent(id, from_server, from_machine, from_user, message, received_id, timeout);
}

}  // extern "C"
