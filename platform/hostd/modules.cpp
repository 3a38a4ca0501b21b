/*
 * Adds five request families to one server; main calls AddModules before starting that server.
 */
#include "platform/hostd/modules.h"

#include "platform/hostd/power_module.h"

namespace hostd {

void AddModules(Server* server) {
  AddPipeHandlers(server);
  AddRegistryHandlers(server);
  AddPowerHandlers(server);
  AddNoticeHandlers(server);
  AddFileHandlers(server);
}

}  // namespace hostd
