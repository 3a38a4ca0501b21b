// TUNNELING (0x60047): the requests the operation services of the server
// and of its running machines pass to each other's managers. The body is
// a u32 manager code and that manager's own record; the answer carries the
// body back as the manager left it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace opsvc {

namespace api {
class TvapiManagerEx;
class TvapiSessionSock;
}  // namespace api

using platform::BYTE;
using platform::DWORD;

struct TunnelTargets {
  // Index = manager code 1..4; an empty slot is a manager this service
  // does not have.
  std::function<DWORD(BYTE* payload, DWORD size)> managers[5];
  // The machines whose services may tunnel here (besides this machine).
  std::function<std::vector<std::string>()> peer_names;
  std::function<void(const std::string&)> log;
};

// Whether the peer of the connection `fd` is this machine or has the
// address of one of `names`.
bool TunnelPeerIsKnown(int fd, const std::vector<std::string>& names);

// Serves one TUNNELING request on session s.
void HandleTunneling(const TunnelTargets& targets, api::TvapiSessionSock& s);

void InstallTunnelingHandler(api::TvapiManagerEx& m, std::shared_ptr<TunnelTargets> targets);

}  // namespace opsvc
