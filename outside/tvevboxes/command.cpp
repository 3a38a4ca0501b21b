// tvevcmd: the command action box. Slot 0: the command line (split into
// words as the suite splits command lines; never run through a shell);
// slot 1: the working folder (optional). The command runs as the
// definition's owner; its exit code is the action's result. A stop ends
// the command and returns the stopped code.
#include "outside/tvevboxes/box_util.h"
#include "platform/error/error.h"
#include "platform/process/process.h"

extern "C" __attribute__((visibility("default"))) uint32_t ActionExec(ALLINFO* box) {
  platform::StartInfo si;
  si.command_line = tvevbox::Slot(box, 0);
  si.working_folder = tvevbox::Slot(box, 1);
  si.std_in = platform::StdHandle::Null();
  si.std_out = platform::StdHandle::Null();
  si.std_err = platform::StdHandle::Null();
  si.new_process_group = true;
  const char* owner = box->detail->owner_user;
  if (owner == nullptr || *owner == '\0') return 0x80000001u;
  si.user = owner;
  if (si.command_line.empty()) return 0x80000001u;
  platform::Process p;
  platform::DWORD rc = platform::StartProcess(si, &p);
  if (rc != 0) {
    tvevbox::Trace("CommandBox", "起動失敗 " + si.command_line + " (" + std::to_string(rc) + ")");
    return rc;
  }
  for (;;) {
    if (p.Wait(100) == platform::WAIT_OBJECT_0) break;
    if (EMStopSignalled(box)) {
      p.Terminate(1, true);
      p.Wait(5000);
      return EM_ACT_STOPPED;
    }
  }
  platform::DWORD code = 0;
  p.GetExitCode(&code);
  return code;
}
