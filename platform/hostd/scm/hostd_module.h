// The service control manager's requests as hostd serves them to other
// machines over its TCP port, for the authenticated user.
#pragma once

#include "platform/hostd/scm/manager.h"
#include "platform/hostd/server.h"

namespace hostd::scm {

// Registers the client requests of platform/service/scm_wire.h on the
// server. The manager must outlive the server's connections (stop the
// server first).
void AddScmHandlers(Server* server, ServiceManager* manager);

}  // namespace hostd::scm
