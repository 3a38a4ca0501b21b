// Delivery of an end-of-job message to terminals: the platform's notices
// (platform/notice), under the names the job manager uses.
#pragma once

#include "platform/notice/notice.h"

namespace opsvc {

using platform::UserTerminals;
using platform::WriteToTerminals;

}  // namespace opsvc
