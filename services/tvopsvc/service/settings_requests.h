// The settings requests of the API server over the service's settings
// object: GET/SETOPSVCCONFIG, GET/SETSOXCONFIG, GET/SETDMCONFIG,
// GET/SETLOADBALANCE, GET/SETPLANSVCCONFIG (through the schedule service's
// pipe) and GETPPREGINFO.
//
// Reading needs the use right; the job-log database password is answered
// only to administrators (the service account or the Control right).
// Changing any setting needs an administrator. Every changed setting
// leaves its operation-log entry; the password's entry never carries it.
#pragma once

#include <functional>
#include <string>

#include "services/tvopsvc/api/handler_common.h"
#include "services/tvopsvc/api/schedule_connector.h"
#include "services/tvopsvc/client/settings_updates.h"

namespace opsvc {

using platform::DWORD;

struct SettingsRequestsCore {
  api::AuditSink audit;
  // True while jobs run (the job log cannot change then).
  std::function<bool()> jobs_running;
  // Moves the job log to folder and/or gives it the capacity; 0 or an error.
  std::function<DWORD(const std::string& folder, DWORD* capacity)> change_job_log;
  api::PlansvcOptions plan;
  // The updates behind SETOPSVCCONFIG, GET/SETSOXCONFIG and SETDMCONFIG.
  client::SettingsUpdateLinks updates;
};

void InstallSettingsRequestHandlers(api::TvapiManagerEx& manager, SettingsRequestsCore core);

}  // namespace opsvc
