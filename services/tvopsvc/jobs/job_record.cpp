/*
 * Builds zeroed job records, writes text into their fixed-width fields and turns status codes into
 * trace words. SetJobText sees only a bare field and cannot refresh RecordSize, so whoever changes
 * OutputFile or Parameters through it calls UpdateRecordSize afterwards.
 */
#include "services/tvopsvc/jobs/job_record.h"

#include <cstring>

#include "platform/text/text.h"

namespace opsvc {

tagTAV_LOGINFO NewJobRecord() {
  tagTAV_LOGINFO r;
  // Must come before UpdateRecordSize, which reads the two texts: the zero bytes are what makes
  // them empty strings.
  std::memset(&r, 0, sizeof r);
  UpdateRecordSize(&r);
  return r;
}

bool SetJobText(char* field, std::size_t width, std::string_view text) {
  std::size_t copied = platform::CopyCut(field, width, text);
  // Wipes what a longer earlier text left behind the terminator. With width 33, 31 copied bytes
  // leave one byte to clear; 32 leave none, and the test also keeps the unsigned length from
  // wrapping.
  if (copied + 1 < width) std::memset(field + copied + 1, 0, width - copied - 1);
  return copied == text.size();
}

void UpdateRecordSize(tagTAV_LOGINFO* r) { r->RecordSize = common::JobRecordSizeOf(*r); }

const char* JobStatusName(platform::DWORD status) {
  switch (status) {
    case common::kJobStatusRunning: return "RUNNING";
    case common::kJobStatusFinished: return "FINISHED";
    case common::kJobStatusTerminated: return "TERMINATED";
    case common::kJobStatusStartError: return "START ERROR";
    case common::kJobStatusEventWait: return "EVENT WAIT";
    case common::kJobStatusSuspended: return "SUSPENDED";
    case common::kJobStatusEventReceived: return "EVENT RECEIVED";
    case common::kJobStatusStartRequested: return "START REQUESTED";
    case common::kJobStatusExclusiveWait: return "EXCLUSIVE WAIT";
    case common::kJobStatusRetryWait: return "RETRY WAIT";
    case common::kJobStatusStopped: return "STOPPED";
    case common::kJobStatusStopping: return "STOPPING";
    case common::kJobStatusUnknown: return "UNKNOWN";
    default: return "STATUS(?)";
  }
}

}  // namespace opsvc
