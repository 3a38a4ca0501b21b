// The service's job log: the one CTvmLogFile "TAVOWATCH.LOG" of the
// service, opened (or created, or re-created when damaged) at start, checked
// for jobs that were active when the service last stopped, and the record
// operations of the job-state processing. Every accepted write is on disk
// before it returns (the log class syncs its writes), but for the status
// processor's grouped writes, which are on disk at the group's commit,
// before anything that follows them is done.
#pragma once

#include <atomic>

#include <string>

#include "libs/tvlog/log_file.h"
#include "services/tvopsvc/jobs/service_links.h"

namespace opsvc {

struct JobLogSettings {
  std::string folder;          // LogFilePath, ending with '/'
  DWORD max_job_no = 3000;     // MaxJobNo: capacity in records
  std::string version;         // CurrentVersion of the installation
  std::string day_key;         // "<product key>\TVOPSVC\DAY"
  std::string install_folder;  // fallback folder when the log folder is missing
  bool set_def = true;         // SetDef of section Env
};

// ConvertLogDateRegistry: removes the day index that earlier versions kept
// under the service's own key
// (HKLM\SYSTEM\CurrentControlSet\Services\tvopsvc\Day) and under "<product key>\TVOPSVC\Day". Key names compare
// without case, so the second names the key the job log keeps its live day
// index in ("<product key>\TVOPSVC\DAY"): it is deleted only when the live
// index lives elsewhere. Missing keys are no error; the result is the first
// failed deletion, else 0.
DWORD ConvertLogDateRegistry(const std::string& product_key, const std::string& live_day_key);

class JobLog {
 public:
  explicit JobLog(ServiceLinks& links) : links_(links) {}

  // InitLogFile: 0, or the value that makes the service's start fail (the
  // open error, -1 after a failed create or re-create, the check's error).
  // The settings may change: the folder when it was missing and SetDef is
  // on, the capacity when the disk could not hold it (*capacity_changed).
  DWORD Init(JobLogSettings* settings, bool* capacity_changed);
  // Marks the jobs found active as unknown (127) and raises the job-number
  // floor; a slot whose record is not sound is mended or passed over.
  DWORD LogCheck();
  void Close() { file_.Close(); }
  bool IsOpened() const { return file_.IsOpened() != 0; }
  const std::string& path() const { return path_; }

  // Where queue files live (for the clean-up of displaced records) and the
  // standard-output folder.
  void SetQueueRoot(std::string root) { queue_root_ = std::move(root); }

  DWORD UpdateLogRecord(const tagTAV_LOGINFO& record, LONG* position);
  DWORD UpdateUnknownJobRecord(const tagTAV_LOGINFO& record, LONG position);
  DWORD UpdateUnknownJobPerf(const tagTAV_LOGINFO& record, LONG position);
  // Overwrites the newest-found record of the job number, else adds one.
  // A failed overwrite is returned (not reported as success).
  DWORD WriteOrAddLogRecord(const tagTAV_LOGINFO& record);
  DWORD QueryRecord(DWORD job_no, tagTAV_LOGINFO* record);
  // The record of the job and its position; 0 when found, else the
  // walk's error or CTvmLogFile::kNotFound.
  DWORD FindRecord(DWORD job_no, tagTAV_LOGINFO* record, LONG* position);
  DWORD ReadRecord(tagTAV_LOGINFO* record, LONG position) { return file_.ReadRecord(record, position); }
  DWORD WriteRecord(const tagTAV_LOGINFO& record, LONG position) { return file_.WriteRecord(&record, position); }

  CTvmLogFile& file() { return file_; }
  // A grouped commit that failed (result r): logged like a failed write.
  void NoteCommit(DWORD r) { NoteWrite(r); }

  // The soundness the service needs of a record it reads back: a job
  // number in 1..0x7FFFFFFF, every text terminated in its field. Mend()
  // terminates texts in place and tells whether the job number is usable.
  static bool RecordSound(const tagTAV_LOGINFO& record);
  static bool Mend(tagTAV_LOGINFO* record);

 private:
  void CleanDisplaced(const tagTAV_LOGINFO& displaced);
  bool KeepsOwnCapacity(JobLogSettings* s, DWORD open_result);
  // Logs a failed record write (result r) once per error.
  void NoteWrite(DWORD r);

  ServiceLinks& links_;
  CTvmLogFile file_;
  std::string path_;
  std::string day_key_;
  std::string queue_root_;
  std::atomic<DWORD> last_write_error_{0};
  bool* capacity_changed_ = nullptr;  // Init's out flag while it runs
};

}  // namespace opsvc
