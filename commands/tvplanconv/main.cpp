// tvplanconv: see commands/tvplanconv/planconv.h.
#include "commands/common/command.h"
#include "commands/tvplanconv/planconv.h"

int main(int argc, char** argv) {
  // Comes first, so that the handler is in place for all of Run.
  tvcmd::InstallFaultHandler();
  return tvplanconv::Run(tvcmd::JoinCommandLine(argc, argv));
}
