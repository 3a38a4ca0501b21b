// A box of the diagram: a 40 by 40 rectangle in the colour of its state and
// validity, its icon centred, its name under it. Reads its record; never
// changes it.
#pragma once

#include <QGraphicsItem>
#include <QIcon>

#include "gui/tvevconsole/core/def_link.h"

namespace evconsole {

// The font of the diagram's names, labels and printed header: normal
// weight, "ＭＳ Ｐゴシック" where it is installed, else the window font's
// family; box names are 10 points, line labels 9.
QFont DiagramFont(int points);
inline constexpr int kBoxNamePoints = 10;

class BoxItem : public QGraphicsItem {
 public:
  BoxItem(const CDefLink& def, int number, QIcon icon, const bool* show_names);
  int number() const { return number_; }
  void Refresh();  // the record changed: place and repaint
  void SetIcon(QIcon icon) {
    icon_ = std::move(icon);
    update();
  }
  const QIcon& icon() const { return icon_; }
  // The box and the band of its name (repainted together).
  QRectF boundingRect() const override;
  // The box: its colour and icon. Its name is written over the lines by
  // the scene (PaintName), after every item.
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
  // The name under the box, in scene coordinates: highlighted for the
  // focus box on screen, else plainly, cut with an ellipsis to its band.
  void PaintName(QPainter* p, bool on_screen) const;

 private:
  // The highlighted name's rectangle in the item's coordinates: from the
  // box's centre less half the text width to the centre plus half and one.
  static QRect HighlightRect(const QString& name);
  const CDefLink& def_;
  int number_;
  QIcon icon_;
  const bool* show_names_;
  QRectF bounds_;
};

}  // namespace evconsole
