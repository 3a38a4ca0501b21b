// The pictures of the console's tool bar, 16 x 16, drawn once per command.
#pragma once

#include <QIcon>

namespace evconsole {

inline constexpr int kToolPictureSide = 16;

// The picture of a tool bar command; a null icon for any other command.
QIcon ToolPicture(int command);

}  // namespace evconsole
