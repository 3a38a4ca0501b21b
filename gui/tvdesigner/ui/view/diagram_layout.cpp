/*
 * Turns grid cells into zoomed pixel rectangles and points back into cells, and derives the sizes
 * from the settings.
 */
#include "gui/tvdesigner/ui/view/diagram_layout.h"

namespace designer {

QRect DiagramLayout::CellRect(Cell c) const {
  int x = left + c.column * (boxWidth + gapX);
  int y = top + c.row * (boxHeight + gapY);
  return QRect(x * zoom / 100, y * zoom / 100, boxWidth * zoom / 100, boxHeight * zoom / 100);
}

std::optional<Cell> DiagramLayout::CellAt(QPoint p) const {
  if (zoom <= 0) return std::nullopt;
  // Half a gap is added so that each gap is shared by its neighbours. With the defaults, the gap
  // between columns 0 and 1 covers x 95 to 109: 102 gives column 0, 103 gives column 1.
  int x = p.x() * 100 / zoom - left + gapX / 2;
  int y = p.y() * 100 / zoom - top + gapY / 2;
  // Tested before dividing, because integer division rounds towards zero and would put a slightly
  // negative point in cell 0.
  if (x < 0 || y < 0) return std::nullopt;
  Cell c{y / (boxHeight + gapY), x / (boxWidth + gapX)};
  if (c.row >= rows || c.column >= cols) return std::nullopt;
  return c;
}

QSize DiagramLayout::Extent() const {
  return QSize((left * 2 + cols * (boxWidth + gapX)) * zoom / 100, (top * 2 + rows * (boxHeight + gapY)) * zoom / 100);
}

DiagramLayout MakeLayout(const DesignerSettings& s, int charWidth, int charHeight, int iconSize) {
  DiagramLayout l;
  l.left = s.screenX;
  l.top = s.screenY;
  l.gapX = s.boxX;
  l.gapY = s.boxY;
  l.rows = s.limits.rows;
  l.cols = s.limits.cols;
  l.divZoom = s.divZoom;
  l.boxPen = s.boxDot;
  l.linkPen = s.lineDot;
  l.dotPen = s.dotDot;
  // Four pixels for every two of pen width, rounded up: a pen of 1 or 2 gives 4, 3 gives 8.
  const int d = ((s.boxDot + 1) / 2) * 4;
  const int textW = s.charX + 2 * ((s.charNum + 1) * charWidth + s.boxDot);
  const int textH = s.charY + 2 * s.boxDot + charHeight;
  if (!s.icon) {
    l.boxWidth = textW;
    l.boxHeight = textH;
  } else if (s.iconDspMode == 0) {
    l.boxWidth = iconSize + d + 3;
    l.boxHeight = iconSize + d;
  } else {
    l.boxWidth = textW;
    l.boxHeight = textH + iconSize;
  }
  l.zoom = s.layoutMap ? s.zoomSize : 100;
  return l;
}

}  // namespace designer
