// The diagram's geometry, without widgets: where the box of a cell stands,
// which cell a point falls in, how large the whole grid is, at a zoom.
// Cell (row r, column c) has its box's top-left corner at
// x = left + c * (W + gapX), y = top + r * (H + gapY), all times zoom / 100.
#pragma once

#include <optional>

#include <QPoint>
#include <QRect>
#include <QSize>

#include "gui/tvdesigner/core/designer_settings.h"
#include "gui/tvdesigner/core/jobnet_document.h"

namespace designer {

struct DiagramLayout {
  int left = 15, top = 15;
  int boxWidth = 80, boxHeight = 24;
  int gapX = 15, gapY = 15;
  int rows = 20, cols = 32;
  int zoom = 100;    // percent
  int divZoom = 20;  // how far a branch's diamond reaches into the gaps, percent; negative: an octagon
  int boxPen = 1, linkPen = 1, dotPen = 4;

  QRect CellRect(Cell c) const;
  // The cell whose box or surrounding gap holds the point; none outside
  // the grid.
  std::optional<Cell> CellAt(QPoint p) const;
  QSize Extent() const;
};

// The cell sizes the settings and the caption font give (average character
// width and height), for boxes of text, icon only or icon and text.
DiagramLayout MakeLayout(const DesignerSettings& s, int charWidth, int charHeight, int iconSize = 32);

}  // namespace designer
