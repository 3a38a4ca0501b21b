/*
 * Paints small tool bar icons from plain shapes and keeps each finished icon for later calls.
 * ToolPicture looks in its cache first, then checks that the command has a drawing, and only then
 * lets Draw paint on a transparent pixmap. Page and Lines are the shared parts for pictures that
 * show paper. Because pixmaps need a running Qt application, nothing is painted until the first
 * request.
 */
#include "panel/app/tool_pictures.h"

#include <map>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "panel/core/command_rules.h"

namespace panel {
namespace {

const QColor kInk(40, 40, 40);
const QColor kPaper(250, 250, 250);
const QColor kBlue(40, 90, 170);
const QColor kYellow(230, 190, 60);

// Callers pass edges at half pixels, so a pen one pixel wide fills whole pixels and stays sharp
// under antialiasing. The page leaves its own pen and brush set in the painter.
void Page(QPainter& p, const QRectF& r) {
  // A sheet with its top right corner folded.
  QPainterPath s;
  s.moveTo(r.left(), r.top());
  s.lineTo(r.right() - 3, r.top());
  s.lineTo(r.right(), r.top() + 3);
  s.lineTo(r.right(), r.bottom());
  s.lineTo(r.left(), r.bottom());
  s.closeSubpath();
  p.setPen(QPen(kInk, 1));
  p.setBrush(kPaper);
  p.drawPath(s);
  // These two lines complete the fold: for the new-file sheet, whose right edge is 12.5 and top
  // 1.5, they meet at (9.5, 4.5).
  p.drawLine(QPointF(r.right() - 3, r.top()), QPointF(r.right() - 3, r.top() + 3));
  p.drawLine(QPointF(r.right() - 3, r.top() + 3), QPointF(r.right(), r.top() + 3));
}

void Lines(QPainter& p, const QRectF& r) {
  p.setPen(QPen(QColor(120, 120, 120), 1));
  // For a sheet from y 1.5 to 14.5 this rules lines at 6.5, 8.5, 10.5 and 12.5; the first 5 units
  // stay free for the folded corner.
  for (qreal y = r.top() + 5; y < r.bottom() - 1; y += 2) p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
}

// Shapes are painted from back to front, and pen and brush carry over from one step to the next,
// so the order of the calls matters within a case.
void Draw(QPainter& p, int command) {
  switch (command) {
    case kNew:
      Page(p, QRectF(3.5, 1.5, 9, 13));
      break;
    case kOpen:
      p.setPen(QPen(kInk, 1));
      p.setBrush(kYellow);
      p.drawPolygon(QPolygonF({QPointF(1.5, 4.5), QPointF(5.5, 4.5), QPointF(6.5, 5.5), QPointF(12.5, 5.5),
                               QPointF(12.5, 13.5), QPointF(1.5, 13.5)}));
      p.setBrush(QColor(250, 220, 110));
      // The lighter front flap comes last so that it covers the lower part of the folder's back;
      // both end at y 13.5.
      p.drawPolygon(QPolygonF({QPointF(3.5, 8.5), QPointF(14.5, 8.5), QPointF(12.5, 13.5), QPointF(1.5, 13.5)}));
      break;
    case kSave:
      p.setPen(QPen(kInk, 1));
      p.setBrush(kBlue);
      p.drawRect(QRectF(1.5, 1.5, 13, 13));
      p.setBrush(kPaper);
      p.drawRect(QRectF(4.5, 1.5, 7, 5));
      p.setBrush(QColor(200, 200, 200));
      p.drawRect(QRectF(4.5, 9.5, 7, 5));
      break;
    case kInitialMenu:  // home: a house
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(200, 70, 50));
      // The roof's base lies at y 8, exactly where the walls begin, and overhangs them on both
      // sides.
      p.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 8), QPointF(1, 8)}));
      p.setBrush(kPaper);
      p.drawRect(QRectF(3.5, 8, 9, 6.5));
      p.setBrush(kBlue);
      p.drawRect(QRectF(6.5, 10.5, 3, 4));
      break;
    case kCut:  // scissors
      p.setPen(QPen(kInk, 1.2));
      p.drawLine(QPointF(5, 1.5), QPointF(10, 10));
      p.drawLine(QPointF(11, 1.5), QPointF(6, 10));
      // Without a brush the handles stay open rings; their tops at y 10 meet the ends of the
      // blades.
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(kBlue, 1.4));
      p.drawEllipse(QRectF(2, 10, 4.5, 4.5));
      p.drawEllipse(QRectF(9.5, 10, 4.5, 4.5));
      break;
    case kCopy:
      Page(p, QRectF(1.5, 1.5, 8, 10));
      // The second sheet is filled, so it hides the part of the first one behind it.
      Page(p, QRectF(6.5, 4.5, 8, 10));
      break;
    case kPaste:  // a clipboard with a sheet on it
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(170, 120, 60));
      p.drawRect(QRectF(1.5, 2.5, 10, 12));
      p.setBrush(QColor(190, 190, 190));
      p.drawRect(QRectF(4.5, 1.5, 4, 2.5));
      Page(p, QRectF(6.5, 6.5, 8, 8));
      break;
    case kDelete:  // a red cross
      p.setPen(QPen(QColor(200, 30, 30), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
      p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
      break;
    case kUndo: {  // an arrow turning back
      p.setPen(QPen(kBlue, 2, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      QPainterPath a;
      a.moveTo(4, 7);
      a.cubicTo(7, 3, 14, 4, 13, 10);
      a.cubicTo(12.5, 12.5, 10, 13.5, 8, 13.5);
      p.drawPath(a);
      // The arrowhead is only filled: the curve's pen, two units wide, would swell its outline.
      p.setPen(Qt::NoPen);
      p.setBrush(kBlue);
      p.drawPolygon(QPolygonF({QPointF(1.5, 3.5), QPointF(7.5, 6.5), QPointF(2.5, 10)}));
      break;
    }
    case kAdd:  // a button with a green plus
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(225, 225, 225));
      p.drawRect(QRectF(1.5, 3.5, 9, 9));
      p.setPen(QPen(QColor(30, 150, 50), 2.4));
      // Both strokes cross at (11.5, 10.5), over the lower right corner of the button.
      p.drawLine(QPointF(11.5, 6), QPointF(11.5, 15));
      p.drawLine(QPointF(7, 10.5), QPointF(16, 10.5));
      break;
    case kModify: {  // a pencil on a sheet
      Page(p, QRectF(1.5, 1.5, 9, 13));
      // Lines needs the same rectangle as the page it rules, and must follow it or the page's fill
      // would cover the lines.
      Lines(p, QRectF(1.5, 1.5, 9, 13));
      p.setPen(QPen(kInk, 1));
      p.setBrush(kYellow);
      p.drawPolygon(QPolygonF({QPointF(13, 3), QPointF(15, 5), QPointF(8, 12), QPointF(5.5, 13), QPointF(6, 10.5)}));
      break;
    }
    case kExtended:  // a picture (the wallpaper and the extended settings)
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(150, 200, 240));
      p.drawRect(QRectF(1.5, 2.5, 13, 11));
      // Without a pen the hills keep just inside the frame already drawn.
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(60, 150, 70));
      p.drawPolygon(QPolygonF({QPointF(2, 13), QPointF(6.5, 7), QPointF(10, 11), QPointF(12, 9), QPointF(14, 13)}));
      p.setBrush(QColor(250, 210, 50));
      p.drawEllipse(QRectF(10, 4, 3, 3));
      break;
    case kHelpContents: {  // a question mark in a circle
      p.setPen(QPen(kBlue, 1));
      p.setBrush(kBlue);
      p.drawEllipse(QRectF(1, 1, 14, 14));
      QFont f = p.font();
      f.setBold(true);
      // A size in pixels keeps the mark inside the circle whatever the screen's resolution.
      f.setPixelSize(12);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, "?");
      break;
    }
    default:
      break;
  }
}

}  // namespace

QIcon ToolPicture(int command) {
  static std::map<int, QIcon> made;
  if (const auto i = made.find(command); i != made.end()) return i->second;
  // Must name the same commands as the cases in Draw: a case left out here is never painted, and a
  // command listed without a case would give an empty, transparent icon.
  static const int kDrawn[] = {kNew, kOpen, kSave, kInitialMenu, kCut, kCopy, kPaste,
                               kDelete, kUndo, kAdd, kModify, kExtended, kHelpContents};
  if (std::find(std::begin(kDrawn), std::end(kDrawn), command) == std::end(kDrawn)) return {};
  QPixmap pix(kToolPictureSide, kToolPictureSide);
  pix.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is copied into the icon.
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    Draw(p, command);
  }
  return made[command] = QIcon(pix);
}

}  // namespace panel
