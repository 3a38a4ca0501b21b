// The 16 x 16 pictures of the GUIs' tool bar buttons: what several tool
// bars show alike (a sheet, save, cut, copy, paste, undo) drawn once here,
// and a cache that draws each program's pictures once per command.
#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace platform::gui {

inline constexpr int kToolPictureSide = 16;

// The pictures' palette.
inline const QColor kToolInk(40, 40, 40);
inline const QColor kToolPaper(250, 250, 250);
inline const QColor kToolBlue(40, 90, 170);
inline const QColor kToolGreen(30, 150, 50);
inline const QColor kToolRed(200, 30, 30);
inline const QColor kToolYellow(230, 190, 60);

// A sheet with its top right corner folded, in r.
void DrawToolPage(QPainter& p, const QRectF& r);

// The pictures the tool bars share.
enum class StandardToolPicture { kSave, kCut, kCopy, kPaste, kUndo };
void DrawStandardToolPicture(QPainter& p, StandardToolPicture picture);

// The picture of `command`, drawn by `draw` onto a transparent 16 x 16
// pixmap the first time it is asked for and kept; `draw` returns false for
// a command without a picture, which gets a null icon. One cache per draw
// function.
using ToolPictureDraw = bool (*)(QPainter& p, int command);
QIcon CachedToolPicture(ToolPictureDraw draw, int command);

}  // namespace platform::gui
