/*
 * Turns service statuses, configurations and lists into body fields and back, and connects to a
 * local stream socket. The writer and reader of a type share no field tags, so the order of their
 * calls is the format and both must change together. A list nests a status in each entry, and a
 * configuration carries its dependencies as one joined field. The readers return no error of their
 * own: whoever calls them must ask the BodyReader whether the data was good.
 */
#include "platform/service/scm_wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/hostlink/protocol.h"

namespace platform::scm_wire {

std::string ControlSocketPath() { return MachineRunDir() + "/hostd.scm"; }

void PutStatus(hostd::BodyWriter& w, const SERVICE_STATUS_PROCESS& s) {
  w.U32(s.dwServiceType)
      .U32(s.dwCurrentState)
      .U32(s.dwControlsAccepted)
      .U32(s.dwWin32ExitCode)
      .U32(s.dwServiceSpecificExitCode)
      .U32(s.dwCheckPoint)
      .U32(s.dwWaitHint)
      .U32(s.dwProcessId)
      .U32(s.dwServiceFlags);
}

SERVICE_STATUS_PROCESS GetStatus(hostd::BodyReader& r) {
  SERVICE_STATUS_PROCESS s;
  s.dwServiceType = r.U32();
  s.dwCurrentState = r.U32();
  s.dwControlsAccepted = r.U32();
  s.dwWin32ExitCode = r.U32();
  s.dwServiceSpecificExitCode = r.U32();
  s.dwCheckPoint = r.U32();
  s.dwWaitHint = r.U32();
  s.dwProcessId = r.U32();
  s.dwServiceFlags = r.U32();
  return s;
}

void PutConfig(hostd::BodyWriter& w, const ServiceConfig& c) {
  w.Bytes(c.service_name)
      .Bytes(c.display_name)
      .U32(c.service_type)
      .U32(c.start_type)
      .U32(c.error_control)
      .Bytes(c.binary_path)
      .Bytes(c.load_order_group)
      .U32(c.tag_id)
      .Bytes(JoinNames(c.dependencies))
      .Bytes(c.service_start_name);
}

ServiceConfig GetConfig(hostd::BodyReader& r) {
  ServiceConfig c;
  c.service_name = r.Bytes();
  c.display_name = r.Bytes();
  c.service_type = r.U32();
  c.start_type = r.U32();
  c.error_control = r.U32();
  c.binary_path = r.Bytes();
  c.load_order_group = r.Bytes();
  c.tag_id = r.U32();
  c.dependencies = SplitNames(r.Bytes());
  c.service_start_name = r.Bytes();
  return c;
}

void PutList(hostd::BodyWriter& w, const std::vector<ENUM_SERVICE_STATUS>& list) {
  w.U32(static_cast<DWORD>(list.size()));
  for (const auto& e : list) {
    w.Bytes(e.service_name).Bytes(e.display_name);
    PutStatus(w, e.status);
  }
}

std::vector<ENUM_SERVICE_STATUS> GetList(hostd::BodyReader& r) {
  std::vector<ENUM_SERVICE_STATUS> list;
  DWORD n = r.U32();
  // The count comes from the peer, so a failed read ends the loop: a count of 1000 over a body
  // with two entries does not run 1000 times.
  for (DWORD i = 0; i < n && r.ok(); ++i) {
    ENUM_SERVICE_STATUS e;
    e.service_name = r.Bytes();
    e.display_name = r.Bytes();
    e.status = GetStatus(r);
    list.push_back(std::move(e));
  }
  return list;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // An empty name would add a bare NUL, which SplitNames drops anyway. {"a", "", "b"} becomes
    // "a\0b\0".
    if (n.empty()) continue;
    out += n;
    out += '\0';
  }
  return out;
}

std::vector<std::string> SplitNames(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find('\0', start);
    // A last name without its NUL still counts: "a\0b" gives "a" and "b", as "a\0b\0" does.
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) out.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int ConnectLocal(const std::string& path, DWORD* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the copy below also needs room for the closing NUL.
  if (path.size() >= sizeof addr.sun_path) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) {
    *error = Win32FromErrno(errno);
    return -1;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    *error = (e == EACCES || e == EPERM) ? ERROR_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
    return -1;
  }
  *error = 0;
  // Ownership passes to the caller, who must close the descriptor; on the failure paths UniqueFd
  // closes it.
  return fd.release();
}

}  // namespace platform::scm_wire
