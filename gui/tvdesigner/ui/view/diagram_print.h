// Printing the diagram. One pixel of the screen's layout prints as
// zoom / 100 of 1/60 inch. A page holds the whole cells that fit beside a
// header line "  [ﾌｧｲﾙ名 : path] (n/total)"; the pages run from the grid's
// first cell to the box furthest right and the box furthest down, row of
// pages after row of pages. When not even one cell fits, nothing but an
// empty page, without its header, is printed and the caller warns
// (message 86).
#pragma once

#include <QSizeF>
#include <QString>

#include "gui/tvdesigner/ui/view/diagram_layout.h"
#include "gui/tvdesigner/ui/view/diagram_painter.h"
#include "libs/common/jobnet/jobnet_model.h"

class QPagedPaintDevice;
class QPaintDevice;
class QPainter;

namespace designer {

struct PrintPages {
  bool tooSmall = false;  // one cell does not fit a page
  int cellsAcross = 0, cellsDown = 0;
  int pagesAcross = 1, pagesDown = 1;
  int count() const { return pagesAcross * pagesDown; }
};

// The pages of the net on a usable page of that size in layout pixels
// (zoom 100), the header line already taken off.
PrintPages LayOutPages(const jobnet::JobNetModel& model, const DiagramLayout& layout, QSizeF usable);

// Draws page number page (from 1) of the net on a painter open on a
// device of that size and resolution; the number of pages.
int DrawPrintPage(QPainter& p, const QPaintDevice& device, const jobnet::JobNetModel& model, DiagramLayout layout,
                  DrawOptions options, int zoom, const QString& path, int page, PrintPages* laidOut = nullptr);

// Draws every page (or the one empty page); the pages drawn, 0 when the
// device failed. path: the net's file, shown in each header.
int PrintNet(QPagedPaintDevice& device, const jobnet::JobNetModel& model, DiagramLayout layout, DrawOptions options,
             int zoom, const QString& path, PrintPages* laidOut = nullptr);

}  // namespace designer
