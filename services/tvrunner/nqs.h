// The engine's side of the batch-queue (NQS) linkage: loading and binding
// the outside linkage library libtvnqslink.so, the queue address of an NQS
// job and its connector character, the submission record, the finish
// callback, and the NQS road of the job's start and forced end.
#pragma once

#include <string>
#include <vector>

#include "services/tvrunner/engine.h"

namespace runner {

// Step 12 of the engine's start: opens the linkage; true when it opened
// (the information event and the success trace are given here).
bool OpenNqsLinkage();

// TvnqsOpen ... TvnqsGetQueStatus and TvnqsFinishCallback (the exports).
using NqsFinish = void (*)(DWORD job_no, DWORD end_code);
DWORD NqsOpen(NqsFinish finish);
DWORD NqsClose();
// `environment`, when given, is the job's environment handed to the
// batch system (the linkage's TavoNqsQsubEnv); without it, or without that
// function, the job gets only its account's basic variables.
DWORD NqsSubmitJob(const JobOption* opt, const JobInfo* info, const std::vector<std::string>* environment = nullptr);
DWORD NqsTerminateJob(DWORD job_no, const char* queue_name, DWORD flag, const char* user_name);
DWORD NqsDequeueJob(DWORD job_no, const char* queue_name, const char* user_name);
DWORD NqsGetJobStatus(DWORD job_no, const char* queue_name, void* status);
DWORD NqsGetQueStatus(const char* queue_name, DWORD* value1, DWORD* value2);
void NqsFinishCallback(DWORD job_no, DWORD end_code);

// The connector character: 0 and *c, or 0x60000025 while the library is
// not loaded or no character is known.
DWORD NqsConnectorChar(char* c);
// True when `machine` is an NQS queue address that this engine controls.
bool IsNqsAddress(const std::string& machine);

// An NQS queue name as the library's queue address (its last connector
// character replaced by "@", at most 15 characters), and its request
// identifier (the text after the last connector character, at most 15
// characters). False when the character does not occur.
bool NqsQueueAddress(const std::string& queue_name, char connector, std::string* address);
bool NqsRequestId(const std::string& queue_name, char connector, std::string* id);

// The NQS road of the process start: submits the job and watches it until
// the finish callback or a forced end. Results as TvRunProcessJob.
DWORD TvRunNqsJob(JobOption* opt, JobEnvironment* env, JobInfo* info);
// The forced end of an NQS job through the linkage; 0 when it was done.
DWORD NqsTerminateOwnJob(const JobOption* opt, const JobInfo* info);
// Control of a derived job of an NQS job (modes 0 to 3 of TvAPIControlJob).
DWORD NqsControlDerived(const JobOption* opt, DWORD mode, DWORD job_no);

// Tests: the file the engine loads in place of the one beside it ("" for
// the default).
void SetNqsLibraryPathForTest(const std::string& path);

}  // namespace runner
