// Notices to the people at a machine's terminals, written straight to the
// terminal devices of their sessions (no shell or command is involved);
// the suite's way of showing a user a message. Another machine's sessions
// are reached through its hostd (SendMachineNotice).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

// The terminal devices ("/dev/pts/3", ...) of the user's sessions, or of
// every session when user is empty.
std::vector<std::string> UserTerminals(std::string_view user);

// The CP932 text as a terminal is given it: UTF-8 between two line ends,
// each line ending CR LF, under the terminal rule of every text a user
// supplied (platform::TerminalSafeUtf8): every control character but the
// line feed and the tab shown as ^X (^? for DEL), the C1 controls and
// bytes that are no character dropped. No text can make a terminal do
// anything but show it.
std::string TerminalText(std::string_view cp932_text);

// Writes the text (TerminalText) to each terminal whose user takes
// messages (its group-write bit set); the number of terminals it reached.
int WriteToTerminals(const std::vector<std::string>& terminals, std::string_view cp932_text);

// Shows the CP932 text to every session of `machine` ("" or an own name:
// this machine) through its hostd: 0, the connection's error, or hostd's
// answer (ERROR_PRIVILEGE_NOT_HELD for a caller that is not an
// administrator there). *reached: the terminals it reached.
[[nodiscard]] DWORD SendMachineNotice(const std::string& machine, std::string_view cp932_text, int* reached,
                                      DWORD timeout_ms = 5000);

}  // namespace platform
