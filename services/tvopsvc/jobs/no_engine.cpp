/*
 * Supplies a MakeTvrunnerEngine that yields no engine; callers must accept null.
 */
#include "services/tvopsvc/jobs/job_engine.h"

namespace opsvc {

std::unique_ptr<JobEngine> MakeTvrunnerEngine() { return nullptr; }

}  // namespace opsvc
