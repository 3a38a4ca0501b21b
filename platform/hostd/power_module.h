// Shutdown and restart requests (kOpPowerShutdown, kOpPowerAbort).
#pragma once

#include "platform/hostd/server.h"

namespace hostd {

enum class PowerAction {
  kRecord,   // write requests and actions to <machine root>/power.log
  kSystemd,  // systemctl poweroff / reboot
};

// Before the server starts; kRecord unless hostd was told otherwise.
void SetPowerAction(PowerAction action);

void AddPowerHandlers(Server* server);
// kOpMachineNotice: administrators' notices to this machine's sessions.
void AddNoticeHandlers(Server* server);

}  // namespace hostd
