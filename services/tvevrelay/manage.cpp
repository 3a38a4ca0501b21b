// The relay manager: start and stop, the dispatcher with its routing, local
// delivery to the waiters and forwarding to other machines' relays.
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "libs/common/records/queue_admin.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/transport.h"
#include "platform/pipe/remote.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvevrelay/relay.h"

namespace evrelay {

std::atomic<bool> g_fSys{false};
std::atomic<DWORD> g_dwSave{common::kEventRecordDefaultSave};

namespace {

constexpr DWORD kCodeNotStarted = 0xE0002649;
constexpr DWORD kCodeRelayedToMaster = 0xA000264A;
constexpr DWORD kCodeForwardFailed = 0xE0002651;
constexpr DWORD kCodeNoQueue = 0xE0002652;
constexpr DWORD kCodeRegistry = 0xE00004B5;
constexpr DWORD kNoQueue = 0x60000007;

// Only the relay's own account touches its named objects.
const platform::SyncSecurity kRelayObjects{0600, -1};

std::string Text(const char* p, std::size_t cap) { return std::string(p, strnlen(p, cap)); }

bool Transient(DWORD e) {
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

// A queue name is a single registry key name.
bool PlainKeyName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/") == std::string::npos && name != "." && name != "..";
}

}  // namespace

std::string SendingMachine(const Sender& sender) {
  std::string name;
  if (!sender.host.empty()) {
    name = sender.host;
  } else if (sender.address_be == 0 || platform::IsOwnMachineName(platform::FormatIPv4(sender.address_be))) {
    name = platform::ComputerName();
  } else {
    for (const platform::HostsEntry& e : platform::ReadHostsTable()) {
      if (e.address_be == sender.address_be) {
        name = e.name.substr(0, e.name.find('.'));
        break;
      }
    }
    if (name.empty()) name = platform::FormatIPv4(sender.address_be);
  }
  name = platform::UpperAscii(name);
  return name.substr(0, 15);
}

void ProvenSender(common::TV_EVENT_MESSAGE* m, const Sender& sender) {
  if (sender.service_account) return;
  platform::CopyCut(m->caFromWorkMachine, sizeof m->caFromWorkMachine, SendingMachine(sender));
}

CTvEvManage& Manager() {
  static CTvEvManage manage;
  return manage;
}

CTvEvManage::~CTvEvManage() {
  if (queue_event_) Stop();
}

void CTvEvManage::Start(int role, int skip_marked, char marker) {
  Trace("MAN", true, "event manage starting");
  if (started_) {
    Trace("MAN", true, "event manage already started");
    return;
  }
  started_ = true;  // whatever is made below, Stop removes it
  role_ = role == 1 ? 1 : 0;
  skip_marked_ = skip_marked;
  marker_ = marker;
  g_fSys = ReadSysSwitch();
  g_dwSave = ReadSave();
  product_key_ = platform::ProductKeyPath();

  auto fail = [&](const char* step, DWORD e) {
    Trace("MAN", true, "%s failed (%u)", step, e);
    Trace("MAN", true, "event manage not started");
    Report(kReportError, kCodeNotStarted, {std::to_string(e)});
  };

  mailslot_fallback_ = true;
  {
    platform::RegKey key;
    DWORD v = 1;
    if (key.Open(platform::RegRoot::LocalMachine, product_key_ + "\\TVOPSVC\\INITINFO") == 0 &&
        key.GetDword("EventViaMailslot", &v) == 0) {
      mailslot_fallback_ = v != 0;
    }
  }
  // Forwarding by mailslot reaches other machines through their hostd.
  if (!platform::GetRemoteTransport()) hostd::InstallRemoteTransports();
  queue_event_ = platform::CreateEvent(true, false);
  stop_event_ = platform::CreateEvent(true, false);
  if (!queue_event_ || !stop_event_) return fail("events", platform::GetLastError());
  DWORD e = shm_.Create(common::kEventAreaSize, &kRelayObjects);
  if (e != 0) return fail("delivery area", e);
  queue_.Init(&queue_event_, ReadQueueLimit());
  CheckEventRecordFile();
  SettlePending(shm_.taken_up(), shm_.found_sequence());
  plugin_late_ = false;
  delivered_ = 0;
  transfer_stop_ = std::stop_source();
  dispatch_thread_ = std::jthread([this](std::stop_token st) { DispatchThread(st); });
  if (sockets_) sock_thread_ = std::jthread([this](std::stop_token st) { WaitSockThread(st); });
  if (role_ == 1) {
    pipe_thread_ = std::jthread([this](std::stop_token st) { WaitPipeThread(st); });
  } else {
    mailslot_thread_ = std::jthread([this](std::stop_token st) { WaitMailslotThread(st); });
  }
  Trace("MAN", false, "role %d, SYS %s, Save %u", role_, g_fSys ? "ON" : "OFF", static_cast<unsigned>(g_dwSave));
  Trace("MAN", true, "event manage started");
}

void CTvEvManage::Stop() {
  Trace("MAN", true, "event manage stopping");
  if (stop_event_) stop_event_.Set();
  if (queue_event_) queue_event_.Set();
  // Transfers under way (a forwarding, an answer) end at once; every other
  // wait of these threads watches the stop event within a second.
  transfer_stop_.request_stop();
  const auto threads = {&sock_thread_, &pipe_thread_, &mailslot_thread_, &dispatch_thread_};
  for (std::jthread* t : threads) t->request_stop();
  for (std::jthread* t : threads) {
    if (t->joinable()) t->join();
  }
  // No listener admits anything now: end the receivers still reading.
  gate_.InterruptAll();
  JoinReceivers();
  queue_.Clear();
  shm_.Close();
  stop_event_.Close();
  queue_event_.Close();
  tcp_port_ = 0;
  started_ = false;
  Trace("MAN", true, "event manage stopped");
}

// ---- Dispatcher ------------------------------------------------------------------

void CTvEvManage::DispatchThread(std::stop_token) {
  TraceRegister("DISPATCH");
  Trace("DISPATCH", false, "dispatcher start");
  bool empty = false;
  while (platform::WaitForSingleObject(stop_event_, 0) != platform::WAIT_OBJECT_0) {
    if (empty) {
      platform::WaitForMultipleObjects({&stop_event_, &queue_event_}, false, platform::INFINITE);
      if (stop_event_.IsSet()) break;
    }
    std::unique_ptr<RelayConnection> c;
    if (!queue_.Get(&c)) {
      empty = true;
      continue;
    }
    empty = false;
    c->stop = &stop_event_;
    try {
      Dispatch(*c);
    } catch (...) {
      Trace("DISPATCH", true, "exception in dispatch");
    }
  }
  Trace("DISPATCH", false, "dispatcher end");
}

void CTvEvManage::Dispatch(RelayConnection& c) {
  common::TV_EVENT_MESSAGE m{};
  std::size_t n = std::min(c.data.size(), sizeof m);
  std::memcpy(&m, c.data.data(), n);
  DWORD status = Route(&m, n, c.sender, c.receive_status);
  Trace("DISPATCH", status != 0, "%.4s from %s: %s (%u)", m.caEventID, c.sender.user.c_str(),
        status == 0 ? "ACK" : "NAC", status);
  Answer(c, status == 0);
  ClearPending();  // the sender has its answer: a copy it sends is no longer likely
}

DWORD CTvEvManage::Route(common::TV_EVENT_MESSAGE* m, std::size_t received, const Sender& sender,
                         DWORD receive_status) {
  if (receive_status != 0 || received == 0) {
    Trace("DISPATCH", true, "receive failed (%u, %zu bytes)", receive_status, received);
    return common::kEventErrorTransfer;
  }
  const char* why = nullptr;
  if (CheckEventRecvData(reinterpret_cast<char*>(m), received, &why) != 0) {
    Trace("DISPATCH", true, "event refused: %s", why);
    return common::kEventErrorRefused;
  }
  bool stamped = false;
  const DWORD relayed = NormalizeForm(m, received, &stamped);
  if (relayed == 1 && role_ == 1) {
    Trace("DISPATCH", true, "relayed event refused on the server");
    Report(kReportWarning, kCodeRelayedToMaster, {});
    return common::kEventErrorRefused;
  }
  // Who really sent it: only a machine's service account relays events or
  // speaks for another user.
  if (!sender.service_account) {
    if (relayed != 0) {
      Trace("DISPATCH", true, "relayed event from %s refused", sender.user.c_str());
      return common::kEventErrorRefused;
    }
    if (!platform::EqualsNoCase(Text(m->caFromUserName, 41), sender.user)) {
      Trace("DISPATCH", true, "user %s claimed by %s refused", Text(m->caFromUserName, 41).c_str(),
            sender.user.c_str());
      return common::kEventErrorRefused;
    }
    // The sending machine is where the connection came from, whatever the
    // record says (waiters read it, and the duplicate test keys on it).
    ProvenSender(m, sender);
  }

  if (role_ == 0) {
    DWORD err = 0;
    if (SendToLMEx(*m, stamped, &err) == 0) return err != 0 ? err : common::kEventErrorRefused;
    return 0;
  }

  const DWORD return_code = ReadReturnCode();
  DWORD merged = return_code == 0 ? common::kEventErrorRefused : 0;
  DWORD status = 0;
  std::vector<std::string> targets = Targets(*m, &status);
  if (status != 0) return status;
  bool local_done = false;
  int delivered = 0;
  std::string failed;
  for (const std::string& name : targets) {
    if (skip_marked_ != 0 && marker_ != 0 && name.find(marker_) != std::string::npos) continue;
    DWORD r;
    if (IsMyself(name)) {
      if (local_done) continue;
      local_done = true;
      DWORD err = 0;
      r = SendToLMEx(*m, stamped, &err) != 0 ? 0 : (err != 0 ? err : common::kEventErrorRefused);
    } else {
      common::TV_EVENT_MESSAGE copy = *m;
      r = SendToJobServer(name, &copy, stamped);
    }
    if (r == 0) {
      ++delivered;
      if (return_code == 0) merged = 0;
    } else {
      failed += (failed.empty() ? "" : ", ") + name + "=" + std::to_string(r);
      if (return_code == 1 && merged == 0) merged = r;
    }
  }
  if (!failed.empty()) {
    // The answer is one word; the trace says which machines had it and which not.
    Trace("DISPATCH", true, "delivered to %d of %zu; failed: %s", delivered, targets.size(), failed.c_str());
  }
  return merged;
}

std::vector<std::string> CTvEvManage::Targets(const common::TV_EVENT_MESSAGE& m, DWORD* status) {
  std::vector<std::string> out;
  const std::string to = Text(m.caToWorkMachine, 16);
  platform::RegKey key;
  if (to == common::kEventEveryMachine) {
    DWORD e = key.Open(platform::RegRoot::LocalMachine, product_key_ + "\\MACHINE");
    if (e != 0) {
      Report(kReportError, kCodeRegistry, {std::to_string(e), "4"});
      *status = e;
      return out;
    }
    for (DWORD i = 0;; ++i) {
      std::string name;
      e = key.EnumKey(i, &name);
      if (e == platform::ERROR_NO_MORE_ITEMS) break;
      if (e != 0) {
        Report(kReportError, kCodeRegistry, {std::to_string(e), "5"});
        continue;
      }
      out.push_back(name.substr(0, 15));
    }
    return out;
  }
  std::string queue(platform::TrimBlanks(to));
  if (!PlainKeyName(queue)) {
    Report(kReportError, kCodeNoQueue, {queue});
    *status = kNoQueue;
    return out;
  }
  DWORD e = key.Open(platform::RegRoot::LocalMachine, product_key_ + "\\JOBQUEUE\\" + queue);
  if (e != 0) {
    Report(kReportError, e == platform::ERROR_FILE_NOT_FOUND ? kCodeNoQueue : kCodeRegistry,
           e == platform::ERROR_FILE_NOT_FOUND ? std::vector<std::string>{queue}
                                               : std::vector<std::string>{std::to_string(e), "1"});
    *status = e;
    return out;
  }
  DWORD count = 0;
  if ((e = key.GetDword("MachineCount", &count)) != 0) {
    Report(kReportError, kCodeRegistry, {std::to_string(e), "2"});
    *status = e;
    return out;
  }
  std::string slots;
  DWORD type = 0;
  if ((e = key.QueryValue("MachineName", &type, &slots)) != 0) {
    Report(kReportError, kCodeRegistry, {std::to_string(e), "3"});
    *status = e;
    return out;
  }
  for (DWORD i = 0; i < count && (i + 1) * 17 <= slots.size(); ++i) {
    std::string name = Text(slots.data() + i * 17, 17);
    if (name.empty()) break;
    out.push_back(name);
  }
  return out;
}

// ---- Local delivery ---------------------------------------------------------------

int CTvEvManage::SendToLMEx(const common::TV_EVENT_MESSAGE& m, bool stamped, DWORD* error) {
  if (stamped && CheckEventData(m) != 0) {
    Trace("DISPSMEM", false, "%.4s delivered before: not again", m.caEventID);
    return 1;
  }
  return SendToLM(m, stamped, error);
}

int CTvEvManage::SendToLM(const common::TV_EVENT_MESSAGE& m, bool stamped, DWORD* error) {
  const std::string id(m.caEventID, strnlen(m.caEventID, 4));
  // Waiters sleep on the delivery area itself (woken by its write below).
  // A waiter's presence is its read lock on the identifier's byte of the
  // area's file (and, for the service account's own waiters, a waiter
  // event it made). The waiter events of the users' folder are no
  // presence: any user may make one of any name first, and one that is
  // there proves nobody waits. They are looked at before the write: a
  // waiter reads the area's sequence before it shows its presence, so a
  // waiter seen here is sure to wake for the write, and a stamped event is
  // recorded as delivered only then.
  auto present = [&](const char* waited) {
    if (shm_.WaitersOf(waited)) return true;
    return static_cast<bool>(platform::OpenEvent(std::string(common::kEventWaiterPrefix) + waited));
  };
  // An area made new at this start: the waiters of the file it replaced,
  // and those that found no relay a moment ago, are given the time to
  // come to it before the presence is looked at and the area written.
  shm_.LetWaitersMoveOver();
  const bool waiter_of_id = present(id.c_str());
  const bool waiter_of_any = present("*");
  platform::Event plugin = platform::OpenEvent(common::kEventWaitPlansvc);
  platform::Event ack = platform::OpenEvent(common::kEventWaitPlansvcAck);
  const bool someone = waiter_of_id || waiter_of_any || plugin;
  // A copy that comes again (a sender that lost the answer to a crash and
  // sends once more) must be delivered exactly once, restart or not: the
  // record goes in after the area's write (a record of an event never
  // written would drop its copy unseen), and a note with the area's
  // sequence before the write is on disk first, so that a restart after a
  // write whose record was cut enters the record then (SettlePending).
  // The note says whether the write was made once it was (the area of a
  // relay killed meanwhile may be gone, and with it its sequence word).
  const bool recorded = stamped && someone;
  {
    std::lock_guard<std::mutex> order(delivery_lock_);
    if (recorded) NotePending(m, shm_.Sequence());
    DWORD e = shm_.Write(&m, common::kEventFullSize, [&] {
      if (recorded) NotePendingWritten();
    });
    if (e != 0) {
      if (recorded) ClearPending();
      if (error != nullptr) *error = e;
      return 0;
    }
    // The note stays until the sender is answered (Dispatch), so that a
    // crash before the answer keeps the record for the copy sent again.
    if (recorded) EntryEventData(m, 1);
  }
  ++delivered_;
  bool success = true;
  int count = 0;
  DWORD last = 0;
  // The area's write released exactly the waiters waiting now.
  count += (waiter_of_id ? 1 : 0) + (waiter_of_any ? 1 : 0);
  if (plugin) {
    if (ack) ack.Reset();
    if (!plugin.Set()) {
      success = false;
      last = platform::GetLastError();
    } else if (success) {
      ++count;
    }
    if (ack) {
      DWORD limit = plugin_late_ ? kPluginLateAckMs : kPluginAckMs;
      DWORD w = platform::WaitForMultipleObjects({&ack, &stop_event_}, false, limit);
      if (w == platform::WAIT_TIMEOUT) {
        Trace("DISPSMEM", true, "plug-in acknowledgement missing after %u ms", limit);
        plugin_late_ = true;
      } else if (w == platform::WAIT_OBJECT_0) {
        plugin_late_ = false;
      }
      ack.Reset();
    }
  }
  if (stamped && someone && count == 0) EntryEventData(m, 0);
  if (!success) {
    if (error != nullptr) *error = last;
    return 0;
  }
  return 1;
}

// ---- Forwarding ----------------------------------------------------------------------

bool CTvEvManage::IsMyself(const std::string& machine) {
  if (machine.empty()) return false;
  if (platform::IsOwnMachineName(machine)) return true;
  std::uint32_t addr = 0;
  if (platform::ResolveIPv4(machine, &addr) != 0) return false;
  return platform::IsOwnMachineName(platform::FormatIPv4(addr));
}

// The operation service's state on machine from the server's machine list:
// 0 with *state, 0x60000007 when the list does not hold it, or the
// enumeration's error.
static DWORD MachineState(const std::string& machine, DWORD* state) {
  TAVO_DWORD count = 0;
  DWORD e = TavoEnumMachine(nullptr, nullptr, &count);
  if (e != 0) return e;
  if (count == 0) return 0x60000007;
  std::vector<TAV_MACHINE_ENUMINFO> list;
  try {
    list.resize(count);
  } catch (const std::bad_alloc&) {
    return 0x60000001;
  }
  TAVO_DWORD n = count;
  if ((e = TavoEnumMachine(nullptr, list.data(), &n)) != 0) return e;
  for (TAVO_DWORD i = 0; i < n && i < count; ++i) {
    if (platform::EqualsNoCase(Text(list[i].szMachineName, 16), machine)) {
      *state = list[i].dwServiceState;
      return 0;
    }
  }
  return 0x60000007;
}

DWORD CTvEvManage::SendToJobServer(const std::string& machine, common::TV_EVENT_MESSAGE* m, bool stamped) {
  if (ReadMachineCheck()) {
    // A machine whose operation service is not running gets nothing; one
    // the enumeration does not know, or a failed enumeration, goes on.
    DWORD state = 0;
    DWORD e = MachineState(machine, &state);
    if (e == 0 && state != common::kMachineRunning) {
      Trace("DISPATCH", false, "machine %s not running (state %u): not forwarded", machine.c_str(), state);
      return common::kEventErrorRefused;
    }
    if (e != 0) Trace("DISPATCH", false, "machine state of %s not known (%#x): forwarding", machine.c_str(), e);
  }
  EventConfig cfg = TvevGetEventConfig(Lookup::kSuiteFirst);
  const DWORD answer_s = cfg.evt_recv_s != 0 ? cfg.evt_recv_s : cfg.recv_limit_s;
  char* b = reinterpret_cast<char*>(m);
  std::size_t size;
  if (stamped) {
    common::StoreLe32(m->dwRelayed, 1);
    size = common::kEventRelayedStampedSize;
  } else {
    common::StoreLe32(b + common::kEventRelayedFlagShortOffset, 1);
    size = common::kEventRelayedSize;
  }
  DWORD r = common::kEventErrorTransfer;
  bool tcp_failed = true;
  if (sockets_) {
    DWORD errors = 0, uses = 0;
    for (;;) {
      r = TvEvSendToJobServerSock(machine, m, size, cfg, answer_s, transfer_stop_.get_token());
      if (r == 0) break;
      if (r == common::kEventErrorRefused && !stamped) break;
      DWORD pause;
      if (Transient(r) || r == common::kEventErrorRefused) {
        if (++errors > cfg.error_retry) break;
        pause = cfg.error_interval_ms;
      } else if (r == 10048) {
        if (++uses > cfg.use_retry) break;
        pause = cfg.use_interval_ms;
      } else {
        break;
      }
      if (platform::WaitForSingleObject(stop_event_, 1) == platform::WAIT_OBJECT_0) {
        return common::kEventErrorRefused;
      }
      if (platform::WaitForSingleObject(stop_event_, pause) == platform::WAIT_OBJECT_0) {
        return common::kEventErrorRefused;
      }
    }
    tcp_failed = r != 0;
  }
  if (tcp_failed && mailslot_fallback_ && !(r == common::kEventErrorRefused && !stamped)) {
    Trace("DISPMAIL", true, "%s by mailslot after %u", machine.c_str(), r);
    r = ApiRetry(cfg.api_retry, cfg.api_interval_ms, &stop_event_,
                 [&] { return TvEvSendToJobServerMailslot(machine, m, size, stamped, transfer_stop_.get_token()); });
    if (r != 0 && stop_event_.IsSet()) return common::kEventErrorRefused;
  }
  if (r != 0) Report(kReportError, kCodeForwardFailed, {std::to_string(r), machine});
  return r;
}

}  // namespace evrelay
