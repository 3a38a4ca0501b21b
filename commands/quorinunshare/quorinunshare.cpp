// quorinunshare SHARE: removes the network share SHARE of this machine
// (the cluster product's command, started by the cluster library when a
// virtual server's output folder is unshared). Exit code 0, or the error.
#include <cstdio>

#include "platform/netapi/netapi.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorinunshare SHARE\n");
    return 87;
  }
  platform::DWORD rc = platform::NetShareDel("", argv[1]);
  if (rc != 0 && rc != 2310) {  // NERR_NetNameNotFound: already gone
    std::fprintf(stderr, "quorinunshare: %s: error %u\n", argv[1], rc);
    return static_cast<int>(rc);
  }
  return 0;
}
