/*
 * Paints the console's tool bar pictures as vector shapes and hands them out as icons. ToolPicture
 * passes Draw and a command number to the platform's picture cache; Draw switches on the command,
 * paints straight onto the given painter and reports whether it knew the command. Shapes used more
 * than once come from the small helpers or from the platform's standard pictures. The helpers
 * leave their own pen, and some their brush, set on the painter, so a case that goes on drawing
 * after one sets its own colours first.
 */
#include "gui/tvevconsole/ui/tool_pictures.h"

#include <QPainter>
#include <QPainterPath>

#include "gui/tvevconsole/ui/main_frame.h"
#include "platform/gui/tool_pictures.h"

namespace evconsole {
namespace {

using platform::gui::DrawStandardToolPicture;
using platform::gui::DrawToolPage;
using platform::gui::StandardToolPicture;
// References, not copies, so these stay the colours of the shared tool palette under short names.
const QColor& kInk = platform::gui::kToolInk;
const QColor& kPaper = platform::gui::kToolPaper;
const QColor& kBlue = platform::gui::kToolBlue;
const QColor& kGreen = platform::gui::kToolGreen;
const QColor& kRed = platform::gui::kToolRed;
const QColor& kYellow = platform::gui::kToolYellow;

// A small diagram: two boxes and a line (a definition).
void Diagram(QPainter& p) {
  // A pen one unit wide is centred on its path, so the .5 coordinates make an edge fill one whole
  // pixel: the left edge at 1.5 covers 1 to 2.
  p.setPen(QPen(kInk, 1));
  p.setBrush(QColor(120, 170, 230));
  p.drawRect(QRectF(1.5, 1.5, 5, 5));
  p.drawRect(QRectF(9.5, 9.5, 5, 5));
  // The line leaves the first box at its right edge (1.5 + 5 = 6.5) and turns down at x = 12, the
  // middle of the second box, to end on its top at 9.5.
  p.drawLine(QPointF(6.5, 4), QPointF(12, 4));
  p.drawLine(QPointF(12, 4), QPointF(12, 9.5));
}

// A right-pointing triangle (run).
void Play(QPainter& p, qreal x, QColor c) {
  // x is the left edge and the tip lies at x + 9, so x = 6 puts the tip at 15, still inside the 16
  // units.
  p.setPen(QPen(kInk, 1));
  p.setBrush(c);
  p.drawPolygon(QPolygonF({QPointF(x, 2.5), QPointF(x + 9, 8), QPointF(x, 13.5)}));
}

// A line with an open head: two strokes of length 4, each 30 degrees off the line.
void Arrow(QPainter& p, QPointF from, QPointF to, QColor c) {
  p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(from, to);
  // Taken backwards, from the tip, because setLength and setAngle keep a line's first point: both
  // strokes then start at the tip. From (5, 5) to (10.5, 10.5) the reversed angle is 135 degrees,
  // and the strokes point to 165 and 105.
  const QLineF l(to, from);
  QLineF a = l, b = l;
  a.setLength(4);
  b.setLength(4);
  a.setAngle(l.angle() + 30);
  b.setAngle(l.angle() - 30);
  p.drawLine(a);
  p.drawLine(b);
}

bool Draw(QPainter& p, int command) {
  switch (command) {
    case kCmdNew:
      DrawToolPage(p, QRectF(3.5, 1.5, 9, 13));
      // A plus sign centred on (13.5, 10), across the right edge of the page, which ends at 12.5.
      p.setPen(QPen(kYellow, 1.5));
      p.drawLine(QPointF(12, 10), QPointF(15, 10));
      p.drawLine(QPointF(13.5, 8.5), QPointF(13.5, 11.5));
      break;
    case kCmdSave: DrawStandardToolPicture(p, StandardToolPicture::kSave); break;
    case kCmdDelete:  // a definition crossed out
      Diagram(p);
      p.setPen(QPen(kRed, 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3, 3), QPointF(13, 13));
      p.drawLine(QPointF(13, 3), QPointF(3, 13));
      break;
    case kCmdRename:  // a label with a caret
      p.setPen(QPen(kInk, 1));
      p.setBrush(kPaper);
      p.drawRect(QRectF(0.5, 4.5, 15, 7));
      p.setPen(QPen(kBlue, 1));
      p.drawLine(QPointF(2.5, 8), QPointF(8.5, 8));
      p.setPen(QPen(kInk, 1));
      p.drawLine(QPointF(11, 2.5), QPointF(11, 13.5));
      p.drawLine(QPointF(9.5, 2.5), QPointF(12.5, 2.5));
      p.drawLine(QPointF(9.5, 13.5), QPointF(12.5, 13.5));
      break;
    case kCmdRefresh: {  // two arrows in a circle
      p.setPen(QPen(kGreen, 1.6));
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
      // arcs cover 30 to 180 and 210 to 360 degrees, and the gaps leave room for the arrow heads.
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 30 * 16, 150 * 16);
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 210 * 16, 150 * 16);
      // Without a pen the heads are plain filled triangles; an outline would thicken them.
      p.setPen(Qt::NoPen);
      p.setBrush(kGreen);
      p.drawPolygon(QPolygonF({QPointF(10.5, 1), QPointF(14.5, 4.5), QPointF(10, 6.5)}));
      p.drawPolygon(QPolygonF({QPointF(5.5, 15), QPointF(1.5, 11.5), QPointF(6, 9.5)}));
      break;
    }
    case kCmdRunFromStart:  // a bar and the triangle: from the start
      p.setPen(QPen(kInk, 1));
      p.setBrush(kGreen);
      p.drawRect(QRectF(2.5, 2.5, 2, 11));
      Play(p, 6, kGreen);
      break;
    case kCmdRunFromMiddle:  // the triangle after a dotted stretch: from the middle
      // The dotted pen ends at the triangle's left edge. Play sets a solid pen again, so the
      // triangle's outline is not dotted.
      p.setPen(QPen(kInk, 1, Qt::DotLine));
      p.drawLine(QPointF(1, 8), QPointF(6, 8));
      Play(p, 6, kGreen);
      break;
    case kCmdStop:
      p.setPen(QPen(kInk, 1));
      p.setBrush(kRed);
      p.drawRect(QRectF(3.5, 3.5, 9, 9));
      break;
    case kCmdEdit:  // a pencil on a definition
      Diagram(p);
      p.setPen(QPen(kInk, 1));
      p.setBrush(kYellow);
      p.drawPolygon(
          QPolygonF({QPointF(13, 1.5), QPointF(15, 3.5), QPointF(7, 11.5), QPointF(4.5, 12.5), QPointF(5, 10)}));
      break;
    case kCmdRedisplay:  // an eye
      p.setPen(QPen(kInk, 1));
      p.setBrush(kPaper);
      p.drawEllipse(QRectF(1.5, 4.5, 13, 7));
      // Both ellipses are centred on (8, 8), and the smaller one is painted second to lie on top.
      p.setBrush(kBlue);
      p.drawEllipse(QRectF(5.5, 5.5, 5, 5));
      break;
    case kCmdCut: DrawStandardToolPicture(p, StandardToolPicture::kCut); break;
    case kCmdCopy: DrawStandardToolPicture(p, StandardToolPicture::kCopy); break;
    case kCmdPaste: DrawStandardToolPicture(p, StandardToolPicture::kPaste); break;
    case kCmdUndo: DrawStandardToolPicture(p, StandardToolPicture::kUndo); break;
    case kCmdCreateLine:  // two boxes joined by an arrow
      // The boxes stand nearer the corners than those of Diagram, which leaves a longer diagonal
      // for the arrow between them.
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(120, 170, 230));
      p.drawRect(QRectF(0.5, 0.5, 5, 5));
      p.drawRect(QRectF(10.5, 10.5, 5, 5));
      Arrow(p, QPointF(5, 5), QPointF(10.5, 10.5), kBlue);
      break;
    case kCmdLineDeleteMode:  // a line cut by a red cross
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(120, 170, 230));
      p.drawRect(QRectF(0.5, 0.5, 5, 5));
      p.drawRect(QRectF(10.5, 10.5, 5, 5));
      p.setPen(QPen(kInk, 1.2));
      p.drawLine(QPointF(5, 5), QPointF(11, 11));
      // The cross stands in the free upper right corner, clear of the line and of both boxes.
      p.setPen(QPen(kRed, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(9, 2), QPointF(14, 7));
      p.drawLine(QPointF(14, 2), QPointF(9, 7));
      break;
    case kCmdPrint:  // a printer
      p.setPen(QPen(kInk, 1));
      p.setBrush(kPaper);
      p.drawRect(QRectF(4.5, 1.5, 7, 5));
      p.setBrush(QColor(170, 170, 170));
      p.drawRect(QRectF(1.5, 6.5, 13, 6));
      // The lower sheet is painted last, so that it covers part of the grey body and seems to come
      // out of it.
      p.setBrush(kPaper);
      p.drawRect(QRectF(4.5, 10.5, 7, 4));
      break;
    case kCmdContextHelp: {  // an arrow and a question mark
      p.setPen(QPen(kInk, 1));
      p.setBrush(kPaper);
      p.drawPolygon(QPolygonF({QPointF(1.5, 1.5), QPointF(1.5, 12), QPointF(4, 9.5), QPointF(6, 13.5),
                               QPointF(7.5, 12.5), QPointF(5.5, 8.5), QPointF(9, 8.5)}));
      QFont f = p.font();
      f.setBold(true);
      // A size in pixels keeps the mark within its 8 x 11 box whatever the screen's resolution; a
      // size in points would vary with it.
      f.setPixelSize(10);
      p.setFont(f);
      p.setPen(kBlue);
      p.drawText(QRectF(8, 0, 8, 11), Qt::AlignCenter, QStringLiteral("?"));
      break;
    }
    // Nothing has been painted at this point; false marks the command as one without a picture.
    default: return false;
  }
  return true;
}

}  // namespace

// As a picture is kept after it is drawn, Draw must depend on nothing but the command.
QIcon ToolPicture(int command) { return platform::gui::CachedToolPicture(&Draw, command); }

}  // namespace evconsole
