// Printing the diagram: the grid at the print zoom, cut into pages of the
// device, one page after the other. The printer is the one set up, or a
// PDF file when the machine has none.
#pragma once

#include <QString>

#include "common/jobnet/jobnet_model.h"
#include "designer/view/diagram_layout.h"
#include "designer/view/diagram_painter.h"

class QPagedPaintDevice;

namespace designer {

// The part of the grid that holds boxes, at zoom 100.
QRect UsedArea(const jobnet::JobNetModel& model, const DiagramLayout& layout);
// Pages the used area takes at the zoom on a page of the size.
int PageCount(const QRect& used, int zoom, const QSize& page);
// Draws every page; the number of pages drawn (0 when the device failed).
int PrintNet(QPagedPaintDevice& device, const jobnet::JobNetModel& model, DiagramLayout layout, DrawOptions options,
             int zoom, const QString& title);

}  // namespace designer
