// Pipes and mailslots of other machines. `\\HOST\pipe\x` and
// `\\HOST\mailslot\x` for a HOST that is not this machine, and the
// broadcast `\\*\mailslot\x`, go through a transport that the machine
// daemon (hostd) registers in the process; until one is registered such
// opens fail with ERROR_BAD_NETPATH.
//
// On the serving machine hostd opens the local pipe on behalf of the
// authenticated remote user with OpenNamedPipeFor: the server then sees that
// user through NamedPipe::GetClient. Only root (or the account named by
// TAVO_HOSTD_USER in the server's environment) may do so; a server refuses
// the claim from anyone else, so a local process cannot pose as another user.
#pragma once

#include <memory>
#include <string>

#include "platform/base/types.h"
#include "platform/pipe/pipe.h"

namespace platform {

// The local end of a connection to another machine's pipe: a connected
// AF_UNIX socket of the pipe's kind (SOCK_SEQPACKET for a message-type pipe,
// one message per message; SOCK_STREAM for a byte pipe) whose other end the
// transport pumps to the remote pipe. The pipe layer owns `fd` afterwards.
struct RemotePipeEnd {
  int fd = -1;
  bool message_type = false;
  DWORD default_timeout = 0;
};

class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;
  // Opens `\\host\pipe\name`; the results of OpenNamedPipe (2, 231, 5, 53...).
  virtual DWORD OpenPipe(const std::string& host, const std::string& name, DWORD access, RemotePipeEnd* out) = 0;
  // WaitNamedPipe on the other machine.
  virtual DWORD WaitPipe(const std::string& host, const std::string& name, DWORD timeout_ms) = 0;
  // Delivers one mailslot message to `\\host\mailslot\name`; host "*" sends
  // it to the mailslot of that name on every other machine the transport
  // knows. 0 once the message is handed on.
  virtual DWORD WriteMailslot(const std::string& host, const std::string& name, const void* data, DWORD size) = 0;
};

// Registers (or, with null, removes) the process's transport.
void SetRemoteTransport(std::shared_ptr<RemoteTransport> transport);
std::shared_ptr<RemoteTransport> GetRemoteTransport();

// hostd's open of a local pipe for a remote user: `caller.user` (1 to 128
// bytes) and `caller.host` are what the server will see; pid and uid are
// ignored. 5 when this process may not act for others.
DWORD OpenNamedPipeFor(const std::string& name, DWORD access, DWORD flags, const PipeClientInfo& caller,
                       NamedPipe* out);

}  // namespace platform
