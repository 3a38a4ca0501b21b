// The request families hostd serves beyond its core: remote pipes and
// mailslots (pipe_module.cpp), the registry (registry_module.cpp),
// shutdown requests (power_module.cpp) and the files of this machine's
// shares (file_module.cpp).
#pragma once

#include "platform/hostd/server.h"

namespace hostd {

void AddPipeHandlers(Server* server);
void AddRegistryHandlers(Server* server);
void AddFileHandlers(Server* server);

// All of them.
void AddModules(Server* server);

}  // namespace hostd
