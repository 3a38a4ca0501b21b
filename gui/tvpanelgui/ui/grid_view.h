// The menu view: the open menu's items as a grid of buttons on the
// background colour or the wallpaper, scrolled by rows, with the mouse,
// keys and file drops of the business menu. It paints what the open menu
// and the grid layout say and reports gestures to the frame, which runs
// the operations.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QCursor>
#include <QImage>
#include <QPoint>
#include <QStringList>
#include <QTimer>
#include <vector>

#include "gui/tvpanelgui/core/grid_layout.h"
#include "gui/tvpanelgui/core/open_menu.h"

namespace panel {

class GridView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  GridView(OpenMenu& menu, QWidget* parent = nullptr);

  struct Look {
    GridMetrics metrics;
    QColor background = Qt::white;
    bool multi_line = true;
    int mouse_scroll_ms = 50;
    int page_stop_ms = 0;
  };
  void SetLook(const Look& look);
  const Look& look() const { return look_; }
  // The wallpaper drawn from the top-left corner; a null image: none.
  void SetWallpaper(const QImage& image);
  bool hasWallpaper() const { return !wallpaper_.isNull(); }
  // Every item's icon made anew from its stored image; the one-based
  // number of the first item whose image could not be made (it shows the
  // default icon), else 0.
  int RebuildIcons();
  // The grid laid out again (the selection's row brought into view).
  void Relayout();
  // Scrolls so that an item's row shows, without another layout.
  void EnsureVisible(int index);
  // The view focus flag: the selection's caption is highlighted while it
  // is set. The view's own focus sets it, a dialog bar control taking the
  // focus clears it; the window's activation changes leave it alone.
  void SetFocusLook(bool on);
  bool focusLook() const { return focus_look_; }
  // The frame was just activated or deactivated: the next focus or press
  // consumes the mark (the focus then only sets the flag).
  void SetActivationPending() { activation_pending_ = true; }
  bool activationPending() const { return activation_pending_; }
  void SetInputBlocked(bool blocked) { blocked_ = blocked; }
  // The window lost the activation during a press: the press ends as a
  // release outside the view (a drag is cancelled, the item stays selected).
  void CancelPress();

  const GridLayout& gridLayout() const { return layout_; }
  // An item's button in viewport coordinates (empty when not shown).
  QRect ButtonRect(int index) const;
  QPoint ButtonCentre(int index) const { return ButtonRect(index).center(); }
  bool dragging() const { return dragging_; }
  static QImage DefaultIcon();

 signals:
  void selectionShown(int index);        // the selection changed (-1 none)
  void runRequested(int index);          // run mode: a second click, Enter
  void modifyRequested(int index);       // edit mode: a second click, Enter
  void addRequested();                   // edit mode: double click on empty space
  void moveRequested(int from, int to);  // edit mode: an item dropped on another
  void deleteRequested();                // the Delete key
  void filesDropped(const QStringList& paths);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  enum class State { kNormal, kSelected, kPressed, kPlaceholder };
  void PaintButton(QPainter& p, int index, State state);
  void PaintCaptionHighlight(QPainter& p, int index);
  QRect CaptionRect(int index, const QRect& button, bool pressed) const;
  int Hit(const QPoint& viewport_point, int skip = -1) const;
  void UpdateScrollBar();
  void MoveSelection(int to);
  void AutoScroll();
  // A button press, from a press or from the second press of a double click.
  void Press(QMouseEvent* e);

  OpenMenu& menu_;
  Look look_;
  GridLayout layout_;
  QImage wallpaper_;
  std::vector<QImage> icons_;
  QImage default_icon_;
  bool focus_look_ = true;
  bool activation_pending_ = false;
  bool blocked_ = false;
  // Input state of one press.
  bool held_ = false;
  int pressed_ = -1;
  bool pressed_on_selection_ = false;
  bool empty_click_ = false;
  // The item the last click ran or opened the properties of (-1 none),
  // so that the double click it began does not do it a second time.
  int acted_on_ = -1;
  QPoint press_point_;
  bool dragging_ = false;
  int drag_target_ = -1;
  int scroll_direction_ = 0;
  int scrolled_rows_ = 0;
  QPoint last_point_;
  QCursor drag_cursor_;  // made from the dragged item's icon
  QTimer scroll_timer_;
  bool updating_bar_ = false;
};

}  // namespace panel
