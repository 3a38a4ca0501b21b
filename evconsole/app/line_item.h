// A logical line of the diagram: from the edge of its source box to the
// edge of its destination box with an arrow head, drawn dashed for an OR
// rule, its text beside its middle.
#pragma once

#include <QGraphicsItem>

#include "evconsole/core/eve_driv_data.h"

namespace evconsole {

class LineItem : public QGraphicsItem {
 public:
  LineItem(const CEveDrivData& def, int number);
  int number() const { return number_; }
  void Refresh();
  QRectF boundingRect() const override;
  QPainterPath shape() const override;
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override;

 private:
  bool Ends(QPointF* a, QPointF* b) const;
  const CEveDrivData& def_;
  int number_;
  QRectF bounds_;
};

}  // namespace evconsole
