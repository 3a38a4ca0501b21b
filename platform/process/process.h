// Processes: start a program (suspended if asked) with its own environment,
// working folder, standard handles, process group, priority class and
// account; resume, terminate with a chosen exit code, wait, exit code, times
// and memory figures; open a process by id; list processes.
//
// Exit codes. A program that exits normally reports its exit status (0-255).
// A program killed by a signal reports ExitCodeFromSignal(signal), that is
// 0xC0000000 plus the signal number (SIGKILL from outside: 0xC0000009).
// A process that Terminate ended reports the exit code given to Terminate:
// Linux cannot set another process's exit status, so Terminate remembers the
// requested code beside the process and kills it with SIGKILL; when the
// process is then found dead of SIGKILL, the remembered code is reported.
// The code is remembered in the process that called Terminate, for every
// handle of that process to the same target.
//
// Handles are RAII: a Process owns a pidfd (pidfd(), for waits over several
// objects) that refers to exactly one process even after its id is reused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace platform {

inline constexpr DWORD STILL_ACTIVE = 259;

// Priority classes and the nice values they map to (ProcessNiceValue).
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

// IDLE 19, BELOW_NORMAL 10, NORMAL 0, ABOVE_NORMAL -5, HIGH -10,
// REALTIME -20 (a nice value, never a real-time scheduling class, so that a
// runaway job cannot starve the machine). nullopt for an unknown class.
std::optional<int> ProcessNiceValue(DWORD priority_class);
// The class whose nice value is nearest to nice (ties toward NORMAL).
DWORD PriorityClassFromNice(int nice);

inline constexpr DWORD kSignalExitBase = 0xC0000000u;
inline constexpr DWORD ExitCodeFromSignal(int signal) { return kSignalExitBase | static_cast<DWORD>(signal & 0x7F); }

// One standard handle of a new process.
struct StdHandle {
  enum class Kind { kInherit, kNull, kFd, kFile };
  Kind kind = Kind::kInherit;
  int fd = -1;          // kFd: a file or pipe descriptor of the caller, duplicated
  std::string path;     // kFile: opened for the slot (read for stdin, else write)
  bool append = false;  // kFile output: append instead of truncating

  static StdHandle Inherit() { return {}; }
  static StdHandle Null() { return {Kind::kNull, -1, {}, false}; }
  static StdHandle Fd(int fd) { return {Kind::kFd, fd, {}, false}; }
  static StdHandle File(std::string path, bool append = false) { return {Kind::kFile, -1, std::move(path), append}; }
};

struct StartInfo {
  // The program. Empty: argv[0]. A name without '/' is searched in the PATH
  // of the new environment; a relative path is taken from working_folder.
  std::string application;
  // Arguments, argv[0] included. Empty: command_line split by
  // SplitCommandLine.
  std::vector<std::string> argv;
  std::string command_line;
  // "NAME=value" entries; nullopt: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  std::string working_folder;  // empty: the caller's
  StdHandle std_in, std_out, std_err;
  bool new_process_group = false;  // the process leads a group of its own
  bool new_session = false;        // also a session without a terminal (implies a group)
  DWORD priority_class = 0;        // 0: the caller's priority
  std::string user;                // empty: the caller's account
  // The account of `user` as the caller has already looked it up: the
  // start then takes its ids, groups and home from here and reads no user
  // database. Ignored when `user` is empty.
  struct Account {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;  // supplementary groups, as getgrouplist gives them
    std::string name, home, shell;
  };
  std::optional<Account> account;
  bool suspended = false;  // nothing of the program runs until Resume
  // A suspended start waits for Resume in a process that shares the
  // caller's memory, so that no second program is loaded. Its memory in
  // /proc is the caller's until then; GetMemory gives no figures of it (all
  // 0) until it runs its program. false: it waits in the exec helper, a
  // program of its own.
  bool shared_wait = true;
  // Not empty: called right before the process is made, after every check
  // of the start; a non-zero answer ends the start with that answer and
  // nothing is made. Starts take no lock of their own: several threads
  // may start processes at once.
  std::function<DWORD()> before_spawn;
  // Not empty: a keeper process of the caller's account is the program's
  // parent. It waits for the program, writes its ProcessEndRecord to this path (through path.tmp and
  // a rename) and then ends the way the program ended. The program leads
  // the group or session asked for; the keeper stays in the caller's and
  // ignores the signals meant for the program's group. It outlives the
  // caller, so the end is known even when nobody waits any more. The
  // handle's id, times, memory and priority are the program's own; waits
  // and the exit code come through the keeper.
  std::string end_record;
};

// How a kept program ended (StartInfo::end_record); the job daemon writes
// the same record for the processes it starts.
inline constexpr std::uint32_t kProcessEndMagic = 0x45505654;  // "TVPE"
struct ProcessEndRecord {
  std::uint32_t magic = kProcessEndMagic;
  std::uint32_t ran = 0;        // 1: the program itself was run
  std::int32_t pid = 0;         // the program's process id
  std::uint32_t exit_code = 0;  // as GetExitCode gives it for a program that
                                // ended by itself (signals as ExitCodeFromSignal)
  std::int64_t end_time = 0;    // seconds since 1970-01-01 UTC
  // The program's CPU times as its collection gave them, in 100-ns units
  // (ProcessTimes): once it is collected only its parent knows them.
  std::uint64_t user_time = 0;
  std::uint64_t kernel_time = 0;
};
static_assert(sizeof(ProcessEndRecord) == 40);
// A record of the earlier form, without the times (still read).
inline constexpr std::size_t kProcessEndRecordShortSize = 24;

// Writes a small record file whole (mode 0600): as a file without a name in
// path's folder that is then linked under path, or, where that way is not
// open (no such files there, or path exists already), under path + ".tmp"
// renamed over path. A reader finds the record whole or not at all.
// ERROR_SUCCESS or the system's error.
[[nodiscard]] DWORD WriteRecordFile(const std::string& path, const void* data, std::size_t size);
// WriteRecordFile of a ProcessEndRecord.
[[nodiscard]] DWORD WriteProcessEndRecord(const std::string& path, const ProcessEndRecord& record);
// Reads a record written as above; false when it is missing or not whole.
// A record of the earlier form reads with times 0 and *with_times false.
bool ReadProcessEndRecord(const std::string& path, ProcessEndRecord* record, bool* with_times = nullptr);
// The exit code of a wait status, as GetExitCode gives it for a program
// that ended by itself.
DWORD ExitCodeFromWaitStatus(int wait_status);
// The start time of a process in clock ticks since boot (/proc/<pid>/stat
// field 22); with the pid it names one process for good. false when there
// is no such process or it has ended (a zombie).
bool ProcessStartTicks(DWORD pid, std::uint64_t* ticks);

// Times in 100-ns units: creation and exit since 1601-01-01 UTC (0 = not
// ended), kernel and user CPU time used. Creation has the clock-tick grain
// of /proc (10 ms); the exit time is when this program first saw the end
// (a wait, an exit-code or times query), since Linux keeps no exit time.
struct ProcessTimes {
  std::uint64_t creation = 0;
  std::uint64_t exit = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// Memory figures in bytes: working set = resident memory, page file usage
// = virtual size, private bytes = data plus stack mappings. After the end
// the last figures seen are kept (the peak also from the child's rusage).
// A start that shares its starter's memory until it runs its program (a
// suspended start before Resume) has no figures until then (they stay 0):
// its memory is its starter's.
struct ProcessMemory {
  std::uint64_t working_set = 0;
  std::uint64_t peak_working_set = 0;
  std::uint64_t pagefile_usage = 0;
  std::uint64_t peak_pagefile_usage = 0;
  std::uint64_t private_bytes = 0;
};

struct ProcessState;  // shared by every handle of this program to one process

// When OpenProcess reads the process's start time (its creation time and
// start_ticks). kNow: at once, for a handle that may be asked long after
// its process ended and was collected by its parent. kAtFirstNeed: at the
// first query that needs it, for a caller that only checks the process
// through its pidfd, or asks for figures while it cannot be collected yet;
// a process collected before that query has creation = the time of the
// open. Either way the handle never takes another process's figures.
enum class StartTimeRead { kNow, kAtFirstNeed };

class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const { return state_ != nullptr; }
  DWORD id() const;
  // A descriptor that polls readable once the process has ended; -1 when
  // not valid. Owned by the handle.
  int pidfd() const;
  // True while a suspended start waits for Resume.
  bool suspended() const;
  // True once a look of this handle (its exit code, figures, a wait) found
  // the process ended; asks the system nothing. False says only that no
  // look found it so yet.
  bool end_seen() const;
  // The process's start time in clock ticks since boot, as
  // ProcessStartTicks reads it; 0 when not valid, or when a handle opened
  // with StartTimeRead::kAtFirstNeed is first asked after its process was
  // collected.
  std::uint64_t start_ticks() const;

  // Lets a suspended process run its program. ERROR_SUCCESS, or the error
  // that starting the program met (the process then ends).
  [[nodiscard]] DWORD Resume();
  // Ends the process (and its group when it leads one and whole_group) and
  // makes the exit code read back as exit_code. ERROR_SUCCESS also when it
  // had already ended.
  DWORD Terminate(DWORD exit_code, bool whole_group = false);
  // WAIT_OBJECT_0 when ended, WAIT_TIMEOUT, or WAIT_FAILED.
  [[nodiscard]] DWORD Wait(DWORD timeout_ms);
  // STILL_ACTIVE while running. ERROR_NOT_SUPPORTED when the process was
  // not started here and its status was collected before it could be read.
  [[nodiscard]] DWORD GetExitCode(DWORD* code);
  [[nodiscard]] DWORD GetTimes(ProcessTimes* times);
  [[nodiscard]] DWORD GetMemory(ProcessMemory* memory);
  // GetTimes, and when memory is not null the working set, page file usage
  // and private bytes of GetMemory, with one read of the stat file (and one
  // of the sizes when they are asked for and the process has memory of its
  // own) instead of the stat file for each query and the status file. The
  // peaks are not read: they are the highest figures seen so far.
  [[nodiscard]] DWORD GetTimesAndMemory(ProcessTimes* times, ProcessMemory* memory);
  // For an ended process that this program did not start: the CPU times
  // and peak resident size its parent took when it collected it, which
  // nobody else can read any more. They replace the times seen so far (the
  // peak stays when it is larger) and nothing more of the process is read.
  // A process started here has them from its own collection: no change.
  void TakeEndFigures(const ProcessTimes& times, std::uint64_t peak_working_set);
  [[nodiscard]] DWORD GetPriorityClass(DWORD* priority_class);
  [[nodiscard]] DWORD SetPriorityClass(DWORD priority_class);
  void Close();

 private:
  friend DWORD StartProcess(const StartInfo&, Process*);
  friend DWORD OpenProcess(DWORD, Process*, StartTimeRead);
  std::shared_ptr<ProcessState> state_;
};

// Starts a program. ERROR_SUCCESS, or: ERROR_FILE_NOT_FOUND /
// ERROR_PATH_NOT_FOUND (no program), ERROR_DIRECTORY (working folder missing,
// or one the program's account may not enter: it is entered as that account),
// ERROR_ACCESS_DENIED (no right to run it, to raise the priority or to run
// as that user), ERROR_NO_SUCH_USER, ERROR_BAD_EXE_FORMAT,
// ERROR_INVALID_PARAMETER, ERROR_NO_UNICODE_TRANSLATION (the program, its
// folder or an argument has no form in the system's character set). The
// texts of info are CP932 and reach the program in the system's set
// (platform/text); the process's own environment is taken as it is.
[[nodiscard]] DWORD StartProcess(const StartInfo& info, Process* process);

// Opens a running process by id. ERROR_INVALID_PARAMETER when there is
// none (as the system answers), ERROR_ACCESS_DENIED.
[[nodiscard]] DWORD OpenProcess(DWORD pid, Process* process, StartTimeRead start_time = StartTimeRead::kNow);

// This program's own id.
DWORD CurrentProcessId();

// Command lines written the way programs on the other platform parse them:
// blanks separate arguments, double quotes group, 2n backslashes before a
// quote give n backslashes, 2n+1 give n and a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& command_line);
// The inverse: each argument quoted when needed so that it splits back.
std::string BuildCommandLine(const std::vector<std::string>& argv);

// Environment blocks: "NAME=value" entries each ending in NUL, the block
// ending in one more NUL.
std::vector<std::string> EnvironmentFromBlock(const char* block);
std::string EnvironmentBlock(const std::vector<std::string>& entries);
std::vector<std::string> CurrentEnvironment();

// Kinds of a descriptor, as a start decides whether a caller's standard
// handle may pass on: a file, a character device (a terminal, /dev/null),
// a pipe or socket, or unknown.
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;
DWORD GetFileType(int fd);

// A copy, in this program and close-on-exec, of descriptor fd of process
// pid (the caller needs the right to trace it: root, or the same user).
// ERROR_INVALID_PARAMETER when there is no such process,
// ERROR_INVALID_HANDLE when it has no such descriptor,
// ERROR_ACCESS_DENIED.
[[nodiscard]] DWORD DuplicateProcessFd(DWORD pid, int fd, int* copy);
// The same for the process a handle holds, through its pidfd: never a
// descriptor of another process that took the id after it ended.
[[nodiscard]] DWORD DuplicateProcessFd(const Process& process, int fd, int* copy);

// Who a process runs as, read for the process a handle holds.
struct ProcessCredentials {
  std::uint32_t uid[4] = {};  // real, effective, saved, file system
  std::uint32_t gid[4] = {};
  // Owner of its /proc entry: the effective user, or root when the process
  // changed its ids (a set-user-id program) and may not be examined by
  // its own user.
  std::uint32_t proc_owner = 0;
  bool capabilities = false;  // it holds some permitted capability
};
// False when the process has ended: the handle's pidfd is asked after the
// figures were read, so they are never another process's.
bool GetProcessCredentials(const Process& process, ProcessCredentials* out);
// Only the ids (uid, gid; the rest of *out is left as it was), read through
// the handle's pidfd where the kernel can: fewer reads than the whole
// credentials, and never another process's. False when they cannot be
// read; *gone (when given) then says the process was collected, so that
// its id may name another process now.
bool GetProcessIds(const Process& process, ProcessCredentials* out, bool* gone = nullptr);

struct ProcessEntry {
  DWORD pid = 0;
  DWORD parent_pid = 0;
  std::string name;  // the program's file name
  std::uint32_t uid = 0;
};
// The running processes, by id.
std::vector<ProcessEntry> EnumProcesses();
// The account name of a process's (real) user; "" when it is gone.
std::string ProcessUserName(DWORD pid);
// The (real) user id of a process; false when it is gone.
bool ProcessRealUid(DWORD pid, std::uint32_t* uid);
// A process's arguments as one command line (BuildCommandLine); "" when gone.
std::string ProcessCommandLine(DWORD pid);

}  // namespace platform
