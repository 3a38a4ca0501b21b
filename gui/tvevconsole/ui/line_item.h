// A logical line of the diagram: an arrow from the edge of its source box
// to the edge of its destination box (solid for an AND rule, dotted for
// OR; blue with a complete condition, black without, red while selected),
// its label centred above its middle in the line's colour.
#pragma once

#include <QGraphicsItem>

#include "gui/tvevconsole/core/def_selection.h"

namespace evconsole {

class LineItem : public QGraphicsItem {
 public:
  LineItem(const CDefSelection& def, int number);
  int number() const { return number_; }
  void Refresh();
  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;
  // The colour of the line and its label when not selected.
  QColor StateColor() const;
  // The label's rectangle: its text's extent centred above the middle of
  // the line; empty without a label.
  QRect LabelRect() const;

 private:
  QString Label() const;
  const CDefSelection& def_;
  int number_;
  QRectF bounds_;
};

}  // namespace evconsole
