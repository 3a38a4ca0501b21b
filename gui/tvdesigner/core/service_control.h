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

// The parameter text: "/M:machine", "/S", the dependents' and the
// control's option, "/R", "/A", "/T:seconds", then the service; a machine
// or service holding a blank is quoted. False when it passes 255 bytes
// (*out holds it all the same).
bool BuildServiceCommand(const ServiceControlForm& f, std::string* out);
// Reads a parameter text back into a form that holds the dialog's opening
// state. Each option counts once: a second machine, time-out, dependents
// or control option is dropped, and so is every word after the service.
void ParseServiceCommand(const std::string& para, ServiceControlForm* f);
// OK's checks of the options: 0, 103 (no service) or 104 (a response
// time-out outside 10 to 999 seconds).
int CheckServiceForm(const ServiceControlForm& f);

// The parameter text split at blanks, a double-quoted part holding blanks
// kept as one word.
std::vector<std::string> SplitParameters(const std::string& text);

// The service names (or display names) of a machine's services, sorted;
// empty machine or this computer's name: this machine. 0 or the error of
// reaching its service manager.
std::uint32_t ListServices(const std::string& machine, bool byServiceName, std::vector<std::string>* out);

}  // namespace designer
