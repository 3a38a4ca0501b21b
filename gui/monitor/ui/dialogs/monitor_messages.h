// The monitor's string table: the texts of its numbered messages, each
// ending in "<L%03d>", under the caption "TAVO メッセージ". The result codes
// of the service and the messages they show are MessageOfResult's
// (monitor_session.h); texts the system's description leaves open are the
// monitor's own.
#pragma once

#include "platform/gui/messages.h"

namespace monitor {

const platform::gui::StringTable& MonitorMessages();

}  // namespace monitor
