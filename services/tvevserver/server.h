// The event manager server tvevserver: settings and folders, the logs, the
// parent log and definition-state log, request reception and its handlers,
// definition loading and the running engine. One Server per process (the
// exports of exports.cpp drive the global one); tests make their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/socket/gate.h"
#include "services/tvevserver/module_api.h"
#include "services/tvevserver/module_host.h"
#include "services/tvevserver/notice_sound.h"

namespace evsrv {

// ---- status codes -----------------------------------------------------------
inline constexpr std::uint32_t kErrNoThread = 0x80000000;
inline constexpr std::uint32_t kErrFile = 0x80000001;
inline constexpr std::uint32_t kErrMemory = 0x80000002;
inline constexpr std::uint32_t kErrDamaged = 0x80000003;
inline constexpr std::uint32_t kErrItem = 0x80000010;
inline constexpr std::uint32_t kErrNotWaiting = 0x80000011;
inline constexpr std::uint32_t kErrActRunning = 0x80000012;
inline constexpr std::uint32_t kErrBoxRead = 0x80000020;
inline constexpr std::uint32_t kErrFull = 0x80000030;
inline constexpr std::uint32_t kErrMaxRun = 0x80000031;
inline constexpr std::uint32_t kErrDuplicate = 0x80000032;
inline constexpr std::uint32_t kErrNoDef = 0x80000033;
inline constexpr std::uint32_t kErrNotRunning = 0x80000034;
inline constexpr std::uint32_t kErrRunning = 0x80000035;
inline constexpr std::uint32_t kErrEditing = 0x80000036;
inline constexpr std::uint32_t kErrResume = 0x80000037;
inline constexpr std::uint32_t kErrName = 0x80000038;
inline constexpr std::uint32_t kErrCheck = 0x80000040;
inline constexpr std::uint32_t kErrRight = 0x80000041;
inline constexpr std::uint32_t kErrVersion = 0x80000042;
inline constexpr std::uint32_t kErrCut = 0x70000008;

inline constexpr char kDisplayName[] = "ORVEX/TAVO SignalDesk Service";
inline constexpr char kEventSource[] = "ORVEX/TAVO";

// ---- wire records -----------------------------------------------------------
// Header of every message: the 4-byte length N comes first, then this.
struct MsgHeader {
  std::uint32_t code;
  std::uint32_t length;
  std::uint32_t file_id;
  std::uint32_t result;
  char user[41];
  char computer[16];
  char server[19];
};
static_assert(sizeof(MsgHeader) == 92);
inline constexpr std::uint32_t kHeaderSize = 92;
// Largest upload block of request 15 (a definition of 9,999 items fits);
// it is read only after the rights and owner checks, and held only as far
// as it has come.
inline constexpr std::uint32_t kMaxMessage = 16u << 20;
// Largest payload of a request, by its kind: a name, a run, file or box
// record fits in the first; the others carry nothing. A longer request is
// refused before anything of it is allocated.
inline constexpr std::uint32_t kMaxRecordPayload = 1024;
inline constexpr std::uint32_t kMaxPlainPayload = 256;
std::uint32_t MaxPayload(std::uint32_t code);
// Connections served at once, and how many of them one user may hold.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerUser = 8;

inline constexpr std::size_t kRunRecordSize = 268;   // name[260], by-id, resume
inline constexpr std::size_t kFileRecordSize = 264;  // name[260], plain
inline constexpr std::size_t kBoxRecordSize = 20;

struct DefRecord {
  char name[260];
  std::uint32_t file_id;
  std::uint32_t status;
  std::uint32_t time;
  char edit_user[41];
  char edit_computer[19];
};
static_assert(sizeof(DefRecord) == 332);

// ---- files ------------------------------------------------------------------
enum FileStatus : std::uint32_t { kNoActive = 0, kActiveRun = 1, kActiveStop = 2, kEdit = 3 };

struct ParentRecord {
  char name[257];
  char reg_computer[16];
  char reg_user[41];
  char edit_computer[16];
  char edit_user[42];
  std::uint32_t id;
  std::uint32_t state;
  std::uint32_t items;
  std::uint32_t size;
  std::uint32_t time;
  std::uint32_t event;  // always 0 on disk: runs are found in memory
};
static_assert(sizeof(ParentRecord) == 396);
static_assert(offsetof(ParentRecord, id) == 372);

struct StateRecord {
  std::uint32_t f[12];
};
static_assert(sizeof(StateRecord) == 48);
inline constexpr std::uint32_t kHeaderType = 99;
// Run state of a header record: written when the group is made and again
// as each run starts.
inline constexpr std::uint32_t kHeaderRunState = 3;

inline constexpr char kParentLog[] = "TvSigDeskPData.log";
inline constexpr char kStateLog[] = "TvSigDeskData.log";
inline constexpr char kResultLog[] = "TvSigDeskOut.log";
inline constexpr char kTraceLog[] = "TvSigDeskServer.log";
inline constexpr char kSettingsFile[] = "tvevsvc.ini";

struct Settings {
  std::uint32_t next_id = 1;
  int maxlog = 256;
  int keepline = 1000;
  bool trace = false;
  int trace_num = 1;
  std::string version = "7.0";
  bool evtflag = false;
  bool actflag = true;
  int edit_timeout_s = 300;  // how long a lock lives without a keep-alive
  // [OTHERDATA] MAXDEFSIZE and MAXUSERSIZE, in MiB: the room the per-box
  // data files of one definition, and of all definitions of one owner,
  // may take in the definition folder.
  std::uint64_t data_def_bytes = std::uint64_t(64) << 20;
  std::uint64_t data_user_bytes = std::uint64_t(256) << 20;
  NoticeSetting evt_sound, act_sound, err_sound;  // [NOTICE]
};

// A small manual-reset signal.
class Signal {
 public:
  void Set();
  void Reset();
  bool IsSet();
  // true when set within timeout_ms (-1: no limit).
  bool Wait(int timeout_ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Run;
class Server;
// One started box thread: its own done and stop flags and its own stop
// event, so a thread that is ending never touches its successor's. The
// flags are atomic and need no lock.
class BoxThread {
 public:
  BoxThread() = default;
  BoxThread(const BoxThread&) = delete;
  BoxThread& operator=(const BoxThread&) = delete;

  // The thread has ended (true before it starts).
  bool done() const { return done_; }
  void MarkDone() { done_ = true; }
  // The run asked the box to stop (its stop event is signalled as well).
  bool stop_requested() const { return stop_; }
  void RequestStop() { stop_ = true; }
  // An event box's module waits with its watch set: only then does the
  // box show as waiting to the clients (BoxStates).
  bool watching() const { return watching_; }
  void SetWatching(bool on) { watching_ = on; }
  // The box's stop event (an eventfd), -1 once closed.
  int stop_fd() const { return fd_.get(); }
  // The child process the box's module runs in; Kill() from any thread.
  ModuleHost& host() { return host_; }

  // ---- for tests
  // Whether the thread is still to be joined (or let go) by the run.
  bool joinable_for_test() const { return t_.joinable(); }

 private:
  friend class Run;
  std::thread t_;  // Set when started by the run thread; joined by it.
  std::atomic<bool> done_{true};
  std::atomic<bool> stop_{false};
  std::atomic<bool> watching_{false};
  // Set before the thread starts; closed by the thread itself under the
  // run's table_m_, which the run holds when it signals the box's copy.
  platform::UniqueFd fd_;
  ModuleHost host_;
};
struct EditSlot {
  std::uint32_t id = 0;
  std::int64_t keepalive = 0;
  std::string user;
  std::shared_ptr<Signal> end;
};

// Connection of a request as the handlers see it.
struct Conn {
  std::uint32_t handle = 0;
  std::string peer_user;  // the user the credential proved
  bool peer_service = false;
};

// Rights check: permitted (true/false) or a failure (kErrCheck).
using RightsCheck = std::function<std::uint32_t(const std::string& user, std::uint32_t mask, bool* permitted)>;

// In-memory run of one definition: its parameters, its box table with the
// lock that guards it, the signals that wake its run thread and its box
// threads. The box table is reached only through a Table, which holds the
// table lock while it lives.
class Run {
 public:
  struct Params {
    std::uint32_t n = 0, id = 0, conn = 0;
    int mode = 0;  // 0 fresh run, 1 continue, 2 restart without reply
    std::string name;
  };
  // What wakes the run thread; WaitSignals takes them all at once.
  struct Signals {
    bool box_notify = false, state_change = false, end_request = false;
  };
  // The run's facts of one box that never change once it is loaded.
  struct BoxFacts {
    std::int32_t item_id = 0;
    bool has_sources = false;
    int delay_ms = 0;
    std::uint32_t retry_interval_ms = 0;
    std::string module;  // the module's file name
    std::string name;    // the box's display name
  };

  Run(Server* server, Params params);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  Server& server() const { return *server_; }
  std::uint32_t n() const { return params_.n; }
  std::uint32_t id() const { return params_.id; }
  std::uint32_t conn() const { return params_.conn; }
  int mode() const { return params_.mode; }
  const std::string& name() const { return params_.name; }
  // The definition's registering user, whom every module acts as.
  const std::string& owner() const { return owner_; }

  // The box table held under the table lock.
  class Table {
   public:
    std::uint32_t id() const { return run_.id(); }
    const std::string& name() const { return run_.name(); }
    const std::string& owner() const { return run_.owner(); }
    // The item count; item(n()) is the all-zero entry that ends the table.
    std::uint32_t n() const { return run_.n(); }
    ALLINFO& item(std::size_t i) { return run_.items_[i]; }
    // Event and action boxes, the first entries of the table.
    int boxes() const { return run_.boxes_; }
    void set_boxes(int boxes);
    // A text kept as long as the run.
    const char* Keep(const std::string& s);
    // A thread or an event could not be created: the run ends.
    bool fatal() const { return run_.fatal_; }
    void SetFatal() { run_.fatal_ = true; }
    // The parent record copy whose computer and user fields go into the
    // result-log lines.
    const ParentRecord& parent() const { return run_.parent_; }
    void set_parent(const ParentRecord& p) { run_.parent_ = p; }
    // What a box thread reads of its box outside the lock.
    BoxFacts Facts(int index);

    // ---- box threads
    // Whether box index has no thread running.
    bool BoxThreadDone(int index) const;
    // Sets the box's stop flag and its stop event.
    void StopBox(int index);
    // A new box thread entry for box index with its stop event: the
    // thread of the box before is joined when it has ended, else let go
    // (it no longer calls its module). Null when no event can be made.
    std::shared_ptr<BoxThread> NewBoxThread(int index);
    // Runs body on b's thread and makes b the box's thread; false (b's
    // stop event closed) when no thread can be made.
    bool SpawnBoxThread(int index, const std::shared_ptr<BoxThread>& b, std::function<void()> body);
    // A box thread's last step: its stop event closed, and the box left
    // without a thread unless a successor has taken it over.
    void EndBoxThread(int index, BoxThread& b);
    // Every box thread entry, for the stop at the end of the run.
    std::vector<std::shared_ptr<BoxThread>> BoxThreads() const { return run_.box_threads_; }
    // Ids of the event boxes that show waiting while their module has not
    // set its watch yet.
    std::vector<std::uint32_t> NotWatching() const;
    // Frees every item's result blocks.
    void FreeResults();

   private:
    friend class Run;
    explicit Table(Run& run) : run_(run), lock_(run.table_m_) {}
    Run& run_;
    std::unique_lock<std::mutex> lock_;
  };
  Table LockTable() { return Table(*this); }

  // Allocates the table (n detail records, n + 1 items linked to them)
  // and keeps the owner's and the definition's names; once, before the
  // run is shared.
  void SetUp(const std::string& owner);

  // ---- signals of the run thread
  void NotifyBoxes() { Notify(&box_notify_); }
  void NotifyStateChange() { Notify(&state_change_); }
  void RequestEnd() { Notify(&end_request_); }
  // Waits for any signal without a limit, then takes and resets them all.
  Signals WaitSignals();
  // The run has ended; stoppers wait for it.
  void MarkEnded() { status_change_.Set(); }
  bool WaitEnded(int timeout_ms) { return status_change_.Wait(timeout_ms); }

  // Waits up to 20 s for every box thread to end, ends the modules of
  // those that do not, and joins them (the run thread, at the end).
  void JoinBoxThreads(const std::vector<std::shared_ptr<BoxThread>>& threads);

 private:
  void Notify(bool* flag);

  Server* const server_;
  const Params params_;
  std::string owner_;  // Set by SetUp before the run is shared; read-only after.

  std::mutex table_m_;                                   // the box-table lock of this run
  std::vector<ALLINFO> items_;                           // Guarded by table_m_. n + 1 entries, the last all zero.
  std::vector<ITEMDETAIL> details_;                      // Guarded by table_m_. n entries.
  std::vector<std::unique_ptr<char[]>> texts_;           // Guarded by table_m_.
  int boxes_ = 0;                                        // Guarded by table_m_.
  bool fatal_ = false;                                   // Guarded by table_m_.
  ParentRecord parent_{};                                // Guarded by table_m_.
  std::vector<std::shared_ptr<BoxThread>> box_threads_;  // Guarded by table_m_. One per box.

  std::mutex sig_m_;
  std::condition_variable sig_cv_;
  bool box_notify_ = false;    // Guarded by sig_m_.
  bool state_change_ = false;  // Guarded by sig_m_.
  bool end_request_ = false;   // Guarded by sig_m_.
  Signal status_change_;       // the run has ended
};

class Server {
 public:
  Server();
  ~Server();

  // Starts the server with this installation folder (settings file,
  // modules). port 0: the endpoint's port ([SOCKET] PORT of the settings,
  // else the services database's); -2: a free port; -1: no listener. The rest of the start runs on a thread; Started()
  // waits for it.
  std::uint32_t Open(const std::string& install, int port = 0);
  bool WaitStarted(int timeout_ms);
  std::uint16_t Port() const;
  void Close();
  // Whether Close has begun: the waits of the box threads end with it.
  bool Stopping() const { return stopping_; }

  void SetRightsCheck(RightsCheck check) { rights_ = std::move(check); }

  // Writers.
  int Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void TraceInstalledProducts();
  int TraceText(const std::string& text);
  void ReportEvent(std::uint16_t type, std::uint32_t id, const std::vector<std::string>& strings);

  const std::string& log_dir() const { return log_dir_; }

  // Reads of a request's connection.
  std::uint32_t Recv(std::uint32_t conn, void* data, std::uint32_t size, std::uint32_t* got);

  // ---- for tests
  void InfoLogout(int kind, std::uint32_t a, std::uint32_t b, std::uint32_t c, const std::vector<const char*>& texts);
  // Where notices go instead of the sound device.
  void SetNoticeSink(NoticePlayer::Sink sink) { notices_.SetSink(std::move(sink)); }
  const std::string& def_dir() const { return def_dir_; }
  std::string DefinitionPath(std::uint32_t id) const;
  std::uint32_t GetFileLogData(std::uint32_t id, ParentRecord* r);
  std::uint32_t FileAnalize(const std::string& path, Run& run, int* boxes);
  // A fresh result log: the file removed, its line count back to 0.
  void ClearResultLog();

 private:
  // The request handlers (requests.cpp).
  struct Handlers;

  void Audit(const std::string& user, const std::string& target, const char* action, const std::string& option);
  // Plays one notice when the box's sound switch is on.
  void NoticeSound(std::int32_t sound_switch, const NoticeSetting& sound);

  const Settings& settings() const { return settings_; }

  // ---- parent log
  std::uint32_t EntryCount(std::uint32_t* n);
  int EntryCheck(const std::string& name, std::uint32_t* id);
  std::uint32_t ParentAppend(const ParentRecord& r);
  std::uint32_t ParentRewrite(std::uint32_t id, const std::function<void(ParentRecord&)>& change);
  std::uint32_t ParentDelete(std::uint32_t id);
  std::uint32_t ReadParents(std::vector<ParentRecord>* out);
  // With parent_m_ held: the whole records (a damaged file repaired, see
  // registry.cpp), and the file replaced whole by records.
  std::uint32_t LoadParents(std::vector<ParentRecord>* out);
  std::uint32_t SaveParents(const std::vector<ParentRecord>& records);
  // At start, before any request: removes what operations cut by a crash
  // left behind - a registration that never received its content, and the
  // files and saved states of definitions no longer registered (a deletion
  // cut after its registration went) - so that every listed definition is
  // whole.
  void RemoveCutLeftovers();

  // ---- state log
  std::uint32_t BoxDataWrite(Run::Table& t);
  std::uint32_t BoxStatusRewrite(const ALLINFO& item);
  // Gives the definition's header record the run state of a run that
  // starts. 0; 1 when the file cannot be opened or written.
  std::uint32_t ParentStatusRewrite(std::uint32_t id, std::uint32_t state);
  std::uint32_t BoxStatusReRead(Run::Table& t, bool all_types, bool all_statuses);
  std::uint32_t EntryDelete(std::uint32_t id);
  std::uint32_t ReadStates(std::vector<StateRecord>* out);
  std::uint32_t WriteStates(const std::vector<StateRecord>& records);
  std::uint32_t GetLogLineCount(std::uint32_t* count);
  std::uint32_t DeleteLogLine(std::uint32_t lines);

  // ---- requests
  void Dispatch(const MsgHeader& h, const std::uint8_t* payload, std::uint32_t size, Conn& conn, bool* keep_watchdog,
                std::uint32_t* watch_id);
  std::uint32_t Send(std::uint32_t conn, const void* data, std::uint32_t size);
  void SendReply(std::uint32_t conn, std::uint32_t code, std::uint32_t file_id, std::uint32_t result,
                 const void* payload = nullptr, std::uint32_t payload_size = 0, std::uint32_t length = 0);
  void SendError(std::uint32_t conn, std::uint32_t file_id, std::uint32_t code);
  void ServeConnection(std::uint32_t conn, platform::ConnectionGate::Place& place);
  // A receive thread of the server's own for an accepted connection, or a
  // refusal when every place belongs to the service account.
  void StartConnection(std::uint32_t conn);
  void JoinConnections();
  std::uint32_t CheckRights(const MsgHeader& h, const Conn& conn, std::uint32_t mask, bool* permitted);
  bool IsAdministrator(const Conn& conn);
  void EditCheck(std::uint32_t id);

  // ---- engine
  std::uint32_t ChangeToNoActive(std::uint32_t id);
  std::uint32_t EntryFileDelete(std::uint32_t id);
  std::uint32_t LineTrigger(std::uint32_t id, std::uint32_t line, std::uint32_t from, std::uint32_t to);
  std::uint32_t ActNowRun(std::uint32_t id, std::uint32_t box);
  std::uint32_t BoxEffectChange(std::uint32_t id, std::uint32_t box, std::uint8_t valid);
  std::shared_ptr<Run> FindRun(std::uint32_t id);
  std::string ModulePath(const std::string& module) const;
  // The module host program: tvevmodhost in the installation folder.
  std::string HostProgram() const { return install_ + "tvevmodhost"; }
  std::string ModuleForKey(const std::string& key);
  std::string Ini(const char* section, const char* key, const char* def = "NONEENTRY");
  std::string IniValue(const char* section, const char* key) { return Ini(section, key); }
  void WriteNextId();
  std::uint32_t StartRun(const std::string& params, std::shared_ptr<Signal> replied);

  void StartThread();
  void ListenThread();
  void RestartEvent();
  void StopAllEvent();
  void RunningThread(std::shared_ptr<Run> run, std::shared_ptr<Signal> replied);
  void EventThread(const std::shared_ptr<Run>& run, int index, BoxThread& b);
  void ActionThread(const std::shared_ptr<Run>& run, int index, BoxThread& b);
  // The steps below run with the run's box table held (t).
  bool StartBox(const std::shared_ptr<Run>& run, Run::Table& t, int index);
  void Pass1(Run::Table& t);
  void Pass2(const std::shared_ptr<Run>& run, Run::Table& t);
  void LineAftStatusChange(Run::Table& t, int index);
  void LineBefStatusChange(Run::Table& t, int index);
  int StartCheck(Run::Table& t, int index, int rule, std::uint32_t* fires);
  int GetStartRule(Run::Table& t, int box_id);
  int LinePropCheck(Run::Table& t, ALLINFO& line, ALLINFO& box, std::uint32_t index);
  void BoxLog(Run::Table& t, ALLINFO& a, int kind, const std::string& message);
  // Calls the box's module on a snapshot of its records taken under the
  // table lock; the lock is not held during the call.
  ModuleHost::Outcome CallBox(Run& run, int index, BoxThread& b, std::uint32_t kind, ModuleHost::Result* r);
  // Starts host for a module of a definition, as the definition's owner.
  std::string StartHost(ModuleHost& host, const std::string& owner, const std::string& path, const char* function,
                        int timeout_ms = 20000);
  std::uint32_t OperatorAction(std::uint32_t id, const char* tag,
                               const std::function<std::uint32_t(std::vector<StateRecord>&)>& change);
  void ReadSettings();

  // Set by Open before any thread starts, read-only after.
  std::string install_, log_dir_, def_dir_, ini_path_;
  // Read at Open; next_id is guarded by id_m_.
  Settings settings_;
  int port_request_ = 0;
  std::uint32_t listener_ = 0;
  std::atomic<bool> started_{false};
  Signal started_signal_;
  Signal listen_ended_;
  std::thread start_thread_, listen_thread_, restart_thread_, discovery_thread_;
  std::stop_source discovery_stop_;
  RightsCheck rights_;
  NoticePlayer notices_;
  platform::ConnectionGate gate_{platform::ConnectionGate::Limits{kMaxConnections, kMaxConnectionsPerUser}};

  std::atomic<bool> stopping_{false};
  std::atomic<int> threads_{0};  // the server's threads still running
  std::atomic<int> running_{0};  // definitions running
  Signal stop_event_;

  struct ConnectionThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // joined when the entry goes
  };
  std::mutex connections_m_;
  std::list<ConnectionThread> connections_;  // Guarded by connections_m_.
  // The run threads of definitions, owned the same way.
  std::mutex run_threads_m_;
  std::list<ConnectionThread> run_threads_;  // Guarded by run_threads_m_.

  // Locks of the files: the settings file, the parent log, the state log,
  // the result log, the trace log, the per-box data files (the room check
  // and the write), the service enumeration and the event source requests.
  std::mutex ini_m_, parent_m_, state_m_, trace_m_, data_m_, svcenum_m_, evsrc_m_;
  std::mutex result_m_;
  std::uint32_t result_lines_ = 0;  // Guarded by result_m_.
  std::mutex id_m_;
  std::uint32_t id_table_[256] = {};  // Guarded by id_m_.
  std::mutex edit_m_;
  EditSlot edits_[256];  // Guarded by edit_m_.
  std::mutex runs_m_;
  std::map<std::uint32_t, std::shared_ptr<Run>> runs_;  // Guarded by runs_m_.
};

// Name rule: at most 256 bytes, no ';' outside a double-byte character.
bool NameUsable(const std::string& name);
// The room a stored definition or per-box data file takes against the
// limits: its size in whole 4 KiB blocks, at least one block.
inline std::uint64_t DataFileRoom(std::uint64_t size) {
  return std::max<std::uint64_t>(1, (size + 4095) / 4096) * 4096;
}
// Plain file names the server stores: "%09u_%03u.tmp" of a registered id.
bool PlainNameAllowed(const std::string& name, std::uint32_t* id);
// CodeChange of line conditions: 0 converted, 1 invalid.
// trace (may be null): the conversion's trace lines, in order.
int CodeChange(const char* text, std::uint32_t* code, std::vector<std::string>* trace = nullptr);
// Version-6 conversion of a definition text: the version becomes 7 and
// every action box of the old numbering ("A00...") gets ";0" as the 25th
// line of its record; a text that ends inside such a record only has its
// version changed.
std::string ConvertVersion6(const std::string& text);
// The number of the version field at offset 10 (-1 when none).
int VersionNumber(const std::string& text);

}  // namespace evsrv
