// A peer program that multi-machine tests start on one of their machines.
//   tvnetns_peer --ready-fd FD pipe-echo NAME
// serves the message pipe \\.\pipe\NAME: each message is answered with
// "<client user>|<client machine>|<message>", one client after the other,
// until the program is killed; the message "mailslot?" is answered with
// "mailslot:" and the next message of the mailslot \\.\mailslot\NAME (or
// "mailslot:timeout" after 30 s). "ready" goes to FD once both exist.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/mailslot/mailslot.h"
#include "platform/pipe/pipe.h"

using namespace platform;

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "--ready-fd") != 0 || std::strcmp(argv[3], "pipe-echo") != 0) {
    std::fprintf(stderr, "usage: tvnetns_peer --ready-fd FD pipe-echo NAME\n");
    return 2;
  }
  int ready = std::atoi(argv[2]);
  std::string name = std::string("\\\\.\\pipe\\") + argv[4];
  auto create = [&](NamedPipe* pipe) {
    DWORD rc = CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                               PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, pipe);
    if (rc != 0) {
      std::fprintf(stderr, "tvnetns_peer: CreateNamedPipe %s: %u\n", name.c_str(), rc);
      std::exit(1);
    }
  };
  // The next instance exists before a client is served, so a client that
  // comes meanwhile finds a free one.
  NamedPipe next;
  create(&next);
  Mailslot slot;
  if (CreateMailslot(std::string("\\\\.\\mailslot\\") + argv[4], 0, 30000, &slot) != 0) {
    std::fprintf(stderr, "tvnetns_peer: CreateMailslot failed\n");
    return 1;
  }
  [[maybe_unused]] ssize_t n = ::write(ready, "ready\n", 6);
  ::close(ready);
  std::string buf(200000, '\0');
  for (;;) {
    NamedPipe pipe = std::move(next);
    DWORD rc = pipe.Connect();
    create(&next);
    if (rc != 0 && rc != 535) continue;
    PipeClientInfo client;
    (void)pipe.GetClient(&client);
    for (;;) {
      DWORD got = 0;
      if (pipe.Read(buf.data(), static_cast<DWORD>(buf.size()), &got) != 0) break;
      std::string answer = client.user + "|" + client.host + "|" + buf.substr(0, got);
      if (buf.substr(0, got) == "mailslot?") {
        std::string m(65536, '\0');
        DWORD len = 0;
        answer = slot.Read(m.data(), static_cast<DWORD>(m.size()), &len) == 0 ? "mailslot:" + m.substr(0, len)
                                                                              : "mailslot:timeout";
      }
      DWORD written = 0;
      if (pipe.Write(answer.data(), static_cast<DWORD>(answer.size()), &written) != 0) break;
    }
  }
}
