/*
 * Reads, writes, copies, deletes and lists files named by a base descriptor and a relative path,
 * with results as Win32 numbers. Paths are checked as text first, then opened through OpenRaw,
 * where the kernel holds a path marked beneath inside its base. Writes and deletes open the parent
 * folder once and work on the last name relative to that descriptor, so a folder renamed meanwhile
 * cannot redirect them. File types are judged from the opened descriptor where there is one.
 * Failure turns errno into the result, so it must be called before anything else changes errno.
 */
#include "platform/share/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"

namespace platform {

namespace {

using Fd = UniqueFd;

// With beneath set, openat2 refuses any step that leaves base, links included; otherwise plain
// openat follows links and ignores base for an absolute rel. Returns the descriptor, or -1 with
// errno set.
int OpenRaw(int base, const std::string& rel, bool beneath, int flags, mode_t mode) {
  if (!beneath) return ::openat(base, rel.c_str(), flags | O_CLOEXEC, mode);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when nothing is to be created, while openat just ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    // The kernel answers EAGAIN when a rename or mount elsewhere keeps it from proving that the
    // path stayed beneath base; trying again is the expected reply.
    fd = ::syscall(SYS_openat2, base, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

// The folder part and the last component of rel ("." when it has no
// folder part).
bool SplitLast(const std::string& rel, std::string* parent, std::string* name) {
  const std::size_t slash = rel.find_last_of('/');
  if (slash == std::string::npos) {
    parent->assign(1, '.');
    name->assign(rel);
  } else {
    // "a/b/c" splits into "a/b" and "c". For "/x" the slash itself is kept as the folder, since an
    // empty path cannot be opened.
    parent->assign(rel, 0, slash == 0 ? 1 : slash);
    name->assign(rel, slash + 1, std::string::npos);
  }
  // False for names that are no plain entry: "a/" leaves an empty name, "a/.." leaves "..".
  return !name->empty() && *name != "." && *name != "..";
}

// errno of a failed open or change of rel as a Win32 number: a missing
// folder on the way is ERROR_PATH_NOT_FOUND, a missing last component
// ERROR_FILE_NOT_FOUND; a way out of the base or a refused link
// ERROR_ACCESS_DENIED.
DWORD Failure(int err, const FileAt& at) {
  switch (err) {
    case ENOENT: {
      std::string parent, name;
      if (!SplitLast(at.rel, &parent, &name)) return ERROR_PATH_NOT_FOUND;
      // ENOENT does not say which component is missing, so the parent is opened to find out. For
      // "a/b", if "a" opens then only "b" can be missing.
      const int p = OpenRaw(at.base, parent, at.beneath, O_PATH | O_DIRECTORY, 0);
      if (p < 0) return ERROR_PATH_NOT_FOUND;
      ::close(p);
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EXDEV:
    case ELOOP:
    case EISDIR:
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    default: return Win32FromErrno(err);
  }
}

// A null status means the caller does not want one. Links, devices and pipes come out as kOther.
void Fill(const struct stat& st, FileStatus* status) {
  if (!status) return;
  status->kind = S_ISREG(st.st_mode)   ? FileStatus::kFile
                 : S_ISDIR(st.st_mode) ? FileStatus::kFolder
                                       : FileStatus::kOther;
  status->size = static_cast<std::uint64_t>(st.st_size);
  status->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A NUL inside rel would cut the path short at c_str(), so the name opened would differ from the
// name checked.
DWORD Check(const FileAt& at) {
  if (at.rel.empty() || at.rel.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
  return at.beneath ? CheckBeneath(at.rel) : 0;
}

// Opens a regular file of at for reading.
DWORD OpenRegular(const FileAt& at, Fd* fd, struct stat* st) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the type check on the
  // descriptor then refuses it.
  if (DWORD e = Check(at)) return e;
  *fd = Fd(OpenRaw(at.base, at.rel, at.beneath, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd->ok()) return Failure(errno, at);
  if (::fstat(fd->get(), st) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(st->st_mode)) return ERROR_ACCESS_DENIED;
  return 0;
}

// Reads until length bytes or the end of the file, so data may end up shorter than length without
// an error. A failed read leaves data empty.
DWORD PreadAll(int fd, std::uint64_t offset, std::size_t length, std::string* data) {
  data->assign(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, data->data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      data->clear();
      return Win32FromErrno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data->resize(got);
  return 0;
}

// pwrite may take only part of the data, so the loop goes on from what was done. Earlier parts
// stay written when a later one fails.
DWORD PwriteAll(int fd, std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    if (n == 0) return ERROR_DISK_FULL;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// Looks at whole components only: "a/../b" is refused at its second component, while "a..b"
// passes. This is a test of the text; links are left to OpenRaw.
DWORD CheckBeneath(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  if (rel.front() == '/') return ERROR_ACCESS_DENIED;
  std::size_t at = 0;
  // With a trailing slash, at equals the size for one last empty component; end + 1 then passes
  // the size and ends the loop.
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(at, end - at) == "..") return ERROR_ACCESS_DENIED;
    at = end + 1;
  }
  return 0;
}

DWORD StatFileAt(const FileAt& at, FileStatus* status) {
  if (DWORD e = Check(at)) return e;
  // O_PATH needs no read permission on the file itself and does not open a device or pipe for use.
  Fd fd(OpenRaw(at.base, at.rel, at.beneath, O_PATH, 0));
  if (!fd.ok()) return Failure(errno, at);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Win32FromErrno(errno);
  Fill(st, status);
  return 0;
}

// Reading past the end is no error. For a 100-byte file, offset 90 and length 50 give 10 bytes,
// and offset 100 gives none. A length above kFileOpsMaxRead is refused, not shortened.
DWORD ReadFileAt(const FileAt& at, std::uint64_t offset, std::size_t length, std::string* data, FileStatus* status) {
  data->clear();
  if (length > kFileOpsMaxRead) return ERROR_INVALID_PARAMETER;
  Fd fd;
  struct stat st {};
  if (DWORD e = OpenRegular(at, &fd, &st)) return e;
  Fill(st, status);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // A file that grows meanwhile gives what was asked for, never more.
  const std::size_t want =
      offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  return PreadAll(fd.get(), offset, want, data);
}

DWORD ReadWholeFileAt(const FileAt& at, std::string* data, FileStatus* status) {
  data->clear();
  Fd fd;
  struct stat st {};
  if (DWORD e = OpenRegular(at, &fd, &st)) return e;
  Fill(st, status);
  if (static_cast<std::uint64_t>(st.st_size) > kFileOpsMaxFile) return ERROR_FILE_TOO_LARGE;
  // One byte more than the size, to see a file that grew.
  if (DWORD e = PreadAll(fd.get(), 0, static_cast<std::size_t>(st.st_size) + 1, data)) return e;
  if (data->size() > kFileOpsMaxFile) {
    data->clear();
    return ERROR_FILE_TOO_LARGE;
  }
  // The size reported is that of the bytes returned, which may differ from the earlier fstat.
  if (status) status->size = data->size();
  return 0;
}

// kCreateNew fails if the name exists, kWriteAt changes an existing file in place, and kReplace
// writes a second file and renames it over the name. Only kWriteAt takes an offset.
DWORD WriteFileAt(const FileAt& at, WriteMode mode, std::uint64_t offset, std::string_view data, FileStatus* status) {
  if (DWORD e = Check(at)) return e;
  if (mode != WriteMode::kWriteAt && offset != 0) return ERROR_INVALID_PARAMETER;
  // Comparing with kFileOpsMaxFile - offset avoids a sum that could wrap around; the first test
  // keeps that subtraction from going below zero.
  if (offset > kFileOpsMaxFile || data.size() > kFileOpsMaxFile - offset) return ERROR_FILE_TOO_LARGE;
  std::string parent, name;
  if (!SplitLast(at.rel, &parent, &name)) return ERROR_INVALID_NAME;
  Fd dir(OpenRaw(at.base, parent, at.beneath, O_PATH | O_DIRECTORY, 0));
  if (!dir.ok()) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Failure(errno, at);
  // Below the folder only a plain name is left: O_NOFOLLOW keeps a link
  // in its place from leading the write elsewhere.
  const FileAt leaf{dir.get(), name, false};
  Fd fd;
  std::string tmp;
  switch (mode) {
    case WriteMode::kCreateNew:
      fd = Fd(OpenRaw(dir.get(), name, false, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
      break;
    // Without O_CREAT the file must exist, and without O_TRUNC the bytes outside the written range
    // stay.
    case WriteMode::kWriteAt: fd = Fd(OpenRaw(dir.get(), name, false, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0)); break;
    case WriteMode::kReplace: {
      // "a.txt" is written as "a.txt.new" in the same folder, because a rename works only within
      // one file system. A leftover of that name is removed first, or O_EXCL would fail.
      tmp = name;
      tmp += ".new";
      if (::unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) return Failure(errno, leaf);
      fd = Fd(OpenRaw(dir.get(), tmp, false, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
      break;
    }
    default: return ERROR_INVALID_PARAMETER;
  }
  if (!fd.ok()) return Failure(errno, leaf);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  DWORD e = PwriteAll(fd.get(), offset, data);
  if (e == 0 && mode == WriteMode::kReplace) {
    // The new file keeps the permission bits of the one it replaces (never
    // its set-user or set-group bit: the writer may be someone else).
    struct stat old {};
    if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
      ::fchmod(fd.get(), old.st_mode & 0777);
    // The data must reach the disk before the rename, so that a crash cannot leave the name on a
    // file with missing contents.
    if (::fsync(fd.get()) != 0) e = Win32FromErrno(errno);
  }
  // The status is taken again, since size and time changed with the write.
  if (e == 0 && ::fstat(fd.get(), &st) != 0) e = Win32FromErrno(errno);
  if (e == 0 && mode == WriteMode::kReplace && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
    e = Failure(errno, leaf);
  if (e != 0) {
    // tmp is set only for kReplace, so the other modes never delete their target here.
    if (!tmp.empty()) ::unlinkat(dir.get(), tmp.c_str(), 0);
    return e;
  }
  Fill(st, status);
  return 0;
}

// The source is read completely before the target is touched, so the copy holds the whole file in
// memory and is bound by kFileOpsMaxFile.
DWORD CopyFileAt(const FileAt& from, const FileAt& to, bool fail_if_exists, FileStatus* status) {
  std::string bytes;
  if (DWORD e = ReadWholeFileAt(from, &bytes, nullptr)) return e;
  return WriteFileAt(to, fail_if_exists ? WriteMode::kCreateNew : WriteMode::kReplace, 0, bytes, status);
}

DWORD DeleteFileAt(const FileAt& at) {
  if (DWORD e = Check(at)) return e;
  std::string parent, name;
  if (!SplitLast(at.rel, &parent, &name)) return ERROR_INVALID_NAME;
  Fd dir(OpenRaw(at.base, parent, at.beneath, O_PATH | O_DIRECTORY, 0));
  if (!dir.ok()) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Failure(errno, at);
  struct stat st {};
  // The entry itself is examined: a link to a folder is not a folder here, and unlinkat removes
  // the link, not what it points to.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno, at);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Failure(errno, at);
  return 0;
}

DWORD ListFolderAt(const FileAt& at, std::vector<FolderEntry>* entries) {
  entries->clear();
  if (DWORD e = Check(at)) return e;
  // A plain int, because fdopendir takes over the descriptor and closedir closes it; only when
  // fdopendir fails must it be closed here.
  const int fd = OpenRaw(at.base, at.rel, at.beneath, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Failure(errno, at);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const DWORD e = Win32FromErrno(errno);
    ::close(fd);
    return e;
  }
  DWORD rc = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so a folder with exactly kFileOpsMaxEntries entries succeeds. One
    // more gives ERROR_MORE_DATA, with the entries gathered so far kept.
    if (entries->size() >= kFileOpsMaxEntries) {
      rc = ERROR_MORE_DATA;
      break;
    }
    struct stat st {};
    // An entry deleted since readdir returned it is skipped and does not fail the listing. Links
    // are not followed, so they are listed as kOther.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderEntry e;
    e.name = name;
    Fill(st, &e.status);
    entries->push_back(std::move(e));
  }
  ::closedir(dir);
  return rc;
}

}  // namespace platform
