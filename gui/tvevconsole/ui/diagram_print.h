// Prints the shown definition's diagram on a paged device (a printer, a PDF
// file, the preview): each page carries the header "[name page/count]"
// and the cells that fit on it, at the printer's scale over the screen.
#pragma once

class QPagedPaintDevice;

namespace evconsole {

class CEveDrivData;
class DiagramScene;

// The pages printed; 0 when the device could not be painted on.
int PrintDiagram(QPagedPaintDevice& device, DiagramScene& scene, const CEveDrivData& def, int screen_dpi_x,
                 int screen_dpi_y);

}  // namespace evconsole
