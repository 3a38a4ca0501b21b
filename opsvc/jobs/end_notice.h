// Delivery of an end-of-job message to terminals: every terminal session
// of a user on this machine, or every session of this machine. Written
// straight to the terminal devices; no shell or command is involved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace opsvc {

// The terminal devices ("/dev/pts/3", ...) of the user's sessions, or of
// every session when user is empty.
std::vector<std::string> UserTerminals(std::string_view user);

// Writes the CP932 text (as UTF-8, lines ending CR LF) to each terminal;
// the number of terminals it reached.
int WriteToTerminals(const std::vector<std::string>& terminals, std::string_view cp932_text);

}  // namespace opsvc
