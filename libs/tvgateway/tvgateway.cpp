// The gateway's exports over platform/pipe. No exception leaves an export:
// a failure to allocate becomes ERROR_NOT_ENOUGH_MEMORY.
#include "libs/tvgateway/tvgateway.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/sync/sync.h"

namespace {

using platform::DWORD;

// One open handle: the pipe end and the records of its overlapped calls,
// keyed by the caller's overlapped record.
struct Entry {
  platform::NamedPipe pipe;
  std::mutex mu;
  // Each record is allocated by itself, so its address stays the same while the map grows and the
  // pipe works on it. Records are not removed one by one; they go with the entry.
  std::map<const TVG_OVERLAPPED*, std::unique_ptr<platform::PipeOverlapped>> records;

  // Finds or makes the pipe layer's record for the caller's one, so a reused TVG_OVERLAPPED gets
  // the same record again. The event is taken anew on each call, since the caller may have changed
  // hEvent; it must be a platform::Event* or null. The allocation may throw, so callers stand
  // inside a try block.
  platform::PipeOverlapped* RecordFor(TVG_OVERLAPPED* ov) {
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = records[ov];
    if (!slot) slot = std::make_unique<platform::PipeOverlapped>();
    slot->event = static_cast<platform::Event*>(ov->hEvent);
    return slot.get();
  }
  // Looks up without creating: null tells TvgGetOverlappedResult that no operation was ever
  // started with this record on this handle.
  platform::PipeOverlapped* Known(const TVG_OVERLAPPED* ov) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = records.find(ov);
    return it == records.end() ? nullptr : it->second.get();
  }
};

// Handles are numbers that are never given out twice.
class Table {
 public:
  // The counter moves on before it is used: the first handle is 0x1004, the next 0x1008. As
  // multiples of 4 they can't equal TVG_INVALID_HANDLE, which is -1.
  TVG_HANDLE Add(std::shared_ptr<Entry> e) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ += 4;
    entries_[next_] = std::move(e);
    return reinterpret_cast<TVG_HANDLE>(next_);
  }
  // Hands out a shared reference, so the entry outlives a TvgCloseHandle on another thread for as
  // long as the calling export still uses it.
  std::shared_ptr<Entry> Find(TVG_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(h));
    return it == entries_.end() ? nullptr : it->second;
  }
  // Lookup and removal happen under one lock: of two threads closing the same handle, one gets the
  // entry and the other null.
  std::shared_ptr<Entry> Take(TVG_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == entries_.end()) return nullptr;
    auto e = std::move(it->second);
    entries_.erase(it);
    return e;
  }

 private:
  std::mutex mu_;
  std::uintptr_t next_ = 0x1000;
  std::map<std::uintptr_t, std::shared_ptr<Entry>> entries_;
};

// Allocated and not destroyed, so that exports called while the process runs its static
// destructors still find the table.
Table& Handles() {
  static Table* t = new Table();  // lives for the process
  return *t;
}

// Sets the last error on success too, which clears an older one. Any code but 0 gives FALSE, even
// those that are no failure: 997 (pending) returns 0 with 997 as the last error.
TVG_BOOL Result(DWORD rc) {
  platform::SetLastError(rc);
  return rc == platform::ERROR_SUCCESS ? 1 : 0;
}

TVG_BOOL BadHandle() { return Result(platform::ERROR_INVALID_HANDLE); }

// Copies status and count into the caller's record. The pipe layer knows only its own
// PipeOverlapped, so an operation that completes later leaves Internal at 997 until
// TvgGetOverlappedResult publishes the outcome.
void Publish(TVG_OVERLAPPED* ov, DWORD status, DWORD bytes) {
  ov->Internal = status;
  ov->InternalHigh = bytes;
}

}  // namespace

extern "C" {

TVG_HANDLE TvgCreateNamedPipe(const char* name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                              uint32_t out_size, uint32_t in_size, uint32_t default_timeout,
                              void* security_attributes) {
  (void)security_attributes;
  if (name == nullptr) {
    Result(platform::ERROR_INVALID_PARAMETER);
    return TVG_INVALID_HANDLE;
  }
  try {
    // The pipe is created inside the entry, which gets a handle only on success; on failure the
    // shared pointer frees it and no number is used up.
    auto e = std::make_shared<Entry>();
    DWORD rc = platform::CreateNamedPipe(name, open_mode, pipe_mode, max_instances, out_size, in_size, default_timeout,
                                         &e->pipe);
    if (rc != platform::ERROR_SUCCESS) {
      Result(rc);
      return TVG_INVALID_HANDLE;
    }
    TVG_HANDLE h = Handles().Add(std::move(e));
    Result(platform::ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    Result(platform::ERROR_NOT_ENOUGH_MEMORY);
    return TVG_INVALID_HANDLE;
  }
}

TVG_HANDLE TvgCreateFile(const char* name, uint32_t access, uint32_t share_mode, void* security_attributes,
                         uint32_t disposition, uint32_t flags, TVG_HANDLE template_file) {
  (void)share_mode;
  (void)security_attributes;
  (void)template_file;
  if (name == nullptr) {
    Result(platform::ERROR_INVALID_PARAMETER);
    return TVG_INVALID_HANDLE;
  }
  if (disposition != TVG_OPEN_EXISTING) {  // a pipe is never made by its client
    Result(platform::ERROR_INVALID_PARAMETER);
    return TVG_INVALID_HANDLE;
  }
  try {
    auto e = std::make_shared<Entry>();
    // Only access and flags reach the pipe; share mode, security attributes and template are
    // ignored.
    DWORD rc = platform::OpenNamedPipe(name, access, flags, &e->pipe);
    if (rc != platform::ERROR_SUCCESS) {
      Result(rc);
      return TVG_INVALID_HANDLE;
    }
    TVG_HANDLE h = Handles().Add(std::move(e));
    Result(platform::ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    Result(platform::ERROR_NOT_ENOUGH_MEMORY);
    return TVG_INVALID_HANDLE;
  }
}

TVG_BOOL TvgConnectNamedPipe(TVG_HANDLE pipe, TVG_OVERLAPPED* overlapped) {
  auto e = Handles().Find(pipe);
  if (!e) return BadHandle();
  try {
    // Without an overlapped record the pipe's plain Connect is used, and nothing is published.
    if (overlapped == nullptr) return Result(e->pipe.Connect());
    platform::PipeOverlapped* ov = e->RecordFor(overlapped);
    DWORD rc = e->pipe.ConnectOverlapped(ov);
    Publish(overlapped, rc, 0);
    return Result(rc);
  } catch (const std::bad_alloc&) {
    return Result(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
}

// The handle stays in the table: it still has to be closed with TvgCloseHandle.
TVG_BOOL TvgDisconnectNamedPipe(TVG_HANDLE pipe) {
  auto e = Handles().Find(pipe);
  if (!e) return BadHandle();
  return Result(e->pipe.Disconnect());
}

TVG_BOOL TvgFlushFileBuffers(TVG_HANDLE handle) {
  auto e = Handles().Find(handle);
  if (!e) return BadHandle();
  return Result(e->pipe.Flush());
}

TVG_BOOL TvgReadFile(TVG_HANDLE handle, void* buffer, uint32_t size, uint32_t* read, TVG_OVERLAPPED* overlapped) {
  auto e = Handles().Find(handle);
  if (!e) return BadHandle();
  try {
    DWORD got = 0;
    DWORD rc;
    if (overlapped == nullptr) {
      rc = e->pipe.Read(buffer, size, &got);
    } else {
      rc = e->pipe.ReadOverlapped(buffer, size, &got, e->RecordFor(overlapped));
      Publish(overlapped, rc, got);
    }
    // The count is stored on failure as well: with ERROR_MORE_DATA the call returns FALSE, yet the
    // bytes that fitted are in the buffer. A bad handle or a failed allocation leaves *read as it
    // was.
    if (read != nullptr) *read = got;
    return Result(rc);
  } catch (const std::bad_alloc&) {
    return Result(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
}

TVG_BOOL TvgWriteFile(TVG_HANDLE handle, const void* buffer, uint32_t size, uint32_t* written,
                      TVG_OVERLAPPED* overlapped) {
  auto e = Handles().Find(handle);
  if (!e) return BadHandle();
  try {
    DWORD put = 0;
    DWORD rc;
    if (overlapped == nullptr) {
      rc = e->pipe.Write(buffer, size, &put);
    } else {
      // The record is made before the write starts, so when its allocation fails nothing has been
      // written.
      rc = e->pipe.WriteOverlapped(buffer, size, &put, e->RecordFor(overlapped));
      Publish(overlapped, rc, put);
    }
    if (written != nullptr) *written = put;
    return Result(rc);
  } catch (const std::bad_alloc&) {
    return Result(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
}

TVG_BOOL TvgCloseHandle(TVG_HANDLE handle) {
  // The entry leaves the table first, so no later call finds it, and then the pipe is closed.
  // Exports already at work keep the entry's memory until they return.
  auto e = Handles().Take(handle);
  if (!e) return BadHandle();
  e->pipe.Close();
  return Result(platform::ERROR_SUCCESS);
}

TVG_BOOL TvgGetOverlappedResult(TVG_HANDLE handle, TVG_OVERLAPPED* overlapped, uint32_t* transferred, TVG_BOOL wait) {
  auto e = Handles().Find(handle);
  if (!e) return BadHandle();
  if (overlapped == nullptr) return Result(platform::ERROR_INVALID_PARAMETER);
  platform::PipeOverlapped* ov = e->Known(overlapped);
  if (ov == nullptr) return Result(platform::ERROR_INVALID_PARAMETER);
  DWORD bytes = 0;
  DWORD rc = e->pipe.GetOverlappedResult(ov, &bytes, wait != 0);
  if (transferred != nullptr) *transferred = bytes;
  // While the operation runs, the caller's record keeps the pending status from its start;
  // *transferred is written in either case.
  if (rc != platform::ERROR_IO_INCOMPLETE) Publish(overlapped, rc, bytes);
  return Result(rc);
}

TVG_BOOL TvgSetNamedPipeHandleState(TVG_HANDLE pipe, uint32_t* mode, uint32_t* max_collection_count,
                                    uint32_t* collect_data_timeout) {
  (void)max_collection_count;
  (void)collect_data_timeout;
  auto e = Handles().Find(pipe);
  if (!e) return BadHandle();
  // A null mode means no change and succeeds, but only after the handle has been checked.
  if (mode == nullptr) return Result(platform::ERROR_SUCCESS);
  return Result(e->pipe.SetReadMode(*mode));
}

uint32_t TvgGetLastError(void) { return platform::GetLastError(); }

// Must agree with the ordinals in the header: a new export needs its case here. The strings are
// literals, so the caller must not free them.
const char* TvgOrdinalName(int ordinal) {
  switch (ordinal) {
    case 2: return "TvgCreateNamedPipe";
    case 3: return "TvgCreateFile";
    case 4: return "TvgConnectNamedPipe";
    case 5: return "TvgDisconnectNamedPipe";
    case 6: return "TvgFlushFileBuffers";
    case 7: return "TvgReadFile";
    case 8: return "TvgWriteFile";
    case 10: return "TvgCloseHandle";
    case 11: return "TvgGetOverlappedResult";
    case 12: return "TvgSetNamedPipeHandleState";
    default: return nullptr;
  }
}

}  // extern "C"
