// Mailslots: `\\.\mailslot\name` as AF_UNIX datagram sockets under
// <machine root>/run/mailslot/. One write is one message; the server reads
// them in order. A message longer than the slot's maximum size (0 = any
// size) is refused to the writer with ERROR_INVALID_PARAMETER; a read into
// a buffer shorter than the next message fails with ERROR_INSUFFICIENT_BUFFER
// and leaves the message in the slot. A read that finds nothing within the
// slot's read time-out fails with ERROR_SEM_TIMEOUT.
//
// `\\HOST\mailslot\x` for another machine and the broadcast
// `\\*\mailslot\x` go through the transport of platform/pipe/remote.h; a
// broadcast also reaches the mailslot of that name on this machine.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/types.h"

namespace platform {

class Waitable;

inline constexpr DWORD MAILSLOT_WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr DWORD MAILSLOT_NO_MESSAGE = 0xFFFFFFFF;
inline constexpr std::size_t kMaxMailslotNameLength = 256;

// Who wrote a message: the local writing process, and for a message hostd
// carries from another machine the sender it authenticated there (user and
// machine; both empty for a local writer). Only a writer of the service
// account can name a sender; what anyone else writes is its own message.
struct MailslotSender {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  std::string user;
  std::string host;
  bool forwarded() const { return !user.empty(); }
};

struct MailslotCore;

// The reading end; closes itself.
class Mailslot {
 public:
  Mailslot();
  ~Mailslot();
  Mailslot(Mailslot&&) noexcept;
  Mailslot& operator=(Mailslot&&) noexcept;
  Mailslot(const Mailslot&) = delete;
  Mailslot& operator=(const Mailslot&) = delete;

  bool valid() const { return core_ != nullptr; }
  void Close();

  // Takes the next message, waiting up to the read time-out. `stop`, when
  // signalled, ends the wait with ERROR_OPERATION_ABORTED.
  [[nodiscard]] DWORD Read(void* buffer, DWORD size, DWORD* read, const Waitable* stop = nullptr,
                           MailslotSender* sender = nullptr);
  // Any output may be null; next_size is MAILSLOT_NO_MESSAGE when empty.
  [[nodiscard]] DWORD GetInfo(DWORD* max_message_size, DWORD* next_size, DWORD* message_count,
                              DWORD* read_timeout) const;
  [[nodiscard]] DWORD SetReadTimeout(DWORD read_timeout);

 private:
  friend DWORD CreateMailslot(const std::string&, DWORD, DWORD, Mailslot*);
  std::shared_ptr<MailslotCore> core_;
};

// `read_timeout`: 0 returns at once, MAILSLOT_WAIT_FOREVER waits without
// limit. Errors: 123 bad name, 183 when the name is served already.
[[nodiscard]] DWORD CreateMailslot(const std::string& name, DWORD max_message_size, DWORD read_timeout, Mailslot* out);

// A writing end of `\\.\mailslot\x`, `\\HOST\mailslot\x` or `\\*\mailslot\x`.
class MailslotWriter {
 public:
  bool valid() const { return !name_.empty(); }
  void Close() { name_.clear(); }
  [[nodiscard]] DWORD Write(const void* data, DWORD size, DWORD* written);
  // For hostd: writes a message of another machine's authenticated sender
  // to a slot of this machine, so the reader sees that sender. Needs the
  // service account (the reader ignores the sender otherwise); user must
  // not be empty; user and host are at most 255 bytes each.
  [[nodiscard]] DWORD WriteFor(const void* data, DWORD size, const std::string& user, const std::string& host,
                               DWORD* written);

 private:
  friend DWORD OpenMailslot(const std::string&, MailslotWriter*);
  std::string host_;  // "" this machine, "*" every machine
  std::string name_;
  std::string path_;  // local socket file
};

// 2 when a local mailslot does not exist, 53 for other machines without a
// transport, 123 for a bad name.
[[nodiscard]] DWORD OpenMailslot(const std::string& name, MailslotWriter* out);

}  // namespace platform
