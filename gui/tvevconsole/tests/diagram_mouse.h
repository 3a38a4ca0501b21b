// The mouse on the diagram's viewport as the system delivers it (QTest
// events), at points of the diagram or, for points outside it, of the
// viewport.
#pragma once

#include <QTest>

#include "gui/tvevconsole/ui/diagram_view.h"

namespace evconsole::testing {

class DiagramMouse {
 public:
  explicit DiagramMouse(CEveDrivView* view) : view_(view) {}
  QWidget* Port() const { return view_->viewport(); }
  QPoint At(QPointF diagram) const { return view_->mapFromScene(diagram); }
  void Press(QPoint at, Qt::KeyboardModifiers m = {}) const { QTest::mousePress(Port(), Qt::LeftButton, m, at); }
  void Press(QPointF p, Qt::KeyboardModifiers m = {}) const { Press(At(p), m); }
  // A move with the buttons held down now.
  void MoveTo(QPoint at, Qt::KeyboardModifiers m = {}) const {
    QTest::mouseEvent(QTest::MouseMove, Port(), Qt::NoButton, m, at);
  }
  void MoveTo(QPointF p, Qt::KeyboardModifiers m = {}) const { MoveTo(At(p), m); }
  void Release(QPoint at, Qt::KeyboardModifiers m = {}) const { QTest::mouseRelease(Port(), Qt::LeftButton, m, at); }
  void Release(QPointF p, Qt::KeyboardModifiers m = {}) const { Release(At(p), m); }
  void Click(QPointF p, Qt::KeyboardModifiers m = {}) const {
    Press(p, m);
    Release(p, m);
  }
  void Drag(QPointF from, QPointF to, Qt::KeyboardModifiers m = {}) const {
    Press(from, m);
    MoveTo(to, m);
    Release(to, m);
  }
  // As the system sends one: press, release, the double click, release.
  void DoubleClick(QPointF p) const {
    Press(p);
    Release(p);
    QTest::mouseDClick(Port(), Qt::LeftButton, {}, At(p));
    Release(p);
  }
  void RightClick(QPointF p) const { QTest::mouseClick(Port(), Qt::RightButton, {}, At(p)); }
  Qt::CursorShape Cursor() const { return Port()->cursor().shape(); }

 private:
  CEveDrivView* view_;
};

}  // namespace evconsole::testing
