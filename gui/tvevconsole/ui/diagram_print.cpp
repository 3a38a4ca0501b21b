#include "gui/tvevconsole/ui/diagram_print.h"

#include <algorithm>

#include <QPagedPaintDevice>
#include <QPainter>

#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/print_layout.h"
#include "gui/tvevconsole/ui/box_item.h"
#include "gui/tvevconsole/ui/diagram_scene.h"
#include "platform/gui/gui.h"

namespace evconsole {

int PrintDiagram(QPagedPaintDevice& device, DiagramScene& scene, const CEveDrivData& def, int screen_dpi_x,
                 int screen_dpi_y) {
  const double sx = PrinterScale(device.logicalDpiX(), screen_dpi_x);
  const double sy = PrinterScale(device.logicalDpiY(), screen_dpi_y);
  const PrintPages pages = LayOutPrintPages(GetDiagramExtent(def), sx, sy, device.width(), device.height());
  QPainter painter;
  if (!painter.begin(&device)) return 0;
  QFont font = DiagramFont(10);
  font.setPixelSize(std::max(1, device.logicalDpiY() * 10 / 72));
  const QString name = platform::gui::FromCp932(def.name());
  // Selection marks stay off the paper.
  scene.SetPrinting(true);
  const int w = pages.page_width(), h = pages.page_height();
  for (int page = 1; page <= pages.count; ++page) {
    if (page > 1 && !device.newPage()) break;
    const Point o = pages.origins[page - 1];
    painter.save();
    painter.setClipRect(0, 0, w, h);
    scene.render(&painter, QRectF(0, 0, w, h), QRectF(o.x / sx, o.y / sy, w / sx, h / sy), Qt::IgnoreAspectRatio);
    painter.setFont(font);
    painter.setPen(QColor(Qt::black));
    painter.drawText(QRect(0, 0, w, h), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("  [%1 %2/%3]").arg(name).arg(page).arg(pages.count));
    painter.restore();
  }
  scene.SetPrinting(false);
  painter.end();
  return pages.count;
}

}  // namespace evconsole
