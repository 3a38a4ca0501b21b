// hostd's client as the process's way to other machines: once installed,
// `\\HOST\pipe\x`, `\\HOST\mailslot\x`, `\\*\mailslot\x` and
// ConnectRegistry("HOST", ...) for a HOST that is not this machine go to
// hostd on HOST (platform/hostlink/protocol.h), authenticated as the calling user.
#pragma once

namespace hostd {

// Registers the pipe, mailslot and registry transports. Programs call it
// once at start; calling it again is harmless.
void InstallRemoteTransports();

}  // namespace hostd
