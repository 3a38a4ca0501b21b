// Names of the form `\\HOST\kind\name` shared by pipes and mailslots.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace platform {

// Splits `\\HOST\kind\name`, `kind` compared without ASCII case. HOST "." or
// one of this machine's names gives "", "*" stays "*". The name part is
// refused (123) when empty, "." or "..", when it holds '/' or NUL, when it
// holds '\' and `allow_backslash` is false, or when it is longer than
// `max_length` bytes.
DWORD SplitUncObjectPath(const std::string& path, const char* kind, bool allow_backslash, std::size_t max_length,
                         std::string* host, std::string* name);

// The socket file for `name` in `folder`: the name with ASCII letters in
// lower case (CP932 trail bytes kept), or a hashed form when the whole path
// would not fit a socket address.
std::string UncObjectSocketPath(const std::string& folder, const std::string& name);

}  // namespace platform
