// tvsaverstop: ends a running screen saver of the desktop session through
// the freedesktop ScreenSaver interface on the session bus; without a
// session bus (or a screen saver) nothing happens. Always ends with 0.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "commands/common/command.h"

extern char** environ;

int main() {
  tvcmd::InstallFaultHandler();
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return 0;
  const char* tool = "/usr/bin/dbus-send";
  if (::access(tool, X_OK) != 0) return 0;
  char* argv[] = {const_cast<char*>("dbus-send"),
                  const_cast<char*>("--session"),
                  const_cast<char*>("--dest=org.freedesktop.ScreenSaver"),
                  const_cast<char*>("--type=method_call"),
                  const_cast<char*>("/org/freedesktop/ScreenSaver"),
                  const_cast<char*>("org.freedesktop.ScreenSaver.SetActive"),
                  const_cast<char*>("boolean:false"),
                  nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, tool, &fa, nullptr, argv, environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  return 0;
}
