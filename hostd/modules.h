// The request families hostd serves beyond its core: remote pipes and
// mailslots (pipe_module.cpp), the registry (registry_module.cpp) and
// shutdown requests (power_module.cpp).
#pragma once

#include "hostd/server.h"

namespace hostd {

void AddPipeHandlers(Server* server);
void AddRegistryHandlers(Server* server);

// All of them.
void AddModules(Server* server);

}  // namespace hostd
