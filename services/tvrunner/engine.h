// The engine's own state: the one process-wide control block and the blocks
// of each running job, with the functions the engine's steps share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/job_request.h"
#include "platform/base/types.h"
#include "platform/base/unique_fd.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "services/tvrunner/user_access.h"

namespace runner {

using platform::BYTE;
using platform::DWORD;
using platform::LONG;
using platform::WORD;

// Job errors kept in the environment block (0x2xxxxxxx) and results.
inline constexpr DWORD kErrGeneral = 0x20000000;  // event, mapping, attach
inline constexpr DWORD kErrStdoutFile = 0x20000002;
inline constexpr DWORD kErrNoMemory = 0x20000003;
inline constexpr DWORD kErrNotDelivered = 0x20000005;
inline constexpr DWORD kErrEnvironment = 0x20000007;
inline constexpr DWORD kErrFolder = 0x20000008;
inline constexpr DWORD kErrSubmitCommand = 0x2000000B;
inline constexpr DWORD kResultStateKept = 0x2000000F;
inline constexpr DWORD kErrJobLevel = 0x20000010;
inline constexpr DWORD kErrDaemonPipe = 0x20000011;
inline constexpr DWORD kErrNameTooLong = 0x20000014;
inline constexpr DWORD kErrNoSpace = 0x20000015;
inline constexpr DWORD kErrNotFound = 0x20100001;
inline constexpr DWORD kErrCannotStart = 0x20100002;
inline constexpr DWORD kErrStart = 0x20100003;
inline constexpr DWORD kErrParentParams = 0x20200004;
// End code of a process whose exit code could not be had (not the engine's
// child, no report of the job daemon).
inline constexpr DWORD kEndCodeUnknown = 0xFFFFFFFF;

inline constexpr DWORD kResRefused = 0x60000000;
inline constexpr DWORD kResMemory = 0x60000001;
inline constexpr DWORD kResNotSent = 0x60000002;
inline constexpr DWORD kResNqsClosed = 0x60000026;
inline constexpr DWORD kResDuplicate = 0x60000030;
inline constexpr DWORD kResSystem = 0x61000000;

// Job states.
inline constexpr DWORD kStateNone = 0;
inline constexpr DWORD kStateRunning = 2;
inline constexpr DWORD kStateEnded = 3;
inline constexpr DWORD kStateKilled = 5;
inline constexpr DWORD kStateStartError = 6;
inline constexpr DWORD kStatePaused = 7;
inline constexpr DWORD kStateNetGoing = 8;
inline constexpr DWORD kStateNqs = 9;

// Job type: low four bits the program kind.
inline constexpr DWORD kKindBatch = 1;
inline constexpr DWORD kKindProgram = 2;
inline constexpr DWORD kKindWin16 = 3;
inline constexpr DWORD kKindDos = 4;
inline constexpr DWORD kKindJobNet = 5;
inline constexpr DWORD kKindCom = 6;
inline constexpr DWORD kKindCmd = 7;
inline constexpr DWORD kKindPif = 8;
inline constexpr DWORD kKindOther = 15;
inline constexpr DWORD kTypeContinued = 0x2000;
inline constexpr DWORD kTypeRepeatParent = 0x4000;
inline constexpr DWORD kTypeRepeat = 0x8000;

// Control modes as the control record carries them.
inline constexpr DWORD kControlModeWithCode = 64;

// Trace levels.
inline constexpr DWORD kTraceDetach = 0x1;
inline constexpr DWORD kTraceNames = 0x2;
inline constexpr DWORD kTraceStart = 0x4;
inline constexpr DWORD kTracePipe = 0x8;
inline constexpr DWORD kTraceBox = 0x10;
inline constexpr DWORD kTraceRepeat = 0x20;
inline constexpr DWORD kTraceControl = 0x40;
inline constexpr DWORD kTraceDaemon = 0x80;
inline constexpr DWORD kTraceRelease = 0x100;
inline constexpr DWORD kTraceHandles = 0x200;
inline constexpr DWORD kTracePipeDetail = 0x400;
inline constexpr DWORD kTraceFlow = 0x800;

// The engine's settings (registry values under TVOPSVC\INITINFO). Read as
// whole 32-bit values without a lock; written under the settings lock.
struct Settings {
  std::atomic<DWORD> TavoJobControlDebugMode{0};
  std::atomic<DWORD> RouteOfJobInfoSend{1};
  std::atomic<DWORD> MinimamFreeMemoryOfJobExec{0};
  std::atomic<DWORD> MinimamFreeMemoryPerOfJobExec{0};
  std::atomic<DWORD> TypeOfJobPerformance{2};
  std::atomic<DWORD> RetryCountOfSchJobCheck{10};
  std::atomic<DWORD> RetryIntervalOfSchJobCheck{500};
  std::atomic<DWORD> RetryCountOfJobCheck{10};
  std::atomic<DWORD> RetryIntervalOfJobCheck{400};
  std::atomic<DWORD> RetryCountOfJobStatusSend{2250};
  std::atomic<DWORD> RetryIntervalMinOfJobStatusSend{50};
  std::atomic<DWORD> RetryIntervalMaxOfJobStatusSend{800};
  std::atomic<DWORD> RetryCountMaxOfJobStatusSend{20};
  std::atomic<DWORD> RetryCountMaxOfCheckDirectory{10};
  std::atomic<DWORD> RetryIntervalOfCheckDirectory{200};
  std::atomic<DWORD> CheckOfFreeSpace{2};
  std::atomic<DWORD> RetryMaxCountOfGetJobStatus{10};
  std::atomic<DWORD> RetryStartIntervalOfGetJobStatus{500};
  std::atomic<DWORD> MaxOfJobLevel{0};
  std::atomic<DWORD> ShowWindowOfCUI{1};
  std::atomic<DWORD> ShowWindowOfGUI{0};
  std::atomic<DWORD> UseOfDMOnCUI{3};
  std::atomic<DWORD> UseOfDMOnGUI{3};
  std::atomic<DWORD> CheckCodeOfExecuteError{3};
  std::atomic<DWORD> CheckCodeOfThrowError{3};
  std::atomic<DWORD> CheckCodeOfTerminateError{1};
  std::atomic<DWORD> QueueControlOfJobBox{1};
  std::atomic<DWORD> IntervalOfJobStatus{0xFFFFFFFF};
  std::atomic<DWORD> IntegrateStdout{0};
  std::atomic<DWORD> CreateConsole{0};
  std::atomic<DWORD> StdoutDirectoryCheckInterval{60000};
  std::atomic<DWORD> StdoutDirectoryFreeSpace{0};
  std::atomic<DWORD> TimeLimitCheckInterval{1000};
  std::atomic<DWORD> SumJobInfo{0};
  std::atomic<DWORD> LimitOfRepeatJob{1};
  std::atomic<DWORD> ChildJobRetryInfo{7};
  std::atomic<DWORD> NoChangeBoxCurrentDir{0};
  std::atomic<DWORD> KindOfJobMemInfo{0};
  std::atomic<DWORD> StdoutPriority{0};
  std::atomic<DWORD> JobErrorMode{0};
  std::atomic<DWORD> JobDesktop{0};
  std::atomic<DWORD> UNCToLocalPath{0};
  std::atomic<DWORD> EventlogReport{0};
  std::atomic<DWORD> VerTavoRunJobNet{1};
  // Added here: how long a status notice waits for the service's answer
  // before the attempt counts as failed (a peer that never answers must not
  // hold a job's notices for ever).
  std::atomic<DWORD> TimeOutOfJobStatusReply{30000};
};

struct RunningJob;

// TV_CONTROL_BLOCK: allocated once by TvInitializeJobControl and never
// freed, so job threads that outlive a host's shutdown never see it go.
struct ControlBlock {
  std::string server_name;
  std::string computer_name;
  std::string install_folder;                   // ends in '/'
  std::string work_folder;                      // install folder + "TEMP", or the install folder
  std::string command_interpreter = "/bin/sh";  // runs .bat and .cmd files
  std::atomic<DWORD> trace_mode{0};

  std::mutex api_lock;  // client API calls of the engine
  // Every status conversation of the engine, one after another: notices of
  // all its jobs reach the services in the order their threads came.
  std::mutex status_send_lock;
  std::mutex create_lock;  // process creation
  std::mutex table_lock;   // job table links and references
  std::mutex folder_lock;  // the process's current folder
  std::mutex stdout_lock;  // standard-output and environment files
  std::mutex trace_lock;
  std::mutex settings_lock;

  Settings settings;
  platform::Event retry_event;  // TAVO_TVCTL_RETRY_EVENT
  // The system's environment for jobs (SystemEnvironment), made at start;
  // never the service process's own, which may hold its secrets.
  std::vector<std::string> saved_env;
  bool nqs_open = false;

  std::vector<RunningJob*> buckets[10];  // oldest first
  std::thread control_thread;
  std::atomic<bool> counters_ready{false};
  std::atomic<int> running_threads{0};
  std::mutex threads_mu;
  std::condition_variable threads_cv;  // told when a job thread ends
};

// Marks the end of a job thread.
void JobThreadEnded();
// Waits until no job thread runs; false after the time-out.
bool WaitJobThreadsIdle(DWORD timeout_ms);

// The control block; null before TvInitializeJobControl succeeded.
ControlBlock* Cb();

// TV_JOB_OPTION: the request in the engine's own form.
struct JobOption {
  std::string server_name;
  LONG level = 0;  // request level + 1
  DWORD job_no = 0, parent_job_no = 0, root_job_no = 0, root_job_pid = 0;
  DWORD linked_pid = 0, job_box_id = 0;
  LONG priority = 0;
  DWORD stdout_mode = 0;  // the low byte of the request
  std::string sys_stdout_folder, user_stdout_file;
  DWORD std_handles[3] = {0, 0, 0};
  DWORD submitter_pid = 0;
  DWORD repeat_kind = 0, linked_mode = 0;
  LONG time_limit = 0;  // seconds
  DWORD start_method = 0;
  LONG cpu_time_limit = 0;  // milliseconds
  DWORD option_value = 0, throw_flags = 0;
  LONG second_limit = 0;
  DWORD exclusive_flag = 0;
  LONG status_value = 0;
  std::vector<LONG> executed_boxes;
  DWORD executed_box_count = 0;
  std::string env_file;
  LONG repeat_interval = 0, repeat_limit = 0, repeat_end_time = 0, repeat_done = 0;
  DWORD no_watch = 0;
  std::string user_name, machine_name, queue_name;
  DWORD flags = 0;
  std::string parent_machine, business_name, command, parameters, work_folder;
  DWORD exclusive_count = 0;
  std::vector<std::string> exclusive_names;
  std::string running_machine;
  DWORD exec_retry_count = 5;
  DWORD exec_retry_interval = 60000;  // milliseconds

  bool nqs() const { return (flags & common::kJobRequestFlagNqs) != 0; }
};

// TV_JOB_ENVIRONMENT.
struct JobEnvironment {
  std::vector<std::string> env;  // "NAME=value", sorted by name without case
  bool have_env = false;
  platform::UniqueFd std_fds[3];  // the submitter's handles, duplicated
  DWORD error = 0;
  platform::Event derived_event;
  platform::Event end_event;
  std::mutex derived_lock;
  std::mutex control_lock;
  std::mutex info_lock;
  std::mutex net_lock;
  std::mutex table_lock;  // the derived-job table while it is merged or summed
  bool table_failed = false;
};

// TV_DERIVED_JOB_ENTRY: what a parent knows of one derived job.
struct DerivedEntry {
  LONG job_no = 0;
  DWORD state = 0;
  std::string machine;
  DWORD figures[5] = {0, 0, 0, 0, 0};  // smallest, largest memory, user, kernel, total
  std::string output;                  // a repeat child's saved output (notice table)
  bool told = false;                   // a control was sent to its machine
};

// Entry states of the derived-job table.
inline constexpr DWORD kDerivedThrown = 1;
inline constexpr DWORD kDerivedStarted = 2;
inline constexpr DWORD kDerivedEnded = 3;
inline constexpr DWORD kDerivedKilled = 5;
inline constexpr DWORD kDerivedError = 6;
inline constexpr DWORD kDerivedInfo = 10;
inline constexpr DWORD kDerivedRetrying = 12;

// Five running values passed to a parent: smallest and largest memory,
// user, kernel and total CPU milliseconds.
struct Figures {
  DWORD min_memory = 0xFFFFFFFF;
  DWORD max_memory = 0;
  DWORD user = 0, kernel = 0, total = 0;
  DWORD share1 = 0, share2 = 0;  // own: kernel, user; sums: user, kernel
};

// TV_JOB_INFO.
struct JobInfo {
  DWORD job_no = 0;
  DWORD job_type = 0;
  DWORD window_flag = 0;
  LONG start_time = 0, end_time = 0, elapsed = 0;
  std::atomic<DWORD> state{kStateNone};
  DWORD end_code = 0;
  // The job's process ended and nobody could read its exit code (the job
  // daemon, its parent, went first): its end is reported as unknown.
  bool end_unknown = false;
  platform::Process process;
  DWORD process_id = 0;
  bool suspended_thread = false;  // the primary thread waits for its resume
  platform::NamedPipe dm_pipe;    // the job daemon connection
  bool dm_pipe_reused = false;    // kept from an earlier job's start
  bool from_daemon = false;       // the daemon started the process
  // The system's error that running the program met when its process was
  // let run (a missing interpreter, a file of no known format); 0 none.
  DWORD exec_error = 0;
  // The system's error of the last start the job daemon did not make (its
  // answer, or what the exchange with it met); 0 none.
  DWORD dm_system_error = 0;
  // A daemon message read ahead of its turn (an exit report that came
  // where the result of the resume was awaited), for the watch to take.
  std::vector<BYTE> dm_read_ahead;
  int stdout_fd = -1;
  std::string job_name, parameters, work_folder;  // job_name is the command
  std::string program;                            // the resolved local path to run
  std::string save_file, user_output_file, opened_output_file;
  bool append_failed = false;
  bool disk_warned = false;
  bool notice_pending = false;
  WORD pending_mode = 0;
  LONG control_code = 0;
  bool sums_derived = false;
  Figures own, sums;
  DWORD repeat_count = 0;
  bool has_children = false;
  // Derived jobs: the notice table the control-pipe thread writes (under
  // derived_lock) and the table the job's thread merges it into.
  std::vector<DerivedEntry> notices, derived;
  DWORD retry_count = 0;
  DWORD first_error = 0;  // first error code of a repeat job's children
  bool exclusive_wait = false;
  LONG last_throw = 0;
  WORD passed_kill = 0;     // the forced end passed on to the derived jobs
  UserIdentity user;        // the account the job runs as
  platform::Event nqs_end;  // an NQS job's end, in place of its process
};

struct JobNetRun;  // services/tvrunner/jobnet_run.h

// TV_JOBNET_INFO: the boxes of a job net.
struct JobNetInfo {
  DWORD box_count = 0;
  DWORD revision = 0;
  std::shared_ptr<JobNetRun> run;  // set while the net runs (under derived_lock)
};

// TV_RUNNING_JOB: the table entry with its four blocks.
struct RunningJob {
  JobOption opt;
  JobEnvironment env;
  JobInfo info;
  JobNetInfo net;
  int refs = 0;
  bool delete_pending = false;
};

// ---- control block, settings, trace, time (control_block.cpp) ----
bool InitializeEngine(DWORD* nqs_flag);
void TvTrace(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool TvWriteTraceLine(const char* text);
void TvRefreshParameters();
void TvSetDefaultSettings(ControlBlock* cb);
bool CheckFreeMemory();
bool CheckFreeMemory2(JobEnvironment* env);
// The free share of physical memory in whole percent that the checks
// compare: 100 less the share in use, that share cut to a whole number.
DWORD FreeMemoryPercent(std::uint64_t available, std::uint64_t total);
void TvReadQueueRetrySettings(JobOption* opt);
// Engine seconds: the Unix time (the system clock with its own time zone,
// never a fixed offset).
LONG TvNow();
DWORD Gcd(DWORD a, DWORD b);
std::string ProductKey();
// Event-log report under the product's short name; the engine's first
// insertion string is always the engine's own name.
void TvReportEvent(unsigned short type, DWORD id, const std::vector<std::string>& strings, const void* data = nullptr,
                   DWORD size = 0);
extern const char kEngineName[];  // "ジョブ制御"
// Sleeps; the engine's retries pause this way.
void SleepMs(DWORD ms);
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- job table (job_table.cpp) ----
RunningJob* TvFindRunningJob(DWORD job_no);
void TvReleaseRunningJob(RunningJob* job);
void TvAddRunningJob(RunningJob* job);
void TvRemoveRunningJob(RunningJob* job);
bool TvCopyJobRequest(JobOption* opt, JobEnvironment* env, const common::TV_JOB_REQUEST* req);
DWORD ExecJob(const common::TV_JOB_REQUEST* req, bool with_start, LONG start_time);

// ---- job thread (job_thread.cpp) ----
void TvJobThread(RunningJob* job);
// Runs TvJobThread(job) on a thread of its own (a waiting one when there
// is one); throws std::system_error when no thread can be made.
void RunJobThread(RunningJob* job);
void TvFillJobName(JobOption* opt, JobInfo* info);

// ---- command resolution (resolve.cpp) ----
int TvResolveCommand(JobOption* opt, JobEnvironment* env, JobInfo* info);

// ---- parameters and $-variables (params.cpp) ----
bool TvHasParentReference(const std::string& text);
bool TvExpandParentParameters(JobOption* opt, JobEnvironment* env, JobInfo* info);
bool TvExpandDollarVariables(JobEnvironment* env, JobInfo* info);
// $NAME$ references of one text replaced from an environment block.
std::string TvExpandDollarText(const std::vector<std::string>& env, const std::string& text);
// %0, then %1, ... replaced by the words (at most ten), each everywhere.
std::string TvReplaceParentReferences(const std::string& text, const std::vector<std::string>& words);
// Words of a command line: blanks and tabs separate, double quotes group
// and are dropped.
std::vector<std::string> SplitWords(const std::string& text, size_t max_words);

// ---- environment (environment.cpp) ----
// The environment the system gives a job on this machine: a fixed PATH,
// the system's language (/etc/default/locale) and the variables that tell
// the suite's programs which machine they run on (TAVO_MACHINE_ROOT, ...).
using jobenv::SystemEnvironment;
bool TvSetParentEnvironment(JobOption* opt, JobEnvironment* env);
bool TvSetJobEnvironment(JobOption* opt, JobEnvironment* env, JobInfo* info);
using jobenv::EnvGet;
using jobenv::EnvSet;
// True when `path` lies inside one of the engine's own folders (the
// installation folder and its TEMP), its links resolved.
bool InsideEngineFolders(const std::string& path);
void DeleteEnvFile(const JobOption& opt);

// ---- job body (job_body.cpp) ----
bool TvRunJobBody(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net);
bool TvOpenStdoutFiles(JobOption* opt, JobEnvironment* env, JobInfo* info);
void TvCloseStdoutFile(JobInfo* info);
std::uint64_t TvGetFolderFreeSpace(const std::string& path, JobEnvironment* env, DWORD* error);
std::uint64_t TvGetFileFolderFreeSpace(const std::string& file, JobEnvironment* env, std::string* text, DWORD* error);
std::string TvShareToLocalPath(const std::string& path);
// A path written in data (backslashes, drive or share forms) as a local path.
std::string LocalPath(const std::string& path);
// A job's working folder as its entries show it: in this system's form,
// without the separator the submission put at its end; without a working
// folder, the engine's current folder, where a relative command is looked
// for.
std::string ShownFolder(const std::string& folder);

// ---- status notices (status.cpp) ----
bool TvMailToService(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net, DWORD code);
// The most notices of the engine on their way to one status pipe at a time,
// each on a connection of its own that is kept for further notices.
inline constexpr std::size_t kStatusConnections = 8;

DWORD TvSendJobStatusToLogger(DWORD job_no, const std::string* server, const void* message, const void* expected,
                              DWORD size);

// ---- process start (process_start.cpp) ----
DWORD TvRunProcessJob(JobOption* opt, JobEnvironment* env, JobInfo* info);
void TvInheritParentStdHandles(JobOption* opt, JobEnvironment* env, JobInfo* info);
void TvCloseParentStdHandles(JobEnvironment* env);
DWORD ShowWindowValue(const JobInfo& info);
DWORD PriorityClass(LONG priority);
// The program and its arguments: batch files run by the command interpreter.
std::vector<std::string> JobArguments(const JobInfo& info);
void TerminateAfterFailure(JobOption* opt, JobInfo* info);

// ---- job daemon (daemon_client.cpp) ----
// With `reused`, a connection kept from an earlier job is taken first
// (*reused tells which it was); without, a new one is opened.
bool TvOpenDMPipe(JobOption* opt, platform::NamedPipe* pipe, bool* reused = nullptr);
int TvRequestDMStart(JobOption* opt, JobEnvironment* env, JobInfo* info);
bool TvResumeJobThread(JobOption* opt, JobEnvironment* env, JobInfo* info);
// Notes in the job's run record (libs/common/records/job_process.h) that the
// engine is ending it by a control with this code.
void TvRecordJobTerminating(JobOption* opt, DWORD code);
// The exit code the daemon reports for its process; false when none came.
bool ReadDaemonExitCode(JobInfo* info, DWORD timeout_ms, DWORD* code);

// ---- watch loop (watch.cpp) ----
void TvWatchJobProcess(JobOption* opt, JobEnvironment* env, JobInfo* info);

// ---- control pipe and exports (control_pipe.cpp) ----
void TvControlPipeThread();
DWORD TvSendJobControl(const char* machine, DWORD job_no, void* record, DWORD size);
bool TvControlPipeDispatch(void* record, DWORD length, bool coded);
DWORD NotifyStart(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD start_kind,
                  const char* stdout_file);
DWORD NotifyFinish(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD end_kind, DWORD end_code,
                   const DWORD* figures, const char* stdout_file);
DWORD NotifyDerived(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD type);
DWORD NotifyResume(const char* machine, DWORD job_no);
DWORD UpdateParameter(const char* machine);
DWORD TvNotifyJobInfo(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, const DWORD* figures);
DWORD JobControl(const char* machine, DWORD job_no, DWORD mode, DWORD value, bool with_value);

// ---- derived jobs (derived.cpp) ----
// Derived-job notices (control record types 16-21) for a program job or a
// repeat job; from the control-pipe thread. False when a table cannot grow.
bool TvDerivedJobNotice(RunningJob* job, const void* record, const std::string& sender);
bool TvRepeatJobNotice(RunningJob* job, const void* record, const std::string& sender);
bool TvMergeDerivedJobTable(JobOption* opt, JobEnvironment* env, JobInfo* info);
bool TvMergeRepeatJobTable(JobOption* opt, JobEnvironment* env, JobInfo* info);
// Takes and clears the notice mark; merges when it was set.
bool MergePending(JobOption* opt, JobEnvironment* env, JobInfo* info, bool repeat);
void TvControlRepeatJob(JobEnvironment* env, JobInfo* info, DWORD mode, LONG code);
bool TvControlRepeatJobProc(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD mode);
// Passes a control mode on to the derived jobs of the table: through the
// server for those not started, to their machines for those running.
// The control kinds a control mode is passed on with: to the server (API
// kind) and to a derived job's engine (engine kind); false for a mode that
// is not passed on.
bool PassOnKinds(DWORD mode, DWORD* api, DWORD* engine);
struct ControlCall {
  bool server;  // through the server, else to the job's machine
  DWORD job_no;
  std::string machine;
};
void CarryOutControlCalls(JobOption* opt, JobEnvironment* env, const std::vector<ControlCall>& calls, DWORD mode,
                          DWORD api, DWORD engine, DWORD value);
void PassOnToDerived(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD mode, bool repeat);
// True while an entry of the derived-job table is in one of `states`.
// A derived job that reports its start only after the forced end was passed
// on (it was still on its way to its machine) gets the forced end too.
void PassKillToLateStarters(JobOption* opt, JobEnvironment* env, JobInfo* info);
bool AnyDerivedIn(JobEnvironment* env, JobInfo* info, std::initializer_list<DWORD> states);
// Appends a derived job's saved output to the job's own standard output.
bool TvAppendToStdoutFile(JobOption* opt, JobEnvironment* env, JobInfo* info, const std::string& file);
// Writes the job's environment block to a new _EV file of the work folder
// for a derived job that runs here; "" when it cannot.
std::string WriteDerivedEnvFile(JobEnvironment* env, JobInfo* info);

// ---- repeat jobs (repeat.cpp) ----
DWORD TvRunRepeatJob(JobOption* opt, JobEnvironment* env, JobInfo* info);

// ---- process control (process_control.cpp) ----
bool TvControlJob(JobEnvironment* env, JobInfo* info, DWORD mode, LONG code);
bool TvControlJobProc(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD mode);
DWORD TvAPIControlJob(JobOption* opt, JobEnvironment* env, DWORD mode, DWORD job_no, DWORD exit_code);

// ---- process information (process_info.cpp) ----
bool TvGetJobInfo(JobEnvironment* env, JobInfo* info, JobNetInfo* net, int mode);
bool TvSendJobInfo(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net);
void FiveFigures(const JobInfo& info, DWORD out[5]);

// ---- client API, reached by name when the library is loaded (api_link.cpp) ----
DWORD ApiControlJob(const std::string& server, DWORD mode, DWORD job_no, DWORD exit_code, bool with_code);
// Parent job's command and parameters (TavoGetJobStatusJC).
// Submits a derived job (TavoThrowJobJS) with a 1840-byte throw record.
DWORD ApiThrowJob(const std::string& server, const void* record, DWORD* job_no);
DWORD ApiParentJobTexts(const std::string& server, DWORD job_no, const std::string& user, std::string* command,
                        std::string* parameters);

}  // namespace runner
