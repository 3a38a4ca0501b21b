// Inside the event relay: settings, trace logs, the delivery area, the
// event record file, the relay queue, the transports and the manager.
// Only exports.cpp is the library's public face.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/event_message.h"
#include "platform/base/types.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/socket/gate.h"
#include "platform/socket/socket.h"
#include "platform/sync/sync.h"

namespace evrelay {

using platform::DWORD;
using platform::WORD;

// ---- Settings ------------------------------------------------------------

// The folder of the host program (TVOPSVC.INI, TAVO.INI, the trace logs and
// LOG/TAVOEVTR.DAT live there); the host may name it (its own settings
// folder), else the running executable's folder.
void SetHostFolder(const std::string& folder);
std::string HostFolder();
std::string OpsvcIniPath();
std::string SuiteIniPath();

struct EventConfig {
  DWORD error_retry = 5, error_interval_ms = 1000;
  DWORD use_retry = 2, use_interval_ms = 120000;
  DWORD recv_limit_s = 30;  // 2147483647 for a negative setting
  DWORD evt_recv_s = 0;
  DWORD listen = 10;  // 1 to 200
  DWORD api_retry = 2, api_interval_ms = 1000;
};
enum class Lookup { kServiceOnly, kSuiteFirst };
EventConfig TvevGetEventConfig(Lookup lookup);

// The TCP port of "tvevrelay": [EventInfo] Port of TAVO.INI, then of
// TVOPSVC.INI, when set (several installations on one host), else the
// services database, else 7001. The listener, the forwarding and the
// client library's senders all read it so, so that they meet on one port.
WORD RelayPort();

bool ReadSysSwitch();     // [EventInfo] SYS
DWORD ReadSave();         // [EventInfo] Save, 1 to 1000
DWORD ReadReturnCode();   // [EventInfo] ReturnCode, 0 or 1
bool ReadMachineCheck();  // [EventInfo] MachineCheck
DWORD ReadQueueLimit();   // [EventInfo] QueueLimit, 16 to 100000

// The API retry rule: call f until it returns 0; error 6 repeats without
// counting; other errors count up to retry repeats, interval_ms apart. A
// set stop event ends the repeats.
template <class F>
DWORD ApiRetry(DWORD retry, DWORD interval_ms, const platform::Event* stop, F f) {
  DWORD count = 0;
  for (;;) {
    DWORD e = f();
    if (e == 0) return 0;
    if (e != 6 && ++count > retry) return e;
    if (stop != nullptr && *stop) {
      if (platform::WaitForSingleObject(*stop, interval_ms) == platform::WAIT_OBJECT_0) return e;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
  }
}

// ---- Trace logs and event log ---------------------------------------------

void TraceOpen();
void TraceClose();
void TraceRegister(const char* label);
// The calling thread (a receiver of one connection) writes to the file of
// the listener that label names, as the listener's own lines go there;
// until the next TraceOpen or the thread's end.
void TraceFollow(const char* label);
void Trace(const char* label, bool flush, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The five files, for tests.
std::string TracePath(int which);

// The relay's event-log reports (source of the client library), with the
// relay's insertion string first.
void Report(WORD type, DWORD id, std::vector<std::string> strings);
inline constexpr WORD kReportError = 1, kReportWarning = 2, kReportInformation = 4;

// ---- Identity -----------------------------------------------------------

// True for the service account: root or the account the relay runs as.
bool IsServiceAccount(uid_t uid);
bool IsServiceAccountName(const std::string& user);

// ---- Delivery area ----------------------------------------------------------

// Where the area's bytes live: a file in a folder of the relay's own that
// only the relay can write; waiters map it read-only.
std::string EventAreaFolder();
std::string EventAreaFile();
// The file whose lock says that a relay runs on this machine: only the
// service account can open it, so no one else can hold or block the lock.
std::string RelayGuardFile();
// The waiters' own reader files, one per user (event_message.h).
std::string EventReadersFolder();

class CTvEvShareMem {
 public:
  virtual ~CTvEvShareMem();
  // Creates the five named objects and the area. Every object must be new:
  // an object of one of these names that someone else made first is
  // refused (183), so whoever takes a name first gains nothing.
  DWORD Create(std::size_t size, const platform::SyncSecurity* security);
  DWORD Close();
  // written, when given, runs at once after the copy, before anything
  // else the write does.
  DWORD Write(const void* message, std::size_t length, const std::function<void()>& written = nullptr);
  bool created() const { return created_; }
  // The area's sequence word now (the relay alone changes it).
  std::uint32_t Sequence();
  // Whether Create took up the area a relay before us left, and its
  // sequence word as found then (odd: that relay died in a write).
  bool taken_up() const { return taken_up_; }
  std::uint32_t found_sequence() const { return found_sequence_; }
  // Before the first write into an area made new at this start: waiters
  // of the file it replaced move over to it within a second
  // (ReceiveEvent), and they are given that long from the area's making.
  void LetWaitersMoveOver();

  // Whether someone waits for the identifier (4 bytes, or "*"): a
  // waiter's presence lock in its reader file or the area's file
  // (event_message.h).
  bool WaitersOf(const char* id);
  // How many times a write gave up waiting for readers that did not read.
  std::uint64_t waited_out() const { return waited_out_.load(); }
  // How many times a lock file was left out because a look at it took
  // longer than kSlowLookUs of this thread's time.
  std::uint64_t files_left_out() const { return left_out_.load(); }

  // How long a write waits for the waiters of the event it writes over to
  // read it; readers that let it pass are not waited for again until they
  // have read (at most kLateLimit identifiers are remembered so).
  static constexpr DWORD kReadersMs = 2000;
  static constexpr std::size_t kLateLimit = 4096;
  static constexpr DWORD kMoveOverMs = 1500;
  // A look at one lock file that takes longer than this (the kernel walks
  // the file's every lock) leaves the file out of the looks for a while:
  // only its own waiters, whose user added the locks, go without.
  static constexpr long kSlowLookUs = 500;
  static constexpr DWORD kLeaveOutMs = 10000;

 private:
  DWORD BeginWrite(DWORD timeout_ms);
  void EndWrite();
  // Waits until no waiter of the event now in the area holds its read byte.
  void AwaitReaders();
  // A file whose record locks the relay looks at: the area's, or a user's
  // reader file.
  struct LockFile {
    platform::UniqueFd own;  // a reader file's descriptor
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    std::atomic<std::int64_t> left_out_until_ms{0};  // steady clock
  };
  // The files to look at now: the area's and the reader files of the
  // folder as it is (each its user's own).
  std::vector<std::shared_ptr<LockFile>> LockFiles();
  // held(fd) on one file, unless the file is left out; a look that took
  // too long leaves it out and counts as nothing held.
  bool Look(LockFile& file, const std::function<bool(int)>& held);

  platform::Mutex mutex_;
  platform::Semaphore semaphore_;
  platform::Event ready_;
  platform::Event spare_;
  platform::FileMapping mapping_;
  platform::MappedView view_;
  platform::UniqueFd guard_;    // the lock of RelayGuardFile
  platform::UniqueFd area_fd_;  // the area's file
  std::size_t size_ = 0;
  bool created_ = false;
  bool taken_up_ = false;
  std::uint32_t found_sequence_ = 0;
  std::set<std::uint32_t> late_;  // identifiers whose readers let the bound pass
  std::atomic<std::uint64_t> waited_out_{0};
  std::atomic<std::uint64_t> left_out_{0};
  std::mutex files_m_;
  std::shared_ptr<LockFile> area_file_;
  std::map<uid_t, std::shared_ptr<LockFile>> readers_;
  std::atomic<bool> written_{false};  // by this relay
  std::chrono::steady_clock::time_point created_at_{};
  DWORD retry_ = 2, interval_ms_ = 1000;
};

// ---- Relay queue ------------------------------------------------------------

// Who sent a connection's event, as its transport proves it.
struct Sender {
  uid_t uid = static_cast<uid_t>(-1);
  std::string user;              // authenticated user name
  std::string host;              // "" local, else the remote machine (pipe through hostd)
  std::uint32_t address_be = 0;  // TCP: the peer's address
  bool service_account = false;
};

// The sending machine as the transport proves it: this computer for a
// local sender, the name hostd vouched for, else the peer address's name
// in the hosts table (or the address itself), at most 15 characters.
std::string SendingMachine(const Sender& sender);
// Puts the proven sending machine into a record a user (not the service
// account, which relays other machines' events) sent.
void ProvenSender(common::TV_EVENT_MESSAGE* m, const Sender& sender);

struct RelayConnection {
  DWORD relayed = 0;
  DWORD kind = 0;  // 0 event pipe, 1 TCP
  const platform::Event* stop = nullptr;
  platform::Socket sock;
  platform::NamedPipe pipe;
  Sender sender;
  // The record as received (the listener's receiver thread reads it, so a
  // slow sender never holds the dispatcher); status of that receive.
  std::vector<char> data;
  DWORD receive_status = 0;
};

class CTvEvQueue {
 public:
  virtual ~CTvEvQueue();
  void Init(platform::Event* queue_event, std::size_t limit);
  // False (and the element stays with the caller) when the queue is full.
  bool Put(std::unique_ptr<RelayConnection>& element);
  bool Get(std::unique_ptr<RelayConnection>* out);
  void Clear();
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::unique_ptr<RelayConnection>> items_;
  platform::Event* event_ = nullptr;
  std::size_t limit_ = 0;
  bool init_ = false;
};

// ---- Forms and checks ---------------------------------------------------------

// CheckEventRecvData: 0 or 0x60000012 (the failed field in *why).
DWORD CheckEventRecvData(char* message, std::size_t received, const char** why);
// Brings a received record into the full layout and tells its form:
// returns the relayed flag; *stamped the extended format of this message.
DWORD NormalizeForm(common::TV_EVENT_MESSAGE* m, std::size_t received, bool* stamped);
bool ValidEventId(const char* id, std::size_t max_len, bool allow_star);

// ---- Transfers ------------------------------------------------------------------

// Both senders end every blocking step (connect, credential, send, answer)
// as soon as stop is requested, with 0x60000012.
DWORD TvEvSendToJobServerSock(const std::string& machine, const void* record, std::size_t size,
                              const EventConfig& config, DWORD answer_limit_s, std::stop_token stop);
DWORD TvEvSendToJobServerMailslot(const std::string& machine, const void* record, std::size_t size, bool pieces,
                                  std::stop_token stop);

// ---- Manager -----------------------------------------------------------------------

// Connections read at once, and how many of them one user may hold (the
// service account, which relays other machines' events, is not limited).
inline constexpr std::size_t kMaxReceivers = 64;
inline constexpr std::size_t kMaxReceiversPerUser = 8;

class CTvEvManage {
 public:
  CTvEvManage() = default;
  virtual ~CTvEvManage();

  void Start(int role, int skip_marked, char marker);
  void Stop();
  bool started() const { return started_; }

  // Local delivery (with and without the duplicate test): nonzero when
  // the event counts as delivered, else 0 with the cause in *error.
  // stamped: the message is in the extended format (the duplicate test
  // and the record file apply).
  int SendToLMEx(const common::TV_EVENT_MESSAGE& m, bool stamped, DWORD* error);
  int SendToLM(const common::TV_EVENT_MESSAGE& m, bool stamped, DWORD* error);
  DWORD SendToJobServer(const std::string& machine, common::TV_EVENT_MESSAGE* m, bool stamped);
  static bool IsMyself(const std::string& machine);

  // Record file.
  void CheckEventRecordFile();
  int CheckEventData(const common::TV_EVENT_MESSAGE& m);
  void EntryEventData(const common::TV_EVENT_MESSAGE& m, int mode);
  std::string RecordFilePath() const;
  // The note of a delivery in progress (LOG/TAVOEVTR.PND): the event's
  // record and the area's sequence before its write, on disk before the
  // write. At start a note left by a crash tells whether the area was
  // written, and the record is then entered, so that a copy sent again is
  // delivered exactly once either way.
  // The dispatcher's note stays until its sender was answered (Dispatch
  // clears it then), so that a crash before the answer is known at the next
  // start and the event kept past the ring (LOG/TAVOEVTR.CUT) for the copy
  // its sender sends again. The mailslot listener, which answers nobody,
  // keeps a note of its own and clears it at once.
  std::string PendingNotePath() const;
  std::string NotePath(int which) const;
  std::string CutListPath() const;
  static void NotesOfThisThreadAnswerNobody();
  void NotePending(const common::TV_EVENT_MESSAGE& m, std::uint32_t sequence);
  void NotePendingWritten();
  void ClearPending();
  void SettlePending(bool area_taken_up, std::uint32_t found_sequence);
  // EntryEventData with the record built (record_lock_ held).
  void EntryRecord(const common::EventRecord& rec, int mode);

  // Dispatch of one received connection, answer included.
  void Dispatch(RelayConnection& c);
  // The decision without the answer: 0 or the status of the NAC.
  DWORD Route(common::TV_EVENT_MESSAGE* m, std::size_t received, const Sender& sender, DWORD receive_status);

  // For the hosting tests: bound ports and queue.
  WORD tcp_port() const { return tcp_port_.load(); }
  CTvEvQueue& queue() { return queue_; }
  int role() const { return role_; }
  // Events written into the delivery area since the start.
  std::uint64_t delivered() const { return delivered_.load(); }
  // Writes that gave up waiting for readers that did not read.
  std::uint64_t reader_waits_given_up() const { return shm_.waited_out(); }
  std::uint64_t lock_files_left_out() const { return shm_.files_left_out(); }

 private:
  void DispatchThread(std::stop_token st);
  void WaitSockThread(std::stop_token st);
  void WaitPipeThread(std::stop_token st);
  void WaitMailslotThread(std::stop_token st);
  void Receive(std::unique_ptr<RelayConnection> c);
  void ReceiveOne(RelayConnection& r, platform::ConnectionGate::Place& place, const platform::Event& abort);
  void Answer(RelayConnection& c, bool ack);
  bool QueueOrRefuse(std::unique_ptr<RelayConnection>& c);
  std::vector<std::string> Targets(const common::TV_EVENT_MESSAGE& m, DWORD* status);
  void JoinReceivers();

  CTvEvShareMem shm_;
  CTvEvQueue queue_;
  platform::Event queue_event_;
  platform::Event stop_event_;
  // Requested with the stop event: ends the transfers in flight.
  std::stop_source transfer_stop_;
  std::jthread dispatch_thread_, sock_thread_, pipe_thread_, mailslot_thread_;
  int role_ = 0;
  int skip_marked_ = 0;
  char marker_ = 0;
  bool started_ = false;
  bool mailslot_fallback_ = true;
  std::atomic<bool> sockets_{true};
  std::atomic<WORD> tcp_port_{0};
  // A plug-in that missed its acknowledgement gets a short wait until it
  // answers again, so one slow plug-in does not hold every event 30 s.
  std::atomic<bool> plugin_late_{false};
  std::mutex record_lock_;  // record file users of this process
  // Orders local deliveries from the pending note to the record, so that
  // no other write moves the area's sequence in between.
  std::mutex delivery_lock_;
  // The open pending notes, the dispatcher's and the mailslot listener's.
  platform::UniqueFd pending_[2];
  // Deliveries a crash may have cut the answer of (record_lock_ held).
  std::vector<common::EventRecord> cut_;
  void SettleNote(int which, bool area_taken_up, std::uint32_t found_sequence);
  void LoadCutList();
  void KeepCut(const common::EventRecord& rec);
  // Receiver threads of accepted connections, one per place of the gate.
  platform::ConnectionGate gate_{platform::ConnectionGate::Limits{kMaxReceivers, kMaxReceiversPerUser}};
  std::mutex receivers_lock_;
  struct ReceiverSlot {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<ReceiverSlot> receivers_;
  std::string product_key_;
  std::atomic<std::uint64_t> delivered_{0};
};

// Process-wide format switch and record count.
extern std::atomic<bool> g_fSys;
extern std::atomic<DWORD> g_dwSave;

CTvEvManage& Manager();

inline constexpr DWORD kPluginAckMs = 30000;
inline constexpr DWORD kPluginLateAckMs = 1000;

}  // namespace evrelay
