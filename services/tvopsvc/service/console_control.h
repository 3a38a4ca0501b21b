// Console control events of the service's process, taken from signals:
// SIGINT and SIGQUIT (a console's Ctrl+C and Ctrl+Break), SIGTERM (the
// system or the instance script stopping the program) and SIGHUP (the
// session went away: the logoff event). A handler installed here runs on a
// watcher thread, never in signal context, and the process is never ended
// by the event itself.
//
// And the crash filter: a fatal signal writes "* EXCEPTION 0x%08X OCCURED
// AT 0x%08x" to the service log and the process then ends as the system
// decides.
#pragma once

#include <functional>

#include "platform/base/types.h"

namespace opsvc {

inline constexpr platform::DWORD kCtrlC = 0;
inline constexpr platform::DWORD kCtrlBreak = 1;
inline constexpr platform::DWORD kCtrlLogoff = 5;
inline constexpr platform::DWORD kCtrlShutdown = 6;

// Installs the handler (replacing an earlier one); true on success.
bool InstallConsoleCtrlHandler(std::function<void(platform::DWORD event)> handler);
// Blocks the console's signals and starts the thread that waits for them
// (platform::TakeConsoleSignals); main calls it before any thread starts,
// so that only that thread takes them. Until a handler is installed a
// signal ends the process as by default.
bool TakeConsoleSignals();
// Raises an event as its signal would (tests).
void RaiseConsoleCtrlEvent(platform::DWORD event);

void InstallCrashFilter();

}  // namespace opsvc
