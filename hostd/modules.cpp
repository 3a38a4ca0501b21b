#include "hostd/modules.h"

namespace hostd {

void AddModules(Server* server) { (void)server; }

}  // namespace hostd
