// Waiting for a job, its saved standard output, and the status, control
// and child-job requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/jobs.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

using namespace tavo;

namespace tavo {

// Works on a full-size local copy, so short and long caller records share one set of assignments.
// size must be one that CheckRecord accepted, because that many bytes are read from out before
// anything is written.
void FillJobInfo(const common::tagTAV_LOGINFO& r, DWORD size, JOBINFO* out) {
  JOBINFO j{};
  std::memcpy(&j, out, size);  // fields beyond the filled ones keep their bytes
  // The record goes back with size 0. A caller that reuses it must set dwSize again, since
  // CheckRecord takes an unknown size as the smallest version.
  j.dwSize = 0;
  j.dwJobType = r.JobFlags;
  j.dwBoxNo = r.BoxNo;
  j.dwJobNetValue = r.JobNetRevision;
  j.dwHasChildren = r.HasChildren;
  j.dwJobNo = r.JobNo;
  j.dwRootJobNo = r.RootJobNo;
  j.dwParentJobNo = r.ParentJobNo;
  j.lExitCode = static_cast<LONG>(r.ExitCode);
  j.dwStatus = r.Status;
  j.dwPriority = r.Priority;
  // These two copies go by byte count, 8 and 20, and not field by field, so they depend on the
  // layout of both records from the named fields on.
  std::memcpy(j.dwCpuTime, &r.MinWorkingSet, 8);
  std::memcpy(j.dwProcessFigures, &r.UserTime, 20);
  j.dwStartTime = r.StartTime;
  j.dwEndTime = r.EndTime;
  j.dwRepeatInterval = r.RepeatInterval;
  j.dwRepeatLimit = r.RepeatLimit;
  j.dwRepeatEndTime = r.RepeatEndTime;
  j.dwRepeatCount = r.RepeatCount;
  // A field of the server's record may fill its whole width without a terminator, so the scan for
  // the end stops at src_width.
  auto copy = [](char* dest, std::size_t width, const char* src, std::size_t src_width) {
    std::size_t n = 0;
    while (n < src_width && src[n] != '\0') ++n;
    platform::CopyCut(dest, width, std::string_view(src, n));
  };
  copy(j.szEventId, sizeof j.szEventId, r.EventId, sizeof r.EventId);
  copy(j.szUserName, sizeof j.szUserName, r.UserName, sizeof r.UserName);
  copy(j.szMachineName, sizeof j.szMachineName, r.SubmitMachine, sizeof r.SubmitMachine);
  copy(j.szQueueName, sizeof j.szQueueName, r.QueueName, sizeof r.QueueName);
  copy(j.szExecMachine, sizeof j.szExecMachine, r.ExecMachine, sizeof r.ExecMachine);
  copy(j.szJobName, sizeof j.szJobName, r.BusinessName, sizeof r.BusinessName);
  copy(j.szCommand, sizeof j.szCommand, r.Command, sizeof r.Command);
  copy(j.szParameters, sizeof j.szParameters, r.Parameters, sizeof r.Parameters);
  copy(j.szWorkFolder, sizeof j.szWorkFolder, r.WorkFolder, sizeof r.WorkFolder);
  copy(j.szStdoutFile, sizeof j.szStdoutFile, r.OutputFile, sizeof r.OutputFile);
  // Only the full-size record has room for these fields. For the shorter one they would not be
  // copied back anyway.
  if (size == TAVO_JOBINFO_SIZE) {
    j.dwTimeLimit = r.TimeLimit;
    j.wStartMethod = r.StartMethod;
    j.wReserved1258 = 0;
    j.dwReserved1260 = 0;
    j.dwValue = r.EarlierJobNo;
    j.dwBranchSummary = r.ConditionResult;
  }
  // Any size but the full one writes back just the V2 length, so memory behind a short caller
  // record is not touched.
  std::memcpy(out, &j, size == TAVO_JOBINFO_SIZE ? size : TAVO_JOBINFO_V2_SIZE);
}

// Compares the file name alone, in any case, and ignores the folder. Job 4660 is 0x1234, so the
// name must be 00001234.tmp. Eight digits hold any 32-bit number, and with the extension and
// terminator that makes 13 of the 16 bytes.
bool IsSavedOutputName(std::string_view path, DWORD job_no) {
  char expect[16];
  std::snprintf(expect, sizeof expect, "%08x.tmp", job_no);
  return platform::EqualsNoCase(platform::FileNamePart(path), expect);
}

// Prints the file to standard output and then removes it. Nothing is returned: failures reach the
// debug log at most, so the caller's result does not depend on this step.
void CopySavedOutput(const std::string& path, DWORD job_no) {
  std::string local = path;
  std::string mapped;
  // When the path cannot be mapped it is used as received. Mapping comes before the name check so
  // that the check judges the name that is really opened and removed.
  if (platform::ToLocalPath(path, &mapped) == 0 && !mapped.empty()) local = mapped;
  // The name comes from the server: only the save file of this job is
  // read, printed and removed, never another file of the caller.
  if (!IsSavedOutputName(local, job_no)) {
    DebugLog("saved output %s is not the save file of job %u; left alone", path.c_str(), job_no);
    return;
  }
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which could
  // lead to a file with another name. A file that does not exist is passed over without a log
  // line.
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) DebugLog("saved output %s not opened (%d)", path.c_str(), errno);
    return;
  }
  struct stat st {};
  // Asks about the open descriptor and not the path, so the answer holds for the very file that is
  // read below. Folders, pipes and devices are left alone, and not removed either.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  char buf[1025];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DebugLog("saved output %s not read (%d)", path.c_str(), errno);
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    bool failed = false;
    // write may take fewer bytes than offered. If 1025 were read and 1000 taken, the next turn
    // starts at buf + 1000 with 25 left.
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(1, buf + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (failed) {
      DebugLog("saved output %s not written to standard output (%d)", path.c_str(), errno);
      break;
    }
  }
  ::close(fd);
  // Reached after a read or write error too: once the file was opened and found regular, it is
  // removed however far the copy got. A file already gone is no error.
  if (::unlink(local.c_str()) != 0 && errno != ENOENT) {
    DebugLog("saved output %s not deleted (%d)", path.c_str(), errno);
  }
}

}  // namespace tavo

namespace {

// Writes all of data to standard output; false when that failed.
bool WriteOut(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(1, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, otherwise the loop could turn forever without progress.
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// The job's saved output through GETSTDOUT, printed, then removed with
// DELSTDOUT. False when the server did not give it (nothing printed).
bool CopySavedOutputFromServer(Session& s, DWORD job_no) {
  DWORD announced = 0;
  // The only way to a false result. It tells the caller that nothing was printed, so reading the
  // file locally cannot print it twice.
  if (Request(s, common::tvapi::GETSTDOUT, common::kTvapiModeDll, &job_no, 4, &announced) != 0) return false;
  char buf[65536];
  bool printed = true;
  // left counts the bytes still due on the connection. An announced 150000 arrives as 65536, 65536
  // and 18928; an announced 0 skips the loop and goes straight to the deletion.
  for (DWORD left = announced; left > 0;) {
    DWORD n = std::min<DWORD>(left, sizeof buf);
    if (ReceiveData(s, buf, n) != 0) {
      DebugLog("saved output of job %u cut after %u of %u bytes", job_no, announced - left, announced);
      return true;  // part of it is printed already: not printed again
    }
    // After a failed write the loop keeps receiving without printing. The reply must be read to
    // its end, or the next response header would be looked for in the middle of this data.
    if (printed && !WriteOut(buf, n)) {
      DebugLog("saved output of job %u not written to standard output (%d)", job_no, errno);
      printed = false;
    }
    left -= n;
  }
  // A failed deletion is only logged. The result stays true, because false would make the caller
  // print the local file as well.
  if (DWORD e = Request(s, common::tvapi::DELSTDOUT, common::kTvapiModeDll, &job_no, 4, nullptr); e != 0)
    DebugLog("saved output of job %u not deleted (%#x)", job_no, e);
  return true;
}

// The reply must have exactly the size of the record; RequestFixedReply refuses any other with
// 0x60000002.
DWORD GetJobRecord(Session& s, DWORD job_no, DWORD mode, common::tagTAV_LOGINFO* rec) {
  return RequestFixedReply(s, common::tvapi::GETJOBINFO, mode, &job_no, 4, rec, sizeof *rec);
}

// Shared by the status exports, which differ in the mode they pass. Job number and record are
// checked before a session is entered, so bad arguments cost no connection. With a null info the
// exchange still takes place and the return code alone carries the answer.
DWORD JobStatus(const char* server, LONG job_no, JOBINFO* info, DWORD mode) {
  if (job_no <= 0) return 0x60000000;
  DWORD size = 0;
  if (info != nullptr) {
    DWORD kind = 0;
    DWORD e = CheckRecord(RecordType::kJobInfo, info, true, &size, &kind);
    if (e != 0) return e;
  }
  SessionUse s(server);
  if (!s) return 0x60000002;
  // The reply lands in a local record first, so a failed request leaves the caller's info as it
  // was.
  common::tagTAV_LOGINFO rec{};
  DWORD e = GetJobRecord(*s, static_cast<DWORD>(job_no), mode, &rec);
  if (e != 0) return e;
  if (info != nullptr) FillJobInfo(rec, size, info);
  return 0;
}

// The job number is not checked here but sent as it is. Callers without an exit code pass -1,
// which travels as 0xFFFFFFFF.
DWORD Control(const char* server, DWORD control, LONG job_no, LONG exit_code, DWORD mode) {
  SessionUse s(server);
  if (!s) return 0x60000002;
  common::TvapiControlJobRequest req{static_cast<DWORD>(job_no), control, static_cast<DWORD>(exit_code)};
  return Request(*s, common::tvapi::CONTROLJOB, mode, &req, sizeof req, nullptr);
}

// *count is the capacity of jobs on entry. On success it becomes the number of entries stored, or,
// when the capacity was 0, the number of children the server reported. jobs is not used in that
// second case and may be null.
DWORD ChildJobs(const char* server, LONG job_no, DWORD kind, DWORD* count, DWORD* jobs, DWORD mode) {
  if (!MemoryAccessible(count, 4, true)) return 0x60000000;
  DWORD capacity = *count;
  // The 64-bit factor keeps the product from wrapping: a capacity of 0x40000000 gives 4 GiB here,
  // where 32 bits would give 0 and pass the check.
  if (capacity > 0 && !MemoryAccessible(jobs, capacity * 4ull, true)) return 0x60000000;
  SessionUse s(server);
  if (!s) return 0x60000002;
  common::TvapiChildJobRequest req{static_cast<DWORD>(job_no), kind, capacity};
  DWORD announced = 0;
  DWORD e = Request(*s, common::tvapi::GETCHILDJOB, mode, &req, sizeof req, &announced);
  if (e != 0) return e;
  DWORD children = 0;
  // The reply must at least hold the child count. The bytes of a shorter one stay unread, so the
  // session is marked broken and not used again.
  if (announced < 4) {
    s->broken = true;
    return 0x60000002;
  }
  e = ReceiveData(*s, &children, 4);
  if (e != 0) return e;
  std::size_t unread = announced - 4;
  if (capacity == 0) {
    *count = children;
    FinishReply(*s, unread);
    return 0;
  }
  DWORD n = std::min(children, capacity);
  // The server's count is held against the data it announced; otherwise the receive would wait for
  // bytes that never come. With capacity 10, 25 children and 100 bytes unread, n is 10, 40 bytes
  // are read and the other 60 are dropped below.
  if (static_cast<std::size_t>(n) * 4 > unread) {
    s->broken = true;
    return 0x60000002;
  }
  // *count is set only after this receive, so it keeps its old value on failure, though jobs may
  // be partly overwritten by then.
  e = ReceiveData(*s, jobs, n * 4u);
  if (e != 0) return e;
  *count = n;
  FinishReply(*s, unread - n * 4u);
  return 0;
}

}  // namespace

extern "C" {

// Sends WAITJOB on a session of its own, fills the record from the reply and then prints the job's
// saved output. The output requests use the same session, after the wait has been answered.
TAVO_DWORD _TavoWaitJobExit(const char* server, TAVO_LONG job_no, JOBINFO* info, TAVO_DWORD timeout_ms) {
  return Guarded([&]() -> DWORD {
    std::unique_ptr<JOBINFO> own;
    // A null info still needs a record, because the output step below takes the job's flags,
    // number and file name from it. The size must be set for CheckRecord.
    if (info == nullptr) {
      own = std::make_unique<JOBINFO>();
      own->dwSize = TAVO_JOBINFO_SIZE;
      info = own.get();
    }
    std::unique_ptr<Session> s;
    // Every open error is reported as 0x60000002. The connection comes before the argument checks,
    // so a job number of 0 with an unreachable server gives 0x60000002 and not 0x60000000.
    if (OpenPrivateSession(server, &s) != 0) return 0x60000002;
    if (job_no <= 0) return 0x60000000;
    DWORD size = 0, kind = 0;
    DWORD e = CheckRecord(RecordType::kJobInfo, info, true, &size, &kind);
    if (e != 0) return e;
    // FillJobInfo keeps the bytes it does not fill, so they are cleared here. A request that fails
    // afterwards leaves the caller's record all zero, dwSize included.
    std::memset(info, 0, size);
    common::TvapiWaitJobRequest req{static_cast<DWORD>(job_no), timeout_ms};
    common::tagTAV_LOGINFO rec{};
    e = RequestFixedReply(*s, common::tvapi::WAITJOB, common::kTvapiModeDll, &req, sizeof req, &rec, sizeof rec);
    if (e != 0) return e;
    FillJobInfo(rec, size, info);
    // With the flag set, or without a file name, nothing is printed or removed.
    if ((info->dwJobType & TAVO_JOBFLAG_STDOUT_KEPT) == 0 && info->szStdoutFile[0] != '\0') {
      // The saved output comes through the server, which reads the file the
      // engine wrote for the service account and checks who asks; a server
      // that cannot give it leaves the file to be read here.
      // Named after the number the job ran with, which a restart may have
      // changed.
      const DWORD ran_as = info->dwJobNo != 0 ? info->dwJobNo : static_cast<DWORD>(job_no);
      const std::string saved(common::FieldText(info->szStdoutFile));
      // The server is asked only when the name belongs to this job. A name that fails here still
      // goes to CopySavedOutput, which judges it again after mapping the path and logs a refusal.
      if (!tavo::IsSavedOutputName(saved, ran_as) || !CopySavedOutputFromServer(*s, ran_as))
        CopySavedOutput(saved, ran_as);
    }
    // The wait itself succeeded, so trouble with the saved output does not change the result.
    return 0;
  });
}

TAVO_DWORD TavoWaitJobExit(const char* server, TAVO_LONG job_no, JOBINFO* info, TAVO_DWORD timeout_ms) {
  return _TavoWaitJobExit(server, job_no, info, timeout_ms);
}

// *length is the buffer's capacity on entry and the number of bytes stored on return. Longer
// output is cut and the rest dropped, and the full length is not reported: a capacity of 0 gives
// back 0.
TAVO_DWORD TavoGetStdout(const char* server, TAVO_LONG job_no, char* buffer, TAVO_DWORD* length) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return 0x60000002;
    if (!MemoryAccessible(length, 4, true)) return 0x60000000;
    DWORD capacity = *length;
    if (capacity > 0 && !MemoryAccessible(buffer, capacity, true)) return 0x60000000;
    DWORD number = static_cast<DWORD>(job_no);
    DWORD announced = 0;
    DWORD e = Request(*s, common::tvapi::GETSTDOUT, common::kTvapiModeDll, &number, 4, &announced);
    if (e != 0) return e;
    DWORD n = std::min(announced, capacity);
    e = ReceiveData(*s, buffer, n);
    if (e != 0) return e;
    // The terminator is added only when there is room. With capacity 100, 40 bytes of output put
    // it at buffer[40], while 100 bytes fill the buffer without one, so callers must go by
    // *length.
    if (n < capacity) buffer[n] = '\0';
    *length = n;
    FinishReply(*s, announced - n);
    return 0;
  });
}

TAVO_DWORD TavoDeleteStdout(const char* server, TAVO_LONG job_no) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return 0x60000002;
    DWORD number = static_cast<DWORD>(job_no);
    return Request(*s, common::tvapi::DELSTDOUT, common::kTvapiModeDll, &number, 4, nullptr);
  });
}

// Ends the process and does not return. _Exit runs no exit handlers or static destructors and need
// not flush streams, hence the flush first. A waiting parent normally sees only the low eight
// bits, so 256 looks like 0.
void TavoSetErrorLevel(TAVO_DWORD exit_code) {
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(exit_code));
}

TAVO_DWORD TavoGetJobInfo(const char* server, TAVO_LONG job_no, void* record) {
  return Guarded([&]() -> DWORD {
    // The server's record is handed out unconverted and without a size field. The check uses
    // TAVO_JOB_RECORD_SIZE while the copy uses sizeof rec, so the two must stay equal.
    if (record != nullptr && !MemoryAccessible(record, TAVO_JOB_RECORD_SIZE, true)) {
      return 0x60000000;
    }
    SessionUse s(server);
    if (!s) return 0x60000002;
    common::tagTAV_LOGINFO rec{};
    DWORD e = GetJobRecord(*s, static_cast<DWORD>(job_no), common::kTvapiModeDll, &rec);
    if (e != 0) return e;
    if (record != nullptr) std::memcpy(record, &rec, sizeof rec);
    return 0;
  });
}

TAVO_DWORD _TavoGetJobStatus(const char* server, TAVO_LONG job_no, JOBINFO* info) {
  return Guarded([&] { return JobStatus(server, job_no, info, common::kTvapiModeApi); });
}
TAVO_DWORD TavoGetJobStatus(const char* server, TAVO_LONG job_no, JOBINFO* info) {
  return _TavoGetJobStatus(server, job_no, info);
}
TAVO_DWORD _TavoGetJobStatusEx(const char* server, TAVO_LONG job_no, JOBINFO* info) {
  return Guarded([&] { return JobStatus(server, job_no, info, common::kTvapiModeApi); });
}
TAVO_DWORD TavoGetJobStatusEx(const char* server, TAVO_LONG job_no, JOBINFO* info) {
  return _TavoGetJobStatusEx(server, job_no, info);
}
// The same exchange as TavoGetJobStatus, but sent with the DLL mode instead of the API mode. The
// other JC exports differ from their plain forms in the same way.
TAVO_DWORD TavoGetJobStatusJC(const char* server, TAVO_LONG job_no, JOBINFO* info) {
  return Guarded([&] { return JobStatus(server, job_no, info, common::kTvapiModeDll); });
}

TAVO_DWORD _TavoControlJob(const char* server, TAVO_DWORD control, TAVO_LONG job_no) {
  return Guarded([&] { return Control(server, control, job_no, -1, common::kTvapiModeApi); });
}
TAVO_DWORD TavoControlJob(const char* server, TAVO_DWORD control, TAVO_LONG job_no) {
  return _TavoControlJob(server, control, job_no);
}
TAVO_DWORD TavoControlJobJC(const char* server, TAVO_DWORD control, TAVO_LONG job_no) {
  return Guarded([&] { return Control(server, control, job_no, -1, common::kTvapiModeDll); });
}
// The only single-job control export that passes on the caller's exit code; the others send -1.
TAVO_DWORD TavoControlJobJC2(const char* server, TAVO_DWORD control, TAVO_LONG job_no, TAVO_LONG exit_code) {
  return Guarded([&] { return Control(server, control, job_no, exit_code, common::kTvapiModeDll); });
}

TAVO_DWORD TavoControlAllJobs(const char* server, TAVO_DWORD action, TAVO_LONG exit_code, const char* name,
                              TAVO_DWORD value) {
  return Guarded([&]() -> DWORD {
    common::TvapiControlAllJobsRequest req{};
    // Done before a session is entered, so a name too long for its field is refused without
    // reaching the server. A null name is sent as an empty field.
    if (!PutName(req.Name, name)) return 0x60000000;
    SessionUse s(server);
    if (!s) return 0x60000002;
    req.Action = action;
    req.ExitCode = static_cast<DWORD>(exit_code);
    req.Value = value;
    return Request(*s, common::tvapi::CONTROLALLJOBS, common::kTvapiModeDll, &req, sizeof req, nullptr);
  });
}

TAVO_DWORD _TavoGetChildJobList(const char* server, TAVO_LONG job_no, TAVO_DWORD kind, TAVO_DWORD* count,
                                TAVO_DWORD* jobs) {
  return Guarded([&] { return ChildJobs(server, job_no, kind, count, jobs, common::kTvapiModeApi); });
}
TAVO_DWORD TavoGetChildJobList(const char* server, TAVO_LONG job_no, TAVO_DWORD kind, TAVO_DWORD* count,
                               TAVO_DWORD* jobs) {
  return _TavoGetChildJobList(server, job_no, kind, count, jobs);
}
TAVO_DWORD TavoGetChildJobListJC(const char* server, TAVO_LONG job_no, TAVO_DWORD kind, TAVO_DWORD* count,
                                 TAVO_DWORD* jobs) {
  return Guarded([&] { return ChildJobs(server, job_no, kind, count, jobs, common::kTvapiModeDll); });
}

// Answers from the environment and the settings, without a session. The two outputs are
// independent and either may be null. A failure of the first does not stop the second, and the
// later error wins: with neither value known the result is 0x60000003.
TAVO_DWORD _TavoCurrentJobNo(char* server, TAVO_LONG* job_no) {
  return Guarded([&]() -> DWORD {
    DWORD result = 0;
    if (job_no != nullptr) {
      if (!MemoryAccessible(job_no, 4, true)) {
        result = 0x60000000;
      } else {
        std::string v;
        // The variable holds the number in hexadecimal: 0000001F gives 31. Text that does not
        // start with a hexadecimal number gives 0, not an error.
        if (GetEnv(common::kEnvCurJobNo, &v, 8)) {
          *job_no = static_cast<LONG>(std::strtoul(v.c_str(), nullptr, 16));
        } else {
          result = 0x6000000b;
        }
      }
    }
    if (server != nullptr) {
      std::string name = DefaultServerName();
      if (name.empty()) {
        // The buffer comes without a length, so only the bytes about to be written are checked.
        // DefaultServerName gives at most 17 characters, so callers need room for 18.
        result = 0x60000003;
      } else if (!MemoryAccessible(server, name.size() + 1, true)) {
        result = 0x60000000;
      } else {
        std::memcpy(server, name.c_str(), name.size() + 1);
      }
    }
    return result;
  });
}
TAVO_DWORD TavoCurrentJobNo(char* server, TAVO_LONG* job_no) { return _TavoCurrentJobNo(server, job_no); }

TAVO_DWORD TavoGetServerTime(const char* server, TAVO_FILETIME* time) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return 0x60000002;
    // Received into a local value, so the caller's time changes only on success. A null time still
    // makes the exchange.
    TAVO_FILETIME t{};
    DWORD e = RequestFixedReply(*s, common::tvapi::GETSVTIME, common::kTvapiModeDll, nullptr, 0, &t, sizeof t);
    if (e != 0) return e;
    if (time != nullptr) *time = t;
    return 0;
  });
}

// Converts to the time zone of the calling process, daylight saving included.
TAVO_DWORD TavoConvertToLocalTime(const TAVO_FILETIME* time, TAVO_SYSTEMTIME* local) {
  return Guarded([&]() -> DWORD {
    if (time == nullptr || local == nullptr) return 0x60000000;
    std::uint64_t ticks = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
    // File times count 100 ns from 1601; every value below the top bit is
    // a time, those before 1970 included.
    if (ticks >= 0x8000000000000000ull) return platform::ERROR_INVALID_PARAMETER;
    constexpr std::int64_t kEpochDiff = 116444736000000000ll;  // 1601 to 1970
    // Cannot overflow: ticks is below the top bit by now, and the smallest result, for ticks 0, is
    // -116444736000000000.
    const std::int64_t since = static_cast<std::int64_t>(ticks) - kEpochDiff;
    std::int64_t whole = since / 10000000ll, rest = since % 10000000ll;
    // Division rounds toward zero, so times before 1970 leave a negative rest. Half a second
    // before 1970 is -5000000, giving whole 0 and rest -5000000; this turns them into -1 and
    // 5000000, which is second 59 and 500 milliseconds.
    if (rest < 0) {
      rest += 10000000ll;
      --whole;
    }
    time_t secs = static_cast<time_t>(whole);
    std::tm tm{};
    if (::localtime_r(&secs, &tm) == nullptr) return platform::ERROR_INVALID_PARAMETER;
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The weekday
    // needs no shift, as both sides start with Sunday as 0. The limit on ticks keeps the year near
    // 30828 at most, which fits a WORD.
    local->wYear = static_cast<WORD>(tm.tm_year + 1900);
    local->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    local->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    local->wDay = static_cast<WORD>(tm.tm_mday);
    local->wHour = static_cast<WORD>(tm.tm_hour);
    local->wMinute = static_cast<WORD>(tm.tm_min);
    local->wSecond = static_cast<WORD>(tm.tm_sec);
    local->wMilliseconds = static_cast<WORD>(rest / 10000ll);
    return 0;
  });
}

}  // extern "C"
