// The file requests of the API server: GETSTDOUT and DELSTDOUT (a job's
// saved standard output, "%08x.tmp" in the service's standard-output
// folder) and COPYFILE (a file of the server sent to the client).
//
// Only files inside the folders the service owns for the purpose are
// served: the path is resolved component by component from the folder
// without following symbolic links, ".." is refused, and only regular files
// are read. A job's standard-output file goes only to the job's owner, to a
// user holding the other-users right (0x40) or to the service account; any
// other file of those folders only to the latter two.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "services/tvopsvc/api/jobs.h"
#include "services/tvopsvc/api/manager.h"

namespace opsvc::api {

struct FileOptions {
  // Folder of the jobs' saved standard output (StdOutPath): a local path,
  // or a share or drive path that the share and drive tables lead to a
  // local folder. Empty or leading nowhere: the file requests answer as
  // for a missing file.
  std::string stdout_folder;
  // Further service folders whose files COPYFILE may send; they hold no
  // job's output, so only the service account and holders of the
  // other-users right may read them.
  std::vector<std::string> extra_folders;
  // The number a job asked for by an earlier number has now (a queued job
  // given a new number at a restart or at its release); unset: the number
  // as asked.
  std::function<DWORD(DWORD)> current_job_no;
};

// The body of COPYFILE: the path in a 257-byte field (a second field with
// the client's destination follows; the server does not read it).
inline constexpr std::size_t kCopyFilePathField = 257;

// The name of a job's standard-output file: eight lowercase hexadecimal
// digits and ".tmp" ("000000ff.tmp" for job 255).
std::string StdoutFileName(DWORD job_no);

// The job number of a standard-output file name ("%08x.tmp", or the eight
// digits alone, case ignored); false for any other name.
bool JobOfStdoutFile(const std::string& name, DWORD* job_no);

// Installs the handlers of GETSTDOUT, DELSTDOUT and COPYFILE. jobs (not
// owned, must outlive the server) tells who owns a job.
void InstallFileHandlers(TvapiManagerEx& manager, JobSource* jobs, FileOptions options);

}  // namespace opsvc::api
