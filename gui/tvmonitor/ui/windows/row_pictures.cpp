/*
 * Draws the small job-type pictures of the list cells and turns a colour index into a colour. A
 * picture is strokes in a 16 × 10 grid, scaled to the pixmap asked for; a combination multiplies
 * several such pixmaps into one of the same size. No picture is kept between calls, so a caller
 * that repaints often does its own caching.
 */
#include "gui/tvmonitor/ui/windows/row_pictures.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace monitor {

namespace {

// Strokes of a picture in a 16 × 10 grid.
void Draw(QPainter& p, JobMark m) {
  // The pen width is in grid units and scales with the picture: 2.4 pixels at a width of 32.
  p.setPen(QPen(Qt::black, 1.2));
  p.setBrush(Qt::NoBrush);
  switch (m) {
    case JobMark::kNml:  // a page
      p.drawRect(QRectF(5, 1, 6, 8));
      break;
    case JobMark::kDtl:  // a job with two jobs under it
      p.drawRect(QRectF(1, 1, 4, 3));
      p.drawLine(QPointF(3, 4), QPointF(3, 8));
      p.drawLine(QPointF(3, 6), QPointF(8, 6));
      p.drawRect(QRectF(8, 5, 4, 3));
      break;
    case JobMark::kNet:  // boxes joined by lines
      p.drawRect(QRectF(1, 3, 3, 3));
      p.drawRect(QRectF(12, 1, 3, 3));
      p.drawRect(QRectF(12, 6, 3, 3));
      p.drawLine(QPointF(4, 4.5), QPointF(12, 2.5));
      p.drawLine(QPointF(4, 4.5), QPointF(12, 7.5));
      break;
    case JobMark::kCon:  // a net with an arrow going on
      p.drawRect(QRectF(1, 3, 3, 3));
      p.drawRect(QRectF(12, 3, 3, 3));
      p.drawLine(QPointF(4, 4.5), QPointF(12, 4.5));
      p.drawLine(QPointF(10, 2.5), QPointF(12, 4.5));
      p.drawLine(QPointF(10, 6.5), QPointF(12, 4.5));
      break;
    case JobMark::kOut:  // a page with lines of output
      p.drawRect(QRectF(9, 1, 6, 8));
      for (int y = 3; y <= 7; y += 2) p.drawLine(QPointF(10, y), QPointF(14, y));
      break;
    case JobMark::kSch:  // a clock
      p.drawEllipse(QRectF(1, 1, 8, 8));
      p.drawLine(QPointF(5, 5), QPointF(5, 2.5));
      p.drawLine(QPointF(5, 5), QPointF(7, 5));
      break;
    case JobMark::kRpt:  // a clock with a turning arrow
    case JobMark::kRptC: {
      p.drawEllipse(QRectF(1, 1, 8, 8));
      p.drawLine(QPointF(5, 5), QPointF(5, 2.5));
      QPainterPath arc;
      arc.arcMoveTo(QRectF(10, 1, 5, 8), 90);
      // Qt counts angles anticlockwise from three o'clock, so this runs clockwise from the top to
      // nine o'clock.
      arc.arcTo(QRectF(10, 1, 5, 8), 90, -270);
      p.drawPath(arc);
      if (m == JobMark::kRptC) {
        // Set only after the arc, which drawPath would otherwise fill.
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(11.5, 4, 2, 2));
      }
      break;
    }
  }
}

}  // namespace

QPixmap MarkPicture(JobMark mark, QSize size) {
  // An empty size would give a null pixmap that no painter can open.
  QPixmap pm(size.expandedTo(QSize(4, 4)));
  pm.fill(Qt::white);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(pm.width() / 16.0, pm.height() / 10.0);
  Draw(p, mark);
  return pm;
}

QPixmap CombinedMarks(const std::vector<JobMark>& marks, QSize size) {
  QPixmap out(size.expandedTo(QSize(4, 4)));
  out.fill(Qt::white);
  QPainter p(&out);
  // White leaves what is below unchanged and black stays black, so the order of the marks doesn't
  // matter.
  p.setCompositionMode(QPainter::CompositionMode_Multiply);
  for (JobMark m : marks) p.drawPixmap(0, 0, MarkPicture(m, out.size()));
  return out;
}

QSize MarkSize(const QFontMetrics& fm) {
  // An average width of 6 and a height of 14 give 20 × 12.
  return QSize(std::max(8, 4 * fm.averageCharWidth() - 4), std::max(6, fm.height() - 2));
}

QColor UpdateColor(int index) {
  static const unsigned kTable[10] = {0xFF0000, 0x0000FF, 0x80FF00, 0x00FFFF, 0xFF00FF,
                                      0x00FF00, 0x8000FF, 0xA4A0A0, 0xFFFFFF, 0x000000};
  // An index outside 0-9 takes entry 0.
  const unsigned v = kTable[index < 0 || index > 9 ? 0 : index];
  // Red is the low byte: 0x80FF00 becomes red 0, green 255, blue 128.
  return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

}  // namespace monitor
