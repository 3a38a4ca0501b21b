// The monitor's string table: the texts of its numbered messages, each
// ending in "<L%03d>", under the caption "TAVO メッセージ". The result codes
// of the service and the messages they show are MessageOfResult's
// (monitor_session.h); texts the system's description leaves open are the
// monitor's own.
#pragma once

#include <functional>

#include "platform/gui/messages.h"

namespace monitor {

const platform::gui::StringTable& MonitorMessages();

// A numbered message as the monitor shows it: its icon and buttons follow
// the number (201-209 and 352 errors, 401 information, 402-404 a warning
// asked with OK and Cancel, every other one a warning with OK), and 201 and
// 202 end in their two detail codes ("\n    %04X-%04X") after the tag.
// extra (the monitor's own details of another message) goes before the tag.
// Where every numbered message's text is echoed before its box shows (the
// frame's message pane), set by its owner; cleared only by the same owner.
void SetMessageEcho(const void* owner, std::function<void(const QString&)> echo);
void ClearMessageEcho(const void* owner);
void EchoMessage(const platform::gui::NumberedMessage& m);

platform::gui::NumberedMessage MonitorMessage(int number, unsigned detail1 = 0, unsigned detail2 = 0,
                                              const QString& extra = QString());

}  // namespace monitor
