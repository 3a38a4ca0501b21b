// tvevcmd: the command-execution action box (elements: command,
// parameters, working folder, priority, wait flag). The command runs as
// the definition's owner; with the wait flag its exit code is the
// action's result, without it 0 once it has started. A stop ends the
// command and returns the stopped code.
#include "services/evboxes/box_util.h"

extern "C" __attribute__((visibility("default"))) uint32_t ActionExec(ALLINFO* box) {
  const auto p = tvevbox::BoxProps<evbox::CommandProps>(box);
  const tvevbox::RunOutcome r =
      tvevbox::RunCommand(box, p.command, p.parameters, p.work_folder, p.priority, p.wait != 0);
  if (r.error != 0) return r.error;
  if (r.stopped) return EM_ACT_STOPPED;
  return r.exit_code;
}
