/*
 * Gives the box modules a field list codec built on tvevform and a way to run a command as the
 * definition's owner. RunCommand reports through RunOutcome: a start error, a stop, or the exit
 * code.
 */
#include "outside/tvevboxes/box_util.h"

#include "boxes/tvevform/tvevform.h"
#include "platform/error/error.h"
#include "platform/process/process.h"

namespace tvevbox {

// The last character is dropped because each formatted element is expected to end with a
// separator.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) tvevform::FormatElem(out, f);
  if (!out.empty()) out.pop_back();
  return out;
}

// Returns exactly count entries whatever the text holds; anything after them is ignored.
std::vector<std::string> SplitFields(const std::string& text, std::size_t count) {
  std::vector<std::string> out;
  std::string rest = text, element;
  for (std::size_t i = 0; i < count; ++i) {
    tvevform::CutElement(element, rest);
    out.push_back(tvevform::UnquoteElement(element));
  }
  return out;
}

// Priority indexes kClasses from 0 (realtime) to 3 (idle); other values run as normal. Without
// wait, it returns once the process has started and sets no exit code.
RunOutcome RunCommand(const ALLINFO* box, const std::string& command, const std::string& parameters,
                      const std::string& folder, int priority, bool wait) {
  RunOutcome out;
  const char* owner = box->detail->owner_user;
  if (owner == nullptr || *owner == '\0' || command.empty()) {
    out.error = 0x80000001u;
    return out;
  }
  static constexpr platform::DWORD kClasses[] = {platform::REALTIME_PRIORITY_CLASS, platform::HIGH_PRIORITY_CLASS,
                                                 platform::NORMAL_PRIORITY_CLASS, platform::IDLE_PRIORITY_CLASS};
  platform::StartInfo si;
  si.application = command;
  si.argv = platform::SplitCommandLine(parameters);
  // The program name must come first, as argv[0], ahead of the split parameters.
  si.argv.insert(si.argv.begin(), command);
  si.working_folder = folder;
  si.std_in = platform::StdHandle::Null();
  si.std_out = platform::StdHandle::Null();
  si.std_err = platform::StdHandle::Null();
  si.new_session = true;
  si.priority_class = priority >= 0 && priority < 4 ? kClasses[priority] : platform::NORMAL_PRIORITY_CLASS;
  si.user = owner;
  platform::Process p;
  const platform::DWORD rc = platform::StartProcess(si, &p);
  if (rc != 0) {
    Trace("Command", "起動失敗 " + command + " (" + std::to_string(rc) + ")");
    out.error = rc;
    return out;
  }
  if (!wait) return out;
  // Waits in 100 ms slices so that a stop is noticed soon; the process is then terminated and
  // given up to 5 s to end.
  for (;;) {
    if (p.Wait(100) == platform::WAIT_OBJECT_0) break;
    if (EMStopSignalled(box)) {
      p.Terminate(1, true);
      p.Wait(5000);
      out.stopped = true;
      return out;
    }
  }
  platform::DWORD code = 0;
  p.GetExitCode(&code);
  out.exit_code = code;
  return out;
}

}  // namespace tvevbox
