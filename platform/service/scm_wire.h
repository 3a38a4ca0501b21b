// The service control manager's requests, written down once for the
// manager in hostd, its clients and the service programs it starts.
//
// Frames and fields are hostd's (platform/hostlink/protocol.h: 12-byte header, then u32,
// u64 and bytes fields). The same requests travel over two transports:
//   - the local control socket <machine root>/run/hostd.scm (AF_UNIX,
//     SOCK_STREAM, open to every local user; the manager knows the caller
//     by SO_PEERCRED), no credential frame;
//   - hostd's TCP port after its credential frame (another machine's
//     callers; the authenticated user is the caller).
// Handles are the manager's 64-bit ids, valid on their connection only and
// released when it ends (a database lock with them).
//
// Client requests (request fields -> response fields when status is 0):
//   kOpScmOpenManager   u32 access -> u64 handle
//   kOpScmOpenService   u64 manager, bytes name, u32 access -> u64 handle
//   kOpScmCreate        u64 manager, u32 access, config -> u64 handle
//   kOpScmDelete        u64 service ->
//   kOpScmChangeConfig  u64 service, u32 type, u32 start, u32 error control,
//                       u32 mask of the texts given (kChange... bits), then
//                       bytes binary path, bytes group, bytes dependencies,
//                       bytes account, bytes display name (all always sent)
//                       ->
//   kOpScmLock          u64 manager -> u64 lock handle
//   kOpScmStart         u64 service, u32 count, count x bytes argument ->
//   kOpScmControl       u64 service, u32 control -> status
//                       (the status also with the state errors 1061/1062/1052)
//   kOpScmQueryStatus   u64 service -> status
//   kOpScmQueryConfig   u64 service -> config
//   kOpScmEnumServices  u64 manager, u32 type, u32 state -> list
//   kOpScmEnumDependents u64 service, u32 state -> list
//   kOpScmDisplayName   u64 manager, bytes service name -> bytes display name
//   kOpScmKeyName       u64 manager, bytes display name -> bytes service name
//   kOpScmClose         u64 handle ->
// where
//   status = u32 type, u32 state, u32 controls accepted, u32 Win32 exit
//            code, u32 service-specific exit code, u32 check point, u32 wait
//            hint, u32 process id, u32 flags
//   config = bytes service name, bytes display name, u32 type, u32 start,
//            u32 error control, bytes binary path, bytes group, u32 tag,
//            bytes dependencies, bytes account
//   list   = u32 count, then count x (bytes name, bytes display name, status)
//   dependencies = the names each followed by one NUL byte.
//
// Service programs (the dispatcher) attach with the token hostd put in
// their environment (kServiceTokenEnv) on two connections of the local
// socket only, both from the process hostd started:
//   kOpScmAttach  bytes token, u32 channel (kChannel...) ->
//                 control channel: u32 count, count x bytes start argument
//                 (the service name first)
// On the control channel the manager then sends kOpScmServiceControl
// frames (u32 control, u32 event type) and the dispatcher answers each with
// one kOpScmServiceControl frame whose status is the handler's result. On
// the status channel the service sends
//   kOpScmSetStatus  status (the process id and flags are ignored) ->
// and the manager answers each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/service/service.h"

namespace hostd {
class BodyWriter;
class BodyReader;
}  // namespace hostd

namespace platform::scm_wire {

enum Op : WORD {
  kOpScmOpenManager = 0x0100,
  kOpScmOpenService = 0x0101,
  kOpScmCreate = 0x0102,
  kOpScmDelete = 0x0103,
  kOpScmChangeConfig = 0x0104,
  kOpScmLock = 0x0105,
  kOpScmStart = 0x0106,
  kOpScmControl = 0x0107,
  kOpScmQueryStatus = 0x0108,
  kOpScmQueryConfig = 0x0109,
  kOpScmEnumServices = 0x010A,
  kOpScmEnumDependents = 0x010B,
  kOpScmDisplayName = 0x010C,
  kOpScmKeyName = 0x010D,
  kOpScmClose = 0x010E,
  kOpScmAttach = 0x0120,
  kOpScmServiceControl = 0x0121,
  kOpScmSetStatus = 0x0122,
};

inline constexpr WORD kFirstClientOp = kOpScmOpenManager;
inline constexpr WORD kLastClientOp = kOpScmClose;

enum ChangeMask : DWORD {
  kChangeBinaryPath = 0x01,
  kChangeGroup = 0x02,
  kChangeDependencies = 0x04,
  kChangeAccount = 0x08,
  kChangeDisplayName = 0x10,
};

enum Channel : DWORD {
  kChannelControl = 0,
  kChannelStatus = 1,
};

// Environment of a service process hostd starts: the control socket's path,
// the one-time token and the service name.
inline constexpr char kServiceSocketEnv[] = "TAVO_SERVICE_SOCKET";
inline constexpr char kServiceTokenEnv[] = "TAVO_SERVICE_TOKEN";
inline constexpr char kServiceNameEnv[] = "TAVO_SERVICE_NAME";

// <machine root>/run/hostd.scm
std::string ControlSocketPath();

void PutStatus(hostd::BodyWriter& w, const SERVICE_STATUS_PROCESS& s);
SERVICE_STATUS_PROCESS GetStatus(hostd::BodyReader& r);
void PutConfig(hostd::BodyWriter& w, const ServiceConfig& c);
ServiceConfig GetConfig(hostd::BodyReader& r);
void PutList(hostd::BodyWriter& w, const std::vector<ENUM_SERVICE_STATUS>& list);
std::vector<ENUM_SERVICE_STATUS> GetList(hostd::BodyReader& r);

// Dependencies as one field: each name followed by a NUL.
std::string JoinNames(const std::vector<std::string>& names);
std::vector<std::string> SplitNames(std::string_view joined);

// Connects to a local AF_UNIX stream socket: the descriptor (close-on-exec),
// or -1 with RPC_S_SERVER_UNAVAILABLE (nobody listens) or
// ERROR_ACCESS_DENIED in *error.
int ConnectLocal(const std::string& path, DWORD* error);

}  // namespace platform::scm_wire
