#include "gui/tvevconsole/ui/diagram_print.h"

#include <algorithm>

#include <QGuiApplication>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPalette>

#include "gui/tvevconsole/core/def_link.h"
#include "gui/tvevconsole/core/print_layout.h"
#include "gui/tvevconsole/ui/box_item.h"
#include "gui/tvevconsole/ui/diagram_scene.h"
#include "platform/gui/gui.h"

namespace evconsole {

void PaintPrintedPage(QPainter& painter, DiagramScene& scene, const PrintPages& pages, int page, const QString& name,
                      int device_dpi_y) {
  const int w = pages.page_width(), h = pages.page_height();
  const Point o = pages.origins[std::size_t(page - 1)];
  painter.save();
  painter.setClipRect(0, 0, w, h);
  // The header first, at the page's origin, and the diagram over it: the
  // paper keeps no background of its own, so a header that reaches into
  // the first row of cells never hides a box, a line or a name.
  QFont font = DiagramFont(10);
  font.setPixelSize(std::max(1, device_dpi_y * 10 / 72));
  painter.setFont(font);
  painter.setPen(QGuiApplication::palette().color(QPalette::WindowText));
  painter.drawText(QRect(0, 0, w, h), Qt::AlignLeft | Qt::AlignTop,
                   QStringLiteral("  [%1 %2/%3]").arg(name).arg(page).arg(pages.count));
  const bool was_printing = scene.printing();
  scene.SetPrinting(true);
  scene.render(&painter, QRectF(0, 0, w, h), QRectF(o.x / pages.sx, o.y / pages.sy, w / pages.sx, h / pages.sy),
               Qt::IgnoreAspectRatio);
  scene.SetPrinting(was_printing);
  painter.restore();
}

int PrintDiagram(QPagedPaintDevice& device, DiagramScene& scene, const CDefLink& def, int screen_dpi_x,
                 int screen_dpi_y) {
  const double sx = PrinterScale(device.logicalDpiX(), screen_dpi_x);
  const double sy = PrinterScale(device.logicalDpiY(), screen_dpi_y);
  const PrintPages pages = LayOutPrintPages(GetDiagramExtent(def), sx, sy, device.width(), device.height());
  QPainter painter;
  if (!painter.begin(&device)) return 0;
  const QString name = platform::gui::FromCp932(def.name());
  for (int page = 1; page <= pages.count; ++page) {
    if (page > 1 && !device.newPage()) break;
    PaintPrintedPage(painter, scene, pages, page, name, device.logicalDpiY());
  }
  painter.end();
  return pages.count;
}

}  // namespace evconsole
