// The pictures of the lists' mark cells (the job-type pictures that the
// legend explains) and the update colours of the colour table.
#pragma once

#include <vector>

#include <QColor>
#include <QPixmap>
#include <QSize>

#include "gui/tvmonitor/core/columns.h"

namespace monitor {

// One picture, black on white.
QPixmap MarkPicture(JobMark mark, QSize size);
// The pictures of a row laid over each other (black wins, as an AND of
// black-on-white bitmaps).
QPixmap CombinedMarks(const std::vector<JobMark>& marks, QSize size);
// The size of a mark picture for a font: (4 × average width − 4) by
// (height − 2) pixels.
QSize MarkSize(const QFontMetrics& fm);

// The colour of updated rows by its index 0-9 (0xBBGGRR values of the
// colour table).
QColor UpdateColor(int index);

}  // namespace monitor
