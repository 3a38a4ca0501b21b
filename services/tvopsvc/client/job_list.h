// The job list of the client pipes (TVLK_RECID_COM_JINFO): the jobs of the
// job log, read incrementally. Each connection keeps a scan state, so that
// a repeated request sends the records from the oldest job that may still
// change, in the client job record layout of the client's version.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libs/common/records/job_record.h"
#include "platform/base/types.h"

class CTvmLogFile;

namespace opsvc::client {

using platform::DWORD;
using platform::LONG;

// What the job list reads besides the job log itself.
struct JobListSource {
  CTvmLogFile* log = nullptr;
  // The service's unknown-job list: (job number, job-log position) pairs,
  // copied under its lock; whether a job number is still in it.
  std::function<std::vector<std::pair<DWORD, LONG>>()> unknown_jobs;
  std::function<bool(DWORD job_no)> is_unknown;
  // The running jobs' own records, copied under the running list's lock.
  // Taken before the job log's walk: the job manager writes the log while
  // it holds the running list, so the walk never takes that lock.
  std::function<std::vector<common::tagTAV_LOGINFO>()> running_records;
  // The running jobs' (job-log position, job number), any order.
  std::function<std::vector<std::pair<LONG, DWORD>>()> running_positions;
};

// Client job record layouts: below "03.00", "03.00" to below "05.00",
// "05.00" to below "07.10", "07.10" and later.
enum class JobRecordLayout { V1, V3, V5, V7 };
JobRecordLayout LayoutForVersion(const std::string& client_version);

// The client job record of one job-log record; its size. out must hold
// kJobInfoRecordMax bytes.
inline constexpr std::size_t kJobInfoRecordMax = 354 + 3 * (2 + 257);
std::size_t BuildJobInfoRecordV1(unsigned char* out, const common::tagTAV_LOGINFO& r);
std::size_t BuildJobInfoRecordV3(unsigned char* out, const common::tagTAV_LOGINFO& r);
std::size_t BuildJobInfoRecordV5(unsigned char* out, const common::tagTAV_LOGINFO& r);
std::size_t BuildJobInfoRecordV7(unsigned char* out, const common::tagTAV_LOGINFO& r);
std::size_t BuildJobInfoRecord(JobRecordLayout layout, unsigned char* out, const common::tagTAV_LOGINFO& r);

// Log order of positions: with W the next-write position, positions at or
// after W (the older lap) come first, then those before W; ascending
// within each group.
bool LogPositionLess(LONG a, LONG b, LONG w);

// The scan state of one connection.
struct JobScanState {
  DWORD date_mode = 0;
  char date[12] = {};
  bool number_mode = false;
  bool started = false;
  LONG P = -1;
  DWORD N = 0;
  LONG S = -1;
  LONG NP = 0;
  DWORD NN = 0;
  LONG NS = -1;
  std::vector<std::pair<DWORD, LONG>> U;  // unknown jobs, in log order
};

// One connection's view: its user, permission word, layout and the sink
// of the 257 batches.
struct JobScanClient {
  std::string user;
  DWORD permission = 0;
  JobRecordLayout layout = JobRecordLayout::V7;
  DWORD reply_size = 4012;
  // Writes one 257 reply (count, body); false when the write failed.
  std::function<bool(LONG count, const unsigned char* body, DWORD length)> send;
};

// ScanJobLog: 0, or -1 when a job-log read or a write to the client failed.
int ScanJobLog(const JobListSource& src, JobScanState& st, const JobScanClient& client);

// Takes the request body into the scan state (restart, job-number mode).
void TakeJobListRequest(JobScanState& st, const unsigned char* body);

}  // namespace opsvc::client
