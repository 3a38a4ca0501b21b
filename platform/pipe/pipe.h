// Named pipes: `\\.\pipe\name` served as AF_UNIX sockets under
// <machine root>/run/pipe/. A message-type pipe is a SOCK_SEQPACKET socket
// (one write is one message), a byte-type pipe a SOCK_STREAM socket.
//
// Results are the Win32 numbers the callers test (platform/error/error.h);
// every call also leaves its result in the thread's last error, so thin C
// wrappers can return FALSE and let the caller read GetLastError().
//
// Instances: every CreateNamedPipe of one name in this process adds an
// instance behind one listening socket. An instance is free from its
// creation until a client takes it, and again from each ConnectNamedPipe
// after a DisconnectNamedPipe; a client that finds no free instance gets
// ERROR_PIPE_BUSY and may wait with WaitNamedPipe. A client that connects
// before the server calls Connect is kept, and Connect then answers
// ERROR_PIPE_CONNECTED.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/base/types.h"

namespace platform {

class Event;
class Waitable;

// Open modes of CreateNamedPipe (direction as the server sees it).
inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD PIPE_FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD PIPE_FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD PIPE_FILE_FLAG_WRITE_THROUGH = 0x80000000;

// This layer's own open flag: the server end must run as the service
// account (IsPipeServiceAccount), else the open fails with 5. Clients of
// the pipes that carry the service's own traffic use it, so that a name a
// plain user serves is never taken for the service.
inline constexpr DWORD PIPE_FLAG_SERVICE_SERVER = 0x00000100;

// Pipe modes.
inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// WaitNamedPipe time-outs.
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;
// The wait a server's default time-out of 0 stands for.
inline constexpr DWORD kPipeDefaultWaitMs = 50;

// Client access bits (the generic read and write rights of an open).
inline constexpr DWORD kPipeAccessRead = 0x80000000;
inline constexpr DWORD kPipeAccessWrite = 0x40000000;

// Longest pipe name after `\\.\pipe\`, in bytes.
inline constexpr std::size_t kMaxPipeNameLength = 256;

// Longest message a message-type pipe carries, in bytes; a longer write
// fails with ERROR_NOT_ENOUGH_MEMORY (8) and sends nothing.
inline constexpr std::size_t kMaxPipeMessage = std::size_t{256} << 20;

// The record of one overlapped operation, as the caller keeps it until the
// operation has completed. `event`, when set, is reset when an operation
// starts and set when it completes; waiting on it together with a stop
// event gives a stoppable wait with a time-out.
struct PipeOverlapped {
  Event* event = nullptr;
  // Filled in when the operation completes: its result and byte count.
  DWORD status = 0;
  DWORD bytes = 0;
  std::shared_ptr<struct PipeIoOp> op;  // the operation in flight (private)
};

// Who is at the client end of a server instance.
struct PipeClientInfo {
  pid_t pid = 0;  // 0 for a client that came through hostd
  uid_t uid = static_cast<uid_t>(-1);
  std::string user;  // local user name, or the remote user hostd vouched for
  std::string host;  // "" for a local client, else the remote machine
};

struct PipeCore;

// One end of a pipe: a server instance or a client connection. Closes
// itself; movable, not copyable. Calls on an empty handle give
// ERROR_INVALID_HANDLE.
class NamedPipe {
 public:
  NamedPipe();
  ~NamedPipe();
  NamedPipe(NamedPipe&&) noexcept;
  NamedPipe& operator=(NamedPipe&&) noexcept;
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  // False for an empty handle and after Close.
  bool valid() const;
  bool is_server() const;
  // Closes the end; calls made after it, or racing with it on other
  // threads, fail with ERROR_INVALID_HANDLE or end as a broken pipe.
  void Close();

  // --- server instances ---
  // Waits until a client takes this instance. 0 when one did; 535 when a
  // client had connected before; 121 after the time-out; 995 when `stop`
  // was requested; 1 for a client handle.
  [[nodiscard]] DWORD Connect(DWORD timeout_ms = kInfinite, std::stop_token stop = {});
  // The same, ended by a signalled `stop` (an event of platform/sync).
  [[nodiscard]] DWORD Connect(DWORD timeout_ms, const Waitable* stop);
  // Overlapped form: 0 or 535 at once, else 997 with the completion
  // (status 0) reported through `ov`.
  [[nodiscard]] DWORD ConnectOverlapped(PipeOverlapped* ov);
  // Drops the client (it sees a broken pipe); the instance is not free
  // again until the next Connect.
  DWORD Disconnect();
  // Instances of this pipe name that exist now.
  [[nodiscard]] DWORD CurrentInstances(DWORD* count) const;
  // The connected client (233 when none is connected).
  [[nodiscard]] DWORD GetClient(PipeClientInfo* info) const;
  [[nodiscard]] DWORD ClientProcessId(DWORD* pid) const;
  [[nodiscard]] DWORD ClientUserName(std::string* user) const;

  // --- both ends ---
  // PIPE_READMODE_BYTE/MESSAGE | PIPE_WAIT/NOWAIT. Message read mode on a
  // byte-type pipe gives 87.
  [[nodiscard]] DWORD SetReadMode(DWORD mode);
  bool is_message_type() const;

  // Reads one message (message read mode) or the bytes that are there (byte
  // read mode). 234 with `*read` = size when the message is longer; its
  // rest is what the next read returns. 109 after the peer closed and
  // everything was read; 232 in no-wait mode when nothing is there.
  [[nodiscard]] DWORD Read(void* buffer, DWORD size, DWORD* read);
  // The same, giving up with 121 when nothing came within timeout_ms
  // (kInfinite: no limit); a Close on another thread ends it at once.
  [[nodiscard]] DWORD ReadWithin(void* buffer, DWORD size, DWORD* read, DWORD timeout_ms);
  // The same for a reader that waits for each answer with the same
  // time-out: the connection's first such read sets the socket's receive
  // time-out to timeout_ms, and from then on a read with that time-out on a
  // handle in message read mode and wait mode waits in its one receive. A
  // read with another time-out waits first for the message to come. An
  // interrupted receive waits its time-out afresh.
  [[nodiscard]] DWORD ReadMessageWithin(void* buffer, DWORD size, DWORD* read, DWORD timeout_ms);
  // Writes one message (or all bytes). 232 after the peer closed.
  [[nodiscard]] DWORD Write(const void* data, DWORD size, DWORD* written);
  // With `ov` on a handle made overlapped: 0 when done at once, else 997
  // and the completion through `ov`. On other handles the call completes
  // before it returns and sets the event, as the system does.
  [[nodiscard]] DWORD ReadOverlapped(void* buffer, DWORD size, DWORD* read, PipeOverlapped* ov);
  [[nodiscard]] DWORD WriteOverlapped(const void* data, DWORD size, DWORD* written, PipeOverlapped* ov);
  // 996 while the operation runs and `wait` is false; else its result.
  [[nodiscard]] DWORD GetOverlappedResult(PipeOverlapped* ov, DWORD* bytes, bool wait);
  // Waits for the operation of `ov` (which needs its event) or `stop`: its
  // result when it completed; 121 after the time-out, the operation still
  // pending; 995 when `stop` was signalled, the handle's operations then
  // cancelled.
  [[nodiscard]] DWORD WaitOverlapped(PipeOverlapped* ov, DWORD* bytes, DWORD timeout_ms, const Waitable* stop);
  // Ends every pending overlapped operation of this handle with 995.
  DWORD CancelIo();

  // Copies up to `size` bytes without taking them. `available` = bytes
  // waiting in all, `left_this_message` = bytes of the current message not
  // copied (0 in byte-type pipes). Any output may be null.
  [[nodiscard]] DWORD Peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message);
  // One write and one read on a message pipe in message read mode.
  [[nodiscard]] DWORD Transact(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* read);
  // Waits until the peer has read what was written (or went away).
  [[nodiscard]] DWORD Flush();

  // The socket, for pumps that poll it (hostd). Owned by the handle.
  int native_handle() const;

 private:
  friend struct PipeAccess;
  [[nodiscard]] DWORD StartConnect(PipeOverlapped* ov);
  std::shared_ptr<PipeCore> core_;
};

// Rules of a pipe name that carries the service's own traffic, set by the
// creator of its first instance and kept for the name.
struct PipeServerRules {
  // Who may connect; any other client is refused at once (5) and takes no
  // instance. Empty: every local user.
  std::function<bool(const PipeClientInfo&)> may_connect;
  // Non-zero: a client is handed to an instance only once its first
  // message is there, and one that sends nothing for this many
  // milliseconds is dropped, so a silent client never holds an instance.
  // Clients that did send wait for a free instance in the order they came.
  DWORD first_message_ms = 0;
};

// True for the accounts the suite's services run under: root, the account
// named by TAVO_HOSTD_USER, and this process's own effective user.
bool IsPipeServiceAccount(uid_t uid);

// Creates an instance of `\\.\pipe\name`. `max_instances` 1 to 255 (255 =
// no limit); further instances of a name must keep its type and limit.
// Errors: 123 bad name, 87 bad arguments, 231 when the name has all its
// instances, 5 when another process serves the name.
[[nodiscard]] DWORD CreateNamedPipe(const std::string& name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                                    DWORD out_size, DWORD in_size, DWORD default_timeout_ms, NamedPipe* out);
// The same with rules for the name (used when this call makes the name).
[[nodiscard]] DWORD CreateNamedPipe(const std::string& name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                                    DWORD out_size, DWORD in_size, DWORD default_timeout_ms, NamedPipe* out,
                                    const PipeServerRules& rules);

// Opens the client end of `\\.\pipe\name` or `\\HOST\pipe\name` with
// kPipeAccessRead/Write and PIPE_FILE_FLAG_OVERLAPPED and
// PIPE_FLAG_SERVICE_SERVER in `flags`. Errors: 2
// no such pipe, 231 every instance busy, 5 access refused, 123 bad name,
// 53 another machine without a transport.
[[nodiscard]] DWORD OpenNamedPipe(const std::string& name, DWORD access, DWORD flags, NamedPipe* out);

// Waits until an instance of the pipe is free: 0, 121 after the time-out
// (NMPWAIT_USE_DEFAULT_WAIT takes the server's default), 2 when no such
// pipe exists.
DWORD WaitNamedPipe(const std::string& name, DWORD timeout_ms);

// Open (waiting up to `timeout_ms` when busy), message mode, one transaction,
// close.
[[nodiscard]] DWORD CallNamedPipe(const std::string& name, const void* in, DWORD in_size, void* out, DWORD out_size,
                                  DWORD* read, DWORD timeout_ms);

// --- names ---
struct PipePath {
  std::string host;  // "" for this machine
  std::string name;  // the part after `\pipe\`
};
// Splits `\\host\pipe\name` ("." and this machine's names give host "").
// 123 when it is no pipe name or the name part is refused: empty, "." or
// "..", holding '/', '\' or NUL, or longer than kMaxPipeNameLength.
[[nodiscard]] DWORD ParsePipePath(const std::string& path, PipePath* out);
// The socket file of a local pipe name (the name already checked).
std::string PipeSocketPath(const std::string& name);

}  // namespace platform
