#include "gui/tvevconsole/ui/box_item.h"
#include "gui/tvevconsole/ui/diagram_scene.h"

#include <algorithm>

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

#include "platform/gui/gui.h"

namespace evconsole {
namespace {
// The height of the band under a box that holds its name.
int NameBand() { return QFontMetrics(DiagramFont(kBoxNamePoints)).height() + 2; }
}  // namespace

QFont DiagramFont(int points) {
  QFont f = QApplication::font();
  f.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QApplication::font().family()});
  f.setWeight(QFont::Normal);
  f.setPointSize(points);
  return f;
}

BoxItem::BoxItem(const CDefLink& def, int number, QIcon icon, const bool* show_names)
    : def_(def), number_(number), icon_(std::move(icon)), show_names_(show_names) {
  setZValue(1);
  Refresh();
}

void BoxItem::Refresh() {
  // The old area, highlighted name included, is repainted with the new.
  prepareGeometryChange();
  const CBoxItemProp* b = def_.Box(number_);
  if (b) setPos(b->def.x, b->def.y);
  // The box and the band of its name (twice the box wide, centred), and
  // the name as wide as its text, as the focus box shows it.
  bounds_ = QRectF(-kBoxSize / 2.0, 0, kBoxSize * 2.0, kBoxSize + NameBand());
  if (b) bounds_ = bounds_.united(QRectF(HighlightRect(platform::gui::FromCp932(b->def.name))));
  update();
}

QRectF BoxItem::boundingRect() const { return bounds_; }

QRect BoxItem::HighlightRect(const QString& name) {
  const QFontMetrics fm(DiagramFont(kBoxNamePoints));
  const int w = fm.horizontalAdvance(name), cx = kBoxSize / 2;
  return QRect(QPoint(cx - w / 2, kBoxSize), QPoint(cx + w / 2, kBoxSize + fm.height() - 1));
}

void BoxItem::paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) {
  const CBoxItemProp* b = def_.Box(number_);
  if (!b) return;
  const auto* shown_in = static_cast<const DiagramScene*>(scene());
  const bool selected =
      def_.IsEditing() && !(shown_in && shown_in->printing()) &&
      std::find(def_.SelectedBoxes().begin(), def_.SelectedBoxes().end(), number_) != def_.SelectedBoxes().end();
  const QPalette pal = QApplication::palette();
  const Rgb c = b->StateColor();
  const QRect rect(0, 0, kBoxSize, kBoxSize);
  if (selected) {
    p->fillRect(rect, pal.color(QPalette::Highlight));
  } else {
    p->setPen(Qt::black);
    p->setBrush(QColor(c.r, c.g, c.b));
    p->drawRect(rect.adjusted(0, 0, -1, -1));
  }
  if (!icon_.isNull()) icon_.paint(p, QRect((kBoxSize - 32) / 2, (kBoxSize - 32) / 2, 32, 32));
}

void BoxItem::PaintName(QPainter* p, bool on_screen) const {
  const CBoxItemProp* b = def_.Box(number_);
  if (!b || !show_names_ || !*show_names_) return;
  const QPalette pal = QApplication::palette();
  const bool focus = on_screen && def_.CurrentBox() == number_;
  p->save();
  p->translate(pos());
  const QFont f = DiagramFont(kBoxNamePoints);
  p->setFont(f);
  const QString name = platform::gui::FromCp932(b->def.name);
  const int h = QFontMetrics(f).height();
  const QRect band(-kBoxSize / 2, kBoxSize, kBoxSize * 2, h);
  if (focus) {
    // As wide as the name itself, centred under the box.
    const QRect r = HighlightRect(name);
    p->fillRect(r, pal.color(QPalette::Highlight));
    p->setPen(pal.color(QPalette::HighlightedText));
    p->drawText(r, Qt::AlignCenter, name);
  } else {
    p->setPen(Qt::black);
    p->drawText(band, Qt::AlignCenter, QFontMetrics(f).elidedText(name, Qt::ElideRight, band.width()));
  }
  p->restore();
}

}  // namespace evconsole
