// tvevjob: the job-submission action box. Slots: 0 the command, 1 its
// parameters, 2 the job queue (empty: the default), 3 the working folder,
// 4 "1" to wait for the job's end and return its exit code (else the
// submission's result, 0 when submitted), 5 the business name. The job is
// submitted to this machine's operation service for the definition's owner,
// so it runs as that user.
#include <cstring>

#include "api/tavo.h"
#include "outside/tvevboxes/box_util.h"
#include "platform/base/machine.h"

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
  THROWINFOEX r;
  std::memset(&r, 0, sizeof r);
  r.dwSize = TAVO_THROWINFOEX_SIZE;
  r.dwPriority = TAVO_PRIORITY_NORMAL;
  r.dwStdoutMode = TAVO_STDOUT_NONE;
  r.dwStartOrigin = 1;
  Copy(r.szCommand, tvevbox::Slot(box, 0));
  Copy(r.szParameters, tvevbox::Slot(box, 1));
  Copy(r.szQueueName, tvevbox::Slot(box, 2));
  Copy(r.szWorkFolder, tvevbox::Slot(box, 3));
  Copy(r.szJobName, tvevbox::Slot(box, 5));
  Copy(r.szUserName, owner);
  Copy(r.szMachineName, platform::ComputerName());
  TAVO_DWORD job = 0;
  TAVO_DWORD rc = TavoThrowJobJS("", &r, &job);
  tvevbox::Trace("JobSubmitBox", "投入 " + tvevbox::Slot(box, 0) + " ジョブ番号 " + std::to_string(job) +
                                     " 結果 " + std::to_string(rc));
  if (rc != 0) return rc;
  if (tvevbox::Slot(box, 4) != "1") return 0;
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
