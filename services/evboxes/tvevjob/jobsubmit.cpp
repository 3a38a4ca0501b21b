// tvevjob: the job-submission action box (the fourteen elements of
// evbox::JobSubmitProps). The job is submitted to this machine's
// operation service for the definition's owner, so it runs as that user
// whatever start method the box names; with the wait flag the job's exit
// code is the action's result, else the submission's (0 when queued).
#include <cstring>

#include "libs/TAVO/tavo.h"
#include "platform/base/machine.h"
#include "services/evboxes/box_util.h"

namespace {
template <std::size_t N>
void Copy(char (&f)[N], const std::string& s) {
  std::strncpy(f, s.c_str(), N - 1);
  f[N - 1] = '\0';
}
}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t ActionExec(ALLINFO* box) {
  const char* owner = box->detail->owner_user;
  if (owner == nullptr || *owner == '\0') return 0x60000000u;
  const auto p = tvevbox::BoxProps<evbox::JobSubmitProps>(box);
  if (p.job.empty()) return 0x60000000u;
  THROWINFOEX r;
  std::memset(&r, 0, sizeof r);
  r.dwSize = TAVO_THROWINFOEX_SIZE;
  r.dwPriority = p.priority >= 0 && p.priority <= 3 ? TAVO_DWORD(p.priority) : TAVO_PRIORITY_NORMAL;
  r.dwStdoutMode = !p.watch_stdout ? TAVO_STDOUT_NONE : p.output_mode ? TAVO_STDOUT_FILE_APPEND : TAVO_STDOUT_FILE;
  r.dwStartOrigin = 1;
  if (p.timeout_on) r.dwTimeLimit = TAVO_DWORD(p.timeout_hours) * 60 + TAVO_DWORD(p.timeout_minutes);
  r.wStartMethod = p.start_account >= 0 && p.start_account <= 2 ? TAVO_WORD(p.start_account) : 0;
  Copy(r.szJobName, p.business);
  Copy(r.szCommand, p.job);
  Copy(r.szParameters, p.parameters);
  Copy(r.szWorkFolder, p.work_folder);
  Copy(r.szQueueName, p.queue);
  if (p.watch_stdout) Copy(r.szStdoutFile, p.stdout_file);
  Copy(r.szUserName, owner);
  Copy(r.szMachineName, platform::ComputerName());
  TAVO_DWORD job = 0;
  TAVO_DWORD rc = TavoThrowJobJS("", &r, &job);
  tvevbox::Trace("JobSubmitBox",
                 "投入 " + p.job + " ジョブ番号 " + std::to_string(job) + " 結果 " + std::to_string(rc));
  if (rc != 0) return rc;
  if (!p.wait) return 0;
  for (;;) {
    JOBINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = TAVO_JOBINFO_SIZE;
    TAVO_DWORD w = TavoWaitJobExit("", TAVO_LONG(job), &info, 1000);
    if (w == 0) return std::uint32_t(info.lExitCode);
    if (EMStopSignalled(box)) return EM_ACT_STOPPED;
    if (w != TAVO_E_WAITTIMEOUT) return w;  // any other failure ends the action with it
  }
}
