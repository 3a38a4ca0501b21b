// The service side: what a service program calls when hostd has started
// it, and the console control events of the same program run in the
// foreground.
//
// A service program's main calls StartServiceCtrlDispatcher with its
// table. The dispatcher connects to the manager that started the process
// (the socket and one-time token hostd put in its environment), runs the
// service main on a thread of its own with the start parameters (the
// service name first), and runs the control handler on the calling thread
// (the dispatcher thread) for every control the manager sends, one after
// the other. It returns once the service has reported SERVICE_STOPPED and
// its service main has returned (or when the manager goes away).
//
// Started any other way (from a console), StartServiceCtrlDispatcher fails
// at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
#pragma once

#include "platform/base/types.h"
#include "platform/service/service.h"

namespace platform {

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
// Returns NO_ERROR for a control it handled; what it returns for another
// control reaches the caller of ControlService.
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, void* event_data, void* context);

struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName = nullptr;
  LPSERVICE_MAIN_FUNCTION lpServiceProc = nullptr;
};

// The table ends with an entry whose name is null. An own-process service
// has one entry; its name need not match the service's registered name.
DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

// A service's status handle; not closed by the service.
using SERVICE_STATUS_HANDLE = std::uintptr_t;

// Registers the control handler of the service named (called from its
// service main). 0 on failure with the thread's last error set:
// ERROR_SERVICE_NOT_IN_EXE when no dispatcher runs in this process,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the manager is gone.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* service_name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* service_name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);

// Reports the status (the type must be an own-process service, the state 1
// to 7). ERROR_INVALID_HANDLE, ERROR_INVALID_DATA, or the manager's refusal;
// the manager answers before the call returns, so a caller reading the
// status afterwards sees this report.
DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// ---- console control events -------------------------------------------

// Console events and the signals that raise them:
//   CTRL_C_EVENT        SIGINT
//   CTRL_BREAK_EVENT    SIGQUIT
//   CTRL_LOGOFF_EVENT   SIGHUP (the terminal or session went away)
//   CTRL_SHUTDOWN_EVENT SIGTERM (the system or hostd is stopping)
// CTRL_CLOSE_EVENT has no signal of its own here.
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);

// Adds (add true) or removes a handler. Handlers run on a thread of their
// own, the last added first, until one returns TRUE; when none does, the
// process ends as the event's signal ends it by default (CTRL_CLOSE_EVENT
// as SIGHUP).
// A null handler with add true makes this process ignore CTRL_C_EVENT
// (false restores it). The signals are taken from the first call on.
DWORD SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Raises a console event in this process as its signal would (for tests and
// for programs that forward events).
DWORD GenerateConsoleCtrlEvent(DWORD ctrl_type);

// Blocks the console signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM) in the
// calling thread and starts, once per process, a thread that takes them with
// sigwaitinfo. A program that takes console events calls it first in main,
// before any thread starts: every later thread inherits the mask, so the
// signals reach only the waiting thread and never a thread asleep in a wait
// of its own (where a sanitizer runtime would defer the handler until it
// wakes). Until a taker is set a signal ends the process as by default.
// Child processes start with an empty mask (platform/process resets it).
// False when no thread could be started (the signals are then unblocked).
bool TakeConsoleSignals();

// Sets the function the waiting thread passes each console signal to,
// outside signal context (starting the thread as TakeConsoleSignals does).
// False when no thread could be started.
bool SetConsoleSignalTaker(void (*on_signal)(int sig));

}  // namespace platform
