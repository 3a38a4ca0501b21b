// The Gantt chart window: the jobs of a list window over one day, a bar
// per job from its start to its end (to the server time while it runs) in
// the colour of its state, a start mark for a job without information,
// under a ruler of 24 hours from the base hour; the business names in a
// pane on the left; the day bar whose arrows move the chart by days; a
// double-click on the ruler switches between the narrow and the wide
// scale. The geometry is gui/tvmonitor/core/gantt.h's.
#pragma once

#include <ctime>
#include <functional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "gui/tvmonitor/core/gantt.h"
#include "gui/tvmonitor/ui/windows/child_windows.h"
#include "platform/gui/row_model.h"

class QScrollBar;
class QLabel;
class QSplitter;

namespace monitor {

struct GanttSettings {
  int ruler_type = 0;
  bool org_time_mode = false;
  int org_time = 0;
};

class GanttChart : public QWidget {
 public:
  using Keys = std::function<std::vector<platform::gui::RowKey>()>;
  using Lookup = std::function<const JobEntry*(platform::gui::RowKey)>;
  GanttChart(Keys keys, Lookup lookup, QWidget* parent = nullptr);
  // The chart of the source list: its day from the first job's start.
  void Open(const GanttSettings& s, std::time_t first_start, DWORD server_time);
  // After a poll cycle: the rows counted again, the scroll ranges set.
  void Refresh(DWORD server_time);
  // The settings changed: the scale again; home moves the chart to its start.
  void SetScale(const GanttSettings& s, bool home);
  void MoveDay(int days);
  void SwitchRuler();
  // Only with the keys' list.
  void KeyPressed(int key, bool shift);

  const GanttDay& day() const { return day_; }
  const GanttScale& scale() const { return scale_; }
  int ruler_type() const { return settings_.ruler_type; }
  const std::vector<platform::gui::RowKey>& rowKeys() const { return rows_; }
  int top_row() const { return top_; }
  int offset() const { return offset_; }
  QString DayText() const;
  // The bar of a chart row in the graph's coordinates (empty when it has
  // no bar or is not shown).
  QRect BarRect(int row) const;
  QWidget* graph() const;
  QWidget* names() const;
  QWidget* ruler() const;
  // Keeps the day label between the day bar's arrows when the bar resizes.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class GanttGraph;
  friend class GanttNames;
  friend class GanttRuler;
  void Recount();
  void SetRanges();
  void Repaint();
  void PlaceDayLabel();
  int LineHeight() const;
  Keys keys_;
  Lookup lookup_;
  GanttSettings settings_;
  GanttScale scale_;
  GanttDay day_;
  DWORD server_ = 0;
  std::vector<platform::gui::RowKey> rows_;
  int top_ = 0;  // 0-based first row shown
  int offset_ = 0;
  int name_offset_ = 0;
  QSplitter* split_ = nullptr;
  QWidget* names_ = nullptr;
  QWidget* ruler_ = nullptr;
  QWidget* graph_ = nullptr;
  QScrollBar* day_bar_ = nullptr;
  QLabel* day_label_ = nullptr;
  QScrollBar* hbar_ = nullptr;
  QScrollBar* vbar_ = nullptr;
};

class GanttWindow : public ChildWindow {
  Q_OBJECT
 public:
  GanttWindow(DWORD created, ListWindow* source, GanttChart::Lookup lookup);
  GanttChart* chart() const { return chart_; }
  ListWindow* source() const { return source_; }
  GanttLayout Record() const;

 private:
  QPointer<ListWindow> source_;
  GanttChart* chart_;
};

// The chart's header colour (RGB 0, 255, 168).
QColor GanttHeaderColour();

}  // namespace monitor
