// The three ways an event reaches the relay (TCP with the credential
// frame, the event pipe, the relay mailslot) and the two senders of
// forwarding. Listeners only accept; a bounded set of receiver threads
// authenticates and reads each connection, so a slow or silent peer holds
// neither a listener nor the dispatcher.
#include <unistd.h>

#include <cstring>
#include <list>

#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/mailslot/mailslot.h"
#include "platform/text/text.h"
#include "services/tvevrelay/relay.h"

namespace evrelay {
namespace {

constexpr DWORD kCodeTcpFailed = 0xE0002650;
constexpr DWORD kCodePipeFailed = 0xE000264B;
constexpr DWORD kCodeMailslotFailed = 0xE000044F;
constexpr DWORD kAuthTimeoutMs = 5000;
constexpr std::size_t kMailslotMax = 1280;
// receive_status of a connection that is closed without an answer.
constexpr DWORD kNotReceived = 0xFFFFFFFFu;
constexpr std::size_t kMailslotPiece = 390;

bool CompleteSize(std::size_t n) {
  return n == common::kEventBasicSize || n == common::kEventBasicStampedSize || n == common::kEventFullSize ||
         n == common::kEventFullStampedSize || n == common::kEventRelayedSize || n == common::kEventRelayedStampedSize;
}

DWORD LimitMs(DWORD seconds) {
  if (seconds == 0 || seconds >= 2147483u) return platform::kInfinite;
  return seconds * 1000u;
}

std::string Text(const char* p, std::size_t cap) { return std::string(p, strnlen(p, cap)); }

// Sleeps unless the stop event comes first; false when stopped.
bool Pause(const platform::Event& stop, DWORD ms) {
  return platform::WaitForSingleObject(stop, ms) != platform::WAIT_OBJECT_0;
}

}  // namespace

// ---- Receivers ----------------------------------------------------------------

void CTvEvManage::Receive(std::unique_ptr<RelayConnection> c) {
  std::lock_guard<std::mutex> hold(receivers_lock_);
  // Ended receivers are joined here, so the set never grows past the gate.
  receivers_.remove_if([](const ReceiverSlot& r) { return r.done->load(); });
  // A receiver whose place another connection takes is ended at once: its
  // socket is shut down, its pipe wait woken.
  auto abort = std::make_shared<platform::Event>(platform::CreateEvent(true, false));
  // The connection lives on the heap until after its place is given back.
  const platform::Socket* sock = &c->sock;
  platform::ConnectionGate::Place place = gate_.Admit([sock, abort] {
    sock->ShutdownBoth();
    abort->Set();
  });
  if (!place) {
    Trace("MAN", true, "too many connections at once: connection closed");
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  receivers_.push_back(ReceiverSlot{done, {}});
  receivers_.back().thread = std::jthread([this, done, abort, conn = std::move(c), place = std::move(place)]() mutable {
    // A receiver's lines go where its listener's go.
    TraceFollow(conn->kind == 1 ? "SOCK" : "PIPE");
    ReceiveOne(*conn, place, *abort);
    // The place goes back before the connection is handed on: from then
    // on nothing but its new owner touches the socket.
    place.Release();
    if (conn->receive_status != kNotReceived) {
      std::unique_ptr<RelayConnection> q = std::move(conn);
      if (!QueueOrRefuse(q)) Trace("MAN", true, "relay queue full: event refused");
    }
    conn.reset();
    done->store(true);
  });
}

// Authenticates the sender and reads its record into r.data; leaves
// r.receive_status kNotReceived when the connection is to be dropped
// without an answer.
void CTvEvManage::ReceiveOne(RelayConnection& r, platform::ConnectionGate::Place& place, const platform::Event& abort) {
  EventConfig cfg = TvevGetEventConfig(Lookup::kServiceOnly);
  const DWORD limit_ms = LimitMs(cfg.evt_recv_s != 0 ? cfg.evt_recv_s : cfg.recv_limit_s);
  r.receive_status = kNotReceived;
  r.data.assign(common::kEventMessageSize, '\0');
  std::size_t got = 0;
  DWORD status = 0;
  if (r.kind == 1) {
    platform::AuthPeer peer;
    platform::AuthResult a = platform::AuthAccept(r.sock, platform::kEvRelayService, kAuthTimeoutMs, &peer);
    if (!a.ok()) {
      Trace("SOCK", true, "credential refused: %s", a.detail.c_str());
      return;
    }
    r.sender.uid = peer.uid;
    r.sender.user = peer.user;
    r.sender.service_account = IsServiceAccount(peer.uid);
    if (!place.Identify(r.sender.user, r.sender.service_account)) {
      Trace("SOCK", true, "too many connections of %s at once: connection closed", peer.user.c_str());
      return;
    }
    // Read until one of the record sizes is complete or the buffer is full.
    DWORD waited_ms = 0;
    while (got < r.data.size()) {
      std::size_t n = 0;
      // Waits of a second at most, so that a stop ends a silent sender's wait.
      DWORD e = platform::RecvSome(r.sock.fd(), r.data.data() + got, r.data.size() - got, 1000, &n);
      if (e == platform::WSAETIMEDOUT && !stop_event_.IsSet() && !abort.IsSet() &&
          (limit_ms == platform::kInfinite || (waited_ms += 1000) < limit_ms)) {
        continue;
      }
      if (e != 0 || n == 0) {
        status = e != 0 ? e : common::kEventErrorTransfer;
        break;
      }
      got += n;
      if (CompleteSize(got) || CompleteSize(n)) {
        // A longer form whose rest is already here is not cut short.
        std::size_t more = 0;
        if (got < r.data.size() &&
            platform::RecvSome(r.sock.fd(), r.data.data() + got, r.data.size() - got, 0, &more) == 0 && more > 0) {
          got += more;
          if (!CompleteSize(got) && got < r.data.size()) continue;
        }
        break;
      }
      if (stop_event_.IsSet() || abort.IsSet()) {
        status = platform::WSAETIMEDOUT;
        break;
      }
    }
    if (abort.IsSet() && !stop_event_.IsSet()) {
      Trace("SOCK", true, "connection of %s ended for another one", r.sender.user.c_str());
      return;
    }
  } else {
    platform::PipeClientInfo info;
    if (r.pipe.GetClient(&info) != 0) return;
    r.sender.uid = info.uid;
    r.sender.user = info.user;
    r.sender.host = info.host;
    r.sender.service_account = info.host.empty() ? IsServiceAccount(info.uid) : IsServiceAccountName(info.user);
    if (!place.Identify(r.sender.user + "@" + r.sender.host, r.sender.service_account)) {
      Trace("PIPE", true, "too many connections of %s at once: connection closed", info.user.c_str());
      return;
    }
    platform::Event io = platform::CreateEvent(true, false);
    platform::PipeOverlapped ov;
    ov.event = &io;
    DWORD n = 0;
    DWORD e = r.pipe.ReadOverlapped(r.data.data(), static_cast<DWORD>(r.data.size()), &n, &ov);
    // The relay's stop ends every connection through the gate, so this
    // connection's own end is the one event to watch.
    if (e == platform::ERROR_IO_PENDING) e = r.pipe.WaitOverlapped(&ov, &n, limit_ms, &abort);
    if (e == 121 || e == 995) r.pipe.CancelIo();
    if (abort.IsSet() && !stop_event_.IsSet()) {
      Trace("PIPE", true, "connection of %s ended for another one", r.sender.user.c_str());
      return;
    }
    if (e != 0) status = e == 121 || e == 995 ? platform::ERROR_IO_PENDING : e;
    got = e == 0 ? n : 0;
  }
  r.data.resize(got);
  r.receive_status = status;
}

void CTvEvManage::JoinReceivers() {
  std::list<ReceiverSlot> all;
  {
    std::lock_guard<std::mutex> hold(receivers_lock_);
    all.swap(receivers_);
  }
  all.clear();  // each thread ends within its own waits
}

bool CTvEvManage::QueueOrRefuse(std::unique_ptr<RelayConnection>& c) {
  if (queue_.Put(c)) return true;
  // The connection stays with us: refuse it at once.
  Answer(*c, false);
  return false;
}

void CTvEvManage::Answer(RelayConnection& c, bool ack) {
  const char* a = ack ? common::kEventAck : common::kEventNac;
  if (c.kind == 1) {
    DWORD e = 0;
    {
      // A stop cuts the answer short; the callback is gone (and done, if it
      // ran) before the socket closes, so it never shuts a closed or reused
      // descriptor.
      std::stop_callback abort(transfer_stop_.get_token(), [&c] { c.sock.ShutdownBoth(); });
      e = platform::SendAll(c.sock.fd(), a, common::kEventAnswerSize, 10000);
      if (e == 0) e = c.sock.ShutdownSend();
      if (e == 0) {
        char b = 0;
        std::size_t n = 0;
        (void)platform::RecvSome(c.sock.fd(), &b, 1, 2000, &n);
      }
    }
    if (e != 0) Trace("DISPSOCK", true, "answer not sent (%u)", e);
    c.sock.Close();
  } else {
    DWORD w = 0;
    // No flush: a sender that never reads must not hold the dispatcher; the
    // answer stays readable after the disconnect.
    DWORD e = c.pipe.Write(a, common::kEventAnswerSize, &w);
    if (e != 0) Trace("DISPPIPE", true, "answer not sent (%u)", e);
    c.pipe.Disconnect();
    c.pipe.Close();
  }
}

// ---- Listeners ------------------------------------------------------------------

void CTvEvManage::WaitSockThread(std::stop_token st) {
  TraceRegister("SOCK");
  EventConfig cfg = TvevGetEventConfig(Lookup::kServiceOnly);
  platform::TcpListener listener;
  platform::ListenOptions options;
  options.backlog = static_cast<int>(cfg.listen);
  options.retry = {cfg.error_retry, cfg.error_interval_ms, cfg.use_retry, cfg.use_interval_ms};
  // The address-in-use repeats sleep minutes; the stop ends them.
  options.stop = st;
  options.local = true;
  DWORD e = listener.Listen(RelayPort(), options);
  if (e != 0) {
    Trace("SOCK", true, "listen failed (%u)", e);
    Report(kReportError, kCodeTcpFailed, {std::to_string(e)});
    return;
  }
  tcp_port_ = listener.port();
  Trace("SOCK", false, "listening on port %u", static_cast<unsigned>(listener.port()));
  while (!stop_event_.IsSet()) {
    platform::Socket s;
    std::uint32_t addr = 0;
    WORD port = 0;
    e = listener.Accept(&s, 1000, &addr, &port);
    if (e == platform::WSAETIMEDOUT) continue;
    if (stop_event_.IsSet()) break;
    if (e != 0) {
      // Any accept error is passing for a listener that must stay: pause, go on.
      Trace("SOCK", true, "accept failed (%u)", e);
      if (!Pause(stop_event_, cfg.error_interval_ms == 0 ? 100 : cfg.error_interval_ms)) break;
      continue;
    }
    Trace("SOCK", false, "connection from %s:%u", platform::FormatIPv4(addr).c_str(), static_cast<unsigned>(port));
    auto c = std::make_unique<RelayConnection>();
    c->kind = 1;
    c->sock = std::move(s);
    c->sender.address_be = addr;
    Receive(std::move(c));
  }
  listener.Close();
  Trace("SOCK", false, "listener end");
}

void CTvEvManage::WaitPipeThread(std::stop_token) {
  TraceRegister("PIPE");
  const std::string name = std::string("\\\\.\\pipe\\") + common::kPipeEventServer;
  DWORD failures = 0;
  platform::NamedPipe pipe;
  EventConfig cfg;
  while (!stop_event_.IsSet()) {
    if (!pipe.valid()) {
      // Read once per pipe instance, that is once per connection: an idle
      // listener that waits again on the same instance reads (and traces)
      // nothing.
      cfg = TvevGetEventConfig(Lookup::kServiceOnly);
      DWORD e =
          platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX | platform::PIPE_FILE_FLAG_OVERLAPPED,
                                    platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE | platform::PIPE_WAIT,
                                    platform::PIPE_UNLIMITED_INSTANCES, 1280, 1280, 1000, &pipe);
      if (e == 231) {
        // Every instance is taken: wait for one to end instead of giving up.
        if (!Pause(stop_event_, 100)) break;
        continue;
      }
      if (e != 0) {
        Trace("PIPE", true, "pipe instance not created (%u)", e);
        if (++failures == cfg.api_retry + 1) {
          Report(kReportError, kCodePipeFailed, {std::to_string(e), name});
        }
        if (!Pause(stop_event_, cfg.api_interval_ms == 0 ? 500 : cfg.api_interval_ms)) break;
        continue;
      }
      failures = 0;
    }
    DWORD e = pipe.Connect(500, &stop_event_);
    if (e == 121) continue;  // nobody yet: the same instance waits again
    if (e == 995) break;
    if (e != 0 && e != 535) {
      Trace("PIPE", true, "connect failed (%u)", e);
      pipe.Close();
      continue;
    }
    auto c = std::make_unique<RelayConnection>();
    c->kind = 0;
    c->pipe = std::move(pipe);
    pipe = platform::NamedPipe();
    Receive(std::move(c));
  }
  pipe.Close();
  Trace("PIPE", false, "listener end");
}

void CTvEvManage::WaitMailslotThread(std::stop_token) {
  TraceRegister("MAILSLOT");
  NotesOfThisThreadAnswerNobody();
  const std::string name = std::string("\\\\.\\mailslot\\") + common::kMailslotEventWork;
  struct Partial {
    std::string bytes;
    std::chrono::steady_clock::time_point since;
  };
  // Pieces are put together per writer, never across writers: a local
  // process, or a sender of another machine that hostd authenticated.
  std::map<std::string, Partial> partial;
  while (!stop_event_.IsSet()) {
    EventConfig cfg = TvevGetEventConfig(Lookup::kServiceOnly);
    platform::Mailslot slot;
    DWORD e = ApiRetry(cfg.api_retry, cfg.api_interval_ms, &stop_event_,
                       [&] { return platform::CreateMailslot(name, kMailslotMax, 500, &slot); });
    if (e != 0) {
      Trace("MAILSLOT", true, "mailslot not created (%u)", e);
      char code[16];
      std::snprintf(code, sizeof code, "%x", kCodeMailslotFailed);
      Report(kReportError, kCodeMailslotFailed, {code, std::to_string(e), name});
      return;
    }
    while (!stop_event_.IsSet()) {
      char buf[kMailslotMax];
      DWORD n = 0;
      platform::MailslotSender from;
      e = slot.Read(buf, sizeof buf, &n, &stop_event_, &from);
      if (e == platform::ERROR_SEM_TIMEOUT) continue;
      if (e == platform::ERROR_OPERATION_ABORTED) break;
      if (e != 0) {
        Trace("MAILSLOT", true, "read failed (%u)", e);
        break;
      }
      // Who sent it: a local writer by its process's account; a message
      // of another machine by the user hostd authenticated there, never by
      // hostd's own account.
      Sender sender;
      if (from.forwarded()) {
        sender.user = from.user;
        sender.host = from.host;
        sender.service_account = IsServiceAccountName(from.user);
      } else {
        sender.uid = from.uid;
        sender.user = platform::UserNameOf(from.uid);
        sender.service_account = IsServiceAccount(from.uid);
      }
      if (sender.user.empty() && !sender.service_account) {
        Trace("MAILSLOT", true, "message of uid %u refused: no user", static_cast<unsigned>(from.uid));
        continue;
      }
      const std::string writer = std::to_string(from.pid) + "/" + sender.user + "@" + sender.host;
      auto now = std::chrono::steady_clock::now();
      std::erase_if(partial, [&](const auto& p) { return now - p.second.since > std::chrono::seconds(30); });
      if (partial.size() >= 64 && partial.find(writer) == partial.end()) partial.erase(partial.begin());
      Partial& p = partial[writer];
      if (p.bytes.empty()) p.since = now;
      p.bytes.append(buf, n);
      if (p.bytes.size() > common::kEventMessageSize) {
        Trace("MAILSLOT", true, "oversized message of %s dropped", writer.c_str());
        partial.erase(writer);
        continue;
      }
      if (p.bytes.size() < common::kEventFullSize) continue;
      std::string whole = std::move(p.bytes);
      partial.erase(writer);
      common::TV_EVENT_MESSAGE m{};
      std::memcpy(&m, whole.data(), whole.size());
      const char* why = nullptr;
      if (CheckEventRecvData(reinterpret_cast<char*>(&m), whole.size(), &why) != 0) {
        Trace("MAILSLOT", true, "event refused: %s", why);
        continue;
      }
      bool stamped = false;
      const DWORD relayed = NormalizeForm(&m, whole.size(), &stamped);
      // Only a machine's service account relays events or speaks for
      // another user; anyone else sends as itself.
      if (!sender.service_account &&
          (relayed != 0 || !platform::EqualsNoCase(Text(m.caFromUserName, 41), sender.user))) {
        Trace("MAILSLOT", true, "event of %s claiming user %s%s refused", writer.c_str(),
              Text(m.caFromUserName, 41).c_str(), relayed != 0 ? " (relayed)" : "");
        continue;
      }
      ProvenSender(&m, sender);
      Trace("MAILSLOT", false, "to %s from %s id %.4s msg %.20s", Text(m.caToWorkMachine, 16).c_str(),
            Text(m.caFromWorkMachine, 16).c_str(), m.caEventID, m.caMessage);
      // Each parameter string that fits a trace line, one line each.
      for (std::size_t at = 0; at < common::kEventParamLen && m.caParam[at] != '\0';) {
        const std::size_t len = strnlen(m.caParam + at, common::kEventParamLen - at);
        if (len < 75) Trace("MAILSLOT", false, "param %s", std::string(m.caParam + at, len).c_str());
        at += len + 1;
      }
      DWORD err = 0;
      if (SendToLMEx(m, stamped, &err) == 0) Trace("MAILSLOT", true, "delivery failed (%u)", err);
      ClearPending();  // nobody is answered
    }
  }
  Trace("MAILSLOT", false, "listener end");
}

// ---- Senders ----------------------------------------------------------------------

DWORD TvEvSendToJobServerSock(const std::string& machine, const void* record, std::size_t size,
                              const EventConfig& config, DWORD answer_limit_s, std::stop_token stop) {
  (void)config;
  if (CTvEvManage::IsMyself(machine)) return common::kEventErrorRefused;
  std::uint32_t addr = 0;
  DWORD e = platform::ResolveIPv4(machine, &addr);
  if (e != 0) return e;
  platform::ConnectOptions options;
  options.retry = platform::RetrySettings{0, 0, 0, 0};
  options.timeout_ms = 10000;
  options.stop = stop;
  options.local_first = true;
  platform::Socket s;
  e = platform::ConnectTcp(addr, RelayPort(), options, &s);
  if (stop.stop_requested()) return common::kEventErrorRefused;
  if (e != 0) return e;
  // A stop shuts the connection down, which ends whichever wait below is
  // under way at once, however long its own limit.
  std::stop_callback abort(stop, [&s] { s.ShutdownBoth(); });
  auto stopped = [&](DWORD r) { return stop.stop_requested() ? common::kEventErrorRefused : r; };
  platform::AuthResult a = platform::AuthConnect(s.fd(), platform::kEvRelayService, kAuthTimeoutMs);
  if (!a.ok()) {
    Trace("DISPSOCK", true, "credential refused by %s: %s", machine.c_str(), a.detail.c_str());
    return stopped(platform::WSAECONNREFUSED);
  }
  e = platform::SendAll(s.fd(), record, size, 30000);
  if (e != 0) return stopped(e);
  char answer[4] = {};
  e = platform::RecvAll(s.fd(), answer, 4, LimitMs(answer_limit_s));
  if (e == platform::WSAEDISCON) return stopped(common::kEventErrorTransfer);
  if (e != 0) return stopped(e);
  DWORD result;
  if (answer[3] != '\0') return common::kEventErrorTransfer;
  if (platform::EqualsNoCase(std::string_view(answer, 3), "ACK")) {
    result = 0;
  } else if (platform::EqualsNoCase(std::string_view(answer, 3), "NAC")) {
    result = common::kEventErrorRefused;
  } else {
    return common::kEventErrorTransfer;
  }
  e = s.ShutdownSend();
  if (e == 0) {
    char b[4];
    std::size_t n = 0;
    e = platform::RecvSome(s.fd(), b, sizeof b, LimitMs(answer_limit_s), &n);
  }
  s.ShutdownBoth();
  // The answer came: a stop while the peer closes changes nothing of it.
  return e != 0 && !stop.stop_requested() ? e : result;
}

// Through hostd of the target machine: one authenticated connection for
// every piece of the record, which a stop shuts down.
DWORD TvEvSendToJobServerMailslot(const std::string& machine, const void* record, std::size_t size, bool pieces,
                                  std::stop_token stop) {
  if (stop.stop_requested()) return common::kEventErrorRefused;
  hostd::HostConnection c;
  hostd::ClientOptions options;
  options.connect_timeout_ms = 5000;
  options.auth_timeout_ms = 5000;
  options.call_timeout_ms = 10000;
  DWORD e = c.Open(machine, options);
  if (e != 0) return stop.stop_requested() ? common::kEventErrorRefused : e;
  std::stop_callback abort(stop, [&c] { c.Interrupt(); });
  const char* p = static_cast<const char*>(record);
  std::size_t step = pieces ? kMailslotPiece : size;
  for (std::size_t off = 0; off < size; off += step) {
    const std::size_t n = std::min(step, size - off);
    hostd::Frame reply;
    e = c.Call(hostd::kOpMailslotWrite,
               hostd::BodyWriter().Bytes(common::kMailslotEventWork).Bytes(std::string_view(p + off, n)).str(), &reply);
    if (stop.stop_requested()) return common::kEventErrorRefused;
    if (e == 0) e = reply.status;
    if (e != 0) return e;
  }
  return 0;
}

}  // namespace evrelay
