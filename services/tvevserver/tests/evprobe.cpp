// A one-request client of the event manager protocol for the server's
// tests, run as another user: evprobe PORT CODE FILEID RESULT USER [TEXT
// [PLAIN]]. TEXT is a name payload (codes 1, 18), a run record (2, 50, 51)
// or a file record (15, 16, PLAIN 1 for a plain file). Prints "code result
// file_id" of the reply, or "none" (also for 102, which is never answered).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "libs/tvevsocket/tvevsocket.h"
#include "services/tvevserver/server.h"

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  std::uint16_t port = std::uint16_t(std::atoi(argv[1]));
  std::uint32_t code = std::uint32_t(std::atoi(argv[2]));
  std::string payload;
  if (argc > 6) {
    std::string text = argv[6];
    if (code == 2 || code == 50 || code == 51 || code == 15 || code == 16) {
      payload.assign(code == 15 || code == 16 ? 264 : 268, '\0');
      std::memcpy(payload.data(), text.data(), std::min<std::size_t>(text.size(), 259));
      if (argc > 7 && (code == 15 || code == 16)) payload[260] = char(std::atoi(argv[7]));
    } else {
      payload = text + std::string(1, '\0');
    }
  }
  evsrv::MsgHeader h{};
  h.code = code;
  h.file_id = std::uint32_t(std::strtoul(argv[3], nullptr, 10));
  h.result = std::uint32_t(std::strtoul(argv[4], nullptr, 10));
  std::strncpy(h.user, argv[5], sizeof h.user - 1);
  std::string msg(4 + sizeof h + payload.size(), '\0');
  std::uint32_t n = std::uint32_t(sizeof h + payload.size());
  std::memcpy(msg.data(), &n, 4);
  std::memcpy(msg.data() + 4, &h, sizeof h);
  std::memcpy(msg.data() + 4 + sizeof h, payload.data(), payload.size());
  tvevsocket::Handle c = 0;
  if (tvevsocket::TavoEvtSockConnectPort(&c, "127.0.0.1", port) != 0) {
    std::printf("noconnect\n");
    return 1;
  }
  tvevsocket::TavoEvtSockSend(c, msg.data(), std::uint32_t(msg.size()));
  if (code == 102) {  // never answered: the client closes after a moment
    ::usleep(300000);
    tvevsocket::TavoEvtSockClose(c);
    std::printf("none\n");
    return 0;
  }
  std::string got;
  char buf[4096];
  while (got.size() < 96) {
    std::uint32_t r = 0;
    if (tvevsocket::TavoEvtSockRecv(c, buf, sizeof buf, &r) != 0 || r == 0) break;
    got.append(buf, r);
  }
  tvevsocket::TavoEvtSockClose(c);
  if (got.size() < 96) {
    std::printf("none\n");
    return 0;
  }
  evsrv::MsgHeader rep;
  std::memcpy(&rep, got.data() + 4, sizeof rep);
  std::printf("%u %08x %u\n", rep.code, rep.result, rep.file_id);
  return 0;
}
