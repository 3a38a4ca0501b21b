// The service's side of the job record tagTAV_LOGINFO (layout, status codes
// and JobFlags in libs/common/records/job_record.h): making a record, filling
// its texts from outside data without overrunning a field or splitting a
// double-byte character, keeping RecordSize right, and the status names
// the traces print.
#pragma once

#include <string_view>

#include "libs/common/records/job_record.h"

namespace opsvc {

using common::tagTAV_LOGINFO;

// A new record: all zero, RecordSize for two empty texts (768).
tagTAV_LOGINFO NewJobRecord();

// Copies text into a field, cut to the field (terminator included) at a
// character boundary; returns true when nothing was cut.
bool SetJobText(char* field, std::size_t width, std::string_view text);
template <std::size_t N>
bool SetJobText(char (&field)[N], std::string_view text) {
  return SetJobText(field, N, text);
}

// Recomputes RecordSize from OutputFile and Parameters.
void UpdateRecordSize(tagTAV_LOGINFO* r);

// "RUNNING", "FINISHED", ... for the trace; "STATUS(n)" for others.
const char* JobStatusName(platform::DWORD status);

}  // namespace opsvc
