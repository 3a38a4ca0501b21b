// tveventswitch: see commands/plancmd/plan_commands.h.
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "commands/plancmd/plan_commands.h"

// Passes the arguments, without the program name, to tvcmd::RunEventSwitch and exits with its
// result through tvcmd::ProcessExitStatus.
int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tvcmd::ProcessExitStatus(tvcmd::RunEventSwitch(args, tvcmd::DefaultPlanCommandSystem()));
}
