// Pieces of the wait and status exports, for their tests.
#pragma once

#include <string>
#include <string_view>

#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"

namespace tavo {

// Fills a checked JOBINFO of the given size from the job record; the size
// field becomes 0 and a record of 1264 bytes gets the version 2 fields only.
void FillJobInfo(const common::tagTAV_LOGINFO& record, DWORD size, JOBINFO* out);
// True when the path names job_no's standard-output save file
// ("<8 hex digits>.tmp").
bool IsSavedOutputName(std::string_view path, DWORD job_no);
// Copies a job's saved standard output to standard output and deletes it.
void CopySavedOutput(const std::string& path, DWORD job_no);

}  // namespace tavo
