// A job whose command is a job-net file: its boxes, each box's derived job
// and recovery job, and the run loop that drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/common/jobnet/engine_net.h"
#include "libs/common/records/control_pipe.h"
#include "services/tvrunner/engine.h"

namespace runner {

// Box states.
inline constexpr DWORD kBoxWaiting = 0;
inline constexpr DWORD kBoxSubmitted = 1;
inline constexpr DWORD kBoxRunning = 2;
inline constexpr DWORD kBoxNormal = 3;
inline constexpr DWORD kBoxAbnormal = 4;
inline constexpr DWORD kBoxKilled = 5;
inline constexpr DWORD kBoxStartError = 6;
inline constexpr DWORD kBoxRunning7 = 7;
inline constexpr DWORD kBoxRecovery = 8;
inline constexpr DWORD kBoxRecoveryWait = 11;
inline constexpr DWORD kBoxRetry = 12;
inline constexpr DWORD kBoxSkipped = 15;
inline constexpr DWORD kBoxRunning17 = 17;

// Job states of a net beyond the engine's common ones.
inline constexpr DWORD kStateStopping = 17;

// Net errors kept in the environment block.
inline constexpr DWORD kNetErrRestartBox = 0x202D0000;
inline constexpr DWORD kNetErrTerminated = 0x20290000;  // + box: #TERMINATE taken
inline constexpr DWORD kNetErrAllKilled = 0x202A0000;   // + box: #ALLKILL taken
inline constexpr DWORD kResNetKilled = 0x60000019;      // the net is being killed
inline constexpr DWORD kResExclusiveWait = 0x60000021;

// The run-time side of one job of a box (the box's own, or its recovery).
struct BoxJobRun {
  DWORD job_no = 0;
  DWORD state = 0;   // box state, or the recovery state
  DWORD notice = 0;  // state last reported, not yet applied
  DWORD exit_code = 0;
  DWORD notice_exit = 0;
  std::string machine;
  DWORD figures[5] = {0, 0, 0, 0, 0};
  DWORD notice_figures[5] = {0, 0, 0, 0, 0};
};

struct BoxRun {
  BoxJobRun job;
  BoxJobRun rec;
  DWORD pending = 0;  // end state taken from a notice, not yet judged
  std::string stdout_file;
};

struct JobNetRun {
  jobnet::EngineNet def;
  std::vector<BoxRun> boxes;
  DWORD branch_summary = 0;
  DWORD net_end_code = 0;
  bool notices_pending = false;
  bool check_now = false;
  bool stop_on_error = false;
  bool abnormal_pending = false;
  bool recovery_pending = false;
  bool kill_all_sent = false;
  bool error_action_taken = false;
  std::uint8_t branch_result[64] = {};
  std::uint8_t branch_evaluated[64] = {};
  DWORD retry_count = 0;
};

// The body of a job-net job: 1 when the net ran to its end, 0 when it could
// not be read (or a restart entry named a missing box), kResultStateKept
// when the CREATE notice failed.
DWORD TvRunJobNet(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net);

// Notices of the boxes' derived jobs (control record types 17, 18, 19, 21)
// for a running net; from the control-pipe thread.
void TvJobBoxNotice(RunningJob* job, const common::TV_CONTROL_PIPE_RECORD* rec, const std::string& sender);

// Queues a control request for the net's run loop.
void TvControlJobNet(JobEnvironment* env, JobInfo* info, DWORD request, DWORD value);

// Submits a derived job (a 1840-byte throw record) through the client API:
// the API's result; *job_no 0 first.
DWORD TvAPIThrowJob(JobOption* opt, JobEnvironment* env, void* record, DWORD* job_no);

// Whether a job a net throws runs on this machine, so that it is given the
// net's environment in a file. queue: the one it goes to (its own, for a
// recovery job its box's, else the net's). A named queue runs here when it
// is this machine or the net job's running machine; with none, the net
// job's flags (its request's kJobRequestFlag* bits) decide.
bool ThrownJobRunsHere(const std::string& queue, DWORD net_flags, bool recovery, const std::string& computer,
                       const std::string& running_machine);

// %name% references replaced by lookup's value. A reference whose name is
// empty or unknown stays as written, closing '%' included, and the search
// goes on behind it.
std::string ExpandPercent(const std::string& text, const std::function<const char*(const std::string&)>& lookup);
// From an environment block (the boxes' commands, folders and branches).
std::string ExpandPercentFrom(const std::vector<std::string>& env, const std::string& text);
// From the engine's own environment (the net's variables).
std::string ExpandPercentFromProcess(const std::string& text);

}  // namespace runner
