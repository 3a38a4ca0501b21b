/*
 * Converts field lists to and from a single text, and runs a box's command under the definition's
 * owner. RunCommand turns the box's priority index into a class and hands it to MayTakePriority,
 * which reads this process's niceness and limit and leaves the choice to AllowedPriorityClass. The
 * process is then started, and if asked for, polled until it ends or the box is stopped.
 */
#include "services/evboxes/box_util.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libs/tvevform/tvevform.h"
#include "platform/error/error.h"
#include "platform/process/process.h"

namespace tvevbox {

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) tvevform::FormatElem(out, f);
  // An empty list gives an empty text, on which pop_back would be undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The result has exactly count entries whatever the text holds, so callers may index up to count -
// 1.
std::vector<std::string> SplitFields(const std::string& text, std::size_t count) {
  std::vector<std::string> out;
  std::string rest = text, element;
  for (std::size_t i = 0; i < count; ++i) {
    tvevform::CutElement(element, rest);
    out.push_back(tvevform::UnquoteElement(element));
  }
  return out;
}

namespace {

const char* PriorityName(platform::DWORD priority_class) {
  switch (priority_class) {
    case platform::REALTIME_PRIORITY_CLASS: return "リアルタイム";
    case platform::HIGH_PRIORITY_CLASS: return "高";
    case platform::NORMAL_PRIORITY_CLASS: return "通常";
    case platform::IDLE_PRIORITY_CLASS: return "低";
    default: return "現在の優先度";
  }
}

}  // namespace

platform::DWORD AllowedPriorityClass(platform::DWORD wanted, int current_nice, int lowest_nice) {
  // Raising the niceness is always allowed, lowering it only down to the
  // lowest the account may take: realtime falls back to high, high to
  // normal, normal to the niceness as it is (0: the caller's priority),
  // and so does any class below the priority the caller already has.
  static constexpr platform::DWORD kDownward[] = {platform::REALTIME_PRIORITY_CLASS, platform::HIGH_PRIORITY_CLASS,
                                                  platform::NORMAL_PRIORITY_CLASS};
  // A niceness already held may be kept even if the limit would not grant it: current -5 with
  // lowest 20 gives a floor of -5.
  const int floor = std::min(current_nice, lowest_nice);
  const auto nice = platform::ProcessNiceValue(wanted);
  if (!nice || *nice >= floor) return wanted;
  bool below = false;
  // The search begins at the wanted class, already found too low, and takes the first one at or
  // above the floor. A class nicer than the current value gives 0, as it would slow the program
  // down. Idle is not in the list, so it ends at 0 too.
  for (platform::DWORD c : kDownward) {
    below = below || c == wanted;
    const int n = *platform::ProcessNiceValue(c);
    if (below && n >= floor) return n <= current_nice ? c : 0;
  }
  return 0;
}

platform::DWORD MayTakePriority(platform::DWORD wanted) {
  if (::geteuid() == 0) return wanted;
  // -1 is also a valid niceness, so only errno, cleared beforehand, tells a failure.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return wanted;
  rlimit limit{};
  int lowest = 20;  // without a limit: none below the current one
  // The limit counts upwards from niceness 20: 25 allows down to -5, 0 allows nothing below 20.
  // From 40 on the result is held at -20.
  if (::getrlimit(RLIMIT_NICE, &limit) == 0)
    lowest = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40 ? -20 : 20 - int(limit.rlim_cur);
  const platform::DWORD taken = AllowedPriorityClass(wanted, current, lowest);
  if (taken != wanted)
    Trace("Command", std::string("優先度(") + PriorityName(wanted) + ")に上げられないため" + PriorityName(taken) +
                         "で起動します(nice " + std::to_string(current) + ")");
  return taken;
}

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
  // The command goes in unsplit as the first argument, so a path with spaces stays whole.
  si.argv.insert(si.argv.begin(), command);
  si.working_folder = folder;
  si.std_in = platform::StdHandle::Null();
  si.std_out = platform::StdHandle::Null();
  si.std_err = platform::StdHandle::Null();
  si.new_session = true;
  si.priority_class =
      MayTakePriority(priority >= 0 && priority < 4 ? kClasses[priority] : platform::NORMAL_PRIORITY_CLASS);
  si.user = owner;
  platform::Process p;
  const platform::DWORD rc = platform::StartProcess(si, &p);
  if (rc != 0) {
    Trace("Command", "起動失敗 " + command + " (" + std::to_string(rc) + ")");
    out.error = rc;
    return out;
  }
  if (!wait) return out;
  for (;;) {
    // The process is looked at before the stop, so a command that has just ended reports its exit
    // code and not a stop.
    if (p.Wait(100) == platform::WAIT_OBJECT_0) break;
    if (EMStopSignalled(box)) {
      p.Terminate(1, true);
      (void)p.Wait(5000);
      out.stopped = true;
      return out;
    }
  }
  platform::DWORD code = 0;
  (void)p.GetExitCode(&code);
  out.exit_code = code;
  return out;
}

}  // namespace tvevbox
