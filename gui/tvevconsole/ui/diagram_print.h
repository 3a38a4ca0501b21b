// Prints the shown definition's diagram on a paged device (a printer, a PDF
// file, the preview): each page carries the header "[name page/count]"
// and the cells that fit on it, at the printer's scale over the screen.
#pragma once

class QPagedPaintDevice;
class QPainter;
class QString;

namespace evconsole {

class CDefLink;
class DiagramScene;
struct PrintPages;

// One printed page (1 for the first) of the pages laid out: the header
// "  [name page/count]" at the page's origin, then the diagram's cells that
// fall on the page, scaled; device_dpi_y sizes the header's 10 points.
void PaintPrintedPage(QPainter& painter, DiagramScene& scene, const PrintPages& pages, int page, const QString& name,
                      int device_dpi_y);

// The pages printed; 0 when the device could not be painted on.
int PrintDiagram(QPagedPaintDevice& device, DiagramScene& scene, const CDefLink& def, int screen_dpi_x,
                 int screen_dpi_y);

}  // namespace evconsole
