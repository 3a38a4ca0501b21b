// What the job manager and the queue manager need of the rest of the
// operation service: settings, this computer's names, the job-number
// counter, traces, the service log, event-log reports, the unknown-job and
// exclusive-resource lists, the way to other machines and the job waiters.
// The controller implements it over the service's own objects; tests give
// small fakes. Every call may come from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/common/records/job_record.h"
#include "platform/base/types.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/event_types.h"

namespace opsvc {

using platform::BYTE;
using platform::DWORD;
using platform::LONG;
using platform::WORD;

// Target manager codes of TUNNELING.
inline constexpr DWORD kTunnelServerManager = 1;
inline constexpr DWORD kTunnelPowerManager = 2;
inline constexpr DWORD kTunnelDrOkaManager = 3;
inline constexpr DWORD kTunnelJobManager = 4;

class ServiceLinks {
 public:
  virtual ~ServiceLinks() = default;

  // --- settings ---
  virtual std::string ServerName() const = 0;    // SERVER_NAME of the suite INI file
  virtual std::string ComputerName() const = 0;  // this computer's own name
  // One of this computer's names (the list of own machine names).
  virtual bool IsOwnName(std::string_view name) const = 0;
  virtual bool IsRunningMachine() const = 0;  // the running-machine role
  virtual DWORD ServiceMode() const = 0;      // 0 normal, 1 failover
  virtual bool NqsLinkage() const = 0;        // batch-queue linkage on
  virtual char NqsConnector() const = 0;      // its connector character
  virtual bool SetDef() const = 0;            // fall back to default folders
  virtual DWORD AutoJobInfo() const = 0;      // 0: balance common queues by CPU load
  virtual bool DrOka() const = 0;             // outside job-environment watch on
  virtual bool PowerOffInProgress() const = 0;
  virtual std::string StdOutPath() const = 0;  // standard-output folder

  // --- job numbers (1 to 0x7FFFFFFF, wrapping to 1) ---
  virtual DWORD GetNextJobNo() = 0;
  // The next number above `above` (and above the floor).
  virtual DWORD GetNextJobNoAbove(DWORD above) = 0;
  virtual DWORD JobNoFloor() const = 0;
  // Raises the floor to `job_no` when it is higher (signed comparison).
  virtual void RaiseJobNoFloor(DWORD job_no) = 0;

  // --- reports ---
  virtual void Trace(const std::string& line) = 0;
  // Whether Trace may write anything just now: false lets a caller that
  // traces often skip making its lines.
  virtual bool Tracing() { return true; }
  virtual void ServiceLog(const std::string& line) = 0;
  // The service's event-log report; the display name is put first by the
  // implementation.
  virtual void ReportEvent(WORD type, DWORD event_id, const std::vector<std::string>& strings) = 0;
  // A file the service could not create or write (a full disk, a missing
  // folder): one service-log line and one error event (`code`, the error,
  // the file), both naming the file.
  // The file is named in CP932, as both logs are read.
  void FileWriteFailed(DWORD event_id, const char* code, DWORD error, const std::string& path) {
    const std::string shown = platform::Cp932FromSystem(path);
    ServiceLog("FILE WRITE ERROR (err=" + std::to_string(error) + ") " + shown);
    ReportEvent(kEventError, event_id, {code, std::to_string(error), shown});
  }

  // --- unknown jobs (jobs found active in the log at start) ---
  virtual bool FindUnknownJob(DWORD job_no, LONG* position) = 0;
  virtual DWORD AddUnknownJob(DWORD job_no, LONG position) = 0;

  // --- exclusive resources, under their list's lock ---
  virtual void LockExclusives() = 0;
  virtual void UnlockExclusives() = 0;
  // True when a job holds the resource `name` (its wait event exists).
  virtual bool ExclusiveInUse(std::string_view name) = 0;
  virtual DWORD RegisterExclusive(std::string_view name) = 0;
  virtual DWORD ReleaseExclusive(std::string_view name) = 0;

  // --- other machines ---
  // One TUNNELING request to `machine` for `manager`; `payload` may be
  // changed in place by the reply. The result is the response's error, or
  // 0x60000002 when the machine cannot be reached.
  virtual DWORD SendTunneling(std::string_view machine, DWORD manager, std::string* payload) = 0;
  // True when the operation service runs on `machine`.
  virtual bool ServiceCheck(std::string_view machine) = 0;

  // --- job waiters ---
  virtual void NotifyJobWaiters(const common::tagTAV_LOGINFO& record) = 0;
};

}  // namespace opsvc
