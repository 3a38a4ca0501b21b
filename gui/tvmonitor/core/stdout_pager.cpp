/*
 * Shows a job's output file one page at a time, reading this machine's files through an open
 * descriptor and another machine's by path. ReadPage does the work for Open, Next, Prev and
 * Refresh: it fills text_ and records in starts_ where the following page begins. Pages differ in
 * length because they are cut at line feeds, so going back relies on those recorded offsets and
 * not on multiplication. Open has to come first, since it sets the path the other calls use.
 */
#include "gui/tvmonitor/core/stdout_pager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gui/tvmonitor/core/job_detail.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/share/share_file.h"
#include "platform/text/text.h"

namespace monitor {

std::string StdoutFilePath(const std::string& folder, const std::string& base) {
  std::string f = folder;
  if (!f.empty() && f.back() != '\\' && f.back() != '/') f += '\\';
  return f + base + ".tmp";
}

std::string StdoutSourcePath(const std::string& folder, const std::string& base, bool named_file, int* message) {
  *message = 0;
  std::string path = StdoutFilePath(folder, base);
  if (!named_file) return path;
  path = ReadFirstLine(path);
  if (path.empty()) *message = 91;
  return path;
}

namespace {

// Gives remote files the same results that Open derives from errno for local ones. An unknown host
// or share counts as Missing, and any code not listed as Unreadable.
OpenResult FromError(platform::DWORD e) {
  switch (e) {
    case platform::ERROR_FILE_NOT_FOUND:
    case platform::ERROR_PATH_NOT_FOUND:
    case platform::ERROR_BAD_NETPATH:
    case platform::ERROR_BAD_NET_NAME: return OpenResult::Missing;
    case platform::ERROR_ACCESS_DENIED:
    case platform::ERROR_SHARING_VIOLATION: return OpenResult::Locked;
    default: return OpenResult::Unreadable;
  }
}

}  // namespace

OpenResult StdoutPager::Open(const std::string& path) {
  Close();
  path_ = path;
  remote_ = !platform::RemoteHostOf(path).empty();
  if (remote_) {
    // Another machine's file: every page is read by its path through
    // that machine's hostd; the size comes with each answer.
    platform::FileStatus st;
    const platform::DWORD e = platform::ShareFileStatus(path, &st);
    if (e != 0) return FromError(e);
    if (st.kind != platform::FileStatus::kFile) return OpenResult::Unreadable;
    size_ = st.size;
  } else {
    if (platform::ToLocalPath(path, &local_) != 0) return OpenResult::Missing;
    local_ = platform::SystemPath(local_);  // as the file system names it
    fd_ = ::open(local_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return OpenResult::Missing;
      if (errno == EACCES || errno == EPERM) return OpenResult::Locked;
      return OpenResult::Unreadable;
    }
    struct stat st {};
    // The open above succeeds for directories, FIFOs and devices as well; only a regular file has
    // a size that paging can rely on.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      return OpenResult::Unreadable;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  open_ = true;
  index_ = 0;
  // Must be reset before ReadPage, which writes the start of page 1 behind this entry.
  starts_ = {0};
  if (!ReadPage(0)) {
    Close();
    return OpenResult::Unreadable;
  }
  return OpenResult::Ok;
}

// Path, page index, starts and text are kept, which lets Refresh reopen the file at the same page.
void StdoutPager::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

// The next page must have a known start that lies before the end of the file, and its index must
// stay below 299, so page 299 is the last one reachable.
bool StdoutPager::has_next() const {
  return open_ && static_cast<std::size_t>(index_) + 1 < starts_.size() && starts_[index_ + 1] < size_ &&
         static_cast<std::size_t>(index_) + 1 < kStdoutMaxPages;
}

bool StdoutPager::ReadPage(std::uint64_t start) {
  // A file that has shrunk below start gives 0 here, and so an empty page, instead of an unsigned
  // wrap to a huge length.
  const std::uint64_t rest = size_ > start ? size_ - start : 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(page_, rest));
  std::string buf;
  if (remote_) {
    // A read error leaves the current text.
    if (platform::ReadShareFileAt(path_, start, want, &buf) != 0) return false;
  } else {
    buf.assign(want, '\0');
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated until the page is full; 0 means the file
    // ended earlier than size_ says, and buf is cut to what arrived.
    while (got < want) {
      const ssize_t n = ::pread(fd_, buf.data() + got, want - got, static_cast<off_t>(start + got));
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
  }
  const std::size_t got = buf.size();
  // A full page that does not reach the end ends after its last line feed
  // (the search stops above the first two bytes).
  if (got == page_ && start + got < size_) {
    // With 65280 bytes read of 100000 and the last line feed at offset 65200, the page keeps 65201
    // bytes and the next one starts at 65201. Without a line feed the full page stands, and a line
    // is split between pages.
    const std::size_t lf = buf.find_last_of('\n');
    if (lf != std::string::npos && lf >= 2) buf.resize(lf + 1);
  }
  for (char& c : buf)
    if (c == '\0') c = ' ';
  // A job writes in the system's character set; the viewer shows CP932.
  const std::uint64_t next = start + buf.size();
  // The next start was computed from buf before this conversion, because the converted text can
  // differ in length while starts_ holds file offsets.
  text_ = platform::Cp932FromSystem(buf);
  if (static_cast<std::size_t>(index_) + 1 < starts_.size()) starts_[index_ + 1] = next;
  else starts_.push_back(next);
  return true;
}

bool StdoutPager::Next() {
  if (!has_next()) return false;
  // The index moves first because ReadPage stores the following start relative to it; on failure
  // it moves back, so that it still matches the text shown.
  ++index_;
  if (!ReadPage(starts_[index_])) {
    --index_;
    return false;
  }
  return true;
}

bool StdoutPager::Prev() {
  if (index_ == 0 || !open_) return false;
  --index_;
  if (!ReadPage(starts_[index_])) {
    ++index_;
    return false;
  }
  return true;
}

bool StdoutPager::Refresh() {
  if (path_.empty()) return false;
  if (remote_) {
    platform::FileStatus st;
    if (platform::ShareFileStatus(path_, &st) != 0) return false;
    open_ = true;
    size_ = st.size;
  } else {
    Close();
    fd_ = ::open(local_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    open_ = true;
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  // Starts beyond this page may no longer fit the file. On the second page with six starts known,
  // two are kept and ReadPage adds the third anew.
  starts_.resize(static_cast<std::size_t>(index_) + 1);
  return ReadPage(starts_[index_]);
}

// When the delete fails, the text and page stay but the pager is closed, so Next and Prev refuse
// until Refresh reopens the file.
bool StdoutPager::Discard() {
  Close();
  if (path_.empty()) return false;
  if (remote_ ? platform::DeleteShareFile(path_) != 0 : ::unlink(local_.c_str()) != 0) return false;
  text_.clear();
  starts_ = {0};
  index_ = 0;
  size_ = 0;
  return true;
}

}  // namespace monitor
