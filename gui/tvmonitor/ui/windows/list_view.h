// A list window's view: the rows as the monitor draws them (the mark cell
// with the job-type pictures, a start error's state word in red on any
// row, updated rows in the colour and way [ENV] UpdateColor and UpdateType
// say), the text of an empty job list, the columns in their character
// widths with the fixed kinds fixed and the others held to their ranges.
#pragma once

#include <functional>

#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTreeView>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/list_rules.h"

namespace monitor {

struct UpdateLook {
  int colour = 0;  // [ENV] UpdateColor, 0-9
  int type = 0;    // [ENV] UpdateType: 0 text colour, 1 background, 2 underline
};

class ListDelegate : public QStyledItemDelegate {
 public:
  ListDelegate(ListType type, const UpdateLook* look, QObject* parent);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  // The cell texts laid out once (a cycle repaints the same texts): by
  // text, for the font they were laid out in.
  const QStaticText& Laid(const QString& text, const QFont& font) const;
  ListType type_;
  const UpdateLook* look_;
  mutable QHash<QString, QStaticText> laid_;
  mutable QFont laid_font_;
};

// The list with the lists' own selection and scroll rules (ListRules) in
// place of the view's: clicks with and without Ctrl and Shift, Up, Down,
// PageUp and PageDown with and without Shift, Left and Right scroll, and a
// vertical bar whose pages are half a window and whose range lets the
// last entry become the top row. Other keys go on to the frame.
class ListView : public QTreeView {
 public:
  ListView(ListType type, const UpdateLook* look, QWidget* parent = nullptr);
  ListType type() const { return type_; }
  // The header after the column set (mark cell first): widths in
  // characters of the view's font, fixed kinds fixed.
  void ApplyColumns(const ColumnSet& set);
  // A resizable column was dragged to a width (characters, within its
  // range); the frame applies it to every list of the type.
  std::function<void(int kind, int width)> on_width;
  // The character width of the view's font.
  int CharWidth() const;
  // The full rows the window shows (V, at least 1).
  int VisibleRows() const;
  // The entry in the window's first row (1-based; 1 for an empty list).
  int TopEntry() const;
  // New rows came: the window shows the list's last entries above one
  // empty row.
  void FollowEnd();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void SectionResized(int logical, int old_size, int new_size);
  // The rules take the view's rows, selection, current and top entries;
  // the view then shows what the rules made of them.
  void SyncRules();
  void ApplyRules();
  // The vertical range for a top entry: up to the last entry, or none
  // while every entry fits from the first one.
  void FitBar(int top);
  void OnBarAction(int action);
  ListRules rules_;
  bool fitting_ = false;
  ListType type_;
  ColumnSet set_;
  bool applying_ = false;
};

}  // namespace monitor
