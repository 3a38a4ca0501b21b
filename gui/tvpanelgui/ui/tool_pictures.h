// The pictures of the tool bar's 16 x 16 buttons, drawn once per command.
#pragma once

#include <QIcon>

#include "platform/gui/tool_pictures.h"

namespace panel {

using platform::gui::kToolPictureSide;

// The picture of a tool bar command (kNew ... kHelpContents); a null icon
// for a command without one.
QIcon ToolPicture(int command);

}  // namespace panel
