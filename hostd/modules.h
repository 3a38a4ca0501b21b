// The request families hostd serves beyond its core: remote pipes,
// mailslots and the registry, each registered on the server.
#pragma once

#include "hostd/server.h"

namespace hostd {

void AddModules(Server* server);

}  // namespace hostd
