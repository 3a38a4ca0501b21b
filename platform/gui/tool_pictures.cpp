/*
 * Draws the shared tool bar pictures with QPainter and keeps finished icons for reuse.
 * CachedToolPicture hands a painter on a blank pixmap to the caller's draw function, which may in
 * turn use DrawStandardToolPicture, and that builds its sheets with DrawToolPage.
 */
#include "platform/gui/tool_pictures.h"

#include <map>
#include <utility>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace platform::gui {

// The fold takes 3 units off the corner: for a sheet at (1.5, 1.5) sized 8 x 10 the slanted edge
// runs from (6.5, 1.5) to (9.5, 4.5). Pen and brush are left changed.
void DrawToolPage(QPainter& p, const QRectF& r) {
  QPainterPath s;
  s.moveTo(r.left(), r.top());
  s.lineTo(r.right() - 3, r.top());
  s.lineTo(r.right(), r.top() + 3);
  s.lineTo(r.right(), r.bottom());
  s.lineTo(r.left(), r.bottom());
  s.closeSubpath();
  p.setPen(QPen(kToolInk, 1));
  p.setBrush(kToolPaper);
  p.drawPath(s);
  p.drawLine(QPointF(r.right() - 3, r.top()), QPointF(r.right() - 3, r.top() + 3));
  p.drawLine(QPointF(r.right() - 3, r.top() + 3), QPointF(r.right(), r.top() + 3));
}

void DrawStandardToolPicture(QPainter& p, StandardToolPicture picture) {
  switch (picture) {
    case StandardToolPicture::kSave:  // a diskette
      p.setPen(QPen(kToolInk, 1));
      p.setBrush(kToolBlue);
      // A pen 1 wide centred on a half coordinate covers whole pixels, so the outline stays sharp
      // under antialiasing.
      p.drawRect(QRectF(1.5, 1.5, 13, 13));
      p.setBrush(kToolPaper);
      p.drawRect(QRectF(4.5, 1.5, 7, 5));
      p.setBrush(QColor(200, 200, 200));
      p.drawRect(QRectF(4.5, 9.5, 7, 5));
      break;
    case StandardToolPicture::kCut:  // scissors
      p.setPen(QPen(kToolInk, 1.2));
      p.drawLine(QPointF(5, 1.5), QPointF(10, 10));
      p.drawLine(QPointF(11, 1.5), QPointF(6, 10));
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(kToolBlue, 1.4));
      p.drawEllipse(QRectF(2, 10, 4.5, 4.5));
      p.drawEllipse(QRectF(9.5, 10, 4.5, 4.5));
      break;
    case StandardToolPicture::kCopy:  // two sheets
      DrawToolPage(p, QRectF(1.5, 1.5, 8, 10));
      // Drawn second, since its paper fill must cover part of the first sheet.
      DrawToolPage(p, QRectF(6.5, 4.5, 8, 10));
      break;
    case StandardToolPicture::kPaste:  // a clipboard with a sheet on it
      p.setPen(QPen(kToolInk, 1));
      p.setBrush(QColor(170, 120, 60));
      p.drawRect(QRectF(1.5, 2.5, 10, 12));
      p.setBrush(QColor(190, 190, 190));
      p.drawRect(QRectF(4.5, 1.5, 4, 2.5));
      DrawToolPage(p, QRectF(6.5, 6.5, 8, 8));
      break;
    case StandardToolPicture::kUndo: {  // an arrow turning back
      p.setPen(QPen(kToolBlue, 2, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      QPainterPath a;
      a.moveTo(4, 7);
      a.cubicTo(7, 3, 14, 4, 13, 10);
      a.cubicTo(12.5, 12.5, 10, 13.5, 8, 13.5);
      p.drawPath(a);
      // The arrowhead is fill only; the curve's round pen 2 wide would blunt its points.
      p.setPen(Qt::NoPen);
      p.setBrush(kToolBlue);
      p.drawPolygon(QPolygonF({QPointF(1.5, 3.5), QPointF(7.5, 6.5), QPointF(2.5, 10)}));
      break;
    }
  }
}

QIcon CachedToolPicture(ToolPictureDraw draw, int command) {
  // Pictures are drawn and asked for on the GUI thread only.
  static std::map<std::pair<ToolPictureDraw, int>, QIcon> made;
  // The function is part of the key because two programs may use the same command number for
  // different pictures.
  const auto key = std::make_pair(draw, command);
  if (const auto i = made.find(key); i != made.end()) return i->second;
  QPixmap pix(kToolPictureSide, kToolPictureSide);
  // A new pixmap's contents are undefined until filled.
  pix.fill(Qt::transparent);
  bool drawn = false;
  {
    // The inner block ends the painter before the pixmap is made into an icon.
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    drawn = draw(p, command);
  }
  // A null icon is stored too, so draw is not called again for a command without a picture.
  return made[key] = drawn ? QIcon(pix) : QIcon();
}

}  // namespace platform::gui
