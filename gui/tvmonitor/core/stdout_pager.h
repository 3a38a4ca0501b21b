// The standard-output viewer's paging over a job's output file, read
// directly from the service's standard-output share: pages of 65280 bytes
// that end after their last line feed when the file goes on, at most 299
// page starts, NUL bytes shown as blanks. The file stays open between the
// page commands, shared, so the job may still be writing it. A file on
// another machine's share is read page by page through that machine's
// hostd (platform/share), with the rights of the monitor's user there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

inline constexpr std::size_t kStdoutPage = 65280;
inline constexpr std::size_t kStdoutMaxPages = 299;

// The output file of a job: folder (the share text of reply 264, ending
// in a backslash) + base name + ".tmp"; with the named-file flag, the path
// the first line of that file holds. Windows paths, as Open takes them.
std::string StdoutFilePath(const std::string& folder, const std::string& base);

// The file the viewer shows: StdoutFilePath(folder, base), or with the
// named-file flag the path the first line of that file holds (its first
// 256 bytes up to a line end). "" and *message 91 when that line cannot
// be read. Share paths stay as they are, for Open to reach.
std::string StdoutSourcePath(const std::string& folder, const std::string& base, bool named_file, int* message);

enum class OpenResult { Ok, Locked, Missing, Unreadable };

class StdoutPager {
 public:
  explicit StdoutPager(std::size_t page = kStdoutPage) : page_(page) {}
  ~StdoutPager() { Close(); }
  // Opens the file (a share path as written in data, or a local path)
  // and shows the first page.
  OpenResult Open(const std::string& path);
  bool Next();
  bool Prev();
  // Re-reads the current page (the file may have grown).
  bool Refresh();
  // Closes and deletes the file; false when it could not be deleted.
  bool Discard();
  void Close();

  const std::string& text() const { return text_; }  // the bytes shown (CP932)
  int page() const { return index_ + 1; }
  bool has_next() const;
  bool has_prev() const { return index_ > 0; }

 private:
  bool ReadPage(std::uint64_t start);
  std::string path_;
  std::string local_;    // this machine's files: the path opened
  bool remote_ = false;  // another machine's file, read by its path
  bool open_ = false;
  int fd_ = -1;
  std::size_t page_;
  std::uint64_t size_ = 0;
  int index_ = 0;
  std::vector<std::uint64_t> starts_;  // starts_[i]: page i; starts_[i + 1]: the next
  std::string text_;
};

}  // namespace monitor
