// The settings updates the settings requests hand over after their rights
// checks and operation-log entries (service settings, operation-log state
// and settings, job-daemon settings), and the one-time move of the
// business-menu settings out of the Windows service key at start-up.
//
// Each update works on an edited copy of the settings object; the live
// object changes only after the copy was saved, under its lock.
#pragma once

#include <functional>
#include <string>

#include "platform/base/types.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/service/service_property.h"

namespace opsvc::client {

using platform::DWORD;

struct SettingsUpdateLinks {
  // True while jobs run.
  std::function<bool()> jobs_running;
  // The job log's lock (no time-out) around a move or resize.
  std::function<void()> lock_job_log;
  std::function<void()> unlock_job_log;
  // CTvmLogFile::Change: moves the log to folder and/or resizes it.
  std::function<DWORD(const std::string& folder, DWORD* count)> change_job_log;
  // A local path as a share path of this computer; false when it has none.
  std::function<bool(const std::string& local, std::string* unc)> path_to_share;
  // JobManager::NotifyParameterUpdate for every running machine.
  std::function<void()> notify_parameter_update_all;
  // Event reports: ServiceReportEvent and ReportCodeEvent.
  std::function<void(DWORD id, const std::vector<std::string>& strings)> report_event;
  std::function<void(int index, long number)> report_code;
  // Operation-log entries: user, target, action, option.
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)> audit;
  // Trace line.
  std::function<void(const std::string&)> trace;
};

// The service-settings update: 0, 0x60000036 (no log folder or it cannot
// be found), 0xFFFF0013 (no standard-output folder or no share path for
// it), 0x60000035 (a new capacity while jobs run), 0x60000037 (disk full),
// another error of the move or of the save.
DWORD ApplyOpsvcConfig(ServiceProperty& copy, const SettingsUpdateLinks& links);
// The operation-log files' state and SoxTraceRenew into the copy.
void ReadSoxLogState(ServiceProperty& copy);
// The operation-log settings save: 0, 0x60000036 or the save's error.
DWORD ApplySoxConfig(ServiceProperty& copy, const std::string& user, const SettingsUpdateLinks& links);
// The job-daemon settings save: the save's result.
DWORD ApplyDMConfig(ServiceProperty& copy);

// Moves HKLM\SYSTEM\CurrentControlSet\Services\tvopsvc\Menu\<user> to
// <panel key>\<user> (TpnFileName, TavoPanelEnvData) and deletes the old
// key. panel_key is the settings' menu key.
void ConvertMenuRegistry(const std::string& panel_key);
// 1 when the key is gone (or was never there), 0 on failure.
int RegDeleteKeyTree(platform::RegRoot root, const std::string& path);
// 1 when opened, else 0 with *key closed.
int RegOpenKeyAllAccess(platform::RegRoot root, const std::string& path, platform::RegKey* key);

}  // namespace opsvc::client
