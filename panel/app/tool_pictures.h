// The pictures of the tool bar's 16 x 16 buttons, drawn once per command.
#pragma once

#include <QIcon>

namespace panel {

inline constexpr int kToolPictureSide = 16;

// The picture of a tool bar command (kNew ... kHelpContents); a null icon
// for a command without one.
QIcon ToolPicture(int command);

}  // namespace panel
