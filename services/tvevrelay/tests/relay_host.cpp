// Runs the event relay of one machine for the multi-machine tests:
//   tvevrelay_host <role 0|1> <settings folder>
// Writes "ready" on descriptor 3 once the relay accepts connections, and
// stops the relay on SIGTERM.
//   tvevrelay_host silent <folder>
// plays a relay that takes the credential and the record of every
// connection on the relay's usual port, writes the file <folder>/received,
// and never answers.
//   tvevrelay_host receive <id> <message> <seconds>
// waits for one event of <id> through the suite's library and ends with 0
// when its text starts with <message>, 12 on time-out, 10 when the receive
// fails and 11 for another text: the tests' waiters run as programs of
// their own, since the receive starts threads. All run inside a test
// machine's own network namespace, so the usual port there is no port of
// the host's.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fstream>
#include <list>

#include "libs/TAVO/tavo.h"
#include "platform/auth/auth.h"
#include "platform/socket/socket.h"
#include "services/tvevrelay/exports.h"

namespace {

int Silent(const std::string& folder) {
  platform::TcpListener listener;
  if (listener.Listen(platform::kEvRelayFallbackPort) != 0) return 4;
  if (::write(3, "ready\n", 6) != 6) return 3;
  ::close(3);
  std::list<platform::Socket> held;
  for (;;) {
    platform::Socket s;
    if (listener.Accept(&s, 1000, nullptr, nullptr) != 0) continue;
    platform::AuthPeer peer;
    if (!platform::AuthAccept(s, platform::kEvRelayService, 10000, &peer).ok()) continue;
    char record[1224];
    std::size_t n = 0;
    if (platform::RecvSome(s.fd(), record, sizeof record, 10000, &n) == 0 && n > 0) {
      std::ofstream(folder + "/received") << n << "\n";
    }
    held.push_back(std::move(s));
  }
}

int Receive(const char* id, const char* message, int timeout_s) {
  char text[65] = {}, got[5] = {};
  const TAVO_DWORD r = TavoReceiveEvent(id, nullptr, nullptr, nullptr, text, got, timeout_s);
  if (r == 0x6000000C) return 12;
  if (r != 0) return 10;
  return std::strncmp(text, message, std::strlen(message)) == 0 ? 0 : 11;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string(argv[1]) == "silent") return Silent(argv[2]);
  if (std::string(argv[1]) == "receive") return argc < 5 ? 2 : Receive(argv[2], argv[3], std::atoi(argv[4]));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  evrelay::SetHostFolder(argv[2]);
  TavoStartEventManage(std::atoi(argv[1]), 0, 0);
  const platform::WORD port =
      argc > 3 ? static_cast<platform::WORD>(std::atoi(argv[3])) : platform::kEvRelayFallbackPort;
  for (int i = 0; i < 500; ++i) {
    platform::Socket s;
    platform::ConnectOptions o;
    o.retry = platform::RetrySettings{0, 0, 0, 0};
    o.timeout_ms = 200;
    if (platform::ConnectTcp(std::string("127.0.0.1"), port, o, &s) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::write(3, "ready\n", 6) != 6) return 3;
  ::close(3);
  int sig = 0;
  sigwait(&set, &sig);
  TavoStopEventManage();
  return 0;
}
