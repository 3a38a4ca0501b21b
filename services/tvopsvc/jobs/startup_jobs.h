// Start-up jobs: every file of the folder "startup" of the installation
// folder is submitted as a job each time the server's service starts; the
// files of "startup/tebu/auto" and "startup/tebu/manual" in addition when
// the machine was last switched on automatically by the power-control unit
// or by hand. Each file is the command of its job (".jic" files and
// folders are passed over); the jobs go through the service's own API
// client to the service itself, on the normal submission path, once the
// API listener says it accepts.
//
// A file that a plain user could have put there (not owned by root or the
// service account, or writable by group or others, or in such a folder)
// is never run with the service's rights: it is passed over and logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libs/common/records/throw_request.h"
#include "platform/base/types.h"

namespace platform {
class Waitable;
}

namespace opsvc {

using platform::DWORD;
using platform::WORD;

inline constexpr DWORD kStartupFolderAll = 0x1;
inline constexpr DWORD kStartupFolderAuto = 0x2;
inline constexpr DWORD kStartupFolderManual = 0x4;

inline constexpr DWORD kPowerOnUnknown = 0;
inline constexpr DWORD kPowerOnAutomatic = 1;
inline constexpr DWORD kPowerOnManual = 2;

struct StartupSettings {
  std::string install_folder;
  DWORD use_retry = 2;                   // the API listener's UseRetry
  DWORD use_retry_interval_ms = 120000;  // and UseRetryInterval
  DWORD extra_wait_ms = 30000;           // beyond the listener's retries
  DWORD startup_queue_control = 0;       // 2: the jobs run without a queue
  bool error_stop_svc = false;           // [StartupJob] ErrorStopSVC=ON
  std::string service_user;              // the service account's user name
  std::string computer_name;
  // The controller's start-up events: permission (the listener accepts)
  // and refusal (it could not be made).
  const platform::Waitable* permit = nullptr;
  const platform::Waitable* refuse = nullptr;
  // Sends THROWJOB2 to the server through the service's own API client:
  // 0 or the error.
  std::function<DWORD(const common::TVAPI_THROW_REQUEST& body)> submit;
  std::function<void(const std::string&)> trace;
  std::function<void(const std::string&)> service_log;
  std::function<void(WORD type, DWORD id, const std::vector<std::string>& strings)> report;
};

class StartupJobs {
 public:
  explicit StartupJobs(StartupSettings settings) : s_(std::move(settings)) {}

  // Bits of the folders that hold at least one file, checked in the order
  // startup, auto, manual; a missing folder ends the checks.
  DWORD DetectStartupFolders();
  bool FolderHasFiles(const std::string& folder);
  // Waits for the listener, then submits: 0, or the error that fails the
  // server's start.
  DWORD RunStartupJobs(DWORD power_on);
  DWORD SubmitStartupFolder(const std::string& folder);
  DWORD SubmitStartupJob(const std::string& path);
  // The submission body of one file.
  common::TVAPI_THROW_REQUEST BuildBody(const std::string& path) const;

  // Files submitted so far (tests).
  const std::vector<std::string>& submitted() const { return submitted_; }

 private:
  std::string Folder(const char* sub) const;
  void Trace(const std::string& line);
  void Log(const std::string& line);

  StartupSettings s_;
  std::vector<std::string> submitted_;
};

}  // namespace opsvc
