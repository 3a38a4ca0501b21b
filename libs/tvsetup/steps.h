// The setup library's inner steps: message texts, the service steps every
// service export is made of, and the pending-state waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace tvsetup {

using platform::DWORD;

// printf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes s into the caller's message buffer (TVIST_TEXT_SIZE bytes), cut at
// a character boundary. A null buffer is passed over.
void PutText(char* text, const std::string& s);
// "<fixed text>" with "<%s>" filled and the detail line after "\n".
std::string WithDetail(const char* format, const std::string& name, const std::string& detail);

// Seconds a pending state is waited for at most (TAVO_SERVICE_WAIT_SECONDS
// of the environment, 1 to 86400; 300 without it).
unsigned PendingWaitSeconds();
// Sleeps that many seconds (the waits of the service steps).
void SleepSeconds(unsigned seconds);

struct ServiceParams {
  std::string name;
  std::string display_name;
  std::string program;  // the program's path; hostd runs it as the service
  std::vector<std::string> dependencies;
  const char* account = nullptr;  // null: keep (reconfigure) / local system (create)
  DWORD start_type = 0;
};

// Each step writes its detail line into *detail and returns 0 or the error.
DWORD ServiceCreate(const ServiceParams& p, std::string* detail);
DWORD ServiceReconfigure(const ServiceParams& p, std::string* detail);
DWORD ServiceRemove(const std::string& name, std::string* detail);
DWORD ServiceStop(const std::string& name, std::string* detail);
DWORD ServiceStart(const std::string& name, std::string* detail);
DWORD ServiceProbe(const std::string& name, std::string* detail);
// The state of a service after its pending states (1 stopped, 4 running,
// 7 paused, ...), or the error with its detail line.
DWORD ServiceState(const std::string& name, DWORD* state, std::string* detail);

// The installation folder without trailing separators.
std::string TrimFolder(const char* folder);

}  // namespace tvsetup
