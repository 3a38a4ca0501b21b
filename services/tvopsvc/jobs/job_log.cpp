/*
 * Opens the job log at the service's start, settles what the last run left in it, and then serves
 * the record reads and writes of the job-state processing. Init decides path and capacity,
 * creating or remaking the file where the open error calls for it, and ends in LogCheck, which
 * walks the records once; the record methods work on the file that Init leaves open.
 * UpdateLogRecord takes new and changed records, removes the files of a job whose record the ring
 * displaced, and passes its result to NoteWrite, so a lasting disk error is logged once. Init
 * hands changed settings back in the caller's struct.
 */
#include "services/tvopsvc/jobs/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/common/records/queue_job_record.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"

namespace opsvc {

DWORD ConvertLogDateRegistry(const std::string& product_key, const std::string& live_day_key) {
  std::vector<std::string> obsolete{"SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\Day"};
  std::string product_day = product_key + "\\TVOPSVC\\Day";
  // When the live index is at product_key + "\TVOPSVC\DAY", the two names differ in case alone, so
  // nothing is added and just the key under SYSTEM is deleted.
  if (!platform::EqualsNoCase(product_day, live_day_key)) obsolete.push_back(product_day);
  DWORD first = 0;
  for (const std::string& key : obsolete) {
    platform::RegKey root;
    // The root is opened afresh for each key, so a failed open or deletion of the first key does
    // not keep the second from being tried.
    DWORD e = root.Open(platform::RegRoot::LocalMachine, "", platform::KEY_ALL_ACCESS);
    if (e == 0) e = root.DeleteTree(key, true);
    if (e != 0 && first == 0) first = e;
  }
  return first;
}
namespace {

// The service log, the traces and the event log are CP932; a path is
// spelt there in CP932, whatever the system's own spelling of it.
std::string Shown(std::string_view path) { return platform::Cp932FromSystem(path); }

// Both bounds are exclusive, so 0x60010001 to 0x6001FFFE count. System errors such as 2 and 3 lie
// far below and take their own branches in Init.
bool DamagedHeader(DWORD e) { return e > 0x60010000u && e < 0x6001FFFFu; }

// Returns true when the field already holds a NUL and leaves it as it is. Otherwise the last
// character is given up for one: a 5-byte field holding ABCDE becomes ABCD, and the result is
// false.
template <std::size_t N>
bool TerminateField(char (&f)[N]) {
  if (std::memchr(f, '\0', N)) return true;
  f[N - 1] = '\0';
  return false;
}

// The last figure is JobFlags masked with 5, so flags of 7 print as 5. The tag tells the caller:
// LogCheck passes "7" and CleanDisplaced "8".
std::string CheckLine(const char* tag, const tagTAV_LOGINFO& r) {
  std::string s = Fmt("[CHK]%s (jobno=%u)親ジョブNO(%u) ジョブタイプ(%u)[%u]", tag, r.JobNo, r.ParentJobNo, r.JobFlags,
                      r.JobFlags & 5u);
  return s;
}

// Each figure is JobFlags masked with the counter value itself, not with a shifted bit: flags of 5
// print [1][0][1][4][5][4][5][0][1][0][1].
std::string CheckBits(const char* tag, const tagTAV_LOGINFO& r) {
  std::string s = Fmt("[CHK]%s", tag);
  for (unsigned b = 1; b <= 11; ++b) s += Fmt("[%u]", r.JobFlags & b);
  return s;
}

}  // namespace

// Works on a copy, so the record is not altered. It is sound if Mend accepts the job number and
// had no byte to change; the comparison stands in for the results of TerminateField, which Mend
// does not pass on.
bool JobLog::RecordSound(const tagTAV_LOGINFO& r) {
  tagTAV_LOGINFO copy = r;
  return Mend(&copy) && std::memcmp(&copy, &r, sizeof r) == 0;
}

// The texts are terminated before the job number is judged, so a caller may print them even after
// a false result. Job number 0 and numbers with the top bit set, such as 0x80000000, give false.
bool JobLog::Mend(tagTAV_LOGINFO* r) {
  TerminateField(r->EventId);
  TerminateField(r->UserName);
  TerminateField(r->SubmitMachine);
  TerminateField(r->QueueName);
  TerminateField(r->ExecMachine);
  TerminateField(r->BusinessName);
  TerminateField(r->Command);
  TerminateField(r->WorkFolder);
  TerminateField(r->OutputFile);
  TerminateField(r->Parameters);
  return r->JobNo >= 1 && r->JobNo <= 0x7FFFFFFFu;
}

// A log whose header is sound but for a ring size other than the
// configured one (the disk could hold fewer records when it was made, or
// the setting changed by hand) is opened with the size it has: its records
// stay, and the caller saves that size as the setting.
bool JobLog::KeepsOwnCapacity(JobLogSettings* s, DWORD open_result) {
  // The other codes that DamagedHeader accepts give false here, which sends Init on to its Refresh
  // branch.
  if (open_result != CTvmLogFile::kHeaderError + 1) return false;
  tagTAV_LOGHEDREC h{};
  // The header is read straight from the disk, because the log class has just refused the file and
  // the size it was made with is needed for another try.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::pread(fd, &h, sizeof h, 0);
  ::close(fd);
  // A short read, a size of zero, a size that is no whole number of blocks, or the configured size
  // itself gives no reason to try again. With 1000 in the header and 2000 configured, the log is
  // opened with 1000.
  if (n != static_cast<ssize_t>(sizeof h) || h.MaxRecordCount == 0 || h.MaxRecordCount == s->max_job_no ||
      h.MaxRecordCount % CTvmLogFile::kSlotsPerBlock != 0)
    return false;
  // Closed first, so that the second open starts from a closed log object, as Init's own retries
  // do.
  file_.Close();
  DWORD r = file_.Open(path_.c_str(), h.MaxRecordCount, s->version.c_str(), day_key_.c_str());
  // Closed again on failure, since Init goes on with an open of its own before it refreshes the
  // file.
  if (r != 0) {
    file_.Close();
    return false;
  }
  links_.ServiceLog(Fmt("LOG FILE KEPT WITH ITS OWN CAPACITY (%u RECORDS, CONFIGURED %u) %s", h.MaxRecordCount,
                        s->max_job_no, Shown(path_).c_str()));
  links_.Trace(Fmt("[InitLogFile] ログファイルの件数%uを引き継ぐ(設定値=%u)", h.MaxRecordCount, s->max_job_no));
  s->max_job_no = h.MaxRecordCount;
  if (capacity_changed_) *capacity_changed_ = true;
  return true;
}

// Opens once, retries up to ten times a second apart, and then goes by the last error: 2 creates
// the file, 3 first switches to the installation folder, a damaged header keeps the log's own size
// or remakes the file, and anything else fails the start. The paths that end with an open log meet
// at the check label.
DWORD JobLog::Init(JobLogSettings* s, bool* capacity_changed) {
  if (capacity_changed) *capacity_changed = false;
  capacity_changed_ = capacity_changed;
  day_key_ = s->day_key;
  // The name is simply appended, so a folder without its closing slash would give a wrong path.
  path_ = s->folder + common::kFileJobLog;
  links_.Trace("[InitLogFile] ログファイルオープン");
  DWORD r = file_.Open(path_.c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str());
  // The errors that waiting cannot cure are looked at after the first retry, not before it, so a
  // start that finds no log yet waits one second before it creates one.
  for (int loop = 0; r != 0 && loop < 10; ++loop) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (file_.IsOpened()) file_.Close();
    r = file_.Open(path_.c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str());
    if (r == 0) break;
    links_.ServiceLog(Fmt("LOG FILE OPEN ERROR(%d) RETRY", loop));
    links_.Trace(
        Fmt("[InitLogFile] ログファイルオープンエラー(ret=%u,file=\"%s\",maxlogno=%u,"
            "ver=\"%s\",regname=\"%s\",loop=%d)",
            r, Shown(path_).c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str(), loop));
    // Missing files and folders and a damaged header do not heal by waiting.
    if (r == 2 || r == 3 || DamagedHeader(r)) break;
    // The counter runs from 0 to 9, so this is the tenth retry.
    if (loop == 9) {
      links_.Trace("[InitLogFile] ログファイルオープン リトライオーバ ");
      links_.ServiceLog("LOG FILE OPEN RETRY OVER");
    }
  }
  if (r != 0) {
    file_.Close();
    links_.ServiceLog(Fmt("LOGFILE OPEN ERROR (err=0x%08x)", r));
    links_.Trace(
        Fmt("[InitLogFile] ログファイルオープンエラー(ret=%u,file=\"%s\",maxlogno=%u,ver=\"%s\",regname=\"%s\")", r,
            Shown(path_).c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str()));
    if (r == 2 || r == 3) links_.Trace("ﾛｸﾞﾌｧｲﾙｵｰﾌﾟﾝ失敗");
    if (r == 3) {
      // Without the permission to switch, the start fails with 3 rather than writing the log
      // somewhere the settings do not name.
      if (!s->set_def) {
        links_.Trace("[InitLogFile] デフォルト切り替えしないので、エラーとしてリターン");
        return 3;
      }
      // The setting itself is changed, not just the path, so the caller sees where the log now
      // lives.
      s->folder = s->install_folder;
      if (!s->folder.empty() && s->folder.back() != '/') s->folder += '/';
      links_.ServiceLog(Fmt("LOGFILE SWITCHED (%s)", Shown(s->folder).c_str()));
      links_.Trace(Fmt("[InitLogFile] ログファイルを\"%s\"に強制切り替え", Shown(s->folder).c_str()));
      path_ = s->folder + common::kFileJobLog;
      // The installation folder may already hold a log, which is then used as it is. Error 2 goes
      // on to the creation below; any other error is returned.
      r = file_.Open(path_.c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str());
      if (r == 0) goto check;
      file_.Close();
      if (r != 2) return r;
    }
    // Not an else of the test above: r is 2 either from the first opens or from the open in the
    // installation folder.
    if (r == 2) {
      links_.ServiceLog("LOG FILE CREATING");
      links_.Trace(Fmt("[InitLogFile] ログファイルを作成します(file=\"%s\",maxlogno=%u,ver=\"%s\",regname=\"%s\")",
                       Shown(path_).c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str()));
      // Goes in as the wanted number of records and comes back as the number the file was made
      // with.
      DWORD cap = s->max_job_no;
      DWORD c = file_.Create(path_.c_str(), &cap, s->version.c_str(), day_key_.c_str());
      // The caller gets -1 whatever the error was; the real code is in the event, the service log
      // and the trace.
      if (c != 0) {
        links_.ReportEvent(kEventError, 0xE0000514, {"O300", Fmt("%u", c), Shown(path_)});
        links_.ServiceLog(Fmt("LOG FILE CREATE ERROR err=%u", c));
        links_.ServiceLog(Fmt("FILE WRITE ERROR (err=%u) %s", c, Shown(path_).c_str()));
        links_.Trace(Fmt("[InitLogFile] ログファイル作成失敗(err=%u)", c));
        return static_cast<DWORD>(-1);
      }
      // With 3000 configured and room for 2000, max_job_no becomes 2000 and the flag is set. If
      // the setting stayed at 3000, the next start would not match the file's header.
      if (cap < s->max_job_no) {
        // The smaller log is kept and used: the capacity is saved by the
        // caller and the start goes on.
        links_.ReportEvent(kEventError, 0xE0000514, {"O300", Fmt("%u", 112u), Shown(path_)});
        links_.ServiceLog(Fmt("LOG FILE SHORTENED FOR LACK OF DISK SPACE (%u RECORDS) %s", cap, Shown(path_).c_str()));
        links_.Trace(Fmt("Create log file: 容量不足 = %u , maxlogno=%uに変更", s->max_job_no, cap));
        s->max_job_no = cap;
        if (capacity_changed) *capacity_changed = true;
      }
    } else if (DamagedHeader(r) && KeepsOwnCapacity(s, r)) {
      goto check;
    } else if (DamagedHeader(r)) {
      links_.Trace("ログヘッダが不正");
      // Refresh takes no path, so the log object, closed above, is opened again to be given one.
      // The header is already known to be damaged; what counts is the result of Refresh.
      r = file_.Open(path_.c_str(), s->max_job_no, s->version.c_str(), day_key_.c_str());
      DWORD cap = s->max_job_no;
      DWORD f = file_.Refresh(&cap, s->version.c_str());
      if (f != 0) {
        links_.ServiceLog(Fmt("LOG FILE CREATE ERROR err=%u", f));
        links_.ServiceLog(Fmt("FILE WRITE ERROR (err=%u) %s", f, Shown(path_).c_str()));
        links_.Trace(Fmt("[InitLogFile] ログファイル再作成失敗(err=%u)", f));
        links_.ReportEvent(kEventError, 0xE0000514, {"O300", Fmt("%u", f), Shown(path_)});
        return static_cast<DWORD>(-1);
      }
      // The event and the service log name the file, the copy of the
      // damaged one and the records that went on.
      const std::string kept = Fmt("%s (壊れたファイルの写し: %s、引き継いだレコード: %u)", Shown(path_).c_str(),
                                   Shown(file_.LastDamagedCopy()).c_str(), file_.LastCarried());
      links_.ServiceLog(Fmt("LOG FILE RECREATED %s (DAMAGED COPY %s, %u RECORDS KEPT)", Shown(path_).c_str(),
                            Shown(file_.LastDamagedCopy()).c_str(), file_.LastCarried()));
      links_.ReportEvent(kEventError, 0xE0000516, {"O302", "\r\nログファイルの内容が不正なため再作成しました。", kept});
      if (cap < s->max_job_no) {
        links_.Trace(Fmt("Refresh log file : 容量不足 = %u , MAXサイズ=%uに変更", s->max_job_no, cap));
        s->max_job_no = cap;
        if (capacity_changed) *capacity_changed = true;
      }
    } else {
      // Here the file exists and may be intact, so it is neither created anew nor refreshed.
      links_.Trace("[InitLogFile] その他のログファイルオープンエラー");
      links_.ServiceLog("LOG FILE OPEN ERROR.SO SERVICE QUITING");
      return r;
    }
  }
check:
  links_.Trace("[InitLogFile] ログファイルチェック");
  links_.ServiceLog("CHECKING LOG FILE");
  // Runs on a fresh file too. If it fails, the log is closed, so a start that is given up does not
  // leave it open.
  DWORD c = LogCheck();
  if (c != 0) {
    links_.ServiceLog("LOG FILE CHECK ERROR");
    links_.Trace(Fmt("[InitLogFile] ログファイルチェックエラー(err=%u)", c));
    file_.Close();
    return c;
  }
  return 0;
}

namespace {
// What LogCheck's callback needs, handed through the walk's data pointer because the callback
// captures nothing.
struct CheckWalk {
  JobLog* log;
  ServiceLinks* links;
  std::string queue_root;
  std::string path;
  DWORD bad = 0;
};
}  // namespace

// The callback changes the record in memory and writes it back once at the end if anything
// changed. Returning 0 goes on to the next record; a nonzero value ends the walk and becomes the
// result, which makes Init fail.
DWORD JobLog::LogCheck() {
  CheckWalk walk{this, &links_, queue_root_, path_};
  auto proc = [](CTvmLogFile* file, tagTAV_LOGINFO* rec, LONG pos, void* data) -> DWORD {
    auto* w = static_cast<CheckWalk*>(data);
    if (rec->RecordSize == 0) return 0;  // empty slot
    bool changed = false;
    if (!JobLog::RecordSound(*rec)) {
      // A damaged slot: its texts are cut to their fields; a job number
      // out of range leaves the slot alone and never counts for the floor.
      ++w->bad;
      tagTAV_LOGINFO mended = *rec;
      bool usable = JobLog::Mend(&mended);
      w->links->Trace(Fmt("[LogCheck] 不正なログレコード(pos=%d,jobno=%u)", pos, rec->JobNo));
      w->links->ServiceLog(Fmt("LOG RECORD DAMAGED (pos=%d)", pos));
      if (!usable) return 0;
      *rec = mended;
      changed = true;
    }
    if (rec->JobNo == 0) return 0;
    // Raised for ended jobs as well as active ones, so the floor takes account of each usable
    // record in the log.
    w->links->RaiseJobNoFloor(rec->JobNo);
    if (common::JobStatusStillActive(rec->Status)) {
      w->links->Trace(Fmt("[LogCheck] 不明ジョブが見つかった(jobno=%u,stat=%u)", rec->JobNo, rec->Status));
      rec->Status = common::kJobStatusUnknown;
      // Nobody saw it end: the record must not read as a clean exit 0. A
      // later end notice (or its taking back at start) sets the real code.
      rec->ExitCode = 0xFFFFFFFFu;
      w->links->Trace(CheckLine("7", *rec));
      w->links->Trace(CheckBits("7", *rec));
      // With a queue root of /q/ and queue Q1, the job's file is copied from /q/Q1/ up to /q/
      // itself, where CleanDisplaced removes it once the ring overwrites the record. The copy's
      // result is not examined, so a missing queue file does not stop the check.
      if (common::JobKeepsQueueFile(rec->JobFlags) && !w->queue_root.empty()) {
        std::string from = w->queue_root;
        from += common::FieldText(rec->QueueName);
        from += '/';
        from += common::QueueFileName(rec->JobNo);
        std::string to = w->queue_root + common::QueueFileName(rec->JobNo);
        CTvmLogFile::Copy(from.c_str(), to.c_str());
      }
      changed = true;
    }
    // Tested after the marking above, so it takes both the jobs just marked and those left unknown
    // by an earlier start. Jobs that have a root job are not registered.
    if (rec->Status == common::kJobStatusUnknown && rec->RootJobNo == 0) {
      w->links->Trace(Fmt("[LogCheck] 不明ジョブリストに登録(jobno=%u)", rec->JobNo));
      DWORD e = w->links->AddUnknownJob(rec->JobNo, pos);
      if (e != 0) {
        std::string line = Fmt("不明ジョブ%uを登録できない (errorcode = 0x%08x)", rec->JobNo, e);
        w->links->ServiceLog(line);
        w->links->Trace(line);
      }
    }
    if (changed) {
      w->links->Trace(Fmt("[LogCheck] 不明状態をログに書き込み(jobno=%u)", rec->JobNo));
      // A record that cannot be written ends the walk, and with it the start.
      DWORD e = file->WriteRecord(rec, pos);
      if (e != 0) {
        w->links->ReportEvent(kEventError, 0xE0000516, {"O302", Fmt("%u", e), w->path});
        return e;
      }
    }
    return 0;
  };
  return file_.SortedForeachRecord(proc, &walk, -1);
}

void JobLog::CleanDisplaced(const tagTAV_LOGINFO& d) {
  // The displaced job's standard-output copy is the service's own file in
  // the standard-output folder, named as the engine recorded it; a path
  // that a submitter named is never deleted on its behalf.
  std::string out(common::FieldText(d.OutputFile));
  std::string folder = links_.StdOutPath();
  if (!out.empty() && !folder.empty()) {
    // The path is built here from the folder and the job number, and this path is the one deleted;
    // the recorded text serves for the comparison alone.
    const std::string own = common::KeptOutputRecordPath(folder, d.JobNo);
    std::string local;
    // A bare name such as job.out leads to job.out.tmp in the standard-output folder. A text with
    // a separator or with two dots in it never gets that far.
    bool plain = out.find_first_of("/\\") == std::string::npos && out.find("..") == std::string::npos;
    // Both sides are brought to forward slashes, so a record spelt with backslashes still matches.
    if (platform::ToSlashes(out) == platform::ToSlashes(own)) {
      if (platform::ToSystemPath(own, &local) == 0) ::unlink(local.c_str());
    } else if (plain && platform::ToSystemPath(folder, &local) == 0) {
      ::unlink(platform::JoinPath(local, out + ".tmp").c_str());
    }
  }
  links_.Trace(CheckLine("8", d));
  links_.Trace(CheckBits("8", d));
  // This is the copy in the queue root, not the file in the queue's own folder. It need not exist,
  // so the result of unlink is ignored.
  if (common::JobKeepsQueueFile(d.JobFlags) && !queue_root_.empty())
    ::unlink((queue_root_ + common::QueueFileName(d.JobNo)).c_str());
}

void JobLog::NoteWrite(DWORD r) {
  // A system error (a full disk, say) is logged once until a write works
  // again; the class's own codes of a damaged log are reported elsewhere.
  if (r == 0 || r == 6 || (r >= 0x60010000u && r < 0x6001FFFFu)) {
    if (r == 0) last_write_error_ = 0;
    return;
  }
  // For results 28, 28, 0, 28 the first is logged, the second passed over, the 0 clears the memory
  // and the last is logged again. A different error is logged at once.
  if (r == last_write_error_) return;
  last_write_error_ = r;
  links_.FileWriteFailed(0xE0000516, "O302", r, path_);
}

// A position of 0, or none, means the caller knows no slot yet. The position is handed back on
// success alone, so after a failure the caller still holds its old one.
DWORD JobLog::UpdateLogRecord(const tagTAV_LOGINFO& record, LONG* position) {
  tagTAV_LOGINFO displaced{};
  LONG pos = position ? *position : 0;
  DWORD r = file_.UpdateRecord(&record, &pos, &displaced);
  NoteWrite(r);
  if (r == 0 && position) *position = pos;
  // A displaced record with the same job number is an earlier state of this very job, whose files
  // are still in use.
  if (r == 0 && displaced.JobNo != 0 && displaced.JobNo != record.JobNo) CleanDisplaced(displaced);
  return r;
}

// A notice carries few fields, so the logged record is read and just these are replaced; writing
// the notice itself would wipe the names and times.
DWORD JobLog::UpdateUnknownJobRecord(const tagTAV_LOGINFO& record, LONG position) {
  tagTAV_LOGINFO logged{};
  DWORD r = file_.ReadRecord(&logged, position);
  if (r != 0) return r;
  // The ring may have given the slot to another job since the position was noted. Then there is
  // nothing to update, which is no error.
  if (logged.JobNo != record.JobNo) return 0;
  logged.ExitCode = record.ExitCode;
  logged.Status = record.Status;
  logged.RepeatCount = record.RepeatCount;
  logged.HasChildren = record.HasChildren;
  return UpdateLogRecord(logged, &position);
}

// Merges like UpdateUnknownJobRecord, but takes the time, memory and processor figures and leaves
// the status and exit code as logged.
DWORD JobLog::UpdateUnknownJobPerf(const tagTAV_LOGINFO& record, LONG position) {
  tagTAV_LOGINFO logged{};
  DWORD r = file_.ReadRecord(&logged, position);
  if (r != 0) return r;
  if (logged.JobNo != record.JobNo) return 0;
  logged.ElapsedTime = record.ElapsedTime;
  logged.EndTime = record.EndTime;
  logged.MinWorkingSet = record.MinWorkingSet;
  logged.MaxWorkingSet = record.MaxWorkingSet;
  logged.UserTime = record.UserTime;
  logged.KernelTime = record.KernelTime;
  logged.TotalTime = record.TotalTime;
  logged.KernelPercent = record.KernelPercent;
  logged.UserPercent = record.UserPercent;
  return UpdateLogRecord(logged, &position);
}

// Finds the record by walking the log, for callers that know no position. Overwriting in place
// displaces no job, so it goes straight to WriteRecord; adding goes through UpdateLogRecord, which
// cleans up after the job it displaces.
DWORD JobLog::WriteOrAddLogRecord(const tagTAV_LOGINFO& record) {
  struct Find {
    DWORD job;
    LONG pos = 0;
  } find{record.JobNo};
  auto proc = [](CTvmLogFile*, tagTAV_LOGINFO* rec, LONG pos, void* data) -> DWORD {
    auto* f = static_cast<Find*>(data);
    if (rec->RecordSize != 0 && rec->JobNo == f->job) {
      f->pos = pos;
      return 1;
    }
    return 0;
  };
  DWORD r = file_.SortedForeachRecord(proc, &find, -1);
  // 1 is the callback's own signal that it found the job and ended the walk; anything else but 0
  // is an error of the log.
  if (r != 0 && r != 1) return r;
  if (find.pos != 0) {
    r = file_.WriteRecord(&record, find.pos);
    NoteWrite(r);
    return r;
  }
  // Position 0 means no known slot, so the record is added as a new one.
  LONG pos = 0;
  return UpdateLogRecord(record, &pos);
}

// The callback fills the caller's record when it meets the job and stops at the first match. If
// the job is not found, both record and position stay as they were.
DWORD JobLog::FindRecord(DWORD job_no, tagTAV_LOGINFO* record, LONG* position) {
  struct Find {
    DWORD job;
    tagTAV_LOGINFO* out;
    LONG pos = 0;
  } find{job_no, record};
  auto proc = [](CTvmLogFile*, tagTAV_LOGINFO* rec, LONG pos, void* data) -> DWORD {
    auto* f = static_cast<Find*>(data);
    if (rec->RecordSize != 0 && rec->JobNo == f->job) {
      *f->out = *rec;
      f->pos = pos;
      return 1;
    }
    return 0;
  };
  DWORD r = file_.SortedForeachRecord(proc, &find, -1);
  if (r != 0 && r != 1) return r;
  if (find.pos == 0) return CTvmLogFile::kNotFound;
  *position = find.pos;
  return 0;
}

DWORD JobLog::QueryRecord(DWORD job_no, tagTAV_LOGINFO* record) { return file_.QueryRecord(job_no, record); }

}  // namespace opsvc
