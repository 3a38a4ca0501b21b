/*
 * Brings short text messages to logged-on users, either by writing straight to their terminals or
 * by asking the host service of a machine to do the notifying. On the direct way, the login
 * records give the terminal devices, the text is turned from CP932 into UTF-8 once, and each
 * device is checked after it is opened. The remote way sends the CP932 bytes unchanged and takes
 * back a count.
 */
#include "platform/notice/notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <mutex>

#include "platform/hostlink/client.h"
#include "platform/hostlink/protocol.h"
#include "platform/text/text.h"

namespace platform {

// An empty user means everyone. The lock guards only callers of this function; other code walking
// the same records would still disturb it.
std::vector<std::string> UserTerminals(std::string_view user) {
  static std::mutex utmp_lock;  // the utmp walk keeps process-wide state
  std::lock_guard g(utmp_lock);
  std::vector<std::string> out;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    // The record's fields are fixed arrays that need not end in a NUL, so the length is bounded by
    // the array size.
    std::string name(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    if (!user.empty() && !EqualsNoCase(name, user)) continue;
    std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    // The line becomes part of a path under /dev, so "pts/0" is fine, but a leading '/' or any
    // ".." is refused.
    if (line.empty() || line.find("..") != std::string::npos || line.find('/') == 0) continue;
    std::string dev = "/dev/" + line;
    bool seen = false;
    for (auto& d : out) seen |= d == dev;
    if (!seen) out.push_back(dev);
  }
  endutxent();
  return out;
}

std::string TerminalText(std::string_view cp932_text) {
  return "\r\n" + TerminalSafeUtf8(Utf8FromCp932(cp932_text), "\r\n") + "\r\n";
}

int WriteToTerminals(const std::vector<std::string>& terminals, std::string_view cp932_text) {
  std::string body = TerminalText(cp932_text);
  int reached = 0;
  for (const auto& dev : terminals) {
    // A terminal device only: never a file a session entry might name.
    int fd = ::open(dev.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // The checks use the open descriptor, not the path, so they apply to the very device that is
    // written to.
    struct stat st {};
    // A terminal whose user refuses messages (its group-write bit off, as
    // "mesg n" leaves it) is not written to.
    if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & S_IWGRP) != 0 && ::isatty(fd)) {
      // Counts a terminal as reached once any bytes were taken. The descriptor is non-blocking, so
      // a stalled terminal cannot hold up the others.
      if (::write(fd, body.data(), body.size()) > 0) ++reached;
    }
    ::close(fd);
  }
  return reached;
}

// The timeout applies to connecting, authentication and the call separately, so the whole can take
// longer than timeout_ms.
DWORD SendMachineNotice(const std::string& machine, std::string_view cp932_text, int* reached, DWORD timeout_ms) {
  if (reached) *reached = 0;
  hostd::ClientOptions o;
  o.connect_timeout_ms = timeout_ms;
  o.auth_timeout_ms = timeout_ms;
  o.call_timeout_ms = timeout_ms;
  hostd::HostConnection conn;
  DWORD e = conn.Open(machine.empty() ? std::string("localhost") : machine, o);
  if (e != 0) return e;
  hostd::BodyWriter body;
  body.Bytes(cp932_text);
  hostd::Frame reply;
  e = conn.Call(hostd::kOpMachineNotice, body.str(), &reply);
  if (e != 0) return e;
  if (reply.status != 0) return reply.status;
  hostd::BodyReader r(reply.body);
  DWORD n = r.U32();
  // The count is stored only when the reader reports the body as fully read. Otherwise *reached
  // stays 0, though the notice still counts as sent.
  if (r.Done() && reached) *reached = static_cast<int>(n);
  return 0;
}

}  // namespace platform
