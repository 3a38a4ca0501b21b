// The service log "<program folder>/LOG/TVOPSVC.LOG": one line per step of
// the service's start and stop, each "YYYY/MM/DD hh:mm:ss.mmm text". The
// file is opened, appended to and closed for every line, so lines of
// different threads never mix; a line that cannot be written is lost.
// The text passes the terminal rule (platform::TerminalSafe): a control
// character in it is written as ^X, so that each call is one line.
#pragma once

#include <string>

namespace opsvc {

// The folder the service's files derive from: the program's own folder,
// unless SetProgramDir chose another (tests).
std::string ProgramDir();
void SetProgramDir(std::string dir);

// ProgramDir()/LOG/TVOPSVC.LOG
std::string ServiceLogPath();

void ServiceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace opsvc
