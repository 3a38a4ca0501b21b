// File mappings: shared memory of an exact size, or a view of an open file;
// named ones in the machine's namespace like the other objects. A named
// shared-memory mapping keeps its bytes in its own object file after the
// state page; a named file-backed one records the file's path there, and
// openers open that file, but only a file of the object's owner unless the
// owner is this process's user or the service account: the path is never
// taken for more than the user who wrote it may reach.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"

namespace platform {

using sync_detail::Object;
using sync_detail::State;
using sync_detail::Type;

namespace {

struct MappingInit {
  std::uint64_t size;
  bool writable;
  const char* backing_path;  // nullptr for shared memory
};

void InitMapping(State* s, const void* arg) {
  auto* m = static_cast<const MappingInit*>(arg);
  s->mapping.size = m->size;
  s->mapping.writable = m->writable ? 1 : 0;
  if (m->backing_path != nullptr) {
    s->mapping.file_backed = 1;
    std::strncpy(s->mapping.backing_path, m->backing_path, sizeof s->mapping.backing_path - 1);
  }
}

bool Writable(DWORD protect) {
  return (protect & 0xFF) != PAGE_READONLY && (protect & 0xFF) != 0x20 /* execute-read */;
}

std::string FdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[sync_detail::kMaxBackingPath];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf - 1) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Opens the file a named file-backed mapping of another process recorded;
// -1 with the last error set.
int OpenBacking(const Object* o, bool writable) {
  char path[sync_detail::kMaxBackingPath];
  std::memcpy(path, o->state->mapping.backing_path, sizeof path);
  path[sizeof path - 1] = '\0';
  const int mode = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (o->owner == ::geteuid() || IsServiceAccount(o->owner)) {
    int fd = ::open(path, mode | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) SetLastErrorFromErrno(errno);
    return fd;
  }
  // Another user's object: only a regular file of that user. O_PATH opens
  // nothing yet, so a device or pipe named there is never touched.
  UniqueFd probe(::open(path, O_PATH | O_CLOEXEC));
  if (!probe.ok()) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(probe.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != o->owner) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", probe.get());
  int fd = ::open(self, mode);
  if (fd < 0) SetLastErrorFromErrno(errno);
  return fd;
}

FileMapping Fail(DWORD error) {
  SetLastError(error);
  return {};
}

}  // namespace

FileMapping::FileMapping(FileMapping&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Close();
    obj_ = other.obj_;
    other.obj_ = nullptr;
  }
  return *this;
}

FileMapping::~FileMapping() { Close(); }

void FileMapping::Close() {
  sync_detail::Unref(obj_);
  obj_ = nullptr;
}

std::uint64_t FileMapping::size() const { return obj_ != nullptr ? obj_->state->mapping.size : 0; }

FileMapping CreateFileMapping(int file_fd, DWORD protect, std::uint64_t size, std::string_view name,
                              const SyncSecurity* security) {
  const bool writable = Writable(protect);
  UniqueFd backing;
  std::string path;
  if (file_fd >= 0) {
    struct stat st {};
    if (::fstat(file_fd, &st) != 0) return Fail(ERROR_INVALID_HANDLE);
    if (!S_ISREG(st.st_mode)) return Fail(ERROR_INVALID_HANDLE);
    std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) size = have;
    if (size == 0) return Fail(ERROR_INVALID_PARAMETER);  // an empty file cannot be mapped
    if (size > have) {
      if (!writable) return Fail(ERROR_ACCESS_DENIED);
      if (::ftruncate(file_fd, static_cast<off_t>(size)) != 0) {
        return Fail(Win32FromErrno(errno));
      }
    }
    backing = UniqueFd(::fcntl(file_fd, F_DUPFD_CLOEXEC, 3));
    if (!backing.ok()) return Fail(Win32FromErrno(errno));
    if (!name.empty()) {
      path = FdPath(file_fd);
      if (path.empty() || path[0] != '/') return Fail(ERROR_INVALID_HANDLE);
    }
  } else if (size == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }

  MappingInit init{size, writable, file_fd >= 0 ? path.c_str() : nullptr};
  Object* o = nullptr;
  if (name.empty()) {
    if (!backing.ok()) {
      backing = UniqueFd(::memfd_create("tv-mapping", MFD_CLOEXEC));
      if (!backing.ok()) return Fail(Win32FromErrno(errno));
      if (::ftruncate(backing.get(), static_cast<off_t>(size)) != 0) return Fail(Win32FromErrno(errno));
    }
    o = sync_detail::NewLocal(Type::kMapping, InitMapping, &init);
  } else {
    bool existed = false;
    o = sync_detail::AcquireNamed(name, Type::kMapping, true, file_fd >= 0 ? 0 : size, security, InitMapping, &init,
                                  &existed);
  }
  if (o == nullptr) return {};
  DWORD last = GetLastError();
  {
    std::lock_guard<std::mutex> hold(o->backing_lock);
    if (!o->backing_fd.ok() && backing.ok() && (name.empty() || (last != ERROR_ALREADY_EXISTS)))
      o->backing_fd = std::move(backing);
  }
  backing = UniqueFd();  // the existing mapping is returned as it is
  SetLastError(last);
  FileMapping m;
  m.obj_ = o;
  return m;
}

FileMapping OpenFileMapping(DWORD /*access*/, std::string_view name) {
  bool existed = false;
  Object* o = sync_detail::AcquireNamed(name, Type::kMapping, false, 0, nullptr, nullptr, nullptr, &existed);
  FileMapping m;
  m.obj_ = o;
  return m;
}

MappedView MapViewOfFile(const FileMapping& mapping, DWORD access, std::uint64_t offset, std::size_t size) {
  Object* o = mapping.obj_;
  if (o == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  const auto& st = o->state->mapping;
  const std::uint64_t total = st.size;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (offset % static_cast<std::uint64_t>(page) != 0 || offset >= total) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  if (size == 0) size = static_cast<std::size_t>(total - offset);
  if (size > total - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  const bool copy = (access & FILE_MAP_COPY) != 0 && (access & FILE_MAP_WRITE) == 0;
  const bool write = (access & FILE_MAP_WRITE) != 0 || access == FILE_MAP_ALL_ACCESS;
  if (write && st.writable == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }

  int fd = -1;
  off_t file_offset = static_cast<off_t>(offset);
  if (st.file_backed == 0 && !o->path.empty()) {
    fd = o->fd.get();
    file_offset += static_cast<off_t>(sync_detail::kStatePage);
  } else {
    std::lock_guard<std::mutex> hold(o->backing_lock);
    if (!o->backing_fd.ok() && st.file_backed != 0) {
      o->backing_fd = UniqueFd(OpenBacking(o, st.writable != 0));
      if (!o->backing_fd.ok()) return {};
    }
    fd = o->backing_fd.get();
  }
  // The size in the state page is only what its writer said: never map past
  // the end of the file (touching that would end this process).
  struct stat have {};
  if (::fstat(fd, &have) != 0 ||
      static_cast<std::uint64_t>(have.st_size) < static_cast<std::uint64_t>(file_offset) + size) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, size, prot, copy ? MAP_PRIVATE : MAP_SHARED, fd, file_offset);
  if (p == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return {};
  }
  MappedView v;
  v.data_ = p;
  v.size_ = size;
  v.base_ = p;
  v.base_len_ = size;
  SetLastError(ERROR_SUCCESS);
  return v;
}

MappedView::MappedView(MappedView&& other) noexcept
    : data_(other.data_), size_(other.size_), base_(other.base_), base_len_(other.base_len_) {
  other.data_ = other.base_ = nullptr;
  other.size_ = other.base_len_ = 0;
}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = other.data_;
    size_ = other.size_;
    base_ = other.base_;
    base_len_ = other.base_len_;
    other.data_ = other.base_ = nullptr;
    other.size_ = other.base_len_ = 0;
  }
  return *this;
}

MappedView::~MappedView() { Unmap(); }

void MappedView::Unmap() {
  if (base_ != nullptr) ::munmap(base_, base_len_);
  data_ = base_ = nullptr;
  size_ = base_len_ = 0;
}

bool MappedView::Flush() {
  if (base_ == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  if (::msync(base_, base_len_, MS_SYNC) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
