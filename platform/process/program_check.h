// The check a privileged or trusting caller makes before it starts one of
// the installation's own programs: an absolute path to a regular
// executable file that nobody but its owner (root or the caller) may
// change, in a folder nobody else may change. A bare name is never looked
// up on the search path.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace platform {

// 0, ERROR_FILE_NOT_FOUND for a name without a folder or a missing file,
// ERROR_ACCESS_DENIED for a file or folder that others may change or a
// file that is not executable.
DWORD CheckInstalledProgram(const std::string& program);

}  // namespace platform
