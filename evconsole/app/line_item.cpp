/*
 * Draws a logical line between two boxes and gives the scene its bounds and hit area. The end
 * points are not kept: Ends works them out from the definition for each use, and only the bounds
 * are cached. Refresh must therefore follow a change to the line or its boxes, or the scene goes
 * on using the old rectangle.
 */
#include "evconsole/app/line_item.h"
#include "evconsole/app/diagram_scene.h"

#include <cmath>

#include <QPainter>
#include <QPainterPathStroker>

#include "evconsole/core/line_text.h"
#include "platform/gui/gui.h"

namespace evconsole {
namespace {
// Where the segment from the centre c towards t leaves the box around c.
QPointF Edge(QPointF c, QPointF t) {
  const double dx = t.x() - c.x(), dy = t.y() - c.y();
  const double h = kBoxSize / 2.0;
  // Dividing by the longer component puts that coordinate exactly h from the centre and keeps the
  // other within the side. If h were 16, a target 64 right and 32 down would give a point 16 right
  // and 8 down.
  const double s = std::max(std::abs(dx), std::abs(dy));
  if (s == 0) return c;
  return QPointF(c.x() + dx * h / s, c.y() + dy * h / s);
}
}  // namespace

LineItem::LineItem(const CEveDrivData& def, int number) : def_(def), number_(number) { Refresh(); }

// Returns false when the line or one of its boxes is gone from the definition; the item then has
// empty bounds and paints nothing.
bool LineItem::Ends(QPointF* a, QPointF* b) const {
  const CLineItemProp* l = def_.Line(number_);
  if (!l) return false;
  const CBoxItemProp* from = def_.Box(l->def.from);
  const CBoxItemProp* to = def_.Box(l->def.to);
  if (!from || !to) return false;
  const QPointF fc(from->Center().x, from->Center().y), tc(to->Center().x, to->Center().y);
  *a = Edge(fc, tc);
  *b = Edge(tc, fc);
  return true;
}

void LineItem::Refresh() {
  // Must run before bounds_ changes, so that the scene can still find and repaint the old area.
  prepareGeometryChange();
  QPointF a, b;
  // The margins hold the text, which reaches 60 to each side of the middle and 16 above it, even
  // when the line is vertical and its own rectangle has no width.
  bounds_ = Ends(&a, &b) ? QRectF(a, b).normalized().adjusted(-60, -20, 60, 20) : QRectF();
  update();
}

QRectF LineItem::boundingRect() const { return bounds_; }

QPainterPath LineItem::shape() const {
  QPointF a, b;
  QPainterPath path;
  if (!Ends(&a, &b)) return path;
  path.moveTo(a);
  path.lineTo(b);
  QPainterPathStroker s;
  s.setWidth(8);
  return s.createStroke(path);
}

void LineItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
  QPointF a, b;
  if (!Ends(&a, &b)) return;
  const CLineItemProp* l = def_.Line(number_);
  const auto* shown_in = static_cast<const DiagramScene*>(scene());
  const bool selected = def_.SelectedLine() == number_ && !(shown_in && shown_in->printing());
  QPen pen(selected ? QColor(0, 0, 255) : QColor(Qt::black), selected ? 2 : 1);
  if (!l->def.and_rule) pen.setStyle(Qt::DashLine);
  p->setPen(pen);
  p->drawLine(a, b);
  const double angle = std::atan2(b.y() - a.y(), b.x() - a.x());
  const QPointF h1 = b - QPointF(std::cos(angle - 0.4) * 9, std::sin(angle - 0.4) * 9);
  const QPointF h2 = b - QPointF(std::cos(angle + 0.4) * 9, std::sin(angle + 0.4) * 9);
  // A new solid pen, so that the outline of the head is not dashed for an OR rule.
  p->setPen(QPen(pen.color(), pen.width()));
  p->setBrush(pen.color());
  p->drawPolygon(QPolygonF({b, h1, h2}));
  const std::string text = LineText(*l, *def_.Box(l->def.from));
  if (!text.empty()) {
    QFont f = p->font();
    f.setPointSize(8);
    p->setFont(f);
    p->setPen(QColor(0, 0, 128));
    const QPointF mid = (a + b) / 2;
    p->drawText(QRectF(mid.x() - 60, mid.y() - 16, 120, 14), Qt::AlignCenter, platform::gui::FromCp932(text));
  }
}

}  // namespace evconsole
