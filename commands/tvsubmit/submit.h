// tvsubmit: fills a job submission record from its command line and
// TVSUBMIT_OPT, submits it through the client library, waits for the job
// in rounds of 60 seconds and ends with the job's exit code, writing the
// exit-code files of /CODE: when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tvsubmit {

using DWORD = std::uint32_t;

// The 1128-byte submission record the command fills (the client library's
// THROWINFO of version 7.10); only the fields the command sets are named.
struct ThrowInfo {
  DWORD size;             //   0: 1128
  std::int32_t priority;  //   4: 0 real time ... 3 idle
  DWORD stdout_mode;      //   8: 0 none, 1 overwrite, 2 append, 3/4 into the named file
  // 12: the submitter's standard input, output and error the job gets;
  // 0 the command's own, kNoHandle none.
  DWORD std_handles[3];
  char queue[16];         //  24
  char business[33];      //  40
  char job[257];          //  73
  char parameters[257];   // 330
  char work_folder[257];  // 587
  char reserved844[4];
  DWORD time_limit;            // 848: minutes
  std::uint16_t start_method;  // 852: 0 none, 1 service account, 2 logged-on user
  char reserved854[6];
  DWORD memory;  // 860
  char reserved864[4];
  char stdout_file[257];  // 868
  char reserved1125[3];
};
static_assert(sizeof(ThrowInfo) == 1128);
static_assert(offsetof(ThrowInfo, std_handles) == 12);
static_assert(offsetof(ThrowInfo, queue) == 24);
static_assert(offsetof(ThrowInfo, business) == 40);
static_assert(offsetof(ThrowInfo, job) == 73);
static_assert(offsetof(ThrowInfo, parameters) == 330);
static_assert(offsetof(ThrowInfo, work_folder) == 587);
static_assert(offsetof(ThrowInfo, time_limit) == 848);
static_assert(offsetof(ThrowInfo, start_method) == 852);
static_assert(offsetof(ThrowInfo, memory) == 860);
static_assert(offsetof(ThrowInfo, stdout_file) == 868);

// A standard handle the job does not get.
inline constexpr DWORD kNoHandle = 0xFFFFFFFF;

// The 1272-byte job information record; the command reads the exit code
// and the state the job ended in.
struct JobInfo {
  DWORD size;  // 0: 1272
  DWORD words1[5];
  DWORD root_job_no;  // 24
  DWORD parent_job_no;
  std::int32_t exit_code;  // 32: for a start error, the error's code
  DWORD status;            // 36: kJobEndedStartError and others
  unsigned char rest[1272 - 40];
};
static_assert(sizeof(JobInfo) == 1272);
static_assert(offsetof(JobInfo, root_job_no) == 24);
static_assert(offsetof(JobInfo, exit_code) == 32);
static_assert(offsetof(JobInfo, status) == 36);

// The state of a job that could not be started.
inline constexpr DWORD kJobEndedStartError = 3;

// Exit codes of the command itself.
inline constexpr DWORD kUsage = 0x60000000;
inline constexpr DWORD kOptionError = 0x20000001;
inline constexpr DWORD kNoMemory = 0x20000003;
inline constexpr DWORD kNoJobName = 0x20000009;
inline constexpr DWORD kCodeFileError = 0x20000012;
// Client library results the wait loop tells apart.
inline constexpr DWORD kWaitTimeout = 0x6000000C;

// The command's switches.
struct Options {
  bool no_wait = false;
  bool verbose = false;
  bool no_env = false;
  bool code = false;
  bool detail = false;
  bool output_set = false;
  std::string code_file1;
  std::string code_file2;
  std::string server;
};

// Starts a record: zero, size 1128, priority -1 (not given).
void InitThrowInfo(ThrowInfo* info);

// One option pass over text (the command line without the program, or
// TVSUBMIT_OPT with env_pass): 0, kOptionError or kNoJobName. The command
// line must name the job; TVSUBMIT_OPT must not.
DWORD ParseOptions(std::string_view text, bool env_pass, Options* opt, ThrowInfo* info);

// The texts of a failed submission and a failed wait, with the code.
std::string SubmitFailureText(DWORD code);
std::string WaitFailureText(DWORD code);
// The text of a job that ended without being started: what its error code
// (the job's exit code) says, with the code.
std::string StartErrorText(DWORD code);
// After a start error 20100001: the command as submitted and the folder it
// was looked for in (folder: the working folder sent, without the separator
// the command put at its end; "" when none was sent and the job went to a
// queue the caller named, so that the job's own machine's folder counts).
std::string NotFoundText(const std::string& command, const std::string& folder);
// The text of a waiting command whose job is queued on a queue that does
// not start its jobs.
std::string ClosedQueueText(DWORD job_no, const std::string& queue);
// The text of a waiting command whose job the service held when it started
// again with the job still queued.
std::string HeldAtRestartText(DWORD job_no, const std::string& queue);

// MemAvailable and MemTotal in bytes from the text of /proc/meminfo
// (values in kB); false unless both are there.
bool ParseMeminfo(std::string_view text, std::uint64_t* avail, std::uint64_t* total);

// What the run needs of the client library and the system; tests give
// fakes.
struct Api {
  std::function<DWORD(std::string* product_key)> get_product_key;
  std::function<DWORD(const char* server, ThrowInfo* info, DWORD* job_no)> throw_job;
  // After throw_job failed with 0x60000002: whether the request had reached
  // the server (the job may be queued), and the job number when known.
  std::function<bool(DWORD* job_no)> throw_delivered;
  // A number of the installation's TAVO.INI (read by the client library's
  // own reader, which keeps the file while it stays the same); false when
  // the installation is not known.
  std::function<bool(const char* section, const char* key, DWORD def, DWORD* value)> suite_setting;
  std::function<DWORD(const char* server, std::int32_t job_no, JobInfo* info, DWORD timeout_ms)> wait_job;
  std::function<DWORD(std::int32_t* job_no)> current_job;
  std::function<DWORD(std::int32_t job_no, JobInfo* info)> job_status;
  std::function<void(DWORD ms)> sleep;
  // Available and total physical memory in bytes.
  std::function<bool(std::uint64_t* avail, std::uint64_t* total)> memory;
  std::function<std::string(const char* name)> getenv;
  std::function<void(std::string_view cp932)> print;
  // Standard error: what the command says beside the job's own output
  // (a start error, a closed queue), so that a caller that keeps the
  // output gets only the job's.
  std::function<void(std::string_view cp932)> print_error;
  // Whether the job still waits in its queue and that queue is closed
  // (it takes jobs but starts none), with the queue's name. May be unset.
  std::function<bool(const char* server, std::int32_t job_no, std::string* queue)> queue_closed;
  // Whether the job waits held in its queue since the service started
  // again with it queued (only an operator's release starts it), with the
  // queue's name. May be unset.
  std::function<bool(const char* server, std::int32_t job_no, std::string* queue)> held_at_restart;
  // The process's current folder (CP932); may be unset.
  std::function<std::string()> current_folder;
  // A monotonic clock in milliseconds; unset: the system's.
  std::function<std::uint64_t()> now_ms;
};

// The whole run over the arguments after the program name; the command's
// result (the process ends with its low byte, see tvcmd::ProcessExitStatus).
DWORD Run(int argc, char** argv, const Api& api);

}  // namespace tvsubmit
