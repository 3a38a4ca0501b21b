/*
 * Prints the job net by painting the same diagram once per page, each time shifted and clipped to
 * the next tile of the used area. PrintNet takes that area from UsedArea, scales it to the print
 * zoom and walks it left to right, then downwards. PageCount works out a page count by arithmetic
 * alone.
 */
#include "designer/view/diagram_print.h"

#include <QPagedPaintDevice>
#include <QPainter>

namespace designer {

QRect UsedArea(const jobnet::JobNetModel& model, const DiagramLayout& layout) {
  DiagramLayout l = layout;
  // Set on a copy, so the result does not depend on the zoom the caller is showing.
  l.zoom = 100;
  QRect used;
  for (int i = 0; i < model.boxCount(); ++i) {
    const jobnet::BoxLayout& b = model.at(i).layout;
    used = used.united(l.CellRect({b.row, b.column}));
  }
  return used.isNull() ? QRect() : used.adjusted(-l.gapX, -l.gapY, l.gapX, l.gapY);
}

int PageCount(const QRect& used, int zoom, const QSize& page) {
  if (used.isEmpty() || page.isEmpty() || zoom <= 0) return 0;
  int w = used.width() * zoom / 100, h = used.height() * zoom / 100;
  // Rounds up in each direction: 1000 wide at zoom 150 is 1500, and on a page 700 wide (1500 +
  // 699) / 700 gives 3 columns.
  return ((w + page.width() - 1) / page.width()) * ((h + page.height() - 1) / page.height());
}

int PrintNet(QPagedPaintDevice& device, const jobnet::JobNetModel& model, DiagramLayout layout, DrawOptions options,
             int zoom, const QString& title) {
  layout.zoom = zoom;
  options.printing = true;
  QRect used = UsedArea(model, layout);
  if (used.isEmpty()) return 0;
  QPainter p;
  if (!p.begin(&device)) return 0;
  // At 600 dpi this is 6. Below 96 dpi the division gives 0, and the lower bound of 1 keeps the
  // next line from dividing by zero.
  const int dpiScale = std::max(1, device.logicalDpiX() / 96);
  QRect page(0, 0, device.width() / dpiScale, device.height() / dpiScale - 20);
  QRect area(used.topLeft() * zoom / 100, used.size() * zoom / 100);
  int pages = 0;
  for (int y = area.top(); y < area.bottom(); y += page.height()) {
    for (int x = area.left(); x < area.right(); x += page.width()) {
      // Beginning the painter already opened the first page, so a new one is asked for from the
      // second tile on.
      if (pages++) device.newPage();
      p.save();
      p.scale(dpiScale, dpiScale);
      p.drawText(QPoint(0, 14), QStringLiteral("%1  - %2 -").arg(title).arg(pages));
      // Puts the tile's corner (x, y) at (0, 20), below the title line; the page height was
      // reduced by the same 20.
      p.translate(-x, -y + 20);
      p.setClipRect(QRect(x, y, page.width(), page.height()));
      PaintNet(p, model, layout, options);
      p.restore();
    }
  }
  p.end();
  return pages;
}

}  // namespace designer
