/*
 * Paints the tool bar's pictures as small vector drawings, one for each known command. ToolPicture
 * gives the painting function and the command number to the platform's icon cache; the painting
 * function picks a case, which either calls a shared platform picture or draws its own shapes, and
 * its result says whether the command was known. Pen and brush stay set from one call to the next
 * and later shapes cover earlier ones, so the order inside a case matters.
 */
#include "gui/tvpanelgui/ui/tool_pictures.h"

#include <QPainter>
#include <QPainterPath>

#include "gui/tvpanelgui/core/command_rules.h"
#include "platform/gui/tool_pictures.h"

namespace panel {
namespace {

using platform::gui::DrawStandardToolPicture;
using platform::gui::DrawToolPage;
using platform::gui::StandardToolPicture;
const QColor& kInk = platform::gui::kToolInk;
const QColor& kPaper = platform::gui::kToolPaper;
const QColor& kBlue = platform::gui::kToolBlue;
const QColor& kYellow = platform::gui::kToolYellow;

// Text lines on a sheet, kept 2 units clear of its sides. For the sheet at top 1.5 with height 13,
// y runs 6.5, 8.5, 10.5, 12.5 and stops before 13.5. The grey pen stays set afterwards, so the
// caller must choose its own.
void Lines(QPainter& p, const QRectF& r) {
  p.setPen(QPen(QColor(120, 120, 120), 1));
  for (qreal y = r.top() + 5; y < r.bottom() - 1; y += 2)
    p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
}

bool Draw(QPainter& p, int command) {
  switch (command) {
    case kNew: DrawToolPage(p, QRectF(3.5, 1.5, 9, 13)); break;
    case kOpen:
      p.setPen(QPen(kInk, 1));
      p.setBrush(kYellow);
      p.drawPolygon(QPolygonF({QPointF(1.5, 4.5), QPointF(5.5, 4.5), QPointF(6.5, 5.5), QPointF(12.5, 5.5),
                               QPointF(12.5, 13.5), QPointF(1.5, 13.5)}));
      // The lighter front flap is drawn second, so it hides the lower part of the folder's back.
      p.setBrush(QColor(250, 220, 110));
      p.drawPolygon(QPolygonF({QPointF(3.5, 8.5), QPointF(14.5, 8.5), QPointF(12.5, 13.5), QPointF(1.5, 13.5)}));
      break;
    case kSave: DrawStandardToolPicture(p, StandardToolPicture::kSave); break;
    case kInitialMenu:  // home: a house
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(200, 70, 50));
      p.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 8), QPointF(1, 8)}));
      p.setBrush(kPaper);
      p.drawRect(QRectF(3.5, 8, 9, 6.5));
      p.setBrush(kBlue);
      p.drawRect(QRectF(6.5, 10.5, 3, 4));
      break;
    case kCut: DrawStandardToolPicture(p, StandardToolPicture::kCut); break;
    case kCopy: DrawStandardToolPicture(p, StandardToolPicture::kCopy); break;
    case kPaste: DrawStandardToolPicture(p, StandardToolPicture::kPaste); break;
    case kDelete:  // a red cross
      p.setPen(QPen(QColor(200, 30, 30), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
      p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
      break;
    case kUndo: DrawStandardToolPicture(p, StandardToolPicture::kUndo); break;
    case kAdd:  // a button with a green plus
      p.setPen(QPen(kInk, 1));
      p.setBrush(QColor(225, 225, 225));
      p.drawRect(QRectF(1.5, 3.5, 9, 9));
      p.setPen(QPen(QColor(30, 150, 50), 2.4));
      p.drawLine(QPointF(11.5, 6), QPointF(11.5, 15));
      p.drawLine(QPointF(7, 10.5), QPointF(16, 10.5));
      break;
    case kModify: {  // a pencil on a sheet
      DrawToolPage(p, QRectF(1.5, 1.5, 9, 13));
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
      // The outline is switched off after the frame, so the hills and the sun are plain filled
      // shapes.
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
      // The size is in pixels, not points, so the mark fits the 14 unit circle whatever the
      // screen's resolution.
      f.setPixelSize(12);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, "?");
      break;
    }
    default: return false;
  }
  return true;
}

}  // namespace

// The picture is kept per command, so Draw must depend on nothing but the command.
QIcon ToolPicture(int command) { return platform::gui::CachedToolPicture(&Draw, command); }

}  // namespace panel
