// A server-side box module for the server's tests, driven by its slots.
// Event box, slot 0 the mode:
//   "file"  wait until the file of slot 2 exists, remove it, report slot 1
//           results ("r0", "r1", ...; default 1)
//   "now"   report one result at once, every call
//   "code"  return the number of slot 1 at once (error ends)
//   "stuck" ignore the stop event for slot 1 seconds
//   "hang"  write the process id to the file of slot 2, then never return
//   "crash" end the process at once, in the middle of the call
//   other   wait for the stop event and return 1
// Action box: append "<definition>:<box>\n" to the file of slot 0 and
// return the number of slot 1.
// MoveConditionCheck: holds when the result text equals line slot 3.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "services/tvevserver/module_api.h"

namespace {
std::string Slot(const ALLINFO* b, int i) { return b->detail->param[i] ? b->detail->param[i] : ""; }
}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  std::string mode = Slot(box, 0);
  int results = Slot(box, 1).empty() ? 1 : std::atoi(Slot(box, 1).c_str());
  if (mode == "code") return uint32_t(std::strtoul(Slot(box, 1).c_str(), nullptr, 0));
  if (mode == "stuck") {
    ::sleep(unsigned(results));
    return 1;
  }
  if (mode == "hang") {
    std::string pid = std::to_string(::getpid());
    int fd = ::open(Slot(box, 2).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
    for (;;) ::pause();
  }
  if (mode == "crash") ::kill(::getpid(), SIGKILL);
  if (mode == "now") {
    EMAddResult(box, "r0");
    return 0;
  }
  if (mode == "file") {
    std::string path = Slot(box, 2);
    for (;;) {
      if (::unlink(path.c_str()) == 0) {
        for (int i = 0; i < results; ++i) EMAddResult(box, ("r" + std::to_string(i)).c_str());
        return 0;
      }
      if (EMWaitStop(box, 20)) return 1;
    }
  }
  EMWaitStop(box, -1);
  return 1;
}

extern "C" __attribute__((visibility("default"))) uint32_t ActionExec(ALLINFO* box) {
  std::string line = std::to_string(box->definition_id) + ":" + std::to_string(box->item_id) + "\n";
  int fd = ::open(Slot(box, 0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return uint32_t(std::strtoul(Slot(box, 1).c_str(), nullptr, 0));
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                              uint32_t index) {
  const char* r = index < EM_RESULT_SLOTS ? box->detail->result[index] : nullptr;
  const char* v = line->detail->param[3];
  return r && v && std::strcmp(r, v) == 0 ? 0 : 1;
}
