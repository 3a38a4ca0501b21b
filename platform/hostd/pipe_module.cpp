// Remote named pipes and mailslots: hostd opens the local pipe for the
// authenticated remote user and relays messages between it and the
// connection; a mailslot message is written for that user.
#include <poll.h>

#include "platform/error/error.h"
#include "platform/hostd/modules.h"
#include "platform/mailslot/mailslot.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/remote.h"
#include "platform/socket/socket.h"

namespace hostd {

namespace {

using namespace platform;

constexpr DWORD kPieceSize = 64 * 1024;

// The name the pipe server sees for the client's machine: the name the
// client claims when this machine's resolver agrees it is the connection's
// address, else the address itself.
std::string ClientMachine(const Session& s, const std::string& claimed) {
  std::uint32_t address = 0;
  if (!claimed.empty() && claimed.size() <= 63 && ResolveIPv4(claimed, &address) == 0 &&
      FormatIPv4(address) == s.peer_address()) {
    return claimed;
  }
  return s.peer_address();
}

// Reads one whole message (message pipes) or the bytes there (byte pipes).
DWORD ReadPiece(NamedPipe& pipe, std::string* out) {
  out->clear();
  std::string buf(kPieceSize, '\0');
  for (;;) {
    DWORD n = 0;
    DWORD rc = pipe.Read(buf.data(), kPieceSize, &n);
    out->append(buf.data(), n);
    if (rc == ERROR_MORE_DATA && out->size() <= kMaxBody) continue;
    if (rc == 0 && out->size() > kMaxBody) return ERROR_MORE_DATA;
    return rc;
  }
}

// Relays until either side ends; the connection is the pipe's from now on.
void Relay(Session& s, NamedPipe& pipe) {
  pollfd p[2] = {{s.fd(), POLLIN, 0}, {pipe.native_handle(), POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) {
      Frame f;
      if (RecvFrame(s.fd(), &f, 30000, 30000) != 0 || f.op != kOpPipeData) return;
      DWORD written = 0;
      if (pipe.Write(f.body.data(), static_cast<DWORD>(f.body.size()), &written) != 0) return;
    }
    if (p[1].revents != 0) {
      // Everything the pipe holds now, also what its layer has buffered
      // past the socket (which poll would not show again).
      DWORD available = 0;
      do {
        std::string piece;
        if (ReadPiece(pipe, &piece) != 0) return;
        if (SendFrame(s.fd(), kOpPipeData, 0, piece, 60000) != 0) return;
        available = 0;
        if (pipe.Peek(nullptr, 0, nullptr, &available, nullptr) != 0) return;
      } while (available > 0);
    }
  }
}

DWORD PipeOpen(Session& s, const Frame& request) {
  BodyReader r(request.body);
  std::string name = r.Bytes(kMaxPipeNameLength);
  DWORD access = r.U32();
  std::string claimed = r.Bytes(256);
  if (!r.Done()) return s.Malformed(request);
  PipeClientInfo caller;
  caller.user = s.peer().user;
  caller.host = ClientMachine(s, claimed);
  NamedPipe pipe;
  DWORD rc = OpenNamedPipeFor("\\\\.\\pipe\\" + name, access, 0, caller, &pipe);
  if (rc == 0 && pipe.is_message_type()) rc = pipe.SetReadMode(PIPE_READMODE_MESSAGE);
  if (rc != 0) return s.Reply(kOpPipeOpen, rc);
  BodyWriter w;
  w.U32(pipe.is_message_type() ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE).U32(0);
  if (s.Reply(kOpPipeOpen, 0, w.str()) != 0) return 0;
  Log(s.Who() + " opened pipe " + name + " as " + caller.user + " from " + caller.host);
  s.EndAfterThis();
  Relay(s, pipe);
  return 0;
}

DWORD PipeWait(Session& s, const Frame& request) {
  BodyReader r(request.body);
  std::string name = r.Bytes(kMaxPipeNameLength);
  DWORD timeout = r.U32();
  if (!r.Done()) return s.Malformed(request);
  // Waits longer than a connection should sit idle are cut; the caller's
  // own time-out still decides what it reports.
  if (timeout == NMPWAIT_WAIT_FOREVER || timeout > 600000) timeout = 600000;
  return s.Reply(kOpPipeWait, WaitNamedPipe("\\\\.\\pipe\\" + name, timeout));
}

DWORD MailslotWrite(Session& s, const Frame& request) {
  BodyReader r(request.body);
  std::string name = r.Bytes(kMaxMailslotNameLength);
  std::string message = r.Bytes();
  if (!r.Done()) return s.Malformed(request);
  // The reader sees the sender authenticated here, never hostd itself.
  MailslotWriter writer;
  DWORD rc = OpenMailslot("\\\\.\\mailslot\\" + name, &writer);
  DWORD written = 0;
  if (rc == 0)
    rc = writer.WriteFor(message.data(), static_cast<DWORD>(message.size()), s.peer().user, s.peer_address(), &written);
  return s.Reply(kOpMailslotWrite, rc);
}

}  // namespace

void AddPipeHandlers(Server* server) {
  server->Handle(kOpPipeOpen, PipeOpen);
  server->Handle(kOpPipeWait, PipeWait);
  server->Handle(kOpMailslotWrite, MailslotWrite);
}

}  // namespace hostd
