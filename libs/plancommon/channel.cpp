/*
 * Carries requests and replies over a named pipe with overlapped calls: each transfer is started,
 * and if it stays pending the code waits for its completion, a time limit or the exit event. The
 * pipe is a byte stream, so reads and writes loop until the full count has moved. A host creates
 * the pipe, connects, then receives a header before its body and answers; a plug-in does the same
 * work through a copy. Copies share the pipe and the one completion event, so host and copy must
 * take turns. Without a valid pipe most transfer methods do nothing and report success.
 */
#include "libs/plancommon/channel.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/error/error.h"

namespace tvss {

using platform::DWORD;

// The channel does not count as owner of a pipe handed in, so its destructor makes no Close call.
CTvssCom::CTvssCom(platform::NamedPipe pipe) : pipe_(std::make_shared<platform::NamedPipe>(std::move(pipe))) {
  io_event_ = std::make_shared<platform::Event>(platform::CreateEvent(true, false));
}

// The exit event is deliberately not taken over: a copy waits without one until SetExitEvent is
// called. The log is shared by pointer and must outlive the copy.
CTvssCom::CTvssCom(const CTvssCom& o)
    : user(o.user),
      domain(o.domain),
      computer(o.computer),
      client_kind(o.client_kind),
      client_version(o.client_version),
      service_account(o.service_account),
      received(o.received),
      current(o.current),
      pipe_(o.pipe_),
      io_event_(o.io_event_),
      exit_(nullptr),
      log_(o.log_),
      io_timeout_ms_(o.io_timeout_ms_),
      owns_pipe_(false) {}

CTvssCom::~CTvssCom() {
  // Close acts on the shared pipe object, so a copy that closed it here would cut off the host's
  // client.
  if (owns_pipe_) Close();
}

void CTvssCom::Log(const char* format, ...) {
  if (log_ == nullptr) return;
  va_list args;
  va_start(args, format);
  log_->VComm(nullptr, 0, format, args);
  va_end(args);
}

void CTvssCom::LogData(const void* data, std::size_t n, const char* format, ...) {
  if (log_ == nullptr) return;
  va_list args;
  va_start(args, format);
  log_->VComm(data, n, format, args);
  va_end(args);
}

bool CTvssCom::CreatePipe(const std::string& name) {
  platform::NamedPipe p;
  // Overlapped mode is what allows a wait to be ended by a time limit or the exit event.
  DWORD rc = platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX | platform::PIPE_FILE_FLAG_OVERLAPPED,
                                       platform::PIPE_TYPE_BYTE | platform::PIPE_READMODE_BYTE | platform::PIPE_WAIT,
                                       platform::PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &p);
  if (rc != 0) return false;
  pipe_ = std::make_shared<platform::NamedPipe>(std::move(p));
  io_event_ = std::make_shared<platform::Event>(platform::CreateEvent(true, false));
  if (!*io_event_) {
    Close();
    return false;
  }
  // Ownership is taken only once both pipe and event exist; the failure path above has already
  // closed the pipe.
  owns_pipe_ = true;
  return true;
}

bool CTvssCom::Wait(platform::PipeOverlapped* ov, DWORD* bytes, std::uint32_t timeout_ms) {
  DWORD rc = pipe_->WaitOverlapped(ov, bytes, timeout_ms, exit_);
  // After a time-out the request is still pending and refers to the caller's local PipeOverlapped
  // and buffer, so it is cancelled.
  if (rc == platform::ERROR_SEM_TIMEOUT) pipe_->CancelIo();
  return rc == 0;
}

bool CTvssCom::Connect() {
  if (!has_pipe()) return false;
  platform::PipeOverlapped ov;
  ov.event = io_event_.get();
  DWORD rc = pipe_->ConnectOverlapped(&ov);
  // ERROR_PIPE_CONNECTED means the client opened the pipe between its creation and this call,
  // which is a success with nothing to wait for.
  if (rc == 0 || rc == platform::ERROR_PIPE_CONNECTED) {
    Log("\nconnected (manipulation pipe)\n");
    return true;
  }
  if (rc == platform::ERROR_IO_PENDING) {
    DWORD bytes = 0;
    if (!Wait(&ov, &bytes, platform::kInfinite)) return false;
    Log("\nconnected (manipulation pipe)\n");
    return true;
  }
  Log("\nconnection failed (manipulation pipe)\n");
  return false;
}

bool CTvssCom::Disconnect() {
  if (!has_pipe()) return true;
  // The flush comes first because disconnecting discards bytes the client has not yet read.
  bool ok = pipe_->Flush() == 0;
  // The call stands left of && so that the pipe is disconnected even when the flush failed.
  ok = pipe_->Disconnect() == 0 && ok;
  pipe_->Close();
  Log("\ndisconnected (manipulation pipe)\n");
  return ok;
}

bool CTvssCom::Close() {
  if (!pipe_) return true;
  pipe_->Close();
  return true;
}

// Returns true with the header untouched when there is no pipe, so callers should initialise it.
bool CTvssCom::ReceiveHeader(common::TVSS_HEADER* header, std::uint32_t timeout_ms) {
  if (!has_pipe()) return true;
  std::uint8_t buf[8];
  std::size_t got = 0;
  // The 8 bytes may arrive split, for example 3 and then 5; the second read then asks for 5 at
  // offset 3. The time limit applies to each read.
  while (got < sizeof buf) {
    platform::PipeOverlapped ov;
    ov.event = io_event_.get();
    DWORD n = 0;
    DWORD rc = pipe_->ReadOverlapped(buf + got, DWORD(sizeof buf - got), &n, &ov);
    if (rc == platform::ERROR_IO_PENDING) {
      // The next request may take as long as the client likes.
      DWORD wrc = pipe_->WaitOverlapped(&ov, &n, timeout_ms, exit_);
      // Wait is not used here because the log text below depends on the exact result code.
      if (wrc == platform::ERROR_SEM_TIMEOUT) pipe_->CancelIo();
      if (wrc != 0) {
        // The read itself failed (the client went away), or the wait was
        // ended by the exit event or the time limit.
        if (wrc == platform::ERROR_SEM_TIMEOUT || wrc == platform::ERROR_OPERATION_ABORTED)
          Log("\nheader reception failed\n");
        else Log("\nGetOverlappedResult Err GLE= %d\n", int(wrc));
        return false;
      }
    } else if (rc != 0 || n == 0) {
      Log("\nheader reception failed\n");
      return false;
    }
    got += n;
  }
  std::memcpy(header, buf, sizeof buf);
  // Set only after a complete header: CTvssScCom takes the record number, data size and reception
  // time from these members.
  current = *header;
  received.SetNow();
  received.ComputeWeekday();
  Log("\nreceived header\n    recordID: %d\n    datasize: %d\n", header->RecordId, header->DataSize);
  return true;
}

// The caller's buffer must hold n bytes. With n equal to 0 nothing is read and the call succeeds.
bool CTvssCom::ReceiveData(std::size_t n, void* buffer) {
  if (!has_pipe()) return true;
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    platform::PipeOverlapped ov;
    ov.event = io_event_.get();
    DWORD k = 0;
    // Caps a read at the pipe's buffer size: 25000 bytes need at least three reads, of at most
    // 10240, 10240 and 4520.
    DWORD want = DWORD(std::min<std::size_t>(n - got, kPipeBufferSize));
    DWORD rc = pipe_->ReadOverlapped(p + got, want, &k, &ov);
    if (rc == platform::ERROR_IO_PENDING) {
      if (!Wait(&ov, &k, io_timeout_ms_)) {
        Log("\ndata reception failed\n");
        return false;
      }
    } else if (rc != 0 || k == 0) {
      Log("\ndata reception failed\n");
      return false;
    }
    got += k;
  }
  LogData(buffer, n, "\n    orgsize  : %zu\n    realsize : %zu\n    data:\n", n, got);
  return true;
}

// Even on failure, *written holds the bytes sent so far. *waited stays true once any part of the
// write was pending.
bool CTvssCom::WriteAll(const void* data, std::size_t n, std::size_t* written, bool* waited) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  *written = 0;
  if (waited) *waited = false;
  while (*written < n) {
    platform::PipeOverlapped ov;
    ov.event = io_event_.get();
    DWORD k = 0;
    DWORD rc = pipe_->WriteOverlapped(p + *written, DWORD(n - *written), &k, &ov);
    if (rc == platform::ERROR_IO_PENDING) {
      if (waited) *waited = true;
      if (!Wait(&ov, &k, io_timeout_ms_)) return false;
    } else if (rc != 0) {
      return false;
    }
    *written += k;
  }
  return true;
}

// Header and body go out from one buffer. A size of 0 or less sends the 12-byte header alone, and
// data may then be null.
bool CTvssCom::SendRecord(std::int32_t id, std::int32_t size, std::int32_t error, const void* data) {
  if (!has_pipe()) return true;
  std::vector<std::uint8_t> buf(12 + std::size_t(size > 0 ? size : 0));
  common::TVSS_ANSHEADER h{id, size, error};
  std::memcpy(buf.data(), &h, 12);
  if (size > 0) std::memcpy(buf.data() + 12, data, std::size_t(size));
  std::size_t written = 0;
  bool waited = false;
  if (!WriteAll(buf.data(), buf.size(), &written, &waited)) {
    Log("\nrecord sending failed\n");
    return false;
  }
  // A write that had to wait for the client to read is not logged.
  if (waited) return true;
  LogData(data, std::size_t(size > 0 ? size : 0),
          "\nsent record\n    recordID : %d\n    datasize : %d\n    errorcode: %d\n    orgsize  : %d\n    realsize : "
          "%zu\n    data:\n",
          id, size, error, size, written - 12);
  // The real size leaves out the header: a 5-byte body writes 17 bytes and logs 5.
  return true;
}

// Sends bare bytes; after SendHeader has announced their size, the client sees the same stream as
// from SendRecord.
bool CTvssCom::SendData(std::size_t n, const void* data) {
  if (!has_pipe()) return true;
  std::size_t written = 0;
  bool waited = false;
  if (!WriteAll(data, n, &written, &waited)) {
    Log("\ndata sending failed\n");
    return false;
  }
  if (waited) return true;
  LogData(data, n, "\n    orgsize  : %zu\n    realsize : %zu\n    data:\n", n, written);
  return true;
}

bool CTvssCom::SendHeader(std::int32_t id, std::int32_t size, std::int32_t error) {
  if (!has_pipe()) return true;
  common::TVSS_ANSHEADER h{id, size, error};
  std::size_t written = 0;
  // No waited flag is requested, so unlike the other sends a header is logged even if the write
  // had to wait.
  if (!WriteAll(&h, sizeof h, &written, nullptr)) {
    Log("\nheader sending failed\n");
    return false;
  }
  Log("\nsent header\n    recordID : %d\n    datasize : %d\n    errorcode: %d\n", id, size, error);
  return true;
}

// Gives 1 without a pipe and 0 when the peek fails, so 0 alone does not prove the connection is
// still up; IsAlive tells the two apart.
std::uint32_t CTvssCom::AvailableBytes() {
  if (!has_pipe()) return 1;
  DWORD avail = 0;
  if (pipe_->Peek(nullptr, 0, nullptr, &avail, nullptr) != 0) return 0;
  return avail;
}

// Discards what has arrived so far, so that leftover body bytes are not taken for the next header.
// Bytes that come in after the last peek stay in the pipe.
bool CTvssCom::DrainData() {
  if (!has_pipe()) return true;
  std::vector<std::uint8_t> scratch(kPipeBufferSize);
  for (;;) {
    DWORD avail = 0;
    DWORD rc = pipe_->Peek(nullptr, 0, nullptr, &avail, nullptr);
    if (rc != 0) {
      Log("\ndummy data reception failed.(%u)\n", rc);
      return false;
    }
    if (avail == 0) return true;
    // Asks for no more than the peek reported, so the read does not wait for data the client never
    // sent.
    if (!ReceiveData(std::min<std::size_t>(avail, kPipeBufferSize), scratch.data())) {
      Log("\ndummy data reception failed.(%u)\n", platform::GetLastError());
      return false;
    }
    Log("\nreceived dummy data\n");
  }
}

// Leaves the bytes in the pipe for the next ReceiveHeader and does not set current. It does not
// wait: fewer than 8 bytes present is a failure.
bool CTvssCom::PeekHeader(common::TVSS_HEADER* header) {
  if (!has_pipe()) return true;
  DWORD read = 0;
  if (pipe_->Peek(header, sizeof *header, &read, nullptr, nullptr) != 0 || read != sizeof *header) {
    Log("\nheader peek failed\n");
    return false;
  }
  Log("\npeek header\n    recordID: %d\n    datasize: %d\n", header->RecordId, header->DataSize);
  return true;
}

bool CTvssCom::IsAlive() {
  if (!has_pipe()) return false;
  DWORD avail = 0;
  return pipe_->Peek(nullptr, 0, nullptr, &avail, nullptr) == 0;
}

// The host must have received the header first, since its number and size are copied from there;
// the plug-in reads only the body. The stop event is kept by pointer and must outlive this object.
CTvssScCom::CTvssScCom(const CTvssCom& host, const platform::Event* stop) : com_(host) {
  com_.SetExitEvent(stop);
  user = host.user;
  domain = host.domain;
  computer = host.computer;
  client_kind = host.client_kind;
  client_version = host.client_version;
  service_account = host.service_account;
  record_id = host.current.RecordId;
  data_size = host.current.DataSize;
  received = host.received;
}

}  // namespace tvss
