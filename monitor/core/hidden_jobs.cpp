/*
 * Keeps a set of job numbers in memory and in a file of fixed-width text records. Reading goes
 * from ReadHiddenJobFile through ParseHiddenJobs to a sorted vector without duplicates; writing
 * goes through FormatHiddenJobs to a temporary file that is renamed over the old one after a
 * backup. HiddenJobList searches by bisection, so whatever changes its vector must keep it sorted
 * and unique. The file functions also report the modification time, which HiddenFileTime can read
 * again later to detect a change.
 */
#include "monitor/core/hidden_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace monitor {

namespace {

// Ten digits plus CR and LF; the parser steps by this size and does not look for line ends.
constexpr std::size_t kRecord = 12;
constexpr std::size_t kMaxFile = 16u << 20;  // far above any monitored job count

bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
    // The limit is tested after each chunk, so an endless or huge source stops the read instead of
    // filling memory. On failure, out may hold part of the data.
    if (out->size() > kMaxFile) return false;
  }
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    // A write may take fewer bytes than asked, hence the loop. Zero counts as failure, since
    // otherwise the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t TimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  std::string bytes;
  const bool read_ok = ReadAll(in, &bytes);
  ::close(in);
  if (!read_ok) return false;
  // The copy is completed and synced under a temporary name first, so a failure part way leaves an
  // earlier file at the target untouched.
  const std::string tmp = to + ".new";
  ::unlink(tmp.c_str());
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return false;
  const bool ok = WriteAll(out, bytes) && ::fsync(out) == 0;
  ::close(out);
  if (!ok || ::rename(tmp.c_str(), to.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::vector<DWORD> ParseHiddenJobs(const std::string& bytes, DWORD max_jobs) {
  std::vector<DWORD> jobs;
  // Rounds up so that a cut-off last record is still read: 25 bytes give (25 + 11) / 12 = 3
  // records. Each start offset thus lies inside the data, and empty input gives no records.
  const std::size_t records = (bytes.size() + kRecord - 1) / kRecord;
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t at = i * kRecord;
    // 0x1A is the DOS end-of-file character; whatever follows it is ignored.
    if (bytes[at] == 0x1A) break;
    // Ten characters read as a decimal number, as far as they are digits.
    DWORD v = 0;
    for (std::size_t k = at; k < std::min(at + 10, bytes.size()); ++k) {
      const char c = bytes[k];
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<DWORD>(c - '0');
    }
    // "0000000012" gives 12. A record that does not start with a digit gives 0, and 0 is not kept
    // as a job number.
    if (v != 0) jobs.push_back(v);
  }
  std::sort(jobs.begin(), jobs.end());
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  // After the sort the lowest numbers stand in front, so the highest max_jobs remain: {3, 7, 9}
  // with a limit of 2 becomes {7, 9}. A limit of 0 means none.
  if (max_jobs != 0 && jobs.size() > max_jobs) jobs.erase(jobs.begin(), jobs.end() - max_jobs);
  return jobs;
}

std::string FormatHiddenJobs(const std::vector<DWORD>& jobs) {
  std::string out;
  out.reserve(jobs.size() * kRecord);
  char buf[16];
  for (DWORD j : jobs) {
    // Zero padding keeps each record at 12 bytes, as ParseHiddenJobs expects; with the terminating
    // null it fits the 16-byte buffer.
    std::snprintf(buf, sizeof buf, "%010u\r\n", j);
    out += buf;
  }
  return out;
}

bool HiddenJobList::Contains(DWORD job) const {
  return std::binary_search(jobs_.begin(), jobs_.end(), job);
}

bool HiddenJobList::Add(DWORD job) {
  // One search gives both the duplicate test and the insertion place that keeps the order.
  const auto it = std::lower_bound(jobs_.begin(), jobs_.end(), job);
  if (it != jobs_.end() && *it == job) return false;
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

// Accepts numbers in any order and restores the order Contains relies on. Unlike Add and Remove,
// it leaves changed_ as it was.
void HiddenJobList::Set(std::vector<DWORD> jobs) {
  std::sort(jobs.begin(), jobs.end());
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  jobs_ = std::move(jobs);
}

std::string HiddenJobFilePath(const std::string& server, const std::string& share) {
  return "\\\\" + server + "\\" + (share.empty() ? std::string("TAVSOUT") : share) + "\\NoDspJob.dat";
}

HiddenIo ReadHiddenJobFile(const std::string& local_path, DWORD max_jobs, std::vector<DWORD>* jobs,
                           std::int64_t* mtime_ns) {
  jobs->clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG test then rejects anything but a
  // regular file.
  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? HiddenIo::Missing : HiddenIo::Failed;
  struct stat st{};
  std::string bytes;
  // The time is taken before the bytes are read, so a write that lands in between leaves an older
  // time here and a later comparison can notice it.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, &bytes);
  ::close(fd);
  if (!ok) return HiddenIo::Failed;
  if (mtime_ns) *mtime_ns = TimeOf(st);
  *jobs = ParseHiddenJobs(bytes, max_jobs);
  return HiddenIo::Ok;
}

bool WriteHiddenJobFile(const std::string& local_path, const std::vector<DWORD>& jobs,
                        std::int64_t* mtime_ns, std::string* why) {
  std::string bak = local_path;
  // NoDspJob.dat becomes NoDspJob.bak; a name without that ending just gets .bak appended.
  if (bak.size() > 4 && bak.compare(bak.size() - 4, 4, ".dat") == 0) bak.resize(bak.size() - 4);
  bak += ".bak";
  struct stat st{};
  // lstat sees a symbolic link itself, and CopyFile refuses to follow one, so a link at this path
  // ends the write here. With no file yet, no backup is made.
  if (::lstat(local_path.c_str(), &st) == 0 && !CopyFile(local_path, bak)) {
    if (why) *why = "NoDspJob.bak作成失敗";
    return false;
  }
  const std::string bytes = FormatHiddenJobs(jobs);
  const std::string tmp = local_path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (why) *why = "非表示ﾌｧｲﾙ ｵｰﾌﾟﾝｴﾗｰ(Write)";
    return false;
  }
  bool ok = WriteAll(fd, bytes);
  const int err = errno;
  ok = ok && ::fsync(fd) == 0;
  struct stat written{};
  // Data must be synced and have its full length before the rename; until then the old list stays
  // in place under its name.
  ok = ok && ::fstat(fd, &written) == 0 && static_cast<std::size_t>(written.st_size) == bytes.size();
  ::close(fd);
  if (!ok) {
    if (why) *why = err == ENOSPC ? "非表示ﾌｧｲﾙ Writeｴﾗｰ(DiskFull)" : "非表示ﾌｧｲﾙ Writeｴﾗｰ(その他)";
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), local_path.c_str()) != 0) {
    if (why) *why = "非表示ﾌｧｲﾙ Writeｴﾗｰ(その他)";
    ::unlink(tmp.c_str());
    return false;
  }
  if (mtime_ns) *mtime_ns = HiddenFileTime(local_path);
  return true;
}

std::int64_t HiddenFileTime(const std::string& local_path) {
  struct stat st{};
  if (::stat(local_path.c_str(), &st) != 0) return -1;
  return TimeOf(st);
}

}  // namespace monitor
