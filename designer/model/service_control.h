// The service-control job ("tvsvcctl2"): its parameters as the dialog's
// fields, built into the command's option text and read back from it, and
// the services of a machine for the dialog's service list (from the
// machine's service manager, hostd).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace designer {

struct ServiceControlForm {
  std::string machine;
  bool byServiceName = false;  // "/S": the service is named by its service name
  std::string service;
  int dependents = 0;  // 0 none, 1 "/DA" all, 2 "/D"
  int control = 0;     // start, stop, pause, continue, reboot, status, auto, manual, disable
  bool timeoutOn = false;
  std::string timeout = "10";
  bool failIfAlready = false;  // "/A"
  bool returnState = false;    // "/R"
};

// The parameter text; empty when it would pass 255 bytes.
std::string BuildServiceCommand(const ServiceControlForm& f);
// Reads a parameter text back; false when a word cannot be taken (the
// fields then keep what was read before it).
bool ParseServiceCommand(const std::string& para, ServiceControlForm* f);

// The parameter text split at blanks, a double-quoted part holding blanks
// kept as one word.
std::vector<std::string> SplitParameters(const std::string& text);

// The service names (or display names) of a machine's services, sorted;
// empty machine or this computer's name: this machine. 0 or the error of
// reaching its service manager.
std::uint32_t ListServices(const std::string& machine, bool byServiceName, std::vector<std::string>* out);

}  // namespace designer
