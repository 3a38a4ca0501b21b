// Event-log report types of the service's reports.
#pragma once

#include "platform/base/types.h"

namespace opsvc {

inline constexpr platform::WORD kEventError = 1;
inline constexpr platform::WORD kEventWarning = 2;
inline constexpr platform::WORD kEventInformation = 4;

}  // namespace opsvc
