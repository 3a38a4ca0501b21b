// The monitor's last word: however the program ends, TVMONITOR.LOG says
// why and standard error says it to whoever started it. Signals that end
// the program write a record from the handler (prepared beforehand, so the
// handler only fills in the time and writes), an exception nobody caught and
// a fatal Qt error write theirs before the program ends, and a lost pipe
// (SIGPIPE) no longer ends it: the write that met it fails and the session
// reports the failure as any other.
#pragma once

#include <ctime>
#include <string>

namespace monitor {

// Installs the handlers; trace_path is the monitor's TVMONITOR.LOG.
// show: how the operator is told (a message box where there is a display),
// called outside any signal handler; may be null.
void InstallLastWords(const std::string& trace_path, void (*show)(const std::string& why) = nullptr);

// Writes why the program ends to the trace and to standard error, and tells
// the operator through the shower; once (a second call, a signal raised
// while ending, adds nothing). Not for a signal handler.
void SayLastWord(const std::string& why);

// A normal end (the last window closed): a record in the trace only.
void NoteNormalEnd(int exit_code);

// The record a signal writes, with the time left as in `at` (tests).
std::string SignalRecordText(int signo, const std::tm& at);

}  // namespace monitor
