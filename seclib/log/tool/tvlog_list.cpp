// tvlog-list: prints the records of a job log, oldest first, one line per
// job; it only reads. Texts are printed as UTF-8.
//   tvlog-list [FILE]
// Without FILE the log is the operation service's: TAVOWATCH.LOG in the
// folder of LogFilePath (TVOPSVC\INITINFO under the product key), else in
// the installation folder, on the machine of $TAVO_MACHINE_ROOT.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/records/job_record.h"
#include "common/records/names.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "seclib/log/log_file.h"

namespace {

using platform::DWORD;
using platform::LONG;

std::string Field(const char* text, std::size_t size) {
  return platform::Utf8FromCp932(std::string(text, strnlen(text, size)));
}

const char* StatusText(DWORD s) {
  switch (s) {
    case common::kJobStatusRunning: return "running";
    case common::kJobStatusFinished: return "finished";
    case common::kJobStatusTerminated: return "terminated";
    case common::kJobStatusStartError: return "start-error";
    case common::kJobStatusEventWait: return "event-wait";
    case common::kJobStatusSuspended: return "suspended";
    case common::kJobStatusEventReceived: return "event-received";
    case common::kJobStatusStartRequested: return "start-requested";
    case common::kJobStatusExclusiveWait: return "exclusive-wait";
    case common::kJobStatusRetryWait: return "retry-wait";
    case common::kJobStatusStopped: return "stopped";
    case common::kJobStatusStopping: return "stopping";
    case common::kJobStatusUnknown: return "unknown";
    default: return "?";
  }
}

std::string TimeText(DWORD t) {
  if (t == 0) return "-";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string DefaultLogPath() {
  std::string folder;
  platform::RegKey key;
  std::string sub = platform::ProductKeyPath() + "\\" + common::kRegInitInfo;
  if (key.Open(platform::RegRoot::LocalMachine, sub) == 0) key.GetString("LogFilePath", &folder);
  if (folder.empty()) folder = platform::InstallFolder();
  if (folder.empty()) return "";
  if (folder.back() != '/') folder += '/';
  return folder + common::kFileJobLog;
}

// An exit code as a number a person reads: decimal for a program's own
// code, hexadecimal (as the suite's messages write them) for the error code
// of a start error and for codes too wide for decimal (0xC0000005).
std::string ExitText(const tagTAV_LOGINFO& r) {
  const int code = static_cast<int>(r.ExitCode);
  char buf[16];
  if (r.Status == common::kJobStatusStartError || code < -99999 || code > 999999)
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(r.ExitCode));
  else
    std::snprintf(buf, sizeof buf, "%d", code);
  return buf;
}

DWORD PrintRecord(CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* data) {
  if (r->RecordSize == 0) return 0;
  ++*static_cast<int*>(data);
  std::printf("%10u  %-15s  %-8s  %10s  %-19s  %-19s  %-15s  %s  %s %s\n", r->JobNo,
              StatusText(r->Status), Field(r->QueueName, sizeof r->QueueName).c_str(),
              ExitText(*r).c_str(), TimeText(r->StartTime).c_str(),
              TimeText(r->EndTime).c_str(), Field(r->UserName, sizeof r->UserName).c_str(),
              Field(r->BusinessName, sizeof r->BusinessName).c_str(),
              Field(r->Command, sizeof r->Command).c_str(),
              Field(r->Parameters, sizeof r->Parameters).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: tvlog-list [FILE]\n");
    return 2;
  }
  std::string path = argc == 2 ? argv[1] : DefaultLogPath();
  if (path.empty()) {
    std::fprintf(stderr, "tvlog-list: no installation found (is TAVO_MACHINE_ROOT set?)\n");
    return 1;
  }
  // The ring size and version the file was made with, for the open's check.
  tagTAV_LOGHEDREC header{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    std::fprintf(stderr, "tvlog-list: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  std::string version(header.CurrentVersion, strnlen(header.CurrentVersion, sizeof header.CurrentVersion));
  CTvmLogFile log;
  DWORD r = log.Open(path.c_str(), header.MaxRecordCount, version.c_str(), "");
  if (r != 0) {
    std::fprintf(stderr, "tvlog-list: cannot open the job log %s (%08x)\n", path.c_str(), r);
    return 1;
  }
  std::printf("job log %s: %u records\n", path.c_str(), header.RecordCount);
  std::printf("%10s  %-15s  %-8s  %10s  %-19s  %-19s  %-15s  %s\n", "job", "state", "queue",
              "exit", "start", "end", "user", "business name, command, parameters");
  int count = 0;
  r = log.SortedForeachRecord(PrintRecord, &count, -1);
  log.Close();
  if (r != 0) {
    std::fprintf(stderr, "tvlog-list: reading the job log failed (%08x)\n", r);
    return 1;
  }
  return 0;
}
