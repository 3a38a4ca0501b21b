/*
 * Draws one line of the diagram from a definition it only refers to, and which must outlive it:
 * ends, label and colour are looked up by number at each use. Only the bounding rectangle is
 * stored, so Refresh must run after a change that moves the ends or alters the label. When the
 * ends can't be found, the rectangle and the shape are empty and paint draws nothing.
 */
#include "gui/tvevconsole/ui/line_item.h"
#include "gui/tvevconsole/ui/box_item.h"
#include "gui/tvevconsole/ui/diagram_scene.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include "gui/tvevconsole/core/line_text.h"
#include "platform/gui/gui.h"

namespace evconsole {
namespace {

constexpr int kLabelPoints = 9;

QFont LabelFont() { return DiagramFont(kLabelPoints); }

QPoint Q(Point p) { return {p.x, p.y}; }

}  // namespace

LineItem::LineItem(const CDefSelection& def, int number) : def_(def), number_(number) { Refresh(); }

QString LineItem::Label() const {
  const CLineItemProp* l = def_.Line(number_);
  const CBoxItemProp* from = l ? def_.Box(l->def.from) : nullptr;
  if (!l || !from || !l->def.text_on) return {};
  return platform::gui::FromCp932(LineText(*l, *from));
}

QRect LineItem::LabelRect() const {
  LineEnds e;
  const QString text = Label();
  if (text.isEmpty() || !def_.LineEndsOf(number_, &e)) return {};
  const QFontMetrics fm(LabelFont());
  const int tw = fm.horizontalAdvance(text), th = fm.height();
  const int mx = (e.start.x + e.end.x) / 2, my = (e.start.y + e.end.y) / 2;
  // QRect's corners are inclusive, hence the -1: a middle at x 150 and a text 41 wide give 130 to
  // 170, exactly 41 pixels.
  return QRect(QPoint(mx - tw / 2, my - th), QPoint(mx - tw / 2 + tw - 1, my - 1));
}

void LineItem::Refresh() {
  // Qt must be told before bounds_ changes, or the scene's index keeps the old rectangle.
  prepareGeometryChange();
  LineEnds e;
  if (def_.LineEndsOf(number_, &e)) {
    QPolygon band;
    for (Point p : LineBand(e)) band << Q(p);
    // The label can reach beyond the band, so it is united in; an empty one adds nothing.
    bounds_ = QRectF(band.boundingRect().adjusted(-2, -2, 2, 2)).united(QRectF(LabelRect()));
  } else {
    bounds_ = QRectF();
  }
  update();
}

QRectF LineItem::boundingRect() const { return bounds_; }

// The label is left out, so Qt's shape-based hit tests find the line by its band alone.
QPainterPath LineItem::shape() const {
  LineEnds e;
  QPainterPath path;
  if (!def_.LineEndsOf(number_, &e)) return path;
  QPolygon band;
  for (Point p : LineBand(e)) band << Q(p);
  path.addPolygon(band);
  return path;
}

QColor LineItem::StateColor() const {
  const CLineItemProp* l = def_.Line(number_);
  const CBoxItemProp* from = l ? def_.Box(l->def.from) : nullptr;
  return l && from && HasCompleteCondition(*l, *from) ? QColor(0, 0, 255) : QColor(0, 0, 0);
}

void LineItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
  LineEnds e;
  const CLineItemProp* l = def_.Line(number_);
  if (!l || !def_.LineEndsOf(number_, &e)) return;
  const auto* shown_in = static_cast<const DiagramScene*>(scene());
  const bool selected = def_.SelectedLine() == number_ && !(shown_in && shown_in->printing());
  const QColor colour = selected ? QColor(255, 0, 0) : StateColor();
  p->save();
  p->setRenderHint(QPainter::Antialiasing, false);
  p->setBackgroundMode(Qt::TransparentMode);
  // Solid for AND, dotted for OR; one unit wide.
  QPen pen(colour, 1, l->def.and_rule == 1 ? Qt::SolidLine : Qt::DotLine);
  pen.setCosmetic(true);
  p->setPen(pen);
  p->drawLine(Q(e.start), Q(e.end));
  // The arrow head: a filled triangle at the tip.
  const std::array<Point, 2> wings = ArrowWings(e);
  // A second, solid pen, as the dotted one of an OR line would also dot the head's outline.
  QPen solid(colour, 1, Qt::SolidLine);
  solid.setCosmetic(true);
  p->setPen(solid);
  p->setBrush(colour);
  p->drawPolygon(QPolygon({Q(e.end), Q(wings[0]), Q(wings[1])}));
  // The label in the line's own colour, selected or not; with the names
  // hidden, on screen and on paper, no label either.
  const QString text = Label();
  if (!text.isEmpty() && (!shown_in || shown_in->names_shown())) {
    p->setFont(LabelFont());
    p->setPen(StateColor());
    const QRect r = LabelRect();
    // drawText takes the baseline, so the ascent is added to the rectangle's top.
    p->drawText(QPoint(r.left(), r.top() + QFontMetrics(LabelFont()).ascent()), text);
  }
  p->restore();
}

}  // namespace evconsole
