// JobEngine over the exports of libtvrunner.so.
#include "services/tvopsvc/jobs/job_engine.h"
#include "services/tvrunner/exports.h"

namespace opsvc {
namespace {

using platform::DWORD;
using platform::LONG;

// Hands each call to the matching Tv export and returns its code unchanged. It has no members, so
// whatever state there is lies behind the exports. Many parameters are plain DWORDs in a row, and
// the compiler will not notice two of them swapped.
class TvrunnerEngine final : public JobEngine {
 public:
  // The export takes a pointer; it refers to the caller's own request, not to a copy.
  DWORD ExecJob(const common::TV_JOB_REQUEST& r) override { return TvExecJob(&r); }
  DWORD ExecJob2(const common::TV_JOB_REQUEST& r, LONG t) override { return TvExecJob2(&r, t); }
  DWORD JobControl2(const char* m, DWORD j, DWORD mode, DWORD code) override { return TvJobControl2(m, j, mode, code); }
  DWORD UpdateParameter(const char* m) override { return TvUpdateParameter(m); }
  DWORD NotifyJobThrow(const char* m, DWORD p, DWORD j, DWORD b) override { return TvNotifyJobThrow(m, p, j, b); }
  DWORD NotifyJobFinish(const char* m, DWORD p, DWORD j, DWORD b, DWORD s, DWORD c, const DWORD* f,
                        const char* out) override {
    return TvNotifyJobFinish(m, p, j, b, s, c, f, out);
  }
  DWORD NotifyJobRetry(const char* m, DWORD p, DWORD j, DWORD b) override { return TvNotifyJobRetry(m, p, j, b); }
  DWORD NotifyJobExclusive(const char* m, DWORD p, DWORD j, DWORD b) override {
    return TvNotifyJobExclusive(m, p, j, b);
  }
  DWORD NotifyJobResume(const char* m, DWORD j) override { return TvNotifyJobResume(m, j); }
};

}  // namespace

// The caller owns the engine, and each call makes a new one.
std::unique_ptr<JobEngine> MakeTvrunnerEngine() { return std::make_unique<TvrunnerEngine>(); }

}  // namespace opsvc
