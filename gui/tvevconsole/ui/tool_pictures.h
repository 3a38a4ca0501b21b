// The pictures of the console's tool bar, 16 x 16, drawn once per command.
#pragma once

#include <QIcon>

#include "platform/gui/tool_pictures.h"

namespace evconsole {

using platform::gui::kToolPictureSide;

// The picture of a tool bar command; a null icon for any other command.
QIcon ToolPicture(int command);

}  // namespace evconsole
