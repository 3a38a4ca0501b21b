// Whole-file and ranged file operations the share paths need, done the
// same way for a local caller and for hostd acting for a remote one: on a
// path relative to a base folder descriptor, optionally kept beneath it
// (no "..", no absolute path, no link that leads out), with a link as the
// last component of what is written refused. Results are Win32 numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

struct FileStatus {
  enum Kind : DWORD { kFile = 0, kFolder = 1, kOther = 2 };
  DWORD kind = kFile;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, ns since 1970
};

// Where a path leads: base is a folder descriptor or AT_FDCWD, rel a path
// with '/' separators. With beneath, rel must stay inside base (checked
// on the text and again by the kernel while it resolves).
struct FileAt {
  int base = -100;  // AT_FDCWD
  std::string rel;
  bool beneath = false;
};

// The caps of one read and of a file written or copied.
inline constexpr std::size_t kFileOpsMaxRead = (1u << 20) - 8192;
inline constexpr std::uint64_t kFileOpsMaxFile = 16u << 20;

// Refuses (ERROR_ACCESS_DENIED) a path that would leave its base: an
// absolute one or one with a ".." component; ERROR_INVALID_NAME for an
// empty one or one holding NUL.
[[nodiscard]] DWORD CheckBeneath(std::string_view rel);

[[nodiscard]] DWORD StatFileAt(const FileAt& at, FileStatus* status);
// Up to length bytes from offset of a regular file (fewer at its end).
[[nodiscard]] DWORD ReadFileAt(const FileAt& at, std::uint64_t offset, std::size_t length, std::string* data,
                               FileStatus* status);
// The whole of a regular file, at most kFileOpsMaxFile bytes.
[[nodiscard]] DWORD ReadWholeFileAt(const FileAt& at, std::string* data, FileStatus* status);

enum class WriteMode : DWORD { kCreateNew = 1, kReplace = 2, kWriteAt = 3 };
// kCreateNew: a new file (ERROR_FILE_EXISTS when there is one); kReplace:
// written as "<name>.new" beside it, synced and renamed over it; kWriteAt:
// into the existing file at offset. A link as the name is refused.
[[nodiscard]] DWORD WriteFileAt(const FileAt& at, WriteMode mode, std::uint64_t offset, std::string_view data,
                                FileStatus* status);
// A regular file (at most kFileOpsMaxFile bytes) copied over another as
// kReplace writes it, or as kCreateNew with fail_if_exists.
[[nodiscard]] DWORD CopyFileAt(const FileAt& from, const FileAt& to, bool fail_if_exists, FileStatus* status);
// Removes a file (never a folder; a link itself, not what it leads to).
[[nodiscard]] DWORD DeleteFileAt(const FileAt& at);

// One entry of a folder; a link shows as kOther, whatever it leads to.
struct FolderEntry {
  std::string name;
  FileStatus status;
};
// The most entries one listing gives.
inline constexpr std::size_t kFileOpsMaxEntries = 2048;
// The entries of a folder ("." and ".." left out), at most
// kFileOpsMaxEntries (ERROR_MORE_DATA with the first ones when it holds
// more).
[[nodiscard]] DWORD ListFolderAt(const FileAt& at, std::vector<FolderEntry>* entries);

}  // namespace platform
