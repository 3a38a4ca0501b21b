/*
 * Passes one server to the pipe and registry handler set-up in turn.
 */
#include "hostd/modules.h"

namespace hostd {

void AddModules(Server* server) {
  AddPipeHandlers(server);
  AddRegistryHandlers(server);
}

}  // namespace hostd
