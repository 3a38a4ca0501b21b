/*
 * Shows a text file page by page without loading it whole. starts_ holds the file offset of each
 * page reached so far, plus where the next one begins; ReadPage fills in that next offset, so
 * pages are discovered in order, by Next. Open must succeed before paging, and Refresh rereads the
 * current page by the stored path.
 */
#include "monitor/core/stdout_pager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace monitor {

// Adds a backslash only if the folder has no separator at its end; an empty folder gives just the
// base name and ".tmp".
std::string StdoutFilePath(const std::string& folder, const std::string& base) {
  std::string f = folder;
  if (!f.empty() && f.back() != '\\' && f.back() != '/') f += '\\';
  return f + base + ".tmp";
}

OpenResult StdoutPager::Open(const std::string& local_path) {
  Close();
  path_ = local_path;
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the regular-file test below
  // then rejects it.
  fd_ = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenResult::Missing;
    if (errno == EACCES || errno == EPERM) return OpenResult::Locked;
    return OpenResult::Unreadable;
  }
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return OpenResult::Unreadable;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  index_ = 0;
  starts_ = {0};
  if (!ReadPage(0)) {
    Close();
    return OpenResult::Unreadable;
  }
  return OpenResult::Ok;
}

void StdoutPager::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The next page exists if its start is known and lies before the end of the file, within the limit
// of kStdoutMaxPages pages.
bool StdoutPager::has_next() const {
  return fd_ >= 0 && static_cast<std::size_t>(index_ + 1) < starts_.size() &&
         starts_[index_ + 1] < size_ && static_cast<std::size_t>(index_ + 1) < kStdoutMaxPages;
}

// index_ must already name the page being read, because the next start is stored at index_ + 1.
// text_ and starts_ change only after the read has succeeded.
bool StdoutPager::ReadPage(std::uint64_t start) {
  const std::uint64_t rest = size_ > start ? size_ - start : 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(page_, rest));
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, buf.data() + got, want - got, static_cast<off_t>(start + got));
    if (n < 0) return false;  // a read error leaves the current text
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  // A full page that does not reach the end ends after its last line feed
  // (the search stops above the first two bytes).
  if (got == page_ && start + got < size_) {
    const std::size_t lf = buf.find_last_of('\n');
    // With a page of 100 bytes and the last line feed at 89, the text keeps 90 bytes and the next
    // page starts 90 further on. Without a usable line feed the line is split at the page size.
    if (lf != std::string::npos && lf >= 2) buf.resize(lf + 1);
  }
  // Replacing NULs one for one keeps the length, from which the next offset is computed.
  for (char& c : buf)
    if (c == '\0') c = ' ';
  text_ = std::move(buf);
  const std::uint64_t next = start + text_.size();
  if (static_cast<std::size_t>(index_ + 1) < starts_.size())
    starts_[index_ + 1] = next;
  else
    starts_.push_back(next);
  return true;
}

bool StdoutPager::Next() {
  if (!has_next()) return false;
  ++index_;
  if (!ReadPage(starts_[index_])) {
    // Steps back so that index_ still matches the text on show.
    --index_;
    return false;
  }
  return true;
}

bool StdoutPager::Prev() {
  if (index_ == 0 || fd_ < 0) return false;
  --index_;
  if (!ReadPage(starts_[index_])) {
    ++index_;
    return false;
  }
  return true;
}

bool StdoutPager::Refresh() {
  if (path_.empty()) return false;
  Close();
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return false;
  size_ = static_cast<std::uint64_t>(st.st_size);
  // Drops the starts after the current page, as the file may have changed; ReadPage finds the next
  // one anew.
  starts_.resize(static_cast<std::size_t>(index_) + 1);
  return ReadPage(starts_[index_]);
}

bool StdoutPager::Discard() {
  Close();
  if (path_.empty() || ::unlink(path_.c_str()) != 0) return false;
  text_.clear();
  starts_ = {0};
  index_ = 0;
  size_ = 0;
  return true;
}

}  // namespace monitor
