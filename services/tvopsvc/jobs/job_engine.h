// The job control engine as the job manager calls it: one object whose
// calls are the engine's exports. MakeTvrunnerEngine binds them to
// libtvrunner.so; tests give an engine of their own that reports on the
// status pipe as the real one does.
#pragma once

#include <memory>

#include "libs/common/records/job_request.h"
#include "platform/base/types.h"

namespace opsvc {

class JobEngine {
 public:
  virtual ~JobEngine() = default;
  virtual platform::DWORD ExecJob(const common::TV_JOB_REQUEST& request) = 0;
  virtual platform::DWORD ExecJob2(const common::TV_JOB_REQUEST& request, platform::LONG start_time) = 0;
  virtual platform::DWORD JobControl2(const char* machine, platform::DWORD job_no, platform::DWORD mode,
                                      platform::DWORD exit_code) = 0;
  virtual platform::DWORD UpdateParameter(const char* machine) = 0;
  virtual platform::DWORD NotifyJobThrow(const char* machine, platform::DWORD parent, platform::DWORD job_no,
                                         platform::DWORD box) = 0;
  virtual platform::DWORD NotifyJobFinish(const char* machine, platform::DWORD parent, platform::DWORD job_no,
                                          platform::DWORD box, platform::DWORD status, platform::DWORD exit_code,
                                          const platform::DWORD* figures, const char* stdout_file) = 0;
  virtual platform::DWORD NotifyJobRetry(const char* machine, platform::DWORD parent, platform::DWORD job_no,
                                         platform::DWORD box) = 0;
  virtual platform::DWORD NotifyJobExclusive(const char* machine, platform::DWORD parent, platform::DWORD job_no,
                                             platform::DWORD box) = 0;
  virtual platform::DWORD NotifyJobResume(const char* machine, platform::DWORD job_no) = 0;
};

// The engine of libtvrunner.so; null when the build has no engine.
std::unique_ptr<JobEngine> MakeTvrunnerEngine();

}  // namespace opsvc
