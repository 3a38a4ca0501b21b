// tvplancsv: see commands/tvplancsv/plancsv.h.
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/tvplancsv/plancsv.h"

// Installs the fault handler before any other work, then runs the command without argv[0] and
// converts its code to the exit status.
int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tvcmd::ProcessExitStatus(tvplancsv::Run(args));
}
