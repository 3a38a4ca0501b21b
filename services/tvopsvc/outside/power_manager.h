// PowerManager: power-off coordination. It serves the power pipe
// \\.\pipe\TAVO_PIPE_KLV on the job server and on every running machine:
// the power-control product asks whether the machine may go off, says it
// goes off now or that the power-off is cancelled; the power-off tool TvOff
// (a job) asks to switch a machine off or cancels that. A running machine
// forwards the product's requests to the server (TUNNELING, manager code
// 2), which decides because only it knows the queued jobs. While a
// power-off is in progress the service refuses to start jobs (submission,
// job start and dispatcher read IsPowerOffInProgress).
//
// The power-off itself is the entry KlvPowerOff of the outside power
// library KELVOFF.so, which asks this machine's hostd; at start-up the
// library's KlvGetPowerOnInfo tells how the machine was last switched on.
//
// Senders: the power-control product's requests (10001-10003) and the
// machine-to-machine requests (50001-50003) come from the service account;
// TvOff's (30001, 30002) from the service account or an administrator. Any
// other sender is answered "refused" (20002) and changes nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"
#include "services/tvopsvc/service/pipe_manager_base.h"

namespace opsvc {

using platform::BYTE;
using platform::DWORD;
using platform::WORD;

inline constexpr char kPowerPipeName[] = "\\\\.\\pipe\\TAVO_PIPE_KLV";

// The 80-byte record of requests and replies (little-endian).
struct PowerRecord {
  DWORD zero0;
  DWORD zero4;
  DWORD code;           // request code, or reply code
  char reply_name[16];  // reply: this computer's name
  DWORD job_no;         // 30001: the TvOff job; reply: the service's process id
  DWORD reply_1000a;    // reply: 1000
  BYTE zero36[4];
  char reply_name2[16];  // reply: this computer's name
  DWORD reply_1000b;     // reply: 1000
  char machine[16];      // the machine to switch off
  BYTE zero76[4];
};
static_assert(sizeof(PowerRecord) == 80);
static_assert(offsetof(PowerRecord, code) == 8);
static_assert(offsetof(PowerRecord, reply_name) == 12);
static_assert(offsetof(PowerRecord, job_no) == 28);
static_assert(offsetof(PowerRecord, reply_1000a) == 32);
static_assert(offsetof(PowerRecord, reply_name2) == 40);
static_assert(offsetof(PowerRecord, reply_1000b) == 56);
static_assert(offsetof(PowerRecord, machine) == 60);

// Request codes.
inline constexpr DWORD kPowerAskDisconnect = 10001;
inline constexpr DWORD kPowerForcedDisconnect = 10002;
inline constexpr DWORD kPowerCancelDisconnect = 10003;
inline constexpr DWORD kPowerToolOff = 30001;
inline constexpr DWORD kPowerToolCancel = 30002;
inline constexpr DWORD kPowerMachineAsk = 50001;
inline constexpr DWORD kPowerMachineForced = 50002;
inline constexpr DWORD kPowerMachineCancel = 50003;
// Reply codes.
inline constexpr DWORD kPowerAccepted = 20001;
inline constexpr DWORD kPowerRefused = 20002;
inline constexpr DWORD kPowerUnknownMachine = 40001;
// Handler results.
inline constexpr DWORD kPowerResultAccepted = 0;
inline constexpr DWORD kPowerResultRefused = 1;
inline constexpr DWORD kPowerResultUnknown = 2;

// Machine service states on the server.
inline constexpr DWORD kPowerMachineRunning = 1;
inline constexpr DWORD kPowerMachineShutDown = 2;

// Who sent a pipe request.
struct PowerSender {
  bool service_account = false;
  bool administrator = false;
  std::string who;
};

// What the coordination acts on, as hooks so that it stands alone.
struct PowerHooks {
  std::function<bool()> is_running_machine;
  std::function<std::string()> computer_name;
  std::function<std::string()> server_name;  // SERVER_NAME
  // Job helpers of the queue manager and the running-job list.
  std::function<bool()> any_job_active;
  std::function<bool(const std::string& machine)> machine_busy;
  std::function<void()> power_off_all_jobs;
  std::function<void(const std::string& machine)> power_off_machine_jobs;
  std::function<bool(DWORD job_no)> job_running;
  // Registered machines: whether it is known, its service state.
  std::function<bool(const std::string& machine, DWORD* state)> machine_state;
  std::function<void(const std::string& machine, DWORD state)> set_machine_state;
  std::function<DWORD()> tvoff_parent_timeout_s;  // INITINFO TvoffParentTimeout
  // One TUNNELING exchange (manager code 2) with the record; 0 and a
  // response error of 0 when the other side accepted.
  std::function<DWORD(const std::string& machine, PowerRecord* record)> forward;
  // Signals the schedule service's named event (SUSPEND or RESUME).
  std::function<void(const char* event_name)> signal_schedule;
  std::function<void(WORD type, DWORD id, const std::vector<std::string>& strings)> report;
  std::function<void(const std::string& line)> trace;
  std::function<void(bool on)> power_off_changed;
  // The power library; "" finds it as the product keys say.
  std::string library_path;
  DWORD tvoff_wait_ms = 60000;
};

class PowerManager : public PipeManagerBase {
 public:
  explicit PowerManager(PowerHooks hooks);
  ~PowerManager() override;
  PowerManager(const PowerManager&) = delete;
  PowerManager& operator=(const PowerManager&) = delete;

  // Serves the pipe, one worker per connection; 0 or the pipe's error.
  DWORD Start(const std::string& pipe_name = kPowerPipeName);
  // Ends the listener and the workers, and any TvOff power-off waiting.
  DWORD Stop() override;

  // One request from a sender: the reply record (reply fields filled).
  PowerRecord Serve(const PowerRecord& request, const PowerSender& sender);
  // The handler of the record's code: 0, 1 or 2 (also for TUNNELING code
  // 2, whose sender is the service of another machine).
  DWORD DoDispatch(PowerRecord* record);
  static DWORD ReplyCode(DWORD result);

  bool IsPowerOffInProgress() const;
  void SetPowerOffInProgress(bool on);
  // The end of a job: releases a TvOff power-off waiting for it.
  void OnJobFinished(DWORD job_no);

  // How this machine was last switched on: found, and kind 1 automatic or
  // 2 by hand (0 none), from the power library or else StartUpType.
  void GetPreviousPowerOn(const std::string& install_folder, DWORD startup_type, bool* found, DWORD* kind);
  // The power library's power-off; 0 or the failure reported.
  DWORD PowerOffByDll();
  // The library path as the product keys give it, in the system's
  // characters; "" with *refused naming the product's folder when that has
  // no faithful form there.
  std::string LibraryPath(std::string* refused) const;

  // TvOff power-offs of this machine still running (tests).
  std::size_t PendingPowerOffs();

 private:
  DWORD OnDisconnectRequest(PowerRecord* r);
  DWORD OnForcedDisconnect(PowerRecord* r);
  DWORD OnDisconnectCancel(PowerRecord* r);
  DWORD OnToolPowerOff(PowerRecord* r);
  DWORD OnToolCancel(PowerRecord* r);
  DWORD OnMachineDisconnectRequest(PowerRecord* r);
  DWORD OnMachineForcedDisconnect(PowerRecord* r);
  DWORD OnMachineDisconnectCancel(PowerRecord* r);
  void PowerOffMachine(PowerRecord r, std::stop_token stop);
  bool Forward(const std::string& machine, PowerRecord* r);
  void OnConnection(platform::NamedPipe* pipe) override;
  void OnRefused(const std::string& who) override;
  void OnCreateFailed(DWORD error) override;
  void Report(WORD type, DWORD id, const std::vector<std::string>& strings = {});
  void Trace(const std::string& line);
  void ReapWorkers();

  PowerHooks hooks_;
  mutable std::mutex flag_mu_;
  DWORD power_off_ = 0;

  std::mutex tvoff_mu_;
  std::condition_variable_any tvoff_cv_;
  bool tvoff_waiting_ = false;
  bool tvoff_ended_ = false;
  DWORD tvoff_job_ = 0;

  std::mutex mu_;
  struct Worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::list<Worker> power_offs_;
};

}  // namespace opsvc
