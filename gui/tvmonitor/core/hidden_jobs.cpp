/*
 * Keeps a set of job numbers in memory and stores it as a text file on a network share.
 * ReadHiddenJobFile fetches the bytes and ParseHiddenJobs makes a sorted list without duplicates;
 * WriteHiddenJobFile goes the other way through FormatHiddenJobs, after copying the existing file
 * to a backup. HiddenJobList relies on that sorted order for its binary searches. Reading and
 * writing hand back the file's modification time, which can be compared with a later
 * HiddenFileTime.
 */
#include "gui/tvmonitor/core/hidden_jobs.h"

#include <algorithm>
#include <cstdio>

#include "platform/error/error.h"
#include "platform/share/share_file.h"

namespace monitor {

namespace {

// Ten digits plus carriage return and line feed, as FormatHiddenJobs writes them; both sides must
// agree.
constexpr std::size_t kRecord = 12;

// The backup beside the file: NoDspJob.dat -> NoDspJob.bak.
std::string BackupPath(const std::string& path) {
  std::string bak = path;
  // The comparison is case-sensitive, and a name without this ending keeps its full form: list.txt
  // becomes list.txt.bak.
  if (bak.size() > 4 && bak.compare(bak.size() - 4, 4, ".dat") == 0) bak.resize(bak.size() - 4);
  bak += ".bak";
  return bak;
}

// Decides just the wording of the failure message in WriteHiddenJobFile; the write has failed
// either way.
bool IsOpenFailure(DWORD e) {
  switch (e) {
    case platform::ERROR_ACCESS_DENIED:
    case platform::ERROR_FILE_NOT_FOUND:
    case platform::ERROR_PATH_NOT_FOUND:
    case platform::ERROR_BAD_NETPATH:
    case platform::ERROR_BAD_NET_NAME:
    case platform::ERROR_SHARING_VIOLATION:
    case platform::ERROR_FILE_EXISTS:
    case platform::ERROR_INVALID_NAME:
    case platform::ERROR_BAD_PATHNAME: return true;
    default: return false;
  }
}

}  // namespace

std::vector<DWORD> ParseHiddenJobs(const std::string& bytes, DWORD max_jobs) {
  std::vector<DWORD> jobs;
  // Rounds up so that a last record without its line end is still read: 22 bytes give (22 + 11) /
  // 12 = 2. It also keeps each record's first byte inside the string, and an empty file gives no
  // records.
  const std::size_t records = (bytes.size() + kRecord - 1) / kRecord;
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t at = i * kRecord;
    // Ctrl+Z, the old DOS end-of-text mark; whatever follows it is ignored.
    if (bytes[at] == 0x1A) break;
    // Ten characters read as a decimal number, as far as they are digits.
    DWORD v = 0;
    for (std::size_t k = at; k < std::min(at + 10, bytes.size()); ++k) {
      const char c = bytes[k];
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<DWORD>(c - '0');
    }
    // Zero also results from a record that does not start with a digit, so such records drop out
    // here.
    if (v != 0) jobs.push_back(v);
  }
  // unique removes neighbours only, so the sort has to come first.
  std::sort(jobs.begin(), jobs.end());
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  // Drops from the front, which keeps the highest numbers: 3, 5, 9 with a limit of 2 leaves 5, 9.
  // A limit of 0 means none.
  if (max_jobs != 0 && jobs.size() > max_jobs) jobs.erase(jobs.begin(), jobs.end() - max_jobs);
  return jobs;
}

std::string FormatHiddenJobs(const std::vector<DWORD>& jobs) {
  std::string out;
  out.reserve(jobs.size() * kRecord);
  // Ten digits, the line end and the terminating null need 13 characters.
  char buf[16];
  for (DWORD j : jobs) {
    std::snprintf(buf, sizeof buf, "%010u\r\n", j);
    out += buf;
  }
  return out;
}

bool HiddenJobList::Contains(DWORD job) const { return std::binary_search(jobs_.begin(), jobs_.end(), job); }

bool HiddenJobList::Add(DWORD job) {
  const auto it = std::lower_bound(jobs_.begin(), jobs_.end(), job);
  // A number already present leaves both the list and changed_ as they are.
  if (it != jobs_.end() && *it == job) return false;
  // Inserting at the lower bound keeps the order that Contains and Remove search by.
  jobs_.insert(it, job);
  changed_ = true;
  return true;
}

bool HiddenJobList::Remove(DWORD job) {
  const auto it = std::lower_bound(jobs_.begin(), jobs_.end(), job);
  if (it == jobs_.end() || *it != job) return false;
  jobs_.erase(it);
  changed_ = true;
  return true;
}

// Accepts numbers in any order and with repeats. Unlike Add and Remove it leaves changed_ alone.
void HiddenJobList::Set(std::vector<DWORD> jobs) {
  std::sort(jobs.begin(), jobs.end());
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  jobs_ = std::move(jobs);
}

std::string HiddenJobFilePath(const std::string& server, const std::string& share) {
  return "\\\\" + server + "\\" + (share.empty() ? std::string("TAVSOUT") : share) + "\\NoDspJob.dat";
}

HiddenIo ReadHiddenJobFile(const std::string& path, DWORD max_jobs, std::vector<DWORD>* jobs, std::int64_t* mtime_ns,
                           DWORD* error) {
  // Emptied before the read, so a missing or failed file leaves no old entries with the caller.
  jobs->clear();
  std::string bytes;
  platform::FileStatus st;
  const DWORD e = platform::ReadShareFile(path, &bytes, &st);
  if (error) *error = e;
  // A missing file or path is reported apart from other errors, so the caller can tell "no list
  // yet" from a failed read.
  if (e == platform::ERROR_FILE_NOT_FOUND || e == platform::ERROR_PATH_NOT_FOUND) return HiddenIo::Missing;
  if (e != 0) return HiddenIo::Failed;
  if (mtime_ns) *mtime_ns = st.mtime_ns;
  *jobs = ParseHiddenJobs(bytes, max_jobs);
  return HiddenIo::Ok;
}

bool WriteHiddenJobFile(const std::string& path, const std::vector<DWORD>& jobs, std::int64_t* mtime_ns,
                        std::string* why) {
  // Returns false so that each error path can report its reason and leave in one statement.
  auto fail = [why](const std::string& reason, DWORD e) {
    if (why) *why = reason + " (" + std::to_string(e) + ")";
    return false;
  };
  const std::string bak = BackupPath(path);
  platform::FileStatus st;
  bool backed_up = false;
  if (platform::ShareFileStatus(path, &st) == 0) {
    // Stops before the list file is touched when the backup cannot be made.
    if (const DWORD e = platform::CopyShareFile(path, bak, false)) return fail("NoDspJob.bak作成失敗", e);
    backed_up = true;
  }
  const std::string bytes = FormatHiddenJobs(jobs);
  // The new list replaces the file at once: a failed write leaves the
  // previous file whole, so only a wrong result is undone from the backup.
  if (const DWORD e = platform::WriteShareFile(path, bytes, platform::WriteMode::kReplace, &st)) {
    if (IsOpenFailure(e)) return fail("非表示ﾌｧｲﾙ ｵｰﾌﾟﾝｴﾗｰ(Write)", e);
    if (e == platform::ERROR_DISK_FULL || e == platform::ERROR_HANDLE_DISK_FULL)
      return fail("非表示ﾌｧｲﾙ Writeｴﾗｰ(DiskFull)", e);
    return fail("非表示ﾌｧｲﾙ Writeｴﾗｰ(その他)", e);
  }
  // A write that reported success is still checked by length, 12 bytes for each job.
  if (st.size != bytes.size()) {
    std::string reason = "非表示ﾌｧｲﾙ Writeｴﾗｰ(Size)";
    // Restores only a backup made in this call; without that test an older .bak could be copied
    // over the file.
    if (backed_up && platform::CopyShareFile(bak, path, false) != 0) reason += "\nNoDspJob.bak戻し失敗";
    // The number in brackets is here the size found and not an error code.
    return fail(reason, static_cast<DWORD>(st.size));
  }
  if (mtime_ns) *mtime_ns = st.mtime_ns;
  return true;
}

std::int64_t HiddenFileTime(const std::string& path) {
  platform::FileStatus st;
  // Any failure, a missing file included, gives -1 in place of a time.
  if (platform::ShareFileStatus(path, &st) != 0) return -1;
  return st.mtime_ns;
}

}  // namespace monitor
