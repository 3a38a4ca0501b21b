// Draws a job net: grid dots in empty cells, the boxes by kind (jobs as
// rectangles, branches as diamonds or octagons, connectors as pentagons or
// circles, event send and receive with their flag), captions, icons,
// selection and the current cell, and the links with their colours and
// labels. The screen view and printing both draw through it.
#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QFont>
#include <QString>

#include "gui/tvdesigner/ui/view/diagram_layout.h"
#include "libs/common/jobnet/jobnet_model.h"

class QImage;
class QPainter;

namespace designer {

struct DrawOptions {
  bool dots = true;          // DotMap
  bool linkLabels = true;    // LineInfoOut
  bool businessName = true;  // Business: captions are names (else the job's file name)
  bool icons = false;        // Icon
  int iconMode = 0;          // IconDspMode
  bool circleConnectors = false;
  bool backupMenu = true;  // ARCserveMenu: the backup jobs have their own icons
  int trueLinePos = 0, falseLinePos = 4;
  QColor normalLine = Qt::black, trueLine = Qt::blue, falseLine = Qt::red;
  QString normalLabel, trueLabel = QStringLiteral("TRUE"), falseLabel = QStringLiteral("FALSE");
  QFont font;
  std::optional<Cell> cursor;  // the cell where the next box goes
  bool printing = false;       // no cell cursor (the rest, the current box's mark too, prints as shown)
  // A read-only layout display: the selection is not shown; the boxes
  // marked here (one flag per slot) are drawn highlighted instead.
  bool readOnlyMap = false;
  std::vector<char> marks;
};

DrawOptions DrawOptionsFrom(const DesignerSettings& s);
// The box caption font of the [Font] settings over the window's own font: a
// height of 0 keeps the window font's size, any other is in screen pixels.
QFont CaptionFont(const DesignerSettings& s, const QFont& windowFont);

void PaintNet(QPainter& p, const jobnet::JobNetModel& model, const DiagramLayout& layout, const DrawOptions& o);

// The displayable picture of stored icon bits (an icon image as an icon
// file or resource holds it); null when the bits make none.
QImage IconPicture(const std::vector<std::uint8_t>& bits);
// The picture of a built-in icon (BuiltInIconId); null for kIconNone.
QImage BuiltInIconPicture(int id);

// What a box's caption shows.
QString BoxCaption(const jobnet::BoxRecord& r, bool businessName);

}  // namespace designer
